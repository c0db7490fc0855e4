#pragma once
// The phones' requests other than a first INVITE and ACK that the bridge relayed to
// the PBX, each with the tunnel connection it went out on, kept for as long
// as the phone waits for an answer. A connection that dies silently takes
// their answers with it, and the LAN stack's server transactions would
// absorb every retransmission: the bridge asks for the relays of a lost
// connection and gives each a way out.
//
// Threads: noteLoss on any thread (the tunnel's failure path, under the
// tunnel's lock: it only counts); everything else on the SIP thread, which
// alone relays the phones' requests. No lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "runtime/Clock.h"

namespace sip
{
class SipMessage;
}

namespace zuvt
{
class RelayedRequests
{
 public:
   // A client gives a request up 64*T1 after sending it (RFC 3261 Timer F);
   // after that neither another try nor an answer of ours helps it.
   static constexpr clock::Nanos kClientWait = 32 * clock::kNanosPerSecond;

   struct Relay
   {
      std::string transactionId;
      std::string method;
      std::string callId;
      // Came over TCP: the phone sends no retransmission.
      bool reliable = false;
   };

   // The connection a request handed to the tunnel now goes out on. Read
   // before the hand-off: a loss in between then counts the request as
   // lost, and at worst it is tried once more, never left hanging.
   std::uint64_t connection() const { return losses_.load(); }
   // Any thread: the current connection is lost.
   void noteLoss() { losses_.fetch_add(1); }
   // True when a loss was noted since the last takeLost.
   bool lossPending() const { return losses_.load() != settled_; }

   // Whatever was handed to the tunnel on `connection`: kept when it is a
   // request that waits for an answer (not a response, an ACK or a call's
   // first INVITE).
   void relayed(const sip::SipMessage& request, std::uint64_t connection, clock::Nanos now);
   // The relays whose connection has been lost since, the phone still
   // waiting; each is handed out once. Relays the phone no longer waits
   // for are forgotten.
   std::vector<Relay> takeLost(clock::Nanos now);

   std::size_t size() const { return relays_.size(); }

 private:
   struct Entry
   {
      Relay relay;
      std::uint64_t connection;
      clock::Nanos at;
   };
   void forgetOlderThan(clock::Nanos now);

   std::atomic<std::uint64_t> losses_{0};
   std::uint64_t settled_ = 0;
   std::deque<Entry> relays_;   // in relay order, so connections rise too
};
}
