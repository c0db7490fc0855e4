#pragma once
// The byte-level half of a bridge's tunnel: one TCP connection to the PBX
// carried as a stream of frames
//
//    u16 L (little-endian) | u16 L ^ 0xFFFF (little-endian) | L bytes: tag + data
//
// with a bounded receive queue of payloads, a bounded send queue of whole
// frames, resumed partial writes, keep-alives ("LAPK") and traffic counters.
// Every connection event goes to the owner through ISecurityNotify; the owner
// creates, binds and closes the socket and hands it over with set_socket.
//
// Threads and locks: the main thread runs build, process, pop, inactive,
// print_stats, connect and set_socket. Other threads only reach send_pdu,
// congested and tx_pending, always under the owner's tunnel lock, which the
// owner also holds around build and process, and push_if_open without it.
// Each queue has its own lock, taken inside the tunnel lock and never around
// anything else.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "runtime/Clock.h"
#include "runtime/PacketQueue.h"
#include "tunnel/Endpoint.h"

namespace platform
{
class FdSet;
}

namespace zuvt
{
class SecureTransport;
class TlsLayer;

// How a transport reports to its tunnel link. The owner ends the connection
// (closes the socket, then set_socket(-1)) from OnDisconnected, OnSocketError
// and OnSecureNegotiationFailed.
class ISecurityNotify
{
 public:
   // The non-blocking connect completed; the transport is Accepted.
   virtual void OnConnected(SecureTransport* transport) = 0;
   // The peer closed; errorText says at which step.
   virtual void OnDisconnected(SecureTransport* transport) = 0;
   // A socket failure (system error code), a malformed frame (22) or a
   // secure read or write failure.
   virtual void OnSocketError(SecureTransport* transport, int code, const char* where,
                              const char* text) = 0;
   virtual void OnSecureNegotiationOK(SecureTransport* transport) = 0;
   virtual void OnSecureNegotiationFailed(SecureTransport* transport, int code,
                                          const std::string& text) = 0;

 protected:
   ~ISecurityNotify() = default;
};

class SecureTransport
{
 public:
   // The TLS layer (tunnel/SecurityImpl.h): created by negotiate for a
   // secure mode, replaced by the next negotiate, deleted with the transport.
   using SecurityImpl = TlsLayer;
   enum State : std::int32_t
   {
      Invalid = 0,
      Connecting = 1,
      Accepted = 2,
   };

   // What the secure layer lets the transport do; None while no layer exists.
   enum class TlsState
   {
      None = -1,
      NonSecure = 0,
      Prepared = 1,
      Handshake = 2,
      Up = 3,
      Broken = 4,
   };

   static constexpr std::size_t kQueueCapacity = 1024;
   static constexpr std::int64_t kKeepAliveMs = 5000;
   static constexpr std::int64_t kInactivityMs = 15000;
   // Frames one read step takes at most, keep-alives included. A PBX that
   // sends faster than the tunnel reads must not keep the main loop, and so
   // every other bridge, in one tunnel's reader; what is left stays in the
   // socket (or in the TLS library) for the next pass.
   static constexpr std::uint32_t kFramesPerRead = 1024;
   // 04 00 FB FF "LAPK"
   static const std::string kKeepAliveFrame;

   explicit SecureTransport(ISecurityNotify* owner);
   ~SecureTransport();
   SecureTransport(const SecureTransport&) = delete;
   SecureTransport& operator=(const SecureTransport&) = delete;

   // Attaches a new socket (not owned), or -1 after the owner closed it:
   // state Invalid, counters, buffers, queues and errors cleared.
   void set_socket(int socket);
   // Starts a non-blocking connect; false (errorText set, no event) when it
   // fails at once.
   bool connect(const Endpoint& remote);
   void build(platform::FdSet& fds);
   void process(platform::FdSet& fds, clock::Nanos now);

   // Queues one complete frame (moved from `frame`); with immediate also
   // drains the queue at once. The queue's count, 0 for an empty frame, -1
   // when the queue is full ("Transmit queue is full") or the drain failed.
   int send_pdu(std::string& frame, bool immediate);
   // Puts one frame ahead of the frames held during the secure negotiation
   // and drains the queue at once (the "AUTH" that opens the secure link).
   int send_pdu_first(std::string& frame);
   // Any thread, no lock: queues one complete frame while the owner keeps
   // the send queue open (open_tx_queue); the queue's count, or 0 with the
   // frame untouched when it is closed or full. set_socket closes it before
   // the queue is cleared, so a frame queued this way never reaches another
   // connection.
   int push_if_open(std::string& frame);
   // Under the owner's tunnel lock, once the connection's own first frames
   // are queued.
   void open_tx_queue();
   // The oldest received payload (tag first): its size; 0 when none; -1
   // when none and a receive error was recorded.
   int pop(std::string& out);
   bool congested() const;
   bool tx_pending() const;
   bool inactive(clock::Nanos now) const;
   void print_stats() const;

