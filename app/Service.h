#pragma once
// The process entry's service and console control side: the service entry
// that runs the monitor loop, the two control handlers that turn service
// controls and console events into a stop or a reload, and the status
// reports to the service manager.
//
// Controls arrive as signals on the signal thread (DispatchControlSignal);
// the service entry runs on the thread that starts the dispatcher.
// `serviceStatus` is written by both, so reports go through one mutex.
#include "platform/Service.h"

extern platform::service::Status serviceStatus;
extern platform::service::StatusHandle serviceStatusHandle;

// Runs the service dispatcher for "VIDARO"; true once the service has run
// and stopped. Logs why it could not start otherwise.
bool StartServiceA();
void ServiceMain();
void ServiceCtrlHandler(unsigned control);
// True when it handled the event.
bool CtrlHandler(unsigned type);

// Sends `serviceStatus` with the given state and the checkpoint advanced by
// one; harmless outside the service.
void ReportServiceState(std::uint32_t state);

// Routes one control signal: to the service control handler while the
// service runs and the signal is one of its controls, else to the console
// control handler.
void DispatchControlSignal(int signo);
