// The resolver against a real DNS server on loopback (never the machine's).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "runtime/Clock.h"
#include "runtime/Dns.h"
#include "runtime/Log.h"
#include "support/OpenFileLimit.h"
#include "support/dns/DnsServer.h"

using dnsfixture::DnsServer;

namespace
{
// Collects every logged message so tests can count lines by substring; lines_ is read and written
// only under mutex_.
class Lines : public zuvt::log::ExternalLogger
{
 public:
   Lines() { zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, zuvt::log::kStack, "test", "", this); }
   ~Lines() override
   {
      // Puts back a plain Cerr setup with no external logger, so later logging does not reach this
      // object after it is destroyed.
      zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, zuvt::log::kWarning, "test", "", nullptr);
   }
   bool operator()(int, const zuvt::log::Category&, std::string_view, std::string_view, int,
                   std::string_view message, std::string_view) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(message);
      return false;
   }
   int count(std::string_view part)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
         return l.find(part) != std::string::npos;
      }));
   }

 private:
   std::mutex mutex_;
   std::vector<std::string> lines_;
};

// a is taken as s_addr, in network byte order; the result is copied into a string before buf goes
// out of scope.
std::string text(std::uint32_t a)
{
   char buf[INET_ADDRSTRLEN];
   in_addr in{};
   in.s_addr = a;
   return ::inet_ntop(AF_INET, &in, buf, sizeof buf);
}

std::vector<std::string> texts(const std::vector<sockaddr_in>& v)
{
   std::vector<std::string> out;
   for (const auto& sa : v)
      out.push_back(text(sa.sin_addr.s_addr) + ":" + std::to_string(ntohs(sa.sin_port)));
   return out;
}

DnsServer::Options records()
{
   DnsServer::Options o;
   // The SRV name of empty.test exists with no SRV record.
   o.hostRecords = {"a.test,127.0.0.10", "b.test,127.0.0.11", "c.test,127.0.0.12",
                    "d.test,127.0.0.13", "v6only.test,::1", "_redaradod._tcp.empty.test,127.0.0.14"};
   // The SRV rows give port, priority and weight after the target; the ordering test reads c
   // (priority 5) first and a (weight 5) last. gone.test has no host record.
   o.srvRecords = {"_redaradod._tcp.pbx.test,a.test,5061,10,5",
                   "_redaradod._tcp.pbx.test,b.test,5062,10,50",
                   "_redaradod._tcp.pbx.test,c.test,5063,5,0",
                   "_redaradod._tcp.pbx.test,d.test,5064,10,50",
                   "_redaradod._tcp.broken.test,gone.test,5065,1,1"};
   return o;
}

class DnsTest : public ::testing::Test
{
 protected:
   void SetUp() override
   {
      if (!DnsServer::available())
         GTEST_SKIP() << "dnsmasq is not installed";
   }
};
}

TEST_F(DnsTest, AAnswersAreCachedFailuresAreNot)
{
   Lines log;
   // Held by pointer so the server can be destroyed partway through.
   auto server = std::make_unique<DnsServer>(records());
   zuvt::Dns dns(server->server());
   std::vector<std::uint32_t> a;
   ASSERT_TRUE(dns.ResolveARecord("a.test", a));
   ASSERT_EQ(a.size(), 1u);
   EXPECT_EQ(text(a[0]), "127.0.0.10");
   EXPECT_EQ(log.count("[DNS] Resolved host name a.test to [127.0.0.10]"), 1);

   std::vector<std::uint32_t> missing;
   EXPECT_FALSE(dns.ResolveARecord("missing.test", missing));
   EXPECT_EQ(log.count("[DNS] Failed to resolve host name missing.test; errcode="), 1);

   // A name without IPv4 address: success with nothing, and cached.
   std::vector<std::uint32_t> none;
   EXPECT_TRUE(dns.ResolveARecord("v6only.test", none));
   EXPECT_TRUE(none.empty());
   EXPECT_EQ(log.count("[DNS] Resolved host name v6only.test to []"), 1);

   // With the server gone, only cached answers can succeed: a.test and v6only.test are cache hits,
   // which makes two, while missing.test was never cached and fails without a cache hit.
   server.reset();   // from here on only the cache can answer
   std::vector<std::uint32_t> again;
   EXPECT_TRUE(dns.ResolveARecord("a.test", again));
   EXPECT_EQ(again, a);
   EXPECT_TRUE(dns.ResolveARecord("v6only.test", none));
   EXPECT_EQ(log.count("[DNS] Found in cache"), 2);
   EXPECT_FALSE(dns.ResolveARecord("missing.test", missing));
   EXPECT_EQ(log.count("[DNS] Found in cache"), 2);
}

TEST_F(DnsTest, SrvOrderIsPriorityThenHighestWeight)
{
   Lines log;
   DnsServer server(records());
   zuvt::Dns dns(server.server());
   std::vector<sockaddr_in> out;
   ASSERT_TRUE(dns.ResolveSRV("_redaradod._tcp.pbx.test", out));
   auto got = texts(out);
   ASSERT_EQ(got.size(), 4u);
   EXPECT_EQ(got[0], "127.0.0.12:5063");
   // b and d share priority and weight: both before a, in the answer's order.
   EXPECT_TRUE((got[1] == "127.0.0.11:5062" && got[2] == "127.0.0.13:5064") ||
               (got[1] == "127.0.0.13:5064" && got[2] == "127.0.0.11:5062"));
   // Among the priority-10 targets, the lowest weight comes last.
   EXPECT_EQ(got[3], "127.0.0.10:5061");

   // Targets that do not resolve: still true, nothing in the result.
   std::vector<sockaddr_in> broken;
   EXPECT_TRUE(dns.ResolveSRV("_redaradod._tcp.broken.test", broken));
   EXPECT_TRUE(broken.empty());
   EXPECT_EQ(log.count("[DNS] Failed to resolve IP address of gone.test"), 1);

   std::vector<sockaddr_in> none;
   EXPECT_FALSE(dns.ResolveSRV("_redaradod._tcp.missing.test", none));

   // An answer without records is a successful lookup with nothing in it.
   std::vector<sockaddr_in> empty;
   EXPECT_TRUE(dns.ResolveSRV("_redaradod._tcp.empty.test", empty));
   EXPECT_TRUE(empty.empty());
   // An empty answer is not logged as a retrieval failure.
   EXPECT_EQ(log.count("[DNS] Failed to retrieve SRV records for _redaradod._tcp.empty.test"), 0);
}

