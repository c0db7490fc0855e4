#pragma once
// The client side of one bridge's tunnel to the PBX: destinations and
// failover, the reconnect cycle, the framed TCP transport, the first packet
// and control messages, and the sending operations the bridge calls.
//
// The child's main thread drives it: every pass calls build (reconnects when
// due, adds the sockets to the select set) and, after the wait,
// processRxFifo (transport work, received messages to the bridge, timers).
// The bridge's SIP, RTP and RTCP threads enter only send_sip, send_rtp and
// send_tcp. A frame queued on an empty send queue between build and
// processRxFifo (while the main loop waits) signals the link's wake-up
// descriptor, which build adds to the read set while connected, so the frame
// goes out at once instead of after the pass's time-out; processRxFifo drains
// it and writes the queue.
//
// Lock: `mutex` (recursive) guards the connection state, the transport's
// socket and send path and the destinations. It is held for the whole of
// build_tcp (DNS lookups of a reconnect try included), around the
// transport's process (so every event handler and the fail_close it calls run
// under it), in close_tcp and by the send operations, except send_sip while
// the transport's send queue is open for it (from the end of a successful
// OnConnected to the clearing of the queue; the queue's own lock orders the
// two). Not held for the receive loop, the statistics or the status
// document. Order: this mutex,
// then the transport's queue locks; under it fail_close may take the
// bridge's calls lock (printCalls).
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "platform/WakeFd.h"
#include "runtime/Clock.h"
#include "tunnel/Endpoint.h"
#include "tunnel/TunnelUdp.h"
#include "tunnel/security.h"

namespace platform
{
class FdSet;
}

namespace zuvt
{
class ConfigSection;

// The [General] keys and, after them, the bridge's security parameters.
struct GeneralSettings
{
   std::int32_t ReconnectInterval = 30;   // seconds between reconnect tries (+1)
   std::int32_t PrintStatsInterval = 30;  // seconds; 0 = no periodic statistics
   std::int32_t FailoverInterval = 0;     // 120 when a [General] section exists
   std::int32_t GiveupTimeout = 300;      // read by the bridge
   std::int32_t ConnAttempts = 3;         // accepted connections without a message
   bool Hash = false;                     // first packet carries the MD5 of the name
   std::int32_t securityMode = 0;
   std::string certFile;
   std::string keyFile;
};

// Reads [General] from the configuration root; defaults when it is absent.
GeneralSettings readGeneralSettings(const ConfigSection& root);

// What the tunnel needs from the application object, which lives above this
// layer. Every member may be empty (tests): no stop flag means "not
// stopping", no stop function means the request is only logged, no address
// function means 0.0.0.0.
struct TunnelHost
{
   const std::atomic<bool>* stopFlag = nullptr;
   std::function<void(const std::string& reason)> stop;
   std::function<std::string()> mainInterfaceAddress;
};

// How a tunnel reports to its bridge. The first four are the notifications;
// the last two are what the tunnel reads from the bridge.
class ITunnelTcpNotify
{
 public:
   // Connected, first packet sent (secure negotiation started or given up).
   virtual void OnConnected() = 0;
   // Last step of every fail_close, also on a link already closed.
   virtual void OnDisconnected() = 0;
   // One tunnel message: tag first, no frame header.
   virtual void OnDataReceived(std::string& message) = 0;
   // Secure link up and "AUTH" sent.
   virtual void OnSecureReady() = 0;
   // Tunnel connections accepted since the last received message (the
   // bridge's attempt counter); compared with ConnAttempts before each try.
   virtual std::uint64_t connectionAttempts() const = 0;
   // The bridge's call list for the statistics lines.
   virtual void printCalls() = 0;

 protected:
   ~ITunnelTcpNotify() = default;
};

// One connection point of the tunnel.
struct TunnelDestination
{
   enum Kind : std::uint8_t
   {
      Name = 0,      // resolved before each attempt
      Address = 1,   // used as it is
   };

   // "host" or "host:port" (the port read as atol reads it).
   static TunnelDestination fromText(const std::string& hostText);
   static TunnelDestination fromEndpoint(const Endpoint& e);

   std::string text;
   Endpoint address;   // a name destination holds only its port
   clock::Nanos firstFailure = clock::kNever;
   clock::Nanos lastTry = clock::kNever;
   std::uint8_t kind = Name;
};

class TunnelTcp : public ISecurityNotify
{
 public:
   enum LinkState : std::int32_t
   {
      LinkClosed = 0,
      LinkBound = 1,
      LinkConnecting = 2,
      LinkConnected = 3,
   };

   // The first packet's length byte cannot carry more.
   static constexpr std::size_t kMaxNameLength = 255;
   static constexpr std::uint32_t kFirstPacketFixed = 0x54000064;
   static constexpr const char* kSrvPrefix = "_redaradod._tcp.";

   // local: the main interface address, port 0; remote: the configured
   // tunnel address and port.
   TunnelTcp(ITunnelTcpNotify* notify, const Endpoint& local, const Endpoint& remote,
             int bridgeId, std::uint32_t passwordHash, const char* name,
             const GeneralSettings& settings, TunnelHost host = {});
   virtual ~TunnelTcp();
   TunnelTcp(const TunnelTcp&) = delete;
   TunnelTcp& operator=(const TunnelTcp&) = delete;

   // True when the name can go into the first packet (with Hash any name can).
   static bool nameFitsFirstPacket(const std::string& name, bool hash);

   // Destinations; called once by the bridge before init.
   void setDestination(const std::string& hostText);
   void setDestinationList(const std::vector<std::string>& texts);
   void setSecureParams(int mode, const std::string& certFile, const std::string& keyFile);

