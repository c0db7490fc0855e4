#include "platform/FdSet.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace platform
{
FdSet::FdSet(int maxPerSet) : maxPerSet_(maxPerSet < 0 ? 0 : maxPerSet)
{
   // A bounded set never reallocates; an unbounded one starts as large.
   entries_.resize(3 * static_cast<std::size_t>(std::min(maxPerSet_, kMaxPerSet)));
   clear();
}

void FdSet::clear()
{
   for (int i = 0; i < entryCount_; ++i)
      present_[static_cast<std::size_t>(entries_[i].fd) / 64] = 0;
   entryCount_ = 0;
   cursor_ = 0;
   readCount_ = writeCount_ = exceptCount_ = 0;
   maxFd_ = -1;
   numReady_ = 0;
   timeoutMs_ = 1000;
}

FdSet::Entry* FdSet::find(int fd)
{
   // Callers add their descriptors and then ask for them in the same order,
   // so the search starts after the last hit: a media thread's 64 pairs
   // would otherwise cost a scan of the set for every one of them.
   for (int n = 0, i = cursor_; n < entryCount_; ++n, i = i + 1 < entryCount_ ? i + 1 : 0)
      if (entries_[i].fd == fd)
      {
         cursor_ = i + 1 < entryCount_ ? i + 1 : 0;
         return &entries_[i];
      }
   return nullptr;
}

const FdSet::Entry* FdSet::find(int fd) const { return const_cast<FdSet*>(this)->find(fd); }

bool FdSet::known(int fd) const
{
   const auto word = static_cast<std::size_t>(fd) / 64;
   return word < present_.size() && (present_[word] >> (fd % 64) & 1) != 0;
}

bool FdSet::add(int fd, std::uint8_t set, int& count)
{
   if (fd < 0)
      return false;
   Entry* e = known(fd) ? find(fd) : nullptr;
   if (e && (e->sets & set))
      return true;
   if (count >= maxPerSet_)
      return false;
   if (!e)
   {
      if (static_cast<std::size_t>(entryCount_) == entries_.size())
         entries_.resize(entries_.size() * 2 + 1);
      const int index = entryCount_++;
      e = &entries_[index];
      *e = Entry{fd, 0};
      const auto word = static_cast<std::size_t>(fd) / 64;
      if (word >= present_.size())
         present_.resize(word + 1);
      present_[word] |= std::uint64_t{1} << (fd % 64);
      // The same descriptor usually goes into the next set at once.
      cursor_ = index;
   }
   e->sets |= set;
   ++count;
   if (fd > maxFd_)
      maxFd_ = fd;
   return true;
}

bool FdSet::has(int fd, std::uint8_t set) const
{
   const Entry* e = fd >= 0 && known(fd) ? find(fd) : nullptr;
   return e && (e->sets & set);
}

void FdSet::clearReady(int fd)
{
   if (Entry* e = fd >= 0 && known(fd) ? find(fd) : nullptr)
      e->sets = 0;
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
   polled_.resize(static_cast<std::size_t>(entryCount_));
   std::vector<pollfd>& polled = polled_;
   for (int i = 0; i < entryCount_; ++i)
   {
      const std::uint8_t sets = entries_[i].sets;
      short events = 0;
      if (sets & kRead)
         events |= POLLIN;
      if (sets & kWrite)
         events |= POLLOUT;
      if (sets & kExcept)
         events |= POLLPRI;
      polled[i] = pollfd{entries_[i].fd, events, 0};
   }
   const int wait = timeoutMs > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
   int n = ::poll(polled.data(), static_cast<nfds_t>(entryCount_), wait);
   if (n < 0)
   {
      // A signal: report nothing ready rather than what was asked for.
      int saved = errno;
      for (int i = 0; i < entryCount_; ++i)
         entries_[i].sets = 0;
      numReady_ = -1;
      errno = saved;
      return numReady_;
   }
   // What select reports for the same events: a hang-up or an error counts
   // as readable, an error as writable, urgent data as an exception. A
   // descriptor closed meanwhile (POLLNVAL) is reported as nothing.
   numReady_ = 0;
   for (int i = 0; i < entryCount_; ++i)
   {
      const short got = polled[i].revents;
      const std::uint8_t asked = entries_[i].sets;
      std::uint8_t ready = 0;
      if ((asked & kRead) && (got & (POLLIN | POLLHUP | POLLERR)))
         ready |= kRead;
      if ((asked & kWrite) && (got & (POLLOUT | POLLERR)))
         ready |= kWrite;
      if ((asked & kExcept) && (got & POLLPRI))
         ready |= kExcept;
      entries_[i].sets = ready;
      numReady_ += (ready & kRead ? 1 : 0) + (ready & kWrite ? 1 : 0) + (ready & kExcept ? 1 : 0);
   }
   return numReady_;
}
}
