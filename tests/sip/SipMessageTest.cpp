/*
 * Checks sip::SipMessage parsing, encoding and in-place editing, and how sip::BranchParameter
 * derives transaction ids. invite builds a full request around an SDP body with Content-Length
 * computed from the body, so tests can pass any body or splice in headers. Headers are read
 * through typed accessors and edited by reference. encode must be stable: reparsing its output and
 * encoding again gives the same text. make returns null and fills a reason on malformed input,
 * while const accessors throw when a header is missing.
 */
#include "sip/SipMessage.h"

#include <gtest/gtest.h>

#include "sip/Exception.h"
#include "sip/Headers.h"
#include "sip/Sdp.h"

namespace
{
const std::string kSdp =
   "v=0\r\n"
   "o=alice 2890844526 2890844526 IN IP4 192.0.2.1\r\n"
   "s=-\r\n"
   "c=IN IP4 192.0.2.1\r\n"
   "t=0 0\r\n"
   "m=audio 49170 RTP/AVP 0 8\r\n"
   "a=rtpmap:0 PCMU/8000\r\n";

// extra goes after X-Custom-Header and before Content-Type; Content-Length is body.size(), so an
// empty body gives 0.
std::string invite(const std::string& body = kSdp, const std::string& extra = "")
{
   return "INVITE sip:bob@192.0.2.4:5070;transport=udp SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776asdhds;rport\r\n"
          "Via: SIP/2.0/TCP pbx.example:5061;branch=z9hG4bKxyz;received=198.51.100.7\r\n"
          "Max-Forwards: 70\r\n"
          "Route: <sip:192.0.2.9;lr>\r\n"
          "Record-Route: <sip:192.0.2.10;lr>\r\n"
          "From: \"Alice\" <sip:alice@192.0.2.1>;tag=1928301774\r\n"
          "To: <sip:bob@192.0.2.4>\r\n"
          "Call-ID: a84b4c76e66710@pc33\r\n"
          "CSeq: 314159 INVITE\r\n"
          "Contact: <sip:alice@192.0.2.1:5060>\r\n"
          "Replaces: 12345@host;to-tag=a;from-tag=b\r\n"
          "X-Custom-Header: kept as written\r\n" +
          extra + "Content-Type: application/sdp\r\n" + "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
}
}

TEST(SipMessage, ParsesEveryHeaderTheBridgeTouches)
{
   // The true argument marks the message as external, which isExternal reports below.
   auto m = sip::SipMessage::make(invite(), true);
   ASSERT_TRUE(m);
   EXPECT_TRUE(m->isRequest());
   EXPECT_TRUE(m->isExternal());
   EXPECT_EQ(m->method(), "INVITE");
   EXPECT_EQ(m->requestUri().user(), "bob");
   EXPECT_EQ(m->requestUri().host(), "192.0.2.4");
   EXPECT_EQ(m->requestUri().port(), 5070);
   EXPECT_EQ(m->requestUri().param("transport"), "udp");
   ASSERT_EQ(m->vias().size(), 2u);
   EXPECT_EQ(m->vias()[0].transport(), "UDP");
   EXPECT_EQ(m->vias()[0].sentHost(), "192.0.2.1");
   EXPECT_EQ(m->vias()[0].sentPort(), 5060);
   EXPECT_TRUE(m->vias()[0].exists("rport"));
   EXPECT_EQ(m->vias()[1].param("received"), "198.51.100.7");
   EXPECT_EQ(m->maxForwards(), 70u);
   ASSERT_EQ(m->routes().size(), 1u);
   EXPECT_TRUE(m->routes()[0].uri().exists("lr"));
   ASSERT_EQ(m->recordRoutes().size(), 1u);
   EXPECT_EQ(m->from().param("tag"), "1928301774");
   EXPECT_EQ(m->from().displayName(), "\"Alice\"");
   EXPECT_FALSE(m->to().exists("tag"));
   EXPECT_EQ(m->callId(), "a84b4c76e66710@pc33");
   EXPECT_EQ(m->cseq().sequence, 314159u);
   EXPECT_EQ(m->cseq().method, "INVITE");
   ASSERT_EQ(m->contacts().size(), 1u);
   EXPECT_EQ(m->contacts()[0].uri().port(), 5060);
   // replacesCallId is the Replaces value up to its first parameter.
   EXPECT_EQ(m->replacesCallId(), "12345@host");
   EXPECT_TRUE(m->contentType().is("application", "sdp"));
   EXPECT_EQ(m->body(), kSdp);
   // The id is the top Via branch without the z9hG4bK prefix: z9hG4bK776asdhds gives 776asdhds.
   EXPECT_EQ(m->getTransactionId(), "776asdhds");
}

