#include "platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Socket.h"

extern char** environ;

namespace platform
{
namespace
{
// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup
{
   posix_spawnattr_t attr;
   posix_spawn_file_actions_t actions;
   SpawnSetup()
   {
      posix_spawnattr_init(&attr);
      posix_spawn_file_actions_init(&actions);
   }
   ~SpawnSetup()
   {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
   }
   SpawnSetup(const SpawnSetup&) = delete;
   SpawnSetup& operator=(const SpawnSetup&) = delete;
};

using SteadyClock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends; -1 where the
// kernel or a sandbox refuses it. (glibc's wrapper is not usable from C++.)
int openPidFd(pid_t pid)
{
   return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
}

Process::Process(Process&& other) noexcept
   : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), code_(other.code_)
{
}

Process& Process::operator=(Process&& other) noexcept
{
   if (this != &other)
   {
      close();
      pid_ = std::exchange(other.pid_, -1);
      reaped_ = other.reaped_;
      code_ = other.code_;
   }
   return *this;
}

Process Process::spawn(const std::string& program, const std::vector<std::string>& argv,
                       const std::string& workingDir, int& error)
{
   error = 0;
   SpawnSetup setup;

   // The caller blocks its control signals for its signal thread and ignores
   // SIGPIPE; a new program must start with neither.
   sigset_t none;
   sigemptyset(&none);
   sigset_t all;
   sigfillset(&all);
   posix_spawnattr_setsigmask(&setup.attr, &none);
   posix_spawnattr_setsigdefault(&setup.attr, &all);
   posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK
                                            | POSIX_SPAWN_SETSIGDEF);

   if (!workingDir.empty())
      posix_spawn_file_actions_addchdir_np(&setup.actions, workingDir.c_str());
   posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

   std::vector<char*> args;
   args.reserve(argv.size() + 1);
   for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
   args.push_back(nullptr);

   pid_t pid = -1;
   int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
   if (rc != 0)
   {
      error = rc;
      return Process();
   }
   return Process(pid);
}

bool Process::collect(int status)
{
   reaped_ = true;
   if (WIFEXITED(status))
      code_ = static_cast<unsigned>(WEXITSTATUS(status));
   else if (WIFSIGNALED(status))
      code_ = kSignalBase + static_cast<unsigned>(WTERMSIG(status));
   else
      code_ = static_cast<unsigned>(status);
   return true;
}

bool Process::exitCode(unsigned& code, int* error)
{
   if (!valid())
   {
      if (error)
         *error = ESRCH;
      return false;
   }
   if (!reaped_)
   {
      int status = 0;
      pid_t r;
      do
         r = ::waitpid(pid_, &status, WNOHANG);
      while (r < 0 && errno == EINTR);
      if (r < 0)
      {
         if (error)
            *error = errno;
         return false;
      }
      if (r == pid_)
         collect(status);
   }
   code = code_;
   return true;
}

Process::Wait Process::waitFor(unsigned milliseconds, int* error)
{
   unsigned code = 0;
   if (!exitCode(code, error))
      return Wait::Failed;
   if (reaped_)
      return Wait::Exited;

   const auto deadline = SteadyClock::now() + std::chrono::milliseconds(milliseconds);
   Fd pidfd(openPidFd(pid_));
   for (;;)
   {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() < 0)
         left = std::chrono::milliseconds(0);
      if (pidfd)
      {
         pollfd p{pidfd.get(), POLLIN, 0};
         int n = ::poll(&p, 1, static_cast<int>(left.count()));
         if (n < 0 && errno != EINTR)
         {
            if (error)
               *error = errno;
            return Wait::Failed;
         }
      }
      else
      {
         // No pidfd (old kernel or a sandbox refusing it): look every few
         // milliseconds instead.
         std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
      if (!exitCode(code, error))
         return Wait::Failed;
      if (reaped_)
         return Wait::Exited;
      if (SteadyClock::now() >= deadline)
         return Wait::TimedOut;
   }
}

bool Process::terminate()
{
   if (!valid() || reaped_)
      return false;
   // The process leads its own session and group: take whatever it started
   // along, so nothing it spawned outlives it holding files or ports.
   ::kill(-pid_, SIGKILL);
   ::kill(pid_, SIGKILL);
   int status = 0;
   pid_t r;
   do
      r = ::waitpid(pid_, &status, 0);
   while (r < 0 && errno == EINTR);
   if (r == pid_)
      collect(status);
   else
      reaped_ = true;   // someone else reaped it; nothing left to wait for
   return true;
}

void Process::close()
{
   if (!valid())
      return;
   unsigned code = 0;
   if (!reaped_ && exitCode(code) && !reaped_)
   {
      pid_t pid = pid_;
      std::thread([pid] {
         while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
         {
         }
      }).detach();
   }
   pid_ = -1;
   reaped_ = false;
   code_ = kStillActive;
}
}
