// libFuzzer target over the SIP message and SDP parsers. The first byte
// picks the parser; a message that parses is encoded, parsed again and its
// SDP (if any) parsed and re-encoded, so that the whole value path runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/Log.h"
#include "sip/Exception.h"
#include "sip/Helper.h"
#include "sip/Sdp.h"
#include "sip/SipMessage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   // Parse failures log at warning level; keep the run quiet and fast.
   zuvt::log::Log::setLevel(zuvt::log::kCrit);
   zuvt::log::Log::setLibraryLevel(zuvt::log::kCrit);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   if (size == 0)
      return 0;
   std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
   if (data[0] & 1)
   {
      if (auto sdp = sip::SdpContents::tryParse(text))
      {
         auto again = sip::SdpContents::tryParse(sdp->encode());
         if (!again || !(*again == *sdp))
            __builtin_trap();   // what we encode must parse back to the same
         // The bridge's rewrite: what it writes must read back as written.
         auto& s = sdp->session();
         if (s.connection)
            s.connection->address = "10.0.0.1";
         for (auto& m : s.media)
         {
            m.port = m.port == 0 ? 0 : 30000;
            m.clearAttribute("rtcp");
            if (!m.connections.empty())
               m.connections.front().address = "10.0.0.1";
         }
         auto rewritten = sip::SdpContents::tryParse(sdp->encode());
         if (!rewritten || !(rewritten->session() == sdp->session()))
            __builtin_trap();
      }
      return 0;
   }
   auto message = sip::SipMessage::make(text, true);
   if (!message)
      return 0;
   std::string wire = message->encode();
   (void)message->brief();
   (void)message->getTransactionId();
   sip::Helper::validateMessage(*message);
   try
   {
      if (auto* sdp = message->getSdp())
      {
         if (!sdp->session().media.empty())
            sdp->session().media[0].port = 1234;
         wire = message->encode();
      }
   }
   catch (const sip::BaseException&)
   {
   }
   if (message->isRequest() && sip::Helper::validateMessage(*message))
   {
      try
      {
         (void)sip::Helper::makeResponse(*message, 200, {}, "host", "warning")->encode();
         (void)sip::Helper::makeCancel(*message)->encode();
      }
      catch (const sip::BaseException&)
      {
      }
   }
   (void)sip::SipMessage::make(wire, false);
   return 0;
}
