/*
 * Builds SIP messages out of other messages and checks them. It makes responses, CANCELs and ACKs
 * by copying headers from a request or INVITE, validates required headers, rewrites a request for
 * a strict router, looks up reason phrases and makes random hex tokens. Each maker returns a newly
 * owned message and throws ParseException when the source has no Via. makeResponse draws on
 * reasonPhrase for a missing reason and on randomHex for a new To tag.
 */
#include "sip/Helper.h"

#include <random>

#include "sip/Exception.h"
#include "sip/SipMessage.h"

namespace sip
{
std::unique_ptr<SipMessage> Helper::makeResponse(const SipMessage& request, int code,
                                                 std::string_view reason, std::string_view hostname,
                                                 std::string_view warning)
{
   auto response = std::make_unique<SipMessage>();
   // An empty reason takes the standard phrase for the code; a code reasonPhrase does not know,
   // such as 499, gets an empty reason.
   response->setStatusLine(code, std::string(reason.empty() ? reasonPhrase(code) : reason));
   // If this throws, the response built so far is freed by its unique_ptr.
   if (request.vias().empty())
      throw ParseException("Missing Via header");
   response->vias() = request.vias();
   response->from() = request.from();
   response->to() = request.to();
   response->callId() = request.callId();
   response->cseq() = request.cseq();
   // Code 100 and anything below it get no tag. For example, a 180 to a request whose To has no
   // tag gets 8 hex characters (4 bytes), while a To that already has a tag keeps it.
   if (code > 100 && !response->to().exists("tag"))
      response->to().setParam("tag", randomHex(4));
   // Only 180 to 299 carry Record-Route, so 100 Trying and error responses go without it.
   if (code >= 180 && code < 300)
      response->recordRoutes() = request.recordRoutes();
   if (!warning.empty())
      response->warnings().push_back("399 " + std::string(hostname) + " \"" + std::string(warning) +
                                      "\"");
   return response;
}

std::unique_ptr<SipMessage> Helper::makeCancel(const SipMessage& invite)
{
   auto cancel = std::make_unique<SipMessage>();
   cancel->setRequestLine("CANCEL", invite.requestUri());
   if (invite.vias().empty())
      throw ParseException("Missing Via header");
   // The whole top Via is copied, parameters included, so the CANCEL carries the same branch as
   // the INVITE.
   cancel->vias().push_back(invite.vias().front());
   // This is fixed at 70 whatever the INVITE carried.
   cancel->maxForwards() = 70;
   cancel->from() = invite.from();
   cancel->to() = invite.to();
   cancel->callId() = invite.callId();
   cancel->routes() = invite.routes();
   // For example, an INVITE with CSeq "5 INVITE" gives "5 CANCEL".
   cancel->cseq() = CSeq{invite.cseq().sequence, "CANCEL"};
   // A CANCEL must reach the hop its INVITE went to.
   if (invite.hasForceTarget())
      cancel->setForceTarget(invite.getForceTarget());
   return cancel;
}

std::unique_ptr<SipMessage> Helper::makeAck(const SipMessage& invite, const SipMessage& response)
{
   auto ack = std::make_unique<SipMessage>();
   ack->setRequestLine("ACK", invite.requestUri());
   if (invite.vias().empty())
      throw ParseException("Missing Via header");
   ack->vias().push_back(invite.vias().front());
   // The INVITE's own Max-Forwards is kept when it has one; otherwise 70 is used.
   ack->maxForwards() = invite.exists(Header::MaxForwards) ? invite.maxForwards() : 70;
   ack->from() = invite.from();
   // To comes from the response, so the ACK carries the tag the response added.
   ack->to() = response.to();
   ack->callId() = invite.callId();
   // The sequence number matches the INVITE's, with ACK as the method.
   ack->cseq() = CSeq{invite.cseq().sequence, "ACK"};
   ack->routes() = invite.routes();
   if (invite.hasForceTarget())
      ack->setForceTarget(invite.getForceTarget());
   return ack;
}

bool Helper::validateMessage(const SipMessage& message, std::string* reason)
{
   // Only the first failing check's text is stored, and only when the caller passed a pointer;
   // each check returns false through this lambda.
   auto fail = [&](const char* why) {
      if (reason)
         *reason = why;
      return false;
   };
   // A tel: URI (kept opaque) is as good as a SIP URI with a host.
   auto badUri = [](const Uri& uri) { return !uri.isOpaque() && uri.host().empty(); };
   // The checks run in a fixed order (To, From, CSeq, Call-ID, Via, method), and the first failure
   // ends the check.
   if (!message.exists(Header::To) || badUri(message.to().uri()))
      return fail("missing or bad To");
   if (!message.exists(Header::From) || badUri(message.from().uri()))
      return fail("missing or bad From");
   if (!message.exists(Header::CSeq) || message.cseq().method.empty())
      return fail("missing or bad CSeq");
   if (!message.exists(Header::CallId) || message.callId().empty())
      return fail("missing or bad Call-ID");
   // Only the presence of Via is tested; its content is not examined.
   if (!message.exists(Header::Via))
      return fail("missing Via");
   // Responses skip this test because their CSeq names the method of the request they answer.
   if (message.isRequest() && message.method() != message.cseq().method)
      return fail("method differs from CSeq method");
   return true;
}

void Helper::processStrictRoute(SipMessage& request)
{
   auto& routes = request.routes();
   // An empty Route list, or a first Route with lr (a loose router), leaves the request as it is.
   if (routes.empty() || routes.front().uri().exists("lr"))
      return;
   // The old Request-URI is saved at the end before it is overwritten. For example, Request-URI
   // sip:bob@x with routes <sip:p1>,<sip:p2> becomes Request-URI sip:p1 with routes
   // <sip:p2>,<sip:bob@x>.
   routes.emplace_back(request.requestUri());
   request.requestUri() = routes.front().uri();
   routes.erase(routes.begin());
   // Forcing the target sends the request to the strict router now named in the Request-URI.
   request.setForceTarget(request.requestUri());
}

std::string_view Helper::reasonPhrase(int code)
{
   // Every case returns a string literal, so the returned view stays valid after the call.
   switch (code)
   {
   case 100: return "Trying";
   case 180: return "Ringing";
   case 181: return "Call Is Being Forwarded";
   case 182: return "Queued";
   case 183: return "Session Progress";
   case 200: return "OK";
   case 202: return "Accepted";
   case 300: return "Multiple Choices";
   case 301: return "Moved Permanently";
   case 302: return "Moved Temporarily";
   case 305: return "Use Proxy";
   case 380: return "Alternative Service";
   case 400: return "Bad Request";
   case 401: return "Unauthorized";
   case 402: return "Payment Required";
   case 403: return "Forbidden";
   case 404: return "Not Found";
   case 405: return "Method Not Allowed";
   case 406: return "Not Acceptable";
   case 407: return "Proxy Authentication Required";
   case 408: return "Request Timeout";
   case 410: return "Gone";
   case 413: return "Request Entity Too Large";
   case 414: return "Request-URI Too Long";
   case 415: return "Unsupported Media Type";
   case 416: return "Unsupported URI Scheme";
   case 420: return "Bad Extension";
   case 421: return "Extension Required";
   case 423: return "Interval Too Brief";
   case 480: return "Temporarily Unavailable";
   case 481: return "Call/Transaction Does Not Exist";
   case 482: return "Loop Detected";
   case 483: return "Too Many Hops";
   case 484: return "Address Incomplete";
   case 485: return "Ambiguous";
   case 486: return "Busy Here";
   case 487: return "Request Terminated";
   case 488: return "Not Acceptable Here";
   case 491: return "Request Pending";
   case 493: return "Undecipherable";
   case 500: return "Server Internal Error";
   case 501: return "Not Implemented";
   case 502: return "Bad Gateway";
   case 503: return "Service Unavailable";
   case 504: return "Server Time-out";
   case 505: return "Version Not Supported";
   case 513: return "Message Too Large";
   case 600: return "Busy Everywhere";
   case 603: return "Decline";
   case 604: return "Does Not Exist Anywhere";
   case 606: return "Not Acceptable";
   default: return "";
   }
}

std::string Helper::randomHex(unsigned bytes)
{
   // Each thread gets its own engine, seeded once from random_device, so concurrent callers share
   // no generator state.
   thread_local std::mt19937_64 engine{std::random_device{}()};
   static const char hex[] = "0123456789abcdef";
   std::string out;
   out.reserve(bytes * 2);
   std::uint64_t bits = 0;
   for (unsigned i = 0; i < bytes; ++i)
   {
      // One 64-bit draw supplies 8 bytes: bytes=4 uses the low 32 bits of one draw, and bytes=10
      // needs two draws.
      if (i % 8 == 0)
         bits = engine();
      // The lowest byte is taken and then shifted out. Each byte becomes two hex digits, high
      // nibble first, so the result is always 2*bytes characters long.
      unsigned b = static_cast<unsigned>(bits & 0xFF);
      bits >>= 8;
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
   }
   return out;
}
}
