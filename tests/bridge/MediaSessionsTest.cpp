// The media session map, the choice of a socket pair, loopbacks, and the
// delivery of "RTP0" entries from the tunnel to phones on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/BridgeLogCapture.h"
#include "MediaUdpPeer.h"
#include "bridge/MediaSessions.h"

namespace zuvt
{
namespace
{
using test::BridgeLogCapture;
using test::loopbackAddr;
using test::makeConnection;
using test::rtpEntry;
using test::UdpPeer;

const std::uint32_t kFar = htonl(0x0A000001);   // 10.0.0.1, the PBX's media address

// "FWLP"/"PLBK": tag, endpoint A, endpoint B.
std::string loopbackMessage(const char* tag, std::uint32_t aAddr, std::uint16_t aPort, std::uint32_t bAddr,
                            std::uint16_t bPort)
{
   // The family field is not interpreted: any value gives the same keys.
   return std::string(tag) + test::endpointBytes(aAddr, aPort, 7) + test::endpointBytes(bAddr, bPort, 7);
}

class MediaSessionsTest : public ::testing::Test
{
 protected:
   MediaSessionsTest() : media(callsLock, mediaLock) {}

   void openPairs(std::uint32_t count, unsigned slot = 0)
   {
      ASSERT_TRUE(media.openSockets(test::testPortBase(slot), count, "127.0.0.1"));
      ASSERT_EQ(media.pairCount(), count);
   }
   static MediaKey keyOf(const RtpConnectionPtr& mc) { return mediaKey(mc->localAddr, mc->localRtpPort); }

