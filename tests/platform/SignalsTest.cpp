#include "platform/Signals.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

// Runs in a forked child (a death test), where the signal thread is the only
// one that may take the signal.
TEST(SignalThreadDeathTest, TakesProcessSignalsOnItsOwnThread)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         std::atomic<int> got{0};
         std::atomic<bool> otherThread{false};
         auto mainThread = std::this_thread::get_id();
         {
            platform::SignalThread signals({SIGINT, SIGTERM}, [&](int signo) {
               otherThread = std::this_thread::get_id() != mainThread;
               got = signo;
            });
            signals.start();
            ::kill(::getpid(), SIGTERM);   // would end the process if not taken
            for (int i = 0; i < 500 && got == 0; ++i)
               std::this_thread::sleep_for(std::chrono::milliseconds(2));
         }
         // The thread has ended and the mask is back: SIGINT ends us now.
         if (got != SIGTERM || !otherThread)
            std::exit(1);
         ::kill(::getpid(), SIGINT);
         std::this_thread::sleep_for(std::chrono::seconds(2));
         std::exit(2);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// Start-up runs before the thread takes signals: one that comes meanwhile
// waits for it instead of ending the process, and is not handled early.
TEST(SignalThreadDeathTest, SignalBeforeStartWaitsForTheThread)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         std::atomic<int> got{0};
         platform::SignalThread signals({SIGINT, SIGHUP}, [&](int signo) { got = signo; });
         ::kill(::getpid(), SIGHUP);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         if (got != 0)
            std::exit(1);
         signals.start();
         for (int i = 0; i < 1000 && got == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
         std::exit(got == SIGHUP ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
   // Never started: the pending signal is dropped on the way out.
   EXPECT_EXIT(
      {
         {
            platform::SignalThread signals({SIGINT, SIGTERM}, [](int) { std::exit(3); });
            ::kill(::getpid(), SIGTERM);
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
