/*
 * Reads the steady and wall clocks through std::chrono; while a FakeSteadyClock lives, steadyNow
 * returns the shared fake reading instead, and wall time stays real.
 */
#include "runtime/Clock.h"

#include <atomic>
#include <chrono>

namespace zuvt::clock
{
namespace
{
std::atomic<bool> fakeActive{false};
std::atomic<Nanos> fakeNow{0};
}

Nanos steadyNow()
{
   if (fakeActive.load(std::memory_order_acquire))
      return fakeNow.load(std::memory_order_acquire);
   return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t wallSeconds()
{
   return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t wallMillis()
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FakeSteadyClock::FakeSteadyClock(Nanos start)
{
   // The start is stored before the release store of the flag, so a steadyNow that sees the flag
   // by its acquire load also sees the start.
   fakeNow.store(start);
   fakeActive.store(true, std::memory_order_release);
}

FakeSteadyClock::~FakeSteadyClock() { fakeActive.store(false, std::memory_order_release); }

void FakeSteadyClock::advance(Nanos by) { fakeNow.fetch_add(by); }
void FakeSteadyClock::set(Nanos to) { fakeNow.store(to); }
Nanos FakeSteadyClock::now() const { return fakeNow.load(); }
}
