#include "bridge/CallRegistry.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include "bridge/CallHost.h"
#include "bridge/CallSession.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"
#include "sip/SipMessage.h"

namespace zuvt
{
CallRegistry::CallRegistry(CallHost& host, std::recursive_mutex& callsLock)
   : host_(host), callsLock_(callsLock), lastExpirySweep_(clock::wallSeconds())
{
}

CallRegistry::~CallRegistry() = default;

CallRegistry::SessionPtr CallRegistry::createCallSession(const sip::SipMessage& message)
{
   if (!message.isRequest())
      return {};
   const std::string& method = message.method();
   if (method != "INVITE" && method != "UPDATE")
      return {};

   auto session = std::make_shared<CallSession>(host_, message);
   std::size_t count;
   {
      std::lock_guard<std::recursive_mutex> lock(callsLock_);
      SessionPtr& entry = calls_[session->callId];
      if (entry)
      {
         unanswered_.remove(entry->serial);
         placeTick(entry, clock::kNever);
      }
      entry = session;
      if (message.isExternal() && method == "INVITE")
         unanswered_.add(session->serial, message.getSource().address());
      count = calls_.size();
   }
   SBC_LOG(5) << session->logId() << " NEW " << (session->isCsta ? "CSTA " : "Call ")
              << PrintableText(session->fromUser) << " -> " << PrintableText(session->toUser) << " ("
              << count << " SIP sessions active, " << CallSession::activeCalls() << " calls)";
   printCallStats();
   return session;
}

CallRegistry::SessionPtr CallRegistry::getCallSession(const sip::SipMessage& message)
{
   {
      std::lock_guard<std::recursive_mutex> lock(callsLock_);
      auto it = calls_.find(message.callId());
      if (it != calls_.end() && it->second)
         return it->second;
   }
   return createCallSession(message);
}

CallRegistry::SessionPtr CallRegistry::findCallSession(const std::string& callId)
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   auto it = calls_.find(callId);
   return it == calls_.end() ? SessionPtr{} : it->second;
}

void CallRegistry::removeCall(const CallSession& session)
{
   {
      std::lock_guard<std::recursive_mutex> lock(callsLock_);
      unanswered_.remove(session.serial);
      if (auto it = calls_.find(session.callId); it != calls_.end())
      {
         if (it->second)
         {
            unanswered_.remove(it->second->serial);
            placeTick(it->second, clock::kNever);
         }
         calls_.erase(it);
      }
      SBC_LOG(5) << session.logId() << " Call is removed (" << calls_.size()
                 << " SIP sessions active, " << CallSession::activeCalls() << " calls)";
   }
   // After the calls lock is released: the media counts need the media lock,
   // which is never held together with the calls lock.
   printCallStats();
}

UnansweredCalls::Room CallRegistry::roomForPhoneCall(std::uint32_t source) const
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   return unanswered_.room(source);
}

void CallRegistry::phoneCallAnswered(const CallSession& session)
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   unanswered_.remove(session.serial);
}

std::size_t CallRegistry::unansweredCount() const
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   return unanswered_.size();
}

UnansweredCalls::Limits CallRegistry::unansweredLimits() const
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   return unanswered_.limits();
}

void CallRegistry::setUnansweredLimits(UnansweredCalls::Limits limits)
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   unanswered_.setLimits(limits);
}

void CallRegistry::dropLater(SessionPtr session)
{
   if (!session)
      return;
   SBC_LOG(5) << session->logId() << " Will drop remote leg on reconnect";
   std::lock_guard<std::mutex> lock(dropMutex_);
   dropLater_.push_back(std::move(session));
}

void CallRegistry::dropPending()
{
   std::list<SessionPtr> pending;
   {
      std::lock_guard<std::mutex> lock(dropMutex_);
      pending.swap(dropLater_);
   }
   if (pending.empty())
      return;
   SBC_LOG(4) << "DROPPING ALL PENDING REMOTE LEGS";
   // No bridge lock is held here: ending a leg may take the session's lock.
   for (auto& session : pending)
   {
      session->terminate_remote();
      session->terminate_local();
   }
}

std::size_t CallRegistry::dropLaterCount() const
{
   std::lock_guard<std::mutex> lock(dropMutex_);
   return dropLater_.size();
}

void CallRegistry::endUnansweredCalls()
{
   // Once per loss, which may leave thousands of calls behind: the first is
   // named, the others counted.
   const std::uint64_t loss = log::repeatKey(this, ++losses_);
   for (auto& session : snapshot())
   {
      if (!session->awaitsFirstTunnelResponse())
         continue;
      SBC_LOG_REPEAT(4, loss) << session->logId()
                              << " INVITE sent on the lost tunnel connection has no answer: ending the call";
      dropLater(session);
      session->terminate();
   }
}

std::vector<CallRegistry::SessionPtr> CallRegistry::snapshot()
{
   std::vector<SessionPtr> all;
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   all.reserve(calls_.size());
   for (auto& [id, session] : calls_)
      if (session)
         all.push_back(session);
   return all;
}

std::uint64_t CallRegistry::terminateAllCalls()
{
   const std::vector<SessionPtr> all = snapshot();
   if (!all.empty())
      SBC_LOG(4) << "TERMINATING ALL ACTIVE CALLS";
   for (auto& session : all)
   {
      if (session->isCsta)
         continue;
      if (!host_.tunnelConnected())
         dropLater(session);
      session->terminate();
   }
   return all.size();
}

