#include "sip/SipLog.h"

#include <osipparser2/osip_port.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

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
   zuvt::log::Log::write(ours, stack, zuvt::log::sourceFileName(file ? file : "osip"), line, "osip",
                         message);
}
}

void routeLibraryTrace()
{
   static std::once_flag once;
   std::call_once(once, [] { osip_trace_initialize_func(END_TRACE_LEVEL, &traceToLog); });
}
}
