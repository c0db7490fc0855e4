#include "sip/SipStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "runtime/Clock.h"
#include "runtime/Dns.h"
#include "sip/Helper.h"
#include "sip/SipMessage.h"
#include "sip/UdpTransport.h"
#include "sip/UnansweredRequest.h"
#include "support/BridgeLogCapture.h"
#include "support/SipUdpPeer.h"
#include "support/dns/DnsServer.h"

namespace
{
using zuvt::test::SipUdpPeer;

class Note : public sip::ApplicationMessage
{
 public:
   explicit Note(std::string id) : id_(std::move(id)) {}
   std::unique_ptr<sip::Message> clone() const override { return std::make_unique<Note>(id_); }
   std::ostream& encode(std::ostream& out) const override { return encodeBrief(out); }
   std::ostream& encodeBrief(std::ostream& out) const override { return out << "Note " << id_; }
   std::string getTransactionId() const override { return id_; }

 private:
   std::string id_;
};

class SipStackTest : public ::testing::Test
{
 protected:
   SipStackTest()
   {
      transport = stack.addTransport(std::make_unique<sip::UdpTransport>(0, "127.0.0.1"));
      port = transport->port();
   }

   std::string request(const std::string& method, const std::string& branch,
                       const std::string& via = {}, const std::string& extra = {}) const
   {
      std::ostringstream s;
      s << method << " sip:svc@127.0.0.1:" << port << " SIP/2.0\r\n"
        << "Via: " << (via.empty() ? "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";rport" : via)
        << ";branch=z9hG4bK" << branch << "\r\n"
        << "Max-Forwards: 70\r\n"
        << "From: <sip:peer@127.0.0.1>;tag=p1\r\n"
        << "To: <sip:svc@127.0.0.1>" << extra << "\r\n"
        << "Call-ID: call-" << branch << "\r\n"
        << "CSeq: 1 " << method << "\r\n"
        << "Content-Length: 0\r\n\r\n";
      return s.str();
   }

   // Drives the stack (real time) until it hands a message up.
   std::unique_ptr<sip::Message> nextForApp(int timeoutMs = 1000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      do
      {
         if (auto m = stack.receiveAny())
            return m;
         stack.process(5);
      } while (std::chrono::steady_clock::now() < end);
      return stack.receiveAny();
   }

   std::unique_ptr<sip::SipMessage> nextSip(int timeoutMs = 1000)
   {
      auto m = nextForApp(timeoutMs);
      auto* sipMessage = dynamic_cast<sip::SipMessage*>(m.get());
      if (sipMessage == nullptr)
         return nullptr;
      m.release();
      return std::unique_ptr<sip::SipMessage>(sipMessage);
   }

   // What the peer gets while the stack runs for up to timeoutMs.
   std::unique_ptr<sip::SipMessage> peerGets(int timeoutMs = 1000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      do
      {
         stack.process(2);
         if (auto data = peer.receive(1))
            return sip::SipMessage::make(*data);
      } while (std::chrono::steady_clock::now() < end);
      return nullptr;
   }

   // The Call-ID of what the peer gets; empty when nothing came.
   std::string peerCallId(int timeoutMs = 2000)
   {
      auto m = peerGets(timeoutMs);
      return m ? m->callId() : std::string();
   }

   // A request of the application's own to `uri`.
   static sip::SipMessage message(const std::string& uri, const std::string& callId)
   {
      sip::SipMessage m;
      m.setRequestLine("MESSAGE", *sip::Uri::parse(uri));
      m.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
      m.to() = *sip::NameAddr::parse("<sip:x@127.0.0.1>");
      m.callId() = callId;
      m.cseq() = {1, "MESSAGE"};
      m.maxForwards() = 70;
      return m;
   }
   std::string peerUri(const std::string& host) const
   {
      return "sip:x@" + host + ":" + std::to_string(peer.port());
   }

   // With a fake clock: moves it on and lets the stack run its timers.
   void advance(zuvt::clock::FakeSteadyClock& clock, int ms)
   {
      clock.advanceMs(ms);
      stack.process(1);
   }

   SipUdpPeer peer;
   sip::SipStack stack;
   sip::Transport* transport = nullptr;
   int port = 0;
};
}

TEST_F(SipStackTest, RetransmittedRequestIsAbsorbedAndTheLastResponseResent)
{
   zuvt::clock::FakeSteadyClock clock;
   peer.sendTo(port, request("INVITE", "r1"));
   auto invite = nextSip();
   ASSERT_TRUE(invite);
   EXPECT_TRUE(invite->isExternal());

   // Unanswered: a retransmission gets nothing and is not passed up.
   peer.sendTo(port, request("INVITE", "r1"));
   EXPECT_FALSE(nextForApp(100));
   EXPECT_FALSE(peer.receive(0));

   stack.send(*sip::Helper::makeResponse(*invite, 180));
   auto ringing = peerGets();
   ASSERT_TRUE(ringing);
   EXPECT_EQ(ringing->statusCode(), 180);

   peer.sendTo(port, request("INVITE", "r1"));
   EXPECT_FALSE(nextForApp(100));
   auto again = peerGets(200);
   ASSERT_TRUE(again);
   EXPECT_EQ(again->statusCode(), 180);
   EXPECT_EQ(again->to().param("tag"), ringing->to().param("tag"));
}

TEST_F(SipStackTest, InviteUnansweredFor200MsGets100Trying)
{
   zuvt::clock::FakeSteadyClock clock;
   peer.sendTo(port, request("INVITE", "t1"));
   ASSERT_TRUE(nextSip());
   advance(clock, 150);
   EXPECT_FALSE(peerGets(50));
   advance(clock, 60);
   auto trying = peerGets(200);
   ASSERT_TRUE(trying);
   EXPECT_EQ(trying->statusCode(), 100);
   EXPECT_FALSE(trying->to().exists("tag"));

   // A non-INVITE request gets no 100 of the stack's own.
   peer.sendTo(port, request("OPTIONS", "t2"));
   ASSERT_TRUE(nextSip());
   advance(clock, 300);
   EXPECT_FALSE(peerGets(50));
}

TEST_F(SipStackTest, AckToNon2xxIsAbsorbedAndAckTo2xxPassedUp)
{
   peer.sendTo(port, request("INVITE", "a1"));
   auto invite = nextSip();
   ASSERT_TRUE(invite);
   stack.send(*sip::Helper::makeResponse(*invite, 486));
   auto busy = peerGets();
   ASSERT_TRUE(busy);
   EXPECT_EQ(busy->statusCode(), 486);
   // A retransmission that crossed the refusal gets it again, though the
   // transaction no longer keeps the request.
   peer.sendTo(port, request("INVITE", "a1"));
   EXPECT_FALSE(nextForApp(100));
   auto again = peerGets(200);
   ASSERT_TRUE(again);
   EXPECT_EQ(again->statusCode(), 486);
   EXPECT_EQ(again->to().param("tag"), busy->to().param("tag"));
   peer.sendTo(port, request("ACK", "a1", {}, ";tag=" + busy->to().param("tag")));
   EXPECT_FALSE(nextForApp(150));

   peer.sendTo(port, request("INVITE", "a2"));
   invite = nextSip();
   ASSERT_TRUE(invite);
   auto ok = sip::Helper::makeResponse(*invite, 200);
   stack.send(*ok);
   ASSERT_TRUE(peerGets());
   peer.sendTo(port, request("ACK", "a2-ack", {}, ";tag=" + ok->to().param("tag")));
   auto ack = nextSip();
   ASSERT_TRUE(ack);
   EXPECT_EQ(ack->method(), "ACK");
}

// After a 2xx the INVITE server transaction stays for 64*T1: the client's
// INVITE retransmissions that cross the 2xx end there, the application's
// repeated 2xx and the ACK pass; afterwards a repeated 2xx still leaves
// statelessly by the Via.
TEST_F(SipStackTest, InviteServerTransactionAbsorbsRetransmissionsAfterA2xx)
{
   zuvt::clock::FakeSteadyClock clock;
   peer.sendTo(port, request("INVITE", "k1"));
   auto invite = nextSip();
   ASSERT_TRUE(invite);
   auto ok = sip::Helper::makeResponse(*invite, 200);
   stack.send(*ok);
   auto sent = peerGets();
   ASSERT_TRUE(sent);
   EXPECT_EQ(sent->statusCode(), 200);

   peer.sendTo(port, request("INVITE", "k1"));
   EXPECT_FALSE(nextForApp(100));
   EXPECT_FALSE(peerGets(50));

   advance(clock, 500);
   stack.send(*ok);
   auto repeated = peerGets();
   ASSERT_TRUE(repeated);
   EXPECT_EQ(repeated->statusCode(), 200);
   EXPECT_EQ(repeated->to().param("tag"), ok->to().param("tag"));
   // Anything but a 2xx after the 2xx stays home.
   stack.send(*sip::Helper::makeResponse(*invite, 500));
   EXPECT_FALSE(peerGets(50));

   // Some phones put the INVITE's branch on the ACK to a 2xx: still the
   // application's.
   peer.sendTo(port, request("ACK", "k1", {}, ";tag=" + ok->to().param("tag")));
   auto ack = nextSip();
   ASSERT_TRUE(ack);
   EXPECT_EQ(ack->method(), "ACK");

   advance(clock, 31000);
   peer.sendTo(port, request("INVITE", "k1"));
   EXPECT_FALSE(nextForApp(100));
   EXPECT_EQ(stack.serverTransactionCount(), 1u);
   advance(clock, 1000);
   EXPECT_EQ(stack.serverTransactionCount(), 0u);

   stack.send(*ok);
   auto stateless = peerGets();
   ASSERT_TRUE(stateless);
   EXPECT_EQ(stateless->statusCode(), 200);
}

TEST_F(SipStackTest, CancelIsARequestOfItsOwnWithTheInvitesTransactionId)
{
   peer.sendTo(port, request("INVITE", "c1"));
   auto invite = nextSip();
   ASSERT_TRUE(invite);
   peer.sendTo(port, request("CANCEL", "c1"));
   auto cancel = nextSip();
   ASSERT_TRUE(cancel);
   EXPECT_EQ(cancel->method(), "CANCEL");
   EXPECT_EQ(cancel->getTransactionId(), invite->getTransactionId());
   stack.send(*sip::Helper::makeResponse(*cancel, 200));
   stack.send(*sip::Helper::makeResponse(*invite, 487));
   auto first = peerGets();
   auto second = peerGets();
   ASSERT_TRUE(first && second);
   EXPECT_EQ(first->method(), "CANCEL");
   EXPECT_EQ(first->statusCode(), 200);
   EXPECT_EQ(second->statusCode(), 487);
}

TEST_F(SipStackTest, AbandonedTransactionAnswers500ToTheNextRetransmission)
{
   zuvt::clock::FakeSteadyClock clock;
   peer.sendTo(port, request("INVITE", "ab1"));
   auto invite = nextSip();
   ASSERT_TRUE(invite);
   advance(clock, 250);   // 100 Trying goes out: the pending provisional
   auto trying = peerGets();
   ASSERT_TRUE(trying);
   EXPECT_EQ(trying->statusCode(), 100);

   stack.abandonServerTransaction(invite->getTransactionId());
   peer.sendTo(port, request("INVITE", "ab1"));
   auto error = peerGets();
   ASSERT_TRUE(error);
   EXPECT_EQ(error->statusCode(), 500);
   EXPECT_FALSE(nextForApp(50));

   // Once answered, abandoning changes nothing.
   peer.sendTo(port, request("BYE", "ab2"));
   auto bye = nextSip();
   ASSERT_TRUE(bye);
   stack.send(*sip::Helper::makeResponse(*bye, 200));
   ASSERT_EQ(peerGets()->statusCode(), 200);
   stack.abandonServerTransaction(bye->getTransactionId());
   peer.sendTo(port, request("BYE", "ab2"));
   auto resent = peerGets();
   ASSERT_TRUE(resent);
   EXPECT_EQ(resent->statusCode(), 200);
}

// What a call leaves in the stack goes with its transactions: an answered
// INVITE keeps no timer until its unanswered lifetime, and the delayed
// abandon posted for a phone's BYE or CANCEL goes once the transactions it
// names have ended. Under a steady call rate, both used to pile up for
// minutes.
TEST_F(SipStackTest, WhatAnEndedCallLeavesBehindGoesWithItsTransactions)
{
   zuvt::clock::FakeSteadyClock clock;
   auto arrived = [&](const std::string& method, const std::string& branch) {
      peer.sendTo(port, request(method, branch));
      return nextSip();
   };
   auto answer = [&](const sip::SipMessage& request, int code) {
      stack.send(*sip::Helper::makeResponse(request, code));
      auto sent = peerGets();
      ASSERT_TRUE(sent);
      ASSERT_EQ(sent->statusCode(), code);
   };

   // Hung up: rung, answered, acknowledged, then the phone's BYE.
   auto hungUp = arrived("INVITE", "e1");
   ASSERT_TRUE(hungUp);
   answer(*hungUp, 180);
   answer(*hungUp, 200);
   ASSERT_TRUE(arrived("ACK", "e1-ack"));
   auto bye = arrived("BYE", "e1-bye");
   ASSERT_TRUE(bye);
   stack.post(Note(bye->getTransactionId()), 300);
   answer(*bye, 200);

   // Cancelled while ringing: the CANCEL shares the INVITE's id.
   auto cancelled = arrived("INVITE", "e2");
   ASSERT_TRUE(cancelled);
   answer(*cancelled, 180);
   auto cancel = arrived("CANCEL", "e2");
   ASSERT_TRUE(cancel);
   stack.post(Note(cancel->getTransactionId()), 300);
   answer(*cancel, 200);
   answer(*cancelled, 487);
   peer.sendTo(port, request("ACK", "e2"));
   EXPECT_FALSE(nextForApp(50));

   advance(clock, 64 * 500);
   EXPECT_EQ(stack.serverTransactionCount(), 0u);
   EXPECT_FALSE(stack.receiveAny());
   EXPECT_FALSE(stack.hasTimers()) << "an ended transaction left something timed";
   advance(clock, 300 * 1000);
   EXPECT_FALSE(stack.receiveAny()) << "an abandon outlived the transactions it names";
}

// The abandon names its transactions by id alone: it finds them (an INVITE
// and its CANCEL) among many, leaves every other one as it was, and an id
// that names none changes nothing.
TEST_F(SipStackTest, AbandonFindsItsTransactionsAmongManyAndTouchesNoOther)
{
   zuvt::clock::FakeSteadyClock clock;
   constexpr int kCalls = 100;
   constexpr int kAbandoned = 42;
   std::vector<std::unique_ptr<sip::SipMessage>> invites;
   for (int i = 0; i < kCalls; ++i)
   {
      peer.sendTo(port, request("INVITE", "m" + std::to_string(i)));
      invites.push_back(nextSip());
      ASSERT_TRUE(invites.back()) << i;
   }
   const std::string branch = "m" + std::to_string(kAbandoned);
   peer.sendTo(port, request("CANCEL", branch));
   ASSERT_TRUE(nextSip());

   stack.abandonServerTransaction("no-such-transaction");
   stack.abandonServerTransaction(invites[kAbandoned]->getTransactionId());
   for (const char* method : {"INVITE", "CANCEL"})
   {
      peer.sendTo(port, request(method, branch));
      auto error = peerGets();
      ASSERT_TRUE(error) << method;
      EXPECT_EQ(error->statusCode(), 500) << method;
      EXPECT_EQ(error->cseq().method, method);
   }

   // Every other one is still the application's to answer.
   for (int i = 0; i < kCalls; ++i)
      if (i != kAbandoned)
         stack.send(*sip::Helper::makeResponse(*invites[i], 486));
   int refused = 0;
   while (auto sent = peerGets(200))
   {
      EXPECT_EQ(sent->statusCode(), 486) << sent->callId();
      ++refused;
   }
   EXPECT_EQ(refused, kCalls - 1);
}

// Many transactions whose timers start, move and stop at different times:
// each timer fires when its own time is up, whatever the others do.
TEST_F(SipStackTest, EachTransactionEndsWhenItsOwnTimerRunsOut)
{
   zuvt::clock::FakeSteadyClock clock;
   constexpr int kRequests = 42;
   constexpr int kStepMs = 100;
   constexpr int kLifetimeMs = 64 * 500;
   // Request i comes at i steps. Every third one is an INVITE, whose 100
   // Trying falls due sooner than any timer already running, answered 200
   // three steps after it came; then one OPTIONS left unanswered, and one
   // answered one step after it came. A final answer moves the timer: the
   // transaction absorbs retransmissions for 64*T1 from then.
   struct Pending
   {
      int answerAt;
      std::unique_ptr<sip::SipMessage> request;
   };
   std::vector<Pending> pending;
   std::vector<int> endsAt;
   int now = 0;
   int tryings = 0;
   auto step = [&] {
      advance(clock, kStepMs);
      now += kStepMs;
      for (auto& p : pending)
         if (p.request && p.answerAt <= now)
         {
            stack.send(*sip::Helper::makeResponse(*p.request, 200));
            p.request.reset();
         }
      while (auto sent = peerGets(20))
         tryings += sent->statusCode() == 100 ? 1 : 0;
   };
   for (int i = 0; i < kRequests; ++i)
   {
      const bool invite = i % 3 == 0;
      peer.sendTo(port, request(invite ? "INVITE" : "OPTIONS", "h" + std::to_string(i)));
      auto received = nextSip();
      ASSERT_TRUE(received) << i;
      const int answerAt = now + (invite ? 3 : 1) * kStepMs;
      endsAt.push_back((i % 3 == 1 ? now : answerAt) + kLifetimeMs);
      if (i % 3 != 1)
         pending.push_back({answerAt, std::move(received)});
      step();
   }
   for (int i = 0; i < 3; ++i)
      step();
   EXPECT_EQ(tryings, (kRequests + 2) / 3) << "a 100 Trying was not sent on time";

   const int lastEnd = *std::max_element(endsAt.begin(), endsAt.end());
   for (int target = kLifetimeMs; target <= lastEnd + kStepMs; target += kStepMs)
   {
      advance(clock, target - now);
      now = target;
      std::size_t alive = 0;
      for (int end : endsAt)
         alive += end > now ? 1 : 0;
      EXPECT_EQ(stack.serverTransactionCount(), alive) << "at " << now << " ms";
   }
   EXPECT_FALSE(stack.hasTimers());
}

// A request whose answer can no longer come: its next retransmission goes up
// once more, or what answering it needs is handed back. Only a non-INVITE
// request still waiting for its final response qualifies.
TEST_F(SipStackTest, ReopenedTransactionPassesItsNextRetransmissionUpOnce)
{
   auto arrived = [&](const std::string& method, const std::string& branch) {
      peer.sendTo(port, request(method, branch));
      return nextSip();
   };
   auto message = arrived("MESSAGE", "ro1");
   auto invite = arrived("INVITE", "ro2");
   auto answered = arrived("OPTIONS", "ro3");
   ASSERT_TRUE(message && invite && answered);
   const std::string tid = message->getTransactionId();
   stack.send(*sip::Helper::makeResponse(*answered, 200));
   ASSERT_EQ(peerGets()->statusCode(), 200);

   // An INVITE's client sends nothing more after the 100 Trying: it can be
   // answered, not reopened.
   EXPECT_FALSE(stack.reopenServerTransaction(invite->getTransactionId(), "INVITE"));
   auto inviteCopy = stack.unansweredRequest(invite->getTransactionId(), "INVITE");
   ASSERT_TRUE(inviteCopy);
   EXPECT_EQ(inviteCopy->method(), "INVITE");
   EXPECT_FALSE(stack.reopenServerTransaction(answered->getTransactionId(), "OPTIONS"));
   EXPECT_FALSE(stack.unansweredRequest(answered->getTransactionId(), "OPTIONS"));
   EXPECT_FALSE(stack.reopenServerTransaction(tid, "OPTIONS"));
   auto copy = stack.unansweredRequest(tid, "MESSAGE");
   ASSERT_TRUE(copy);
   EXPECT_EQ(copy->callId(), "call-ro1");

   ASSERT_TRUE(stack.reopenServerTransaction(tid, "MESSAGE"));
   auto again = arrived("MESSAGE", "ro1");
   ASSERT_TRUE(again) << "the retransmission was absorbed";
   EXPECT_EQ(again->getTransactionId(), tid);
   peer.sendTo(port, request("MESSAGE", "ro1"));
   EXPECT_FALSE(nextForApp(100)) << "a second retransmission went up too";

   stack.send(*sip::Helper::makeResponse(*again, 202));
   ASSERT_EQ(peerGets()->statusCode(), 202);
   EXPECT_FALSE(stack.unansweredRequest(tid, "MESSAGE"));
   EXPECT_FALSE(stack.reopenServerTransaction(tid, "MESSAGE"));
}

// The application learns of every INVITE, UPDATE or PRACK server
// transaction that ends without its final response, and of no other.
TEST_F(SipStackTest, InviteTransactionEndedWithoutFinalAnswerIsReported)
{
   zuvt::clock::FakeSteadyClock clock;
   const struct
   {
      const char* branch;
      int answer;   // 0: none; -1: abandoned, then the stack's 500
      bool reported;
   } rows[] = {
      {"n1", 0, true}, {"n2", 180, true}, {"n3", -1, true}, {"n4", 486, false}, {"n5", 200, false},
   };
   for (const auto& row : rows)
   {
      peer.sendTo(port, request("INVITE", row.branch));
      auto invite = nextSip();
      ASSERT_TRUE(invite) << row.branch;
      if (row.answer > 0)
         stack.send(*sip::Helper::makeResponse(*invite, row.answer));
      if (row.answer < 0)
      {
         stack.abandonServerTransaction(invite->getTransactionId());
         peer.sendTo(port, request("INVITE", row.branch));
      }
      if (row.answer != 0)
      {
         ASSERT_TRUE(peerGets()) << row.branch;
      }
   }
   // An OPTIONS nobody answers makes nothing the application keeps: no
   // word about it. An UPDATE may make a call, as an INVITE does.
   peer.sendTo(port, request("OPTIONS", "n6"));
   ASSERT_TRUE(nextSip());
   peer.sendTo(port, request("UPDATE", "n7"));
   ASSERT_TRUE(nextSip());
   // A PRACK may carry an offer that waits for its answer.
   peer.sendTo(port, request("PRACK", "n8"));
   ASSERT_TRUE(nextSip());

   advance(clock, 10 * 60 * 1000);
   std::vector<std::string> reported;
   while (auto m = stack.receiveAny())
   {
      auto* notice = dynamic_cast<sip::UnansweredRequest*>(m.get());
      ASSERT_NE(notice, nullptr) << m->brief();
      EXPECT_EQ(notice->callId(), "call-" + notice->getTransactionId());
      reported.push_back(notice->getTransactionId());
   }
   std::vector<std::string> expected;
   for (const auto& row : rows)
      if (row.reported)
         expected.push_back(row.branch);
   expected.push_back("n7");
   expected.push_back("n8");
   std::sort(reported.begin(), reported.end());
   EXPECT_EQ(reported, expected);
   EXPECT_EQ(stack.serverTransactionCount(), 0u);
}

// A request other than INVITE that the application leaves unanswered is
// kept only as long as its sender retransmits it (64*T1): a host that sends
// requests nobody answers then holds half a minute of them, not minutes.
// An INVITE that rings on is kept; a late answer still reaches the sender.
TEST_F(SipStackTest, UnansweredNonInviteIsForgottenWhenItsSenderHasGivenUp)
{
   zuvt::clock::FakeSteadyClock clock;
   peer.sendTo(port, request("INVITE", "u1"));
   ASSERT_TRUE(nextSip());
   peer.sendTo(port, request("REGISTER", "u2"));
   auto registration = nextSip();
   ASSERT_TRUE(registration);
   ASSERT_EQ(stack.serverTransactionCount(), 2u);

   advance(clock, 64 * 500 - 1);
   EXPECT_EQ(stack.serverTransactionCount(), 2u);
   // Still absorbed while its sender may retransmit it.
   peer.sendTo(port, request("REGISTER", "u2"));
   EXPECT_FALSE(nextForApp(100));

   advance(clock, 1);
   EXPECT_EQ(stack.serverTransactionCount(), 1u);
   EXPECT_FALSE(stack.receiveAny()) << "only an INVITE's end is reported";

   while (peer.receive(50))
   {
      // the INVITE's 100 Trying
   }
   stack.send(*sip::Helper::makeResponse(*registration, 200));
   auto late = peerGets();
   ASSERT_TRUE(late);
   EXPECT_EQ(late->statusCode(), 200);
   EXPECT_EQ(late->callId(), "call-u2");
}

TEST_F(SipStackTest, ClientTransactionRetransmitsThenTimesOutWith408)
{
   zuvt::clock::FakeSteadyClock clock;
   sip::SipMessage options;
   options.setRequestLine("OPTIONS", *sip::Uri::parse("sip:x@127.0.0.1:" + std::to_string(peer.port())));
   options.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
   options.to() = *sip::NameAddr::parse("<sip:x@127.0.0.1>");
   options.callId() = "opt-1";
   options.cseq() = {1, "OPTIONS"};
   options.maxForwards() = 70;
   stack.send(options);

   auto first = peerGets();
   ASSERT_TRUE(first);
   // The stack filled the empty Via.
   ASSERT_EQ(first->vias().size(), 1u);
   EXPECT_EQ(first->vias()[0].sentHost(), "127.0.0.1");
   EXPECT_EQ(first->vias()[0].sentPort(), port);
   EXPECT_TRUE(first->vias()[0].exists("rport"));
   EXPECT_TRUE(first->vias()[0].branch().hasMagicCookie());

   // Retransmissions at T1, doubling, capped at T2 for a non-INVITE.
   int elapsed = 0;
   int retransmissions = 0;
   for (int gap : {500, 1000, 2000, 4000, 4000})
   {
      advance(clock, gap - 1);
      EXPECT_FALSE(peer.receive(5)) << "early at " << elapsed + gap - 1;
      advance(clock, 1);
      elapsed += gap;
      auto again = peerGets(100);
      ASSERT_TRUE(again) << "at " << elapsed;
      EXPECT_EQ(again->getTransactionId(), first->getTransactionId());
      ++retransmissions;
   }
   EXPECT_FALSE(stack.receiveAny());
   advance(clock, 32000 - elapsed - 1);
   while (peer.receive(1))
   {
   }
   EXPECT_FALSE(nextForApp(20));
   advance(clock, 2);
   auto timeout = nextSip(100);
   ASSERT_TRUE(timeout);
   EXPECT_EQ(timeout->statusCode(), 408);
   EXPECT_FALSE(timeout->isExternal());
   EXPECT_EQ(timeout->callId(), "opt-1");
   EXPECT_EQ(stack.clientTransactionCount(), 0u);
}

TEST_F(SipStackTest, InviteClientTransactionAcksNon2xxAndPasses2xxUp)
{
   auto makeInvite = [&](const std::string& callId) {
      sip::SipMessage invite;
      invite.setRequestLine("INVITE", *sip::Uri::parse("sip:x@127.0.0.1:" + std::to_string(peer.port())));
      invite.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
      invite.to() = *sip::NameAddr::parse("<sip:x@127.0.0.1>");
      invite.callId() = callId;
      invite.cseq() = {1, "INVITE"};
      invite.maxForwards() = 70;
      return invite;
   };
   stack.send(makeInvite("inv-1"));
   auto sent = peerGets();
   ASSERT_TRUE(sent);
   auto busy = sip::Helper::makeResponse(*sent, 486);
   peer.sendTo(port, busy->encode());
   auto up = nextSip();
   ASSERT_TRUE(up);
   EXPECT_EQ(up->statusCode(), 486);
   auto ack = peerGets();
   ASSERT_TRUE(ack);
   EXPECT_EQ(ack->method(), "ACK");
   EXPECT_EQ(ack->getTransactionId(), sent->getTransactionId());
   EXPECT_EQ(ack->to().param("tag"), busy->to().param("tag"));
   // The repeated 486 is absorbed, its ACK resent.
   peer.sendTo(port, busy->encode());
   EXPECT_FALSE(nextForApp(100));
   ASSERT_TRUE(peerGets(100));

   stack.send(makeInvite("inv-2"));
   sent = peerGets();
   ASSERT_TRUE(sent);
   auto ok = sip::Helper::makeResponse(*sent, 200);
   peer.sendTo(port, ok->encode());
   auto first = nextSip();
   ASSERT_TRUE(first);
   EXPECT_EQ(first->statusCode(), 200);
   EXPECT_FALSE(peerGets(100));   // no ACK of the stack's own for a 2xx
   peer.sendTo(port, ok->encode());
   auto repeated = nextSip();
   ASSERT_TRUE(repeated);
   EXPECT_EQ(repeated->statusCode(), 200);
}

TEST_F(SipStackTest, RequestsAreStampedWithReceivedAndRport)
{
   peer.sendTo(port, request("OPTIONS", "v1", "SIP/2.0/UDP 192.0.2.99:5099;rport"));
   auto options = nextSip();
   ASSERT_TRUE(options);
   const auto& via = options->vias().front();
   EXPECT_EQ(via.param("received"), "127.0.0.1");
   EXPECT_EQ(via.param("rport"), std::to_string(peer.port()));
   // The response follows received and rport back to the peer.
   stack.send(*sip::Helper::makeResponse(*options, 200));
   ASSERT_TRUE(peerGets());

   peer.sendTo(port, request("OPTIONS", "v2", "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port())));
   options = nextSip();
   ASSERT_TRUE(options);
   EXPECT_FALSE(options->vias().front().exists("received"));
   EXPECT_FALSE(options->vias().front().exists("rport"));
}

TEST_F(SipStackTest, ForcedTargetWinsOverRoutesAndLooseRoutingFollowsTheFirstRoute)
{
   sip::SipMessage m;
   m.setRequestLine("MESSAGE", *sip::Uri::parse("sip:x@192.0.2.1"));
   m.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
   m.to() = *sip::NameAddr::parse("<sip:x@192.0.2.1>");
   m.callId() = "route-1";
   m.cseq() = {1, "MESSAGE"};
   m.routes().push_back(*sip::NameAddr::parse("<sip:127.0.0.1:" + std::to_string(peer.port()) + ";lr>"));
   stack.send(m);
   auto routed = peerGets();
   ASSERT_TRUE(routed);
   EXPECT_EQ(routed->requestUri().host(), "192.0.2.1");

   SipUdpPeer other;
   m.callId() = "route-2";
   m.setForceTarget(*sip::Uri::parse("sip:127.0.0.1:" + std::to_string(other.port())));
   stack.send(m);
   bool arrived = false;
   for (int i = 0; i < 200 && !arrived; ++i)
   {
      stack.process(2);
      arrived = other.receive(1).has_value();
   }
   EXPECT_TRUE(arrived);
   EXPECT_FALSE(peer.receive(10));
}

TEST_F(SipStackTest, SendFromAnotherThreadLeavesWithinThePass)
{
   std::atomic<bool> stop{false};
   std::thread sipThread([&] {
      while (!stop)
         stack.process(1000);
   });
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   sip::SipMessage m;
   m.setRequestLine("OPTIONS", *sip::Uri::parse("sip:x@127.0.0.1:" + std::to_string(peer.port())));
   m.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
   m.to() = *sip::NameAddr::parse("<sip:x@127.0.0.1>");
   m.callId() = "wake-1";
   m.cseq() = {1, "OPTIONS"};
   auto start = std::chrono::steady_clock::now();
   stack.send(m);
   auto got = peer.receive(900);
   auto took = std::chrono::steady_clock::now() - start;
   stop = true;
   stack.send(m);   // wakes the thread so that it sees the stop flag
   sipThread.join();
   ASSERT_TRUE(got);
   EXPECT_LT(took, std::chrono::milliseconds(200));
}

TEST_F(SipStackTest, PostedMessageComesBackAfterItsDelay)
{
   zuvt::clock::FakeSteadyClock clock;
   stack.post(Note("tid-9"), 300);
   advance(clock, 299 * 1000);
   EXPECT_FALSE(stack.receiveAny());
   advance(clock, 1000);
   auto m = stack.receiveAny();
   ASSERT_TRUE(m);
   EXPECT_EQ(m->getTransactionId(), "tid-9");
   EXPECT_NE(dynamic_cast<Note*>(m.get()), nullptr);
}

TEST_F(SipStackTest, ProcessWaitsNoLongerThanItsTimeoutOrTheNextTimer)
{
   using namespace std::chrono;
   auto start = steady_clock::now();
   stack.process(50);
   auto idle = steady_clock::now() - start;
   EXPECT_GE(idle, milliseconds(40));
   EXPECT_LT(idle, milliseconds(150));

   stack.postMs(Note("soon"), 10);
   start = steady_clock::now();
   stack.process(1000);
   while (!stack.receiveAny() && steady_clock::now() - start < milliseconds(900))
      stack.process(1000);
   EXPECT_LT(steady_clock::now() - start, milliseconds(200));
}

TEST_F(SipStackTest, BadInputIsDroppedAndTheStackGoesOn)
{
   const std::string inputs[] = {
      "garbage\r\n\r\n",
      std::string("\x00\x01\x02\xff\xfe", 5),
      "INVITE\r\n\r\n",
      request("OPTIONS", "b2").substr(0, 60),
      std::string(sip::UdpTransport::kMaxDatagram + 100, 'A'),
      request("OPTIONS", "b3") + std::string(sip::UdpTransport::kMaxDatagram, 'x'),
   };
   for (const auto& input : inputs)
      peer.sendTo(port, input);
   EXPECT_FALSE(nextForApp(100));
   peer.sendTo(port, request("OPTIONS", "good"));
   auto good = nextSip();
   ASSERT_TRUE(good);
   EXPECT_EQ(good->getTransactionId(), "good");
}

// A message that parses but fails the application's own validation is the
// application's to log and abandon: it is passed up, every time it comes,
// and makes no transaction.
TEST_F(SipStackTest, MessagesFailingValidationArePassedUpWithoutATransaction)
{
   auto without = [](std::string text, const std::string& header) {
      auto at = text.find(header + ":");
      return text.erase(at, text.find("\r\n", at) + 2 - at);
   };
   std::string wrongMethod = request("INVITE", "v3");
   wrongMethod.replace(wrongMethod.find("CSeq: 1 INVITE"), 14, "CSeq: 1 OPTIONS");
   const struct
   {
      const char* name;
      std::string text;
   } rows[] = {
      {"INVITE without Call-ID", without(request("INVITE", "v1"), "Call-ID")},
      {"request without From", without(request("OPTIONS", "v2"), "From")},
      {"method differs from CSeq", wrongMethod},
      {"response without CSeq", without("SIP/2.0 200 OK\r\n" + request("INVITE", "v4").substr(
                                            request("INVITE", "v4").find("Via:")), "CSeq")},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      for (int i = 0; i < 2; ++i)
      {
         peer.sendTo(port, row.text);
         auto m = nextSip();
         ASSERT_TRUE(m);
         EXPECT_FALSE(sip::Helper::validateMessage(*m));
      }
      EXPECT_EQ(stack.serverTransactionCount(), 0u);
      EXPECT_FALSE(peerGets(50));
   }
}

TEST_F(SipStackTest, RequestWithoutMandatoryHeadersIsNotSent)
{
   zuvt::clock::FakeSteadyClock clock;
   sip::SipMessage m;
   m.setRequestLine("MESSAGE", *sip::Uri::parse("sip:x@127.0.0.1:" + std::to_string(peer.port())));
   m.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
   m.to() = *sip::NameAddr::parse("<sip:x@127.0.0.1>");
   m.callId() = "no-cseq";
   stack.send(m);
   EXPECT_FALSE(peerGets(100));
   EXPECT_EQ(stack.clientTransactionCount(), 0u);
   // Nothing is left to time out later.
   EXPECT_NO_THROW(advance(clock, 40000));
   EXPECT_FALSE(stack.receiveAny());
}

TEST_F(SipStackTest, LineEndKeepAlivesAreNoWarning)
{
   zuvt::test::BridgeLogCapture log(zuvt::log::kWarning);
   for (const char* keepAlive : {"\r\n\r\n", "\r\n", "\n"})
      peer.sendTo(port, keepAlive);
   EXPECT_FALSE(nextForApp(100));
   EXPECT_FALSE(log.has("Dropped"));
   peer.sendTo(port, "\r\nnot SIP\r\n\r\n");
   EXPECT_FALSE(nextForApp(100));
   EXPECT_TRUE(log.has("Dropped"));
}

TEST(SipStackVia, EmptySentByOnAnyAddressUsesTheFallbackAddress)
{
   SipUdpPeer peer;
   sip::SipStack stack;
   auto* transport = stack.addTransport(sip::TransportType::Udp, 0);
   stack.setFallbackAddress("127.0.0.1");
   sip::SipMessage m;
   m.setRequestLine("OPTIONS", *sip::Uri::parse("sip:x@127.0.0.1:" + std::to_string(peer.port())));
   m.vias().emplace_back();
   m.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
   m.to() = *sip::NameAddr::parse("<sip:x@127.0.0.1>");
   m.callId() = "via-1";
   m.cseq() = {1, "OPTIONS"};
   stack.send(m);
   std::optional<std::string> got;
   for (int i = 0; i < 100 && !got; ++i)
   {
      stack.process(2);
      got = peer.receive(1);
   }
   ASSERT_TRUE(got);
   auto parsed = sip::SipMessage::make(*got);
   ASSERT_TRUE(parsed);
   EXPECT_EQ(parsed->vias()[0].transport(), "UDP");
   EXPECT_EQ(parsed->vias()[0].sentHost(), "127.0.0.1");
   EXPECT_EQ(parsed->vias()[0].sentPort(), transport->port());
   EXPECT_TRUE(parsed->vias()[0].exists("rport"));
}

// --- targets named by host name: looked up against DNS servers on loopback,
// never the machine's, without holding up other messages ---

TEST_F(SipStackTest, UnansweredLookupHoldsOnlyItsOwnMessage)
{
   zuvt::clock::FakeSteadyClock clock;
   zuvt::test::BridgeLogCapture log;
   dnsfixture::SilentDnsServer silent;
   stack.setNameServers(silent.server());

   stack.send(message(peerUri("phone.test"), "named"));
   stack.send(message(peerUri("127.0.0.1"), "literal"));
   EXPECT_EQ(peerCallId(), "literal");
   // The named one still waits for its answer: not sent, not refused.
   EXPECT_FALSE(nextSip(200));
   EXPECT_FALSE(peer.receive(0));

   clock.advanceMs(zuvt::Dns::kLimitMs + 1);
   auto refused = nextSip(2000);
   ASSERT_TRUE(refused);
   EXPECT_EQ(refused->statusCode(), 503);
   EXPECT_EQ(refused->callId(), "named");
   EXPECT_TRUE(log.has("[DNS] Got no answer during 10 sec., host resolution failed"));
   EXPECT_TRUE(log.has("Cannot resolve target host 'phone.test'"));
}

TEST_F(SipStackTest, HeldMessagesLeaveInOrderOnceTheNameResolves)
{
   if (!dnsfixture::DnsServer::available())
      GTEST_SKIP() << "dnsmasq is not installed";
   zuvt::test::BridgeLogCapture log;
   dnsfixture::DnsServer::Options records;
   records.hostRecords = {"phone.test,127.0.0.1"};
   dnsfixture::DnsServer server(records);
   stack.setNameServers(server.server());

   stack.send(message(peerUri("phone.test"), "first"));
   stack.send(message(peerUri("phone.test"), "second"));
   EXPECT_EQ(peerCallId(), "first");
   EXPECT_EQ(peerCallId(), "second");
   // Answered from the cache: no second query.
   stack.send(message(peerUri("phone.test"), "third"));
   EXPECT_EQ(peerCallId(), "third");
   EXPECT_EQ(log.count("[DNS] Resolving IP address(es) for phone.test"), 1);

   // A name that does not exist: the request is refused by the stack.
   stack.send(message(peerUri("missing.test"), "missing"));
   auto refused = nextSip(2000);
   ASSERT_TRUE(refused);
   EXPECT_EQ(refused->statusCode(), 503);
   EXPECT_EQ(refused->callId(), "missing");
   EXPECT_TRUE(log.has("[DNS] Failed to resolve host name missing.test"));
}
