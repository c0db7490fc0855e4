// Where the call registry and the call sessions meet the SIP paths. Until
// they are wired in, no message finds a call: every SIP message relays
// without one, and there is nothing to end, sweep or repeat. Each function
// below is replaced by the registry's or the session's operation of the same
// purpose.
#include "bridge/Bridge.h"

namespace zuvt
{
Bridge::SessionPtr Bridge::getCallSession(const sip::SipMessage&)
{
   return nullptr;
}

std::uint64_t Bridge::terminateAllCalls()
{
   return 0;
}

void Bridge::terminateExpiredCalls() {}

void Bridge::printCalls() {}

bool Bridge::sessionLocalRequest(CallSession&, sip::SipMessage&)
{
   return true;
}

bool Bridge::sessionLocalResponse(CallSession&, sip::SipMessage&)
{
   return true;
}

bool Bridge::sessionTunnelRequest(CallSession&, sip::SipMessage&)
{
   return true;
}

bool Bridge::sessionTunnelResponse(CallSession&, sip::SipMessage&)
{
   return true;
}

void Bridge::endFailedInvite(CallSession&) {}

void Bridge::dropQueuedCall(CallSession&) {}

void Bridge::retransmitPending(clock::Nanos) {}
}
