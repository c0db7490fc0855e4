// A tunnel outage that nobody announces: the PBX's side falls silent (a WAN
// hiccup drops its packets), the link is found dead only by its inactivity
// timer, and it comes back. The phone makes every call from one RTP port, as
// most desk phones do.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "MediaUdpPeer.h"
#include "bridge/Bridge.h"
#include "bridge/CallRegistry.h"
#include "bridge/MediaBatch.h"
#include "runtime/Clock.h"
#include "sip/SipMessage.h"
#include "support/BridgeHarness.h"
#include "support/BridgeLogCapture.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;
using test::BridgeHarness;


std::string phoneSdp(std::uint16_t mediaPort)
{
   return "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
          std::to_string(mediaPort) + " RTP/AVP 0\r\n";
}

// The next message to the phone that starts with `start` and belongs to the
// call `callId` (the 200 OK of another call is repeated meanwhile).
std::unique_ptr<sip::SipMessage> receiveFor(test::UdpPhone& phone, const std::string& start,
                                            const std::string& callId)
{
   const auto deadline = std::chrono::steady_clock::now() + 5s;
   while (std::chrono::steady_clock::now() < deadline)
   {
      std::string text = phone.receive(200ms);
      if (text.rfind(start, 0) != 0)
         continue;
      auto message = sip::SipMessage::make(text, true);
      if (message && message->callId() == callId)
         return message;
   }
   return nullptr;
}

// The RTP port an answer's SDP gives the phone to send to.
std::uint16_t answeredPort(const sip::SipMessage& answer)
{
   const std::string body = answer.body();
   const auto at = body.find("m=audio ");
   return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(body.substr(at + 8)));
}

TEST(TunnelOutage, CallsAfterASilentOutageHaveMediaBothWaysFromTheirOwnPort)
{
   clock::FakeSteadyClock clock;
   test::BridgeLogCapture log{zuvt::log::kInfo};
   pbx::PbxPeer peer;
   auto pbxSip = std::make_unique<pbx::PbxSip>(peer);
   const std::uint16_t sipPort = test::freeLoopbackPort();
   BridgeHarness h("Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(peer.port()) +
                      "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(sipPort) +
                      "\nSecurityMode=0\nPbxSipIP=127.0.0.2\nPbxSipPort=5060\nRtpAddr=127.0.0.1"
                      "\nNumRtpPorts=3\nFirstRtpPort=" +
                      std::to_string(test::testPortBase(0)) + "\n",
                   "ReconnectInterval=1");
   ASSERT_TRUE(h.start());
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
   ASSERT_TRUE(peer.waitForConnections(1, 5s));

   test::UdpPhone phone;
   test::UdpPeer media(test::testPortBase(3));
   ASSERT_TRUE(media.bound());
   const std::string sdp = phoneSdp(media.port());

   // A call the PBX answers before the outage: it is meant to survive it.
   ASSERT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, "before", sdp)));
   ASSERT_TRUE(receiveFor(phone, "SIP/2.0 200", "before")) << "no answer before the outage";

   // The PBX falls silent; an INVITE forwarded now is never answered, and
   // 15 s later the link is found dead.
   pbxSip.reset();
   const auto forwarded = peer.receivedWithTag("Sip0").size();
   ASSERT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, "lost", sdp)));
   ASSERT_TRUE(peer.waitForTag("Sip0", 3s, static_cast<int>(forwarded) + 1));
   clock.advance(16 * clock::kNanosPerSecond);
   // Whatever reaches the PBX from here on (over the next connection) is
   // answered again.
   pbxSip = std::make_unique<pbx::PbxSip>(peer);
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return log.has("Too long inactivity"); }, 5s));
   ASSERT_TRUE(peer.waitForConnections(2, 5s));
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));

   // The unanswered call ends at once on the phone's side and, once the
   // tunnel is back, on the PBX's; the answered one stays.
   auto refusal = receiveFor(phone, "SIP/2.0 480", "lost");
   EXPECT_TRUE(refusal) << "the phone's INVITE stays unanswered";
   if (refusal)
   {
      EXPECT_EQ(refusal->reason(), "Tunnel is disconnected");
   }
   EXPECT_TRUE(log.has("lost INVITE sent on the lost tunnel connection has no answer: ending the call"));
   EXPECT_TRUE(pbxSip->waitForRequest("CANCEL", 5s));
   if (auto cancel = pbxSip->request("CANCEL"))
   {
      EXPECT_EQ(cancel->callId(), "lost");
   }
   EXPECT_FALSE(pbxSip->request("BYE"));
   EXPECT_TRUE(h.bridge().calls().findCallSession("before"));
   EXPECT_FALSE(h.bridge().calls().findCallSession("lost"));

   // The next call from the same RTP port gets the PBX's media from the
   // port its own answer names, and its media reaches the far side.
   ASSERT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, "after", sdp)));
   auto answer = receiveFor(phone, "SIP/2.0 200", "after");
   ASSERT_TRUE(answer);
   const std::uint16_t bridgePort = answeredPort(*answer);
   ASSERT_NE(bridgePort, 0) << answer->body();

   ASSERT_TRUE(peer.sendRtp(test::rtpEntry(test::loopbackAddr(), media.port(), "to the phone")));
   auto got = media.receive(5000);
   ASSERT_TRUE(got);
   EXPECT_EQ(got->data, "to the phone");
   EXPECT_EQ(got->fromPort, bridgePort) << "media from another call's port";

   peer.clearReceived();
   ASSERT_TRUE(media.sendTo(bridgePort, "from the phone"));
   ASSERT_TRUE(peer.waitForTag("RTP0", 5s));
   std::string batch = peer.receivedWithTag("RTP0").at(0);
   RtpPacket packet(batch);
   ASSERT_TRUE(packet.cursor.advance());
   EXPECT_EQ(packet.cursor.dest, mediaKey(pbx::kMediaAddr, htons(pbx::kMediaPort)));
   EXPECT_EQ(packet.entryPayload(), "from the phone");
}
}
}
