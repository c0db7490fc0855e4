// A frame queued by another thread while the main loop waits in select goes
// out at once, not after the wait's time-out; SIP queued by another thread
// keeps to its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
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

TEST(TunnelCrossThreadSip, SipSentAcrossALinkLossNeverGoesAheadOfTheNextFirstPacket)
{
   // SIP reaches the send queue without the tunnel lock; a frame sent while
   // the link goes down and comes back must not slip in before the new
   // connection's "YSMA" or land in it at all from the old one's time.
   zuvt::clock::FakeSteadyClock clock;
   pbx::PbxPeer peer;
   std::mutex mutex;
   std::map<int, std::vector<std::string>> tagsByConnection;
   peer.onPayload([&](pbx::PbxPeer&, int connection, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mutex);
      tagsByConnection[connection].push_back(payload.substr(0, 4));
   });
   zuvt::GeneralSettings s;
   s.ReconnectInterval = 0;
   Link l(peer.port(), s);
   ASSERT_TRUE(l.start());
   ASSERT_TRUE(tuntest::runUntil(*l.link, [&] { return l.bridge.connected == 1; }));

   std::atomic<bool> stop{false};
   std::atomic<int> sent{0};
   std::thread sender([&] {
      while (!stop)
         if (queueSip(*l.link))
            ++sent;
   });
   auto sipOn = [&](int connection) {
      std::lock_guard<std::mutex> lock(mutex);
      int n = 0;
      for (const auto& tag : tagsByConnection[connection])
         n += tag == "Sip0";
      return n;
   };
   EXPECT_TRUE(tuntest::runUntil(*l.link, [&] { return sipOn(0) > 100; }));
   peer.closeConnection();
   EXPECT_TRUE(tuntest::runUntil(*l.link, [&] { return l.bridge.disconnected > 0; }));
   clock.advanceMs(6000);
   // The new connection is under way between its build and the wait that
   // sees it accepted: the sender keeps sending meanwhile.
   const auto deadline = std::chrono::steady_clock::now() + 3s;
   while (l.bridge.connected < 2 && std::chrono::steady_clock::now() < deadline)
   {
      platform::FdSet fds;
      l.link->build(fds);
      if (l.link->state() == TunnelTcp::LinkConnecting)
         std::this_thread::sleep_for(30ms);
      fds.select(20);
      l.link->processRxFifo(fds);
   }
   EXPECT_EQ(l.bridge.connected, 2);
   EXPECT_TRUE(tuntest::runUntil(*l.link, [&] { return sipOn(1) > 100; }));
   stop = true;
   sender.join();
   peer.onPayload(nullptr);

   EXPECT_GT(sent.load(), 200);
   std::lock_guard<std::mutex> lock(mutex);
   ASSERT_EQ(tagsByConnection.size(), 2u);
   for (const auto& [connection, tags] : tagsByConnection)
      EXPECT_EQ(tags.front(), "YSMA") << "connection " << connection;
   EXPECT_TRUE(peer.frameErrors().empty());
}
