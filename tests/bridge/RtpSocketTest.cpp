// LAN socket pairs on 127.0.0.1: binding and skipped ports, matching a
// datagram to its connection by source, the media threads' steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/BridgeHarness.h"
#include "support/BridgeLogCapture.h"
#include "MediaUdpPeer.h"
#include "bridge/MediaSessions.h"
#include "platform/FdSet.h"
#include "platform/Interfaces.h"
#include "runtime/Clock.h"
#include "runtime/LogRepeat.h"

namespace zuvt
{
namespace
{
using test::BridgeLogCapture;
using test::loopbackAddr;
using test::makeConnection;
using test::UdpPeer;

// The far side's address in network order, used as each connection's remoteAddr and in the
// expected mediaKey destinations.
const std::uint32_t kFar = htonl(0x0A000001);

TEST(RtpSocketPairs, OpenOnEvenPortsAndSkipPairsThatCannotBeBound)
{
   // Slot 2 of this process's port block; each pair takes an even RTP port and the odd RTCP port
   // after it.
   const std::uint16_t base = test::testPortBase(2);
   struct Case
   {
      const char* name;
      std::uint16_t taken;   // a port some other socket holds
      std::vector<std::uint16_t> expected;
   };
   const std::vector<Case> cases = {
      {"RTP port taken", static_cast<std::uint16_t>(base + 2), {base, std::uint16_t(base + 4), std::uint16_t(base + 6)}},
      {"RTCP port taken", static_cast<std::uint16_t>(base + 5), {base, std::uint16_t(base + 2), std::uint16_t(base + 6)}},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      // The blocker holds one port of the second or third pair, so opening that pair fails and the
      // next pair up is used instead.
      UdpPeer blocker(c.taken);
      ASSERT_TRUE(blocker.bound());
      BridgeLogCapture log;
      std::recursive_mutex callsLock, mediaLock;
      MediaSessions media(callsLock, mediaLock);
      // An odd first port is rounded up to the next even one.
      ASSERT_TRUE(media.openSockets(static_cast<std::uint16_t>(base - 1), 3, "127.0.0.1"));
      ASSERT_EQ(media.pairCount(), 3u);
      for (std::size_t i = 0; i < 3; ++i)
      {
         EXPECT_EQ(media.pair(i)->rtpPort(), c.expected[i]);
         EXPECT_EQ(media.pair(i)->boundAddress(), loopbackAddr());
      }
      // The pair's even port: taken base + 2 gives base + 2, and taken base + 5 (an RTCP port)
      // gives base + 4.
      const std::uint16_t skipped = c.taken & 0xFFFE;
      EXPECT_EQ(log.count("Skipped port "), 1);
      EXPECT_TRUE(log.has("Skipped port " + std::to_string(skipped)));
      EXPECT_TRUE(log.has("Cannot bind "));
   }
}

TEST(RtpSocketPairs, BindToTheAnyAddressUnlessRtpAddrIsAnIpv4Literal)
{
   for (const char* rtpAddr : {"", "phones.example"})
   {
      SCOPED_TRACE(rtpAddr);
      RtpSocket pair;
      // An empty rtpAddr or a host name is not an IPv4 literal, so the pair binds to 0.0.0.0.
      ASSERT_TRUE(pair.open(nullptr, test::testPortBase(2), rtpAddr));
      EXPECT_EQ(pair.boundAddress(), 0u);
      // An IPv4 literal comes back unchanged.
      EXPECT_EQ(pair.getAddressTo("127.0.0.1"), "127.0.0.1");
      // Without a route-facing address: the first usable interface, else the
      // pair's own address.
      std::string expected = "0.0.0.0";
      for (const auto& itf : platform::ipv4Interfaces())
         if (itf.up && !itf.loopback && itf.address != "0.0.0.0")
         {
            expected = itf.address;
            break;
         }
      EXPECT_EQ(pair.getAddressTo("not-an-address"), expected);
      // On a directly reachable LAN (the test namespace's veth), the
      // interface address there.
      for (const auto& itf : platform::ipv4Interfaces())
      {
         // This is checked only where such an interface exists; elsewhere the loop finds nothing
         // and checks nothing.
         if (itf.address == "198.18.0.1")
         {
            EXPECT_EQ(pair.getAddressTo("198.18.0.2"), "198.18.0.1");
         }
      }
   }
}

// Records what a pair hands on.
struct FakeOwner final : RtpSocket::Owner
{
   struct Got
   {
      RtpConnectionPtr mc;
      std::string data;
      bool isRtp;
   };
   // Copies the bytes, because data is valid only during the call.
   void processLocalRtp(const RtpConnectionPtr& mc, const char* data, std::uint32_t length, bool isRtp) override
   {
      got.push_back({mc, std::string(data, length), isRtp});
   }
   std::vector<Got> got;
};

// One pair at slot 1, owned by a FakeOwner, so the tests see exactly which connection each
// datagram was handed to.
class RtpSocketMatching : public ::testing::Test
{
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(pair.open(&owner, test::testPortBase(1), "127.0.0.1"));
   }
   // Waits for the datagram like the media threads and lets the pair read it.
   void readOne(bool isRtp)
   {
      platform::FdSet set;
      // Building fails when the pair serves no connection; select waits up to 1 s, and process
      // reads the one datagram that is ready.
      ASSERT_TRUE(isRtp ? pair.buildRtp(set) : pair.buildRtcp(set)) << "the pair serves no connection";
      ASSERT_GT(set.select(1000), 0);
      isRtp ? pair.processRtp(set) : pair.processRtcp(set);
   }
   void sendFrom(UdpPeer& phone, bool toRtp, const std::string& data)
   {
      // The pair's RTCP socket is its RTP port + 1.
      ASSERT_TRUE(phone.sendTo(toRtp ? pair.rtpPort() : pair.rtpPort() + 1, data));
   }
   RtpConnectionPtr serve(const UdpPeer& rtp, const UdpPeer& rtcp)
   {
      // Port 0 here is replaced at once: the phone ports become the two peers' ports, so datagrams
      // from those peers match this connection by source.
      auto mc = makeConnection(0, kFar, 7000);
      mc->localRtpPort = rtp.portNet();
      mc->localRtcpPort = rtcp.portNet();
      pair.add_session(mc);
      return mc;
   }

