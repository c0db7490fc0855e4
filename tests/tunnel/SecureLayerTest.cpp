// The TLS layer on its own, against the test PBX's TLS server over a socket
// pair: negotiation verdicts, the handshake and its certificate checks, the
// frame reader and writer inside TLS, and the media cipher it holds.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "platform/Socket.h"
#include "support/PbxTls.h"
#include "support/PeerCipher.h"
#include "tunnel/SecurityImpl.h"

namespace
{
using zuvt::TlsLayer;
using zuvt::TlsTransportLink;

TEST(SecureNegotiation, Csr0Frame)
{
   EXPECT_EQ(zuvt::secure::makeCsr0(9), std::string("\x05\x00\xFA\xFF" "CSR0\x09", 9));
   EXPECT_EQ(zuvt::secure::makeCsr0(0x107), std::string("\x05\x00\xFA\xFF" "CSR0\x07", 9));
}

TEST(SecureNegotiation, Ssa0Verdicts)
{
   struct Case
   {
      std::string payload;
      int mode;
      bool handshake;
      int code;
      const char* text;
   };
   const Case cases[] = {
      {std::string("SSA0\x01", 5), 9, true, 0, ""},
      {std::string("SSA0\x07trailing", 13), 1, true, 0, ""},
      {std::string("SSA0\x02", 5), 9, false, 2, "Requested secure method is not allowed at peer side"},
      {std::string("SSA0\x08", 5), 9, false, 2, "Requested secure method is not allowed at peer side"},
      // No "CSR0" was sent (mode 0): always refused.
      {std::string("SSA0\x01", 5), 0, false, 2, "Requested secure method is not allowed at peer side"},
      // No mode byte: refused, nothing read past the payload.
      {"SSA0", 9, false, 2, "Malformed SSA0 answer without a mode"},
   };
   for (const Case& c : cases)
   {
      auto v = zuvt::secure::judgeSsa0(c.payload, c.mode);
      EXPECT_EQ(v.startHandshake, c.handshake) << c.payload.size() << "/" << c.mode;
      EXPECT_EQ(v.failureCode, c.code);
      EXPECT_EQ(v.text, c.text);
   }
}

TEST(SecureNegotiation, DhParametersAreASafe2048BitPrime)
{
   EVP_PKEY* dh = zuvt::makeDhParams();
   ASSERT_NE(dh, nullptr);
   BIGNUM* p = nullptr;
   ASSERT_EQ(EVP_PKEY_get_bn_param(dh, OSSL_PKEY_PARAM_FFC_P, &p), 1);
   EXPECT_EQ(BN_num_bits(p), 2048);
   BN_CTX* ctx = BN_CTX_new();
   EXPECT_EQ(BN_check_prime(p, ctx, nullptr), 1);
   BIGNUM* q = BN_dup(p);
   BN_rshift1(q, q);   // (p - 1) / 2 for odd p
   EXPECT_EQ(BN_check_prime(q, ctx, nullptr), 1);
   BN_free(q);
   BN_free(p);
   BN_CTX_free(ctx);
   EVP_PKEY_free(dh);
}

// The transport's side of the layer, as plain fields.
struct FakeTransport
{
   std::string rxPacket;
   std::uint32_t rxHave = 0;
   zuvt::PacketQueue rxQueue{1024};
   zuvt::clock::Nanos lastRx = zuvt::clock::kNever;
   std::uint64_t bytesRx = 0;
   zuvt::clock::Nanos lastTx = zuvt::clock::kNever;
   std::uint64_t bytesTx = 0;
   int secureReady = 0;
   // When set, keep-alives are counted and dropped, as the transport does.
   bool dropKeepAlives = false;
   std::uint64_t keepAlives = 0;

   TlsTransportLink link()
   {
      TlsTransportLink l;
      l.rxPacket = &rxPacket;
      l.rxHave = &rxHave;
      l.rxQueue = &rxQueue;
      l.lastRx = &lastRx;
      l.bytesRx = &bytesRx;
      l.lastTx = &lastTx;
      l.bytesTx = &bytesTx;
      l.preprocessRead = [this] {
         if (dropKeepAlives && rxPacket == "LAPK")
         {
            ++keepAlives;
            rxPacket.clear();
            return false;
         }
         return rxQueue.push(std::move(rxPacket));
      };
      l.secureReady = [this] { ++secureReady; };
      return l;
   }
};

class SecureLayer : public testing::Test
{
 protected:
   void SetUp() override
   {
      pbxtest::ignoreSigpipe();
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      client_.reset(fds[0]);
      server_.reset(fds[1]);
      platform::setNonBlocking(client_.get());
      zuvt::DefaultClientCredentials::setDirectory(pbxtest::certPath(""));
      layer_ = std::make_unique<TlsLayer>(transport_.link(), client_.get());
      ASSERT_TRUE(layer_->valid());
   }
   void TearDown() override { zuvt::DefaultClientCredentials::setDirectory(""); }

