// The media cipher on its own: known-answer vectors (computed with the
// OpenSSL command line), the windows, lateness, salt hand-over, statistics.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/PbxTls.h"
#include "support/PeerCipher.h"
#include "tunnel/RtpCodec.h"

namespace
{
using ROVozevar::makeReferenced;
using ROVozevar::MTReferencedPtr;

// Fills the key material with consecutive bytes from start, wrapping past 255, so material(0)
// begins 00 01 02.
RtpCodec::KeyMaterial material(std::uint8_t start)
{
   RtpCodec::KeyMaterial k{};
   for (std::size_t i = 0; i < k.size(); ++i)
      k[i] = static_cast<std::uint8_t>(start + i);
   return k;
}

std::string fromHex(const std::string& hex)
{
   std::string out;
   // Reads two hex digits at a time and drops a trailing odd digit.
   for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
   return out;
}

std::string toHex(const std::string& s)
{
   static const char d[] = "0123456789abcdef";
   std::string out;
   for (unsigned char c : s)
   {
      out += d[c >> 4];
      out += d[c & 15];
   }
   return out;
}

// "RTP0" and 20 bytes a0..b3: two counter blocks.
std::string plainBatch()
{
   std::string f = "RTP0";
   for (int i = 0; i < 20; ++i)
      f += static_cast<char>(0xa0 + i);
   return f;
}

// The marker plus n copies of one letter picked by n modulo 26, so frames of different lengths
// also differ in content: batch(1) ends in one 'b', batch(26) in 26 'a's.
std::string batch(int n)
{
   return "RTP0" + std::string(static_cast<std::size_t>(n), static_cast<char>('a' + n % 26));
}

// K[i] = i. Role 1 sends with part A (key 00.., salt 10.., offset 0x1a191817),
// role 0 with part B; sequence 1.
const char* kRole1Vector = "53525450016975a11d9d548d0917d42083f7382ca012c9ae01000000000000007580ac00";
const char* kRole0Vector = "535254509c32b35597ae4097ba27f7e496754f6a826515bd0100000000000000fe73627e";

TEST(RtpCodec, KnownAnswerBothWays)
{
   // Both ends use the same key material and differ only in role, so each decrypts what the other
   // encrypts. Encrypt and Decrypt return the payload size, 20 for these frames, and work in
   // place.
   auto controller = makeReferenced<RtpCodec>(material(0), std::uint8_t{1});
   auto pbx = makeReferenced<RtpCodec>(material(0), std::uint8_t{0});

   std::string f = plainBatch();
   EXPECT_EQ(controller->Encrypt(f), 20);
   EXPECT_EQ(toHex(f), kRole1Vector);
   std::int32_t late = 0;
   EXPECT_EQ(pbx->Decrypt(f, &late), 20);
   EXPECT_EQ(f, plainBatch());

   std::string g = plainBatch();
   EXPECT_EQ(pbx->Encrypt(g), 20);
   EXPECT_EQ(toHex(g), kRole0Vector);
   std::string received = fromHex(kRole0Vector);
   EXPECT_EQ(controller->Decrypt(received, &late), 20);
   EXPECT_EQ(received, plainBatch());
   // late stays 0 for a frame in sequence, and decoded counts the frames the controller has
   // decrypted, here one.
   EXPECT_EQ(late, 0);
   EXPECT_EQ(controller->decoded(), 1u);
}

TEST(RtpCodec, AgreesWithIndependentPeerImplementation)
{
   auto controller = makeReferenced<RtpCodec>(material(7), std::uint8_t{1});
   pbxtest::PeerCipher peer(material(7));
   // The sizes sit just below, at and just above 16, plus one large frame. The peer reports the
   // sequence number it opened, and it seals its reply under that same number.
   for (int n : {1, 15, 16, 17, 1000})
   {
      std::string f = batch(n);
      ASSERT_EQ(controller->Encrypt(f), n);
      std::uint64_t seq = 0;
      auto opened = peer.open(f, &seq);
      ASSERT_TRUE(opened) << n;
      EXPECT_EQ(*opened, batch(n));
      std::string back = peer.seal(batch(n), seq);
      EXPECT_EQ(controller->Decrypt(back, nullptr), n);
      EXPECT_EQ(back, batch(n));
   }
}

TEST(RtpCodec, SizeEdgeAndDigestMismatch)
{
   auto controller = makeReferenced<RtpCodec>(material(0), std::uint8_t{1});
   pbxtest::PeerCipher peer(material(0));

   // 16 bytes: a tag and a trailer, no ciphertext: refused.
   std::string empty = peer.seal("RTP0", 1);
   ASSERT_EQ(empty.size(), 16u);
   EXPECT_EQ(controller->Decrypt(empty, nullptr), 0);

   // 17 bytes: one byte of ciphertext is processed.
   std::string one = peer.seal("RTP0x", 2);
   ASSERT_EQ(one.size(), 17u);
   EXPECT_EQ(controller->Decrypt(one, nullptr), 1);
   EXPECT_EQ(one, "RTP0x");

   // A corrupted MAC or ciphertext is refused and the frame left untouched.
   for (std::size_t at : {std::size_t{4}, std::size_t{23}})
   {
      std::string bad = peer.seal(batch(10), 3);
      bad[at] ^= 1;
      const std::string before = bad;
      EXPECT_EQ(controller->Decrypt(bad, nullptr), 0);
      EXPECT_EQ(bad, before);
   }
   // Only sequence 2 was accepted, so the highest received is 2 and decoded is 1. The empty frame
   // and the corrupted frames change neither count.
   EXPECT_EQ(controller->highestReceived(), 2u);
   EXPECT_EQ(controller->decoded(), 1u);
}

TEST(RtpCodec, LateFramesAndOutOfOrder)
{
   auto controller = makeReferenced<RtpCodec>(material(0), std::uint8_t{1});
   pbxtest::PeerCipher peer(material(0));
   struct Case
   {
      std::uint64_t seq;
      bool accepted;
      std::int32_t late;
   };
   // Highest at 100: 68 is 32 behind (too late), 69 is accepted, 100 again too.
   const Case cases[] = {{100, true, 0}, {68, false, 1}, {69, true, 0}, {100, true, 0}, {101, true, 0}};
   for (const Case& c : cases)
   {
      std::string f = peer.seal(batch(5), c.seq);
      std::int32_t late = 0;
      EXPECT_EQ(controller->Decrypt(f, &late) != 0, c.accepted) << c.seq;
      EXPECT_EQ(late, c.late) << c.seq;
   }
   // One of the five frames was discarded, yet every frame counts as decoded.
   EXPECT_EQ(controller->discarded(), 1u);
   EXPECT_EQ(controller->decoded(), 5u);   // the late one was decrypted before it was judged
   EXPECT_EQ(controller->highestReceived(), 101u);
}

TEST(RtpCodec, SendWindowAndRetiredCodec)
{
   auto controller = makeReferenced<RtpCodec>(material(0), std::uint8_t{1});
   // A send limit of 3 lets sequences 1 and 2 through and refuses 3, leaving that frame
   // unencrypted.
   controller->cutWindows(3, 1000, nullptr);
   std::string f = batch(4);
   EXPECT_NE(controller->Encrypt(f), 0);   // 1
   f = batch(4);
   EXPECT_NE(controller->Encrypt(f), 0);   // 2
   f = batch(4);
   EXPECT_EQ(controller->Encrypt(f), 0);   // 3 is past the window
   EXPECT_EQ(f, batch(4));

   // After reset the codec refuses frames in both directions, even a properly sealed sequence 1.
   controller->reset();
   pbxtest::PeerCipher peer(material(0));
   std::string in = peer.seal(batch(4), 1);
   EXPECT_EQ(controller->Decrypt(in, nullptr), 0);
   f = batch(4);
   EXPECT_EQ(controller->Encrypt(f), 0);
}

// A salt change at the codec level: the old codec hands every sequence
// number from the switches on to the new one, which keeps the old keys and
// offsets and uses its own salts and MAC key.
TEST(RtpCodec, SaltHandOverBothDirections)
{
   auto current = makeReferenced<RtpCodec>(material(0), std::uint8_t{1});
   auto fresh = makeReferenced<RtpCodec>(material(100), std::uint8_t{1});
   pbxtest::PeerCipher oldPeer(material(0));
   pbxtest::PeerCipher newPeer = oldPeer.withNewSalts(material(100));

   for (int i = 1; i < 990; ++i)   // next send sequence 990
   {
      std::string f = batch(3);
      ASSERT_NE(current->Encrypt(f), 0);
   }
   // fresh takes over from current at send sequence 1000 and receive sequence 500, and current is
   // cut at the same two points with fresh as its successor.
   fresh->takeOver(*current, nullptr, 1000, 500);
   current->cutWindows(1000, 500, fresh.get());

   for (std::uint64_t seq = 990; seq < 1010; ++seq)
   {
      std::string f = batch(8);
      ASSERT_NE(current->Encrypt(f), 0);
      // Sequences 990 to 999 must open only under the old salts and 1000 to 1009 only under the
      // new ones, each carrying its own number.
      const pbxtest::PeerCipher& expected = seq < 1000 ? oldPeer : newPeer;
      const pbxtest::PeerCipher& other = seq < 1000 ? newPeer : oldPeer;
      std::uint64_t got = 0;
      EXPECT_TRUE(expected.open(f, &got)) << seq;
      EXPECT_EQ(got, seq);
      EXPECT_FALSE(other.open(f)) << seq;
   }
   // current passed sequences 1000 to 1009 on to fresh, so the next send of fresh is 1010.
   EXPECT_EQ(fresh->nextSendSeq(), 1010u);

   // Receiving: below 500 the old salts, from 500 on the new ones.
   std::string early = oldPeer.seal(batch(6), 499);
   EXPECT_NE(current->Decrypt(early, nullptr), 0);
   // Sequence 500 sealed with the old salts is refused. The same number sealed with the new salts
   // is accepted and decrypted in place, and fresh records it as its last accepted receive.
   std::string wrongSalt = oldPeer.seal(batch(6), 500);
   EXPECT_EQ(current->Decrypt(wrongSalt, nullptr), 0);
   std::string later = newPeer.seal(batch(6), 500);
   EXPECT_NE(current->Decrypt(later, nullptr), 0);
   EXPECT_EQ(later, batch(6));
   EXPECT_EQ(fresh->lastAcceptedReceiveSeq(), 500u);
}

TEST(RtpCodec, SecondSaltChangeContinuesFromPendingProgress)
{
   auto current = makeReferenced<RtpCodec>(material(0), std::uint8_t{1});
   auto first = makeReferenced<RtpCodec>(material(50), std::uint8_t{1});
   first->takeOver(*current, nullptr, 5, 5);
   current->cutWindows(5, 5, first.get());
   for (int i = 0; i < 10; ++i)   // 1..10: the first codec carries 5..10
   {
      std::string f = batch(3);
      ASSERT_NE(current->Encrypt(f), 0);
   }
   auto second = makeReferenced<RtpCodec>(material(150), std::uint8_t{1});
   // The second takeover also gets first, whose sends reached 10, so second continues at 11
   // instead of starting over.
   second->takeOver(*current, first.get(), 20, 20);
   current->cutWindows(20, 20, second.get());
   // Sequence numbers never repeat toward the peer.
   EXPECT_EQ(second->nextSendSeq(), 11u);
}

TEST(RtpCodec, KeysFromTlsSessionMatchPeerExport)
{
   pbxtest::MemoryTlsPair tls;
   ASSERT_TRUE(tls.ok());
   // The codec derives its keys from the client end of an in-memory TLS session, and the peer
   // derives its keys from the server end.
   auto controller = makeReferenced<RtpCodec>(tls.client(), std::uint8_t{1}, nullptr);
   ASSERT_FALSE(controller.isNullOrInvalid());
   auto peer = pbxtest::PeerCipher::fromSession(tls.server());
   ASSERT_TRUE(peer);
   std::string f = batch(40);
   ASSERT_NE(controller->Encrypt(f), 0);
   std::uint64_t seq = 0;
   ASSERT_TRUE(peer->open(f, &seq));
   EXPECT_EQ(seq, 1u);   // the first batch of a session is sequence 1

   // A context changes the keys.
   const std::uint8_t context[4] = {1, 2, 3, 4};
   // The same session with a 4-byte context gives different keys. A peer without the context
   // cannot open the frame, while a peer given the same context can.
   auto salted = makeReferenced<RtpCodec>(tls.client(), std::uint8_t{1}, context);
   f = batch(40);
   ASSERT_NE(salted->Encrypt(f), 0);
   EXPECT_FALSE(peer->open(f));
   EXPECT_TRUE(pbxtest::PeerCipher::fromSession(tls.server(), context)->open(f));
}

TEST(RtpCodec, FailedExportLeavesAnInvalidCodecThatRefusesFrames)
{
   pbxtest::MemoryTlsPair tls;
   ASSERT_TRUE(tls.ok());
   // A bare SSL object that never completed a handshake makes the export fail, so the codec is
   // created but reports itself invalid.
   SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
   SSL* notConnected = SSL_new(bare);
   auto codec = makeReferenced<RtpCodec>(notConnected, std::uint8_t{1}, nullptr);
   EXPECT_TRUE(codec.isNullOrInvalid());
   std::string f = batch(10);
   EXPECT_EQ(codec->Encrypt(f), 0);
   EXPECT_EQ(f, batch(10));
   std::string in = pbxtest::PeerCipher(RtpCodec::KeyMaterial{}).seal(batch(10), 1);
   EXPECT_EQ(codec->Decrypt(in, nullptr), 0);
   // The codec is released before the SSL object and context it was built from are freed.
   codec.reset();
   SSL_free(notConnected);
   SSL_CTX_free(bare);
}

// A counted object that increments *deaths in its destructor and reports validity from a flag the
// test can clear.
struct Counted : public virtual ROVozevar::MTReferencedTypeBase
{
   explicit Counted(int* deaths) : deaths_(deaths) {}
   ~Counted() override { ++*deaths_; }
   bool IsValidImpl() const override { return valid; }
   int* deaths_;
   bool valid = true;
};

TEST(ReferencedPtr, ReleasesOnLastReferenceOnly)
{
   int deaths = 0;
   {
      auto a = makeReferenced<Counted>(&deaths);
      MTReferencedPtr<Counted> b = a;
      // b is reset to the object it already holds, and after a lets go, deaths is still 0.
      b.reset(a.get());   // the same object again changes nothing
      a.reset();
      EXPECT_EQ(deaths, 0);
      EXPECT_FALSE(b.isNullOrInvalid());
      // isNullOrInvalid consults the object's IsValidImpl, so clearing valid makes a non-null
      // pointer count as invalid.
      b->valid = false;
      EXPECT_TRUE(b.isNullOrInvalid());
   }
   EXPECT_EQ(deaths, 1);
   EXPECT_TRUE(MTReferencedPtr<Counted>().isNullOrInvalid());
}

TEST(ReferencedPtr, ProgramExportsTheCountedBase)
{
   // nm lists the program's defined dynamic symbols. If it fails or prints nothing, the test is
   // skipped.
   std::FILE* nm = ::popen("nm -D --defined-only '" VIDARO_EXE "' 2>/dev/null", "r");
   ASSERT_NE(nm, nullptr);
   std::string symbols;
   char line[512];
   while (std::fgets(line, sizeof line, nm))
      symbols += line;
   if (::pclose(nm) != 0 || symbols.empty())
      GTEST_SKIP() << "nm cannot read the program's dynamic symbols";
   const char* expected[] = {
      "_ZN9ROVozevar20MTReferencedTypeBaseC2Ev",
      "_ZN9ROVozevar20MTReferencedTypeBaseD2Ev",
      "_ZTVN9ROVozevar20MTReferencedTypeBaseE",
      "_ZN9ROVozevar20MTReferencedTypeBase6AddRefEv",
      "_ZN9ROVozevar20MTReferencedTypeBase7ReleaseEv",
      "_ZNK9ROVozevar20MTReferencedTypeBase7IsValidEv",
      "_ZN9ROVozevar20MTReferencedTypeBase7IsValidEv",
      "_ZN9ROVozevar20MTReferencedTypeBase10RefCounterC2Ev",
   };
   for (const char* name : expected)
      EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

TEST(FrameStatsRing, RotatesOneBucketPerMinuteOverTen)
{
   FrameStatsRing ring;
   const std::int64_t t0 = 1'000'000;
   // Both adds fall in the same minute and sum into bucket 0: decoded 5 + 2 = 7, late 1.
   ring.add(5, 1, t0);   // the first call records the time into bucket 0
   ring.add(2, 0, t0 + 59);
   EXPECT_EQ(ring.sums().decoded, 7u);
   EXPECT_EQ(ring.sums().late, 1u);
   // Nine more minutes: ten buckets, all still counted.
   for (int m = 1; m <= 9; ++m)
      ring.add(1, 0, t0 + 60 * m);
   EXPECT_EQ(ring.sums().decoded, 16u);
   // The eleventh bucket overwrites the first.
   ring.add(0, 0, t0 + 600);
   // The add at t0 + 600 replaces bucket 0, so its 7 drops out for 0: 16 − 7 = 9, and its late
   // count of 1 goes with it.
   EXPECT_EQ(ring.sums().decoded, 9u);
   EXPECT_EQ(ring.sums().late, 0u);
   // A long pause still advances one bucket only.
   ring.add(4, 0, t0 + 100000);
   // The pause overwrites only the next bucket, which held 1 from minute 1: 9 − 1 + 4 = 12.
   EXPECT_EQ(ring.sums().decoded, 12u);
}
}
