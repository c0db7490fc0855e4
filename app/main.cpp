// Process entry: one executable, two processes. Started with -c it is the
// child that relays; otherwise it is the monitor, run as the service, which
// keeps the child alive.
#include <exception>
#include <iostream>
#include <optional>

#include "app/Service.h"
#include "app/ZuvTunnel.h"
#include "bridge/CallSession.h"
#include "platform/Allocator.h"
#include "platform/Signals.h"
#include "runtime/Log.h"
#include "tunnel/TunnelStats.h"

namespace
{
// Exit codes of both processes.
constexpr int kExitOk = 0;
constexpr int kExitInitFailed = 1;
constexpr int kExitNoDispatcher = 2;
constexpr int kExitFatal = 10;

int run(int argc, char** argv)
{
   zuvt::TunnelApp app;
   // Console and service controls are signals taken on a thread of their
   // own. They are blocked before any other thread starts, so that all
   // inherit the mask; the thread that handles them starts only once the
   // application is initialised, since the handlers use what start-up
   // writes. Until then a control waits, pending. The thread ends before
   // the application object goes away.
   platform::SignalThread signals({SIGINT, SIGQUIT, SIGHUP, SIGTERM}, &DispatchControlSignal);

   const bool initialized = app.Initialize(zuvt::ConfigMgr::kMonitor, argc - 1, argv + 1);
   signals.start();
   if (!initialized)
   {
      std::cout << "Initialize failed" << std::endl;
      ReportServiceState(platform::service::kStateStopped);
      return kExitInitFailed;
   }
   if (app.config.mode != zuvt::ConfigMgr::kMonitor)
      return zuvt::RunChild(app);
   if (!StartServiceA())
   {
      SBC_LOG(zuvt::log::kCrit) << "Unable to start monitoring service";
      ReportServiceState(platform::service::kStateStopped);
      return kExitNoDispatcher;
   }
   return kExitOk;
}
}

int main(int argc, char** argv)
{
   platform::configureAllocator();
   platform::ignoreBrokenPipe();
   zuvt::setActiveCallsSource(&zuvt::CallSession::activeCalls);
   try
   {
      return run(argc, argv);
   }
   catch (const std::exception& e)
   {
      std::cout << "FATAL " << e.what() << std::endl;
      ReportServiceState(platform::service::kStateStopped);
      return kExitFatal;
   }
}
