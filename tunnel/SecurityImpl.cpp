/*
 * Runs the TLS client side of a tunnel and the media cipher built on it. A TlsLayer holds one
 * SSL_CTX for its whole life. negotiate loads the trust anchor and credentials and binds a session
 * to the socket. connect and continue_handshake then step the handshake until it ends or times
 * out, and a pinned fingerprint check gates the Up state and the first RtpCodec. read and write
 * move length-framed messages through the session and map library results through io_result.
 * encrypt, decrypt, change_salt and check_swap manage the current and waiting codecs, with
 * codecMutex_ guarding swaps and statistics.
 */
#include "tunnel/SecurityImpl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Path.h"
#include "platform/Socket.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"
#include "tunnel/BuiltinCredentials.h"

namespace zuvt
{
namespace
{
// Starts the TLS library when the program is loaded, before any thread.
struct OpenSslInit
{
   OpenSslInit()
   {
      OPENSSL_init_ssl(0, nullptr);
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
      OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
   }
} openSslInit;

// Guards credentialDir, since setDirectory and directory may run on different threads.
std::mutex credentialDirMutex;
std::string credentialDir;   // empty: the executable's directory

// Each char is cast to unsigned char so that bytes of 0x80 and above do not sign-extend into the
// higher bits.
std::uint64_t readLe64(const char* p)
{
   std::uint64_t v = 0;
   for (int i = 7; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(p[i]);
   return v;
}

// These errno values mean "try again later" and are treated like the library's want-read and
// want-write results.
bool transientSysError(int e) { return e == EINTR || e == EAGAIN || e == EWOULDBLOCK; }
}

// --- "CSR0" / "SSA0" ---------------------------------------------------------

std::string secure::makeCsr0(int mode)
{
   // Explicit length 8 because the header holds a zero byte. The header's length field is 5 LE and
   // its second field is the complement 0xFFFA (5 ^ 0xFFFA = 0xFFFF), matching the check in read.
   // The payload is the tag plus the mode byte appended next.
   std::string frame("\x05\x00\xFA\xFF" "CSR0", 8);
   // Only the low 8 bits of mode are sent.
   frame += static_cast<char>(mode & 0xFF);
   return frame;
}

secure::SsaVerdict secure::judgeSsa0(std::string_view payload, int mode)
{
   SsaVerdict v;
   if (payload.size() < 5)
   {
      // Without its mode byte the answer names no method; reading past the
      // payload would invent one.
      SBC_LOG(3) << "Secure tunnel: malformed SSA of " << payload.size()
                 << " bytes without a mode, refused";
      v.failureCode = kMethodNotAllowed;
      v.text = "Malformed SSA0 answer without a mode";
      return v;
   }
   v.peerMode = static_cast<unsigned char>(payload[4]);
   SBC_LOG(5) << "Secure tunnel: got SSA with mode = " << v.peerMode;
   // The handshake starts only when the peer's mode and ours share at least one bit inside
   // kMethodMask; otherwise the verdict carries the failure code and text.
   if ((v.peerMode & mode & kMethodMask) != 0)
   {
      v.startHandshake = true;
      return v;
   }
   v.failureCode = kMethodNotAllowed;
   v.text = kNotAllowedText;
   return v;
}

// --- credentials ---------------------------------------------------------------

void DefaultClientCredentials::setDirectory(std::string dir)
{
   std::lock_guard<std::mutex> lock(credentialDirMutex);
   credentialDir = std::move(dir);
}

// The directory is copied under the lock, which is released before the slower executable lookup.
// Example: "/opt/x/bin/app" gives "/opt/x/bin"; a path without a slash gives ".".
std::string DefaultClientCredentials::directory()
{
   {
      std::lock_guard<std::mutex> lock(credentialDirMutex);
      if (!credentialDir.empty())
         return credentialDir;
   }
   std::string exe = platform::executablePath();
   auto slash = exe.rfind('/');
   return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

std::string DefaultClientCredentials::certificatePath()
{
   return directory() + "/" + kCertificateName;
}

std::string DefaultClientCredentials::keyPath() { return directory() + "/" + kKeyName; }

// Builds DH key parameters from the compiled-in prime and one-byte generator. It returns null if
// any step fails. Every intermediate object is freed on both paths, and the caller owns the
// returned key.
evp_pkey_st* makeDhParams()
{
   BIGNUM* p = BN_bin2bn(credentials::kDhPrime, sizeof credentials::kDhPrime, nullptr);
   BIGNUM* g = BN_bin2bn(&credentials::kDhGenerator, 1, nullptr);
   OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
   OSSL_PARAM* params = nullptr;
   EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
   EVP_PKEY* pkey = nullptr;
   if (p && g && bld && pctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) &&
       OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) &&
       (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1)
   {
      if (EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params) != 1)
         pkey = nullptr;
   }
   EVP_PKEY_CTX_free(pctx);
   OSSL_PARAM_free(params);
   OSSL_PARAM_BLD_free(bld);
   BN_free(p);
   BN_free(g);
   return pkey;
}

// --- the layer ----------------------------------------------------------------

TlsLayer::TlsLayer(TlsTransportLink link, int socket) : link_(std::move(link))
{
   // The socket is recorded first. A failed SSL_CTX_new leaves ctx_ null, which negotiate later
   // reports as a failure.
   set_socket(socket);
   ERR_clear_error();
   ctx_ = SSL_CTX_new(TLS_client_method());
   if (!ctx_)
   {
      set_openssl_error();
      SBC_LOG(3) << "Failed to create the TLS context: " << errorText;
      return;
   }
   SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, &TlsLayer::verify_callback);
   // The transport retries a write from a queue slot whose buffer may have
   // moved since the library asked for the retry.
   SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   // SSL_CTX_set0_tmp_dh_pkey takes ownership only on success, so the key is freed here only when
   // it fails.
   if (EVP_PKEY* dh = makeDhParams())
   {
      if (SSL_CTX_set0_tmp_dh_pkey(ctx_, dh) != 1)
         EVP_PKEY_free(dh);
   }
}

