#include "tunnel/TunnelStats.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "support/OpenFileLimit.h"
#include "support/PbxPeer.h"
#include "tunnel/TunnelTestSupport.h"

using namespace zuvt;

TEST(TunnelStats, ByteCountText)
{
   struct Case
   {
      float rate;
      const char* text;
   } cases[] = {
      {0, "0B"},       {99.9f, "99B"},       {100, "0.1KB"},        {150, "0.1KB"},
      {2000, "2.0KB"}, {999999, "1000.0KB"}, {1000000, "1.00MB"}, {2500000, "2.50MB"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(formatByteCount(c.rate), c.text) << c.rate;
}

TEST(TunnelStats, PongBytes)
{
   SystemStats s;
   s.cpu = 0x1234;
   s.memory = 19200;
   s.disk = 1;
   s.workingSet = 97;
   s.rxRate = 2000;
   s.txRate = 0x01020304;
   std::string p = buildPong(3, 997, 0x0A0B0C0D, s);
   ASSERT_EQ(p.size(), kPongSize);
   const unsigned char want[32] = {'P', 'O', 'N', 'G', 3, 0, 0, 0, 0xE5, 0x03, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A,
                                   0x34, 0x12, 0x00, 0x4B, 1, 0, 97, 0, 0xD0, 0x07, 0, 0, 4, 3, 2, 1};
   EXPECT_EQ(0, std::memcmp(p.data(), want, 32));
}

TEST(TunnelStats, CounterDeltaCountsARestartedCounterWhole)
{
   EXPECT_EQ(counterDelta(15000, 5000), 10000u);
   EXPECT_EQ(counterDelta(5000, 5000), 0u);
   EXPECT_EQ(counterDelta(300, 5000), 300u);
}

TEST(TunnelStats, WarningLine)
{
   StatsLine l;
   l.calls = 2;
   l.cpu = 75 * 256;
   l.tcpRx = 2000;
   l.tcpTx = 150;
   l.udpRx = 2500000;
   l.udpTx = 12;
   l.late = 3;
   l.decoded = 997;
   l.cipherDecoded = 40;
   l.cipherDiscarded = 2;
   EXPECT_EQ(formatStatsLine(l), "Calls 2  CPU 75.00  RX/TX tcp 2.0KB/0.1KB udp 2.50MB/12B  RX/LO rtp 1000/3 "
                                 "(0.3000%) TOTAL 42/2");

   l.tcpSecure = l.udpActive = l.srtp = true;
   l.cpu = 5 * 256 + 7;
   l.late = 5;
   l.decoded = 0;
   l.cipherDecoded = l.cipherDiscarded = 0;
   EXPECT_EQ(formatStatsLine(l), "Calls 2  CPU 05.07  RX/TX TCP 2.0KB/0.1KB UDP 2.50MB/12B  RX/LO RTP 5/5 "
                                 "(100.0000%) TOTAL 0/0");

   l.srtp = true;
   l.udpActive = false;
   l.late = 0;
   EXPECT_NE(formatStatsLine(l).find(" udp "), std::string::npos);
   EXPECT_NE(formatStatsLine(l).find("RX/LO rtp 0/0 (0.0000%)"), std::string::npos);
}

TEST(TunnelStats, StatusDocument)
{
   EXPECT_EQ(buildStatusXml(1765550000, true, 42, false),
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sbc>\n<utc>1765550000</utc>\n"
             "<tcp state=\"1\" uptime=\"42\" />\n<udp state=\"0\" />\n</sbc>\n");
   EXPECT_EQ(buildStatusXml(7, false, 42, true),
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sbc>\n<utc>7</utc>\n"
             "<tcp state=\"0\" uptime=\"0\" />\n<udp state=\"1\" />\n</sbc>\n");
}

// ---- Against the PBX peer ------------------------------------------------------

namespace
{
using namespace std::chrono_literals;
using tuntest::Link;
using tuntest::runUntil;

std::uint32_t u32At(const std::string& s, std::size_t at)
{
   std::uint32_t v = 0;
   for (int i = 3; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
   return v;
}

bool connect(Link& l, pbx::PbxPeer& peer)
{
   return l.start() && runUntil(*l.link, [&] { return l.bridge.connected == 1; }) && peer.waitForTag("YSMA", 2s);
}

// Answers the peer's next "PING" as the bridge's dispatch does.
std::string pingPong(Link& l, pbx::PbxPeer& peer, std::size_t pongsBefore)
{
   std::size_t pings = l.bridge.messages.size();
   if (!peer.sendPing() || !peer.waitSent(1s) || !runUntil(*l.link, [&] { return l.bridge.messages.size() > pings; }))
      return {};
   l.link->sendPong();
   if (!runUntil(*l.link, [&] { return peer.receivedWithTag("PONG").size() > pongsBefore; }))
      return {};
   return peer.receivedWithTag("PONG").back();
}

std::uint32_t threeCalls() { return 3; }
}

TEST(TunnelStatsLink, PongCarriesRatesSincePreviousPong)
{
   zuvt::clock::FakeSteadyClock clock;
   tuntest::LogCapture log(zuvt::log::kWarning);
   zuvt::setActiveCallsSource(&threeCalls);
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connect(l, peer)) << log.dump();

   // 10004 bytes each way on TCP (a 10000-byte payload and its header).
   std::string bulk = "XBLK" + std::string(9996, 'x');
   ASSERT_TRUE(peer.sendFrame(bulk));
   ASSERT_TRUE(l.link->send_tcp(bulk));
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.messages.size() == 1 && peer.receivedWithTag("XBLK").size() == 1; }));
   const std::uint64_t rx = l.link->transport().bytesRx, tx = l.link->transport().bytesTx;
   ASSERT_GE(rx, 10004u);

   // The first statistics since the connection was accepted, 4 s ago.
   clock.advanceMs(4000);
   std::string p1 = pingPong(l, peer, 0);
   ASSERT_EQ(p1.size(), 32u);
   EXPECT_EQ(p1.substr(0, 4), "PONG");
   EXPECT_EQ(u32At(p1, 4), 0u);    // no TLS layer: no late frames
   EXPECT_EQ(u32At(p1, 8), 0u);    // nor decoded ones
   EXPECT_EQ(u32At(p1, 12), 3u);   // active calls
   EXPECT_EQ(u32At(p1, 24), static_cast<std::uint32_t>((rx + 8) / 4));   // the "PING" came in too
   EXPECT_EQ(u32At(p1, 28), static_cast<std::uint32_t>(tx / 4));
   std::uint16_t memory = static_cast<std::uint16_t>(static_cast<unsigned char>(p1[18]) | (static_cast<unsigned char>(p1[19]) << 8));
   EXPECT_GT(memory, 0);
   EXPECT_LE(memory >> 8, 100);

   // With calls the figures are also logged in readable form.
   EXPECT_EQ(log.count("Calls 3  CPU "), 1) << log.dump();
   EXPECT_TRUE(log.contains(" tcp " + zuvt::formatByteCount(static_cast<float>(rx + 8) / 4) + "/"
                            + zuvt::formatByteCount(static_cast<float>(tx) / 4) + " udp 0B/0B  RX/LO rtp 0/0 (0.0000%) TOTAL 0/0"))
      << log.dump();

   // Asked again within the same millisecond: no rates, no line.
   std::string p2 = pingPong(l, peer, 1);
   ASSERT_EQ(p2.size(), 32u);
   EXPECT_EQ(u32At(p2, 24), 0u);
   EXPECT_EQ(u32At(p2, 28), 0u);
   EXPECT_EQ(log.count("Calls 3  CPU "), 1);

   // Only what moved since the previous one counts: one "PING" in, one
   // "PONG" (36 bytes framed) out, over 2 s.
   clock.advanceMs(2000);
   std::string p3 = pingPong(l, peer, 2);
   ASSERT_EQ(p3.size(), 32u);
   EXPECT_EQ(u32At(p3, 24), 4u);
   EXPECT_EQ(u32At(p3, 28), 18u);
   EXPECT_EQ(log.count("Calls 3  CPU "), 2);

   // A PBX that pings faster than once a second gets its PONGs, but the
   // readable line only once a second, with the count of those left out.
   for (std::size_t i = 0; i < 4; ++i)
   {
      clock.advanceMs(300);
      ASSERT_EQ(pingPong(l, peer, 3 + i).size(), 32u);
   }
   EXPECT_EQ(log.count("Calls 3  CPU "), 3) << log.dump();
   EXPECT_TRUE(log.contains(
      "Statistics lines not written for 3 PINGs less than a second after the previous line"))
      << log.dump();
   zuvt::setActiveCallsSource(nullptr);
}

