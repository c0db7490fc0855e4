// The secure tunnel end to end against the PBX peer over loopback: "CSR0" /
// "SSA0", TLS inside the tunnel's TCP stream with its certificate checks,
// "AUTH" once TLS is up, the UDP channel's activation and the media cipher
// both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "support/PbxPeer.h"
#include "support/PbxTls.h"
#include "support/PeerCipher.h"
#include "TunnelTestSupport.h"
#include "tunnel/SecurityImpl.h"
#include "tunnel/TunnelUdp.h"

using namespace std::chrono_literals;
using tuntest::Link;
using tuntest::LogCapture;
using tuntest::runUntil;
using zuvt::TunnelTcp;

namespace
{
class SecureTunnel : public testing::Test
{
 protected:
   void SetUp() override
   {
      pbxtest::ignoreSigpipe();
      zuvt::DefaultClientCredentials::setDirectory(pbxtest::certPath(""));
   }
   void TearDown() override { zuvt::DefaultClientCredentials::setDirectory(""); }

   static zuvt::GeneralSettings settings(int mode, std::string cert = "", std::string key = "")
   {
      zuvt::GeneralSettings s;
      s.securityMode = mode;
      s.certFile = std::move(cert);
      s.keyFile = std::move(key);
      return s;
   }

   std::unique_ptr<Link> start(pbx::PbxPeer& peer, const zuvt::GeneralSettings& s)
   {
      auto l = std::make_unique<Link>(peer.port(), s);
      l->link->setSecureParams(s.securityMode, s.certFile, s.keyFile);
      EXPECT_TRUE(l->start());
      return l;
   }

   // Up to the secure link: "AUTH" received by the peer inside TLS.
   std::unique_ptr<Link> startSecure(pbx::PbxPeer& peer)
   {
      pbx::PbxPeer::SecureAnswer answer;
      answer.ssaMode = 1;
      peer.answerSecure(answer);
      auto l = start(peer, settings(9));
      EXPECT_TRUE(runUntil(*l->link, [&] { return l->bridge.secureReady == 1; }));
      EXPECT_TRUE(peer.waitForTag("AUTH", 2s));
      return l;
   }

   LogCapture log_;
};

TEST_F(SecureTunnel, ModeZeroIsPlainWithoutNegotiation)
{
   pbx::PbxPeer peer;
   auto l = start(peer, settings(0));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.connected == 1; }));
   ASSERT_TRUE(l->link->send_tcp("PONGplain"));
   ASSERT_TRUE(runUntil(*l->link, [&] { return !peer.receivedWithTag("PONG").empty(); }));
   EXPECT_TRUE(log_.contains("Using non-secure mode"));
   EXPECT_TRUE(peer.receivedWithTag("CSR0").empty());
   EXPECT_EQ(l->bridge.secureReady, 0);
}

TEST_F(SecureTunnel, TlsUpThenAuthThenHeldFramesAndTrafficInsideTls)
{
   pbx::PbxPeer peer;
   pbx::PbxPeer::SecureAnswer answer;
   answer.ssaMode = 1;
   peer.answerSecure(answer);
   auto l = start(peer, settings(9));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.connected == 1; }));
   // Queued while the layer waits for "SSA0": held, then sent through TLS.
   ASSERT_TRUE(l->link->send_tcp("PONGheld"));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.secureReady == 1; })) << log_.dump();
   ASSERT_TRUE(runUntil(*l->link, [&] { return peer.receivedWithTag("PONG").size() == 1; }));

   auto csr = peer.receivedWithTag("CSR0");
   ASSERT_EQ(csr.size(), 1u);
   EXPECT_EQ(csr[0], std::string("CSR0\x09", 5));
   ASSERT_TRUE(peer.tlsEstablished());
   auto auth = peer.receivedWithTag("AUTH");
   ASSERT_EQ(auth.size(), 1u);
   EXPECT_EQ(auth[0], std::string("AUTH\x01\0\0\0\0\0\0\0", 12));
   // "AUTH" before the held frame: the owner sends it inside the handshake's success.
   auto all = peer.received();
   auto at = [&](const char* tag) {
      return std::find_if(all.begin(), all.end(), [&](const std::string& p) { return p.compare(0, 4, tag) == 0; });
   };
   EXPECT_LT(at("AUTH"), at("PONG"));

   // A second "SSA0" on the live session is dropped: no second handshake,
   // no second "AUTH", the cipher keeps its sequence numbers.
   ASSERT_TRUE(peer.sendFrame(std::string("SSA0\x01", 5)));
   ASSERT_TRUE(peer.sendFrame("PINGover-tls"));
   ASSERT_TRUE(runUntil(*l->link, [&] { return !l->bridge.messages.empty(); }));
   EXPECT_EQ(l->bridge.messages.back(), "PINGover-tls");
   EXPECT_TRUE(log_.contains("TLS Handshake -> Up"));
   EXPECT_TRUE(log_.contains("Secure tunnel: SSA in TLS state Up ignored"));
   EXPECT_EQ(l->bridge.secureReady, 1);
   EXPECT_EQ(peer.receivedWithTag("AUTH").size(), 1u);
   EXPECT_EQ(l->link->state(), TunnelTcp::LinkConnected);
}

