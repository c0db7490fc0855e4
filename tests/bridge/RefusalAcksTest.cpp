// What the bridge keeps for the ACKs of refused INVITEs ends with the
// INVITE's answer or its lifetime; the relaying itself is proved end to end
// (CallRefusalEndToEnd).
#include <gtest/gtest.h>

#include "CallTestHost.h"
#include "bridge/RefusalAcks.h"
#include "sip/Helper.h"

namespace zuvt
{
namespace
{
using test::CallMessages;

constexpr clock::Nanos kSecond = clock::kNanosPerSecond;

TEST(RefusalAcksTest, EntriesEndWithTheAnswerOrTheirLifetime)
{
   CallMessages call;
   const struct
   {
      const char* name;
      int firstAnswer;      // the PBX's first final response, 0: none
      clock::Nanos after;   // time from the INVITE (or first answer) to the refusal
      bool acked;           // the refusal still gets its ACK
   } rows[] = {
      {"refusal at once", 0, 0, true},
      {"refusal just inside the unanswered lifetime", 0, 12 * 60 * kSecond - 1, true},
      {"refusal after the unanswered lifetime", 0, 12 * 60 * kSecond, false},
      {"repeat within the repeat window", 486, 32 * kSecond - 1, true},
      {"repeat after the repeat window", 486, 32 * kSecond, false},
      {"refusal after a 2xx", 200, 0, false},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      RefusalAcks acks;
      const clock::Nanos start = 1000 * kSecond;
      auto invite = call.request(true, "INVITE", "ra1", 1, test::sdp("127.0.0.1", 4000));
      acks.sending(*invite, start);
      clock::Nanos t = start;
      if (row.firstAnswer != 0)
      {
         auto verdict = acks.fromTunnel(*call.response(false, row.firstAnswer, "INVITE", "ra1", 1), t);
         EXPECT_TRUE(verdict.relay);
         EXPECT_EQ(verdict.ack != nullptr, row.firstAnswer >= 300);
      }
      t += row.after;
      auto verdict = acks.fromTunnel(*call.response(false, 486, "INVITE", "ra1", 1), t);
      EXPECT_EQ(verdict.ack != nullptr, row.acked);
      // Only a refusal seen before is held back.
      EXPECT_EQ(verdict.relay, !(row.acked && row.firstAnswer >= 300));

      // Nothing is left once its time is over.
      acks.fromTunnel(*call.response(false, 486, "INVITE", "other", 1), t + 13 * 60 * kSecond);
      EXPECT_EQ(acks.size(), 0u);
   }
}

// The ACK is made from the INVITE's text only when the refusal comes; it is
// the ACK the SIP layer would build from the whole INVITE, byte for byte,
// and a repetition of the refusal gets it again unchanged.
TEST(RefusalAcksTest, TheAckIsTheOneTheSipLayerMakes)
{
   const std::string sdp = test::sdp("127.0.0.1", 4000);
   const struct
   {
      const char* name;
      std::string invite;
   } rows[] = {
      {"plain", "INVITE sip:200@127.0.0.2:5062 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bKack1;rport\r\n"
                "Via: SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bKbelow\r\n"
                "Max-Forwards: 69\r\nFrom: <sip:100@127.0.0.1>;tag=ph\r\nTo: <sip:200@127.0.0.2>\r\n"
                "Call-ID: ack-1@127.0.0.1\r\nCSeq: 7 INVITE\r\nContact: <sip:100@127.0.0.1:5090>\r\n"
                "Content-Type: application/sdp\r\nContent-Length: " +
                   std::to_string(sdp.size()) + "\r\n\r\n" + sdp},
      {"routes, display name, no Max-Forwards",
       "INVITE sip:200@127.0.0.2;user=phone SIP/2.0\r\n"
       "Via: SIP/2.0/TCP [2001:db8::5]:5090;branch=z9hG4bKack2;received=10.0.0.1\r\n"
       "Route: <sip:10.0.0.2;lr>\r\nRoute: <sip:10.0.0.3;lr;transport=tcp>\r\n"
       "From: \"Reception \\\"A\\\"\" <sip:100@127.0.0.1>;tag=ph2;x=y\r\n"
       "To: \"Far\" <sip:200@127.0.0.2>\r\nCall-ID: ack-2\r\nCSeq: 4294967295 INVITE\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"tel URI", "INVITE tel:+4930123456 SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bKack3\r\nMax-Forwards: 0\r\n"
                  "From: <tel:+4930999>;tag=t\r\nTo: <tel:+4930123456>\r\nCall-ID: ack-3\r\n"
                  "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      auto invite = sip::SipMessage::make(row.invite, true);
      ASSERT_TRUE(invite);
      auto refusal = sip::Helper::makeResponse(*invite, 486);
      refusal->to().setParam("tag", "pbx-tag");
      const std::string expected = sip::Helper::makeAck(*invite, *refusal)->encode();

      RefusalAcks acks;
      const clock::Nanos start = 1000 * kSecond;
      ASSERT_TRUE(acks.sending(*invite, start));
      auto verdict = acks.fromTunnel(*refusal, start);
      ASSERT_TRUE(verdict.ack);
      EXPECT_EQ(verdict.ack->encode(), expected);
      auto repeated = acks.fromTunnel(*refusal, start + kSecond);
      ASSERT_TRUE(repeated.ack);
      EXPECT_EQ(repeated.ack->encode(), expected);
   }
}

// An INVITE the tunnel did not take leaves nothing behind; one sent again
// (after a lost connection) keeps the entry it has.
TEST(RefusalAcksTest, AHandOffThatFailsTakesTheEntryBack)
{
   CallMessages call;
   const clock::Nanos start = 1000 * kSecond;
   auto invite = call.request(true, "INVITE", "un1", 1);
   auto busy = call.response(false, 486, "INVITE", "un1", 1);

   RefusalAcks acks;
   ASSERT_TRUE(acks.sending(*invite, start));
   acks.unsent(*invite);
   EXPECT_EQ(acks.size(), 0u);
   EXPECT_FALSE(acks.fromTunnel(*busy, start).ack);

   ASSERT_TRUE(acks.sending(*invite, start));
   EXPECT_FALSE(acks.sending(*invite, start + kSecond));
   EXPECT_TRUE(acks.fromTunnel(*busy, start + kSecond).ack);

   // The phone's refusal of a PBX INVITE, not taken: the PBX's ACK is relayed.
   auto phoneBusy = call.response(true, 486, "INVITE", "un2", 1);
   ASSERT_TRUE(acks.sending(*phoneBusy, start));
   acks.unsent(*phoneBusy);
   EXPECT_TRUE(acks.fromTunnel(*call.request(false, "ACK", "un2", 1), start).relay);
}

TEST(RefusalAcksTest, ThePbxsAckOfAPhonesRefusalStopsWithinItsWindow)
{
   CallMessages call;
   RefusalAcks acks;
   const clock::Nanos start = 1000 * kSecond;
   auto ack = call.request(false, "ACK", "pr1", 1);
   EXPECT_TRUE(acks.fromTunnel(*ack, start).relay);   // an ACK of a 2xx

   acks.sending(*call.response(true, 180, "INVITE", "pr1", 1), start);
   EXPECT_TRUE(acks.fromTunnel(*ack, start).relay);
   acks.sending(*call.response(true, 603, "INVITE", "pr1", 1), start);
   EXPECT_FALSE(acks.fromTunnel(*ack, start).relay);
   EXPECT_FALSE(acks.fromTunnel(*ack, start + 32 * kSecond - 1).relay);
   EXPECT_TRUE(acks.fromTunnel(*ack, start + 32 * kSecond).relay);
   acks.fromTunnel(*ack, start + 40 * kSecond);
   EXPECT_EQ(acks.size(), 0u);
}

// Entries end in the order their lifetimes run out, not the order they were
// made: a refusal shortens an INVITE's, an answer ends it at once.
TEST(RefusalAcksTest, EachEntryEndsWhenItsOwnLifetimeRunsOut)
{
   CallMessages call;
   RefusalAcks acks;
   const clock::Nanos start = 1000 * kSecond;
   // Ends nothing of its own: only lets the ledger see the time.
   auto look = [&](clock::Nanos at) { acks.fromTunnel(*call.request(false, "ACK", "none", 1), at); };

   acks.sending(*call.request(true, "INVITE", "ringing", 1), start);                   // 12 min
   acks.sending(*call.request(true, "INVITE", "refused", 1), start + kSecond);
   acks.fromTunnel(*call.response(false, 486, "INVITE", "refused", 1), start + 2 * kSecond);   // 34 s
   acks.sending(*call.response(true, 603, "INVITE", "phone", 1), start + 3 * kSecond);         // 35 s
   acks.sending(*call.request(true, "INVITE", "answered", 1), start + 4 * kSecond);
   acks.fromTunnel(*call.response(false, 200, "INVITE", "answered", 1), start + 5 * kSecond);
   EXPECT_EQ(acks.size(), 3u);

   const struct
   {
      clock::Nanos at;
      std::size_t left;
   } rows[] = {
      {start + 33 * kSecond, 3u},
      {start + 34 * kSecond, 2u},
      {start + 35 * kSecond, 1u},
      {start + 11 * 60 * kSecond, 1u},
      {start + 12 * 60 * kSecond, 0u},
   };
   for (const auto& row : rows)
   {
      look(row.at);
      EXPECT_EQ(acks.size(), row.left) << (row.at - start) / kSecond << " s";
   }
}
}
}
