#include "platform/WakeFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform
{
WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeFd::signal() const
{
   if (!fd_)
      return;
   std::uint64_t one = 1;
   // EAGAIN means the counter is at its limit: the descriptor is readable
   // already, which is all a signal has to achieve.
   while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR)
   {
   }
}

bool WakeFd::drain() const
{
   if (!fd_)
      return false;
   std::uint64_t count = 0;
   // One read returns the whole counter and resets it to zero.
   ssize_t n;
   while ((n = ::read(fd_.get(), &count, sizeof count)) < 0 && errno == EINTR)
   {
   }
   return n == sizeof count && count != 0;
}
}
