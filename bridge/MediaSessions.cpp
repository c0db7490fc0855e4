/*
 * Tracks which local RTP/RTCP socket pair serves each call medium and which connections are listed
 * under each local media endpoint, and moves media between those connections and the tunnel.
 * mediaLock_ guards the pairs, the session listings, the outgoing batch and the sender; callsLock_
 * guards the loopback map. Loopback work is done before the media lock is taken, never inside it.
 * Outgoing packets collect in batch_ through processLocalRtp and leave through sendRtpToTunnel.
 * Incoming batches are split by processTunnelRtp, and each entry goes to the newest living
 * connection listed for its destination. Every change to pairs or sessions ends in pairsChanged,
 * which wakes the media threads when the set of pairs in use changes.
 */
#include "bridge/MediaSessions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"

namespace zuvt
{
namespace
{
using Lock = std::lock_guard<std::recursive_mutex>;

// Prints lowercase hex with no prefix: 255 gives "ff".
std::string hex(std::uint64_t value)
{
   std::ostringstream os;
   os << std::hex << value;
   return os.str();
}

// Both loopback messages: tag, endpoint A (bytes 4-11), endpoint B (12-19).
constexpr std::size_t kLoopbackMessageSize = 20;
}

// A failed wake-up descriptor is only logged; the object still works, but waiting threads then
// notice changes only when a step ends.
MediaSessions::MediaSessions(std::recursive_mutex& callsLock, std::recursive_mutex& mediaLock)
   : callsLock_(callsLock), mediaLock_(mediaLock)
{
   if (!rtpWake_.valid() || !rtcpWake_.valid())
   {
      SBC_LOG(3) << "Can not create the media threads' wake-up descriptors: " << SystemErrorText(errno)
                 << "; a new call's media waits for the end of a step";
   }
}

// Closes every pair before the members go away.
MediaSessions::~MediaSessions() { closeSockets(); }

void MediaSessions::setBatchSender(BatchSender sender)
{
   Lock lock(mediaLock_);
   sender_ = std::move(sender);
}

// ---------------------------------------------------------------------------
// Socket pairs

bool MediaSessions::openSockets(std::uint16_t firstPort, std::uint32_t count, std::string_view rtpAddr)
{
   // The start is rounded up to even: 5001 and 5002 both give 5002, and 65535 wraps to 0, which
   // the loop skips.
   Lock lock(mediaLock_);
   pairs_.clear();
   std::uint16_t p = static_cast<std::uint16_t>((firstPort + 1) & 0xFFFE);
   // Every even port once at most: without a bound, a host where no pair can
   // be bound would search forever.
   for (std::uint32_t tried = 0; pairs_.size() < count && tried < 0x8000; ++tried)
   {
      // Port 0 would let the system choose a port, with the RTCP socket on
      // port 1 no longer next to it.
      auto candidate = std::make_unique<RtpSocket>();
      if (p != 0 && candidate->open(this, p, rtpAddr))
      {
         pairs_.push_back(std::move(candidate));
      }
      else
      {
         SBC_LOG(4) << "Skipped port " << p;
      }
      // The port moves on by 2 whether or not the open succeeded, and it wraps at 16 bits, so
      // 0x8000 tries cover every even port once.
      p = static_cast<std::uint16_t>(p + 2);
   }
   if (pairs_.size() < count)
   {
      SBC_LOG(3) << "Only " << pairs_.size() << " of " << count << " RTP socket pairs could be opened";
   }
   pairsChanged();
   // Succeeds with at least one pair, even when fewer than count could be opened.
   return !pairs_.empty();
}

void MediaSessions::closeSockets()
{
   // Closing and clearing goes through pairsChanged, so threads watching pairs that were in use
   // get woken.
   Lock lock(mediaLock_);
   for (auto& pair : pairs_)
      pair->close();
   pairs_.clear();
   pairsChanged();
}

std::size_t MediaSessions::pairCount() const
{
   Lock lock(mediaLock_);
   return pairs_.size();
}

RtpSocket* MediaSessions::pair(std::size_t index)
{
   Lock lock(mediaLock_);
   return index < pairs_.size() ? pairs_[index].get() : nullptr;
}

// pairInUse_ holds one flag per pair: set when that pair serves any session. It counts as a change
// when a removed pair was in use or when any flag flips. Every caller holds mediaLock_.
void MediaSessions::pairsChanged()
{
   // Pairs opened or closed while serving nothing change nothing watched.
   bool changed = false;
   for (std::size_t i = pairs_.size(); i < pairInUse_.size(); ++i)
      changed = changed || pairInUse_[i];
   pairInUse_.resize(pairs_.size());
   std::size_t total = 0;
   for (std::size_t i = 0; i < pairs_.size(); ++i)
   {
      const std::size_t served = pairs_[i]->sessionCount();
      total += served;
      if (pairInUse_[i] != (served != 0))
      {
         pairInUse_[i] = served != 0;
         changed = true;
      }
   }
   // The total of sessions served across all pairs, refreshed on each call.
   mediaCount_ = total;
   // A thread watches only the pairs in use when its wait began: without
   // this a new call's first packets would wait for the end of the step.
   if (changed)
      wakeThreads();
}

// Called after each insert into or erase from sessions_, so the count stays equal to its size.
void MediaSessions::sessionsChanged() { sessionCount_ = sessions_.size(); }

// ---------------------------------------------------------------------------
// Registration

void MediaSessions::registerLocalEndRtp(const RtpConnectionPtr& mc, std::string_view callId)
{
   // A connection is listed only once its local RTP port is known. It closes a loopback only when
   // a partner is set, and it gets a pair only when it has none.
   Lock lock(mediaLock_);
   if (mc->localRtpPort.load() != 0)
   {
      if (!callId.empty())
      {
         SBC_LOG(5) << PrintableText(callId) << " Registering local media " << mc->text();
      }
      listSession(mc);
   }
   if (mc->partnerAddr.load() != 0)
      closeLoopback(mc);
   if (!mc->socket.load())
      mc->socket = selectRtpSocketFor(mc);
}

// Each key's Listing keeps its connections as weak references in rising order, and `where` maps
// each one to its list position and order number. Order 0 appends with the next counter value. A
// given order number (from restoreMedia) walks back past entries with an equal or higher order:
// with orders 3, 7, 9, restoring order 5 lands between 3 and 7.
void MediaSessions::listSession(const RtpConnectionPtr& mc, std::uint64_t order)
{
   const MediaKey k = mediaKey(mc->localAddr, mc->localRtpPort);
   auto it = sessions_.find(k);
   if (it == sessions_.end())
   {
      SBC_LOG(6) << "Added RTP session for key " << k;
      it = sessions_.emplace(k, Listing{}).first;
      sessionsChanged();
   }
   Listing& listing = it->second;
   // A living connection's owner is never that of a dead reference.
   if (listing.where.find(mc) != listing.where.end())
      return;
   auto at = listing.list.end();
   if (order == 0)
      order = nextOrder_++;
   else
   {
      while (at != listing.list.begin())
      {
         auto before = std::prev(at);
         auto place = listing.where.find(*before);
         if (place == listing.where.end() || place->second.order < order)
            break;
         at = before;
      }
   }
   at = listing.list.insert(at, mc);
   listing.where.emplace(*at, Place{at, order});
   SBC_LOG(6) << "+medium : " << listing.list.size();
   if (listing.list.size() >= listing.sweepAt)
   {
      // Connections that died without unregistering stay listed until
      // swept: this bounds them by the living ones, at a walk per
      // doubling.
      for (auto ref = listing.list.begin(); ref != listing.list.end();)
      {
         // The next position is taken first, because unlist erases ref.
         auto next = std::next(ref);
         if (ref->expired())
         {
            unlist(listing, ref);
            SBC_LOG(6) << "-medium : " << listing.list.size();
         }
         ref = next;
      }
      // For example, 10 connections left after a sweep put the next one at 20, or at kFirstSweep
      // if that is larger.
      listing.sweepAt = std::max(kFirstSweep, 2 * listing.list.size());
   }
}

void MediaSessions::registerRemoteEndRtp(const RtpConnectionPtr& mc, std::string_view callId,
                                         std::string_view destination)
{
   SBC_LOG(5) << PrintableText(callId) << " Registering remote media " << mc->text();
   // The loopback is applied under the calls lock before the media lock is taken.
   maybeApplyLoopback(mc);
   Lock lock(mediaLock_);
   if (!mc->socket.load())
   {
      // The phone's address is known from the SIP routing before its own SDP
      // arrives; the choice of a pair needs it.
      std::uint32_t addr = 0;
      // A destination that does not parse leaves address 0, and the pair is then chosen by load
      // alone.
      if (!parseIpv4(destination, addr))
         addr = 0;
      mc->localAddr = addr;
      mc->socket = selectRtpSocketFor(mc);
   }
}

void MediaSessions::updateSession(const RtpConnectionPtr& mc, std::uint32_t addrNet,
                                  std::uint16_t rtpPortNet, std::uint16_t rtcpPortNet)
{
   SBC_LOG(5) << "Updating mapping for " << mc->text() << " to " << ipText(addrNet) << ":"
              << hostPort(rtpPortNet) << "(" << hostPort(rtcpPortNet) << ")";
   // Address 0 in the update keeps the connection's current local address.
   if (addrNet == 0)
   {
      addrNet = mc->localAddr.load();
      SBC_LOG(5) << "Assuming local IP:port as " << endpointText(addrNet, rtpPortNet);
   }
   Lock lock(mediaLock_);
   RtpSocket* pair = mc->socket.load();
   // The pair lets go of the connection while its endpoint fields change, and takes it back after.
   if (pair)
      pair->del_session(mc);
   const MediaKey oldKey = mediaKey(mc->localAddr, mc->localRtpPort);
   mc->localAddr = addrNet;
   mc->localRtpPort = rtpPortNet;
   mc->localRtcpPort = rtcpPortNet;
   const MediaKey newKey = mediaKey(mc->localAddr, mc->localRtpPort);
   if (newKey != oldKey)
   {
      // A source port learned for the old endpoint says nothing about the
      // new one.
      mc->actualPort = 0;
   }
   if (pair)
      pair->add_session(mc);
   if (newKey != oldKey)
   {
      // Returns true only when the whole entry for the old key went away.
      const bool removed = eraseRtpSession(mc, oldKey);
      if (mc->localRtpPort.load() != 0)
      {
         if (removed)
         {
            SBC_LOG(7) << "Replaced RTP session " << oldKey << " with " << newKey;
         }
         else
         {
            SBC_LOG(7) << "Saved RTP session " << newKey;
         }
      }
      else if (removed)
      {
         SBC_LOG(7) << "Erased RTP session " << oldKey;
      }
   }
   pairsChanged();
}

void MediaSessions::unregisterRtpSession(const RtpConnectionPtr& mc)
{
   SBC_LOG(6) << "Unregistering RTP for " << mc->text();
   // Removes the loopback only if it still maps this connection's remote endpoint to its own
   // partner; this is done before the media lock is taken.
   removeLoopback(mediaKey(mc->remoteAddr, mc->remoteRtpPort), mediaKey(mc->partnerAddr, mc->partnerPort));
   Lock lock(mediaLock_);
   eraseRtpSession(mc, 0);
   if (RtpSocket* pair = mc->socket.load())
   {
      pair->del_session(mc);
      mc->socket = nullptr;
   }
   pairsChanged();
}

bool MediaSessions::eraseRtpSession(const RtpConnectionPtr& mc, MediaKey key)
{
   Lock lock(mediaLock_);
   // Key 0 stands for the connection's current local endpoint.
   if (key == 0)
      key = mediaKey(mc->localAddr, mc->localRtpPort);
   auto it = sessions_.find(key);
   if (it == sessions_.end())
      return false;
   Listing& listing = it->second;
   auto own = listing.where.find(mc);
   if (own != listing.where.end())
   {
      unlist(listing, own->second.at);
      SBC_LOG(6) << "-medium : " << listing.list.size();
   }
   // The entry goes when no living connection is left under it; dead
   // references behind a living one wait for the front or the next sweep.
   if (dropDeadFront(listing))
      return false;
   sessions_.erase(it);
   sessionsChanged();
   SBC_LOG(6) << "Erased RTP session for key " << key;
   return true;
}

void MediaSessions::unlist(Listing& listing, WeakList::iterator ref)
{
   listing.where.erase(*ref);
   listing.list.erase(ref);
}

// Only the front is trimmed: [dead, live, dead] becomes [live, dead], and the result is true.
bool MediaSessions::dropDeadFront(Listing& listing)
{
   while (!listing.list.empty() && listing.list.front().expired())
   {
      unlist(listing, listing.list.begin());
      SBC_LOG(6) << "-medium : " << listing.list.size();
   }
   return !listing.list.empty();
}

RtpSocket* MediaSessions::selectRtpSocketFor(const RtpConnectionPtr& mc)
{
   Lock lock(mediaLock_);
   const std::uint32_t addr = mc->localAddr.load();
   std::size_t best = pairs_.size();
   std::uint32_t bestScore = 0;
   bool free = false;
   for (std::size_t i = 0; i < pairs_.size(); ++i)
   {
      const RtpSocket& pair = *pairs_[i];
      // The weight of 128 spreads a phone's media across pairs. A pair with 1 session for this
      // address scores 128 + 1 = 129, while a pair with 5 sessions for other addresses scores 5
      // and wins. A tie keeps the lower index.
      const std::uint32_t score = static_cast<std::uint32_t>(128 * pair.sessionCountFor(addr) +
                                                             pair.sessionCount());
      if (score == 0)
      {
         best = i;
         free = true;
         break;
      }
      if (best == pairs_.size() || score < bestScore)
      {
         best = i;
         bestScore = score;
      }
   }
   // Reached only when no pairs are open.
   if (best == pairs_.size())
   {
      SBC_LOG(3) << "No RTP socket to serve " << mc->text();
      return nullptr;
   }
   RtpSocket* chosen = pairs_[best].get();
   SBC_LOG(7) << "Selected " << (free ? "free" : "shared") << " RTP socket #" << best << " (port "
              << chosen->rtpPort() << ") for address " << addr;
   chosen->add_session(mc);
   pairsChanged();
   return chosen;
}

MediaBefore MediaSessions::saveMedia(const RtpConnectionPtr& mc)
{
   Lock lock(mediaLock_);
   // A snapshot of the connection's pair and endpoints, for restoreMedia to roll back to.
   MediaBefore saved{mc,
                     mc->socket.load(),
                     mc->localAddr.load(),
                     mc->localRtpPort.load(),
                     mc->localRtcpPort.load(),
                     mc->remoteAddr.load(),
                     mc->remoteRtpPort.load(),
                     mc->remoteRtcpPort.load(),
                     mc->partnerAddr.load(),
                     mc->partnerPort.load()};
   auto it = sessions_.find(mediaKey(saved.localAddr, saved.localRtpPort));
   if (it != sessions_.end())
   {
      auto place = it->second.where.find(mc);
      // listedAt is set only when the connection is listed under its current key, so that its
      // order can be put back.
      if (place != it->second.where.end())
         saved.listedAt = place->second.order;
   }
   return saved;
}

// Rolls back a refused offer. Connections in current but not in saved are unlisted and released
// from their pairs. Saved ones get their endpoints back and are listed again at their old order,
// so the newest-wins choice in processTunnelRtp matches the state before the offer.
void MediaSessions::restoreMedia(const std::vector<MediaBefore>& saved,
                                 const std::vector<RtpConnectionPtr>& current)
{
   // A linear scan of saved for each connection.
   auto wasSaved = [&](const RtpConnectionPtr& mc) {
      return std::any_of(saved.begin(), saved.end(), [&](const MediaBefore& b) { return b.mc == mc; });
   };
   // The loopback map is under the calls lock, never held with the media lock.
   for (const auto& mc : current)
   {
      if (!wasSaved(mc))
         removeLoopback(mediaKey(mc->remoteAddr, mc->remoteRtpPort),
                        mediaKey(mc->partnerAddr, mc->partnerPort));
   }

   Lock lock(mediaLock_);
   for (const auto& mc : current)
   {
      if (wasSaved(mc))
         continue;
      // Brought in by the refused offer.
      SBC_LOG(6) << "MC is disabled (offer refused)";
      eraseRtpSession(mc, 0);
      if (RtpSocket* pair = mc->socket.load())
      {
         pair->del_session(mc);
         mc->socket = nullptr;
      }
   }
   for (const MediaBefore& b : saved)
   {
      const RtpConnectionPtr& mc = b.mc;
      RtpSocket* pair = mc->socket.load();
      if (pair)
         pair->del_session(mc);
      const MediaKey oldKey = mediaKey(mc->localAddr, mc->localRtpPort);
      const MediaKey savedKey = mediaKey(b.localAddr, b.localRtpPort);
      // When the key moved, the listing under it goes and the learned source port is reset, as in
      // updateSession.
      if (oldKey != savedKey)
      {
         eraseRtpSession(mc, oldKey);
         mc->actualPort = 0;
      }
      mc->localAddr = b.localAddr;
      mc->localRtpPort = b.localRtpPort;
      mc->localRtcpPort = b.localRtcpPort;
      mc->remoteAddr = b.remoteAddr;
      mc->remoteRtpPort = b.remoteRtpPort;
      mc->remoteRtcpPort = b.remoteRtcpPort;
      mc->partnerAddr = b.partnerAddr;
      mc->partnerPort = b.partnerPort;

      // No saved pair means no pair. A pair held now is kept. With none held, the saved pair is
      // reused only if still open; otherwise a new one is selected.
      if (!b.socket)
         pair = nullptr;
      else if (!pair)
      {
         // The pair the phone was told, while it is still one of ours; else
         // the best one left.
         for (const auto& open : pairs_)
            pair = open.get() == b.socket ? b.socket : pair;
      }
      mc->socket = pair;
      if (pair)
         pair->add_session(mc);
      else if (b.socket)
         mc->socket = selectRtpSocketFor(mc);
      if (b.listedAt != 0)
         listSession(mc, b.listedAt);
      SBC_LOG(6) << "MC restored: " << mc->text();
   }
   pairsChanged();
}

// ---------------------------------------------------------------------------
// Loopbacks

void MediaSessions::processForwardLoopback(std::string_view message)
{
   // Messages that are too short are dropped, with a rate-limited log line.
   if (message.size() < kLoopbackMessageSize)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this)) << "Ignoring FWLP message of " << message.size() << " bytes, "
                 << kLoopbackMessageSize << " expected";
      return;
   }
   // B, the far endpoint, stands for A, the phone endpoint.
   const MediaKey key = mediaKeyAt(message.data() + 12);
   const MediaKey value = mediaKeyAt(message.data() + 4);
   SBC_LOG(5) << "Forward loopback registered for key " << hex(key) << ": " << endpointText(key)
              << " <=> " << endpointText(value);
   Lock lock(callsLock_);
   // A later message for the same far endpoint replaces the earlier mapping.
   loopbacks_[key] = value;
   loopbackCount_ = loopbacks_.size();
}

