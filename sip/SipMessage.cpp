/*
 * Turns SIP text into a SipMessage and back. `make` strips leading line ends, finds where the
 * header block ends, has libosip2 parse the whole text, and then `SipMessageBuilder::fill` copies
 * libosip2's structures into the message's typed fields. Headers libosip2 would re-encode lossily
 * are taken as text from the raw header block, and the body is cut to Content-Length. Accessors
 * create a missing header when writing and throw when reading. The SDP body is parsed only when
 * asked for and cached in `sdp_`; `encode` writes the headers in a fixed order and counts
 * Content-Length from the body actually written.
 */
#include "sip/SipMessage.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <strings.h>

#include <cstring>
#include <ostream>

#include "runtime/LogRepeat.h"
#include "sip/Exception.h"
#include "sip/HeaderLines.h"
#include "sip/OsipConvert.h"
#include "sip/Sdp.h"
#include "sip/SipLog.h"

namespace sip
{
namespace
{
// The length check comes first, so strncasecmp over a.size() bytes compares the whole of both
// strings and never reads past the end of `a`, which need not be NUL-terminated.
bool equalNoCase(std::string_view a, const char* b)
{
   return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Static storage lets `method()` return a reference for a response without CSeq.
const std::string kEmpty;

// libosip2 parses only once per process the tables it needs.
void initParser()
{
   // A function-local static is initialised once, even with several threads, so parser_init and
   // the trace routing run before the first parse and never again.
   static const bool done = [] {
      parser_init();
      log::routeLibraryTrace();
      return true;
   }();
   (void)done;
}

// Headers that libosip2 parses into structures of its own and that the layer
// passes on as text. They are taken from the raw header block as written:
// libosip2's encoders drop what they do not model (an empty opaque="" or an
// unknown auth-param of a digest header), which would break a relayed
// REGISTER's authentication.
constexpr std::string_view kRawHeaders[] = {
   "Accept",         "Accept-Encoding",    "Accept-Language",    "Alert-Info",
   "Allow",          "Authentication-Info", "Authorization",     "Call-Info",
   "Content-Encoding", "e",                 "Error-Info",         "Proxy-Authenticate",
   "Proxy-Authentication-Info", "Proxy-Authorization", "WWW-Authenticate", "MIME-Version",
};

// Case-insensitive and exact in length: "accept" matches "Accept", but "Accept-X" does not match
// "Accept".
bool isRawHeader(std::string_view name)
{
   for (std::string_view h : kRawHeaders)
      if (h.size() == name.size() && strncasecmp(h.data(), name.data(), h.size()) == 0)
         return true;
   return false;
}

// Tells whether libosip2 put any of the raw headers into its own lists, so the header block is
// scanned only for messages that carry one.
bool hasRawHeaders(const osip_message_t& raw)
{
   const osip_list_t* lists[] = {
      &raw.accepts,          &raw.accept_encodings,           &raw.accept_languages,
      &raw.alert_infos,      &raw.allows,                     &raw.authentication_infos,
      &raw.authorizations,   &raw.call_infos,                 &raw.content_encodings,
      &raw.error_infos,      &raw.proxy_authenticates,        &raw.proxy_authentication_infos,
      &raw.proxy_authorizations, &raw.www_authenticates,
   };
   for (const auto* list : lists)
      if (osip_list_size(list) > 0)
         return true;
   return raw.mime_version != nullptr;
}

// A header block with folded lines (a line end followed by blanks) joined.
std::string unfold(std::string_view head)
{
   // Example: "Subject: a \r\n\tb" becomes "Subject: a b", because the blank before the line end,
   // the CRLF and the tab collapse into one space.
   std::string out;
   out.reserve(head.size());
   for (std::size_t i = 0; i < head.size(); ++i)
   {
      std::size_t next = i;
      // Only CRLF or LF followed by a blank counts as a fold; a bare CR, or a line end with no
      // blank after it, is copied unchanged.
      if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n')
         next = i + 1;
      if (head[next] == '\n' && next + 1 < head.size() && (head[next + 1] == ' ' || head[next + 1] == '\t'))
      {
         // The line end and the blanks around it read as one space.
         while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
            out.pop_back();
         out.push_back(' ');
         i = next + 1;
         // Skips the remaining blanks of the continuation line; the ++i in the loop header then
         // moves to its first visible character.
         while (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t'))
            ++i;
         continue;
      }
      out.push_back(head[i]);
   }
   return out;
}
}

// Fills a SipMessage from libosip2's parse result.
class SipMessageBuilder
{
 public:
   static bool fill(SipMessage& m, const osip_message_t& raw, std::string_view head, std::string& why);
};

namespace
{
// libosip2 gives header names in lower case; the name as the sender spelt
// it is kept for headers that are passed on as text.
std::string spelling(std::string_view head, std::string_view lowerName)
{
   // The lower-case name is the fallback; the first header line that matches it case-insensitively
   // gives the sender's spelling, and the lambda answers false at that match.
   std::string found(lowerName);
   forEachHeaderLine(head, [&](std::string_view name, std::string_view) {
      if (name.size() == lowerName.size() && strncasecmp(name.data(), lowerName.data(), name.size()) == 0)
      {
         found = name;
         return false;
      }
      return true;
   });
   return found;
}}

// Checks run in header order, and the first bad header sets `why` and returns false, leaving `m`
// partly filled; `make` then discards it. The version must be exactly "SIP/2.0".
bool SipMessageBuilder::fill(SipMessage& m, const osip_message_t& raw, std::string_view head,
                             std::string& why)
{
   if (raw.sip_version == nullptr || std::string_view(raw.sip_version) != "SIP/2.0")
   {
      why = "bad SIP version";
      return false;
   }
   if (MSG_IS_REQUEST(&raw))
   {
      if (raw.sip_method == nullptr || raw.req_uri == nullptr)
      {
         why = "bad request line";
         return false;
      }
      auto uri = osip::toUri(raw.req_uri);
      if (!uri)
      {
         why = "bad Request-URI";
         return false;
      }
      m.isRequest_ = true;
      m.method_ = raw.sip_method;
      m.requestUri_ = std::move(*uri);
   }
   else
   {
      // Status codes outside 100..699 are rejected rather than clamped.
      if (raw.status_code < 100 || raw.status_code > 699)
      {
         why = "bad status code";
         return false;
      }
      m.isRequest_ = false;
      m.statusCode_ = raw.status_code;
      m.reason_ = raw.reason_phrase ? raw.reason_phrase : "";
   }

   // Vias keep libosip2's order, so vias_[0] is the top Via that `getTransactionId` reads.
   for (int i = 0; i < osip_list_size(&raw.vias); ++i)
   {
      auto via = osip::toVia(static_cast<osip_via_t*>(osip_list_get(&raw.vias, i)));
      if (!via)
      {
         why = "bad Via";
         return false;
      }
      m.vias_.push_back(std::move(*via));
   }
   // One table drives a single loop for the three name-addr lists, and its names make failure
   // reasons such as "bad Record-Route".
   struct
   {
      const osip_list_t* list;
      std::vector<NameAddr>* out;
      const char* name;
   } lists[] = {{&raw.routes, &m.routes_, "Route"},
                {&raw.record_routes, &m.recordRoutes_, "Record-Route"},
                {&raw.contacts, &m.contacts_, "Contact"}};
   for (auto& l : lists)
      for (int i = 0; i < osip_list_size(l.list); ++i)
      {
         auto na = osip::toNameAddr(static_cast<osip_from_t*>(osip_list_get(l.list, i)));
         if (!na)
         {
            why = std::string("bad ") + l.name;
            return false;
         }
         l.out->push_back(std::move(*na));
      }
   if (raw.from != nullptr)
   {
      auto na = osip::toNameAddr(raw.from);
      if (!na)
      {
         why = "bad From";
         return false;
      }
      m.from_ = std::move(*na);
   }
   if (raw.to != nullptr)
   {
      auto na = osip::toNameAddr(raw.to);
      if (!na)
      {
         why = "bad To";
         return false;
      }
      m.to_ = std::move(*na);
   }
   if (raw.call_id != nullptr && raw.call_id->number != nullptr)
   {
      std::string id = raw.call_id->number;
      if (raw.call_id->host != nullptr)
         id += std::string("@") + raw.call_id->host;
      m.callId_ = std::move(id);
   }
   if (raw.cseq != nullptr)
   {
      // The upper bound 0xFFFFFFFF ensures the uint32 cast below cannot truncate; an absent number
      // is passed as an empty string.
      auto n = osip::toNumber(raw.cseq->number ? raw.cseq->number : "", 0xFFFFFFFFul);
      if (!n || raw.cseq->method == nullptr)
      {
         why = "bad CSeq";
         return false;
      }
      m.cseq_ = CSeq{static_cast<std::uint32_t>(*n), raw.cseq->method};
   }
   if (raw.content_type != nullptr && raw.content_type->type != nullptr)
   {
      Mime mime;
      mime.type = raw.content_type->type;
      mime.subtype = raw.content_type->subtype ? raw.content_type->subtype : "";
      osip::toParams(&raw.content_type->gen_params, mime.params);
      m.contentType_ = std::move(mime);
   }
   if (hasRawHeaders(raw))
   {
      std::string unfolded;
      std::string_view block = head;
      // Unfolding runs only when the block holds a fold, so most messages are scanned in place
      // without a copy.
      if (head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos)
         block = unfolded = unfold(head);
      // Raw headers enter other_ before the generic headers below, so they are encoded in that
      // order too.
      forEachHeaderLine(block, [&](std::string_view name, std::string_view value) {
         if (isRawHeader(name))
            m.other_.emplace_back(std::string(name), std::string(value));
         return true;
      });
   }

   // Headers libosip2 keeps only as name and value. Four are modelled here, with "r" as the
   // compact form of Refer-To; a repeated Max-Forwards or Refer-To leaves the last value read.
   for (int i = 0; i < osip_list_size(&raw.headers); ++i)
   {
      auto* h = static_cast<osip_header_t*>(osip_list_get(&raw.headers, i));
      if (h == nullptr || h->hname == nullptr)
         continue;
      std::string_view name = h->hname;
      std::string value = h->hvalue ? h->hvalue : "";
      if (equalNoCase(name, "Max-Forwards"))
      {
         auto n = osip::toNumber(value, 0xFFFFFFFFul);
         if (!n)
         {
            why = "bad Max-Forwards";
            return false;
         }
         m.maxForwards_ = static_cast<std::uint32_t>(*n);
      }
      else if (equalNoCase(name, "Refer-To") || equalNoCase(name, "r"))
      {
         auto na = NameAddr::parse(value);
         if (!na)
         {
            why = "bad Refer-To";
            return false;
         }
         m.referTo_ = std::move(*na);
      }
      else if (equalNoCase(name, "Replaces"))
         m.replaces_ = std::move(value);
      else if (equalNoCase(name, "Warning"))
         m.warnings_.push_back(std::move(value));
      else
         m.other_.emplace_back(spelling(head, name), std::move(value));
   }
   return true;
}

SipMessage::SipMessage() = default;
SipMessage::~SipMessage() = default;
SipMessage::SipMessage(SipMessage&&) noexcept = default;
SipMessage& SipMessage::operator=(SipMessage&&) noexcept = default;

// Written out member by member because unique_ptr forbids a defaulted copy. Keep this list in step
// with the members declared in the header.
SipMessage::SipMessage(const SipMessage& other)
   : Message(other),
     isRequest_(other.isRequest_),
     external_(other.external_),
     method_(other.method_),
     requestUri_(other.requestUri_),
     statusCode_(other.statusCode_),
     reason_(other.reason_),
     vias_(other.vias_),
     routes_(other.routes_),
     recordRoutes_(other.recordRoutes_),
     contacts_(other.contacts_),
     warnings_(other.warnings_),
     from_(other.from_),
     to_(other.to_),
     referTo_(other.referTo_),
     callId_(other.callId_),
     cseq_(other.cseq_),
     maxForwards_(other.maxForwards_),
     contentType_(other.contentType_),
     replaces_(other.replaces_),
     other_(other.other_),
     body_(other.body_),
     // An unchanged SDP is the body's: the copy reads it again if asked,
     // instead of every sent message copying a parsed session it never reads.
     sdp_(other.sdp_ && other.sdp_->changed() ? std::make_unique<SdpContents>(*other.sdp_) : nullptr),
     forceTarget_(other.forceTarget_),
     source_(other.source_)
{
}

// Builds the copy before touching *this, so a copy that throws leaves this message unchanged.
SipMessage& SipMessage::operator=(const SipMessage& other)
{
   if (this != &other)
   {
      SipMessage copy(other);
      *this = std::move(copy);
   }
   return *this;
}

// Each failure is logged through `fail` and returns null. The steps go from cheapest to dearest:
// size, blank input, end of headers, NUL bytes, libosip2, then the typed fields.
std::unique_ptr<SipMessage> SipMessage::make(std::string_view text, bool external, std::string* error)
{
   initParser();
   std::string why;
   auto fail = [&](std::string reason) -> std::unique_ptr<SipMessage> {
      // Once per message that fails: a peer that sends nothing else must not
      // get a line per message.
      LOG_CAT_REPEAT(zuvt::log::kInfo, log::stack, zuvt::log::repeatKey(reason))
         << "Unparsable SIP message (" << reason << "), " << text.size() << " bytes";
      if (error)
         *error = std::move(reason);
      return nullptr;
   };

   if (text.size() > kMaxMessageSize)
      return fail("message too large");
   // Keep-alive line ends in front of a message are not part of it.
   while (!text.empty() && (text.front() == '\r' || text.front() == '\n'))
      text.remove_prefix(1);
   if (text.empty())
      return fail("empty");

   // CRLF CRLF is preferred, with bare LF LF as the fallback: in "H: v\r\n\r\nxyz" headerEnd
   // points at the first CR and bodyStart is 4 bytes further on, at "xyz".
   std::size_t headerEnd = text.find("\r\n\r\n");
   std::size_t bodyStart;
   if (headerEnd != std::string_view::npos)
      bodyStart = headerEnd + 4;
   else
   {
      headerEnd = text.find("\n\n");
      if (headerEnd == std::string_view::npos)
         return fail("no end of headers");
      bodyStart = headerEnd + 2;
   }
   std::string_view head = text.substr(0, headerEnd);
   // Headers containing a NUL byte are refused before libosip2 sees the text.
   if (head.find('\0') != std::string_view::npos)
      return fail("NUL byte in headers");

   osip_message_t* rawPtr = nullptr;
   if (osip_message_init(&rawPtr) != 0)
      return fail("out of memory");
   // From here on, `raw` owns the parse result, so every early return below frees it.
   osip::MessagePtr raw(rawPtr);
   if (osip_message_parse(raw.get(), text.data(), text.size()) != 0)
      return fail("libosip2 parse error");

   auto m = std::make_unique<SipMessage>();
   if (!SipMessageBuilder::fill(*m, *raw, head, why))
      return fail(why);

   // Without Content-Length, everything after the blank line is the body. With it, the body is
   // cut: Content-Length 3 over "abcde" keeps "abc", and a declared length longer than the bytes
   // present fails.
   std::string_view body = text.substr(bodyStart);
   if (raw->content_length != nullptr)
   {
      auto n = osip::toNumber(raw->content_length->value ? raw->content_length->value : "",
                              kMaxMessageSize);
      if (!n)
         return fail("bad Content-Length");
      if (*n > body.size())
         return fail("Content-Length larger than the body");
      body = body.substr(0, *n);
   }
   m->body_ = std::string(body);
   m->external_ = external;
   return m;
}

// Clears the status fields, so a message turned into a request carries no leftover status.
void SipMessage::setRequestLine(std::string method, Uri uri)
{
   isRequest_ = true;
   method_ = std::move(method);
   requestUri_ = std::move(uri);
   statusCode_ = 0;
   reason_.clear();
}

// Clears the method, so `method()` falls back to the CSeq method.
void SipMessage::setStatusLine(int code, std::string reason)
{
   isRequest_ = false;
   statusCode_ = code;
   reason_ = std::move(reason);
   method_.clear();
}

const std::string& SipMessage::method() const
{
   if (isRequest_)
      return method_;
   return cseq_ ? cseq_->method : kEmpty;
}

// A list header counts as present when it has at least one entry.
bool SipMessage::exists(Header header) const
{
   switch (header)
   {
   case Header::Via:
      return !vias_.empty();
   case Header::Route:
      return !routes_.empty();
   case Header::RecordRoute:
      return !recordRoutes_.empty();
   case Header::Contact:
      return !contacts_.empty();
   case Header::From:
      return from_.has_value();
   case Header::To:
      return to_.has_value();
   case Header::CallId:
      return callId_.has_value();
   case Header::CSeq:
      return cseq_.has_value();
   case Header::MaxForwards:
      return maxForwards_.has_value();
   case Header::ReferTo:
      return referTo_.has_value();
   case Header::ContentType:
      return contentType_.has_value();
   case Header::Replaces:
      return replaces_.has_value();
   case Header::Warning:
      return !warnings_.empty();
   }
   return false;
}

void SipMessage::remove(Header header)
{
   switch (header)
   {
   case Header::Via:
      vias_.clear();
      break;
   case Header::Route:
      routes_.clear();
      break;
   case Header::RecordRoute:
      recordRoutes_.clear();
      break;
   case Header::Contact:
      contacts_.clear();
      break;
   case Header::From:
      from_.reset();
      break;
   case Header::To:
      to_.reset();
      break;
   case Header::CallId:
      callId_.reset();
      break;
   case Header::CSeq:
      cseq_.reset();
      break;
   case Header::MaxForwards:
      maxForwards_.reset();
      break;
   case Header::ReferTo:
      referTo_.reset();
      break;
   case Header::ContentType:
      contentType_.reset();
      // The cached SDP goes with the Content-Type, because `getSdp` parses only while the type
      // says application/sdp; body_ itself is kept.
      sdp_.reset();
      break;
   case Header::Replaces:
      replaces_.reset();
      break;
   case Header::Warning:
      warnings_.clear();
      break;
   }
}

namespace
{
// Lets the non-const accessors hand out a reference to a header that did not exist yet.
template <typename T>
T& orCreate(std::optional<T>& o)
{
   if (!o)
      o.emplace();
   return *o;
}

// The const accessors cannot create a header, so a missing one throws ParseException naming it.
template <typename T>
const T& orThrow(const std::optional<T>& o, const char* name)
{
   if (!o)
      throw ParseException(std::string("Missing ") + name + " header");
   return *o;
}
}

NameAddr& SipMessage::from() { return orCreate(from_); }
const NameAddr& SipMessage::from() const { return orThrow(from_, "From"); }
NameAddr& SipMessage::to() { return orCreate(to_); }
const NameAddr& SipMessage::to() const { return orThrow(to_, "To"); }
NameAddr& SipMessage::referTo() { return orCreate(referTo_); }
const NameAddr& SipMessage::referTo() const { return orThrow(referTo_, "Refer-To"); }
std::string& SipMessage::callId() { return orCreate(callId_); }
const std::string& SipMessage::callId() const { return orThrow(callId_, "Call-ID"); }
CSeq& SipMessage::cseq() { return orCreate(cseq_); }
const CSeq& SipMessage::cseq() const { return orThrow(cseq_, "CSeq"); }
std::uint32_t& SipMessage::maxForwards() { return orCreate(maxForwards_); }
std::uint32_t SipMessage::maxForwards() const { return orThrow(maxForwards_, "Max-Forwards"); }
Mime& SipMessage::contentType() { return orCreate(contentType_); }
const Mime& SipMessage::contentType() const { return orThrow(contentType_, "Content-Type"); }
std::string& SipMessage::replaces() { return orCreate(replaces_); }
const std::string& SipMessage::replaces() const { return orThrow(replaces_, "Replaces"); }

// Example: "abc@h ;to-tag=1;from-tag=2" gives "abc@h", since blanks before the ';' are trimmed.
// Without a ';', the whole value is taken.
std::string SipMessage::replacesCallId() const
{
   if (!replaces_)
      return {};
   auto semi = replaces_->find(';');
   std::string id = replaces_->substr(0, semi);
   while (!id.empty() && (id.back() == ' ' || id.back() == '\t'))
      id.pop_back();
   return id;
}

// Re-encodes only when an SDP value changed; otherwise the received bytes are returned as they
// came.
std::string SipMessage::body() const
{
   if (sdp_ && sdp_->changed())
      return sdp_->encode();
   return body_;
}

void SipMessage::setBody(std::string body, Mime type)
{
   body_ = std::move(body);
   contentType_ = std::move(type);
   // Drops the cached SDP so that `getSdp` parses the new body instead of returning the old one.
   sdp_.reset();
}

void SipMessage::clearBody()
{
   body_.clear();
   contentType_.reset();
   sdp_.reset();
}

bool SipMessage::hasSdpBody() const
{
   // An empty body is never SDP, even when Content-Type says application/sdp.
   return !body_.empty() && contentType_ && contentType_->is("application", "sdp");
}

// Parses on first call and caches the result in the mutable sdp_. If parse throws, sdp_ stays
// null, so each later call parses again and throws again.
const SdpContents* SipMessage::getSdp() const
{
   if (!sdp_)
   {
      if (!hasSdpBody())
         return nullptr;
      sdp_ = std::make_unique<SdpContents>(SdpContents::parse(body_));
   }
   return sdp_.get();
}

SdpContents* SipMessage::getSdp()
{
   // The const_cast is sound because the parsed object is owned through a non-const unique_ptr;
   // only the access path was const.
   return const_cast<SdpContents*>(static_cast<const SipMessage*>(this)->getSdp());
}

std::string SipMessage::getTransactionId() const
{
   if (vias_.empty())
      return {};
   const auto& branch = vias_.front().branch();
   if (!branch.getTransactionId().empty())
      return branch.getTransactionId();
   // A peer that sends no branch: the id comes from what identifies its
   // transaction (ACK and CANCEL share it with their INVITE).
   std::string id = callId_.value_or(std::string());
   // Example: Call-ID "a1", CSeq 7 and From tag "x" give "a1-7-x". Missing parts leave their slot
   // empty, so a message without all three gives "--".
   id += '-';
   id += cseq_ ? std::to_string(cseq_->sequence) : std::string();
   id += '-';
   id += from_ ? from_->param("tag") : std::string();
   return id;
}

const Uri& SipMessage::getForceTarget() const
{
   // Callers must check `hasForceTarget` first; a missing target throws instead of returning an
   // empty URI.
   if (!forceTarget_)
      throw BaseException("No forced target");
   return *forceTarget_;
}

void SipMessage::encode(std::string& out) const
{
   // The body is computed first, so Content-Length matches a re-encoded SDP and not the stale
   // body_.
   std::string content = body();
   out.reserve(out.size() + 512 + content.size());
   if (isRequest_)
   {
      out += method_;
      out.push_back(' ');
      requestUri_.encode(out);
      out += " SIP/2.0\r\n";
   }
   else
   {
      out += "SIP/2.0 ";
      out += std::to_string(statusCode_);
      out.push_back(' ');
      out += reason_;
      out += "\r\n";
   }
   for (const auto& v : vias_)
   {
      out += "Via: ";
      v.encode(out);
      out += "\r\n";
   }
   if (maxForwards_)
      out += "Max-Forwards: " + std::to_string(*maxForwards_) + "\r\n";
   for (const auto& r : routes_)
   {
      out += "Route: ";
      r.encode(out);
      out += "\r\n";
   }
   for (const auto& r : recordRoutes_)
   {
      out += "Record-Route: ";
      r.encode(out);
      out += "\r\n";
   }
   if (from_)
   {
      out += "From: ";
      from_->encode(out);
      out += "\r\n";
   }
   if (to_)
   {
      out += "To: ";
      to_->encode(out);
      out += "\r\n";
   }
   if (callId_)
      out += "Call-ID: " + *callId_ + "\r\n";
   if (cseq_)
      out += "CSeq: " + cseq_->encode() + "\r\n";
   for (const auto& c : contacts_)
   {
      out += "Contact: ";
      c.encode(out);
      out += "\r\n";
   }
   if (referTo_)
   {
      out += "Refer-To: ";
      referTo_->encode(out);
      out += "\r\n";
   }
   if (replaces_)
      out += "Replaces: " + *replaces_ + "\r\n";
   for (const auto& w : warnings_)
      out += "Warning: " + w + "\r\n";
   for (const auto& [name, value] : other_)
   {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
   }
   if (contentType_)
      out += "Content-Type: " + contentType_->encode() + "\r\n";
   // Content-Length is always written and counted from `content`, whatever value the parsed
   // message carried.
   out += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
   out += content;
}

std::string SipMessage::encode() const
{
   std::string out;
   encode(out);
   return out;
}

std::ostream& SipMessage::encode(std::ostream& out) const { return out << encode(); }

std::ostream& SipMessage::encodeBrief(std::ostream& out) const
{
   if (isRequest_)
      out << "SipReq: " << method_ << ' ' << requestUri_.encode();
   else
      out << "SipResp: " << statusCode_;
   out << " tid=" << getTransactionId();
   if (cseq_)
      out << " cseq=" << cseq_->encode();
   // Tells messages from the wire apart from those built by the transaction user, using the
   // `external` flag set in `make` or by `setExternal`.
   out << (external_ ? " from(wire)" : " from(tu)");
   return out;
}

// Uses the copy constructor, so the clone of an unchanged SDP reparses the body when asked.
std::unique_ptr<Message> SipMessage::clone() const { return std::make_unique<SipMessage>(*this); }
}
