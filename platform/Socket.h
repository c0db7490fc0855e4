#pragma once
// Descriptors and the few socket helpers every subsystem needs.
#include <string>
#include <utility>

namespace platform
{
// Owns one descriptor and closes it; move-only.
class Fd
{
 public:
   Fd() = default;
   explicit Fd(int fd) : fd_(fd) {}
   ~Fd() { reset(); }
   Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
   Fd& operator=(Fd&& other) noexcept
   {
      if (this != &other)
      {
         reset();
         fd_ = std::exchange(other.fd_, -1);
      }
      return *this;
   }
   Fd(const Fd&) = delete;
   Fd& operator=(const Fd&) = delete;

   int get() const { return fd_; }
   bool valid() const { return fd_ >= 0; }
   explicit operator bool() const { return valid(); }
   int release() { return std::exchange(fd_, -1); }
   void reset(int fd = -1);

 private:
   int fd_ = -1;
};

bool setNonBlocking(int fd);
bool setCloseOnExec(int fd);

// True for the errors that mean "not yet" on a non-blocking socket:
// EAGAIN/EWOULDBLOCK and, for connect, EINPROGRESS.
bool isWouldBlock(int err);

// Linux's text for an error number; an unknown number gives its unsigned
// decimal text.
std::string errorText(int err);

// Reads and clears SO_ERROR; 0 when the socket has no pending error.
int pendingSocketError(int fd);

// Asks, without waiting, whether the socket is writable (or has an error to
// report, which a write or SO_ERROR then shows).
bool writableNow(int fd);
}
