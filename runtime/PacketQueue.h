#pragma once
// A bounded first-in first-out ring of byte strings. Used for the tunnel's
// receive and send queues and for the remote-log queue, which are filled and
// emptied on different threads.
//
// Lock: mutex_ guards slots_, head_, count_ and open_; it is held for one
// push, pop or count only, and no other lock is taken while it is held.
//
// The gate (setOpen, pushIfOpen) lets a producer queue without the lock of
// what feeds the queue: its push and a change of the gate cannot cross, so
// the consumer's side decides under this lock alone when such pushes count.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zuvt
{
class PacketQueue
{
 public:
   explicit PacketQueue(std::size_t capacity) : slots_(capacity) {}

   // Refused (false) when the queue is full; the queued records are kept.
   bool push(std::string record)
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (count_ == slots_.size())
         return false;
      slots_[(head_ + count_) % slots_.size()] = std::move(record);
      ++count_;
      return true;
   }

   // Only while the gate is open and the queue not full: the count after the
   // push, or 0 with the record left as it was.
   std::size_t pushIfOpen(std::string& record)
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!open_ || count_ == slots_.size())
         return 0;
      slots_[(head_ + count_) % slots_.size()] = std::move(record);
      return ++count_;
   }

   // Ahead of every queued record, none of which may have begun to go out.
   bool pushFront(std::string record)
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (count_ == slots_.size())
         return false;
      head_ = (head_ + slots_.size() - 1) % slots_.size();
      slots_[head_] = std::move(record);
      ++count_;
      return true;
   }

   // Closed at first.
   void setOpen(bool open)
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      open_ = open;
   }

   std::optional<std::string> pop()
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (count_ == 0)
         return std::nullopt;
      std::string out = std::move(slots_[head_]);
      slots_[head_].clear();
      head_ = (head_ + 1) % slots_.size();
      --count_;
      return out;
   }

   // The oldest record, copied, without taking it out.
   std::optional<std::string> front() const
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (count_ == 0)
         return std::nullopt;
      return slots_[head_];
   }

   // The oldest record, left in its slot, for a single consumer that writes
   // it out and may shorten it in place (a partial write). Producers never
   // touch an occupied head slot, so the pointer stays valid until that
   // consumer pops or clears. Null when empty.
   std::string* peekFront()
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      return count_ == 0 ? nullptr : &slots_[head_];
   }

   std::size_t size() const
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      return count_;
   }
   bool empty() const { return size() == 0; }
   std::size_t capacity() const { return slots_.size(); }

   void clear()
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      for (auto& s : slots_)
         s.clear();
      head_ = count_ = 0;
   }

 private:
   mutable std::recursive_mutex mutex_;
   std::vector<std::string> slots_;
   std::size_t head_ = 0;
   std::size_t count_ = 0;
   bool open_ = false;
};
}
