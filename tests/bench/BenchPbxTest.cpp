// The benchmarks' PBX program (vidaro_bench_pbx) against a real tunnel link
// that runs on the fake clock: a benchmark with a quiet spell must keep its
// tunnel as it would with a PBX.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/Process.h"
#include "runtime/Clock.h"
#include "support/BridgeHarness.h"
#include "tunnel/TunnelTestSupport.h"

using namespace std::chrono_literals;

namespace
{
const std::string kBenchPbx = VIDARO_BINARY_DIR "/bench/vidaro_bench_pbx";

class BenchPbxProgram
{
 public:
   explicit BenchPbxProgram(std::uint16_t port)
   {
      int error = 0;
      process_ = platform::Process::spawn(kBenchPbx, {kBenchPbx, std::to_string(port), "60"}, "", error);
   }
   ~BenchPbxProgram()
   {
      if (process_.valid())
         process_.terminate();
   }
   bool started() const { return process_.valid(); }

 private:
   platform::Process process_;
};
}

// The link writes nothing for 30 s: it sends a keep-alive after each 5 s of
// silence, and only the PBX's answers keep it within its 15 s inactivity limit.
TEST(BenchPbx, KeepsAnIdleTunnelPastTheInactivityLimit)
{
   struct stat st{};
   if (::stat(kBenchPbx.c_str(), &st) != 0)
      GTEST_SKIP() << "vidaro_bench_pbx is not built (VIDARO_BENCH off)";
   tuntest::LogCapture log;
   const std::uint16_t port = zuvt::test::freeLoopbackPort();
   BenchPbxProgram pbx(port);
   ASSERT_TRUE(pbx.started());

   zuvt::clock::FakeSteadyClock clock;
   std::unique_ptr<tuntest::Link> link;
   // The program listens a moment after it starts: connect until it does.
   const auto deadline = std::chrono::steady_clock::now() + 5s;
   for (;;)
   {
      link = std::make_unique<tuntest::Link>(port);
      ASSERT_TRUE(link->start());
      tuntest::runUntil(*link->link, [&] { return link->bridge.connected + link->bridge.disconnected > 0; });
      if (link->bridge.connected == 1 || std::chrono::steady_clock::now() > deadline)
         break;
      std::this_thread::sleep_for(50ms);
   }
   ASSERT_EQ(link->bridge.connected, 1) << log.dump();

   for (std::uint64_t k = 1; k <= 6; ++k)
   {
      clock.advanceMs(5001);
      ASSERT_TRUE(tuntest::runUntil(*link->link, [&] { return link->link->transport().kaRx == k; }))
         << "no answer to keep-alive " << k << "\n"
         << log.dump();
   }
   EXPECT_EQ(link->bridge.disconnected, 0) << log.dump();
   EXPECT_FALSE(log.contains("Too long inactivity"));
}