   FakeOwner owner;
   RtpSocket pair;
};

TEST_F(RtpSocketMatching, TwoCallsOfOnePhoneOnOnePair)
{
   UdpPeer rtp1, rtcp1, rtp2, rtcp2;
   auto call1 = serve(rtp1, rtcp1);
   auto call2 = serve(rtp2, rtcp2);
   struct Case
   {
      const char* name;
      UdpPeer* from;
      bool toRtp;
      RtpConnectionPtr expected;
   };
   const std::vector<Case> cases = {
      {"first call's RTP", &rtp1, true, call1},
      {"second call's RTP", &rtp2, true, call2},
      {"second call's RTCP", &rtcp2, false, call2},
      // isRtp follows the socket, not the port that matched.
      {"RTCP sent to the RTP socket", &rtcp1, true, call1},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      owner.got.clear();
      sendFrom(*c.from, c.toRtp, c.name);
      readOne(c.toRtp);
      ASSERT_EQ(owner.got.size(), 1u);
      EXPECT_EQ(owner.got[0].mc, c.expected);
      EXPECT_EQ(owner.got[0].data, c.name);
      EXPECT_EQ(owner.got[0].isRtp, c.toRtp);
   }

   // Another port of the same phone: two connections make it ambiguous, so
   // nothing is learned and the datagram is dropped.
   BridgeLogCapture log;
   owner.got.clear();
   UdpPeer stranger;
   sendFrom(stranger, true, "who?");
   readOne(true);
   EXPECT_TRUE(owner.got.empty());
   // 4 is the length of "who?".
   EXPECT_TRUE(log.has(" has received 4 RTP bytes from unregistered source 127.0.0.1:" +
                       std::to_string(stranger.port())));
   // Neither call learns the stranger's port.
   EXPECT_EQ(call1->actualPort.load(), 0);
   EXPECT_EQ(call2->actualPort.load(), 0);
}

TEST_F(RtpSocketMatching, ForeignSourceIsLoggedOnceWithItsRepeatsCounted)
{
   // The fake clock lets the test move past the repeat window without waiting for it.
   clock::FakeSteadyClock clock;
   UdpPeer rtp1, rtcp1, rtp2, rtcp2;
   serve(rtp1, rtcp1);
   serve(rtp2, rtcp2);
   BridgeLogCapture log;
   UdpPeer stranger, other;
   for (int i = 0; i < 50; ++i)
   {
      sendFrom(stranger, true, "flood");
      readOne(true);
   }
   sendFrom(other, true, "x");
   readOne(true);
   EXPECT_TRUE(owner.got.empty());
   const std::string first = " has received 5 RTP bytes from unregistered source 127.0.0.1:" +
                             std::to_string(stranger.port());
   // 51 datagrams from two sources give two lines: the first datagram of each source is logged and
   // the other 49 from the stranger are only counted.
   EXPECT_EQ(log.count("from unregistered source"), 2) << "one line per source";
   EXPECT_TRUE(log.has(first));
   clock.advance(log::RepeatedLine::kWindow);
   log::RepeatedLine::reportDue();
   // The count covers the stranger's datagrams after the first: 50 - 1 = 49.
   EXPECT_TRUE(log.has(first + " ... repeated 49 times"));
}

TEST_F(RtpSocketMatching, LearnsTheSourcePortOfAPhoneWithOneConnection)
{
   UdpPeer announcedRtp, announcedRtcp;
   auto mc = serve(announcedRtp, announcedRtcp);
   UdpPeer actual;
   // Binding to the port right after actual may fail if that port is in use, so its check below is
   // skipped then.
   UdpPeer actualRtcp(static_cast<std::uint16_t>(actual.port() + 1));
   BridgeLogCapture log;

   // RTCP from an unknown port teaches nothing.
   sendFrom(actual, false, "rtcp");
   readOne(false);
   EXPECT_TRUE(owner.got.empty());

   sendFrom(actual, true, "rtp");
   readOne(true);
   ASSERT_EQ(owner.got.size(), 1u);
   // With a single connection on this address, the unknown RTP source port is learned, in network
   // order.
   EXPECT_EQ(mc->actualPort.load(), actual.portNet());
   EXPECT_TRUE(log.has("Actual RTP port for mc{ 127.0.0.1:" + std::to_string(announcedRtp.port()) +
                       " (L) <=> (R) 10.0.0.1:7000 } is set to " + std::to_string(actual.port())));
   // The connection's text shows the learned port in parentheses.
   EXPECT_NE(mc->text().find("(" + std::to_string(actual.port()) + ")"), std::string::npos);

   if (actualRtcp.bound())
   {
      // The port after the learned one is its RTCP.
      sendFrom(actualRtcp, false, "rtcp");
      readOne(false);
      ASSERT_EQ(owner.got.size(), 2u);
      EXPECT_FALSE(owner.got[1].isRtp);
   }
}

TEST_F(RtpSocketMatching, ADatagramLargerThanTheBufferIsDropped)
{
   UdpPeer rtp, rtcp;
   serve(rtp, rtcp);
   BridgeLogCapture log;
   // 3000 bytes do not fit the pair's read buffer; the failed read is logged and nothing is handed
   // on.
   sendFrom(rtp, true, std::string(3000, 'x'));
   readOne(true);
   EXPECT_TRUE(owner.got.empty());
   EXPECT_TRUE(log.has(" Error reading from RTP socket: 90"));

   // 2048 bytes still fit and reach the owner whole.
   sendFrom(rtp, true, std::string(2048, 'x'));
   readOne(true);
   ASSERT_EQ(owner.got.size(), 1u);
   EXPECT_EQ(owner.got[0].data.size(), 2048u);
}

TEST_F(RtpSocketMatching, CloseDetachesEveryConnection)
{
   UdpPeer rtp, rtcp;
   auto mc = serve(rtp, rtcp);
   // Set by hand, so the test can check that close clears it.
   mc->socket = &pair;
   BridgeLogCapture log;
   pair.close();
   EXPECT_EQ(mc->socket.load(), nullptr);
   EXPECT_EQ(pair.sessionCount(), 0u);
   EXPECT_TRUE(log.has("RCTP socket "));
   // After close, sending fails and logs that the RTP socket is invalid.
   EXPECT_FALSE(pair.send("x", 1, loopbackAddr(), rtp.portNet(), true));
   EXPECT_TRUE(log.has("RTP socket is invalid while sending packet to 127.0.0.1:"));
}

// The media threads' steps, through the media sessions with a fake tunnel.
class MediaThreadSteps : public ::testing::Test
{
 protected:
   MediaThreadSteps() : media(callsLock, mediaLock)
   {
      // The media threads call this sender, so batches are stored under sentMutex; returning true
      // reports each batch as sent.
      media.setBatchSender([this](std::string& batch) {
         std::lock_guard<std::mutex> lock(sentMutex);
         sent.push_back(batch);
         return true;
      });
   }
   // Two pairs at slot 0 of the process's port block.
   void SetUp() override { ASSERT_TRUE(media.openSockets(test::testPortBase(0), 2, "127.0.0.1")); }

