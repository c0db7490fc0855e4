#include <gtest/gtest.h>

#include "platform/Interfaces.h"

namespace
{
TEST(Interfaces, AddressesFlagsAndHardwareAddress)
{
   auto list = platform::ipv4Interfaces();
   const platform::InterfaceAddress* veth = nullptr;
   for (const auto& entry : list)
   {
      if (entry.address == "127.0.0.1")
      {
         EXPECT_TRUE(entry.loopback) << entry.name;
      }
      if (entry.address == "198.18.0.1")
         veth = &entry;
   }
   EXPECT_EQ(platform::hardwareAddressOf("127.0.0.1"), std::nullopt) << "loopback has no Ethernet address";
   EXPECT_EQ(platform::hardwareAddressOf("not an address"), std::nullopt);
   // A well-formed address that the test expects no local interface to hold also gives no hardware
   // address.
   EXPECT_EQ(platform::hardwareAddressOf("203.0.113.77"), std::nullopt);
   EXPECT_FALSE(platform::localHostName().empty());

   if (!veth)
      GTEST_SKIP() << "needs the test namespace (198.18.0.1 on a veth)";
   EXPECT_EQ(veth->name, "v0");
   EXPECT_TRUE(veth->up);
   EXPECT_FALSE(veth->loopback);
   auto mac = platform::hardwareAddressOf("198.18.0.1");
   ASSERT_TRUE(mac);
   EXPECT_NE(*mac, platform::HardwareAddress{});
}
}
