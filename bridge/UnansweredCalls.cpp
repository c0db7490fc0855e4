/*
 * Counts unanswered calls by session serial and by source so that room can compare both counts
 * against the limits.
 */
#include "bridge/UnansweredCalls.h"

namespace zuvt
{
UnansweredCalls::Room UnansweredCalls::room(std::uint32_t source) const
{
   // The source is checked first, so a full source reports SourceFull even when the bridge is full
   // too.
   if (fromSource(source) >= limits_.perSource)
      return Room::SourceFull;
   if (sources_.size() >= limits_.perBridge)
      return Room::BridgeFull;
   return Room::Yes;
}

void UnansweredCalls::add(std::uint32_t serial, std::uint32_t source)
{
   if (sources_.emplace(serial, source).second)
      ++perSource_[source];
}

void UnansweredCalls::remove(std::uint32_t serial)
{
   auto it = sources_.find(serial);
   if (it == sources_.end())
      return;
   auto count = perSource_.find(it->second);
   // A source's count is erased at zero, so perSource_ keeps only sources with calls.
   if (count != perSource_.end() && --count->second == 0)
      perSource_.erase(count);
   sources_.erase(it);
}

std::size_t UnansweredCalls::fromSource(std::uint32_t source) const
{
   auto it = perSource_.find(source);
   return it == perSource_.end() ? 0 : it->second;
}
}
