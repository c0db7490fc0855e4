/*
 * Reads one bridge's configuration section into a BridgeConfig and renders a filled config as log
 * text. readBridgeConfig stops at the first bad or missing mandatory key (ID, Password,
 * TunnelAddr, TunnelPort, the interface choice), putting the reason in config.error and returning
 * false. Along the way it sets the host's main interface address, a side effect that stays even
 * when a later check fails. The keys read after the interface choice never fail: an unusable value
 * takes its default. isIpV4Literal decides whether an address is parsed into the sockaddr or kept
 * as a host name.
 */
#include "bridge/BridgeConfig.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "bridge/BridgeHost.h"
#include "runtime/ConfigMgr.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"

namespace zuvt
{
namespace
{
// Bounds used by portInRange (TunnelPort, an IPv4 TunnelPort2) and by LocalSipPort's range; 65535
// itself is refused.
constexpr int kMinPort = 1000;
constexpr int kMaxPort = 65534;
constexpr const char* kAnyAddress = "0.0.0.0";
// Held as int64 so that the parsed 64-bit ID compares against it without wrapping.
constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();
constexpr NumberRange kAnyInt32{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                                true};
// A port number, or 0 for none.
constexpr NumberRange kPortOrNone{1, 65535, true};

// Takes long long so that both int32 ports compare without narrowing.
bool portInRange(long long port) { return port >= kMinPort && port <= kMaxPort; }

// Null tells an absent key from a present but empty one; callers check emptiness themselves where
// it matters.
const std::string* textOf(const ConfigSection& section, const char* key)
{
   const auto* values = section.FindKey(key);
   return values ? &ConfigValueAsText(*values) : nullptr;
}

// Ports below 1024 belong to system services (DNS, DHCP, TFTP, NTP...): a
// bridge left at the default FirstRtpPort 0 binds 2 to 129 on every address,
// and a process without the right to bind them skips each with a line of
// its own. The default stays; the operator is told once, at start-up.
void warnOfPrivilegedRtpPorts(std::uint16_t firstRtpPort, std::uint32_t numRtpPorts)
{
   constexpr std::uint32_t kFirstUnprivileged = 1024;
   // Rounds up to an even port in 32-bit arithmetic: 5001 gives 5002, 5000 stays 5000, and 65535
   // gives 65536 & 0xFFFE = 0.
   const std::uint32_t first = (firstRtpPort + 1u) & 0xFFFEu;
   // Port 0 is never bound: the pairs then start at 2.
   const std::uint32_t low = first == 0 ? 2 : first;
   // With the defaults 0 and 64: low 2, high 2 + 128 - 1 = 129. With 65500 and 64, high is 65627,
   // so the wrap warning is given instead of the privileged one.
   const std::uint32_t high = low + 2 * numRtpPorts - 1;
   if (high > 0xFFFF)
   {
      SBC_LOG(4) << "RTP ports from " << low << " wrap around past 65535 to ports below "
                 << kFirstUnprivileged << ": lower FirstRtpPort or NumRtpPorts";
   }
   else if (low < kFirstUnprivileged)
   {
      SBC_LOG(4) << "RTP ports " << low << " to " << high << " fall below " << kFirstUnprivileged
                 << ": set FirstRtpPort to an unprivileged port (" << kFirstUnprivileged << " or above)";
   }
}
}

bool isIpV4Literal(const std::string& text)
{
   int parts = 0;
   std::size_t i = 0;
   while (parts < 4)
   {
      std::size_t start = i;
      unsigned value = 0;
      // The three-digit cap keeps value at most 999, so it cannot overflow before the 255 check.
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 3)
         value = value * 10 + (text[i++] - '0');
      if (i == start || value > 255)
         return false;
      ++parts;
      if (parts < 4)
      {
         if (i >= text.size() || text[i] != '.')
            return false;
         ++i;
      }
   }
   return i == text.size();
}

