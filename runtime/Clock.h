#pragma once
// Steady and wall-clock time for every timer of the program. Tests replace the
// steady clock with one they drive, so that 15 s or 31 s timers run in
// milliseconds.
#include <cstdint>
#include <limits>

namespace zuvt::clock
{
using Nanos = std::int64_t;

// The reading of a timer that never ran. Elapsed time since it is the clock's
// own reading, so such a timer counts as expired.
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::min();
inline constexpr Nanos kNanosPerMs = 1'000'000;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;

Nanos steadyNow();
std::int64_t wallSeconds();   // seconds since the epoch
std::int64_t wallMillis();    // milliseconds since the epoch

inline Nanos elapsed(Nanos since, Nanos now)
{
   return since == kNever ? now : now - since;
}
inline Nanos elapsedSince(Nanos since) { return elapsed(since, steadyNow()); }
inline std::int64_t elapsedMs(Nanos since) { return elapsedSince(since) / kNanosPerMs; }
inline std::int64_t elapsedSeconds(Nanos since) { return elapsedSince(since) / kNanosPerSecond; }

// While one exists, steadyNow() returns its reading instead of the real clock.
// Only one may exist at a time; it starts at a non-zero reading so that
// timers stamped "now" differ from never.
class FakeSteadyClock
{
 public:
   explicit FakeSteadyClock(Nanos start = 1000 * kNanosPerSecond);
   ~FakeSteadyClock();
   FakeSteadyClock(const FakeSteadyClock&) = delete;
   FakeSteadyClock& operator=(const FakeSteadyClock&) = delete;

   void advance(Nanos by);
   void advanceMs(std::int64_t ms) { advance(ms * kNanosPerMs); }
   void set(Nanos to);
   Nanos now() const;
};
}
