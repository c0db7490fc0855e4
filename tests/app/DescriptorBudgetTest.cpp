#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "app/DescriptorBudget.h"
#include "platform/OpenFiles.h"
#include "support/BridgeLogCapture.h"

namespace
{
// Takes every descriptor the process may still open, under a soft limit
// lowered for the while, and gives them back when it goes.
class Exhausted
{
 public:
   Exhausted()
   {
      ::getrlimit(RLIMIT_NOFILE, &saved_);
      rlimit low = saved_;
      low.rlim_cur = static_cast<rlim_t>(platform::openDescriptorCount()) + 64;
      if (low.rlim_cur < saved_.rlim_cur)
         ::setrlimit(RLIMIT_NOFILE, &low);
      for (;;)
      {
         const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         if (fd < 0)
            break;
         fds_.push_back(fd);
      }
   }
   ~Exhausted()
   {
      for (int fd : fds_)
         ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved_);
   }
   Exhausted(const Exhausted&) = delete;
   Exhausted& operator=(const Exhausted&) = delete;

 private:
   rlimit saved_{};
   std::vector<int> fds_;
};

// The count of open descriptors fails (EMFILE) exactly when they have run
// out: a bridge was admitted then, and started with its sockets half opened.
TEST(DescriptorBudget, BridgeWhoseDescriptorsCannotBeCountedIsRefused)
{
   zuvt::test::BridgeLogCapture log;
   zuvt::DescriptorBudget budget({100000, 100000});
   // UndefinedBehaviorSanitizer checks a stream's dynamic type the first
   // time it meets it through a pipe of its own, which can't be made while
   // no descriptor is free: a line logged before makes it known.
   SBC_LOG(zuvt::log::kDebug) << "Descriptors are about to run out";
   bool admitted = true;
   {
      Exhausted exhausted;
      admitted = budget.admit(14, "[Bridge/b1]");
   }
   EXPECT_FALSE(admitted);
   EXPECT_TRUE(log.has("Not starting bridge by config [Bridge/b1]: it needs 14 descriptors and the open ones "
                       "can not be counted: "));
   // Once descriptors are free again, the next bridge is counted afresh.
   EXPECT_TRUE(budget.admit(14, "[Bridge/b2]"));
   EXPECT_EQ(log.count("Not starting bridge"), 1);
}
}
