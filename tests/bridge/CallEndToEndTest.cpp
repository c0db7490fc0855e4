// Calls through a running bridge: SIPp phones on the LAN side, the PBX peer
// behind the tunnel.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "CallTestHost.h"
#include "bridge/Bridge.h"
#include "bridge/CallRegistry.h"
#include "bridge/MediaBatch.h"
#include "sip/Helper.h"
#include "sip/SipMessage.h"
#include "platform/Process.h"
#include "support/BridgeChild.h"
#include "support/BridgeHarness.h"
#include "support/BridgeLogCapture.h"
#include "support/BridgeSipp.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;
using test::BridgeHarness;

std::string keys(std::uint16_t tunnelPort, std::uint16_t sipPort, const std::string& extra)
{
   return "Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(tunnelPort) +
          "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(sipPort) +
          "\nSecurityMode=0\nPbxSipIP=127.0.0.2\nPbxSipPort=5060\nNumRtpPorts=2\nFirstRtpPort=" +
          std::to_string(test::testPortBase(3)) + "\n" + extra;
}

// A started bridge whose tunnel is connected to a PBX peer with a SIP side.
struct CallRig
{
   explicit CallRig(pbx::PbxSip::Options options = {}, const std::string& extraKeys = "")
      : sipPort(test::freeLoopbackPort()),
        pbxSip(peer, options),
        h(keys(peer.port(), sipPort, extraKeys), "ReconnectInterval=1")
   {
      EXPECT_TRUE(h.start());
      EXPECT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
   }

   // Runs a phone scenario on its own thread; the test acts meanwhile.
   std::future<test::SippRun> phone(const std::string& scenario, std::uint16_t localPort = 0,
                                    const std::vector<std::string>& sippArgs = {})
   {
      if (localPort == 0)
         localPort = test::freeLoopbackPort();
      return std::async(std::launch::async, [=, this] {
         return test::runSipp(scenario, sipPort, localPort, 15, sippArgs);
      });
   }

   // The bridge's own Record-Route entry as the PBX sees it.
   std::string ownRecordRoute()
   {
      return "<sip:VIDARO@127.0.0.1:" + std::to_string(sipPort) + ";user=proxy;tnlid=" +
             h.bridge().hostUniqueId() + ">";
   }

   bool callsGone()
   {
      return BridgeHarness::waitFor([&] { return h.bridge().calls().size() == 0; }, 3s);
   }

   test::BridgeLogCapture log{zuvt::log::kInfo};
   pbx::PbxPeer peer;
   std::uint16_t sipPort;
   pbx::PbxSip pbxSip;
   BridgeHarness h;
};

std::string invite() { return test::sippScenario("call_invite.inc"); }

std::string established(const std::string& ackDelay, const std::string& end)
{
   return test::sippScenario("call_established.xml",
                             {{"INVITE", invite()}, {"ACKDELAY", ackDelay}, {"END", end}});
}

int countReceived(const std::string& trace, const std::string& startLine, const std::string& part)
{
   int n = 0;
   for (const auto& m : test::sippReceived(trace))
      if (m.rfind(startLine, 0) == 0 && m.find(part) != std::string::npos)
         ++n;
   return n;
}

pbx::PbxSip::Options ringOnly()
{
   pbx::PbxSip::Options o;
   o.ringOnly = true;
   return o;
}

// A far side that rings until the phone cancels, answers the CANCEL and
// then the INVITE with `finalCode`: 487 as it should, or a 200 with its SDP
// when it answered just as the phone hung up.
pbx::PbxSip::Options ringsUntilCancelled(int finalCode)
{
   struct FarSide
   {
      std::unique_ptr<sip::SipMessage> invite;
      sip::NameAddr to;
   };
   auto far = std::make_shared<FarSide>();   // the PBX peer's thread only
   pbx::PbxSip::Options options;
   options.answer = [far, finalCode](const sip::SipMessage& request, std::vector<std::string>& answers) {
      if (request.method() == "INVITE")
      {
         far->invite = std::make_unique<sip::SipMessage>(request);
         auto ringing = sip::Helper::makeResponse(request, 180);
         far->to = ringing->to();
         answers.push_back(ringing->encode());
         return true;
      }
      if (request.method() != "CANCEL" || !far->invite)
         return false;
      answers.push_back(sip::Helper::makeResponse(request, 200)->encode());
      auto final = sip::Helper::makeResponse(*far->invite, finalCode);
      final->to() = far->to;
      if (finalCode == 200)
      {
         sip::Mime type;
         type.type = "application";
         type.subtype = "sdp";
         final->setBody(test::sdp("127.0.0.2", pbx::kMediaPort), type);
      }
      answers.push_back(final->encode());
      return true;
   };
   return options;
}

// The far side rings until the phone cancels, and then refuses the INVITE
// 487: that refusal ends the call.
TEST(CallEndToEnd, PhoneCancelsWhileTheFarSideRings)
{
   CallRig rig(ringsUntilCancelled(487));
   auto run = rig.phone(test::sippScenario("call_cancel_by_phone.xml", {{"INVITE", invite()}})).get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   ASSERT_TRUE(rig.pbxSip.waitForRequest("CANCEL", 2s));
   auto inv = rig.pbxSip.request("INVITE");
   auto cancel = rig.pbxSip.request("CANCEL");
   EXPECT_EQ(cancel->getTransactionId(), inv->getTransactionId());
   EXPECT_TRUE(rig.callsGone());
   EXPECT_TRUE(rig.log.has(" Call session ended: by local"));
}

TEST(CallEndToEnd, PbxCancelsWhileThePhoneRings)
{
   CallRig rig;
   const std::uint16_t phonePort = test::freeLoopbackPort();
   auto phone = rig.phone(test::sippScenario("call_answer_cancelled.xml"), phonePort);
   std::this_thread::sleep_for(300ms);   // SIPp binds its port

   const std::string body = test::sdp("10.9.9.9", 30000);
   auto request = [&](const std::string& method) {
      std::string text = method + " sip:100@127.0.0.1:" + std::to_string(phonePort) + " SIP/2.0\r\n" +
                         "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bKpbxcall1\r\n"
                         "From: <sip:200@127.0.0.2>;tag=pbxtag\r\nTo: <sip:100@127.0.0.1>\r\n"
                         "Call-ID: e2e-pbx-cancel\r\nCSeq: 1 " + method + "\r\n"
                         "Contact: <sip:200@127.0.0.2:5060>\r\nMax-Forwards: 70\r\n";
      if (method == "INVITE")
         text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
      else
         text += "Content-Length: 0\r\n\r\n";
      return sip::SipMessage::make(text);
   };
   ASSERT_TRUE(rig.pbxSip.send(*request("INVITE")));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(180, "INVITE", 5s));
   ASSERT_TRUE(rig.pbxSip.send(*request("CANCEL")));
   EXPECT_TRUE(rig.pbxSip.waitForResponse(200, "CANCEL", 5s));
   EXPECT_TRUE(rig.pbxSip.waitForResponse(487, "INVITE", 5s));
   auto run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   // The phone was offered the bridge's media address, not the PBX's.
   std::string offered = test::sippReceivedStarting(run.trace, "INVITE");
   EXPECT_NE(offered.find("c=IN IP4 127.0.0.1"), std::string::npos) << offered;
   EXPECT_TRUE(rig.callsGone());
}

TEST(CallEndToEnd, OkIsRepeatedUntilThePhoneAcknowledges)
{
   CallRig rig;
   auto run = rig.phone(established("2000", test::sippScenario("call_end_by_phone.inc",
                                                                {{"BYEDELAY", "0"}, {"BYECODE", "200"}})))
                 .get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   // The first 200 OK and its repetitions 0.5 s and 1.5 s after it; the ACK
   // at 2 s ends them.
   const int oks = countReceived(run.trace, "SIP/2.0 200", "INVITE");
   EXPECT_GE(oks, 3) << run.trace;
   EXPECT_LE(oks, 4) << run.trace;
   ASSERT_TRUE(rig.pbxSip.waitForRequest("BYE", 2s));
   int acks = 0;
   for (const auto& m : rig.pbxSip.received())
      acks += m.rfind("ACK ", 0) == 0;
   EXPECT_EQ(acks, 1);
   EXPECT_TRUE(rig.callsGone());
}

// Phones as they are set up in the field: the bridge as their SIP domain, or
// as their outbound proxy (a loose Route naming it) with the bridge or the
// PBX as domain; over UDP or TCP. Each call reaches the PBX addressed to the
// called user at the PBX, with the bridge's entry exactly as the PBX has
// always seen it; a TCP phone learns a route that keeps it on TCP.
TEST(CallEndToEnd, PhoneSetUps)
{
   const struct
   {
      const char* name;
      const char* requestUri;   // empty: the called user at the bridge
      bool outboundProxy;
      bool tcp;
   } setUps[] = {
      {"domain the bridge", "", false, false},
      {"outbound proxy, domain the bridge", "", true, false},
      {"outbound proxy, domain the PBX", "sip:200@127.0.0.2:5060", true, false},
      {"TCP, domain the bridge", "", false, true},
      {"TCP, outbound proxy", "", true, true},
   };
   for (const auto& setUp : setUps)
   {
      SCOPED_TRACE(setUp.name);
      CallRig rig({}, setUp.tcp ? "LocalSipTransport=1\n" : "");
      std::string call = invite();
      if (*setUp.requestUri)
      {
         const std::string atBridge = "sip:200@[remote_ip]:[remote_port] SIP/2.0";
         call.replace(call.find(atBridge), atBridge.size(), std::string(setUp.requestUri) + " SIP/2.0");
      }
      if (setUp.outboundProxy)
         call.insert(call.find("Max-Forwards: 70"), "Route: <sip:[remote_ip]:[remote_port];lr>\n      ");
      auto run = rig.phone(test::sippScenario("call_established.xml",
                                              {{"INVITE", call},
                                               {"ACKDELAY", "0"},
                                               {"END", test::sippScenario("call_end_by_phone.inc",
                                                                          {{"BYEDELAY", "0"}, {"BYECODE", "200"}})}}),
                           0, setUp.tcp ? std::vector<std::string>{"-t", "t1"} : std::vector<std::string>{})
                    .get();
      EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;

      ASSERT_TRUE(rig.pbxSip.waitForRequest("BYE", 2s));
      auto atPbx = rig.pbxSip.request("INVITE");
      EXPECT_EQ(atPbx->requestUri().encode(), "sip:200@127.0.0.2:5060");
      EXPECT_FALSE(atPbx->exists(sip::Header::Route));
      ASSERT_EQ(atPbx->recordRoutes().size(), 1u);
      EXPECT_EQ(atPbx->recordRoutes()[0].encode(), rig.ownRecordRoute());
      for (const auto& text : rig.pbxSip.received())
         EXPECT_EQ(text.find("transport=tcp"), std::string::npos) << text;

      std::string learnt = rig.ownRecordRoute();
      if (setUp.tcp)
         learnt.insert(learnt.size() - 1, ";transport=tcp");
      const std::string ok = test::sippReceivedStarting(run.trace, "SIP/2.0 200");
      EXPECT_NE(ok.find("Record-Route: " + learnt), std::string::npos) << ok;
   }
}

