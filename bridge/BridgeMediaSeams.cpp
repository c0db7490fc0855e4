// Where the LAN media sockets, the media threads and the media batches meet
// the bridge. Until they are wired in, the bridge opens no media socket, its
// media threads end at once and media from the tunnel is dropped. Each
// function below is replaced by the media code's operation of the same
// purpose.
#include "bridge/Bridge.h"
#include "runtime/Log.h"

namespace zuvt
{
void Bridge::openMediaSockets() {}

void Bridge::RtpThreadProc() {}

void Bridge::RtcpThreadProc() {}

void Bridge::stopRTP() {}

bool Bridge::hasMediaSessions()
{
   return false;
}

void Bridge::processTunnelRtp(std::string& message)
{
   SBC_LOG(7) << "Media batch of " << message.size() << " bytes dropped: no media sockets";
}

void Bridge::processLoopback(const std::string&) {}

void Bridge::processForwardLoopback(const std::string&) {}
}
