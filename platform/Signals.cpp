#include "platform/Signals.h"

#include <pthread.h>

namespace platform
{
int consoleEventOf(int signo)
{
   switch (signo)
   {
   case SIGINT:
      return kCtrlC;
   case SIGQUIT:
      return kCtrlBreak;
   case SIGHUP:
      return kCloseEvent;
   case SIGTERM:
      return kShutdownEvent;
   default:
      return -1;
   }
}

void ignoreBrokenPipe()
{
   struct sigaction sa{};
   sa.sa_handler = SIG_IGN;
   sigemptyset(&sa.sa_mask);
   ::sigaction(SIGPIPE, &sa, nullptr);
}

SignalThread::SignalThread(std::initializer_list<int> signals, Handler handler)
   : wakeSignal_(signals.size() ? *signals.begin() : SIGUSR2), handler_(std::move(handler))
{
   sigemptyset(&set_);
   for (int s : signals)
      sigaddset(&set_, s);
   sigaddset(&set_, wakeSignal_);
   ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

void SignalThread::start()
{
   if (!thread_.joinable())
      thread_ = std::thread([this] { run(); });
}

SignalThread::~SignalThread()
{
   if (thread_.joinable())
   {
      stopping_.store(true);
      // The wake-up signal goes to this thread alone and is taken by its
      // sigwait, so nothing else sees it.
      ::pthread_kill(thread_.native_handle(), wakeSignal_);
      thread_.join();
   }
   else
   {
      // Never started (start-up ended early): what arrived meanwhile was
      // meant for the handler, not for the default action on the way out.
      const timespec now{};
      while (::sigtimedwait(&set_, nullptr, &now) > 0)
      {
      }
   }
   ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalThread::run()
{
   for (;;)
   {
      int signo = 0;
      if (::sigwait(&set_, &signo) != 0)
         continue;
      if (stopping_.load())
         return;
      if (handler_)
         handler_(signo);
   }
}
}
