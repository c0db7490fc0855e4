#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/ZuvTunnel.h"
#include "platform/NamedEvent.h"
#include "platform/OpenFiles.h"
#include "runtime/Clock.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "support/BridgeChild.h"
#include "support/BridgeHarness.h"
#include "support/OpenFileLimit.h"
#include "support/SipSipp.h"
#include "support/TempDir.h"

namespace
{
using namespace std::chrono_literals;
using zuvt::TunnelApp;
using zuvt::test::occurrences;
using zuvt::test::ServingPbx;
using zuvt::test::TempDir;

const char* kLogToCout = "[Log]\nType = cout\nLevel = INFO\n";

// A scope of our own for the named events, so parallel tests never share
// them, and the events' names under it.
std::string testScope()
{
   return "test-" + std::to_string(::getpid()) + "-" +
          testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct ScopedEvents
{
   explicit ScopedEvents(std::string scopeValue) : scope(std::move(scopeValue))
   {
      ::setenv(TunnelApp::kEventScopeVariable, scope.c_str(), 1);
   }
   ~ScopedEvents()
   {
      platform::NamedEvent::remove(TunnelApp::eventName(TunnelApp::kExitEventName));
      platform::NamedEvent::remove(TunnelApp::eventName(TunnelApp::kReloadEventName));
      ::unsetenv(TunnelApp::kEventScopeVariable);
   }
   std::unique_ptr<platform::NamedEvent> open(const char* base, platform::NamedEvent::Reset reset)
   {
      int error = 0;
      return platform::NamedEvent::open(TunnelApp::eventName(base), reset, error);
   }
   std::string scope;
};

// The built executable run as a child process, its standard output and
// error collected.
class Child
{
 public:
   Child(const std::vector<std::string>& args, const std::string& dir, bool ownNetwork = false)
   {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
         throw std::runtime_error("pipe");
      pid_ = ::fork();
      if (pid_ == 0)
      {
         ::dup2(fds[1], 1);
         ::dup2(fds[1], 2);
         if (::chdir(dir.c_str()) != 0)
            ::_exit(120);
         if (ownNetwork && ::unshare(CLONE_NEWNET) != 0)
            ::_exit(121);
         std::vector<char*> argv;
         argv.push_back(const_cast<char*>(VIDARO_EXE));
         for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
         argv.push_back(nullptr);
         ::execv(VIDARO_EXE, argv.data());
         ::_exit(122);
      }
      ::close(fds[1]);
      reader_ = std::thread([this, fd = fds[0]] {
         char buf[4096];
         for (;;)
         {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
               break;
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buf, static_cast<std::size_t>(n));
            changed_.notify_all();
         }
         ::close(fd);
      });
   }
   ~Child()
   {
      if (status_ < 0)
      {
         ::kill(pid_, SIGKILL);
         ::waitpid(pid_, nullptr, 0);
      }
      if (reader_.joinable())
         reader_.join();
   }

   // The exit code, or -1 when the process has not ended within `limit`
   // (or was killed by a signal).
   int wait(std::chrono::milliseconds limit)
   {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline)
      {
         int st = 0;
         if (::waitpid(pid_, &st, WNOHANG) == pid_)
         {
            // Everything the process wrote is read once the pipe ends.
            reader_.join();
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
            return WIFEXITED(st) ? status_ : -1;
         }
         std::this_thread::sleep_for(10ms);
      }
      return -1;
   }

   bool waitForOutput(const std::string& text, std::chrono::milliseconds limit)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, limit,
                               [&] { return output_.find(text) != std::string::npos; });
   }

   std::string output()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return output_;
   }

 private:
   pid_t pid_ = -1;
   int status_ = -1;
   std::thread reader_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::string output_;
};

struct ExitCase
{
   const char* name;
   std::vector<std::string> args;
   const char* config;   // written to v.conf when not null
   int code;
   const char* printed;
};

