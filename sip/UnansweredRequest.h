#pragma once
// The stack's word to the application that an INVITE, UPDATE or PRACK server
// transaction (the requests that can make a call or open an offer) has ended
// without a final response from the application: no answer came in time,
// or the application abandoned it. Whatever the application keeps for that
// request will never see its answer cross the stack.
#include <string>

#include "sip/Message.h"

namespace sip
{
class UnansweredRequest : public Message
{
 public:
   UnansweredRequest(std::string transactionId, std::string callId, std::string method)
      : tid_(std::move(transactionId)), callId_(std::move(callId)), method_(std::move(method))
   {
   }

   std::unique_ptr<Message> clone() const override;
   std::ostream& encode(std::ostream& out) const override { return encodeBrief(out); }
   std::ostream& encodeBrief(std::ostream& out) const override;
   std::string getTransactionId() const override { return tid_; }
   const std::string& callId() const { return callId_; }
   const std::string& method() const { return method_; }

 private:
   std::string tid_;
   std::string callId_;
   std::string method_;
};
}
