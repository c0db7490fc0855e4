// A frame queued by another thread while the main loop waits in select goes
// out at once, not after the wait's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "support/PbxPeer.h"
#include "TunnelTestSupport.h"

using namespace std::chrono_literals;
using tuntest::Link;
using zuvt::TunnelTcp;

namespace
{
using SteadyClock = std::chrono::steady_clock;

// Main-loop passes on a thread of their own, each waiting up to a full
// second whatever time-out the link asked for: only a wake-up ends a wait
// early.
class SlowMainLoop
{
 public:
   explicit SlowMainLoop(TunnelTcp& link)
      : thread_([this, &link] {
           while (!stop_)
           {
              platform::FdSet fds;
              link.build(fds);
              fds.select(1000);
              link.processRxFifo(fds);
              ++passes_;
           }
        })
   {
   }
   ~SlowMainLoop() { stop(nullptr); }

   int passes() const { return passes_; }
   // wake: queues something so the last wait ends now.
   void stop(const std::function<void()>& wake)
   {
      if (!thread_.joinable())
         return;
      stop_ = true;
      if (wake)
         wake();
      thread_.join();
   }

 private:
   std::atomic<bool> stop_{false};
   std::atomic<int> passes_{0};
   std::thread thread_;
};

struct WakeCase
{
   const char* name;
   const char* tag;
   std::function<bool(TunnelTcp&)> queue;
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

bool queueSip(TunnelTcp& link)
{
   std::string buffer = std::string(4, '\0') + "Sip0INVITE";
   return link.send_sip(buffer);
}

bool queueMedia(TunnelTcp& link)
{
   std::string batch = "RTP0" + std::string(172, 'm');
   return link.send_rtp(batch);
}

class TunnelWake : public ::testing::TestWithParam<WakeCase>
{
};
}

TEST_P(TunnelWake, FrameFromAnotherThreadEndsTheMainLoopsWait)
{
   const WakeCase& c = GetParam();
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(l.start());
   ASSERT_TRUE(tuntest::runUntil(*l.link, [&] {
      return l.bridge.connected == 1 && !l.link->transport().tx_pending();
   }));
   ASSERT_TRUE(peer.waitForTag("YSMA", 2s));

   SlowMainLoop loop(*l.link);
   // Let the loop settle into a wait with nothing to write.
   std::this_thread::sleep_for(150ms);
   SteadyClock::time_point queuedAt = SteadyClock::now();
   ASSERT_TRUE(c.queue(*l.link));
   ASSERT_TRUE(peer.waitForTag(c.tag, 2s));
   auto took = SteadyClock::now() - queuedAt;
   // Without a wake-up the frame waits out the rest of the second.
   EXPECT_LT(took, 200ms) << "took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";

   // The wake-up is consumed: with nothing more queued the loop waits again
   // instead of spinning.
   int passes = loop.passes();
   std::this_thread::sleep_for(300ms);
   EXPECT_LE(loop.passes() - passes, 3);

   // A second frame after the queue emptied wakes it again.
   queuedAt = SteadyClock::now();
   ASSERT_TRUE(c.queue(*l.link));
   ASSERT_TRUE(peer.waitForTag(c.tag, 2s, 2));
   EXPECT_LT(SteadyClock::now() - queuedAt, 200ms);

   loop.stop([&] { c.queue(*l.link); });
   EXPECT_TRUE(peer.frameErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Senders, TunnelWake,
                         ::testing::Values(WakeCase{"Sip", "Sip0", queueSip},
                                           WakeCase{"Media", "RTP0", queueMedia}),
                         [](const auto& info) { return std::string(info.param.name); });