// Two tunnels in one main loop. The first PBX answers "SSA0" and then never
// answers the handshake. The handshake waits in the loop like any other
// socket: every pass returns, the second tunnel comes up and carries
// messages all along, and the stall ends at the handshake's time limit on
// its own tunnel only, with the handshake's own lines.
TEST_F(SecureTunnel, StalledHandshakeHoldsOnlyItsOwnTunnel)
{
   zuvt::clock::FakeSteadyClock clock;
   pbx::PbxPeer stalling;
   pbx::PbxPeer::SecureAnswer stall;
   stall.rawSsa = std::string("SSA0\x01", 5);   // no TLS server behind it
   stalling.answerSecure(stall);
   pbx::PbxPeer healthy;
   pbx::PbxPeer::SecureAnswer answer;
   answer.ssaMode = 1;
   healthy.answerSecure(answer);

   auto a = start(stalling, settings(9));
   auto b = start(healthy, settings(9));
   auto bothUntil = [&](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (!done())
      {
         if (std::chrono::steady_clock::now() > deadline)
            return false;
         platform::FdSet fds;
         a->link->build(fds);
         b->link->build(fds);
         fds.select(std::min<std::uint32_t>(fds.timeoutMs(), 20));
         a->link->processRxFifo(fds);
         b->link->processRxFifo(fds);
      }
      return true;
   };
   auto stalled = [&] {
      const auto& tls = a->link->transport().tls;
      return tls && tls->state() == zuvt::TlsLayer::Handshake;
   };
   ASSERT_TRUE(bothUntil([&] { return stalled() && b->bridge.secureReady == 1; })) << log_.dump();

   // Up to the limit the stall costs the second tunnel nothing.
   int pings = 0;
   for (std::int64_t ms = 0; ms + 1000 < zuvt::TlsLayer::kHandshakeLimitMs; ms += 1000)
   {
      clock.advanceMs(1000);
      ASSERT_TRUE(healthy.sendPing());
      ++pings;
      ASSERT_TRUE(bothUntil([&] { return b->bridge.messages.size() == static_cast<std::size_t>(pings); }))
         << log_.dump();
   }
   EXPECT_TRUE(stalled());
   EXPECT_EQ(a->bridge.disconnected, 0);

   clock.advanceMs(1000);
   ASSERT_TRUE(bothUntil([&] { return a->bridge.disconnected == 1; })) << log_.dump();
   EXPECT_TRUE(log_.contains("Secure tunnel is failed. Error 3: TLS handshake failed: TLS connect "
                             "failed, too many attempts"))
      << log_.dump();
   EXPECT_TRUE(log_.contains("Bridge failure on secure negotiation: TLS handshake failed: TLS "
                             "connect failed, too many attempts"));
   EXPECT_FALSE(log_.contains("Too long inactivity"));
   EXPECT_EQ(b->bridge.disconnected, 0) << log_.dump();
   ASSERT_TRUE(healthy.sendPing());
   ASSERT_TRUE(bothUntil([&] { return b->bridge.messages.size() == static_cast<std::size_t>(pings + 1); }));
   EXPECT_TRUE(stalling.receivedWithTag("AUTH").empty());
}

