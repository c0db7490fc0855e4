/*
 * Runs the tunnel's UDP media channel: the socket, the "APDU" echo handshake that makes the
 * channel Active, the receive dispatch and the transmit queue. Activate stores the PBX's packet,
 * connects the socket to the owner's remote address and sends it. Process resends it on timers and
 * reads replies. An exact echo makes the channel Active and goes back to the PBX over TCP. Media
 * threads call send_if_active, which writes at once when the queue is empty and queues otherwise;
 * the main loop writes one queued datagram per writable pass. Each pass calls Build before the
 * wait and Process after it, with the same descriptor set.
 */
#include "tunnel/TunnelUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/FdSet.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"

namespace zuvt
{
std::atomic<std::uint32_t> UdpChannel::txQueueLimit{UdpChannel::kDefaultTxQueueLimit};

namespace
{
constexpr clock::Nanos kSecond = clock::kNanosPerSecond;

// Integer division truncates, so 30.9 s counts as 30 and a "more than 30" check first holds at 31
// whole seconds.
std::int64_t wholeSecondsSince(clock::Nanos since, clock::Nanos now)
{
   return clock::elapsed(since, now) / kSecond;
}

std::string tagOf(const char* data, std::uint32_t length)
{
   // Shorter data gives a shorter tag; bytes are made printable for the log.
   return PrintableText(std::string_view(data, length < 4 ? length : 4));
}
}

UdpChannel::UdpChannel(UdpChannelOwner owner) : owner_(std::move(owner)) {}

UdpChannel::~UdpChannel() { close(); }

const char* UdpChannel::stateName(std::int32_t state)
{
   switch (state)
   {
   case Closed:
      return "Closed";
   case Passive:
      return "Passive";
   case WaitAuth:
      return "WaitAuth";
   case Active:
      return "Active";
   }
   return "Unknown";
}

// A call with the current state neither logs nor touches lastStateChange_, so PrintStats counts
// uptime or downtime from the last real change.
void UdpChannel::set_state(std::int32_t newState, const char* reason)
{
   std::int32_t old = state_.load();
   if (old == newState)
      return;
   SBC_LOG(5) << reason << ": " << stateName(old) << " -> " << stateName(newState);
   state_.store(newState);
   lastStateChange_ = clock::steadyNow();
}

bool UdpChannel::hasSocket() const
{
   std::lock_guard<std::mutex> lock(socketMutex_);
   return socket_.valid();
}

std::size_t UdpChannel::queueSize() const
{
   std::lock_guard<std::mutex> lock(queueMutex_);
   return txQueue_.size();
}

void UdpChannel::Open()
{
   // The old socket, expected packet, queue and counters all go first, so a reopen leaves the
   // channel Passive until the next Activate.
   close();
   platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
   if (!fd)
   {
      SBC_LOG(3) << "Failed to create UDP listener";
      return;
   }
   // No address reuse: the socket takes an ephemeral port when it connects,
   // and the kernel hands sockets that all allow reuse the same one. Two
   // channels to one PBX on one port would then be one address, and one of
   // them would read the other's datagrams.
   platform::setNonBlocking(fd.get());
   {
      std::lock_guard<std::mutex> lock(socketMutex_);
      socket_ = std::move(fd);
   }
   // Build ignores a Passive socket: nothing is read or written until send_apdu moves it to
   // WaitAuth.
   set_state(Passive, "Open");
}

void UdpChannel::close()
{
   {
      std::lock_guard<std::mutex> lock(socketMutex_);
      socket_.reset();
   }
   set_state(Closed, "close");
   lastApduAck_ = lastApduSent_ = clock::kNever;
   expectedApdu_.clear();
   {
      std::lock_guard<std::mutex> lock(queueMutex_);
      txQueue_.clear();
   }
   bytesRx_ = 0;
   bytesTx_ = 0;
}

void UdpChannel::Activate(std::string& apdu)
{
   // Its echo could never come back (longer datagrams are dropped on
   // receipt), and one too long to send would stay queued for good.
   if (apdu.size() > kReceiveBufferSize)
   {
      SBC_LOG(3) << "UDP channel activation refused: APDU of " << apdu.size()
                 << " bytes, at most " << kReceiveBufferSize;
      return;
   }
   // The packet is stored only after Open, because Open's close would clear it.
   if (!hasSocket())
      Open();
   expectedApdu_ = std::move(apdu);
   // Leaves the caller an empty string, not a moved-from one.
   apdu.clear();
   lastApduAck_ = clock::kNever;
   // Open can fail to create a socket; the packet then stays stored but nothing is sent and the
   // state stays Closed.
   if (!hasSocket())
      return;
   // Back to Passive even from Active, so send_apdu moves to WaitAuth and media leaves UDP until
   // the new packet is echoed.
   set_state(Passive, "activate");

   const Endpoint remote = owner_.remote ? owner_.remote() : Endpoint{};
   sockaddr_in to{};
   remote.toSockaddr(to);
   int rc;
   int err = 0;
   {
      std::lock_guard<std::mutex> lock(socketMutex_);
      // Connecting a UDP socket fixes its send destination and binds an ephemeral port; the kernel
      // then delivers only datagrams from that peer.
      rc = ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (rc != 0)
         err = errno;
   }
   if (rc != 0)
   {
      SBC_LOG(3) << "Failed to set destination for UDP channel to " << remote << ", error " << err;
      return;
   }
   sockaddr_in local{};
   socklen_t len = sizeof local;
   {
      std::lock_guard<std::mutex> lock(socketMutex_);
      rc = ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &len);
   }
   if (rc == 0)
      SBC_LOG(5) << "UDP channel is bound to " << Endpoint::fromSockaddr(local).text();
   send_apdu(false);
}

