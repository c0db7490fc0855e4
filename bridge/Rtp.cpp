/*
 * Implements address and port text helpers, a media connection's partner reset, log text and send
 * calls, and the LAN RTP/RTCP socket pair. open binds RTP on a port and RTCP on the next, and
 * add_session files each connection under its phone address in a multimap. The media threads call
 * buildRtp/buildRtcp to fill a select read set, then processRtp/processRtcp to read one datagram,
 * match its source to a connection and pass it to the owner. Outgoing packets go through send on
 * the connection's chosen pair, and close detaches every connection so none keeps pointing at a
 * closed pair.
 */
#include "bridge/Rtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>

#include "bridge/MediaBatch.h"
#include "platform/FdSet.h"
#include "platform/Interfaces.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"

namespace zuvt
{
namespace
{
sockaddr_in makeAddr(std::uint32_t addrNet, std::uint16_t portNet)
{
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   // Both values are taken as already in network order and stored unconverted.
   sa.sin_port = portNet;
   sa.sin_addr.s_addr = addrNet;
   return sa;
}

// The key of a per-packet line about one far end (and what went wrong with
// it): such a line is written once a minute at most for that end.
std::uint64_t endpointKey(std::uint32_t addrNet, std::uint16_t portNet, int detail)
{
   // The detail is cut to 14 bits and shifted into bits 2-15, the family field, so each detail
   // gets its own key: detail 1 (RTP) XORs in 4, turning family 2 into 6, while detail 0 (RTCP)
   // leaves the plain media key.
   return mediaKey(addrNet, portNet) ^ (static_cast<std::uint64_t>(detail & 0x3FFF) << 2);
}

std::string hexKey(std::uint32_t value)
{
   std::ostringstream os;
   // Prints the integer value of the network-order address, with no leading zeros or dots.
   os << std::hex << value;
   return os.str();
}
}

std::uint16_t netPort(std::uint16_t host) { return htons(host); }
std::uint16_t hostPort(std::uint16_t net) { return ntohs(net); }

std::string ipText(std::uint32_t addrNet)
{
   // Zero-filled, so if inet_ntop fails the result is an empty string.
   char buf[INET_ADDRSTRLEN] = {};
   in_addr a{};
   a.s_addr = addrNet;
   ::inet_ntop(AF_INET, &a, buf, sizeof buf);
   return buf;
}

std::string endpointText(std::uint32_t addrNet, std::uint16_t portNet)
{
   return ipText(addrNet) + ":" + std::to_string(ntohs(portNet));
}

std::string endpointText(MediaKey key) { return endpointText(mediaKeyAddr(key), mediaKeyPort(key)); }

bool parseIpv4(std::string_view text, std::uint32_t& addrNet)
{
   if (text.empty() || text.size() >= INET_ADDRSTRLEN)
      return false;
   char buf[INET_ADDRSTRLEN] = {};
   std::memcpy(buf, text.data(), text.size());
   in_addr a{};
   // addrNet is left untouched on any failure.
   if (::inet_pton(AF_INET, buf, &a) != 1)
      return false;
   addrNet = a.s_addr;
   return true;
}

// ---------------------------------------------------------------------------
// RtpMediumConnection

void RtpMediumConnection::resetPartner()
{
   std::uint32_t addr = partnerAddr.load();
   std::uint16_t port = partnerPort.load();
   // Either half being set counts as a partner, and both are cleared together.
   if (addr != 0 || port != 0)
   {
      SBC_LOG(6) << "Resetting partner " << endpointText(addr, port);
      partnerAddr = 0;
      partnerPort = 0;
   }
   else
   {
      SBC_LOG(6) << "No loop partner";
   }
}

std::string RtpMediumConnection::text() const
{
   std::string s = "mc{ " + endpointText(localAddr.load(), localRtpPort.load());
   // A learned port shows in parentheses after the SDP port, in host order; nothing is shown while
   // it is 0.
   if (std::uint16_t learned = actualPort.load())
      s += "(" + std::to_string(ntohs(learned)) + ")";
   s += " (L) <=> (R) " + endpointText(remoteAddr.load(), remoteRtpPort.load());
   // The partner part is shown only when its address is set, even if a partner port is stored.
   if (std::uint32_t partner = partnerAddr.load())
      s += " = (LL) " + endpointText(partner, partnerPort.load());
   s += " }";
   return s;
}

bool RtpMediumConnection::sendRtp(RtpPacket& packet)
{
   // Null until a pair is chosen and again after that pair's close.
   RtpSocket* pair = socket.load();
   if (!pair)
      return false;
   // The current entry's payload is what goes out, to the address and port packed in the cursor's
   // destination key.
   packet.current = packet.entryPayload();
   return pair->send(packet.current.data(), packet.current.size(), mediaKeyAddr(packet.cursor.dest),
                     mediaKeyPort(packet.cursor.dest), true);
}

bool RtpMediumConnection::sendRtcp(RtpPacket& packet)
{
   RtpSocket* pair = socket.load();
   if (!pair)
      return false;
   packet.current = packet.entryPayload();
   // false selects the pair's RTCP socket.
   return pair->send(packet.current.data(), packet.current.size(), mediaKeyAddr(packet.cursor.dest),
                     mediaKeyPort(packet.cursor.dest), false);
}

// ---------------------------------------------------------------------------
// RtpSocket

RtpSocket::~RtpSocket() { close(); }

// Shows 0 before a successful open.
std::string RtpSocket::prefix() const { return "{RS:" + std::to_string(boundPort_) + "}"; }

bool RtpSocket::open(Owner* owner, std::uint16_t port, std::string_view rtpAddr)
{
   owner_ = owner;
   // RTCP is tried only after RTP binds; if RTCP then fails, RTP stays open and isOpen is false.
   if (!init(rtpSocket_, port, rtpAddr))
      return false;
   // The 16-bit cast wraps, so port 65535 gives 0 and the kernel picks the RTCP port.
   return init(rtcpSocket_, static_cast<std::uint16_t>(port + 1), rtpAddr);
}

bool RtpSocket::init(platform::Fd& field, std::uint16_t port, std::string_view rtpAddr)
{
   // Closes whatever this field held, so a retry starts from an empty slot.
   field.reset();
   // The label only follows the port's parity.
   const char* label = (port % 2 == 0) ? "RTP" : "RTCP";
   std::uint32_t addr = INADDR_ANY;
   if (!parseIpv4(rtpAddr, addr))
      addr = INADDR_ANY;

   // Blocking on purpose: the threads only read sockets that select reported
   // readable, and they read with MSG_DONTWAIT in case the datagram is gone.
   platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
   if (!fd)
   {
      // errno is saved before logging, which may overwrite it.
      int err = errno;
      SBC_LOG(3) << "Cannot bind " << label << " socket to " << endpointText(addr, htons(port))
                 << ", error " << err;
      return false;
   }
   sockaddr_in sa = makeAddr(addr, htons(port));
   if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
   {
      int err = errno;
      SBC_LOG(3) << "Cannot bind " << label << " socket to " << endpointText(addr, htons(port))
                 << ", error " << err;
      return false;
   }
   sockaddr_in local{};
   socklen_t len = sizeof local;
   // getsockname gives the address and port actually bound, such as the kernel's choice when port
   // 0 was asked.
   if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
   {
      int err = errno;
      SBC_LOG(3) << "Cannot bind " << label << " socket to " << endpointText(addr, htons(port))
                 << " error " << err;
      return false;
   }
   // Only the RTP socket sets the pair's bound address and port, the port kept in host order.
   if (&field == &rtpSocket_)
   {
      boundAddrNet_ = local.sin_addr.s_addr;
      boundPort_ = ntohs(local.sin_port);
   }
   SBC_LOG(5) << label << " socket " << static_cast<unsigned>(fd.get()) << " is bound to "
              << endpointText(local.sin_addr.s_addr, local.sin_port);
   // The descriptor reaches the field only on success, so every failure leaves it empty.
   field = std::move(fd);
   return true;
}

void RtpSocket::close()
{
   if (rtpSocket_)
   {
      SBC_LOG(5) << "RTP socket " << static_cast<unsigned>(rtpSocket_.get()) << " closed";
      rtpSocket_.reset();
   }
   if (rtcpSocket_)
   {
      SBC_LOG(5) << "RCTP socket " << static_cast<unsigned>(rtcpSocket_.get()) << " closed";
      rtcpSocket_.reset();
   }
   owner_ = nullptr;
   // Clearing each connection's pointer makes its sendRtp and sendRtcp return false instead of
   // using a closed pair.
   for (auto& [addr, connection] : sessions_)
      connection->socket = nullptr;
   sessions_.clear();
   perAddress_.clear();
   sessionCount_ = 0;
}

void RtpSocket::add_session(const RtpConnectionPtr& connection)
{
   // The key is localAddr at this moment; del_session searches under the current localAddr, so it
   // must be unchanged while the connection is listed.
   std::uint32_t key = connection->localAddr.load();
   // multimap::insert places an equal key after the existing ones.
   sessions_.insert({key, connection});
   // Adding the same connection twice counts it twice here and lists it twice.
   ++perAddress_[key];
   sessionCount_ = sessions_.size();
   SBC_LOG(6) << prefix() << " Media connection mapping [" << hexKey(key) << " -> "
              << connection->text() << "] is added, total " << sessions_.size();
}

void RtpSocket::del_session(const RtpConnectionPtr& connection)
{
   std::uint32_t key = connection->localAddr.load();
   // Only the first entry holding this connection is erased; returning right after erase avoids
   // stepping the erased iterator. An unknown connection changes nothing and is not logged.
   auto [first, last] = sessions_.equal_range(key);
   for (auto it = first; it != last; ++it)
   {
      if (it->second == connection)
      {
         sessions_.erase(it);
         if (--perAddress_[key] == 0)
            perAddress_.erase(key);
         sessionCount_ = sessions_.size();
         SBC_LOG(6) << prefix() << " Media connection mapping [" << hexKey(key) << " -> "
                    << connection->text() << "] is removed, total " << sessions_.size();
         return;
      }
   }
}

bool RtpSocket::buildRtp(platform::FdSet& readSet) const
{
   // Short-circuits: a pair with no connections or no socket is never put in the read set.
   return !sessions_.empty() && rtpSocket_ && readSet.setRead(rtpSocket_.get());
}

bool RtpSocket::buildRtcp(platform::FdSet& readSet) const
{
   return !sessions_.empty() && rtcpSocket_ && readSet.setRead(rtcpSocket_.get());
}

void RtpSocket::processRtp(const platform::FdSet& readySet) { process(readySet, rtpSocket_.get(), true); }

void RtpSocket::processRtcp(const platform::FdSet& readySet)
{
   process(readySet, rtcpSocket_.get(), false);
}

RtpConnectionPtr RtpSocket::match(std::uint32_t srcAddr, std::uint16_t srcPort, bool isRtp)
{
   // The datagram's source address must equal a connection's phone address.
   auto [first, last] = sessions_.equal_range(srcAddr);
   for (auto it = first; it != last; ++it)
   {
      const RtpMediumConnection& mc = *it->second;
      // Either of the phone's SDP ports matches on either socket.
      if (mc.localRtpPort.load() == srcPort || mc.localRtcpPort.load() == srcPort)
         return it->second;
      std::uint16_t learned = mc.actualPort.load();
      // The learned port and the one after it match, computed in network order: learned 40000
      // accepts 40000 and 40001.
      if (learned != 0 && (learned == srcPort || htons(ntohs(learned) + 1) == srcPort))
         return it->second;
   }
   // Learn the phone's real RTP source port (a phone that sends from another
   // port than its SDP names) only where that cannot take another call's
   // media: RTP, one connection of this phone on the pair, none learned yet.
   if (!isRtp || std::distance(first, last) != 1)
      return nullptr;
   RtpMediumConnection& mc = *first->second;
   // A phone with no RTP port from its SDP, or one already learned, is not relearned.
   if (mc.actualPort.load() != 0 || mc.localRtpPort.load() == 0)
      return nullptr;
   SBC_LOG(5) << "Actual RTP port for " << mc.text() << " is set to " << ntohs(srcPort);
   // Stored in network order; later datagrams from it match above.
   mc.actualPort = srcPort;
   return first->second;
}

void RtpSocket::process(const platform::FdSet& readySet, int fd, bool isRtp)
{
   // A negative descriptor means the socket is not open.
   if (fd < 0 || !readySet.readyToRead(fd))
      return;
   const char* label = isRtp ? "RTP" : "RTCP";
   char buf[kReadBufferSize];
   sockaddr_in src{};
   socklen_t srcLen = sizeof src;
   // MSG_TRUNC reports a datagram's real length, so one longer than the
   // buffer is seen and dropped instead of relayed cut short.
   ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                          reinterpret_cast<sockaddr*>(&src), &srcLen);
   // errno is read at once, before anything else can change it.
   int err = n < 0 ? errno : 0;
   // With MSG_TRUNC a 3000-byte datagram returns 3000 though only 2048 were copied; it has been
   // consumed and is dropped here as EMSGSIZE.
   if (n > static_cast<ssize_t>(sizeof buf))
      err = EMSGSIZE;
   if (err != 0)
   {
      // Another thread may have taken the datagram after select reported it.
      if (err == EAGAIN || err == EWOULDBLOCK)
         return;
      // Repeats are limited per pair and error code.
      SBC_LOG_REPEAT(5, log::repeatKey(this, err))
         << prefix() << " Error reading from " << label << " socket: " << err;
      SBC_LOG_REPEAT(5, log::repeatKey(this, err)) << prefix() << " " << platform::errorText(err);
      return;
   }
   // An empty datagram is consumed and ignored.
   if (n == 0)
      return;
   SBC_LOG(8) << prefix() << " RX Local " << label << " " << n << " bytes from "
              << endpointText(src.sin_addr.s_addr, src.sin_port);

