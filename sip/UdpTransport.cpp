/*
 * Receives and sends SIP over one non-blocking IPv4 UDP socket. The constructor binds it and
 * records the address and port it was really bound to, which differ from the arguments when port 0
 * is given. The stack polls the socket; process then drains up to a fixed number of datagrams per
 * pass, skipping oversized ones and bare line-end keep-alives and handing the rest to deliver.
 * send writes one datagram without waiting and logs a failure under a repeat key.
 */
#include "sip/UdpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "sip/DnsUtil.h"
#include "sip/Exception.h"
#include "sip/PollSet.h"
#include "sip/SipLog.h"
#include "runtime/LogRepeat.h"

namespace sip
{
namespace
{
// Enough datagrams per pass to keep up with a burst, few enough that one
// busy socket cannot starve the timers.
constexpr int kDatagramsPerPass = 256;
}

UdpTransport::UdpTransport(int port, const std::string& interfaceAddr)
   : Transport(TransportType::Udp, port, interfaceAddr)
{
   // Throws before any socket exists when the interface text is not an IPv4 address.
   std::uint32_t address = interfaceAddress(interfaceAddr);
   socket_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
   if (!socket_)
      throw TransportException("Cannot create UDP socket: " + error(errno));
   platform::setCloseOnExec(socket_.get());
   platform::setNonBlocking(socket_.get());

   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(static_cast<std::uint16_t>(port));
   sa.sin_addr.s_addr = address;
   if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
   {
      // errno is saved before the message is built, as the string and conversion calls may change
      // it.
      int err = errno;
      throw TransportException("Cannot bind UDP port " + std::to_string(port) + " on " +
                               DnsUtil::inet_ntop(address) + ": " + error(err));
   }
   // getsockname reads back the port the kernel chose when port 0 was asked for; the tuple the
   // stack sees comes from here, not from the arguments.
   socklen_t len = sizeof sa;
   ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
   setBoundTuple(Tuple(sa.sin_addr.s_addr, ntohs(sa.sin_port), TransportType::Udp));
   LOG_CAT(zuvt::log::kInfo, log::transport) << "UDP transport on " << getTuple().toString();
}

UdpTransport::~UdpTransport() = default;

void UdpTransport::buildPollSet(PollSet& set) { set.add(socket_.get(), POLLIN); }

void UdpTransport::process(const PollSet& set)
{
   // Reads only when poll reported the socket readable; MSG_DONTWAIT then ends the loop once the
   // queue is empty.
   if (!set.readable(socket_.get()))
      return;
   // One stack buffer of kMaxDatagram bytes is reused for every datagram in the pass, so the view
   // handed to deliver is only good until the next recvfrom.
   char buffer[kMaxDatagram];
   for (int i = 0; i < kDatagramsPerPass; ++i)
   {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_TRUNC gives the datagram's real size, so an oversized one is
      // seen and dropped instead of parsed cut short.
      ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0)
      {
         // Would-block ends the pass normally and EINTR ends it quietly, leaving the rest for the
         // next poll; other errors are logged under a key of this transport and the error number.
         if (!platform::isWouldBlock(errno) && errno != EINTR)
         {
            const int err = errno;
            LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, zuvt::log::repeatKey(this, err))
               << "UDP receive failed: " << error(err);
         }
         return;
      }
      Tuple source(from.sin_addr.s_addr, ntohs(from.sin_port), TransportType::Udp);
      // With MSG_TRUNC n is the full datagram length, so a 9000-byte datagram gives n = 9000 >
      // 8192 and is skipped while the loop goes on to the next one.
      if (static_cast<std::size_t>(n) > sizeof buffer)
      {
         LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, zuvt::log::repeatKey(source.toString()))
            << "Dropped oversized datagram of " << n << " bytes from " << source.toString();
         continue;
      }
      std::string_view datagram(buffer, static_cast<std::size_t>(n));
      // Phones keep their NAT bindings open with bare line ends: not a
      // message, and no reason for a warning every few seconds.
      if (datagram.find_first_not_of("\r\n") == std::string_view::npos)
      {
         LOG_CAT(zuvt::log::kDebug, log::transport) << "Keep-alive from " << source.toString();
         continue;
      }
      deliver(datagram, source);
   }
}

bool UdpTransport::send(const Tuple& destination, std::string data)
{
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_port = htons(static_cast<std::uint16_t>(destination.port()));
   to.sin_addr.s_addr = destination.address();
   // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, and MSG_DONTWAIT makes a full send
   // buffer fail at once instead of stalling the stack's thread; the message is then reported as
   // not sent.
   ssize_t n = ::sendto(socket_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&to), sizeof to);
   if (n < 0)
   {
      const int err = errno;
      const std::string to = destination.toString();
      // The key combines this transport, the destination text and the error number, so each such
      // pair gets its own key.
      const std::uint64_t key = zuvt::log::repeatKey(this, zuvt::log::repeatKey(to) + err);
      LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, key)
         << "UDP send to " << to << " failed: " << error(err);
      return false;
   }
   return true;
}
}
