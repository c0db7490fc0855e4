/*
 * Reads SDP text into a session of connections, attributes and media, and writes it back with
 * every line it did not change left as it was. tryParse splits the text into Line records holding
 * text, end, type and value span. It reads the m=, c= and a= lines itself, then hands a rebuilt
 * minimal SDP of just the connection and media lines to libosip2 for the structured values. The
 * result is stored as session_ for editing and as parsed_ for comparison. encode walks lines_ one
 * level at a time, uses pairEntries to decide whether each entry of parsed_ and session_ is kept,
 * replaced, dropped or added through Writer, and copies lines of other types and the trailing
 * blank lines unchanged.
 */
#include "sip/Sdp.h"

#include <osipparser2/sdp_message.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <tuple>

#include "sip/DnsUtil.h"
#include "sip/Exception.h"
#include "sip/OsipConvert.h"
#include "sip/SipLog.h"

namespace sip
{
namespace
{
// This deleter lets a unique_ptr free libosip2's sdp_message_t on every early return in tryParse.
struct SdpFree
{
   void operator()(sdp_message_t* s) const { sdp_message_free(s); }
};

constexpr std::string_view kBlanks = " \t";

// The part of text[from, to) without blanks at either end, as positions.
std::pair<std::size_t, std::size_t> trimmed(std::string_view text, std::size_t from, std::size_t to)
{
   // Only space and tab count as blanks, because the line splitter has already removed CR and LF.
   // For example, "  a=x \t" over [0,7) gives (2,5).
   while (from < to && kBlanks.find(text[from]) != std::string_view::npos)
      ++from;
   while (to > from && kBlanks.find(text[to - 1]) != std::string_view::npos)
      --to;
   return {from, to};
}

bool isBlank(std::string_view text)
{
   auto [from, to] = trimmed(text, 0, text.size());
   return from == to;
}

// Fields separated by runs of blanks or tabs.
std::vector<std::string_view> words(std::string_view text)
{
   std::vector<std::string_view> out;
   std::size_t at = 0;
   while (at < text.size())
   {
      // Runs of blanks never yield empty fields, and the views point into `text`, which must
      // outlive them. For example, " audio  4000\tRTP/AVP " gives three fields.
      std::size_t start = text.find_first_not_of(" \t", at);
      if (start == std::string_view::npos)
         break;
      std::size_t end = text.find_first_of(" \t", start);
      if (end == std::string_view::npos)
         end = text.size();
      out.push_back(text.substr(start, end - start));
      at = end;
   }
   return out;
}

// The fields joined by single blanks: the form libosip2 reads.
std::string joined(const std::vector<std::string_view>& fields)
{
   std::string out;
   for (auto f : fields)
   {
      if (!out.empty())
         out.push_back(' ');
      out += f;
   }
   return out;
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
   // The cast to unsigned char keeps std::isalnum defined for bytes above 127; the slash is
   // accepted so that protocols such as RTP/AVP pass.
   for (unsigned char c : s)
      if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`{|}~/", c) != nullptr))
         return false;
   return true;
}

bool isHostText(std::string_view s)
{
   if (s.empty())
      return false;
   // Colons and brackets let IPv6 text through; only the character set is checked, not the
   // structure.
   for (unsigned char c : s)
      if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
         return false;
   return true;
}

bool hasControl(std::string_view s)
{
   // Tab is allowed because words() treats it as a separator.
   for (unsigned char c : s)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
         return true;
   return false;
}

// "IN IP4 192.0.2.1[/ttl[/n]]": the fields, or nullopt with the reason.
std::optional<std::vector<std::string_view>> readConnection(std::string_view value, std::string& why)
{
   auto f = words(value);
   if (hasControl(value) || f.size() != 3 || f[0] != "IN" || (f[1] != "IP4" && f[1] != "IP6"))
   {
      why = "malformed c= line";
      return std::nullopt;
   }
   std::string_view addr = f[2].substr(0, f[2].find('/'));
   if (f[1] == "IP4" && addr.find_first_not_of("0123456789.") == std::string_view::npos &&
       !DnsUtil::isIpV4Address(addr))
   {
      why = "bad IPv4 address in c= line";
      return std::nullopt;
   }
   if (!isHostText(addr))
   {
      why = "bad address in c= line";
      return std::nullopt;
   }
   // What remains is the multicast suffix: each pass drops a slash and needs digits after it.
   // "/127/3" passes; "/127/" fails because the empty piece is not digits.
   std::string_view rest = f[2].substr(addr.size());
   while (!rest.empty())
   {
      rest.remove_prefix(1);
      std::string_view n = rest.substr(0, rest.find('/'));
      if (!isDigits(n))
      {
         why = "bad multicast suffix in c= line";
         return std::nullopt;
      }
      rest.remove_prefix(n.size());
   }
   return f;
}

// "audio 4000[/2] RTP/AVP 0 8 ...": the fields, or nullopt with the reason.
// A line without formats is read: the bridge needs only the first three.
std::optional<std::vector<std::string_view>> readMediaLine(std::string_view value, std::string& why)
{
   auto m = words(value);
   if (hasControl(value) || m.size() < 3 || !isToken(m[0]) || !isToken(m[2]))
   {
      why = "malformed m= line";
      return std::nullopt;
   }
   // "4000/2" gives port "4000" and count "2"; without a slash the count is "1". Both must be
   // numbers no greater than 65535.
   std::string_view port = m[1].substr(0, m[1].find('/'));
   std::string_view count = port.size() < m[1].size() ? m[1].substr(port.size() + 1) : std::string_view("1");
   if (!osip::toNumber(port, 65535) || !osip::toNumber(count, 65535))
   {
      why = "bad port in m= line";
      return std::nullopt;
   }
   return m;
}

// libosip2 leaves absent fields as null pointers; these become empty strings.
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

std::string mediaLine(const SdpContents::Medium& m)
{
   // A numPorts of 0 writes no "/n", giving for example "audio 4000 RTP/AVP 0 8".
   std::string out = m.name + " " + std::to_string(m.port);
   if (m.numPorts != 0)
      out += "/" + std::to_string(m.numPorts);
   out += " " + m.protocol;
   for (const auto& f : m.formats)
      out += " " + f;
   return out;
}

std::string attributeText(const SdpContents::Attribute& a)
{
   // An attribute with no value is written as its bare name, for example "sendrecv"; an empty
   // value gives "name:".
   return a.value ? a.name + ":" + *a.value : a.name;
}

// Which entry of a list as parsed became which entry now: `now[i]` for the
// i-th parsed entry (none when it was removed), and the entries that have
// no parsed line and are written as new ones. The list keeps its length
// (entries changed in place), loses entries, or gains entries at its end;
// anything else writes every entry anew.
struct Pairing
{
   std::vector<std::optional<std::size_t>> now;
   std::vector<std::size_t> added;
};

template <typename T>
Pairing pairEntries(const std::vector<T>& before, const std::vector<T>& now)
{
   // Example of a shrinking list: before [A,B,C] and now [A,C] give now = {0, none, 1}. Matching
   // is greedy and in order, and it succeeds only when every entry of now was matched.
   Pairing p;
   p.now.resize(before.size());
   if (now.size() == before.size())
   {
      for (std::size_t i = 0; i < before.size(); ++i)
         p.now[i] = i;
      return p;
   }
   if (now.size() < before.size())
   {
      std::size_t j = 0;
      for (std::size_t i = 0; i < before.size(); ++i)
         if (j < now.size() && before[i] == now[j])
            p.now[i] = j++;
      // When some entry of now was never matched, control falls through to the fallback below.
      if (j == now.size())
         return p;
   }
   else if (std::equal(before.begin(), before.end(), now.begin()))
   {
      for (std::size_t i = 0; i < before.size(); ++i)
         p.now[i] = i;
      for (std::size_t j = before.size(); j < now.size(); ++j)
         p.added.push_back(j);
      return p;
   }
   // In the fallback no old line has a partner, so encodeLevel writes none of them and writes
   // every entry of now as a new line.
   p.now.assign(before.size(), std::nullopt);
   for (std::size_t j = 0; j < now.size(); ++j)
      p.added.push_back(j);
   return p;
}

SdpContents::Connections asList(const std::optional<SdpContents::Connection>& c)
{
   return c ? SdpContents::Connections{*c} : SdpContents::Connections{};
}
}

// The encoded text. New lines end as the text's first line does.
class SdpContents::Writer
{
 public:
   explicit Writer(std::string eol) : eol_(std::move(eol)) {}

   void keep(const Line& line)
   {
      breakLine();
      // A kept line is written with its own original ending, so mixed line endings survive.
      out += line.text;
      finish(line.end);
   }
   // The line with a new value in place of its old one.
   void replace(const Line& line, std::string_view value)
   {
      breakLine();
      // Everything up to valueFrom (the "x=" and any blanks) and everything after valueTo
      // (trailing blanks) is copied, so only the value itself changes.
      out.append(line.text, 0, line.valueFrom);
      out += value;
      out.append(line.text, line.valueTo);
      finish(line.end);
   }
   void add(char type, std::string_view value)
   {
      breakLine();
      out.push_back(type);
      out.push_back('=');
      out += value;
      finish(eol_);
   }

   std::string out;

 private:
   void finish(std::string_view end)
   {
      out += end;
      // A line with no ending, such as a last line without a newline, leaves the output open; the
      // next write adds eol_ first.
      open_ = end.empty();
   }
   // A last line without its end gets one when more follows.
   void breakLine()
   {
      if (open_)
         out += eol_;
      open_ = false;
   }
   std::string eol_;
   bool open_ = false;
};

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
   // The search is linear, and the first match by exact, case-sensitive name answers.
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
   // The attribute is appended without any check, so duplicate names are kept.
   list_.push_back({std::move(name), std::move(value)});
}

std::optional<SdpContents> SdpContents::tryParse(std::string_view text, std::string* error)
{
   auto fail = [&](std::string reason) -> std::optional<SdpContents> {
      LOG_CAT(zuvt::log::kInfo, log::sdp) << "Malformed SDP (" << reason << ")";
      if (error)
         *error = std::move(reason);
      return std::nullopt;
   };
   // The size limit is applied before any scanning.
   if (text.size() > 65535)
      return fail("too large");
   // libosip2 reads C strings.
   if (text.find('\0') != std::string_view::npos)
      return fail("NUL byte");

   SdpContents sdp;
   for (std::string_view rest = text; !rest.empty();)
   {
      // Lines end in CRLF, LF or a lone CR: a reader that took only LF
      // would see one long line and no media in a CR-only text.
      Line line;
      std::size_t eol = rest.find_first_of("\r\n");
      line.text = rest.substr(0, eol);
      if (eol == std::string_view::npos)
         rest = {};
      else
      {
         // CRLF counts as one ending of two characters. "\n\r" is two endings, so "a\n\rb" gives
         // the lines "a", "" and "b".
         std::size_t endSize = rest.compare(eol, 2, "\r\n") == 0 ? 2 : 1;
         line.end = rest.substr(eol, endSize);
         rest.remove_prefix(eol + endSize);
      }
      auto [from, to] = trimmed(line.text, 0, line.text.size());
      // A line is typed only when its trimmed text has at least two characters and the second is
      // '='. Leading blanks are allowed, so " a=x" is an a= line.
      if (to - from >= 2 && line.text[from + 1] == '=')
      {
         line.type = line.text[from];
         std::tie(line.valueFrom, line.valueTo) = trimmed(line.text, from + 2, to);
      }
      // tailStart_ ends up just past the last non-blank line. For lines [v, o, "", ""] it is 2, so
      // the trailing blank lines are never read and encode copies them verbatim.
      if (from != to)
         sdp.tailStart_ = sdp.lines_.size() + 1;
      sdp.lines_.push_back(std::move(line));
   }
   std::size_t first = 0;
   // Leading blank lines are skipped; the first non-blank line must be a v= line.
   while (first < sdp.tailStart_ && isBlank(sdp.lines_[first].text))
      ++first;
   if (first == sdp.tailStart_ || sdp.lines_[first].type != 'v')
      return fail("v= line is not first");

   // libosip2 reads the connection and media lines, given alone in the
   // order and form it expects: it refuses much of what phones send around
   // them (empty s=, no t=, unknown lines, attributes before t=, ...).
   std::string forOsip = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\n";
   std::string mediaText;
   Attributes sessionAttrs;
   std::vector<Attributes> mediaAttrs;
   std::size_t sessionConnections = 0;
   std::string why;
   for (std::size_t i = first; i < sdp.tailStart_; ++i)
   {
      Line& line = sdp.lines_[i];
      const std::string_view value =
         std::string_view(line.text).substr(line.valueFrom, line.valueTo - line.valueFrom);
      // Every line before the first m= line belongs to the session level.
      const bool inSession = sdp.mediaStart_.empty();
      switch (line.type)
      {
      case 'm':
      {
         auto fields = readMediaLine(value, why);
         if (!fields)
            return fail(why);
         sdp.mediaStart_.push_back(i);
         mediaAttrs.emplace_back();
         mediaText += "m=" + joined(*fields) + "\r\n";
         line.read = true;
         break;
      }
      case 'c':
      {
         auto fields = readConnection(value, why);
         if (!fields)
            return fail(why);
         if (inSession && ++sessionConnections > 1)
            return fail("more than one c= line in the session part");
         (inSession ? forOsip : mediaText) += "c=" + joined(*fields) + "\r\n";
         line.read = true;
         break;
      }
      case 'a':
      {
         std::size_t colon = value.find(':');
         std::string_view name = value.substr(0, colon);
         // An attribute without a name is nothing the bridge could look up.
         if (name.empty())
            break;
         std::optional<std::string> attrValue;
         if (colon != std::string_view::npos)
            attrValue = std::string(value.substr(colon + 1));
         (inSession ? sessionAttrs : mediaAttrs.back()).add(std::string(name), std::move(attrValue));
         line.read = true;
         break;
      }
      // o=, s=, t=, b= and unknown lines stay unread and pass through encode unchanged.
      default:
         break;
      }
   }
   // The text libosip2 receives is therefore always v, o, s, an optional c, then t, then each m=
   // with its c= lines.
   forOsip += "t=0 0\r\n" + mediaText;

   sdp_message_t* raw = nullptr;
   if (sdp_message_init(&raw) != 0)
      return fail("out of memory");
   std::unique_ptr<sdp_message_t, SdpFree> holder(raw);
   if (sdp_message_parse(raw, forOsip.c_str()) != 0)
      return fail("libosip2 SDP parse error");
   // This check guarantees that the i-th medium from libosip2 matches mediaStart_[i] and
   // mediaAttrs[i].
   if (osip_list_size(&raw->m_medias) != static_cast<int>(sdp.mediaStart_.size()))
      return fail("libosip2 read another number of m= lines");

   Session& s = sdp.session_;
   if (raw->c_connection != nullptr)
      s.connection = toConnection(raw->c_connection);
   s.attributes = std::move(sessionAttrs);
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
      for (int j = 0; j < osip_list_size(&m->c_connections); ++j)
         medium.connections.push_back(
            toConnection(static_cast<sdp_connection_t*>(osip_list_get(&m->c_connections, j))));
      medium.attributes = std::move(mediaAttrs[static_cast<std::size_t>(i)]);
      s.media.push_back(std::move(medium));
   }
   // parsed_ records the state as read; encode compares session_ against it to find what changed.
   sdp.parsed_ = s;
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

void SdpContents::encodeLevel(Writer& out, std::size_t first, std::size_t last,
                              const Connections& before, const Connections& now,
                              const Attributes& attrsBefore, const Attributes& attrsNow,
                              const Medium* mediumBefore, const Medium* mediumNow) const
{
   // Connections and attributes are paired separately, and the counters conn and attr below step
   // through them in the same order as their read lines.
   const Pairing conns = pairEntries(before, now);
   const Pairing attrs = pairEntries(attrsBefore.all(), attrsNow.all());
   // Where a new connection line stands in the order RFC 4566 gives.
   std::size_t connAt = last;
   for (std::size_t i = first; i < last; ++i)
      if (lines_[i].type != 0 && std::strchr("btrzka", lines_[i].type) != nullptr)
      {
         connAt = i;
         break;
      }

   std::size_t conn = 0;
   std::size_t attr = 0;
   for (std::size_t i = first;; ++i)
   {
      // Added connections are written before the break test, so they still appear when connAt
      // equals last.
      if (i == connAt)
         for (std::size_t j : conns.added)
            out.add('c', now[j].encode());
      if (i == last)
         break;
      const Line& line = lines_[i];
      if (!line.read)
      {
         out.keep(line);
         continue;
      }
      // The m= line is only ever the first line of a media level, where mediumNow and mediumBefore
      // are not null. Rebuilt text that has not changed keeps the original spacing.
      if (line.type == 'm')
      {
         const std::string text = mediaLine(*mediumNow);
         if (text == mediaLine(*mediumBefore))
            out.keep(line);
         else
            out.replace(line, text);
      }
      else if (line.type == 'c')
      {
         // A parsed connection without a partner is dropped, since nothing is written for it.
         if (auto to = conns.now[conn])
         {
            if (now[*to] == before[conn])
               out.keep(line);
            else
               out.replace(line, now[*to].encode());
         }
         ++conn;
      }
      else
      {
         // Every other read line is an a= line, and it follows the same keep, replace or drop
         // rule.
         if (auto to = attrs.now[attr])
         {
            if (attrsNow.all()[*to] == attrsBefore.all()[attr])
               out.keep(line);
            else
               out.replace(line, attributeText(attrsNow.all()[*to]));
         }
         ++attr;
      }
   }
   // New attributes go at the end of the level, after all its existing lines.
   for (std::size_t j : attrs.added)
      out.add('a', attributeText(attrsNow.all()[j]));
}

std::string SdpContents::encode() const
{
   // The first line ending found sets eol; a text with no line ending uses CRLF.
   std::string eol = "\r\n";
   for (const auto& line : lines_)
      if (!line.end.empty())
      {
         eol = line.end;
         break;
      }
   Writer out(eol);
   out.out.reserve(512);

   // The session level ends at the first m= line, or at tailStart_ when there are no media.
   const std::size_t sessionEnd = mediaStart_.empty() ? tailStart_ : mediaStart_.front();
   encodeLevel(out, 0, sessionEnd, asList(parsed_.connection), asList(session_.connection),
               parsed_.attributes, session_.attributes, nullptr, nullptr);
   for (std::size_t i = 0; i < session_.media.size(); ++i)
   {
      const Medium& m = session_.media[i];
      // A medium whose index existed when parsed reuses the lines of the parsed medium at that
      // index; any medium beyond the parsed count is written fresh.
      if (i < parsed_.media.size())
      {
         const std::size_t last = i + 1 < mediaStart_.size() ? mediaStart_[i + 1] : tailStart_;
         encodeLevel(out, mediaStart_[i], last, parsed_.media[i].connections, m.connections,
                     parsed_.media[i].attributes, m.attributes, &parsed_.media[i], &m);
         continue;
      }
      out.add('m', mediaLine(m));
      for (const auto& c : m.connections)
         out.add('c', c.encode());
      for (const auto& a : m.attributes.all())
         out.add('a', attributeText(a));
   }
   for (std::size_t i = tailStart_; i < lines_.size(); ++i)
      out.keep(lines_[i]);
   return std::move(out.out);
}
}