// The session goes first, then the context; the codecs are released under the mutex that guards
// their swaps.
TlsLayer::~TlsLayer()
{
   endSession();
   set_state(NonSecure);
   sslError = sysError = 0;
   errorText.clear();
   SSL_CTX_free(ctx_);
   std::lock_guard<std::mutex> lock(codecMutex_);
   nextCodec_.reset();
   currentCodec_.reset();
}

void TlsLayer::endSession()
{
   // No close_notify: by the time a session ends the owner has closed the
   // socket, and its descriptor number may already belong to a new
   // connection that must not receive our bytes.
   if (ssl_)
   {
      SSL_free(ssl_);
      ssl_ = nullptr;
   }
   // A new session must not continue a header that was half read on the old one.
   headerHave_ = 0;
   writeWaitsForRead_ = false;
   end_handshake();
}

const char* TlsLayer::stateName(std::int32_t state)
{
   switch (state)
   {
   case NonSecure:
      return "NonSecure";
   case Prepared:
      return "Prepared";
   case Handshake:
      return "Handshake";
   case Up:
      return "Up";
   case Broken:
      return "Broken";
   }
   return "Unknown";
}

void TlsLayer::set_state(std::int32_t newState)
{
   // Every transition is logged by name, so traces show the path through NonSecure, Prepared,
   // Handshake, Up and Broken.
   SBC_LOG(5) << "TLS " << stateName(state_) << " -> " << stateName(newState);
   state_ = newState;
}

void TlsLayer::set_socket(int socket)
{
   // A socket of -1 tears the session down and clears the error state before the value is stored.
   if (socket == -1)
   {
      endSession();
      set_state(NonSecure);
      sslError = sysError = 0;
      errorText.clear();
   }
   socket_ = socket;
}

