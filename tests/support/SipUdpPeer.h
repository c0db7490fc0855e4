#pragma once
// A bare UDP socket on 127.0.0.1 that plays the far end of SIP tests: it
// sends hand-written messages and reads what the stack sends back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace zuvt::test
{
class SipUdpPeer
{
 public:
   SipUdpPeer()
   {
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 in the zeroed address lets bind pick a free port, which getsockname then reports.
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
         throw std::runtime_error("SipUdpPeer: cannot bind");
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
   }
   ~SipUdpPeer() { ::close(fd_); }
   SipUdpPeer(const SipUdpPeer&) = delete;
   SipUdpPeer& operator=(const SipUdpPeer&) = delete;

   int port() const { return port_; }

   void sendTo(int port, const std::string& data) const
   {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
   }

   // The next datagram, or nothing after timeoutMs.
   std::optional<std::string> receive(int timeoutMs) const
   {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0)
         return std::nullopt;
      // 65536 bytes is more than any UDP datagram can carry, so a reply is read whole.
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0)
         return std::nullopt;
      return std::string(buffer, static_cast<std::size_t>(n));
   }

 private:
   int fd_ = -1;
   int port_ = 0;
};
}