   std::size_t sentCount()
   {
      std::lock_guard<std::mutex> lock(sentMutex);
      return sent.size();
   }

   std::recursive_mutex callsLock;
   std::recursive_mutex mediaLock;
   MediaSessions media;
   std::mutex sentMutex;
   std::vector<std::string> sent;
};

TEST_F(MediaThreadSteps, IdlePairsAreNotWatched)
{
   // Nothing served: the steps sleep the whole step and send nothing, even
   // with a datagram waiting on a pair.
   UdpPeer phone;
   phone.sendTo(media.pair(0)->rtpPort(), "early");
   auto start = std::chrono::steady_clock::now();
   media.rtpStep(60);
   media.rtcpStep(60);
   // Two idle steps of 60 ms each take about 120 ms; the 110 ms bound leaves room for the timer's
   // slack.
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(110));
   EXPECT_EQ(sentCount(), 0u);
}

TEST_F(MediaThreadSteps, RtpStepSendsTheBatchWithRtcpPackedMeanwhile)
{
   UdpPeer rtp, rtcp;
   auto mc = makeConnection(0, kFar, 7000);
   mc->localRtpPort = rtp.portNet();
   mc->localRtcpPort = rtcp.portNet();
   media.registerLocalEndRtp(mc, "call");
   // Registering a call attaches it to the first free pair.
   RtpSocket* pair = mc->socket.load();
   ASSERT_EQ(pair, media.pair(0));

   // RTCP goes to the pair's RTP port + 1; the RTCP step packs it into the batch without sending
   // anything.
   rtcp.sendTo(pair->rtpPort() + 1, "rtcp");
   media.rtcpStep(1000);
   EXPECT_EQ(sentCount(), 0u) << "the RTCP thread never sends the batch";

   rtp.sendTo(pair->rtpPort(), "rtp");
   // The RTP step sends one batch that holds the earlier RTCP entry and then the RTP entry,
   // addressed to far ports 7001 and 7000.
   media.rtpStep(1000);
   ASSERT_EQ(sentCount(), 1u);
   std::string batch = sent[0];
   RtpPacket packet(batch);
   ASSERT_TRUE(packet.cursor.advance());
   EXPECT_EQ(packet.cursor.dest, mediaKey(kFar, htons(7001)));
   EXPECT_EQ(packet.entryPayload(), "rtcp");
   ASSERT_TRUE(packet.cursor.advance());
   EXPECT_EQ(packet.cursor.dest, mediaKey(kFar, htons(7000)));
   EXPECT_EQ(packet.entryPayload(), "rtp");
   EXPECT_FALSE(packet.cursor.advance());
}

