/*
 * Closes owned descriptors, sets descriptor flags through fcntl, and turns strerror_r, getsockopt
 * and poll results into plain values.
 */
#include "platform/Socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform
{
void Fd::reset(int fd)
{
   // Only a non-negative number is closed, so resetting an empty Fd makes no system call.
   if (fd_ >= 0)
      ::close(fd_);
   fd_ = fd;
}

bool setNonBlocking(int fd)
{
   int flags = ::fcntl(fd, F_GETFL, 0);
   // The flags are read first and OR-ed with the new one, so existing flags stay set; a failed
   // read skips the write and gives false.
   return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setCloseOnExec(int fd)
{
   int flags = ::fcntl(fd, F_GETFD, 0);
   return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool isWouldBlock(int err)
{
   return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

std::string errorText(int err)
{
   char buf[256];
   // GNU strerror_r returns the text, which may or may not be in buf.
   const char* text = ::strerror_r(err, buf, sizeof buf);
   if (!text || std::strncmp(text, "Unknown error", 13) == 0)
      return std::to_string(static_cast<unsigned>(err));
   return text;
}

int pendingSocketError(int fd)
{
   int err = 0;
   socklen_t len = sizeof err;
   if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return errno;
   return err;
}

bool writableNow(int fd)
{
   pollfd p{fd, POLLOUT, 0};
   return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}
}
