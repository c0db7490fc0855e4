#pragma once
// An IPv4 address and port: where the tunnel binds and whom it connects to.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr_in;

namespace zuvt
{
struct Endpoint
{
   std::uint32_t address = 0;   // network byte order; 0 is the any-address
   std::uint16_t port = 0;      // host byte order

   // A dotted IPv4 literal; nothing for any other text.
   static std::optional<Endpoint> parse(std::string_view dotted, std::uint16_t port = 0);
   static Endpoint fromSockaddr(const sockaddr_in& sa);

   bool isAny() const { return address == 0; }
   void toSockaddr(sockaddr_in& out) const;

   std::string addressText() const;   // "127.0.0.1"
   std::string text() const;          // "127.0.0.1:5061"

   friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Log notation of a TCP tunnel address: "[ V4 127.0.0.1:5061 TCP ]".
std::ostream& operator<<(std::ostream& os, const Endpoint& e);
std::string tupleText(const Endpoint& e);
}
