#include "tunnel/security.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "platform/FdSet.h"
#include "platform/Socket.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"
#include "tunnel/SecurityImpl.h"

namespace zuvt
{
namespace
{
using clock::kNanosPerMs;
using clock::kNanosPerSecond;

bool isRetry(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

void addRead(platform::FdSet& fds, int fd)
{
   if (!fds.setRead(fd))
      SBC_LOG(3) << "Can not add tunnel socket " << fd << " to the read set";
}
void addWrite(platform::FdSet& fds, int fd)
{
   if (!fds.setWrite(fd))
      SBC_LOG(3) << "Can not add tunnel socket " << fd << " to the write set";
}
}

const std::string SecureTransport::kKeepAliveFrame("\x04\x00\xFB\xFF"
                                                   "LAPK",
                                                   8);

SecureTransport::SecureTransport(ISecurityNotify* notify) : owner(notify) {}

// The socket belongs to the owner and stays open.
SecureTransport::~SecureTransport() = default;

const char* SecureTransport::stateName(std::int32_t s)
{
   switch (s)
   {
      case Invalid: return "Invalid";
      case Connecting: return "Connecting";
      case Accepted: return "Accepted";
      default: return "Unknown";
   }
}

void SecureTransport::writeFrameHeader(char* header, std::size_t length)
{
   std::uint16_t l = static_cast<std::uint16_t>(length);
   std::uint16_t c = static_cast<std::uint16_t>(l ^ 0xFFFF);
   header[0] = static_cast<char>(l & 0xFF);
   header[1] = static_cast<char>(l >> 8);
   header[2] = static_cast<char>(c & 0xFF);
   header[3] = static_cast<char>(c >> 8);
}

std::string SecureTransport::makeFrame(const char* payload, std::size_t length)
{
   std::string frame(4, '\0');
   frame.reserve(length + 4);
   writeFrameHeader(frame.data(), length);
   frame.append(payload, length);
   return frame;
}

void SecureTransport::set_state(std::int32_t newState)
{
   SBC_LOG(5) << "TCP " << stateName(state) << " -> " << stateName(newState);
   state = newState;
}

void SecureTransport::set_socket(int s)
{
   set_state(Invalid);
   socket = s;
   bytesRx = bytesTx = kaRx = kaTx = 0;
   rxPacket.clear();
   rxHave = 0;
   rxHeaderHave = 0;
   txQueue.setOpen(false);
   txQueue.clear();
   rxQueue.clear();
   csrSentAt = 0;
   rxError = txError = 0;
   mode = 0;
   tls_set_socket(s);
}

bool SecureTransport::connect(const Endpoint& remote)
{
   lastTx = lastRx = clock::steadyNow();
   connectedAt = clock::kNever;
   set_state(Connecting);
   sockaddr_in sa{};
   remote.toSockaddr(sa);
   if (::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)
      return true;
   int e = errno;
   if (platform::isWouldBlock(e))
      return true;   // the completion shows as write readiness
   set_state(Invalid);
   errorText = SystemErrorText(e);
   SBC_LOG(3) << "TCP transport connection error (" << e << "): " << errorText;
   return false;
}

void SecureTransport::build(platform::FdSet& fds)
{
   if (state == Invalid || socket < 0)
      return;
   fds.setExcept(socket);
   if (state == Connecting)
   {
      fds.lowerTimeout(1000);
      addWrite(fds, socket);
      return;
   }
   // Write readiness is asked for only when a frame could go out once the
   // socket takes it. A writable socket with nothing it may write ends every
   // wait at once: while the negotiation holds the frames (and the remote-log
   // records with them), while the layer is Broken, or while the layer's
   // last write waits for the peer's bytes, the main loop would spin.
   const bool framesWaiting = !txQueue.empty() || !tunnelLogSubsystem.remoteQueue.empty();
   const bool canWrite = framesWaiting && may_write() && !tls_write_waits_for_read();
   if (tls_state() == TlsState::Up)
   {
      addRead(fds, socket);
      const bool libraryAsks = tls_take_want_write();
      if (canWrite || libraryAsks)
         addWrite(fds, socket);
      if (tls_pending())
         fds.lowerTimeout(0);
      return;
   }
   fds.lowerTimeout(1000);
   if (tls_handshaking())
   {
      // Only what the library asked for: a writable socket that it does not
      // need would end every wait at once.
      if (tls->handshakeWantsRead())
         addRead(fds, socket);
      if (tls->handshakeWantsWrite())
         addWrite(fds, socket);
      return;
   }
   addRead(fds, socket);
   if (canWrite)
      addWrite(fds, socket);
}

void SecureTransport::process(platform::FdSet& fds, clock::Nanos now)
{
   if (socket < 0)
      return;
   if (fds.hasException(socket) && tls_handshaking())
   {
      tls->fail_handshake_on_exception(platform::pendingSocketError(socket));
      report_handshake_failure();
      return;
   }
   if (fds.hasException(socket))
   {
      int e = platform::pendingSocketError(socket);
      std::string text = SystemErrorText(e);
      owner->OnSocketError(this, e,
                           state == Accepted ? "exception while sending/receiving data"
                                             : "exception while connecting",
                           text.c_str());
      return;
   }
   // Like the reads below: a connect that completed while another tunnel
   // held the main loop is not marked writable by this pass's wait, and would
   // be judged a connection time-out although the PBX took it.
   const bool lateConnect = state == Connecting && inactive(now) && !fds.readyToWrite(socket) &&
                            platform::writableNow(socket);
   if (fds.readyToWrite(socket) || lateConnect)
   {
      if (state == Accepted)
      {
         SBC_LOG(8) << "Ready to send, send q size = " << txQueue.size();
         send_from_queue();
         if (socket >= 0)
            write_remote_log();
      }
      else if (state == Connecting)
      {
         // A refused connect shows up as writable with a pending error, not
         // in the exception set: it must never count as connected.
         int e = platform::pendingSocketError(socket);
         if (e != 0)
         {
            std::string text = SystemErrorText(e);
            owner->OnSocketError(this, e, "exception while connecting", text.c_str());
            return;
         }
         // Noticed only after the limit (the main loop was held): the link
         // starts its silence count now, or the first pass after it would
         // fail it for the time it spent waiting on another tunnel.
         if (inactive(now))
            lastRx = now;
         set_state(Accepted);
         connectedAt = now;
         owner->OnConnected(this);
      }
   }
   if (socket >= 0 && tls_handshaking())
      drive_handshake(fds, now);
   if (socket < 0)
      return;
   // A time-out is judged only after what waits in the socket has been read.
   // The readiness comes from the wait at the start of the pass; when another
   // tunnel held the main loop since (the name lookups of a reconnect try
   // block it), bytes that arrived meanwhile are not marked, and this tunnel
   // would be failed for a silence that never was. The bytes of a handshake
   // under way are the TLS library's, never frames.
   const bool readable = fds.readyToRead(socket) || tls_pending();
   if (state == Accepted && !tls_handshaking() && (readable || timer_due(now)))
      recv_to_queue();
   if (socket < 0)
      return;
   if (state == Accepted && txQueue.empty() &&
       clock::elapsed(lastTx, now) / kNanosPerMs > kKeepAliveMs)
      send_keepalive();
   if (negotiation_expired())
   {
      csrSentAt = 0;
      errorText = "Secure tunnel is not supported by peer (negotiation timeout)";
      owner->OnSecureNegotiationFailed(this, 1, errorText);
   }
}

bool SecureTransport::negotiation_expired() const
{
   return csrSentAt != 0 && clock::wallSeconds() > csrSentAt + 2;
}

bool SecureTransport::timer_due(clock::Nanos now) const
{
   return negotiation_expired() || inactive(now);
}

int SecureTransport::write_tcp(std::string& frame)
{
   ssize_t n = ::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL);
   if (n < 1)
   {
      int e = n < 0 ? errno : EAGAIN;
      if (isRetry(e))
         return 0;
      SBC_LOG(4) << "Error sending " << frame.size() << " bytes: " << frame.substr(0, 8);
      txError = e;
      errorText = SystemErrorText(e);
      owner->OnSocketError(this, e, "while sending", errorText.c_str());
      return -1;
   }
   lastTx = clock::steadyNow();
   bytesTx += static_cast<std::uint64_t>(n);
   if (static_cast<std::size_t>(n) == frame.size())
   {
      SBC_LOG(7) << "TCP TX " << n << " bytes";
      return static_cast<int>(n);
   }
   SBC_LOG(7) << "TCP TX " << n << "/" << frame.size() << " bytes. Send rescheduled.";
   frame.erase(0, static_cast<std::size_t>(n));
   return 0;
}

bool SecureTransport::send_from_queue()
{
   if (state != Accepted)
      return true;
   TlsState t = tls_state();
   if (t == TlsState::Prepared || t == TlsState::Handshake)
      return true;
   while (std::string* frame = txQueue.peekFront())
   {
      if (frame->empty())
      {
         SBC_LOG(7) << "Zero head of send_q. Skip!";
         txQueue.pop();
         continue;
      }
      int w;
      if (t == TlsState::Up)
      {
         w = tls_write(*frame);
         if (w < 0)
         {
            std::string text = tls_error_text();
            owner->OnSocketError(this, tls_error(), "secure write", text.c_str());
            w = -1;
         }
      }
      else if (t == TlsState::Broken)
         w = -1;
      else
         w = write_tcp(*frame);
      if (w < 1)
      {
         // After a failure the owner may have closed the connection, and the
         // frame with it: only the queue's count is read here.
         SBC_LOG(8) << "send_from_queue returns " << w << ", in queue " << txQueue.size();
         return w == 0;
      }
      txQueue.pop();
   }
   return true;
}

int SecureTransport::send_pdu(std::string& frame, bool immediate)
{
   if (frame.empty())
      return 0;
   std::size_t size = frame.size();
   // Refused without touching the caller's frame.
   if (congested() || !txQueue.push(std::move(frame)))
   {
      errorText = "Transmit queue is full";
      return -1;
   }
   int n = static_cast<int>(txQueue.size());
   SBC_LOG(8) << "Packet of size " << size << " is at pos " << n
              << (immediate ? ", immediate send!" : "");
   if (!immediate)
      return n;
   if (send_from_queue())
      return n;
   SBC_LOG(3) << "send_from_queue failed";
   return -1;
}

int SecureTransport::send_pdu_first(std::string& frame)
{
   if (frame.empty())
      return 0;
   if (congested())
   {
      errorText = "Transmit queue is full";
      return -1;
   }
   // Only frames held by the negotiation wait here, none of them begun; put
   // in one step, as other threads may be queuing.
   txQueue.pushFront(std::move(frame));
   if (send_from_queue())
      return static_cast<int>(txQueue.size());
   SBC_LOG(3) << "send_from_queue failed";
   return -1;
}

int SecureTransport::push_if_open(std::string& frame)
{
   if (frame.empty())
      return 0;
   return static_cast<int>(txQueue.pushIfOpen(frame));
}

void SecureTransport::open_tx_queue() { txQueue.setOpen(true); }

int SecureTransport::pop(std::string& out)
{
   auto packet = rxQueue.pop();
   if (!packet)
      return rxError != 0 ? -1 : 0;
   out = std::move(*packet);
   return static_cast<int>(out.size());
}

bool SecureTransport::congested() const { return txQueue.size() == txQueue.capacity(); }

bool SecureTransport::tx_pending() const { return !txQueue.empty(); }

bool SecureTransport::inactive(clock::Nanos now) const
{
   return lastRx != clock::kNever && (now - lastRx) / kNanosPerMs > kInactivityMs;
}

void SecureTransport::print_stats() const
{
   clock::Nanos now = clock::steadyNow();
   std::int64_t uptime = connectedAt == clock::kNever ? 0 : (now - connectedAt) / kNanosPerSecond;
   SBC_LOG(4) << "=== TCP Statistics: " << "uptime " << uptime << " sec, " << "KA rx/tx " << kaRx
              << "/" << kaTx << ", " << "bytes rx/tx " << bytesRx << "/" << bytesTx << ", "
              << "elapsed ms rx/tx " << clock::elapsed(lastRx, now) / kNanosPerMs << "/"
              << clock::elapsed(lastTx, now) / kNanosPerMs;
}

bool SecureTransport::check_io(long result, const char* where)
{
   if (result > 0)
      return true;
   if (result == 0)
   {
      state = Invalid;
      errorText = std::string("Connection is terminated by peer - ") + where;
      owner->OnDisconnected(this);
      return false;
   }
   int e = errno;
   if (isRetry(e))
      return false;
   rxError = e;
   errorText = SystemErrorText(e);
   owner->OnSocketError(this, e, where, errorText.c_str());
   return false;
}

void SecureTransport::recv_to_queue()
{
   TlsState t = tls_state();
   if (t == TlsState::Up)
   {
      if (tls_read() < 0)
      {
         std::string text = tls_error_text();
         owner->OnSocketError(this, tls_error(), "secure read", text.c_str());
         if (tls_state() == TlsState::Broken)
         {
            errorText = "Secure read failed: " + tls_error_text();
            owner->OnSecureNegotiationFailed(this, 4, errorText);
         }
      }
      return;
   }
   if (t != TlsState::None)
      SBC_LOG(5) << "Secure state on rx: " << static_cast<int>(t);
   read_plain_frames();
}

void SecureTransport::read_plain_frames()
{
   std::uint32_t frames = 0;
   if (!rxPacket.empty())
   {
      std::size_t size = rxPacket.size();
      std::size_t want = size - rxHave;
      SBC_LOG(8) << "Receiving buffer is " << size << " bytes long, only " << rxHave
                 << " bytes are in, trying to read another " << want << " bytes";
      ssize_t n = ::recv(socket, rxPacket.data() + rxHave, want, 0);
      if (!check_io(n, "while reading packet's remainder"))
         return;
      lastRx = clock::steadyNow();
      bytesRx += static_cast<std::uint64_t>(n);
      rxHave += static_cast<std::uint32_t>(n);
      if (static_cast<std::size_t>(n) < want)
      {
         SBC_LOG(8) << "After reading " << n << " bytes there's " << rxHave << " bytes out of "
                    << size << " bytes";
         return;
      }
      ++frames;
      if (preprocess_read())
         SBC_LOG(8) << "After reading " << n
                    << " bytes the reading buffer is completed and put in recvQ, qsize="
                    << rxQueue.size();
   }
   for (;;)
   {
      // An event handler may have ended the connection. A full queue or a
      // used-up budget leaves the rest readable for the next pass. Once an
      // "SSA0" has started the handshake the rest of the stream belongs to
      // the TLS library.
      if (socket < 0 || rxQueue.size() >= rxQueue.capacity() || frames >= kFramesPerRead ||
          tls_state() == TlsState::Up || tls_handshaking())
         return;
      rxHave = 0;
      // The header is taken as it comes, not peeked at until complete: bytes
      // left waiting in the socket keep it readable, and a peer that closes
      // after part of a header would never be noticed.
      ssize_t n = ::recv(socket, rxHeader + rxHeaderHave, sizeof rxHeader - rxHeaderHave, 0);
      if (!check_io(n, rxHeaderHave == 0 ? "while begin to read a packet from tunnel"
                                         : "while reading pktlen from tunnel"))
         return;
      bytesRx += static_cast<std::uint64_t>(n);
      rxHeaderHave += static_cast<std::uint32_t>(n);
      if (rxHeaderHave < sizeof rxHeader)
         return;
      rxHeaderHave = 0;
      std::uint32_t word = static_cast<std::uint32_t>(rxHeader[0]) |
                           static_cast<std::uint32_t>(rxHeader[1]) << 8 |
                           static_cast<std::uint32_t>(rxHeader[2]) << 16 |
                           static_cast<std::uint32_t>(rxHeader[3]) << 24;
      std::uint32_t length = word & 0xFFFF;
      if ((length ^ 0xFFFF) != (word >> 16))
      {
         rxError = EINVAL;
         errorText = "Invalid signature received";
         char hex[16];
         std::snprintf(hex, sizeof hex, "%x", word);
         SBC_LOG(3) << "Invalid signature received: 0x" << hex;
         owner->OnSocketError(this, EINVAL, "while reading packet from tunnel", errorText.c_str());
         return;
      }
      // Every payload starts with a 4-byte tag; a shorter frame means the
      // stream cannot be trusted any more.
      if (length < 4)
      {
         rxError = EINVAL;
         errorText = "Invalid frame length received";
         SBC_LOG(3) << "Invalid frame length received: " << length;
         owner->OnSocketError(this, EINVAL, "while reading packet from tunnel", errorText.c_str());
         return;
      }
      rxPacket.resize(length);
      n = ::recv(socket, rxPacket.data(), length, 0);
      if (!check_io(n, "while reading packet data from tunnel"))
         return;
      lastRx = clock::steadyNow();
      bytesRx += static_cast<std::uint64_t>(n);
      rxHave += static_cast<std::uint32_t>(n);
      if (static_cast<std::size_t>(n) < length)
      {
         SBC_LOG(8) << "Received " << rxHave << "/" << length << " bytes into receive buffer";
         return;
      }
      ++frames;
      if (preprocess_read())
         SBC_LOG(8) << "Packet of " << n << " bytes is received and put in recvQ, qsize="
                    << rxQueue.size();
   }
}

bool SecureTransport::preprocess_read()
{
   if (rxPacket == "LAPK")
   {
      SBC_LOG(7) << "Keep-alive received";
      ++kaRx;
      rxPacket.clear();
      return false;
   }
   if (rxPacket.compare(0, 4, "SSA0") == 0)
   {
      got_ssa();
      return false;
   }
   std::size_t size = rxPacket.size();
   bool queued = rxQueue.push(std::move(rxPacket));
   rxPacket.clear();
   rxHave = 0;
   if (!queued)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this))
         << "Receive queue is full, dropping packet of " << size << " bytes";
      return false;
   }
   SBC_LOG(8) << "TCP Enqueued packet of " << size << " bytes, qsize=" << rxQueue.size();
   return true;
}