void MediaSessions::processLoopback(std::string_view message)
{
   if (message.size() < kLoopbackMessageSize)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this)) << "Ignoring PLBK message of " << message.size() << " bytes, "
                 << kLoopbackMessageSize << " expected";
      return;
   }
   // Only logged; nothing is stored.
   SBC_LOG(5) << "Loopback: " << endpointText(mediaKeyAt(message.data() + 4)) << " <=> "
              << endpointText(mediaKeyAt(message.data() + 12));
}

// Looks up by the remote RTP endpoint. On a hit the stored endpoint becomes the connection's
// partner; returns whether a mapping was found.
bool MediaSessions::maybeApplyLoopback(const RtpConnectionPtr& mc)
{
   Lock lock(callsLock_);
   const MediaKey key = mediaKey(mc->remoteAddr, mc->remoteRtpPort);
   auto it = loopbacks_.find(key);
   if (it == loopbacks_.end())
   {
      SBC_LOG(6) << "Loopback for key " << endpointText(key) << " not found";
      return false;
   }
   mc->partnerAddr = mediaKeyAddr(it->second);
   mc->partnerPort = mediaKeyPort(it->second);
   SBC_LOG(6) << "Found loopback mapping for key " << endpointText(key) << " -> "
              << endpointText(it->second);
   return true;
}

