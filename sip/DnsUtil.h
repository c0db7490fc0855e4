#pragma once
// Host names and address texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sip
{
class DnsUtil
{
 public:
   static std::string getLocalHostName();
   static bool isIpV4Address(std::string_view text);
   static bool isIpAddress(std::string_view text) { return isIpV4Address(text); }
   // Dotted IPv4 text -> address in network byte order.
   static std::optional<std::uint32_t> inet_pton(std::string_view text);
   static std::string inet_ntop(std::uint32_t addressNetOrder);
   // (interface name, address text) of every IPv4 address of the host's
   // interfaces, in the system's order.
   static std::vector<std::pair<std::string, std::string>> getInterfaces();
};
}
