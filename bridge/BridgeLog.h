#pragma once
// The log line of a SIP message entering or leaving a bridge: the whole
// message at level 6, else its brief form at level 5. A macro so that the
// line names the function that moves the message. The message holds what a
// phone or the PBX sent: quoted line by line, escaped and capped.
#include "runtime/Log.h"
#include "runtime/Tools.h"
#include "sip/SipMessage.h"

#define BRIDGE_LOG_SIP(prefix, message)                                           \
   do                                                                             \
   {                                                                              \
      if (::zuvt::log::Log::isLogging(6, ::tunnelLogSubsystem))                   \
      {                                                                           \
         SBC_LOG(6) << (prefix) << ":\n" << ::PrintableLines((message).encode()); \
      }                                                                           \
      else                                                                        \
      {                                                                           \
         SBC_LOG(5) << (prefix) << " " << (message).brief();                      \
      }                                                                           \
   } while (false)
