/*
 * Runs one bridge's tunnel link to the PBX, from bind through connect, first packet and optional
 * secure negotiation to teardown. Each pass, the main thread calls build, which retries the
 * connection when the interval is due and fills the select set, and then processRxFifo.
 * processRxFifo runs the transport, hands each received message to the notify object and drives
 * the statistics, status and inactivity timers. The transport calls back into OnConnected, the
 * secure-negotiation handlers, OnSocketError and OnDisconnected while processRxFifo holds the
 * recursive mutex. Every failure ends in fail_close, which closes TCP and UDP and finishes with
 * the bridge's OnDisconnected.
 */
#include "tunnel/TunnelTcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/FdSet.h"
#include "platform/Interfaces.h"
#include "platform/Socket.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"
#include "tunnel/ProtocolTables.h"

namespace zuvt
{
namespace
{
using clock::kNanosPerMs;
using clock::kNanosPerSecond;

// Whole seconds from since to now, truncated, so 2.9 s gives 2. A negative elapsed time gives 0
// instead of wrapping to a huge unsigned value.
std::uint64_t wholeSeconds(clock::Nanos since, clock::Nanos now)
{
   clock::Nanos e = clock::elapsed(since, now);
   return e < 0 ? 0 : static_cast<std::uint64_t>(e / kNanosPerSecond);
}
}

// The UDP channel gets four callbacks that capture this: the current remote (read under the lock),
// delivery of received messages to the bridge, sending over the TCP tunnel, and waking the main
// loop.
TunnelTcp::TunnelTcp(ITunnelTcpNotify* notify, const Endpoint& local, const Endpoint& remote,
                     int bridgeId, std::uint32_t passwordHash, const char* name,
                     const GeneralSettings& settings, TunnelHost host)
   : name_(name ? name : ""),
     bridgeId_(static_cast<std::uint32_t>(bridgeId)),
     passwordHash_(passwordHash),
     settings_(settings),
     notify_(notify),
     host_(std::move(host)),
     transport_(this),
     local_(local),
     remote_(remote),
     udp_(UdpChannelOwner{[this] { return this->remote(); },
                          [this](std::string& m) { notify_->OnDataReceived(m); },
                          [this](const std::string& m) { return send_tcp(m); },
                          [this] { wake_main_loop(1); }})
{
   // Without a wake descriptor the tunnel still runs, but a frame queued by another thread waits
   // until select times out.
   if (!wake_.valid())
      SBC_LOG(3) << "Can not create the tunnel's wake-up descriptor: " << SystemErrorText(errno)
                 << "; frames queued by other threads wait for the main loop's time-out";
   udp_open_stat();
}

// Closes TCP first, then the status report, then the UDP channel. close_tcp leaves the state at
// LinkClosed.
TunnelTcp::~TunnelTcp()
{
   close_tcp();
   udp_close_stat();
   udp_close();
}

bool TunnelTcp::nameFitsFirstPacket(const std::string& name, bool hash)
{
   // With Hash the first packet does not carry the name itself, so any length passes. Without it a
   // 255-byte name passes and a 256-byte one fails.
   return hash || name.size() <= kMaxNameLength;
}

std::string TunnelTcp::getAdapterMac(const Endpoint& local)
{
   std::optional<platform::HardwareAddress> mac;
   try
   {
      // A specific local address looks up its own adapter. Any exception from the platform calls
      // is logged and yields an empty result.
      if (!local.isAny())
         mac = platform::hardwareAddressOf(local.addressText());
      else
      {
         // No address to match: the first adapter that is up, when it is
         // an Ethernet one.
         for (const platform::InterfaceAddress& i : platform::ipv4Interfaces())
            if (i.up && !i.loopback)
            {
               mac = platform::hardwareAddressOf(i.address);
               break;
            }
      }
   }
   catch (const std::exception& e)
   {
      SBC_LOG(4) << "Can not read the adapter list: " << e.what();
   }
   if (!mac)
      return {};
   std::string text;
   char part[4];
   // Each byte becomes two uppercase hex digits, with a colon before every byte after the first,
   // so bytes 00 1A 2B give "00:1A:2B". part holds a colon, two digits and the terminator.
   for (std::uint8_t b : *mac)
   {
      std::snprintf(part, sizeof part, text.empty() ? "%02X" : ":%02X", b);
      text += part;
   }
   return text;
}

// A missing stop flag counts as not stopping.
bool TunnelTcp::stopping() const { return host_.stopFlag && host_.stopFlag->load(); }

std::string TunnelTcp::mainInterfaceAddress() const
{
   return host_.mainInterfaceAddress ? host_.mainInterfaceAddress() : std::string();
}

// Returns a copy under the lock, so readers outside the main thread never see an endpoint that
// resolve is halfway through rewriting.
Endpoint TunnelTcp::remote() const
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   return remote_;
}

