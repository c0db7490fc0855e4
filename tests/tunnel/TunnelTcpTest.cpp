// The tunnel link driven against the PBX peer over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cctype>

#include <cstring>
#include <map>
#include <sstream>

#include "runtime/ConfigMgr.h"
#include "support/BridgeLogCapture.h"
#include "support/PbxPeer.h"
#include "TunnelTestSupport.h"

using namespace std::chrono_literals;
using tuntest::Link;
using tuntest::LogCapture;
using tuntest::pass;
using tuntest::runUntil;
using zuvt::TunnelTcp;

namespace
{
// Declared here and defined at the end of the file, after the OpenSSL header, so the hashed-name
// tests can build the name the link should send: the lowercase hex of the name's MD5 digest.
std::string md5Hex(const std::string&);

// Succeeds only if every stage does, in order: the link starts, passes run until the bridge has
// seen exactly one connection, and the peer then receives a frame tagged YSMA within 2 s. The &&
// stops at the first stage that fails, so a link that never connects is never waited on at the
// peer.
bool connectTo(Link& l, pbx::PbxPeer& peer)
{
   if (!l.start())
      return false;
   return runUntil(*l.link, [&] { return l.bridge.connected == 1; }) &&
          peer.waitForTag("YSMA", 2s);
}
}

// ---- First packet ------------------------------------------------------------

struct FirstPacketCase
{
   // Name handed to the Link; with hash set, the peer expects its MD5 hex instead.
   const char* name;
   // Copied into GeneralSettings.Hash before the Link is built.
   bool hash;
   const char* mainAddress;
   // The expected sizes follow 34 plus the sent name's length: 34 for the empty name, 39 for
   // "Alpha", 66 for its 32-character hex digest.
   std::size_t expectedSize;
};

class FirstPacketTest : public ::testing::TestWithParam<FirstPacketCase>
{
};

// The peer is told the bridge id, name and password to expect, then decodes the first packet
// itself and reports whether they matched.
TEST_P(FirstPacketTest, PeerDecodesIdentityAndPassword)
{
   const FirstPacketCase& c = GetParam();
   LogCapture log;
   pbx::PbxPeer peer;
   zuvt::GeneralSettings s;
   s.Hash = c.hash;
   Link l(peer.port(), s, c.name, 7001, "Password1");
   l.mainAddress = c.mainAddress;
   // With hashing on, the name on the wire is the 32-character digest, so the length byte and
   // packet size are checked against this string, not against c.name.
   std::string sentName = c.hash ? md5Hex(c.name) : c.name;
   peer.expectBridge(7001, sentName, "Password1");
   ASSERT_TRUE(connectTo(l, peer)) << log.dump();

   auto ysma = peer.receivedWithTag("YSMA");
   ASSERT_EQ(ysma.size(), 1u);
   EXPECT_EQ(ysma[0].size(), c.expectedSize);
   // Offset 32 holds the length of the sent name in one byte, which is why a plain name may not
   // exceed 255 characters.
   EXPECT_EQ(static_cast<unsigned char>(ysma[0][32]), sentName.size());
   EXPECT_EQ(ysma[0].back(), '\0');
   auto checks = peer.firstPackets();
   ASSERT_EQ(checks.size(), 1u);
   EXPECT_TRUE(checks[0].ok) << checks[0].why;
   // Loopback has no hardware address: the host id is the address's hash.
   EXPECT_EQ(checks[0].packet.hostId, pbx::PeerProtocol::get().hash("127.0.0.1") | 0x80000000u);
   // The link must report the same host id that it put into the packet.
   EXPECT_EQ(l.link->hostId(), checks[0].packet.hostId);
   in_addr a{};
   ::inet_pton(AF_INET, "127.0.0.1", &a);
   // inet_pton leaves the address in network order, the form the packet's mainAddress is compared
   // in; "no-address" is expected to give 0.
   EXPECT_EQ(checks[0].packet.mainAddress,
             std::string(c.mainAddress) == "127.0.0.1" ? a.s_addr : 0u);
   EXPECT_EQ(l.bridge.connected, 1);
   EXPECT_EQ(l.link->state(), TunnelTcp::LinkConnected);
}

// The cases cover a plain name, an empty name, a hashed name and a main address that does not
// parse.
INSTANTIATE_TEST_SUITE_P(Names, FirstPacketTest,
                         ::testing::Values(FirstPacketCase{"Alpha", false, "127.0.0.1", 39},
                                           FirstPacketCase{"", false, "127.0.0.1", 34},
                                           FirstPacketCase{"Alpha", true, "127.0.0.1", 66},
                                           FirstPacketCase{"Alpha", false, "no-address", 39}));

