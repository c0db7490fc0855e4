// The monitor as a real process tree: the copied program runs as the
// service with a notification socket, runs the restart script and keeps a
// child alive.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host/HostRig.h"

using namespace std::chrono_literals;
using zuvt::test::HostRig;

namespace
{
bool hasNotification(HostRig& rig, const std::string& part)
{
   for (const auto& n : rig.notifications())
      if (n.find(part) != std::string::npos)
         return true;
   return false;
}
}

// A child that cannot start (no bridge) ends with 1; the monitor notices it
// at its next check and, one period later, runs the restart script and
// starts the child again. A stop control ends the monitor with 0.
TEST(Monitor, RestartsAChildThatExitsAndStopsOnServiceStop)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithoutBridge());
   rig.installScript("restart-marker.sh", "sbcrestart.bat");
   rig.start({rig.configPath()});

   ASSERT_TRUE(HostRig::eventually([&] { return hasNotification(rig, "READY=1"); }, 5s)) << rig.output();
   ASSERT_TRUE(HostRig::eventually([&] { return rig.childPids().size() >= 2; }, 9s)) << rig.monitorLog();
   std::string log = rig.monitorLog();
   EXPECT_GE(HostRig::count(log, "MON Child process has exited with code 1"), 1);
   EXPECT_GE(HostRig::count(log, "MON Reprovisioning: 0"), 2);
   // The script ran in the application directory before each start.
   std::string marks = zuvt::test::readFile(rig.file("restart.marker"));
   EXPECT_GE(HostRig::count(marks, "restart"), 2);
   EXPECT_NE(log.find("MON Starting '" + rig.file("vidaro") + " " + rig.file("vidaro") + " -c "
                      + rig.configPath() + "'"),
             std::string::npos);

   rig.signal(SIGTERM);
   EXPECT_EQ(rig.waitExit(8s), 0) << rig.monitorLog();
   log = rig.monitorLog();
   EXPECT_NE(log.find("Received service control code 1"), std::string::npos);
   EXPECT_NE(log.find("Stopping: service manager request"), std::string::npos);
   EXPECT_NE(log.find("MON  ** Main thread exits."), std::string::npos);
   EXPECT_TRUE(hasNotification(rig, "STOPPING=1"));
   EXPECT_TRUE(hasNotification(rig, "STATUS=Stopped"));
   for (pid_t pid : rig.childPids())
      EXPECT_FALSE(zuvt::test::processAlive(pid)) << pid;
   EXPECT_EQ(rig.eventObjects(), std::vector<std::string>{});
}

TEST(Monitor, RestartScriptThatHangsIsCutShort)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithoutBridge());
   rig.installScript("restart-hangs.sh", "sbcrestart.bat");
   auto start = std::chrono::steady_clock::now();
   rig.start({rig.configPath()});

   ASSERT_TRUE(HostRig::eventually([&] { return !rig.childPids().empty(); }, 13s)) << rig.monitorLog();
   auto waited = std::chrono::steady_clock::now() - start;
   EXPECT_GE(waited, 10s);
   std::string log = rig.monitorLog();
   EXPECT_NE(log.find("MON Timed out while reprovisioning"), std::string::npos);
   EXPECT_LT(log.find("MON Timed out while reprovisioning"), log.find("MON Started child process"));
   rig.signal(SIGTERM);
   EXPECT_EQ(rig.waitExit(8s), 0);
}

// A stop asked while the restart script runs ends the monitor once the
// script is done, without starting a child first.
TEST(Monitor, StopDuringTheRestartScriptStartsNoChild)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithBridge());
   rig.installScript("restart-slow.sh", "sbcrestart.bat");
   rig.start({rig.configPath()});
   ASSERT_TRUE(HostRig::eventually([&] { return std::filesystem::exists(rig.file("restart.marker")); }, 5s))
      << rig.monitorLog();
   rig.signal(SIGTERM);
   EXPECT_EQ(rig.waitExit(8s), 0) << rig.monitorLog();
   std::string log = rig.monitorLog();
   EXPECT_NE(log.find("Stopping: service manager request"), std::string::npos) << log;
   EXPECT_NE(log.find("MON  ** Main thread exits."), std::string::npos) << log;
   EXPECT_EQ(log.find("MON Starting '"), std::string::npos) << log;
   EXPECT_TRUE(rig.childPids().empty());
   EXPECT_FALSE(std::filesystem::exists(rig.file("Logs/vidaro.log")));
}