// A call whose pair served nothing when the threads began their wait: its
// first RTP and RTCP packets reach the tunnel without waiting for the end of
// a step. Steps far longer than the bound show that nothing waited for one.
TEST_F(MediaThreadSteps, ANewCallsFirstPacketsLeaveWithoutWaitingForTheStep)
{
   // 30 s steps against the 10 s wait below: a packet that waited for the end of a step would fail
   // the test.
   constexpr std::uint32_t kLongStepMs = 30000;
   struct Threads
   {
      explicit Threads(MediaSessions& m) : media(m)
      {
         rtp = std::thread([this] { media.rtpThreadProc([this] { return stop.load(); }, kLongStepMs); });
         rtcp = std::thread([this] { media.rtcpThreadProc([this] { return stop.load(); }, kLongStepMs); });
      }
      ~Threads()
      {
         // Setting the flag alone would leave the threads asleep for up to a whole 30 s step;
         // wakeThreads lets join return at once.
         stop = true;
         media.wakeThreads();
         rtp.join();
         rtcp.join();
      }
      MediaSessions& media;
      std::atomic<bool> stop{false};
      std::thread rtp, rtcp;
   } threads(media);
   // Let both threads settle into a wait with no pair in use.
   std::this_thread::sleep_for(std::chrono::milliseconds(100));

   UdpPeer rtp, rtcp;
   auto mc = makeConnection(0, kFar, 7000);
   mc->localRtpPort = rtp.portNet();
   mc->localRtcpPort = rtcp.portNet();
   media.registerLocalEndRtp(mc, "call");
   // The pair the call was given; the phone sends to its RTP port and to the port after it.
   const std::uint16_t pairPort = mc->socket.load()->rtpPort();

   struct Case
   {
      UdpPeer& phone;
      std::uint16_t toPort;
      std::uint16_t farPort;
      const char* payload;
   };
   for (const Case& c : {Case{rtp, pairPort, 7000, "rtp"}, Case{rtcp, static_cast<std::uint16_t>(pairPort + 1), 7001, "rtcp"}})
   {
      const std::size_t before = sentCount();
      c.phone.sendTo(c.toPort, c.payload);
      // Polls until a new batch appears, giving up after 10 s.
      ASSERT_TRUE(test::BridgeHarness::waitFor([&] { return sentCount() > before; }, std::chrono::seconds(10)))
         << c.payload << " waited for the step";
      std::string batch;
      {
         std::lock_guard<std::mutex> lock(sentMutex);
         // Copied under the lock, since the media threads may be appending to sent.
         batch = sent.back();
      }
      RtpPacket packet(batch);
      ASSERT_TRUE(packet.cursor.advance()) << c.payload;
      EXPECT_EQ(packet.cursor.dest, mediaKey(kFar, htons(c.farPort)));
      EXPECT_EQ(packet.entryPayload(), c.payload);
   }
}

