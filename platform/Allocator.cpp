#include "platform/Allocator.h"

#include <malloc.h>

namespace platform
{
namespace
{
constexpr int kOwnPagesFrom = 32 * 1024;
constexpr int kHeapEndKept = 128 * 1024;
}

void configureAllocator()
{
   // Both fixed: left alone, the allocator raises the first to the size of
   // each mapped block freed (up to 32 MB), and from the second burst of
   // large messages on their blocks would stay in the heaps.
   ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
   ::mallopt(M_TRIM_THRESHOLD, kHeapEndKept);
}
}
