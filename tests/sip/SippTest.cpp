// The layer against a real SIP peer: SIPp scenarios over UDP and TCP on
// 127.0.0.1, with a small application on the stack at the other end.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runtime/Clock.h"
#include "support/SipSipp.h"
#include "support/SipTestApp.h"

using zuvt::test::occurrences;
using zuvt::test::runSipp;
using zuvt::test::SipTestApp;

namespace
{
std::vector<std::string> toApp(const SipTestApp& app, const std::string& transport,
                               std::vector<std::string> more = {})
{
   std::vector<std::string> args = {"127.0.0.1:" + std::to_string(app.port()), "-t", transport};
   args.insert(args.end(), more.begin(), more.end());
   return args;
}
}

TEST(Sipp, PhoneCallsTheApplicationOverUdpAndTcp)
{
   // Each transport gets a fresh SipTestApp, so counts from the UDP pass never carry into the TCP
   // pass.
   for (const char* transport : {"u1", "t1"})
   {
      SipTestApp app;
      auto run = runSipp("uac_call.xml", toApp(app, transport, {"-s", "alice"}));
      // ASSERT ends the test at the first transport whose scenario failed; SIPp's output and
      // message trace are streamed to show why.
      ASSERT_EQ(run.exitCode, 0) << transport << "\n" << run.output << run.messages;
      EXPECT_TRUE(app.waitFor("BYE", 0, 1, 1000)) << transport;
      EXPECT_EQ(app.count("INVITE"), 1u) << transport;
      EXPECT_EQ(app.count("ACK"), 1u) << transport;   // the ACK to a 2xx goes up
   }
}

TEST(Sipp, RepeatedInviteIsAbsorbedAndTryingSentWhileTheAnswerWaits)
{
   SipTestApp app;
   auto run = runSipp("uac_retransmit.xml", toApp(app, "u1"));
   ASSERT_EQ(run.exitCode, 0) << run.output << run.messages;
   // SIPp resends the INVITE in this scenario, yet the application sees it once because the server
   // transaction takes the repeat.
   EXPECT_EQ(app.count("INVITE"), 1u);
   // 100 Trying came from the stack: the application sent none.
   EXPECT_EQ(occurrences(run.messages, "SIP/2.0 100 Trying"), 1u) << run.messages;
}

TEST(Sipp, CancelGoesUpAndTheAckToThe487IsAbsorbed)
{
   for (const char* transport : {"u1", "t1"})
   {
      SipTestApp app;
      auto run = runSipp("uac_cancel.xml", toApp(app, transport));
      ASSERT_EQ(run.exitCode, 0) << transport << "\n" << run.output << run.messages;
      EXPECT_EQ(app.count("INVITE"), 1u);
      EXPECT_EQ(app.count("CANCEL"), 1u);
      // The ACK to the 487 stays inside the stack and never reaches the application.
      EXPECT_EQ(app.count("ACK"), 0u);
      auto seen = app.seen();
      ASSERT_GE(seen.size(), 2u);
      // seen() lists what reached the application in arrival order, so index 0 is the INVITE and
      // index 1 the CANCEL.
      EXPECT_EQ(seen[0].tid, seen[1].tid);   // CANCEL carries its INVITE's id
   }
}

TEST(Sipp, AbandonedInviteIsAnswered500OnItsRetransmission)
{
   SipTestApp app;
   auto run = runSipp("uac_abandon.xml", toApp(app, "u1"));
   ASSERT_EQ(run.exitCode, 0) << run.output << run.messages;
   EXPECT_EQ(app.count("INVITE"), 1u);
   // No ACK reaches the application, although the stack answered the retransmitted INVITE itself.
   EXPECT_EQ(app.count("ACK"), 0u);
}

TEST(Sipp, RegisterAndOptionsWithViaStamping)
{
   SipTestApp app;
   // SIPp is bound to a known local port so that the rport value the stack writes into the Via can
   // be compared with it.
   int sippPort = zuvt::test::freeSipPort();
   auto run = runSipp("uac_register_options.xml", toApp(app, "u1", {"-p", std::to_string(sippPort)}));
   ASSERT_EQ(run.exitCode, 0) << run.output << run.messages;
   auto seen = app.seen();
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0].method, "REGISTER");
   EXPECT_EQ(seen[0].received, "127.0.0.1");
   EXPECT_EQ(seen[0].rport, std::to_string(sippPort));
   EXPECT_EQ(seen[1].method, "OPTIONS");
   // The OPTIONS arrives without a received parameter on its Via, unlike the REGISTER.
   EXPECT_EQ(seen[1].received, "");
}

