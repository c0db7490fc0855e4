#pragma once
// One bridge: everything that serves one PBX link. Its configuration, its own
// LAN SIP stack (UDP with the multicast join, optional TCP), its LAN media
// sockets, its calls, and the tunnel to the PBX, to which it is the
// notification target.
//
// Threads: the main thread constructs, starts, runs the three main-loop steps
// (dropPending, build, process), receives the tunnel notifications and
// dispatches tunnel messages, and stops. The SIP thread drives the LAN stack
// and handles every message from the LAN; the RTP and RTCP threads relay
// media.
//
// Locks:
//  - callsLock_ (recursive) guards the call map and the loopback map. It may
//    be taken inside a call session's lock; while it is held no other lock of
//    the bridge is taken (only the logging system's).
//  - mediaLock_ (recursive) guards the socket pairs, the media session map
//    and the media batch. It may be held when the tunnel's lock and its queue
//    locks are taken; it is never held together with callsLock_.
//  - The calls to drop later live in calls_ under a lock of their own (see
//    CallRegistry.h); dropPending takes them out first and ends them with no
//    lock of the bridge held, since ending a call takes its session's lock.
//  Order: call session lock, then mediaLock_ (or callsLock_), then the
//  tunnel's lock, then its queue locks.
//  - connected_ and sipStop_ are atomics: written on the main thread, read by
//    the SIP thread without a lock. tunnelLost_ is an atomic too: a send that
//    fails on the SIP thread reports the loss there.
//  - relays_ belongs to the SIP thread but for its loss count, an atomic
//    that OnDisconnected bumps under the tunnel's lock; it takes no lock.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/BridgeConfig.h"
#include "bridge/CallBridgeHost.h"
#include "bridge/CallRegistry.h"
#include "bridge/MediaSessions.h"
#include "bridge/RelayedRequests.h"
#include "bridge/RefusalAcks.h"
#include "runtime/Clock.h"
#include "tunnel/TunnelTcp.h"

namespace platform
{
class FdSet;
}

namespace sip
{
class Message;
class SipMessage;
class SipStack;
class Uri;
}

class UdpAndMCastTransport;

namespace zuvt
{
class BridgeHost;
class CallSession;
class ConfigSection;

// The "Sip0" buffer of a message: four zero bytes kept for the tunnel frame
// header (written in place by the tunnel), the tag, then the message as
// encoded for the wire.
std::string encodeSipPacket(const sip::SipMessage& message);

class Bridge final : public ITunnelTcpNotify
{
 public:
   using SessionPtr = std::shared_ptr<CallSession>;

   // Reads and checks the section; throws std::runtime_error
   // ("Invalid bridge's configuration!\n  ** " and the reason) when it fails.
   Bridge(const ConfigSection& section, BridgeHost& host);
   ~Bridge();
   Bridge(const Bridge&) = delete;
   Bridge& operator=(const Bridge&) = delete;

   // Opens the SIP stack, the media sockets and the tunnel, then starts the
   // RTP, RTCP and SIP threads. False when the bridge cannot run; a bridge
   // whose start failed is stopped by its caller like any other.
   bool start();
   // The descriptors the running bridge holds, those its constructor opened
   // included; the application refuses a bridge it cannot give them rather
   // than run it with part of its sockets.
   std::size_t descriptorsNeeded() const;

   // Main-loop steps, main thread, every pass and in this order.
   void dropPending();
   void build(platform::FdSet& fds);
   void process(platform::FdSet& fds);

   // Tells the SIP, RTP and RTCP threads to end and ends their waits,
   // without waiting for them: the application tells every bridge before
   // it stops the first, so that their threads end together.
   void requestStop();
   // Ends the threads and closes everything (after the stop flag is set).
   void stop();

   // --- tunnel notifications (main thread) ---
   void OnConnected() override;
   void OnDisconnected() override;
   void OnDataReceived(std::string& message) override;
   void OnSecureReady() override;
   std::uint64_t connectionAttempts() const override { return attempts_; }
   void printCalls() override;

   // --- remote management ---
   void processPushConfig(const std::string& message);

   // --- LAN SIP stack and SIP thread ---
   void SipThreadProc();
   void receiveFromStack(std::unique_ptr<sip::Message> message);
   // Has the LAN stack abandon a server transaction 300 s from now.
   void postAbandon(const std::string& transactionId);
   // Answers a LAN request (Warning 399 with the local host name when a
   // warning text is given).
   void sendToStack(const sip::SipMessage& request, int code, std::string_view reason,
                    std::string_view warning = {});
   // Sends a ready message to the LAN; the message stays the caller's.
   void sendToStack(const sip::SipMessage& message);

   // --- SIP from the LAN to the tunnel (SIP thread) ---
   void processLocal(sip::SipMessage& message);
   bool processLocalRequest(sip::SipMessage& request);
   bool processLocalResponse(sip::SipMessage& response);
   bool validateSDP(sip::SipMessage& message);
   bool isMyAddress(const sip::Uri& uri) const;
   // The URI is this bridge's own Record-Route entry, as a strict router
   // puts it in the Request-URI.
   bool isMyRecordRoute(const sip::Uri& uri) const;
   bool isPbxAddress(const sip::Uri& uri) const;
   void addRecordRoute(sip::SipMessage& request);
   // Any thread. Fills in an empty top Via; false when the tunnel is down or
   // refused the message. The message stays the caller's.
   bool sendToTunnel(sip::SipMessage& message);