// The PBX calls a phone that is reached over TCP: the route the phone learns
// names TCP, and the phone's answer and its in-dialog BYE reach the PBX as
// they would from a UDP phone.
TEST(CallEndToEnd, PbxCallsATcpPhone)
{
   CallRig rig({}, "LocalSipTransport=1\n");
   const std::uint16_t phonePort = test::freeLoopbackPort();
   auto phone = rig.phone(test::sippScenario("call_answered_phone_hangs_up.xml"), phonePort, {"-t", "t1"});
   std::this_thread::sleep_for(300ms);   // SIPp listens

   const std::string phoneUri = "sip:100@127.0.0.1:" + std::to_string(phonePort) + ";transport=tcp";
   const std::string pbxRoute = "<sip:proxy@127.0.0.2;lr>";
   auto request = [&](const std::string& method, const std::string& toTag, const std::string& body) {
      return sip::SipMessage::make(
         method + " " + phoneUri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bKpbxtcp" +
         method + "\r\nRecord-Route: " + pbxRoute +
         "\r\nFrom: <sip:200@127.0.0.2>;tag=pbxtag\r\nTo: <sip:100@127.0.0.1>" + toTag +
         "\r\nCall-ID: e2e-tcp-phone\r\nCSeq: 1 " + method +
         "\r\nContact: <sip:200@127.0.0.2:5060>\r\nMax-Forwards: 70\r\n" +
         (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
   };
   ASSERT_TRUE(rig.pbxSip.send(*request("INVITE", "", test::sdp("10.9.9.9", 30000))));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "INVITE", 5s));
   auto ok = rig.pbxSip.response(200, "INVITE");
   ASSERT_EQ(ok->recordRoutes().size(), 1u);
   EXPECT_EQ(ok->recordRoutes()[0].encode(), pbxRoute);
   ASSERT_TRUE(rig.pbxSip.send(*request("ACK", ";tag=" + ok->to().param("tag"), "")));

   auto run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   std::string offered = test::sippReceivedStarting(run.trace, "INVITE");
   std::string learnt = rig.ownRecordRoute();
   learnt.insert(learnt.size() - 1, ";transport=tcp");
   EXPECT_NE(offered.find("Record-Route: " + learnt), std::string::npos) << offered;

   ASSERT_TRUE(rig.pbxSip.waitForRequest("BYE", 2s));
   auto bye = rig.pbxSip.request("BYE");
   EXPECT_EQ(bye->requestUri().encode(), "sip:200@127.0.0.2:5060");
   for (const auto& text : rig.pbxSip.received())
      EXPECT_EQ(text.find("transport=tcp"), std::string::npos) << text;
   EXPECT_TRUE(rig.callsGone());
}

// A phone on a lossy LAN resends its INVITE (same branch) while the relayed
// 200 OK is already on its way: the resent INVITE is not a second offer.
TEST(CallEndToEnd, InviteResentAcrossThe200IsAbsorbed)
{
   CallRig rig;
   test::UdpPhone phone;
   const std::string body = test::sdp("127.0.0.1", 30000);
   auto request = [&](const std::string& method, const std::string& branch, int cseq,
                      const std::string& toTag, bool withSdp) {
      std::string text = method + " sip:200@127.0.0.1:" + std::to_string(rig.sipPort) + " SIP/2.0\r\n" +
                         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port()) + ";branch=z9hG4bK-" +
                         branch + ";rport\r\n"
                         "From: <sip:100@127.0.0.1>;tag=phonetag\r\nTo: <sip:200@127.0.0.1>" +
                         (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: e2e-crossed\r\n" +
                         "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
                         "Contact: <sip:100@127.0.0.1:" + std::to_string(phone.port()) + ">\r\n" +
                         "Max-Forwards: 70\r\n";
      if (withSdp)
         return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
      return text + "Content-Length: 0\r\n\r\n";
   };
   // What the phone receives for a while: the status codes of INVITE answers.
   auto answers = [&](std::chrono::milliseconds span, int stopAt) {
      std::vector<std::unique_ptr<sip::SipMessage>> got;
      auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end)
      {
         auto m = sip::SipMessage::make(phone.receive(50ms), true);
         if (!m || !m->isResponse())
            continue;
         got.push_back(std::move(m));
         if (got.back()->statusCode() == stopAt)
            break;
      }
      return got;
   };

   const std::string invite = request("INVITE", "crossed1", 1, "", true);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, invite));
   auto first = answers(5s, 200);
   ASSERT_FALSE(first.empty());
   ASSERT_EQ(first.back()->statusCode(), 200);
   const std::string toTag = first.back()->to().param("tag");

   // The retransmission: it meets neither the PBX nor the call session, and
   // the bridge goes on repeating its 200 OK (0.5 s and 1.5 s after the first).
   ASSERT_TRUE(phone.sendTo(rig.sipPort, invite));
   auto later = answers(2500ms, 0);
   int oks = 0;
   for (const auto& m : later)
   {
      EXPECT_NE(m->statusCode(), 491) << m->encode();
      oks += m->statusCode() == 200;
   }
   EXPECT_GE(oks, 1);

   // A new offer (a new branch) while the first exchange waits for its ACK
   // still reaches the session, which refuses it.
   ASSERT_TRUE(phone.sendTo(rig.sipPort, request("INVITE", "crossed2", 2, toTag, true)));
   bool refused = false;
   for (const auto& m : answers(3s, 491))
      refused = refused || (m->statusCode() == 491 && m->cseq().sequence == 2);
   EXPECT_TRUE(refused);

   // The ACK to the 200 (a branch of its own) goes through.
   ASSERT_TRUE(phone.sendTo(rig.sipPort, request("ACK", "crossed3", 1, toTag, false)));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));
   int invites = 0;
   for (const auto& m : rig.pbxSip.received())
      invites += m.rfind("INVITE ", 0) == 0;
   EXPECT_EQ(invites, 1);
}

TEST(CallEndToEnd, StopDuringARingingCall)
{
   CallRig rig(ringOnly());
   auto phone = rig.phone(
      test::sippScenario("call_ringing_ends.xml", {{"INVITE", invite()}, {"CODE", "480"}}));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("INVITE", 5s));
   std::this_thread::sleep_for(300ms);   // the 180 reaches the phone
   std::uint64_t count = 0;
   rig.h.onLoop([&] { count = rig.h.bridge().terminateAllCalls(); });
   EXPECT_EQ(count, 1u);

   auto run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   std::string refusal = test::sippReceivedStarting(run.trace, "SIP/2.0 480");
   EXPECT_NE(refusal.find("Tunnel is disconnected"), std::string::npos) << refusal;
   ASSERT_TRUE(rig.pbxSip.waitForRequest("CANCEL", 2s));
   EXPECT_EQ(rig.pbxSip.request("CANCEL")->getTransactionId(),
             rig.pbxSip.request("INVITE")->getTransactionId());
   EXPECT_TRUE(rig.callsGone());
}

TEST(CallEndToEnd, StopDuringAnEstablishedCall)
{
   CallRig rig;
   auto phone = rig.phone(established("0", test::sippScenario("call_end_by_far.inc")));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 5s));
   rig.h.onLoop([&] { rig.h.bridge().terminateAllCalls(); });

   auto run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   ASSERT_TRUE(rig.pbxSip.waitForRequest("BYE", 2s));
   auto bye = rig.pbxSip.request("BYE");
   EXPECT_EQ(bye->requestUri().host(), "127.0.0.2");
   EXPECT_EQ(bye->cseq().sequence, 2u);
   ASSERT_FALSE(bye->recordRoutes().empty());
   EXPECT_EQ(bye->recordRoutes()[0].uri().user(), "VIDARO");
   EXPECT_TRUE(rig.callsGone());
}

TEST(CallEndToEnd, PhoneByeWhileTheTunnelIsDownReachesThePbxLater)
{
   CallRig rig;
   auto phone = rig.phone(established(
      "0", test::sippScenario("call_end_by_phone.inc", {{"BYEDELAY", "1500"}, {"BYECODE", "503"}})));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 5s));
   rig.peer.closeConnection();
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return !rig.h.bridge().connected(); }, 2s));

   auto run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   EXPECT_FALSE(rig.pbxSip.request("BYE"));
   EXPECT_TRUE(rig.log.has(" Will drop remote leg on reconnect"));

   // The tunnel comes back and the call's tunnel leg is ended then.
   ASSERT_TRUE(rig.pbxSip.waitForRequest("BYE", 5s));
   EXPECT_TRUE(rig.log.has("DROPPING ALL PENDING REMOTE LEGS"));
   EXPECT_EQ(rig.pbxSip.request("BYE")->callId(), rig.pbxSip.request("INVITE")->callId());
}

// SDP as phones in the field write it (empty s=, no t=, attributes before
// t=, unknown lines, trailing blanks, LF-only ends) crosses the bridge in
// both directions: the phone's unchanged, the far side's with the bridge's
// address and port in its c= and m= lines and everything else as it came.
const std::string kFieldSdp = "v=0\no=Field Phone 5 5 IN IP4 127.0.0.1 \ns=\na=X-nat:0\n"
                              "c=IN IP4 127.0.0.1 \nx-info=1\nm=audio 30000 RTP/AVP 0 101\n"
                              "a=rtpmap:101 telephone-event/8000\n";

std::string fieldSdpOf(const std::string& addr, std::uint16_t port)
{
   std::string text = kFieldSdp;
   text.replace(text.find("c=IN IP4 127.0.0.1"), 18, "c=IN IP4 " + addr);
   text.replace(text.find("30000"), 5, std::to_string(port));
   return text;
}

