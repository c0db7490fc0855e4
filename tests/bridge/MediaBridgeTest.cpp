// The media sessions inside a started bridge: its pairs open from the
// configuration, "FWLP" and "RTP0" from the tunnel reach them, the RTP thread
// sends the phone's packets to the tunnel, and stop ends it all.
#include <gtest/gtest.h>

#include <chrono>

#include "support/BridgeLogCapture.h"
#include "MediaUdpPeer.h"
#include "bridge/MediaBatch.h"
#include "platform/FdSet.h"
#include "support/BridgeHarness.h"
#include "support/PbxPeer.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;
using test::BridgeHarness;

TEST(MediaInBridge, TunnelMediaAndLoopbacksReachThePairs)
{
   pbx::PbxPeer peer;
   test::BridgeLogCapture log;
   const std::uint16_t firstPort = test::testPortBase(0);
   BridgeHarness h("Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(peer.port()) +
                      "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(test::freeLoopbackPort()) +
                      "\nSecurityMode=0\nRtpAddr=127.0.0.1\nNumRtpPorts=2\nFirstRtpPort=" +
                      std::to_string(firstPort) + "\n",
                   "ReconnectInterval=1");
   ASSERT_TRUE(h.start());
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
   MediaSessions& media = h.bridge().media();
   ASSERT_EQ(media.pairCount(), 2u);
   EXPECT_EQ(media.pair(1)->rtpPort(), firstPort + 2);

   const auto phonePort = static_cast<std::uint16_t>(test::testPortBase(3));
   test::UdpPeer phone(phonePort);
   ASSERT_TRUE(phone.bound());
   auto mc = test::makeConnection(phonePort, htonl(0x7F000002), 40000);
   media.registerLocalEndRtp(mc, "call");
   ASSERT_EQ(mc->socket.load(), media.pair(0));

   // With a media session the main loop waits at most 20 ms per pass.
   std::uint32_t timeout = 0;
   h.onLoop([&] {
      platform::FdSet fds;
      h.bridge().build(fds);
      timeout = fds.timeoutMs();
   });
   EXPECT_LE(timeout, 20u);

   // "FWLP" from the tunnel lands in the loopback map.
   ASSERT_TRUE(peer.sendFrame("FWLP" + test::endpointBytes(test::loopbackAddr(), 30000) +
                              test::endpointBytes(htonl(0x7F000002), 40002)));
   EXPECT_TRUE(BridgeHarness::waitFor([&] { return media.loopbackCount() == 1; }, 5s));

   // "RTP0" from the tunnel goes to the phone from the serving pair.
   ASSERT_TRUE(peer.sendRtp(test::rtpEntry(test::loopbackAddr(), phonePort, "to the phone")));
   auto got = phone.receive(5000);
   ASSERT_TRUE(got);
   EXPECT_EQ(got->data, "to the phone");
   EXPECT_EQ(got->fromPort, firstPort);

   // The phone's packet leaves in a batch addressed to the far side.
   peer.clearReceived();
   ASSERT_TRUE(phone.sendTo(firstPort, "from the phone"));
   ASSERT_TRUE(peer.waitForTag("RTP0", 5s));
   std::string batch = peer.receivedWithTag("RTP0").at(0);
   RtpPacket packet(batch);
   ASSERT_TRUE(packet.cursor.advance());
   EXPECT_EQ(packet.cursor.dest, mediaKey(htonl(0x7F000002), htons(40000)));
   EXPECT_EQ(packet.entryPayload(), "from the phone");

   h.stop();
   EXPECT_TRUE(log.has("RTP thread exits"));
   EXPECT_TRUE(log.has("RTCP thread exits"));
   EXPECT_EQ(mc->socket.load(), nullptr) << "closing the pairs detaches the connection";
   EXPECT_EQ(media.pairCount(), 0u);
}
}
}
