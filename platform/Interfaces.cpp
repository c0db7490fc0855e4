/*
 * Reads the system's interface list through getifaddrs, held in a unique_ptr whose deleter frees
 * it on every return or throw. ipv4Interfaces turns each IPv4 entry into dotted text plus its up
 * and loopback flags. hardwareAddressOf first finds the name of the interface that holds an IPv4
 * address, then finds that name's packet-family entry to read its six-byte Ethernet address. A
 * failure to read the list throws from readInterfaces, and hardwareAddressOf turns that into an
 * empty result. localHostName wraps gethostname.
 */
#include "platform/Interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace platform
{
namespace
{
struct IfaddrsFree
{
   void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsFree>;

// On failure this throws std::system_error carrying errno.
IfaddrsList readInterfaces()
{
   ifaddrs* list = nullptr;
   if (::getifaddrs(&list) != 0)
      throw std::system_error(errno, std::generic_category(), "getifaddrs");
   return IfaddrsList(list);
}
}

std::vector<InterfaceAddress> ipv4Interfaces()
{
   IfaddrsList list = readInterfaces();
   std::vector<InterfaceAddress> out;
   for (ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next)
   {
      if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
         continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      char text[INET_ADDRSTRLEN];
      // An entry that cannot be formatted is skipped, so it does not fail the whole list.
      if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
         continue;
      InterfaceAddress entry;
      // An entry without a name gets an empty string, because building a std::string from a null
      // pointer is undefined.
      entry.name = ifa->ifa_name ? ifa->ifa_name : "";
      entry.address = text;
      entry.up = (ifa->ifa_flags & IFF_UP) != 0;
      entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(entry));
   }
   return out;
}

std::optional<HardwareAddress> hardwareAddressOf(const std::string& ipv4)
{
   in_addr wanted{};
   if (::inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1)
      return std::nullopt;
   IfaddrsList list;
   try
   {
      list = readInterfaces();
   }
   catch (const std::system_error&)
   {
      return std::nullopt;
   }
   std::string owner;
   // Stops at the first entry whose IPv4 address matches. Only the interface name links it to the
   // link-layer entry, which getifaddrs lists separately with family AF_PACKET.
   for (ifaddrs* ifa = list.get(); ifa && owner.empty(); ifa = ifa->ifa_next)
   {
      if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && ifa->ifa_name &&
          reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr == wanted.s_addr)
         owner = ifa->ifa_name;
   }
   if (owner.empty())
      return std::nullopt;
   for (ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next)
   {
      if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || !ifa->ifa_name ||
          owner != ifa->ifa_name)
         continue;
      const auto* sll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      // Only Ethernet hardware types with exactly six address bytes fit HardwareAddress; any other
      // entry of that name is skipped.
      if (sll->sll_hatype != ARPHRD_ETHER || sll->sll_halen != 6)
         continue;
      HardwareAddress mac;
      std::memcpy(mac.data(), sll->sll_addr, mac.size());
      return mac;
   }
   return std::nullopt;
}

std::string localHostName()
{
   char buf[256];
   if (::gethostname(buf, sizeof buf) != 0)
      return {};
   // gethostname may leave a truncated name unterminated, so the last byte is forced to zero.
   buf[sizeof buf - 1] = '\0';
   return buf;
}
}
