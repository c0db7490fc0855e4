/*
 * Each thread asks the kernel for its id once and caches it.
 */
#include "platform/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform
{
std::uint64_t currentThreadId()
{
   thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
   return id;
}
}
