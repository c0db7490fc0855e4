#pragma once
// The SIP stack: transports, the transaction layer, the queue of messages
// sent from any thread and the delayed application messages. One thread
// (the SIP thread) drives it with `process` and takes what it hands up with
// `receiveAny`; `send`, `post` and `setFallbackAddress` may be called from
// any thread.
//
// A message whose target is a host name waits, without holding up the
// others, until the stack's own resolver has the address (or gave up:
// then it goes the way of an unreachable target, a request getting a 503
// from the stack).
//
// Locks: inboxMutex_ guards inbox_ (messages and posts queued by `send` and
// `post`, and the sent messages handed back to their sending thread, which
// destroys them on its next `send`); fallbackMutex_ guards fallback_ and
// nameServers_. Each is held only to queue or take one item and no other
// lock is taken while it is held. Everything else belongs to the SIP thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "sip/Message.h"
#include "sip/Tuple.h"

namespace zuvt
{
class Dns;
}

namespace sip
{
class SipMessage;
class Transport;
class TransactionLayer;

class SipStack
{
 public:
   // Messages waiting for DNS answers at most; further ones to names not
   // yet resolved go as if the name did not resolve.
   static constexpr std::size_t kMaxHeldMessages = 4096;

   SipStack();
   ~SipStack();
   SipStack(const SipStack&) = delete;
   SipStack& operator=(const SipStack&) = delete;

   // Takes ownership of a bound transport; returns it for the caller's use.
   Transport* addTransport(std::unique_ptr<Transport> transport);
   // Creates and adds a transport on `port` ("" or "0.0.0.0": every local
   // address). Throws TransportException when the port cannot be bound.
   Transport* addTransport(TransportType type, int port, const std::string& interfaceAddr = {});
   // Stops using a transport and gives it back (null when unknown).
   std::unique_ptr<Transport> removeTransport(Transport* transport);

   // The address put into an empty Via sent-by on a transport bound to
   // every address (the main network interface address).
   void setFallbackAddress(std::string address);
   std::string fallbackAddress() const;
   // The name servers ("127.0.0.1:5353,...") of the stack's resolver, which
   // resolves host names in targets; the system's when never set. Takes
   // effect before the first name is looked up.
   void setNameServers(std::string servers);

   // Any thread: queues a copy and wakes the SIP thread.
   void send(const SipMessage& message);
   void send(std::unique_ptr<SipMessage> message);
   // Any thread: keeps a copy and hands it back through `receiveAny` once
   // the delay has passed. A message whose transaction id names a live
   // server transaction is about it alone: should the last transaction with
   // that id end first, the copy goes with it and never comes back.
   void post(const ApplicationMessage& message, unsigned delaySeconds);
   void postMs(const ApplicationMessage& message, std::uint64_t delayMs);

   // SIP thread: sends what was queued, runs the timers and waits on the
   // transports for at most `timeoutMs` (less when a timer is due sooner).
   void process(unsigned timeoutMs);
   // Any thread: ends the SIP thread's current wait in `process` at once.
   void wake();
   // SIP thread: the next message for the application, or null: a SIP
   // message, an application message whose delay has passed, or an
   // UnansweredRequest notice.
   std::unique_ptr<Message> receiveAny();
   // SIP thread: the application will not answer this server transaction.
   // Without a final response sent, the next retransmission of the request
   // is answered 500 and the transaction is forgotten; with one, nothing
   // changes.
   void abandonServerTransaction(const std::string& transactionId);
   // SIP thread, for a request that has no final response yet and whose
   // answer can no longer come (the application relayed it on a link that
   // is gone). reopen (non-INVITE only): the client's next retransmission
   // is passed up again as if new, for another try; false when no such
   // transaction waits. unansweredRequest (INVITE too): what answering it
   // needs (Vias, From, To, Call-ID, CSeq), for a client that sends no
   // further retransmission; null when none waits.
   bool reopenServerTransaction(const std::string& transactionId, const std::string& method);
   std::unique_ptr<SipMessage> unansweredRequest(const std::string& transactionId,
                                                 const std::string& method) const;

   std::string getHostname() const;

   // For tests and statistics (SIP thread).
   std::size_t serverTransactionCount() const;
   std::size_t clientTransactionCount() const;
   // Whether anything is timed: a transaction's timer or a posted message.
   bool hasTimers() const;

 private:
   struct Inbox;
   void drainWakePipe();
   void takeInbox();
   // Takes the message (true) to hold it while its target's name is looked
   // up; false, leaving it, when it can go at once.
   bool holdForAddress(std::unique_ptr<SipMessage>& message);
   void sendNow(std::unique_ptr<SipMessage> message);
   void releaseHeld(const std::string& host);
   std::optional<std::uint32_t> resolved(const std::string& host) const;

   std::unique_ptr<TransactionLayer> transactions_;
   std::vector<std::unique_ptr<Transport>> transports_;

   std::mutex inboxMutex_;
   std::unique_ptr<Inbox> inbox_;

   mutable std::mutex fallbackMutex_;
   std::string fallback_;
   std::string nameServers_;

   std::unique_ptr<zuvt::Dns> dns_;   // made when the first name shows up
   std::map<std::string, std::vector<std::unique_ptr<SipMessage>>> held_;   // by host, in sending order
   std::size_t heldCount_ = 0;

   platform::Fd wakeRead_;
   platform::Fd wakeWrite_;
   std::string hostname_;
};
}