   // Drives the layer's handshake as the main loop does: a step whenever
   // the socket is ready as the layer asked. `beforeWait` runs first in
   // every round (a peer driven from this thread). The last step's result.
   TlsLayer::HandshakeStep driveHandshake(const std::function<bool()>& beforeWait = {},
                                          int* rounds = nullptr)
   {
      TlsLayer::HandshakeStep step = layer_->connect();
      for (int i = 0; i < 5000 && step == TlsLayer::HandshakeStep::Waiting; ++i)
      {
         if (beforeWait && !beforeWait())
            break;
         pollfd p{client_.get(), 0, 0};
         if (layer_->handshakeWantsRead())
            p.events |= POLLIN;
         if (layer_->handshakeWantsWrite())
            p.events |= POLLOUT;
         if (::poll(&p, 1, 20) < 1)
            continue;
         step = layer_->continue_handshake(zuvt::clock::steadyNow());
         if (rounds)
            ++*rounds;
      }
      return step;
   }

   // Runs both ends of the handshake; the layer's result.
   bool handshake(pbxtest::TlsServer& server, bool* serverOk = nullptr)
   {
      if (!layer_->negotiate("", ""))
         return false;
      EXPECT_EQ(layer_->state(), TlsLayer::Prepared);
      bool accepted = false;
      std::thread peer([&] { accepted = server.accept(server_.get(), 3000); });
      bool ok = driveHandshake() == TlsLayer::HandshakeStep::Done;
      if (!ok)
         ::shutdown(client_.get(), SHUT_RDWR);   // let the server give up at once
      peer.join();
      if (serverOk)
         *serverOk = accepted;
      return ok;
   }

   // Reads until `count` payloads are queued or a read fails.
   int readUntil(std::size_t count)
   {
      for (int i = 0; i < 100 && transport_.rxQueue.size() < count; ++i)
      {
         pollfd p{client_.get(), POLLIN, 0};
         ::poll(&p, 1, 20);
         int r = layer_->read();
         if (r < 0)
            return r;
      }
      return 0;
   }