TEST(CallEndToEnd, FieldSdpInThePhonesInviteAndThePbxAnswer)
{
   pbx::PbxSip::Options options;
   options.answerSdp = fieldSdpOf("127.0.0.2", 40000);
   CallRig rig(options);
   test::UdpPhone phone;
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneInvite(phone, "field-1", kFieldSdp)));

   ASSERT_TRUE(rig.pbxSip.waitForRequest("INVITE", 5s));
   auto invite = rig.pbxSip.request("INVITE");
   EXPECT_EQ(invite->requestUri().host(), "127.0.0.2");
   ASSERT_FALSE(invite->recordRoutes().empty());
   EXPECT_EQ(invite->recordRoutes()[0].uri().user(), "VIDARO");
   EXPECT_EQ(invite->body(), kFieldSdp);

   auto ok = receiveStarting(phone, "SIP/2.0 200");
   ASSERT_TRUE(ok);
   // The port is the serving pair's: one of the two the bridge opened.
   const auto* sdp = ok->getSdp();
   ASSERT_TRUE(sdp);
   const unsigned port = sdp->session().media.at(0).port;
   EXPECT_TRUE(port == test::testPortBase(3) || port == test::testPortBase(3) + 2u) << port;
   EXPECT_EQ(ok->body(), fieldSdpOf("127.0.0.1", static_cast<std::uint16_t>(port)));
}

TEST(CallEndToEnd, FieldSdpInThePhonesAnswer)
{
   CallRig rig;
   test::UdpPhone phone;
   const std::string body = test::sdp("10.9.9.9", 30000);
   auto invite = sip::SipMessage::make(
      "INVITE sip:100@127.0.0.1:" + std::to_string(phone.port()) + " SIP/2.0\r\n" +
      "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bKpbxfield1\r\n"
      "From: <sip:200@127.0.0.2>;tag=pbxtag\r\nTo: <sip:100@127.0.0.1>\r\n"
      "Call-ID: field-2\r\nCSeq: 1 INVITE\r\nContact: <sip:200@127.0.0.2:5060>\r\nMax-Forwards: 70\r\n"
      "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
   ASSERT_TRUE(rig.pbxSip.send(*invite));

   auto offered = receiveStarting(phone, "INVITE ");
   ASSERT_TRUE(offered);
   auto ok = sip::Helper::makeResponse(*offered, 200);
   sip::Mime type;
   type.type = "application";
   type.subtype = "sdp";
   ok->setBody(kFieldSdp, type);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, ok->encode()));

   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "INVITE", 5s));
   EXPECT_EQ(rig.pbxSip.response(200, "INVITE")->body(), kFieldSdp);
}
}
}

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;

// The whole program is stopped (the PBX's "DROP") while a phone's call runs:
// its stop ends the call on both legs and lets those messages out before the
// bridges go down.
struct StopCase
{
   const char* name;
   bool answered;             // established, else still ringing
   const char* pbxGets;       // the request the PBX receives
   const char* phoneGets;     // start of what the phone receives
   const char* phoneText;     // a text that message carries
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ProgramStopTest : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(ProgramStopTest, EndsTheCallOnBothLegs)
{
   const StopCase& c = GetParam();
   pbx::PbxPeer peer;
   peer.expectBridge(4243, "calls", "secret");
   pbx::PbxSip::Options options;
   options.ringOnly = !c.answered;
   pbx::PbxSip pbxSip(peer, options);

   const std::uint16_t sipPort = test::freeLoopbackPort();
   test::ProgramChild child(
      "[Log]\nType = file\nLevel = INFO\nFile = ./vidaro.log\n"
      "[General]\nReconnectInterval = 1\nGiveupTimeout = 60\n"
      "[Bridge/calls]\nID = 4243\nName = calls\nPassword = secret\nTunnelAddr = 127.0.0.1\n"
      "TunnelPort = " + std::to_string(peer.port()) +
      "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " + std::to_string(sipPort) +
      "\nSecurityMode = 0\nPbxSipIP = 127.0.0.2\nPbxSipPort = 5060\nNumRtpPorts = 2\nFirstRtpPort = " +
      std::to_string(test::testPortBase(3)) + "\n");
   ASSERT_TRUE(child.started());
   ASSERT_TRUE(child.waitForLog("Connection attempt was successful", 10s)) << child.log();

   const std::string scenario =
      c.answered ? test::sippScenario("call_established.xml",
                                      {{"INVITE", test::sippScenario("call_invite.inc")},
                                       {"ACKDELAY", "0"},
                                       {"END", test::sippScenario("call_end_by_far.inc")}})
                 : test::sippScenario("call_ringing_ends.xml",
                                      {{"INVITE", test::sippScenario("call_invite.inc")},
                                       {"CODE", "480"}});
   const std::uint16_t phonePort = test::freeLoopbackPort();
   auto phone = std::async(std::launch::async,
                           [&] { return test::runSipp(scenario, sipPort, phonePort); });
   ASSERT_TRUE(pbxSip.waitForRequest(c.answered ? "ACK" : "INVITE", 5s)) << child.log();
   std::this_thread::sleep_for(300ms);   // the 180 or the ACK has crossed

   ASSERT_TRUE(peer.sendFrame("DROP"));
   auto run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace << child.log();
   std::string atPhone = test::sippReceivedStarting(run.trace, c.phoneGets);
   EXPECT_NE(atPhone.find(c.phoneText), std::string::npos) << run.trace;

   ASSERT_TRUE(pbxSip.waitForRequest(c.pbxGets, 5s)) << child.log();
   EXPECT_EQ(pbxSip.request(c.pbxGets)->callId(), pbxSip.request("INVITE")->callId());
   EXPECT_EQ(child.waitFor(10s), platform::Process::Wait::Exited) << child.log();
   EXPECT_TRUE(child.waitForLog("TERMINATING ALL ACTIVE CALLS", 1s)) << child.log();
}

const StopCase kStopCases[] = {
   {"ringing", false, "CANCEL", "SIP/2.0 480", "Tunnel is disconnected"},
   {"established", true, "BYE", "BYE ", "CSeq: 1 BYE"},
};

INSTANTIATE_TEST_SUITE_P(CallEndToEnd, ProgramStopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });
}
}

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;

// A request of the raw phone in call `callId` (to-tag empty: outside a dialog).
std::string phoneRequest(const test::UdpPhone& phone, const std::string& method,
                         const std::string& callId, const std::string& branch, unsigned cseq,
                         const std::string& toTag, const std::string& body = {},
                         const std::string& extra = {})
{
   const std::string at = "127.0.0.1:" + std::to_string(phone.port());
   std::string text = method + " sip:200@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP " + at +
                      ";branch=z9hG4bK-" + branch + "\r\nMax-Forwards: 70\r\n"
                      "From: <sip:100@127.0.0.1>;tag=ph\r\nTo: <sip:200@127.0.0.2>" +
                      (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId +
                      "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:100@" +
                      at + ">\r\n" + extra;
   if (!body.empty())
      text += "Content-Type: application/sdp\r\n";
   return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void setSdp(sip::SipMessage& message, const std::string& body)
{
   sip::Mime type;
   type.type = "application";
   type.subtype = "sdp";
   message.setBody(body, type);
}

// A reliable provisional response (RFC 3262) to `request`.
std::unique_ptr<sip::SipMessage> reliable183(const sip::SipMessage& request, const std::string& body)
{
   auto r = sip::Helper::makeResponse(request, 183);
   r->otherHeaders().push_back({"Require", "100rel"});
   r->otherHeaders().push_back({"RSeq", "1"});
   setSdp(*r, body);
   return r;
}

// The next response the phone gets to `cseqMethod` with that code, within 5 s.
std::unique_ptr<sip::SipMessage> phoneResponse(test::UdpPhone& phone, int code, const std::string& cseqMethod)
{
   const auto deadline = std::chrono::steady_clock::now() + 5s;
   while (std::chrono::steady_clock::now() < deadline)
   {
      auto m = sip::SipMessage::make(phone.receive(100ms), true);
      if (m && m->isResponse() && m->statusCode() == code && m->cseq().method == cseqMethod)
         return m;
   }
   return nullptr;
}

// One of the two ports of the bridge's pairs.
bool isBridgePort(unsigned port)
{
   return port == test::testPortBase(3) || port == test::testPortBase(3) + 2u;
}

// One RTP packet from the phone's media socket through the bridge's port to
// the far endpoint `farPort` at the PBX's media address, and the same packet
// from there back to the phone, sent from that bridge port.
void expectMediaBothWays(CallRig& rig, test::UdpPeer& media, unsigned bridgePort, std::uint16_t farPort,
                         const std::string& rtp)
{
   rig.peer.clearReceived();
   ASSERT_TRUE(media.sendTo(static_cast<std::uint16_t>(bridgePort), rtp));
   ASSERT_TRUE(rig.peer.waitForTag("RTP0", 3s));
   std::string batch = rig.peer.receivedWithTag("RTP0").at(0);
   RtpPacket packet(batch);
   ASSERT_TRUE(packet.cursor.advance());
   EXPECT_EQ(packet.cursor.dest, mediaKey(pbx::kMediaAddr, htons(farPort)));
   EXPECT_EQ(std::string(packet.entryPayload()), rtp);

   ASSERT_TRUE(rig.peer.sendRtp(test::rtpEntry(test::loopbackAddr(), media.port(), rtp)));
   auto got = media.receive(3000);
   ASSERT_TRUE(got);
   EXPECT_EQ(got->data, rtp);
   EXPECT_EQ(got->fromPort, bridgePort);
}

// What the PBX received in call `callId` whose start line begins with `start`.
std::vector<std::unique_ptr<sip::SipMessage>> pbxGot(const pbx::PbxSip& pbxSip, const std::string& start,
                                                     const std::string& callId)
{
   std::vector<std::unique_ptr<sip::SipMessage>> got;
   for (const auto& text : pbxSip.received())
      if (text.rfind(start, 0) == 0)
         if (auto m = sip::SipMessage::make(text, true); m && m->callId() == callId)
            got.push_back(std::move(m));
   return got;
}

// The far side refuses a phone's INVITE at once ("busy"), or rings until the
// phone cancels ("cancelled": the 487 ends the call session). The LAN stack takes the phone's ACK of the refusal, so the PBX's
// ACK is the bridge's to make; the PBX gets it again for each repetition of
// its refusal, which the phone does not see again.
TEST(CallRefusalEndToEnd, ThePbxGetsAnAckForEachRefusalOfAPhonesInvite)
{
   struct FarSide
   {
      std::mutex mutex;
      std::map<std::string, std::string> refusals;   // Call-ID -> the refusal as sent
      std::unique_ptr<sip::SipMessage> ringing;
      std::unique_ptr<sip::SipMessage> invite;
   };
   auto far = std::make_shared<FarSide>();
   pbx::PbxSip::Options options;
   options.answer = [far](const sip::SipMessage& request, std::vector<std::string>& answers) {
      std::lock_guard<std::mutex> lock(far->mutex);
      std::unique_ptr<sip::SipMessage> refusal;
      if (request.method() == "INVITE" && request.callId() == "busy")
         refusal = sip::Helper::makeResponse(request, 486);
      else if (request.method() == "INVITE")
      {
         far->invite = std::make_unique<sip::SipMessage>(request);
         far->ringing = sip::Helper::makeResponse(request, 180);
         answers.push_back(far->ringing->encode());
         return true;
      }
      else if (request.method() == "CANCEL" && far->invite)
      {
         answers.push_back(sip::Helper::makeResponse(request, 200)->encode());
         refusal = sip::Helper::makeResponse(*far->invite, 487);
         refusal->to() = far->ringing->to();
      }
      else
         return false;
      far->refusals[request.callId()] = refusal->encode();
      answers.push_back(far->refusals[request.callId()]);
      return true;
   };
   CallRig rig(options);

   const struct
   {
      const char* callId;
      int code;
   } calls[] = {{"busy", 486}, {"cancelled", 487}};
   for (const auto& call : calls)
   {
      SCOPED_TRACE(call.callId);
      test::UdpPhone phone;
      const std::string callId = call.callId;
      const std::string branch = callId + "-1";
      ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, branch, 1, "",
                                                         test::sdp("127.0.0.1", 30000))));
      if (call.code == 487)
      {
         ASSERT_TRUE(phoneResponse(phone, 180, "INVITE"));
         ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "CANCEL", callId, branch, 1, "")));
      }
      auto refusal = phoneResponse(phone, call.code, "INVITE");
      ASSERT_TRUE(refusal);
      const std::string toTag = refusal->to().param("tag");
      ASSERT_FALSE(toTag.empty());
      ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, branch, 1, toTag)));

      ASSERT_TRUE(BridgeHarness::waitFor([&] { return pbxGot(rig.pbxSip, "ACK ", callId).size() == 1; }, 3s));
      auto invites = pbxGot(rig.pbxSip, "INVITE ", callId);
      ASSERT_EQ(invites.size(), 1u);
      const sip::SipMessage& inv = *invites[0];
      const auto ack = std::move(pbxGot(rig.pbxSip, "ACK ", callId)[0]);
      EXPECT_EQ(ack->requestUri().encode(), inv.requestUri().encode());
      ASSERT_EQ(ack->vias().size(), 1u);
      EXPECT_EQ(ack->vias()[0].encode(), inv.vias().at(0).encode());
      EXPECT_EQ(ack->cseq().sequence, inv.cseq().sequence);
      EXPECT_EQ(ack->cseq().method, "ACK");
      EXPECT_EQ(ack->from().encode(), inv.from().encode());
      EXPECT_EQ(ack->to().param("tag"), toTag);
      EXPECT_EQ(ack->to().uri().encode(), inv.to().uri().encode());
      EXPECT_FALSE(ack->exists(sip::Header::Route));

      // The PBX repeats its refusal: answered with the same ACK, and not
      // relayed to the phone.
      std::string repeated;
      {
         std::lock_guard<std::mutex> lock(far->mutex);
         repeated = far->refusals.at(callId);
      }
      ASSERT_TRUE(rig.peer.sendSip(repeated));
      ASSERT_TRUE(BridgeHarness::waitFor([&] { return pbxGot(rig.pbxSip, "ACK ", callId).size() == 2; }, 3s));
      EXPECT_EQ(pbxGot(rig.pbxSip, "ACK ", callId)[1]->encode(), ack->encode());
      for (std::string text; !(text = phone.receive(700ms)).empty();)
         EXPECT_NE(text.rfind("SIP/2.0 " + std::to_string(call.code), 0), 0u) << text;
   }
   EXPECT_TRUE(rig.callsGone());
}

