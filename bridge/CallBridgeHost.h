/*
 * Declares CallHost in two layers. CallMediaHost answers the media calls against a MediaSessions.
 * CallBridgeHost, which is final, adds the SIP, tunnel, registry and PBX address calls by
 * forwarding them to a Bridge. Both keep references only.
 */
#pragma once
// The bridge as its call sessions and call registry see it.
#include "bridge/CallHost.h"

namespace zuvt
{
class Bridge;
class MediaSessions;

// The media side of a call host: the call's SDP steps go to a bridge's media
// sessions.
class CallMediaHost : public CallHost
{
 public:
   // Holds the media sessions by reference, so they must outlive this host.
   explicit CallMediaHost(MediaSessions& media) : media_(media) {}

   void updateSession(const Connection& mc, std::uint32_t addr, std::uint16_t rtpPort,
                      std::uint16_t rtcpPort) override;
   void registerLocalEndRtp(const Connection& mc, const CallSession* call) override;
   void registerRemoteEndRtp(const Connection& mc, const CallSession& call,
                             const std::string& destination) override;
   void unregisterRtpSession(const Connection& mc) override;
   void eraseProcessedLoopback(const Connection& mc) override;
   MediaBefore saveMedia(const Connection& mc) override;
   void restoreMedia(const std::vector<MediaBefore>& saved, const std::vector<Connection>& current) override;
   std::string rtpAddressTo(const RtpMediumConnection& mc, const std::string& destination) override;
   std::uint16_t rtpPortOf(const RtpMediumConnection& mc) override;
   MediaCounts mediaCounts() override;

 private:
   MediaSessions& media_;
};

// Only this layer needs a Bridge; CallMediaHost can be built from a MediaSessions alone.
class CallBridgeHost final : public CallMediaHost
{
 public:
   explicit CallBridgeHost(Bridge& bridge);

   void sendToStack(const sip::SipMessage& message) override;
   bool sendToTunnel(sip::SipMessage& message) override;
   void postAbandon(const std::string& tid) override;
   void addRecordRoute(sip::SipMessage& request) override;
   bool tunnelConnected() const override;
   std::string pbxSipIp() const override;
   int pbxSipPort() const override;
   CallRegistry& calls() override;

 private:
   // Not owned; every SIP, registry and configuration call goes through it.
   Bridge& bridge_;
};
}
