#pragma once
// The TLS layer of the tunnel: a TLS client inside the tunnel's own TCP
// stream, offered with "CSR0" and accepted by the PBX's "SSA0". It checks the
// PBX's certificate against the compiled-in CA and the pinned SHA-1
// fingerprint, then carries every tunnel frame, and it holds the media
// cipher keyed from the session.
//
//    NonSecure -> Prepared ("CSR0" sent) -> Handshake ("SSA0") -> Up
//                                                  \-> Broken (a fatal TLS error)
//
// Threads and locks: everything runs on the main thread under the tunnel
// link's mutex, except encrypt (media threads, also under that mutex) and
// the statistics reads (main thread, without it). `codecMutex_` guards the
// two codec references and the frame statistics against those reads; it is
// taken inside the tunnel mutex and never around anything else.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/Clock.h"
#include "runtime/PacketQueue.h"
#include "tunnel/RtpCodec.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;
struct evp_pkey_st;

namespace zuvt
{
// What the TLS layer shares with the transport that carries it: the frame
// being received, the receive queue, the traffic counters, and the two
// transport operations it calls.
struct TlsTransportLink
{
   std::string* rxPacket = nullptr;       // payload of the frame being received
   std::uint32_t* rxHave = nullptr;       // its bytes received so far
   PacketQueue* rxQueue = nullptr;
   clock::Nanos* lastRx = nullptr;
   std::uint64_t* bytesRx = nullptr;
   clock::Nanos* lastTx = nullptr;
   std::uint64_t* bytesTx = nullptr;
   std::uint32_t framesPerRead = 1024;    // frames one read takes at most, keep-alives included
   std::function<bool()> preprocessRead;  // a complete payload is in *rxPacket
   std::function<void()> secureReady;     // the layer came Up (OnSecureNegotiationOK)
};

// "CSR0" and "SSA0", the offer and answer of the secure negotiation.
namespace secure
{
inline constexpr int kMethodMask = 7;
inline constexpr int kRequiredBit = 8;

// Failure codes given to OnSecureNegotiationFailed.
inline constexpr int kNegotiationTimeout = 1;
inline constexpr int kMethodNotAllowed = 2;
inline constexpr int kHandshakeFailed = 3;
inline constexpr int kSecureReadFailed = 4;

inline constexpr const char* kTimeoutText =
   "Secure tunnel is not supported by peer (negotiation timeout)";
inline constexpr const char* kNotAllowedText =
   "Requested secure method is not allowed at peer side";

// The 9-byte frame 05 00 FA FF "CSR0" <low byte of mode>.
std::string makeCsr0(int mode);

// The verdict on an "SSA0" payload for a connection that offered `mode`.
struct SsaVerdict
{
   bool startHandshake = false;   // a common method: run the handshake
   int failureCode = 0;           // otherwise the code and text to report
   std::string text;
   int peerMode = -1;             // -1 when the payload carries no mode byte
};
SsaVerdict judgeSsa0(std::string_view payload, int mode);
}

// The client certificate and key used when the bridge names none: PEM files
// in the application directory.
struct DefaultClientCredentials
{
   static constexpr const char* kCertificateName = "client.crt";
   static constexpr const char* kKeyName = "client.key";
   // The directory they are read from; the executable's own by default.
   static void setDirectory(std::string dir);
   static std::string directory();
   static std::string certificatePath();
   static std::string keyPath();
};

// Diffie-Hellman parameters (the compiled-in safe prime, generator 2); null
// when the library refuses them. Only a TLS server would use them.
evp_pkey_st* makeDhParams();

class TlsLayer
{
 public:
   enum State : std::int32_t
   {
      NonSecure = 0,
      Prepared = 1,
      Handshake = 2,
      Up = 3,
      Broken = 4,
   };

   // Where a handshake stands after a step.
   enum class HandshakeStep
   {
      Done,      // Up, the first codec made, the link's secureReady called
      Waiting,   // the socket must be ready as handshakeWantsRead/Write say
      Failed,    // errorText says why; Broken, or Handshake after a pin mismatch
   };

   static constexpr const char* kCipherList = "ECDHE:!RSA:!AES:!CBC:!aNULL:!eNULL";
   // A handshake gets this long from its start, however its steps go.
   static constexpr std::int64_t kHandshakeLimitMs = 15000;

   // A layer for `socket`, with its context made. When the context cannot be
   // made, valid() is false and errorText says why.
   TlsLayer(TlsTransportLink link, int socket);
   ~TlsLayer();
   TlsLayer(const TlsLayer&) = delete;
   TlsLayer& operator=(const TlsLayer&) = delete;

