/*
 * Checks the sip::Helper functions that build or adjust messages. Each test starts from an INVITE
 * parsed by the request builder, with two Vias, a Record-Route, a Route, a tagged From and an
 * untagged To, so each expectation shows which headers a helper copies, drops or adds.
 */
#include "sip/Helper.h"

#include <gtest/gtest.h>

#include "sip/Exception.h"
#include "sip/SipMessage.h"

namespace
{
// The CSeq method always equals the start-line method, and extra lands just before Content-Length,
// so added headers stay inside the header block.
std::unique_ptr<sip::SipMessage> request(const std::string& method = "INVITE",
                                         const std::string& extra = "")
{
   std::string text = method +
                      " sip:bob@192.0.2.4 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKaaa\r\n"
                      "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKbbb\r\n"
                      "Max-Forwards: 69\r\n"
                      "Record-Route: <sip:192.0.2.9;lr>\r\n"
                      "Route: <sip:192.0.2.20;lr>\r\n"
                      "From: <sip:alice@192.0.2.1>;tag=ft\r\n"
                      "To: <sip:bob@192.0.2.4>\r\n"
                      "Call-ID: cid-1\r\n"
                      "CSeq: 7 " +
                      method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
   return sip::SipMessage::make(text, true);
}
}

TEST(Helper, MakeResponseCopiesWhatTheCodeCalls)
{
   auto req = request();
   ASSERT_TRUE(req);
   // Each row states the rule for one code: 100 gets neither a To tag nor a Record-Route, 180, 183
   // and 200 get both, while 302 and 486 get a tag but no Record-Route.
   struct Case
   {
      int code;
      bool toTag;
      bool recordRoute;
   };
   for (auto c : {Case{100, false, false}, Case{180, true, true}, Case{200, true, true},
                  Case{183, true, true}, Case{486, true, false}, Case{302, true, false}})
   {
      auto r = sip::Helper::makeResponse(*req, c.code);
      EXPECT_TRUE(r->isResponse());
      EXPECT_EQ(r->statusCode(), c.code);
      EXPECT_EQ(r->vias(), req->vias()) << c.code;
      EXPECT_EQ(r->from(), req->from());
      EXPECT_EQ(r->callId(), "cid-1");
      EXPECT_EQ(r->cseq(), req->cseq());
      EXPECT_EQ(r->to().exists("tag"), c.toTag) << c.code;
      EXPECT_EQ(r->exists(sip::Header::RecordRoute), c.recordRoute) << c.code;
      EXPECT_FALSE(r->exists(sip::Header::Warning));
      EXPECT_FALSE(r->exists(sip::Header::Route));
   }
   // With no reason given, the phrase comes from the code, here 600; a reason passed in replaces
   // it.
   EXPECT_EQ(sip::Helper::makeResponse(*req, 600)->reason(), "Busy Everywhere");
   auto own = sip::Helper::makeResponse(*req, 503, "Tunnel is not connected");
   EXPECT_EQ(own->reason(), "Tunnel is not connected");

   // The agent and text arguments make one Warning with code 399, the agent, and the text in
   // quotes; encoding and reparsing shows the quoting survives the wire.
   auto warned = sip::Helper::makeResponse(*req, 503, "Service Unavailable", "sbc-host",
                                           "SIP PBX address is not configured here");
   ASSERT_EQ(warned->warnings().size(), 1u);
   EXPECT_EQ(warned->warnings()[0], "399 sbc-host \"SIP PBX address is not configured here\"");
   auto parsed = sip::SipMessage::make(warned->encode());
   ASSERT_TRUE(parsed);
   EXPECT_EQ(parsed->warnings(), warned->warnings());

   // An existing To tag stays.
   req->to().setParam("tag", "keep");
   EXPECT_EQ(sip::Helper::makeResponse(*req, 200)->to().param("tag"), "keep");

   // A message with only a request line has no Via, From, To, Call-ID or CSeq, so makeResponse
   // throws instead of returning a partial response.
   sip::SipMessage bare;
   bare.setRequestLine("INVITE", *sip::Uri::parse("sip:x@192.0.2.1"));
   EXPECT_THROW(sip::Helper::makeResponse(bare, 200), sip::BaseException);
}