// The compiled-in CA is added to the context's store each time this runs. If it fails to parse,
// this is only logged and its error cleared. The credential files then fall back to the default
// directory when the names are empty.
bool TlsLayer::loadCredentials(const std::string& certFile, const std::string& keyFile)
{
   // Trust exactly one CA: the compiled-in one.
   const unsigned char* der = credentials::kTrustedCaDer;
   if (X509* ca = d2i_X509(nullptr, &der, sizeof credentials::kTrustedCaDer))
   {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
   }
   else
   {
      SBC_LOG(3) << "The compiled-in CA certificate does not parse";
      ERR_clear_error();
   }

   const std::string cert = certFile.empty() ? DefaultClientCredentials::certificatePath() : certFile;
   if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) < 1)
   {
      set_openssl_error();
      SBC_LOG(3) << "Failed to load client's certificate '" << cert << "': " << errorText;
      return false;
   }
   const std::string key = keyFile.empty() ? DefaultClientCredentials::keyPath() : keyFile;
   if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) < 1)
   {
      set_openssl_error();
      SBC_LOG(3) << "Failed to load client's private key '" << key << "': " << errorText;
      return false;
   }
   return true;
}

// Any earlier session is torn down first, so the layer always starts from NonSecure with no stored
// error.
bool TlsLayer::negotiate(const std::string& certFile, const std::string& keyFile)
{
   if (state_ != NonSecure)
   {
      endSession();
      set_state(NonSecure);
      sslError = sysError = 0;
      errorText.clear();
   }
   ERR_clear_error();
   if (!ctx_)
   {
      if (errorText.empty())
         errorText = "No TLS context";
      return false;
   }
   if (!loadCredentials(certFile, keyFile))
      return false;

   ssl_ = SSL_new(ctx_);
   if (!ssl_)
   {
      set_openssl_error();
      SBC_LOG(3) << "Failed to create the TLS session: " << errorText;
      return false;
   }
   SSL_set_msg_callback(ssl_, &TlsLayer::ssl_msg_callback);
   // A rejected cipher list is not fatal: its error is cleared and the library defaults stay.
   if (SSL_set_cipher_list(ssl_, kCipherList) == 1)
      SBC_LOG(5) << "Ciphers " << kCipherList;
   else
      ERR_clear_error();

   SBC_LOG(7) << "Creating SSL BIO on socket " << socket_;
   // BIO_NOCLOSE leaves the descriptor to the owner, so freeing the session never closes the
   // socket.
   BIO* bio = BIO_new_socket(socket_, BIO_NOCLOSE);
   if (!bio)
   {
      set_openssl_error();
      SBC_LOG(3) << "Failed to create the TLS socket BIO: " << errorText;
      endSession();
      return false;
   }
   // The same BIO serves both directions, and the session takes over the single reference, so
   // SSL_free in endSession releases it.
   SSL_set_bio(ssl_, bio, bio);
   SSL_set_connect_state(ssl_);
   set_state(Prepared);
   return true;
}

TlsLayer::HandshakeStep TlsLayer::connect()
{
   // The state becomes Handshake even when there is no session, so that the failure right after it
   // is logged as Handshake to Broken.
   set_state(Handshake);
   if (!ssl_)
   {
      errorText = "No TLS session";
      set_state(Broken);
      return HandshakeStep::Failed;
   }
   handshaking_ = true;
   handshakeStarted_ = clock::steadyNow();
   // The "SSA0" that starts the handshake was read just now. Counted from
   // the same instant, the tunnel's silence limit cannot cut a stalled
   // handshake before the handshake's own limit does, with its own lines.
   if (link_.lastRx)
      *link_.lastRx = handshakeStarted_;
   return handshake_step();
}

TlsLayer::HandshakeStep TlsLayer::continue_handshake(clock::Nanos now)
{
   if (!handshaking_ || !ssl_)
   {
      errorText = "No TLS handshake under way";
      return HandshakeStep::Failed;
   }
   // A step first even at the limit: bytes that completed the handshake may
   // be waiting unannounced.
   HandshakeStep step = handshake_step();
   // Only a step still waiting is cut by the time limit; a step that finished or failed is
   // returned as it is.
   if (step == HandshakeStep::Waiting && handshake_due(now))
   {
      set_state(Broken);
      errorText = "TLS connect failed, too many attempts";
      end_handshake();
      return HandshakeStep::Failed;
   }
   return step;
}

