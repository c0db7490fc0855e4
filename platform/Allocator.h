#pragma once
// The C library's allocator. Memory that the program frees stays in the
// allocator's heaps, spread between blocks still in use, and is not handed
// back to the system by itself: a burst of large messages would leave the
// process as large as it was at the burst's height. Walking the heaps for
// whole free pages to hand back holds each heap's lock for the whole walk:
// tens of milliseconds once a few thousand calls have ended, while every
// thread that allocates waits. The program never walks them: large blocks
// get pages of their own instead, and the small pieces that ended calls
// leave free stay for the calls that come next.

namespace platform
{
// Blocks of 32 KB and more (a message carrying a Call-ID of tens of
// kilobytes, and the copies made of it) are mapped on pages of their own,
// which go back to the system when the block is freed; the free end of a
// heap goes back once it passes 128 KB. Smaller blocks, what ordinary
// traffic allocates, stay in the heaps. Called once at start, before any
// other thread.
void configureAllocator();
}