   FakeTransport transport_;
   platform::Fd client_;
   platform::Fd server_;
   std::unique_ptr<TlsLayer> layer_;
};

TEST_F(SecureLayer, HandshakeThenFramesBothWaysInsideTls)
{
   pbxtest::TlsServer server;
   bool serverOk = false;
   ASSERT_TRUE(handshake(server, &serverOk)) << layer_->errorText;
   ASSERT_TRUE(serverOk) << server.error;
   EXPECT_EQ(layer_->state(), TlsLayer::Up);
   EXPECT_EQ(transport_.secureReady, 1);

   // A header split over two records, then two frames in one record.
   ASSERT_TRUE(server.writeRecord(std::string("\x05\x00", 2)));
   ASSERT_TRUE(server.writeRecord(std::string("\xFA\xFF" "PING!", 7)));
   ASSERT_TRUE(server.writeRecord(pbxtest::frame("Sip0a") + pbxtest::frame("LAPK")));
   ASSERT_EQ(readUntil(3), 0) << layer_->errorText;
   ASSERT_EQ(transport_.rxQueue.size(), 3u);
   EXPECT_EQ(*transport_.rxQueue.pop(), "PING!");
   EXPECT_EQ(*transport_.rxQueue.pop(), "Sip0a");
   EXPECT_EQ(*transport_.rxQueue.pop(), "LAPK");
   EXPECT_EQ(transport_.bytesRx, 3u * 4 + 5 + 5 + 4);

   // A frame larger than one record (16 KB) arrives whole.
   const std::string large = "Sip0" + std::string(40000, 'x') + "end";
   ASSERT_TRUE(server.sendFrame(large)) << server.error;
   ASSERT_EQ(readUntil(1), 0) << layer_->errorText;
   ASSERT_EQ(transport_.rxQueue.size(), 1u);
   EXPECT_EQ(*transport_.rxQueue.pop(), large);

   std::string out = pbxtest::frame("AUTH12345678");
   EXPECT_EQ(layer_->write(out), 16);
   EXPECT_EQ(transport_.bytesTx, 16u);
   auto got = server.readFrame();
   ASSERT_TRUE(got) << server.error;
   EXPECT_EQ(*got, "AUTH12345678");
}

// Keep-alives inside TLS never fill the receive queue: the reader ends after
// its budget of frames all the same, and the rest follows in later reads.
TEST_F(SecureLayer, KeepAliveFloodEndsTheReaderAfterItsBudget)
{
   pbxtest::TlsServer server;
   ASSERT_TRUE(handshake(server)) << layer_->errorText;
   transport_.dropKeepAlives = true;
   const std::uint64_t budget = TlsTransportLink{}.framesPerRead;
   std::string record;   // one record holds at most 16 KB
   for (std::uint64_t i = 0; i < budget; ++i)
      record += pbxtest::frame("LAPK");
   for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(server.writeRecord(record));
   ASSERT_TRUE(server.writeRecord(pbxtest::frame("PINGlast")));
   pollfd p{client_.get(), POLLIN, 0};
   ASSERT_EQ(::poll(&p, 1, 2000), 1);

   EXPECT_EQ(layer_->read(), 1);
   EXPECT_GT(transport_.keepAlives, 0u);
   EXPECT_LE(transport_.keepAlives, budget);
   EXPECT_EQ(transport_.rxQueue.size(), 0u);

   ASSERT_EQ(readUntil(1), 0) << layer_->errorText;
   EXPECT_EQ(transport_.keepAlives, 3 * budget);
   ASSERT_EQ(transport_.rxQueue.size(), 1u);
   EXPECT_EQ(*transport_.rxQueue.pop(), "PINGlast");
}

TEST_F(SecureLayer, RefusedPbxCertificates)
{
   struct Case
   {
      const char* cert;
      const char* key;
      std::int32_t stateAfter;
      const char* errorPart;
   };
   const Case cases[] = {
      {"test/other-pbx.crt", "test/other-pbx.key", TlsLayer::Broken, "certificate verify failed"},
      {"test/unpinned-pbx.crt", "test/unpinned-pbx.key", TlsLayer::Handshake,
       "fingerprint mismatch"},
   };
   for (const Case& c : cases)
   {
      SetUp();
      pbxtest::TlsServer server({c.cert, c.key, true, ""});
      EXPECT_FALSE(handshake(server)) << c.cert;
      EXPECT_EQ(layer_->state(), c.stateAfter) << c.cert;
      EXPECT_NE(layer_->errorText.find(c.errorPart), std::string::npos) << layer_->errorText;
      EXPECT_EQ(transport_.secureReady, 0);
      std::string f = "RTP0abc";
      EXPECT_FALSE(layer_->encrypt(f));
   }
}

TEST_F(SecureLayer, OffersNoSuiteWithoutEncryptionOrAuthentication)
{
   ASSERT_TRUE(layer_->negotiate("", ""));
   STACK_OF(SSL_CIPHER)* offered = SSL_get_ciphers(layer_->ssl());
   ASSERT_NE(offered, nullptr);
   int tls12 = 0;
   for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i)
   {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
      EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_undef) << SSL_CIPHER_get_name(c);
      EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null) << SSL_CIPHER_get_name(c);
      tls12 += SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe;
   }
   EXPECT_GT(tls12, 0);   // the ECDHE suites of TLS 1.2 stay
}

// A peer that never answers: the handshake never waits for it, and ends at
// its time limit from the start.
TEST_F(SecureLayer, SilentPeerEndsTheHandshakeAtItsTimeLimit)
{
   zuvt::clock::FakeSteadyClock clock;
   using Step = TlsLayer::HandshakeStep;
   ASSERT_TRUE(layer_->negotiate("", ""));
   ASSERT_EQ(layer_->connect(), Step::Waiting);
   EXPECT_TRUE(layer_->handshakeWantsRead());
   EXPECT_FALSE(layer_->handshakeWantsWrite());
   // The tunnel's silence is counted from the handshake's start, so its
   // own limit cannot come first.
   EXPECT_EQ(transport_.lastRx, clock.now());

   clock.advanceMs(TlsLayer::kHandshakeLimitMs - 1);
   EXPECT_FALSE(layer_->handshake_due(clock.now()));
   EXPECT_EQ(layer_->continue_handshake(clock.now()), Step::Waiting);
   EXPECT_EQ(layer_->state(), TlsLayer::Handshake);

   clock.advanceMs(1);
   EXPECT_TRUE(layer_->handshake_due(clock.now()));
   EXPECT_EQ(layer_->continue_handshake(clock.now()), Step::Failed);
   EXPECT_EQ(layer_->errorText, "TLS connect failed, too many attempts");
   EXPECT_EQ(layer_->state(), TlsLayer::Broken);
   EXPECT_FALSE(layer_->handshaking());
   EXPECT_FALSE(layer_->handshakeWantsRead());
   EXPECT_EQ(transport_.secureReady, 0);
}