void MediaSessions::closeLoopback(const RtpConnectionPtr& mc)
{
   Lock lock(mediaLock_);
   // Taken once: resetPartner below clears this connection's partner while
   // the first listed partner is handled.
   const std::uint32_t partnerAddr = mc->partnerAddr.load();
   const std::uint16_t partnerPort = mc->partnerPort.load();
   auto it = sessions_.find(mediaKey(partnerAddr, partnerPort));
   if (it == sessions_.end())
   {
      SBC_LOG(4) << "MC is not found for " << endpointText(partnerAddr, partnerPort);
      return;
   }
   // Each living connection listed under the partner endpoint is pointed back at this connection's
   // local endpoint and gets its remote RTP port zeroed. Dead references are skipped.
   for (auto& ref : it->second.list)
   {
      RtpConnectionPtr partner = ref.lock();
      if (!partner)
         continue;
      partner->partnerAddr = mc->localAddr.load();
      partner->partnerPort = mc->localRtpPort.load();
      SBC_LOG(5) << "Loopback closed: " << mc->text() << " <--> " << partner->text();
      partner->remoteRtpPort = 0;
      mc->resetPartner();
   }
}

void MediaSessions::eraseProcessedLoopback(const RtpConnectionPtr& mc)
{
   const MediaKey rtpKey = mediaKey(mc->remoteAddr, mc->remoteRtpPort);
   const MediaKey rtcpKey = mediaKey(mc->remoteAddr, mc->remoteRtcpPort);
   Lock lock(callsLock_);
   // Both the RTP and the RTCP remote endpoints may have been registered as keys.
   if (loopbacks_.erase(rtpKey))
   {
      SBC_LOG(6) << "Removed RTP loopback mapping for key " << endpointText(rtpKey);
   }
   if (loopbacks_.erase(rtcpKey))
   {
      SBC_LOG(6) << "Removed RTCP loopback mapping for key " << endpointText(rtcpKey);
   }
   loopbackCount_ = loopbacks_.size();
}

