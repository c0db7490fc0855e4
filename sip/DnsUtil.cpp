/*
 * Wraps platform interface queries and the inet_pton and inet_ntop calls for dotted IPv4 text,
 * working with addresses in network byte order.
 */
#include "sip/DnsUtil.h"

#include <arpa/inet.h>

#include <climits>

#include "platform/Interfaces.h"
#include "sip/SipLog.h"

namespace sip
{
std::string DnsUtil::getLocalHostName()
{
   std::string name = platform::localHostName();
   // An empty system name falls back to "localhost".
   return name.empty() ? std::string("localhost") : name;
}

std::vector<std::pair<std::string, std::string>> DnsUtil::getInterfaces()
{
   std::vector<std::pair<std::string, std::string>> out;
   // A failure to list the interfaces is logged rather than thrown; entries gathered before the
   // throw are kept.
   try
   {
      for (auto& entry : platform::ipv4Interfaces())
         out.emplace_back(std::move(entry.name), std::move(entry.address));
   }
   catch (const std::exception& e)
   {
      LOG_CAT(zuvt::log::kErr, log::stack) << "Cannot list the network interfaces: " << e.what();
   }
   return out;
}

bool DnsUtil::isIpV4Address(std::string_view text) { return inet_pton(text).has_value(); }

std::optional<std::uint32_t> DnsUtil::inet_pton(std::string_view text)
{
   if (text.empty() || text.size() > 15)
      return std::nullopt;
   // The copy adds the terminator that a string_view lacks.
   std::string copy(text);
   in_addr addr{};
   if (::inet_pton(AF_INET, copy.c_str(), &addr) != 1)
      return std::nullopt;
   return addr.s_addr;
}

std::string DnsUtil::inet_ntop(std::uint32_t addressNetOrder)
{
   in_addr addr{};
   addr.s_addr = addressNetOrder;
   // Zero-filled, so a failed conversion returns an empty string.
   char text[INET_ADDRSTRLEN] = {};
   ::inet_ntop(AF_INET, &addr, text, sizeof text);
   return text;
}
}