void SecureTransport::send_keepalive()
{
   if (state != Accepted)
   {
      SBC_LOG(4) << "Can't send keep-alive in state " << state;
      return;
   }
   std::string frame = kKeepAliveFrame;
   if (send_pdu(frame, false) != -1)
   {
      ++kaTx;
      SBC_LOG(7) << "Sent keep-alive. Stats: " << kaTx << " KA sent, " << kaRx << " KA received";
   }
   else
      SBC_LOG(4) << "Error sending keep-alive. Stats: " << kaTx << " KA sent, " << kaRx
                 << " KA received";
}

bool SecureTransport::may_write() const
{
   if (state != Accepted)
      return false;
   TlsState t = tls_state();
   return t == TlsState::None || t == TlsState::NonSecure || t == TlsState::Up;
}

// The remote-log records are complete "LOGE" frames. Each goes through the
// send queue, and only while that queue is empty, so a record that the socket
// takes in part is finished before anything else is written.
void SecureTransport::write_remote_log()
{
   if (!may_write())
      return;
   PacketQueue& records = tunnelLogSubsystem.remoteQueue;
   while (socket >= 0 && txQueue.empty())
   {
      auto record = records.pop();
      if (!record)
         return;
      if (record->empty() || !txQueue.push(std::move(*record)))
         continue;
      if (!send_from_queue())
         return;
   }
}

