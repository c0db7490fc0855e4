#pragma once
// The ACKs of refused INVITEs, which the bridge's LAN stack keeps to itself.
//
// A final response of 300 or above is acknowledged hop by hop, and on the
// LAN the bridge's stack is that hop: it takes the phone's ACK of a refusal
// from the PBX, and it sends the phone its own ACK when the phone refuses
// the PBX. So the PBX would never get an ACK for its refusals, and would get
// one too many (relayed to the phone) for the phone's. This keeps, per
// INVITE transaction:
//  - each phone INVITE handed to the tunnel, until the PBX's final response:
//    the text of its ACK but for the To, which only the refusal brings; after
//    a refusal, the whole ACK text, so that a repetition of the refusal gets
//    the same ACK again;
//  - each refusal of a PBX INVITE that the phone sent (and the stack
//    acknowledged), so that the PBX's ACK of it goes no further.
// Entries end with the INVITE's answer or after a lifetime, whichever comes
// first; what has ended is treated as unknown. Each map is indexed by
// expiry, so that ending entries costs what ends, not what is kept (every
// ringing call). An ACK is parsed only when a refusal asks for it: most
// INVITEs are answered, and a ringing call holds its text alone.
//
// An entry is made before its message goes into the tunnel: the PBX may
// answer at once, and its answer is handled on the main thread, which may
// get to it before the SIP thread comes back from the hand-off.
//
// Lock: mutex_ guards both maps; innermost, nothing is sent while it is held.
// Called on the SIP thread (what goes into the tunnel) and the main thread
// (what comes out of it).
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "runtime/Clock.h"

namespace sip
{
class SipMessage;
}

namespace zuvt
{
class RefusalAcks
{
 public:
   // Notes a message the bridge is about to hand to the tunnel: a phone's
   // INVITE, or the phone's refusal of a PBX INVITE. True when it made an
   // entry, which `unsent` takes back if the hand-off fails; an INVITE that
   // has one already (sent again after a lost connection) keeps it.
   bool sending(const sip::SipMessage& message, clock::Nanos now);
   // The hand-off of a message whose `sending` made an entry failed.
   void unsent(const sip::SipMessage& message);

   struct Verdict
   {
      // False: the message has been dealt with here and goes no further.
      bool relay = true;
      // To be sent into the tunnel: the PBX's ACK of its refusal.
      std::unique_ptr<sip::SipMessage> ack;
   };
   // A message from the tunnel, its top Via as the phone side sees it (a
   // response without the PBX's own, a request with the bridge's on top).
   Verdict fromTunnel(const sip::SipMessage& message, clock::Nanos now);

   std::size_t size() const;

 private:
   struct Sent
   {
      // The ACK as encoded for the tunnel. Before the PBX's answer its To
      // is missing, and goes in at toAt; after a refusal it is whole and no
      // longer changed.
      std::string ack;
      std::size_t toAt = 0;
      bool refused = false;
      clock::Nanos expires = clock::kNever;   // kNever: not in the index yet
   };
   // A map's entries by expiry; the key points at the map's own.
   using Expiry = std::pair<clock::Nanos, const std::string*>;
   struct ByExpiry
   {
      bool operator()(const Expiry& a, const Expiry& b) const;
   };
   using Expiries = std::set<Expiry, ByExpiry>;

   void sweep(clock::Nanos now);
   // The entry keyed `tid` whose expiry is `expires` now ends at `to`.
   static void expireAt(Expiries& index, const std::string& tid, clock::Nanos& expires, clock::Nanos to);

   mutable std::mutex mutex_;
   std::map<std::string, Sent> phoneInvites_;         // by transaction id
   std::map<std::string, clock::Nanos> phoneRefusals_;   // transaction id -> expiry
   Expiries inviteExpiries_;
   Expiries refusalExpiries_;
};
}