void MediaSessions::removeLoopback(MediaKey key, MediaKey value)
{
   Lock lock(callsLock_);
   auto it = loopbacks_.find(key);
   // A newer mapping under the same key, to a different endpoint, stays in place.
   if (it == loopbacks_.end() || it->second != value)
      return;
   SBC_LOG(7) << "Removing loopback mapping " << endpointText(key) << " -> " << endpointText(value);
   loopbacks_.erase(it);
   loopbackCount_ = loopbacks_.size();
}

MediaKey MediaSessions::loopbackFor(MediaKey key)
{
   Lock lock(callsLock_);
   auto it = loopbacks_.find(key);
   // 0 means no mapping.
   return it == loopbacks_.end() ? 0 : it->second;
}

// Returns strong references, oldest listing first, without dead ones, so callers can use them
// after the lock is released.
std::vector<RtpConnectionPtr> MediaSessions::sessionsFor(MediaKey key)
{
   Lock lock(mediaLock_);
   std::vector<RtpConnectionPtr> out;
   auto it = sessions_.find(key);
   if (it != sessions_.end())
      for (auto& ref : it->second.list)
         if (auto mc = ref.lock())
            out.push_back(std::move(mc));
   return out;
}

std::string MediaSessions::rtpAddressTo(const RtpMediumConnection& mc, std::string_view destination)
{
   // With no pair, the result is an empty string, as rtpPortOf gives 0.
   RtpSocket* pair = mc.socket.load();
   return pair ? pair->getAddressTo(destination) : std::string();
}

