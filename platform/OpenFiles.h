#pragma once
// The process's open-file limit and how much of it is in use. A child with
// many bridges holds thousands of descriptors (every bridge's media pairs,
// SIP, tunnel and UDP channel sockets, wake-ups), far more than the soft
// limit a service usually starts with.
#include <cstdint>

namespace platform
{
struct OpenFileLimit
{
   // The soft limit in force; kUnlimited when there is none.
   std::uint64_t soft = 0;
   std::uint64_t hard = 0;
   static constexpr std::uint64_t kUnlimited = UINT64_MAX;
};

// The limits as they are; both 0 when they cannot be read.
OpenFileLimit openFileLimit();

// Raises the soft limit to the hard limit; returns the limits in force
// afterwards (unchanged when the raise was refused).
OpenFileLimit raiseOpenFileLimit();

// The number of descriptors the process has open; -1 when it cannot be
// counted.
long openDescriptorCount();
}
