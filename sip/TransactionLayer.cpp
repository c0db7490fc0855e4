/*
 * Runs SIP server and client transactions between the transports and the application: messages
 * from the wire enter through onWire, messages from the application through onSend, and whatever
 * the application must see goes through up() and is handed out by receive(). Transactions live in
 * server_ or client_ under a key of transaction id and method, with serverById_ indexing server
 * transactions by id alone. Every retransmission, 100 Trying and timeout deadline is kept in one
 * binary min-heap, timers_, and fires only when the owner calls runTimers, ideally after the delay
 * untilNext reports. Delayed application messages wait in posted_ and go up from runTimers too.
 */
#include "sip/TransactionLayer.h"

#include <strings.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "runtime/Tools.h"
#include "sip/DnsUtil.h"
#include "sip/Exception.h"
#include "sip/Helper.h"
#include "sip/OsipConvert.h"
#include "sip/SipLog.h"
#include "sip/SipMessage.h"
#include "sip/TcpTransport.h"
#include "sip/Transport.h"
#include "sip/UnansweredRequest.h"

namespace sip
{
namespace
{
using zuvt::clock::Nanos;
// Marks a deadline as not running; as the largest value it never wins the std::min in schedule,
// and a transaction whose deadlines are all kOff leaves the heap.
constexpr Nanos kOff = std::numeric_limits<Nanos>::max();
// Marks a transaction that has no entry in timers_.
constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

// Erases the entry of `index` under `key` that holds `value` (an index
// holds few entries per key).
template <class Index, class Value>
void eraseEntry(Index& index, std::string_view key, const Value& value)
{
   // Erases at most one entry, the first that matches; it does nothing when none does.
   auto [first, last] = index.equal_range(key);
   for (auto i = first; i != last; ++i)
      if (i->second == value)
      {
         index.erase(i);
         return;
      }
}

// ACK shares the INVITE's key so it finds that INVITE's server transaction: tid "t1" with ACK
// gives "t1|INVITE", and with CANCEL gives "t1|CANCEL", a transaction of its own.
std::string keyOf(const std::string& tid, const std::string& method)
{
   return tid + '|' + (method == "ACK" ? std::string("INVITE") : method);
}

// A server transaction answers on its own only with 100 and 500, which copy
// the Vias, From, To, Call-ID and CSeq: it keeps those, not the whole
// request with its body.
std::unique_ptr<SipMessage> answerable(const SipMessage& request)
{
   auto copy = std::make_unique<SipMessage>();
   copy->setRequestLine(request.method(), request.requestUri());
   copy->vias() = request.vias();
   copy->from() = request.from();
   copy->to() = request.to();
   copy->callId() = request.callId();
   copy->cseq() = request.cseq();
   return copy;
}

// Strips one pair of brackets from an IPv6 literal, e.g. "[::1]" gives "::1"; "[]" is too short
// and comes back unchanged.
std::string stripBrackets(const std::string& host)
{
   if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      return host.substr(1, host.size() - 2);
   return host;
}

// A forced target wins over the Route headers; else loose routing.
const Uri& requestTargetUri(const SipMessage& request)
{
   return request.hasForceTarget()    ? request.getForceTarget()
          : !request.routes().empty() ? request.routes().front().uri()
                                      : request.requestUri();
}

std::string responseTargetHost(const Via& via)
{
   return stripBrackets(via.params().exists("received") ? via.params().get("received") : via.sentHost());
}
}

// Owned through unique_ptr by server_ or client_; serverById_ and timers_ hold raw pointers to it,
// so it must leave both (through erase) before its map entry goes.
struct TransactionLayer::Transaction
{
   enum class Kind
   {
      InviteServer,
      NonInviteServer,
      InviteClient,
      NonInviteClient,
   };
   // The order matters: serverTimers takes any state before Completed to mean that no final
   // response was sent.
   enum class State
   {
      Trying,       // client: Calling / Trying; server: no response yet
      Proceeding,
      Completed,
      Confirmed,    // INVITE server: ACK received
      // INVITE server after a 2xx (RFC 6026): absorbs retransmitted
      // INVITEs, passes the ACK up and lets repeated 2xx out.
      Accepted,
   };

