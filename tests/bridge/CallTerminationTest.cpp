// What the bridge sends on each leg when it ends a call itself.
#include <gtest/gtest.h>

#include "CallTestHost.h"
#include "support/BridgeLogCapture.h"

namespace zuvt
{
namespace
{
using test::BridgeLogCapture;
using test::CallMessages;
using test::CallTestHost;

const std::string kLanSdp = test::sdp("127.0.0.1", 4000);
const std::string kTunSdp = test::sdp("10.9.9.9", 30000);

// Each test gets its own log capture, host and message builder. Members are built in declaration
// order, so `log` exists before `host` and captures what the host and registry log.
class CallTerminationTest : public ::testing::Test
{
 protected:
   // The phone calls; established when `answer` is true, else still ringing.
   std::shared_ptr<CallSession> lanCall(bool answer)
   {
      // CSeq 3 rather than 1 makes the builder add the PBX's To tag. The bridge's own BYE later
      // counts on from this value.
      auto invite = call.request(true, "INVITE", "l1", 3, kLanSdp);
      // The registry keeps the session under the Call-ID, which is how the tests later use
      // `findCallSession(call.callId)` to check removal.
      auto s = host.registry.getCallSession(*invite);
      EXPECT_TRUE(s->processLocalRequest(*invite));
      // A 180 from the tunnel side leaves the call ringing. Here `false` marks a message that
      // arrived through the tunnel, not from the LAN.
      EXPECT_TRUE(s->processTunnelResponse(*call.response(false, 180, "INVITE", "l1", 3)));
      if (answer)
      {
         EXPECT_TRUE(s->processTunnelResponse(*call.response(false, 200, "INVITE", "l1", 3, kTunSdp)));
         // The ACK to a 2xx is a new transaction, hence branch "l2". It keeps the INVITE's CSeq
         // number 3.
         EXPECT_TRUE(s->processLocalRequest(*call.request(true, "ACK", "l2", 3)));
      }
      return s;
   }
   // The PBX side calls the phone.
   std::shared_ptr<CallSession> tunnelCall(bool answer)
   {
      auto invite = call.request(false, "INVITE", "t1", 7, kTunSdp);
      auto s = host.registry.getCallSession(*invite);
      EXPECT_TRUE(s->processTunnelRequest(*invite));
      EXPECT_TRUE(s->processLocalResponse(*call.response(true, 180, "INVITE", "t1", 7)));
      if (answer)
      {
         EXPECT_TRUE(s->processLocalResponse(*call.response(true, 200, "INVITE", "t1", 7, kLanSdp)));
         EXPECT_TRUE(s->processTunnelRequest(*call.request(false, "ACK", "t2", 7)));
      }
      return s;
   }

   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
};

TEST_F(CallTerminationTest, RingingCallFromThePhone)
{
   auto s = lanCall(false);
   s->terminate();
   // ASSERT rather than EXPECT, so the `[0]` reads below never run on an empty list.
   ASSERT_EQ(host.tunnelKinds(), std::vector<std::string>{"CANCEL"});
   ASSERT_EQ(host.lanKinds(), std::vector<std::string>{"480"});
   const auto& cancel = *host.toTunnel[0];
   // A CANCEL must match the INVITE's transaction, so it reuses the INVITE's id and its CSeq
   // number 3.
   EXPECT_EQ(cancel.getTransactionId(), s->lastInvite->getTransactionId());
   EXPECT_EQ(cancel.cseq().sequence, 3u);
   EXPECT_EQ(host.toLan[0]->reason(), "Tunnel is disconnected");
   EXPECT_TRUE(log.has("Ringing call from local, imitating CANCEL from local"));
   EXPECT_TRUE(log.has("Ringing call from local, imitating 'Temporary Unavailable' from tunnel"));
   // The entry is gone from the registry, but `s` still holds the session, so its state can still
   // be read.
   EXPECT_FALSE(host.registry.findCallSession(call.callId));
   EXPECT_STREQ(CallSession::stateName(s->state()), "Terminated");
}

TEST_F(CallTerminationTest, RingingCallFromTheTunnel)
{
   auto s = tunnelCall(false);
   s->terminate();
   ASSERT_EQ(host.tunnelKinds(), std::vector<std::string>{"480"});
   ASSERT_EQ(host.lanKinds(), std::vector<std::string>{"CANCEL"});
   EXPECT_EQ(host.toTunnel[0]->reason(), "Tunnel is disconnecting");
   const auto& cancel = *host.toLan[0];
   EXPECT_EQ(cancel.getTransactionId(), s->lastInvite->getTransactionId());
   // It goes where the INVITE went.
   ASSERT_TRUE(cancel.hasForceTarget());
   // The CANCEL's target comes from the forced target `tunnelCall` set on the INVITE, not from a
   // fresh lookup.
   EXPECT_EQ(cancel.getForceTarget().host(), "127.0.0.1");
}

TEST_F(CallTerminationTest, EstablishedCallFromThePhoneGetsByeOnBothLegs)
{
   auto s = lanCall(true);
   // Both sides sent SDP, so one media session exists; ending the call must release it.
   ASSERT_EQ(host.media.sessionCount(), 1u);
   s->terminate();
   EXPECT_EQ(host.media.sessionCount(), 0u);
   ASSERT_EQ(host.tunnelKinds(), std::vector<std::string>{"BYE"});
   ASSERT_EQ(host.lanKinds(), std::vector<std::string>{"BYE"});

   const auto& toPbx = *host.toTunnel[0];
   EXPECT_EQ(toPbx.requestUri().encode(), "sip:200@127.0.0.2:5062");
   EXPECT_EQ(toPbx.cseq().sequence, 4u);   // one above the phone's highest
   EXPECT_EQ(toPbx.cseq().method, "BYE");
   EXPECT_EQ(toPbx.maxForwards(), 70u);
   EXPECT_EQ(toPbx.callId(), call.callId);
   ASSERT_EQ(toPbx.recordRoutes().size(), 1u);
   EXPECT_EQ(toPbx.recordRoutes()[0].encode(), test::kOwnRecordRoute);
   EXPECT_EQ(toPbx.from().param("tag"), call.phoneTag);
   EXPECT_EQ(toPbx.to().param("tag"), call.pbxTag);
   EXPECT_EQ(toPbx.from().uri().user(), "100");
   ASSERT_EQ(toPbx.vias().size(), 1u);
   EXPECT_FALSE(toPbx.vias()[0].branch().getTransactionId().empty());
   EXPECT_EQ(s->localCSeq, 4u);

   const auto& toPhone = *host.toLan[0];
   EXPECT_EQ(toPhone.requestUri().encode(), "sip:100@127.0.0.1:5090");   // the phone's Contact
   // No request had gone toward the phone in this call, so the bridge's count on that leg starts
   // at 1.
   EXPECT_EQ(toPhone.cseq().sequence, 1u);
   EXPECT_EQ(toPhone.to().param("tag"), call.phoneTag);
   EXPECT_EQ(toPhone.from().param("tag"), call.pbxTag);
   EXPECT_EQ(toPhone.from().uri().user(), "200");
}

TEST_F(CallTerminationTest, EstablishedCallFromTheTunnelGetsByeOnBothLegs)
{
   auto s = tunnelCall(true);
   s->terminate();
   ASSERT_EQ(host.tunnelKinds(), std::vector<std::string>{"BYE"});
   ASSERT_EQ(host.lanKinds(), std::vector<std::string>{"BYE"});

   const auto& toPbx = *host.toTunnel[0];
   EXPECT_EQ(toPbx.requestUri().encode(), "sip:200@127.0.0.2:5062");   // the caller behind the PBX
   // Mirror of the phone-side case: no request had gone to the PBX yet, so the count starts at 1.
   EXPECT_EQ(toPbx.cseq().sequence, 1u);
   EXPECT_EQ(toPbx.to().uri().user(), "200");
   EXPECT_EQ(toPbx.to().param("tag"), call.pbxTag);
   EXPECT_EQ(toPbx.from().uri().user(), "100");
   EXPECT_EQ(toPbx.from().param("tag"), call.phoneTag);
   ASSERT_EQ(toPbx.contacts().size(), 1u);
   EXPECT_EQ(toPbx.contacts()[0].uri().encode(), "sip:100@127.0.0.1:5090");
   EXPECT_EQ(toPbx.recordRoutes().size(), 1u);

   const auto& toPhone = *host.toLan[0];
   EXPECT_EQ(toPhone.requestUri().encode(), "sip:100@127.0.0.1:5090");
   // The PBX's INVITE had CSeq 7, so the BYE to the phone takes 8.
   EXPECT_EQ(toPhone.cseq().sequence, 8u);   // one above the PBX's INVITE
   EXPECT_EQ(toPhone.to().param("tag"), call.phoneTag);
   EXPECT_EQ(toPhone.from().param("tag"), call.pbxTag);
}

// The answer left in an unreliable 183 and a 200 without SDP: the call is
// answered all the same, and a CANCEL or a 480 would end neither leg.
TEST(CallTerminationWithoutSdpTest, CallAnsweredByA200WithoutSdpGetsByeOnBothLegs)
{
   // Runs the same scenario with each side as caller. Each pass builds its own host, so nothing
   // from the first pass leaks into the second.
   for (const bool fromPhone : {true, false})
   {
      SCOPED_TRACE(fromPhone ? "the phone calls" : "the PBX calls");
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      const bool lan = !fromPhone;   // the side that answers
      // CSeq 1 on an INVITE makes the builder leave out the To tag, as on a new call.
      auto invite = call.request(fromPhone, "INVITE", "i1", 1, fromPhone ? kLanSdp : kTunSdp);
      auto s = host.registry.getCallSession(*invite);
      auto answer = [&](sip::SipMessage& m) {
         // Routes a response to the entry point of the answering side. With `lan == true` the
         // phone answers, so it enters as a local response.
         return lan ? s->processLocalResponse(m) : s->processTunnelResponse(m);
      };
      ASSERT_TRUE(fromPhone ? s->processLocalRequest(*invite) : s->processTunnelRequest(*invite));
      ASSERT_TRUE(answer(*call.response(lan, 183, "INVITE", "i1", 1, lan ? kLanSdp : kTunSdp)));
      ASSERT_TRUE(answer(*call.response(lan, 200, "INVITE", "i1", 1)));
      auto ack = call.request(fromPhone, "ACK", "i2", 1);
      ASSERT_TRUE(fromPhone ? s->processLocalRequest(*ack) : s->processTunnelRequest(*ack));

      s->terminate();
      EXPECT_EQ(host.tunnelKinds(), std::vector<std::string>{"BYE"});
      EXPECT_EQ(host.lanKinds(), std::vector<std::string>{"BYE"});
   }
}

TEST_F(CallTerminationTest, TunnelDownSendsOnlyTowardThePhoneAndTheLegWaits)
{
   auto s = lanCall(false);
   // With `connected` false, `sendToTunnel` refuses to queue anything and `tunnelConnected`
   // reports false.
   host.connected = false;
   // Returns the number of calls it ended: the one ringing call.
   EXPECT_EQ(host.registry.terminateAllCalls(), 1u);
   EXPECT_TRUE(log.has(call.callId + " Will drop remote leg on reconnect"));
   EXPECT_TRUE(host.tunnelKinds().empty());
   EXPECT_EQ(host.lanKinds(), std::vector<std::string>{"480"});
   EXPECT_EQ(host.registry.dropLaterCount(), 1u);

   host.connected = true;
   // After reconnecting, the queued leg is dropped with the CANCEL it could not send earlier. The
   // LAN list still holds only the first 480.
   host.registry.dropPending();
   EXPECT_TRUE(log.has("DROPPING ALL PENDING REMOTE LEGS"));
   EXPECT_EQ(host.tunnelKinds(), std::vector<std::string>{"CANCEL"});
   EXPECT_EQ(host.lanKinds(), std::vector<std::string>{"480"});
   EXPECT_EQ(host.registry.dropLaterCount(), 0u);
}

TEST_F(CallTerminationTest, CallWithoutStoredInviteSendsNothing)
{
   // An UPDATE as the first message of the call leaves the session with no stored INVITE to build
   // a CANCEL or BYE from.
   auto update = call.request(true, "UPDATE", "u1", 1, kLanSdp);
   auto s = host.registry.getCallSession(*update);
   ASSERT_TRUE(s->processLocalRequest(*update));
   host.registry.dropLater(s);
   host.registry.dropPending();
   EXPECT_TRUE(host.tunnelKinds().empty());
   EXPECT_TRUE(host.lanKinds().empty());
   EXPECT_TRUE(log.has(" No INVITE stored: nothing is sent toward the tunnel"));
   EXPECT_TRUE(log.has(" No INVITE stored: nothing is sent toward the LAN"));
   // `terminate_local` also reports false, since it has nothing to send toward the LAN.
   EXPECT_FALSE(s->terminate_local());

   // Even with nothing to send, `terminate` still removes the registry entry.
   s->terminate();
   EXPECT_TRUE(host.tunnelKinds().empty());
   EXPECT_FALSE(host.registry.findCallSession(call.callId));
}

TEST_F(CallTerminationTest, EndWithoutRemovalKeepsTheEntry)
{
   auto s = lanCall(true);
   // With `false` the media is torn down, but the registry keeps the session.
   s->end("test", false);
   EXPECT_TRUE(host.registry.findCallSession(call.callId));
   EXPECT_TRUE(s->mediaConnections.empty());
   EXPECT_TRUE(log.has(call.callId + " Call session ended: test"));
}

// A challenge of either kind is answered by a retry with credentials that
// must still find the call to replace; so must a phone that gave up its
// transfer (its CANCEL, then the 487).
TEST_F(CallTerminationTest, FailedReplacementTerminatesThePairedCallExceptOnAChallengeOrACancel)
{
   auto paired = lanCall(true);
   const struct
   {
      int code;
      bool cancelled;
   } rows[] = {{401, false}, {407, false}, {487, true}, {486, false}};
   for (const auto& row : rows)
   {
      const int code = row.code;
      SCOPED_TRACE(code);
      CallMessages other;
      // A distinct Call-ID per row makes each INVITE open a new session rather than reuse the last
      // one.
      other.callId = "replacing-" + std::to_string(code);
      auto invite = other.request(true, "INVITE", "r1", 1, kLanSdp,
                                  "Replaces: " + call.callId + ";to-tag=a;from-tag=b\r\n");
      auto s = host.registry.getCallSession(*invite);
      EXPECT_EQ(s->replaces, call.callId);
      ASSERT_TRUE(s->processLocalRequest(*invite));
      if (row.cancelled)
      {
         ASSERT_TRUE(s->processLocalRequest(*other.request(true, "CANCEL", "r1", 1)));
      }
      EXPECT_TRUE(s->processTunnelResponse(*other.response(false, code, "INVITE", "r1", 1)));
      // The replacing session is removed whatever the response code.
      EXPECT_FALSE(host.registry.findCallSession(other.callId));
      EXPECT_EQ(host.registry.findCallSession(call.callId) == nullptr, code == 486);
   }
   EXPECT_TRUE(log.has("Terminating paired call we failed to replace: " + call.callId));
   // The single BYE toward the tunnel is the paired call's, sent in the 486 row.
   EXPECT_EQ(host.tunnelKinds(), std::vector<std::string>{"BYE"});
}

TEST_F(CallTerminationTest, StopLeavesCstaSessionsRunning)
{
   // The INVITE carries an application/csta+xml body instead of SDP.
   auto csta = host.registry.getCallSession(*CallMessages::cstaInvite("csta-1"));
   ASSERT_TRUE(csta);
   // The count is 1, yet the session stays in the registry and no message goes to the tunnel.
   EXPECT_EQ(host.registry.terminateAllCalls(), 1u);
   EXPECT_TRUE(log.has("TERMINATING ALL ACTIVE CALLS"));
   EXPECT_TRUE(host.registry.findCallSession("csta-1"));
   EXPECT_TRUE(host.tunnelKinds().empty());
}
}
}
