// Lines that a packet can repeat: first in full, repeats counted and
// reported, a quiet key forgotten, the table bounded, threads that share a
// site while the loop reports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/LogRepeat.h"
#include "support/BridgeLogCapture.h"

namespace
{
using zuvt::clock::FakeSteadyClock;
using zuvt::log::RepeatedLine;
using zuvt::test::BridgeLogCapture;

// One site, as a per-packet line in the program would be.
void packetFrom(std::uint64_t source, int bytes)
{
   SBC_LOG_REPEAT(4, source) << "has received " << bytes << " bytes from source " << source;
}

constexpr std::int64_t kWindowMs = RepeatedLine::kWindow / zuvt::clock::kNanosPerMs;

TEST(RepeatedLines, FirstInFullRepeatsCountedThenReported)
{
   FakeSteadyClock clock;
   BridgeLogCapture log(zuvt::log::kWarning);
   for (int i = 0; i < 1000; ++i)
      packetFrom(7, 100 + i);
   packetFrom(8, 5);
   EXPECT_EQ(log.count("bytes from source 7"), 1);
   EXPECT_TRUE(log.has("has received 100 bytes from source 7"));   // the first one's text
   EXPECT_TRUE(log.has("has received 5 bytes from source 8"));     // every source's own first

   // Nothing is reported before the window has passed (the timer looks
   // once a second).
   clock.advanceMs(kWindowMs - 1000);
   RepeatedLine::reportDue();
   EXPECT_FALSE(log.has("repeated"));

   clock.advanceMs(1000);
   RepeatedLine::reportDue();
   EXPECT_TRUE(log.has("has received 100 bytes from source 7 ... repeated 999 times"));
   EXPECT_EQ(log.count("repeated"), 1) << "a source without repeats has nothing to report";
   EXPECT_EQ(log.levelOf("repeated 999 times"), 4);

   // Quiet for a whole window: forgotten, so its next burst starts in full.
   clock.advanceMs(kWindowMs);
   RepeatedLine::reportDue();
   log.clear();
   packetFrom(7, 42);
   packetFrom(8, 43);
   EXPECT_TRUE(log.has("has received 42 bytes from source 7"));
   EXPECT_TRUE(log.has("has received 43 bytes from source 8"));
}

TEST(RepeatedLines, ContinuousFloodReportsOnceAWindow)
{
   FakeSteadyClock clock;
   BridgeLogCapture log(zuvt::log::kWarning);
   // 50 packets a second for three windows, with no timer: the flood's own
   // lines close each window.
   for (int ms = 0; ms < 3 * kWindowMs; ms += 20)
   {
      packetFrom(1, 60);
      clock.advanceMs(20);
   }
   EXPECT_EQ(log.count("bytes from source 1"), 3);   // the first, then two reports
   EXPECT_TRUE(log.has("repeated " + std::to_string(kWindowMs / 20 - 1) + " times"));
   EXPECT_TRUE(log.has("repeated " + std::to_string(kWindowMs / 20) + " times"));
   // At stop the rest of the count is written.
   RepeatedLine::reportAll();
   EXPECT_EQ(log.count("bytes from source 1"), 4);
}

TEST(RepeatedLines, BoundedTableAndLevelOff)
{
   FakeSteadyClock clock;
   BridgeLogCapture log(zuvt::log::kErr);
   // Off at this level: neither written nor counted.
   packetFrom(1, 1);
   RepeatedLine::reportAll();
   EXPECT_TRUE(log.lines().empty());

   zuvt::log::Log::setLevel(zuvt::log::kWarning);
   const std::uint64_t sources = RepeatedLine::kMaxKeys + 100;
   for (std::uint64_t s = 1; s <= sources; ++s)
      for (int i = 0; i < 2; ++i)
         packetFrom(s, 9);
   // The sources that found no room share one count under the first of them.
   EXPECT_EQ(log.count("has received 9 bytes"), static_cast<int>(RepeatedLine::kMaxKeys) + 1);
   RepeatedLine::reportAll();
   const std::string others = "from source " + std::to_string(RepeatedLine::kMaxKeys + 1) +
                              " ... repeated 199 times (lines of further sources counted together)";
   EXPECT_TRUE(log.has(others));
   EXPECT_EQ(log.count("repeated 1 times"), static_cast<int>(RepeatedLine::kMaxKeys));
}

// Lines of one site from several threads while the main loop closes windows:
// every line is either written or counted in a report, none is lost or
// counted twice, and a report always carries its line's text.
TEST(RepeatedLines, ManyThreadsLoseNoLine)
{
   BridgeLogCapture log(zuvt::log::kWarning);
   constexpr int kThreads = 4;
   constexpr int kLines = 20000;
   std::atomic<bool> stop{false};
   std::thread loop([&] {
      while (!stop.load())
      {
         RepeatedLine::reportDue();
         RepeatedLine::reportAll();
      }
   });
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
         for (int i = 0; i < kLines; ++i)
            packetFrom(static_cast<std::uint64_t>((t * 7919 + i) % 400), 1);
      });
   for (auto& th : threads)
      th.join();
   stop = true;
   loop.join();
   RepeatedLine::reportAll();

   std::uint64_t seen = 0;
   const std::string repeated = " ... repeated ";
   for (const auto& line : log.lines())
   {
      const auto at = line.text.find(repeated);
      if (at == std::string::npos)
      {
         ++seen;
         continue;
      }
      EXPECT_NE(line.text.find("has received 1 bytes from source "), std::string::npos) << line.text;
      seen += std::stoull(line.text.substr(at + repeated.size()));
   }
   EXPECT_EQ(seen, static_cast<std::uint64_t>(kThreads) * kLines);
}
}
