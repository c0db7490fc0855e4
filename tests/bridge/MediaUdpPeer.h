#pragma once
// A phone's media socket for tests: a UDP socket on 127.0.0.1 that sends and
// receives single datagrams, with a bounded wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "bridge/Rtp.h"
#include "platform/Socket.h"

namespace zuvt::test
{
inline std::uint32_t loopbackAddr() { return htonl(INADDR_LOOPBACK); }

inline bool udpPortsFree(std::uint16_t first, unsigned count)
{
   for (unsigned i = 0; i < count; ++i)
   {
      platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(first + i));
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
         return false;
   }
   return true;
}

// Ports for the fixed-port sockets of this test process: a block of 48 that
// was free a moment ago, below the range the system hands out for port 0 so
// that other tests' sockets do not land in it. Slots 0 to 3, 12 ports each,
// the first even.
inline std::uint16_t testPortBase(unsigned slot)
{
   static const std::uint16_t base = [] {
      std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
      for (int attempt = 0; attempt < 200; ++attempt)
      {
         auto candidate = static_cast<std::uint16_t>(20000 + (rng() % 250) * 48);
         if (udpPortsFree(candidate, 48))
            return candidate;
      }
      return static_cast<std::uint16_t>(20000 + (::getpid() % 250) * 48);
   }();
   return static_cast<std::uint16_t>(base + slot * 12);
}

struct Datagram
{
   std::string data;
   std::uint16_t fromPort = 0;   // host order
};

class UdpPeer
{
 public:
   // port 0: any free port.
   explicit UdpPeer(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
   {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      socklen_t len = sizeof sa;
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
   }

   bool bound() const { return bound_; }
   std::uint16_t port() const { return port_; }             // host order
   std::uint16_t portNet() const { return htons(port_); }   // network order

   bool sendTo(std::uint16_t hostPort, const std::string& data)
   {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(hostPort);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                      sizeof sa) == static_cast<ssize_t>(data.size());
   }

   std::optional<Datagram> receive(int timeoutMs = 1000)
   {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0)
         return std::nullopt;
      char buf[65536];
      sockaddr_in src{};
      socklen_t len = sizeof src;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
      if (n < 0)
         return std::nullopt;
      return Datagram{std::string(buf, static_cast<std::size_t>(n)), ntohs(src.sin_port)};
   }

 private:
   platform::Fd fd_;
   bool bound_ = false;
   std::uint16_t port_ = 0;
};

// A media connection whose phone end is 127.0.0.1:rtpPort (RTCP on the next
// port) and whose far side is farAddr:farPort (RTCP on the next port).
inline RtpConnectionPtr makeConnection(std::uint16_t rtpPort, std::uint32_t farAddr = 0,
                                       std::uint16_t farPort = 0)
{
   auto mc = std::make_shared<RtpMediumConnection>("audio", "RTP/AVP");
   mc->localAddr = loopbackAddr();
   mc->localRtpPort = htons(rtpPort);
   mc->localRtcpPort = htons(static_cast<std::uint16_t>(rtpPort + 1));
   mc->remoteAddr = farAddr;
   mc->remoteRtpPort = farPort ? htons(farPort) : 0;
   mc->remoteRtcpPort = farPort ? htons(static_cast<std::uint16_t>(farPort + 1)) : 0;
   return mc;
}

// The eight bytes of an endpoint in "FWLP" and "PLBK": family (not read by
// the bridge), port and address in network order.
inline std::string endpointBytes(std::uint32_t addrNet, std::uint16_t hostPort, char family = 2)
{
   std::uint16_t port = htons(hostPort);
   std::string e{family, '\0'};
   e.append(reinterpret_cast<const char*>(&port), 2);
   e.append(reinterpret_cast<const char*>(&addrNet), 4);
   return e;
}

// One full "RTP0" entry, as the PBX writes it.
inline std::string rtpEntry(std::uint32_t addrNet, std::uint16_t hostPort, const std::string& packet,
                            std::uint16_t extraLengthBits = 0)
{
   std::uint16_t len = static_cast<std::uint16_t>((packet.size() + 8) | extraLengthBits);
   std::uint16_t port = htons(hostPort);
   std::string e;
   e.push_back(static_cast<char>(len & 0xFF));
   e.push_back(static_cast<char>(len >> 8));
   e.append(reinterpret_cast<const char*>(&port), 2);
   e.append(reinterpret_cast<const char*>(&addrNet), 4);
   return e + packet;
}
}
