/*
 * Checks how sip::SdpContents reads and writes session descriptions. kOffer is a two-stream offer
 * whose variants, made with replaced, feed the lenient and refused cases; every accepted text must
 * encode back byte for byte, and after edits only the changed lines may differ. tryParse returns
 * nothing and fills a reason where parse throws.
 */
#include "sip/Sdp.h"

#include <gtest/gtest.h>

#include "sip/Exception.h"

namespace
{
// The audio stream has no c= of its own, so its connection list stays empty; the video stream at
// port 0 carries one.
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

// Replaces only the first match; a pattern absent from text makes find return npos and replace
// throw std::out_of_range, so each pattern must occur.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
   text.replace(text.find(from), from.size(), to);
   return text;
}
}

TEST(Sdp, ParsesMediaConnectionsAndAttributes)
{
   auto sdp = sip::SdpContents::parse(kOffer);
   const auto& s = sdp.session();
   ASSERT_TRUE(s.connection);
   EXPECT_EQ(s.connection->address, "192.0.2.1");
   EXPECT_TRUE(s.attributes.exists("sendrecv"));
   ASSERT_EQ(s.media.size(), 2u);
   EXPECT_EQ(s.media[0].name, "audio");
   EXPECT_EQ(s.media[0].port, 4000u);
   EXPECT_EQ(s.media[0].protocol, "RTP/AVP");
   // Formats stay strings, in the order written.
   EXPECT_EQ(s.media[0].formats, (std::vector<std::string>{"0", "101"}));
   // getValues gives everything after rtcp: as one string.
   ASSERT_EQ(s.media[0].getValues("rtcp").size(), 1u);
   EXPECT_EQ(s.media[0].getValues("rtcp")[0], "4005 IN IP4 192.0.2.1");
   EXPECT_TRUE(s.media[0].connections.empty());
   EXPECT_EQ(s.media[1].port, 0u);
   ASSERT_EQ(s.media[1].connections.size(), 1u);
   EXPECT_EQ(s.media[1].connections[0].address, "192.0.2.3");
   // Encoding what was parsed gives the text back.
   EXPECT_EQ(sdp.encode(), kOffer);
}

// Only the lines whose values change are written anew (keeping the blanks
// around the value and the line end); every other line keeps its bytes and
// its place.
TEST(Sdp, RewritesOnlyTheChangedLines)
{
   // Mixed LF and CRLF ends, trailing blanks, an empty s=, an unknown y= line, a doubled blank and
   // a tab in the media c=, and no end after the last line: a plain re-encode must still match.
   const std::string in = "v=0\n"
                          "o=Field Phone 7 7 IN IP4 192.0.2.1 \n"
                          "s=\n"
                          "a=X-vendor:1\n"
                          "c=IN IP4 192.0.2.1 \n"
                          "y=unknown\n"
                          "m=audio 4000 RTP/AVP 0 101 \r\n"
                          "a=rtcp:4005\r\n"
                          "a=rtpmap:101 telephone-event/8000\n"
                          "c=IN  IP4\t192.0.2.2\n"
                          "m=video 4010 RTP/AVP 96\n"
                          "a=sendonly";
   auto sdp = sip::SdpContents::parse(in);
   EXPECT_EQ(sdp.encode(), in);

   // The edits touch the session c=, the audio m= port, an attribute removal, the media c= and an
   // attribute added to video.
   auto& s = sdp.session();
   s.connection->address = "10.0.0.1";
   s.media[0].port = 30000;
   s.media[0].clearAttribute("rtcp");
   s.media[0].connections[0].address = "10.0.0.1";
   s.media[1].attributes.add("label", "2");
   // Rewritten lines are rebuilt from their fields, so the media c= loses its doubled blank and
   // tab, while the session c= and audio m= keep their trailing blank and line end; the rtcp line
   // is gone, a=sendonly gains an LF, and a=label:2 follows it with one.
   EXPECT_EQ(sdp.encode(), "v=0\n"
                           "o=Field Phone 7 7 IN IP4 192.0.2.1 \n"
                           "s=\n"
                           "a=X-vendor:1\n"
                           "c=IN IP4 10.0.0.1 \n"
                           "y=unknown\n"
                           "m=audio 30000 RTP/AVP 0 101 \r\n"
                           "a=rtpmap:101 telephone-event/8000\n"
                           "c=IN IP4 10.0.0.1\n"
                           "m=video 4010 RTP/AVP 96\n"
                           "a=sendonly\n"
                           "a=label:2\n");

   // What was written reads back to the same values.
   auto again = sip::SdpContents::parse(sdp.encode());
   EXPECT_EQ(again.session(), sdp.session());
}

