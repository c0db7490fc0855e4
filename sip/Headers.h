#pragma once
// Values of the headers the bridge reads and rewrites: name-addresses (From,
// To, Contact, Route, Record-Route, Refer-To), Via with its branch, CSeq and
// Content-Type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sip/Uri.h"

namespace sip
{
// [display-name] <uri> ;params. `tag` is a header parameter.
class NameAddr
{
 public:
   NameAddr() = default;
   explicit NameAddr(Uri uri) : uri_(std::move(uri)) {}
   // Parses a name-address or an addr-spec with header parameters.
   static std::optional<NameAddr> parse(std::string_view text);

   // The display name as written (quotes kept); empty when there is none.
   std::string& displayName() { return displayName_; }
   const std::string& displayName() const { return displayName_; }
   Uri& uri() { return uri_; }
   const Uri& uri() const { return uri_; }
   ParamList& params() { return params_; }
   const ParamList& params() const { return params_; }

   bool exists(std::string_view param) const { return params_.exists(param); }
   std::string param(std::string_view name) const { return params_.get(name); }
   void setParam(std::string_view name, std::string_view value) { params_.set(name, value); }
   void removeParam(std::string_view name) { params_.remove(name); }

   // "Contact: *".
   bool isAllContacts() const { return allContacts_; }
   void setAllContacts(bool all) { allContacts_ = all; }

   std::string encode() const;
   void encode(std::string& out) const;

   bool operator==(const NameAddr&) const = default;

 private:
   std::string displayName_;
   Uri uri_;
   ParamList params_;
   bool allContacts_ = false;
};

// The branch parameter of a Via. Branches this layer builds have the form
//   z9hG4bK-524287-<transport sequence>-<client data>-<compartment>-<transaction id>
// so that a branch derived from another one (same transaction id, next
// transport sequence) is the same for an INVITE and its CANCEL.
class BranchParameter
{
 public:
   static constexpr std::string_view kMagicCookie = "z9hG4bK";

   BranchParameter() = default;
   explicit BranchParameter(std::string_view text) { parse(text); }

   void parse(std::string_view text);
   bool empty() const { return !hasCookie_ && transactionId_.empty(); }

   bool hasMagicCookie() const { return hasCookie_; }
   // Without the cookie the whole branch text is the transaction id.
   const std::string& getTransactionId() const { return transactionId_; }
   unsigned transportSequence() const { return transportSeq_; }
   const std::string& clientData() const { return clientData_; }

   // A branch of our own form carrying `transactionId` (a new random one when
   // empty) with transport sequence 1.
   void reset(std::string_view transactionId = {});
   void incrementTransportSequence() { ++transportSeq_; ourForm_ = true; }

   std::string encode() const;

   bool operator==(const BranchParameter&) const = default;

 private:
   bool hasCookie_ = false;
   bool ourForm_ = false;
   unsigned transportSeq_ = 1;
   std::string clientData_;
   std::string compartment_;
   std::string transactionId_;
};

// SIP/2.0/<transport> <sent-by host>[:port] ;branch ;received ;rport ...
// An empty sent-by host means "fill in on sending" (the stack does).
class Via
{
 public:
   Via() = default;
   static std::optional<Via> parse(std::string_view text);

   std::string& protocolVersion() { return version_; }   // "SIP/2.0"
   const std::string& protocolVersion() const { return version_; }
   std::string& transport() { return transport_; }       // "UDP", "TCP", ...
   const std::string& transport() const { return transport_; }
   std::string& sentHost() { return host_; }
   const std::string& sentHost() const { return host_; }
   int& sentPort() { return port_; }                     // 0 when absent
   int sentPort() const { return port_; }

   BranchParameter& branch() { return branch_; }
   const BranchParameter& branch() const { return branch_; }
   // Parameters other than the branch, in their order.
   ParamList& params() { return params_; }
   const ParamList& params() const { return params_; }
   bool exists(std::string_view param) const;
   std::string param(std::string_view name) const;

   std::string encode() const;
   void encode(std::string& out) const;

   bool operator==(const Via&) const = default;

 private:
   std::string version_ = "SIP/2.0";
   std::string transport_;
   std::string host_;
   int port_ = 0;
   BranchParameter branch_;
   ParamList params_;
};

struct CSeq
{
   std::uint32_t sequence = 0;
   std::string method;

   std::string encode() const;
   bool operator==(const CSeq&) const = default;
};

// Content-Type: type/subtype ;params
struct Mime
{
   std::string type;
   std::string subtype;
   ParamList params;

   bool is(std::string_view t, std::string_view s) const;
   std::string encode() const;
   bool operator==(const Mime&) const = default;
};
}
