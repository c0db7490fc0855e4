#pragma once
// The calls a bridge relays, keyed by Call-ID, with the calls whose tunnel
// leg must be dropped once the tunnel is back, the stop-time and hourly
// terminations, and the call lists the log shows.
//
// Locks:
//  - callsLock_ (the bridge's calls lock, recursive; lent by the bridge, which
//    also guards its loopback map with it) guards calls_, due_ (with each
//    session's tickDue) and unanswered_, which counts the sessions of calls_
//    that phones' INVITEs made and the PBX has not answered yet. It may be
//    taken inside a session's own lock; while it is held no session lock and
//    no media lock is taken. Operations that end calls copy what they need
//    and release it first; printCallStats runs after it is released.
//  - dropMutex_ guards dropLater_ only; innermost, held for one append or
//    one swap.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/UnansweredCalls.h"
#include "runtime/Clock.h"

namespace sip
{
class SipMessage;
}

namespace zuvt
{
class CallHost;
class CallSession;

class CallRegistry
{
 public:
   using SessionPtr = std::shared_ptr<CallSession>;

   CallRegistry(CallHost& host, std::recursive_mutex& callsLock);
   ~CallRegistry();
   CallRegistry(const CallRegistry&) = delete;
   CallRegistry& operator=(const CallRegistry&) = delete;

   // Only a request whose method is INVITE or UPDATE creates a session. A
   // phone's INVITE counts as unanswered until phoneCallAnswered.
   SessionPtr createCallSession(const sip::SipMessage& message);
   SessionPtr getCallSession(const sip::SipMessage& message);
   SessionPtr findCallSession(const std::string& callId);
   // Erases the entry under the session's Call-ID, whatever session it holds.
   void removeCall(const CallSession& session);

   // Whether a phone at `source` (IPv4, network byte order) may make one
   // more call that waits for the PBX's answer.
   UnansweredCalls::Room roomForPhoneCall(std::uint32_t source) const;
   // The PBX's final response to the INVITE that made `session` is on its
   // way to the phone.
   void phoneCallAnswered(const CallSession& session);
   std::size_t unansweredCount() const;
   UnansweredCalls::Limits unansweredLimits() const;
   void setUnansweredLimits(UnansweredCalls::Limits limits);

   void dropLater(SessionPtr session);
   // Ends the tunnel leg and then the LAN leg of every call queued by
   // dropLater, in the order queued, and empties the list. The bridge calls
   // it once the tunnel is connected and ready again.
   void dropPending();
   std::size_t dropLaterCount() const;
   // After the tunnel was lost: a phone's call whose INVITE went out on the
   // lost connection and has had no response from the PBX can never be
   // answered. Each such call is ended as at stop with the tunnel down: the
   // phone gets its 480 now, the PBX its CANCEL once the tunnel is back.
   // Calls the PBX has answered in any way are kept.
   void endUnansweredCalls();

   // Terminates every call but CSTA sessions; returns how many sessions the
   // map held, CSTA sessions included.
   std::uint64_t terminateAllCalls();
   // At most once an hour: terminates calls past their age limit.
   void terminateExpiredCalls() { terminateExpiredCalls(clock::wallSeconds()); }
   void terminateExpiredCalls(std::int64_t nowSeconds);
   // The SIP thread's 200 OK repetition step, under the calls lock, over
   // the calls whose repetition or ACK watch is due, in the map's order;
   // then, with the lock released, ends each call whose INVITE's 2xx was
   // never acknowledged with a BYE on both legs. Returns how many calls it
   // ticked.
   std::size_t retransmitAll(clock::Nanos now);
   // The session's repetition or ACK watch has changed: it is ticked next
   // at CallSession::nextTick, or no more. A session not in the map is not
   // ticked.
   void scheduleTick(CallSession& session);

   void printCalls();
   void printCallStats();

   std::size_t size() const;

   static constexpr std::int64_t kSweepInterval = 3600;
   static constexpr std::int64_t kCallMaxAge = 86400;
   static constexpr std::int64_t kPostponedCancelMaxAge = 300;

 private:
   // Every session of the map, in map order, taken under the calls lock so
   // that they can be ended after it is released.
   std::vector<SessionPtr> snapshot();

   CallHost& host_;
   std::recursive_mutex& callsLock_;
   std::map<std::string, SessionPtr> calls_;   // ordered byte-wise
   UnansweredCalls unanswered_;

   mutable std::mutex dropMutex_;
   std::list<SessionPtr> dropLater_;

   // Losses handled by endUnansweredCalls, so that each counts its own lines
   // (main thread only).
   std::uint64_t losses_ = 0;
   std::int64_t lastExpirySweep_;   // SIP thread only
   // Under the calls lock: the session is ticked next at `at`, or no more
   // (kNever).
   void placeTick(const SessionPtr& session, clock::Nanos at);

   // The sessions of calls_ whose 200 OK repetition or ACK watch has a due
   // time, by that time (calls lock). Each session's place is its tickDue.
   using DueKey = std::pair<clock::Nanos, const CallSession*>;
   struct DueOrder
   {
      bool operator()(const DueKey& a, const DueKey& b) const;
   };
   std::map<DueKey, SessionPtr, DueOrder> due_;
};
}
