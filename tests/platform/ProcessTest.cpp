/*
 * Tests the Process wrapper by spawning /bin/sh scripts. The tests cover exit codes for normal
 * ends and for signals, the still-active code and timed waits, and the state a child starts with:
 * directory, descriptors, signals and session. They also check that terminate reaches the whole
 * process group, that a process closed while it runs is reaped, and that spawning a missing
 * program fails. shell and finish wrap spawn and a five-second wait, and procState reads /proc to
 * tell whether a pid is gone or a zombie.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using platform::Process;
namespace fs = std::filesystem;

namespace
{
Process shell(const std::string& script, const std::string& dir = {})
{
   int err = 0;
   Process p = Process::spawn("/bin/sh", {"sh", "-c", script}, dir, err);
   EXPECT_TRUE(p.valid()) << "spawn failed: " << err;
   return p;
}

// Fails the test if the process has not exited within 5000 ms; if exitCode fails, 0 is returned.
unsigned finish(Process& p)
{
   EXPECT_EQ(p.waitFor(5000), Process::Wait::Exited);
   unsigned code = 0;
   EXPECT_TRUE(p.exitCode(code));
   return code;
}

// State letter from /proc/<pid>/stat, or '-' once the pid is gone.
char procState(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string line;
   if (!std::getline(in, line))
      return '-';
   // The command name in parentheses can hold spaces or ')', so the state is read after the last
   // ')': one space, then the letter.
   auto close = line.rfind(')');
   return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Polls up to 200 times, 10 ms apart, about two seconds; zombieCounts is the state letter that is
// also taken as success, and passing '-' accepts only a pid that has gone entirely.
bool becomesGoneOrZombie(pid_t pid, char zombieCounts)
{
   for (int i = 0; i < 200; ++i)
   {
      char s = procState(pid);
      if (s == '-' || s == zombieCounts)
         return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

struct TempDir
{
   fs::path path;
   TempDir()
   {
      char tmpl[] = "/tmp/vidaro-proc-XXXXXX";
      // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
      path = ::mkdtemp(tmpl);
   }
   ~TempDir() { fs::remove_all(path); }
};
}

TEST(Process, ExitCodesOfNormalEndAndSignals)
{
   struct Case
   {
      const char* script;
      unsigned code;
   } cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 255", 255},
      {"kill -KILL $$", Process::kSignalBase + SIGKILL},
      {"kill -TERM $$; sleep 5", Process::kSignalBase + SIGTERM},
   };
   for (const auto& c : cases)
   {
      Process p = shell(c.script);
      EXPECT_EQ(finish(p), c.code) << c.script;
   }
}

TEST(Process, StillActiveUntilItEnds)
{
   Process p = shell("exec sleep 30");
   unsigned code = 0;
   // A running process is no error: exitCode succeeds and gives kStillActive.
   ASSERT_TRUE(p.exitCode(code));
   EXPECT_EQ(code, Process::kStillActive);

   auto t0 = std::chrono::steady_clock::now();
   EXPECT_EQ(p.waitFor(150), Process::Wait::TimedOut);
   auto waited = std::chrono::steady_clock::now() - t0;
   EXPECT_GE(waited, std::chrono::milliseconds(150));
   // At least the time asked for, with generous room for a slow machine.
   EXPECT_LT(waited, std::chrono::milliseconds(1500));

   pid_t pid = p.id();
   EXPECT_TRUE(p.terminate());
   ASSERT_TRUE(p.exitCode(code));
   EXPECT_EQ(code, Process::kSignalBase + SIGKILL);
   // Reaped by terminate(): no zombie left behind.
   EXPECT_EQ(procState(pid), '-');
   // A second terminate returns false once the process has ended and been reaped.
   EXPECT_FALSE(p.terminate());
}

TEST(Process, StartsDetachedWithCleanState)
{
   TempDir dir;
   // A descriptor the caller leaves inheritable must not reach the child.
   int leaked = ::open("/dev/null", O_RDONLY);
   ASSERT_GE(leaked, 3);
   // A blocked or ignored signal in the caller must not carry over.
   sigset_t block, old;
   sigemptyset(&block);
   sigaddset(&block, SIGTERM);
   ::pthread_sigmask(SIG_BLOCK, &block, &old);
   struct sigaction ign{}, oldPipe{};
   ign.sa_handler = SIG_IGN;
   ::sigaction(SIGPIPE, &ign, &oldPipe);

   // The script records, in files in its working directory, its directory, whether the leaked
   // descriptor is open, its session id (field 6 of /proc stat), its pid and its ignored-signal
   // mask. It then ends by SIGTERM, which kills it only if SIGTERM is not blocked.
   std::string script = "pwd > where; "
                        "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked > fds; "
                        "cut -d' ' -f6 /proc/$$/stat > sid; echo $$ > pid; "
                        "grep SigIgn /proc/$$/status > sig; "
                        "kill -TERM $$; sleep 5";
   // The caller's signal mask and SIGPIPE handling are put back right after spawn, so only the
   // spawn runs with them changed.
   Process p = shell(script, dir.path.string());
   ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
   ::sigaction(SIGPIPE, &oldPipe, nullptr);
   ::close(leaked);

   EXPECT_EQ(finish(p), Process::kSignalBase + SIGTERM);
   auto read = [&](const char* name) {
      std::ifstream in(dir.path / name);
      std::string s;
      std::getline(in, s);
      return s;
   };
   EXPECT_EQ(fs::path(read("where")), fs::canonical(dir.path));
   EXPECT_FALSE(fs::exists(dir.path / "fds"));
   // Signals 1-31 only: the C library keeps a few real-time ones for itself.
   std::string ignored = read("sig");
   ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
   EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7FFFFFFFull, 0u) << ignored;
   // A session leader's session id equals its pid.
   EXPECT_EQ(read("sid"), read("pid")) << "not a session leader";
}

TEST(Process, TerminateTakesTheWholeGroup)
{
   TempDir dir;
   // The shell starts sleep in the background, writes its pid to bg and waits for it.
   Process p = shell("sleep 30 & echo $! > bg; wait", dir.path.string());
   pid_t bg = 0;
   // Polls up to about two seconds for the file; bg stays 0 until a pid has been read from it.
   for (int i = 0; i < 200 && bg == 0; ++i)
   {
      std::ifstream in(dir.path / "bg");
      in >> bg;
      if (bg == 0)
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_GT(bg, 0);
   EXPECT_TRUE(p.terminate());
   // The grandchild is reparented and reaped elsewhere: it only has to die.
   EXPECT_TRUE(becomesGoneOrZombie(bg, 'Z'));
}

TEST(Process, ClosingARunningProcessStillReapsIt)
{
   pid_t pid;
   {
      Process p = shell("sleep 0.2");
      pid = p.id();
      // close while the child still runs; afterwards the pid must vanish entirely, which it does
      // only once something has reaped it.
      p.close();
      EXPECT_FALSE(p.valid());
   }
   // A zombie would stay in state Z for as long as this process lives.
   EXPECT_TRUE(becomesGoneOrZombie(pid, '-'));
}

TEST(Process, MissingProgramIsReported)
{
   int err = 0;
   // The failure comes back through err as ENOENT, and the invalid result fails both exitCode and
   // waitFor.
   Process p = Process::spawn("/nonexistent/program", {"program"}, {}, err);
   EXPECT_FALSE(p.valid());
   EXPECT_EQ(err, ENOENT);
   unsigned code = 0;
   EXPECT_FALSE(p.exitCode(code));
   EXPECT_EQ(p.waitFor(10), Process::Wait::Failed);
}
