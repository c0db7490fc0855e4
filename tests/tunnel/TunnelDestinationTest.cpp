// Destinations of the tunnel: how settings become the list, how names are
// resolved (against dnsmasq on loopback) and when the link fails over.
#include <gtest/gtest.h>

#include "runtime/Dns.h"
#include "support/PbxPeer.h"
#include "support/dns/DnsServer.h"
#include "TunnelTestSupport.h"

using namespace std::chrono_literals;
using tuntest::Link;
using tuntest::LogCapture;
using zuvt::TunnelDestination;

TEST(TunnelDestinations, SettingsBecomeTheList)
{
   // With no destination set, the list holds one address entry built from loopback and the port
   // the Link is given.
   Link literal(5061);
   ASSERT_EQ(literal.link->destinations().size(), 1u);
   EXPECT_EQ(literal.link->destinations()[0].kind, TunnelDestination::Address);
   EXPECT_EQ(literal.link->destinations()[0].text, "127.0.0.1:5061");

   Link named(5061);
   named.link->setDestination("pbx.test");
   named.link->setDestinationList({"127.0.0.2:6000", "127.0.0.3", "pbx2.test:6000", "host"});
   struct Expect
   {
      std::uint8_t kind;
      const char* text;
      std::uint16_t port;
   };
   const Expect expected[] = {{TunnelDestination::Name, "pbx.test", 5061},
                              {TunnelDestination::Address, "127.0.0.2:6000", 6000},
                              {TunnelDestination::Name, "127.0.0.3", 0},
                              {TunnelDestination::Name, "pbx2.test", 6000},
                              {TunnelDestination::Name, "host", 0}};
   const auto& list = named.link->destinations();
   ASSERT_EQ(list.size(), std::size(expected));
   for (std::size_t i = 0; i < list.size(); ++i)
   {
      EXPECT_EQ(list[i].kind, expected[i].kind) << i;
      EXPECT_EQ(list[i].text, expected[i].text) << i;
      EXPECT_EQ(list[i].address.port, expected[i].port) << i;
   }

   // With link port 0 the main name also ends up with port 0, which the DNS cases below treat as
   // "no port known".
   Link noPort(0);
   noPort.link->setDestination("pbx.test");
   EXPECT_EQ(noPort.link->destinations()[0].address.port, 0);
}

namespace
{
// The fixture skips each test when dnsmasq is missing and otherwise points the resolver at a
// dnsmasq instance serving only the records below.
class DnsDestinations : public ::testing::Test
{
 protected:
   void SetUp() override
   {
      if (!dnsfixture::DnsServer::available())
         GTEST_SKIP() << "dnsmasq is not installed";
      dnsfixture::DnsServer::Options o;
      o.address = "127.0.0.55";
      // empty.test has an SRV name with no SRV record, and an address.
      o.hostRecords = {"a.test,127.0.0.10", "c.test,127.0.0.12", "peer.test,127.0.0.1",
                       "empty.test,127.0.0.14", "_redaradod._tcp.empty.test,127.0.0.14"};
      o.srvRecords = {"_redaradod._tcp.pbx.test,a.test,5061,10,5",
                      "_redaradod._tcp.pbx.test,c.test,5063,5,0",
                      "_redaradod._tcp.broken.test,gone.test,5065,1,1"};
      server_ = std::make_unique<dnsfixture::DnsServer>(o);
      ASSERT_TRUE(zuvt::Dns::useServersForTesting(server_->server()));
      zuvt::Dns::instance();
   }

   std::unique_ptr<dnsfixture::DnsServer> server_;
};
}

