#pragma once
// Log categories of the SIP layer. They are library categories: the `Resip`
// configuration key sets all of them at once.
#include "runtime/Log.h"

namespace sip::log
{
extern zuvt::log::Category transport;     // "RESIP:TRANSPORT"
extern zuvt::log::Category transaction;   // "RESIP:TRANSACTION"
extern zuvt::log::Category sdp;           // "RESIP:SDP"
extern zuvt::log::Category stack;         // "RESIP"

// Routes libosip2's own trace into the "RESIP" category. Idempotent; the
// stack calls it when it is created.
void routeLibraryTrace();
}