// What phones in the field send, read and relayed unchanged; what cannot
// be read or rewritten (connection and media lines) refused.
TEST(Sdp, ReadsLenientlyAndRefusesOnlyUnreadableConnectionOrMediaLines)
{
   struct Case
   {
      const char* what;
      std::string text;
   };
   const Case relayed[] = {
      {"empty s=", replaced(kOffer, "s=call", "s=")},
      {"blank s=", replaced(kOffer, "s=call", "s= ")},
      {"no s=", replaced(kOffer, "s=call\r\n", "")},
      {"no t=", replaced(kOffer, "t=0 0\r\n", "")},
      {"unknown line types", replaced(kOffer, "t=0 0\r\n", "t=0 0\r\ny=1\r\nX-Info: 2\r\nA=3\r\n")},
      {"a= before t=", replaced(kOffer, "t=0 0\r\na=sendrecv\r\n", "a=sendrecv\r\nt=0 0\r\n")},
      {"c= after a=", replaced(kOffer, "c=IN IP4 192.0.2.1\r\nt=0 0\r\na=sendrecv\r\n",
                               "t=0 0\r\na=sendrecv\r\nc=IN IP4 192.0.2.1\r\n")},
      {"media c= after a=",
       replaced(kOffer, "m=video 0 RTP/AVP 96\r\n", "m=video 0 RTP/AVP 96\r\na=inactive\r\n")},
      {"trailing blanks", replaced(replaced(kOffer, "t=0 0", "t=0 0 "), "RTP/AVP 0 101", "RTP/AVP 0 101\t ")},
      {"LF-only line ends",
       "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n"},
      {"CR-only line ends", "v=0\ro=- 1 2 IN IP4 192.0.2.1\rs=-\rc=IN IP4 192.0.2.1\rt=0 0\rm=audio 4000 RTP/AVP 0\r"},
      {"no line end at the end", kOffer.substr(0, kOffer.size() - 2)},
      {"blank lines at the end", kOffer + "\r\n\r\n"},
      {"o= of five fields", replaced(kOffer, "o=- 1 2", "o=- 1")},
      {"v= not 0", replaced(kOffer, "v=0", "v=1")},
      {"empty i=, e= and b= without type", replaced(kOffer, "t=0 0", "i=\r\ne=\r\nb=64\r\nt=0 0")},
      {"odd attributes", replaced(kOffer, "a=sendrecv", "a=\r\na=:x\r\na=ptime:")},
      {"m= without formats", replaced(kOffer, "m=video 0 RTP/AVP 96", "m=video 0 RTP/AVP")},
      {"repeated o= and s=", replaced(kOffer, "t=0 0", "o=x\r\ns=y\r\nt=0 0")},
   };
   for (const auto& c : relayed)
   {
      SCOPED_TRACE(c.what);
      std::string why;
      auto sdp = sip::SdpContents::tryParse(c.text, &why);
      ASSERT_TRUE(sdp) << why;
      ASSERT_TRUE(sdp->session().connection);
      EXPECT_EQ(sdp->session().connection->address, "192.0.2.1");
      // at throws instead of reading past the end if no stream was parsed.
      EXPECT_EQ(sdp->session().media.at(0).port, 4000u);
      EXPECT_EQ(sdp->encode(), c.text);
   }

   // Each must fail with a reason: v= missing or not first, a c= with a bad network type, an octet
   // above 255, no address or nothing at all, a second session c=, an m= port that is not a
   // number, above 65535 or with a bad count, an m= without protocol, a control byte in c=, a NUL
   // in s=, or 70000 bytes of extra attribute.
   const Case refused[] = {
      {"empty", ""},
      {"not SDP", "hello world\r\n"},
      {"v= not first", kOffer.substr(5)},
      {"c= bad network type", replaced(kOffer, "c=IN IP4 192.0.2.1", "c=XX IP4 192.0.2.1")},
      {"c= bad address", replaced(kOffer, "c=IN IP4 192.0.2.1", "c=IN IP4 300.1.1.1")},
      {"c= missing address", replaced(kOffer, "c=IN IP4 192.0.2.1", "c=IN IP4")},
      {"c= empty", replaced(kOffer, "c=IN IP4 192.0.2.3", "c=")},
      {"two session c= lines", replaced(kOffer, "t=0 0", "c=IN IP4 192.0.2.9\r\nt=0 0")},
      {"m= port not a number", replaced(kOffer, "m=audio 4000", "m=audio abc")},
      {"m= port too large", replaced(kOffer, "m=audio 4000", "m=audio 70000")},
      {"m= bad port count", replaced(kOffer, "m=audio 4000", "m=audio 4000/x")},
      {"m= no protocol", replaced(kOffer, "m=video 0 RTP/AVP 96", "m=video 0")},
      {"control character in c=", replaced(kOffer, "c=IN IP4 192.0.2.3", "c=IN IP4 192.0.\x01.3")},
      {"NUL byte", replaced(kOffer, "s=call", std::string("s=c\0ll", 6))},
      {"too large", kOffer + "a=" + std::string(70000, 'x') + "\r\n"},
   };
   for (const auto& c : refused)
   {
      SCOPED_TRACE(c.what);
      std::string why;
      EXPECT_FALSE(sip::SdpContents::tryParse(c.text, &why));
      EXPECT_FALSE(why.empty());
   }
   // parse throws ParseException where tryParse returns nothing; this m= has no port.
   EXPECT_THROW(sip::SdpContents::parse("v=0\r\nm=audio\r\n"), sip::ParseException);
}
