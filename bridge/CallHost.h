#pragma once
// What a call session and the call registry need from the bridge that owns
// them: the two ways out (the LAN SIP stack and the tunnel), the bridge's
// own Record-Route and PBX address, and the media maps that follow a call's
// SDP. The bridge implements it; tests drive the call code through a fake.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sip
{
class SipMessage;
}

namespace zuvt
{
class CallRegistry;
class CallSession;
class RtpMediumConnection;
class RtpSocket;
struct MediaBefore;

// The sizes printCallStats reports.
struct MediaCounts
{
   std::size_t rtpSessions = 0;   // entries of the media session map
   std::size_t loopbacks = 0;     // entries of the loopback map
   std::size_t medias = 0;        // connections held by all socket pairs
};

class CallHost
{
 public:
   using Connection = std::shared_ptr<RtpMediumConnection>;

   virtual ~CallHost() = default;

   // --- SIP ---
   // Sends a ready message to the LAN; the message stays the caller's.
   virtual void sendToStack(const sip::SipMessage& message) = 0;
   // Sends a message to the PBX; fills in an empty top Via. False when the
   // tunnel is down or refused it.
   virtual bool sendToTunnel(sip::SipMessage& message) = 0;
   // Has the LAN stack abandon the server transaction `tid` 300 s from now.
   virtual void postAbandon(const std::string& tid) = 0;
   // Puts the bridge's own Record-Route entry first.
   virtual void addRecordRoute(sip::SipMessage& request) = 0;
   // The tunnel's connected flag; safe to read from any thread.
   virtual bool tunnelConnected() const = 0;
   virtual std::string pbxSipIp() const = 0;
   virtual int pbxSipPort() const = 0;

   // --- registry ---
   virtual CallRegistry& calls() = 0;

   // --- media maps; each takes the media lock or the calls lock itself ---
   virtual void updateSession(const Connection& mc, std::uint32_t addr, std::uint16_t rtpPort,
                              std::uint16_t rtcpPort) = 0;
   virtual void registerLocalEndRtp(const Connection& mc, const CallSession* call) = 0;
   virtual void registerRemoteEndRtp(const Connection& mc, const CallSession& call,
                                     const std::string& destination) = 0;
   virtual void unregisterRtpSession(const Connection& mc) = 0;
   virtual void eraseProcessedLoopback(const Connection& mc) = 0;
   // A connection's media as it stands, and the call's media put back as it
   // stood before a refused offer: the saved connections whole (on the pair
   // the phone was told, while the bridge still has it), those the offer
   // brought in released.
   virtual MediaBefore saveMedia(const Connection& mc) = 0;
   virtual void restoreMedia(const std::vector<MediaBefore>& saved,
                             const std::vector<Connection>& current) = 0;
   // The address of the bridge toward `destination` as seen from the
   // connection's socket pair, and that pair's RTP port (host order); only
   // called for a connection that has a socket pair.
   virtual std::string rtpAddressTo(const RtpMediumConnection& mc,
                                    const std::string& destination) = 0;
   virtual std::uint16_t rtpPortOf(const RtpMediumConnection& mc) = 0;

   // Read without the calls lock held by the caller (see CallRegistry.h).
   virtual MediaCounts mediaCounts() = 0;
};
}