// A child that runs: reload reaches both processes, a killed child is
// started again, and the stop reaches the child through the exit event.
TEST(Monitor, ReloadsRestartsAKilledChildAndStopsItThroughTheExitEvent)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithBridge());
   rig.installScript("restart-marker.sh", "sbcrestart.bat");
   rig.start({rig.configPath()});
   ASSERT_TRUE(HostRig::eventually([&] { return HostRig::count(rig.childLog(), "Running in console mode") == 1; },
                                   8s))
      << rig.monitorLog() << rig.childLog();
   ASSERT_EQ(rig.childPids().size(), 1u);
   pid_t first = rig.childPids()[0];

   // The service's parameter change.
   rig.signal(SIGHUP);
   EXPECT_TRUE(HostRig::eventually([&] { return HostRig::count(rig.childLog(), "Applying new log settings!") == 1; },
                                   5s))
      << rig.childLog();
   EXPECT_EQ(HostRig::count(rig.childLog(), "Config reload event fired"), 1);
   EXPECT_TRUE(HostRig::eventually(
      [&] { return HostRig::count(rig.monitorLog(), "Applying new log settings!") == 1; }, 4s));

   ::kill(first, SIGKILL);
   ASSERT_TRUE(HostRig::eventually([&] { return rig.childPids().size() == 2; }, 8s)) << rig.monitorLog();
   EXPECT_NE(rig.monitorLog().find("MON Child process has exited with code 137"), std::string::npos);
   EXPECT_FALSE(zuvt::test::processAlive(first));
   EXPECT_EQ(HostRig::count(zuvt::test::readFile(rig.file("restart.marker")), "restart"), 2);
   pid_t second = rig.childPids()[1];
   ASSERT_TRUE(HostRig::eventually([&] { return HostRig::count(rig.childLog(), "Running in console mode") == 2; },
                                   8s));

   rig.signal(SIGTERM);
   EXPECT_EQ(rig.waitExit(10s), 0) << rig.monitorLog();
   EXPECT_NE(rig.childLog().find("Stopping: exit event has been fired"), std::string::npos) << rig.childLog();
   std::string log = rig.monitorLog();
   EXPECT_NE(log.find("Set exit event"), std::string::npos);
   EXPECT_NE(log.find("Process exited with code 0"), std::string::npos) << log;
   EXPECT_EQ(log.find("MON Had to terminate the child"), std::string::npos);
   EXPECT_FALSE(zuvt::test::processAlive(second));
   // Nothing of theirs stays behind, not even of the child that was killed.
   EXPECT_EQ(rig.eventObjects(), std::vector<std::string>{});
}

// A child that does not react to the exit event is killed after its grace
// and reaped.
TEST(Monitor, ChildThatIgnoresTheExitEventIsKilledAndReaped)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithBridge());
   rig.start({rig.configPath()});
   ASSERT_TRUE(HostRig::eventually([&] { return HostRig::count(rig.childLog(), "Running in console mode") == 1; },
                                   8s))
      << rig.monitorLog() << rig.childLog();
   pid_t child = rig.childPids().at(0);
   ::kill(child, SIGSTOP);

   auto start = std::chrono::steady_clock::now();
   rig.signal(SIGTERM);
   EXPECT_EQ(rig.waitExit(12s), 0) << rig.monitorLog();
   EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
   std::string log = rig.monitorLog();
   EXPECT_NE(log.find("Stopping the child, timeout 5"), std::string::npos);
   EXPECT_NE(log.find("MON Had to terminate the child"), std::string::npos) << log;
   EXPECT_NE(log.find("Reset exit event"), std::string::npos);
   // Not even a zombie: the monitor reaped it.
   EXPECT_FALSE(zuvt::test::processAlive(child));
   EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
}
