#pragma once
// Header values shared by URIs and headers: parameter lists and SIP URIs.
// Values are plain copies; a message owns the values of its headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sip
{
// An ordered list of ";name[=value]" parameters. A parameter without a value
// (";lr", ";rport") is a flag. Names compare without regard to case.
class ParamList
{
 public:
   struct Param
   {
      std::string name;
      std::optional<std::string> value;
      bool operator==(const Param&) const = default;
   };

   bool exists(std::string_view name) const;
   // The value, or an empty text for a flag or a missing parameter.
   std::string get(std::string_view name) const;
   // Sets the value, keeping the parameter's place; appends a new one.
   void set(std::string_view name, std::string_view value);
   void setFlag(std::string_view name);
   void remove(std::string_view name);
   bool empty() const { return params_.empty(); }
   const std::vector<Param>& all() const { return params_; }
   void append(std::string name, std::optional<std::string> value);

   // ";a=b;c" (each parameter preceded by ';').
   void encode(std::string& out) const;

   bool operator==(const ParamList&) const = default;

 private:
   std::vector<Param> params_;
};

// Appends a host of a URI or a Via sent-by; an IPv6 reference gets its
// brackets back.
void appendHost(std::string& out, const std::string& host);

// A SIP or SIPS URI (other schemes are kept as opaque text).
class Uri
{
 public:
   Uri() = default;
   // Parses "sip:user@host:port;params?headers"; nullopt when it does not parse.
   static std::optional<Uri> parse(std::string_view text);

   std::string& scheme() { return scheme_; }
   const std::string& scheme() const { return scheme_; }
   std::string& user() { return user_; }
   const std::string& user() const { return user_; }
   std::string& password() { return password_; }
   const std::string& password() const { return password_; }
   std::string& host() { return host_; }
   const std::string& host() const { return host_; }
   // 0 when the URI has no port.
   int& port() { return port_; }
   int port() const { return port_; }

   ParamList& params() { return params_; }
   const ParamList& params() const { return params_; }
   bool exists(std::string_view param) const { return params_.exists(param); }
   std::string param(std::string_view name) const { return params_.get(name); }

   // URI headers ("?a=b&c=d"), kept as text after the '?'.
   std::string& embeddedHeaders() { return headers_; }
   const std::string& embeddedHeaders() const { return headers_; }

   // A URI of a scheme other than sip/sips, kept whole.
   bool isOpaque() const { return !opaque_.empty(); }

   std::string encode() const;
   void encode(std::string& out) const;

   bool operator==(const Uri&) const = default;

 private:
   friend class UriAccess;
   std::string scheme_ = "sip";
   std::string user_;
   std::string password_;
   std::string host_;
   int port_ = 0;
   ParamList params_;
   std::string headers_;
   std::string opaque_;
};
}
