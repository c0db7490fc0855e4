#include "sip/Sdp.h"

#include <osipparser2/sdp_message.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "sip/DnsUtil.h"
#include "sip/Exception.h"
#include "sip/OsipConvert.h"
#include "sip/SipLog.h"

namespace sip
{
namespace
{
struct SdpFree
{
   void operator()(sdp_message_t* s) const { sdp_message_free(s); }
};

// Fields separated by single spaces; an empty field (two spaces, or a
// leading or trailing space) makes the line malformed: nullopt.
std::optional<std::vector<std::string_view>> fields(std::string_view text)
{
   std::vector<std::string_view> out;
   for (;;)
   {
      std::size_t sp = text.find(' ');
      std::string_view field = text.substr(0, sp);
      if (field.empty())
         return std::nullopt;
      out.push_back(field);
      if (sp == std::string_view::npos)
         return out;
      text.remove_prefix(sp + 1);
   }
}

bool isDigits(std::string_view s)
{
   if (s.empty())
      return false;
   for (char c : s)
      if (c < '0' || c > '9')
         return false;
   return true;
}

bool isToken(std::string_view s)
{
   if (s.empty())
      return false;
   for (unsigned char c : s)
      if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`{|}~/", c) != nullptr))
         return false;
   return true;
}

bool isHostText(std::string_view s)
{
   if (s.empty())
      return false;
   for (unsigned char c : s)
      if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
         return false;
   return true;
}

// "IN IP4 192.0.2.1[/ttl[/n]]"
bool checkConnection(std::string_view value, std::string& why)
{
   auto parts = fields(value);
   if (!parts || parts->size() != 3 || (*parts)[0] != "IN" ||
       ((*parts)[1] != "IP4" && (*parts)[1] != "IP6"))
   {
      why = "malformed c= line";
      return false;
   }
   const auto& f = *parts;
   std::string_view addr = f[2].substr(0, f[2].find('/'));
   if (f[1] == "IP4" && addr.find_first_not_of("0123456789.") == std::string_view::npos &&
       !DnsUtil::isIpV4Address(addr))
   {
      why = "bad IPv4 address in c= line";
      return false;
   }
   if (!isHostText(addr))
   {
      why = "bad address in c= line";
      return false;
   }
   std::string_view rest = f[2].substr(addr.size());
   while (!rest.empty())
   {
      rest.remove_prefix(1);
      std::string_view n = rest.substr(0, rest.find('/'));
      if (!isDigits(n))
      {
         why = "bad multicast suffix in c= line";
         return false;
      }
      rest.remove_prefix(n.size());
   }
   return true;
}

// The checks a strict parser makes and libosip2 leaves out. On success
// `normalized` holds the lines ended by CRLF: libosip2 reads past its buffer
// on some LF-only texts.
bool checkLines(std::string_view text, std::string& why, std::string& normalized)
{
   if (text.find('\0') != std::string_view::npos)
   {
      why = "NUL byte";
      return false;
   }
   std::vector<std::string_view> lines;
   while (!text.empty())
   {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r')
         line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos)
         break;
      text.remove_prefix(nl + 1);
   }
   while (!lines.empty() && lines.back().empty())
      lines.pop_back();
   if (lines.size() < 3)
   {
      why = "too short";
      return false;
   }
   for (auto line : lines)
   {
      if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      {
         why = "malformed line";
         return false;
      }
      for (unsigned char c : line)
         if ((c < 0x20 && c != '\t') || c == 0x7f)
         {
            why = "control character in line";
            return false;
         }
   }
   if (lines[0] != "v=0")
   {
      why = "v= line is not first or not 0";
      return false;
   }
   if (lines[1][0] != 'o')
   {
      why = "o= line missing";
      return false;
   }
   auto oParts = fields(lines[1].substr(2));
   if (!oParts)
   {
      why = "malformed o= line";
      return false;
   }
   const auto& o = *oParts;
   if (o.size() != 6 || !isDigits(o[1]) || !isDigits(o[2]) || o[3] != "IN" ||
       (o[4] != "IP4" && o[4] != "IP6") || !isHostText(o[5]))
   {
      why = "malformed o= line";
      return false;
   }
   if (lines[2][0] != 's')
   {
      why = "s= line missing";
      return false;
   }
   for (std::size_t i = 3; i < lines.size(); ++i)
   {
      std::string_view value = lines[i].substr(2);
      switch (lines[i][0])
      {
      case 'v':
      case 'o':
      case 's':
         why = std::string("repeated ") + lines[i][0] + "= line";
         return false;
      case 'c':
         if (!checkConnection(value, why))
            return false;
         break;
      case 't':
         if (!fields(value))
         {
            why = "malformed t= line";
            return false;
         }
         break;
      case 'm':
      {
         auto mParts = fields(value);
         if (!mParts || mParts->size() < 4 || !isToken((*mParts)[0]) || !isToken((*mParts)[2]))
         {
            why = "malformed m= line";
            return false;
         }
         const auto& m = *mParts;
         std::string_view port = m[1].substr(0, m[1].find('/'));
         auto p = osip::toNumber(port, 65535);
         std::string_view count =
            port.size() < m[1].size() ? m[1].substr(port.size() + 1) : std::string_view("1");
         if (!p || !osip::toNumber(count, 65535))
         {
            why = "bad port in m= line";
            return false;
         }
         break;
      }
      default:
         break;
      }
   }
   normalized.clear();
   for (auto line : lines)
   {
      normalized += line;
      normalized += "\r\n";
   }
   return true;
}

std::string str(const char* s) { return s ? std::string(s) : std::string(); }

SdpContents::Connection toConnection(const sdp_connection_t* c)
{
   SdpContents::Connection out;
   out.netType = str(c->c_nettype);
   out.addrType = str(c->c_addrtype);
   out.address = str(c->c_addr);
   out.ttl = str(c->c_addr_multicast_ttl);
   out.numAddrs = str(c->c_addr_multicast_int);
   return out;
}

void toAttributes(const osip_list_t* list, SdpContents::Attributes& out)
{
   for (int i = 0; i < osip_list_size(list); ++i)
   {
      auto* a = static_cast<sdp_attribute_t*>(osip_list_get(list, i));
      if (a == nullptr || a->a_att_field == nullptr)
         continue;
      std::optional<std::string> value;
      if (a->a_att_value != nullptr)
         value = a->a_att_value;
      out.add(a->a_att_field, std::move(value));
   }
}

void toBandwidths(const osip_list_t* list, std::vector<std::string>& out)
{
   for (int i = 0; i < osip_list_size(list); ++i)
   {
      auto* b = static_cast<sdp_bandwidth_t*>(osip_list_get(list, i));
      if (b != nullptr)
         out.push_back(str(b->b_bwtype) + ":" + str(b->b_bandwidth));
   }
}

std::string toKey(const sdp_key_t* k)
{
   if (k == nullptr)
      return {};
   std::string out = str(k->k_keytype);
   if (k->k_keydata)
      out += std::string(":") + k->k_keydata;
   return out;
}

void line(std::string& out, char type, std::string_view value)
{
   out.push_back(type);
   out.push_back('=');
   out += value;
   out += "\r\n";
}

void encodeAttributes(std::string& out, const SdpContents::Attributes& attrs)
{
   for (const auto& a : attrs.all())
   {
      out += "a=";
      out += a.name;
      if (a.value)
      {
         out.push_back(':');
         out += *a.value;
      }
      out += "\r\n";
   }
}
}

std::string SdpContents::Connection::encode() const
{
   std::string out = netType + " " + addrType + " " + address;
   if (!ttl.empty())
      out += "/" + ttl;
   if (!numAddrs.empty())
      out += "/" + numAddrs;
   return out;
}

bool SdpContents::Attributes::exists(std::string_view name) const
{
   for (const auto& a : list_)
      if (a.name == name)
         return true;
   return false;
}

std::vector<std::string> SdpContents::Attributes::getValues(std::string_view name) const
{
   std::vector<std::string> out;
   for (const auto& a : list_)
      if (a.name == name)
         out.push_back(a.value.value_or(std::string()));
   return out;
}

void SdpContents::Attributes::clear(std::string_view name)
{
   std::erase_if(list_, [&](const Attribute& a) { return a.name == name; });
}

void SdpContents::Attributes::add(std::string name, std::optional<std::string> value)
{
   list_.push_back({std::move(name), std::move(value)});
}

std::optional<SdpContents> SdpContents::tryParse(std::string_view text, std::string* error)
{
   std::string why;
   auto fail = [&](std::string reason) -> std::optional<SdpContents> {
      LOG_CAT(zuvt::log::kInfo, log::sdp) << "Malformed SDP (" << reason << ")";
      if (error)
         *error = std::move(reason);
      return std::nullopt;
   };
   if (text.size() > 65535)
      return fail("too large");
   std::string normalized;
   if (!checkLines(text, why, normalized))
      return fail(why);

   sdp_message_t* raw = nullptr;
   if (sdp_message_init(&raw) != 0)
      return fail("out of memory");
   std::unique_ptr<sdp_message_t, SdpFree> holder(raw);
   if (sdp_message_parse(raw, normalized.c_str()) != 0)
      return fail("libosip2 SDP parse error");

   SdpContents sdp;
   Session& s = sdp.session_;
   s.version = 0;
   s.origin.user = str(raw->o_username);
   s.origin.sessionId = str(raw->o_sess_id);
   s.origin.version = str(raw->o_sess_version);
   s.origin.netType = str(raw->o_nettype);
   s.origin.addrType = str(raw->o_addrtype);
   s.origin.address = str(raw->o_addr);
   s.name = str(raw->s_name);
   s.information = str(raw->i_info);
   s.uri = str(raw->u_uri);
   for (int i = 0; i < osip_list_size(&raw->e_emails); ++i)
      s.emails.push_back(str(static_cast<char*>(osip_list_get(&raw->e_emails, i))));
   for (int i = 0; i < osip_list_size(&raw->p_phones); ++i)
      s.phones.push_back(str(static_cast<char*>(osip_list_get(&raw->p_phones, i))));
   if (raw->c_connection != nullptr)
      s.connection = toConnection(raw->c_connection);
   toBandwidths(&raw->b_bandwidths, s.bandwidths);
   for (int i = 0; i < osip_list_size(&raw->t_descrs); ++i)
   {
      auto* t = static_cast<sdp_time_descr_t*>(osip_list_get(&raw->t_descrs, i));
      Session::Time time;
      time.times = str(t->t_start_time) + " " + str(t->t_stop_time);
      for (int j = 0; j < osip_list_size(&t->r_repeats); ++j)
         time.repeats.push_back(str(static_cast<char*>(osip_list_get(&t->r_repeats, j))));
      s.times.push_back(std::move(time));
   }
   s.zone = str(raw->z_adjustments);
   s.key = toKey(raw->k_key);
   toAttributes(&raw->a_attributes, s.attributes);
   for (int i = 0; i < osip_list_size(&raw->m_medias); ++i)
   {
      auto* m = static_cast<sdp_media_t*>(osip_list_get(&raw->m_medias, i));
      Medium medium;
      medium.name = str(m->m_media);
      auto port = osip::toNumber(str(m->m_port), 65535);
      if (!port)
         return fail("bad port in m= line");
      medium.port = static_cast<unsigned>(*port);
      if (m->m_number_of_port != nullptr)
      {
         auto n = osip::toNumber(m->m_number_of_port, 65535);
         if (!n)
            return fail("bad port count in m= line");
         medium.numPorts = static_cast<unsigned>(*n);
      }
      medium.protocol = str(m->m_proto);
      for (int j = 0; j < osip_list_size(&m->m_payloads); ++j)
         medium.formats.push_back(str(static_cast<char*>(osip_list_get(&m->m_payloads, j))));
      medium.information = str(m->i_info);
      for (int j = 0; j < osip_list_size(&m->c_connections); ++j)
         medium.connections.push_back(
            toConnection(static_cast<sdp_connection_t*>(osip_list_get(&m->c_connections, j))));
      toBandwidths(&m->b_bandwidths, medium.bandwidths);
      medium.key = toKey(m->k_key);
      toAttributes(&m->a_attributes, medium.attributes);
      s.media.push_back(std::move(medium));
   }
   return sdp;
}

SdpContents SdpContents::parse(std::string_view text)
{
   std::string why;
   auto sdp = tryParse(text, &why);
   if (!sdp)
      throw ParseException("Malformed SDP: " + why);
   return std::move(*sdp);
}

std::string SdpContents::encode() const
{
   const Session& s = session_;
   std::string out;
   out.reserve(512);
   line(out, 'v', std::to_string(s.version));
   line(out, 'o',
        s.origin.user + " " + s.origin.sessionId + " " + s.origin.version + " " +
           s.origin.netType + " " + s.origin.addrType + " " + s.origin.address);
   line(out, 's', s.name);
   if (!s.information.empty())
      line(out, 'i', s.information);
   if (!s.uri.empty())
      line(out, 'u', s.uri);
   for (const auto& e : s.emails)
      line(out, 'e', e);
   for (const auto& p : s.phones)
      line(out, 'p', p);
   if (s.connection)
      line(out, 'c', s.connection->encode());
   for (const auto& b : s.bandwidths)
      line(out, 'b', b);
   for (const auto& t : s.times)
   {
      line(out, 't', t.times);
      for (const auto& r : t.repeats)
         line(out, 'r', r);
   }
   if (!s.zone.empty())
      line(out, 'z', s.zone);
   if (!s.key.empty())
      line(out, 'k', s.key);
   encodeAttributes(out, s.attributes);
   for (const auto& m : s.media)
   {
      std::string mline = m.name + " " + std::to_string(m.port);
      if (m.numPorts != 0)
         mline += "/" + std::to_string(m.numPorts);
      mline += " " + m.protocol;
      for (const auto& f : m.formats)
         mline += " " + f;
      line(out, 'm', mline);
      if (!m.information.empty())
         line(out, 'i', m.information);
      for (const auto& c : m.connections)
         line(out, 'c', c.encode());
      for (const auto& b : m.bandwidths)
         line(out, 'b', b);
      if (!m.key.empty())
         line(out, 'k', m.key);
      encodeAttributes(out, m.attributes);
   }
   return out;
}
}