bool TlsLayer::handshake_due(clock::Nanos now) const
{
   // Integer division truncates, so the limit is reached only when whole elapsed milliseconds
   // reach kHandshakeLimitMs.
   return handshaking_ && (now - handshakeStarted_) / clock::kNanosPerMs >= kHandshakeLimitMs;
}

// Called when select reports a socket exception during the handshake; the system error code and
// its text become the failure line.
void TlsLayer::fail_handshake_on_exception(int error)
{
   sysError = error;
   errorText = "Handshake select() failed: socket exception, code " + std::to_string(sysError) +
               ": " + platform::errorText(sysError);
   set_state(Broken);
   end_handshake();
}

void TlsLayer::end_handshake() { handshaking_ = handshakeWantsRead_ = handshakeWantsWrite_ = false; }

TlsLayer::HandshakeStep TlsLayer::handshake_step()
{
   // Other tunnels' TLS calls run between the steps on this thread; what
   // they left queued must not be taken for this step's errors.
   ERR_clear_error();
   int r = SSL_do_handshake(ssl_);
   if (r <= 0)
   {
      // The first error is peeked before set_ssl_error drains the queue into errorText, so
      // refusalReason can still name it.
      const unsigned long firstError = ERR_peek_error();
      set_ssl_error(r, "handshake");
      handshakeWantsRead_ = sslError == SSL_ERROR_WANT_READ;
      handshakeWantsWrite_ = sslError == SSL_ERROR_WANT_WRITE;
      // An interrupted or would-block system call gives no direction to wait for, so both read and
      // write readiness are requested.
      if (sslError == SSL_ERROR_SYSCALL && transientSysError(sysError))
         handshakeWantsRead_ = handshakeWantsWrite_ = true;
      if (handshakeWantsRead_ || handshakeWantsWrite_)
         return HandshakeStep::Waiting;
      // The queued errors start on a line of their own; the refusal's
      // reason goes first, on the failure line itself.
      if (errorText.empty() || errorText.front() == '\n')
         errorText.insert(0, refusalReason(firstError));
      SBC_LOG(7) << "Handshake: SSL error (" << sslError << "): " << errorText;
      set_state(Broken);
      end_handshake();
      return HandshakeStep::Failed;
   }
   end_handshake();
   if (!checkPin())
      return HandshakeStep::Failed;
   set_state(Up);
   {
      // The codec is built outside the lock and moved in under it, so the key export does not hold
      // codecMutex_. Role 1 with no context is used for the first codec.
      auto codec = ROVozevar::makeReferenced<RtpCodec>(ssl_, std::uint8_t{1}, nullptr);
      std::lock_guard<std::mutex> lock(codecMutex_);
      currentCodec_ = std::move(codec);
   }
   if (link_.secureReady)
      link_.secureReady();
   return HandshakeStep::Done;
}

std::string TlsLayer::refusalReason(unsigned long firstError) const
{
   // A certificate verification failure takes precedence as the reason; otherwise the first queued
   // library error is used, else the reason is empty.
   const long verify = SSL_get_verify_result(ssl_);
   if (verify != X509_V_OK)
      return X509_verify_cert_error_string(verify);
   // An alert from the PBX, or what this side found wrong.
   if (const char* reason = firstError ? ERR_reason_error_string(firstError) : nullptr)
      return reason;
   return {};
}

