#include "tunnel/TunnelStats.h"

#include <cstring>

#include <gtest/gtest.h>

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