// Both links use the Link defaults, so both send the password "secret"; the peer must see two
// first packets whose password hashes match although the packets themselves differ.
TEST(FirstPacket, TwoPacketsDifferButCarryTheSamePassword)
{
   pbx::PbxPeer peer;
   Link a(peer.port());
   Link b(peer.port());
   ASSERT_TRUE(connectTo(a, peer));
   ASSERT_TRUE(b.start());
   // Link b is not passed to connectTo: the peer already holds a's YSMA, so waiting for one frame
   // would pass at once, and the wait below asks for two instead.
   ASSERT_TRUE(runUntil(*b.link, [&] { return b.bridge.connected == 1; }));
   ASSERT_TRUE(peer.waitForTag("YSMA", 2s, 2));
   auto checks = peer.firstPackets();
   ASSERT_EQ(checks.size(), 2u);
   EXPECT_EQ(checks[0].packet.passwordHash, zuvt::stringHash("secret"));
   EXPECT_EQ(checks[1].packet.passwordHash, zuvt::stringHash("secret"));
   auto ysma = peer.receivedWithTag("YSMA");
   // The eight bytes at offset 8 must differ between the two packets, so two links do not send
   // identical first packets.
   EXPECT_NE(ysma[0].substr(8, 8), ysma[1].substr(8, 8));
}

// The plain limit is 255 characters, the most the single length byte can hold; a hashed name
// always becomes 32 characters, so any length fits.
TEST(FirstPacket, OverlongNameIsRefusedUnlessHashed)
{
   LogCapture log;
   std::string longName(256, 'n');
   EXPECT_FALSE(TunnelTcp::nameFitsFirstPacket(longName, false));
   EXPECT_TRUE(TunnelTcp::nameFitsFirstPacket(longName, true));
   EXPECT_TRUE(TunnelTcp::nameFitsFirstPacket(std::string(255, 'n'), false));

   // The port refuses connections, but init is expected to fail before any socket exists, so the
   // refusal is never reached.
   Link plain(tuntest::refusedPort(), {}, longName.c_str());
   EXPECT_FALSE(plain.link->init());
   EXPECT_FALSE(plain.link->hasSocket());
   EXPECT_TRUE(log.contains("too long for the tunnel's first packet"));

   pbx::PbxPeer peer;
   zuvt::GeneralSettings s;
   s.Hash = true;
   // The same 256-character name is accepted once Hash is on, and the peer gets its digest with
   // the default id 42 and password "secret".
   Link hashed(peer.port(), s, longName.c_str());
   peer.expectBridge(42, md5Hex(longName), "secret");
   ASSERT_TRUE(connectTo(hashed, peer));
   EXPECT_TRUE(peer.firstPackets().at(0).ok);
}

// ---- Connection cycle and failures ------------------------------------------------

TEST(TunnelLink, PeerThatClosesFailsTheLinkOnce)
{
   // Closing at the peer must be noticed while the link waits for the next packet, give exactly
   // one disconnect, and release the socket.
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   peer.closeConnection();
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.disconnected > 0; })) << log.dump();
   EXPECT_EQ(l.bridge.disconnected, 1);
   EXPECT_EQ(l.link->state(), TunnelTcp::LinkClosed);
   EXPECT_FALSE(l.link->hasSocket());
   EXPECT_TRUE(log.contains("Bridge failure on : Connection is terminated by peer - while begin to "
                            "read a packet from tunnel"))
      << log.dump();
   // A repeated report on the closed link repeats only the line and the notice.
   l.link->fail_close(nullptr, nullptr);
   // The null arguments show up in the log as "unspecified", and the disconnect count rises to 2.
   EXPECT_TRUE(log.contains("Bridge failure on : unspecified"));
   EXPECT_EQ(l.bridge.disconnected, 2);
}

// Part of a header left in the socket must neither hide the close behind it
// nor wait for the inactivity limit.
TEST(TunnelLink, PeerThatClosesInsideAFrameHeaderFailsTheLink)
{
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   // Two bytes of a four-byte frame header, then a close: the link must report the close while
   // reading the length, not keep waiting for the other two bytes.
   ASSERT_TRUE(peer.sendRaw(std::string("\x05\x00", 2)));
   ASSERT_TRUE(peer.waitSent(1s));
   peer.closeConnection();
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.disconnected > 0; }, 1000)) << log.dump();
   EXPECT_TRUE(log.contains("Connection is terminated by peer - while reading pktlen from tunnel"))
      << log.dump();
   // The partial header never becomes a message.
   EXPECT_TRUE(l.bridge.messages.empty());
}

// Whether the refusal comes from connect itself or later through the pending socket error, the
// bridge must see a disconnect and never a connection.
TEST(TunnelLink, RefusedConnectIsNeverReportedConnected)
{
   LogCapture log;
   Link l(tuntest::refusedPort());
   ASSERT_TRUE(l.start());
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.disconnected > 0; })) << log.dump();
   EXPECT_EQ(l.bridge.connected, 0);
   EXPECT_EQ(l.link->state(), TunnelTcp::LinkClosed);
   EXPECT_FALSE(l.link->hasSocket());
   // Either at once or when the connect completes with its pending error.
   EXPECT_TRUE(log.contains("Bridge failure on while connecting to [ V4 127.0.0.1:") ||
               log.contains("Bridge failure on exception while connecting: Connection refused"))
      << log.dump();
}