bool TlsLayer::checkPin()
{
   // The get1 variant returns a reference this code must free, which happens right after the
   // digest.
   X509* cert = SSL_get1_peer_certificate(ssl_);
   if (!cert)
   {
      // The pin is the only thing that tells this PBX from any other holder
      // of a certificate from the same CA: no certificate, no tunnel.
      errorText = "PBX presented no certificate";
      SBC_LOG(4) << errorText;
      return false;
   }
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int mdLength = 0;
   bool ok = X509_digest(cert, EVP_sha1(), md, &mdLength) == 1;
   X509_free(cert);
   std::string text = HexText(md, ok ? mdLength : 0);
   // The SHA-1 of the DER certificate must match the compiled-in pin in both length and bytes. A
   // failed digest is logged with an empty hex text.
   if (!ok || mdLength != sizeof credentials::kPinnedPbxSha1 ||
       std::memcmp(md, credentials::kPinnedPbxSha1, mdLength) != 0)
   {
      SBC_LOG(4) << "FP mismatch: " << text;
      errorText = "PBX certificate fingerprint mismatch: " + text;
      return false;
   }
   return true;
}

int TlsLayer::verify_callback(int preverified, x509_store_ctx_st* store)
{
   // With a certificate at hand, any error recorded in the store fails verification whatever
   // preverified says; without one, the library's verdict stands.
   if (X509_STORE_CTX_get_current_cert(store))
   {
      int e = X509_STORE_CTX_get_error(store);
      if (e != 0)
      {
         SBC_LOG(3) << "Certificate check warning: depth = "
                    << X509_STORE_CTX_get_error_depth(store) << ", error = " << e;
         return 0;
      }
      SBC_LOG(5) << "Server's certificate is OK";
      return 1;
   }
   return preverified;
}

const char* TlsLayer::record_type_name(int contentType)
{
   switch (contentType)
   {
   case 20:
      return "SSL3_RT_CHANGE_CIPHER_SPEC";
   case 21:
      return "SSL3_RT_ALERT";
   case 22:
      return "SSL3_RT_HANDSHAKE";
   // 256 is the pseudo content type the library uses when it passes the record header to the
   // message callback.
   case 256:
      return "SSL3_RT_HEADER";
   }
   return "Unknown";
}

const char* TlsLayer::message_name(int contentType, int firstByte)
{
   if (contentType != 22)
      return "Unknown";
   switch (firstByte)
   {
   case 0:
      return "SSL3_MT_HELLO_REQUEST";
   case 1:
      return "SSL3_MT_CLIENT_HELLO";
   case 2:
      return "SSL3_MT_SERVER_HELLO";
   case 4:
      return "SSL3_MT_NEWSESSION_TICKET";
   case 11:
      return "SSL3_MT_CERTIFICATE";
   case 12:
      return "SSL3_MT_SERVER_KEY_EXCHANGE";
   case 13:
      return "SSL3_MT_CERTIFICATE_REQUEST";
   case 14:
      return "SSL3_MT_SERVER_DONE";
   case 15:
      return "SSL3_MT_CERTIFICATE_VERIFY";
   case 16:
      return "SSL3_MT_CLIENT_KEY_EXCHANGE";
   case 20:
      return "SSL3_MT_FINISHED";
   case 22:
      return "SSL3_MT_CERTIFICATE_STATUS";
   }
   return "Unknown";
}

void TlsLayer::ssl_msg_callback(int writeP, int version, int contentType, const void* buf,
                                std::size_t len, ssl_st*, void*)
{
   // Returns at once unless level-8 logging is on, since this runs for every protocol message.
   if (!zuvt::log::Log::isLogging(8, tunnelLogSubsystem))
      return;
   // For handshake records the first byte is the message type that message_name looks up; empty
   // messages report 0.
   int first = len > 0 ? static_cast<const unsigned char*>(buf)[0] : 0;
   char line[160];
   std::snprintf(line, sizeof line, "%s version=0x%x, content=0x%x (%s), msg=0x%x (%s), len=%zu",
                 writeP ? "TX" : "RX", version, contentType, record_type_name(contentType), first,
                 message_name(contentType, first), len);
   SBC_LOG(8) << "TLS PROT: " << line;
}

// --- errors ---------------------------------------------------------------------