bool SecureTransport::negotiate(int securityMode, const std::string& certFile,
                                const std::string& keyFile)
{
   // The layer of the previous connection goes first, whatever the mode.
   tls.reset();
   mode = securityMode;
   if (securityMode == 0)
   {
      SBC_LOG(5) << "Using non-secure mode";
      return true;
   }
   if (!tls_negotiate(certFile, keyFile))
   {
      SBC_LOG(5) << "Reverted to non-secure mode";
      mode = 0;
      tls.reset();
      return false;
   }
   SBC_LOG(5) << "Requesting secure mode " << mode;
   std::string csr = secure::makeCsr0(mode);
   csrSentAt = clock::wallSeconds();
   // Ahead of anything queued, and once: a "CSR0" that does not go out
   // whole is left to the negotiation timer.
   return write_tcp(csr) > 0;
}

void SecureTransport::got_ssa()
{
   secure::SsaVerdict v = secure::judgeSsa0(rxPacket, mode);
   rxPacket.clear();
   rxHave = 0;
   if (tls && tls->state() != TlsLayer::Prepared)
   {
      // A second answer would run the handshake again on a live session and
      // restart the media cipher's sequence numbers under the same keys.
      SBC_LOG(3) << "Secure tunnel: SSA in TLS state " << TlsLayer::stateName(tls->state())
                 << " ignored";
      return;
   }
   csrSentAt = 0;
   if (v.startHandshake)
   {
      if (!tls_connect())
         report_handshake_failure();
      return;
   }
   errorText = v.text;
   owner->OnSecureNegotiationFailed(this, v.failureCode, errorText);
}