// A PBX that refuses at once can have its refusal handled on the main thread
// before the SIP thread is back from handing the INVITE over. The test host
// makes that happen every time: as the tunnel takes each phone INVITE, it
// has the main loop handle the PBX's 486 before the SIP thread goes on.
// Every refusal still gets its ACK, and the phone its 486.
TEST(CallRefusalEndToEnd, ARefusalBeforeTheHandOffReturnsGetsItsAck)
{
   pbx::PbxSip::Options options;
   // The test host answers for the PBX; the PBX only records.
   options.answer = [](const sip::SipMessage& request, std::vector<std::string>&) {
      return request.method() == "INVITE";
   };
   test::BridgeLogCapture log{zuvt::log::kInfo};
   pbx::PbxPeer peer;
   pbx::PbxSip pbxSip(peer, options);
   const std::uint16_t sipPort = test::freeLoopbackPort();
   BridgeHarness h(keys(peer.port(), sipPort, ""), "ReconnectInterval=1");
   h.host.onSentToTunnel = [&h](const sip::SipMessage& message) {
      if (!message.isRequest() || message.method() != "INVITE")
         return;
      auto busy = sip::Helper::makeResponse(message, 486);
      // The PBX's own Via, which the bridge takes off its answers.
      busy->vias().insert(busy->vias().begin(),
                          *sip::Via::parse("SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKpbx-at-once"));
      const std::string packet = "Sip0" + busy->encode();
      h.onLoop([&h, &packet] { h.bridge().processTunnelSip(packet); });
   };
   ASSERT_TRUE(h.start());
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));

   constexpr int kCalls = 20;
   test::UdpPhone phone;
   for (int i = 0; i < kCalls; ++i)
   {
      const std::string callId = "at-once-" + std::to_string(i);
      ASSERT_TRUE(phone.sendTo(sipPort, phoneRequest(phone, "INVITE", callId, callId, 1, "",
                                                     test::sdp("127.0.0.1", 30000))));
   }
   for (int i = 0; i < kCalls; ++i)
      ASSERT_TRUE(phoneResponse(phone, 486, "INVITE")) << i;
   auto acks = [&] {
      int n = 0;
      for (const auto& text : pbxSip.received())
         n += text.rfind("ACK ", 0) == 0;
      return n;
   };
   EXPECT_TRUE(BridgeHarness::waitFor([&] { return acks() == kCalls; }, 3s)) << acks() << " ACKs";
   for (int i = 0; i < kCalls; ++i)
   {
      const std::string callId = "at-once-" + std::to_string(i);
      auto got = pbxGot(pbxSip, "ACK ", callId);
      ASSERT_EQ(got.size(), 1u) << callId;
      EXPECT_EQ(got[0]->vias().at(0).param("branch"), "z9hG4bK-" + callId);
   }
}

// The phone refuses the PBX's INVITE: the LAN stack acknowledges the refusal
// itself, so the PBX's own ACK of it must not reach the phone a second time.
TEST(CallRefusalEndToEnd, APhoneRefusingThePbxGetsOneAck)
{
   CallRig rig;
   test::UdpPhone phone;
   const std::string callId = "phone-refuses";
   auto pbxRequest = [&](const std::string& method, const std::string& toTag) {
      auto m = sip::SipMessage::make(
         method + " sip:100@127.0.0.1:" + std::to_string(phone.port()) + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bKpbxrefused\r\n" +
         "From: <sip:200@127.0.0.2>;tag=pbxtag\r\nTo: <sip:100@127.0.0.1>" +
         (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method +
         "\r\nContact: <sip:200@127.0.0.2:5060>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
      if (m && method == "INVITE")
         setSdp(*m, test::sdp("10.9.9.9", 40000));
      return m;
   };

   ASSERT_TRUE(rig.pbxSip.send(*pbxRequest("INVITE", "")));
   auto invite = receiveStarting(phone, "INVITE ");
   ASSERT_TRUE(invite);
   auto busy = sip::Helper::makeResponse(*invite, 486);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, busy->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(486, "INVITE", 3s));
   ASSERT_TRUE(rig.pbxSip.send(*pbxRequest("ACK", busy->to().param("tag"))));

   // Long enough for the PBX's ACK to have crossed, too short for the stack
   // to repeat its own (it repeats only when the phone repeats its 486).
   int acks = 0;
   const auto end = std::chrono::steady_clock::now() + 1500ms;
   while (std::chrono::steady_clock::now() < end)
   {
      auto m = sip::SipMessage::make(phone.receive(100ms), true);
      if (m && m->isRequest() && m->method() == "ACK")
      {
         ++acks;
         EXPECT_EQ(m->getTransactionId(), invite->getTransactionId());
         EXPECT_EQ(m->to().param("tag"), busy->to().param("tag"));
      }
   }
   EXPECT_EQ(acks, 1);
   EXPECT_TRUE(rig.callsGone());
}

// The far side refuses the phone's re-INVITE (a codec change it cannot do),
// and the phone's CANCEL of it crosses the refusal: the call and its media
// go on in both directions as before.
TEST(CallOfferEndToEnd, RefusedReInviteKeepsTheMediaFlowing)
{
   pbx::PbxSip::Options options;
   options.answer = [](const sip::SipMessage& request, std::vector<std::string>& answers) {
      if (request.method() != "INVITE" || !request.to().exists("tag"))
         return false;
      answers.push_back(sip::Helper::makeResponse(request, 488)->encode());
      return true;
   };
   CallRig rig(options);
   test::UdpPhone phone;
   test::UdpPeer media;
   ASSERT_TRUE(media.bound());

   const std::string callId = "refused-reinvite";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "r1", 1, "",
                                                      test::sdp("127.0.0.1", media.port()))));
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   const std::string toTag = ok->to().param("tag");
   const unsigned bridgePort = ok->getSdp()->session().media.at(0).port;
   ASSERT_TRUE(isBridgePort(bridgePort)) << bridgePort;
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "r2", 1, toTag)));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));

   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "r3", 2, toTag,
                                                      test::sdp("127.0.0.1", media.port() + 100))));
   ASSERT_TRUE(phoneResponse(phone, 488, "INVITE"));
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "CANCEL", callId, "r3", 2, toTag)));
   ASSERT_TRUE(phoneResponse(phone, 200, "CANCEL"));
   EXPECT_TRUE(rig.h.bridge().calls().findCallSession(callId));

   // Relayed to the far end the PBX's answer named, and back to the phone's
   // first endpoint.
   std::string rtp(40, '\x11');
   rtp[0] = '\x80';
   expectMediaBothWays(rig, media, bridgePort, pbx::kMediaPort, rtp);
}