TEST_F(DnsDestinations, SrvFirstThenHostWhenAPortIsKnown)
{
   struct Case
   {
      const char* name;
      std::uint16_t port;
      bool resolves;
      const char* remote;
      bool hostLookup;
   };
   // SRV is tried first. When it answers (pbx.test), no host lookup is logged. a.test has no SRV,
   // so with port 5061 it falls back to its A record. With port 0 it fails before any host lookup.
   // A broken SRV target, or an SRV name with only an address record, fails without a host lookup.
   // missing.test has neither and fails after the host lookup.
   for (const Case& c : {Case{"pbx.test", 5061, true, "127.0.0.12:5063", false},
                         Case{"a.test", 5061, true, "127.0.0.10:5061", true},
                         Case{"a.test", 0, false, "", false},
                         Case{"broken.test", 5061, false, "", false},
                         Case{"empty.test", 5061, false, "", false},
                         Case{"missing.test", 5061, false, "", true}})
   {
      LogCapture log;
      Link l(c.port);
      l.link->setDestination(c.name);
      EXPECT_EQ(l.link->resolve(), c.resolves) << c.name << log.dump();
      if (c.resolves)
      {
         EXPECT_EQ(l.link->remote().text(), c.remote) << c.name;
      }
      EXPECT_EQ(log.contains("Trying to resolve IP for host name"), c.hostLookup) << c.name;
   }
}

TEST_F(DnsDestinations, UnresolvableNamesFailOverToOneThatResolves)
{
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   l.link->setDestination("missing.test");
   // missing.test and nothing.test both fail to resolve, so connect moves on to the third entry
   // (index 2), which names the peer.
   l.link->setDestinationList({"nothing.test:1", "peer.test:" + std::to_string(peer.port())});
   ASSERT_TRUE(l.link->init());
   ASSERT_TRUE(l.link->connect()) << log.dump();
   EXPECT_TRUE(log.contains("Failed to resolve connection FQDN missing.test"));
   EXPECT_TRUE(log.contains("Failed to resolve host name nothing.test"));
   EXPECT_EQ(l.link->destIndex(), 2u);
   ASSERT_TRUE(tuntest::runUntil(*l.link, [&] { return l.bridge.connected == 1; }));
   EXPECT_TRUE(peer.waitForTag("YSMA", 2s));

   LogCapture none;
   Link nowhere(5061);
   nowhere.link->setDestination("missing.test");
   nowhere.link->setDestinationList({"nothing.test:1"});
   ASSERT_TRUE(nowhere.link->init());
   EXPECT_FALSE(nowhere.link->connect());
   EXPECT_TRUE(none.contains("Can not resolve any of specified connection FQDNs"));
   // When nothing resolves, connect fails and the index is back at the main destination.
   EXPECT_EQ(nowhere.link->destIndex(), 0u);
}

TEST_F(DnsDestinations, FailingDestinationIsLeftAfterFailoverInterval)
{
   struct Case
   {
      bool secondReachable;
      std::uint32_t finalIndex;
   };
   // The second destination answers; or it does not resolve, and the link
   // stays with the first.
   for (const Case& c : {Case{true, 1}, Case{false, 0}})
   {
      LogCapture log;
      zuvt::clock::FakeSteadyClock clock;
      pbx::PbxPeer peer;
      zuvt::GeneralSettings s;
      // A 120 s failover interval sits between the 119 s of the first loop and the 129 s reached
      // by the second, so the switch must happen in the second loop.
      s.ReconnectInterval = 0;
      s.FailoverInterval = 120;
      Link l(tuntest::refusedPort(), s);
      l.link->setDestinationList({c.secondReachable ? "127.0.0.1:" + std::to_string(peer.port())
                                                    : std::string("missing.test:1")});
      ASSERT_TRUE(l.start());
      // Refused tries for two minutes, one every 5 seconds, all on the first.
      for (int second = 0; second < 119; ++second)
      {
         tuntest::pass(*l.link, 5);
         clock.advanceMs(1000);
      }
      EXPECT_EQ(l.link->destIndex(), 0u);
      EXPECT_FALSE(log.contains("Failover timeout has been reached"));
      // 119 s at one try every 5 s gives about 23 connection attempts, all on the first
      // destination.
      EXPECT_GE(log.count("Making TCP connection to"), 20);
      for (int second = 0; second < 10; ++second)
      {
         tuntest::pass(*l.link, 5);
         clock.advanceMs(1000);
      }
      EXPECT_TRUE(log.contains("Failover timeout has been reached")) << log.dump();
      // An unresolvable second destination leaves the link on the first one even after the
      // failover timeout.
      EXPECT_EQ(l.link->destIndex(), c.finalIndex);
      if (c.secondReachable)
      {
         ASSERT_TRUE(tuntest::runUntil(*l.link, [&] { return l.bridge.connected == 1; }));
         EXPECT_TRUE(peer.waitForTag("YSMA", 2s));
      }
   }
}
