/*
 * Forwards CallHost's operations to two places: the media steps go to a MediaSessions reference,
 * and the SIP, registry and PBX address steps go to the owning Bridge. CallBridgeHost builds its
 * media half from the bridge's own media sessions, so both halves act on the same bridge. Neither
 * class keeps state beyond those two references, so each call reads or acts on the bridge as it
 * stands at that moment.
 */
#include "bridge/CallBridgeHost.h"

#include "bridge/Bridge.h"
#include "bridge/CallSession.h"
#include "bridge/MediaSessions.h"
#include "bridge/Rtp.h"

namespace zuvt
{
void CallMediaHost::updateSession(const Connection& mc, std::uint32_t addr, std::uint16_t rtpPort,
                                  std::uint16_t rtcpPort)
{
   media_.updateSession(mc, addr, rtpPort, rtcpPort);
}

void CallMediaHost::registerLocalEndRtp(const Connection& mc, const CallSession* call)
{
   // A null call is allowed; an empty view then takes the place of the Call-ID, and a non-null
   // call's view points into its callId for the length of this call.
   media_.registerLocalEndRtp(mc, call ? std::string_view(call->callId) : std::string_view());
}

void CallMediaHost::registerRemoteEndRtp(const Connection& mc, const CallSession& call,
                                         const std::string& destination)
{
   media_.registerRemoteEndRtp(mc, call.callId, destination);
}

void CallMediaHost::unregisterRtpSession(const Connection& mc) { media_.unregisterRtpSession(mc); }

void CallMediaHost::eraseProcessedLoopback(const Connection& mc) { media_.eraseProcessedLoopback(mc); }

MediaBefore CallMediaHost::saveMedia(const Connection& mc) { return media_.saveMedia(mc); }

void CallMediaHost::restoreMedia(const std::vector<MediaBefore>& saved, const std::vector<Connection>& current)
{
   media_.restoreMedia(saved, current);
}

std::string CallMediaHost::rtpAddressTo(const RtpMediumConnection& mc, const std::string& destination)
{
   return media_.rtpAddressTo(mc, destination);
}

std::uint16_t CallMediaHost::rtpPortOf(const RtpMediumConnection& mc) { return media_.rtpPortOf(mc); }

MediaCounts CallMediaHost::mediaCounts()
{
   // Filled by three separate calls on the media sessions, in the order MediaCounts declares its
   // fields: sessions, loopbacks, medias.
   return {media_.sessionCount(), media_.loopbackCount(), media_.mediaCount()};
}

// The media base binds to bridge.media() before bridge_ is set; both are references, so the bridge
// must outlive this host.
CallBridgeHost::CallBridgeHost(Bridge& bridge) : CallMediaHost(bridge.media()), bridge_(bridge) {}

void CallBridgeHost::sendToStack(const sip::SipMessage& message) { bridge_.sendToStack(message); }
bool CallBridgeHost::sendToTunnel(sip::SipMessage& message) { return bridge_.sendToTunnel(message); }
void CallBridgeHost::postAbandon(const std::string& tid) { bridge_.postAbandon(tid); }
void CallBridgeHost::addRecordRoute(sip::SipMessage& request) { bridge_.addRecordRoute(request); }
bool CallBridgeHost::tunnelConnected() const { return bridge_.connected(); }
// Read from the bridge's config on every call rather than kept here.
std::string CallBridgeHost::pbxSipIp() const { return bridge_.config().pbxSipIp; }
int CallBridgeHost::pbxSipPort() const { return bridge_.config().pbxSipPort; }
CallRegistry& CallBridgeHost::calls() { return bridge_.calls(); }
}
