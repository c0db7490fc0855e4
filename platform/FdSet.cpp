#include "platform/FdSet.h"

#include <cerrno>
#include <ctime>

namespace platform
{
void FdSet::clear()
{
   FD_ZERO(&read_);
   FD_ZERO(&write_);
   FD_ZERO(&except_);
   readCount_ = writeCount_ = exceptCount_ = 0;
   maxFd_ = -1;
   numReady_ = 0;
   timeoutMs_ = 1000;
}

bool FdSet::add(int fd, fd_set& set, int& count)
{
   if (!valid(fd))
      return false;
   if (FD_ISSET(fd, &set))
      return true;
   if (count >= kMaxPerSet)
      return false;
   FD_SET(fd, &set);
   ++count;
   if (fd > maxFd_)
      maxFd_ = fd;
   return true;
}

void FdSet::clearReady(int fd)
{
   if (!valid(fd))
      return;
   FD_CLR(fd, &read_);
   FD_CLR(fd, &write_);
   FD_CLR(fd, &except_);
}

int FdSet::select() { return select(timeoutMs_); }

int FdSet::select(std::uint32_t timeoutMs)
{
   if (maxFd_ < 0)
   {
      struct timespec ts{static_cast<time_t>(timeoutMs / 1000),
                         static_cast<long>(timeoutMs % 1000) * 1000000L};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR)
      {
      }
      numReady_ = 0;
      return 0;
   }
   struct timeval tv{static_cast<time_t>(timeoutMs / 1000),
                     static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
   numReady_ = ::select(maxFd_ + 1, &read_, &write_, &except_, &tv);
   if (numReady_ < 0)
   {
      // A signal or a descriptor closed meanwhile: report nothing ready
      // rather than stale bits.
      int saved = errno;
      FD_ZERO(&read_);
      FD_ZERO(&write_);
      FD_ZERO(&except_);
      errno = saved;
   }
   return numReady_;
}
}
