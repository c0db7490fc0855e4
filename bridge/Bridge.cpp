#include "bridge/Bridge.h"

#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "bridge/BridgeHost.h"
#include "bridge/UdpMulticast.h"
#include "platform/FdSet.h"
#include "runtime/ConfigMgr.h"
#include "runtime/Log.h"
#include "sip/Exception.h"
#include "sip/SipStack.h"
#include "tunnel/ProtocolTables.h"
#include "tunnel/TunnelTcp.h"
#include "tunnel/TunnelUdp.h"

namespace zuvt
{
namespace
{
// The pass's time-out caps: serve tunnel input, output and timers at least
// this often, and more often while media flows.
constexpr std::uint32_t kIdleCapMs = 100;
constexpr std::uint32_t kMediaCapMs = 20;
}

Bridge::Bridge(const ConfigSection& section, BridgeHost& host)
   : host_(host), downSince_(clock::steadyNow())
{
   if (!read_config(section))
      throw std::runtime_error("Invalid bridge's configuration!\n  ** " + config_.error);
}

Bridge::~Bridge() = default;

bool Bridge::read_config(const ConfigSection& section)
{
   if (!readBridgeConfig(section, config_, host_))
      return false;
   // The first packet carries the name behind a one-byte length unless it
   // carries the name's hash instead: refuse a name that could only be sent
   // cut short.
   if (!TunnelTcp::nameFitsFirstPacket(config_.name, host_.generalSettings(section.Root()).Hash))
   {
      config_.error = "Name is too long: " + std::to_string(config_.name.size()) +
                      " bytes, at most 255 unless [General] Hash is set";
      return false;
   }
   log_config(section);
   return true;
}

void Bridge::log_config(const ConfigSection& section)
{
   SBC_LOG(5) << bridgeConfigText(section, config_);
}

void Bridge::CheckClock()
{
   timespec resolution{};
   clock_getres(CLOCK_MONOTONIC, &resolution);
   double micros = resolution.tv_sec * 1e6 + resolution.tv_nsec / 1e3;
   SBC_LOG(2) << "System Clock: resolution " << micros << " microseconds, "
              << (std::chrono::steady_clock::is_steady ? "" : "not ") << "monotonic";
}

bool Bridge::start()
{
   try
   {
      CheckClock();
      startSIP();
      startRTP();
      if (!startTunnel())
         return false;
      rtpThread_ = std::thread(&Bridge::RtpThreadProc, this);
      rtcpThread_ = std::thread(&Bridge::RtcpThreadProc, this);
      sipThread_ = std::thread(&Bridge::SipThreadProc, this);
      return true;
   }
   catch (const sip::BaseException& e)
   {
      SBC_LOG(3) << "\n** Resip exception caught " << "while starting bridge '" << config_.name << "' ("
                 << config_.id << ")" << "\n ! Exception: " << e.getMessage() << "\n";
   }
   catch (const std::exception& e)
   {
      SBC_LOG(3) << "\n** Std exception caught " << "while starting bridge '" << config_.name << "' ("
                 << config_.id << ")\n ! Exception: " << e.what() << "\n";
   }
   return false;
}

std::size_t Bridge::descriptorsNeeded() const
{
   // The media threads' wake-ups (made with the bridge); the LAN SIP socket
   // and the stack's wake-up pipe; the tunnel's TCP socket, UDP channel,
   // status socket and wake-up; and room for what a reconnect opens for a
   // while (name lookups, the client certificate).
   constexpr std::size_t kFixed = 2 + 3 + 4 + 3;
   // A TCP listener and room for phones that connect over TCP; more of them
   // than this are served while the limit allows.
   constexpr std::size_t kTcp = 1 + 16;
   return kFixed + 2 * static_cast<std::size_t>(config_.numRtpPorts) +
          (config_.localSipTransport != 0 ? kTcp : 0);
}

bool Bridge::startSIP()
{
   stack_ = std::make_unique<sip::SipStack>();
   BridgeHost* host = &host_;
   stack_->setFallbackAddress(host_.mainInterfaceAddress());
   auto udp = std::make_unique<UdpAndMCastTransport>(config_.localSipPort,
                                                     [host] { return host->mainInterfaceAddress(); });
   udp->getBoundIp();
   udp->JoinSipMCast();
   udp_ = udp.get();
   stack_->addTransport(std::move(udp));
   if (config_.localSipTransport != 0)
      stack_->addTransport(sip::TransportType::Tcp, config_.localSipPort, "");
   return true;
}

bool Bridge::startRTP()
{
   // One limit for every tunnel's UDP channel: the bridge started last sets it.
   UdpChannel::txQueueLimit = config_.rtpTxSize;
   openMediaSockets();
   return true;
}

bool Bridge::startTunnel()
{
   Endpoint local = Endpoint::parse(host_.mainInterfaceAddress()).value_or(Endpoint{});
   local.port = 0;
   Endpoint remote = Endpoint::fromSockaddr(config_.tunnelAddr);

   GeneralSettings settings;
   if (const ConfigSection* root = host_.configRoot())
      settings = host_.generalSettings(*root);

   BridgeHost* host = &host_;
   TunnelHost tunnelHost;
   tunnelHost.stopFlag = &host_.stopFlag();
   tunnelHost.stop = [host](const std::string& reason) { host->stop(reason.c_str()); };
   tunnelHost.mainInterfaceAddress = [host] { return host->mainInterfaceAddress(); };

   tunnel_ = std::make_unique<TunnelTcp>(this, local, remote, static_cast<int>(config_.id),
                                         stringHash(config_.password), config_.name.c_str(), settings,
                                         std::move(tunnelHost));
   tunnel_->setDestination(config_.tunnelHostName);
   tunnel_->setDestinationList(config_.connectionPoints);
   tunnel_->setSecureParams(config_.securityMode, config_.clientCertFile, config_.clientKeyFile);
   if (!tunnel_->init())
      return false;

   std::ostringstream id;
   id << "sbc." << std::hex << std::setw(8) << std::setfill('0') << tunnel_->hostId();
   hostUniqueId_ = id.str();
   SBC_LOG(5) << "Tunnel host unique ID=" << hostUniqueId_;

   tunnel_->connect();
   return true;
}

void Bridge::dropPending()
{
   // A stop already under way needs no second reason on every pass of its
   // grace period.
   const auto giveup = static_cast<std::uint32_t>(tunnel_ ? tunnel_->settings().GiveupTimeout : 0);
   if (!connected_ && giveup != 0 && !host_.stopping() &&
       clock::elapsedSeconds(downSince_) >= static_cast<std::int64_t>(giveup))
   {
      host_.stop("global connection timeout");
      return;
   }

   // Done here rather than in OnDisconnected, which runs under the tunnel's
   // lock: ending a call takes its session's lock, which comes first.
   if (tunnelLost_.exchange(false))
      calls_.endUnansweredCalls();

   if (ready_ && connected_)
   {
      calls_.dropPending();
      ready_ = false;
   }

   if (stack_)
   {
      // A later bridge's configuration reader may have moved the main
      // interface address; the stack fills empty Via sent-by hosts with it.
      std::string mainIf = host_.mainInterfaceAddress();
      if (stack_->fallbackAddress() != mainIf)
         stack_->setFallbackAddress(mainIf);
   }
   if (udp_)
   {
      std::string ip = udp_->boundIp();
      if (ip.empty() || ip == "0.0.0.0")
      {
         udp_->getBoundIp();
         if (!udp_->joined())
            udp_->JoinSipMCast();
      }
   }
}

void Bridge::build(platform::FdSet& fds)
{
   try
   {
      if (tunnel_)
         tunnel_->build(fds);
      fds.lowerTimeout(hasMediaSessions() ? kMediaCapMs : kIdleCapMs);
   }
   catch (const sip::BaseException& e)
   {
      SBC_LOG(3) << "\n** Resip exception caught " << "in Bridge::build" << "\n ! Exception: " << e.getMessage()
                 << "\n";
   }
   catch (const std::exception& e)
   {
      SBC_LOG(3) << "\n** Std exception caught " << "in Bridge::build\n ! Exception: " << e.what() << "\n";
   }
}

void Bridge::process(platform::FdSet& fds)
{
   try
   {
      if (tunnel_)
         tunnel_->processRxFifo(fds);
   }
   catch (const sip::BaseException& e)
   {
      SBC_LOG(3) << "\n** Resip exception caught in Bridge::process\n ! Exception: " << e.getMessage() << "\n";
   }
   catch (const std::exception& e)
   {
      SBC_LOG(3) << "\n** Std exception caught in Bridge::process\n ! Exception: " << e.what() << "\n";
   }
}

void Bridge::OnConnected()
{
   connected_ = true;
   ++attempts_;
   // A negative ConnAttempts, compared unsigned, is never reached.
   const std::int32_t limit = tunnel_ ? tunnel_->settings().ConnAttempts : 0;
   SBC_LOG(4) << "Connection attempt was successful: " << attempts_ << "/" << limit
              << (limit < 0 ? " (no limit)" : "") << ", downtime: " << clock::elapsedSeconds(downSince_) << " seconds";
   // A connection without a secure layer (plain by configuration, or fallen
   // back after the local secure set-up failed) gets no OnSecureReady: it is
   // ready once connected, or calls queued while the tunnel was down would
   // never be ended on the PBX side.
   if (config_.securityMode == 0 || (tunnel_ && tunnel_->transport().mode == 0))
      ready_ = true;
}

void Bridge::OnDisconnected()
{
   if (!connected_)
      return;
   tunnelLogSubsystem.remoteLevel.exchange(-1);
   connected_ = false;
   downSince_ = clock::steadyNow();
   tunnelLost_ = true;
   // The SIP thread settles the requests that went out on this connection;
   // woken, it does so before its wait would have ended.
   relays_.noteLoss();
   if (stack_)
      stack_->wake();
   SBC_LOG(4) << "Tunnel disconnected.";
}

void Bridge::OnSecureReady()
{
   ready_ = true;
}

void Bridge::dropLater(SessionPtr session) { calls_.dropLater(std::move(session)); }

void Bridge::requestStop()
{
   // The flags first: a thread that takes the wake-up before it waits then
   // sees them on its next check.
   sipStop_ = true;
   media_.stopThreads();
   if (stack_)
      stack_->wake();
}

void Bridge::stop()
{
   // Logged before the request: the woken SIP thread may log its exit at once.
   SBC_LOG(4) << "Waiting for SIP thread to quit";
   requestStop();
   if (sipThread_.joinable())
      sipThread_.join();
   SBC_LOG(4) << "Waiting for RTP thread to quit";
   if (rtpThread_.joinable())
      rtpThread_.join();
   SBC_LOG(4) << "Waiting for RTCP thread to quit";
   if (rtcpThread_.joinable())
      rtcpThread_.join();
   SBC_LOG(4) << "Closing tunnel connection";
   tunnel_.reset();
   SBC_LOG(4) << "Closing RTP sockets";
   stopRTP();
   SBC_LOG(4) << "Closing SIP stack";
   if (stack_)
   {
      if (udp_)
         stack_->removeTransport(udp_);
      udp_ = nullptr;
      stack_.reset();
   }
}
}