TEST(TunnelLink, SilentPeerIsFailedAfterFifteenSecondsWithoutBytes)
{
   LogCapture log;
   // The timeline below is measured on this clock, so it moves only by the advanceMs calls, not
   // with the wall clock.
   zuvt::clock::FakeSteadyClock clock;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));

   // No write for more than 5 s: one keep-alive goes out.
   clock.advanceMs(5001);
   ASSERT_TRUE(runUntil(*l.link, [&] { return !peer.receivedWithTag("LAPK").empty(); }));
   EXPECT_EQ(l.link->transport().kaTx, 1u);

   // The peer's keep-alive at 10 s keeps the link alive until 25 s.
   clock.advanceMs(4999);
   ASSERT_TRUE(peer.sendLapk());
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.link->transport().kaRx == 1; }));
   EXPECT_TRUE(l.bridge.messages.empty());
   clock.advanceMs(15000);
   pass(*l.link);
   EXPECT_EQ(l.bridge.disconnected, 0);
   clock.advanceMs(1);
   pass(*l.link);
   EXPECT_EQ(l.bridge.disconnected, 1);
   EXPECT_TRUE(log.contains("Bridge failure on while processing TCP: Too long inactivity"))
      << log.dump();
}

// The pass comes late: another tunnel held the main loop for seconds, and
// the PBX's keep-alive arrived after this pass's wait. It is read before the
// inactivity limit is judged; a link that really heard nothing still fails.
TEST(TunnelLink, LatePassReadsWhatWaitsBeforeJudgingInactivity)
{
   LogCapture log;
   zuvt::clock::FakeSteadyClock clock;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   ASSERT_TRUE(peer.sendLapk());
   // Eight bytes are a whole LAPK frame, four header bytes plus the tag, so the keep-alive is
   // fully in the socket before the late pass.
   ASSERT_TRUE(tuntest::waitForUnread(l.link->transport().socket, 8));

   platform::FdSet waitedBefore;   // nothing marked ready
   clock.advanceMs(15001);
   // The empty FdSet stands for a wait that marked nothing ready; the link still reads the socket,
   // counts the keep-alive and so resets its silence before judging the 15001 ms.
   l.link->processRxFifo(waitedBefore);
   EXPECT_EQ(l.bridge.disconnected, 0) << log.dump();
   EXPECT_EQ(l.link->transport().kaRx, 1u);

   // Nothing arrives in the next 15001 ms, so this pass fails the link.
   clock.advanceMs(15001);
   l.link->processRxFifo(waitedBefore);
   EXPECT_EQ(l.bridge.disconnected, 1);
   EXPECT_TRUE(log.contains("Bridge failure on while processing TCP: Too long inactivity"))
      << log.dump();
}

// The same for a connect: it completed while another tunnel held the main
// loop, so the late pass finds nothing marked and the time-out due. The PBX
// took the connection, so the link connects, and its silence is counted
// from then on rather than from the connect's start.
TEST(TunnelLink, ConnectCompletedBeforeALatePassIsNoTimeOut)
{
   LogCapture log;
   zuvt::clock::FakeSteadyClock clock;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(l.start());
   ASSERT_EQ(l.link->state(), TunnelTcp::LinkConnecting);
   // Waits up to 2 s for the socket to turn writable, which shows the non-blocking connect has
   // completed before any pass sees it.
   pollfd p{l.link->transport().socket, POLLOUT, 0};
   ASSERT_EQ(::poll(&p, 1, 2000), 1);

   platform::FdSet waitedBefore;   // nothing marked ready
   clock.advanceMs(15001);
   // 15001 ms after the connect began, with nothing marked ready, the pass must find the completed
   // connect and report it instead of a connect time-out.
   l.link->processRxFifo(waitedBefore);
   EXPECT_EQ(l.bridge.connected, 1);
   EXPECT_EQ(l.bridge.disconnected, 0) << log.dump();

   // One more second passes and the first packet still goes out with no disconnect, because
   // silence is now counted from the connect, not from its start.
   clock.advanceMs(1000);
   ASSERT_TRUE(runUntil(*l.link, [&] { return peer.firstPackets().size() == 1; })) << log.dump();
   EXPECT_EQ(l.bridge.disconnected, 0) << log.dump();
}

TEST(TunnelLink, ConnectThatNeverCompletesTimesOut)
{
   LogCapture log;
   zuvt::clock::FakeSteadyClock clock;
   // A listener whose accept queue is full drops further SYNs: the connect
   // stays under way.
   int listener = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
   socklen_t len = sizeof sa;
   ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
   // A backlog of 0 plus the filler connection below fills the accept queue, so the link's SYNs
   // are dropped and its connect stays pending.
   ASSERT_EQ(::listen(listener, 0), 0);
   int filler = ::socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

   Link l(ntohs(sa.sin_port));
   ASSERT_TRUE(l.start());
   // Several passes without time moving must leave the link connecting.
   for (int i = 0; i < 5; ++i)
      pass(*l.link);
   EXPECT_EQ(l.link->state(), TunnelTcp::LinkConnecting) << log.dump();
   // Only after more than 15 s on the fake clock is the pending connect given up, with one
   // disconnect and no connection ever reported.
   clock.advanceMs(15001);
   pass(*l.link);
   EXPECT_EQ(l.bridge.connected, 0);
   EXPECT_EQ(l.bridge.disconnected, 1);
   EXPECT_TRUE(log.contains("Bridge failure on while processing TCP: Connection timeout"))
      << log.dump();
   ::close(filler);
   ::close(listener);
}

