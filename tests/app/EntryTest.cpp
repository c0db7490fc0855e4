// The process entry's exit codes and what it tells the operator.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/host/HostRig.h"

using namespace std::chrono_literals;
using zuvt::test::HostRig;

// The monitor's own start-up: a syntax error ends it with 10 before any
// service or child exists.
TEST(Entry, MonitorWithBrokenConfigurationEndsWithTen)
{
   HostRig rig;
   rig.writeConfig("[Log]\nType = file\nLevel = NOTICE\n[Bridge\n");
   rig.start({rig.configPath()});
   EXPECT_EQ(rig.waitExit(5s), 10);
   EXPECT_NE(rig.output().find("FATAL "), std::string::npos) << rig.output();
   EXPECT_TRUE(rig.notifications().empty());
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

// Console controls of a child run by hand: Ctrl+C reloads, Ctrl+Break stops.
TEST(Entry, ConsoleControlsReloadAndStopTheChild)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithBridge());
   rig.start({"-c", rig.configPath()}, false);
   ASSERT_TRUE(HostRig::eventually([&] { return HostRig::count(rig.childLog(), "Running in console mode") == 1; },
                                   8s))
      << rig.output();

   rig.signal(SIGINT);
   ASSERT_TRUE(HostRig::eventually([&] { return HostRig::count(rig.childLog(), "Applying new log settings!") == 1; },
                                   5s))
      << rig.childLog();
   std::string log = rig.childLog();
   EXPECT_NE(log.find("Received console control code 0"), std::string::npos);
   EXPECT_EQ(log.find("Config reload event fired"), std::string::npos);
   EXPECT_EQ(rig.waitExit(300ms), -1) << "the child must go on after a reload";

   rig.signal(SIGQUIT);
   EXPECT_EQ(rig.waitExit(8s), 0) << rig.childLog();
   log = rig.childLog();
   EXPECT_NE(log.find("Received console control code 1"), std::string::npos);
   EXPECT_NE(log.find("Stopping: console control handler"), std::string::npos);
   EXPECT_NE(log.find("** Main console thread exits."), std::string::npos);
}

// A console control that comes while the child is still starting waits
// until start-up is done: it neither ends the process by the signal's
// default action nor runs beside start-up, so its handling is logged under
// the configured logging, into the log file.
TEST(Entry, ControlDuringStartUpIsHandledOnceStartUpIsDone)
{
   HostRig rig;
   rig.writeConfig(HostRig::configWithBridge());
   pid_t pid = ::fork();
   if (pid == 0)
   {
      // Pending before the program's first instruction: the signal and the
      // mask that holds it both survive exec.
      sigset_t hup;
      sigemptyset(&hup);
      sigaddset(&hup, SIGHUP);
      ::sigprocmask(SIG_BLOCK, &hup, nullptr);
      ::kill(::getpid(), SIGHUP);
      ::setenv("VIDARO_EVENT_SCOPE", ("pending-" + std::to_string(::getpid())).c_str(), 1);
      if (::chdir(rig.dir().c_str()) != 0)
         ::_exit(120);
      std::string exe = rig.file("vidaro"), config = rig.configPath();
      ::execl(exe.c_str(), exe.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(121);
   }
   int status = 0;
   ASSERT_TRUE(HostRig::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s))
      << rig.childLog();
   ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
   EXPECT_EQ(WEXITSTATUS(status), 0);
   std::string log = rig.childLog();
   EXPECT_NE(log.find("Received console control code 2"), std::string::npos) << log;
   EXPECT_NE(log.find("Stopping: console control handler"), std::string::npos) << log;
   EXPECT_NE(log.find("** Main console thread exits."), std::string::npos) << log;
}
