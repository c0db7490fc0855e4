#pragma once
// Raising the calling thread above its siblings, for the thread that relays
// real-time media.

namespace platform
{
// Gives the calling thread the highest normal priority (a lower nice value
// for this thread alone). False when the system refuses, with the error
// number in `error`; the thread then runs on at its current priority.
bool raiseCurrentThreadPriority(int& error);
}
