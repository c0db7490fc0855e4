// The bounded queue's gate and its push to the front.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/PacketQueue.h"

namespace
{
// Pops until pop() yields nothing, returning what was left in queue order.
std::vector<std::string> drain(zuvt::PacketQueue& q)
{
   std::vector<std::string> out;
   while (auto r = q.pop())
      out.push_back(*r);
   return out;
}
}

TEST(PacketQueue, GatedPushesWaitForTheGateAndLeaveARefusedRecord)
{
   zuvt::PacketQueue q(2);
   std::string record = "a";
   // Refused pushes return 0 and leave the record unmoved, so a caller can retry it; a successful
   // push returns the new size.
   EXPECT_EQ(q.pushIfOpen(record), 0u) << "closed at first";
   EXPECT_EQ(record, "a");
   q.setOpen(true);
   EXPECT_EQ(q.pushIfOpen(record), 1u);
   std::string second = "b";
   EXPECT_EQ(q.pushIfOpen(second), 2u);
   std::string third = "c";
   EXPECT_EQ(q.pushIfOpen(third), 0u) << "full";
   EXPECT_EQ(third, "c");
   q.setOpen(false);
   q.pop();
   // One slot is free after the pop, but the closed gate still refuses.
   EXPECT_EQ(q.pushIfOpen(third), 0u);
   EXPECT_TRUE(q.push("d")) << "a plain push ignores the gate";
   EXPECT_EQ(drain(q), (std::vector<std::string>{"b", "d"}));
}

TEST(PacketQueue, PushFrontGoesAheadAcrossTheRingsEnd)
{
   // Capacity 3; each start value shifts the head so that pushFront has to wrap before slot 0 or
   // across the end.
   zuvt::PacketQueue q(3);
   // Head at slot 0, then moved on so that the front wraps either way.
   for (int start = 0; start < 3; ++start)
   {
      for (int i = 0; i < start; ++i)
      {
         q.push("x");
         q.pop();
      }
      q.push("held1");
      q.push("held2");
      EXPECT_TRUE(q.pushFront("first"));
      EXPECT_FALSE(q.pushFront("no room"));
      EXPECT_EQ(drain(q), (std::vector<std::string>{"first", "held1", "held2"})) << "start " << start;
   }
}