bool readBridgeConfig(const ConfigSection& section, BridgeConfig& config, BridgeHost& host)
{
   // Returns false so that each check can end with return fail(...).
   auto fail = [&config](std::string text) {
      config.error = std::move(text);
      return false;
   };

   // ID: a negative value wraps round, as an unsigned conversion does; one
   // beyond 32 bits would be cut to some other bridge's identity.
   config.id = 123456;
   if (const std::string* text = textOf(section, "ID"))
   {
      // Unparsable text and a literal 0 both become 0 and are refused alike.
      const std::int64_t id = ParseConfigNumber(*text, NumberForm::Base0).value_or(0);
      if (id == 0)
         return fail("Invalid value for ID");
      // For example, -1 is stored as 4294967295, while 4294967296 is refused.
      if (id > kUint32Max || id < -kUint32Max)
         return fail("Invalid value for ID: " + PrintableText(*text) + " is beyond 32 bits");
      config.id = static_cast<std::uint32_t>(id);
   }

   // Name, then ProvLink, whose tail wins
   if (const std::string* name = textOf(section, "Name"); name && !name->empty())
      config.name = *name;
   if (const std::string* link = textOf(section, "ProvLink"); link && !link->empty())
   {
      std::size_t slash = link->rfind('/');
      // A link without '/' leaves the Name value in place.
      if (slash != std::string::npos)
         config.name = link->substr(slash + 1);
   }

   // Password
   const std::string* password = textOf(section, "Password");
   if (!password || password->empty())
      return fail("Password is not set");
   config.password = *password;

   // TunnelAddr
   const std::string* tunnelAddr = textOf(section, "TunnelAddr");
   if (!tunnelAddr)
      return fail("TunnelAddr is not set");
   config.tunnelAddr.sin_family = AF_INET;
   config.tunnelAddr.sin_addr.s_addr = 0;
   if (isIpV4Literal(*tunnelAddr))
   {
      if (inet_pton(AF_INET, tunnelAddr->c_str(), &config.tunnelAddr.sin_addr) != 1)
         return fail("Invalid IP address set for TunnelAddr");
      config.tunnelHostName.clear();
   }
   else
      config.tunnelHostName = *tunnelAddr;

   // TunnelPort (decimal form only)
   std::int32_t tunnelPort = 0;
   if (const ConfigValues* values = section.FindKey("TunnelPort"))
      tunnelPort = ConfigValueAsInt(*values);
   // Zero means unset: allowed for a host name (port 0 is kept), refused for an IPv4 literal.
   if (tunnelPort != 0)
   {
      if (!portInRange(tunnelPort))
         return fail("Invalid port is set for TunnelPort: " + *textOf(section, "TunnelPort"));
      config.tunnelAddr.sin_port = htons(static_cast<std::uint16_t>(tunnelPort));
   }
   else if (config.tunnelHostName.empty())
      return fail("TunnelPort is not set");
   else
      config.tunnelAddr.sin_port = 0;

   // First steps of the interface choice
   std::string localSipAddr = kAnyAddress;
   if (const std::string* text = textOf(section, "LocalSipAddr"))
      localSipAddr = *text;
   if (localSipAddr != kAnyAddress)
   {
      host.setMainInterfaceAddress(localSipAddr);
      SBC_LOG(5) << "Selected main network interface: " << localSipAddr << " (from config)";
   }
   else if (tunnelPort != 0)
   {
      SBC_LOG(5) << "Using tunnel address for interface selection";
      std::string address = host.connectTo(*tunnelAddr, static_cast<unsigned>(tunnelPort));
      // Set even when empty, so a failed probe clears the address and the later fallbacks are
      // tried.
      host.setMainInterfaceAddress(address);
      if (!address.empty())
      {
         SBC_LOG(5) << "Selected main network interface: " << address << " (based on tunnel address)";
      }
   }

   // Second connection point
   std::int32_t pointPort = 0;
   if (const std::string* addr2 = textOf(section, "TunnelAddr2"))
   {
      config.tunnelAddr2 = *addr2;
      // TunnelPort2 defaults to TunnelPort.
      pointPort = static_cast<std::int32_t>(ConfigNumber(section, "TunnelPort2", tunnelPort, kPortOrNone));
      if (isIpV4Literal(*addr2))
      {
         // An IPv4 second point needs a port in 1000..65534; otherwise it is left out with one of
         // the two warnings below.
         if (portInRange(pointPort))
            config.connectionPoints.push_back(*addr2 + ":" + std::to_string(pointPort));
         else if (const std::string* port2 = textOf(section, "TunnelPort2"))
         {
            // Without this line an operator who mistyped the port would
            // find out only when the first PBX address fails.
            SBC_LOG(4) << "Unusable value for TunnelPort2 in " << section.FullPath() << ": \""
                       << PrintableText(*port2) << "\" (outside " << kMinPort << ".." << kMaxPort
                       << " for the IPv4 address " << PrintableText(*addr2)
                       << "); the bridge has no second connection point";
         }
         else
         {
            SBC_LOG(4) << "TunnelPort2 is not set in " << section.FullPath() << " and TunnelPort gives no port ("
                       << pointPort << ") for the IPv4 address " << PrintableText(*addr2)
                       << "; the bridge has no second connection point";
         }
      }
      else
      {
         // A host-name point gets a ":port" suffix only for a non-zero port.
         std::string point = *addr2;
         if (pointPort != 0)
            point += ":" + std::to_string(pointPort);
         config.connectionPoints.push_back(std::move(point));
      }
   }

   // Last steps of the interface choice
   if (host.mainInterfaceAddress().empty() && pointPort != 0)
   {
      std::string address = host.connectTo(config.tunnelAddr2, static_cast<unsigned>(pointPort));
      if (!address.empty())
      {
         host.setMainInterfaceAddress(address);
         SBC_LOG(5) << "Selected main network interface: " << address << " (based on tunnel address #2)";
      }
   }
   if (host.mainInterfaceAddress().empty())
   {
      // Last resort: probes toward two well-known public DNS resolvers on port 53, taking the
      // address connectTo returns.
      std::string address = host.connectTo("8.8.8.8", 53);
      if (address.empty())
         address = host.connectTo("8.8.4.4", 53);
      if (!address.empty())
      {
         host.setMainInterfaceAddress(address);
         SBC_LOG(5) << "Selected main network interface: " << address;
      }
   }
   if (host.mainInterfaceAddress().empty())
      return fail("Failed to select network interface based on tunnel address and port");

   // Keys without failure: a value that can't be used gets the default
   config.securityMode = static_cast<std::int32_t>(ConfigNumber(section, "SecurityMode", 1, kAnyInt32));
   if (const std::string* text = textOf(section, "ClientsCertificateFile"))
      config.clientCertFile = *text;
   if (const std::string* text = textOf(section, "ClientsPrivateKeyFile"))
      config.clientKeyFile = *text;
   if (const std::string* text = textOf(section, "PbxSipIP"))
   {
      config.pbxConfigured = true;
      config.pbxSipIp = *text;
   }
   config.pbxSipPort = static_cast<std::uint16_t>(ConfigNumber(section, "PbxSipPort", 0, kPortOrNone));
   config.localSipPort =
      static_cast<std::int32_t>(ConfigNumber(section, "LocalSipPort", 5060, {kMinPort, kMaxPort, false}));

   // The text is kept as read; a value that is not dotted IPv4 leaves localSipInAddr at 0.0.0.0.
   config.localSipAddr = localSipAddr;
   if (inet_pton(AF_INET, config.localSipAddr.c_str(), &config.localSipInAddr) != 1)
      config.localSipInAddr.s_addr = 0;

   config.localSipTransport = static_cast<std::int32_t>(ConfigNumber(section, "LocalSipTransport", 0, kAnyInt32));
   config.numRtpPorts =
      static_cast<std::uint32_t>(ConfigNumber(section, "NumRtpPorts", 64, {1, 64, false}, NumberForm::Base0));
   config.firstRtpPort =
      static_cast<std::uint16_t>(ConfigNumber(section, "FirstRtpPort", 0, kPortOrNone, NumberForm::Base0));
   warnOfPrivilegedRtpPorts(config.firstRtpPort, config.numRtpPorts);

   if (const std::string* text = textOf(section, "RtpAddr"))
      config.rtpAddr = *text;

   config.rtpTxSize = static_cast<std::uint32_t>(
      ConfigNumber(section, "RtpTxSize", 512, {1, kUint32Max, true}, NumberForm::Base0));   // 0: no limit
   return true;
}

