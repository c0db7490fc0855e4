/*
 * Implements the media cipher. A constructor exports 86 bytes of key material from the TLS
 * session, and applyMaterial splits them into keys, salts, offsets and an HMAC key before
 * makeContexts builds the OpenSSL contexts once. Encrypt and Decrypt work in place on a frame
 * string. Each first checks the sequence number against this codec's window and hands numbers
 * outside it to next_. For a salt change, takeOver seeds a new codec with the current progress and
 * cutWindows then links it, so both codecs advance the same counters until the caller retires the
 * old one with reset. FrameStatsRing keeps per-minute counts of decoded and late frames.
 */
#include "tunnel/RtpCodec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "runtime/Log.h"
#include "runtime/LogRepeat.h"

namespace
{
// Little-endian: byte 0 is the least significant and is shifted in last. Example: bytes 05 01
// followed by six zeros give 0x105 = 261.
std::uint64_t readLe64(const unsigned char* p)
{
   std::uint64_t v = 0;
   for (int i = 7; i >= 0; --i)
      v = (v << 8) | p[i];
   return v;
}

// Inverse of readLe64: 261 is written as 05 01 followed by six zero bytes.
void writeLe64(std::uint64_t v, unsigned char* p)
{
   for (int i = 0; i < 8; ++i)
      p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t readLe32(const std::uint8_t* p)
{
   return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
          std::uint32_t(p[3]) << 24;
}

// Drains the whole OpenSSL error queue into one line joined by "; ", which leaves the queue empty
// for the next operation. With nothing queued it returns a fixed text instead of an empty string.
std::string openSslErrors()
{
   std::string text;
   char buf[256];
   while (unsigned long e = ERR_get_error())
   {
      ERR_error_string_n(e, buf, sizeof buf);
      if (!text.empty())
         text += "; ";
      text += buf;
   }
   return text.empty() ? "no library error" : text;
}

// Writable view of a string's bytes for the in-place OpenSSL calls. It is valid only until the
// string is resized.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
}

// The use_context argument is 1 in every call, so a null context is exported as an empty context
// of length 0. A null session leaves ok at 0 and takes the failure path.
RtpCodec::RtpCodec(ssl_st* session, std::uint8_t role, const std::uint8_t* context)
   : session_(session), role_(role)
{
   KeyMaterial material{};
   ERR_clear_error();
   int ok = session ? SSL_export_keying_material(
                         session, material.data(), material.size(), kExporterLabel,
                         kExporterLabelLength, context, context ? kContextSize : 0, 1)
                    : 0;
   if (ok != 1)
   {
      // Keys that were never derived must never protect media: the codec
      // stays invalid and refuses every frame.
      SBC_LOG(3) << "Failed to export keying material for the media cipher: " << openSslErrors();
      return;
   }
   applyMaterial(material.data());
   // The stack copy is wiped once its parts sit in the members.
   OPENSSL_cleanse(material.data(), material.size());
}

// The caller's material is neither copied whole nor wiped here.
RtpCodec::RtpCodec(const KeyMaterial& material, std::uint8_t role) : role_(role)
{
   applyMaterial(material.data());
}

// reset frees the contexts and drops next_ before the key arrays are overwritten.
RtpCodec::~RtpCodec()
{
   reset();
   OPENSSL_cleanse(macKey_.data(), macKey_.size());
   OPENSSL_cleanse(send_.key.data(), send_.key.size());
   OPENSSL_cleanse(receive_.key.data(), receive_.key.size());
}

// Splits the 86 bytes. Part A is key 0-15, salt 16-22 and offset 23-26 (LE). Part B is key 27-42,
// salt 43-49 and offset 50-53. The MAC key is bytes 54-85. Role 1 sends with A and receives with
// B; any other role does the reverse.
void RtpCodec::applyMaterial(const std::uint8_t* k)
{
   Direction a;
   std::memcpy(a.key.data(), k, 16);
   std::memcpy(a.salt.data(), k + 16, 7);
   a.offset = readLe32(k + 23);
   Direction b;
   std::memcpy(b.key.data(), k + 27, 16);
   std::memcpy(b.salt.data(), k + 43, 7);
   b.offset = readLe32(k + 50);
   std::memcpy(macKey_.data(), k + 54, 32);
   send_ = role_ == 1 ? a : b;
   receive_ = role_ == 1 ? b : a;
   // keysReady_ is false when any context fails, and IsValidImpl then reports the codec unusable.
   keysReady_ = makeContexts();
}

// The old contexts are freed first, so a second call from takeOver replaces them without leaking.
// The cipher contexts get only the key here; the IV is the counter block set for each frame.
bool RtpCodec::makeContexts()
{
   freeContexts();
   encryptCtx_ = EVP_CIPHER_CTX_new();
   decryptCtx_ = EVP_CIPHER_CTX_new();
   if (EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr))
   {
      macCtx_ = EVP_MAC_CTX_new(mac);
      EVP_MAC_free(mac);
   }
   // A writable char array is needed for OSSL_PARAM_construct_utf8_string; the length of 0 lets
   // the library measure the name.
   char digestName[] = "SHA256";
   const OSSL_PARAM macParams[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
   };
   if (!encryptCtx_ || !decryptCtx_ || !macCtx_ ||
       EVP_MAC_init(macCtx_, macKey_.data(), macKey_.size(), macParams) != 1 ||
       EVP_EncryptInit_ex(encryptCtx_, EVP_aes_128_ctr(), nullptr, send_.key.data(), nullptr) != 1 ||
       EVP_DecryptInit_ex(decryptCtx_, EVP_aes_128_ctr(), nullptr, receive_.key.data(), nullptr) != 1)
   {
      SBC_LOG(3) << "Failed to create the media cipher contexts: " << openSslErrors();
      freeContexts();
      return false;
   }
   return true;
}