void TlsLayer::set_ssl_error(int result, const char* operation)
{
   // errno is saved before SSL_get_error, whose work could overwrite it. A system error replaces
   // errorText; otherwise earlier text is kept and added to.
   const int savedErrno = errno;
   sslError = SSL_get_error(ssl_, result);
   if (sslError == SSL_ERROR_SYSCALL)
   {
      sysError = savedErrno;
      errorText = sysError != 0
                     ? "System error " + std::to_string(sysError) + ": " + platform::errorText(sysError)
                     : std::string("Unknown system error");
   }
   // Want-read and want-write are normal waits: the queue is left alone and nothing is logged. Any
   // other error drains the queue onto lines that start with a newline.
   if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE)
   {
      char buf[256];
      while (unsigned long e = ERR_get_error())
      {
         ERR_error_string_n(e, buf, sizeof buf);
         errorText += "\n  + (err): ";
         errorText += buf;
      }
      SBC_LOG(4) << "SSL error (" << sslError << ") on " << operation << ": " << errorText;
   }
}

void TlsLayer::set_openssl_error()
{
   unsigned long e = ERR_get_error();
   // The packed library error code is stored in sslError, not an SSL_ERROR value.
   sslError = static_cast<std::int32_t>(e);
   char buf[256];
   ERR_error_string_n(e, buf, sizeof buf);
   errorText = buf;
}

void TlsLayer::append_sys_error() { errorText += platform::errorText(sysError); }

// Returns 0 for "retry later", noting in wantWrite_ that the library needs to write, and -1 for
// any other error after moving the state to Broken.
int TlsLayer::io_result()
{
   switch (sslError)
   {
   case SSL_ERROR_WANT_READ:
      return 0;
   case SSL_ERROR_WANT_WRITE:
      wantWrite_ = true;
      return 0;
   case SSL_ERROR_SYSCALL:
      if (transientSysError(sysError))
         return 0;
      break;
   }
   set_state(Broken);
   return -1;
}

// --- reader and writer ----------------------------------------------------------

int TlsLayer::readPayload()
{
   // Returns 2 when more payload bytes are needed, 1 when a whole frame is in, 0 to retry later
   // and -1 on failure. The "read1" and "read3" labels tell apart a read into a started frame from
   // one into an empty frame.
   std::string& packet = *link_.rxPacket;
   std::uint32_t& have = *link_.rxHave;
   const std::size_t size = packet.size();
   int n = SSL_read(ssl_, packet.data() + have, static_cast<int>(size - have));
   if (n <= 0)
   {
      set_ssl_error(n, have > 0 ? "read1" : "read3");
      return io_result() < 0 ? -1 : 0;
   }
   SBC_LOG(8) << "TLS DATA: RX " << n << "/" << have << "/" << size << " bytes of frame";
   *link_.lastRx = clock::steadyNow();
   *link_.bytesRx += static_cast<std::uint64_t>(n);
   have += static_cast<std::uint32_t>(n);
   if (have < size)
      return 2;
   // The finished packet is handed on before it is cleared, which tells the read loop to expect
   // the next header.
   if (link_.preprocessRead)
      link_.preprocessRead();
   packet.clear();
   have = 0;
   return 1;
}

