#pragma once
// The tunnel's optional UDP media path to the PBX. The PBX alone switches it
// on: it sends an "APDU" packet over TCP; the channel sends that packet as a
// datagram to the tunnel's remote address, and when the PBX echoes it back
// byte for byte the channel is Active and carries media and "PONG". Every
// datagram is one tunnel message (tag + data) without a frame header.
//
//    Closed -Open-> Passive -Activate/send_apdu-> WaitAuth -echo-> Active
//    Active -no echo for more than 30 s-> WaitAuth
//
// Threads and locks: the main thread runs everything except the send path
// (send_if_active, send, write), which the bridge's media threads enter for
// every batch. `socketMutex_` guards the descriptor against a media thread
// writing while the main thread closes, reopens or connects it; `queueMutex_`
// guards the transmit queue. Neither is held while the other is taken, and
// no other lock is taken under them. The state and the counters are atomic.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/Socket.h"
#include "runtime/Clock.h"
#include "tunnel/Endpoint.h"

namespace platform
{
class FdSet;
}

namespace zuvt
{
// What the channel needs from its tunnel link.
struct UdpChannelOwner
{
   std::function<Endpoint()> remote;                    // the tunnel's current remote address
   std::function<void(std::string&)> deliver;           // the bridge's OnDataReceived
   std::function<bool(const std::string&)> sendTcp;     // a tunnel message over TCP
   // Ends the main loop's wait: a media thread queued a datagram on an empty
   // queue, which the main loop writes only when it asks for write readiness.
   std::function<void()> wake;
};

class UdpChannel
{
 public:
   enum State : std::int32_t
   {
      Closed = 0,
      Passive = 1,
      WaitAuth = 2,
      Active = 3,
   };

   static constexpr std::uint32_t kDefaultTxQueueLimit = 512;
   static constexpr int kMaxReadsPerRound = 10;
   static constexpr std::size_t kReceiveBufferSize = 2048;
   static constexpr std::int64_t kResendSeconds = 15;
   static constexpr std::int64_t kUnansweredResendSeconds = 5;
   static constexpr std::int64_t kSilenceSeconds = 30;

   // The limit of every channel's transmit queue, in entries: 512 until a
   // bridge starts, then the RtpTxSize of the bridge started last; 0 means
   // no limit. Urgent datagrams are queued beyond it.
   static std::atomic<std::uint32_t> txQueueLimit;

   explicit UdpChannel(UdpChannelOwner owner);
   ~UdpChannel();
   UdpChannel(const UdpChannel&) = delete;
   UdpChannel& operator=(const UdpChannel&) = delete;

   // Closes whatever is open and creates a new socket: Passive.
   void Open();
   // Closes the socket: Closed, expected packet, queue and byte counters cleared.
   void close();
   // The PBX's "APDU" packet (taken over): connect to the tunnel's remote
   // address and send it; a new packet restarts the authentication.
   void Activate(std::string& apdu);
   void Build(platform::FdSet& fds, clock::Nanos now);
   void Process(platform::FdSet& fds);
   // Sends while Active; false at once otherwise (the caller then uses TCP).
   bool send_if_active(const std::string& packet, bool urgent);
   void PrintStats() const;

   std::int32_t state() const { return state_.load(); }
   std::uint64_t bytesReceived() const { return bytesRx_.load(); }
   std::uint64_t bytesSent() const { return bytesTx_.load(); }
   std::uint32_t skipped() const { return skipped_.load(); }
   std::size_t queueSize() const;
   bool hasSocket() const;
   static const char* stateName(std::int32_t state);

 private:
   bool send(const char* data, std::uint32_t length, bool urgent);
   void send_apdu(bool resend);
   bool write(const char* data, std::uint32_t length);
   void drain_tx();
   void on_read(clock::Nanos now);
   void process_rx_buf(clock::Nanos now);
   void process_apdu(const std::string& packet, clock::Nanos now);
   bool check_apdu_needed(clock::Nanos now);
   void set_state(std::int32_t newState, const char* reason);
   // Appends a copy; wakes the main loop when the queue was empty.
   void enqueue(const char* data, std::uint32_t length);

   UdpChannelOwner owner_;
   mutable std::mutex socketMutex_;
   platform::Fd socket_;
   std::atomic<std::int32_t> state_{Closed};
   std::string expectedApdu_;
   clock::Nanos lastApduSent_ = clock::kNever;
   clock::Nanos lastApduAck_ = clock::kNever;
   clock::Nanos lastStateChange_ = clock::kNever;
   std::string rxBuffer_;
   mutable std::mutex queueMutex_;
   std::deque<std::string> txQueue_;
   std::atomic<std::uint64_t> bytesRx_{0};
   std::atomic<std::uint64_t> bytesTx_{0};
   std::atomic<std::uint32_t> skipped_{0};
   // Write-readiness pacer: one per channel, so that every channel gets its
   // once-a-second pass for its resend timers.
   clock::Nanos pacer_ = clock::kNever;
};
}