std::uint16_t MediaSessions::rtpPortOf(const RtpMediumConnection& mc)
{
   RtpSocket* pair = mc.socket.load();
   return pair ? pair->rtpPort() : 0;
}

// ---------------------------------------------------------------------------
// Media path

void MediaSessions::resetRtpBatch()
{
   Lock lock(mediaLock_);
   batch_.reset();
}

void MediaSessions::processLocalRtp(const RtpConnectionPtr& mc, const char* data, std::uint32_t length,
                                    bool isRtp)
{
   const std::uint16_t port = isRtp ? mc->remoteRtpPort.load() : mc->remoteRtcpPort.load();
   const std::uint32_t addr = mc->remoteAddr.load();
   // A remote address or port of 0 means the remote side is not known yet.
   if (port == 0 || addr == 0)
   {
      // Once a minute for each phone and far end at most: every packet of
      // the stream would repeat it.
      const std::uint64_t streamKey =
         mediaKey(mc->localAddr, mc->localRtpPort) ^ log::repeatKey(nullptr, mediaKey(addr, port));
      SBC_LOG_REPEAT(5, streamKey)
         << "Discarding RTP frame from " << mc->text() << ", remote party is zero";
      return;
   }
   if (length > kRtpMaxPacketSize)
   {
      // The receiver reads 11 bits of entry size: a larger entry would be
      // misread and take the rest of its batch with it.
      SBC_LOG_REPEAT(4, mediaKey(mc->localAddr, mc->localRtpPort))
         << "Discarding " << length << "-byte " << (isRtp ? "RTP" : "RTCP")
                 << " frame from " << mc->text() << ": larger than " << kRtpMaxPacketSize
                 << " bytes cannot cross the tunnel";
      return;
   }
   SBC_LOG(7) << "Delivering to tunnel address " << endpointText(addr, port);
   Lock lock(mediaLock_);
   // Flushing first keeps each batch within the limit. With 1400 bytes queued, a 100-byte packet
   // would make 1508 > 1472, so the batch is sent and the packet starts a new one of 4 + 108
   // bytes.
   if (batch_.wouldOverflow(length))
      sendRtpToTunnel();
   batch_.append(data, length, addr, port);
}

