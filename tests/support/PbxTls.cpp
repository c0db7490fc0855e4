/*
 * Test-side TLS server ends built on OpenSSL, all sharing one context builder that loads
 * development credentials from certs/ and can require a client certificate or cap the session at
 * TLS 1.2 with a given cipher list. TlsServer blocks with deadlines, polling the socket in the
 * direction OpenSSL asks for, and exchanges tunnel frames (a 4-byte length and complement header,
 * then the payload). TlsServerConnection is non-blocking and is driven by a caller's readiness
 * events through onReadable and flush. TrickleTlsServer keeps OpenSSL on memory BIOs and hands the
 * socket at most a given number of bytes per step. MemoryTlsPair runs both ends of a session
 * through a BIO pair with no socket.
 */
#include "support/PbxTls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pbxtest
{
namespace
{
// Drains OpenSSL's error queue into one string, each entry followed by "; "; the result is empty
// when nothing was queued. Draining also leaves the queue empty for the next SSL_get_error.
std::string sslErrors()
{
   std::string text;
   char buf[256];
   while (unsigned long e = ERR_get_error())
   {
      ERR_error_string_n(e, buf, sizeof buf);
      text += buf;
      text += "; ";
   }
   return text;
}

// Returns a new context owned by the caller, or nullptr with `error` set. Freeing on failure is
// fine even when SSL_CTX_new itself failed, since SSL_CTX_free accepts nullptr.
SSL_CTX* serverContext(const std::string& cert, const std::string& key, bool verifyClient,
                       const std::string& tls12Ciphers, std::string& error)
{
   SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
   if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certPath(cert).c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, certPath(key).c_str(), SSL_FILETYPE_PEM) != 1)
   {
      error = "server credentials: " + sslErrors();
      SSL_CTX_free(ctx);
      return nullptr;
   }
   // Loops retry a write after appending to the same buffer.
   SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
   if (verifyClient)
   {
      // Client certificates are checked against the development CA. With FAIL_IF_NO_PEER_CERT, a
      // client that sends no certificate fails the handshake instead of being accepted unverified.
      SSL_CTX_load_verify_locations(ctx, certPath("ca.crt").c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
   }
   // The version cap is what makes the cipher list matter: SSL_CTX_set_cipher_list governs only
   // TLS 1.2 and older suites, so a TLS 1.3 handshake would ignore tls12Ciphers.
   if (!tls12Ciphers.empty() && (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
                                 SSL_CTX_set_cipher_list(ctx, tls12Ciphers.c_str()) != 1))
   {
      error = "server ciphers: " + sslErrors();
      SSL_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}
}

std::string certPath(const std::string& name)
{
   // VIDARO_SOURCE_DIR comes from the build; certPath("pbx.crt") yields that directory followed by
   // "/certs/pbx.crt".
   return std::string(VIDARO_SOURCE_DIR) + "/certs/" + name;
}

// The setting is process-wide rather than per socket or thread, and every server constructor below
// sets it again.
void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::string frame(const std::string& payload)
{
   // The header holds the length as little-endian 16 bits, then its ones' complement the same way;
   // readFrame rejects a header whose halves do not XOR to 0xFFFF. For a 300-byte payload, l =
   // 0x012C and c = 0xFED3, which gives the bytes 2C 01 D3 FE.
   const unsigned l = static_cast<unsigned>(payload.size());
   const unsigned c = l ^ 0xFFFF;
   std::string out;
   out += static_cast<char>(l & 0xFF);
   out += static_cast<char>(l >> 8);
   out += static_cast<char>(c & 0xFF);
   out += static_cast<char>(c >> 8);
   return out + payload;
}

TlsServer::TlsServer(Options options)
{
   ignoreSigpipe();
   // A failed context leaves ctx_ null and the reason in `error`; accept then returns false before
   // touching the socket.
   ctx_ = serverContext(options.cert, options.key, options.verifyClient, options.tls12Ciphers, error);
}

TlsServer::~TlsServer()
{
   SSL_free(ssl_);
   SSL_CTX_free(ctx_);
}

// Called after an SSL call returned r <= 0. A WANT_READ result becomes a poll for readability and
// WANT_WRITE a poll for writability; any other result is a failure. A poll error is reported as
// "timed out", the same as poll returning 0.
bool TlsServer::wait(int sslResult, int timeoutMs)
{
   int e = SSL_get_error(ssl_, sslResult);
   pollfd p{fd_, 0, 0};
   if (e == SSL_ERROR_WANT_READ)
      p.events = POLLIN;
   else if (e == SSL_ERROR_WANT_WRITE)
      p.events = POLLOUT;
   else
   {
      error = "TLS error " + std::to_string(e) + ": " + sslErrors();
      return false;
   }
   if (::poll(&p, 1, timeoutMs) <= 0)
   {
      error = "timed out";
      return false;
   }
   return true;
}

bool TlsServer::accept(int fd, int timeoutMs)
{
   if (!ctx_)
      return false;
   // fd_ is the socket wait polls. The socket is switched to non-blocking next so SSL_accept
   // returns WANT_READ or WANT_WRITE instead of blocking, which lets the loop keep its deadline.
   fd_ = fd;
   ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
   ssl_ = SSL_new(ctx_);
   SSL_set_fd(ssl_, fd);
   // One deadline covers the whole handshake, and each wait gets only the milliseconds left. With
   // timeoutMs 5000 and 4800 ms already spent, the next poll waits at most 200 ms; once nothing is
   // left, accept fails without polling.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   for (;;)
   {
      int r = SSL_accept(ssl_);
      if (r == 1)
         return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0 || !wait(r, static_cast<int>(left)))
         return false;
   }
}