TEST(TunnelLink, ReconnectTriesArePacedByIntervalAndDestinationSpacing)
{
   LogCapture log;
   zuvt::clock::FakeSteadyClock clock;
   zuvt::GeneralSettings s;
   // A 1 s reconnect interval, so the 5 s spacing per destination is what limits the tries.
   s.ReconnectInterval = 1;
   Link l(tuntest::refusedPort(), s);
   ASSERT_TRUE(l.start());
   std::vector<std::int64_t> connectsAtMs;
   std::int64_t t = 0;
   int seen = 0;
   // Each 100 ms step runs passes and then stamps every new "Making TCP connection to" line with
   // the step's time, so connection times come out in 100 ms units.
   for (; t <= 13000; t += 100, clock.advanceMs(100))
   {
      pass(*l.link, 5);
      int now = log.count("Making TCP connection to");
      for (; seen < now; ++seen)
         connectsAtMs.push_back(t);
   }
   // The refusal shows at the first pass; the pass after it tries at once
   // (0.1 s), then tries come every 2 s (more than 1 whole second apart) but
   // a destination is connected at most every 5 s: 0, 6.1 and 12.1 s.
   EXPECT_EQ(connectsAtMs, (std::vector<std::int64_t>{0, 6100, 12100})) << log.dump();
   // The retries that the spacing holds back still log their wait, at least four times over 13 s.
   EXPECT_GE(log.count("Making a timeout between retries"), 4);
   EXPECT_EQ(l.bridge.connected, 0);
}

TEST(TunnelLink, FailsOverToTheNextDestination)
{
   LogCapture log;
   zuvt::clock::FakeSteadyClock clock;
   pbx::PbxPeer peer;
   zuvt::GeneralSettings s;
   // With both intervals at 0, failover after a failure is not delayed by any configured time.
   s.ReconnectInterval = 0;
   s.FailoverInterval = 0;   // as without a [General] section
   Link l(tuntest::refusedPort(), s);
   // The refusing port from the constructor stays first; the peer's address follows it, at index
   // 1.
   l.link->setDestinationList({"127.0.0.1:" + std::to_string(peer.port())});
   ASSERT_TRUE(l.start());
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.disconnected > 0; }));
   clock.advanceMs(1000);
   // After the refusal and one second, the link moves on and connects to the peer, and the first
   // packet goes there.
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.connected == 1; })) << log.dump();
   EXPECT_TRUE(log.contains("Failover timeout has been reached"));
   EXPECT_EQ(l.link->destIndex(), 1u);
   EXPECT_EQ(l.link->currentName(), "127.0.0.1:" + std::to_string(peer.port()));
   EXPECT_TRUE(peer.waitForTag("YSMA", 2s));
}

TEST(TunnelLink, AttemptLimitStopsTheApplication)
{
   struct Case
   {
      std::int32_t connAttempts;
      std::uint64_t attempts;
      bool stops;
   };
   // From the four cases the link stops when the attempt count has reached ConnAttempts (3 of 3,
   // and 0 of 0) but not below it (2 of 3), and a negative ConnAttempts never stops it, even after
   // 1000 attempts.
   for (const Case& c : {Case{3, 2, false}, Case{3, 3, true}, Case{0, 0, true}, Case{-1, 1000, false}})
   {
      LogCapture log;
      pbx::PbxPeer peer;
      zuvt::GeneralSettings s;
      s.ConnAttempts = c.connAttempts;
      Link l(peer.port(), s);
      // The bridge's attempt counter is preset, so connect() judges the limit without real
      // retries.
      l.bridge.attempts = c.attempts;
      ASSERT_TRUE(l.link->init());
      // connect() returns false exactly when it stops the application, with the reason recorded in
      // stopReasons.
      EXPECT_EQ(l.link->connect(), !c.stops) << c.connAttempts << "/" << c.attempts;
      EXPECT_EQ(!l.stopReasons.empty(), c.stops);
      if (c.stops)
      {
         EXPECT_EQ(l.stopReasons[0], "Maximum number of connection attempts reached");
      }
   }
}

TEST(TunnelLink, SecureModeThatCannotStartClosesOnlyWhenRequired)
{
   struct Case
   {
      std::int32_t mode;
      int connected;
      int disconnected;
      const char* line;
   };
   // The certificate and key paths do not exist, so secure setup cannot start: the case expecting
   // the "required" line must fail the link, and the one expecting the "optional" line must stay
   // connected in plain.
   for (const Case& c :
        {Case{9, 0, 1, "It is not possible to establish required secure connection!"},
         Case{1, 1, 0, "It is not possible to establish (optional) secure connection. Fallback"}})
   {
      LogCapture log;
      pbx::PbxPeer peer;
      Link l(peer.port());
      l.link->setSecureParams(c.mode, "/nonexistent/client.pem", "/nonexistent/client.key");
      ASSERT_TRUE(l.start());
      ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.connected + l.bridge.disconnected > 0; }))
         << log.dump();
      // Extra passes make sure the result does not change after the first report.
      for (int i = 0; i < 3; ++i)
         pass(*l.link);
      EXPECT_EQ(l.bridge.connected, c.connected) << c.mode;
      EXPECT_EQ(l.bridge.disconnected, c.disconnected) << c.mode;
      // In neither case does the secure channel become ready.
      EXPECT_EQ(l.bridge.secureReady, 0);
      EXPECT_TRUE(log.contains(c.line)) << log.dump();
      // The first packet always goes out in plain before the negotiation.
      EXPECT_TRUE(peer.waitForTag("YSMA", 2s));
   }
}

