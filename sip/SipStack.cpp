/*
 * Runs the SIP side of the program: it owns the transports and the transaction layer, routes each
 * transport's incoming messages into that layer, and waits on every socket once per `process`
 * call. Other threads never touch the transaction layer. Their messages and delayed posts go into
 * a mutex-guarded inbox, and a byte written to a non-blocking pipe wakes the poll. The SIP thread
 * swaps the inbox out in `takeInbox`, both before and after each wait. A message whose target
 * names a host with no cached address is parked under that host until the resolver, created on
 * first need, answers. Responses sent from other threads are returned through `spent` so that
 * their sender destroys them.
 */
#include "sip/SipStack.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <thread>

#include "runtime/Dns.h"
#include "runtime/Tools.h"
#include "sip/DnsUtil.h"
#include "sip/Exception.h"
#include "sip/PollSet.h"
#include "sip/SipLog.h"
#include "sip/SipMessage.h"
#include "sip/TcpTransport.h"
#include "sip/TransactionLayer.h"
#include "sip/UdpTransport.h"

namespace sip
{
// Inbox is touched only under inboxMutex_. `takeInbox` swaps out `sends` and `posts` whole, and
// each sending thread takes back its own entries from `spent` in `send`.
struct SipStack::Inbox
{
   struct Queued
   {
      std::unique_ptr<SipMessage> message;
      // The id of the thread that called `send`. `takeInbox` compares it with the SIP thread's id,
      // so a response the SIP thread queued itself is destroyed there and not parked in `spent`.
      std::thread::id from;
   };
   std::vector<Queued> sends;
   // Each post carries an absolute steady-clock due time, fixed in `postMs`, so time spent waiting
   // in the inbox does not lengthen the delay.
   std::vector<std::pair<zuvt::clock::Nanos, std::unique_ptr<Message>>> posts;
   // Messages another thread sent, done with, waiting for that thread's
   // next send to destroy them. A message is hundreds of small blocks of
   // its sender's heap arena; freeing them on the SIP thread took that
   // arena's lock block by block against the sender, which is allocating
   // in it all the time under a burst.
   std::vector<Queued> spent;
};

// The transaction layer reaches the stack only through these callbacks. It therefore sees
// transports added later, the current fallback address and the resolver cache without registering
// again.
SipStack::SipStack() : inbox_(std::make_unique<Inbox>())
{
   log::routeLibraryTrace();
   TransactionLayer::Environment env;
   env.transports = [this]() -> const std::vector<std::unique_ptr<Transport>>& { return transports_; };
   env.fallbackAddress = [this] { return fallbackAddress(); };
   // Names were looked up before the message reached the transactions.
   env.resolve = [this](const std::string& host) { return resolved(host); };
   transactions_ = std::make_unique<TransactionLayer>(std::move(env));

   // This is the self-wake pipe: `wake` writes one byte to it, and `process` polls its read end
   // together with the sockets.
   int fds[2];
   if (::pipe(fds) != 0)
      throw BaseException("Cannot create the SIP stack's wake-up pipe: " + Transport::error(errno));
   wakeRead_.reset(fds[0]);
   wakeWrite_.reset(fds[1]);
   // Both ends are non-blocking. A full pipe then cannot stall a sending thread in `wake`, and
   // `drainWakePipe` stops as soon as the pipe is empty.
   for (int fd : fds)
   {
      platform::setNonBlocking(fd);
      platform::setCloseOnExec(fd);
   }
   hostname_ = DnsUtil::getLocalHostName();
}

SipStack::~SipStack() = default;

// The sink captures the raw pointer, so every incoming message reaches the transaction layer
// tagged with the transport it arrived on. The stack keeps the owning pointer.
Transport* SipStack::addTransport(std::unique_ptr<Transport> transport)
{
   Transport* raw = transport.get();
   raw->setSink([this, raw](std::unique_ptr<SipMessage> message) {
      transactions_->onWire(std::move(message), raw);
   });
   transports_.push_back(std::move(transport));
   return raw;
}

Transport* SipStack::addTransport(TransportType type, int port, const std::string& interfaceAddr)
{
   std::string where = interfaceAddr.empty() ? std::string("0.0.0.0") : interfaceAddr;
   if (type == TransportType::Udp)
      return addTransport(std::make_unique<UdpTransport>(port, where));
   if (type == TransportType::Tcp)
      return addTransport(std::make_unique<TcpTransport>(port, where));
   throw TransportException("Unsupported transport type");
}

// The transaction layer forgets the transport before the transport leaves the list. The sink is
// cleared because its lambda captures `this`, and the returned transport must not call back into
// the stack. An unknown pointer changes nothing and returns null.
std::unique_ptr<Transport> SipStack::removeTransport(Transport* transport)
{
   for (auto it = transports_.begin(); it != transports_.end(); ++it)
      if (it->get() == transport)
      {
         transactions_->forget(transport);
         auto out = std::move(*it);
         transports_.erase(it);
         out->setSink(nullptr);
         return out;
      }
   return nullptr;
}

void SipStack::setFallbackAddress(std::string address)
{
   std::lock_guard<std::mutex> lock(fallbackMutex_);
   fallback_ = std::move(address);
}

std::string SipStack::fallbackAddress() const
{
   std::lock_guard<std::mutex> lock(fallbackMutex_);
   return fallback_;
}

// nameServers_ is read only once, in `holdForAddress`, when the resolver is first created. A call
// made after that does not change the resolver that already exists.
void SipStack::setNameServers(std::string servers)
{
   std::lock_guard<std::mutex> lock(fallbackMutex_);
   nameServers_ = std::move(servers);
}

// Reads only the resolver's cache and never starts a lookup. It returns the first cached address,
// or nullopt while no resolver exists yet.
std::optional<std::uint32_t> SipStack::resolved(const std::string& host) const
{
   const std::vector<std::uint32_t>* addresses = dns_ ? dns_->cachedA(host) : nullptr;
   if (addresses == nullptr || addresses->empty())
      return std::nullopt;
   return addresses->front();
}

// Returns false, leaving the message with the caller, in three cases: no name needs resolving, the
// name is already cached, or kMaxHeldMessages messages are already held. In the last case the
// message goes on without an address.
bool SipStack::holdForAddress(std::unique_ptr<SipMessage>& message)
{
   std::string host = TransactionLayer::nameToResolve(*message);
   if (host.empty() || resolved(host))
      return false;
   if (heldCount_ >= kMaxHeldMessages)
   {
      LOG_CAT(zuvt::log::kWarning, log::stack)
         << heldCount_ << " messages wait for DNS answers; not waiting for " << PrintableText(host) << ": "
         << message->brief();
      return false;
   }
   LOG_CAT(zuvt::log::kDebug, log::stack)
      << "Waiting for the address of " << PrintableText(host) << " to send " << message->brief();
   // Later messages to the same name queue behind the first, so that their
   // order (an INVITE, then its CANCEL) is kept.
   auto& queue = held_[host];
   queue.push_back(std::move(message));
   ++heldCount_;
   // Only the first message held for a host starts a lookup. For example, an INVITE and then a
   // CANCEL to the same unresolved name cause one query and go out together, in order, when it
   // answers.
   if (queue.size() > 1)
      return true;
   if (!dns_)
   {
      std::string servers;
      {
         std::lock_guard<std::mutex> lock(fallbackMutex_);
         servers = nameServers_;
      }
      dns_ = std::make_unique<zuvt::Dns>(servers);
   }
   // The callback ignores both the outcome and the addresses. `releaseHeld` sends the messages
   // either way, and the transaction layer then asks `resolved` again. `host` is captured by value
   // because the callback outlives this call.
   dns_->lookupA(host, [this, host](bool, const std::vector<std::uint32_t>&) { releaseHeld(host); });
   return true;
}

// The batch is moved out and its map entry erased before anything is sent. heldCount_ drops by the
// batch size, and the messages go in the order in which they were held.
void SipStack::releaseHeld(const std::string& host)
{
   auto it = held_.find(host);
   if (it == held_.end())
      return;
   auto messages = std::move(it->second);
   held_.erase(it);
   heldCount_ -= messages.size();
   for (auto& message : messages)
      sendNow(std::move(message));
}

// Exceptions from the transaction layer are logged and swallowed, so a message that fails does not
// stop the rest of a batch or the `process` loop.
void SipStack::sendNow(std::unique_ptr<SipMessage> message)
{
   try
   {
      transactions_->onSend(std::move(message));
   }
   catch (const std::exception& e)
   {
      LOG_CAT(zuvt::log::kErr, log::stack) << "Message not sent: " << e.what();
   }
}

void SipStack::send(const SipMessage& message) { send(std::make_unique<SipMessage>(message)); }

// Besides queueing, this collects under the lock the messages in `spent` that this same thread
// sent earlier. They are destroyed when `mine` goes out of scope, after the lock is released and
// on this thread.
void SipStack::send(std::unique_ptr<SipMessage> message)
{
   const auto self = std::this_thread::get_id();
   std::vector<Inbox::Queued> mine;
   bool first;
   {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      // `sends` and `posts` share this emptiness test. A post queued just before therefore also
      // suppresses this wake-up, because the SIP thread will take both in one pass.
      first = inbox_->sends.empty() && inbox_->posts.empty();
      inbox_->sends.push_back(Inbox::Queued{std::move(message), self});
      auto& spent = inbox_->spent;
      // The partition puts other threads' entries first, so the range from `others` to the end
      // holds exactly this thread's entries.
      auto others = std::partition(spent.begin(), spent.end(),
                                   [&](const Inbox::Queued& q) { return q.from != self; });
      std::move(others, spent.end(), std::back_inserter(mine));
      spent.erase(others, spent.end());
   }
   // Only the message that finds the inbox empty wakes the SIP thread: the
   // ones behind it are taken in the same pass, and a burst from the main
   // thread costs one write, not one per message.
   if (first)
      wake();
}

void SipStack::post(const ApplicationMessage& message, unsigned delaySeconds)
{
   // Widening to 64 bits before multiplying keeps a large delay from wrapping. For example,
   // 5,000,000 s gives 5,000,000,000 ms, which does not fit in 32 bits.
   postMs(message, std::uint64_t{delaySeconds} * 1000);
}

void SipStack::postMs(const ApplicationMessage& message, std::uint64_t delayMs)
{
   // The due time is taken now, on the calling thread. The message is cloned, so the caller keeps
   // its own copy.
   auto due = zuvt::clock::steadyNow() + static_cast<zuvt::clock::Nanos>(delayMs) * zuvt::clock::kNanosPerMs;
   bool first;
   {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      first = inbox_->sends.empty() && inbox_->posts.empty();
      inbox_->posts.emplace_back(due, message.clone());
   }
   if (first)
      wake();
}

void SipStack::wake()
{
   char c = 1;
   // A full pipe already holds a wake-up; nothing is lost.
   [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &c, 1);
}

// Reads until the pipe is empty, so bytes left from a burst of wake-ups do not make the next poll
// return at once.
void SipStack::drainWakePipe()
{
   char buffer[256];
   while (::read(wakeRead_.get(), buffer, sizeof buffer) > 0)
   {
   }
}

// The lock is held only for the two swaps. All transaction work happens unlocked, so `send` and
// `post` are never blocked behind it. The `spent` member of `taken` stays unused.
void SipStack::takeInbox()
{
   Inbox taken;
   {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      std::swap(taken.sends, inbox_->sends);
      std::swap(taken.posts, inbox_->posts);
   }
   // Posts are handed over before sends, each with the due time computed in `postMs`.
   for (auto& [due, message] : taken.posts)
      transactions_->post(std::move(message), due);
   const auto self = std::this_thread::get_id();
   std::vector<Inbox::Queued> spent;
   for (auto& queued : taken.sends)
   {
      // A message waiting for its target's address stays with the stack, and
      // a client transaction keeps its request; a response sent at once goes
      // back to its sending thread to be destroyed there.
      if (holdForAddress(queued.message))
         continue;
      // A request moves into `sendNow`, giving up ownership. A response is passed by reference, so
      // `queued.message` still owns it afterwards.
      if (queued.message->isRequest())
      {
         sendNow(std::move(queued.message));
         continue;
      }
      try
      {
         transactions_->sendResponse(*queued.message);
      }
      catch (const std::exception& e)
      {
         LOG_CAT(zuvt::log::kErr, log::stack) << "Message not sent: " << e.what();
      }
      // A response queued by the SIP thread itself is destroyed when `taken` goes out of scope.
      // Responses from other threads are handed back.
      if (queued.from != self)
         spent.push_back(std::move(queued));
   }
   if (!spent.empty())
   {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      std::move(spent.begin(), spent.end(), std::back_inserter(inbox_->spent));
   }
}

// The inbox and timers are handled before the wait, so work already queued goes out without
// waiting. They are handled again after the wait, so anything queued or due during it is done in
// the same call.
void SipStack::process(unsigned timeoutMs)
{
   takeInbox();
   transactions_->runTimers(zuvt::clock::steadyNow());

   // The wait is shortened to the next transaction timer and, while lookups are pending, to the
   // resolver's next timeout. For example, timeoutMs 500 with a timer due in 120 ms gives a 120 ms
   // wait.
   zuvt::clock::Nanos wait = static_cast<zuvt::clock::Nanos>(timeoutMs) * zuvt::clock::kNanosPerMs;
   if (auto next = transactions_->untilNext(zuvt::clock::steadyNow()))
      wait = std::min(wait, *next);
   // The resolver's sockets are polled only while it has lookups pending.
   bool resolving = dns_ && dns_->lookupsPending();
   std::vector<zuvt::Dns::Socket> dnsSockets;
   if (resolving)
   {
      dnsSockets = dns_->sockets();
      if (auto next = dns_->untilNext(zuvt::clock::steadyNow()))
         wait = std::min(wait, *next);
   }
   // Round up so that a timer due in 0.3 ms is not polled for in a busy loop.
   int waitMs = static_cast<int>((wait + zuvt::clock::kNanosPerMs - 1) / zuvt::clock::kNanosPerMs);

   PollSet set;
   set.add(wakeRead_.get(), POLLIN);
   for (auto& t : transports_)
      t->buildPollSet(set);
   for (const auto& s : dnsSockets)
      set.add(s.fd, s.events());
   // On an error other than EINTR the failure is logged. The transports are skipped because
   // `ready` is not positive, but the resolver still gets its `process` call.
   int ready = set.wait(waitMs);
   if (ready < 0 && errno != EINTR)
      LOG_CAT(zuvt::log::kErr, log::stack) << "poll failed: " << Transport::error(errno);
   if (ready > 0)
   {
      if (set.readable(wakeRead_.get()))
         drainWakePipe();
      // Each transport reads its own descriptors from the shared set. Exceptions are logged per
      // transport, so one failure does not starve the others.
      for (auto& t : transports_)
      {
         try
         {
            t->process(set);
         }
         catch (const std::exception& e)
         {
            LOG_CAT(zuvt::log::kErr, log::stack) << "Error while processing a transport: " << e.what();
         }
      }
   }
   if (resolving)
   {
      // Each resolver socket gets the events poll reported for its descriptor before the resolver
      // processes them.
      for (auto& s : dnsSockets)
         s.keepReady(set.revents(s.fd));
      dns_->process(dnsSockets);
   }
   takeInbox();
   transactions_->runTimers(zuvt::clock::steadyNow());
}

std::unique_ptr<Message> SipStack::receiveAny() { return transactions_->receive(); }

void SipStack::abandonServerTransaction(const std::string& transactionId)
{
   transactions_->abandon(transactionId);
}

bool SipStack::reopenServerTransaction(const std::string& transactionId, const std::string& method)
{
   return transactions_->reopen(transactionId, method);
}

std::unique_ptr<SipMessage> SipStack::unansweredRequest(const std::string& transactionId,
                                                        const std::string& method) const
{
   return transactions_->unanswered(transactionId, method);
}

std::string SipStack::getHostname() const { return hostname_; }

std::size_t SipStack::serverTransactionCount() const { return transactions_->serverCount(); }
std::size_t SipStack::clientTransactionCount() const { return transactions_->clientCount(); }
bool SipStack::hasTimers() const { return transactions_->untilNext(zuvt::clock::steadyNow()).has_value(); }
}