// A phone of a family that names its address once, at session level, for
// audio and video, and writes ICE attributes; the far side answers alike.
// The video line's media crosses both ways between the endpoints the two
// SDPs named, and neither side is shown the other's candidates.
TEST(CallMediaEndToEnd, VideoUnderASessionLevelAddressCrossesBothWays)
{
   auto sdpOf = [](const std::string& addr, unsigned audio, unsigned video, bool ice) {
      const std::string candidate = ice ? "a=candidate:1 1 UDP 2130706431 " + addr + " " : "";
      auto host = [&](unsigned port) { return ice ? candidate + std::to_string(port) + " typ host\r\n" : ""; };
      return "v=0\r\no=- 7 7 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 " + addr + "\r\nt=0 0\r\n" +
             (ice ? "a=ice-ufrag:F7gI\r\na=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n" : "") + "m=audio " +
             std::to_string(audio) + " RTP/AVP 0\r\n" + host(audio) + "m=video " + std::to_string(video) +
             " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" + host(video);
   };
   const std::uint16_t farVideo = pbx::kMediaPort + 2;
   pbx::PbxSip::Options options;
   options.answerSdp = sdpOf("127.0.0.2", pbx::kMediaPort, farVideo, true);
   CallRig rig(options);
   test::UdpPhone phone;
   test::UdpPeer audio, video;
   ASSERT_TRUE(audio.bound() && video.bound());

   const std::string callId = "session-level-video";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "v1", 1, "",
                                                      sdpOf("127.0.0.1", audio.port(), video.port(), true))));
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   EXPECT_EQ(rig.pbxSip.request("INVITE")->body(), sdpOf("127.0.0.1", audio.port(), video.port(), false));
   const auto* answer = ok->getSdp();
   ASSERT_TRUE(answer);
   ASSERT_EQ(answer->session().media.size(), 2u);
   const unsigned audioPort = answer->session().media[0].port;
   const unsigned videoPort = answer->session().media[1].port;
   ASSERT_TRUE(isBridgePort(videoPort)) << videoPort;
   EXPECT_EQ(ok->body(), sdpOf("127.0.0.1", audioPort, videoPort, false));
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "v2", 1, ok->to().param("tag"))));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));

   std::string rtp(60, '\x22');
   rtp[0] = '\x80';
   rtp[1] = '\x60';
   expectMediaBothWays(rig, video, videoPort, farVideo, rtp);
}

// The caller's UPDATE in the early dialog is refused 491 by the bridge while
// the INVITE's exchange runs; the INVITE's 200 still reaches the phone.
TEST(CallOfferEndToEnd, RefusedEarlyUpdateLeavesTheCallToConnect)
{
   pbx::PbxSip::Options options;
   options.answerDelay = 200ms;
   CallRig rig(options);
   test::UdpPhone phone;

   const std::string callId = "early-update";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "e1", 1, "",
                                                      test::sdp("127.0.0.1", 30000))));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("INVITE", 3s));
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "UPDATE", callId, "e2", 2, "early",
                                                      test::sdp("127.0.0.1", 30100))));
   ASSERT_TRUE(phoneResponse(phone, 491, "UPDATE"));
   EXPECT_FALSE(rig.pbxSip.request("UPDATE"));

   std::this_thread::sleep_for(250ms);
   rig.pbxSip.sendDueAnswers();
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "e3", 1, ok->to().param("tag"))));
   EXPECT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));
}

// The far side of a phone's call that answers early: a reliable 183 with
// its SDP, then a 200 to the PRACK. It keeps the INVITE for its 200 and the
// phone's first UPDATE for the test.
struct EarlyAnsweringPbx
{
   bool answerEarly(const sip::SipMessage& request, std::vector<std::string>& answers)
   {
      std::lock_guard<std::mutex> lock(mutex);
      if (request.method() == "INVITE")
      {
         invite = std::make_unique<sip::SipMessage>(request);
         auto early = reliable183(request, test::sdp("127.0.0.2", pbx::kMediaPort));
         to = early->to();
         answers.push_back(early->encode());
         return true;
      }
      if (request.method() == "PRACK")
      {
         answers.push_back(sip::Helper::makeResponse(request, 200)->encode());
         return true;
      }
      if (request.method() == "UPDATE" && !update)
         update = std::make_unique<sip::SipMessage>(request);
      return false;
   }
   // The INVITE's 200, repeating the SDP of the 183 as many PBXs do.
   std::string inviteOk()
   {
      std::lock_guard<std::mutex> lock(mutex);
      auto ok = sip::Helper::makeResponse(*invite, 200);
      ok->to() = to;
      setSdp(*ok, test::sdp("127.0.0.2", pbx::kMediaPort));
      return ok->encode();
   }

   // The PBX's options: `far` answers early, `onUpdate` the phone's UPDATEs.
   using UpdateAnswer = std::function<void(const sip::SipMessage& update, std::vector<std::string>& answers)>;
   static pbx::PbxSip::Options options(std::shared_ptr<EarlyAnsweringPbx> far, UpdateAnswer onUpdate)
   {
      pbx::PbxSip::Options o;
      o.answer = [far, onUpdate](const sip::SipMessage& request, std::vector<std::string>& answers) {
         if (far->answerEarly(request, answers))
            return true;
         if (request.method() != "UPDATE")
            return false;
         onUpdate(request, answers);
         return true;
      };
      return o;
   }

   std::mutex mutex;
   std::unique_ptr<sip::SipMessage> invite;
   std::unique_ptr<sip::SipMessage> update;
   sip::NameAddr to;
};

// The phone's INVITE answered early and its PRACK taken; the dialog's to-tag.
std::string callAnsweredEarly(CallRig& rig, test::UdpPhone& phone, const std::string& callId,
                              std::uint16_t mediaPort = 30000)
{
   EXPECT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "i1", 1, "",
                                                      test::sdp("127.0.0.1", mediaPort))));
   auto early = phoneResponse(phone, 183, "INVITE");
   if (!early)
      return {};
   const std::string toTag = early->to().param("tag");
   EXPECT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "PRACK", callId, "i2", 2, toTag, {},
                                                      "RAck: 1 1 INVITE\r\n")));
   EXPECT_TRUE(phoneResponse(phone, 200, "PRACK"));
   return toTag;
}

// SDP from the far side as the phone must see it: the bridge's address and
// one of its ports.
void expectBridgeMedia(const sip::SipMessage& message)
{
   const auto* sdp = message.getSdp();
   ASSERT_TRUE(sdp) << message.encode();
   EXPECT_EQ(sdp->session().connection->address, "127.0.0.1");
   EXPECT_TRUE(isBridgePort(sdp->session().media.at(0).port)) << message.encode();
}

// A request of the PBX to the raw phone in call `callId` (to-tag empty:
// outside a dialog).
std::unique_ptr<sip::SipMessage> pbxCallRequest(const test::UdpPhone& phone, const std::string& callId,
                                                const std::string& method, const std::string& branch,
                                                unsigned cseq, const std::string& toTag,
                                                const std::string& body, const std::string& extra)
{
   auto m = sip::SipMessage::make(
      method + " sip:100@127.0.0.1:" + std::to_string(phone.port()) + " SIP/2.0\r\n" +
      "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bK" + branch + "\r\n" +
      "From: <sip:200@127.0.0.2>;tag=pbxtag\r\nTo: <sip:100@127.0.0.1>" +
      (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
      std::to_string(cseq) + " " + method + "\r\nContact: <sip:200@127.0.0.2:5060>\r\n" +
      "Max-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n");
   if (m && !body.empty())
      setSdp(*m, body);
   return m;
}

// The far side answers just as the phone hangs up: its 200 crosses the
// phone's CANCEL. The phone must take that call (it ACKs, then sends its
// BYE), so it is relayed like any answered call: the answer points the
// phone at the bridge, and media crosses both ways until the BYE.
TEST(CallCancelEndToEnd, OkCrossingThePhonesCancelMakesAnAnsweredCall)
{
   CallRig rig(ringsUntilCancelled(200));
   test::UdpPhone phone;
   test::UdpPeer media;
   ASSERT_TRUE(media.bound());

   const std::string callId = "ok-crosses-cancel";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "x1", 1, "",
                                                      test::sdp("127.0.0.1", media.port()))));
   ASSERT_TRUE(phoneResponse(phone, 180, "INVITE"));
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "CANCEL", callId, "x1", 1, "")));
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   expectBridgeMedia(*ok);
   const std::string toTag = ok->to().param("tag");
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "x2", 1, toTag)));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));

   std::string rtp(40, '\x44');
   rtp[0] = '\x80';
   expectMediaBothWays(rig, media, ok->getSdp()->session().media.at(0).port, pbx::kMediaPort, rtp);

   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "BYE", callId, "x3", 2, toTag)));
   ASSERT_TRUE(phoneResponse(phone, 200, "BYE"));
   EXPECT_TRUE(rig.callsGone());
}

// While the tunnel is down, the phone's CANCEL of its re-INVITE (answered
// 503 at the loss) cannot reach the PBX and is answered 503 too; it leaves
// the call alone, and nothing ends it once the tunnel is back.
TEST(CallCancelEndToEnd, ReInviteCancelWhileTheTunnelIsDownKeepsTheCall)
{
   CallRig rig;
   test::UdpPhone phone;
   const std::string callId = "cancel-tunnel-down";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "d1", 1, "",
                                                      test::sdp("127.0.0.1", 30000))));
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   const std::string toTag = ok->to().param("tag");
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "d2", 1, toTag)));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));

   rig.peer.closeConnection();
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return !rig.h.bridge().connected(); }, 2s));
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "CANCEL", callId, "d3", 2, toTag)));
   ASSERT_TRUE(phoneResponse(phone, 503, "CANCEL"));

   // A destination is tried again 5 s after its last try at the soonest.
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return rig.h.bridge().connected(); }, 10s));
   std::this_thread::sleep_for(500ms);   // several passes of the main loop
   EXPECT_FALSE(rig.log.has(" Will drop remote leg on reconnect"));
   EXPECT_TRUE(pbxGot(rig.pbxSip, "BYE ", callId).empty());
   EXPECT_TRUE(rig.h.bridge().calls().findCallSession(callId));
   for (std::string text; !(text = phone.receive(300ms)).empty();)
      EXPECT_NE(text.rfind("BYE ", 0), 0u) << text;
}

