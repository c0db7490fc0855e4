#pragma once
// The configuration of a child with one bridge whose tunnel goes, in plain
// text, to the tests' PBX peer on `tunnelPort`, with its LAN side on
// 127.0.0.1:`sipPort` and the call statistics logged every 5 s.
#include <cstdint>
#include <string>

namespace benchchild
{
inline std::string oneBridgeConfig(std::uint16_t tunnelPort, std::uint16_t sipPort, const std::string& level)
{
   return "[Log]\nType = file\nFile = ./vidaro.log\nSize = 0\nLevel = " + level +
          "\n[General]\nPrintStatsInterval = 5\n[Bridge/b]\nID = 1\nName = b\nPassword = pw\n"
          "TunnelAddr = 127.0.0.1\nTunnelPort = " +
          std::to_string(tunnelPort) + "\nSecurityMode = 0\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " +
          std::to_string(sipPort) +
          "\nRtpAddr = 127.0.0.1\nFirstRtpPort = 40000\nNumRtpPorts = 8\n"
          "PbxSipIP = 127.0.0.2\nPbxSipPort = 5060\n";
}
}
