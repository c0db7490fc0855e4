#include "platform/Path.h"

#include <limits.h>
#include <unistd.h>

#include <string_view>

namespace platform
{
std::string executablePath()
{
   char buf[PATH_MAX];
   ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
   if (n <= 0)
      return {};
   std::string path(buf, static_cast<std::size_t>(n));
   // The link of a file replaced while it runs (an update) ends so.
   constexpr std::string_view kDeleted = " (deleted)";
   if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
      path.resize(path.size() - kDeleted.size());
   return path;
}

std::string currentDirectory()
{
   char buf[PATH_MAX];
   if (!::getcwd(buf, sizeof buf))
      return {};
   return buf;
}
}
