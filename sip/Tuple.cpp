/*
 * Converts between transport names and types, and builds the text forms and checks of an IPv4
 * tuple from its address in network byte order.
 */
#include "sip/Tuple.h"

#include <arpa/inet.h>
#include <strings.h>

#include "sip/DnsUtil.h"

namespace sip
{
TransportType toTransportType(std::string_view text)
{
   if (text.size() == 3 && strncasecmp(text.data(), "UDP", 3) == 0)
      return TransportType::Udp;
   if (text.size() == 3 && strncasecmp(text.data(), "TCP", 3) == 0)
      return TransportType::Tcp;
   return TransportType::Unknown;
}

const char* toString(TransportType type)
{
   switch (type)
   {
   case TransportType::Udp:
      return "UDP";
   case TransportType::Tcp:
      return "TCP";
   default:
      return "UNKNOWN";
   }
}

// Text that does not parse leaves the address 0 with valid false, so the tuple reads as the
// any-interface address unless valid is checked.
Tuple::Tuple(std::string_view ipv4, int port, TransportType type) : port_(port), type_(type)
{
   auto addr = DnsUtil::inet_pton(ipv4);
   valid_ = addr.has_value();
   address_ = addr.value_or(0);
}

std::string Tuple::presentationFormat() const { return DnsUtil::inet_ntop(address_); }

std::string Tuple::toString() const
{
   return presentationFormat() + ":" + std::to_string(port_) + "/" + sip::toString(type_);
}

bool Tuple::isLoopback() const { return (ntohl(address_) >> 24) == 127; }
}