TEST(ChildProcess, StartUpFailuresAndTheirExitCodes)
{
   TempDir dir;
   ScopedEvents events(testScope());
   const ExitCase cases[] = {
      {"no argument", {}, nullptr, 1, "Initialize failed\n"},
      {"no file", {"-c", "absent.conf"}, nullptr, 1, " ** Can't open configuration file: 'absent.conf\n"},
      {"syntax error", {"-c", "v.conf"}, "[Log]\nType = cout\nbroken line\n", 10,
       "FATAL  *** Error parsing config at line 3: broken line\n"},
      {"no bridge section", {"-c", "v.conf"}, kLogToCout, 1, "No bridge defined in config!"},
      {"empty bridge section", {"-c", "v.conf"}, "[Log]\nType = cout\n[Bridge]\n", 1,
       "Initialize failed\n"},
   };
   for (const ExitCase& c : cases)
   {
      if (c.config)
         dir.write("v.conf", c.config);
      Child child(c.args, dir.path().string());
      EXPECT_EQ(child.wait(10s), c.code) << c.name << "\n" << child.output();
      EXPECT_NE(child.output().find(c.printed), std::string::npos) << c.name << "\n" << child.output();
   }
}

TEST(ChildProcess, NoNetworkInterfaceEndsWithOne)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace";
   TempDir dir;
   ScopedEvents events(testScope());
   // Only a loopback interface (down) in the child's own namespace. The
   // check comes before the file is opened.
   Child child({"-c", "absent.conf"}, dir.path().string(), true);
   EXPECT_EQ(child.wait(10s), 1) << child.output();
   EXPECT_NE(child.output().find("No network interface available"), std::string::npos) << child.output();
   EXPECT_EQ(child.output().find("Can't open"), std::string::npos) << child.output();
}

// The monitor kills a child that has not ended within its wait after the
// stop request. Many bridges must therefore stop together: 200 of them took
// about six seconds when each bridge's threads were ended and joined only
// after the previous bridge had stopped, and take well under one now.
TEST(ChildProcess, ManyBridgesStopWellWithinTheMonitorsWait)
{
   constexpr int kBridges = 200;
   // About a dozen descriptors per bridge; the child inherits the limit.
   const rlim_t wanted = 16 * kBridges + 256;
   zuvt::test::OpenFileLimit limit(wanted);
   if (!limit.ok())
      GTEST_SKIP() << "open-file limit below " << wanted;
   zuvt::test::IdleListener pbx;
   zuvt::test::ProgramChild child(zuvt::test::manyBridgesConfig(kBridges, pbx.port()));
   ASSERT_TRUE(child.started());
   ASSERT_TRUE(child.waitForLog("Running in console mode", 120s)) << child.log().substr(0, 4000);
   const auto asked = std::chrono::steady_clock::now();
   ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
   ASSERT_EQ(child.waitFor(60s), platform::Process::Wait::Exited);
   const auto took = std::chrono::steady_clock::now() - asked;
   // Generous against a loaded machine, and still well inside the monitor's
   // wait; the figures themselves come from bench/StopBench.
   EXPECT_LT(took, 3s) << std::chrono::duration<double>(took).count() << " s";
   EXPECT_NE(child.log().find("** Main console thread exits."), std::string::npos);
}

// Each of the `running` bridges of the child got its UDP channel up and
// kept its tunnel alive over the connection it first opened, and none had a
// socket left out of the main loop's wait or failed for lack of
// descriptors.
void expectEveryBridgeServed(const zuvt::test::ProgramChild& child, const ServingPbx& pbx, int running)
{
   const auto expected = static_cast<std::size_t>(running);
   EXPECT_TRUE(zuvt::test::BridgeHarness::waitFor(
      [&] { return occurrences(child.log(), "UDP channel is established") == expected; }, 60s))
      << occurrences(child.log(), "UDP channel is established") << " UDP channels of " << running;
   // A tunnel idle for 5 s sends a keep-alive.
   EXPECT_TRUE(zuvt::test::BridgeHarness::waitFor([&] { return pbx.keptAlive() == expected; }, 30s))
      << pbx.keptAlive() << " tunnels kept alive of " << running;
   EXPECT_EQ(pbx.peer.acceptedCount(), running) << "tunnels reconnected";
   const std::string log = child.log();
   for (const char* fault : {"Can not add", "Skipped port", "Too many open files", "Bridge failure on"})
      EXPECT_EQ(occurrences(log, fault), 0u) << fault;
}

