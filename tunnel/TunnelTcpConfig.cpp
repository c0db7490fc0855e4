#include <limits>

#include "runtime/ConfigMgr.h"
#include "tunnel/TunnelTcp.h"

namespace zuvt
{
GeneralSettings readGeneralSettings(const ConfigSection& root)
{
   GeneralSettings s;
   const ConfigSection* general = root.FindSection("[General]");
   if (!general)
      return s;
   // Failover is off without the section, two minutes with it.
   s.FailoverInterval = 120;
   auto read = [general](const char* key, std::int32_t& field, NumberRange usable) {
      field = static_cast<std::int32_t>(ConfigNumber(*general, key, field, usable));
   };
   constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
   constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
   // An interval of 0 would retry every second; a negative one, compared
   // unsigned, would never come round.
   read("ReconnectInterval", s.ReconnectInterval, {1, kMax, false});
   read("PrintStatsInterval", s.PrintStatsInterval, {1, kMax, true});   // 0: none
   read("FailoverInterval", s.FailoverInterval, {1, kMax, true});       // 0: at the first failure
   read("GiveupTimeout", s.GiveupTimeout, {1, kMax, true});             // 0: never
   // 0 stops the child before its first connection; a negative value is no
   // limit.
   read("ConnAttempts", s.ConnAttempts, {kMin, kMax, false});
   std::int32_t hash = 0;
   read("Hash", hash, {kMin, kMax, true});
   s.Hash = hash != 0;
   return s;
}
}
