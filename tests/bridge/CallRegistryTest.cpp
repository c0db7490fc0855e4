// The call map: which messages make calls, removal, the hourly expiry sweep
// and the call lists written to the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CallTestHost.h"
#include "runtime/Tools.h"
#include "support/BridgeLogCapture.h"

namespace zuvt
{
namespace
{
using test::BridgeLogCapture;
using test::CallMessages;
using test::CallTestHost;

TEST(CallRegistryTest, OnlyInviteAndUpdateRequestsMakeCalls)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   struct Case
   {
      std::unique_ptr<sip::SipMessage> message;
      bool creates;
   };
   Case cases[] = {
      {call.request(true, "ACK", "a", 1), false},
      {call.request(true, "BYE", "b", 2), false},
      {call.request(false, "CANCEL", "c", 1), false},
      {call.request(true, "OPTIONS", "o", 1), false},
      {call.response(false, 200, "INVITE", "r", 1), false},
      {call.response(true, 200, "UPDATE", "r", 1), false},
      {call.request(false, "UPDATE", "u", 1), true},
      {call.request(true, "INVITE", "i", 1), true},
   };
   for (auto& c : cases)
   {
      SCOPED_TRACE(c.message->brief());
      auto s = host.registry.getCallSession(*c.message);
      EXPECT_EQ(s != nullptr, c.creates);
      if (s)
      {
         EXPECT_EQ(host.registry.size(), 1u);
         // A second look-up finds the same call.
         EXPECT_EQ(host.registry.getCallSession(*c.message), s);
         EXPECT_TRUE(log.has(call.callId + " NEW Call "));
         EXPECT_TRUE(log.has(" (1 SIP sessions active, "));
         host.registry.removeCall(*s);
         EXPECT_TRUE(log.has(call.callId + " Call is removed (0 SIP sessions active, "));
      }
      EXPECT_EQ(host.registry.size(), 0u);
   }
}

TEST(CallRegistryTest, RemovalErasesWhateverSessionHoldsTheCallId)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   auto older = host.registry.createCallSession(*call.request(true, "INVITE", "i1", 1));
   auto newer = host.registry.createCallSession(*call.request(true, "INVITE", "i2", 1));
   ASSERT_NE(older, newer);
   EXPECT_EQ(host.registry.findCallSession(call.callId), newer);
   // Only a call in the map waits for the PBX's answer, and the one that
   // left it with the Call-ID's entry waits no longer.
   EXPECT_EQ(host.registry.unansweredCount(), 1u);
   host.registry.removeCall(*older);
   EXPECT_FALSE(host.registry.findCallSession(call.callId));
   EXPECT_EQ(host.registry.unansweredCount(), 0u);
   // Removing an absent Call-ID still logs.
   log.clear();
   host.registry.removeCall(*older);
   EXPECT_TRUE(log.has(" Call is removed (0 SIP sessions active, "));
}

TEST(CallRegistryTest, ExpirySweepRunsHourlyAndHonoursEachLimit)
{
   BridgeLogCapture log;
   // The registry takes its start from the wall clock while it is made:
   // between these two readings, which a second's tick may part.
   const std::int64_t before = clock::wallSeconds();
   CallTestHost host;
   const std::int64_t after = clock::wallSeconds();

   CallMessages plain, cancelled, old;
   plain.callId = "plain";
   cancelled.callId = "cancelled";
   old.callId = "old";
   auto p = host.registry.getCallSession(*plain.request(true, "INVITE", "p", 1));
   auto c = host.registry.getCallSession(*cancelled.request(false, "INVITE", "c", 1));
   auto o = host.registry.getCallSession(*old.request(true, "INVITE", "o", 1));
   ASSERT_TRUE(c->processTunnelRequest(*cancelled.request(false, "INVITE", "c", 1)));
   ASSERT_FALSE(c->processTunnelRequest(*cancelled.request(false, "CANCEL", "c", 1)));
   ASSERT_TRUE(c->hasPostponedCancel());

   // Within the first hour after the bridge was made nothing is swept.
   host.registry.terminateExpiredCalls(before + 3599);
   EXPECT_FALSE(log.has("Checking for expired active calls..."));

   // An hour later: the call with a held-back CANCEL is 301 s old and the
   // 24-hour call has reached its limit; the 23-hour call has not.
   const std::int64_t sweep = after + 3600;
   p->startTime = sweep - 23 * 3600;
   c->startTime = sweep - 301;
   o->startTime = sweep - 86400;
   host.registry.terminateExpiredCalls(sweep);
   EXPECT_EQ(log.count("Checking for expired active calls..."), 1);
   EXPECT_TRUE(host.registry.findCallSession("plain"));
   EXPECT_FALSE(host.registry.findCallSession("cancelled"));
   EXPECT_FALSE(host.registry.findCallSession("old"));
   EXPECT_TRUE(log.has("Terminating expired call cancelled, started at " + c->start_time_str()));

   // A second sweep within the hour does nothing, even for a call now due.
   p->startTime = sweep - 86400;
   host.registry.terminateExpiredCalls(sweep + 3599);
   EXPECT_EQ(log.count("Checking for expired active calls..."), 1);
   EXPECT_TRUE(host.registry.findCallSession("plain"));
   host.registry.terminateExpiredCalls(sweep + 3600);
   EXPECT_FALSE(host.registry.findCallSession("plain"));
}