// The free functions accept null, so this also runs on partly built contexts. The pointers are
// nulled so that Encrypt and Decrypt see no context afterwards.
void RtpCodec::freeContexts()
{
   EVP_CIPHER_CTX_free(encryptCtx_);
   EVP_CIPHER_CTX_free(decryptCtx_);
   EVP_MAC_CTX_free(macCtx_);
   encryptCtx_ = decryptCtx_ = nullptr;
   macCtx_ = nullptr;
}

// Windows of 0 to 0 admit no sequence number from 1 up. With next_ dropped and the contexts freed,
// every later Encrypt or Decrypt returns 0.
void RtpCodec::reset()
{
   firstSend_ = lastSend_ = 0;
   firstReceive_ = lastReceive_ = 0;
   next_.reset();
   freeContexts();
}

// With a keyed context, EVP_MAC_init with a null key restarts the HMAC under the key set in
// makeContexts. The 32-byte result is cut to outLength. On failure, or when outLength is larger,
// the missing bytes are zeros, so out is always fully written.
void RtpCodec::Digest(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                      std::size_t outLength) const
{
   unsigned char full[EVP_MAX_MD_SIZE];
   std::size_t fullLength = 0;
   // Without contexts (a retired codec) the digest is made from scratch.
   bool ok = macCtx_ ? EVP_MAC_init(macCtx_, nullptr, 0, nullptr) == 1 &&
                          EVP_MAC_update(macCtx_, data, length) == 1 &&
                          EVP_MAC_final(macCtx_, full, &fullLength, sizeof full) == 1
                     : EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, macKey_.data(),
                                 macKey_.size(), data, length, full, sizeof full,
                                 &fullLength) != nullptr;
   if (!ok)
      fullLength = 0;
   std::size_t n = std::min(outLength, fullLength);
   std::memcpy(out, full, n);
   std::memset(out + n, 0, outLength - n);
}

namespace
{
// Builds the 16-byte block: 0x01, then the little-endian sum of sequence and direction offset,
// then the 7-byte salt. Example: seq 5 with offset 0x10 gives 01, then 15 and seven zero bytes,
// then the salt. The sum wraps modulo 2^64.
void counterBlock(std::uint64_t seq, std::uint32_t offset, const std::array<std::uint8_t, 7>& salt,
                  unsigned char* block)
{
   block[0] = 0x01;
   writeLe64(seq + offset, block + 1);
   std::memcpy(block + 9, salt.data(), salt.size());
}
}