   RtpConnectionPtr connection = match(src.sin_addr.s_addr, src.sin_port, isRtp);
   if (!connection)
   {
      // isRtp is the detail, so RTP and RTCP from one unknown source are limited separately.
      SBC_LOG_REPEAT(6, endpointKey(src.sin_addr.s_addr, src.sin_port, isRtp))
         << prefix() << " has received " << n << " " << label
                 << " bytes from unregistered source " << endpointText(src.sin_addr.s_addr, src.sin_port);
      return;
   }
   // After close the owner is null and a matched datagram is dropped; n is at most 2048 here, so
   // the cast keeps it whole.
   if (owner_)
      owner_->processLocalRtp(connection, buf, static_cast<std::uint32_t>(n), isRtp);
}

bool RtpSocket::send(const char* data, std::size_t length, std::uint32_t addrNet, std::uint16_t portNet,
                     bool isRtp)
{
   const char* label = isRtp ? "RTP" : "RTCP";
   const platform::Fd& fd = isRtp ? rtpSocket_ : rtcpSocket_;
   if (!fd)
   {
      SBC_LOG_REPEAT(3, endpointKey(addrNet, portNet, isRtp))
         << label << " socket is invalid while sending packet to " << endpointText(addrNet, portNet);
      return false;
   }
   sockaddr_in dst = makeAddr(addrNet, portNet);
   // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
   ssize_t n = ::sendto(fd.get(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst),
                        sizeof dst);
   if (n >= 0)
   {
      SBC_LOG(8) << prefix() << " TX Local " << label << " " << length << " bytes to "
                 << endpointText(addrNet, portNet);
      return true;
   }
   int err = errno;
   // A nonzero pending error from the socket replaces errno in the log.
   if (int pending = platform::pendingSocketError(fd.get()))
      err = pending;
   // Limited per destination and error code, so each new error still gets logged.
   SBC_LOG_REPEAT(3, endpointKey(addrNet, portNet, err))
      << prefix() << " " << label << " socket error " << err << " while sending packet to "
      << endpointText(addrNet, portNet);
   SBC_LOG_REPEAT(3, endpointKey(addrNet, portNet, err)) << prefix() << " " << platform::errorText(err);
   return false;
}

