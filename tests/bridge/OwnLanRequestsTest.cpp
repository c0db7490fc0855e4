// Which LAN answers the bridge keeps because they answer its own requests.
#include "bridge/OwnLanRequests.h"

#include <gtest/gtest.h>

#include "sip/Helper.h"
#include "sip/SipMessage.h"

namespace zuvt
{
namespace
{
std::unique_ptr<sip::SipMessage> ownBye()
{
   auto bye = sip::SipMessage::make("BYE sip:100@127.0.0.1:5090 SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-524287-1---own1\r\n"
                                    "From: <sip:200@127.0.0.2>;tag=b\r\nTo: <sip:100@127.0.0.1>;tag=a\r\n"
                                    "Call-ID: own\r\nCSeq: 8 BYE\r\nContent-Length: 0\r\n\r\n",
                                    false);
   EXPECT_TRUE(bye);
   return bye;
}

TEST(OwnLanRequestsTest, KeepsOnlyAnswersCarryingNoViaButOurs)
{
   const clock::Nanos t0 = 1000 * clock::kNanosPerSecond;
   auto bye = ownBye();
   OwnLanRequests own;
   own.add(*bye, t0);

   // A request relayed from the PBX carries the PBX's Via under ours: its
   // answer goes back to the PBX even with the same branch.
   auto relayed = sip::Helper::makeResponse(*bye, 200);
   relayed->vias().push_back(*sip::Via::parse("SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-pbx"));
   EXPECT_FALSE(own.isAnswer(*relayed, t0));

   auto other = ownBye();
   other->cseq().method = "INVITE";
   EXPECT_FALSE(own.isAnswer(*sip::Helper::makeResponse(*other, 200), t0));

   // Provisional answers keep the entry; the final one forgets it.
   EXPECT_TRUE(own.isAnswer(*sip::Helper::makeResponse(*bye, 100), t0));
   EXPECT_TRUE(own.isAnswer(*sip::Helper::makeResponse(*bye, 408), t0));
   EXPECT_FALSE(own.isAnswer(*sip::Helper::makeResponse(*bye, 408), t0));
   EXPECT_EQ(own.size(), 0u);

   // Entries the stack can no longer answer are dropped.
   own.add(*bye, t0);
   const clock::Nanos later = t0 + OwnLanRequests::kLifetime + 1;
   EXPECT_FALSE(own.isAnswer(*sip::Helper::makeResponse(*bye, 200), later));
   EXPECT_EQ(own.size(), 0u);
}
}
}