   Kind kind;
   State state = State::Trying;
   // keyOf(tid, method); the key it has in server_ or client_, used by runTimers to erase it.
   std::string key;
   std::string tid;
   // Where a server sends its responses, or a client its request, retransmissions, ACK and CANCEL.
   Target target;
   // Server: the trimmed copy from answerable, used for the stack's 100 and 500 and dropped once
   // the application answers finally; client: the whole request, used for the ACK, 408 and 503.
   std::unique_ptr<SipMessage> request;
   // The client's encoded request, resent as is on every retransmission.
   std::string requestWire;
   // The server's last sent response, resent when its request is retransmitted or its retransmit
   // timer fires.
   std::string lastResponseWire;
   // 0 until the server sends a response; 200 or more means a final one went out.
   int lastCode = 0;
   // The client INVITE's ACK to a 3xx-6xx, resent for each retransmitted final response.
   std::string ackWire;
   bool abandoned = false;
   // Server: the application sent a final response (the stack's own 500 to
   // an abandoned request does not count).
   bool answered = false;
   // Non-INVITE server: the application's answer can no longer come, so
   // the next retransmission goes up again for another try.
   bool reopened = false;
   // Absolute steady-clock deadlines; kOff when not running. schedule keys the heap on the
   // earliest of the three.
   Nanos retransmitAt = kOff;
   // Current retransmit gap, doubled after each retransmission.
   Nanos interval = 0;
   Nanos timeoutAt = kOff;
   // When an INVITE server sends 100 Trying on its own if nothing was sent by then.
   Nanos tryingAt = kOff;
   // Its slot in the timer heap, kNoSlot when it has no timer running.
   std::size_t timerSlot = kNoSlot;

