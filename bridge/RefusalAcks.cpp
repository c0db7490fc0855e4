#include "bridge/RefusalAcks.h"

#include <functional>
#include <string_view>

#include "runtime/LogRepeat.h"
#include "sip/SipMessage.h"

namespace zuvt
{
namespace
{
// The PBX repeats a refusal, and repeats its ACK of the phone's, for at most
// 64 times T1 (RFC 3261 timer H).
constexpr clock::Nanos kRepeatWindow = 64 * 500 * clock::kNanosPerMs;
// The LAN stack gives up on an INVITE it has not answered after 6 minutes;
// the PBX may still refuse it a while after that.
constexpr clock::Nanos kUnansweredLifetime = 12 * 60 * clock::kNanosPerSecond;

bool isInvite(const sip::SipMessage& message)
{
   return message.isRequest() ? message.method() == "INVITE" : message.cseq().method == "INVITE";
}

bool notedHere(const sip::SipMessage& message)
{
   return isInvite(message) && (message.isRequest() || message.statusCode() >= 300);
}

// The ACK of a refusal of `invite` as the SIP layer encodes it (the order of
// SipMessage::encode), less its To: the request line from the INVITE's
// Request-URI, its top Via, Max-Forwards (70 when it had none), its Routes,
// From, Call-ID and CSeq number. `toAt` is where the To goes.
std::string ackWithoutTo(const sip::SipMessage& invite, std::size_t& toAt)
{
   std::string text;
   text.reserve(320);
   text += "ACK ";
   invite.requestUri().encode(text);
   text += " SIP/2.0\r\nVia: ";
   invite.vias().front().encode(text);
   text += "\r\nMax-Forwards: ";
   text += std::to_string(invite.exists(sip::Header::MaxForwards) ? invite.maxForwards() : 70);
   text += "\r\n";
   for (const auto& route : invite.routes())
   {
      text += "Route: ";
      route.encode(text);
      text += "\r\n";
   }
   text += "From: ";
   invite.from().encode(text);
   text += "\r\n";
   toAt = text.size();
   text += "Call-ID: ";
   text += invite.callId();
   text += "\r\nCSeq: ";
   text += sip::CSeq{invite.cseq().sequence, "ACK"}.encode();
   text += "\r\nContent-Length: 0\r\n\r\n";
   // Held for as long as the call rings: no spare room.
   text.shrink_to_fit();
   return text;
}

// Erases the entry `it` of `map`, and its place in `index`.
template <class Map, class Index>
void forget(Map& map, Index& index, typename Map::iterator it, clock::Nanos expires)
{
   index.erase({expires, &it->first});
   map.erase(it);
}

template <class Map, class Index>
void forgetExpired(Map& map, Index& index, clock::Nanos now)
{
   while (!index.empty() && index.begin()->first <= now)
   {
      auto it = map.find(*index.begin()->second);
      index.erase(index.begin());
      map.erase(it);
   }
}
}

bool RefusalAcks::ByExpiry::operator()(const Expiry& a, const Expiry& b) const
{
   if (a.first != b.first)
      return a.first < b.first;
   return std::less<const std::string*>{}(a.second, b.second);
}

void RefusalAcks::expireAt(Expiries& index, const std::string& tid, clock::Nanos& expires, clock::Nanos to)
{
   if (expires != clock::kNever)
      index.erase({expires, &tid});
   expires = to;
   index.insert({to, &tid});
}

bool RefusalAcks::sending(const sip::SipMessage& message, clock::Nanos now)
{
   if (!notedHere(message) || message.vias().empty())
      return false;
   const std::string tid = message.getTransactionId();
   if (message.isResponse())
   {
      std::lock_guard<std::mutex> lock(mutex_);
      sweep(now);
      auto it = phoneRefusals_.try_emplace(tid, clock::kNever).first;
      expireAt(refusalExpiries_, it->first, it->second, now + kRepeatWindow);
      return true;
   }
   // Made outside the lock; the To of the refusal goes in when it comes.
   Sent sent;
   sent.ack = ackWithoutTo(message, sent.toAt);
   std::lock_guard<std::mutex> lock(mutex_);
   sweep(now);
   auto [it, added] = phoneInvites_.try_emplace(tid, std::move(sent));
   if (added)
      expireAt(inviteExpiries_, it->first, it->second.expires, now + kUnansweredLifetime);
   return added;
}

void RefusalAcks::unsent(const sip::SipMessage& message)
{
   if (!notedHere(message) || message.vias().empty())
      return;
   const std::string tid = message.getTransactionId();
   std::lock_guard<std::mutex> lock(mutex_);
   if (message.isRequest())
   {
      if (auto it = phoneInvites_.find(tid); it != phoneInvites_.end())
         forget(phoneInvites_, inviteExpiries_, it, it->second.expires);
   }
   else if (auto it = phoneRefusals_.find(tid); it != phoneRefusals_.end())
      forget(phoneRefusals_, refusalExpiries_, it, it->second);
}

RefusalAcks::Verdict RefusalAcks::fromTunnel(const sip::SipMessage& message, clock::Nanos now)
{
   Verdict verdict;
   if (message.isRequest())
   {
      if (message.method() != "ACK")
         return verdict;
      std::lock_guard<std::mutex> lock(mutex_);
      sweep(now);
      auto it = phoneRefusals_.find(message.getTransactionId());
      verdict.relay = it == phoneRefusals_.end() || it->second <= now;
      return verdict;
   }

   const int code = message.statusCode();
   if (!isInvite(message) || code < 200)
      return verdict;
   std::string ack;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      sweep(now);
      auto it = phoneInvites_.find(message.getTransactionId());
      if (it == phoneInvites_.end() || it->second.expires <= now)
         return verdict;
      Sent& sent = it->second;
      if (code < 300)
      {
         forget(phoneInvites_, inviteExpiries_, it, sent.expires);
         return verdict;
      }
      if (sent.refused)
         verdict.relay = false;
      else
      {
         sent.refused = true;
         sent.ack.insert(sent.toAt, "To: " + message.to().encode() + "\r\n");
         sent.ack.shrink_to_fit();
         expireAt(inviteExpiries_, it->first, sent.expires, now + kRepeatWindow);
      }
      ack = sent.ack;
   }
   verdict.ack = sip::SipMessage::make(ack, false);
   if (!verdict.ack)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this))
         << "The ACK of a refusal does not parse and is not sent: " << message.brief();
   }
   return verdict;
}

std::size_t RefusalAcks::size() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return phoneInvites_.size() + phoneRefusals_.size();
}

void RefusalAcks::sweep(clock::Nanos now)
{
   forgetExpired(phoneInvites_, inviteExpiries_, now);
   forgetExpired(phoneRefusals_, refusalExpiries_, now);
}
}