void SecureTransport::report_handshake_failure()
{
   errorText = "TLS handshake failed: " + tls_error_text();
   owner->OnSecureNegotiationFailed(this, secure::kHandshakeFailed, errorText);
}

void SecureTransport::drive_handshake(platform::FdSet& fds, clock::Nanos now)
{
   const bool ready = (tls->handshakeWantsRead() && fds.readyToRead(socket)) ||
                      (tls->handshakeWantsWrite() && fds.readyToWrite(socket));
   if (!ready && !tls->handshake_due(now))
      return;
   if (tls->continue_handshake(now) == TlsLayer::HandshakeStep::Failed)
      report_handshake_failure();
}

bool SecureTransport::encrypt(std::string& frame)
{
   if (!tls || tls->state() != TlsLayer::Up)
   {
      SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Secure channel is down, can't encrypt frame...";
      return false;
   }
   return tls->encrypt(frame);
}

bool SecureTransport::decrypt(std::string& frame)
{
   if (!tls || tls->state() != TlsLayer::Up)
   {
      SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Secure channel is down, can't decrypt frame...";
      return false;
   }
   return tls->decrypt(frame);
}

void SecureTransport::change_salt(const std::string& message)
{
   if (tls && tls->state() == TlsLayer::Up)
      tls->change_salt(message);
}