   bool valid() const { return ctx_ != nullptr; }

   // Credentials, session, cipher list, trace and socket binding: Prepared.
   // Empty file names take the default client credentials.
   bool negotiate(const std::string& certFile, const std::string& keyFile);
   // Starts the handshake and takes its first step. It never waits: the
   // caller drives the rest from its main loop with continue_handshake,
   // each time the socket is ready as asked. On success the certificate
   // checks, Up, the first codec and the link's secureReady.
   HandshakeStep connect();
   // One more step; past the time limit a step that still waits fails the
   // handshake ("TLS connect failed, too many attempts").
   HandshakeStep continue_handshake(clock::Nanos now);
   // The time limit has come: the next pass must step whatever the socket says.
   bool handshake_due(clock::Nanos now) const;
   // The socket reported an exception while the handshake waited on it.
   void fail_handshake_on_exception(int sysError);
   bool handshaking() const { return handshaking_; }
   bool handshakeWantsRead() const { return handshaking_ && handshakeWantsRead_; }
   bool handshakeWantsWrite() const { return handshaking_ && handshakeWantsWrite_; }
   // Frames through TLS into the receive queue while Up. 0: nothing more now;
   // 1: the receive queue is full or the read took its budget of frames;
   // -1: failure (sslError, errorText).
   int read();
   // Decrypted bytes the library holds back (read stopped at a full queue
   // or its budget):
   // no socket readiness announces them.
   bool hasPendingData() const;
   // One SSL_write of one frame: its size when whole; 0 when it must be
   // retried or resumed (a partial write leaves the unsent rest in `frame`);
   // -1 on failure.
   int write(std::string& frame);

   int io_result();
   void set_ssl_error(int result, const char* operation);
   void set_openssl_error();
   void append_sys_error();
   void set_state(std::int32_t newState);
   void set_socket(int socket);

   // Media cipher.
   bool encrypt(std::string& frame);
   bool decrypt(std::string& frame);
   void change_salt(const std::string& message);
   void check_swap();
   FrameStatsRing::Counts frame_stats();
   std::uint32_t discarded_frames() const;
   std::uint64_t decoded_frames() const;

   static const char* stateName(std::int32_t state);
   static const char* record_type_name(int contentType);
   static const char* message_name(int contentType, int firstByte);

   std::int32_t state() const { return state_; }
   int socket() const { return socket_; }
   ssl_st* ssl() const { return ssl_; }
   // Consumes the library's request for write readiness.
   bool takeWantWrite()
   {
      bool w = wantWrite_;
      wantWrite_ = false;
      return w;
   }
   bool wantWrite() const { return wantWrite_; }
   // The last write could not go on before the peer's next bytes are read
   // (a handshake message inside the session); until a read runs, a
   // writable socket is of no use to it.
   bool writeWaitsForRead() const { return writeWaitsForRead_; }

   std::int32_t sslError = 0;
   std::int32_t sysError = 0;
   std::string errorText;

 private:
   static int verify_callback(int preverified, x509_store_ctx_st* store);
   static void ssl_msg_callback(int writeP, int version, int contentType, const void* buf,
                                std::size_t len, ssl_st* ssl, void* arg);
   bool loadCredentials(const std::string& certFile, const std::string& keyFile);
   HandshakeStep handshake_step();
   void end_handshake();
   bool checkPin();
   // Why the handshake was refused, on one line: the certificate check's
   // error text, else the reason of the first queued library error (an
   // alert from the peer among them); empty when there is neither.
   std::string refusalReason(unsigned long firstError) const;
   void endSession();
   int readPayload();

   TlsTransportLink link_;
   int socket_ = -1;
   std::int32_t state_ = NonSecure;
   ssl_ctx_st* ctx_ = nullptr;
   ssl_st* ssl_ = nullptr;
   bool wantWrite_ = false;
   bool writeWaitsForRead_ = false;
   bool handshaking_ = false;
   bool handshakeWantsRead_ = false;
   bool handshakeWantsWrite_ = false;
   clock::Nanos handshakeStarted_ = clock::kNever;
   // A frame header may arrive split over TLS records.
   unsigned char header_[4] = {};
   std::uint32_t headerHave_ = 0;
   bool framePending_ = false;

   mutable std::mutex codecMutex_;
   ROVozevar::MTReferencedPtr<RtpCodec> currentCodec_;
   ROVozevar::MTReferencedPtr<RtpCodec> nextCodec_;
   FrameStatsRing frameStats_;
};
}
