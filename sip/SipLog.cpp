#include "sip/SipLog.h"

#include <osipparser2/osip_port.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/LogRepeat.h"

namespace sip::log
{
zuvt::log::Category transport("RESIP:TRANSPORT", true);
zuvt::log::Category transaction("RESIP:TRANSACTION", true);
zuvt::log::Category sdp("RESIP:SDP", true);
zuvt::log::Category stack("RESIP", true);

namespace
{
// libosip2's levels (fatal .. info4) onto ours.
int toOurLevel(osip_trace_level_t level)
{
   switch (level)
   {
   case OSIP_FATAL:
      return zuvt::log::kCrit;
   case OSIP_BUG:
   case OSIP_ERROR:
      return zuvt::log::kErr;
   case OSIP_WARNING:
      return zuvt::log::kWarning;
   case OSIP_INFO1:
   case OSIP_INFO2:
      return zuvt::log::kDebug;
   default:
      return zuvt::log::kStack;
   }
}

void traceToLog(const char* file, int line, osip_trace_level_t level, const char* format, va_list ap)
{
   int ours = toOurLevel(level);
   if (!zuvt::log::Log::isLogging(ours, stack))
      return;
   char text[1024];
   std::vsnprintf(text, sizeof text, format, ap);
   std::string_view message(text);
   while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.remove_suffix(1);
   const std::string_view source = zuvt::log::sourceFileName(file ? file : "osip");
   if (ours > zuvt::log::kWarning)
   {
      zuvt::log::Log::write(ours, stack, source, line, "osip", message);
      return;
   }
   // The parser complains once for every message it cannot read, and
   // anyone who reaches the LAN port or the tunnel can send those as fast
   // as they like: each complaint, known by the library's source line, is
   // written once and its repeats counted. A site per level, so that a
   // count is reported at the level of the lines it counts.
   static zuvt::log::RepeatedLine complaints[zuvt::log::kWarning + 1];
   zuvt::log::RepeatedLine& site = complaints[ours < 0 ? 0 : ours];
   const std::uint64_t key = zuvt::log::repeatKey(file, static_cast<std::uint64_t>(line));
   if (auto admit = zuvt::log::RepeatedLine::admit(site, key))
      site.write(admit.key, ours, stack, source, line, "osip", std::string(message));
}
}

void routeLibraryTrace()
{
   static std::once_flag once;
   std::call_once(once, [] { osip_trace_initialize_func(END_TRACE_LEVEL, &traceToLog); });
}
}
