// New calls from the LAN that the PBX leaves unanswered (ringing, or not a
// word): a host that sends such INVITEs fills only its own room, and the
// bridge's room is bounded too. The limits are made small here.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MediaUdpPeer.h"
#include "bridge/Bridge.h"
#include "bridge/CallRegistry.h"
#include "sip/Helper.h"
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

constexpr const char* kRingingHost = "127.0.0.3";   // the PBX only rings its calls
constexpr const char* kSilentHost = "127.0.0.4";    // the PBX never answers its calls

const std::string kSdp = "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 49170 RTP/AVP 0\r\n";

// The PBX's answers to the LAN hosts' INVITEs, chosen by the address in the
// phone's Via (below the PBX's own).
bool pbxAnswer(const sip::SipMessage& request, std::vector<std::string>& answers)
{
   if (request.vias().size() < 2)
      return false;
   const std::string& phone = request.vias()[1].sentHost();
   if (request.method() == "CANCEL" && phone == kRingingHost)
   {
      // The cancelled INVITE is refused 487; only that final answer ends
      // the call (the CANCEL by itself decides nothing).
      answers.push_back(sip::Helper::makeResponse(request, 200)->encode());
      auto refusal = sip::Helper::makeResponse(request, 487);
      refusal->cseq().method = "INVITE";
      answers.push_back(refusal->encode());
      return true;
   }
   if (request.method() != "INVITE")
      return false;
   if (phone == kRingingHost)
   {
      answers.push_back(sip::Helper::makeResponse(request, 180)->encode());
      return true;
   }
   return phone == kSilentHost;
}

// The code of the first response to the call's INVITE within five seconds
// other than 100 Trying (and, when `final`, other than any provisional one);
// 0 when none came. Its reason too, when asked.
int firstAnswer(test::UdpPhone& phone, const std::string& callId, bool final, std::string* reason)
{
   const auto deadline = std::chrono::steady_clock::now() + 5s;
   while (std::chrono::steady_clock::now() < deadline)
   {
      std::string text = phone.receive(100ms);
      if (text.rfind("SIP/2.0 ", 0) != 0)
         continue;
      auto response = sip::SipMessage::make(text, true);
      if (!response || response->callId() != callId || response->cseq().method != "INVITE" ||
          response->statusCode() < (final ? 200 : 101))
         continue;
      if (reason != nullptr)
         *reason = response->reason();
      return response->statusCode();
   }
   return 0;
}

std::string phoneCancel(const test::UdpPhone& phone, const std::string& callId)
{
   const std::string at = phone.address() + ":" + std::to_string(phone.port());
   return "CANCEL sip:200@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP " + at + ";branch=z9hG4bK-" + callId +
          "\r\nMax-Forwards: 70\r\nFrom: <sip:100@127.0.0.1>;tag=ph\r\nTo: <sip:200@127.0.0.2>\r\nCall-ID: " +
          callId + "\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n";
}

struct LimitedBridge
{
   LimitedBridge()
      : pbxSip(peer, [] {
           pbx::PbxSip::Options options;
           options.answer = pbxAnswer;
           return options;
        }()),
        sipPort(test::freeLoopbackPort()),
        h("Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(peer.port()) +
             "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(sipPort) +
             "\nSecurityMode=0\nPbxSipIP=127.0.0.2\nPbxSipPort=5060\nRtpAddr=127.0.0.1"
             "\nNumRtpPorts=3\nFirstRtpPort=" +
             std::to_string(test::testPortBase(0)) + "\n",
          "")
   {
      h.bridge().calls().setUnansweredLimits({3, 5});
   }

   bool start()
   {
      return h.start() && BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s) &&
             peer.waitForConnections(1, 5s);
   }

   // The call's first answer but 100 Trying: 180 when the PBX rings.
   int call(test::UdpPhone& phone, const std::string& callId, std::string* reason = nullptr,
            bool final = false)
   {
      EXPECT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, callId, kSdp)));
      return firstAnswer(phone, callId, final, reason);
   }

   // Sends the call's INVITE and waits until it has reached the PBX.
   bool reachesPbx(test::UdpPhone& phone, const std::string& callId)
   {
      EXPECT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, callId, kSdp)));
      return BridgeHarness::waitFor([&] { return reachedPbx(callId); }, 5s);
   }

   // Whether any INVITE of the call reached the PBX.
   bool reachedPbx(const std::string& callId) const
   {
      for (const auto& text : pbxSip.received())
         if (text.rfind("INVITE ", 0) == 0 && text.find("Call-ID: " + callId + "\r\n") != std::string::npos)
            return true;
      return false;
   }

   test::BridgeLogCapture log{zuvt::log::kInfo};
   pbx::PbxPeer peer;
   pbx::PbxSip pbxSip;
   std::uint16_t sipPort;
   BridgeHarness h;
};

TEST(UnansweredCalls, AFloodFromOneAddressFillsOnlyItsOwnRoomAndTheBridgesRoomIsBounded)
{
   LimitedBridge b;
   ASSERT_TRUE(b.start());
   test::UdpPhone ringing(kRingingHost);
   test::UdpPhone phone;   // 127.0.0.1
   test::UdpPhone silent(kSilentHost);

   // Three ringing calls fill the first host's room; its next INVITEs are
   // refused here and never reach the PBX, with one line for both.
   for (const char* id : {"r1", "r2", "r3"})
      EXPECT_EQ(b.call(ringing, id), 180) << id;
   for (const char* id : {"r4", "r5"})
   {
      std::string reason;
      EXPECT_EQ(b.call(ringing, id, &reason), 503) << id;
      EXPECT_EQ(reason, "Too many unanswered calls");
      EXPECT_FALSE(b.reachedPbx(id)) << id;
      EXPECT_FALSE(b.h.bridge().calls().findCallSession(id)) << id;
   }
   EXPECT_EQ(b.log.count("INVITE from 127.0.0.3 refused: 3 calls from this address wait for an answer"), 1);

   // A phone at another address is still served; its answered call no
   // longer waits, so it takes no room.
   EXPECT_EQ(b.call(phone, "p1", nullptr, true), 200);
   EXPECT_EQ(b.h.bridge().calls().unansweredCount(), 3u);

   // A second host fills what is left of the bridge's room (5), and then
   // every address is refused.
   for (const char* id : {"s1", "s2"})
   {
      ASSERT_TRUE(b.reachesPbx(silent, id)) << id;
   }
   EXPECT_EQ(b.call(silent, "s3"), 503);
   EXPECT_TRUE(b.log.has("INVITE from 127.0.0.4 refused: 5 calls of this bridge wait for an answer"));
   EXPECT_EQ(b.call(phone, "p2"), 503);
   EXPECT_FALSE(b.reachedPbx("p2"));

   // A call that ends gives its room back: the ringing host cancels one,
   // the PBX refuses it 487, and the host calls again.
   ASSERT_TRUE(ringing.sendTo(b.sipPort, phoneCancel(ringing, "r1")));
   ASSERT_TRUE(b.pbxSip.waitForRequest("CANCEL", 5s));
   EXPECT_EQ(firstAnswer(ringing, "r1", true, nullptr), 487);
   EXPECT_EQ(b.call(ringing, "r6"), 180);
   EXPECT_EQ(b.h.bridge().calls().unansweredCount(), 5u);
}
}
}