// Each message is a 4-byte header, with a 16-bit LE length and its complement, followed by that
// many payload bytes. Example: header 10 00 EF FF announces a 16-byte payload, since 0x0010 ^
// 0xFFEF = 0xFFFF.
int TlsLayer::read()
{
   if (!ssl_ || state_ != Up)
   {
      errorText = "Secure layer is not up";
      sslError = -1;
      return -1;
   }
   SBC_LOG(8) << "TLS (state=" << state_ << ") reading, qsize=" << link_.rxQueue->size();
   writeWaitsForRead_ = false;
   // Keep going until the library has nothing more (bytes it has already
   // decrypted do not make the socket readable again), the queue is full or
   // the budget of one read is used up; hasPendingData then keeps the next
   // pass from waiting.
   std::uint32_t frames = 0;
   for (;;)
   {
      if (!link_.rxPacket->empty())
      {
         int r = readPayload();
         if (r <= 0)
            return r;
         if (r == 1)
            ++frames;
         continue;
      }
      // Checked only between frames, so a frame in progress is always finished first; 1 tells the
      // caller to come back.
      if (link_.rxQueue->size() >= link_.rxQueue->capacity() || frames >= link_.framesPerRead)
         return 1;

      int n = SSL_read(ssl_, header_ + headerHave_, static_cast<int>(4 - headerHave_));
      if (n <= 0)
      {
         set_ssl_error(n, "read2");
         return io_result();
      }
      SBC_LOG(8) << "TLS DATA: RX " << n << " bytes of header";
      *link_.lastRx = clock::steadyNow();
      headerHave_ += static_cast<std::uint32_t>(n);
      // Header bytes may arrive across several records; the partial count in headerHave_ survives
      // until the next call.
      if (headerHave_ < 4)
         continue;   // the rest of the header comes in a later record
      headerHave_ = 0;
      *link_.bytesRx += 4;
      const unsigned length = header_[0] | header_[1] << 8;
      const unsigned check = header_[2] | header_[3] << 8;
      if ((length ^ check) != 0xFFFF)
      {
         sslError = -1;
         errorText = "Invalid signature: 0x" + HexText(header_, 4);
         return -1;
      }
      // Every payload starts with a 4-byte tag; a shorter frame means the
      // stream cannot be trusted any more, as on the plain reader.
      if (length < 4)
      {
         sslError = -1;
         errorText = "Invalid frame length received: " + std::to_string(length);
         return -1;
      }
      *link_.rxHave = 0;
      // A non-empty packet sends the next pass of the loop to readPayload.
      link_.rxPacket->resize(length);
   }
}

// Bytes the library has already decrypted do not make the socket readable, so the caller polls
// this before waiting.
bool TlsLayer::hasPendingData() const { return ssl_ && state_ == Up && SSL_pending(ssl_) > 0; }

// Returns the byte count when all is sent, 0 to retry and -1 on failure. With partial writes
// enabled, the bytes already sent are cut from the front and the same string is sent again later.
int TlsLayer::write(std::string& frame)
{
   if (!ssl_ || state_ != Up)
   {
      errorText = "Secure layer is not up";
      sslError = -1;
      return -1;
   }
   if (frame.empty())
      return 0;
   int n = SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
   if (n <= 0)
   {
      set_ssl_error(n, "write");
      // Set when the library must read before it can write, so the caller can wait for readability
      // instead.
      writeWaitsForRead_ = sslError == SSL_ERROR_WANT_READ;
      return io_result();
   }
   writeWaitsForRead_ = false;
   *link_.lastTx = clock::steadyNow();
   *link_.bytesTx += static_cast<std::uint64_t>(n);
   if (static_cast<std::size_t>(n) == frame.size())
   {
      SBC_LOG(8) << "TLS DATA: TX " << frame.size() << " bytes";
      return n;
   }
   SBC_LOG(8) << "TLS DATA: TX " << n << "/" << frame.size() << " bytes, rescheduling";
   frame.erase(0, static_cast<std::size_t>(n));
   return 0;
}

// --- media cipher ----------------------------------------------------------------

bool TlsLayer::encrypt(std::string& frame)
{
   if (state_ != Up)
   {
      SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Secure channel is down, can't encrypt frame...";
      return false;
   }
   if (!currentCodec_)
   {
      SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Cipher not available for encryption";
      return false;
   }
   // A finished switch is applied before encrypting, so the frame goes to the codec that should
   // now own its sequence number.
   check_swap();
   return currentCodec_->Encrypt(frame) != 0;
}

bool TlsLayer::decrypt(std::string& frame)
{
   if (state_ != Up)
   {
      SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Secure channel is down, can't decrypt frame...";
      return false;
   }
   if (!currentCodec_)
   {
      SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Cipher not available for decryption";
      return false;
   }
   check_swap();
   std::int32_t late = 0;
   // The current codec forwards the frame to its linked successor when the sequence number lies
   // past the switch.
   std::int32_t n = currentCodec_->Decrypt(frame, &late);
   std::lock_guard<std::mutex> lock(codecMutex_);
   // Statistics are changed under codecMutex_, which frame_stats also takes. A frame rejected for
   // any reason other than lateness is logged but not counted.
   if (n != 0)
   {
      frameStats_.add(1, 0, clock::wallSeconds());
      return true;
   }
   if (late == 1)
      frameStats_.add(0, 1, clock::wallSeconds());
   SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Failed to decode SRTP frame of size " << frame.size() - 4;
   return false;
}

