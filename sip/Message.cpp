#include "sip/Message.h"

#include <sstream>

namespace sip
{
std::string Message::brief() const
{
   std::ostringstream out;
   encodeBrief(out);
   return out.str();
}
}