TEST_F(DnsTest, SrvAnswersAreAskedAfresh)
{
   auto o = records();
   auto server = std::make_unique<DnsServer>(o);
   zuvt::Dns dns(server->server());
   std::vector<sockaddr_in> first;
   ASSERT_TRUE(dns.ResolveSRV("_redaradod._tcp.pbx.test", first));
   EXPECT_EQ(first.size(), 4u);
   o.srvRecords = {"_redaradod._tcp.pbx.test,b.test,5062,10,50"};
   server = std::make_unique<DnsServer>(o);
   // Only one SRV record is left, so a second result that matches it shows SRV answers are not
   // served from cache.
   ASSERT_TRUE(dns.setServers(server->server()));
   std::vector<sockaddr_in> second;
   ASSERT_TRUE(dns.ResolveSRV("_redaradod._tcp.pbx.test", second));
   EXPECT_EQ(texts(second), std::vector<std::string>{"127.0.0.11:5062"});
}

TEST_F(DnsTest, NoAnswerWithinTenSecondsFails)
{
   Lines log;
   dnsfixture::SilentDnsServer silent;
   zuvt::Dns dns(silent.server());
   zuvt::clock::FakeSteadyClock clock;
   std::atomic<bool> done{false};
   // Moves time on while the lookup waits in its 100 ms steps.
   std::thread ticker([&] {
      while (!done)
      {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         // 2.5 s per 50 ms tick moves fake time past 10 s within four ticks, so each lookup gives
         // up after about 200 ms of real time.
         clock.advanceMs(2500);
      }
   });
   std::vector<std::uint32_t> a;
   bool ok = dns.ResolveARecord("a.test", a);
   std::vector<sockaddr_in> srv;
   bool srvOk = dns.ResolveSRV("_redaradod._tcp.pbx.test", srv);
   done = true;
   ticker.join();
   EXPECT_FALSE(ok);
   EXPECT_FALSE(srvOk);
   EXPECT_EQ(log.count("[DNS] Got no answer during 10 sec., host resolution failed"), 1);
   EXPECT_EQ(log.count("[DNS] Got no answer during 10 sec., SRV resolution failed"), 1);
}

TEST_F(DnsTest, SilentServerIsRetriedOnTheNextServer)
{
   DnsServer server(records());
   dnsfixture::SilentDnsServer silent;
   // A short library time-out so the retry comes quickly.
   zuvt::Dns dns(silent.server() + "," + server.server(), 200, 2);
   std::vector<std::uint32_t> a;
   auto start = std::chrono::steady_clock::now();
   ASSERT_TRUE(dns.ResolveARecord("b.test", a));
   EXPECT_EQ(text(a.at(0)), "127.0.0.11");
   // The retry on the second server must land well within 3 s of real time.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A process with many bridges has descriptors numbered past FD_SETSIZE; the
// resolver's own socket then gets such a number, and a blocking lookup must
// still wait on it.
TEST_F(DnsTest, BlockingLookupWaitsOnASocketNumberedPastFdSetSize)
{
   DnsServer server(records());
   const int wanted = FD_SETSIZE + 16;
   // 64 descriptors of headroom above wanted, so the resolver and the DNS fixture can still open
   // theirs.
   zuvt::test::OpenFileLimit limit(rlim_t(wanted) + 64);
   if (!limit.ok())
      GTEST_SKIP() << "open-file limit below " << wanted + 64;
   // Every free number below `wanted` taken, so the resolver's socket comes
   // after; closed however the test ends.
   std::vector<int> fillers{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
   // Declared after fillers and holding a reference to it, so it is destroyed first and closes
   // every filler, even when an ASSERT returns early.
   struct Closer
   {
      std::vector<int>& fds;
      ~Closer()
      {
         for (int fd : fds)
            if (fd >= 0)
               ::close(fd);
      }
   } closer{fillers};
   ASSERT_GE(fillers.back(), 0);
   while (fillers.back() >= 0 && fillers.back() < wanted)
      fillers.push_back(::fcntl(fillers.front(), F_DUPFD_CLOEXEC, 0));
   ASSERT_GE(fillers.back(), wanted);
   std::vector<std::uint32_t> a;
   {
      // Scoped so the resolver is destroyed before the checks on its result.
      zuvt::Dns dns(server.server());
      EXPECT_TRUE(dns.ResolveARecord("a.test", a));
      std::vector<sockaddr_in> srv;
      EXPECT_TRUE(dns.ResolveSRV("_redaradod._tcp.pbx.test", srv));
      EXPECT_EQ(srv.size(), 4u);
   }
   ASSERT_EQ(a.size(), 1u);
   EXPECT_EQ(text(a[0]), "127.0.0.10");
}
