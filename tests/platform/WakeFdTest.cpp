#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <thread>

#include "platform/WakeFd.h"

namespace
{
bool readable(const platform::WakeFd& w, int timeoutMs = 0)
{
   pollfd p{w.fd(), POLLIN, 0};
   return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}
}

TEST(WakeFd, SignalsFromAnyThreadCollapseIntoOneDrain)
{
   platform::WakeFd w;
   ASSERT_TRUE(w.valid());
   EXPECT_TRUE(::fcntl(w.fd(), F_GETFL) & O_NONBLOCK);
   EXPECT_TRUE(::fcntl(w.fd(), F_GETFD) & FD_CLOEXEC);
   EXPECT_FALSE(readable(w));
   EXPECT_FALSE(w.drain());   // nothing pending: returns at once

   std::thread([&] {
      w.signal();
      w.signal();
   }).join();
   w.signal();
   EXPECT_TRUE(readable(w, 1000));
   EXPECT_TRUE(w.drain());
   EXPECT_FALSE(readable(w));
   EXPECT_FALSE(w.drain());
}