struct FailureCase
{
   const char* name;
   int mode;                   // the link's SecurityMode
   int ssaMode;                // -1: the peer never answers
   const char* cert;
   const char* key;
   const char* reason;         // part of the failure line
   // When set: the library's reason, which must follow "TLS handshake failed: ".
   const char* handshakeReason = nullptr;
   const char* peerCiphers = "";   // the peer's TLS 1.2 ciphers, when not empty
};

class SecureTunnelFailure : public SecureTunnel, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(SecureTunnelFailure, EndsTheConnection)
{
   const FailureCase& c = GetParam();
   pbx::PbxPeer peer;
   pbx::PbxPeer::SecureAnswer answer;
   answer.ssaMode = c.ssaMode;
   answer.tls.cert = c.cert;
   answer.tls.key = c.key;
   answer.tls.tls12Ciphers = c.peerCiphers;
   peer.answerSecure(answer);
   auto l = start(peer, settings(c.mode));
   // Once "CSR0" has gone out, a failure ends the connection whether or not
   // the mode requires a secure tunnel.
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.disconnected >= 1; }, 6000)) << log_.dump();
   EXPECT_TRUE(log_.contains(c.reason)) << log_.dump();
   EXPECT_TRUE(log_.contains("Secure tunnel is failed. Error "));
   if (c.handshakeReason)
   {
      EXPECT_TRUE(log_.contains(std::string("Secure tunnel is failed. Error 3: TLS handshake failed: ") +
                                c.handshakeReason))
         << log_.dump();
   }
   EXPECT_EQ(l->bridge.secureReady, 0);
   EXPECT_TRUE(peer.receivedWithTag("AUTH").empty());
}

INSTANTIATE_TEST_SUITE_P(
   Cases, SecureTunnelFailure,
   testing::Values(
      FailureCase{"NoAnswer", 9, -1, "pbx.crt", "pbx.key",
                  "Secure tunnel is not supported by peer (negotiation timeout)"},
      FailureCase{"NoCommonMethod", 9, 2, "pbx.crt", "pbx.key",
                  "Requested secure method is not allowed at peer side"},
      FailureCase{"NoCommonMethodOptional", 1, 6, "pbx.crt", "pbx.key",
                  "Requested secure method is not allowed at peer side"},
      FailureCase{"OtherCa", 9, 1, "test/other-pbx.crt", "test/other-pbx.key",
                  "Certificate check warning: depth = 0", "unable to get local issuer certificate"},
      FailureCase{"SelfSigned", 9, 1, "test/self-signed-pbx.crt", "test/self-signed-pbx.key",
                  "Certificate check warning: depth = 0", "self-signed certificate"},
      // The peer refuses with an alert.
      FailureCase{"NoSharedCipher", 9, 1, "pbx.crt", "pbx.key", "Error 3", "sslv3 alert handshake failure",
                  "AES128-GCM-SHA256"},
      FailureCase{"FingerprintMismatch", 1, 1, "test/unpinned-pbx.crt", "test/unpinned-pbx.key",
                  "FP mismatch: "}),
   [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// Remote-log records that arrive while the negotiation waits for "SSA0"
// cannot be written (frames are held until the secure link is up): the
// tunnel must not ask for write readiness on their account, or every pass
// ends at once and the main loop spins until the answer or its time-out.
TEST_F(SecureTunnel, RemoteLogRecordsHeldByTheNegotiationLeaveTheLoopWaiting)
{
   pbx::PbxPeer peer;
   pbx::PbxPeer::SecureAnswer silent;   // no "SSA0" at all
   peer.answerSecure(silent);
   auto l = start(peer, settings(9));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.connected == 1; }));
   ASSERT_TRUE(peer.waitForTag("CSR0", 2s));

   tunnelLogSubsystem.remoteQueue.clear();
   tunnelLogSubsystem.remoteLevel = 5;
   SBC_LOG(5) << "record held for the secure link";
   tunnelLogSubsystem.remoteLevel = -1;
   ASSERT_FALSE(tunnelLogSubsystem.remoteQueue.empty());

   const int fd = l->link->transport().socket;
   int passes = 0;
   int writeRequests = 0;
   // Well inside the negotiation's time-out of more than two seconds.
   const auto end = std::chrono::steady_clock::now() + 600ms;
   while (std::chrono::steady_clock::now() < end)
   {
      platform::FdSet fds;
      l->link->build(fds);
      if (fds.readyToWrite(fd))   // before the wait: asked for
         ++writeRequests;
      fds.select(std::min<std::uint32_t>(fds.timeoutMs(), 100));
      l->link->processRxFifo(fds);
      ++passes;
   }
   tunnelLogSubsystem.remoteQueue.clear();
   EXPECT_EQ(writeRequests, 0);
   // About six passes of 100 ms; a spinning loop makes thousands.
   EXPECT_LT(passes, 60);
   EXPECT_TRUE(peer.receivedWithTag("LOGE").empty());
   EXPECT_EQ(l->link->state(), TunnelTcp::LinkConnected);
}