bool TlsServer::writeRecord(const std::string& bytes, int timeoutMs)
{
   // Partial writes are on: one call takes at most a record, and a call
   // that found the socket full is repeated with what is still to go.
   std::size_t written = 0;
   // Unlike accept, each stall gets the full timeoutMs, so a slow but steady peer can take longer
   // than timeoutMs overall.
   while (written < bytes.size())
   {
      int r = SSL_write(ssl_, bytes.data() + written, static_cast<int>(bytes.size() - written));
      if (r > 0)
         written += static_cast<std::size_t>(r);
      else if (!wait(r, timeoutMs))
         return false;
   }
   return true;
}

bool TlsServer::sendFrame(const std::string& payload, int timeoutMs)
{
   return writeRecord(frame(payload), timeoutMs);
}

// Loops until exactly n bytes have arrived, across records if needed. A clean close makes SSL_read
// return 0, which wait reports as a TLS error rather than a time-out.
bool TlsServer::readExactly(char* out, std::size_t n, int timeoutMs)
{
   std::size_t have = 0;
   while (have < n)
   {
      int r = SSL_read(ssl_, out + have, static_cast<int>(n - have));
      if (r > 0)
      {
         have += static_cast<std::size_t>(r);
         continue;
      }
      if (!wait(r, timeoutMs))
         return false;
   }
   return true;
}

std::optional<std::string> TlsServer::readFrame(int timeoutMs)
{
   char header[4];
   if (!readExactly(header, 4, timeoutMs))
      return std::nullopt;
   unsigned l = static_cast<unsigned char>(header[0]) | static_cast<unsigned char>(header[1]) << 8;
   unsigned c = static_cast<unsigned char>(header[2]) | static_cast<unsigned char>(header[3]) << 8;
   // Bytes 05 00 FA FF give l = 5 and c = 0xFFFA, whose XOR is 0xFFFF. Any other pairing marks a
   // stream that is out of step, and the read ends without touching the payload.
   if ((l ^ c) != 0xFFFF)
   {
      error = "bad frame header";
      return std::nullopt;
   }
   // A zero-length frame yields an empty payload, because readExactly with n = 0 returns true at
   // once.
   std::string payload(l, '\0');
   if (!readExactly(payload.data(), l, timeoutMs))
      return std::nullopt;
   return payload;
}

// Unlike TlsServer, this leaves the socket's blocking mode alone. SSL_set_accept_state makes
// SSL_do_handshake and SSL_read act as the server without an explicit accept call.
TlsServerConnection::TlsServerConnection(int fd, const TlsServer::Options& options)
{
   ignoreSigpipe();
   ctx_ = serverContext(options.cert, options.key, options.verifyClient, options.tls12Ciphers, error);
   if (!ctx_)
      return;
   ssl_ = SSL_new(ctx_);
   SSL_set_fd(ssl_, fd);
   SSL_set_accept_state(ssl_);
}

TlsServerConnection::~TlsServerConnection()
{
   SSL_free(ssl_);
   SSL_CTX_free(ctx_);
}

// Advances the handshake by one call. It returns true both when the handshake finished and when it
// only needs more I/O, so callers check established_ to tell these apart; it returns false only on
// a real failure.
bool TlsServerConnection::handshake()
{
   int r = SSL_do_handshake(ssl_);
   if (r == 1)
   {
      established_ = true;
      return true;
   }
   int e = SSL_get_error(ssl_, r);
   if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
      return true;
   error = "handshake: " + sslErrors();
   return false;
}

bool TlsServerConnection::onReadable(std::string& in)
{
   if (!ssl_)
      return false;
   if (!established_ && !handshake())
      return false;
   // The handshake is still in progress: there is nothing to read yet, but the session is alive.
   if (!established_)
      return true;
   // The client's first records may have come with its last handshake flight.
   char buf[16384];
   // Reads until OpenSSL reports WANT_READ, so every record already buffered is delivered in this
   // call; the buffer matches the 16 KB maximum TLS record plaintext. ZERO_RETURN means the client
   // sent close_notify and is reported as "closed".
   for (;;)
   {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0)
      {
         in.append(buf, static_cast<std::size_t>(n));
         continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
         return true;
      error = e == SSL_ERROR_ZERO_RETURN ? "closed" : "read: " + sslErrors();
      return false;
   }
}

