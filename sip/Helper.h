#pragma once
// Message helpers with the results of a full stack's helpers.
#include <memory>
#include <string>
#include <string_view>

namespace sip
{
class SipMessage;

class Helper
{
 public:
   // A response to `request`: all Vias, From, To, Call-ID and CSeq copied;
   // a random To tag added when the code is above 100 and To has none;
   // Record-Route copied for 180-299; `Warning: 399 <hostname> "<warning>"`
   // when a warning text is given; the reason defaults to the code's
   // standard phrase. Throws ParseException when the request lacks one of
   // the copied headers.
   static std::unique_ptr<SipMessage> makeResponse(const SipMessage& request, int code,
                                                   std::string_view reason = {},
                                                   std::string_view hostname = {},
                                                   std::string_view warning = {});

   // A CANCEL for `invite`: its Request-URI, top Via only, Max-Forwards 70,
   // From, To, Call-ID, Route and CSeq with the INVITE's number.
   static std::unique_ptr<SipMessage> makeCancel(const SipMessage& invite);

   // The ACK of a final response of 300 or above to `invite` (RFC 3261
   // 17.1.1.3): the INVITE's Request-URI, top Via only, Max-Forwards (70
   // when it has none), From, Call-ID, Route and CSeq number; the
   // response's To. Throws ParseException when the INVITE has no Via.
   static std::unique_ptr<SipMessage> makeAck(const SipMessage& invite, const SipMessage& response);

   // To, From, CSeq, Call-ID and Via present and well formed; a request's
   // method equals its CSeq method.
   static bool validateMessage(const SipMessage& message, std::string* reason = nullptr);

   // When the first Route has no `lr` (a strict router), the Request-URI
   // moves to the end of the Route list and the first Route becomes the
   // Request-URI and the forced target.
   static void processStrictRoute(SipMessage& request);

   // The standard reason phrase of a status code ("" when unknown).
   static std::string_view reasonPhrase(int code);

   // A random token of `bytes` random bytes in lower-case hex (tags, ids).
   static std::string randomHex(unsigned bytes);
};
}
