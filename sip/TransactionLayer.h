#pragma once
// Server and client transactions (RFC 3261 section 17), target selection
// and the queue of messages for the application. Internal to sip/; driven
// by SipStack on the SIP thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/Clock.h"
#include "sip/Message.h"
#include "sip/Tuple.h"

namespace sip
{
class SipMessage;
class Transport;

class TransactionLayer
{
 public:
   using Nanos = zuvt::clock::Nanos;

   static constexpr Nanos kT1 = 500 * zuvt::clock::kNanosPerMs;
   static constexpr Nanos kT2 = 4000 * zuvt::clock::kNanosPerMs;
   static constexpr Nanos kT4 = 5000 * zuvt::clock::kNanosPerMs;
   static constexpr Nanos kTrying = 200 * zuvt::clock::kNanosPerMs;
   // An INVITE client transaction that got a provisional response but no
   // final one gives up after this long.
   static constexpr Nanos kTimerC = 180 * zuvt::clock::kNanosPerSecond;
   // An INVITE server transaction that the application never answers is
   // forgotten after this long, so that unanswered requests cannot pile up.
   static constexpr Nanos kUnansweredLifetime = 360 * zuvt::clock::kNanosPerSecond;
   // One that is not an INVITE only while its sender may still retransmit
   // it: its sender gives up after 64*T1, and a late answer goes out
   // statelessly all the same.
   static constexpr Nanos kUnansweredNonInviteLifetime = 64 * kT1;

   struct Environment
   {
      std::function<const std::vector<std::unique_ptr<Transport>>&()> transports;
      std::function<std::string()> fallbackAddress;
      std::function<std::optional<std::uint32_t>(const std::string&)> resolve;
   };

   explicit TransactionLayer(Environment env);
   ~TransactionLayer();

   // A message the transport parsed.
   void onWire(std::unique_ptr<SipMessage> message, Transport* from);
   // A message the application sends.
   void onSend(std::unique_ptr<SipMessage> message);
   // A response the application sends; the caller keeps its object.
   void sendResponse(const SipMessage& response);
   void post(std::unique_ptr<Message> message, Nanos due);
   void abandon(const std::string& transactionId);
   // A server transaction without a final response. reopen (non-INVITE
   // only): the next retransmission goes up as if new (false when none
   // waits). unanswered (INVITE too): a copy of what answering it needs
   // (null when none waits).
   bool reopen(const std::string& transactionId, const std::string& method);
   std::unique_ptr<SipMessage> unanswered(const std::string& transactionId,
                                          const std::string& method) const;
   // Transactions using this transport end.
   void forget(Transport* transport);

   void runTimers(Nanos now);
   // Time until the next timer (0 when one is due or a message waits for
   // the application); nullopt when nothing is timed.
   std::optional<Nanos> untilNext(Nanos now) const;

   // The host name (not an address) that sending this message needs
   // resolved; empty when it needs none.
   static std::string nameToResolve(const SipMessage& message);

   std::unique_ptr<Message> receive();
   bool hasReceived() const { return !toApplication_.empty(); }

   std::size_t serverCount() const { return server_.size(); }
   std::size_t clientCount() const { return client_.size(); }

 private:
   struct Transaction;
   struct Target
   {
      Transport* transport = nullptr;
      Tuple tuple;
   };

   void onRequestFromWire(std::unique_ptr<SipMessage> request, Transport* from);
   void onResponseFromWire(std::unique_ptr<SipMessage> response);
   void sendRequest(std::unique_ptr<SipMessage> request);
   // True when the response ended the transaction (the caller erases it).
   bool respondThrough(Transaction& t, const SipMessage& response, Nanos now);
   // After the application's final response: what only the stack's own
   // answers needed goes.
   void forgetAnsweredRequest(Transaction& t);
   void sendAck(Transaction& t, const SipMessage& response);
   void timeOut(Transaction& t, int code);
   Transaction* unansweredServer(const std::string& transactionId, const std::string& method) const;

   std::optional<Target> requestTarget(const SipMessage& request);
   std::optional<Target> responseTarget(const SipMessage& response);
   Transport* transportFor(TransportType type) const;
   bool transmit(const Target& target, const std::string& wire);
   void fillVia(SipMessage& request, const Transport& transport) const;
   void up(std::unique_ptr<Message> message) { toApplication_.push_back(std::move(message)); }
   // Timers: a heap of (due, transaction) entries, so that a pass looks at
   // due transactions only, not at every live one.
   struct TimerEntry
   {
      Nanos due;
      bool server;
      std::string key;
      bool operator>(const TimerEntry& other) const { return due > other.due; }
   };
   void schedule(const Transaction& t);
   // True when the transaction ends.
   bool serverTimers(Transaction& t, Nanos now);
   bool clientTimers(Transaction& t, Nanos now);

   Environment env_;
   std::unordered_map<std::string, std::unique_ptr<Transaction>> server_;
   std::unordered_map<std::string, std::unique_ptr<Transaction>> client_;
   std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
   std::multimap<Nanos, std::unique_ptr<Message>> posted_;
   std::deque<std::unique_ptr<Message>> toApplication_;
};
}