TEST(CallRegistryTest, TunnelLossEndsOnlyThePhonesCallsThePbxNeverResponded)
{
   BridgeLogCapture log;
   CallTestHost host;
   const struct
   {
      const char* callId;
      bool fromPhone;
      bool csta;
      int pbxResponse;   // 0: none
      bool ended;
   } rows[] = {
      {"unanswered", true, false, 0, true},  {"trying", true, false, 100, false},
      {"ringing", true, false, 180, false},  {"answered", true, false, 200, false},
      {"from-pbx", false, false, 0, false},  {"csta", true, true, 0, false},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.callId);
      CallMessages call;
      call.callId = row.callId;
      auto invite = row.csta ? CallMessages::cstaInvite(row.callId)
                             : call.request(row.fromPhone, "INVITE", row.callId, 1, test::sdp("127.0.0.1", 4000));
      auto s = host.registry.getCallSession(*invite);
      ASSERT_TRUE(row.fromPhone ? s->processLocalRequest(*invite) : s->processTunnelRequest(*invite));
      if (row.pbxResponse != 0)
      {
         const std::string body = row.pbxResponse == 200 ? test::sdp("127.0.0.2", 40000) : "";
         ASSERT_TRUE(s->processTunnelResponse(
            *call.response(false, row.pbxResponse, "INVITE", row.callId, 1, body)));
      }
   }

   host.connected = false;
   host.registry.endUnansweredCalls();
   for (const auto& row : rows)
      EXPECT_EQ(host.registry.findCallSession(row.callId) == nullptr, row.ended) << row.callId;
   ASSERT_EQ(host.lanKinds(), std::vector<std::string>{"480"});
   EXPECT_EQ(host.toLan[0]->reason(), "Tunnel is disconnected");
   EXPECT_EQ(host.toLan[0]->callId(), "unanswered");
   EXPECT_EQ(log.levelOf("unanswered INVITE sent on the lost tunnel connection has no answer: ending the call"),
             zuvt::log::kWarning);
   EXPECT_TRUE(host.tunnelKinds().empty());

   // Once the tunnel is back, the PBX is told the INVITE is off; the phone,
   // told already, is not told again.
   host.connected = true;
   host.registry.dropPending();
   ASSERT_EQ(host.tunnelKinds(), std::vector<std::string>{"CANCEL"});
   EXPECT_EQ(host.toTunnel[0]->callId(), "unanswered");
   EXPECT_EQ(host.lanKinds(), std::vector<std::string>{"480"});
}

// A loss can leave thousands of unanswered INVITEs behind: each loss names
// its first and counts the others.
TEST(CallRegistryTest, EachLossNamesItsFirstUnansweredCallAndCountsTheRest)
{
   BridgeLogCapture log;
   CallTestHost host;
   const std::string line = " INVITE sent on the lost tunnel connection has no answer: ending the call";
   for (int loss = 0; loss < 2; ++loss)
   {
      for (int i = 0; i < 3; ++i)
      {
         CallMessages call;
         call.callId = "lost" + std::to_string(loss) + "-" + std::to_string(i);
         auto invite = call.request(true, "INVITE", call.callId, 1, test::sdp("127.0.0.1", 4000));
         ASSERT_TRUE(host.registry.getCallSession(*invite)->processLocalRequest(*invite));
      }
      host.connected = false;
      host.registry.endUnansweredCalls();
      host.connected = true;
      EXPECT_EQ(host.registry.size(), 0u);
   }
   EXPECT_EQ(log.count(line), 2);
   EXPECT_TRUE(log.has("lost0-0" + line));
   EXPECT_TRUE(log.has("lost1-0" + line));
   log::RepeatedLine::reportAll();
   EXPECT_EQ(log.count(line + " ... repeated 2 times"), 2);
}