void UdpChannel::send_apdu(bool resend)
{
   // Sent urgent: send queues the packet if the write fails and still returns true, so
   // lastApduSent_ moves on whenever a socket exists.
   if (!send(expectedApdu_.data(), static_cast<std::uint32_t>(expectedApdu_.size()), true))
      return;
   lastApduSent_ = clock::steadyNow();
   std::int32_t s = state_.load();
   if (s == Closed || s == Passive)
      set_state(WaitAuth, "send_apdu");
   // Only for the log: the text after the 4-byte tag up to the first zero byte, e.g. "APDU" +
   // "abc\0" logs "abc".
   std::string token = expectedApdu_.size() > 4 ? expectedApdu_.substr(4) : std::string();
   token = token.substr(0, token.find('\0'));
   SBC_LOG(6) << (resend ? "Resent" : "Sent") << " UDP channel authentication "
              << PrintableText(token) << " to " << (owner_.remote ? owner_.remote() : Endpoint{});
}

void UdpChannel::Build(platform::FdSet& fds, clock::Nanos now)
{
   if (!hasSocket())
      return;
   std::int32_t s = state_.load();
   // Not even read interest here, so datagrams arriving before the first send_apdu stay unread.
   if (s == Closed || s == Passive)
      return;
   int fd;
   {
      std::lock_guard<std::mutex> lock(socketMutex_);
      fd = socket_.get();
   }
   fds.setExcept(fd);
   fds.setRead(fd);
   // The pacer runs in every pass, so that the silence check is not skipped
   // while media keeps the queue busy. Only an Active channel drains its
   // queue; otherwise a queued datagram would make every pass writable.
   bool paced = check_apdu_needed(now);
   // State is read again because check_apdu_needed may just have dropped Active to WaitAuth.
   if ((state_.load() == Active && queueSize() > 0) || paced)
      fds.setWrite(fd);
}

bool UdpChannel::check_apdu_needed(clock::Nanos now)
{
   // Every echo refreshes lastApduAck_, so this needs more than 30 whole seconds without one; the
   // byte counters restart with the next activation.
   if (state_.load() == Active && wholeSecondsSince(lastApduAck_, now) > kSilenceSeconds)
   {
      SBC_LOG(3) << "UDP channel has been silent for more than " << kSilenceSeconds
                 << " seconds, temporarily disabling UDP";
      set_state(WaitAuth, "check_apdu_needed");
      bytesTx_ = 0;
      bytesRx_ = 0;
   }
   // The first call only arms the pacer.
   if (pacer_ == clock::kNever)
   {
      pacer_ = now;
      return false;
   }
   // At most once a second: with the pacer at 10.0 s, a call at 10.6 s returns false and one at
   // 11.0 s returns true and moves the pacer to 11.0 s.
   if (now - pacer_ >= kSecond)
   {
      pacer_ = now;
      return true;
   }
   return false;
}