TEST_F(MediaThreadSteps, ThreadsEndWithinAStepOfTheStopFlag)
{
   BridgeLogCapture log;
   std::atomic<bool> stop{false};
   auto stopping = [&] { return stop.load(); };
   // Default step length: both threads must see the flag and exit within 900 ms.
   std::thread rtp([&] { media.rtpThreadProc(stopping); });
   std::thread rtcp([&] { media.rtcpThreadProc(stopping); });
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   auto start = std::chrono::steady_clock::now();
   stop = true;
   rtp.join();
   rtcp.join();
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
   // Both threads log their start and exit.
   for (const char* line : {"RTP thread started", "RTP thread exits", "RTCP thread started", "RTCP thread exits"})
      EXPECT_TRUE(log.has(line)) << line;
}
}
}

namespace zuvt
{
namespace
{
// The SDP code writes a connection's far side under the call's lock only,
// while the media threads read it: run both at once (a race shows up under
// the thread sanitizer; a lock-order fault hangs).
TEST_F(MediaThreadSteps, MediaFlowsWhileCallsRenegotiate)
{
   // Fixed ports from slot 3: the tunnel's RTP0 entry below is addressed to phonePort itself, so
   // the peers must hold exactly that port and the one after it.
   const auto phonePort = static_cast<std::uint16_t>(test::testPortBase(3));
   UdpPeer rtp(phonePort), rtcp(static_cast<std::uint16_t>(phonePort + 1));
   ASSERT_TRUE(rtp.bound() && rtcp.bound());
   auto mc = makeConnection(phonePort, kFar, 7000);
   media.registerLocalEndRtp(mc, "call");
   const std::uint16_t pairPort = mc->socket.load()->rtpPort();

   std::atomic<bool> stop{false};
   auto stopping = [&] { return stop.load(); };
   std::thread rtpThread([&] { media.rtpThreadProc(stopping); });
   std::thread rtcpThread([&] { media.rtcpThreadProc(stopping); });
   // The phone sends an RTP and an RTCP datagram about every millisecond until stop, so the media
   // threads keep reading while the loop changes the connection.
   std::thread phone([&] {
      while (!stop)
      {
         rtp.sendTo(pairPort, std::string(160, 'a'));
         rtcp.sendTo(pairPort + 1, std::string(40, 'c'));
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   });

   const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
   for (std::uint16_t round = 0; std::chrono::steady_clock::now() < until; ++round)
   {
      // What the SDP code does on a re-INVITE from either side.
      mc->remoteRtpPort = htons(static_cast<std::uint16_t>(7000 + 2 * (round % 4)));
      mc->remoteRtcpPort = htons(static_cast<std::uint16_t>(7001 + 2 * (round % 4)));
      mc->resetPartner();
      media.updateSession(mc, loopbackAddr(), htons(phonePort), htons(phonePort + 1));
      media.registerLocalEndRtp(mc, "call");
      // One RTP0 entry from the PBX, addressed to the phone's RTP port, goes through the same
      // sessions the threads are using.
      std::string message = "RTP0" + test::rtpEntry(loopbackAddr(), phonePort, "from the PBX");
      media.processTunnelRtp(message);
      // A second call is registered and removed again in each round, so the set of sessions
      // changes while packets flow.
      auto extra = makeConnection(static_cast<std::uint16_t>(phonePort + 2), kFar, 7100);
      media.registerLocalEndRtp(extra, "other");
      media.unregisterRtpSession(extra);
   }
   stop = true;
   phone.join();
   rtpThread.join();
   rtcpThread.join();
   EXPECT_GT(sentCount(), 0u);
   // Only the main call is left once every extra call has been removed.
   EXPECT_EQ(media.sessionCount(), 1u);
   EXPECT_EQ(media.mediaCount(), 1u);
}
}
}
