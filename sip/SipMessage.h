#pragma once
// One SIP request or response. Parsed by libosip2 into the value types of
// sip/Headers.h; encoded deterministically (headers in a fixed order,
// Content-Length recomputed, the body byte for byte unless its SDP was
// changed).
//
// Not thread-safe: a message belongs to one thread at a time. The stack
// copies what it is given to send.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sip/Headers.h"
#include "sip/Message.h"
#include "sip/Tuple.h"
#include "sip/Uri.h"

namespace sip
{
class SdpContents;

// Headers that `exists` and `remove` name.
enum class Header
{
   Via,
   Route,
   RecordRoute,
   Contact,
   From,
   To,
   CallId,
   CSeq,
   MaxForwards,
   ReferTo,
   ContentType,
   Replaces,
   Warning,
};

class SipMessage : public Message
{
 public:
   // The largest message the layer takes from the wire or a caller.
   static constexpr std::size_t kMaxMessageSize = 65535;

   // An empty message to be filled in (a request once `setRequestLine` ran,
   // a response once `setStatusLine` ran); not from the wire.
   SipMessage();
   SipMessage(const SipMessage& other);
   SipMessage& operator=(const SipMessage& other);
   SipMessage(SipMessage&&) noexcept;
   SipMessage& operator=(SipMessage&&) noexcept;
   ~SipMessage() override;

   // Parses one message. `external` records that it came from the wire.
   // Null, with a log line (and the reason in *error when given), when the
   // text is not one well-formed SIP message.
   static std::unique_ptr<SipMessage> make(std::string_view text, bool external = false,
                                           std::string* error = nullptr);

   bool isRequest() const { return isRequest_; }
   bool isResponse() const { return !isRequest_; }
   bool isExternal() const { return external_; }
   void setExternal(bool external) { external_ = external; }

   // Request line.
   void setRequestLine(std::string method, Uri uri);
   Uri& requestUri() { return requestUri_; }
   const Uri& requestUri() const { return requestUri_; }
   // A request's method; for a response, its CSeq method.
   const std::string& method() const;

   // Status line.
   void setStatusLine(int code, std::string reason);
   int statusCode() const { return statusCode_; }
   std::string& reason() { return reason_; }
   const std::string& reason() const { return reason_; }

   bool exists(Header header) const;
   void remove(Header header);

   // List headers; empty when absent. The first entry is the top one.
   std::vector<Via>& vias() { return vias_; }
   const std::vector<Via>& vias() const { return vias_; }
   std::vector<NameAddr>& routes() { return routes_; }
   const std::vector<NameAddr>& routes() const { return routes_; }
   std::vector<NameAddr>& recordRoutes() { return recordRoutes_; }
   const std::vector<NameAddr>& recordRoutes() const { return recordRoutes_; }
   std::vector<NameAddr>& contacts() { return contacts_; }
   const std::vector<NameAddr>& contacts() const { return contacts_; }
   // Raw Warning values ("399 host \"text\""), in order.
   std::vector<std::string>& warnings() { return warnings_; }
   const std::vector<std::string>& warnings() const { return warnings_; }

   // Single headers. The non-const accessors create a missing header empty;
   // the const ones throw ParseException when it is missing.
   NameAddr& from();
   const NameAddr& from() const;
   NameAddr& to();
   const NameAddr& to() const;
   NameAddr& referTo();
   const NameAddr& referTo() const;
   std::string& callId();
   const std::string& callId() const;
   CSeq& cseq();
   const CSeq& cseq() const;
   std::uint32_t& maxForwards();
   std::uint32_t maxForwards() const;
   Mime& contentType();
   const Mime& contentType() const;
   // The Replaces value as written ("callid;to-tag=..;from-tag=..").
   std::string& replaces();
   const std::string& replaces() const;
   // The Call-ID part of Replaces (before the first ';').
   std::string replacesCallId() const;

   // Headers the layer does not model, in their order: (name, value).
   std::vector<std::pair<std::string, std::string>>& otherHeaders() { return other_; }
   const std::vector<std::pair<std::string, std::string>>& otherHeaders() const { return other_; }

   // Body.
   bool hasBody() const { return !body_.empty(); }
   // The body as it will be encoded (re-encoded SDP when it was changed).
   std::string body() const;
   void setBody(std::string body, Mime type);
   void clearBody();
   bool hasSdpBody() const;
   // The body as SDP, parsed in full on first use: null when there is no
   // body or its type is not application/sdp; throws ParseException when it
   // is SDP but malformed. Changes made through the pointer are encoded.
   SdpContents* getSdp();
   const SdpContents* getSdp() const;

   // The transaction id of the top Via's branch (see BranchParameter); for
   // a message without branch, one made from Call-ID, CSeq number and From
   // tag. Empty without Via.
   std::string getTransactionId() const override;

   // A request with a forced target goes to that URI whatever its Route
   // headers say.
   void setForceTarget(const Uri& target) { forceTarget_ = target; }
   bool hasForceTarget() const { return forceTarget_.has_value(); }
   const Uri& getForceTarget() const;
   void clearForceTarget() { forceTarget_.reset(); }

   // Where a message from the wire came from (address, port, transport and
   // TCP connection).
   const Tuple& getSource() const { return source_; }
   void setSource(const Tuple& source) { source_ = source; }

   std::string encode() const;
   // Appends the encoding to `out` (the "Sip0" buffer is built this way).
   void encode(std::string& out) const;
   std::ostream& encode(std::ostream& out) const override;
   // "SipReq: INVITE sip:x@h tid=... cseq=1 INVITE from(wire)" or
   // "SipResp: 200 tid=... cseq=1 INVITE from(tu)".
   std::ostream& encodeBrief(std::ostream& out) const override;
   std::unique_ptr<Message> clone() const override;

 private:
   friend class SipMessageBuilder;

   bool isRequest_ = true;
   bool external_ = false;
   std::string method_;
   Uri requestUri_;
   int statusCode_ = 0;
   std::string reason_;

   std::vector<Via> vias_;
   std::vector<NameAddr> routes_;
   std::vector<NameAddr> recordRoutes_;
   std::vector<NameAddr> contacts_;
   std::vector<std::string> warnings_;
   std::optional<NameAddr> from_;
   std::optional<NameAddr> to_;
   std::optional<NameAddr> referTo_;
   std::optional<std::string> callId_;
   std::optional<CSeq> cseq_;
   std::optional<std::uint32_t> maxForwards_;
   std::optional<Mime> contentType_;
   std::optional<std::string> replaces_;
   std::vector<std::pair<std::string, std::string>> other_;

   std::string body_;
   // The parsed SDP; while its values are unchanged the body goes out as
   // received.
   mutable std::unique_ptr<SdpContents> sdp_;

   std::optional<Uri> forceTarget_;
   Tuple source_;
};
}
