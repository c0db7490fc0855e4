#pragma once
// The media cipher of one TLS session: turns an "RTP0" batch into an "SRTP"
// message in place and back. AES-128 in counter mode over the bytes after the
// tag, an 8-byte sequence number and the first 4 bytes of an HMAC-SHA-256 of
// the ciphertext appended. Keys come from the TLS keying-material exporter.
//
// "SRTP" layout: tag, ciphertext (n >= 1), u64 LE sequence, 4 bytes of MAC.
// Counter block: 0x01, u64 LE (sequence + direction offset), 7-byte salt.
//
// A codec is not internally locked: every call on it runs under the tunnel
// link's mutex (encrypt on the media threads, decrypt and salt changes on the
// main thread). Its reference count is atomic, so it may be released anywhere.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/ROVozevar.h"

struct ssl_st;
struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

class RtpCodec : public virtual ROVozevar::MTReferencedTypeBase
{
 public:
   static constexpr std::size_t kKeyMaterialSize = 86;
   // Exported with its terminating zero byte: 18 bytes.
   static constexpr char kExporterLabel[] = "YhnOyyrfbVvzugsfp";
   static constexpr std::size_t kExporterLabelLength = sizeof kExporterLabel;
   static constexpr std::size_t kContextSize = 4;
   static constexpr std::size_t kTrailerSize = 12;   // sequence + truncated MAC
   static constexpr std::size_t kMacSize = 4;
   static constexpr std::uint64_t kLateDistance = 32;

   using KeyMaterial = std::array<std::uint8_t, kKeyMaterialSize>;

   // Exports the key material from `session`; `context` is null or 4 bytes.
   // Role 1 sends with part A and receives with part B; role 0 the reverse.
   // When the export fails the codec is invalid: it logs why and refuses
   // every frame.
   RtpCodec(ssl_st* session, std::uint8_t role, const std::uint8_t* context);
   // From key material already at hand (tests, known-answer vectors).
   RtpCodec(const KeyMaterial& material, std::uint8_t role);

   // "RTP0" -> "SRTP" in place; the ciphertext length, 0 on failure.
   std::int32_t Encrypt(std::string& frame);
   // "SRTP" -> "RTP0" in place; the plaintext length, 0 on failure. `late`
   // (may be null) is set to 1 when the frame was dropped as too late.
   std::int32_t Decrypt(std::string& frame, std::int32_t* late);
   // Retires the codec: empty windows, no next codec, contexts freed.
   void reset();
   void Digest(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
               std::size_t outLength) const;

   // Salt change: this codec (the current one) stops at the switches and
   // hands later sequence numbers to `next`.
   void cutWindows(std::uint64_t sendSwitch, std::uint64_t receiveSwitch, RtpCodec* next);
   // This (new) codec continues `current`'s keys, offsets and progress from
   // the switches on; its own salts and MAC key stay. `pending` is a codec
   // from an earlier, unfinished salt change whose progress counts too.
   void takeOver(const RtpCodec& current, const RtpCodec* pending, std::uint64_t sendSwitch,
                 std::uint64_t receiveSwitch);

   ssl_st* session() const { return session_; }
   std::uint8_t role() const { return role_; }
   RtpCodec* next() const { return next_.get(); }
   std::uint64_t nextSendSeq() const { return nextSend_; }
   std::uint64_t firstSendSeq() const { return firstSend_; }
   std::uint64_t lastSendSeq() const { return lastSend_; }
   std::uint64_t lastAcceptedReceiveSeq() const { return lastAcceptedReceive_; }
   std::uint64_t firstReceiveSeq() const { return firstReceive_; }
   std::uint64_t lastReceiveSeq() const { return lastReceive_; }
   std::uint64_t highestReceived() const { return highestReceived_; }
   std::uint32_t discarded() const { return discarded_; }
   std::uint64_t decoded() const { return decoded_; }

 protected:
   ~RtpCodec() override;
   bool IsValidImpl() const override { return keysReady_; }

 private:
   struct Direction
   {
      std::array<std::uint8_t, 16> key{};
      std::array<std::uint8_t, 7> salt{};
      std::uint32_t offset = 0;
   };

   void applyMaterial(const std::uint8_t* material);
   bool makeContexts();
   void freeContexts();
   bool checkReplay(std::uint64_t seq, std::int32_t* late);

   ssl_st* session_ = nullptr;
   std::uint8_t role_ = 1;
   evp_cipher_ctx_st* encryptCtx_ = nullptr;
   evp_cipher_ctx_st* decryptCtx_ = nullptr;
   // HMAC-SHA-256 keyed once; each digest restarts it instead of looking
   // the algorithm up again for every frame.
   evp_mac_ctx_st* macCtx_ = nullptr;
   std::array<std::uint8_t, 32> macKey_{};
   Direction send_;
   std::uint64_t nextSend_ = 1;
   std::uint64_t firstSend_ = 1;
   std::uint64_t lastSend_ = ~std::uint64_t{0};
   Direction receive_;
   std::uint64_t lastAcceptedReceive_ = 0;
   std::uint64_t firstReceive_ = 1;
   std::uint64_t lastReceive_ = ~std::uint64_t{0};
   ROVozevar::MTReferencedPtr<RtpCodec> next_;
   std::uint64_t highestReceived_ = 0;
   std::uint32_t discarded_ = 0;
   std::uint64_t decoded_ = 0;
   bool keysReady_ = false;
};

// Received-frame statistics over the last ten buckets of at least a minute.
class FrameStatsRing
{
 public:
   static constexpr std::size_t kBuckets = 10;
   static constexpr std::int64_t kBucketSeconds = 60;

   struct Counts
   {
      std::uint32_t decoded = 0;
      std::uint32_t late = 0;
   };

   // `now` is wall-clock seconds. One bucket advances per call however long
   // the pause; the first call only records the time.
   void add(std::uint32_t decoded, std::uint32_t late, std::int64_t now);
   Counts sums() const;

 private:
   std::vector<Counts> buckets_ = std::vector<Counts>(kBuckets);
   std::uint64_t index_ = 0;
   std::int64_t lastRotation_ = 0;
};
