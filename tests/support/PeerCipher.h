#pragma once
// The PBX's side of the media cipher (role 0), written on its own from the
// wire format so that tests of the tunnel's cipher compare two independent
// implementations:
//   K (86 bytes from the TLS exporter, label "YhnOyyrfbVvzugsfp" + NUL):
//     A = key K[0..15], salt K[16..22], offset LE32 K[23..26]
//     B = key K[27..42], salt K[43..49], offset LE32 K[50..53]
//     MAC key K[54..85]
//   The PBX sends with B and receives with A.
//   "SRTP" = "SRTP" | AES-128-CTR(data after the tag) | LE64 seq | HMAC-SHA256(ciphertext)[0..3]
//   counter block = 01 | LE64(seq + offset) | salt, incremented big-endian per 16 bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct ssl_st;

namespace pbxtest
{
class PeerCipher
{
 public:
   using Material = std::array<std::uint8_t, 86>;

   explicit PeerCipher(const Material& k);
   // Exports K from the PBX's end of the session; nothing when that fails.
   static std::optional<PeerCipher> fromSession(ssl_st* ssl, const std::uint8_t* context = nullptr);
   static std::optional<Material> exportMaterial(ssl_st* ssl, const std::uint8_t* context);

   // After a "SALT": the keys and offsets stay, the salts and the MAC key
   // come from the new export.
   PeerCipher withNewSalts(const Material& fresh) const;

   // "RTP0..." -> "SRTP..." under sequence number seq (PBX -> tunnel).
   std::string seal(const std::string& rtp0, std::uint64_t seq) const;
   // "SRTP..." (tunnel -> PBX) -> "RTP0..."; nothing when it is too short
   // or its MAC does not match. `seq` receives its sequence number.
   std::optional<std::string> open(const std::string& srtp, std::uint64_t* seq = nullptr) const;

 private:
   struct Half
   {
      std::array<std::uint8_t, 16> key;
      std::array<std::uint8_t, 7> salt;
      std::uint32_t offset;
   };
   static Half half(const Material& k, std::size_t at);
   static void ctr(const Half& h, std::uint64_t seq, std::string& data, std::size_t from,
                   std::size_t length);
   std::array<std::uint8_t, 4> mac(const std::string& data, std::size_t from,
                                   std::size_t length) const;

   Half send_;      // B
   Half receive_;   // A
   std::array<std::uint8_t, 32> macKey_;
};
}