std::uint64_t SecureTransport::decoded_frames() const { return tls ? tls->decoded_frames() : 0; }

std::uint32_t SecureTransport::discarded_frames() const
{
   return tls ? tls->discarded_frames() : 0;
}

void SecureTransport::frame_stats(std::uint32_t& late, std::uint32_t& decoded)
{
   if (!tls)
      return;
   FrameStatsRing::Counts c = tls->frame_stats();
   late = c.late;
   decoded = c.decoded;
}

// ---- Secure layer hooks ---------------------------------------------------
// Without a layer (mode 0, or a set-up that failed) the transport is a plain
// connection.

SecureTransport::TlsState SecureTransport::tls_state() const
{
   return tls ? static_cast<TlsState>(tls->state()) : TlsState::None;
}

void SecureTransport::tls_set_socket(int s)
{
   if (tls)
      tls->set_socket(s);
}

bool SecureTransport::tls_take_want_write() { return tls && tls->takeWantWrite(); }

bool SecureTransport::tls_write_waits_for_read() const { return tls && tls->writeWaitsForRead(); }

int SecureTransport::tls_write(std::string& frame) { return tls ? tls->write(frame) : -1; }

int SecureTransport::tls_read() { return tls ? tls->read() : -1; }

bool SecureTransport::tls_pending() const { return tls && tls->hasPendingData(); }

