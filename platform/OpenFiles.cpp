/*
 * Reads RLIMIT_NOFILE, mapping RLIM_INFINITY to kUnlimited so callers compare plain numbers. It
 * can raise the soft limit to the hard one, and counts open descriptors by listing /proc/self/fd.
 */
#include "platform/OpenFiles.h"

#include <dirent.h>
#include <sys/resource.h>

namespace platform
{
namespace
{
std::uint64_t fromRlim(rlim_t value)
{
   return value == RLIM_INFINITY ? OpenFileLimit::kUnlimited : static_cast<std::uint64_t>(value);
}
}

OpenFileLimit openFileLimit()
{
   rlimit current{};
   if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
      return {};
   return {fromRlim(current.rlim_cur), fromRlim(current.rlim_max)};
}

OpenFileLimit raiseOpenFileLimit()
{
   rlimit current{};
   // The raise is skipped when soft already equals hard. A refused setrlimit is ignored, because
   // re-reading the limits shows what is in force.
   if (::getrlimit(RLIMIT_NOFILE, &current) == 0 && current.rlim_cur != current.rlim_max)
   {
      rlimit raised = current;
      raised.rlim_cur = current.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &raised);
   }
   return openFileLimit();
}

long openDescriptorCount()
{
   DIR* dir = ::opendir("/proc/self/fd");
   if (!dir)
      return -1;
   long count = 0;
   while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.')
         ++count;
   ::closedir(dir);
   // The directory's own descriptor was listed too.
   return count - 1;
}
}
