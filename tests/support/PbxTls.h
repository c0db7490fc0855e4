#pragma once
// The PBX's end of the tunnel's TLS layer for tests: a TLS server on a
// connected stream socket, with the development credentials of certs/, that
// speaks the tunnel's framing inside TLS. Blocking calls with time-outs; run
// the handshake on a thread of its own while the tunnel's client handshakes.
#include <memory>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace pbxtest
{
// Path of a development credential: certPath("pbx.crt"), certPath("test/other-pbx.key").
std::string certPath(const std::string& name);

// Writing to a peer that went away must not kill the test process.
void ignoreSigpipe();

class TlsServer
{
 public:
   struct Options
   {
      std::string cert = "pbx.crt";
      std::string key = "pbx.key";
      bool verifyClient = true;   // require a client certificate from the development CA
      // Not empty: TLS 1.2 at most, with only these ciphers.
      std::string tls12Ciphers;
   };

   explicit TlsServer(Options options);
   TlsServer() : TlsServer(Options{}) {}
   ~TlsServer();
   TlsServer(const TlsServer&) = delete;
   TlsServer& operator=(const TlsServer&) = delete;

   // Runs the server handshake on `fd` (not owned; made non-blocking).
   bool accept(int fd, int timeoutMs = 5000);
   ssl_st* ssl() const { return ssl_; }

   // The bytes in one record when they fit in one (16 KB), else in as many
   // as they take; all of them, or false.
   bool writeRecord(const std::string& bytes, int timeoutMs = 2000);
   // A tunnel frame (header and payload), in one record when it fits.
   bool sendFrame(const std::string& payload, int timeoutMs = 2000);
   // Reads one tunnel frame; its payload, or nothing on time-out or error.
   std::optional<std::string> readFrame(int timeoutMs = 2000);

   std::string error;

 private:
   bool readExactly(char* out, std::size_t n, int timeoutMs);
   bool wait(int sslResult, int timeoutMs);

   ssl_ctx_st* ctx_ = nullptr;
   ssl_st* ssl_ = nullptr;
   int fd_ = -1;
};

// The server end of a TLS session for an event loop: non-blocking, driven
// by the loop's readiness (the PBX peer's thread).
class TlsServerConnection
{
 public:
   TlsServerConnection(int fd, const TlsServer::Options& options);
   ~TlsServerConnection();
   TlsServerConnection(const TlsServerConnection&) = delete;
   TlsServerConnection& operator=(const TlsServerConnection&) = delete;

   // Runs the handshake or appends decrypted bytes to `in`. False when the
   // session failed or the client closed it (`error` says which).
   bool onReadable(std::string& in);
   // Writes what it can of `out` (erasing what went); false on failure.
   bool flush(std::string& out);
   bool established() const { return established_; }
   ssl_st* ssl() const { return ssl_; }
   std::string error;

 private:
   bool handshake();

   ssl_ctx_st* ctx_ = nullptr;
   ssl_st* ssl_ = nullptr;
   bool established_ = false;
};

// The server end of a TLS session whose bytes reach the client only as
// fast as the test lets them: a PBX on a slow path, whose handshake takes
// the client many rounds of readiness. Driven by the test's own thread.
class TrickleTlsServer
{
 public:
   explicit TrickleTlsServer(int fd, const TlsServer::Options& options = TlsServer::Options{});
   ~TrickleTlsServer();
   TrickleTlsServer(const TrickleTlsServer&) = delete;
   TrickleTlsServer& operator=(const TrickleTlsServer&) = delete;

   // Takes what the client sent, runs the server's side of the session,
   // then writes at most `maxBytes` of what it has to say; false when the
   // session failed (`error` says why).
   bool step(std::size_t maxBytes);
   bool established() const { return established_; }
   ssl_st* ssl() const { return ssl_; }
   std::string error;

 private:
   ssl_ctx_st* ctx_ = nullptr;
   ssl_st* ssl_ = nullptr;
   int fd_ = -1;
   std::string out_;   // the server's bytes not yet given to the socket
   bool established_ = false;
};

// Both ends of one TLS session in memory, without sockets: the client end
// as the tunnel's cipher sees it, the server end as the PBX's.
class MemoryTlsPair
{
 public:
   MemoryTlsPair();
   ~MemoryTlsPair();
   MemoryTlsPair(const MemoryTlsPair&) = delete;
   MemoryTlsPair& operator=(const MemoryTlsPair&) = delete;

   bool ok() const { return ok_; }
   ssl_st* client() const { return client_; }
   ssl_st* server() const { return server_; }

 private:
   ssl_ctx_st* clientCtx_ = nullptr;
   ssl_ctx_st* serverCtx_ = nullptr;
   ssl_st* client_ = nullptr;
   ssl_st* server_ = nullptr;
   bool ok_ = false;
};

// "05 00 FA FF" + payload: the tunnel's frame header.
std::string frame(const std::string& payload);
}