// Everything the phone gets within `timeout`, parsed.
std::vector<std::unique_ptr<sip::SipMessage>> phoneGets(test::UdpPhone& phone, std::chrono::milliseconds timeout)
{
   std::vector<std::unique_ptr<sip::SipMessage>> got;
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   while (std::chrono::steady_clock::now() < deadline)
      if (auto m = sip::SipMessage::make(phone.receive(100ms), true))
         got.push_back(std::move(m));
   return got;
}

// The PBX restarts while a phone's call rings there: the bridge reconnects
// to a PBX that never saw the call, which answers the phone's CANCEL 481
// and will never answer the INVITE. The bridge refuses the INVITE 487 in
// its place: the phone has its final answer, and the call leaves the
// registry and gives its room back at once.
TEST(CallCancelEndToEnd, CancelThatARestartedPbxAnswers481EndsTheCall)
{
   pbx::PbxSip::Options options;
   options.answer = [](const sip::SipMessage& request, std::vector<std::string>& answers) {
      // Rings every INVITE; knows no INVITE a CANCEL could name.
      if (request.method() != "INVITE" && request.method() != "CANCEL")
         return false;
      answers.push_back(sip::Helper::makeResponse(request, request.method() == "INVITE" ? 180 : 481)->encode());
      return true;
   };
   CallRig rig(options);
   test::UdpPhone phone;
   const std::string callId = "cancel-after-pbx-restart";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "f1", 1, "",
                                                      test::sdp("127.0.0.1", 30000))));
   auto ringing = phoneResponse(phone, 180, "INVITE");
   ASSERT_TRUE(ringing);
   EXPECT_EQ(rig.h.bridge().calls().unansweredCount(), 1u);

   rig.peer.closeConnection();
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return !rig.h.bridge().connected(); }, 2s));
   // A destination is tried again 5 s after its last try at the soonest.
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return rig.h.bridge().connected(); }, 10s));
   // A call the PBX had answered (its 180) outlives the outage.
   ASSERT_TRUE(rig.h.bridge().calls().findCallSession(callId));

   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "CANCEL", callId, "f1", 1, "")));
   std::unique_ptr<sip::SipMessage> refusal;
   bool cancelAnswered = false;
   for (auto& m : phoneGets(phone, 2s))
   {
      if (m->isResponse() && m->cseq().method == "CANCEL")
         cancelAnswered = m->statusCode() == 481;
      else if (m->isResponse() && m->cseq().method == "INVITE" && m->statusCode() >= 200)
         refusal = std::move(m);
   }
   EXPECT_TRUE(cancelAnswered);
   ASSERT_TRUE(refusal);
   EXPECT_EQ(refusal->statusCode(), 487);
   EXPECT_EQ(refusal->getTransactionId(), ringing->getTransactionId());
   EXPECT_EQ(refusal->to().param("tag"), ringing->to().param("tag"));
   EXPECT_EQ(rig.h.bridge().calls().size(), 0u);
   EXPECT_EQ(rig.h.bridge().calls().unansweredCount(), 0u);
   // The phone's ACK of the refusal ends at the bridge's stack.
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "f1", 1, refusal->to().param("tag"))));
   std::this_thread::sleep_for(300ms);
   EXPECT_TRUE(pbxGot(rig.pbxSip, "ACK ", callId).empty());
}

// A PBX that survives the outage still knows the ringing call: it answers
// the phone's CANCEL 200 and the INVITE itself, through the new connection,
// with its 487 (or with the 200 that crossed the CANCEL), as before.
TEST(CallCancelEndToEnd, ACallRingingAcrossAnOutageThePbxSurvivesGetsThePbxsAnswer)
{
   for (const int finalCode : {487, 200})
   {
      SCOPED_TRACE(finalCode);
      CallRig rig(ringsUntilCancelled(finalCode));
      test::UdpPhone phone;
      const std::string callId = "cancel-across-outage-" + std::to_string(finalCode);
      ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "s1", 1, "",
                                                         test::sdp("127.0.0.1", 30000))));
      ASSERT_TRUE(phoneResponse(phone, 180, "INVITE"));

      rig.peer.closeConnection();
      ASSERT_TRUE(BridgeHarness::waitFor([&] { return !rig.h.bridge().connected(); }, 2s));
      ASSERT_TRUE(BridgeHarness::waitFor([&] { return rig.h.bridge().connected(); }, 10s));

      ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "CANCEL", callId, "s1", 1, "")));
      auto final = phoneResponse(phone, finalCode, "INVITE");
      ASSERT_TRUE(final);
      EXPECT_FALSE(rig.log.has(" answered the CANCEL 481"));
      if (finalCode == 200)
      {
         auto session = rig.h.bridge().calls().findCallSession(callId);
         ASSERT_TRUE(session);
         EXPECT_TRUE(session->isNegotiated());
      }
      else
      {
         EXPECT_TRUE(rig.callsGone());
      }
   }
}

// The mirror: a phone that restarted while the PBX's call rang it answers
// the PBX's CANCEL 481; the bridge refuses the PBX's INVITE 487 for it.
TEST(CallCancelEndToEnd, CancelThatARestartedPhoneAnswers481EndsTheCall)
{
   CallRig rig;
   test::UdpPhone phone;
   const std::string callId = "cancel-after-phone-restart";
   ASSERT_TRUE(rig.pbxSip.send(*pbxCallRequest(phone, callId, "INVITE", "pf1", 1, "",
                                               test::sdp("127.0.0.2", pbx::kMediaPort), "")));
   auto invite = receiveStarting(phone, "INVITE ");
   ASSERT_TRUE(invite);
   auto ringing = sip::Helper::makeResponse(*invite, 180);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, ringing->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(180, "INVITE", 3s));

   ASSERT_TRUE(rig.pbxSip.send(*pbxCallRequest(phone, callId, "CANCEL", "pf1", 1, "", "", "")));
   auto cancel = receiveStarting(phone, "CANCEL ");
   ASSERT_TRUE(cancel);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, sip::Helper::makeResponse(*cancel, 481)->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(487, "INVITE", 3s));
   EXPECT_TRUE(rig.pbxSip.waitForResponse(481, "CANCEL", 3s));
   auto refusal = rig.pbxSip.response(487, "INVITE");
   EXPECT_EQ(refusal->to().param("tag"), ringing->to().param("tag"));
   EXPECT_TRUE(rig.callsGone());
}

// A side that answered a call and lost power or its network never
// acknowledges its 2xx: once the 2xx's sender would have given up on the
// ACK, the bridge ends the call with a BYE on each leg, so that neither the
// other side nor the registry keeps it.
TEST(CallEndToEnd, AnOkThatIsNeverAcknowledgedEndsTheCallOnBothLegs)
{
   for (const bool phoneCalls : {true, false})
   {
      SCOPED_TRACE(phoneCalls ? "the phone never acknowledges the PBX's 200"
                              : "the PBX never acknowledges the phone's 200");
      clock::FakeSteadyClock clock;
      CallRig rig;
      test::UdpPhone phone;
      const std::string callId = phoneCalls ? "no-ack-phone" : "no-ack-pbx";
      if (phoneCalls)
      {
         ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "n1", 1, "",
                                                            test::sdp("127.0.0.1", 30000))));
         ASSERT_TRUE(phoneResponse(phone, 200, "INVITE"));
      }
      else
      {
         ASSERT_TRUE(rig.pbxSip.send(*pbxCallRequest(phone, callId, "INVITE", "pn1", 1, "",
                                                     test::sdp("127.0.0.2", pbx::kMediaPort), "")));
         auto invite = receiveStarting(phone, "INVITE ");
         ASSERT_TRUE(invite);
         auto ok = sip::Helper::makeResponse(*invite, 200);
         ok->to().setParam("tag", "phtag");
         setSdp(*ok, test::sdp("127.0.0.1", 30000));
         ASSERT_TRUE(phone.sendTo(rig.sipPort, ok->encode()));
         ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "INVITE", 3s));
      }
      ASSERT_EQ(rig.h.bridge().calls().size(), 1u);

      // Up to two minutes, in steps that keep the tunnel up. The SIP
      // thread looks at the clock at least every 50 ms: each step gives it
      // a look.
      for (int step = 0; step < 60 && rig.h.bridge().calls().size() != 0; ++step)
      {
         clock.advance(2 * clock::kNanosPerSecond);
         ASSERT_TRUE(rig.peer.pingAnswered());
         std::this_thread::sleep_for(60ms);
      }
      EXPECT_TRUE(rig.callsGone());
      ASSERT_TRUE(BridgeHarness::waitFor([&] { return !pbxGot(rig.pbxSip, "BYE ", callId).empty(); }, 3s));
      bool phoneGotBye = false;
      for (auto& m : phoneGets(phone, 1s))
         phoneGotBye = phoneGotBye || (m->isRequest() && m->method() == "BYE" && m->callId() == callId);
      EXPECT_TRUE(phoneGotBye);
      EXPECT_TRUE(rig.log.has(" 2xx to the INVITE was never acknowledged: ending the call"));
   }
}

