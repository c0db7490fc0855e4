#pragma once
// The main loop's select set: read, write and exception sets of at most 64
// descriptors each, the highest descriptor plus one, the number of ready
// descriptors after the wait, and the pass's time-out, which every
// participant may only lower.
#include <sys/select.h>

#include <cstdint>

namespace platform
{
class FdSet
{
 public:
   static constexpr int kMaxPerSet = 64;

   FdSet() { clear(); }

   void clear();

   // False when the set already holds 64 descriptors or the descriptor is
   // outside what select can watch (negative or at or above FD_SETSIZE); the
   // caller logs that. Adding a descriptor twice counts once.
   bool setRead(int fd) { return add(fd, read_, readCount_); }
   bool setWrite(int fd) { return add(fd, write_, writeCount_); }
   bool setExcept(int fd) { return add(fd, except_, exceptCount_); }

   bool readyToRead(int fd) const { return valid(fd) && FD_ISSET(fd, &read_); }
   bool readyToWrite(int fd) const { return valid(fd) && FD_ISSET(fd, &write_); }
   bool hasException(int fd) const { return valid(fd) && FD_ISSET(fd, &except_); }

   // Forget a descriptor's readiness after it has been handled or closed.
   void clearReady(int fd);

   // Waits at most timeoutMs (the pass's time-out when none is given); returns
   // select's result, also kept in numReady(). With no descriptor it sleeps.
   int select();
   int select(std::uint32_t timeoutMs);

   void lowerTimeout(std::uint32_t ms)
   {
      if (ms < timeoutMs_)
         timeoutMs_ = ms;
   }
   std::uint32_t timeoutMs() const { return timeoutMs_; }
   void setTimeoutMs(std::uint32_t ms) { timeoutMs_ = ms; }

   int size() const { return maxFd_ + 1; }
   int numReady() const { return numReady_; }
   bool empty() const { return maxFd_ < 0; }

 private:
   static bool valid(int fd) { return fd >= 0 && fd < FD_SETSIZE; }
   bool add(int fd, fd_set& set, int& count);

   fd_set read_;
   fd_set write_;
   fd_set except_;
   int readCount_ = 0;
   int writeCount_ = 0;
   int exceptCount_ = 0;
   int maxFd_ = -1;
   int numReady_ = 0;
   std::uint32_t timeoutMs_ = 1000;
};
}