// Only stores the values; they are used by the negotiation in the next OnConnected.
void TunnelTcp::setSecureParams(int mode, const std::string& certFile, const std::string& keyFile)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   settings_.securityMode = mode;
   settings_.certFile = certFile;
   settings_.keyFile = keyFile;
}

bool TunnelTcp::init()
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   // The first packet's length byte holds 8 bits: a longer name would go
   // out with a wrong length and the PBX would misread the packet.
   if (!nameFitsFirstPacket(name_, settings_.Hash))
   {
      SBC_LOG(3) << "Bridge name of " << name_.size()
                 << " bytes is too long for the tunnel's first packet (at most " << kMaxNameLength
                 << " bytes)";
      return false;
   }
   // The transport drops its old descriptor first, so any failure below leaves it without a
   // socket.
   transport_.set_socket(-1);
   platform::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
   if (!sock)
   {
      SBC_LOG(3) << "Can not create TCP socket for Tunnel connection at " << local_;
      return false;
   }
   platform::setNonBlocking(sock.get());
   platform::setCloseOnExec(sock.get());
   int one = 1;
   ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
   ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   // Port 0 lets the kernel choose the local port at bind.
   local_.port = 0;
   sockaddr_in sa{};
   local_.toSockaddr(sa);
   if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
   {
      int e = errno;
      SBC_LOG(3) << "\n** Std exception caught " << "TunelTcp::init\n ! Exception: "
                 << "bind to " << local_ << " failed: " << SystemErrorText(e) << "\n";
      close_tcp();
      return false;
   }
   std::string mac = getAdapterMac(local_);
   // Falls back to the local address text when no usable MAC is found.
   std::string idText = mac.empty() || mac == "00:00:00:00:00:00" ? local_.addressText() : mac;
   // The top bit is forced on, so a hash of 0x1234 gives a hostId of 0x80001234.
   hostId_ = stringHash(idText) | 0x80000000u;
   char hex[16];
   std::snprintf(hex, sizeof hex, "%x", hostId_);
   SBC_LOG(5) << "TCP socket (" << sock.get() << ") is created and bound to " << local_
              << ";  MAC = " << idText << " (" << hex << ")";
   // tcpSocket_ takes ownership only after every step has succeeded; on an early return, sock
   // closes the descriptor itself.
   tcpSocket_ = std::move(sock);
   transport_.set_socket(tcpSocket_.get());
   udp_open();
   state_ = LinkBound;
   return true;
}

// now_ is read once per pass and shared by the TCP and UDP halves. UDP is added only when
// build_tcp returns true, which needs a socket and a link that is not waiting out its reconnect
// interval.
void TunnelTcp::build(platform::FdSet& fds)
{
   now_ = clock::steadyNow();
   if (build_tcp(fds))
      udp_build(fds, now_);
}

bool TunnelTcp::build_tcp(platform::FdSet& fds)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   std::int32_t st = state_;
   if (st == LinkClosed || st == LinkBound)
   {
      // A closed or bound link retries only once more than ReconnectInterval whole seconds have
      // passed, so with 30 the next try comes 31 s after the last. The stamp is set before init
      // and connect, so a failing try also waits.
      if (wholeSeconds(lastReconnectTry_, now_) <=
          static_cast<std::uint32_t>(settings_.ReconnectInterval))
         return false;
      lastReconnectTry_ = now_;
      // A closed link recreates its socket first. connect may fail_close and leave no socket, and
      // then nothing is added to the set.
      if (!tcpSocket_ && !init())
         return false;
      connect();
      if (!tcpSocket_)
         return false;
   }
   // waiting_ is set before the transport looks at its send queue: a frame
   // that send_sip queues without this lock either is seen there (write
   // readiness asked for) or sees waiting_ and wakes the wait.
   if (state_ == LinkConnected && wake_.valid())
   {
      if (fds.setRead(wake_.fd()))
         waiting_ = true;
      else
         SBC_LOG(3) << "Can not add the tunnel's wake-up descriptor " << wake_.fd()
                    << " to the read set";
   }
   transport_.build(fds);
   // When the link is idle with nothing to send, the select time-out ends the wait about one
   // second after the last transmit, never in under 100 ms. 200 ms since the last send gives 800
   // ms and 950 ms gives 100 ms. After more than one second the time-out is left alone.
   if (transport_.state == SecureTransport::Accepted && !transport_.tx_pending())
   {
      clock::Nanos sinceTx = clock::elapsed(transport_.lastTx, now_) / kNanosPerMs;
      if (sinceTx >= 0 && sinceTx < 1000)
         fds.lowerTimeout(static_cast<std::uint32_t>(std::max<clock::Nanos>(100, 1000 - sinceTx)));
   }
   return true;
}

