#include "tunnel/TunnelStats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/Socket.h"
#include "runtime/Log.h"
#include "tunnel/TunnelTcp.h"

namespace zuvt
{
namespace
{
std::atomic<std::uint32_t (*)()> activeCallsSource{nullptr};

// A rate in bytes per second as the message carries it: truncated, and kept
// within 32 bits.
std::uint32_t truncateRate(float rate)
{
   if (!(rate > 0))
      return 0;
   if (rate >= 4294967295.0f)
      return std::numeric_limits<std::uint32_t>::max();
   return static_cast<std::uint32_t>(rate);
}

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

namespace zuvt
{
void setActiveCallsSource(std::uint32_t (*source)()) { activeCallsSource.store(source); }

std::uint32_t activeCallCount()
{
   auto source = activeCallsSource.load();
   return source ? source() : 0;
}

// ---- Members of the tunnel link: statistics and the status document ---------
// All of this runs on the main thread, which alone writes the byte counters
// read here. The cipher's figures are read through the transport, which takes
// the cipher's own lock, so a media thread retiring the cipher meanwhile does
// no harm.

void TunnelTcp::fill_stats(std::string& packet)
{
   const clock::Nanos t = clock::steadyNow();
   std::uint32_t late = 0, decoded = 0;
   transport_.frame_stats(late, decoded);
   const std::uint32_t calls = activeCallCount();
   SystemStats stats;
   FillSystemStats(stats);

   const std::uint64_t tcpRx = transport_.bytesRx, tcpTx = transport_.bytesTx;
   const std::uint64_t udpRx = udp_.bytesReceived(), udpTx = udp_.bytesSent();
   const std::int64_t ms = clock::elapsed(lastPong_, t) / clock::kNanosPerMs;
   if (ms != 0)
   {
      const float s = static_cast<float>(ms) / 1000;
      const float dTcpRx = static_cast<float>(counterDelta(tcpRx, snapTcpRx_));
      const float dTcpTx = static_cast<float>(counterDelta(tcpTx, snapTcpTx_));
      const float dUdpRx = static_cast<float>(counterDelta(udpRx, snapUdpRx_));
      const float dUdpTx = static_cast<float>(counterDelta(udpTx, snapUdpTx_));
      stats.rxRate = truncateRate((dTcpRx + dUdpRx) / s);
      stats.txRate = truncateRate((dTcpTx + dUdpTx) / s);

      const bool lineWanted = calls > 0 || (stats.cpu >> 8) >= 75;
      const bool lineDue = lastStatsLine_ == clock::kNever ||
                           clock::elapsed(lastStatsLine_, t) / clock::kNanosPerMs >= 1000;
      if (lineWanted && !lineDue)
         ++statsLinesLeftOut_;
      else if (lineWanted)
      {
         if (statsLinesLeftOut_ != 0)
            SBC_LOG(log::kWarning) << "Statistics lines not written for " << statsLinesLeftOut_
                                   << " PINGs less than a second after the previous line";
         statsLinesLeftOut_ = 0;
         lastStatsLine_ = t;
         StatsLine line;
         line.calls = calls;
         line.cpu = stats.cpu;
         line.tcpSecure = transport_.mode != 0;
         line.tcpRx = dTcpRx / s;
         line.tcpTx = dTcpTx / s;
         line.udpRx = dUdpRx / s;
         line.udpTx = dUdpTx / s;
         line.udpActive = udp_active();
         line.srtp = srtpAllowed();
         line.late = late;
         line.decoded = decoded;
         line.cipherDecoded = transport_.decoded_frames();
         line.cipherDiscarded = transport_.discarded_frames();
         SBC_LOG(log::kWarning) << formatStatsLine(line);
      }
   }
   lastPong_ = t;
   snapTcpRx_ = tcpRx;
   snapTcpTx_ = tcpTx;
   snapUdpRx_ = udpRx;
   snapUdpTx_ = udpTx;
   packet = buildPong(late, decoded, calls, stats);
}

void TunnelTcp::sendStatusXml()
{
   if (!statusSocket_)
      return;
   const std::int64_t u = clock::wallSeconds();
   const bool connected = state_.load() == LinkConnected;
   const std::string doc = buildStatusXml(u, connected, connected ? u - connectedSince_ : 0, udp_active());
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_port = htons(kStatusPort);
   ::inet_pton(AF_INET, kStatusAddress, &to.sin_addr);
   // A lost document is replaced by the next one a second later.
   (void)::sendto(statusSocket_.get(), doc.data(), doc.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
   lastStatusXml_ = u;
}

std::uint16_t TunnelTcp::statusPort() const
{
   sockaddr_in me{};
   socklen_t len = sizeof me;
   if (!statusSocket_ || ::getsockname(statusSocket_.get(), reinterpret_cast<sockaddr*>(&me), &len) != 0)
      return 0;
   return ntohs(me.sin_port);
}

void TunnelTcp::udp_open_stat()
{
   platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
   if (!fd)
   {
      SBC_LOG(log::kErr) << "Failed to create UDP listener";
      return;
   }
   // No address reuse: the first send gives the socket an ephemeral port,
   // and the kernel hands sockets that all allow reuse shared ones. The
   // source port is all that tells a local agent which bridge a document is
   // about.
   platform::setNonBlocking(fd.get());
   statusSocket_ = std::move(fd);
}

void TunnelTcp::udp_close_stat()
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   if (!statusSocket_)
      return;
   SBC_LOG(log::kNotice) << "Closing Stats socket";
   statusSocket_.reset();
}
}
