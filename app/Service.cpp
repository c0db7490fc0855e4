/*
 * Sends the process's status to the service manager and routes console and service controls into
 * the application's stop and reload requests. The service entry fills `serviceStatus`, reports it
 * as running, runs the monitor loop and reports it stopped once that loop returns. The control
 * handlers run on the signal thread and report through the same mutex. A stop control reports
 * stop-pending and sets the stop flag, which ends the monitor loop.
 */
#include "app/Service.h"

#include <mutex>

#include "app/ZuvTunnel.h"
#include "platform/Signals.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"

platform::service::Status serviceStatus;
platform::service::StatusHandle serviceStatusHandle = nullptr;

namespace
{
constexpr const char* kServiceName = "VIDARO";
std::mutex statusMutex;   // guards serviceStatus and serviceStatusHandle

void reportLocked() { platform::service::setStatus(serviceStatusHandle, serviceStatus); }
}

void ReportServiceState(std::uint32_t state)
{
   std::lock_guard lock(statusMutex);
   // The checkpoint goes up with every report, including the final stopped one.
   serviceStatus.checkPoint++;
   serviceStatus.currentState = state;
   reportLocked();
}

bool StartServiceA()
{
   int error = 0;
   // On failure, `error` holds the reason that is logged below.
   if (platform::service::runDispatcher(kServiceName, &ServiceMain, error))
      return true;
   SBC_LOG(zuvt::log::kCrit) << "Failed to start monitoring service: " << SystemErrorText(error);
   // The service manager's own "no service manager" error is the usual result when the program is
   // started from a console, hence the hint.
   if (error == platform::service::noServiceManagerError())
      SBC_LOG(zuvt::log::kErr) << "Probably, you are trying to start in console mode?";
   return false;
}

void ServiceMain()
{
   {
      // The lock spans registration and the first report, so an interrogate or stop arriving
      // meanwhile waits and cannot send a half-filled status.
      std::lock_guard lock(statusMutex);
      serviceStatusHandle = platform::service::registerControlHandler(kServiceName, &ServiceCtrlHandler);
      // Without a handle nothing is reported and the monitor loop never runs.
      if (!serviceStatusHandle)
         return;
      serviceStatus.serviceType = platform::service::kOwnProcess;
      serviceStatus.exitCode = 0;
      serviceStatus.serviceExitCode = 0;
      serviceStatus.controlsAccepted = platform::service::kAcceptStop | platform::service::kAcceptShutdown
                                       | platform::service::kAcceptParamChange;
      serviceStatus.checkPoint = 1;
      // 15000 ms.
      serviceStatus.waitHint = 15000;
      serviceStatus.currentState = platform::service::kStateRunning;
      reportLocked();
   }
   // Needs the application object to exist; returns once its stop flag is set.
   zuvt::TunnelApp::instance->RunMonitor();
   // An exception escaping RunMonitor skips this report; main reports stopped for a std::exception
   // instead.
   ReportServiceState(platform::service::kStateStopped);
}

void ServiceCtrlHandler(unsigned control)
{
   switch (control)
   {
   case platform::service::kControlInterrogate:
   {
      std::lock_guard lock(statusMutex);
      serviceStatus.checkPoint++;
      reportLocked();
      break;
   }
   case platform::service::kControlParamChange:
      if (auto* app = zuvt::TunnelApp::instance)
         app->requestReload();
      break;
   case platform::service::kControlStop:
   case platform::service::kControlShutdown:
      SBC_LOG(zuvt::log::kNotice) << "Received service control code " << control;
      // Only stop-pending here; stopped is reported by ServiceMain after the monitor loop has
      // ended.
      ReportServiceState(platform::service::kStateStopPending);
      if (auto* app = zuvt::TunnelApp::instance)
         app->Stop("service manager request");
      break;
   default:
      break;
   }
}

bool CtrlHandler(unsigned type)
{
   SBC_LOG(zuvt::log::kNotice) << "Received console control code " << type;
   auto* app = zuvt::TunnelApp::instance;
   switch (type)
   {
   // Ctrl-C reloads the configuration; it does not stop the process.
   case platform::kCtrlC:
      if (app)
         app->requestReload();
      return true;
   case platform::kCtrlBreak:
   case platform::kCloseEvent:
   case platform::kShutdownEvent:
      if (app)
         app->Stop("console control handler");
      return true;
   default:
      return false;
   }
}

void DispatchControlSignal(int signo)
{
   // Taken when the service is running and the signal maps to one of its controls.
   if (platform::service::deliverControl(platform::service::controlOfSignal(signo)))
      return;
   // Negative when the signal matches no console event, which is then dropped.
   int type = platform::consoleEventOf(signo);
   if (type >= 0)
      CtrlHandler(static_cast<unsigned>(type));
}
