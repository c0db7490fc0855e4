#pragma once
// The SIP stack: transports, the transaction layer, the queue of messages
// sent from any thread and the delayed application messages. One thread
// (the SIP thread) drives it with `process` and takes what it hands up with
// `receiveAny`; `send`, `post` and `setFallbackAddress` may be called from
// any thread.
//
// Locks: inboxMutex_ guards inbox_ (messages and posts queued by `send` and
// `post`, and the sent messages handed back to their sending thread, which
// destroys them on its next `send`); fallbackMutex_ guards fallback_. Each is held only to queue or
// take one item and no other lock is taken while it is held; fallbackMutex_
// also guards resolver_ (copied out before it is called). Everything else
// belongs to the SIP thread.
#include <cstdint>
#include <functional>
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
   // Resolves a host name to an IPv4 address in network byte order.
   using Resolver = std::function<std::optional<std::uint32_t>(const std::string& host)>;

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
   // Host names in targets are resolved through this; without one, through
   // a blocking resolver of the stack's own (on the SIP thread).
   void setResolver(Resolver resolver);

   // Any thread: queues a copy and wakes the SIP thread.
   void send(const SipMessage& message);
   void send(std::unique_ptr<SipMessage> message);
   // Any thread: keeps a copy and hands it back through `receiveAny` once
   // the delay has passed.
   void post(const ApplicationMessage& message, unsigned delaySeconds);
   void postMs(const ApplicationMessage& message, std::uint64_t delayMs);

   // SIP thread: sends what was queued, runs the timers and waits on the
   // transports for at most `timeoutMs` (less when a timer is due sooner).
   void process(unsigned timeoutMs);
   // SIP thread: the next message for the application, or null.
   std::unique_ptr<Message> receiveAny();
   // SIP thread: the application will not answer this server transaction.
   // Without a final response sent, the next retransmission of the request
   // is answered 500 and the transaction is forgotten; with one, nothing
   // changes.
   void abandonServerTransaction(const std::string& transactionId);

   std::string getHostname() const;

   // For tests and statistics (SIP thread).
   std::size_t serverTransactionCount() const;
   std::size_t clientTransactionCount() const;

 private:
   struct Inbox;
   void wake();
   void drainWakePipe();
   void takeInbox();
   std::optional<std::uint32_t> resolve(const std::string& host) const;

   std::unique_ptr<TransactionLayer> transactions_;
   std::vector<std::unique_ptr<Transport>> transports_;

   std::mutex inboxMutex_;
   std::unique_ptr<Inbox> inbox_;

   mutable std::mutex fallbackMutex_;
   std::string fallback_;
   Resolver resolver_;
   mutable std::unique_ptr<zuvt::Dns> dns_;   // SIP thread only

   platform::Fd wakeRead_;
   platform::Fd wakeWrite_;
   std::string hostname_;
};
}
