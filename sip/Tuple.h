#pragma once
// An IPv4 transport address: address, port and transport type, plus the id
// of the TCP connection a message came on (0 for none).
#include <cstdint>
#include <string>
#include <string_view>

namespace sip
{
enum class TransportType
{
   Unknown,
   Udp,
   Tcp,
};

// "UDP"/"TCP" (case ignored) -> the type; anything else -> Unknown.
TransportType toTransportType(std::string_view text);
const char* toString(TransportType type);

class Tuple
{
 public:
   Tuple() = default;
   // addressNetOrder: IPv4 address in network byte order; port in host order.
   Tuple(std::uint32_t addressNetOrder, int port, TransportType type)
      : address_(addressNetOrder), port_(port), type_(type)
   {
   }
   // From a dotted IPv4 text; `valid()` is false when the text is not one.
   Tuple(std::string_view ipv4, int port, TransportType type);

   bool valid() const { return valid_; }
   std::uint32_t address() const { return address_; }   // network byte order
   int port() const { return port_; }
   void setPort(int port) { port_ = port; }
   TransportType type() const { return type_; }
   void setType(TransportType type) { type_ = type; }
   std::uint64_t connectionId() const { return connectionId_; }
   void setConnectionId(std::uint64_t id) { connectionId_ = id; }

   std::string presentationFormat() const;   // "192.0.2.1"
   std::string toString() const;             // "192.0.2.1:5060/UDP"

   bool isAnyInterface() const { return address_ == 0; }
   bool isLoopback() const;

   // Address and port only (type and connection ignored).
   bool sameAddress(const Tuple& other) const
   {
      return address_ == other.address_ && port_ == other.port_;
   }

 private:
   std::uint32_t address_ = 0;
   int port_ = 0;
   TransportType type_ = TransportType::Unknown;
   std::uint64_t connectionId_ = 0;
   bool valid_ = true;
};
}
