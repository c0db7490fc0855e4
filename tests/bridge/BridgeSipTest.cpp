/*
 * Tests of the bridge's SIP handling in both directions. LAN requests come from SIPp runs or
 * UdpPhone sockets on the bridge's local port, and the bridge either answers them itself or
 * rewrites them and sends them over the tunnel. PbxSip reads the PbxPeer's frames, records what
 * the PBX receives and answers it. Requests from the PBX go in as tunnel frames and are checked as
 * the phone receives them, while some rewrites are called directly, prepareRemoteRequest through
 * onLoop on the bridge's own loop. Tests that must outlast SIP timers advance the clock by hand
 * and check that each PBX ping is answered, so the tunnel stays up. Logging tests check that
 * tunnel bytes are quoted and escaped and that junk repeated by RepeatedLine is counted.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "bridge/Bridge.h"
#include "bridge/CallRegistry.h"
#include "bridge/CallSession.h"
#include "bridge/UdpMulticast.h"
#include "runtime/Clock.h"
#include "runtime/Tools.h"
#include "sip/Helper.h"
#include "sip/SipMessage.h"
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
using test::BridgeLogCapture;

// Each line gets CRLF, then Content-Length is worked out from the body, a blank line ends the
// headers and the body follows. An empty body gives "Content-Length: 0" and the text ends at the
// blank line.
std::string sipText(std::initializer_list<std::string> lines, const std::string& body = "")
{
   std::string text;
   for (const auto& line : lines)
      text += line + "\r\n";
   text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
   return text;
}

// Text that does not parse fails the current test but still returns the null pointer, so callers
// ASSERT on the result before using it.
std::unique_ptr<sip::SipMessage> parse(const std::string& text)
{
   auto message = sip::SipMessage::make(text, true);
   EXPECT_NE(message, nullptr) << text;
   return message;
}

// A well-formed SDP offer, used wherever a request needs a body the bridge accepts.
const std::string kPhoneSdp = "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 30000 RTP/AVP 0\r\n";

// A phone's UPDATE with SDP whose Call-ID (also its branch) no call knows.
std::string phoneUpdate(const test::UdpPhone& phone, const std::string& callId)
{
   // The To tag makes this an in-dialog request for a dialog the bridge has never seen.
   return sipText({"UPDATE sip:200@127.0.0.2 SIP/2.0",
                   "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port()) + ";branch=z9hG4bK-" + callId,
                   "Max-Forwards: 70", "From: <sip:100@127.0.0.1>;tag=ph", "To: <sip:200@127.0.0.2>;tag=pbx",
                   "Call-ID: " + callId, "CSeq: 5 UPDATE", "Content-Type: application/sdp"},
                  kPhoneSdp);
}

// A bridge on its own LAN port; its tunnel goes to `tunnelPort`.
std::string keys(std::uint16_t tunnelPort, std::uint16_t sipPort, const std::string& extra)
{
   return "Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(tunnelPort) +
          "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(sipPort) + "\nSecurityMode=0\n" + extra;
}

// The PBX SIP address as the bridge is told it. Connected uses it by default, and an empty extra
// means the bridge has no PBX address at all.
const std::string kPbx = "PbxSipIP=127.0.0.2\nPbxSipPort=5060\n";

// A started bridge whose tunnel is connected to a PBX peer with a SIP side.
struct Connected
{
   // Members are initialised in declaration order, so peer is built before pbxSip and h use it.
   // Moving peer below them would hand them an unbuilt peer.
   explicit Connected(const std::string& extra = kPbx, pbx::PbxSip::Options options = {})
      : sipPort(test::freeLoopbackPort()),
        pbxSip(peer, options),
        h(keys(peer.port(), sipPort, extra), "ReconnectInterval=1")
   {
      EXPECT_TRUE(h.start());
      EXPECT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
      // The bridge may see its connection before the peer has taken it.
      EXPECT_TRUE(peer.waitForConnections(1, 5s));
   }
   // The bridge's LAN address as host:port, for Request-URIs aimed at the bridge itself.
   std::string myUri() const { return "127.0.0.1:" + std::to_string(sipPort); }

   pbx::PbxPeer peer;
   std::uint16_t sipPort;
   pbx::PbxSip pbxSip;
   BridgeHarness h;
};

// --- LAN requests the bridge answers itself, as a phone sees them ---------

TEST(BridgeLanSip, RefusalsAsSippSeesThem)
{
   // Broken SDP is refused with 600 before the bridge looks at the tunnel. That row's tunnel is
   // down, yet the answer is 600, not 503.
   const std::string badSdp = "v=0\r\no=broken\r\nm=audio\r\n";
   // When tunnel is false, the tunnel points at a free port where nothing listens. stopping marks
   // the host as stopping, and warning means a 399 Warning about the missing PBX address is
   // expected.
   const struct
   {
      const char* name;
      bool tunnel;
      bool stopping;
      std::string extra;
      std::string method;
      std::string maxForwards;
      std::string body;
      int code;
      std::string reason;
      bool warning;
   } rows[] = {
      {"malformed SDP", false, false, kPbx, "INVITE", "70", badSdp, 600, "Busy Everywhere", false},
      {"INVITE, tunnel down", false, false, kPbx, "INVITE", "70", kPhoneSdp, 503, "Tunnel is not connected", false},
      {"no PBX address", false, false, "", "OPTIONS", "70", "", 503, "Service Unavailable", true},
      {"no PBX address, tunnel up", true, false, "", "REGISTER", "70", "", 503, "Service Unavailable", true},
      {"OPTIONS, tunnel down", false, false, kPbx, "OPTIONS", "70", "", 503,
       "Tunnel is not connected or invalid request", false},
      {"INVITE while stopping", true, true, kPbx, "INVITE", "70", kPhoneSdp, 480, "Tunnel is shutting down", false},
      {"no hops left", true, false, kPbx, "OPTIONS", "0", "", 483, "Too Many Hops", false},
      {"INVITE, no hops left", true, false, kPbx, "INVITE", "0", kPhoneSdp, 483, "Too Many Hops", false},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      pbx::PbxPeer peer;
      pbx::PbxSip pbxSip(peer);
      const std::uint16_t sipPort = test::freeLoopbackPort();
      const std::uint16_t tunnelPort = row.tunnel ? peer.port() : test::freeLoopbackPort();
      // With ReconnectInterval=1000, an unreachable tunnel stays down for the whole SIPp run.
      BridgeHarness h(keys(tunnelPort, sipPort, row.extra), "ReconnectInterval=1000");
      ASSERT_TRUE(h.start());
      if (row.tunnel)
      {
         ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
      }
      if (row.stopping)
         h.host.stopped = true;

      // The scenario's placeholders are filled in for each row. An ACK section is included only
      // for INVITE, since a final response to an INVITE expects one.
      std::string scenario = test::sippScenario(
         "bridge_expect_response.xml",
         {{"METHOD", row.method},
          {"CODE", std::to_string(row.code)},
          {"MAXFWD", row.maxForwards},
          {"CTYPE", row.body.empty() ? "" : "Content-Type: application/sdp"},
          {"BODY", row.body},
          {"ACK", row.method == "INVITE" ? test::sippScenario("bridge_ack.inc") : ""}});
      test::SippRun run = test::runSipp(scenario, sipPort, test::freeLoopbackPort());
      EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;

      // The trace holds what SIPp received, and the response starting with the row's status is
      // taken from it.
      std::string answer = test::sippReceivedStarting(run.trace, "SIP/2.0 " + std::to_string(row.code));
      ASSERT_FALSE(answer.empty()) << run.trace;
      auto response = parse(answer);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->reason(), row.reason);
      if (row.warning)
      {
         ASSERT_EQ(response->warnings().size(), 1u);
         EXPECT_NE(response->warnings()[0].find("399 "), std::string::npos);
         EXPECT_NE(response->warnings()[0].find("\"SIP PBX address is not configured here\""), std::string::npos);
      }
      else
         EXPECT_TRUE(response->warnings().empty());
      // Nothing the bridge refused reached the PBX.
      EXPECT_TRUE(pbxSip.received().empty());
   }
}

// LocalSipTransport=1 makes the bridge's LAN side take TCP. SIPp's "-t t1" sends over TCP, and its
// trace confirms that a TCP message came back. The tunnel is down, so the answer is 503.
TEST(BridgeLanSip, TcpTransportWhenConfigured)
{
   const std::uint16_t sipPort = test::freeLoopbackPort();
   BridgeHarness h(keys(test::freeLoopbackPort(), sipPort, "LocalSipTransport=1\n"), "ReconnectInterval=1000");
   ASSERT_TRUE(h.start());
   std::string scenario = test::sippScenario("bridge_expect_response.xml",
                                             {{"METHOD", "OPTIONS"},
                                              {"CODE", "503"},
                                              {"MAXFWD", "70"},
                                              {"CTYPE", ""},
                                              {"BODY", ""},
                                              {"ACK", ""}});
   test::SippRun run = test::runSipp(scenario, sipPort, test::freeLoopbackPort(), 15, {"-t", "t1"});
   EXPECT_EQ(run.exitCode, 0) << run.screen << run.trace;
   EXPECT_NE(run.trace.find("TCP message received"), std::string::npos) << run.trace;
}

// Responses from phones are forwarded or dropped, never answered.
TEST(BridgeLanSip, ResponsesAreNeverAnswered)
{
   // The first response's SDP has an address octet above 255 and is logged as malformed. The
   // second one is clean but dropped, because the tunnel never connects. Neither may bring
   // anything back to the phone.
   BridgeLogCapture log;
   pbx::PbxPeer peer;
   pbx::PbxSip pbxSip(peer);
   const std::uint16_t sipPort = test::freeLoopbackPort();
   BridgeHarness h(keys(test::freeLoopbackPort(), sipPort, kPbx), "ReconnectInterval=1000");
   ASSERT_TRUE(h.start());
   test::UdpPhone phone;
   // The top Via names the bridge's own LAN port, as it would on a response to a request the
   // bridge sent.
   const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sipPort) + ";branch=z9hG4bK-r1";
   const std::string dialog = "From: <sip:200@127.0.0.2>;tag=p\r\nTo: <sip:100@127.0.0.1>;tag=q\r\nCall-ID: r1";

   ASSERT_TRUE(phone.sendTo(sipPort, sipText({"SIP/2.0 200 OK", via, dialog, "CSeq: 1 INVITE",
                                              "Content-Type: application/sdp"},
                                             "v=0\r\nc=IN IP4 300.1.1.1\r\n")));
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return log.has("Malformed SDP: "); }, 3s));
   // Tunnel down: a good response is dropped with a line saying why.
   ASSERT_TRUE(phone.sendTo(sipPort, sipText({"SIP/2.0 200 OK", via, dialog, "CSeq: 2 INVITE"})));
   ASSERT_TRUE(BridgeHarness::waitFor(
      [&] { return log.has("Tunnel is not connected! SIP message is not sent: "); }, 3s));
   EXPECT_TRUE(phone.receive(300ms).empty());
}

// --- answers and calls that stay on the LAN side ----------------------------

// The bridge ends an established call itself; whatever the phone makes of
// the bridge's BYE, or the stack's 408 when the phone is gone, concerns no
// one behind the tunnel.
TEST(BridgeLanSip, AnswersToTheBridgesOwnByeStayOnTheLan)
{
   const struct
   {
      const char* name;
      int phoneAnswers;   // 0: none
   } rows[] = {{"the phone no longer knows the call", 481}, {"the phone agrees", 200}, {"the phone is gone", 0}};
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      // Driven by hand, so that the BYE's transaction times out in moments.
      clock::FakeSteadyClock clock;
      BridgeLogCapture log;
      Connected c;
      test::UdpPhone phone;
      const std::string callId = "own-bye-" + std::to_string(row.phoneAnswers);
      ASSERT_TRUE(phone.sendTo(c.sipPort, phoneInvite(phone, callId, kPhoneSdp)));
      auto ok = receiveStarting(phone, "SIP/2.0 200");
      ASSERT_TRUE(ok);
      // The ACK's To comes from the 200, so it carries the tag the answer set.
      ASSERT_TRUE(phone.sendTo(c.sipPort, sipText({"ACK sip:200@127.0.0.2 SIP/2.0",
                                                   "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port()) +
                                                      ";branch=z9hG4bK-ack-" + callId,
                                                   "Max-Forwards: 70", "From: <sip:100@127.0.0.1>;tag=ph",
                                                   "To: " + ok->to().encode(), "Call-ID: " + callId,
                                                   "CSeq: 1 ACK"})));
      // The ACK reaching the PBX shows that the call is established before the bridge ends it.
      ASSERT_TRUE(c.pbxSip.waitForRequest("ACK", 3s));

      // terminateAllCalls runs through onLoop, on the bridge's own loop rather than the test
      // thread.
      c.h.onLoop([&] { c.h.bridge().terminateAllCalls(); });
      auto bye = receiveStarting(phone, "BYE ");
      ASSERT_TRUE(bye);
      int code = row.phoneAnswers;
      if (code != 0)
         ASSERT_TRUE(phone.sendTo(c.sipPort, sip::Helper::makeResponse(*bye, code)->encode()));
      else
      {
         // With no answer from the phone, the stack's own 408 is what the bridge sees. Twelve
         // steps of 3 s make 36 s of clock time.
         code = 408;
         // Past 64*T1 in steps that keep the tunnel's inactivity timer from
         // firing: the PBX pings in each one and waits for a pass of the
         // bridge's main loop after it, which reads the ping at the latest.
         for (int step = 0; step < 12; ++step)
         {
            clock.advance(3 * clock::kNanosPerSecond);
            ASSERT_TRUE(c.peer.pingAnswered());
         }
      }
      // Whatever the code, the bridge logs that it kept the answer, stays connected and sends no
      // BYE response to the PBX.
      const std::string kept = "Answer to the bridge's own request stays on the LAN: SipResp: " + std::to_string(code);
      EXPECT_TRUE(BridgeHarness::waitFor([&] { return log.has(kept); }, 5s));
      EXPECT_TRUE(c.h.bridge().connected());
      EXPECT_FALSE(c.pbxSip.response(code, "BYE"));
   }
}

// Calls that the PBX can never answer end when that becomes known, instead
// of waiting a day for the expiry sweep.
TEST(BridgeLanSip, CallsThePbxNeverAnswersEnd)
{
   {
      SCOPED_TRACE("an UPDATE with a new Call-ID while the tunnel is down");
      BridgeLogCapture log;
      const std::uint16_t sipPort = test::freeLoopbackPort();
      BridgeHarness h(keys(test::freeLoopbackPort(), sipPort, kPbx), "ReconnectInterval=1000");
      ASSERT_TRUE(h.start());
      // activeCalls is a static count, so it is compared with its value before the UPDATE rather
      // than with zero.
      const std::uint32_t before = CallSession::activeCalls();
      test::UdpPhone phone;
      ASSERT_TRUE(phone.sendTo(sipPort, phoneUpdate(phone, "upd1")));
      auto refusal = parse(phone.receive(3s));
      ASSERT_TRUE(refusal);
      // With the tunnel down the UPDATE is refused 503, and the session it opened is removed at
      // once with the reason "Failed UPDATE".
      EXPECT_EQ(refusal->statusCode(), 503);
      EXPECT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().calls().size() == 0; }, 3s));
      EXPECT_EQ(CallSession::activeCalls(), before);
      EXPECT_TRUE(log.has("upd1 Call session ended: Failed UPDATE"));
   }
   {
      SCOPED_TRACE("an INVITE that the PBX rings but never answers");
      clock::FakeSteadyClock clock;
      BridgeLogCapture log;
      pbx::PbxSip::Options ringing;
      // The PBX answers this INVITE only with 180, never with a final response.
      ringing.ringOnly = true;
      Connected c(kPbx, ringing);
      test::UdpPhone phone;
      ASSERT_TRUE(phone.sendTo(c.sipPort, phoneInvite(phone, "silent1", kPhoneSdp)));
      ASSERT_TRUE(receiveStarting(phone, "SIP/2.0 180"));
      EXPECT_EQ(c.h.bridge().calls().size(), 1u);

      // The stack forgets the unanswered transaction after some minutes;
      // the tunnel may drop meanwhile, which ends no call that the PBX has
      // responded to.
      clock.advance(10 * 60 * clock::kNanosPerSecond);
      // Ten minutes of clock time later the session is gone, logged as "Unanswered INVITE".
      EXPECT_TRUE(BridgeHarness::waitFor([&] { return c.h.bridge().calls().size() == 0; }, 5s));
      EXPECT_TRUE(log.has("silent1 Call session ended: Unanswered INVITE"));
   }
   {
      SCOPED_TRACE("an UPDATE with a new Call-ID that the PBX never answers");
      clock::FakeSteadyClock clock;
      BridgeLogCapture log;
      pbx::PbxSip::Options silent;
      // The answer callback picks out UPDATE, the request this block's PBX never answers.
      silent.answer = [](const sip::SipMessage& request, std::vector<std::string>&) {
         return request.method() == "UPDATE";
      };
      Connected c(kPbx, silent);
      test::UdpPhone phone;
      ASSERT_TRUE(phone.sendTo(c.sipPort, phoneUpdate(phone, "upd2")));
      ASSERT_TRUE(c.pbxSip.waitForRequest("UPDATE", 5s));
      // One session exists while the UPDATE waits on the PBX.
      EXPECT_EQ(c.h.bridge().calls().size(), 1u);

      // Once the phone has given up on it, the call it made is gone, not
      // kept until the day's sweep.
      clock.advance(60 * clock::kNanosPerSecond);
      EXPECT_TRUE(BridgeHarness::waitFor([&] { return c.h.bridge().calls().size() == 0; }, 5s));
      EXPECT_TRUE(log.has("upd2 Call session ended: Unanswered UPDATE"));
   }
}

// An offer in a phone's PRACK that the PBX never answers is withdrawn once
// the phone has given up on it, as an UPDATE's is: the call's next offer
// is relayed instead of being refused 491 for good.
TEST(BridgeLanSip, AnOfferInAPrackThePbxNeverAnswersIsWithdrawn)
{
   clock::FakeSteadyClock clock;
   BridgeLogCapture log;
   pbx::PbxSip::Options silent;
   // PRACK is the request this PBX never answers.
   silent.answer = [](const sip::SipMessage& request, std::vector<std::string>&) {
      return request.method() == "PRACK";
   };
   Connected c(kPbx, silent);
   test::UdpPhone phone;
   const std::string callId = "prack-lost";
   // A shared branch prefix, to which each request below appends its own suffix.
   const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port()) + ";branch=z9hG4bK-";
   ASSERT_TRUE(phone.sendTo(c.sipPort, phoneInvite(phone, callId, kPhoneSdp)));
   auto ok = receiveStarting(phone, "SIP/2.0 200");
   ASSERT_TRUE(ok);
   // Dialog headers for every in-dialog request below, with the To tag taken from the 200.
   const std::string dialog = "From: <sip:100@127.0.0.1>;tag=ph\r\nTo: " + ok->to().encode() + "\r\nCall-ID: " + callId;
   ASSERT_TRUE(phone.sendTo(c.sipPort, sipText({"ACK sip:200@127.0.0.2 SIP/2.0", via + "ack", "Max-Forwards: 70",
                                                dialog, "CSeq: 1 ACK"})));
   ASSERT_TRUE(c.pbxSip.waitForRequest("ACK", 3s));
   // The PRACK carries an SDP offer that the PBX will never answer.
   ASSERT_TRUE(phone.sendTo(c.sipPort, sipText({"PRACK sip:200@127.0.0.2 SIP/2.0", via + "prack", "Max-Forwards: 70",
                                                dialog, "CSeq: 2 PRACK", "RAck: 1 1 INVITE",
                                                "Content-Type: application/sdp"},
                                               kPhoneSdp)));
   ASSERT_TRUE(c.pbxSip.waitForRequest("PRACK", 3s));

   // Past 64*T1, in steps that keep the tunnel up.
   for (int step = 0; step < 12; ++step)
   {
      clock.advance(3 * clock::kNanosPerSecond);
      ASSERT_TRUE(c.peer.pingAnswered());
   }
   // Once the PRACK transaction times out, the bridge logs that it ended without a final response.
   EXPECT_TRUE(BridgeHarness::waitFor(
      [&] { return log.has(callId + " PRACK transaction ended without a final response"); }, 5s));

   // A new offer in the same dialog must now reach the PBX instead of being refused while an offer
   // is still pending.
   ASSERT_TRUE(phone.sendTo(c.sipPort, sipText({"UPDATE sip:200@127.0.0.2 SIP/2.0", via + "upd", "Max-Forwards: 70",
                                                dialog, "CSeq: 3 UPDATE", "Content-Type: application/sdp"},
                                               kPhoneSdp)));
   EXPECT_TRUE(c.pbxSip.waitForRequest("UPDATE", 3s));
   EXPECT_FALSE(log.has("SDP negotiation in progress"));
   EXPECT_EQ(c.h.bridge().calls().size(), 1u);
}

// A message that the library's validation refuses reaches the bridge, which
// logs it and abandons its transaction; nothing goes anywhere.
TEST(BridgeLanSip, MalformedMessagesAreDiscardedByTheBridge)
{
   // Captured from debug level, where the abandonServerTransaction lines appear.
   BridgeLogCapture log(zuvt::log::kDebug);
   Connected c;
   // One phone for each row: a source's repeated discards are only counted.
   std::vector<std::unique_ptr<test::UdpPhone>> phones;
   for (int i = 0; i < 3; ++i)
      phones.push_back(std::make_unique<test::UdpPhone>());
   test::UdpPhone& phone = *phones[0];
   const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port()) + ";branch=z9hG4bK-";
   // No Call-ID here: each row adds its own, or leaves it out.
   const std::string dialog = "From: <sip:100@127.0.0.1>;tag=a\r\nTo: <sip:200@127.0.0.1>";
   // Each row breaks one rule the library checks: the CSeq method differs from the request's, a
   // request has no Call-ID, or a response has no From. tid is the end of the transaction id named
   // in the abandon line, taken from the row's branch.
   const struct
   {
      const char* name;
      std::string text;
      std::string tid;
   } rows[] = {
      {"method differs from CSeq",
       sipText({"INVITE sip:200@" + c.myUri() + " SIP/2.0", via + "bad1", dialog, "Call-ID: bad1",
                "CSeq: 1 OPTIONS", "Max-Forwards: 70"}),
       "-bad1"},
      {"request without Call-ID",
       sipText({"OPTIONS sip:200@" + c.myUri() + " SIP/2.0", via + "bad2", dialog, "CSeq: 1 OPTIONS"}), "-bad2"},
      {"response without From",
       sipText({"SIP/2.0 180 Ringing", via + "bad3", "To: <sip:200@127.0.0.1>;tag=b", "Call-ID: bad3",
                "CSeq: 1 INVITE"}),
       "-bad3"},
   };
   for (std::size_t i = 0; i < std::size(rows); ++i)
   {
      const auto& row = rows[i];
      SCOPED_TRACE(row.name);
      // Each row's own discard line, not the first row's.
      log.clear();
      ASSERT_TRUE(phones[i]->sendTo(c.sipPort, row.text));
      ASSERT_TRUE(BridgeHarness::waitFor([&] { return log.has("abandonServerTransaction " + row.tid); }, 3s));
      // The discard itself is logged at level 4.
      EXPECT_EQ(log.levelOf("Discarding malformed SIP message "), 4);
   }
   // After all rows, none of the three phones got an answer, and the PBX got nothing.
   for (auto& p : phones)
      EXPECT_TRUE(p->receive(300ms).empty());
   EXPECT_TRUE(c.pbxSip.received().empty());
}

// --- LAN requests rewritten for the PBX ------------------------------------

TEST(BridgeLanSip, RequestRewrites)
{
   // processLocalRequest and processLocalResponse are called directly on parsed messages. Each
   // must return true, and each changes the message in place.
   Connected c;
   Bridge& b = c.h.bridge();
   const std::string me = c.myUri();
   const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:7000;branch=z9hG4bK-phone1";
   const std::string common = "Call-ID: rw1\r\nContact: <sip:100@127.0.0.1:7000>";
   {
      SCOPED_TRACE("REGISTER to the bridge's own address");
      auto m = parse(sipText({"REGISTER sip:" + me + " SIP/2.0", via, "From: <sip:100@" + me + ">;tag=1",
                              "To: <sip:100@" + me + ">", "CSeq: 1 REGISTER", "Max-Forwards: 70", common}));
      // The Request-URI becomes the PBX's host:port, and From and To at the bridge move to the
      // PBX. Max-Forwards drops from 70 to 69, no Via is added, and one Record-Route naming the
      // bridge with its tnlid is put in.
      ASSERT_TRUE(b.processLocalRequest(*m));
      EXPECT_EQ(m->requestUri().encode(), "sip:127.0.0.2:5060");
      EXPECT_EQ(m->from().uri().encode(), "sip:100@127.0.0.2:5060");
      EXPECT_EQ(m->to().uri().encode(), "sip:100@127.0.0.2:5060");
      EXPECT_EQ(m->maxForwards(), 69u);
      EXPECT_EQ(m->vias().size(), 1u);
      ASSERT_EQ(m->recordRoutes().size(), 1u);
      EXPECT_EQ(m->recordRoutes()[0].encode(),
                "<sip:VIDARO@" + me + ";user=proxy;tnlid=" + b.hostUniqueId() + ">");
   }
   {
      SCOPED_TRACE("from a strict router, without Max-Forwards");
      // The Request-URI is the bridge's own entry and the Route holds the real target, as a strict
      // router sends it.
      auto m = parse(sipText({"OPTIONS sip:VIDARO@" + me + " SIP/2.0", via, "Route: <sip:200@10.1.1.1:5070>",
                              "From: <sip:100@10.1.1.1>;tag=1", "To: <sip:200@10.1.1.1>", "CSeq: 1 OPTIONS",
                              common}));
      ASSERT_TRUE(b.processLocalRequest(*m));
      // The real target went to the Request-URI and then to the PBX.
      EXPECT_EQ(m->requestUri().encode(), "sip:200@127.0.0.2:5060");
      EXPECT_FALSE(m->exists(sip::Header::Route));
      // No Max-Forwards came in, and none is added.
      EXPECT_FALSE(m->exists(sip::Header::MaxForwards));
      // From names a host other than the bridge, so it is left alone.
      EXPECT_EQ(m->from().uri().encode(), "sip:100@10.1.1.1");
   }
   {
      SCOPED_TRACE("loose route through the bridge, REFER to the bridge");
      // The top Route is the bridge's with lr, so it is removed and the next hop stays.
      auto m = parse(sipText({"REFER sip:200@127.0.0.2 SIP/2.0", via,
                              "Route: <sip:VIDARO@" + me + ";lr>, <sip:next@10.2.2.2;lr>",
                              "From: <sip:100@10.1.1.1>;tag=1", "To: <sip:200@10.1.1.1>;tag=2", "CSeq: 3 REFER",
                              "Refer-To: <sip:300@" + me + ">", "Max-Forwards: 1", common}));
      ASSERT_TRUE(b.processLocalRequest(*m));
      // The Request-URI already names the PBX without a port and is kept. The Refer-To aimed at
      // the bridge is rewritten to the PBX.
      EXPECT_EQ(m->requestUri().encode(), "sip:200@127.0.0.2");
      ASSERT_EQ(m->routes().size(), 1u);
      EXPECT_EQ(m->routes()[0].uri().host(), "10.2.2.2");
      EXPECT_EQ(m->referTo().uri().encode(), "sip:300@127.0.0.2:5060");
      // Max-Forwards 1 goes out as 0, while the refusal rows show that a request arriving with 0
      // gets 483.
      EXPECT_EQ(m->maxForwards(), 0u);
   }
   {
      SCOPED_TRACE("response: the bridge's Record-Route entry leaves, the Vias stay");
      auto m = parse(sipText({"SIP/2.0 200 OK", via, "Via: SIP/2.0/UDP 10.9.9.9;branch=z9hG4bK-x",
                              "Record-Route: <sip:VIDARO@" + me + ";user=proxy>, <sip:p@10.2.2.2;lr>",
                              "From: <sip:100@10.1.1.1>;tag=1", "To: <sip:200@10.1.1.1>;tag=2", "CSeq: 1 INVITE",
                              common}));
      // For a response, only the bridge's own Record-Route entry is taken out, and both Vias
      // remain.
      ASSERT_TRUE(b.processLocalResponse(*m));
      ASSERT_EQ(m->recordRoutes().size(), 1u);
      EXPECT_EQ(m->recordRoutes()[0].uri().host(), "10.2.2.2");
      EXPECT_EQ(m->vias().size(), 2u);
   }
}

TEST(BridgeLanSip, AddressTests)
{
   const struct
   {
      const char* pbxPort;   // PbxSipPort
      const char* uri;
      bool pbx;
   } rows[] = {
      {"0", "sip:a@127.0.0.2", true},         {"0", "sip:a@127.0.0.2:5060", false},
      {"5060", "sip:a@127.0.0.2", true},      {"5060", "sip:a@127.0.0.2:5060", true},
      {"5070", "sip:a@127.0.0.2", false},     {"5070", "sip:a@127.0.0.2:5070", true},
      {"5060", "sip:a@127.0.0.20", false},    {"5060", "sip:a@localhost", false},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(std::string(row.pbxPort) + " " + row.uri);
      // A new bridge for each row, never started.
      BridgeHarness h(keys(test::freeLoopbackPort(), test::freeLoopbackPort(),
                           std::string("PbxSipIP=127.0.0.2\nPbxSipPort=") + row.pbxPort),
                      "");
      auto uri = sip::Uri::parse(row.uri);
      ASSERT_TRUE(uri);
      EXPECT_EQ(h.bridge().isPbxAddress(*uri), row.pbx);
   }

   // Without a PBX address nothing is the PBX; the bridge's own address needs
   // its transport.
   const std::uint16_t sipPort = test::freeLoopbackPort();
   BridgeHarness h(keys(test::freeLoopbackPort(), sipPort, ""), "ReconnectInterval=1000");
   EXPECT_FALSE(h.bridge().isPbxAddress(*sip::Uri::parse("sip:a@127.0.0.2")));
   // Before start() no transport is bound, so even the bridge's exact address and port are not its
   // own.
   EXPECT_FALSE(h.bridge().isMyAddress(*sip::Uri::parse("sip:a@127.0.0.1:" + std::to_string(sipPort))));
   ASSERT_TRUE(h.start());
   EXPECT_TRUE(h.bridge().isMyAddress(*sip::Uri::parse("sip:a@127.0.0.1:" + std::to_string(sipPort))));
   EXPECT_FALSE(h.bridge().isMyAddress(*sip::Uri::parse("sip:a@127.0.0.1")));
   EXPECT_FALSE(h.bridge().isMyAddress(*sip::Uri::parse("sip:a@127.0.0.3:" + std::to_string(sipPort))));
}

TEST(BridgeLanSip, Sip0Layout)
{
   auto m = parse(sipText({"OPTIONS sip:a@127.0.0.2 SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-1",
                           "From: <sip:b@127.0.0.1>;tag=1", "To: <sip:a@127.0.0.2>", "Call-ID: l1", "CSeq: 1 OPTIONS"}));
   // A tunnel SIP frame is four zero bytes, the tag Sip0, then the encoded message, in a buffer
   // with room for at least 1024 bytes.
   std::string packet = encodeSipPacket(*m);
   EXPECT_EQ(packet.substr(0, 8), std::string("\0\0\0\0Sip0", 8));
   EXPECT_EQ(packet.substr(8), m->encode());
   EXPECT_GE(packet.capacity(), 1024u);
}

// --- SIP from the PBX toward the LAN ---------------------------------------

TEST(BridgeTunnelSip, RequestsReachThePhoneReadyForTheLan)
{
   Connected c;
   test::UdpPhone phone;
   const std::string phoneUri = "sip:100@127.0.0.1:" + std::to_string(phone.port());
   // The same URI the bridge puts in Record-Route, with user=proxy and its tnlid.
   const std::string route = "<sip:VIDARO@" + c.myUri() + ";user=proxy;tnlid=" + c.h.bridge().hostUniqueId() + ">";
   const std::string pbxVia = "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK-pbxinv1";
   const std::string dialog = "From: <sip:200@127.0.0.2>;tag=p1\r\nTo: <" + phoneUri + ">\r\nCall-ID: tun1";

   // Routed through the bridge's own entry, the INVITE must reach the phone with that Route gone,
   // one hop spent, the bridge's Via above the PBX's and a Record-Route carrying the tnlid.
   ASSERT_TRUE(c.peer.sendSip(sipText({"INVITE " + phoneUri + " SIP/2.0", pbxVia, "Route: " + route,
                                       "Max-Forwards: 70", dialog, "CSeq: 1 INVITE",
                                       "Contact: <sip:200@127.0.0.2>", "Content-Type: application/sdp"},
                                      kPhoneSdp)));
   auto invite = parse(phone.receive(3s));
   ASSERT_TRUE(invite);
   EXPECT_EQ(invite->method(), "INVITE");
   EXPECT_FALSE(invite->exists(sip::Header::Route));
   EXPECT_EQ(invite->maxForwards(), 69u);
   ASSERT_EQ(invite->vias().size(), 2u);
   EXPECT_EQ(invite->vias()[0].sentHost(), "127.0.0.1");
   EXPECT_EQ(invite->vias()[0].sentPort(), c.sipPort);
   EXPECT_EQ(invite->vias()[1].branch().encode(), "z9hG4bK-pbxinv1");
   ASSERT_FALSE(invite->recordRoutes().empty());
   EXPECT_EQ(invite->recordRoutes()[0].uri().param("tnlid"), c.h.bridge().hostUniqueId());

   // A CANCEL carries its INVITE's branch, and the Via the bridge puts on
   // each carries one branch too, so the phone can match them.
   auto pbxInvite = parse(sipText({"INVITE " + phoneUri + " SIP/2.0", pbxVia, "Max-Forwards: 70", dialog,
                                   "CSeq: 1 INVITE"}));
   auto pbxCancel = parse(sipText({"CANCEL " + phoneUri + " SIP/2.0", pbxVia, "Max-Forwards: 70", dialog,
                                   "CSeq: 1 CANCEL"}));
   // Runs on the bridge's loop: the INVITE first, then the CANCEL, both with the PBX's same
   // branch.
   c.h.onLoop([&] {
      c.h.bridge().prepareRemoteRequest(*pbxInvite);
      c.h.bridge().prepareRemoteRequest(*pbxCancel);
   });
   EXPECT_EQ(pbxCancel->vias()[0].branch().encode(), pbxInvite->vias()[0].branch().encode());
   // The bridge's branch keeps the transaction id of the PBX's branch while its text differs.
   EXPECT_EQ(pbxInvite->vias()[0].branch().getTransactionId(), pbxInvite->vias()[1].branch().getTransactionId());
   EXPECT_NE(pbxInvite->vias()[0].branch().encode(), pbxInvite->vias()[1].branch().encode());
   // The INVITE is also forced toward the phone's URI.
   EXPECT_EQ(pbxInvite->getForceTarget().encode(), phoneUri);

   // Only the bridge's own entry as the Request-URI (a strict router's hop)
   // hands the target over from the Route list; a request merely addressed
   // to a user at the bridge keeps its Request-URI and its Route.
   const struct
   {
      std::string requestUri;
      std::string route;
      std::string leavesWith;
      std::size_t routesLeft;
   } targets[] = {
      {"sip:VIDARO@" + c.myUri() + ";user=proxy", "<" + phoneUri + ";lr>", phoneUri + ";lr", 0},
      {"sip:100@" + c.myUri(), "<sip:next@10.2.2.2;lr>", "sip:100@" + c.myUri(), 1},
   };
   for (const auto& row : targets)
   {
      SCOPED_TRACE(row.requestUri);
      auto m = parse(sipText({"MESSAGE " + row.requestUri + " SIP/2.0", pbxVia, "Route: " + row.route,
                              dialog, "CSeq: 3 MESSAGE"}));
      c.h.onLoop([&] { c.h.bridge().prepareRemoteRequest(*m); });
      EXPECT_EQ(m->requestUri().encode(), row.leavesWith);
      EXPECT_EQ(m->routes().size(), row.routesLeft);
   }

   // No Max-Forwards stays none.
   ASSERT_TRUE(c.peer.sendSip(sipText({"MESSAGE " + phoneUri + " SIP/2.0", pbxVia + "m", dialog,
                                       "CSeq: 2 MESSAGE"})));
   std::unique_ptr<sip::SipMessage> message;
   // Up to five reads, stopping at the first message whose method is MESSAGE and skipping anything
   // else the phone gets first.
   for (int i = 0; i < 5 && !(message && message->method() == "MESSAGE"); ++i)
      message = sip::SipMessage::make(phone.receive(3s), true);
   ASSERT_TRUE(message && message->method() == "MESSAGE");
   EXPECT_FALSE(message->exists(sip::Header::MaxForwards));
}

TEST(BridgeTunnelSip, RefusedBackOverTheTunnel)
{
   Connected c;
   test::UdpPhone phone;
   const std::string phoneUri = "sip:100@127.0.0.1:" + std::to_string(phone.port());
   const std::string dialog = "From: <sip:200@127.0.0.2>;tag=p1\r\nTo: <" + phoneUri + ">";

   // No hops left: 483 to the PBX, nothing to the phone.
   ASSERT_TRUE(c.peer.sendSip(sipText({"OPTIONS " + phoneUri + " SIP/2.0",
                                       "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-mf0", "Max-Forwards: 0", dialog,
                                       "Call-ID: mf0", "CSeq: 1 OPTIONS"})));
   ASSERT_TRUE(c.pbxSip.waitForResponse(483, "OPTIONS", 3s));
   auto tooMany = c.pbxSip.response(483, "OPTIONS");
   EXPECT_EQ(tooMany->reason(), "Too Many Hops");
   // The bridge's own Via, filled in for the PBX, sits on the PBX's.
   ASSERT_EQ(tooMany->vias().size(), 2u);
   EXPECT_EQ(tooMany->vias()[0].transport(), "UDP");
   EXPECT_EQ(tooMany->vias()[0].sentHost(), "127.0.0.1");
   EXPECT_EQ(tooMany->vias()[0].sentPort(), c.sipPort);
   // rport carries the bridge's LAN port as its value.
   EXPECT_EQ(tooMany->vias()[0].param("rport"), std::to_string(c.sipPort));
   EXPECT_EQ(tooMany->vias()[1].sentHost(), "10.0.0.9");

   // Stopping: an INVITE is refused with 480, a BYE still goes through.
   c.h.host.stopped = true;
   // With the host stopping, an INVITE is refused 480 while a BYE still reaches the phone.
   ASSERT_TRUE(c.peer.sendSip(sipText({"INVITE " + phoneUri + " SIP/2.0",
                                       "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-stop1", "Max-Forwards: 70",
                                       dialog, "Call-ID: stop1", "CSeq: 1 INVITE"})));
   ASSERT_TRUE(c.pbxSip.waitForResponse(480, "INVITE", 3s));
   EXPECT_EQ(c.pbxSip.response(480, "INVITE")->reason(), "Tunnel is shutting down");
   ASSERT_TRUE(c.peer.sendSip(sipText({"BYE " + phoneUri + " SIP/2.0",
                                       "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-stop2", "Max-Forwards: 70",
                                       dialog, "Call-ID: stop2", "CSeq: 2 BYE"})));
   auto bye = sip::SipMessage::make(phone.receive(3s), true);
   ASSERT_TRUE(bye);
   EXPECT_EQ(bye->method(), "BYE");
   EXPECT_EQ(bye->callId(), "stop2");
}

TEST(BridgeTunnelSip, ResponsesLoseTheTopViaAndGarbageIsLogged)
{
   BridgeLogCapture log;
   Connected c;
   test::UdpPhone phone;
   // The phone asks, the PBX answers; the PBX's own Via is gone on the way
   // back and the phone's is on top.
   ASSERT_TRUE(phone.sendTo(c.sipPort, sipText({"OPTIONS sip:200@" + c.myUri() + " SIP/2.0",
                                                "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port()) +
                                                   ";branch=z9hG4bK-opt1",
                                                "From: <sip:100@127.0.0.1>;tag=a", "To: <sip:200@127.0.0.1>",
                                                "Call-ID: opt1", "CSeq: 1 OPTIONS", "Max-Forwards: 70"})));
   ASSERT_TRUE(c.pbxSip.waitForRequest("OPTIONS", 3s));
   auto atPbx = c.pbxSip.request("OPTIONS");
   // The bridge adds no Via of its own toward the PBX.
   EXPECT_EQ(atPbx->vias().size(), 1u);
   auto ok = sip::SipMessage::make(phone.receive(3s), true);
   ASSERT_TRUE(ok);
   EXPECT_EQ(ok->statusCode(), 200);
   ASSERT_EQ(ok->vias().size(), 1u);
   // The phone's own branch comes back intact.
   EXPECT_EQ(ok->vias()[0].branch().encode(), "z9hG4bK-opt1");

   EXPECT_TRUE(c.h.bridge().connected());
}

// What the PBX sends reaches the log escaped and marked as quoted, so that it
// can neither forge log lines nor send control codes to a terminal; a flood of
// frames that are not SIP is one line with its repeats counted.
TEST(BridgeTunnelSip, BytesFromThePbxCannotForgeLogLines)
{
   BridgeLogCapture log;
   Connected c;
   test::UdpPhone phone;
   // Shaped like a log line, so an unquoted copy at the start of a line would pass for one.
   const std::string forged = "ERR | 20260101-000000.000 | Qel | SBC | 1 | Bridge:1 | zuvt::Bridge::start: forged";
   // The frame starts with Sip0 but is not SIP, and it holds an escape sequence, CRLF, the forged
   // line, then NUL, 0x01 and 0xff.
   const std::string garbage = "Sip0this is not SIP\x1b[2J\r\n" + forged + std::string("\0\x01\xff", 3);
   // The same frame twenty times: one written line and 19 counted repeats for each line it causes.
   for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(c.peer.sendFrame(garbage));
   // A body may hold anything; the message itself is relayed as it is.
   const std::string body = "text\r\n" + forged + "\x1b]0;title\x07\r\n";
   const std::string phoneUri = "sip:100@127.0.0.1:" + std::to_string(phone.port());
   ASSERT_TRUE(c.peer.sendSip(sipText({"MESSAGE " + phoneUri + " SIP/2.0", "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-fg1",
                                       "From: <sip:200@127.0.0.2>;tag=p1", "To: <" + phoneUri + ">",
                                       "Call-ID: fg1\x1b[31m", "CSeq: 1 MESSAGE", "Content-Type: text/plain"},
                                      body)));
   auto message = sip::SipMessage::make(phone.receive(3s), true);
   ASSERT_TRUE(message);
   // The body reaches the phone byte for byte, and only the log escapes it.
   EXPECT_EQ(message->body(), body);

   EXPECT_EQ(log.count("Couldn't build SIP message from tunnel's packet:"), 1);
   EXPECT_EQ(log.levelOf("Couldn't build SIP message"), 3);
   // Each line of the frame gets kQuotedLine in front, CRLF splits the lines, and control bytes
   // and 0xff appear as \xNN escapes.
   EXPECT_TRUE(log.has("packet:\n" + std::string(kQuotedLine) + "Sip0this is not SIP\\x1b[2J\n" +
                       std::string(kQuotedLine) + forged + "\\x00\\x01\\xff"));
   EXPECT_EQ(log.count("Unparsable SIP message (no end of headers)"), 1);
   EXPECT_TRUE(log.has("RX tun:\n" + std::string(kQuotedLine) + "MESSAGE " + phoneUri));
   EXPECT_TRUE(log.has("\n" + std::string(kQuotedLine) + "Call-ID: fg1\\x1b[31m\n"));
   EXPECT_TRUE(log.has("\n" + std::string(kQuotedLine) + forged + "\\x1b]0;title\\x07"));
   // reportAll writes out the counts held so far. The build failure and the unparsable line each
   // repeated 19 times, which makes two such lines.
   log::RepeatedLine::reportAll();
   EXPECT_TRUE(log.has("Couldn't build SIP message from tunnel's packet:\n" + std::string(kQuotedLine) +
                       "Sip0this is not SIP"))
      << "the count's line shows the first line's text";
   EXPECT_EQ(log.count("... repeated 19 times"), 2);
   EXPECT_TRUE(c.h.bridge().connected());

   // Nothing the PBX wrote starts a line of the log, and no control code
   // reaches it.
   for (const auto& line : log.lines())
   {
      const std::string& t = line.text;
      // Every byte must be 0x20 or above but not 0x7F, or else a newline or tab.
      for (unsigned char b : t)
         ASSERT_TRUE((b >= 0x20 && b != 0x7F) || b == '\n' || b == '\t') << "byte " << static_cast<int>(b) << " in: " << t;
      // Every copy of the forged line must follow kQuotedLine directly.
      for (std::size_t at = t.find(forged); at != std::string::npos; at = t.find(forged, at + 1))
         ASSERT_TRUE(at >= kQuotedLine.size() && t.compare(at - kQuotedLine.size(), kQuotedLine.size(), kQuotedLine) == 0)
            << t;
   }
}

// Junk that a LAN host or the PBX can send as fast as it likes, kind by
// kind: the first packet's lines are written, the rest only counted.
TEST(BridgeJunk, EachKindLeavesItsLinesOnceWithTheirRepeatsCounted)
{
   constexpr int kPackets = 20;
   BridgeLogCapture log;
   Connected c;
   test::UdpPhone phone;
   const std::string notSip = "GARBAGE not sip\r\nX: y\r\n\r\n";
   // Six bytes after the four-byte tag make a 10-byte PLBK or FWLP message, against the 20
   // expected, as those rows' lines say.
   const std::string shortLoopback(6, '\x01');
   enum From
   {
      Lan,
      Tunnel
   };
   // Each row gives the side the junk comes from, the packet, and the line its first copy writes.
   const struct
   {
      const char* name;
      From from;
      std::string packet;
      std::string line;
   } rows[] = {
      {"LAN datagram", Lan, notSip, "Could not parse start line of message."},
      {"tunnel SIP frame", Tunnel, "Sip0" + notSip, "Could not parse start line of message."},
      {"CONF", Tunnel, "CONF\x01[General]\n", "Invalid configuration file contents: no signature found!"},
      {"PLBK", Tunnel, "PLBK" + shortLoopback, "Ignoring PLBK message of 10 bytes, 20 expected"},
      {"FWLP", Tunnel, "FWLP" + shortLoopback, "Ignoring FWLP message of 10 bytes, 20 expected"},
   };
   int pings = 0;
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      // Counts left from the previous row or from Connected are written out and the capture is
      // emptied, so each row starts clean.
      log::RepeatedLine::reportAll();
      log.clear();
      for (int i = 0; i < kPackets; ++i)
         ASSERT_TRUE(row.from == Lan ? phone.sendTo(c.sipPort, row.packet) : c.peer.sendFrame(row.packet));
      // Each side handles what it gets in order: the answer to a later
      // message means every junk packet has been seen.
      if (row.from == Lan)
      {
         ASSERT_TRUE(phone.sendTo(c.sipPort, sipText({"OPTIONS sip:200@" + c.myUri() + " SIP/2.0",
                                                      "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port()) +
                                                         ";branch=z9hG4bK-junk",
                                                      "From: <sip:100@127.0.0.1>;tag=a", "To: <sip:200@127.0.0.1>",
                                                      "Call-ID: junk", "CSeq: 1 OPTIONS", "Max-Forwards: 70"})));
         // The 200 comes after every earlier datagram has been read.
         ASSERT_TRUE(test::receiveStarting(phone, "SIP/2.0 200"));
      }
      else
      {
         ASSERT_TRUE(c.peer.sendPing());
         // The third argument is how many PONGs must have been seen in all, and it rises by one
         // for each tunnel row.
         ASSERT_TRUE(c.peer.waitForTag("PONG", 5s, ++pings));
      }
      // Before reportAll the line is in the log once. Afterwards a second copy carries the repeat
      // count, kPackets - 1 = 19.
      EXPECT_EQ(log.count(row.line), 1);
      log::RepeatedLine::reportAll();
      EXPECT_EQ(log.count(row.line), 2);
      EXPECT_EQ(log.count(row.line + " ... repeated " + std::to_string(kPackets - 1) + " times"), 1);
   }
   EXPECT_TRUE(c.h.bridge().connected());
}
}
}
