#pragma once
// The media side of one bridge: its LAN socket pairs, the media session map
// (phone RTP endpoint -> the connections using it), the loopback map (the
// PBX's stand-in endpoint -> the phone endpoint it stands for), the "RTP0"
// batch toward the tunnel and the two media threads. `zuvt::Bridge` holds one
// and forwards its media operations to it.
//
// Locks:
//  - mediaLock_ (the bridge's media lock, recursive, not owned) guards
//    pairs_, sessions_, batch_,
//    every pair's connections and every connection's `socket` and LAN end.
//    It may be taken inside a call session's lock; the tunnel's lock and its
//    queue locks are taken inside it (the batch is sent with it held).
//  - callsLock_ (the bridge's calls lock, recursive, not owned) guards
//    loopbacks_. It may be taken inside a call session's lock.
//  The two are never held together, and no call session's lock is taken
//  inside either.
//  The counters behind sessionCount(), loopbackCount() and mediaCount() are
//  atomics written under the lock of what they count, so statistics can be
//  read under either lock, or none.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/MediaBatch.h"
#include "bridge/Rtp.h"
#include "platform/WakeFd.h"

namespace zuvt
{
class MediaSessions final : public RtpSocket::Owner
{
 public:
   // Hands one "RTP0" batch to the tunnel (which may change it in place,
   // e.g. encrypt it); the result is not looked at.
   using BatchSender = std::function<bool(std::string& batch)>;

   static constexpr std::uint32_t kRtpStepMs = 100;
   static constexpr std::uint32_t kRtcpStepMs = 500;

   // Both locks are the bridge's and must outlive this object.
   MediaSessions(std::recursive_mutex& callsLock, std::recursive_mutex& mediaLock);
   ~MediaSessions();
   MediaSessions(const MediaSessions&) = delete;
   MediaSessions& operator=(const MediaSessions&) = delete;

   // Set before the media threads start.
   void setBatchSender(BatchSender sender);

   // --- socket pairs (main thread, before the threads start / after they end)
   // Opens `count` pairs on even ports upward from firstPort (rounded up to
   // even, 16-bit), skipping pairs that cannot be bound ("Skipped port ").
   // Gives up once every even port has been tried; false when no pair opened.
   bool openSockets(std::uint16_t firstPort, std::uint32_t count, std::string_view rtpAddr);
   void closeSockets();
   std::size_t pairCount() const;
   // The pair at `index` (vector order); null when out of range.
   RtpSocket* pair(std::size_t index);

   // --- registration (SIP thread and main thread; each takes its lock) ---
   // callId may be empty (no call: no notice line).
   void registerLocalEndRtp(const RtpConnectionPtr& mc, std::string_view callId);
   void registerRemoteEndRtp(const RtpConnectionPtr& mc, std::string_view callId,
                             std::string_view destination);
   // The phone's endpoint; addrNet 0 keeps the current address.
   void updateSession(const RtpConnectionPtr& mc, std::uint32_t addrNet, std::uint16_t rtpPortNet,
                      std::uint16_t rtcpPortNet);
   void unregisterRtpSession(const RtpConnectionPtr& mc);
   // Caller holds the media lock. key 0: the connection's own LAN key. True
   // when the key's entry was removed.
   bool eraseRtpSession(const RtpConnectionPtr& mc, MediaKey key);
   // Caller holds the media lock. The chosen pair, with mc already added.
   RtpSocket* selectRtpSocketFor(const RtpConnectionPtr& mc);

   // --- an offer refused: the call's media put back as it stood before ---
   MediaBefore saveMedia(const RtpConnectionPtr& mc);
   // `saved` back whole, every connection of `current` that is not among
   // them released, all under one hold of the media lock: the media threads
   // never see half of it. A connection goes back to its place among those
   // listed for its phone endpoint, behind none that registered after it.
   void restoreMedia(const std::vector<MediaBefore>& saved, const std::vector<RtpConnectionPtr>& current);

   // --- loopbacks ---
   void processForwardLoopback(std::string_view message);   // "FWLP"
   void processLoopback(std::string_view message);          // "PLBK"
   bool maybeApplyLoopback(const RtpConnectionPtr& mc);
   void closeLoopback(const RtpConnectionPtr& mc);           // media lock held
   void eraseProcessedLoopback(const RtpConnectionPtr& mc);
   void removeLoopback(MediaKey key, MediaKey value);

   // --- for the SDP rewriting: the serving pair's address toward the phone
   // and its RTP port (host order); empty / 0 without a pair.
   std::string rtpAddressTo(const RtpMediumConnection& mc, std::string_view destination);
   std::uint16_t rtpPortOf(const RtpMediumConnection& mc);