TEST(Sipp, ApplicationCallsAPhoneOverUdpAndTcp)
{
   for (const char* transport : {"u1", "t1"})
   {
      SipTestApp app;
      int sippPort = zuvt::test::freeSipPort();
      // SIPp plays the answering side on its own thread because runSipp blocks until the scenario
      // ends.
      auto sipp = std::async(std::launch::async, [&] {
         return runSipp("uas_answer.xml", {"-p", std::to_string(sippPort), "-t", transport});
      });
      // Gives SIPp time to bind its port before the application sends the INVITE.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string target = "sip:sipp@127.0.0.1:" + std::to_string(sippPort);
      // The transport parameter in the target URI makes the application's INVITE go over TCP.
      if (std::string(transport) == "t1")
         target += ";transport=tcp";
      app.call(target);
      auto run = sipp.get();
      ASSERT_EQ(run.exitCode, 0) << transport << "\n" << run.output << run.messages;
      EXPECT_EQ(app.count("INVITE", 180), 1u);
      // GE accepts the 200 arriving more than once.
      EXPECT_GE(app.count("INVITE", 200), 1u);
      EXPECT_TRUE(app.waitFor("BYE", 200, 1, 1000));
   }
}

TEST(Sipp, TwoHundredRepeatedAfterTheTransactionLeavesStatelessly)
{
   for (const char* transport : {"u1", "t1"})
   {
      SipTestApp app;
      auto run = runSipp("uac_repeated_ok.xml", toApp(app, transport));
      ASSERT_EQ(run.exitCode, 0) << transport << "\n" << run.output << run.messages;
      // Both 200 OKs to the INVITE reached the phone, which acked each.
      EXPECT_EQ(occurrences(run.messages, "CSeq: 1 INVITE"), 4u) << transport << "\n" << run.messages;
      EXPECT_EQ(app.count("ACK"), 2u) << transport;
      EXPECT_TRUE(app.waitFor("BYE", 0, 1, 1000)) << transport;
   }
}

TEST(Sipp, UnansweredInviteIsRetransmittedThenTimesOutWith408)
{
   // UDP: the INVITE goes out at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s and
   // times out at 32 s; TCP: once, the same time-out.
   for (auto [transport, sent] : {std::pair{"u1", 7u}, std::pair{"t1", 1u}})
   {
      // The retransmission and time-out timers below are moved on by hand through this fake clock
      // rather than by waiting.
      zuvt::clock::FakeSteadyClock clock;
      SipTestApp app;
      int sippPort = zuvt::test::freeSipPort();
      auto sipp = std::async(std::launch::async, [&] {
         return runSipp("uas_silent.xml", {"-p", std::to_string(sippPort), "-t", transport});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string target = "sip:sipp@127.0.0.1:" + std::to_string(sippPort);
      if (std::string(transport) == "t1")
         target += ";transport=tcp";
      app.call(target);
      // Lets the first INVITE leave before the clock starts to move.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The clock moves to just past each due time and then waits for the
      // application's SIP thread, so that no retransmission is skipped.
      int at = 0;
      // Traced: at starts at 0, the first step advances 501 ms to 501, the second 1000 ms to 1501,
      // and so on to 31501. The 31990 step advances 490 ms to 31991, still under the 32 s
      // time-out, so no 408 may exist yet.
      for (int due : {500, 1500, 3500, 7500, 15500, 31500, 31990})
      {
         clock.advanceMs(due + 1 - at);
         at = due + 1;
         std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
      EXPECT_EQ(app.count("INVITE", 408), 0u) << transport;
      // Another 20 ms puts the clock at 32011 ms, past the 32 s time-out, so the application must
      // now see the 408.
      clock.advanceMs(20);
      EXPECT_TRUE(app.waitFor("INVITE", 408, 1, 1000)) << transport;
      auto run = sipp.get();
      ASSERT_EQ(run.exitCode, 0) << transport << "\n" << run.output << run.messages;
      // UDP expects the seven sends listed in the comment above, and TCP expects one.
      EXPECT_EQ(occurrences(run.messages, "INVITE sip:sipp@"), sent) << transport << "\n" << run.messages;
   }
}
