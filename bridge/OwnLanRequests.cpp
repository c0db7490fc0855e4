#include "bridge/OwnLanRequests.h"

#include "sip/SipMessage.h"

namespace zuvt
{
namespace
{
std::string keyOf(const std::string& tid, const std::string& method) { return tid + '|' + method; }
}

void OwnLanRequests::add(const sip::SipMessage& request, clock::Nanos now)
{
   std::lock_guard<std::mutex> lock(mutex_);
   prune(now);
   entries_[keyOf(request.getTransactionId(), request.method())] = now;
}

bool OwnLanRequests::isAnswer(const sip::SipMessage& response, clock::Nanos now)
{
   if (response.isRequest() || response.vias().size() != 1)
      return false;
   std::lock_guard<std::mutex> lock(mutex_);
   prune(now);
   auto it = entries_.find(keyOf(response.getTransactionId(), response.cseq().method));
   if (it == entries_.end())
      return false;
   if (response.statusCode() >= 200)
      entries_.erase(it);
   return true;
}

std::size_t OwnLanRequests::size() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return entries_.size();
}

void OwnLanRequests::prune(clock::Nanos now)
{
   std::erase_if(entries_, [&](const auto& entry) { return now - entry.second > kLifetime; });
}
}