TEST(CallRegistryTest, PrintCallsListsCallsAndCstaSessions)
{
   BridgeLogCapture log;
   CallTestHost host;
   log.clear();
   host.registry.printCalls();
   EXPECT_TRUE(log.lines().empty());

   CallMessages lan, tun;
   lan.callId = "a-lan";
   tun.callId = "b-tun";
   auto l = host.registry.getCallSession(*lan.request(true, "INVITE", "l", 1));
   auto t = host.registry.getCallSession(*tun.request(false, "INVITE", "t", 1));
   t->negotiated = true;
   auto c = host.registry.getCallSession(*CallMessages::cstaInvite("c-csta", "300"));
   log.clear();
   host.registry.printCalls();
   const auto lines = log.lines();
   ASSERT_EQ(lines.size(), 1u);
   const std::string& out = lines[0].text;
   const std::string active = std::to_string(CallSession::activeCalls());
   // The line is the function name, ": " and the text.
   EXPECT_THAT(out, ::testing::EndsWith(": *** Call Stats***\nCALLS: " + active + "\n" +
                     "\ta-lan 100 -> 200 [L]  " + l->start_time_str() + "\n" +
                     "\tb-tun 200 -> 100 [R] EST " + t->start_time_str() + "\n" +
                     "CSTA: " + std::to_string(3 - static_cast<long>(CallSession::activeCalls())) +
                     "\n" + "\tc-csta 300 " + c->start_time_str() + "\n"));
}

TEST(CallRegistryTest, CallStatsShowTheMediaCounts)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   auto invite = call.request(true, "INVITE", "l", 1, test::sdp("127.0.0.1", 4000));
   auto s = host.registry.getCallSession(*invite);
   ASSERT_TRUE(s->processLocalRequest(*invite));
   log.clear();
   host.registry.printCallStats();
   EXPECT_TRUE(log.has("Stats: 1 RTP sessions active, 0 loopbacks, 1 medias"));
}

// A peer may send Call-IDs, tags and branches of tens of kilobytes: every
// line about such a call, the call list included, quotes them capped, so a
// call's lines cost the same whatever its Call-ID. Whole messages are quoted
// by lines of their own, capped apart.
TEST(CallRegistryTest, LongCallIdsTagsAndBranchesAreQuotedCapped)
{
   BridgeLogCapture log(zuvt::log::kDebug);
   CallTestHost host;
   const std::string branch(1000, 'b');
   CallMessages calls[2];
   calls[0].callId = std::string(60000, 'i') + "@127.0.0.1";
   calls[1].callId = std::string(60000, 'j') + "@127.0.0.1";
   for (auto& call : calls)
   {
      call.phoneTag = std::string(1500, 'p');
      call.pbxTag = std::string(1500, 't');
   }
   const std::string sdp = test::sdp("127.0.0.1", 4000);
   std::shared_ptr<CallSession> sessions[2];
   for (int i = 0; i < 2; ++i)
   {
      auto invite = calls[i].request(true, "INVITE", branch, 1, sdp);
      sessions[i] = host.registry.getCallSession(*invite);
      ASSERT_TRUE(sessions[i]);
      ASSERT_TRUE(sessions[i]->processLocalRequest(*invite));
      // The phone's repeat is named by its branch.
      EXPECT_FALSE(sessions[i]->processLocalRequest(*invite));
      ASSERT_TRUE(sessions[i]->processTunnelResponse(
         *calls[i].response(false, 200, "INVITE", branch, 1, test::sdp("127.0.0.2", 40000))));
   }
   host.registry.printCalls();
   // One call is ended by the bridge with the tunnel down, the other by the PBX.
   host.connected = false;
   host.registry.dropLater(sessions[0]);
   sessions[0]->terminate();
   ASSERT_TRUE(sessions[1]->processTunnelRequest(*calls[1].request(false, "BYE", "bye", 2)));

   for (const char* part : {" NEW Call ", "*** Call Stats***", " Skip repeated local request, tid = ",
                            " Will drop remote leg on reconnect", " Call session ended: terminate",
                            " Terminating local call session", " Call session ended: by remote",
                            " Call is removed ("})
      EXPECT_TRUE(log.has(part)) << part;
   constexpr std::size_t kLineBound = 1536;
   for (const auto& line : log.lines())
   {
      const std::string& t = line.text;
      if (t.find("\n" + std::string(kQuotedLine)) != std::string::npos)
         continue;
      const std::size_t bound = t.find("*** Call Stats***") != std::string::npos ? 2 * kLineBound : kLineBound;
      EXPECT_LE(t.size(), bound) << t.substr(0, 200);
   }
}
}
}
