#pragma once
// The requests the bridge sends to phones on its own account: the BYE or
// CANCEL with which it ends a call's LAN leg. Their answers, and the 408 or
// 503 the stack makes when the phone is gone, concern no one behind the
// tunnel, so the bridge keeps them on the LAN.
//
// An answer is recognised by its transaction id and CSeq method, and only
// while it carries a single Via (the bridge's own): anything with a Via of
// the PBX under ours answers a request the PBX sent. An entry lasts as long
// as the stack may still hand up an answer to it.
//
// Lock: mutex_ guards entries_; nothing else is taken or called under it.
// Used from the main thread and the SIP thread.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "runtime/Clock.h"

namespace sip
{
class SipMessage;
}

namespace zuvt
{
class OwnLanRequests
{
 public:
   // The stack hands up a final answer to a request within 64*T1; the rest
   // is slack for the SIP thread's passes.
   static constexpr clock::Nanos kLifetime = 64 * clock::kNanosPerSecond;

   void add(const sip::SipMessage& request, clock::Nanos now);
   // True when `response` answers one of the requests; a final answer
   // forgets it.
   bool isAnswer(const sip::SipMessage& response, clock::Nanos now);
   std::size_t size() const;

 private:
   void prune(clock::Nanos now);

   mutable std::mutex mutex_;
   std::map<std::string, clock::Nanos> entries_;   // key -> when sent
};
}