// A PBX on a slow path: its handshake bytes come a few at a time, so the
// handshake takes many readiness rounds. It comes up all the same, and the
// media cipher is keyed from the session both ways.
TEST_F(SecureLayer, HandshakeOverManyRoundsComesUpWithTheSessionsMediaKeys)
{
   pbxtest::TrickleTlsServer server(server_.get());
   ASSERT_TRUE(layer_->negotiate("", ""));
   int rounds = 0;
   auto step = driveHandshake([&] { return server.step(100); }, &rounds);
   ASSERT_EQ(step, TlsLayer::HandshakeStep::Done) << layer_->errorText << server.error;
   // Enough rounds that no count of steps may bound a handshake.
   EXPECT_GT(rounds, 10);
   EXPECT_EQ(layer_->state(), TlsLayer::Up);
   EXPECT_EQ(transport_.secureReady, 1);
   for (int i = 0; i < 100 && !server.established(); ++i)
   {
      ASSERT_TRUE(server.step(100)) << server.error;
      ::usleep(1000);
   }
   ASSERT_TRUE(server.established());

   auto peer = pbxtest::PeerCipher::fromSession(server.ssl());
   ASSERT_TRUE(peer);
   const std::string media = "RTP0" + std::string(30, 'm');
   std::string out = media;
   ASSERT_TRUE(layer_->encrypt(out));
   std::uint64_t seq = 0;
   auto opened = peer->open(out, &seq);
   ASSERT_TRUE(opened);
   EXPECT_EQ(*opened, media);
   EXPECT_EQ(seq, 1u);
   std::string in = peer->seal(media, 1);
   ASSERT_TRUE(layer_->decrypt(in));
   EXPECT_EQ(in, media);
   EXPECT_EQ(layer_->decoded_frames(), 1u);
}

TEST_F(SecureLayer, LocalCredentialsThatDoNotLoad)
{
   struct Case
   {
      std::string cert;
      std::string key;
   };
   const Case cases[] = {
      {"/nonexistent/client.crt", ""},
      {"", "/nonexistent/client.key"},
      {"", pbxtest::certPath("pbx.key")},   // a key that does not belong to the certificate
   };
   for (const Case& c : cases)
   {
      SetUp();
      EXPECT_FALSE(layer_->negotiate(c.cert, c.key)) << c.cert << c.key;
      EXPECT_FALSE(layer_->errorText.empty());
      EXPECT_EQ(layer_->state(), TlsLayer::NonSecure);
   }
}

TEST_F(SecureLayer, ReaderFailures)
{
   struct Case
   {
      std::string bytes;
      bool closeAfter;
      const char* error;
   };
   const Case cases[] = {
      {std::string("\x05\x00\xFA\xFE" "PING!", 9), false, "Invalid signature: 0x0500fafe"},
      // Frames too short for a tag are malformed, L = 0 included.
      {std::string("\x00\x00\xFF\xFF", 4), false, "Invalid frame length received: 0"},
      {std::string("\x03\x00\xFC\xFF" "PIN", 7), false, "Invalid frame length received: 3"},
      {"", true, ""},   // the PBX closes the session
   };
   for (const Case& c : cases)
   {
      SetUp();
      pbxtest::TlsServer server;
      ASSERT_TRUE(handshake(server));
      if (!c.bytes.empty())
      {
         ASSERT_TRUE(server.writeRecord(c.bytes));
      }
      if (c.closeAfter)
      {
         SSL_shutdown(server.ssl());
         server_.reset();
      }
      EXPECT_EQ(readUntil(1), -1);
      EXPECT_EQ(transport_.rxQueue.size(), 0u);
      if (*c.error)
      {
         EXPECT_EQ(layer_->errorText, c.error);
         EXPECT_EQ(layer_->sslError, -1);
      }
      else
      {
         EXPECT_EQ(layer_->state(), TlsLayer::Broken);
      }
   }
}