TEST(TunnelLink, UnaskedSecureAnswerOnAPlainLinkFailsIt)
{
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   // An SSA0 answer the link never asked for; on a plain link it must fail the link, not reach the
   // bridge as a message.
   ASSERT_TRUE(peer.sendFrame(std::string("SSA0\x01", 5)));
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.disconnected > 0; }));
   EXPECT_TRUE(log.contains(
      "Bridge failure on secure negotiation: Requested secure method is not allowed at peer side"));
   EXPECT_TRUE(l.bridge.messages.empty());
}

TEST(TunnelLink, RemoteLogRecordsGoToThePeer)
{
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   // Raising remoteLevel lets this level-5 line be queued for the peer; it is set back to -1 at
   // once so later lines stay local.
   tunnelLogSubsystem.remoteLevel = 5;
   SBC_LOG(5) << "line for the PBX";
   tunnelLogSubsystem.remoteLevel = -1;
   ASSERT_TRUE(runUntil(*l.link, [&] { return !peer.receivedWithTag("LOGE").empty(); }));
   EXPECT_NE(peer.receivedWithTag("LOGE")[0].find("line for the PBX"), std::string::npos);
   // Delivery to the peer empties the remote queue.
   EXPECT_TRUE(tunnelLogSubsystem.remoteQueue.empty());
   EXPECT_TRUE(peer.frameErrors().empty());
}

// ---- Sending ---------------------------------------------------------------------

TEST(TunnelSend, FullSendQueueRefusesWithoutClosingTheLink)
{
   // The link gets no pass while the queue fills, so nothing drains and exactly kQueueCapacity
   // sends are accepted before it is congested.
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   std::string pong("PONG", 4);
   pong.resize(32);
   for (std::size_t i = 0; i < zuvt::SecureTransport::kQueueCapacity; ++i)
      ASSERT_TRUE(l.link->send_tcp(pong)) << i;
   EXPECT_TRUE(l.link->transport().congested());
   EXPECT_FALSE(l.link->send_tcp(pong));
   EXPECT_TRUE(log.contains("Transport is congested, dropping PONG"));
   std::string sip = std::string(4, '\0') + "Sip0OPTIONS sip:x SIP/2.0\r\n\r\n";
   // The SIP buffer keeps four zero bytes in front for the header; it is refused too, giving a
   // second congestion line.
   EXPECT_FALSE(l.link->send_sip(sip));
   EXPECT_EQ(log.count("Transport is congested"), 2);
   // Refusing a send leaves the link connected; congestion is never a failure.
   EXPECT_EQ(l.link->state(), TunnelTcp::LinkConnected);
   EXPECT_EQ(l.bridge.disconnected, 0);
   // The transport itself refuses a frame beyond its capacity.
   std::string frame = pbx::frame("PING");
   // A frame refused by the transport is left unchanged, as the comparison below checks.
   EXPECT_EQ(l.link->transport().send_pdu(frame, false), -1);
   EXPECT_EQ(l.link->transport().errorText, "Transmit queue is full");
   EXPECT_EQ(frame, pbx::frame("PING"));
   // Everything queued reaches the peer once the socket takes it.
   ASSERT_TRUE(runUntil(*l.link, [&] { return peer.receivedWithTag("PONG").size() >= 1024; }));
   EXPECT_TRUE(peer.frameErrors().empty());
}

