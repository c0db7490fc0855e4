#include "sip/UnansweredInvite.h"

#include <ostream>

namespace sip
{
// Copies the notice and writes its one-line form, transaction id then Call-ID, which encode also
// uses.
std::unique_ptr<Message> UnansweredInvite::clone() const
{
   return std::make_unique<UnansweredInvite>(tid_, callId_);
}

std::ostream& UnansweredInvite::encodeBrief(std::ostream& out) const
{
   return out << "UnansweredInvite " << tid_ << " " << callId_;
}
}
