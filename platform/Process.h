#pragma once
// Child processes: start one detached (its own session, nothing inherited
// but the three standard descriptors), read its exit code without waiting,
// wait for it with a bound, kill it. Every process this layer starts is
// reaped: by a wait, by terminate(), or, when its owner lets go of a process
// that still runs, by a small background reaper.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform
{
class Process
{
 public:
   // What exitCode() reports for a process that has not ended yet.
   static constexpr unsigned kStillActive = 259;
   // A process ended by a signal reports 128 plus the signal number, the way
   // a shell shows it.
   static constexpr unsigned kSignalBase = 128;

   enum class Wait
   {
      Exited,
      TimedOut,
      Failed,
   };

   Process() = default;
   ~Process() { close(); }
   Process(Process&& other) noexcept;
   Process& operator=(Process&& other) noexcept;
   Process(const Process&) = delete;
   Process& operator=(const Process&) = delete;

   // Starts `program` with `argv` (argv[0] included) in `workingDir` (the
   // caller's when empty), in a new session, with the caller's environment,
   // descriptors above 2 closed, default signal dispositions and an empty
   // signal mask. On failure the result is invalid and `error` holds the
   // errno; the program is never run through a shell.
   static Process spawn(const std::string& program, const std::vector<std::string>& argv,
                        const std::string& workingDir, int& error);

   bool valid() const { return pid_ > 0; }
   explicit operator bool() const { return valid(); }
   pid_t id() const { return pid_; }

   // Without waiting: true with kStillActive while it runs, true with its
   // code once it has ended (the process is reaped then), false when the
   // state cannot be read (error in `error`).
   bool exitCode(unsigned& code, int* error = nullptr);

   // Waits at most `milliseconds` for the process to end and reaps it.
   Wait waitFor(unsigned milliseconds, int* error = nullptr);

   // Kills the process and everything in its process group with SIGKILL and
   // reaps it (blocking until the kernel has ended it). True when it was
   // still running.
   bool terminate();

   // Lets go of the process. One that has not been reaped yet is handed to
   // the background reaper, so it never stays a zombie.
   void close();

 private:
   explicit Process(pid_t pid) : pid_(pid) {}
   bool collect(int status);

   pid_t pid_ = -1;
   bool reaped_ = false;
   unsigned code_ = kStillActive;
};
}