// The PBX gives up its re-INVITE just as the phone accepts it: its CANCEL
// crosses the phone's 200 and reaches the phone, which answers it; the
// PBX's ACK follows, and the call keeps its media both ways.
TEST(CallCancelEndToEnd, PbxCancelCrossingThePhonesOkToItsReInviteKeepsTheCall)
{
   CallRig rig;
   test::UdpPhone phone;
   test::UdpPeer media;
   ASSERT_TRUE(media.bound());
   const std::string callId = "pbx-reinvite-cancel";
   const std::string pbxSdp = test::sdp("127.0.0.2", pbx::kMediaPort);
   const std::string phoneSdp = test::sdp("127.0.0.1", media.port());
   auto request = [&](const std::string& method, const std::string& branch, unsigned cseq,
                      const std::string& toTag, const std::string& body) {
      return pbxCallRequest(phone, callId, method, branch, cseq, toTag, body, "");
   };
   // The phone answers an INVITE of the PBX with its SDP.
   auto answer = [&](const std::string& toTag) -> std::unique_ptr<sip::SipMessage> {
      auto invite = receiveStarting(phone, "INVITE ");
      if (!invite)
         return nullptr;
      auto ok = sip::Helper::makeResponse(*invite, 200);
      if (!toTag.empty())
         ok->to().setParam("tag", toTag);
      setSdp(*ok, phoneSdp);
      EXPECT_TRUE(phone.sendTo(rig.sipPort, ok->encode()));
      return invite;
   };

   ASSERT_TRUE(rig.pbxSip.send(*request("INVITE", "pr1", 1, "", pbxSdp)));
   auto invite = answer("");
   ASSERT_TRUE(invite);
   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "INVITE", 3s));
   const std::string toTag = rig.pbxSip.response(200, "INVITE")->to().param("tag");
   ASSERT_TRUE(rig.pbxSip.send(*request("ACK", "pr2", 1, toTag, "")));
   ASSERT_TRUE(receiveStarting(phone, "ACK "));

   ASSERT_TRUE(rig.pbxSip.send(*request("INVITE", "pr3", 2, toTag, pbxSdp)));
   auto reInvite = answer(toTag);
   ASSERT_TRUE(reInvite);
   ASSERT_TRUE(BridgeHarness::waitFor(
      [&] {
         for (const auto& m : pbxGot(rig.pbxSip, "SIP/2.0 200", callId))
            if (m->cseq().sequence == 2)
               return true;
         return false;
      },
      3s));
   ASSERT_TRUE(rig.pbxSip.send(*request("CANCEL", "pr3", 2, toTag, "")));
   auto cancel = receiveStarting(phone, "CANCEL ");
   ASSERT_TRUE(cancel);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, sip::Helper::makeResponse(*cancel, 200)->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "CANCEL", 3s));
   ASSERT_TRUE(rig.pbxSip.send(*request("ACK", "pr4", 2, toTag, "")));
   ASSERT_TRUE(receiveStarting(phone, "ACK "));
   EXPECT_TRUE(rig.h.bridge().calls().findCallSession(callId));

   const unsigned bridgePort = reInvite->getSdp()->session().media.at(0).port;
   ASSERT_TRUE(isBridgePort(bridgePort)) << bridgePort;
   std::string rtp(40, '\x55');
   rtp[0] = '\x80';
   expectMediaBothWays(rig, media, bridgePort, pbx::kMediaPort, rtp);
   EXPECT_FALSE(rig.log.has("Current Offer/Answer state is"));
}

// After the early answer the phone's UPDATE offers again and the far side
// refuses it; the call still connects on the media agreed early, which
// flows to the far end that the 183 named.
TEST(CallOfferEndToEnd, EarlyUpdateRefusedAfterAnEarlyAnswer)
{
   auto far = std::make_shared<EarlyAnsweringPbx>();
   CallRig rig(EarlyAnsweringPbx::options(far, [far](const sip::SipMessage& update, std::vector<std::string>& answers) {
      answers.push_back(sip::Helper::makeResponse(update, 488)->encode());
      answers.push_back(far->inviteOk());
   }));
   test::UdpPhone phone;
   test::UdpPeer media;
   ASSERT_TRUE(media.bound());
   const std::string callId = "early-update-refused";
   const std::string toTag = callAnsweredEarly(rig, phone, callId, media.port());
   ASSERT_FALSE(toTag.empty());

   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "UPDATE", callId, "i3", 3, toTag,
                                                      test::sdp("127.0.0.1", media.port() + 100))));
   ASSERT_TRUE(phoneResponse(phone, 488, "UPDATE"));
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   expectBridgeMedia(*ok);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "i4", 1, toTag)));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));

   // Media flows both ways as the early exchange set it up.
   std::string rtp(40, '\x11');
   rtp[0] = '\x80';
   expectMediaBothWays(rig, media, ok->getSdp()->session().media.at(0).port, pbx::kMediaPort, rtp);
   EXPECT_TRUE(rig.log.has(" Offer rejected by remote (488)"));
   EXPECT_FALSE(rig.log.has("Current Offer/Answer state is"));
   EXPECT_FALSE(rig.log.has("with SDP is ignored"));
}

// The phone's early UPDATE is still unanswered when the far side answers
// the call: the 200 and the ACK go through, the 200's SDP is not taken for
// the UPDATE's answer, and the UPDATE's own 200 later closes its exchange.
TEST(CallOfferEndToEnd, EarlyUpdateStillOpenWhenTheCallIsAnswered)
{
   auto far = std::make_shared<EarlyAnsweringPbx>();
   CallRig rig(EarlyAnsweringPbx::options(far, [far](const sip::SipMessage& update, std::vector<std::string>& answers) {
      if (update.cseq().sequence == 3)
         answers.push_back(far->inviteOk());   // the UPDATE's answer waits
      else
         answers.push_back(sip::Helper::makeResponse(update, 200)->encode());
   }));
   test::UdpPhone phone;
   const std::string callId = "early-update-open";
   const std::string toTag = callAnsweredEarly(rig, phone, callId);
   ASSERT_FALSE(toTag.empty());

   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "UPDATE", callId, "i3", 3, toTag,
                                                      test::sdp("127.0.0.1", 30100))));
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   expectBridgeMedia(*ok);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "i4", 1, toTag)));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));

   std::unique_ptr<sip::SipMessage> updateOk;
   {
      std::lock_guard<std::mutex> lock(far->mutex);
      ASSERT_TRUE(far->update);
      updateOk = sip::Helper::makeResponse(*far->update, 200);
   }
   setSdp(*updateOk, test::sdp("127.0.0.2", pbx::kMediaPort + 2));
   ASSERT_TRUE(rig.pbxSip.send(*updateOk));
   auto answer = phoneResponse(phone, 200, "UPDATE");
   ASSERT_TRUE(answer);
   expectBridgeMedia(*answer);

   // Not left mid-offer: the next offer reaches the far side.
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "UPDATE", callId, "i5", 4, toTag,
                                                      test::sdp("127.0.0.1", 30200))));
   auto next = phoneResponse(phone, 200, "UPDATE");
   ASSERT_TRUE(next);
   EXPECT_EQ(next->cseq().sequence, 4u);
   EXPECT_FALSE(rig.log.has("Current Offer/Answer state is"));
   EXPECT_FALSE(rig.log.has("doesn't match local request TID"));
}

// The mirror of the last: the PBX calls, the phone answers early, and the
// PBX's early UPDATE is still unanswered when the phone answers the call.
// The PBX's ACK reaches the phone, and the phone's later answer to the
// UPDATE moves the call's media to the port it names.
TEST(CallOfferEndToEnd, FarSideEarlyUpdateStillOpenWhenThePhoneAnswers)
{
   CallRig rig;
   test::UdpPhone phone;
   test::UdpPeer first;
   test::UdpPeer moved;
   ASSERT_TRUE(first.bound() && moved.bound());
   const std::string callId = "far-early-update-open";
   auto request = [&](const std::string& method, const std::string& branch, unsigned cseq,
                      const std::string& toTag, const std::string& body, const std::string& extra = {}) {
      return pbxCallRequest(phone, callId, method, branch, cseq, toTag, body, extra);
   };

   ASSERT_TRUE(rig.pbxSip.send(*request("INVITE", "fi1", 1, "", test::sdp("127.0.0.2", pbx::kMediaPort),
                                        "Supported: 100rel\r\n")));
   auto invite = receiveStarting(phone, "INVITE ");
   ASSERT_TRUE(invite);
   const std::string phoneSdp = test::sdp("127.0.0.1", first.port());
   auto early = reliable183(*invite, phoneSdp);
   const std::string toTag = early->to().param("tag");
   ASSERT_TRUE(phone.sendTo(rig.sipPort, early->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(183, "INVITE", 3s));
   ASSERT_TRUE(rig.pbxSip.send(*request("PRACK", "fi2", 2, toTag, "", "RAck: 1 1 INVITE\r\n")));
   auto prack = receiveStarting(phone, "PRACK ");
   ASSERT_TRUE(prack);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, sip::Helper::makeResponse(*prack, 200)->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "PRACK", 3s));

   ASSERT_TRUE(rig.pbxSip.send(*request("UPDATE", "fi3", 3, toTag, test::sdp("127.0.0.2", pbx::kMediaPort + 2))));
   auto update = receiveStarting(phone, "UPDATE ");
   ASSERT_TRUE(update);
   expectBridgeMedia(*update);
   auto ok = sip::Helper::makeResponse(*invite, 200);
   ok->to() = early->to();
   setSdp(*ok, phoneSdp);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, ok->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "INVITE", 3s));
   ASSERT_TRUE(rig.pbxSip.send(*request("ACK", "fi4", 1, toTag, "")));
   ASSERT_TRUE(receiveStarting(phone, "ACK "));

   auto answer = sip::Helper::makeResponse(*update, 200);
   setSdp(*answer, test::sdp("127.0.0.1", moved.port()));
   ASSERT_TRUE(phone.sendTo(rig.sipPort, answer->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "UPDATE", 3s));

   std::string rtp(40, '\x33');
   rtp[0] = '\x80';
   ASSERT_TRUE(rig.peer.sendRtp(test::rtpEntry(test::loopbackAddr(), moved.port(), rtp)));
   auto got = moved.receive(3000);
   ASSERT_TRUE(got);
   EXPECT_EQ(got->data, rtp);
   EXPECT_FALSE(rig.log.has("Current Offer/Answer state is"));
   EXPECT_FALSE(rig.log.has("with SDP is ignored"));
}

