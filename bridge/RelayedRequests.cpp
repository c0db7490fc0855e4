#include "bridge/RelayedRequests.h"

#include "sip/SipMessage.h"

namespace zuvt
{
void RelayedRequests::relayed(const sip::SipMessage& request, std::uint64_t connection, clock::Nanos now)
{
   if (!request.isRequest())
      return;
   const std::string& method = request.method();
   // A call's first INVITE has its own way out (its call ends when the loss
   // is noticed), and an ACK has no answer to wait for. A re-INVITE is kept:
   // its call lives on and would refuse every later offer while it hangs.
   const bool firstInvite = method == "INVITE" && !request.to().exists("tag");
   if (firstInvite || method == "ACK")
      return;
   forgetOlderThan(now);
   relays_.push_back(Entry{Relay{request.getTransactionId(), method, request.callId(),
                                 request.getSource().type() == sip::TransportType::Tcp},
                           connection, now});
}

std::vector<RelayedRequests::Relay> RelayedRequests::takeLost(clock::Nanos now)
{
   std::vector<Relay> lost;
   const std::uint64_t current = losses_.load();
   settled_ = current;
   forgetOlderThan(now);
   while (!relays_.empty() && relays_.front().connection < current)
   {
      lost.push_back(std::move(relays_.front().relay));
      relays_.pop_front();
   }
   return lost;
}

void RelayedRequests::forgetOlderThan(clock::Nanos now)
{
   while (!relays_.empty() && now - relays_.front().at >= kClientWait)
      relays_.pop_front();
}
}