bool SecureTransport::tls_connect()
{
   if (!tls)
   {
      SBC_LOG(3) << "No secure layer to run the handshake";
      return false;
   }
   return tls->connect() != TlsLayer::HandshakeStep::Failed;
}

bool SecureTransport::tls_handshaking() const { return tls && tls->handshaking(); }

bool SecureTransport::tls_negotiate(const std::string& certFile, const std::string& keyFile)
{
   TlsTransportLink link;
   link.rxPacket = &rxPacket;
   link.rxHave = &rxHave;
   link.rxQueue = &rxQueue;
   link.lastRx = &lastRx;
   link.bytesRx = &bytesRx;
   link.lastTx = &lastTx;
   link.bytesTx = &bytesTx;
   link.framesPerRead = kFramesPerRead;
   link.preprocessRead = [this] { return preprocess_read(); };
   link.secureReady = [this] { owner->OnSecureNegotiationOK(this); };
   tls = std::make_unique<TlsLayer>(std::move(link), socket);
   if (tls->valid() && tls->negotiate(certFile, keyFile))
      return true;
   errorText = tls->errorText;
   return false;
}

int SecureTransport::tls_error() const { return tls ? tls->sslError : 0; }

std::string SecureTransport::tls_error_text() const { return tls ? tls->errorText : std::string(); }
}