std::string RtpSocket::getAddressTo(std::string_view destination) const
{
   std::uint32_t dest = 0;
   // Only an IPv4 literal is probed; any other text goes straight to the interface list.
   if (parseIpv4(destination, dest))
   {
      // A connected UDP socket makes the kernel pick the route's source
      // address; nothing is sent.
      platform::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = makeAddr(dest, htons(5060));
      if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)
      {
         sockaddr_in local{};
         socklen_t len = sizeof local;
         if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
             local.sin_family != AF_INET)
         {
            SBC_LOG(4) << "Source address for destination " << destination << " is not retrieved";
         }
         else
         {
            std::string text = ipText(local.sin_addr.s_addr);
            SBC_LOG(8) << "Source address for destination " << destination << " is " << text;
            // An any-address answer falls through to the interface list.
            if (local.sin_addr.s_addr != INADDR_ANY)
               return text;
         }
      }
   }
   // The host name usually resolves to a loopback alias on Linux, which the
   // phone cannot reach: the interface list stands in for it.
   try
   {
      std::string first;
      for (const auto& itf : platform::ipv4Interfaces())
      {
         if (!itf.up || itf.loopback || itf.address == "0.0.0.0")
            continue;
         if (first.empty())
         {
            first = itf.address;
            SBC_LOG(5) << "Local address is " << first;
         }
         else
         {
            SBC_LOG(8) << "Additional address " << itf.address;
         }
      }
      if (!first.empty())
         return first;
   }
   catch (const std::exception& e)
   {
      // A listing failure is logged and the bound address is used instead.
      SBC_LOG(4) << "Can't list local interfaces: " << e.what();
   }
   return ipText(boundAddrNet_);
}
}
