#include "bridge/RefusalAcks.h"

#include "sip/Helper.h"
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
constexpr clock::Nanos kSweepInterval = clock::kNanosPerSecond;

bool isInvite(const sip::SipMessage& message)
{
   return message.isRequest() ? message.method() == "INVITE" : message.cseq().method == "INVITE";
}
}

void RefusalAcks::sentToTunnel(const sip::SipMessage& message, clock::Nanos now)
{
   if (!isInvite(message) || (message.isResponse() && message.statusCode() < 300))
      return;
   const std::string tid = message.getTransactionId();
   // Built now, while the INVITE is as the PBX got it; the To of the refusal
   // goes in when it comes.
   std::shared_ptr<sip::SipMessage> ack;
   if (message.isRequest())
      ack = sip::Helper::makeAck(message, message);
   std::lock_guard<std::mutex> lock(mutex_);
   sweep(now);
   if (ack)
      phoneInvites_.try_emplace(tid, Sent{std::move(ack), false, now + kUnansweredLifetime});
   else
      phoneRefusals_[tid] = now + kRepeatWindow;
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
   std::lock_guard<std::mutex> lock(mutex_);
   sweep(now);
   auto it = phoneInvites_.find(message.getTransactionId());
   if (it == phoneInvites_.end() || it->second.expires <= now)
      return verdict;
   Sent& sent = it->second;
   if (code < 300)
   {
      phoneInvites_.erase(it);
      return verdict;
   }
   if (sent.refused)
      verdict.relay = false;
   else
   {
      sent.refused = true;
      sent.ack->to() = message.to();
      sent.expires = now + kRepeatWindow;
   }
   verdict.ack = sent.ack;
   return verdict;
}

std::size_t RefusalAcks::size() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return phoneInvites_.size() + phoneRefusals_.size();
}

void RefusalAcks::sweep(clock::Nanos now)
{
   if (now < nextSweep_)
      return;
   nextSweep_ = now + kSweepInterval;
   std::erase_if(phoneInvites_, [now](const auto& entry) { return entry.second.expires <= now; });
   std::erase_if(phoneRefusals_, [now](const auto& entry) { return entry.second <= now; });
}
}