void UdpChannel::Process(platform::FdSet& fds)
{
   int fd;
   {
      std::lock_guard<std::mutex> lock(socketMutex_);
      fd = socket_.get();
   }
   if (fd < 0)
      return;
   // Reopening clears the expected packet, so the channel stays Passive until the PBX sends a new
   // one.
   if (fds.hasException(fd))
   {
      SBC_LOG(4) << "Got socket exception, reopening UDP channel";
      Open();
      return;
   }
   const clock::Nanos now = clock::steadyNow();
   if (fds.readyToWrite(fd))
   {
      const std::int64_t s = wholeSecondsSince(lastApduSent_, now);
      const std::int32_t state = state_.load();
      if (state == Active)
      {
         // Unanswered when the last echo is older than the last send.
         const bool unanswered = lastApduAck_ < lastApduSent_;
         // With a send at 0 s and its echo at 0.2 s the next resend comes at 15 s; without the
         // echo it comes at 5 s.
         if ((unanswered && s >= kUnansweredResendSeconds) || s >= kResendSeconds)
            send_apdu(true);
         // One queued datagram per writable pass, after any resend.
         drain_tx();
      }
      else if (state == WaitAuth && s >= kUnansweredResendSeconds)
      {
         send_apdu(true);
      }
   }
   // Reads come after writes, so an echo read here is judged against this pass's send time.
   if (fds.readyToRead(fd))
      on_read(now);
}

