#pragma once
// Media connections and the LAN socket pairs that serve them.
//
// A `RtpMediumConnection` is one media stream (one m= line) of a call. The
// call session owns it (shared), the socket pair serving it holds a second
// shared reference, and the bridge's media session map only observes it
// (weak). Addresses are IPv4 and ports UDP ports, all in network byte order.
//
// Thread safety of the connection's fields: the SDP code writes the far side
// and partner fields under the call session's lock only, while the media
// threads read them under the bridge's media lock. Every field that the media
// threads or the main thread's delivery path read is therefore a std::atomic:
// each read sees a whole value, never a torn one. Two fields read one after
// the other (an address and its port) may come from two different SDPs for
// one packet while an SDP is being applied; that packet then goes to the old
// or the new far side, which is what a re-INVITE means anyway. The LAN end
// (`localAddr`, `localRtpPort`, `localRtcpPort`, `actualPort`) and `socket`
// are only written under the media lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/Socket.h"

namespace platform
{
class FdSet;
}

namespace zuvt
{
class RtpSocket;
struct RtpPacket;

// The first eight bytes of an IPv4 socket address read little-endian:
// family 2 in bits 0-15, the port (network order) in bits 16-31, the address
// (network order) in bits 32-63. Keys the media session and loopback maps.
using MediaKey = std::uint64_t;

inline constexpr std::uint16_t kAfInet = 2;

inline MediaKey mediaKey(std::uint32_t addrNet, std::uint16_t portNet)
{
   return static_cast<MediaKey>(kAfInet) | (static_cast<MediaKey>(portNet) << 16) |
          (static_cast<MediaKey>(addrNet) << 32);
}
inline std::uint32_t mediaKeyAddr(MediaKey key) { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint16_t mediaKeyPort(MediaKey key) { return static_cast<std::uint16_t>(key >> 16); }
// The same key with its family field forced to 2, as read from a wire header.
inline MediaKey mediaKeyFromWire(std::uint64_t firstEightBytesLe)
{
   return (firstEightBytesLe & ~MediaKey{0xFFFF}) | kAfInet;
}
// The key of the eight bytes at p (family, port, address as on the wire).
inline MediaKey mediaKeyAt(const char* p)
{
   std::uint64_t v = 0;
   for (int i = 7; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(p[i]);
   return mediaKeyFromWire(v);
}

// Network-order helpers, so that callers need no system headers.
std::uint16_t netPort(std::uint16_t hostPort);
std::uint16_t hostPort(std::uint16_t netPort);
// Dotted text of a network-order address.
std::string ipText(std::uint32_t addrNet);
// "a.b.c.d:port", the port shown in host order.
std::string endpointText(std::uint32_t addrNet, std::uint16_t portNet);
std::string endpointText(MediaKey key);
// A dotted IPv4 literal in network order; false when the text is not one.
bool parseIpv4(std::string_view text, std::uint32_t& addrNet);

class RtpMediumConnection
{
 public:
   RtpMediumConnection(std::string mediaName, std::string protocolText)
      : media(std::move(mediaName)), protocol(std::move(protocolText))
   {
   }
   RtpMediumConnection(const RtpMediumConnection&) = delete;
   RtpMediumConnection& operator=(const RtpMediumConnection&) = delete;

   // Set at creation, never changed.
   std::string media;      // "audio", "video", ...
   std::string protocol;   // "RTP/AVP", ...

   // The pair chosen for the connection (owned by the bridge); null at first.
   // Written under the media lock.
   std::atomic<RtpSocket*> socket{nullptr};
   // (L) the phone, from its SDP. Written under the media lock.
   std::atomic<std::uint32_t> localAddr{0};
   std::atomic<std::uint16_t> localRtpPort{0};   // 0 while unknown or disabled
   std::atomic<std::uint16_t> localRtcpPort{0};
   // (R) the far side, from the PBX's SDP; remoteRtpPort 0 stops relaying RTP.
   std::atomic<std::uint32_t> remoteAddr{0};
   std::atomic<std::uint16_t> remoteRtpPort{0};
   std::atomic<std::uint16_t> remoteRtcpPort{0};
   // (LL) the loop partner; partnerAddr 0 means none.
   std::atomic<std::uint16_t> partnerPort{0};
   std::atomic<std::uint32_t> partnerAddr{0};
   // A source port learned from the phone's RTP (network order); 0 when none.
   // Matching then also accepts it and the port after it. Written under the
   // media lock.
   std::atomic<std::uint16_t> actualPort{0};

   // Clears the loop partner ("Resetting partner ..." or "No loop partner").
   void resetPartner();

   // The log text: "mc{ a.b.c.d:port(learned) (L) <=> (R) e.f.g.h:port = (LL) i.j.k.l:port }".
   std::string text() const;

   // Send the current entry of a received batch to its destination from the
   // connection's RTP or RTCP socket; false when there is no socket or the
   // send failed. Caller holds the media lock.
   bool sendRtp(RtpPacket& packet);
   bool sendRtcp(RtpPacket& packet);
};

using RtpConnectionPtr = std::shared_ptr<RtpMediumConnection>;

// A connection as it stood before an offer, to be put back whole when the
// offer is refused.
struct MediaBefore
{
   RtpConnectionPtr mc;
   RtpSocket* socket = nullptr;
   std::uint32_t localAddr = 0;
   std::uint16_t localRtpPort = 0;
   std::uint16_t localRtcpPort = 0;
   std::uint32_t remoteAddr = 0;
   std::uint16_t remoteRtpPort = 0;
   std::uint16_t remoteRtcpPort = 0;
   std::uint32_t partnerAddr = 0;
   std::uint16_t partnerPort = 0;
   std::uint64_t listedAt = 0;   // its place under its phone endpoint; 0 when not listed
};

// One LAN socket pair: RTP on an even port, RTCP on the next one.
//
// Lock: every member but the bound address is used under the owning bridge's
// media lock (the caller holds it); the bound address is written by open,
// before the media threads start, and only read afterwards.
class RtpSocket
{
 public:
   // Where a matched datagram goes (the bridge's media sessions; a fake in
   // tests). Called with the media lock held.
   class Owner
   {
    public:
      virtual void processLocalRtp(const RtpConnectionPtr& connection, const char* data,
                                   std::uint32_t length, bool isRtp) = 0;

    protected:
      ~Owner() = default;
   };

   static constexpr std::size_t kReadBufferSize = 2048;

   RtpSocket() = default;
   ~RtpSocket();
   RtpSocket(const RtpSocket&) = delete;
   RtpSocket& operator=(const RtpSocket&) = delete;

   // Binds RTP on port and RTCP on port + 1 (host order) to rtpAddr, or the
   // any-address when rtpAddr is empty or not an IPv4 literal. True when both
   // are bound; a socket left by an earlier failed attempt is closed first.
   bool open(Owner* owner, std::uint16_t port, std::string_view rtpAddr);
   // Closes both sockets and detaches every connection (clears its `socket`).
   void close();

   void add_session(const RtpConnectionPtr& connection);
   void del_session(const RtpConnectionPtr& connection);

   // This host's address facing the destination (dotted text), to give the
   // phone in SDP. Takes no lock.
   std::string getAddressTo(std::string_view destination) const;

   // Adds the socket to the read set when the pair serves a connection.
   bool buildRtp(platform::FdSet& readSet) const;
   bool buildRtcp(platform::FdSet& readSet) const;
   // Reads at most one datagram from a ready socket and hands it on.
   void processRtp(const platform::FdSet& readySet);
   void processRtcp(const platform::FdSet& readySet);

   // Sends one packet to addr:port (network order) from the RTP or RTCP socket.
   bool send(const char* data, std::size_t length, std::uint32_t addrNet, std::uint16_t portNet,
             bool isRtp);

   bool isOpen() const { return rtpSocket_.valid() && rtcpSocket_.valid(); }
   std::uint16_t rtpPort() const { return boundPort_; }           // host order
   std::uint32_t boundAddress() const { return boundAddrNet_; }   // network order
   int rtpFd() const { return rtpSocket_.get(); }
   int rtcpFd() const { return rtcpSocket_.get(); }
   std::size_t sessionCount() const { return sessionCount_.load(std::memory_order_relaxed); }
   // Connections served under one phone address.
   std::size_t sessionCountFor(std::uint32_t addrNet) const
   {
      auto it = perAddress_.find(addrNet);
      return it == perAddress_.end() ? 0 : it->second;
   }
   // "{RS:<rtp port>}"
   std::string prefix() const;

 private:
   bool init(platform::Fd& field, std::uint16_t port, std::string_view rtpAddr);
   void process(const platform::FdSet& readySet, int fd, bool isRtp);
   RtpConnectionPtr match(std::uint32_t srcAddr, std::uint16_t srcPort, bool isRtp);

   Owner* owner_ = nullptr;
   platform::Fd rtpSocket_;
   platform::Fd rtcpSocket_;
   std::uint32_t boundAddrNet_ = 0;
   std::uint16_t boundPort_ = 0;
   // Connections served, under their localAddr when added; insertion order
   // among equal keys.
   std::multimap<std::uint32_t, RtpConnectionPtr> sessions_;
   // The number of sessions_ under each address: choosing a pair asks every
   // pair for it on each new call, and counting equal keys in the multimap
   // walks all of them (thousands when one host places the calls).
   std::unordered_map<std::uint32_t, std::size_t> perAddress_;
   // The size of sessions_, readable without the media lock (statistics).
   std::atomic<std::size_t> sessionCount_{0};
};
}