void MediaSessions::sendRtpToTunnel()
{
   Lock lock(mediaLock_);
   // An empty batch is never handed to the sender.
   if (batch_.frames() == 0)
      return;
   SBC_LOG(8) << "Sending " << batch_.frames() << " RTP frames (" << batch_.buffer().size()
              << " bytes) to the tunnel";
   if (sender_)
      sender_(batch_.buffer());
   // The batch is reset even when no sender is set, so its frames are then dropped.
   batch_.reset();
}

void MediaSessions::processTunnelRtp(std::string& message)
{
   // The caller's message is left empty.
   RtpPacket packet(message);
   while (packet.cursor.advance())
   {
      const MediaKey dest = packet.cursor.dest;
      // The lock is taken per entry, so other threads can run between entries.
      Lock lock(mediaLock_);
      auto it = sessions_.find(dest);
      // A miss on an odd port tries the port below it: destination port 5003 falls back to the
      // session at 5002.
      if (it == sessions_.end() && (hostPort(mediaKeyPort(dest)) & 1))
      {
         // RTCP normally goes to the phone's RTP port + 1.
         const std::uint16_t rtpPort = netPort(static_cast<std::uint16_t>(hostPort(mediaKeyPort(dest)) - 1));
         it = sessions_.find(mediaKey(mediaKeyAddr(dest), rtpPort));
      }
      if (it == sessions_.end())
      {
         SBC_LOG_REPEAT(5, dest) << "No RTP session for local destination " << endpointText(dest)
                    << ", packet dropped...";
         continue;
      }
      // The newest call listed for the phone's endpoint takes its media: a
      // phone that reuses its RTP port has moved on to it, and an older
      // session left there (a call the PBX never answered, a phone gone
      // without a BYE) must not take the media away from it.
      RtpConnectionPtr target;
      for (auto ref = it->second.list.rbegin(); ref != it->second.list.rend(); ++ref)
      {
         RtpConnectionPtr mc = ref->lock();
         if (mc && mc->localRtpPort.load() != 0)
         {
            target = std::move(mc);
            break;
         }
      }
      // Erasing the key also drops the dead references left under it.
      if (!target)
      {
         SBC_LOG(7) << "RTP session for local destination " << endpointText(dest) << " erased";
         sessions_.erase(it);
         sessionsChanged();
         continue;
      }
      // Matching the RTP port means RTP; an entry that came through the odd-port fallback goes out
      // as RTCP.
      if (mediaKeyPort(dest) == target->localRtpPort.load())
         target->sendRtp(packet);
      else
         target->sendRtcp(packet);
   }
}
}
