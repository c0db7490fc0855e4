// libFuzzer target over what the tunnel reads from the PBX:
//   0:    the framed TCP stream, written in chunks into a socket pair and
//         reassembled by the transport; every payload it hands out must be
//         the one a straightforward reading of the stream gives, and then
//         goes to the payload handlers ("SRTP" to the media cipher, "SALT"
//         to a salt change on the codecs, "APDU" to the UDP channel);
//   1:    the media cipher alone: frames of our own must come back through
//         the peer's codec unchanged, arbitrary bytes must be refused or
//         decoded without harm, salt changes at arbitrary switch points;
//   2:    the UDP channel: activated with an "APDU" of the input, then fed
//         datagrams from its peer; only the exact echo may make it Active.
// The first byte modulo 3 picks the path. Only a socket pair and loopback
// UDP are used.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/FdSet.h"
#include "runtime/Clock.h"
#include "runtime/Log.h"
#include "tunnel/RtpCodec.h"
#include "tunnel/TunnelUdp.h"
#include "tunnel/security.h"

namespace
{
using zuvt::SecureTransport;

class Input
{
 public:
   Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
   bool empty() const { return p_ == end_; }
   std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
   std::uint64_t u64()
   {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i)
         v |= std::uint64_t{byte()} << (8 * i);
      return v;
   }
   std::string bytes(std::size_t n)
   {
      n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
      std::string s(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      return s;
   }
   std::string rest() { return bytes(static_cast<std::size_t>(end_ - p_)); }

 private:
   const std::uint8_t* p_;
   const std::uint8_t* end_;
};

RtpCodec::KeyMaterial material(std::uint8_t seed)
{
   RtpCodec::KeyMaterial m{};
   for (std::size_t i = 0; i < m.size(); ++i)
      m[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
   return m;
}

using CodecPtr = ROVozevar::MTReferencedPtr<RtpCodec>;

// The codecs of one side as the TLS layer holds them, keyed from fixed
// material instead of a live session.
struct CodecPair
{
   CodecPtr current = ROVozevar::makeReferenced<RtpCodec>(material(1), std::uint8_t{0});
   CodecPtr next;
   std::uint8_t salts = 1;

   void saltChange(std::uint64_t sendSwitch, std::uint64_t receiveSwitch)
   {
      auto fresh = ROVozevar::makeReferenced<RtpCodec>(material(++salts), current->role());
      fresh->takeOver(*current, next.get(), sendSwitch, receiveSwitch);
      if (fresh.isNullOrInvalid())
         return;
      current->cutWindows(sendSwitch, receiveSwitch, fresh.get());
      next = std::move(fresh);
   }
   void swapIfDue()
   {
      if (next && next->nextSendSeq() >= next->firstSendSeq() + RtpCodec::kLateDistance &&
          next->lastAcceptedReceiveSeq() >= next->firstReceiveSeq() + RtpCodec::kLateDistance)
      {
         current->reset();
         current = std::move(next);
         next.reset();
      }
   }
   // True when the frame was accepted.
   bool decrypt(std::string frame)
   {
      swapIfDue();
      std::int32_t late = 0;
      std::int32_t n = current->Decrypt(frame, &late);
      if (n != 0 && (frame.size() != static_cast<std::size_t>(n) + 4 || frame.compare(0, 4, "RTP0") != 0))
         __builtin_trap();
      return n != 0;
   }
};

// ---- the framed stream ----------------------------------------------------------

struct Owner : zuvt::ISecurityNotify
{
   bool ended = false;
   std::vector<std::string> leftOver;   // received before the end, not yet taken
   void end(SecureTransport* t)
   {
      ended = true;
      std::string payload;
      while (t->pop(payload) > 0)
         leftOver.push_back(payload);
      t->set_socket(-1);   // the socket pair is closed by the run
   }
   void OnConnected(SecureTransport*) override {}
   void OnDisconnected(SecureTransport* t) override { end(t); }
   void OnSocketError(SecureTransport* t, int, const char*, const char*) override { end(t); }
   void OnSecureNegotiationOK(SecureTransport*) override {}
   void OnSecureNegotiationFailed(SecureTransport* t, int, const std::string&) override { end(t); }
};

// What the transport must hand out for `stream`: payloads in order, without
// keep-alives, up to the first malformed header or the first "SSA0" (which
// ends a connection that has no secure layer).
std::vector<std::string> expectedPayloads(const std::string& stream)
{
   std::vector<std::string> out;
   std::size_t at = 0;
   while (stream.size() - at >= 4)
   {
      auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(stream[at + i])); };
      std::uint32_t length = b(0) | b(1) << 8;
      std::uint32_t check = b(2) | b(3) << 8;
      if ((length ^ 0xFFFF) != check || length < 4)
         return out;
      if (stream.size() - at - 4 < length)
         return out;
      std::string payload = stream.substr(at + 4, length);
      at += 4 + length;
      if (payload == "LAPK")
         continue;
      if (payload.compare(0, 4, "SSA0") == 0)
         return out;
      out.push_back(std::move(payload));
   }
   return out;
}