void TlsLayer::change_salt(const std::string& message)
{
   if (!currentCodec_)
   {
      SBC_LOG(3) << "Cipher not available for salt change";
      return;
   }
   // The SALT layout: 4-byte tag, receive switch (u64 LE) at 4, send switch (u64 LE) at 12 and a
   // 4-byte context at 20, which makes 24 bytes.
   if (message.size() < 24)
   {
      SBC_LOG(3) << "Salt change refused: SALT message of " << message.size()
                 << " bytes, 24 expected";
      return;
   }
   if (nextCodec_)
      SBC_LOG(4) << "Request to change salt while previous is still active";
   const std::uint64_t receiveSwitch = readLe64(message.data() + 4);
   const std::uint64_t sendSwitch = readLe64(message.data() + 12);
   const auto* context = reinterpret_cast<const std::uint8_t*>(message.data() + 20);

   RtpCodec& current = *currentCodec_;
   // The new codec exports fresh key material from the same session with the given context;
   // without keys the request is dropped and nothing changes.
   auto fresh = ROVozevar::makeReferenced<RtpCodec>(current.session(), current.role(), context);
   if (fresh.isNullOrInvalid())
   {
      SBC_LOG(3) << "Salt change refused: no keys for the new cipher";
      return;
   }
   // takeOver runs before cutWindows, so a refused change leaves the current codec's windows
   // untouched. A waiting codec from an earlier change lends its progress and is then replaced.
   fresh->takeOver(current, nextCodec_.get(), sendSwitch, receiveSwitch);
   if (fresh.isNullOrInvalid())
   {
      SBC_LOG(3) << "Salt change refused: the new cipher cannot be keyed";
      return;
   }
   current.cutWindows(sendSwitch, receiveSwitch, fresh.get());
   std::lock_guard<std::mutex> lock(codecMutex_);
   nextCodec_ = std::move(fresh);
}

// The swap waits until the new codec has both sent and accepted 32 numbers past its switches.
// Example: with a send switch of 1000, nextSendSeq must reach 1032. The old codec is then reset,
// which also drops its link to the new one.
void TlsLayer::check_swap()
{
   RtpCodec* next = nextCodec_.get();
   if (!next)
      return;
   if (next->nextSendSeq() >= next->firstSendSeq() + RtpCodec::kLateDistance &&
       next->lastAcceptedReceiveSeq() >= next->firstReceiveSeq() + RtpCodec::kLateDistance)
   {
      std::lock_guard<std::mutex> lock(codecMutex_);
      if (currentCodec_)
         currentCodec_->reset();
      currentCodec_ = std::move(nextCodec_);
      nextCodec_.reset();
      SBC_LOG(5) << "Fully swapped to the new cipher!";
   }
}

FrameStatsRing::Counts TlsLayer::frame_stats()
{
   std::lock_guard<std::mutex> lock(codecMutex_);
   // An empty add rotates buckets whose minute has passed, so the sum leaves out stale minutes
   // even with no traffic.
   frameStats_.add(0, 0, clock::wallSeconds());
   return frameStats_.sums();
}

std::uint32_t TlsLayer::discarded_frames() const
{
   std::lock_guard<std::mutex> lock(codecMutex_);
   // The count belongs to the current codec alone. takeOver carries decoded_ over but not
   // discarded_, so this starts again from zero after a swap.
   return currentCodec_ ? currentCodec_->discarded() : 0;
}

std::uint64_t TlsLayer::decoded_frames() const
{
   std::lock_guard<std::mutex> lock(codecMutex_);
   // An invalid codec reports 0 even if it holds a count.
   return currentCodec_.isNullOrInvalid() ? 0 : currentCodec_->decoded();
}
}