// The source port is all that tells a local agent which bridge a status
// document is about: every bridge's tunnel sends from a port of its own.
// Sockets that all allow address reuse were handed shared ephemeral ports.
TEST(TunnelStatsLink, EveryTunnelSendsItsStatusFromAPortOfItsOwn)
{
   constexpr int kLinks = 1000;
   zuvt::test::OpenFileLimit limit(4 * kLinks + 256);
   if (!limit.ok())
      GTEST_SKIP() << "open-file limit below " << 4 * kLinks + 256;
   const std::uint16_t pbxPort = tuntest::refusedPort();
   std::vector<std::unique_ptr<Link>> links;
   std::set<std::uint16_t> ports;
   for (int i = 0; i < kLinks; ++i)
   {
      auto& l = links.emplace_back(std::make_unique<Link>(pbxPort));
      l->link->sendStatusXml();
      const std::uint16_t port = l->link->statusPort();
      ASSERT_NE(port, 0) << "link " << i;
      ports.insert(port);
   }
   EXPECT_EQ(ports.size(), static_cast<std::size_t>(kLinks));
}

namespace
{
// Runs in a forked child in a network namespace of its own, so that no other
// test's status documents reach 127.0.0.1:5090 there. Returns what went
// wrong, empty when all went well.
std::string statusDocumentsInOwnNamespace()
{
   if (::unshare(CLONE_NEWNET) != 0)
      return "unshare failed";
   int s = ::socket(AF_INET, SOCK_DGRAM, 0);
   ifreq ifr{};
   std::strcpy(ifr.ifr_name, "lo");
   if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
      return "no lo";
   ifr.ifr_flags |= IFF_UP;
   if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
      return "cannot bring lo up";
   sockaddr_in at{};
   at.sin_family = AF_INET;
   at.sin_port = htons(5090);
   ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
   if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      return "cannot bind 5090";

   std::vector<std::string> docs;
   auto collect = [&] {
      char buf[2048];
      for (;;)
      {
         ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
         if (n < 0)
            break;
         docs.emplace_back(buf, static_cast<std::size_t>(n));
      }
   };
   auto doc = [](long long utc, int state, long long uptime) {
      return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sbc>\n<utc>" + std::to_string(utc) +
             "</utc>\n<tcp state=\"" + std::to_string(state) + "\" uptime=\"" + std::to_string(uptime) +
             "\" />\n<udp state=\"0\" />\n</sbc>\n";
   };
   auto utcOf = [](const std::string& d) {
      auto a = d.find("<utc>"), b = d.find("</utc>");
      return a == std::string::npos || b == std::string::npos ? -1LL : std::stoll(d.substr(a + 5, b - a - 5));
   };

   pbx::PbxPeer peer;
   Link l(peer.port());
   // Connected through the reconnect cycle, so that after the failure the
   // next try waits for the reconnect interval and the link has no socket.
   const long long connectedAt = zuvt::clock::wallSeconds();
   if (!runUntil(*l.link, [&] { return l.bridge.connected == 1; }))
      return "link did not connect";
   // Once a second while connected.
   auto until = std::chrono::steady_clock::now() + 2300ms;
   while (std::chrono::steady_clock::now() < until)
      tuntest::pass(*l.link);
   collect();
   if (docs.size() < 3)
      return "only " + std::to_string(docs.size()) + " documents in 2.3 s";
   std::string errors;
   long long previous = -1;
   for (const auto& d : docs)
   {
      long long utc = utcOf(d);
      if (utc <= previous)
         errors += "second repeated or out of order: " + d;
      if (d != doc(utc, 1, utc - connectedAt) && d != doc(utc, 1, utc - connectedAt - 1))
         errors += "unexpected document: " + d;
      previous = utc;
   }
   if (docs.front() != doc(utcOf(docs.front()), 1, 0))
      errors += "first document is not the connect's: " + docs.front();

   // A failure: one document with state 0, then none while there is no
   // socket. A second may turn over before the link notices the close, so a
   // connected document may still come first.
   docs.clear();
   peer.closeConnection();
   if (!runUntil(*l.link, [&] { return l.bridge.disconnected == 1; }))
      return errors + "link did not notice the close";
   collect();
   auto listDocs = [&](const char* when) {
      errors += std::string(when) + ", " + std::to_string(docs.size()) + " documents:";
      for (const auto& d : docs)
         errors += "\n" + d;
      errors += "\n";
   };
   bool failureSeen = !docs.empty() && docs.back() == doc(utcOf(docs.back()), 0, 0);
   for (std::size_t i = 0; failureSeen && i + 1 < docs.size(); ++i)
      if (docs[i].find("<tcp state=\"1\"") == std::string::npos)
         failureSeen = false;
   if (!failureSeen)
      listDocs("at the failure");
   docs.clear();
   until = std::chrono::steady_clock::now() + 1500ms;
   while (std::chrono::steady_clock::now() < until)
      tuntest::pass(*l.link);
   collect();
   if (l.link->hasSocket())
      errors += "the link reconnected at once\n";
   if (!docs.empty())
      listDocs("after the failure");
   return errors;
}
}

TEST(TunnelStatsLinkDeathTest, StatusDocumentsOnConnectEverySecondAndOnFailure)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace";
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         std::string errors = statusDocumentsInOwnNamespace();
         if (!errors.empty())
            std::fprintf(stderr, "%s\n", errors.c_str());
         std::fflush(stderr);
         ::_exit(errors.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