TEST(TunnelSend, FramesAreWrittenWholeAndInOrderAcrossPartialWrites)
{
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   // 4 MB: far more than a socket buffer, so writes go out in parts.
   constexpr int kFrames = 1000;
   // 1000 frames of 4000 bytes each, 4 000 000 bytes in all; each carries its index after the tag
   // and is padded with a letter chosen by index modulo 26.
   for (int i = 0; i < kFrames; ++i)
   {
      std::string m = "RTP0" + std::to_string(i) + ":";
      m.resize(4000, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(l.link->send_tcp(m));
   }
   ASSERT_TRUE(runUntil(*l.link, [&] { return peer.receivedWithTag("RTP0").size() == kFrames; },
                        10000));
   auto got = peer.receivedWithTag("RTP0");
   for (int i = 0; i < kFrames; ++i)
   {
      ASSERT_EQ(got[i].size(), 4000u);
      // The index and the final letter together show each frame came whole and in sending order.
      ASSERT_EQ(got[i].substr(4, std::to_string(i).size() + 1), std::to_string(i) + ":");
      ASSERT_EQ(got[i].back(), static_cast<char>('a' + i % 26));
   }
   EXPECT_TRUE(peer.frameErrors().empty());
}

TEST(TunnelSend, SipBufferGetsItsHeaderInPlaceAndSizeLimit)
{
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   std::string early = std::string(4, '\0') + "Sip0x";
   // Before connecting, SIP is refused with a log line instead of being queued.
   EXPECT_FALSE(l.link->send_sip(early));
   EXPECT_TRUE(log.contains("Attempt to send SIP to unconnected tunnel"));
   ASSERT_TRUE(connectTo(l, peer));

   std::string big(65535, 'x');
   std::memcpy(big.data() + 4, "Sip0", 4);
   // 65535 bytes, four of them for the header written in place, is accepted; 65536 is refused.
   EXPECT_TRUE(l.link->send_sip(big));
   std::string tooBig(65536, 'x');
   EXPECT_FALSE(l.link->send_sip(tooBig));
   EXPECT_TRUE(log.contains("The packet is too long: 65536"));
   ASSERT_TRUE(runUntil(*l.link, [&] { return !peer.receivedWithTag("Sip0").empty(); }));
   // The peer gets 65535 − 4 = 65531 bytes: the header room is not part of the payload.
   EXPECT_EQ(peer.receivedWithTag("Sip0")[0].size(), 65531u);
   EXPECT_TRUE(peer.frameErrors().empty());

   // Media goes over TCP while the UDP channel is not active.
   std::string batch = "RTP0" + std::string(20, 'm');
   // With the UDP channel not active, media travel as an ordinary TCP frame, unchanged.
   EXPECT_TRUE(l.link->send_rtp(batch));
   ASSERT_TRUE(runUntil(*l.link, [&] { return !peer.receivedWithTag("RTP0").empty(); }));
   EXPECT_EQ(peer.receivedWithTag("RTP0")[0], "RTP0" + std::string(20, 'm'));
}

TEST(TunnelSend, LinesEveryMediaBatchWouldRepeatAreWrittenOnceAndCounted)
{
   zuvt::clock::FakeSteadyClock clock;
   // Only warnings and above are captured, so each line counted below is one the link wrote at
   // that level.
   LogCapture log(zuvt::log::kWarning);
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));

   // A plain link asked for the media cipher: no batch can be encrypted.
   for (int i = 0; i < 670; ++i)
   {
      std::string batch = "RTP0" + std::string(20, 'm');
      EXPECT_FALSE(l.link->transport().encrypt(batch));
   }
   EXPECT_EQ(log.count("Secure channel is down, can't encrypt frame..."), 1);

   // A congested link drops every batch.
   std::string pong("PONG", 4);
   pong.resize(32);
   // PONGs are queued without passes until the transport reports congestion, so every later send
   // is refused.
   while (!l.link->transport().congested())
      ASSERT_TRUE(l.link->send_tcp(pong));
   for (int i = 0; i < 2000; ++i)
   {
      std::string batch = "RTP0" + std::string(20, 'm');
      EXPECT_FALSE(l.link->send_rtp(batch));
   }
   EXPECT_FALSE(l.link->send_tcp(pong));
   // RTP0 and PONG drops each get one line: repeats are grouped per tag, not per message text.
   EXPECT_EQ(log.count("Transport is congested, dropping RTP0"), 1);
   EXPECT_EQ(log.count("Transport is congested, dropping PONG"), 1) << "each tag has its own line";

   // After one repeat window, reportDue writes the counts held back: 670 − 1 = 669 and 2000 − 1 =
   // 1999.
   clock.advance(zuvt::log::RepeatedLine::kWindow);
   zuvt::log::RepeatedLine::reportDue();
   EXPECT_TRUE(log.contains("Secure channel is down, can't encrypt frame... ... repeated 669 times"));
   EXPECT_TRUE(log.contains("Transport is congested, dropping RTP0 ... repeated 1999 times"));
   EXPECT_EQ(l.link->state(), TunnelTcp::LinkConnected);
}

// ---- Receiving ---------------------------------------------------------------------

TEST(TunnelReceive, PayloadSplitOverSegmentsIsPutTogether)
{
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   std::string bytes = pbx::frame("PINGx");
   // The 9-byte frame, four header bytes and "PINGx", goes out in pieces of 2, 3 and 4 bytes;
   // before each piece the check at the top of the loop must still find nothing delivered.
   for (auto [from, size] : {std::pair{0, 2}, {2, 3}, {5, 4}})
   {
      EXPECT_TRUE(l.bridge.messages.empty());
      ASSERT_TRUE(peer.sendRaw(bytes.substr(from, size)));
      ASSERT_TRUE(peer.waitSent(1s));
      for (int i = 0; i < 3; ++i)
         pass(*l.link, 10);
   }
   ASSERT_TRUE(runUntil(*l.link, [&] { return !l.bridge.messages.empty(); }));
   EXPECT_EQ(l.bridge.messages, std::vector<std::string>{"PINGx"});
}

TEST(TunnelReceive, ManyPayloadsInOneWriteArriveInOrder)
{
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   std::string bytes;
   // Keep-alives are counted, not delivered; a longer payload that begins
   // like one is an ordinary message.
   bytes += pbx::frame("LAPK") + pbx::frame("LAPKx");
   for (int i = 0; i < 2000; ++i)
      bytes += pbx::frame("Sip0" + std::to_string(i));
   ASSERT_TRUE(peer.sendRaw(bytes));
   // 2000 SIP frames plus "LAPKx" make 2001 messages, expected in the order written.
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.messages.size() == 2001; }, 5000));
   EXPECT_EQ(l.bridge.messages[0], "LAPKx");
   for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(l.bridge.messages[i + 1], "Sip0" + std::to_string(i));
   EXPECT_EQ(l.link->transport().kaRx, 1u);
}