// Every bridge is served by the one main loop however many there are: with
// more than 21, the loop's wait once refused the sockets of the rest, whose
// tunnels then never read and whose UDP channels never came up. The child
// starts with a soft open-file limit far below what 100 bridges hold, as a
// service does, and raises it itself.
TEST(ChildProcess, HundredBridgesAgainstOnePbxAllRunWithTheirUdpChannels)
{
   constexpr int kBridges = 100;
   if (platform::openFileLimit().hard < 4096)
      GTEST_SKIP() << "hard open-file limit below 4096";
   ServingPbx pbx;
   zuvt::test::ProgramChild child(zuvt::test::manyBridgesConfig(kBridges, pbx.peer.port(), 21000), "-S -n 256");
   ASSERT_TRUE(child.started());
   ASSERT_TRUE(child.waitForLog("Running in console mode", 120s)) << child.log().substr(0, 4000);
   expectEveryBridgeServed(child, pbx, kBridges);
   EXPECT_EQ(occurrences(child.log(), "Not starting bridge"), 0u);
}

// Under a hard open-file limit too low for every bridge, the bridges that
// fit run whole and each of the others is refused at start-up with one
// line, instead of running with its sockets half opened.
TEST(ChildProcess, BridgesBeyondTheOpenFileLimitAreRefusedWhole)
{
   constexpr int kBridges = 60;
   ServingPbx pbx;
   zuvt::test::ProgramChild child(zuvt::test::manyBridgesConfig(kBridges, pbx.peer.port(), 21600), "-n 400");
   ASSERT_TRUE(child.started());
   ASSERT_TRUE(child.waitForLog("Running in console mode", 120s)) << child.log().substr(0, 4000);
   const std::string log = child.log();
   const int refused = static_cast<int>(occurrences(log, "Not starting bridge by config "));
   ASSERT_GT(refused, 0) << log.substr(0, 4000);
   ASSERT_LT(refused, kBridges) << log.substr(0, 4000);
   const int running = kBridges - refused;
   // Bridges start in name order: the last ones are those refused, each
   // named once.
   for (int i = 0; i < kBridges; ++i)
   {
      const std::string line =
         "Not starting bridge by config [Bridge/b" + std::to_string(1000 + i).substr(1) + "]: it needs ";
      EXPECT_EQ(occurrences(log, line), i < running ? 0u : 1u) << line;
   }
   expectEveryBridgeServed(child, pbx, running);
}

// A [General] number that the child cannot use is replaced by its default,
// and one line says so, however many bridges read it: ConnAttempts = abc
// once read as 0, which stopped the child 0.1 s after its start, before any
// connection and with no line naming the key.
TEST(ChildProcess, UnusableConnAttemptsFallsBackToItsDefault)
{
   ServingPbx pbx;
   std::string config = zuvt::test::manyBridgesConfig(2, pbx.peer.port(), 22400);
   config.replace(config.find("[General]\n"), 10, "[General]\nConnAttempts = abc\n");
   zuvt::test::ProgramChild child(config);
   ASSERT_TRUE(child.started());
   EXPECT_TRUE(child.waitForLog("Connection attempt was successful: 1/3,", 30s)) << child.log();
   const std::string log = child.log();
   EXPECT_EQ(occurrences(log, "Maximum number of connection attempts reached"), 0u) << log;
   EXPECT_EQ(occurrences(log, "Unusable value for ConnAttempts in [General]: \"abc\" (not a number); using 3"),
             1u)
      << log;
}