bool TunnelTcp::connect()
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   // A missing notify object counts as zero attempts. ConnAttempts is compared as unsigned, so 0
   // stops at once and a negative value becomes too large to ever be reached.
   std::uint64_t attempts = notify_ ? notify_->connectionAttempts() : 0;
   if (attempts >= static_cast<std::uint32_t>(settings_.ConnAttempts))
   {
      const std::string reason = "Maximum number of connection attempts reached";
      if (host_.stop)
         host_.stop(reason);
      else
         SBC_LOG(3) << reason;
      return false;
   }
   // A bridge that named no destination connects to the configured address.
   if (destinations_.empty())
      destinations_.push_back(TunnelDestination::fromEndpoint(remote_));
   // Resolves the current destination or moves to another one; connect stops here when none is
   // usable.
   if (!failover())
      return false;
   now_ = clock::steadyNow();
   TunnelDestination& d = destinations_[destIndex_];
   // Each destination is tried at most once every 5 s, whatever the reconnect interval.
   if (wholeSeconds(d.lastTry, now_) < 5)
   {
      SBC_LOG(5) << "Making a timeout between retries";
      return false;
   }
   d.lastTry = now_;
   SBC_LOG(5) << "Making TCP connection to " << remote_;
   // The socket is non-blocking, so success only means the connect has started. Completion arrives
   // later as OnConnected, from inside transport_.process.
   if (transport_.connect(remote_))
   {
      state_ = LinkConnecting;
      return true;
   }
   // Only the first failure of a run is stamped; failover measures FailoverInterval from that
   // stamp.
   if (d.firstFailure == clock::kNever)
      d.firstFailure = now_;
   std::string where = "while connecting to " + tupleText(remote_);
   // The texts are copied before fail_close closes the transport.
   std::string why = transport_.errorText;
   fail_close(where.c_str(), why.c_str());
   return false;
}

void TunnelTcp::processRxFifo(platform::FdSet& fds)
{
   now_ = clock::steadyNow();
   // Cleared first: from here on, a frame queued by another thread is seen either in this pass or
   // by the next build, so it needs no wake.
   waiting_ = false;
   bool woken = fds.readyToRead(wake_.fd());
   if (woken)
   {
      // Drained and removed from the ready set, so the descriptor reports only new signals and
      // nothing later in the pass treats it as ready.
      wake_.drain();
      fds.clearReady(wake_.fd());
   }
   // A closed link returns here, after the wake descriptor has been drained.
   if (state_ == LinkClosed)
      return;
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      transport_.process(fds, now_);
      // The frames that ended the wait go out in this pass rather than after
      // another wait for write readiness; what the socket does not take now
      // is asked for by the next build.
      if (woken && transport_.state == SecureTransport::Accepted && transport_.tx_pending())
         transport_.send_from_queue();
   }
   udp_process(fds);
   std::string message;
   // Messages are delivered outside the lock. The logged length adds the 4-byte frame header.
   while (transport_.pop(message) > 0)
   {
      SBC_LOG(7) << "RX TCP " << PrintableText(std::string_view(message).substr(0, 4)) << " of len "
                 << message.size() + 4;
      if (notify_)
         notify_->OnDataReceived(message);
   }
   // Without an active UDP channel the statistics packet goes over TCP, once lastPong_ is at least
   // 5 s old.
   if (state_ == LinkConnected && !udp_active() && wholeSeconds(lastPong_, now_) >= 5)
   {
      std::string packet;
      fill_stats(packet);
      send_tcp(packet);
   }
   if (clock::wallSeconds() > lastStatusXml_)
      sendStatusXml();
   // The first pass with statistics enabled only starts the interval, so the first print comes one
   // full interval later.
   if (settings_.PrintStatsInterval != 0)
   {
      if (!statsPrintStarted_)
      {
         statsPrintStarted_ = true;
         lastStatsPrint_ = now_;
      }
      if (wholeSeconds(lastStatsPrint_, now_) >=
          static_cast<std::uint32_t>(settings_.PrintStatsInterval))
      {
         transport_.print_stats();
         udp_print_stats();
         if (notify_)
            notify_->printCalls();
         lastStatsPrint_ = now_;
      }
   }
   // Only a connection under way or established can be inactive: a bound
   // socket whose try did not start keeps the previous connection's stamp.
   std::int32_t st = state_;
   if ((st == LinkConnecting || st == LinkConnected) && transport_.inactive(now_))
      fail_close("while processing TCP",
                 st == LinkConnecting ? "Connection timeout" : "Too long inactivity");
}

