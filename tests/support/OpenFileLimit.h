#pragma once
// Raises the process's open-file limit for one test and puts the old one
// back when it goes, so that a test needing descriptors numbered past
// FD_SETSIZE leaves the rest of its binary as it found it.
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace zuvt::test
{
class OpenFileLimit
{
 public:
   explicit OpenFileLimit(rlim_t wanted)
   {
      if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
      {
         ADD_FAILURE() << "getrlimit failed";
         return;
      }
      if (saved_.rlim_cur >= wanted)
      {
         ok_ = true;
         return;
      }
      if (saved_.rlim_max < wanted)
         return;   // not a failure: the caller skips
      rlimit raised = saved_;
      raised.rlim_cur = wanted;
      if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      {
         ADD_FAILURE() << "setrlimit failed";
         return;
      }
      ok_ = changed_ = true;
   }
   ~OpenFileLimit()
   {
      if (changed_)
         ::setrlimit(RLIMIT_NOFILE, &saved_);
   }
   OpenFileLimit(const OpenFileLimit&) = delete;
   OpenFileLimit& operator=(const OpenFileLimit&) = delete;

   // False when the hard limit is below what was wanted (or the calls failed).
   bool ok() const { return ok_; }

 private:
   rlimit saved_{};
   bool ok_ = false;
   bool changed_ = false;
};
}
