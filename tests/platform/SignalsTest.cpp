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
