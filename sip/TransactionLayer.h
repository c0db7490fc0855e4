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
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
   // A message that names a live server transaction (its transaction id)
   // is about it alone: it goes when the last transaction with that id ends
   // before the message is due, instead of being kept for nothing.
   void post(std::unique_ptr<Message> message, Nanos due);
   // Finds the transactions by their id, so that its cost does not grow
   // with the number of live transactions.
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
   using TransactionMap = std::unordered_map<std::string, std::unique_ptr<Transaction>>;
   // Timers: a binary heap by due time with one slot per transaction that
   // has one running, each transaction knowing its slot; so a pass looks at
   // due transactions only, a timer that moves is moved in place, and an
   // ended transaction takes its slot along. A map node per entry would
   // cost an allocation each time a timer moves, several times per call.
   struct TimerSlot
   {
      Nanos due;
      Transaction* transaction;
   };
   void schedule(Transaction& t);
   void unschedule(Transaction& t);
   void place(std::size_t slot, TimerSlot entry);
   // siftDown returns the slot where the entry came to rest.
   std::size_t siftDown(std::size_t slot);
   void siftUp(std::size_t slot);
   void addServer(std::unique_ptr<Transaction> t);
   // Everything that belonged to the transaction goes with it: its timer,
   // its place in the id index, and the posts about its id once no other
   // transaction has that id.
   void erase(TransactionMap& map, TransactionMap::iterator it);
   void dropPostsAbout(const std::string& transactionId);
   // True when the transaction ends.
   bool serverTimers(Transaction& t, Nanos now);
   bool clientTimers(Transaction& t, Nanos now);

   struct Posted
   {
      std::unique_ptr<Message> message;
      std::string about;   // the server transactions' id, or empty
   };
   using PostedMap = std::multimap<Nanos, Posted>;

   Environment env_;
   TransactionMap server_;   // by id and method
   TransactionMap client_;
   // Server transactions by id alone (an INVITE and its CANCEL share one);
   // the views point into each transaction's own id.
   std::unordered_multimap<std::string_view, Transaction*> serverById_;
   std::vector<TimerSlot> timers_;
   PostedMap posted_;
   // Posts bound to server transactions, by that id; the views point into
   // each post's own `about`.
   std::unordered_multimap<std::string_view, PostedMap::iterator> postedAbout_;
   std::deque<std::unique_ptr<Message>> toApplication_;
};
}