// More frames in one record than the receive queue holds: the rest waits
// inside the TLS library, where the socket does not announce it, and must
// still arrive without the PBX sending anything more.
TEST_F(SecureTunnel, RecordWithMoreFramesThanTheQueueHoldsArrivesWhole)
{
   pbx::PbxPeer peer;
   auto l = startSecure(peer);
   ASSERT_EQ(l->bridge.secureReady, 1);
   const std::size_t count = zuvt::SecureTransport::kQueueCapacity + 100;
   std::string burst;
   for (std::size_t i = 0; i < count; ++i)
      burst += pbx::frame("PING");
   ASSERT_LT(burst.size(), 16384u);   // one record
   const std::size_t before = l->bridge.messages.size();
   ASSERT_TRUE(peer.sendRaw(burst));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.messages.size() == before + count; }, 2000))
      << l->bridge.messages.size() - before << " of " << count;
}

TEST_F(SecureTunnel, LocalCredentialsThatDoNotLoad)
{
   struct Case
   {
      int mode;
      bool fallsBack;
   };
   for (Case c : {Case{1, true}, Case{9, false}})
   {
      log_.clear();
      pbx::PbxPeer peer;
      auto l = start(peer, settings(c.mode, "/nonexistent/client.crt"));
      if (c.fallsBack)
      {
         ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.connected == 1; }));
         EXPECT_TRUE(log_.contains("Fallback to unsecured tunnel"));
         ASSERT_TRUE(l->link->send_tcp("PONGplain"));
         EXPECT_TRUE(runUntil(*l->link, [&] { return !peer.receivedWithTag("PONG").empty(); }));
         EXPECT_EQ(l->link->state(), TunnelTcp::LinkConnected);
      }
      else
      {
         ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.disconnected >= 1; }));
         EXPECT_TRUE(log_.contains("It is not possible to establish required secure connection!"));
         EXPECT_EQ(l->bridge.connected, 0);
      }
      EXPECT_TRUE(log_.contains("Failed to load client's certificate '/nonexistent/client.crt'"));
      EXPECT_TRUE(log_.contains("Reverted to non-secure mode"));
      EXPECT_TRUE(peer.receivedWithTag("CSR0").empty());
      EXPECT_EQ(l->bridge.secureReady, 0);
   }
}

TEST_F(SecureTunnel, MalformedSsaIsRefused)
{
   pbx::PbxPeer peer;
   pbx::PbxPeer::SecureAnswer answer;
   answer.rawSsa = "SSA0";   // no mode byte
   peer.answerSecure(answer);
   auto l = start(peer, settings(9));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.disconnected >= 1; }));
   EXPECT_TRUE(log_.contains("malformed SSA")) << log_.dump();
   EXPECT_EQ(l->bridge.secureReady, 0);
}

