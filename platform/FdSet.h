#pragma once
// A select set: read, write and exception sets, the highest descriptor plus
// one, the number of ready descriptors after the wait, and the pass's
// time-out, which every participant may only lower.
//
// A set made with no bound (the main loop's, which holds three descriptors
// of every bridge) grows with what it is given; otherwise each set holds at
// most its bound (64 unless told: a media thread's pairs, whose number the
// configuration keeps to 64).
//
// Like select's sets, each set holds the descriptors asked for until the
// wait and the ready ones after it. The wait itself is poll's, so that a
// descriptor numbered at or above FD_SETSIZE (a process with many bridges
// soon has them) is watched like any other.
#include <poll.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace platform
{
class FdSet
{
 public:
   static constexpr int kMaxPerSet = 64;
   static constexpr int kUnbounded = INT_MAX;

   explicit FdSet(int maxPerSet = kMaxPerSet);

   void clear();

   // False when the set already holds its bound or the descriptor is
   // negative; the caller logs that. Adding a descriptor twice counts once.
   bool setRead(int fd) { return add(fd, kRead, readCount_); }
   bool setWrite(int fd) { return add(fd, kWrite, writeCount_); }
   bool setExcept(int fd) { return add(fd, kExcept, exceptCount_); }

   bool readyToRead(int fd) const { return has(fd, kRead); }
   bool readyToWrite(int fd) const { return has(fd, kWrite); }
   bool hasException(int fd) const { return has(fd, kExcept); }

   // Forget a descriptor's readiness after it has been handled or closed.
   void clearReady(int fd);

   // Waits at most timeoutMs (the pass's time-out when none is given); returns
   // what select would (the ready entries of the three sets, -1 on failure),
   // also kept in numReady(). With no descriptor it sleeps.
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
   enum : std::uint8_t
   {
      kRead = 1,
      kWrite = 2,
      kExcept = 4,
   };
   struct Entry
   {
      int fd;
      std::uint8_t sets;   // asked for before the wait, ready after it
   };

   bool add(int fd, std::uint8_t set, int& count);
   bool has(int fd, std::uint8_t set) const;
   Entry* find(int fd);
   const Entry* find(int fd) const;
   bool known(int fd) const;

   int maxPerSet_;
   // One entry per descriptor in any of the sets.
   std::vector<Entry> entries_;
   int entryCount_ = 0;
   // Where the next search starts (see find).
   mutable int cursor_ = 0;
   // One bit per descriptor number that has an entry, so that adding a
   // descriptor not yet in the set costs no search of the set: with
   // hundreds of bridges in the main loop's set, that search made every
   // pass quadratic in the number of bridges.
   std::vector<std::uint64_t> present_;
   // What poll is given; kept between passes.
   std::vector<pollfd> polled_;
   int readCount_ = 0;
   int writeCount_ = 0;
   int exceptCount_ = 0;
   int maxFd_ = -1;
   int numReady_ = 0;
   std::uint32_t timeoutMs_ = 1000;
};
}
