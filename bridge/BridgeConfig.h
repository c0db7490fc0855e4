#pragma once
// One bridge's settings, read once from its configuration section at child
// start-up and read-only afterwards.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zuvt
{
class ConfigSection;
class BridgeHost;

struct BridgeConfig
{
   std::string error;                       // empty until a check fails
   std::uint32_t id = 0;                    // never 0 after a successful read
   std::string password;                    // never empty after a successful read
   std::string name;                        // Name, or the tail of ProvLink
   std::string tunnelHostName;              // TunnelAddr when it is not an IPv4 literal
   sockaddr_in tunnelAddr{};                // IPv4 literal of TunnelAddr and TunnelPort, network order
   std::vector<std::string> connectionPoints;   // at most one, from TunnelAddr2/TunnelPort2
   std::string tunnelAddr2;                 // TunnelAddr2 as written
   std::int32_t securityMode = 0;
   std::string clientCertFile;
   std::string clientKeyFile;
   bool pbxConfigured = false;              // the key PbxSipIP is present
   std::string pbxSipIp;
   std::uint16_t pbxSipPort = 0;            // host order; 0 when absent
   std::string localSipAddr;
   in_addr localSipInAddr{};                // only for the log text
   std::int32_t localSipPort = 0;           // 1000..65534 after a read
   std::int32_t localSipTransport = 0;      // non-zero adds TCP
   std::string rtpAddr;                     // empty: any address
   std::uint32_t numRtpPorts = 0;           // 1..64
   std::uint16_t firstRtpPort = 0;
   std::uint32_t rtpTxSize = 0;             // 0: no limit

   std::uint16_t tunnelPort() const { return ntohs(tunnelAddr.sin_port); }
};

// Fills `config` from a bridge section and chooses the process-wide main
// network interface address on the way (through `host`). False with
// config.error set when a check fails; keys after the failing one are not
// read.
bool readBridgeConfig(const ConfigSection& section, BridgeConfig& config, BridgeHost& host);

// The one log text that shows an accepted configuration.
std::string bridgeConfigText(const ConfigSection& section, const BridgeConfig& config);

// Dotted-quad syntax (four decimal numbers of at most 255); what a conversion
// then accepts is a separate question.
bool isIpV4Literal(const std::string& text);
}
