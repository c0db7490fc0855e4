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
   auto read = [general](const char* key, std::int32_t& field) {
      if (const ConfigValues* values = general->FindKey(key))
         field = ConfigValueAsInt(*values);
   };
   read("ReconnectInterval", s.ReconnectInterval);
   read("PrintStatsInterval", s.PrintStatsInterval);
   read("FailoverInterval", s.FailoverInterval);
   read("GiveupTimeout", s.GiveupTimeout);
   read("ConnAttempts", s.ConnAttempts);
   std::int32_t hash = 0;
   read("Hash", hash);
   s.Hash = hash != 0;
   return s;
}
}
