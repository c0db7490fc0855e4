#include "sip/Sdp.h"

#include <gtest/gtest.h>

#include "sip/Exception.h"

namespace
{
const std::string kOffer =
   "v=0\r\n"
   "o=- 1 2 IN IP4 192.0.2.1\r\n"
   "s=call\r\n"
   "c=IN IP4 192.0.2.1\r\n"
   "t=0 0\r\n"
   "a=sendrecv\r\n"
   "m=audio 4000 RTP/AVP 0 101\r\n"
   "a=rtpmap:101 telephone-event/8000\r\n"
   "a=rtcp:4005 IN IP4 192.0.2.1\r\n"
   "m=video 0 RTP/AVP 96\r\n"
   "c=IN IP4 192.0.2.3\r\n";
}

TEST(Sdp, ParsesMediaConnectionsAndAttributes)
{
   auto sdp = sip::SdpContents::parse(kOffer);
   const auto& s = sdp.session();
   EXPECT_EQ(s.origin.address, "192.0.2.1");
   ASSERT_TRUE(s.connection);
   EXPECT_EQ(s.connection->address, "192.0.2.1");
   EXPECT_TRUE(s.attributes.exists("sendrecv"));
   ASSERT_EQ(s.media.size(), 2u);
   EXPECT_EQ(s.media[0].name, "audio");
   EXPECT_EQ(s.media[0].port, 4000u);
   EXPECT_EQ(s.media[0].protocol, "RTP/AVP");
   EXPECT_EQ(s.media[0].formats, (std::vector<std::string>{"0", "101"}));
   ASSERT_EQ(s.media[0].getValues("rtcp").size(), 1u);
   EXPECT_EQ(s.media[0].getValues("rtcp")[0], "4005 IN IP4 192.0.2.1");
   EXPECT_TRUE(s.media[0].connections.empty());
   EXPECT_EQ(s.media[1].port, 0u);
   ASSERT_EQ(s.media[1].connections.size(), 1u);
   EXPECT_EQ(s.media[1].connections[0].address, "192.0.2.3");
   // Encoding what was parsed gives the text back.
   EXPECT_EQ(sdp.encode(), kOffer);
}

TEST(Sdp, RewritesInPlace)
{
   auto sdp = sip::SdpContents::parse(kOffer);
   auto& s = sdp.session();
   s.connection->address = "10.0.0.1";
   s.media[0].port = 30000;
   s.media[0].clearAttribute("rtcp");
   s.media[1].connections[0].address = "10.0.0.1";
   std::string text = sdp.encode();
   auto again = sip::SdpContents::parse(text);
   EXPECT_EQ(again.session().connection->address, "10.0.0.1");
   EXPECT_EQ(again.session().media[0].port, 30000u);
   EXPECT_FALSE(again.session().media[0].exists("rtcp"));
   EXPECT_TRUE(again.session().media[0].exists("rtpmap"));
   EXPECT_EQ(again.session().media[1].connections[0].address, "10.0.0.1");
}

TEST(Sdp, StrictParseRefusesMalformedBodies)
{
   auto replace = [](const std::string& from, const std::string& to) {
      std::string s = kOffer;
      s.replace(s.find(from), from.size(), to);
      return s;
   };
   struct Case
   {
      const char* what;
      std::string text;
   };
   const Case cases[] = {
      {"empty", ""},
      {"not SDP", "hello world\r\n"},
      {"v= missing", kOffer.substr(5)},
      {"v= not 0", replace("v=0", "v=1")},
      {"o= short", replace("o=- 1 2 IN IP4 192.0.2.1", "o=- 1 IN IP4 192.0.2.1")},
      {"o= session id not a number", replace("o=- 1 2", "o=- x 2")},
      {"s= missing", replace("s=call\r\n", "")},
      {"c= bad network type", replace("c=IN IP4 192.0.2.1", "c=XX IP4 192.0.2.1")},
      {"c= bad address", replace("c=IN IP4 192.0.2.1", "c=IN IP4 300.1.1.1")},
      {"c= missing address", replace("c=IN IP4 192.0.2.1", "c=IN IP4")},
      {"m= port not a number", replace("m=audio 4000", "m=audio abc")},
      {"m= port too large", replace("m=audio 4000", "m=audio 70000")},
      {"m= no formats", replace("m=video 0 RTP/AVP 96", "m=video 0 RTP/AVP")},
      {"line without =", replace("t=0 0", "t 0 0")},
      {"upper-case type", replace("t=0 0", "T=0 0")},
      {"NUL byte", replace("s=call", std::string("s=c\0ll", 6))},
   };
   for (const auto& c : cases)
   {
      std::string why;
      EXPECT_FALSE(sip::SdpContents::tryParse(c.text, &why)) << c.what;
      EXPECT_FALSE(why.empty()) << c.what;
   }
   EXPECT_THROW(sip::SdpContents::parse("v=0\r\n"), sip::ParseException);
}