TEST_F(SecureLayer, SocketTakenAwayEndsTheSessionButKeepsTheCipher)
{
   pbxtest::TlsServer server;
   ASSERT_TRUE(handshake(server));
   layer_->set_socket(-1);
   EXPECT_EQ(layer_->state(), TlsLayer::NonSecure);
   EXPECT_EQ(layer_->ssl(), nullptr);
   std::string f = "RTP0abc";
   EXPECT_FALSE(layer_->encrypt(f));   // refused while not Up
   EXPECT_EQ(f, "RTP0abc");
   EXPECT_EQ(layer_->decoded_frames(), 0u);
}

std::string batch(int n, char c = 'm') { return "RTP0" + std::string(static_cast<std::size_t>(n), c); }

std::string saltMessage(std::uint64_t receiveSwitch, std::uint64_t sendSwitch,
                        const std::uint8_t* context)
{
   std::string m = "SALT";
   for (int i = 0; i < 8; ++i)
      m += static_cast<char>(receiveSwitch >> (8 * i));
   for (int i = 0; i < 8; ++i)
      m += static_cast<char>(sendSwitch >> (8 * i));
   m.append(reinterpret_cast<const char*>(context), 4);
   return m;
}

TEST_F(SecureLayer, MediaCipherKeyedFromTheSessionWithSaltChangeAndSwap)
{
   pbxtest::TlsServer server;
   ASSERT_TRUE(handshake(server));
   auto oldPeer = pbxtest::PeerCipher::fromSession(server.ssl());
   ASSERT_TRUE(oldPeer);

   std::uint64_t toPbx = 0;   // sequence numbers the layer has used
   auto sendOne = [&](const pbxtest::PeerCipher& expect) {
      std::string f = batch(30);
      if (!layer_->encrypt(f))
         return false;
      std::uint64_t seq = 0;
      auto opened = expect.open(f, &seq);
      toPbx = seq;
      return opened && *opened == batch(30);
   };
   auto receiveOne = [&](const pbxtest::PeerCipher& from, std::uint64_t seq) {
      std::string f = from.seal(batch(20, 'p'), seq);
      return layer_->decrypt(f) && f == batch(20, 'p');
   };

   for (std::uint64_t seq = 1; seq < 40; ++seq)
   {
      ASSERT_TRUE(sendOne(*oldPeer)) << seq;
      ASSERT_TRUE(receiveOne(*oldPeer, seq)) << seq;
   }
   EXPECT_EQ(toPbx, 39u);
   EXPECT_EQ(layer_->decoded_frames(), 39u);
   EXPECT_EQ(layer_->frame_stats().decoded, 39u);

   // A short "SALT" is refused: nothing changes.
   layer_->change_salt("SALT" + std::string(10, '\0'));
   ASSERT_TRUE(sendOne(*oldPeer));
   ASSERT_TRUE(receiveOne(*oldPeer, 40));

   const std::uint8_t context[4] = {9, 8, 7, 6};
   layer_->change_salt(saltMessage(45, 45, context));
   auto fresh = pbxtest::PeerCipher::exportMaterial(server.ssl(), context);
   ASSERT_TRUE(fresh);
   pbxtest::PeerCipher newPeer = oldPeer->withNewSalts(*fresh);

   for (std::uint64_t seq = 41; seq <= 77; ++seq)
   {
      const auto& peer = seq < 45 ? *oldPeer : newPeer;
      ASSERT_TRUE(sendOne(peer)) << seq;
      EXPECT_EQ(toPbx, seq);
      ASSERT_TRUE(receiveOne(peer, seq)) << seq;
      if (seq == 77)
         break;
      // The other salts are refused on either side of the switch, and the
      // codec whose window holds the number never hands it on.
      std::string wrong = (seq < 45 ? newPeer : *oldPeer).seal(batch(5), seq);
      EXPECT_FALSE(layer_->decrypt(wrong)) << seq;
   }
   // Until the swap the old codec is current and counts only its own frames.
   EXPECT_EQ(layer_->decoded_frames(), 44u);
   ASSERT_TRUE(sendOne(newPeer));   // 78: the new codec has carried 32 each way: swap
   EXPECT_EQ(layer_->decoded_frames(), 73u);
   // The retired salts are gone for good.
   EXPECT_FALSE(receiveOne(*oldPeer, 79));
   EXPECT_TRUE(receiveOne(newPeer, 79));
}
}