   // --- media path ---
   // A matched LAN datagram into the batch (media lock held).
   void processLocalRtp(const RtpConnectionPtr& mc, const char* data, std::uint32_t length,
                        bool isRtp) override;
   // Sends the batch when it holds an entry (media lock held).
   void sendRtpToTunnel();
   void resetRtpBatch();
   // Delivers every entry of one "RTP0" message to the phones (main thread);
   // takes the message over and leaves it empty.
   void processTunnelRtp(std::string& message);

   // --- threads ---
   // Run until stopping() is true or stopThreads was called; one step each,
   // stop checked per step.
   void rtpThreadProc(const std::function<bool()>& stopping, std::uint32_t stepMs = kRtpStepMs);
   void rtcpThreadProc(const std::function<bool()>& stopping, std::uint32_t stepMs = kRtcpStepMs);
   // Any thread: both threads leave their loops, ending the wait they are in
   // rather than finishing their step, so that many bridges stop together.
   void stopThreads();
   // One step of each thread, waiting at most stepMs. A step's wait ends
   // early when the set of pairs that serve a connection changes (so a new
   // call's pair is watched at once), for the RTP thread when the RTCP
   // thread has left packets in the batch, and on wakeThreads.
   void rtpStep(std::uint32_t stepMs = kRtpStepMs);
   void rtcpStep(std::uint32_t stepMs = kRtcpStepMs);
   // Ends both threads' current waits (safe from any thread), e.g. once
   // their stop flag is set.
   void wakeThreads();

   // --- statistics, safe without any lock ---
   std::size_t sessionCount() const { return sessionCount_.load(std::memory_order_relaxed); }
   std::size_t loopbackCount() const { return loopbackCount_.load(std::memory_order_relaxed); }
   std::size_t mediaCount() const { return mediaCount_.load(std::memory_order_relaxed); }
   bool hasSessions() const { return sessionCount() != 0; }

   std::recursive_mutex& mediaLock() { return mediaLock_; }
   // For tests: the batch as it stands (media lock held by the caller).
   const RtpBatch& batch() const { return batch_; }
   // For tests: the loopback value for a key, 0 when absent.
   MediaKey loopbackFor(MediaKey key);
   // For tests: the living connections listed under a key.
   std::vector<RtpConnectionPtr> sessionsFor(MediaKey key);

 private:
   using WeakRef = std::weak_ptr<RtpMediumConnection>;
   using WeakList = std::list<WeakRef>;
   // The connections listed under one phone endpoint, in the order they
   // registered (tunnel media goes to the last living one, the newest).
   // Many calls can share an endpoint (a phone that offers one port for
   // every call), so each connection's place is indexed by its owner:
   // finding or erasing one never walks the list. The owner, unlike the
   // address, cannot be reused while a dead reference is still listed.
   struct Place
   {
      WeakList::iterator at;
      std::uint64_t order;   // when it was listed; the list runs in this order
   };
   struct Listing
   {
      WeakList list;
      std::map<WeakRef, Place, std::owner_less<>> where;
      // Dead references are dropped from the front as they appear there; a
      // list that grows to this size is swept whole, then the mark doubles.
      std::size_t sweepAt = kFirstSweep;
   };
   static constexpr std::size_t kFirstSweep = 64;

   // Removes one listed reference from the list and the index.
   static void unlist(Listing& listing, WeakList::iterator ref);
   // Drops dead references at the front; true when a living one is left.
   static bool dropDeadFront(Listing& listing);

   // Recounts the connections served and, when the set of pairs that serve
   // one changed, wakes both threads so that they watch the new set.
   void pairsChanged();      // media lock held
   void sessionsChanged();   // media lock held

   std::recursive_mutex& callsLock_;
   std::map<MediaKey, MediaKey> loopbacks_;   // callsLock_

   std::recursive_mutex& mediaLock_;
   std::vector<std::unique_ptr<RtpSocket>> pairs_;   // stable addresses for mc->socket
   std::map<MediaKey, Listing> sessions_;
   std::vector<bool> pairInUse_;   // per pair: served a connection at the last pairsChanged
   RtpBatch batch_;
   BatchSender sender_;

   std::uint64_t nextOrder_ = 1;   // mediaLock_
   // Lists mc under its phone endpoint: at the back, or at `order` when it
   // goes back to a place it had (media lock held).
   void listSession(const RtpConnectionPtr& mc, std::uint64_t order = 0);

   std::atomic<std::size_t> sessionCount_{0};
   std::atomic<std::size_t> loopbackCount_{0};
   std::atomic<std::size_t> mediaCount_{0};

   std::atomic<bool> threadsStop_{false};
   // In each thread's wait; any thread may signal them, no lock needed.
   platform::WakeFd rtpWake_;
   platform::WakeFd rtcpWake_;
};
}
