/*
 * Parses and encodes header values. NameAddr and Via pass a copy of the text to libosip2 and
 * convert the result with the functions in the osip namespace. OsipHolder frees the libosip2
 * object on every return path. BranchParameter reads and builds the branch format described in the
 * header, so a branch written by encode parses back to the same fields. Each encode(out) appends
 * to out, and the string-returning overloads wrap it.
 */
#include "sip/Headers.h"

#include <osipparser2/osip_message.h>
#include <strings.h>

#include <random>

#include "sip/Helper.h"
#include "sip/OsipConvert.h"

namespace sip
{
namespace
{
// The marker after the magic cookie that says "a branch of our own form".
constexpr std::string_view kOurMarker = "-524287-";

// Owns one libosip2 object and releases it with the matching free function when the scope ends.
template <typename T, void (*Free)(T*)>
struct OsipHolder
{
   T* p = nullptr;
   ~OsipHolder()
   {
      if (p)
         Free(p);
   }
};
}

// --- NameAddr ------------------------------------------------------------

std::optional<NameAddr> NameAddr::parse(std::string_view text)
{
   // Text longer than 4096 is rejected before it is copied.
   if (text.empty() || text.size() > 4096)
      return std::nullopt;
   OsipHolder<osip_from_t, osip_from_free> h;
   if (osip_from_init(&h.p) != 0)
      return std::nullopt;
   // libosip2 needs a terminated string.
   std::string copy(text);
   if (osip_from_parse(h.p, copy.c_str()) != 0)
      return std::nullopt;
   return osip::toNameAddr(h.p);
}

void NameAddr::encode(std::string& out) const
{
   // "Contact: *" encodes as the asterisk alone, with no URI or parameters.
   if (allContacts_)
   {
      out.push_back('*');
      return;
   }
   if (!displayName_.empty())
   {
      out += displayName_;
      out.push_back(' ');
   }
   // The URI is always put in angle brackets, so its own parameters stay inside and header
   // parameters such as tag come after '>'.
   out.push_back('<');
   uri_.encode(out);
   out.push_back('>');
   params_.encode(out);
}

std::string NameAddr::encode() const
{
   std::string out;
   encode(out);
   return out;
}

// --- BranchParameter ------------------------------------------------------

void BranchParameter::parse(std::string_view text)
{
   *this = BranchParameter();
   // The cookie is matched case-insensitively, but encode always writes the constant's spelling.
   if (text.size() >= kMagicCookie.size() &&
       strncasecmp(text.data(), kMagicCookie.data(), kMagicCookie.size()) == 0)
   {
      hasCookie_ = true;
      std::string_view rest = text.substr(kMagicCookie.size());
      // Example: "z9hG4bK-524287-2-cd-comp-abc-def" gives sequence 2, client data "cd",
      // compartment "comp" and transaction id "abc-def"; dashes after the third field stay in the
      // id.
      if (rest.substr(0, kOurMarker.size()) == kOurMarker)
      {
         // <seq>-<client data>-<compartment>-<transaction id>
         std::string_view fields = rest.substr(kOurMarker.size());
         std::string_view parts[3];
         bool ok = true;
         for (auto& part : parts)
         {
            auto dash = fields.find('-');
            if (dash == std::string_view::npos)
            {
               ok = false;
               break;
            }
            part = fields.substr(0, dash);
            fields.remove_prefix(dash + 1);
         }
         // A missing dash or a non-numeric sequence drops back to treating everything after the
         // cookie as the transaction id, so encode reproduces the text.
         auto seq = ok ? osip::toNumber(parts[0], 0xFFFFFFFFul) : std::nullopt;
         if (seq)
         {
            ourForm_ = true;
            transportSeq_ = static_cast<unsigned>(*seq);
            clientData_ = parts[1];
            compartment_ = parts[2];
            transactionId_ = fields;
            return;
         }
      }
      transactionId_ = rest;
      return;
   }
   // Without the cookie, the whole text is the transaction id.
   transactionId_ = text;
}

void BranchParameter::reset(std::string_view transactionId)
{
   hasCookie_ = true;
   ourForm_ = true;
   transportSeq_ = 1;
   clientData_.clear();
   compartment_.clear();
   // An empty id draws a new one from Helper::randomHex(8).
   transactionId_ = transactionId.empty() ? Helper::randomHex(8) : std::string(transactionId);
}

std::string BranchParameter::encode() const
{
   std::string out;
   if (hasCookie_)
      out += kMagicCookie;
   // Example: after reset("abc") this gives "z9hG4bK-524287-1---abc", and parse splits that into
   // sequence 1, empty client data and compartment, and id "abc".
   if (ourForm_)
   {
      out += kOurMarker;
      out += std::to_string(transportSeq_);
      out.push_back('-');
      out += clientData_;
      out.push_back('-');
      out += compartment_;
      out.push_back('-');
   }
   out += transactionId_;
   return out;
}

// --- Via -------------------------------------------------------------------

std::optional<Via> Via::parse(std::string_view text)
{
   if (text.empty() || text.size() > 4096)
      return std::nullopt;
   OsipHolder<osip_via_t, osip_via_free> h;
   if (osip_via_init(&h.p) != 0)
      return std::nullopt;
   std::string copy(text);
   if (osip_via_parse(h.p, copy.c_str()) != 0)
      return std::nullopt;
   return osip::toVia(h.p);
}

bool Via::exists(std::string_view param) const
{
   // The branch is kept apart from params_, so a lookup for "branch" in any letter case is sent to
   // it.
   if (strcasecmp(std::string(param).c_str(), "branch") == 0)
      return !branch_.empty();
   return params_.exists(param);
}

std::string Via::param(std::string_view name) const
{
   if (strcasecmp(std::string(name).c_str(), "branch") == 0)
      return branch_.encode();
   return params_.get(name);
}

void Via::encode(std::string& out) const
{
   out += version_;
   out.push_back('/');
   // An empty transport encodes as UDP.
   out += transport_.empty() ? std::string("UDP") : transport_;
   out.push_back(' ');
   appendHost(out, host_);
   // Port 0 means no port, so it is left out.
   if (port_ > 0)
   {
      out.push_back(':');
      out += std::to_string(port_);
   }
   if (!branch_.empty())
   {
      out += ";branch=";
      out += branch_.encode();
   }
   params_.encode(out);
}

std::string Via::encode() const
{
   std::string out;
   encode(out);
   return out;
}

// --- CSeq, Mime ------------------------------------------------------------

std::string CSeq::encode() const { return std::to_string(sequence) + " " + method; }

bool Mime::is(std::string_view t, std::string_view s) const
{
   // The lengths are compared first, so strncasecmp compares the whole strings; both parts match
   // regardless of case.
   return type.size() == t.size() && subtype.size() == s.size() &&
          strncasecmp(type.data(), t.data(), t.size()) == 0 &&
          strncasecmp(subtype.data(), s.data(), s.size()) == 0;
}

std::string Mime::encode() const
{
   std::string out = type + "/" + subtype;
   params.encode(out);
   return out;
}

// --- conversions -------------------------------------------------------------

namespace osip
{
std::optional<NameAddr> toNameAddr(const osip_from_t* from)
{
   if (from == nullptr)
      return std::nullopt;
   NameAddr na;
   if (from->url == nullptr)
   {
      // libosip2 keeps "Contact: *" as a display name without URI.
      if (from->displayname != nullptr && std::string_view(from->displayname) == "*")
      {
         na.setAllContacts(true);
         return na;
      }
      return std::nullopt;
   }
   auto uri = toUri(from->url);
   if (!uri)
      return std::nullopt;
   na.uri() = std::move(*uri);
   if (from->displayname)
      na.displayName() = from->displayname;
   // The generic parameters become header parameters, such as tag.
   toParams(&from->gen_params, na.params());
   return na;
}

std::optional<Via> toVia(const osip_via_t* raw)
{
   if (raw == nullptr || raw->version == nullptr || raw->protocol == nullptr || raw->host == nullptr)
      return std::nullopt;
   Via via;
   // libosip2 keeps the version without the "SIP/" prefix, so it is added back.
   via.protocolVersion() = std::string("SIP/") + raw->version;
   via.transport() = raw->protocol;
   via.sentHost() = raw->host;
   if (raw->port != nullptr && raw->port[0] != '\0')
   {
      // A port that is not a number or is above 65535 rejects the whole Via.
      auto port = toNumber(raw->port, 65535);
      if (!port)
         return std::nullopt;
      via.sentPort() = static_cast<int>(*port);
   }
   ParamList all;
   toParams(&raw->via_params, all);
   for (const auto& p : all.all())
   {
      // The branch is taken out in any letter case; a branch with no value parses as an empty one.
      // Other parameters keep their order.
      if (strcasecmp(p.name.c_str(), "branch") == 0)
         via.branch().parse(p.value.value_or(std::string()));
      else
         via.params().append(p.name, p.value);
   }
   return via;
}
}
}
