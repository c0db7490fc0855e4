#pragma once
// The C library's allocator. Memory that the program frees stays in the
// allocator's heaps, spread between blocks still in use, and is not handed
// back to the system by itself: a burst of large messages leaves the
// process as large as it was at the burst's height.

namespace platform
{
// Hands every whole page the allocator holds free back to the system. Takes
// each heap's lock while it walks that heap: a call a minute or so, never
// one per message.
void releaseFreeMemory();
}
