#pragma once
// The descriptors one pass of the stack waits on. Internal to sip/.
#include <poll.h>

#include <unordered_map>
#include <vector>

namespace sip
{
class PollSet
{
 public:
   void add(int fd, short events)
   {
      auto it = index_.find(fd);
      if (it != index_.end())
      {
         fds_[it->second].events |= events;
         return;
      }
      index_.emplace(fd, fds_.size());
      fds_.push_back(pollfd{fd, events, 0});
   }

   short revents(int fd) const
   {
      auto it = index_.find(fd);
      return it == index_.end() ? 0 : fds_[it->second].revents;
   }
   bool readable(int fd) const { return (revents(fd) & (POLLIN | POLLHUP | POLLERR)) != 0; }
   bool writable(int fd) const { return (revents(fd) & (POLLOUT | POLLHUP | POLLERR)) != 0; }

   // poll() with the time-out; returns its result.
   int wait(int timeoutMs) { return ::poll(fds_.data(), fds_.size(), timeoutMs); }

 private:
   std::vector<pollfd> fds_;
   std::unordered_map<int, std::size_t> index_;
};
}