// A PBX that sends more keep-alives than one read step takes: the step ends
// after its budget, so the main loop gets on to the other bridges, and the
// rest is read in the passes that follow.
TEST(TunnelReceive, KeepAliveFloodEndsTheReadStepAfterItsBudget)
{
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   const std::uint64_t budget = zuvt::SecureTransport::kFramesPerRead;
   std::string bytes;
   for (std::uint64_t i = 0; i < 3 * budget; ++i)
      bytes += pbx::frame("LAPK");
   bytes += pbx::frame("PINGlast");
   ASSERT_TRUE(peer.sendRaw(bytes));
   // All bytes must be waiting in the socket before the first pass, so only the frame budget can
   // end its read step.
   ASSERT_TRUE(tuntest::waitForUnread(l.link->transport().socket, bytes.size()));

   pass(*l.link);
   // The first step counts at least one keep-alive and at most the budget, and the final PING is
   // not yet reached.
   const std::uint64_t firstStep = l.link->transport().kaRx;
   EXPECT_GT(firstStep, 0u);
   EXPECT_LE(firstStep, budget);
   EXPECT_TRUE(l.bridge.messages.empty());

   ASSERT_TRUE(runUntil(*l.link, [&] { return !l.bridge.messages.empty(); }));
   // Later passes read the rest: all 3 × budget keep-alives are counted and the one PING is
   // delivered, with no disconnect.
   EXPECT_EQ(l.link->transport().kaRx, 3 * budget);
   EXPECT_EQ(l.bridge.messages, std::vector<std::string>{"PINGlast"});
   EXPECT_EQ(l.bridge.disconnected, 0);
}

struct BadFrameCase
{
   // Raw bytes the peer writes in place of a frame.
   std::string bytes;
   // Text the failure line must end with.
   const char* text;
};

class BadFrameTest : public ::testing::TestWithParam<BadFrameCase>
{
};

TEST_P(BadFrameTest, MalformedHeaderFailsTheLink)
{
   LogCapture log;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   ASSERT_TRUE(peer.sendRaw(GetParam().bytes));
   ASSERT_TRUE(runUntil(*l.link, [&] { return l.bridge.disconnected > 0; })) << log.dump();
   // No part of a malformed frame reaches the bridge.
   EXPECT_TRUE(l.bridge.messages.empty());
   EXPECT_TRUE(log.contains("Socket error (22):"));
   EXPECT_TRUE(log.contains(std::string("Bridge failure on while reading packet from tunnel: ") +
                            GetParam().text))
      << log.dump();
   EXPECT_EQ(l.link->state(), TunnelTcp::LinkClosed);
}

INSTANTIATE_TEST_SUITE_P(
   Headers, BadFrameTest,
   ::testing::Values(BadFrameCase{std::string("\x05\x00\xFA\xFE" "PINGx", 9),
                                  "Invalid signature received"},
                     BadFrameCase{std::string("\x00\x00\xFF\xFF", 4), "Invalid frame length received"},
                     BadFrameCase{std::string("\x03\x00\xFC\xFF" "abc", 7),
                                  "Invalid frame length received"}));

TEST(TunnelReceive, UnaskedStatisticsEveryFiveSeconds)
{
   zuvt::clock::FakeSteadyClock clock;
   pbx::PbxPeer peer;
   Link l(peer.port());
   ASSERT_TRUE(connectTo(l, peer));
   // Each round keeps the link alive with a LAPK, then passes at 0, 4999 and 5000 ms; only the
   // 5000 ms pass is due, so three rounds give exactly three 32-byte PONGs.
   for (int i = 0; i < 3; ++i)
   {
      ASSERT_TRUE(peer.sendLapk());   // keep the link alive
      ASSERT_TRUE(peer.waitSent(1s));
      pass(*l.link);
      clock.advanceMs(4999);
      pass(*l.link);
      clock.advanceMs(1);
      pass(*l.link);
   }
   ASSERT_TRUE(runUntil(*l.link, [&] { return peer.receivedWithTag("PONG").size() >= 3; }));
   EXPECT_EQ(peer.receivedWithTag("PONG").size(), 3u);
   EXPECT_EQ(peer.receivedWithTag("PONG")[0].size(), 32u);
}

// ---- Settings ---------------------------------------------------------------------

TEST(GeneralSettings, DefaultsDependOnTheSection)
{
   struct Case
   {
      const char* text;
      std::int32_t failover;
      std::int32_t reconnect;
      bool hash;
   };
   // Without a [General] section FailoverInterval defaults to 0, with an empty one to 120;
   // ReconnectInterval is 30 and ConnAttempts 3 in every case.
   for (const Case& c : {Case{"[Other]\nx=1\n", 0, 30, false}, Case{"[General]\n", 120, 30, false},
                         Case{"[General]\nFailoverInterval=7\nReconnectInterval=2\nHash=1\n", 7, 2, true}})
   {
      zuvt::ConfigSection root;
      std::istringstream in(c.text);
      root.Parse(in);
      zuvt::GeneralSettings s = zuvt::readGeneralSettings(root);
      EXPECT_EQ(s.FailoverInterval, c.failover) << c.text;
      EXPECT_EQ(s.ReconnectInterval, c.reconnect) << c.text;
      EXPECT_EQ(s.Hash, c.hash) << c.text;
      EXPECT_EQ(s.ConnAttempts, 3);
   }
}

