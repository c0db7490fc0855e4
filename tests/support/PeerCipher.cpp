/*
 * Implements the PBX side of the media cipher for tests. It splits 86 bytes of TLS-exported
 * material into two directional halves (key, salt, counter offset) and a shared MAC key. seal
 * turns outgoing "RTP0" packets into "SRTP" ones and open reverses that for incoming packets. Both
 * encrypt with hand-built AES-128 counter mode through ctr and authenticate the ciphertext with a
 * 4-byte truncated HMAC-SHA256 through mac. withNewSalts builds a cipher from a fresh export but
 * carries the old keys and offsets over.
 */
#include "support/PeerCipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <cstring>

namespace pbxtest
{
// send_ takes the half at byte 27 (B) and receive_ the half at byte 0 (A); bytes 54..85 are the
// MAC key shared by both directions.
PeerCipher::PeerCipher(const Material& k) : send_(half(k, 27)), receive_(half(k, 0))
{
   std::memcpy(macKey_.data(), k.data() + 54, 32);
}

PeerCipher::Half PeerCipher::half(const Material& k, std::size_t at)
{
   Half h{};
   std::memcpy(h.key.data(), k.data() + at, 16);
   std::memcpy(h.salt.data(), k.data() + at + 16, 7);
   const std::uint8_t* o = k.data() + at + 23;
   // The offset is little-endian: bytes 10 20 30 40 give 0x40302010. The top byte is widened to
   // uint32 before shifting, because shifting a byte of 0x80 or more by 24 bits as an int would
   // leave int's range.
   h.offset = o[0] | o[1] << 8 | o[2] << 16 | std::uint32_t(o[3]) << 24;
   return h;
}

std::optional<PeerCipher::Material> PeerCipher::exportMaterial(ssl_st* ssl,
                                                               const std::uint8_t* context)
{
   // sizeof label counts the terminating NUL, so the NUL is part of the label passed to the
   // exporter. The final argument 1 asks for a context even when none is given (length 0); a given
   // context is always read as 4 bytes.
   static const char label[] = "YhnOyyrfbVvzugsfp";
   Material k{};
   if (SSL_export_keying_material(ssl, k.data(), k.size(), label, sizeof label, context,
                                  context ? 4 : 0, 1) != 1)
      return std::nullopt;
   return k;
}

std::optional<PeerCipher> PeerCipher::fromSession(ssl_st* ssl, const std::uint8_t* context)
{
   auto k = exportMaterial(ssl, context);
   if (!k)
      return std::nullopt;
   return PeerCipher(*k);
}

PeerCipher PeerCipher::withNewSalts(const Material& fresh) const
{
   // fresh supplies the salts and MAC key; this cipher's keys and offsets then overwrite the ones
   // just taken from fresh.
   PeerCipher out(fresh);
   out.send_.key = send_.key;
   out.send_.offset = send_.offset;
   out.receive_.key = receive_.key;
   out.receive_.offset = receive_.offset;
   return out;
}

// Counter mode by hand: encrypt each counter block with AES in ECB mode and
// XOR the result into the data.
void PeerCipher::ctr(const Half& h, std::uint64_t seq, std::string& data, std::size_t from,
                     std::size_t length)
{
   std::uint8_t block[16];
   block[0] = 1;
   // seq 5 with offset 0x10 gives v = 0x15, so the block is 01 15 00 00 00 00 00 00 00 followed by
   // the 7 salt bytes. seq + offset wraps modulo 2^64.
   std::uint64_t v = seq + h.offset;
   for (int i = 0; i < 8; ++i)
      block[1 + i] = static_cast<std::uint8_t>(v >> (8 * i));
   std::memcpy(block + 9, h.salt.data(), 7);

   EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
   EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, h.key.data(), nullptr);
   EVP_CIPHER_CTX_set_padding(ctx, 0);
   // One AES block is used per 16 bytes of data. A 20-byte span uses two blocks and XORs only the
   // first 4 bytes of the second keystream block.
   for (std::size_t done = 0; done < length; done += 16)
   {
      std::uint8_t stream[32];
      int n = 0;
      EVP_EncryptUpdate(ctx, stream, &n, block, 16);
      for (std::size_t i = 0; i < 16 && done + i < length; ++i)
         data[from + done + i] = static_cast<char>(data[from + done + i] ^ stream[i]);
      // Increments the whole 16-byte block as a big-endian number: the last salt byte rises first,
      // and a carry runs left through the salt into the counter bytes.
      for (int i = 15; i >= 0 && ++block[i] == 0; --i)
      {
      }
   }
   EVP_CIPHER_CTX_free(ctx);
}

std::array<std::uint8_t, 4> PeerCipher::mac(const std::string& data, std::size_t from,
                                            std::size_t length) const
{
   unsigned char full[32];
   unsigned int n = 0;
   HMAC(EVP_sha256(), macKey_.data(), static_cast<int>(macKey_.size()),
        reinterpret_cast<const unsigned char*>(data.data() + from), length, full, &n);
   // Only the first 4 of the 32 HMAC bytes are kept, matching the 4-byte tag that seal appends and
   // open compares.
   return {full[0], full[1], full[2], full[3]};
}

std::string PeerCipher::seal(const std::string& rtp0, std::uint64_t seq) const
{
   // The result is the 4-byte tag, the encrypted rest of rtp0, LE64 seq, then the MAC of the
   // ciphertext alone, so it is rtp0.size() + 12 bytes.
   std::string out = rtp0;
   out.replace(0, 4, "SRTP");
   ctr(send_, seq, out, 4, out.size() - 4);
   auto m = mac(out, 4, out.size() - 4);
   for (int i = 0; i < 8; ++i)
      out += static_cast<char>(seq >> (8 * i));
   out.append(reinterpret_cast<const char*>(m.data()), m.size());
   return out;
}

std::optional<std::string> PeerCipher::open(const std::string& srtp, std::uint64_t* seqOut) const
{
   // A valid packet is 4 tag bytes, n ciphertext bytes, 8 sequence bytes and 4 MAC bytes, so n =
   // size − 16. For example, 36 bytes give n = 20. A size of 16 would leave no ciphertext and is
   // rejected.
   if (srtp.size() <= 16 || srtp.compare(0, 4, "SRTP") != 0)
      return std::nullopt;
   const std::size_t n = srtp.size() - 16;
   auto m = mac(srtp, 4, n);
   // The MAC is checked before decrypting, so a packet that fails it is never decrypted and seqOut
   // is left unset.
   if (std::memcmp(m.data(), srtp.data() + srtp.size() - 4, 4) != 0)
      return std::nullopt;
   std::uint64_t seq = 0;
   // Reads the 8 bytes after the ciphertext from the last one down, rebuilding the little-endian
   // seq that seal wrote.
   for (int i = 7; i >= 0; --i)
      seq = seq << 8 | static_cast<std::uint8_t>(srtp[4 + n + i]);
   std::string out = "RTP0" + srtp.substr(4, n);
   ctr(receive_, seq, out, 4, n);
   if (seqOut)
      *seqOut = seq;
   return out;
}
}