TEST(SipMessage, EncodingIsStableAndKeepsTheBody)
{
   auto m = sip::SipMessage::make(invite());
   ASSERT_TRUE(m);
   std::string once = m->encode();
   auto again = sip::SipMessage::make(once);
   ASSERT_TRUE(again);
   EXPECT_EQ(again->encode(), once);
   EXPECT_NE(once.find("X-Custom-Header: kept as written\r\n"), std::string::npos);
   // The body starts four bytes past the first blank line, the length of CRLF CRLF.
   EXPECT_EQ(once.substr(once.find("\r\n\r\n") + 4), kSdp);

   // Reading the SDP does not change the body; rewriting it does, and the
   // Content-Length follows.
   ASSERT_NE(m->getSdp(), nullptr);
   EXPECT_EQ(m->encode(), once);
   // Changing the port marks the body edited: the m= line is rewritten and Content-Length
   // recomputed, one byte less since 49170 has five digits and 4000 four.
   m->getSdp()->session().media[0].port = 4000;
   std::string changed = m->encode();
   std::string body = changed.substr(changed.find("\r\n\r\n") + 4);
   EXPECT_NE(body.find("m=audio 4000 RTP/AVP 0 8\r\n"), std::string::npos);
   EXPECT_NE(changed.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

   // A copy carries the change.
   sip::SipMessage copy(*m);
   EXPECT_EQ(copy.encode(), changed);
}

TEST(SipMessage, RewritesAndBuildsMessages)
{
   auto m = sip::SipMessage::make(invite());
   ASSERT_TRUE(m);
   m->requestUri().host() = "10.0.0.1";
   m->requestUri().port() = 0;
   m->maxForwards() -= 1;
   m->from().setParam("tag", "new");
   m->routes().erase(m->routes().begin());
   // A default Via goes on top; its branch is reset to id tid1 and its transport sequence bumped,
   // and the parsed message reads tid1 back as its transaction id.
   m->vias().insert(m->vias().begin(), sip::Via());
   m->vias().front().branch().reset("tid1");
   m->vias().front().branch().incrementTransportSequence();
   // An empty sent-by is not valid on the wire: the stack fills it first.
   auto again = sip::SipMessage::make(m->encode());
   EXPECT_FALSE(again);
   m->vias().front().sentHost() = "192.0.2.2";
   again = sip::SipMessage::make(m->encode());
   ASSERT_TRUE(again);
   EXPECT_EQ(again->requestUri().encode(), "sip:bob@10.0.0.1;transport=udp");
   EXPECT_EQ(again->maxForwards(), 69u);
   EXPECT_EQ(again->from().param("tag"), "new");
   EXPECT_FALSE(again->exists(sip::Header::Route));
   EXPECT_EQ(again->getTransactionId(), "tid1");
   EXPECT_EQ(again->vias().size(), 3u);

   // A BYE built field by field, with one Via whose host is set, encodes to text make accepts;
   // with no body set, hasBody is false.
   sip::SipMessage bye;
   bye.setRequestLine("BYE", *sip::Uri::parse("sip:100@192.0.2.8"));
   bye.vias().emplace_back();
   bye.vias().front().sentHost() = "192.0.2.2";
   bye.from() = *sip::NameAddr::parse("<sip:a@h>;tag=1");
   bye.to() = *sip::NameAddr::parse("<sip:b@h>");
   bye.callId() = "c1";
   bye.cseq() = {2, "BYE"};
   bye.maxForwards() = 70;
   auto parsed = sip::SipMessage::make(bye.encode());
   ASSERT_TRUE(parsed);
   EXPECT_EQ(parsed->method(), "BYE");
   EXPECT_FALSE(parsed->hasBody());
}

TEST(SipMessage, ConstAccessToMissingHeaderThrows)
{
   // On a const message a missing header throws, ParseException for Call-ID and a BaseException
   // for From, while the transaction id without a Via is simply empty.
   const sip::SipMessage empty;
   EXPECT_THROW(empty.callId(), sip::ParseException);
   EXPECT_THROW(empty.from(), sip::BaseException);
   EXPECT_TRUE(empty.getTransactionId().empty());
}

TEST(SipMessage, MalformedInputIsRefused)
{
   struct Case
   {
      const char* what;
      std::string text;
   };
   // good has an empty body, so its text holds Content-Length: 0 exactly, which two cases swap.
   std::string good = invite("");
   // Replaces the first match in a copy of good; every pattern must occur, or replace throws.
   auto replace = [&](const std::string& from, const std::string& to) {
      std::string s = good;
      s.replace(s.find(from), from.size(), to);
      return s;
   };
   // Each row breaks one thing: the start line, the version, a status code below 100, the blank
   // line ending the headers, a Content-Length of 500 with no body, a non-numeric number, a Via
   // port above 65535, a URI port that is not a number, a NUL in a header value, or 70000 extra
   // bytes.
   const Case cases[] = {
      {"empty", ""},
      {"binary garbage", std::string("\x01\xff\x00\x13garbage\r\n\r\n", 16)},
      {"bad start line", replace("INVITE sip:bob@192.0.2.4:5070;transport=udp SIP/2.0", "INVITE")},
      {"bad version", replace("SIP/2.0\r\nVia", "SIP/3.0\r\nVia")},
      {"bad status code", "SIP/2.0 99 Odd\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n"},
      {"no end of headers", good.substr(0, good.find("\r\n\r\n"))},
      {"Content-Length too large", replace("Content-Length: 0", "Content-Length: 500")},
      {"Content-Length not a number", replace("Content-Length: 0", "Content-Length: abc")},
      {"bad CSeq", replace("CSeq: 314159 INVITE", "CSeq: x INVITE")},
      {"bad Max-Forwards", replace("Max-Forwards: 70", "Max-Forwards: seventy")},
      {"bad Via port", replace("192.0.2.1:5060;branch", "192.0.2.1:99999;branch")},
      {"bad URI port", replace("192.0.2.4:5070", "192.0.2.4:port")},
      {"NUL in headers", replace("X-Custom-Header: kept", std::string("X-Custom-Header: \0ept", 21))},
      {"too large", good + std::string(70000, 'x')},
   };
   for (const auto& c : cases)
   {
      std::string why;
      EXPECT_FALSE(sip::SipMessage::make(c.text, true, &why)) << c.what;
      EXPECT_FALSE(why.empty()) << c.what;
   }
}

TEST(BranchParameter, TransactionIdRules)
{
   struct Case
   {
      const char* branch;
      const char* tid;
      bool cookie;
   };
   // After z9hG4bK-524287-, a sequence and two dash-ended fields, empty as in 1--- or filled as in
   // 7-cd-cp-, precede the id, which keeps its own dashes. With only the cookie the id is the
   // rest, even an ill-formed -524287-x; without the cookie it is the whole branch. encode gives
   // each branch back as given.
   const Case cases[] = {
      {"z9hG4bK-524287-1---abc", "abc", true},
      {"z9hG4bK-524287-7-cd-cp-a-b-c", "a-b-c", true},
      {"z9hG4bKplain", "plain", true},
      {"oldpeer123", "oldpeer123", false},
      {"z9hG4bK-524287-x", "-524287-x", true},
   };
   for (const auto& c : cases)
   {
      sip::BranchParameter b(c.branch);
      EXPECT_EQ(b.getTransactionId(), c.tid) << c.branch;
      EXPECT_EQ(b.hasMagicCookie(), c.cookie) << c.branch;
      EXPECT_EQ(b.encode(), c.branch) << c.branch;
   }

   // The same tid always gives the same branch (an INVITE and its CANCEL),
   // with transport sequence 2, and parses back to the tid.
   sip::BranchParameter a;
   a.reset("pbx-tid-1");
   a.incrementTransportSequence();
   sip::BranchParameter b;
   b.reset("pbx-tid-1");
   b.incrementTransportSequence();
   EXPECT_EQ(a.encode(), b.encode());
   EXPECT_EQ(a.encode(), "z9hG4bK-524287-2---pbx-tid-1");
   EXPECT_EQ(sip::BranchParameter(a.encode()).getTransactionId(), "pbx-tid-1");

   // reset with no id picks one itself; two such ids must differ.
   sip::BranchParameter r1, r2;
   r1.reset();
   r2.reset();
   EXPECT_NE(r1.getTransactionId(), r2.getTransactionId());
}

TEST(SipMessage, TransactionIdWithoutBranchComesFromTheDialog)
{
   std::string text = invite("");
   // The removed text is the top Via's whole branch parameter, 24 characters, so the top Via has
   // no branch.
   text.replace(text.find(";branch=z9hG4bK776asdhds"), 24, "");
   auto inv = sip::SipMessage::make(text);
   ASSERT_TRUE(inv);
   // The ACK differs only in its method and CSeq method, INVITE being the 6 characters replaced
   // and the CSeq text 19; both must get the same non-empty id.
   std::string ack = text;
   ack.replace(0, 6, "ACK");
   ack.replace(ack.find("CSeq: 314159 INVITE"), 19, "CSeq: 314159 ACK");
   auto a = sip::SipMessage::make(ack);
   ASSERT_TRUE(a);
   EXPECT_FALSE(inv->getTransactionId().empty());
   EXPECT_EQ(inv->getTransactionId(), a->getTransactionId());
}

TEST(SipMessage, CompactFormsAndReferTo)
{
   // v, f, t, i, r and l are the compact names of Via, From, To, Call-ID, Refer-To and
   // Content-Length; encode writes Refer-To in full, as the check below shows.
   std::string text =
      "REFER sip:b@192.0.2.4 SIP/2.0\r\n"
      "v: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKr1\r\n"
      "f: <sip:a@192.0.2.1>;tag=x\r\n"
      "t: <sip:b@192.0.2.4>;tag=y\r\n"
      "i: refer-1\r\n"
      "CSeq: 5 REFER\r\n"
      "r: <sip:c@192.0.2.6:5062?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n"
      "l: 0\r\n\r\n";
   auto m = sip::SipMessage::make(text);
   ASSERT_TRUE(m);
   EXPECT_EQ(m->callId(), "refer-1");
   EXPECT_EQ(m->referTo().uri().port(), 5062);
   EXPECT_EQ(m->to().param("tag"), "y");
   m->referTo().uri().host() = "10.1.1.1";
   // An attended transfer's Replaces stays escaped inside the URI.
   EXPECT_NE(m->encode().find("Refer-To: <sip:c@10.1.1.1:5062?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n"),
             std::string::npos)
      << m->encode();
}

TEST(SipMessage, RelayedHeadersKeepWhatTheSenderWrote)
{
   // Digest headers pass on as written: an empty opaque and an auth-param
   // the parser does not know are part of what the server checks. IPv6
   // references keep their brackets.
   const std::string authorization =
      "Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"sip:h\", response=\"0123\", "
      "algorithm=MD5, qop=auth, nc=00000001, cnonce=\"cc\", opaque=\"\", userhash=false";
   const std::size_t fold = authorization.find(" uri=");   // a folded line
   const std::string challenge = "Digest realm=\"r\", nonce=\"n\", stale=FALSE, charset=UTF-8";
   // The Authorization value is split before uri= and continued on a line starting with three
   // blanks, a folded header; the encoded line must be the unfolded value, with the single blank
   // that substr(fold + 1) dropped.
   std::string text = "REGISTER sip:[2001:db8::1]:5060 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP [2001:db8::2]:5062;branch=z9hG4bKreg1\r\n"
                      "From: <sip:a@192.0.2.1>;tag=x\r\n"
                      "To: <sip:a@192.0.2.1>\r\n"
                      "Call-ID: reg-1\r\n"
                      "CSeq: 2 REGISTER\r\n"
                      "Authorization: " + authorization.substr(0, fold) + "\r\n   " +
                      authorization.substr(fold + 1) + "\r\n"
                      "Proxy-Authenticate: " + challenge + "\r\n"
                      "Allow: INVITE, ACK, BYE\r\n"
                      "Content-Length: 0\r\n\r\n";
   auto m = sip::SipMessage::make(text);
   ASSERT_TRUE(m);
   std::string wire = m->encode();
   // Each must appear verbatim: the IPv6 Request-URI and Via with brackets, the unfolded
   // Authorization, and the challenge and Allow as sent.
   const std::string lines[] = {"REGISTER sip:[2001:db8::1]:5060 SIP/2.0\r\n", "Via: SIP/2.0/UDP [2001:db8::2]:5062;branch=z9hG4bKreg1\r\n",
         "Authorization: " + authorization + "\r\n",
         "Proxy-Authenticate: " + challenge + "\r\n", std::string("Allow: INVITE, ACK, BYE\r\n")};
   for (const auto& line : lines)
      EXPECT_NE(wire.find(line), std::string::npos) << line << "\nnot in\n" << wire;
   auto again = sip::SipMessage::make(wire);
   ASSERT_TRUE(again);
   EXPECT_EQ(again->encode(), wire);
}