// UDP activation, then "SRTP" both ways over UDP and over TCP, and a salt
// change, all against the peer's own cipher.
TEST_F(SecureTunnel, EncryptedMediaOverTheUdpChannelAndSaltChange)
{
   pbx::PbxPeer peer;
   peer.echoApdu(true);
   auto l = startSecure(peer);
   ASSERT_TRUE(l->bridge.secureReady == 1);

   ASSERT_TRUE(peer.sendAuth(1));
   ASSERT_TRUE(peer.sendFrame("APDUtoken-7"));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.messages.size() >= 2; }));
   // The bridge's dispatch, done by hand here.
   for (std::string& m : l->bridge.messages)
   {
      if (m.compare(0, 4, "AUTH") == 0)
         l->link->allow_encryption(1);
      else if (m.compare(0, 4, "APDU") == 0)
         l->link->activate_udp(m);
   }
   l->bridge.messages.clear();
   ASSERT_TRUE(runUntil(*l->link, [&] { return peer.receivedWithTag("APDU").size() == 1; }))
      << log_.dump();
   EXPECT_EQ(peer.receivedWithTag("APDU")[0], "APDUtoken-7");   // echo returned over TCP

   auto keys = peer.exportKeys();
   ASSERT_TRUE(keys);
   pbxtest::PeerCipher cipher(*keys);

   // Controller -> PBX: encrypted datagrams.
   std::string batch = "RTP0" + std::string(100, 'x');
   ASSERT_TRUE(l->link->send_rtp(batch));
   ASSERT_TRUE(runUntil(*l->link, [&] {
      for (const auto& d : peer.udpReceived())
         if (d.compare(0, 4, "SRTP") == 0)
            return true;
      return false;
   }));
   std::string datagram;
   for (const auto& d : peer.udpReceived())
      if (d.compare(0, 4, "SRTP") == 0)
         datagram = d;
   std::uint64_t seq = 0;
   auto opened = cipher.open(datagram, &seq);
   ASSERT_TRUE(opened);
   EXPECT_EQ(*opened, "RTP0" + std::string(100, 'x'));
   EXPECT_EQ(seq, 1u);

   // PBX -> controller, over UDP and over TCP.
   ASSERT_TRUE(peer.sendUdpToLink(cipher.seal("RTP0udp", 1)));
   ASSERT_TRUE(peer.sendFrame(cipher.seal("RTP0tcp", 2)));
   ASSERT_TRUE(runUntil(*l->link, [&] { return l->bridge.messages.size() >= 2; }));
   std::vector<std::string> plain;
   for (std::string m : l->bridge.messages)
   {
      ASSERT_EQ(m.compare(0, 4, "SRTP"), 0);
      ASSERT_TRUE(l->link->decrypt(m));
      plain.push_back(m);
   }
   std::sort(plain.begin(), plain.end());
   EXPECT_EQ(plain, (std::vector<std::string>{"RTP0tcp", "RTP0udp"}));
   l->bridge.messages.clear();

   // Salt change: the PBX's frames from 3 on and ours from 2 on use the new
   // salts; it arrives as the bridge's dispatch would hand it on.
   const std::uint8_t context[4] = {0xA, 0xB, 0xC, 0xD};
   ASSERT_TRUE(peer.sendSalt(3, 2, context));
   ASSERT_TRUE(runUntil(*l->link, [&] { return !l->bridge.messages.empty(); }));
   l->link->change_salt(l->bridge.messages.back());
   auto fresh = peer.exportKeys(context);
   ASSERT_TRUE(fresh);
   pbxtest::PeerCipher salted = cipher.withNewSalts(*fresh);

   std::string next = "RTP0" + std::string(10, 'n');
   ASSERT_TRUE(l->link->transport().encrypt(next));
   EXPECT_FALSE(cipher.open(next));
   EXPECT_TRUE(salted.open(next, &seq));
   EXPECT_EQ(seq, 2u);
   std::string in = salted.seal("RTP0new", 3);
   EXPECT_TRUE(l->link->decrypt(in));
   EXPECT_EQ(in, "RTP0new");
   EXPECT_GE(l->link->transport().decoded_frames(), 2u);
}
}