// Example: a 100-byte RTP0 frame has 96 payload bytes. They are encrypted in place, the tag
// becomes "SRTP" and the 12-byte trailer is appended, giving a 112-byte frame and a return of 96.
std::int32_t RtpCodec::Encrypt(std::string& frame)
{
   if (!encryptCtx_)
   {
      SBC_LOG_REPEAT(4, zuvt::log::repeatKey(this)) << "Encoder context is null";
      return 0;
   }
   // A frame holding only the tag has no payload, and the SRTP layout needs at least one
   // ciphertext byte.
   if (frame.size() <= 4)
   {
      SBC_LOG_REPEAT(4, zuvt::log::repeatKey(this))
         << "Refusing to encode a frame of " << frame.size() << " bytes";
      return 0;
   }
   const std::uint64_t seq = nextSend_;
   // A number outside [firstSend_, lastSend_] belongs to the codec linked by cutWindows, which
   // continues from the same counter.
   if (seq < firstSend_ || seq > lastSend_)
   {
      if (next_)
      {
         SBC_LOG(7) << "Local seq " << seq << " is not valid, checking next cipher";
         return next_->Encrypt(frame);
      }
      SBC_LOG(7) << "Local seq " << seq << " is not valid: " << firstSend_ << "-" << lastSend_;
      return 0;
   }
   // The number is consumed before encryption, so a failed frame does not make the next frame
   // reuse it. next_ is kept in step so that it continues after a switch.
   nextSend_ = seq + 1;
   if (next_)
      next_->nextSend_ = seq + 1;

   const std::size_t plainSize = frame.size() - 4;
   unsigned char block[16];
   counterBlock(seq, send_.offset, send_.salt, block);
   int n = 0;
   unsigned char tail[EVP_MAX_BLOCK_LENGTH];
   int tailLength = 0;
   // Passing only the IV reuses the key set in makeContexts and restarts the counter at this
   // frame's block. Counter mode gives out as many bytes as it takes in, so the tail is normally
   // empty.
   if (EVP_EncryptInit_ex(encryptCtx_, nullptr, nullptr, nullptr, block) != 1 ||
       EVP_EncryptUpdate(encryptCtx_, bytes(frame) + 4, &n, bytes(frame) + 4,
                         static_cast<int>(plainSize)) != 1 ||
       EVP_EncryptFinal_ex(encryptCtx_, tail, &tailLength) != 1)
   {
      SBC_LOG_REPEAT(4, zuvt::log::repeatKey(this))
         << "Failed to encode RTP0 frame of size " << plainSize << ", SEQ " << seq;
      return 0;
   }
   frame.append(reinterpret_cast<const char*>(tail), static_cast<std::size_t>(tailLength));
   const std::size_t cipherSize = static_cast<std::size_t>(n + tailLength);

   std::memcpy(frame.data(), "SRTP", 4);
   unsigned char trailer[kTrailerSize];
   writeLe64(seq, trailer);
   // The MAC covers the ciphertext only, not the tag or the sequence number.
   Digest(bytes(frame) + 4, cipherSize, trailer + 8, kMacSize);
   frame.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
   SBC_LOG(7) << "Encoded RTP0 frame of size " << plainSize << " to SRTP, SEQ " << seq;
   return static_cast<std::int32_t>(cipherSize);
}

// Trailer positions count from the end: the sequence sits at size-12 and the MAC at size-4.
// Example: a 120-byte SRTP frame has 104 ciphertext bytes from offset 4. Success leaves a 108-byte
// RTP0 frame and returns 104. Frames of 16 bytes or fewer are refused without logging.
std::int32_t RtpCodec::Decrypt(std::string& frame, std::int32_t* late)
{
   if (frame.size() <= 4 + kTrailerSize)
      return 0;
   const std::size_t size = frame.size();
   const std::uint64_t seq = readLe64(bytes(frame) + size - kTrailerSize);
   // The window is judged by the plaintext sequence number before any key is used, so a frame
   // after the switch goes straight to next_ along with the late flag.
   if (seq < firstReceive_ || seq > lastReceive_)
   {
      if (next_)
      {
         SBC_LOG(7) << "Remote seq " << seq << " is not valid, checking next cipher";
         return next_->Decrypt(frame, late);
      }
      SBC_LOG(7) << "Remote seq " << seq << " is not valid: " << firstReceive_ << "-"
                 << lastReceive_;
      return 0;
   }
   // Checked before the digest so that a codec without keys never judges a
   // frame with a MAC key it does not have.
   if (!decryptCtx_)
   {
      SBC_LOG_REPEAT(4, zuvt::log::repeatKey(this)) << "Decoder context is null";
      return 0;
   }
   const std::size_t cipherSize = size - 4 - kTrailerSize;
   unsigned char mac[kMacSize];
   Digest(bytes(frame) + 4, cipherSize, mac, sizeof mac);
   // In constant time, so that the time taken tells nothing of the MAC.
   if (CRYPTO_memcmp(mac, bytes(frame) + size - kMacSize, kMacSize) != 0)
   {
      SBC_LOG_REPEAT(4, zuvt::log::repeatKey(this)) << "Digest mismatch for frame " << seq;
      return 0;
   }

   unsigned char block[16];
   counterBlock(seq, receive_.offset, receive_.salt, block);
   int n = 0;
   unsigned char tail[EVP_MAX_BLOCK_LENGTH];
   int tailLength = 0;
   if (EVP_DecryptInit_ex(decryptCtx_, nullptr, nullptr, nullptr, block) != 1)
   {
      SBC_LOG_REPEAT(3, zuvt::log::repeatKey(this)) << "Failed to init decryption for frame " << seq;
      return 0;
   }
   if (EVP_DecryptUpdate(decryptCtx_, bytes(frame) + 4, &n, bytes(frame) + 4,
                         static_cast<int>(cipherSize)) != 1)
   {
      SBC_LOG_REPEAT(3, zuvt::log::repeatKey(this)) << "Failed to decrypt frame " << seq;
      return 0;
   }
   if (EVP_DecryptFinal_ex(decryptCtx_, tail, &tailLength) != 1)
   {
      SBC_LOG_REPEAT(3, zuvt::log::repeatKey(this)) << "Failed to decrypt final frame " << seq;
      return 0;
   }
   // The trailer is dropped and the tag rewritten before the replay check, so a frame rejected as
   // late is left decrypted but returns 0.
   frame.resize(size - kTrailerSize);
   std::memcpy(frame.data(), "RTP0", 4);
   // decoded_ counts every authenticated frame, including those that checkReplay then drops.
   ++decoded_;

   if (!checkReplay(seq, late))
      return 0;
   // The value is mirrored into next_ because check_swap reads the new codec's value to decide
   // when the switch is over.
   lastAcceptedReceive_ = seq;
   if (next_)
      next_->lastAcceptedReceive_ = seq;
   SBC_LOG(7) << "Decoded SRTP frame of size " << frame.size() - 4 << " to RTP0, SEQ " << seq;
   return static_cast<std::int32_t>(frame.size() - 4);
}

