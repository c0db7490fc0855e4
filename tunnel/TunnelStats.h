#pragma once
// The pieces of a tunnel's statistics and local status report that do not
// depend on the link: the "PONG" message, its readable warning line, byte
// rates as text, and the status document sent to 127.0.0.1:5090.
#include <cstdint>
#include <string>

#include "runtime/SystemStats.h"

namespace zuvt
{
inline constexpr const char* kStatusAddress = "127.0.0.1";
inline constexpr std::uint16_t kStatusPort = 5090;
inline constexpr std::size_t kPongSize = 32;

// Below 100: whole bytes and "B"; below 1000000: thousands with one decimal
// and "KB"; otherwise millions with two decimals and "MB".
std::string formatByteCount(float rate);

// "PONG", late and decoded media frames, active calls (u32 little-endian
// each), then the 16-byte host block as it stands.
std::string buildPong(std::uint32_t late, std::uint32_t decoded, std::uint32_t calls,
                      const SystemStats& stats);

// Change of a byte counter since its snapshot; a counter below its snapshot
// was restarted and counts whole.
inline std::uint64_t counterDelta(std::uint64_t current, std::uint64_t snapshot)
{
   return current >= snapshot ? current - snapshot : current;
}

// The figures of one statistics warning line.
struct StatsLine
{
   std::uint32_t calls = 0;
   std::uint16_t cpu = 0;   // percentage figure
   bool tcpSecure = false;
   float tcpRx = 0, tcpTx = 0, udpRx = 0, udpTx = 0;   // bytes per second
   bool udpActive = false;
   bool srtp = false;
   std::uint32_t late = 0, decoded = 0;
   std::uint64_t cipherDecoded = 0, cipherDiscarded = 0;
};
std::string formatStatsLine(const StatsLine& line);

// Where the statistics take the process-wide number of active calls (call
// sessions other than CSTA sessions) from. The call layer sits above the
// tunnel, so the program installs it at start-up; 0 while none is set.
void setActiveCallsSource(std::uint32_t (*source)());
std::uint32_t activeCallCount();

// The six-line XML status document.
std::string buildStatusXml(std::int64_t utc, bool connected, std::int64_t uptime, bool udpActive);
}
