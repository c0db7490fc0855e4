/*
 * Tests the ledger of requests relayed from phones into the tunnel. Each relay is recorded with
 * the connection number current when it was handed off and with its time. noteLoss marks a loss,
 * and takeLost then hands back, once, the relays made on a connection that is gone. The helpers
 * build minimal requests whose Call-ID names each relay, so the expectations compare plain lists
 * of Call-IDs.
 */
#include "bridge/RelayedRequests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sip/SipMessage.h"

namespace zuvt
{
namespace
{
constexpr clock::Nanos kSecond = clock::kNanosPerSecond;

std::unique_ptr<sip::SipMessage> request(const std::string& method, const std::string& callId,
                                         sip::TransportType transport = sip::TransportType::Udp,
                                         const std::string& toParams = "")
{
   auto m = sip::SipMessage::make(method + " sip:200@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK-" +
                                     callId + "\r\nFrom: <sip:100@127.0.0.1>;tag=a\r\nTo: <sip:200@127.0.0.2>" +
                                     toParams + "\r\nCall-ID: " +
                                     callId + "\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n",
                                  true);
   m->setSource(sip::Tuple("127.0.0.1", 5062, transport));
   return m;
}

// Keeps only the Call-IDs, in the order takeLost returned them, so one vector comparison checks
// both membership and order.
std::vector<std::string> callIds(const std::vector<RelayedRequests::Relay>& relays)
{
   std::vector<std::string> ids;
   for (const auto& r : relays)
      ids.push_back(r.callId);
   return ids;
}

// Only what went out on a connection that is gone comes back, once, and
// only while the phone may still be waiting for it.
TEST(RelayedRequests, ALossHandsOutTheRelaysOfTheLostConnectionOnce)
{
   RelayedRequests relays;
   const clock::Nanos t0 = 1000 * kSecond;
   // Relayed at t0 over TCP, this REGISTER is 33 s old when takeLost runs at t0 + 33 s and is left
   // out.
   relays.relayed(*request("REGISTER", "old", sip::TransportType::Tcp), relays.connection(), t0);
   relays.relayed(*request("OPTIONS", "first"), relays.connection(), t0 + 20 * kSecond);
   // This INVITE without a To tag and the ACK below are missing from the lost list, while the
   // re-INVITE with ";tag=b" is in it.
   relays.relayed(*request("INVITE", "invite"), relays.connection(), t0 + 20 * kSecond);
   relays.relayed(*request("INVITE", "reinvite", sip::TransportType::Udp, ";tag=b"), relays.connection(),
                  t0 + 20 * kSecond);
   relays.relayed(*request("ACK", "ack"), relays.connection(), t0 + 20 * kSecond);
   // Handed to the tunnel while the loss was being noted.
   const std::uint64_t before = relays.connection();
   relays.noteLoss();
   // Recorded after noteLoss but with the number taken before it, so it counts as sent on the lost
   // connection.
   relays.relayed(*request("BYE", "raced"), before, t0 + 21 * kSecond);
   // Recorded with the number after the loss: the first takeLost skips it, and only the second
   // noteLoss hands it out.
   relays.relayed(*request("MESSAGE", "next"), relays.connection(), t0 + 21 * kSecond);
   EXPECT_TRUE(relays.lossPending());

   // "old" was sent 33 s before: its phone gave up.
   auto lost = relays.takeLost(t0 + 33 * kSecond);
   EXPECT_EQ(callIds(lost), (std::vector<std::string>{"first", "reinvite", "raced"}));
   // The UDP OPTIONS comes back marked unreliable.
   EXPECT_FALSE(lost.at(0).reliable);
   EXPECT_EQ(lost.at(2).method, "BYE");
   EXPECT_FALSE(relays.lossPending());
   // A second take with no new loss returns nothing.
   EXPECT_TRUE(relays.takeLost(t0 + 33 * kSecond).empty());

   relays.noteLoss();
   EXPECT_EQ(callIds(relays.takeLost(t0 + 34 * kSecond)), (std::vector<std::string>{"next"}));
   relays.relayed(*request("INFO", "answered"), relays.connection(), t0 + 40 * kSecond);
   // Recorded 50 s after the INFO; afterwards the ledger holds a single entry.
   relays.relayed(*request("NOTIFY", "late"), relays.connection(), t0 + 90 * kSecond);
   EXPECT_EQ(relays.size(), 1u) << "relays the phones gave up on are kept";
}
}
}