// A value the child can't use (one that would stop it before its first
// connection, retry every second, never retry, or is cut to another number)
// is replaced by the key's default with one line; the values a key gives a
// meaning to (0 = none/never, a negative ConnAttempts = no limit) are kept.
TEST(GeneralSettings, UnusableValuesFallBackToTheDefaultWithALine)
{
   struct Case
   {
      const char* key;
      const char* value;
      std::int32_t used;
      // A non-null text is the reason expected in the single warning line.
      const char* why;   // nullptr: the value is used, silently
   };
   const Case cases[] = {
      {"ConnAttempts", "abc", 3, "not a number"},
      {"ConnAttempts", "", 3, "empty"},
      {"ConnAttempts", "0", 3, "0 is not usable"},
      {"ConnAttempts", "-1", -1, nullptr},
      {"ConnAttempts", "99999999999", 3, "beyond 32 bits"},
      {"ConnAttempts", "5", 5, nullptr},
      {"ReconnectInterval", "abc", 30, "not a number"},
      {"ReconnectInterval", "", 30, "empty"},
      {"ReconnectInterval", "0", 30, "0 is not usable"},
      {"ReconnectInterval", "-5", 30, "outside 1..2147483647"},
      {"ReconnectInterval", "4294967296", 30, "beyond 32 bits"},
      {"PrintStatsInterval", "abc", 30, "not a number"},
      {"PrintStatsInterval", "", 0, nullptr},
      {"PrintStatsInterval", "0", 0, nullptr},
      {"PrintStatsInterval", "-5", 30, "outside 0..2147483647"},
      {"FailoverInterval", "abc", 120, "not a number"},
      {"FailoverInterval", "0", 0, nullptr},
      {"FailoverInterval", "-1", 120, "outside 0..2147483647"},
      {"GiveupTimeout", "abc", 300, "not a number"},
      {"GiveupTimeout", "", 0, nullptr},
      {"GiveupTimeout", "-300", 300, "outside 0..2147483647"},
      {"GiveupTimeout", "99999999999", 300, "beyond 32 bits"},
      {"Hash", "yes", 0, "not a number"},
      {"Hash", "2", 1, nullptr},
   };
   for (const Case& c : cases)
   {
      const std::string line = std::string(c.key) + "=" + c.value;
      SCOPED_TRACE(line);
      zuvt::ConfigSection root;
      std::istringstream in("[General]\n" + line + "\n");
      root.Parse(in);
      // The capture starts after parsing, so only lines written while reading the settings are
      // counted.
      zuvt::test::BridgeLogCapture log(zuvt::log::kWarning);
      const zuvt::GeneralSettings s = zuvt::readGeneralSettings(root);
      // Each field is brought to one int32 form so the case's key can pick it by name.
      const std::map<std::string, std::int32_t> fields = {
         {"ConnAttempts", s.ConnAttempts},     {"ReconnectInterval", s.ReconnectInterval},
         {"PrintStatsInterval", s.PrintStatsInterval}, {"FailoverInterval", s.FailoverInterval},
         {"GiveupTimeout", s.GiveupTimeout},   {"Hash", s.Hash ? 1 : 0},
      };
      EXPECT_EQ(fields.at(c.key), c.used);
      const auto lines = log.lines();
      if (!c.why)
      {
         EXPECT_TRUE(lines.empty()) << lines.front().text;
         continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      const std::string expected = "Unusable value for " + std::string(c.key) + " in [General]: \"" + c.value +
                                   "\" (" + c.why + "); using " + std::to_string(c.used);
      // The part before "Unusable" is cut away, so only the message text is compared.
      EXPECT_EQ(lines[0].text.substr(lines[0].text.find("Unusable")), expected);
   }
}

#include <openssl/evp.h>
namespace
{
std::string md5Hex(const std::string& text)
{
   unsigned char d[EVP_MAX_MD_SIZE];
   unsigned n = 0;
   // EVP_Digest writes the digest into d and its byte count into n, 16 for MD5.
   EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
   // Zero-initialised, so the string ends after the last pair written; each snprintf's own
   // terminator is overwritten by the next pair.
   char out[2 * EVP_MAX_MD_SIZE + 1] = {};
   for (unsigned i = 0; i < n; ++i)
      std::snprintf(out + 2 * i, 3, "%02x", d[i]);
   return out;
}
}

TEST(HostId, ComesFromTheAdapterThatHoldsTheLocalAddress)
{
   // The veth end of the test namespace has a hardware address; lo has none.
   auto veth = zuvt::Endpoint::parse("198.18.0.1");
   std::string mac = TunnelTcp::getAdapterMac(*veth);
   if (mac.empty())
      GTEST_SKIP() << "no interface with 198.18.0.1";
   ASSERT_EQ(mac.size(), 17u);
   // 17 characters: six pairs of uppercase hex digits with a colon at each third position.
   for (std::size_t i = 0; i < mac.size(); ++i)
      EXPECT_TRUE(i % 3 == 2 ? mac[i] == ':' : std::isxdigit(mac[i]) && !std::islower(mac[i])) << mac;

   tuntest::FakeBridge bridge;
   TunnelTcp link(&bridge, *veth, tuntest::loopback(5061), 1, 0, "Alpha", {});
   ASSERT_TRUE(link.init());
   // The host id is the hash of the MAC text with the top bit set; loopback has no MAC, which is
   // why the first-packet test hashes the address instead.
   EXPECT_EQ(link.hostId(), zuvt::stringHash(mac) | 0x80000000u);
   EXPECT_EQ(TunnelTcp::getAdapterMac(tuntest::loopback()), "");
}
