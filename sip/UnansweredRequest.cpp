#include "sip/UnansweredRequest.h"

#include <ostream>

namespace sip
{
// Copies the notice and writes its one-line form, method, transaction id then Call-ID, which
// encode also uses.
std::unique_ptr<Message> UnansweredRequest::clone() const
{
   return std::make_unique<UnansweredRequest>(tid_, callId_, method_);
}

std::ostream& UnansweredRequest::encodeBrief(std::ostream& out) const
{
   return out << "UnansweredRequest " << method_ << " " << tid_ << " " << callId_;
}
}