void UdpChannel::on_read(clock::Nanos now)
{
   // A busy channel reads at most ten datagrams per pass; the rest stays readable for the next
   // pass.
   for (int i = 0; i < kMaxReadsPerRound; ++i)
   {
      // Restored each round because the previous datagram shrank the buffer or was moved out of
      // it.
      rxBuffer_.resize(kReceiveBufferSize);
      ssize_t n;
      {
         std::lock_guard<std::mutex> lock(socketMutex_);
         if (!socket_)
            return;
         // MSG_TRUNC makes recv report a datagram's full length even when the buffer cut it, which
         // the size check below relies on.
         n = ::recv(socket_.get(), rxBuffer_.data(), rxBuffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
      }
      // Also ends the round when nothing is left to read.
      if (n < 0)
         return;
      if (static_cast<std::size_t>(n) > kReceiveBufferSize)
      {
         SBC_LOG_REPEAT(4, log::repeatKey(this))
            << "RX UDP datagram of " << n << " bytes dropped: larger than " << kReceiveBufferSize;
         continue;
      }
      // Fewer than four bytes cannot hold a tag.
      if (n < 4)
      {
         SBC_LOG(8) << "RX UDP Malformed packet of size " << n;
         continue;
      }
      rxBuffer_.resize(static_cast<std::size_t>(n));
      SBC_LOG(8) << "RX UDP " << tagOf(rxBuffer_.data(), 4) << " " << n << " bytes";
      bytesRx_ += static_cast<std::uint64_t>(n);
      process_rx_buf(now);
   }
}

void UdpChannel::process_rx_buf(clock::Nanos now)
{
   const std::string tag = rxBuffer_.substr(0, 4);
   if (tag == "APDU")
   {
      process_apdu(rxBuffer_, now);
      return;
   }
   if (tag == "RTP0" || tag == "SRTP" || tag == "PING")
   {
      // Moved rather than copied; the next read resizes the buffer again.
      std::string message = std::move(rxBuffer_);
      rxBuffer_.clear();
      if (owner_.deliver)
         owner_.deliver(message);
      return;
   }
   SBC_LOG_REPEAT(6, log::repeatKey(this, log::repeatKey(tag)))
      << "Unsupported UDP packet type: 0x" << HexText(tag.data(), tag.size());
}

void UdpChannel::process_apdu(const std::string& packet, clock::Nanos now)
{
   SBC_LOG(6) << "Received UDP channel authentication acknowledge";
   // Byte-for-byte equality; after close the expected packet is empty and no echo can match.
   if (!expectedApdu_.empty() && packet == expectedApdu_)
   {
      lastApduAck_ = now;
      if (state_.load() != Active)
      {
         SBC_LOG(4) << "UDP channel is established and will be used for media transmission!";
         set_state(Active, "process_apdu");
      }
      SBC_LOG(7) << "Sending UDPA back to PBX via TCP";
      // Each matching echo is returned over TCP, not only the first.
      if (owner_.sendTcp)
         owner_.sendTcp(packet);
      return;
   }
   SBC_LOG_REPEAT(3, log::repeatKey(this)) << "UDP channel got wrong acknowledge: " << PrintableText(packet)
                                           << "; expected " << PrintableText(expectedApdu_);
}

bool UdpChannel::send_if_active(const std::string& packet, bool urgent)
{
   if (state_.load() != Active)
      return false;
   return send(packet.data(), static_cast<std::uint32_t>(packet.size()), urgent);
}

void UdpChannel::enqueue(const char* data, std::uint32_t length)
{
   bool first;
   {
      std::lock_guard<std::mutex> lock(queueMutex_);
      txQueue_.emplace_back(data, length);
      first = txQueue_.size() == 1;
   }
   // The main loop's current wait may not watch for write readiness: without
   // this the datagram would wait for the wait's time-out.
   if (first && owner_.wake)
      owner_.wake();
}

bool UdpChannel::send(const char* data, std::uint32_t length, bool urgent)
{
   if (!hasSocket())
      return false;
   // Urgent data ignores the queue and its limit, so it may overtake queued datagrams; the call
   // reports success either way.
   if (urgent)
   {
      if (!write(data, length))
      {
         enqueue(data, length);
         SBC_LOG(4) << "UDP TX FIFO enqueued urgent, size: " << queueSize();
      }
      return true;
   }
   const std::uint32_t limit = txQueueLimit.load();
   std::unique_lock<std::mutex> lock(queueMutex_);
   const std::size_t n = txQueue_.size();
   // At the limit the oldest entry gives way: with 512 queued, a new batch drops the front one,
   // the queue stays at 512 and skipped_ grows.
   if (limit != 0 && n >= limit)
   {
      std::string oldest;
      bool taken = !txQueue_.empty();
      if (taken)
      {
         oldest = std::move(txQueue_.front());
         txQueue_.pop_front();
      }
      txQueue_.emplace_back(data, length);
      // Unlocked before logging so media threads do not wait on the log.
      lock.unlock();
      if (taken)
         SBC_LOG_REPEAT(3, log::repeatKey(this))
            << "TX UDP " << oldest.size() << " " << length << " bytes discarded due to buffer overflow";
      ++skipped_;
      return true;
   }
   // The write happens outside the lock; a full socket buffer queues the datagram and wakes the
   // main loop.
   if (n == 0)
   {
      lock.unlock();
      if (!write(data, length))
         enqueue(data, length);
      return true;
   }
   // Behind earlier entries so order holds; the main loop already asks for write readiness for a
   // non-empty queue.
   txQueue_.emplace_back(data, length);
   return true;
}

void UdpChannel::drain_tx()
{
   std::string next;
   {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (txQueue_.empty())
         return;
      next = std::move(txQueue_.front());
      txQueue_.pop_front();
   }
   // Popped before the write, so a failed datagram is counted as skipped and not retried.
   if (!write(next.data(), static_cast<std::uint32_t>(next.size())))
      ++skipped_;
}

bool UdpChannel::write(const char* data, std::uint32_t length)
{
   ssize_t n;
   int err = 0;
   {
      std::lock_guard<std::mutex> lock(socketMutex_);
      if (!socket_)
         return false;
      // A media thread never blocks here.
      n = ::send(socket_.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0)
         err = errno;
   }
   // A datagram goes whole or not at all, so a short count is treated as a failure.
   if (n < 0 || static_cast<std::uint32_t>(n) != length)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this, err))
         << "TX UDP " << tagOf(data, length) << " " << length << " bytes failed with error code " << err;
      SBC_LOG_REPEAT(3, log::repeatKey(this, err))
         << "UDP send error " << err << ": " << platform::errorText(err);
      return false;
   }
   SBC_LOG(8) << "TX UDP " << tagOf(data, length) << " " << length << " bytes";
   bytesTx_ += length;
   return true;
}

void UdpChannel::PrintStats() const
{
   const clock::Nanos now = clock::steadyNow();
   const std::int32_t s = state_.load();
   // Uptime while Active, downtime otherwise, both since the last state change.
   SBC_LOG(4) << "=== UDP Statistics: " << stateName(s) << ", "
              << (s == Active ? "uptime " : "downtime ") << wholeSecondsSince(lastStateChange_, now)
              << " sec" << ", UDPA rx/tx " << wholeSecondsSince(lastApduAck_, now) << "/"
              << wholeSecondsSince(lastApduSent_, now) << " sec ago" << ", bytes rx/tx "
              << bytesRx_.load() << "/" << bytesTx_.load() << ", queue tx " << queueSize()
              << ", skip tx " << skipped_.load();
}
}
