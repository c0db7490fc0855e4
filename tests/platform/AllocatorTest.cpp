#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/Allocator.h"

// Calls with Call-IDs of 64,000 bytes leave blocks of that size free between
// the small blocks of calls still up: once freed they must not stay in the
// allocator's heaps, since nothing walks the heaps to hand them back.
TEST(Allocator, LargeBlocksGoBackToTheSystemWhenFreed)
{
   platform::configureAllocator();
   constexpr std::size_t kLarge = 64000;
   constexpr int kCount = 200;
   std::vector<std::unique_ptr<char[]>> large;
   std::vector<std::unique_ptr<char[]>> small;
   const std::size_t freeBefore = ::mallinfo2().fordblks;
   for (int i = 0; i < kCount; ++i)
   {
      large.emplace_back(new char[kLarge]);
      std::memset(large.back().get(), 'x', kLarge);
      small.emplace_back(new char[100]);
   }
   large.clear();
   const struct mallinfo2 after = ::mallinfo2();
   // Kept as free heap memory, the blocks would be about 12.8 MB of it.
   EXPECT_LT(after.fordblks, freeBefore + kLarge * kCount / 10);
}
