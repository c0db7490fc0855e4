#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform
{
namespace
{
// The nice value for "highest" among normal threads: above every thread
// left at 0, without leaving the normal scheduling class.
constexpr int kHighestNice = -10;
}

bool raiseCurrentThreadPriority(int& error)
{
   // On Linux a nice value applies to one thread when given its thread id.
   const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
   if (::setpriority(PRIO_PROCESS, tid, kHighestNice) != 0)
   {
      error = errno;
      return false;
   }
   error = 0;
   return true;
}
}
