#include "platform/Allocator.h"

#include <malloc.h>

namespace platform
{
void releaseFreeMemory() { ::malloc_trim(0); }
}