struct UdpSink
{
   int fd = -1;
   zuvt::Endpoint at;
   UdpSink()
   {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
         __builtin_trap();
      at = zuvt::Endpoint::fromSockaddr(sa);
   }
   void drain()
   {
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
      {
      }
   }
};

UdpSink& udpSink()
{
   static UdpSink sink;
   return sink;
}

void dispatch(std::string& payload, CodecPair& codecs, zuvt::UdpChannel& udp)
{
   if (payload.compare(0, 4, "SRTP") == 0)
      codecs.decrypt(payload);
   else if (payload.compare(0, 4, "SALT") == 0 && payload.size() >= 24)
   {
      std::uint64_t receiveSwitch = 0, sendSwitch = 0;
      std::memcpy(&receiveSwitch, payload.data() + 4, 8);
      std::memcpy(&sendSwitch, payload.data() + 12, 8);
      codecs.saltChange(sendSwitch, receiveSwitch);
   }
   else if (payload.compare(0, 4, "APDU") == 0)
      udp.Activate(payload);
}

void runStream(Input& in)
{
   const std::size_t chunk = 1 + in.byte() % 97;
   const int mode = in.byte() & 15;
   const std::string stream = in.rest();

   int pair[2];
   if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0)
      return;
   Owner owner;
   SecureTransport transport(&owner);
   transport.set_socket(pair[0]);
   transport.set_state(SecureTransport::Accepted);
   transport.mode = mode;
   CodecPair codecs;
   zuvt::UdpChannel udp({[] { return udpSink().at; }, nullptr, nullptr});

   std::vector<std::string> got;
   auto pump = [&] {
      if (!owner.ended)
         transport.recv_to_queue();
      std::vector<std::string> batch = std::move(owner.leftOver);
      owner.leftOver.clear();
      std::string payload;
      while (transport.pop(payload) > 0)
         batch.push_back(payload);
      for (std::string& p : batch)
      {
         got.push_back(p);
         dispatch(p, codecs, udp);
      }
   };
   for (std::size_t at = 0; at < stream.size() && !owner.ended; at += chunk)
   {
      std::size_t n = std::min(chunk, stream.size() - at);
      if (::send(pair[1], stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
         __builtin_trap();
      pump();
   }
   ::shutdown(pair[1], SHUT_WR);
   for (int i = 0; i < 3 && !owner.ended; ++i)
      pump();

   std::vector<std::string> want = expectedPayloads(stream);
   // The peer's close must end the connection, and nothing may be lost,
   // invented or reordered on the way.
   if (!owner.ended || got != want)
      __builtin_trap();

   udp.close();
   udpSink().drain();
   ::close(pair[0]);
   ::close(pair[1]);
}

// ---- the media cipher alone ------------------------------------------------------

void runCipher(Input& in)
{
   // The PBX's side sends with part A of the material, we receive with it.
   CodecPtr peer = ROVozevar::makeReferenced<RtpCodec>(material(1), std::uint8_t{1});
   CodecPair ours;
   bool forged = false;
   while (!in.empty())
   {
      switch (in.byte() % 4)
      {
         case 0:
         {
            // A frame of the peer's: decodes to what was sent, unless the
            // salt changes left the two sides at different keys.
            std::string plain = "RTP0" + in.bytes(1 + in.byte() % 200);
            std::string frame = plain;
            if (peer->Encrypt(frame) == 0)
               break;
            std::int32_t late = 0;
            ours.swapIfDue();
            std::int32_t n = ours.current->Decrypt(frame, &late);
            if (ours.salts == 1 && !forged && (n == 0 || frame != plain))
               __builtin_trap();
            break;
         }
         case 1:
            // The 4-byte MAC can be hit by chance; what such a frame does to
            // the receive window is the peer's word, not a fault.
            forged |= ours.decrypt("SRTP" + in.bytes(in.byte()));
            break;
         case 2:
         {
            std::uint64_t sendSwitch = in.u64() % 4096;
            std::uint64_t receiveSwitch = in.u64();
            ours.saltChange(sendSwitch, receiveSwitch);
            break;
         }
         case 3:
         {
            std::string frame = "RTP0" + in.bytes(in.byte());
            ours.swapIfDue();
            std::int32_t n = ours.current->Encrypt(frame);
            if (n != 0 && frame.size() != static_cast<std::size_t>(n) + 4 + RtpCodec::kTrailerSize)
               __builtin_trap();
            break;
         }
      }
   }
}

// ---- the UDP channel -------------------------------------------------------------

void runUdp(Input& in)
{
   UdpSink& sink = udpSink();
   sink.drain();
   CodecPair codecs;
   std::vector<std::string> echoed;
   zuvt::UdpChannel udp({[&] { return sink.at; },
                         [&](std::string& m) {
                            if (m.compare(0, 4, "SRTP") == 0)
                               codecs.decrypt(m);
                         },
                         [&](const std::string& m) {
                            echoed.push_back(m);
                            return true;
                         }});
   const std::string apdu = "APDU" + in.bytes(in.byte() % 32);
   std::string taken = apdu;
   udp.Activate(taken);

   // The channel's datagram tells where it listens.
   pollfd p{sink.fd, POLLIN, 0};
   char first[64];
   sockaddr_in channel{};
   socklen_t len = sizeof channel;
   if (::poll(&p, 1, 1000) != 1)
      __builtin_trap();
   ssize_t n = ::recvfrom(sink.fd, first, sizeof first, 0, reinterpret_cast<sockaddr*>(&channel), &len);
   if (n != static_cast<ssize_t>(apdu.size()) || apdu.compare(0, apdu.size(), first, static_cast<std::size_t>(n)) != 0)
      __builtin_trap();

   while (!in.empty())
   {
      const std::size_t size = in.byte() * 8u + in.byte() % 8u;
      const std::string datagram = in.bytes(size);
      const bool wasActive = udp.state() == zuvt::UdpChannel::Active;
      const std::size_t echoes = echoed.size();
      ::sendto(sink.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&channel),
               sizeof channel);
      platform::FdSet fds;
      fds.setTimeoutMs(100);
      udp.Build(fds, zuvt::clock::steadyNow());
      fds.select();
      udp.Process(fds);
      // Only the exact echo is acknowledged over TCP and may switch the
      // channel on.
      const bool matches = datagram == apdu;
      if (matches != (echoed.size() > echoes) ||
          (!wasActive && !matches && udp.state() == zuvt::UdpChannel::Active))
         __builtin_trap();
      sink.drain();
   }
   udp.close();
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   zuvt::log::Log::setLevel(zuvt::log::kCrit);
   zuvt::log::Log::setLibraryLevel(zuvt::log::kCrit);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   Input in(data, size);
   switch (in.byte() % 3)
   {
      case 0: runStream(in); break;
      case 1: runCipher(in); break;
      default: runUdp(in); break;
   }
   return 0;
}
