#pragma once
// The stack's word to the application that an INVITE server transaction has
// ended without a final response from the application: no answer came in
// time, or the application abandoned it. Whatever the application keeps for
// that INVITE will never see its answer cross the stack.
#include <string>

#include "sip/Message.h"

namespace sip
{
class UnansweredInvite : public Message
{
 public:
   UnansweredInvite(std::string transactionId, std::string callId)
      : tid_(std::move(transactionId)), callId_(std::move(callId))
   {
   }

   std::unique_ptr<Message> clone() const override;
   std::ostream& encode(std::ostream& out) const override { return encodeBrief(out); }
   std::ostream& encodeBrief(std::ostream& out) const override;
   std::string getTransactionId() const override { return tid_; }
   const std::string& callId() const { return callId_; }

 private:
   std::string tid_;
   std::string callId_;
};
}
