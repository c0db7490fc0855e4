#pragma once
// The service side of the monitor. The program runs as a systemd service of
// type "notify": the service manager is there when NOTIFY_SOCKET names its
// notification socket, status reports become sd_notify messages written to
// that socket, and the service controls arrive as signals (SIGTERM stop,
// SIGHUP parameter change), which the signal thread hands to deliverControl.
#include <cstdint>

namespace platform::service
{
// The service status record every report sends.
struct Status
{
   std::uint32_t serviceType = 0;
   std::uint32_t currentState = 0;
   std::uint32_t controlsAccepted = 0;
   std::uint32_t exitCode = 0;
   std::uint32_t serviceExitCode = 0;
   std::uint32_t checkPoint = 0;
   std::uint32_t waitHint = 0;
};

inline constexpr std::uint32_t kOwnProcess = 0x10;
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kAcceptParamChange = 8;

inline constexpr unsigned kControlStop = 1;
inline constexpr unsigned kControlInterrogate = 4;
inline constexpr unsigned kControlShutdown = 5;
inline constexpr unsigned kControlParamChange = 6;

// The error runDispatcher reports when no service manager started the
// process (ENOTCONN: the dispatcher had nothing to connect to).
int noServiceManagerError();

// SIGTERM is the stop control, SIGHUP the parameter change; -1 otherwise.
int controlOfSignal(int signo);

using ServiceMainFn = void (*)();
using ControlHandlerFn = void (*)(unsigned control);

// Opaque registration of a control handler; null when there is none.
struct Registration;
using StatusHandle = Registration*;

// Connects to the service manager and runs `serviceMain` on the calling
// thread. True once it has returned; false with the errno in `error` when
// there is no service manager or its socket cannot be reached.
bool runDispatcher(const char* name, ServiceMainFn serviceMain, int& error);

// Registers the control handler of the running service; null outside
// runDispatcher.
StatusHandle registerControlHandler(const char* name, ControlHandlerFn handler);

// Sends the status to the service manager: running becomes "READY=1", stop
// pending "STOPPING=1". A null handle fails without effect.
bool setStatus(StatusHandle handle, const Status& status);

// Hands a control to the registered handler. False when no handler is
// registered (the process is not the running service) or control is -1.
bool deliverControl(int control);
}