void CallRegistry::terminateExpiredCalls(std::int64_t now)
{
   if (now < lastExpirySweep_ + kSweepInterval)
      return;
   SBC_LOG(5) << "Checking for expired active calls...";
   lastExpirySweep_ = now;

   std::vector<SessionPtr> expired;
   {
      std::lock_guard<std::recursive_mutex> lock(callsLock_);
      for (auto& [id, session] : calls_)
      {
         if (!session || session->isCsta)
            continue;
         const std::int64_t limit =
            session->hasPostponedCancel() ? kPostponedCancelMaxAge : kCallMaxAge;
         if (now >= session->startTime + limit)
            expired.push_back(session);
      }
   }
   for (auto& session : expired)
   {
      SBC_LOG(4) << "Terminating expired call " << session->logId() << ", started at "
                 << session->start_time_str();
      session->terminate();
   }
}

std::size_t CallRegistry::retransmitAll(clock::Nanos now)
{
   // Only the calls with a 200 OK being repeated or an ACK awaited are in
   // due_: walking every call held the calls lock (which the main thread
   // needs for each tunnel message) for as long as there were calls alive.
   // A clock that went back finds nothing due until it catches up, as each
   // call's own check would.
   std::vector<SessionPtr> unacknowledged;
   std::vector<SessionPtr> due;
   {
      std::lock_guard<std::recursive_mutex> lock(callsLock_);
      for (auto it = due_.begin(); it != due_.end() && it->first.first <= now; it = due_.erase(it))
      {
         it->second->tickDue = clock::kNever;
         due.push_back(std::move(it->second));
      }
      // In the call map's order, as a walk over it would serve them.
      std::sort(due.begin(), due.end(),
                [](const SessionPtr& a, const SessionPtr& b) { return a->callId < b->callId; });
      for (auto& session : due)
      {
         const CallSession::Tick tick = session->retransmit_200ok(now);
         if (tick.ackOverdue)
            unacknowledged.push_back(session);
         placeTick(session, tick.next);
      }
   }
   // A 2xx never acknowledged leaves a call that one side does not have
   // (RFC 3261 13.3.1.4): the bridge ends it for both. Ending takes the
   // session's lock, which is never waited for under the calls lock.
   for (auto& session : unacknowledged)
   {
      // Held across the check, so that the ACK cannot cross the ending.
      std::lock_guard<std::recursive_mutex> sessionLock(session->mutex);
      if (!session->ackStillDue())
         continue;
      SBC_LOG(4) << session->logId() << " 2xx to the INVITE was never acknowledged: ending the call";
      if (!host_.tunnelConnected())
         dropLater(session);
      session->terminate();
   }
   return due.size();
}

void CallRegistry::scheduleTick(CallSession& session)
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   // A call that has left the map is never ticked again.
   auto it = calls_.find(session.callId);
   if (it != calls_.end() && it->second.get() == &session)
      placeTick(it->second, session.nextTick());
}

void CallRegistry::placeTick(const SessionPtr& session, clock::Nanos at)
{
   if (session->tickDue == at)
      return;
   if (session->tickDue != clock::kNever)
      due_.erase({session->tickDue, session.get()});
   session->tickDue = at;
   if (at != clock::kNever)
      due_.emplace(DueKey{at, session.get()}, session);
}

bool CallRegistry::DueOrder::operator()(const DueKey& a, const DueKey& b) const
{
   if (a.first != b.first)
      return a.first < b.first;
   return std::less<const CallSession*>{}(a.second, b.second);
}

void CallRegistry::printCalls()
{
   if (!log::Log::isLogging(6, tunnelLogSubsystem))
      return;
   std::ostringstream text;
   {
      std::lock_guard<std::recursive_mutex> lock(callsLock_);
      if (calls_.empty())
         return;
      const std::uint32_t active = CallSession::activeCalls();
      text << "*** Call Stats***\nCALLS: " << active << "\n";
      for (auto& [id, s] : calls_)
      {
         if (!s || s->isCsta)
            continue;
         text << '\t' << s->logId() << ' ' << PrintableText(s->fromUser) << " -> "
              << PrintableText(s->toUser) << (s->fromTunnel ? " [R] " : " [L] ")
              << (s->isNegotiated() ? "EST " : " ") << s->start_time_str() << "\n";
      }
      // The map size is this bridge's, the active count the process's, as the
      // first line shows; the difference is what the log has always shown.
      text << "CSTA: " << static_cast<std::int64_t>(calls_.size()) - static_cast<std::int64_t>(active)
           << "\n";
      for (auto& [id, s] : calls_)
      {
         if (!s || !s->isCsta)
            continue;
         text << '\t' << s->logId() << ' ' << PrintableText(s->fromUser) << ' ' << s->start_time_str()
              << "\n";
      }
   }
   SBC_LOG(6) << text.str();
}

void CallRegistry::printCallStats()
{
   if (!log::Log::isLogging(6, tunnelLogSubsystem))
      return;
   const MediaCounts counts = host_.mediaCounts();
   SBC_LOG(6) << "Stats: " << counts.rtpSessions << " RTP sessions active, " << counts.loopbacks
              << " loopbacks, " << counts.medias << " medias";
}

std::size_t CallRegistry::size() const
{
   std::lock_guard<std::recursive_mutex> lock(callsLock_);
   return calls_.size();
}
}
