// The bridge's media: its LAN socket pairs, the two media threads, the
// batches from the tunnel and the loopback messages, all carried out by its
// media sessions.
#include "bridge/Bridge.h"
#include "bridge/BridgeHost.h"
#include "runtime/Log.h"

namespace zuvt
{
void Bridge::openMediaSockets()
{
   // The RTP thread sends with the media lock held; the tunnel exists from
   // startTunnel until stop, which joins the media threads first.
   media_.setBatchSender([this](std::string& batch) { return tunnel_ && tunnel_->send_rtp(batch); });
   media_.openSockets(config_.firstRtpPort, config_.numRtpPorts, config_.rtpAddr);
}

void Bridge::RtpThreadProc()
{
   media_.rtpThreadProc([this] { return host_.stopping(); });
}

void Bridge::RtcpThreadProc()
{
   media_.rtcpThreadProc([this] { return host_.stopping(); });
}

void Bridge::stopRTP() { media_.closeSockets(); }

bool Bridge::hasMediaSessions() { return media_.hasSessions(); }

void Bridge::processTunnelRtp(std::string& message) { media_.processTunnelRtp(message); }

void Bridge::processLoopback(const std::string& message) { media_.processLoopback(message); }

void Bridge::processForwardLoopback(const std::string& message) { media_.processForwardLoopback(message); }
}