   // A target without a transport counts as unreliable.
   bool reliable() const { return target.transport != nullptr && target.transport->isReliable(); }
   bool isInvite() const { return kind == Kind::InviteServer || kind == Kind::InviteClient; }
   bool isServer() const { return kind == Kind::InviteServer || kind == Kind::NonInviteServer; }
};

TransactionLayer::TransactionLayer(Environment env) : env_(std::move(env)) {}
TransactionLayer::~TransactionLayer() = default;

// Entry point for a parsed message from a transport; every message that passes validation is
// either matched to a transaction or opens one.
void TransactionLayer::onWire(std::unique_ptr<SipMessage> message, Transport* from)
{
   std::string why;
   if (!Helper::validateMessage(*message, &why))
   {
      // The application runs the same check and deals with such a message
      // itself (its own log line, its abandon); it gets no transaction, as
      // it could not be matched or answered reliably.
      LOG_CAT(zuvt::log::kInfo, log::transaction)
         << "Malformed SIP message from " << message->getSource().toString() << " (" << why
         << ") passed up without a transaction: " << message->brief();
      up(std::move(message));
      return;
   }
   if (message->isRequest())
      onRequestFromWire(std::move(message), from);
   else
      onResponseFromWire(std::move(message));
}

// Entry point for a message from the application: requests open client transactions, responses go
// through their server transaction or out stateless.
void TransactionLayer::onSend(std::unique_ptr<SipMessage> message)
{
   if (message->isRequest())
      sendRequest(std::move(message));
   else
      sendResponse(*message);
}

// Queues `message` to go up at `due` in runTimers; posted_ is ordered by due time and may hold
// several posts per time.
void TransactionLayer::post(std::unique_ptr<Message> message, Nanos due)
{
   // A delayed abandon is posted for every call a phone ends: kept for its
   // whole delay, such posts would pile up at any steady call rate, long
   // after the transactions they are about have ended.
   std::string about = message->getTransactionId();
   // The post is tied to a transaction only while a server transaction with that id exists, so
   // dropPostsAbout can remove it when the last such transaction ends; an unknown id leaves it
   // untied, kept until due.
   if (!about.empty() && serverById_.find(about) == serverById_.end())
      about.clear();
   // postedAbout_ stores this iterator; it stays valid as other posts are added and removed.
   auto it = posted_.emplace(due, Posted{std::move(message), std::move(about)});
   if (!it->second.about.empty())
      postedAbout_.emplace(it->second.about, it);
}

void TransactionLayer::dropPostsAbout(const std::string& transactionId)
{
   // The posted_ iterators are copied out before the index range is erased, as the index entries
   // are gone after the erase.
   auto [first, last] = postedAbout_.equal_range(transactionId);
   std::vector<PostedMap::iterator> gone;
   for (auto i = first; i != last; ++i)
      gone.push_back(i->second);
   postedAbout_.erase(first, last);
   for (auto post : gone)
   {
      LOG_CAT(zuvt::log::kDebug, log::transaction)
         << "Posted message dropped with its transaction: " << post->second.message->brief();
      posted_.erase(post);
   }
}

// --- server side -------------------------------------------------------------

void TransactionLayer::onRequestFromWire(std::unique_ptr<SipMessage> request, Transport* from)
{
   Nanos now = zuvt::clock::steadyNow();
   std::string tid = request->getTransactionId();
   const std::string& method = request->method();

   // An ACK to a 3xx-6xx is absorbed: the first one moves Completed to Confirmed, stops the
   // response retransmissions and waits T4 (no wait over a reliable transport) for stray copies;
   // later ACKs in Confirmed are just absorbed.
   if (method == "ACK")
   {
      auto it = server_.find(keyOf(tid, "INVITE"));
      if (it != server_.end() && it->second->kind == Transaction::Kind::InviteServer &&
          (it->second->state == Transaction::State::Completed ||
           it->second->state == Transaction::State::Confirmed))
      {
         Transaction& t = *it->second;
         if (t.state == Transaction::State::Completed)
         {
            t.state = Transaction::State::Confirmed;
            t.retransmitAt = kOff;
            // A zero wait still goes through the heap: the transaction is erased on the next
            // runTimers call.
            t.timeoutAt = now + (t.reliable() ? 0 : kT4);
            schedule(t);
         }
         LOG_CAT(zuvt::log::kDebug, log::transaction) << "ACK absorbed by transaction " << PrintableText(tid);
         return;
      }
      // The ACK to a 2xx is a transaction of its own: the application's.
      up(std::move(request));
      return;
   }

   // A retransmitted request finds its transaction here; the branches are checked in order, so a
   // reopened transaction passes up even if it holds a response.
   std::string key = keyOf(tid, method);
   auto it = server_.find(key);
   if (it != server_.end())
   {
      Transaction& t = *it->second;
      // Passes up only this one retransmission: reopened is cleared, so later ones are absorbed
      // until reopen is called again.
      if (t.reopened && !t.abandoned && t.lastCode < 200)
      {
         t.reopened = false;
         LOG_CAT(zuvt::log::kDebug, log::transaction)
            << "Retransmitted " << PrintableText(method) << " passed up again: " << PrintableText(tid);
         up(std::move(request));
      }
      else if (t.state == Transaction::State::Accepted)
      {
         // The 2xx is on its way and the application repeats it itself;
         // a new pass through the application would look like a second
         // offer in the same dialog.
         LOG_CAT(zuvt::log::kDebug, log::transaction)
            << "Retransmitted " << PrintableText(method) << " absorbed after 2xx: " << PrintableText(tid);
      }
      else if (t.abandoned && t.lastCode < 200)
      {
         LOG_CAT(zuvt::log::kInfo, log::transaction)
            << "Answering 500 to the retransmission of abandoned transaction " << PrintableText(tid);
         auto response = Helper::makeResponse(*t.request, 500);
         if (respondThrough(t, *response, now))
            erase(server_, it);
         else
            schedule(t);
      }
      else if (!t.lastResponseWire.empty())
      {
         LOG_CAT(zuvt::log::kDebug, log::transaction)
            << "Retransmitted " << PrintableText(method)
            << " absorbed, last response resent: " << PrintableText(tid);
         transmit(t.target, t.lastResponseWire);
      }
      else
         LOG_CAT(zuvt::log::kDebug, log::transaction)
            << "Retransmitted " << PrintableText(method) << " absorbed: " << PrintableText(tid);
      return;
   }

   auto t = std::make_unique<Transaction>();
   t->kind = method == "INVITE" ? Transaction::Kind::InviteServer
                                : Transaction::Kind::NonInviteServer;
   t->key = key;
   t->tid = tid;
   // The response goes to the request's source by default; only the port may change below.
   t->target.transport = from;
   t->target.tuple = request->getSource();
   const Via& via = request->vias().front();
   // RFC 3581: with rport the response goes back to the source port, else
   // to the port in the sent-by. Over TCP it goes on the request's
   // connection; should that be closed, to the sent-by port (RFC 3261
   // 18.2.2), not to the closed connection's own port.
   if (from->isReliable() || !via.params().exists("rport"))
      t->target.tuple.setPort(via.sentPort() != 0 ? via.sentPort() : 5060);
   t->request = answerable(*request);
   // Only INVITE servers send an automatic 100 Trying.
   if (t->kind == Transaction::Kind::InviteServer)
      t->tryingAt = now + kTrying;
   t->timeoutAt = now + (t->kind == Transaction::Kind::InviteServer ? kUnansweredLifetime
                                                                     : kUnansweredNonInviteLifetime);
   // The transaction is stored before the request goes up, so a response the application sends for
   // it finds it.
   addServer(std::move(t));
   up(std::move(request));
}

// Several server transactions can share a tid when their methods differ, e.g. an INVITE and its
// CANCEL; serverById_ holds each of them under the same tid.
void TransactionLayer::addServer(std::unique_ptr<Transaction> t)
{
   Transaction& added = *t;
   server_.emplace(added.key, std::move(t));
   serverById_.emplace(added.tid, &added);
   schedule(added);
}

void TransactionLayer::erase(TransactionMap& map, TransactionMap::iterator it)
{
   Transaction& t = *it->second;
   // Removed from the heap first, so timers_ never holds a pointer to a freed transaction.
   unschedule(t);
   if (t.isServer())
   {
      eraseEntry(serverById_, t.tid, &t);
      // Posts about the tid go only with the last server transaction of that tid.
      if (!postedAbout_.empty() && serverById_.find(t.tid) == serverById_.end())
         dropPostsAbout(t.tid);
   }
   map.erase(it);
}

// Sends the response, records it for retransmission and moves the state; a provisional one moves
// to Proceeding and cancels the pending 100 Trying. The caller reschedules the transaction
// afterwards.
bool TransactionLayer::respondThrough(Transaction& t, const SipMessage& response, Nanos now)
{
   std::string wire = response.encode();
   transmit(t.target, wire);
   int code = response.statusCode();
   t.lastResponseWire = std::move(wire);
   t.lastCode = code;
   t.tryingAt = kOff;
   if (code < 200)
   {
      t.state = Transaction::State::Proceeding;
      return false;
   }
   if (t.kind == Transaction::Kind::InviteServer)
   {
      // After a 2xx the transaction only absorbs retransmissions of the
      // INVITE for as long as the client may send them (timer L); repeating
      // the 2xx stays the application's job.
      if (code < 300)
      {
         // After an INVITE 2xx the stack keeps neither the request nor the response; the
         // transaction only absorbs INVITE retransmissions until 64*T1.
         t.state = Transaction::State::Accepted;
         t.retransmitAt = kOff;
         t.timeoutAt = now + 64 * kT1;
         t.request.reset();
         t.lastResponseWire.clear();
         return false;
      }
      t.state = Transaction::State::Completed;
      // Over UDP a 3xx-6xx to an INVITE is retransmitted from T1 on until the ACK or 64*T1.
      if (!t.reliable())
      {
         t.interval = kT1;
         t.retransmitAt = now + kT1;
      }
      t.timeoutAt = now + 64 * kT1;
      forgetAnsweredRequest(t);
      return false;
   }
   t.state = Transaction::State::Completed;
   // A non-INVITE final is kept 64*T1 over UDP to answer retransmissions; over a reliable
   // transport it ends on the next timer run.
   t.timeoutAt = now + (t.reliable() ? 0 : 64 * kT1);
   forgetAnsweredRequest(t);
   return false;
}

void TransactionLayer::forgetAnsweredRequest(Transaction& t)
{
   // Only the stack's own answers need the request, and only until a final
   // one. A refusal waits up to 64*T1 for its ACK; a flood of refused
   // requests would hold every copy that long.
   if (t.answered)
      t.request.reset();
}

void TransactionLayer::sendResponse(const SipMessage& response)
{
   // Without a Via neither the transaction key nor a stateless target can be found.
   if (response.vias().empty())
   {
      LOG_CAT(zuvt::log::kWarning, log::transaction) << "Response without Via not sent: " << response.brief();
      return;
   }
   Nanos now = zuvt::clock::steadyNow();
   auto it = server_.find(keyOf(response.getTransactionId(), response.method()));
   if (it != server_.end())
   {
      Transaction& t = *it->second;
      // Repeats of an INVITE 2xx are the application's and pass straight out without changing the
      // transaction.
      if (t.state == Transaction::State::Accepted && response.statusCode() >= 200 &&
          response.statusCode() < 300)
      {
         transmit(t.target, response.encode());
         return;
      }
      // Any other response after a final one is dropped, e.g. a 180 after a 486.
      if (t.lastCode >= 200)
      {
         LOG_CAT(zuvt::log::kInfo, log::transaction)
            << "Response after the final one not sent: " << response.brief();
         return;
      }
      // Only the application's finals set answered; the stack's 100 and 500 go through
      // respondThrough without it.
      if (response.statusCode() >= 200)
         t.answered = true;
      if (respondThrough(t, response, now))
         erase(server_, it);
      else
         schedule(t);
      return;
   }
   // No transaction, e.g. it ended or the request came malformed: the response goes out stateless
   // to the Via's target.
   auto target = responseTarget(response);
   if (!target)
      return;
   LOG_CAT(zuvt::log::kDebug, log::transaction) << "Stateless response to " << target->tuple.toString();
   transmit(*target, response.encode());
}

// Nothing is sent now: each server transaction of the id still without a final response answers
// 500 to the next retransmission and is forgotten after 64*T1. Calling again restarts that 64*T1.
void TransactionLayer::abandon(const std::string& transactionId)
{
   Nanos now = zuvt::clock::steadyNow();
   auto [first, last] = serverById_.equal_range(transactionId);
   for (auto i = first; i != last; ++i)
   {
      Transaction& t = *i->second;
      if (t.lastCode >= 200)
         continue;
      t.abandoned = true;
      t.tryingAt = kOff;
      // The client gives up within 64*T1: no retransmission comes later.
      t.timeoutAt = now + 64 * kT1;
      schedule(t);
      LOG_CAT(zuvt::log::kDebug, log::transaction) << "Server transaction abandoned: " << PrintableText(t.key);
   }
}

// Null when no transaction has that key, a final response was sent, or it was abandoned.
TransactionLayer::Transaction* TransactionLayer::unansweredServer(const std::string& transactionId,
                                                                 const std::string& method) const
{
   auto it = server_.find(keyOf(transactionId, method));
   if (it == server_.end())
      return nullptr;
   Transaction& t = *it->second;
   if (!t.isServer() || t.lastCode >= 200 || t.abandoned)
      return nullptr;
   return &t;
}

// True when the next retransmission of this non-INVITE request will go up again; false for INVITEs
// and for answered or abandoned transactions.
bool TransactionLayer::reopen(const std::string& transactionId, const std::string& method)
{
   // An INVITE's client stops retransmitting at its 100 Trying: there is
   // no next retransmission to pass up.
   Transaction* t = unansweredServer(transactionId, method);
   if (t == nullptr || t->kind != Transaction::Kind::NonInviteServer)
      return false;
   t->reopened = true;
   return true;
}

// A copy of the trimmed request (Vias, From, To, Call-ID, CSeq, no body), or null as for
// unansweredServer.
std::unique_ptr<SipMessage> TransactionLayer::unanswered(const std::string& transactionId,
                                                         const std::string& method) const
{
   const Transaction* t = unansweredServer(transactionId, method);
   return t != nullptr ? std::make_unique<SipMessage>(*t->request) : nullptr;
}

// --- client side -------------------------------------------------------------

void TransactionLayer::sendRequest(std::unique_ptr<SipMessage> request)
{
   Nanos now = zuvt::clock::steadyNow();
   // The top Via and its branch are set up before the transaction id is read from the request
   // below.
   if (request->vias().empty())
      request->vias().emplace_back();
   if (request->vias().front().branch().empty())
      request->vias().front().branch().reset();
   // A request relayed from the tunnel is not checked on its way in; one
   // without From, To, Call-ID or CSeq could not get its ACK or its 408.
   std::string why;
   if (!Helper::validateMessage(*request, &why))
   {
      LOG_CAT(zuvt::log::kWarning, log::transaction)
         << "Request not sent (" << why << "): " << request->brief();
      return;
   }
   std::string method = request->method();
   std::string tid = request->getTransactionId();

   // A CANCEL reuses the transport and tuple of the running INVITE with its tid; without one it is
   // routed like any request.
   std::optional<Target> target;
   if (method == "CANCEL")
   {
      // A CANCEL goes where its INVITE went.
      auto inv = client_.find(keyOf(tid, "INVITE"));
      if (inv != client_.end())
         target = inv->second->target;
   }
   if (!target)
      target = requestTarget(*request);
   // No target: the application gets a 503 for anything but an ACK, which has no response.
   if (!target)
   {
      if (method != "ACK")
      {
         auto response = Helper::makeResponse(*request, 503);
         up(std::move(response));
      }
      return;
   }
   // The Via is completed before encoding, so the wire text and its retransmissions carry the
   // sent-by.
   fillVia(*request, *target->transport);
   std::string wire = request->encode();
   // An ACK opens no transaction and is sent once.
   if (method == "ACK")
   {
      transmit(*target, wire);
      return;
   }

   std::string key = keyOf(tid, method);
   // A second request with the same tid and method is refused while the first runs.
   if (client_.count(key) != 0)
   {
      LOG_CAT(zuvt::log::kWarning, log::transaction)
         << "Request of a running client transaction not sent again: " << request->brief();
      return;
   }
   auto t = std::make_unique<Transaction>();
   t->kind = method == "INVITE" ? Transaction::Kind::InviteClient
                                : Transaction::Kind::NonInviteClient;
   t->key = key;
   t->tid = tid;
   t->target = *target;
   t->requestWire = std::move(wire);
   t->request = std::move(request);
   // A failed first send ends the request at once with a 503; no transaction is kept.
   if (!transmit(t->target, t->requestWire))
   {
      up(Helper::makeResponse(*t->request, 503));
      return;
   }
   // Only UDP retransmits; the first retransmission is T1 after the send.
   if (!t->reliable())
   {
      t->interval = kT1;
      t->retransmitAt = now + kT1;
   }
   t->timeoutAt = now + 64 * kT1;
   // The heap entry points to the Transaction object, which stays where it is when its unique_ptr
   // moves into client_.
   schedule(*t);
   client_.emplace(key, std::move(t));
}

void TransactionLayer::onResponseFromWire(std::unique_ptr<SipMessage> response)
{
   Nanos now = zuvt::clock::steadyNow();
   int code = response->statusCode();
   auto it = client_.find(keyOf(response->getTransactionId(), response->method()));
   // No client transaction: a 2xx to an INVITE goes up, anything else is dropped.
   if (it == client_.end())
   {
      // A repeated 2xx to an INVITE outlives the transaction; it is the
      // application's.
      if (code >= 200 && code < 300 && response->method() == "INVITE")
         up(std::move(response));
      else
         LOG_CAT(zuvt::log::kDebug, log::transaction) << "Stray response dropped: " << response->brief();
      return;
   }
   Transaction& t = *it->second;
   if (t.kind == Transaction::Kind::InviteClient)
   {
      // After a 3xx-6xx a retransmitted final gets the stored ACK again; a 2xx arriving late still
      // goes up.
      if (t.state == Transaction::State::Completed)
      {
         if (code >= 300)
            transmit(t.target, t.ackWire);
         else if (code >= 200)
            up(std::move(response));
         return;
      }
      // A provisional stops INVITE retransmissions and replaces the timeout with timer C.
      if (code < 200)
      {
         t.state = Transaction::State::Proceeding;
         t.retransmitAt = kOff;
         t.timeoutAt = now + kTimerC;
         schedule(t);
         up(std::move(response));
         return;
      }
      // The transaction ends at the 2xx; its retransmissions then take the stray 2xx path above.
      if (code < 300)
      {
         up(std::move(response));
         erase(client_, it);
         return;
      }
      // The ACK is built from the response, e.g. to carry its To tag, and kept for retransmitted
      // finals until 64*T1 over UDP.
      sendAck(t, *response);
      up(std::move(response));
      t.state = Transaction::State::Completed;
      t.retransmitAt = kOff;
      t.timeoutAt = now + (t.reliable() ? 0 : 64 * kT1);
      schedule(t);
      return;
   }
   // A non-INVITE client drops responses after its final one.
   if (t.state == Transaction::State::Completed)
      return;
   if (code < 200)
   {
      t.state = Transaction::State::Proceeding;
      // Retransmissions go on at the next due time and every T2 after it, as the next doubling is
      // capped at T2.
      t.interval = kT2;
      up(std::move(response));
      return;
   }
   up(std::move(response));
   t.state = Transaction::State::Completed;
   t.retransmitAt = kOff;
   // Kept T4 over UDP to absorb retransmitted finals.
   t.timeoutAt = now + (t.reliable() ? 0 : kT4);
   schedule(t);
}

void TransactionLayer::sendAck(Transaction& t, const SipMessage& response)
{
   // Kept in ackWire so a retransmitted final response gets the same ACK.
   t.ackWire = Helper::makeAck(*t.request, response)->encode();
   transmit(t.target, t.ackWire);
}

void TransactionLayer::timeOut(Transaction& t, int code)
{
   LOG_CAT(zuvt::log::kInfo, log::transaction)
      << "Client transaction timed out, " << code << " to the application: " << t.request->brief();
   // The application gets a response made from the stored request, e.g. 408 with the request's
   // Call-ID and CSeq.
   up(Helper::makeResponse(*t.request, code));
}

// --- timers --------------------------------------------------------------------

void TransactionLayer::schedule(Transaction& t)
{
   // The earliest of the three deadlines becomes the heap key; all three kOff takes it out of the
   // heap.
   Nanos next = std::min({t.tryingAt, t.retransmitAt, t.timeoutAt});
   if (next == kOff)
   {
      unschedule(t);
      return;
   }
   if (t.timerSlot == kNoSlot)
   {
      t.timerSlot = timers_.size();
      timers_.push_back({next, &t});
   }
   else
      timers_[t.timerSlot].due = next;
   // siftDown then siftUp restores the heap whichever way the key moved: an earlier key rises, a
   // later one sinks, and a new entry appended at the end can only rise.
   siftUp(siftDown(t.timerSlot));
}

void TransactionLayer::unschedule(Transaction& t)
{
   if (t.timerSlot == kNoSlot)
      return;
   const std::size_t slot = t.timerSlot;
   t.timerSlot = kNoSlot;
   // The last slot is just removed; any other slot gets the last entry, which is then sifted into
   // place.
   if (slot + 1 == timers_.size())
   {
      timers_.pop_back();
      return;
   }
   place(slot, timers_.back());
   timers_.pop_back();
   siftUp(siftDown(slot));
}

void TransactionLayer::place(std::size_t slot, TimerSlot entry)
{
   timers_[slot] = entry;
   // Keeps each transaction's timerSlot equal to its index in timers_.
   entry.transaction->timerSlot = slot;
}

std::size_t TransactionLayer::siftDown(std::size_t slot)
{
   // Moves children up into the hole until `entry` fits, then returns the slot it ended in so the
   // caller can sift up from there.
   const TimerSlot entry = timers_[slot];
   for (;;)
   {
      std::size_t child = 2 * slot + 1;
      if (child >= timers_.size())
         break;
      if (child + 1 < timers_.size() && timers_[child + 1].due < timers_[child].due)
         ++child;
      if (timers_[child].due >= entry.due)
         break;
      place(slot, timers_[child]);
      slot = child;
   }
   place(slot, entry);
   return slot;
}

void TransactionLayer::siftUp(std::size_t slot)
{
   const TimerSlot entry = timers_[slot];
   while (slot > 0)
   {
      // Children of slot p are 2p+1 and 2p+2, so the parent of slot 5 is 2.
      const std::size_t parent = (slot - 1) / 2;
      if (timers_[parent].due <= entry.due)
         break;
      place(slot, timers_[parent]);
      slot = parent;
   }
   place(slot, entry);
}

// Returns true when the transaction should be erased; the 100 Trying, the retransmission and the
// timeout are checked in that order.
bool TransactionLayer::serverTimers(Transaction& t, Nanos now)
{
   if (t.tryingAt <= now)
   {
      LOG_CAT(zuvt::log::kDebug, log::transaction) << "Sending 100 Trying for " << PrintableText(t.tid);
      auto trying = Helper::makeResponse(*t.request, 100);
      if (respondThrough(t, *trying, now))
         return true;
   }
   if (t.retransmitAt <= now)
   {
      transmit(t.target, t.lastResponseWire);
      // Gaps run T1, 2*T1, 4*T1 and so on, capped at T2.
      t.interval = std::min(2 * t.interval, kT2);
      t.retransmitAt = now + t.interval;
   }
   if (t.timeoutAt <= now)
   {
      // Nothing final went out: the request timed out unanswered or abandoned.
      if (t.state < Transaction::State::Completed)
         LOG_CAT(zuvt::log::kInfo, log::transaction)
            << (t.abandoned ? "Abandoned" : "Unanswered")
            << " server transaction forgotten: " << PrintableText(t.key);
      else if (t.kind == Transaction::Kind::InviteServer && t.state == Transaction::State::Completed)
         LOG_CAT(zuvt::log::kInfo, log::transaction) << "No ACK for final response: " << PrintableText(t.key);
      // Every server timeout ends the transaction, whatever its state.
      return true;
   }
   return false;
}

// Returns true when the transaction should be erased; a timeout in Completed is its normal end,
// any other one reports 408 to the application.
bool TransactionLayer::clientTimers(Transaction& t, Nanos now)
{
   if (t.retransmitAt <= now)
   {
      transmit(t.target, t.requestWire);
      // INVITE gaps double without a cap until 64*T1; non-INVITE ones are capped at T2.
      t.interval = t.isInvite() ? 2 * t.interval : std::min(2 * t.interval, kT2);
      t.retransmitAt = now + t.interval;
   }
   if (t.timeoutAt <= now)
   {
      if (t.state != Transaction::State::Completed)
         timeOut(t, 408);
      return true;
   }
   return false;
}

void TransactionLayer::runTimers(Nanos now)
{
   // Due posts go up first, oldest due time first.
   while (!posted_.empty() && posted_.begin()->first <= now)
   {
      auto it = posted_.begin();
      // The index entry goes before the post it points to.
      if (!it->second.about.empty())
         eraseEntry(postedAbout_, it->second.about, it);
      up(std::move(it->second.message));
      posted_.erase(it);
   }
   while (!timers_.empty() && timers_.front().due <= now)
   {
      Transaction& t = *timers_.front().transaction;
      // Taken out of the heap before its handler runs, so it is either erased below or rescheduled
      // with its new deadlines.
      unschedule(t);
      const bool server = t.isServer();
      if (server ? serverTimers(t, now) : clientTimers(t, now))
      {
         // Without this word the application would keep what it holds for
         // the INVITE (or the call an UPDATE made, or the offer an UPDATE or
         // PRACK opened) until its own expiry, long after the caller gave up.
         if (!t.answered && t.request &&
             (t.kind == Transaction::Kind::InviteServer || t.request->method() == "UPDATE" ||
              t.request->method() == "PRACK"))
            up(std::make_unique<UnansweredRequest>(t.tid, t.request->callId(), t.request->method()));
         auto& map = server ? server_ : client_;
         // The transaction is still alive here; erase frees it, so nothing touches `t` after this
         // line.
         erase(map, map.find(t.key));
      }
      else
         schedule(t);
   }
}

// 0 when messages wait for receive, nullopt when nothing is due, else the delay to the earliest
// post or timer, never negative: a deadline at now+5 gives 5, an overdue one 0.
std::optional<Nanos> TransactionLayer::untilNext(Nanos now) const
{
   if (!toApplication_.empty())
      return 0;
   Nanos next = kOff;
   if (!posted_.empty())
      next = posted_.begin()->first;
   if (!timers_.empty())
      next = std::min(next, timers_.front().due);
   if (next == kOff)
      return std::nullopt;
   return std::max<Nanos>(0, next - now);
}

// Hands out queued messages first in, first out; null when none waits.
std::unique_ptr<Message> TransactionLayer::receive()
{
   if (toApplication_.empty())
      return nullptr;
   auto m = std::move(toApplication_.front());
   toApplication_.pop_front();
   return m;
}

// Drops every transaction whose target uses `transport`, sending nothing and passing nothing up;
// posts about the dropped server transactions go through erase.
void TransactionLayer::forget(Transport* transport)
{
   for (TransactionMap* map : {&server_, &client_})
      for (auto it = map->begin(); it != map->end();)
      {
         // The next iterator is taken before erase invalidates `it`.
         auto next = std::next(it);
         if (it->second->target.transport == transport)
            erase(*map, it);
         it = next;
      }
}

// --- targets ---------------------------------------------------------------------

Transport* TransactionLayer::transportFor(TransportType type) const
{
   // The first transport of that type in the environment's list; null when there is none.
   for (const auto& t : env_.transports())
      if (t->transport() == type)
         return t.get();
   return nullptr;
}

// The host a request or response would be sent to, or an empty string when nothing needs
// resolving: an opaque URI, no host, or an address literal such as "[::1]".
std::string TransactionLayer::nameToResolve(const SipMessage& message)
{
   std::string host;
   if (message.isRequest())
   {
      const Uri& uri = requestTargetUri(message);
      if (!uri.isOpaque())
         host = stripBrackets(uri.host());
   }
   else if (!message.vias().empty())
      host = responseTargetHost(message.vias().front());
   return host.empty() || DnsUtil::inet_pton(host) ? std::string() : host;
}

std::optional<TransactionLayer::Target> TransactionLayer::requestTarget(const SipMessage& request)
{
   const Uri& uri = requestTargetUri(request);
   if (uri.isOpaque() || uri.host().empty())
   {
      LOG_CAT(zuvt::log::kWarning, log::transaction)
         << "No target for request " << request.brief() << ": " << PrintableText(uri.encode());
      return std::nullopt;
   }
   // Only transport=tcp, in any case, selects TCP; any other value or none selects UDP.
   TransportType type = strcasecmp(uri.param("transport").c_str(), "tcp") == 0 ? TransportType::Tcp
                                                                               : TransportType::Udp;
   std::string host = stripBrackets(uri.host());
   auto address = DnsUtil::inet_pton(host);
   if (!address && env_.resolve)
      address = env_.resolve(host);
   if (!address)
   {
      LOG_CAT(zuvt::log::kWarning, log::transaction)
         << "Cannot resolve target host '" << PrintableText(host) << "' of " << request.brief();
      return std::nullopt;
   }
   Transport* transport = transportFor(type);
   if (transport == nullptr)
   {
      LOG_CAT(zuvt::log::kWarning, log::transaction)
         << "No " << toString(type) << " transport for " << request.brief();
      return std::nullopt;
   }
   // A URI without a port gets 5060.
   return Target{transport, Tuple(*address, uri.port() != 0 ? uri.port() : 5060, type)};
}

std::optional<TransactionLayer::Target> TransactionLayer::responseTarget(const SipMessage& response)
{
   const Via& via = response.vias().front();
   std::string host = responseTargetHost(via);
   // A bare rport flag has an empty value and leaves the sent-by port; a value that is not a
   // number up to 65535 leaves it too.
   int port = via.sentPort() != 0 ? via.sentPort() : 5060;
   TransportType type = toTransportType(via.transport());
   // An unknown Via transport is treated as UDP.
   if (type == TransportType::Unknown)
      type = TransportType::Udp;
   // Over TCP rport names the request's connection, found below by the
   // sent-by; without it a new connection goes to the sent-by port.
   if (auto rport = via.params().get("rport"); !rport.empty() && type == TransportType::Udp)
   {
      if (auto n = osip::toNumber(rport, 65535))
         port = static_cast<int>(*n);
   }
   auto address = DnsUtil::inet_pton(host);
   if (!address && env_.resolve && !host.empty())
      address = env_.resolve(host);
   Transport* transport = transportFor(type);
   if (!address || transport == nullptr)
   {
      LOG_CAT(zuvt::log::kWarning, log::transaction)
         << "No destination for response " << response.brief() << " (Via " << PrintableText(via.encode()) << ")";
      return std::nullopt;
   }
   Tuple tuple(*address, port, type);
   // Over TCP the tuple also names the connection the request came on, found by the sent-by as it
   // appears in the Via; 0 means none.
   if (auto* tcp = dynamic_cast<TcpTransport*>(transport))
      tuple.setConnectionId(tcp->connectionForSentBy(
         via.sentHost() + ":" + std::to_string(via.sentPort() != 0 ? via.sentPort() : 5060)));
   return Target{transport, tuple};
}

// False when the target has no transport; else the transport's own send result.
bool TransactionLayer::transmit(const Target& target, const std::string& wire)
{
   if (target.transport == nullptr)
      return false;
   return target.transport->send(target.tuple, wire);
}

// Fills the top Via only when its sent-by is empty, so a Via the application filled is kept as it
// is.
void TransactionLayer::fillVia(SipMessage& request, const Transport& transport) const
{
   Via& top = request.vias().front();
   if (!top.sentHost().empty())
      return;
   top.transport() = toString(transport.transport());
   // An any-interface bind has no address to show, so the environment's fallback address is used,
   // and the bound address only when that is empty too.
   top.sentHost() = transport.getTuple().isAnyInterface() ? env_.fallbackAddress()
                                                         : transport.getTuple().presentationFormat();
   if (top.sentHost().empty())
      top.sentHost() = transport.getTuple().presentationFormat();
   top.sentPort() = transport.port();
   // rport asks the server to answer to the source port this request leaves from.
   if (!top.params().exists("rport"))
      top.params().setFlag("rport");
}
}
