#include "tunnel/TunnelStats.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace zuvt
{
namespace
{
void putU32(std::string& out, std::uint32_t v)
{
   for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}

std::string formatByteCount(float rate)
{
   char buf[64];
   // The divisions run in double, so 150 bytes per second shows as 0.1KB.
   double r = rate;
   if (r < 100)
      std::snprintf(buf, sizeof buf, "%dB", static_cast<int>(r));
   else if (r < 1000000)
      std::snprintf(buf, sizeof buf, "%.1fKB", r / 1000);
   else
      std::snprintf(buf, sizeof buf, "%.2fMB", r / 1000000);
   return buf;
}

std::string buildPong(std::uint32_t late, std::uint32_t decoded, std::uint32_t calls,
                      const SystemStats& stats)
{
   std::string out = "PONG";
   putU32(out, late);
   putU32(out, decoded);
   putU32(out, calls);
   // The host block is little-endian on every host this runs on.
   static_assert(std::endian::native == std::endian::little);
   char block[sizeof stats];
   std::memcpy(block, &stats, sizeof stats);
   out.append(block, sizeof block);
   return out;
}

std::string formatStatsLine(const StatsLine& l)
{
   char cpu[32];
   std::snprintf(cpu, sizeof cpu, "%02d.%02u", l.cpu >> 8, static_cast<unsigned>(l.cpu & 0xFF));
   std::uint64_t frames = static_cast<std::uint64_t>(l.late) + l.decoded;
   double share = frames ? static_cast<double>(l.late) * 100 / static_cast<double>(frames) : 0.0;
   char shareText[32];
   std::snprintf(shareText, sizeof shareText, "%.4f", share);

   std::string s = "Calls " + std::to_string(l.calls);
   s += "  CPU ";
   s += cpu;
   s += "  RX/TX";
   s += l.tcpSecure ? " TCP " : " tcp ";
   s += formatByteCount(l.tcpRx) + "/" + formatByteCount(l.tcpTx);
   s += l.udpActive ? " UDP " : " udp ";
   s += formatByteCount(l.udpRx) + "/" + formatByteCount(l.udpTx);
   s += "  RX/LO";
   s += l.udpActive && l.srtp ? " RTP " : " rtp ";
   s += std::to_string(frames) + "/" + std::to_string(l.late) + " (" + shareText + "%)";
   s += " TOTAL " + std::to_string(l.cipherDecoded + l.cipherDiscarded) + "/"
        + std::to_string(l.cipherDiscarded);
   return s;
}

std::string buildStatusXml(std::int64_t utc, bool connected, std::int64_t uptime, bool udpActive)
{
   std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sbc>\n<utc>";
   s += std::to_string(utc);
   s += "</utc>\n<tcp state=\"";
   s += connected ? "1" : "0";
   s += "\" uptime=\"";
   s += std::to_string(connected ? uptime : 0);
   s += "\" />\n<udp state=\"";
   s += udpActive ? "1" : "0";
   s += "\" />\n</sbc>\n";
   return s;
}
}