   std::recursive_mutex callsLock;
   std::recursive_mutex mediaLock;
   MediaSessions media;
};

TEST_F(MediaSessionsTest, RegisteringTheLanEndListsAConnectionOnce)
{
   openPairs(1);
   BridgeLogCapture log;
   auto mc = makeConnection(30000);
   media.registerLocalEndRtp(mc, "call-1");
   media.registerLocalEndRtp(mc, "call-1");
   EXPECT_EQ(media.sessionsFor(keyOf(mc)).size(), 1u);
   EXPECT_EQ(log.count("+medium : "), 1);
   EXPECT_TRUE(log.has("call-1 Registering local media mc{ 127.0.0.1:30000 (L) <=> (R) 0.0.0.0:0 }"));
   EXPECT_EQ(mc->socket.load(), media.pair(0));
   EXPECT_EQ(media.sessionCount(), 1u);
   EXPECT_EQ(media.mediaCount(), 1u);

   // A phone reusing its media port in a second call shares the entry.
   auto second = makeConnection(30000);
   media.registerLocalEndRtp(second, "call-2");
   EXPECT_EQ(media.sessionsFor(keyOf(mc)).size(), 2u);
   EXPECT_EQ(media.sessionCount(), 1u);
   EXPECT_EQ(media.mediaCount(), 2u);

   // Without a port: no entry, yet a pair is chosen and a pending loop closed.
   log.clear();
   auto portless = makeConnection(0);
   portless->partnerAddr = loopbackAddr();
   portless->partnerPort = htons(31000);
   media.registerLocalEndRtp(portless, "call-3");
   EXPECT_EQ(media.sessionCount(), 1u);
   EXPECT_NE(portless->socket.load(), nullptr);
   EXPECT_EQ(log.levelOf("MC is not found for 127.0.0.1:31000"), zuvt::log::kWarning);
   EXPECT_EQ(portless->partnerAddr.load(), loopbackAddr()) << "an unmatched loop keeps its partner";
}

TEST_F(MediaSessionsTest, UpdateSessionMovesTheLanEnd)
{
   openPairs(1);
   BridgeLogCapture log;
   auto mc = makeConnection(30000);
   media.registerLocalEndRtp(mc, "");
   const MediaKey old = keyOf(mc);

   // The same endpoint: the map stays, the pair drops and re-adds it.
   media.updateSession(mc, loopbackAddr(), htons(30000), htons(30001));
   EXPECT_EQ(media.sessionsFor(old).size(), 1u);
   EXPECT_TRUE(log.has("is removed, total 0"));
   EXPECT_TRUE(log.has("is added, total 1"));

   // Address 0 keeps the current address; a new port leaves the old entry,
   // which the next registration replaces.
   log.clear();
   mc->actualPort = htons(5555);
   media.updateSession(mc, 0, htons(30010), htons(30011));
   EXPECT_TRUE(log.has("Assuming local IP:port as 127.0.0.1:30010"));
   EXPECT_TRUE(log.has("Erased RTP session for key "));
   EXPECT_EQ(mc->localAddr.load(), loopbackAddr());
   EXPECT_EQ(mc->actualPort.load(), 0) << "a learned port belongs to the old endpoint";
   EXPECT_EQ(media.sessionCount(), 0u);
   media.registerLocalEndRtp(mc, "");
   EXPECT_EQ(media.sessionsFor(keyOf(mc)).size(), 1u);

   // To port 0: out of the map, and no new entry.
   log.clear();
   media.updateSession(mc, loopbackAddr(), 0, 0);
   EXPECT_TRUE(log.has("Erased RTP session "));
   EXPECT_EQ(media.sessionCount(), 0u);
   EXPECT_EQ(mc->socket.load(), media.pair(0)) << "the pair keeps serving it";
}

TEST_F(MediaSessionsTest, UnregisterDropsDeadReferencesAndFreesThePair)
{
   openPairs(1);
   auto mc = makeConnection(30000);
   {
      auto gone = makeConnection(30000);
      media.registerLocalEndRtp(gone, "");
      media.unregisterRtpSession(gone);   // its pair lets go too
   }
   media.registerLocalEndRtp(mc, "");
   {
      auto dead = makeConnection(30000);
      media.registerLocalEndRtp(dead, "");
      media.pair(0)->del_session(dead);   // now only the weak reference is left
   }
   EXPECT_EQ(media.sessionsFor(keyOf(mc)).size(), 1u);
   media.unregisterRtpSession(mc);
   EXPECT_EQ(media.sessionCount(), 0u) << "the dead reference went with the entry";
   EXPECT_EQ(mc->socket.load(), nullptr);
   EXPECT_EQ(media.mediaCount(), 0u);
}

TEST_F(MediaSessionsTest, CallsSharingOneEndpointLeaveInAnyOrder)
{
   // A phone that offers one port for every call: far more connections than
   // a sweep's first mark, some of them dying without unregistering.
   openPairs(1);
   std::vector<RtpConnectionPtr> living;
   for (int i = 0; i < 150; ++i)
   {
      auto mc = makeConnection(30000);
      media.registerLocalEndRtp(mc, "");
      if (i % 5 == 2)
         media.pair(0)->del_session(mc);   // dies with only the weak reference left
      else
         living.push_back(mc);
   }
   const MediaKey key = keyOf(living.front());
   ASSERT_EQ(media.sessionsFor(key), living);

   // Out of order: the rest keep their order (the tunnel's media goes to the
   // newest), and the entry lasts as long as one of them.
   std::vector<RtpConnectionPtr> left = living;
   for (std::size_t step = 0; !left.empty(); ++step)
   {
      const std::size_t at = (step * 37) % left.size();
      media.unregisterRtpSession(left[at]);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_EQ(media.sessionsFor(key), left) << "after " << step + 1 << " left";
      ASSERT_EQ(media.sessionCount(), left.empty() ? 0u : 1u);
   }
   // Registering again after all that lists a connection once, at the end.
   media.registerLocalEndRtp(living[3], "");
   media.registerLocalEndRtp(living[1], "");
   media.registerLocalEndRtp(living[3], "");
   EXPECT_EQ(media.sessionsFor(key), (std::vector<RtpConnectionPtr>{living[3], living[1]}));
}

TEST_F(MediaSessionsTest, SelectTakesAFreePairOrTheLeastLoaded)
{
   openPairs(3);
   const std::uint32_t phone = htonl(0xC0A80005);
   const std::uint32_t other = htonl(0xC0A80006);
   auto load = [&](std::size_t index, std::uint32_t addr) {
      auto mc = makeConnection(0);
      mc->localAddr = addr;
      media.pair(index)->add_session(mc);
      return mc;
   };
   struct Case
   {
      const char* name;
      std::vector<std::vector<std::uint32_t>> before;   // addresses already served by each pair
      std::size_t chosen;
      const char* kind;
   };
   const std::vector<Case> cases = {
      {"scores 3, 0, 1", {{other, other, other}, {}, {other}}, 1, "free"},
      {"scores 130, 2, 2", {{phone, other}, {other, other}, {other, other}}, 1, "shared"},
      {"scores 1, 259, 1", {{other}, {phone, phone, other}, {other}}, 0, "shared"},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      std::vector<RtpConnectionPtr> keep;
      for (std::size_t i = 0; i < c.before.size(); ++i)
         for (std::uint32_t addr : c.before[i])
            keep.push_back(load(i, addr));
      BridgeLogCapture log;
      auto mc = makeConnection(0);
      mc->localAddr = phone;
      RtpSocket* pair = media.selectRtpSocketFor(mc);
      EXPECT_EQ(pair, media.pair(c.chosen));
      EXPECT_TRUE(log.has(std::string("Selected ") + c.kind + " RTP socket #" + std::to_string(c.chosen)));
      keep.push_back(mc);
      for (std::size_t i = 0; i < 3; ++i)
         for (auto& k : keep)
            media.pair(i)->del_session(k);
   }
}

TEST_F(MediaSessionsTest, ForwardLoopbacksMapTheFarEndToAPhone)
{
   BridgeLogCapture log;
   const std::uint32_t phoneA = htonl(0xC0A80005);
   const MediaKey far = mediaKey(kFar, htons(7000));
   media.processForwardLoopback(loopbackMessage("FWLP", phoneA, 4000, kFar, 7000));
   EXPECT_EQ(media.loopbackFor(far), mediaKey(phoneA, htons(4000)));
   EXPECT_TRUE(log.has("Forward loopback registered for key "));
   EXPECT_TRUE(log.has(": 10.0.0.1:7000 <=> 192.168.0.5:4000"));

   // A second one for the same far end replaces it.
   media.processForwardLoopback(loopbackMessage("FWLP", phoneA, 4100, kFar, 7000));
   EXPECT_EQ(media.loopbackFor(far), mediaKey(phoneA, htons(4100)));
   EXPECT_EQ(media.loopbackCount(), 1u);

   // Short messages are not read beyond their end; "PLBK" only reports.
   log.clear();
   media.processForwardLoopback(loopbackMessage("FWLP", phoneA, 1, kFar, 2).substr(0, 19));
   media.processLoopback(std::string("PLBK"));
   EXPECT_EQ(log.count("expected"), 2);
   EXPECT_EQ(media.loopbackCount(), 1u);
   media.processLoopback(loopbackMessage("PLBK", phoneA, 4000, kFar, 7000));
   EXPECT_TRUE(log.has("Loopback: 192.168.0.5:4000 <=> 10.0.0.1:7000"));
   EXPECT_EQ(media.loopbackCount(), 1u);

   // The PBX's SDP names the far end: the connection gets the phone as partner.
   auto mc = makeConnection(0, kFar, 7000);
   EXPECT_TRUE(media.maybeApplyLoopback(mc));
   EXPECT_EQ(mc->partnerAddr.load(), phoneA);
   EXPECT_EQ(mc->partnerPort.load(), htons(4100));
   EXPECT_EQ(mc->text(), "mc{ 127.0.0.1:0 (L) <=> (R) 10.0.0.1:7000 = (LL) 192.168.0.5:4100 }");
   EXPECT_EQ(media.loopbackCount(), 1u) << "the mapping stays until its SDP is processed";

   // removeLoopback leaves a mapping whose value changed meanwhile.
   media.removeLoopback(far, mediaKey(phoneA, htons(4000)));
   EXPECT_EQ(media.loopbackCount(), 1u);

   // Its RTCP mapping too goes once the SDP that named it is processed.
   media.processForwardLoopback(loopbackMessage("FWLP", phoneA, 4101, kFar, 7001));
   log.clear();
   media.eraseProcessedLoopback(mc);
   EXPECT_EQ(media.loopbackCount(), 0u);
   EXPECT_TRUE(log.has("Removed RTP loopback mapping for key 10.0.0.1:7000"));
   EXPECT_TRUE(log.has("Removed RTCP loopback mapping for key 10.0.0.1:7001"));
   EXPECT_FALSE(media.maybeApplyLoopback(makeConnection(0, kFar, 7000)));
}

TEST_F(MediaSessionsTest, UnregisteringALoopedConnectionRemovesItsMapping)
{
   openPairs(1);
   const std::uint32_t phoneA = htonl(0xC0A80005);
   media.processForwardLoopback(loopbackMessage("FWLP", phoneA, 4000, kFar, 7000));
   auto mc = makeConnection(0, kFar, 7000);
   media.registerRemoteEndRtp(mc, "call-1", "127.0.0.1");
   EXPECT_EQ(mc->partnerAddr.load(), phoneA);
   EXPECT_EQ(mc->localAddr.load(), loopbackAddr()) << "the phone's address comes from the routing";
   EXPECT_EQ(mc->socket.load(), media.pair(0));
   media.unregisterRtpSession(mc);
   EXPECT_EQ(media.loopbackCount(), 0u);
   EXPECT_EQ(mc->socket.load(), nullptr);
}

TEST_F(MediaSessionsTest, ClosingALoopPointsEveryPartnerConnectionBack)
{
   openPairs(1);
   // Phone A (127.0.0.1:30000) has two connections on one endpoint, both
   // relayed to the PBX.
   auto a1 = makeConnection(30000, kFar, 7000);
   auto a2 = makeConnection(30000, kFar, 7002);
   media.registerLocalEndRtp(a1, "");
   media.registerLocalEndRtp(a2, "");
   // Phone B's connection learned A as its partner from the PBX's SDP.
   auto b = makeConnection(30100, kFar, 7100);
   b->partnerAddr = loopbackAddr();
   b->partnerPort = htons(30000);

   BridgeLogCapture log;
   media.registerLocalEndRtp(b, "call-b");
   for (auto& a : {a1, a2})
   {
      EXPECT_EQ(a->partnerAddr.load(), loopbackAddr());
      EXPECT_EQ(a->partnerPort.load(), htons(30100));
      EXPECT_EQ(a->remoteRtpPort.load(), 0) << "A's RTP no longer goes to the tunnel";
      EXPECT_EQ(a->remoteRtcpPort.load(), htons(7001 + (a == a2 ? 2 : 0)));
   }
   EXPECT_EQ(log.count("Loopback closed: "), 2);
   EXPECT_EQ(log.count("Resetting partner 127.0.0.1:30000"), 1);
   EXPECT_EQ(log.count("No loop partner"), 1);
   EXPECT_EQ(b->partnerAddr.load(), 0u);
}

// Delivery from the tunnel to phones listening on 127.0.0.1.
class TunnelDelivery : public MediaSessionsTest
{
 protected:
   void SetUp() override
   {
      openPairs(1, 1);
      // Phones use an even RTP port and the next one for RTCP.
      const auto phonePort = static_cast<std::uint16_t>(test::testPortBase(3));
      phoneRtp = std::make_unique<UdpPeer>(phonePort);
      phoneRtcp = std::make_unique<UdpPeer>(static_cast<std::uint16_t>(phonePort + 1));
      ASSERT_TRUE(phoneRtp->bound() && phoneRtcp->bound());
      mc = makeConnection(phonePort, kFar, 7000);
      media.registerLocalEndRtp(mc, "");
      pair = media.pair(0);
   }

