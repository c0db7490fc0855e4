#pragma once
// An event that two processes of the same user share by name: one sets it,
// the other polls it without waiting. A manual-reset event stays set until
// reset; an auto-reset event is cleared by the poll that sees it set.
//
// The state lives in a small shared-memory object of mode 0600; an object
// of that name owned by another user is refused, so no other account can
// stop or reload the program through it. Like an event that the system
// destroys with its last handle, the object is removed when its last holder
// closes it, and the event opened while no other process holds it starts
// cleared: a signal left behind by a process that died (and so could not
// remove it) does not reach the next one.
#include <memory>
#include <string>

#include "platform/Socket.h"

namespace platform
{
class NamedEvent
{
 public:
   enum class Reset
   {
      Manual,
      Auto,
   };

   // Creates the event (not set) or opens the existing one. Null on failure,
   // with the system error number in `error`.
   static std::unique_ptr<NamedEvent> open(const std::string& name, Reset reset, int& error);

   // Removes the name even while it is held, so that the next open creates a
   // fresh event; for clearing up after holders that were killed.
   static bool remove(const std::string& name);

   ~NamedEvent();
   NamedEvent(const NamedEvent&) = delete;
   NamedEvent& operator=(const NamedEvent&) = delete;

   void set();
   void reset();
   // True when set; an auto-reset event is cleared by this call.
   bool poll();

   const std::string& name() const { return name_; }

 private:
   struct Key
   {
   };

 public:
   NamedEvent(Key, std::string name, Reset reset, Fd fd, int* state);

 private:
   std::string name_;
   Reset reset_;
   Fd fd_;       // kept open: its shared lock marks the event as held
   int* state_;   // the shared state word, used through std::atomic_ref; unmapped by the destructor
};
}
