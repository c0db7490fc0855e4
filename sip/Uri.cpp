/*
 * Parses URIs with libosip2 into a Uri value and writes them back as text, percent-encoding each
 * part against its own set of allowed characters. parse copies the text, lets libosip2 parse it
 * and converts the result through osip::toUri, which keeps a URI given as one opaque string whole
 * and otherwise copies scheme, user, password, host, port, parameters and embedded headers.
 * ParamList keeps parameters in order with names compared without case, and a parameter can be a
 * flag with no value.
 */
#include "sip/Uri.h"

#include <osipparser2/osip_uri.h>

#include <strings.h>

#include <cctype>
#include <cstring>

#include "sip/OsipConvert.h"

namespace sip
{
namespace
{
bool equalNoCase(std::string_view a, std::string_view b)
{
   // The sizes are compared first, so strncasecmp never reads past either view, and neither view
   // needs a terminator.
   return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isUnreserved(unsigned char c)
{
   // isalnum gets an unsigned value, as it must for bytes above 127. strchr also matches the
   // terminating NUL, so this returns true for 0.
   return std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr;
}

// Percent-encodes what is not allowed unescaped in that URI part.
void appendEscaped(std::string& out, std::string_view text, const char* alsoAllowed)
{
   static const char hex[] = "0123456789ABCDEF";
   for (unsigned char c : text)
   {
      // A NUL byte is tested first and always escaped to %00, because strchr would find the
      // terminator and count it as allowed.
      if (c != 0 && (isUnreserved(c) || std::strchr(alsoAllowed, c) != nullptr))
         out.push_back(static_cast<char>(c));
      else
      {
         // Each byte becomes % and two upper-case hex digits: a space, 0x20, gives %20, and 0xC3
         // gives %C3.
         out.push_back('%');
         out.push_back(hex[c >> 4]);
         out.push_back(hex[c & 15]);
      }
   }
}

// Each set adds to the unreserved characters what that part may carry unescaped: ';', '?' and '/'
// only in a user part, ':' and brackets only in parameters and headers.
constexpr const char* kUserAllowed = "&=+$,;?/";
constexpr const char* kPasswordAllowed = "&=+$,";
constexpr const char* kParamAllowed = "[]/:&+$";
constexpr const char* kHeaderAllowed = "[]/?:+$";
}

void appendHost(std::string& out, const std::string& host)
{
   // libosip2 gives an IPv6 reference without its brackets; without them
   // the colons would read as a port.
   bool bare6 = !host.empty() && host.front() != '[' && host.find(':') != std::string::npos;
   if (bare6)
      out.push_back('[');
   out += host;
   if (bare6)
      out.push_back(']');
}

bool ParamList::exists(std::string_view name) const
{
   for (const auto& p : params_)
      if (equalNoCase(p.name, name))
         return true;
   return false;
}

std::string ParamList::get(std::string_view name) const
{
   for (const auto& p : params_)
      if (equalNoCase(p.name, name))
         return p.value.value_or(std::string());
   return {};
}

void ParamList::set(std::string_view name, std::string_view value)
{
   // Names match without regard to case; setting an existing name replaces the first match's value
   // in place, keeping the order.
   for (auto& p : params_)
      if (equalNoCase(p.name, name))
      {
         p.value = std::string(value);
         return;
      }
   params_.push_back({std::string(name), std::string(value)});
}

void ParamList::setFlag(std::string_view name)
{
   for (auto& p : params_)
      if (equalNoCase(p.name, name))
      {
         // On a name that has a value this drops the value, so it encodes as ;name alone.
         p.value.reset();
         return;
      }
   params_.push_back({std::string(name), std::nullopt});
}

void ParamList::remove(std::string_view name)
{
   // Removes every parameter with that name, not only the first one get would return.
   std::erase_if(params_, [&](const Param& p) { return equalNoCase(p.name, name); });
}

void ParamList::append(std::string name, std::optional<std::string> value)
{
   // Does not look for an existing name, so duplicates from a parsed URI are kept in order.
   params_.push_back({std::move(name), std::move(value)});
}

void ParamList::encode(std::string& out) const
{
   for (const auto& p : params_)
   {
      out.push_back(';');
      out += p.name;
      // Names and values are written as stored, without the escaping Uri::encode applies.
      if (p.value)
      {
         out.push_back('=');
         out += *p.value;
      }
   }
}

std::optional<Uri> Uri::parse(std::string_view text)
{
   // Empty text and text over 4096 bytes are refused before libosip2 sees them.
   if (text.empty() || text.size() > 4096)
      return std::nullopt;
   osip_uri_t* raw = nullptr;
   if (osip_uri_init(&raw) != 0)
      return std::nullopt;
   // The holder frees the libosip2 structure on every return, failed parses included.
   std::unique_ptr<osip_uri_t, void (*)(osip_uri_t*)> holder(raw, osip_uri_free);
   // The copy gives libosip2 a NUL-terminated string, which a string_view need not be.
   std::string copy(text);
   if (osip_uri_parse(raw, copy.c_str()) != 0)
      return std::nullopt;
   return osip::toUri(raw);
}

void Uri::encode(std::string& out) const
{
   // A URI kept as opaque text is written back exactly as stored, scheme included, and its other
   // fields are ignored.
   if (!opaque_.empty())
   {
      out += opaque_;
      return;
   }
   out += scheme_;
   out.push_back(':');
   if (!user_.empty())
   {
      appendEscaped(out, user_, kUserAllowed);
      if (!password_.empty())
      {
         out.push_back(':');
         appendEscaped(out, password_, kPasswordAllowed);
      }
      out.push_back('@');
   }
   appendHost(out, host_);
   // A port of 0 or less means none was given, and nothing is written.
   if (port_ > 0)
   {
      out.push_back(':');
      out += std::to_string(port_);
   }
   for (const auto& p : params_.all())
   {
      out.push_back(';');
      appendEscaped(out, p.name, kParamAllowed);
      if (p.value)
      {
         out.push_back('=');
         appendEscaped(out, *p.value, kParamAllowed);
      }
   }
   // The embedded headers were escaped when toUri stored them, so they are appended as they are.
   if (!headers_.empty())
   {
      out.push_back('?');
      out += headers_;
   }
}

std::string Uri::encode() const
{
   std::string out;
   encode(out);
   return out;
}

// Reaches the private opaque text for the conversion below.
class UriAccess
{
 public:
   static void setOpaque(Uri& uri, std::string text) { uri.opaque_ = std::move(text); }
};

namespace osip
{
std::optional<unsigned long> toNumber(std::string_view text, unsigned long max)
{
   // More than ten digits is refused before the loop, and max is checked after it: with 65535,
   // "5060" gives 5060 while "70000", "-1" and " 80" give nullopt.
   if (text.empty() || text.size() > 10)
      return std::nullopt;
   unsigned long value = 0;
   for (char c : text)
   {
      if (c < '0' || c > '9')
         return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
   }
   if (value > max)
      return std::nullopt;
   return value;
}

void toParams(const osip_list_t* list, ParamList& out)
{
   int n = osip_list_size(list);
   for (int i = 0; i < n; ++i)
   {
      auto* p = static_cast<osip_uri_param_t*>(osip_list_get(list, i));
      // Entries without a name are skipped; one without a value is stored as a flag.
      if (p == nullptr || p->gname == nullptr)
         continue;
      std::optional<std::string> value;
      if (p->gvalue != nullptr)
         value = std::string(p->gvalue);
      out.append(p->gname, std::move(value));
   }
}

std::optional<Uri> toUri(const osip_uri_t* raw)
{
   if (raw == nullptr)
      return std::nullopt;
   Uri uri;
   if (raw->scheme == nullptr)
      return std::nullopt;
   // When libosip2 keeps everything after the scheme as one string, the URI is stored opaque as
   // scheme:string and no other field is filled.
   if (raw->string != nullptr)
   {
      uri.scheme() = raw->scheme;
      UriAccess::setOpaque(uri, std::string(raw->scheme) + ":" + raw->string);
      return uri;
   }
   uri.scheme() = raw->scheme;
   if (raw->username)
      uri.user() = raw->username;
   if (raw->password)
      uri.password() = raw->password;
   // A URI without a host is refused, and so is one whose port is not a number up to 65535.
   if (raw->host == nullptr || raw->host[0] == '\0')
      return std::nullopt;
   uri.host() = raw->host;
   if (raw->port != nullptr && raw->port[0] != '\0')
   {
      auto port = toNumber(raw->port, 65535);
      if (!port)
         return std::nullopt;
      uri.port() = static_cast<int>(*port);
   }
   toParams(&raw->url_params, uri.params());
   int n = osip_list_size(&raw->url_headers);
   for (int i = 0; i < n; ++i)
   {
      auto* h = static_cast<osip_uri_header_t*>(osip_list_get(&raw->url_headers, i));
      if (h == nullptr || h->gname == nullptr)
         continue;
      // Headers are joined with '&' in libosip2's list order; one without a value is written as
      // name= with nothing after it.
      if (!uri.embeddedHeaders().empty())
         uri.embeddedHeaders().push_back('&');
      // libosip2 unescapes them; written back as they came, a Replaces in a
      // Refer-To keeps its escaped ';' and '@'.
      appendEscaped(uri.embeddedHeaders(), h->gname, kHeaderAllowed);
      uri.embeddedHeaders().push_back('=');
      if (h->gvalue)
         appendEscaped(uri.embeddedHeaders(), h->gvalue, kHeaderAllowed);
   }
   return uri;
}
}
}