   // --- SIP from the tunnel to the LAN (main thread) ---
   // `message` is the tunnel message, tag first.
   void processTunnelSip(const std::string& message);
   void processRemote(sip::SipMessage& message);
   void prepareRemoteRequest(sip::SipMessage& request);
   bool processTunnelRequest(sip::SipMessage& request);
   bool processTunnelResponse(sip::SipMessage& response);

   // --- reads by others ---
   // The media side: what the call sessions' SDP handling registers with.
   MediaSessions& media() { return media_; }
   // The call map, the calls to drop later, and the call lists.
   CallRegistry& calls() { return calls_; }
   const BridgeConfig& config() const { return config_; }
   bool connected() const { return connected_.load(); }
   const std::string& hostUniqueId() const { return hostUniqueId_; }
   TunnelTcp* tunnel() { return tunnel_.get(); }
   UdpAndMCastTransport* lanTransport() { return udp_; }
   sip::SipStack* stack() { return stack_.get(); }
   BridgeHost& host() { return host_; }

   // --- call registry (the call sessions plug in here) ---
   // The call of a message by Call-ID; made for an INVITE or UPDATE request
   // when absent.
   SessionPtr getCallSession(const sip::SipMessage& message);
   // Queues a call whose tunnel leg is to be ended once the tunnel is back.
   void dropLater(SessionPtr session);
   // Terminates every call (stop); returns how many sessions there were.
   std::uint64_t terminateAllCalls();
   void terminateExpiredCalls();

 private:
   bool read_config(const ConfigSection& section);
   void log_config(const ConfigSection& section);

   void CheckClock();
   bool startSIP();
   bool startRTP();
   bool startTunnel();

   // Media (the RTP and RTCP sockets, threads and batches plug in here).
   // NumRtpPorts socket pairs on even ports upward from FirstRtpPort.
   void openMediaSockets();
   void RtpThreadProc();
   void RtcpThreadProc();
   void stopRTP();
   bool hasMediaSessions();
   void processTunnelRtp(std::string& message);
   void processLoopback(const std::string& message);
   void processForwardLoopback(const std::string& message);

   // The call sessions' checks on the SIP paths; true lets the message pass.
   bool sessionLocalRequest(CallSession& session, sip::SipMessage& request);
   bool sessionLocalResponse(CallSession& session, sip::SipMessage& response);
   bool sessionTunnelRequest(CallSession& session, sip::SipMessage& request);
   bool sessionTunnelResponse(CallSession& session, sip::SipMessage& response);
   // A phone's INVITE of a new call: false when too many calls from its
   // address, or of the bridge, wait for the PBX's answer (it is then
   // refused 503).
   bool roomForNewCall(const sip::SipMessage& invite);
   // Has the call ended (for instance by the request it just let pass)?
   static bool sessionEnded(const CallSession& session);
   // A LAN INVITE, UPDATE or PRACK that the PBX will never answer (refused
   // here, lost with its tunnel connection, or its server transaction ended
   // unanswered): a call it made ends.
   void localRequestFailed(const std::string& callId, const std::string& tid,
                           std::string_view reason);
   // The SIP thread's 200 OK repetition step over the calls it is due for.
   void retransmitPending(clock::Nanos now);
   // SIP thread: the phones' requests relayed on a connection lost since
   // are tried again at their next retransmission, or answered now.
   void settleLostRelays();

   // A refusal sent back to the PBX for a request that came from it.
   void refuseTunnelRequest(const sip::SipMessage& request, int code, std::string_view reason);
   void abandon(const std::string& transactionId);

   BridgeConfig config_;
   BridgeHost& host_;
   std::string hostUniqueId_;
   std::unique_ptr<sip::SipStack> stack_;
   UdpAndMCastTransport* udp_ = nullptr;   // owned by stack_
   std::thread sipThread_;
   std::atomic<bool> sipStop_{false};
   std::uint64_t attempts_ = 0;
   std::atomic<bool> connected_{false};
   bool ready_ = false;
   // Set when a connection is lost (on whichever thread found it failed);
   // the next dropPending ends the calls that connection left unanswered.
   std::atomic<bool> tunnelLost_{false};
   // Steady-clock times, so that the give-up and downtime figures survive
   // wall-clock jumps and tests can drive them. Atomic, as tunnelLost_: a
   // failed send on the SIP thread writes it while the main loop reads it.
   std::atomic<clock::Nanos> downSince_;
   // The phones' requests relayed and still awaited (SIP thread; the loss
   // count on any thread).
   RelayedRequests relays_;
   std::unique_ptr<TunnelTcp> tunnel_;
   std::recursive_mutex callsLock_;
   std::thread rtpThread_;
   std::thread rtcpThread_;
   std::recursive_mutex mediaLock_;
   // The socket pairs, media session map, loopback map and batch, under
   // mediaLock_ and callsLock_.
   MediaSessions media_{callsLock_, mediaLock_};
   // The bridge as its calls see it, and the calls (after media_, which the
   // host refers to).
   CallBridgeHost callHost_{*this};
   CallRegistry calls_{callHost_, callsLock_};
   // The ACKs of refused INVITEs that the LAN stack keeps to itself; a lock
   // of its own, innermost.
   RefusalAcks refusalAcks_;
};
}
