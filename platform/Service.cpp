/*
 * Talks to a service manager over its notification socket. runDispatcher connects a datagram
 * socket to NOTIFY_SOCKET, runs the service main, then clears the current handle and closes the
 * socket. registerControlHandler succeeds only while that socket is open; it stores the handler in
 * one static registration, which deliverControl reads atomically from the signal thread. setStatus
 * turns the status into sd_notify text and sends it under the same mutex that guards the socket,
 * so a send never overlaps the close.
 */
#include "platform/Service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Socket.h"

namespace platform::service
{
struct Registration
{
   ControlHandlerFn handler = nullptr;
};

namespace
{
// The notification socket is connected for the length of runDispatcher.
std::mutex notifyMutex;   // guards notifyFd
Fd notifyFd;
Registration registration;
std::atomic<StatusHandle> current{nullptr};

// A leading '@' means the abstract namespace, so it becomes a zero byte. The address length counts
// only len bytes past sun_path, so no trailing zeros join the name; "@x" gives the offset plus 2.
int connectNotifySocket(const char* path, Fd& out)
{
   std::size_t len = std::strlen(path);
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   if (len == 0 || len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@'))
      return EINVAL;
   std::memcpy(addr.sun_path, path, len);
   if (path[0] == '@')
      addr.sun_path[0] = '\0';   // abstract namespace
   Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
   if (!fd)
      return errno;
   auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
   if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0)
      return errno;
   out = std::move(fd);
   return 0;
}

std::string messageOf(const Status& status)
{
   switch (status.currentState)
   {
   case kStateRunning:
      // Readiness is reported together with this process's own id.
      return "READY=1\nSTATUS=Running\nMAINPID=" + std::to_string(::getpid());
   case kStateStopPending:
      return "STOPPING=1\nSTATUS=Stopping";
   case kStateStopped:
      return "STATUS=Stopped";
   default:
      // Any other state only updates the text, for example state 2 gives "STATUS=State 2".
      return "STATUS=State " + std::to_string(status.currentState);
   }
}
}

int noServiceManagerError() { return ENOTCONN; }

int controlOfSignal(int signo)
{
   switch (signo)
   {
   case SIGTERM:
      return static_cast<int>(kControlStop);
   case SIGHUP:
      return static_cast<int>(kControlParamChange);
   default:
      return -1;
   }
}

bool runDispatcher(const char*, ServiceMainFn serviceMain, int& error)
{
   error = 0;
   const char* path = std::getenv("NOTIFY_SOCKET");
   if (!path || !*path)
   {
      error = noServiceManagerError();
      return false;
   }
   {
      std::lock_guard lock(notifyMutex);
      if (int rc = connectNotifySocket(path, notifyFd); rc != 0)
      {
         error = rc;
         return false;
      }
   }
   serviceMain();
   // Clearing current before closing means a control that arrives after serviceMain returns is no
   // longer handed to the handler.
   current.store(nullptr);
   std::lock_guard lock(notifyMutex);
   notifyFd.reset();
   return true;
}

StatusHandle registerControlHandler(const char*, ControlHandlerFn handler)
{
   std::lock_guard lock(notifyMutex);
   if (!notifyFd || !handler)
      return nullptr;
   registration.handler = handler;
   current.store(&registration);
   return &registration;
}

bool setStatus(StatusHandle handle, const Status& status)
{
   if (!handle)
      return false;
   std::string msg = messageOf(status);
   std::lock_guard lock(notifyMutex);
   if (!notifyFd)
      return false;
   // MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE. It counts as success only when the whole
   // message went out as one datagram.
   return ::send(notifyFd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

bool deliverControl(int control)
{
   StatusHandle handle = current.load();
   // The -1 that controlOfSignal returns for an unmapped signal ends here as false.
   if (control < 0 || !handle || !handle->handler)
      return false;
   handle->handler(static_cast<unsigned>(control));
   return true;
}
}
