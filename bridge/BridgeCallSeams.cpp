// Where the call registry and the call sessions meet the SIP paths.
#include "bridge/Bridge.h"
#include "bridge/CallSession.h"

namespace zuvt
{
// All call handling behind the SIP paths is handed on: the registry members pass straight to
// calls_, and the four session checks and sessionEnded call the given CallSession. Their results
// come back unchanged. So the bridge holds no call state of its own here. Only localRequestFailed
// adds a step: it looks the call up by Call-ID, and a Call-ID with no session found is dropped
// without effect.
Bridge::SessionPtr Bridge::getCallSession(const sip::SipMessage& message)
{
   return calls_.getCallSession(message);
}

std::uint64_t Bridge::terminateAllCalls() { return calls_.terminateAllCalls(); }

void Bridge::terminateExpiredCalls() { calls_.terminateExpiredCalls(); }

void Bridge::printCalls() { calls_.printCalls(); }

bool Bridge::sessionLocalRequest(CallSession& session, sip::SipMessage& request)
{
   return session.processLocalRequest(request);
}

bool Bridge::sessionLocalResponse(CallSession& session, sip::SipMessage& response)
{
   return session.processLocalResponse(response);
}

bool Bridge::sessionTunnelRequest(CallSession& session, sip::SipMessage& request)
{
   return session.processTunnelRequest(request);
}

bool Bridge::sessionTunnelResponse(CallSession& session, sip::SipMessage& response)
{
   return session.processTunnelResponse(response);
}

bool Bridge::sessionEnded(const CallSession& session) { return session.hasEnded(); }

void Bridge::localRequestFailed(const std::string& callId, const std::string& tid,
                                std::string_view reason)
{
   if (SessionPtr session = calls_.findCallSession(callId))
      session->localRequestFailed(tid, reason);
}

void Bridge::retransmitPending(clock::Nanos now) { calls_.retransmitAll(now); }
}