// The main loop of the child, in this process: start-up finds no bridge,
// but everything the loop needs is in place after Initialize.
class ChildLoop : public testing::Test
{
 protected:
   void SetUp() override
   {
      config = writeConfig("INFO");
      events = std::make_unique<ScopedEvents>(testScope());
      std::vector<std::string> args{"-c", config};
      std::vector<char*> argv;
      for (auto& a : args)
         argv.push_back(a.data());
      initialized = app.Initialize(zuvt::ConfigMgr::kMonitor, static_cast<int>(argv.size()), argv.data());
   }
   void TearDown() override
   {
      if (loop.joinable())
      {
         app.Stop("test over");
         loop.join();
      }
      zuvt::log::Log::initialize(zuvt::log::SinkType::Cout, zuvt::log::kWarning, "Qel", "", nullptr);
   }

   // The log goes to a file in the scratch directory (a path with ":" is
   // taken as it stands).
   std::string writeConfig(const std::string& level, const std::string& extra = "")
   {
      return dir.write("v.conf", "[Log]\nType = file\nLevel = " + level + "\nFile = " + logPath +
                                    "\n" + extra);
   }
   std::string output() { return zuvt::test::readFile(logPath); }

   void runLoop()
   {
      loop = std::thread([this] { app.RunConsole(); });
   }

   // Waits until `done` holds, polling every 20 ms.
   template <typename F>
   bool eventually(F done, std::chrono::milliseconds limit = 5s)
   {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline)
      {
         if (done())
            return true;
         std::this_thread::sleep_for(20ms);
      }
      return done();
   }

   TempDir dir;
   std::string logPath = dir.file("child:log");
   std::string config;
   std::unique_ptr<ScopedEvents> events;
   TunnelApp app;
   bool initialized = false;
   std::thread loop;
};

TEST_F(ChildLoop, StartUpWithoutBridgeFailsButOpensTheEvents)
{
   std::string out = output();
   EXPECT_FALSE(initialized);
   EXPECT_EQ(TunnelApp::instance, &app);
   EXPECT_EQ(app.config.mode, zuvt::ConfigMgr::kConsole);
   EXPECT_EQ(app.config.configPath, config);
   EXPECT_TRUE(app.exitEvent);
   EXPECT_TRUE(app.reloadEvent);
   EXPECT_FALSE(app.hostName.empty());
   EXPECT_NE(out.find(" @ " + app.hostName + " ="), std::string::npos) << out;
   EXPECT_NE(out.find("No bridge defined in config!"), std::string::npos) << out;
}

TEST_F(ChildLoop, ExitEventEndsTheLoop)
{
   auto monitorSide = events->open(TunnelApp::kExitEventName, platform::NamedEvent::Reset::Manual);
   ASSERT_TRUE(monitorSide);
   runLoop();
   std::this_thread::sleep_for(50ms);
   EXPECT_FALSE(app.stopFlag.load());
   monitorSide->set();
   ASSERT_TRUE(eventually([&] { return app.stopFlag.load(); }));
   loop.join();
   std::string out = output();
   EXPECT_NE(out.find("Running in console mode"), std::string::npos) << out;
   EXPECT_NE(out.find("Stopping: exit event has been fired"), std::string::npos) << out;
   EXPECT_NE(out.find("Stopping bridges..."), std::string::npos) << out;
   EXPECT_NE(out.find("** Main console thread exits."), std::string::npos) << out;
   // A manual-reset event stays set for the monitor to reset.
   EXPECT_TRUE(monitorSide->poll());
}

// A line that repeats: the loop reports its count once its window has
// passed, and the stop reports what is still counted.
TEST_F(ChildLoop, CountsOfRepeatedLinesAreWrittenByTheLoopAndAtStop)
{
   zuvt::clock::FakeSteadyClock clock;
   zuvt::log::RepeatedLine::reportAll();
   auto repeat = [](int times) {
      for (int i = 0; i < times; ++i)
         SBC_LOG_REPEAT(4, 1) << "the same line for every packet";
   };
   runLoop();
   repeat(5);
   clock.advance(zuvt::log::RepeatedLine::kWindow);
   ASSERT_TRUE(eventually([&] { return output().find("packet ... repeated 4 times") != std::string::npos; }))
      << output();
   repeat(3);
   app.Stop("test over");
   loop.join();
   std::string out = output();
   EXPECT_NE(out.find("packet ... repeated 3 times"), std::string::npos) << out;
   EXPECT_LT(out.find("packet ... repeated 3 times"), out.find("** Main console thread exits.")) << out;
}

