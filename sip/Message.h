#pragma once
// Everything the stack hands to the application through `receiveAny`: SIP
// messages and application messages (posted with a delay).
#include <iosfwd>
#include <memory>
#include <string>

namespace sip
{
class Message
{
 public:
   virtual ~Message() = default;

   virtual std::unique_ptr<Message> clone() const = 0;
   virtual std::ostream& encode(std::ostream& out) const = 0;
   virtual std::ostream& encodeBrief(std::ostream& out) const = 0;
   virtual std::string getTransactionId() const = 0;

   // The brief form as text (what encodeBrief writes).
   std::string brief() const;
};

// Base of the application's own messages that it posts to the stack to get
// them back later (`SipStack::post`).
class ApplicationMessage : public Message
{
};
}