   void deliver(const std::string& entries)
   {
      std::string message = "RTP0" + entries;
      media.processTunnelRtp(message);
      EXPECT_TRUE(message.empty()) << "the message is taken over";
   }
   std::string toPhone(std::uint16_t port, const std::string& packet)
   {
      return rtpEntry(loopbackAddr(), port, packet);
   }

   std::unique_ptr<UdpPeer> phoneRtp;
   std::unique_ptr<UdpPeer> phoneRtcp;
   RtpConnectionPtr mc;
   RtpSocket* pair = nullptr;
};

TEST_F(TunnelDelivery, RtpAndRtcpLeaveFromTheMatchingSocketOfThePair)
{
   deliver(toPhone(phoneRtp->port(), "rtp-1") + toPhone(phoneRtcp->port(), "rtcp-1") +
           toPhone(phoneRtp->port(), ""));
   auto rtp = phoneRtp->receive();
   ASSERT_TRUE(rtp);
   EXPECT_EQ(rtp->data, "rtp-1");
   EXPECT_EQ(rtp->fromPort, pair->rtpPort());
   auto rtcp = phoneRtcp->receive();
   ASSERT_TRUE(rtcp);
   EXPECT_EQ(rtcp->data, "rtcp-1");
   EXPECT_EQ(rtcp->fromPort, pair->rtpPort() + 1);
   auto empty = phoneRtp->receive();
   ASSERT_TRUE(empty) << "an 8-byte entry sends an empty datagram";
   EXPECT_EQ(empty->data, "");
}

TEST_F(TunnelDelivery, BadEntriesAreDroppedAndTheRestDelivered)
{
   BridgeLogCapture log;
   const std::string compact = std::string("\x0C\x80\x00\x00", 4) + "compact!";
   deliver(toPhone(phoneRtp->port(), "first") + compact + rtpEntry(htonl(0x0A0000FE), 9000, "lost") +
           toPhone(phoneRtp->port(), "second"));
   EXPECT_TRUE(log.has("No RTP session for local destination 0.0.0.0:0, packet dropped..."));
   EXPECT_TRUE(log.has("No RTP session for local destination 10.0.0.254:9000, packet dropped..."));
   for (const char* expected : {"first", "second"})
   {
      auto got = phoneRtp->receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, expected);
   }
   EXPECT_FALSE(phoneRtp->receive(50));
}

TEST_F(TunnelDelivery, AnOddPortRegisteredItselfGoesOutAsRtp)
{
   // A phone whose RTP port is odd: its exact key matches, and the port is
   // its RTP port, so the RTP socket sends.
   UdpPeer oddPhone(static_cast<std::uint16_t>(phoneRtp->port() + 3));
   if (!oddPhone.bound())
      GTEST_SKIP() << "port taken";
   auto odd = makeConnection(oddPhone.port(), kFar, 7010);
   media.registerLocalEndRtp(odd, "");
   deliver(toPhone(oddPhone.port(), "odd"));
   auto got = oddPhone.receive();
   ASSERT_TRUE(got);
   EXPECT_EQ(got->fromPort, pair->rtpPort());
}

TEST_F(MediaSessionsTest, AnEndpointSharedByCallsGetsItsMediaFromTheNewest)
{
   // A phone that reuses its RTP port: each call's connection has a pair of
   // its own, and the phone expects media from the pair its newest call named.
   openPairs(3, 1);
   UdpPeer phone(test::testPortBase(3));
   ASSERT_TRUE(phone.bound());
   auto older = makeConnection(phone.port(), kFar, 7000);
   auto newer = makeConnection(phone.port(), kFar, 7002);
   media.registerLocalEndRtp(older, "older");
   media.registerLocalEndRtp(newer, "newer");
   ASSERT_EQ(older->socket.load(), media.pair(0));
   ASSERT_EQ(newer->socket.load(), media.pair(1));
   auto sentFrom = [&](const char* text) -> std::uint16_t {
      std::string message = "RTP0" + rtpEntry(loopbackAddr(), phone.port(), text);
      media.processTunnelRtp(message);
      auto got = phone.receive();
      return got && got->data == text ? got->fromPort : 0;
   };
   EXPECT_EQ(sentFrom("newest"), media.pair(1)->rtpPort());

   // The older call's SDP again (a re-INVITE) does not take the endpoint back.
   media.registerLocalEndRtp(older, "older");
   EXPECT_EQ(sentFrom("still newest"), media.pair(1)->rtpPort());

   // A newest connection that died without unregistering is passed over.
   {
      auto dead = makeConnection(phone.port(), kFar, 7004);
      media.registerLocalEndRtp(dead, "dead");
      media.pair(2)->del_session(dead);
   }
   EXPECT_EQ(sentFrom("past the dead"), media.pair(1)->rtpPort());

   // Once the newer call ends, the older one has the endpoint's media again.
   media.unregisterRtpSession(newer);
   EXPECT_EQ(sentFrom("older again"), media.pair(0)->rtpPort());
}

// A refused offer had moved a call's connection to another phone port (and
// brought a video line in); putting it back returns it to its place among
// the calls at its old port: before a call that came there since, which
// keeps that endpoint's media, and after one that was there before.
TEST_F(MediaSessionsTest, ARestoredConnectionGoesBackToItsPlaceAtItsEndpoint)
{
   openPairs(3);
   BridgeLogCapture log;
   auto older = makeConnection(30000, kFar, 7000);
   auto restored = makeConnection(30000, kFar, 7002);
   media.registerLocalEndRtp(older, "older");
   media.registerLocalEndRtp(restored, "restored");
   const MediaKey shared = keyOf(restored);
   const MediaBefore saved = media.saveMedia(restored);

   media.updateSession(restored, loopbackAddr(), htons(30100), htons(30101));
   restored->remoteRtpPort = htons(7010);
   auto video = makeConnection(30200);
   media.registerLocalEndRtp(video, "restored");
   auto newer = makeConnection(30000, kFar, 7004);
   media.registerLocalEndRtp(newer, "newer");

   media.restoreMedia({saved}, {restored, video});
   EXPECT_EQ(media.sessionsFor(shared), (std::vector<RtpConnectionPtr>{older, restored, newer}));
   EXPECT_TRUE(media.sessionsFor(mediaKey(loopbackAddr(), htons(30100))).empty());
   EXPECT_TRUE(media.sessionsFor(keyOf(video)).empty());
   EXPECT_EQ(video->socket.load(), nullptr);
   EXPECT_EQ(restored->socket.load(), saved.socket);
   EXPECT_EQ(restored->localRtpPort.load(), htons(30000));
   EXPECT_EQ(restored->remoteRtpPort.load(), htons(7002));
   EXPECT_EQ(media.sessionCount(), 1u);
   EXPECT_EQ(media.mediaCount(), 3u);
}

TEST_F(TunnelDelivery, AnEntryWhoseConnectionsAreAllGoneErasesTheSession)
{
   BridgeLogCapture log;
   media.pair(0)->del_session(mc);
   const MediaKey key = keyOf(mc);
   mc.reset();
   EXPECT_EQ(media.sessionCount(), 1u);
   deliver(toPhone(phoneRtp->port(), "nobody"));
   EXPECT_TRUE(log.has(" erased"));
   EXPECT_EQ(media.sessionCount(), 0u);
   EXPECT_TRUE(media.sessionsFor(key).empty());
   EXPECT_FALSE(phoneRtp->receive(50));
}
}
}