   // Creates and binds the TCP socket, computes hostId, opens the UDP channel.
   bool init();
   // One connection attempt; true when a connect was started.
   bool connect();
   void build(platform::FdSet& fds);
   bool build_tcp(platform::FdSet& fds);
   void processRxFifo(platform::FdSet& fds);
   void close_tcp();
   // The one failure path; harmless on a closed link.
   void fail_close(const char* where, const char* why);

   // First packet and control messages.
   bool sendFirstPacket();
   bool sendAuthPacket();
   void allow_encryption(std::uint64_t flags);
   void activate_udp(std::string& message);
   void change_salt(const std::string& message);
   bool decrypt(std::string& message);
   void sendPong();

   // Sending. internal_send frames a payload; send_tcp sends a complete
   // tunnel message while connected; send_sip takes a buffer whose first 4
   // bytes are reserved for the frame header; send_rtp a media batch.
   bool internal_send(const char* payload, unsigned length, bool immediate);
   bool send_tcp(const std::string& message);
   bool send_sip(std::string& buffer);
   bool send_rtp(std::string& batch);

   // Statistics and status document.
   void fill_stats(std::string& packet);
   void sendStatusXml();

   // ISecurityNotify
   void OnConnected(SecureTransport* transport) override;
   void OnDisconnected(SecureTransport* transport) override;
   void OnSocketError(SecureTransport* transport, int code, const char* where,
                      const char* text) override;
   void OnSecureNegotiationOK(SecureTransport* transport) override;
   void OnSecureNegotiationFailed(SecureTransport* transport, int code,
                                  const std::string& text) override;

   // Reads by others (main thread).
   std::uint32_t hostId() const { return hostId_; }
   const GeneralSettings& settings() const { return settings_; }
   Endpoint remote() const;
   std::int32_t state() const { return state_.load(); }
   bool hasSocket() const { return tcpSocket_.valid(); }
   // The local port the status documents are sent from; 0 before the first.
   std::uint16_t statusPort() const;
   const std::string& currentName() const { return currentName_; }
   const std::vector<TunnelDestination>& destinations() const { return destinations_; }
   std::uint32_t destIndex() const { return destIndex_; }
   SecureTransport& transport() { return transport_; }
   const Endpoint& local() const { return local_; }
   bool srtpAllowed() const { return srtpAllowed_.load(); }
   UdpChannel& udp() { return udp_; }

   // Makes the current destination usable (currentName, remote).
   bool resolve();

   // "00:1A:2B:3C:4D:5E" of the adapter holding that IPv4 address (with the
   // any-address: the first Ethernet adapter that is up); empty when none.
   static std::string getAdapterMac(const Endpoint& local);

 private:
   // The failover step of connect.
   bool failover();
   bool stopping() const;
   std::string mainInterfaceAddress() const;
   std::string firstPacketName() const;
   // After a frame was queued (`queued`: the queue's count then): wakes a
   // main loop waiting in select when the queue was empty.
   // A queue that was not empty, or one filled while the main loop runs,
   // is seen by its next build, which asks for write readiness.
   void wake_main_loop(int queued);

   // Hooks of the UDP media channel. Until it exists the channel is never
   // active and media and statistics take the TCP tunnel.
   void udp_open();
   void udp_close();
   void udp_build(platform::FdSet& fds, clock::Nanos now);
   void udp_process(platform::FdSet& fds);
   bool udp_active() const;
   int udp_state() const;
   bool udp_send_if_active(std::string& packet, bool urgent);
   void udp_activate(std::string& message);
   void udp_print_stats();
   // Hooks of the media cipher (secure layer).
   bool tls_encrypt(std::string& batch);
   bool tls_decrypt(std::string& message);
   void tls_change_salt(const std::string& message);
   // Hooks of the local status report.
   void udp_open_stat();
   void udp_close_stat();

   std::string name_;
   std::uint32_t bridgeId_;
   std::uint32_t passwordHash_;
   GeneralSettings settings_;
   ITunnelTcpNotify* notify_;
   TunnelHost host_;
   SecureTransport transport_;
   clock::Nanos now_ = clock::kNever;
   std::atomic<std::int32_t> state_{LinkClosed};
   Endpoint local_;
   Endpoint remote_;
   std::string currentName_;
   std::uint32_t hostId_ = 0xDEADBEEF;
   clock::Nanos lastReconnectTry_ = clock::kNever;
   std::vector<TunnelDestination> destinations_;
   std::uint32_t destIndex_ = 0;
   mutable std::recursive_mutex mutex_;
   platform::Fd tcpSocket_;   // closed by close_tcp
   std::atomic<bool> srtpAllowed_{false};
   UdpChannel udp_;
   platform::WakeFd wake_;
   // From the end of build_tcp of a connected link (set under `mutex`) to the
   // start of processRxFifo: the main loop may be waiting in select.
   std::atomic<bool> waiting_{false};
   clock::Nanos lastPong_ = clock::kNever;
   // The readable statistics line goes out at most once a second: a PBX that
   // floods PINGs would otherwise write one per PONG. Those left out are
   // counted and said with the next line.
   clock::Nanos lastStatsLine_ = clock::kNever;
   std::uint64_t statsLinesLeftOut_ = 0;
   std::uint64_t snapTcpRx_ = 0;
   std::uint64_t snapTcpTx_ = 0;
   std::uint64_t snapUdpRx_ = 0;
   std::uint64_t snapUdpTx_ = 0;
   platform::Fd statusSocket_;
   std::time_t connectedSince_ = 0;
   std::time_t lastStatusXml_ = 0;
   clock::Nanos lastStatsPrint_ = clock::kNever;
   bool statsPrintStarted_ = false;
};
}