// A phone's PRACK that offers anew while the tunnel is down is answered 503
// and never reaches the far side: its offer is withdrawn, so the phone's
// next offer is relayed instead of refused as if one were still open.
TEST(CallOfferEndToEnd, PrackOfferThatCannotBeRelayedIsWithdrawn)
{
   auto far = std::make_shared<EarlyAnsweringPbx>();
   CallRig rig(EarlyAnsweringPbx::options(far, [](const sip::SipMessage& update, std::vector<std::string>& answers) {
      answers.push_back(sip::Helper::makeResponse(update, 200)->encode());
   }));
   test::UdpPhone phone;
   const std::string callId = "prack-offer-unrelayed";
   const std::string toTag = callAnsweredEarly(rig, phone, callId);
   ASSERT_FALSE(toTag.empty());

   rig.peer.closeConnection();
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return !rig.h.bridge().connected(); }, 2s));
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "PRACK", callId, "i3", 3, toTag,
                                                      test::sdp("127.0.0.1", 30100), "RAck: 2 1 INVITE\r\n")));
   ASSERT_TRUE(phoneResponse(phone, 503, "PRACK"));

   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "UPDATE", callId, "i4", 4, toTag,
                                                      test::sdp("127.0.0.1", 30200))));
   std::unique_ptr<sip::SipMessage> answer;
   const auto deadline = std::chrono::steady_clock::now() + 5s;
   while (!answer && std::chrono::steady_clock::now() < deadline)
   {
      auto m = sip::SipMessage::make(phone.receive(100ms), true);
      if (m && m->isResponse() && m->cseq().method == "UPDATE" && m->statusCode() >= 200)
         answer = std::move(m);
   }
   ASSERT_TRUE(answer);
   EXPECT_NE(answer->statusCode(), 491) << "the withdrawn PRACK offer still blocks the call";
   EXPECT_FALSE(rig.log.has("Current Offer/Answer state is"));
}

// The phone calls without SDP; the far side offers in a reliable 183 and
// the phone answers in its PRACK: the offer reaches the phone rewritten, the
// answer the PBX as the phone wrote it, and the call connects.
TEST(CallOfferEndToEnd, PhoneAnswersInItsPrack)
{
   auto invite = std::make_shared<std::unique_ptr<sip::SipMessage>>();
   auto to = std::make_shared<sip::NameAddr>();
   pbx::PbxSip::Options options;
   options.answer = [invite, to](const sip::SipMessage& request, std::vector<std::string>& answers) {
      if (request.method() == "INVITE")
      {
         *invite = std::make_unique<sip::SipMessage>(request);
         auto offer = reliable183(request, test::sdp("127.0.0.2", 40000));
         *to = offer->to();
         answers.push_back(offer->encode());
         return true;
      }
      if (request.method() != "PRACK" || !*invite)
         return false;
      answers.push_back(sip::Helper::makeResponse(request, 200)->encode());
      auto ok = sip::Helper::makeResponse(**invite, 200);
      ok->to() = *to;
      answers.push_back(ok->encode());
      return true;
   };
   CallRig rig(options);
   test::UdpPhone phone;

   const std::string callId = "prack-answer-lan";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "p1", 1, "")));
   auto offer = phoneResponse(phone, 183, "INVITE");
   ASSERT_TRUE(offer);
   const auto* offered = offer->getSdp();
   ASSERT_TRUE(offered);
   EXPECT_EQ(offered->session().connection->address, "127.0.0.1");
   EXPECT_TRUE(isBridgePort(offered->session().media.at(0).port));

   const std::string toTag = offer->to().param("tag");
   const std::string answer = test::sdp("127.0.0.1", 30000);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "PRACK", callId, "p2", 2, toTag, answer,
                                                      "RAck: 1 1 INVITE\r\n")));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("PRACK", 3s));
   EXPECT_EQ(rig.pbxSip.request("PRACK")->body(), answer);
   ASSERT_TRUE(phoneResponse(phone, 200, "INVITE"));

   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "p3", 1, toTag)));
   EXPECT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));
   EXPECT_FALSE(rig.log.has("Current Offer/Answer state is"));
}

// The mirror: the PBX calls without SDP, the phone offers in a reliable 183
// and the far side answers in its PRACK, which must reach the phone with the
// bridge's media address; then the PBX's ACK reaches the phone.
TEST(CallOfferEndToEnd, FarSideAnswersInItsPrack)
{
   CallRig rig;
   test::UdpPhone phone;
   const std::string callId = "prack-answer-pbx";
   auto pbxRequest = [&](const std::string& method, const std::string& branch, unsigned cseq,
                         const std::string& toTag, const std::string& body, const std::string& extra) {
      return pbxCallRequest(phone, callId, method, branch, cseq, toTag, body, extra);
   };

   ASSERT_TRUE(rig.pbxSip.send(*pbxRequest("INVITE", "pbxinv", 1, "", "", "Supported: 100rel\r\n")));
   auto invite = receiveStarting(phone, "INVITE ");
   ASSERT_TRUE(invite);
   auto offer = reliable183(*invite, test::sdp("127.0.0.1", 30000));
   const std::string toTag = offer->to().param("tag");
   ASSERT_TRUE(phone.sendTo(rig.sipPort, offer->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(183, "INVITE", 3s));

   ASSERT_TRUE(rig.pbxSip.send(*pbxRequest("PRACK", "pbxprack", 2, toTag, test::sdp("10.9.9.9", 40000),
                                           "RAck: 1 1 INVITE\r\n")));
   auto prack = receiveStarting(phone, "PRACK ");
   ASSERT_TRUE(prack);
   const auto* answer = prack->getSdp();
   ASSERT_TRUE(answer);
   EXPECT_EQ(answer->session().connection->address, "127.0.0.1");
   EXPECT_TRUE(isBridgePort(answer->session().media.at(0).port));

   ASSERT_TRUE(phone.sendTo(rig.sipPort, sip::Helper::makeResponse(*prack, 200)->encode()));
   auto ok = sip::Helper::makeResponse(*invite, 200);
   ok->to() = offer->to();
   ASSERT_TRUE(phone.sendTo(rig.sipPort, ok->encode()));
   ASSERT_TRUE(rig.pbxSip.waitForResponse(200, "INVITE", 3s));

   ASSERT_TRUE(rig.pbxSip.send(*pbxRequest("ACK", "pbxack", 1, toTag, "", "")));
   EXPECT_TRUE(receiveStarting(phone, "ACK "));
   EXPECT_FALSE(rig.log.has("Current Offer/Answer state is"));
}

// The far side forks the phone's call: two early dialogs each answer in a
// reliable 183 with a far end of their own, the phone acknowledges both,
// and the first answers the call with a 200 without SDP (its answer went in
// its 183). The phone keeps that dialog's answer, and the media follows it.
TEST(CallOfferEndToEnd, ForkedCallKeepsTheMediaOfTheAnsweringDialog)
{
   struct Forks
   {
      std::mutex mutex;
      std::unique_ptr<sip::SipMessage> invite;
      int pracks = 0;
   };
   auto far = std::make_shared<Forks>();
   pbx::PbxSip::Options options;
   options.answer = [far](const sip::SipMessage& request, std::vector<std::string>& answers) {
      std::lock_guard<std::mutex> lock(far->mutex);
      if (request.method() == "INVITE")
      {
         far->invite = std::make_unique<sip::SipMessage>(request);
         auto a = reliable183(request, test::sdp("127.0.0.2", pbx::kMediaPort));
         a->to().setParam("tag", "forkA");
         auto b = reliable183(request, test::sdp("127.0.0.3", pbx::kMediaPort + 20));
         b->to().setParam("tag", "forkB");
         answers.push_back(a->encode());
         answers.push_back(b->encode());
         return true;
      }
      if (request.method() != "PRACK" || !far->invite)
         return false;
      answers.push_back(sip::Helper::makeResponse(request, 200)->encode());
      if (++far->pracks == 2)
      {
         auto ok = sip::Helper::makeResponse(*far->invite, 200);
         ok->to().setParam("tag", "forkA");
         answers.push_back(ok->encode());
      }
      return true;
   };
   CallRig rig(options);
   test::UdpPhone phone;
   test::UdpPeer media;
   ASSERT_TRUE(media.bound());

   const std::string callId = "forked-early";
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "INVITE", callId, "f1", 1, "",
                                                      test::sdp("127.0.0.1", media.port()),
                                                      "Supported: 100rel\r\n")));
   unsigned bridgePort = 0;
   for (unsigned cseq = 2; cseq <= 3; ++cseq)
   {
      auto early = phoneResponse(phone, 183, "INVITE");
      ASSERT_TRUE(early);
      expectBridgeMedia(*early);
      if (bridgePort == 0)
         bridgePort = early->getSdp()->session().media.at(0).port;
      ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "PRACK", callId, "f" + std::to_string(cseq), cseq,
                                                         early->to().param("tag"), {}, "RAck: 1 1 INVITE\r\n")));
   }
   auto ok = phoneResponse(phone, 200, "INVITE");
   ASSERT_TRUE(ok);
   EXPECT_EQ(ok->to().param("tag"), "forkA");
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "f9", 1, "forkA")));
   ASSERT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));

   std::string rtp(40, '\x44');
   rtp[0] = '\x80';
   expectMediaBothWays(rig, media, bridgePort, pbx::kMediaPort, rtp);
}

// The far side answers the call and the phone's early UPDATE back to back,
// before the phone's ACK: the INVITE's 200 is the one repeated until the
// ACK comes, and the UPDATE's 200 reaches the phone once.
TEST(CallOfferEndToEnd, InviteOkIsRepeatedPastAnEarlyUpdatesOk)
{
   auto far = std::make_shared<EarlyAnsweringPbx>();
   CallRig rig(EarlyAnsweringPbx::options(far, [far](const sip::SipMessage& update, std::vector<std::string>& answers) {
      answers.push_back(far->inviteOk());
      auto ok = sip::Helper::makeResponse(update, 200);
      setSdp(*ok, test::sdp("127.0.0.2", pbx::kMediaPort + 2));
      answers.push_back(ok->encode());
   }));
   test::UdpPhone phone;
   const std::string callId = "early-update-ok-before-ack";
   const std::string toTag = callAnsweredEarly(rig, phone, callId);
   ASSERT_FALSE(toTag.empty());
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "UPDATE", callId, "i3", 3, toTag,
                                                      test::sdp("127.0.0.1", 30100))));

   // The INVITE's 200 and its first two repetitions; no ACK yet.
   int inviteOks = 0;
   int updateOks = 0;
   const auto deadline = std::chrono::steady_clock::now() + 5s;
   while (inviteOks < 3 && std::chrono::steady_clock::now() < deadline)
   {
      auto m = sip::SipMessage::make(phone.receive(100ms), true);
      if (m && m->isResponse() && m->statusCode() == 200)
      {
         inviteOks += m->cseq().method == "INVITE";
         updateOks += m->cseq().method == "UPDATE";
      }
   }
   EXPECT_EQ(inviteOks, 3);
   EXPECT_EQ(updateOks, 1);
   ASSERT_TRUE(phone.sendTo(rig.sipPort, phoneRequest(phone, "ACK", callId, "i4", 1, toTag)));
   EXPECT_TRUE(rig.pbxSip.waitForRequest("ACK", 3s));
}
}
}
