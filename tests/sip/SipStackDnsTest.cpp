// Targets named by host name: the stack looks them up (against DNS servers
// on loopback, never the machine's) without holding up other messages.
#include "sip/SipStack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "runtime/Clock.h"
#include "runtime/Dns.h"
#include "sip/SipMessage.h"
#include "sip/UdpTransport.h"
#include "support/BridgeLogCapture.h"
#include "support/SipUdpPeer.h"
#include "support/dns/DnsServer.h"

namespace
{
class SipStackDnsTest : public ::testing::Test
{
 protected:
   SipStackDnsTest() { stack.addTransport(std::make_unique<sip::UdpTransport>(0, "127.0.0.1")); }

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

   // The Call-ID of what the peer gets while the stack runs; empty when
   // nothing came within timeoutMs.
   std::string peerGets(int timeoutMs = 2000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      do
      {
         stack.process(2);
         if (auto data = peer.receive(1))
            if (auto m = sip::SipMessage::make(*data))
               return m->callId();
      } while (std::chrono::steady_clock::now() < end);
      return {};
   }

   // The next message the stack hands up while it runs.
   std::unique_ptr<sip::SipMessage> nextSip(int timeoutMs = 2000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      do
      {
         if (auto m = stack.receiveAny())
            return std::unique_ptr<sip::SipMessage>(dynamic_cast<sip::SipMessage*>(m.release()));
         stack.process(2);
      } while (std::chrono::steady_clock::now() < end);
      return nullptr;
   }

   zuvt::test::SipUdpPeer peer;
   sip::SipStack stack;
};
}

TEST_F(SipStackDnsTest, UnansweredLookupHoldsOnlyItsOwnMessage)
{
   zuvt::clock::FakeSteadyClock clock;
   zuvt::test::BridgeLogCapture log;
   dnsfixture::SilentDnsServer silent;
   stack.setNameServers(silent.server());

   stack.send(message(peerUri("phone.test"), "named"));
   stack.send(message(peerUri("127.0.0.1"), "literal"));
   EXPECT_EQ(peerGets(), "literal");
   // The named one still waits for its answer: not sent, not refused.
   EXPECT_FALSE(nextSip(200));
   EXPECT_FALSE(peer.receive(0));

   clock.advanceMs(zuvt::Dns::kLimitMs + 1);
   auto refused = nextSip();
   ASSERT_TRUE(refused);
   EXPECT_EQ(refused->statusCode(), 503);
   EXPECT_EQ(refused->callId(), "named");
   EXPECT_TRUE(log.has("[DNS] Got no answer during 10 sec., host resolution failed"));
   EXPECT_TRUE(log.has("Cannot resolve target host 'phone.test'"));
}

TEST_F(SipStackDnsTest, HeldMessagesLeaveInOrderOnceTheNameResolves)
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
   EXPECT_EQ(peerGets(), "first");
   EXPECT_EQ(peerGets(), "second");
   // Answered from the cache: no second query.
   stack.send(message(peerUri("phone.test"), "third"));
   EXPECT_EQ(peerGets(), "third");
   EXPECT_EQ(log.count("[DNS] Resolving IP address(es) for phone.test"), 1);

   // A name that does not exist: the request is refused by the stack.
   stack.send(message(peerUri("missing.test"), "missing"));
   auto refused = nextSip();
   ASSERT_TRUE(refused);
   EXPECT_EQ(refused->statusCode(), 503);
   EXPECT_EQ(refused->callId(), "missing");
   EXPECT_TRUE(log.has("[DNS] Failed to resolve host name missing.test"));
}
