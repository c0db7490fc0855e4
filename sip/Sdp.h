#pragma once
// An SDP body (RFC 4566) as the bridge reads and rewrites it: connection
// lines, media descriptions and attributes. Read as leniently as phones in
// the field need: the text must begin with a v= line and its c= and m=
// lines must be readable (they are what the bridge reads and rewrites); any
// other line, of a known type or not, in any order, with CRLF, LF or CR line
// ends and blanks around values, is kept as text. The connection and media
// lines are parsed by libosip2.
//
// Encoding gives the text back as it came. A line whose values were changed
// is written anew in the standard form, keeping the blanks around its value
// and its line end; a removed attribute or connection loses its line; an
// added attribute goes after the last line of its media description (or of
// the session part), an added connection before the first b=, t=, r=, z=,
// k= or a= line there; a media description added after the parsed ones goes
// last. Media descriptions pair with the parsed ones by position: one taken
// off the end loses all its lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sip
{
class SdpContents
{
 public:
   struct Connection
   {
      std::string netType = "IN";
      std::string addrType = "IP4";
      std::string address;
      std::string ttl;        // multicast "/ttl", empty when absent
      std::string numAddrs;   // multicast "/n", empty when absent

      std::string encode() const;   // "IN IP4 192.0.2.1"
      bool operator==(const Connection&) const = default;
   };

   struct Attribute
   {
      std::string name;
      std::optional<std::string> value;   // none for a flag ("a=sendrecv")
      bool operator==(const Attribute&) const = default;
   };

   // One attribute list with the look-ups the bridge needs.
   class Attributes
   {
    public:
      bool exists(std::string_view name) const;
      // The values of every attribute of that name, in order.
      std::vector<std::string> getValues(std::string_view name) const;
      void clear(std::string_view name);
      void add(std::string name, std::optional<std::string> value = std::nullopt);
      std::vector<Attribute>& all() { return list_; }
      const std::vector<Attribute>& all() const { return list_; }
      bool operator==(const Attributes&) const = default;

    private:
      std::vector<Attribute> list_;
   };

   struct Medium
   {
      std::string name;                  // "audio"
      unsigned port = 0;
      unsigned numPorts = 0;             // 0 when not written
      std::string protocol;              // "RTP/AVP"
      std::vector<std::string> formats;  // payload types
      std::vector<Connection> connections;
      Attributes attributes;

      bool exists(std::string_view attr) const { return attributes.exists(attr); }
      std::vector<std::string> getValues(std::string_view attr) const
      {
         return attributes.getValues(attr);
      }
      void clearAttribute(std::string_view attr) { attributes.clear(attr); }
      bool operator==(const Medium&) const = default;
   };
   using Connections = std::vector<Connection>;

   // The session part: its connection line and attributes, then the media.
   struct Session
   {
      std::optional<Connection> connection;
      Attributes attributes;
      std::vector<Medium> media;

      bool operator==(const Session&) const = default;
   };

   // Throws ParseException with the reason when the text is no SDP (its
   // first line is not v=) or a c= or m= line cannot be read.
   static SdpContents parse(std::string_view text);
   // The same without the exception: nullopt, the reason in *error.
   static std::optional<SdpContents> tryParse(std::string_view text, std::string* error = nullptr);

   Session& session() { return session_; }
   const Session& session() const { return session_; }

   std::string encode() const;
   // A value differs from what was read: encode() differs from the text.
   bool changed() const { return session_ != parsed_; }

   bool operator==(const SdpContents&) const = default;

 private:
   SdpContents() = default;

   // One line of the text as it came: without its line end ("\r\n", "\n",
   // "\r", or empty for a last line without one), what the model made of it, and
   // where the value stands in it (after "x=", without blanks around it).
   struct Line
   {
      std::string text;
      std::string end;
      char type = 0;       // the letter before "=", 0 for a line of another form
      bool read = false;   // a c=, m= or a= line that the model holds
      std::size_t valueFrom = 0;
      std::size_t valueTo = 0;
      bool operator==(const Line&) const = default;
   };
   class Writer;

   // Writes the lines [first, last) of the session part (no media) or of
   // one media description, with the values of `now` where they differ
   // from `before`.
   void encodeLevel(Writer& out, std::size_t first, std::size_t last, const Connections& before,
                    const Connections& now, const Attributes& attrsBefore, const Attributes& attrsNow,
                    const Medium* mediumBefore, const Medium* mediumNow) const;

   Session session_;
   std::vector<Line> lines_;
   // Where each media description's lines begin; lines_ ends the last one
   // (trailing blank lines excluded: they are written last).
   std::vector<std::size_t> mediaStart_;
   std::size_t tailStart_ = 0;
   // The values as read: a line whose value still equals its reading keeps
   // its bytes.
   Session parsed_;
};
}
