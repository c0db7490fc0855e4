#pragma once
#include <cstdint>

namespace platform
{
// The kernel's id of the calling thread, as shown in log lines.
std::uint64_t currentThreadId();
}