std::string bridgeConfigText(const ConfigSection& section, const BridgeConfig& config)
{
   auto dotted = [](in_addr address) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &address, text, sizeof text);
      return std::string(text);
   };

   std::ostringstream out;
   out << "Bridge config: " << section.FullPath() << "\n#Mandatory:\n";
   out << "  ID           =\t" << config.id << "\n";
   // A host name is printed without a port; an IPv4 address is printed with the port from the
   // sockaddr.
   if (!config.tunnelHostName.empty())
      out << "  TunnelFqdn   =\t" << config.tunnelHostName;
   else
      out << "  TunnelIPPort =\t" << dotted(config.tunnelAddr.sin_addr) << ":" << config.tunnelPort();
   out << "\n";
   out << "\n#Optional\n";
   // The password is not part of the text.
   out << "  Name         =\t" << config.name << "\n";
   if (!config.connectionPoints.empty())
   {
      out << "  Additional tunnel connection points: " << config.connectionPoints.size() << "\n";
      for (const auto& point : config.connectionPoints)
         out << "    " << point << "\n";
   }
   out << "  SecurityMode =\t" << config.securityMode << "\n";
   out << "  ClientsCertificateFile = '" << config.clientCertFile << "'\n";
   out << "  ClientsPrivateKeyFile  = '" << config.clientKeyFile << "'\n";
   if (config.pbxConfigured)
      out << "  PBX SIP addr =\t" << config.pbxSipIp << ":" << config.pbxSipPort << "\n";
   else
      out << "  PBX SIP addr - is not specified \n";
   // Prints the parsed address, so a LocalSipAddr that is not dotted IPv4 appears as 0.0.0.0.
   out << "  LocalSipAddr =\t" << dotted(config.localSipInAddr) << "\n";
   out << "  LocalSipPort =\t" << config.localSipPort << "\n";
   out << "  RtpAddr      =\t" << config.rtpAddr << "\n";
   out << "  NumRtpPorts  =\t" << config.numRtpPorts << "\n";
   out << "  FirstRtpPort =\t" << config.firstRtpPort << "\n";
   out << "  RtpTxSize    =\t" << config.rtpTxSize << "\n";
   out << "#===========\n";
   return out.str();
}
}