// Also works without a socket: it still sets LinkClosed and zeroes the traffic snapshots.
void TunnelTcp::close_tcp()
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   if (tcpSocket_)
   {
      SBC_LOG(5) << "Closing TCP socket";
      tcpSocket_.reset();
      transport_.set_socket(-1);
   }
   state_ = LinkClosed;
   snapTcpRx_ = snapTcpTx_ = snapUdpRx_ = snapUdpTx_ = 0;
}

// Runs the whole teardown even on a link that is already closed, and calls the bridge's
// OnDisconnected every time.
void TunnelTcp::fail_close(const char* where, const char* why)
{
   SBC_LOG(3) << "Bridge failure on " << (where ? where : "") << ": "
              << (why ? why : "unspecified");
   {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      now_ = clock::steadyNow();
      // The index is checked because the list may be empty before connect fills it. An earlier
      // failure stamp is kept.
      if (destIndex_ < destinations_.size() &&
          destinations_[destIndex_].firstFailure == clock::kNever)
         destinations_[destIndex_].firstFailure = now_;
   }
   transport_.print_stats();
   udp_print_stats();
   if (notify_)
      notify_->printCalls();
   close_tcp();
   udp_close();
   srtpAllowed_ = false;
   // Zeroed before the status document goes out, so the document shows the link as down.
   connectedSince_ = 0;
   sendStatusXml();
   if (notify_)
      notify_->OnDisconnected();
}

void TunnelTcp::OnConnected(SecureTransport*)
{
   SBC_LOG(5) << "Tunnel connection to " << remote_ << " is accepted by peer";
   now_ = clock::steadyNow();
   state_ = LinkConnected;
   lastPong_ = now_;
   // The first packet goes out before any secure negotiation; if it fails, the handler ends here.
   if (!sendFirstPacket())
      return;
   if (!transport_.negotiate(settings_.securityMode, settings_.certFile, settings_.keyFile))
   {
      // The 8 bit of securityMode makes security mandatory: a failed negotiation then closes the
      // link instead of falling back to plain TCP.
      if (settings_.securityMode & 8)
      {
         SBC_LOG(3) << "It is not possible to establish required secure connection!";
         std::string why = transport_.errorText;
         fail_close("init secure tunnel", why.c_str());
         return;
      }
      SBC_LOG(3) << "It is not possible to establish (optional) secure connection. Fallback to "
                    "unsecured tunnel.";
   }
   // A write failure inside the negotiation has already closed the link.
   if (state_ != LinkConnected)
      return;
   // Wall-clock time, for the status document.
   connectedSince_ = clock::wallSeconds();
   sendStatusXml();
   if (notify_)
      notify_->OnConnected();
   // From here SIP may be queued without the tunnel lock: behind the first
   // packet and whatever the connection's start queued.
   if (state_ == LinkConnected)
      transport_.open_tx_queue();
}

void TunnelTcp::OnSecureNegotiationOK(SecureTransport*)
{
   SBC_LOG(5) << "Secure tunnel is established";
   // The bridge receives OnSecureReady only when the AUTH packet was sent.
   if (sendAuthPacket() && notify_)
      notify_->OnSecureReady();
}

void TunnelTcp::OnSecureNegotiationFailed(SecureTransport*, int code, const std::string& text)
{
   SBC_LOG(3) << "Secure tunnel is failed. Error " << code << ": " << text;
   // The text is copied into a local string, so the pointer given to fail_close stays valid
   // throughout the teardown.
   std::string why = text;
   fail_close("secure negotiation", why.c_str());
}

void TunnelTcp::OnSocketError(SecureTransport* transport, int code, const char* where,
                              const char* text)
{
   SBC_LOG(3) << (transport->mode != 0 ? "SSL" : "Socket") << " error (" << code << "):";
   std::string place = where ? where : "";
   std::string why = text ? text : "";
   // A null text stays null, so fail_close logs "unspecified".
   fail_close(place.c_str(), text ? why.c_str() : nullptr);
}

void TunnelTcp::OnDisconnected(SecureTransport*)
{
   // Copied before fail_close closes the transport.
   std::string why = transport_.errorText;
   SBC_LOG(3) << "Tunnel connection to " << remote_ << " is disconnected; error: " << why;
   fail_close("", why.c_str());
}
}
