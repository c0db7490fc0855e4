// What the bridge keeps for the ACKs of refused INVITEs ends with the
// INVITE's answer or its lifetime; the relaying itself is proved end to end
// (CallRefusalEndToEnd).
#include <gtest/gtest.h>

#include "CallTestHost.h"
#include "bridge/RefusalAcks.h"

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
      acks.sentToTunnel(*invite, start);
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

TEST(RefusalAcksTest, ThePbxsAckOfAPhonesRefusalStopsWithinItsWindow)
{
   CallMessages call;
   RefusalAcks acks;
   const clock::Nanos start = 1000 * kSecond;
   auto ack = call.request(false, "ACK", "pr1", 1);
   EXPECT_TRUE(acks.fromTunnel(*ack, start).relay);   // an ACK of a 2xx

   acks.sentToTunnel(*call.response(true, 180, "INVITE", "pr1", 1), start);
   EXPECT_TRUE(acks.fromTunnel(*ack, start).relay);
   acks.sentToTunnel(*call.response(true, 603, "INVITE", "pr1", 1), start);
   EXPECT_FALSE(acks.fromTunnel(*ack, start).relay);
   EXPECT_FALSE(acks.fromTunnel(*ack, start + 32 * kSecond - 1).relay);
   EXPECT_TRUE(acks.fromTunnel(*ack, start + 32 * kSecond).relay);
   acks.fromTunnel(*ack, start + 40 * kSecond);
   EXPECT_EQ(acks.size(), 0u);
}
}
}
