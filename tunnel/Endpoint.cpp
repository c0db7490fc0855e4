/*
 * Converts an IPv4 endpoint between dotted text, sockaddr_in and log text. The address stays in
 * network byte order throughout, so only the port is byte-swapped on the way in and out.
 */
#include "tunnel/Endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <ostream>

namespace zuvt
{
std::optional<Endpoint> Endpoint::parse(std::string_view dotted, std::uint16_t port)
{
   std::string text(dotted);
   in_addr a{};
   // inet_pton takes only a full IPv4 literal, so host names, IPv6 text or partial quads give
   // nullopt.
   if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
      return std::nullopt;
   return Endpoint{a.s_addr, port};
}

Endpoint Endpoint::fromSockaddr(const sockaddr_in& sa)
{
   return Endpoint{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

void Endpoint::toSockaddr(sockaddr_in& out) const
{
   // Zeroing first clears the sin_zero padding, which callers never fill.
   std::memset(&out, 0, sizeof out);
   out.sin_family = AF_INET;
   out.sin_port = htons(port);
   out.sin_addr.s_addr = address;
}

std::string Endpoint::addressText() const
{
   char buf[INET_ADDRSTRLEN] = {};
   in_addr a{};
   a.s_addr = address;
   ::inet_ntop(AF_INET, &a, buf, sizeof buf);
   return buf;
}

std::string Endpoint::text() const { return addressText() + ":" + std::to_string(port); }

std::string tupleText(const Endpoint& e) { return "[ V4 " + e.text() + " TCP ]"; }

std::ostream& operator<<(std::ostream& os, const Endpoint& e) { return os << tupleText(e); }
}