   // One plain send of a frame: its size when written whole, 0 when it must
   // be retried (a partial write leaves the unsent rest in `frame`), -1 on
   // failure (OnSocketError raised).
   int write_tcp(std::string& frame);
   bool send_from_queue();
   void recv_to_queue();
   // Decides what becomes of the completed payload in rxPacket; true when it
   // was queued for the owner.
   bool preprocess_read();
   bool check_io(long result, const char* where);
   void send_keepalive();
   void set_state(std::int32_t newState);

   // Secure negotiation: mode 0 is plain (always true). The secure layer
   // plugs in here and in the tls_* hooks below.
   bool negotiate(int securityMode, const std::string& certFile, const std::string& keyFile);
   // The PBX's "SSA0" answer, reached from preprocess_read.
   void got_ssa();

   // Media cipher of the TLS session: "RTP0" -> "SRTP" and back, in place.
   // Both refuse (false, logged) while the layer is absent or not Up. Called
   // under the owner's tunnel lock.
   bool encrypt(std::string& frame);
   bool decrypt(std::string& frame);
   // A "SALT" message; ignored unless the layer is Up.
   void change_salt(const std::string& message);
   // Statistics of the cipher; 0 (outputs untouched) without a layer.
   std::uint64_t decoded_frames() const;
   std::uint32_t discarded_frames() const;
   void frame_stats(std::uint32_t& late, std::uint32_t& decoded);

   static const char* stateName(std::int32_t state);
   static std::string makeFrame(const char* payload, std::size_t length);
   // Writes the frame header of a payload of `length` bytes into `header`
   // (4 bytes).
   static void writeFrameHeader(char* header, std::size_t length);

   // Fields; the main thread writes them (see the class comment).
   clock::Nanos connectedAt = clock::kNever;
   clock::Nanos lastRx = clock::kNever;
   clock::Nanos lastTx = clock::kNever;
   std::uint64_t bytesRx = 0;
   std::uint64_t bytesTx = 0;
   std::uint64_t kaRx = 0;
   std::uint64_t kaTx = 0;
   std::int32_t state = Invalid;
   int socket = -1;
   ISecurityNotify* owner;
   std::string rxPacket;        // payload of the frame being received
   std::uint32_t rxHave = 0;    // its bytes received so far
   unsigned char rxHeader[4] = {};   // header of the next frame, as far as received
   std::uint32_t rxHeaderHave = 0;
   PacketQueue rxQueue{kQueueCapacity};
   PacketQueue txQueue{kQueueCapacity};
   std::int32_t rxError = 0;
   std::int32_t txError = 0;
   std::string errorText;
   std::int32_t mode = 0;       // security mode of this connection; 0 plain
   std::time_t csrSentAt = 0;   // secure negotiation pending since; 0 none
   std::unique_ptr<SecurityImpl> tls;

 private:
   // Hooks of the secure layer. Without one the transport behaves as a
   // plain connection.
   TlsState tls_state() const;
   void tls_set_socket(int socket);
   // Consumes the layer's request for write readiness.
   bool tls_take_want_write();
   // The layer's last write needs the peer's bytes first.
   bool tls_write_waits_for_read() const;
   int tls_write(std::string& frame);
   int tls_read();
   // The layer holds received data that the socket will not announce.
   bool tls_pending() const;
   // Starts the handshake after an "SSA0" that shares a method; false when
   // it failed at once. Its success raises OnSecureNegotiationOK, in this
   // pass or a later one (drive_handshake).
   bool tls_connect();
   // The handshake is under way and waits on the socket.
   bool tls_handshaking() const;
   // Steps the handshake when the socket is ready as it asked, or when its
   // time limit has come.
   void drive_handshake(platform::FdSet& fds, clock::Nanos now);
   void report_handshake_failure();
   // Sets up the layer for a secure mode; false (errorText set) when it
   // cannot, and the connection then goes on in plain or is closed.
   bool tls_negotiate(const std::string& certFile, const std::string& keyFile);
   int tls_error() const;
   std::string tls_error_text() const;

   // Reads a frame header and its payload (or the rest of a pending one).
   void read_plain_frames();
   // A time-out that the pass is about to judge: the secure negotiation's,
   // or the inactivity limit.
   bool timer_due(clock::Nanos now) const;
   bool negotiation_expired() const;
   bool may_write() const;
   void write_remote_log();
};
}