TEST(Helper, MakeCancel)
{
   auto inv = request();
   ASSERT_TRUE(inv);
   auto target = *sip::Uri::parse("sip:192.0.2.50:5062");
   inv->setForceTarget(target);
   auto cancel = sip::Helper::makeCancel(*inv);
   EXPECT_EQ(cancel->method(), "CANCEL");
   EXPECT_EQ(cancel->requestUri(), inv->requestUri());
   // Only the top Via is kept, and with its branch unchanged the transaction ids match.
   ASSERT_EQ(cancel->vias().size(), 1u);
   EXPECT_EQ(cancel->vias()[0], inv->vias()[0]);
   EXPECT_EQ(cancel->getTransactionId(), inv->getTransactionId());
   // The fixture's INVITE has Max-Forwards 69, so 70 shows the CANCEL gets a fresh value rather
   // than a copy.
   EXPECT_EQ(cancel->maxForwards(), 70u);
   EXPECT_EQ(cancel->routes(), inv->routes());
   EXPECT_EQ(cancel->cseq().sequence, 7u);
   EXPECT_EQ(cancel->cseq().method, "CANCEL");
   EXPECT_FALSE(cancel->exists(sip::Header::RecordRoute));
   ASSERT_TRUE(cancel->hasForceTarget());
   EXPECT_EQ(cancel->getForceTarget(), target);
}

TEST(Helper, ValidateMessage)
{
   auto ok = request();
   ASSERT_TRUE(ok);
   EXPECT_TRUE(sip::Helper::validateMessage(*ok));
   // A call from a number: From and To may be tel: URIs.
   auto tel = request("INVITE", "");
   tel->from() = *sip::NameAddr::parse("<tel:+4930123456>;tag=t1");
   tel->to() = *sip::NameAddr::parse("<tel:+4930654321>");
   auto telParsed = sip::SipMessage::make(tel->encode());
   ASSERT_TRUE(telParsed);
   EXPECT_TRUE(sip::Helper::validateMessage(*telParsed));

   struct Case
   {
      const char* what;
      sip::Header header;
   };
   for (auto c : {Case{"To", sip::Header::To}, Case{"From", sip::Header::From},
                  Case{"CSeq", sip::Header::CSeq}, Case{"Call-ID", sip::Header::CallId},
                  Case{"Via", sip::Header::Via}})
   {
      sip::SipMessage m(*ok);
      m.remove(c.header);
      std::string why;
      EXPECT_FALSE(sip::Helper::validateMessage(m, &why)) << c.what;
      EXPECT_FALSE(why.empty());
   }
   sip::SipMessage mismatch(*ok);
   mismatch.cseq().method = "BYE";
   EXPECT_FALSE(sip::Helper::validateMessage(mismatch));
}

TEST(Helper, ProcessStrictRoute)
{
   auto loose = request();
   // The only Route has lr, a loose router, so nothing moves.
   sip::Helper::processStrictRoute(*loose);
   EXPECT_EQ(loose->requestUri().encode(), "sip:bob@192.0.2.4");
   EXPECT_FALSE(loose->hasForceTarget());

   auto strict = request();
   strict->routes() = {*sip::NameAddr::parse("<sip:192.0.2.30>"), *sip::NameAddr::parse("<sip:192.0.2.31;lr>")};
   sip::Helper::processStrictRoute(*strict);
   EXPECT_EQ(strict->requestUri().encode(), "sip:192.0.2.30");
   ASSERT_EQ(strict->routes().size(), 2u);
   EXPECT_EQ(strict->routes()[0].uri().encode(), "sip:192.0.2.31;lr");
   EXPECT_EQ(strict->routes()[1].uri().encode(), "sip:bob@192.0.2.4");
   ASSERT_TRUE(strict->hasForceTarget());
   EXPECT_EQ(strict->getForceTarget().encode(), "sip:192.0.2.30");
}