TEST_F(ChildLoop, ReloadEventRereadsTheFile)
{
   auto monitorSide = events->open(TunnelApp::kReloadEventName, platform::NamedEvent::Reset::Auto);
   ASSERT_TRUE(monitorSide);
   ASSERT_EQ(zuvt::log::Log::level(), zuvt::log::kInfo);
   runLoop();

   writeConfig("NOTICE");
   monitorSide->set();
   ASSERT_TRUE(eventually([&] { return zuvt::log::Log::level() == zuvt::log::kNotice; }));
   ASSERT_TRUE(eventually([&] { return !app.reloadFlag.load(); }));
   // The level is in force before the reloaded log writes its opening
   // lines: wait for them rather than read the file at once.
   EXPECT_TRUE(eventually([&] {
      return output().find("Log started: type = file, level = NOTICE") != std::string::npos;
   })) << output();
   std::string out = output();
   EXPECT_NE(out.find("Config reload event fired"), std::string::npos) << out;
   EXPECT_NE(out.find("Applying new log settings!"), std::string::npos) << out;

   // A syntax error keeps the settings in force and the loop running.
   writeConfig("ERR", "bad\n");
   monitorSide->set();
   ASSERT_TRUE(eventually([&] { return output().find("Failed to reload config:  *** Error parsing "
                                                    "config at line 5: bad") != std::string::npos; }));
   EXPECT_TRUE(eventually([&] { return !app.reloadFlag.load(); }));
   EXPECT_EQ(zuvt::log::Log::level(), zuvt::log::kNotice);
   EXPECT_FALSE(app.stopFlag.load());
}

TEST_F(ChildLoop, ReloadAndStopRequests)
{
   // The child does not signal the reload event itself.
   auto childSide = events->open(TunnelApp::kReloadEventName, platform::NamedEvent::Reset::Auto);
   app.requestReload();
   EXPECT_TRUE(app.reloadFlag.load());
   EXPECT_FALSE(childSide->poll());
   EXPECT_TRUE(app.Reload());
   EXPECT_FALSE(app.reloadFlag.load());
   EXPECT_FALSE(app.Reload());

   // The monitor also signals the child through the event.
   app.config.mode = zuvt::ConfigMgr::kMonitor;
   app.requestReload();
   EXPECT_TRUE(childSide->poll());
   app.config.mode = zuvt::ConfigMgr::kConsole;

   app.Stop("first");
   app.Stop("second");
   std::string out = output();
   EXPECT_TRUE(app.stopFlag.load());
   EXPECT_NE(out.find("Stopping: first"), std::string::npos);
   EXPECT_NE(out.find("Stopping: second"), std::string::npos);
}

TEST(TunnelAppObject, InstanceAndInterfaceAddress)
{
   EXPECT_EQ(TunnelApp::instance, nullptr);
   {
      TunnelApp app;
      EXPECT_EQ(TunnelApp::instance, &app);
      EXPECT_EQ(app.mainInterfaceAddress(), "");
      std::thread writer([&] {
         for (int i = 0; i < 1000; ++i)
            app.setMainInterfaceAddress(i % 2 ? "198.18.0.1" : "127.0.0.1");
      });
      for (int i = 0; i < 1000; ++i)
      {
         std::string a = app.mainInterfaceAddress();
         ASSERT_TRUE(a.empty() || a == "198.18.0.1" || a == "127.0.0.1") << a;
      }
      writer.join();
   }
   EXPECT_EQ(TunnelApp::instance, nullptr);
}
}