// Only the distance from the highest number seen is checked. Example with highestReceived_ at 100:
// 101 becomes the new highest; 69 (distance 31) passes as out of order; 68 (distance 32) is
// dropped as late and counted in discarded_.
bool RtpCodec::checkReplay(std::uint64_t seq, std::int32_t* late)
{
   if (seq > highestReceived_)
   {
      highestReceived_ = seq;
      return true;
   }
   if (highestReceived_ - seq >= kLateDistance)
   {
      SBC_LOG(7) << "Too late SEQ " << seq;
      if (late)
         *late = 1;
      ++discarded_;
      SBC_LOG(7) << "Discarding frame " << seq;
      return false;
   }
   SBC_LOG(7) << "Out of order SEQ " << seq;
   return true;
}

// Example: a sendSwitch of 500 limits this codec to sending numbers up to 499, and 500 onward go
// to next. Replacing next_ releases any codec linked before.
void RtpCodec::cutWindows(std::uint64_t sendSwitch, std::uint64_t receiveSwitch, RtpCodec* next)
{
   lastSend_ = sendSwitch - 1;
   lastReceive_ = receiveSwitch - 1;
   next_.reset(next);
}

// Keys and offsets come from current, while the salts from this codec's own export stay. The
// counter blocks therefore change at the switch but the AES keys do not. The windows then open at
// the switches. The contexts are rebuilt with the copied keys only if this codec's own keys were
// ready.
void RtpCodec::takeOver(const RtpCodec& current, const RtpCodec* pending,
                        std::uint64_t sendSwitch, std::uint64_t receiveSwitch)
{
   send_.offset = current.send_.offset;
   send_.key = current.send_.key;
   receive_.offset = current.receive_.offset;
   receive_.key = current.receive_.key;
   nextSend_ = current.nextSend_;
   lastAcceptedReceive_ = current.lastAcceptedReceive_;
   highestReceived_ = current.highestReceived_;
   decoded_ = current.decoded_;
   if (pending)
   {
      // Once its switch has passed, the current codec no longer advances:
      // the pending codec holds the true progress. Starting below it would
      // send sequence numbers the peer has already seen.
      nextSend_ = std::max(nextSend_, pending->nextSend_);
      lastAcceptedReceive_ = std::max(lastAcceptedReceive_, pending->lastAcceptedReceive_);
      highestReceived_ = std::max(highestReceived_, pending->highestReceived_);
      decoded_ = std::max(decoded_, pending->decoded_);
   }
   firstSend_ = sendSwitch;
   firstReceive_ = receiveSwitch;
   if (keysReady_)
      keysReady_ = makeContexts();
}

// Example: a first call at t=1000 only records the time and counts into bucket 0, and a call at
// 1059 counts there too. A call at 1060 moves to bucket 1, clears it and restarts the minute from
// 1060. After ten rotations the oldest bucket is reused.
void FrameStatsRing::add(std::uint32_t decoded, std::uint32_t late, std::int64_t now)
{
   if (now - lastRotation_ >= kBucketSeconds)
   {
      if (lastRotation_ != 0)
      {
         index_ = (index_ + 1) % kBuckets;
         buckets_[index_] = {};
      }
      lastRotation_ = now;
   }
   buckets_[index_].decoded += decoded;
   buckets_[index_].late += late;
}

// Sums all ten buckets, including the one still filling. The 32-bit totals wrap on overflow.
FrameStatsRing::Counts FrameStatsRing::sums() const
{
   Counts total;
   for (const auto& b : buckets_)
   {
      total.decoded += b.decoded;
      total.late += b.late;
   }
   return total;
}
