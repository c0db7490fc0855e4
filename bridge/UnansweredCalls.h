#pragma once
// The calls that phones have asked for and the PBX has not answered yet: a
// new call's INVITE from the LAN, from the moment it makes a call session
// until the PBX's final response to it, or until the session leaves the call
// registry. Each holds a session, its media and the LAN stack's transaction
// for as long as the INVITE stays unanswered (up to 6 minutes), so there is
// room for only so many per source address and per bridge: a LAN host that
// sends INVITEs nobody answers can neither grow the process without limit
// nor take the room of the other phones.
//
// Not locked: the call registry keeps it under its calls lock.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace zuvt
{
class UnansweredCalls
{
 public:
   struct Limits
   {
      std::size_t perSource;
      std::size_t perBridge;
   };
   // A gateway with hundreds of lines behind one address (16 E1 spans are
   // 480 channels) rings them all at once; a bridge serves a site of a few
   // thousand phones. 5000 calls of about 10 KB bound the bridge at 50 MB.
   static constexpr Limits kDefaultLimits{500, 5000};

   enum class Room : std::uint8_t
   {
      Yes,
      SourceFull,
      BridgeFull,
   };
   // Whether one more call from `source` (IPv4, network byte order) fits.
   Room room(std::uint32_t source) const;
   // The session `serial` was made by a phone's INVITE from `source`. A
   // serial counted already is counted once.
   void add(std::uint32_t serial, std::uint32_t source);
   // Its INVITE is answered, or it has left the registry; unknown serials
   // change nothing.
   void remove(std::uint32_t serial);

   std::size_t size() const { return sources_.size(); }
   std::size_t fromSource(std::uint32_t source) const;
   const Limits& limits() const { return limits_; }
   // Tests use small numbers; calls counted already stay counted.
   void setLimits(Limits limits) { limits_ = limits; }

 private:
   std::unordered_map<std::uint32_t, std::uint32_t> sources_;   // session serial -> source
   std::unordered_map<std::uint32_t, std::size_t> perSource_;   // source -> calls
   Limits limits_ = kDefaultLimits;
};
}
