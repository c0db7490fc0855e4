#pragma once
// A descriptor another thread makes readable to end the main loop's wait
// early: the main loop adds fd() to its read set and drains it after the
// wait; any thread may signal. Non-blocking and closed on exec.
#include "platform/Socket.h"

namespace platform
{
class WakeFd
{
 public:
   // Creates the descriptor; valid() is false (and errno kept) when it
   // cannot be made, and then signal and drain do nothing.
   WakeFd();

   bool valid() const { return fd_.valid(); }
   int fd() const { return fd_.get(); }

   // Makes fd() readable until the next drain; safe from any thread.
   void signal() const;
   // Clears every signal given so far; true when there was one.
   bool drain() const;

 private:
   Fd fd_;
};
}
