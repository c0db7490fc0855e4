#include "sip/Message.h"

#include <sstream>

#include "runtime/Tools.h"

namespace sip
{
std::string Message::brief() const
{
   // Only ever logged, and made of what a phone or the PBX sent.
   std::ostringstream out;
   encodeBrief(out);
   return PrintableText(out.str());
}
}
