#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/FdSet.h"
#include "support/OpenFileLimit.h"

namespace
{
struct SocketPair
{
   SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd); }
   ~SocketPair()
   {
      for (int f : fd)
         if (f >= 0)
            ::close(f);
   }
   int fd[2] = {-1, -1};
};
}

// The sets hold what was asked for until the wait and what is ready after
// it, with select's view of a peer's close.
TEST(FdSet, AskedForBeforeTheWaitReadyAfterIt)
{
   SocketPair a;
   SocketPair b;
   platform::FdSet set;
   ASSERT_TRUE(set.setRead(a.fd[0]));
   ASSERT_TRUE(set.setWrite(a.fd[0]));
   ASSERT_TRUE(set.setRead(b.fd[0]));
   ASSERT_TRUE(set.setExcept(b.fd[0]));
   EXPECT_TRUE(set.readyToRead(a.fd[0]));
   EXPECT_TRUE(set.readyToWrite(a.fd[0]));
   EXPECT_FALSE(set.readyToWrite(b.fd[0]));
   EXPECT_EQ(set.size(), std::max(a.fd[0], b.fd[0]) + 1);

   // a: writable, nothing to read; b: its peer has closed.
   ::close(b.fd[1]);
   b.fd[1] = -1;
   EXPECT_EQ(set.select(1000), 2);
   EXPECT_EQ(set.numReady(), 2);
   EXPECT_FALSE(set.readyToRead(a.fd[0]));
   EXPECT_TRUE(set.readyToWrite(a.fd[0]));
   EXPECT_TRUE(set.readyToRead(b.fd[0]));
   EXPECT_FALSE(set.hasException(b.fd[0]));
   set.clearReady(a.fd[0]);
   EXPECT_FALSE(set.readyToWrite(a.fd[0]));

   // Nothing ready: the time-out passes and every set is empty.
   platform::FdSet idle;
   ASSERT_TRUE(idle.setRead(a.fd[0]));
   EXPECT_EQ(idle.select(20), 0);
   EXPECT_FALSE(idle.readyToRead(a.fd[0]));
}

TEST(FdSet, EachSetHoldsAtMostSixtyFourDescriptors)
{
   platform::FdSet set;
   for (int fd = 100; fd < 100 + platform::FdSet::kMaxPerSet; ++fd)
      ASSERT_TRUE(set.setRead(fd)) << fd;
   EXPECT_TRUE(set.setRead(100));   // once only
   EXPECT_FALSE(set.setRead(200));
   EXPECT_TRUE(set.setWrite(200));   // the other sets have room of their own
   EXPECT_FALSE(set.setExcept(-1));
}

// The main loop's set holds three descriptors of every bridge, however many
// bridges there are, and reports exactly the ready ones among them.
TEST(FdSet, UnboundedSetGrowsAndReportsEachReadyDescriptor)
{
   constexpr int kPairs = 200;
   std::vector<SocketPair> pairs(kPairs);
   platform::FdSet set(platform::FdSet::kUnbounded);
   // Highest first, so that every add has to tell a new descriptor from
   // one already in the set.
   for (int i = kPairs - 1; i >= 0; --i)
   {
      ASSERT_TRUE(set.setRead(pairs[i].fd[0])) << i;
      ASSERT_TRUE(set.setExcept(pairs[i].fd[0])) << i;
   }
   EXPECT_TRUE(set.setRead(pairs[0].fd[0]));   // once only
   int written = 0;
   for (int i = 0; i < kPairs; i += 7, ++written)
      ASSERT_EQ(::write(pairs[i].fd[1], "x", 1), 1);
   EXPECT_EQ(set.select(1000), written);
   for (int i = 0; i < kPairs; ++i)
   {
      EXPECT_EQ(set.readyToRead(pairs[i].fd[0]), i % 7 == 0) << i;
      EXPECT_FALSE(set.hasException(pairs[i].fd[0])) << i;
   }
   // Cleared for the next pass, it holds nothing of this one.
   set.clear();
   EXPECT_TRUE(set.empty());
   EXPECT_FALSE(set.readyToRead(pairs[0].fd[0]));
   ASSERT_TRUE(set.setWrite(pairs[kPairs - 1].fd[0]));
   EXPECT_EQ(set.select(1000), 1);
   EXPECT_TRUE(set.readyToWrite(pairs[kPairs - 1].fd[0]));
   EXPECT_FALSE(set.readyToRead(pairs[kPairs - 1].fd[0]));
}

// A process with many bridges has descriptors numbered beyond what select
// can watch; they must be waited on like any other.
TEST(FdSet, DescriptorAboveTheSelectLimitIsWatched)
{
   const rlim_t wanted = FD_SETSIZE + 100;
   zuvt::test::OpenFileLimit limit(wanted);
   if (!limit.ok())
      GTEST_SKIP() << "open-file limit below " << wanted;
   SocketPair pair;
   const int high = ::fcntl(pair.fd[0], F_DUPFD_CLOEXEC, FD_SETSIZE + 10);
   ASSERT_GE(high, FD_SETSIZE);
   platform::FdSet set;
   ASSERT_TRUE(set.setRead(high));
   ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
   EXPECT_EQ(set.select(1000), 1);
   EXPECT_TRUE(set.readyToRead(high));
   ::close(high);
}