bool TlsServerConnection::flush(std::string& out)
{
   if (!ssl_)
      return false;
   // Before the handshake completes, flush only advances it and leaves `out` untouched, so data
   // queued early waits until the session is established.
   if (!established_)
      return handshake();
   while (!out.empty())
   {
      // With partial writes enabled, a call may take less than out.size(). Erasing shifts the
      // remaining bytes, and the moving-write-buffer mode allows a retry after WANT to pass a
      // different pointer.
      int n = SSL_write(ssl_, out.data(), static_cast<int>(out.size()));
      if (n > 0)
      {
         out.erase(0, static_cast<std::size_t>(n));
         continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
         return true;
      error = "write: " + sslErrors();
      return false;
   }
   return true;
}

TrickleTlsServer::TrickleTlsServer(int fd, const TlsServer::Options& options) : fd_(fd)
{
   ignoreSigpipe();
   ctx_ = serverContext(options.cert, options.key, options.verifyClient, options.tls12Ciphers, error);
   if (!ctx_)
      return;
   ssl_ = SSL_new(ctx_);
   // Memory on both sides: what goes to the socket, and when, is ours.
   SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
   // The two BIOs set above are owned by ssl_ and are freed with it by SSL_free in the destructor.
   SSL_set_accept_state(ssl_);
}

TrickleTlsServer::~TrickleTlsServer()
{
   SSL_free(ssl_);
   SSL_CTX_free(ctx_);
}

bool TrickleTlsServer::step(std::size_t maxBytes)
{
   if (!ssl_)
      return false;
   char buf[16384];
   for (;;)
   {
      // Drains the socket without blocking. recv returning 0 (peer closed) or -1 (nothing pending)
      // both end the loop, so a closed peer is not detected here.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0)
         break;
      BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
   }
   // Once established, step makes no SSL reads or writes itself. Any bytes put into the write BIO,
   // such as those from SSL_write on ssl(), are shipped by the code below.
   if (!established_)
   {
      int r = SSL_do_handshake(ssl_);
      int e = SSL_get_error(ssl_, r);
      if (r == 1)
         established_ = true;
      else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      {
         error = "handshake: " + sslErrors();
         return false;
      }
   }
   // Everything OpenSSL produced is moved into out_ first, so nothing is lost when maxBytes lets
   // only part of it leave.
   for (int n; (n = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf)) > 0;)
      out_.append(buf, static_cast<std::size_t>(n));
   // If out_ holds 1200 bytes and maxBytes is 100, 100 bytes go now and 1100 wait for later steps.
   // A maxBytes of 0 or an empty out_ returns without a send.
   const std::size_t want = std::min(maxBytes, out_.size());
   if (want == 0)
      return true;
   // A full socket buffer (EAGAIN) keeps out_ intact for the next step instead of failing, and a
   // send that returns 0 erases nothing.
   ssize_t sent = ::send(fd_, out_.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
   if (sent > 0)
      out_.erase(0, static_cast<std::size_t>(sent));
   else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
   {
      error = "send failed";
      return false;
   }
   return true;
}

MemoryTlsPair::MemoryTlsPair()
{
   std::string error;
   // The server uses pbx.crt and pbx.key without client verification. The client context keeps
   // OpenSSL's default of not verifying the server.
   serverCtx_ = serverContext("pbx.crt", "pbx.key", false, "", error);
   clientCtx_ = SSL_CTX_new(TLS_client_method());
   if (!serverCtx_ || !clientCtx_)
      return;
   client_ = SSL_new(clientCtx_);
   server_ = SSL_new(serverCtx_);
   BIO* clientBio = nullptr;
   BIO* serverBio = nullptr;
   // Zero sizes ask for the default buffer size. Each SSL uses its end of the pair for both
   // reading and writing, so the bytes one end writes are what the other end reads.
   BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
   SSL_set_bio(client_, clientBio, clientBio);
   SSL_set_bio(server_, serverBio, serverBio);
   SSL_set_connect_state(client_);
   SSL_set_accept_state(server_);
   // Each round lets the client, then the server, process whatever the other left in the pair,
   // moving the handshake one flight forward. ok_ becomes true only in a round where both calls
   // return 1; after 20 rounds without that, it stays false.
   for (int i = 0; i < 20 && !ok_; ++i)
   {
      int c = SSL_do_handshake(client_);
      int s = SSL_do_handshake(server_);
      ok_ = c == 1 && s == 1;
   }
}

MemoryTlsPair::~MemoryTlsPair()
{
   SSL_free(client_);
   SSL_free(server_);
   SSL_CTX_free(clientCtx_);
   SSL_CTX_free(serverCtx_);
}
}
