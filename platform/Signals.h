#pragma once
// Console control events arrive as signals. They are taken on one thread of
// their own with sigwait, so a handler may log, take locks and set flags
// freely, which an asynchronous signal handler could not.
#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace platform
{
// Console control event types as the console control handler receives them.
enum ConsoleEvent : unsigned
{
   kCtrlC = 0,
   kCtrlBreak = 1,
   kCloseEvent = 2,
   kLogoffEvent = 5,
   kShutdownEvent = 6,
};

// SIGINT is Ctrl+C, SIGQUIT Ctrl+Break, SIGHUP the console closing, SIGTERM
// the system shutting down; -1 for any other signal.
int consoleEventOf(int signo);

// The signals that carry console and service controls.
inline constexpr int kControlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Writing to a reset peer must fail with EPIPE, not end the process.
void ignoreBrokenPipe();

// Blocks `signals` in the calling thread, which every thread it starts later
// inherits; make it before any other thread starts. `start` then runs a
// thread that takes them with sigwait and calls `handler` with each; a
// signal that arrives before is held pending (not acted on by default) and
// handled once the thread runs (and dropped when it never runs). The
// destructor ends the thread and restores the caller's signal mask.
class SignalThread
{
 public:
   using Handler = std::function<void(int signo)>;

   SignalThread(std::initializer_list<int> signals, Handler handler);
   ~SignalThread();
   SignalThread(const SignalThread&) = delete;
   SignalThread& operator=(const SignalThread&) = delete;

   // Once only.
   void start();

 private:
   void run();

   sigset_t set_;
   sigset_t previous_;
   int wakeSignal_;
   Handler handler_;
   std::atomic<bool> stopping_{false};
   std::thread thread_;
};
}
