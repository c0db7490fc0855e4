// The process entry's exit codes and what it tells the operator.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/host/HostRig.h"

using namespace std::chrono_literals;
using zuvt::test::HostRig;

TEST(Entry, StartupFailuresEndWithTheirCodes)
{
   {
      HostRig rig;
      rig.start({}, false);
      EXPECT_EQ(rig.waitExit(5s), 1);
      EXPECT_NE(rig.output().find("Initialize failed\n"), std::string::npos) << rig.output();
   }
   {
      HostRig rig;
      rig.writeConfig("[Log]\nType = file\nLevel = NOTICE\n[Bridge\n");
      rig.start({rig.configPath()}, false);
      EXPECT_EQ(rig.waitExit(5s), 10);
      EXPECT_NE(rig.output().find("FATAL "), std::string::npos) << rig.output();
   }
   {
      HostRig rig;
      rig.start({rig.file("missing.conf")}, false);
      EXPECT_EQ(rig.waitExit(5s), 1);
      EXPECT_NE(rig.output().find("Initialize failed"), std::string::npos) << rig.output();
   }
}

// Without a service manager the monitor cannot become the service.
TEST(Entry, MonitorWithoutServiceManagerEndsWithTwo)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithoutBridge());
   rig.start({rig.configPath()}, false);
   EXPECT_EQ(rig.waitExit(5s), 2) << rig.output();
   std::string log = rig.monitorLog();
   EXPECT_NE(log.find("Failed to start monitoring service: Transport endpoint is not connected"),
             std::string::npos)
      << log;
   EXPECT_NE(log.find("Probably, you are trying to start in console mode?"), std::string::npos);
   EXPECT_NE(log.find("Unable to start monitoring service"), std::string::npos);
   EXPECT_FALSE(std::filesystem::exists(rig.file("Logs/vidaro.log")));
}
