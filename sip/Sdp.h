#pragma once
// An SDP body (RFC 4566) as values: the session, its media descriptions,
// connection lines and attributes. Parsed by libosip2 after the checks a
// strict parser makes on the v=, o=, s=, c= and m= lines; rewritten in place
// and encoded back.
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
      std::string information;           // i=
      std::vector<Connection> connections;
      std::vector<std::string> bandwidths;   // b= values
      std::string key;                       // k= value
      Attributes attributes;

      bool exists(std::string_view attr) const { return attributes.exists(attr); }
      std::vector<std::string> getValues(std::string_view attr) const
      {
         return attributes.getValues(attr);
      }
      void clearAttribute(std::string_view attr) { attributes.clear(attr); }
      bool operator==(const Medium&) const = default;
   };

   struct Origin
   {
      std::string user;
      std::string sessionId;
      std::string version;
      std::string netType = "IN";
      std::string addrType = "IP4";
      std::string address;
      bool operator==(const Origin&) const = default;
   };

   struct Session
   {
      int version = 0;
      Origin origin;
      std::string name = "-";
      std::string information;
      std::string uri;
      std::vector<std::string> emails;
      std::vector<std::string> phones;
      std::optional<Connection> connection;
      std::vector<std::string> bandwidths;
      // Each t= value followed by its r= lines.
      struct Time
      {
         std::string times;
         std::vector<std::string> repeats;
         bool operator==(const Time&) const = default;
      };
      std::vector<Time> times;
      std::string zone;
      std::string key;
      Attributes attributes;
      std::vector<Medium> media;

      bool operator==(const Session&) const = default;
   };

   SdpContents() = default;

   // Full, strict parse; throws ParseException with the reason when the
   // text is not well-formed SDP.
   static SdpContents parse(std::string_view text);
   // The same without the exception: nullopt, the reason in *error.
   static std::optional<SdpContents> tryParse(std::string_view text, std::string* error = nullptr);

   Session& session() { return session_; }
   const Session& session() const { return session_; }

   std::string encode() const;

   bool operator==(const SdpContents&) const = default;

 private:
   Session session_;
};
}
