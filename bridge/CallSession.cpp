#include "bridge/CallSession.h"

#include <ctime>

#include "bridge/CallHost.h"
#include "bridge/CallRegistry.h"
#include "runtime/Log.h"
#include "sip/Exception.h"
#include "sip/Helper.h"
#include "sip/SipMessage.h"

namespace zuvt
{
namespace
{
// Both counters are changed by sessions made and destroyed on the SIP thread
// and the main thread at once.
std::atomic<std::uint32_t> serialCounter{0};
std::atomic<std::uint32_t> liveSessions{0};
std::atomic<std::uint32_t> activeNonCsta{0};

constexpr std::uint32_t kMaxResendIntervalMs = 64 * CallSession::kT1Ms;

bool isInviteOrUpdate(const std::string& method)
{
   return method == "INVITE" || method == "UPDATE";
}
}

CallSession::CallSession(CallHost& host, const sip::SipMessage& request)
   : serial(serialCounter.fetch_add(1) + 1), bridge(&host)
{
   liveSessions.fetch_add(1);
   try
   {
      isCsta = request.exists(sip::Header::ContentType) &&
               request.contentType().type == "application" &&
               request.contentType().subtype == "csta+xml";
      fromTunnel = !request.isExternal();
      startTime = clock::wallSeconds();
      callId = request.callId();
      fromUser = request.from().uri().user();
      toUser = request.to().uri().user();
      copy_replaces(request);
      createdByTid = request.getTransactionId();
      if (fromTunnel)
         update_tags(request.to(), request.from());
      else
         update_tags(request.from(), request.to());
   }
   catch (...)
   {
      liveSessions.fetch_sub(1);
      throw;
   }
   if (!isCsta)
      activeNonCsta.fetch_add(1);
}

CallSession::~CallSession()
{
   if (!isCsta)
      activeNonCsta.fetch_sub(1);
   SBC_LOG(7) << callId << " Deleted CallSession(" << serial << "); count = " << liveSessions.load();
   liveSessions.fetch_sub(1);
}

std::uint32_t CallSession::activeCalls() { return activeNonCsta.load(); }
std::uint32_t CallSession::liveCount() { return liveSessions.load(); }

const char* CallSession::stateName(std::int32_t state)
{
   static const char* const names[] = {"Idle",    "LReq",   "LOffer",  "LAnswer",
                                       "RReq",    "ROffer", "RAnswer", "Terminated"};
   if (state < 0 || state > oas_Terminated)
      return "?unknown?";
   return names[state];
}

void CallSession::logState(std::string_view expected) const
{
   SBC_LOG(3) << callId << " Current Offer/Answer state is " << stateName(state) << "; expected - "
              << expected;
}

void CallSession::copy_replaces(const sip::SipMessage& request)
{
   if (request.exists(sip::Header::Replaces))
      replaces = request.replacesCallId();
}

void CallSession::update_tags(const sip::NameAddr& a, const sip::NameAddr& b)
{
   if (a.exists("tag"))
      localTag = a.param("tag");
   if (b.exists("tag"))
      remoteTag = b.param("tag");
}

void CallSession::save_invite(const sip::SipMessage& request)
{
   lastInvite = std::make_unique<sip::SipMessage>(request);
}

void CallSession::setPostponedCancel(std::unique_ptr<sip::SipMessage> cancel)
{
   postponedCancel = std::move(cancel);
   cancelPostponed_.store(postponedCancel != nullptr);
}

std::string CallSession::start_time_str() const
{
   std::time_t t = static_cast<std::time_t>(startTime);
   std::tm tm{};
   localtime_r(&t, &tm);
   char text[32];
   std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
   return text;
}

bool CallSession::processLocalRequest(const sip::SipMessage& request)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   const std::string tid = request.getTransactionId();
   const std::string& m = request.method();

   bool ending = false;
   if (tid == localTid)
   {
      if (m != "CANCEL")
      {
         SBC_LOG(7) << callId << " Skip repeated local request, tid = " << localTid;
         return false;
      }
      ending = true;
   }
   else if (m == "ACK")
      localTid.clear();
   else if (m == "CANCEL")
      ending = true;
   else
   {
      localTid = tid;
      keptAck.reset();
      ending = m == "BYE";
   }

   if (ending)
   {
      bridge->postAbandon(tid);
      end("by local", true);
      return true;
   }

   if (request.hasBody())
   {
      const sip::SdpContents* sdp = request.getSdp();
      if (m != "ACK")
      {
         if (state != oas_Idle)
         {
            reject_sdp(request, false);
            return false;
         }
         state = oas_LOffer;
         local_sdp(sdp);
      }
      else
      {
         if (state != oas_ROffer)
         {
            logState("ROffer");
            return false;
         }
         state = oas_LAnswer;
         local_sdp(sdp);
         state = oas_Idle;
         negotiated = true;
      }
      if (m == "INVITE")
         save_invite(request);
      else if (m == "ACK")
         stop_retransmit_200ok();
   }
   else if (m == "INVITE")
   {
      if (state != oas_Idle)
      {
         reject_sdp(request, false);
         return false;
      }
      state = oas_LReq;
      save_invite(request);
   }
   else if (m == "ACK")
   {
      if (state != oas_RAnswer)
      {
         logState("RAnswer");
         return false;
      }
      state = oas_Idle;
      stop_retransmit_200ok();
   }

   localCSeq = std::max(localCSeq, request.cseq().sequence);
   return true;
}

void CallSession::localRequestFailed(const std::string& tid, std::string_view reason)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   if (!fromTunnel && tid == createdByTid && !negotiated)
   {
      end(reason, true);
      return;
   }
   // A dialog that lives on: the exchange this request opened is over (as
   // far as it got), so that the next offer from either side is taken
   // instead of refused 491.
   if (tid != localTid)
      return;
   localTid.clear();
   if (state != oas_Terminated)
      state = oas_Idle;
}

bool CallSession::processLocalResponse(const sip::SipMessage& response)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   update_tags(response.to(), response.from());
   const std::string tid = response.getTransactionId();
   const std::string& m = response.method();
   const int code = response.statusCode();

   if (m == "BYE" || m == "CANCEL")
   {
      SBC_LOG(7) << callId << " End confirmed by local";
      bridge->calls().removeCall(*this);
      return true;
   }
   if (m == "INVITE" && code == 200 && keptAck)
   {
      SBC_LOG(6) << callId << " Retransmitting remote ACK";
      bridge->sendToStack(*keptAck);
      return false;
   }
   if (tid != remoteTid)
   {
      SBC_LOG(6) << callId << " Local response TID (" << tid << ") doesn't match remote request TID ("
                 << remoteTid << ")";
      return false;
   }
   if (code >= 200)
      remoteTid.clear();
   if (!isInviteOrUpdate(m))
      return true;

   localAnswered = true;
   if (postponedCancel)
   {
      bridge->sendToStack(*postponedCancel);
      setPostponedCancel(nullptr);
      end("cancelled by remote (postponed)", true);
      return code >= 300;
   }
   if (code <= 100)
      return true;
   if (code >= 300)
   {
      end("Offer rejected by local", true);
      return true;
   }
   if (response.hasBody())
   {
      const sip::SdpContents* sdp = response.getSdp();
      auto ignored = [&] {
         SBC_LOG(4) << callId << " Local response (" << code
                    << ") with SDP is ignored: Offer/Answer state is " << stateName(state);
      };
      if (state == oas_ROffer)
      {
         state = oas_LAnswer;
         local_sdp(sdp);
         negotiated = code >= 200;
      }
      else if (state == oas_RReq)
      {
         state = oas_LOffer;
         local_sdp(sdp);
      }
      else if (negotiated)
         ignored();
      else if (state == oas_LOffer || state == oas_LAnswer)
      {
         if (code >= 200)
         {
            negotiated = true;
            local_sdp(sdp);
         }
      }
      else
         ignored();
   }
   endUpdateExchange(m, code);
   return true;
}

bool CallSession::processTunnelRequest(sip::SipMessage& request)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   const std::string tid = request.getTransactionId();
   const std::string m = request.method();

   if (tid == remoteTid)
   {
      if (m != "CANCEL")
      {
         SBC_LOG(4) << callId << " Skip repeated remote request, tid = " << remoteTid;
         return false;
      }
      if (negotiated)
      {
         SBC_LOG(4) << callId << " Got CANCEL after 200/OK has been sent: local tag = " << localTag;
         SBC_LOG(6) << "Glitching message:\n" << request.encode();
         return false;
      }
      if (localAnswered)
      {
         end("by remote", true);
         return true;
      }
      SBC_LOG(4) << callId
                 << " Got CANCEL before provisional has been received (postpone): local tag = "
                 << localTag;
      setPostponedCancel(std::make_unique<sip::SipMessage>(request));
      return false;
   }

   if (m == "ACK")
      remoteTid.clear();
   else
   {
      remoteTid = tid;
      keptAck.reset();
      if (m == "BYE" || m == "CANCEL")
      {
         end("by remote", true);
         return true;
      }
   }

   const std::string destination =
      request.hasForceTarget() ? request.getForceTarget().host() : request.requestUri().host();
   SBC_LOG(7) << callId << " Destination IP for remote request: " << destination;

   if (request.hasBody())
   {
      sip::SdpContents* sdp = request.getSdp();
      if (isInviteOrUpdate(m))
      {
         if (state != oas_Idle)
         {
            reject_sdp(request, true);
            return false;
         }
         state = oas_ROffer;
         remote_sdp(sdp, destination);
         if (m == "INVITE")
         {
            remoteCSeq = request.cseq().sequence;
            save_invite(request);
         }
         return true;
      }
      if (state != oas_LOffer)
      {
         logState("oas_LOffer");
         return false;
      }
      state = oas_RAnswer;
      remote_sdp(sdp, destination);
      state = oas_Idle;
      negotiated = true;
      if (m == "ACK")
         keptAck = std::make_unique<sip::SipMessage>(request);
      return true;
   }

   if (m == "INVITE")
   {
      if (state != oas_Idle)
      {
         reject_sdp(request, true);
         return false;
      }
      state = oas_RReq;
      remoteCSeq = request.cseq().sequence;
      save_invite(request);
      return true;
   }
   if (m == "ACK")
   {
      if (state == oas_LAnswer)
      {
         state = oas_Idle;
         keptAck = std::make_unique<sip::SipMessage>(request);
         return true;
      }
      logState("oas_LAnswer");
      return false;
   }
   return true;
}

bool CallSession::processTunnelResponse(sip::SipMessage& response)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   update_tags(response.from(), response.to());
   tunnelResponded_ = true;
   const std::string tid = response.getTransactionId();
   const std::string m = response.method();
   const int code = response.statusCode();

   if (m == "BYE" || m == "CANCEL")
   {
      end("End confirmed by remote", true);
      return true;
   }
   if (tid != localTid)
   {
      SBC_LOG(6) << callId << " Remote response TID (" << tid << ") doesn't match local request TID ("
                 << localTid << ")";
      return false;
   }

   const std::string destination =
      response.vias().empty() ? std::string() : response.vias().front().sentHost();
   SBC_LOG(7) << callId << " Destination IP for remote response: " << destination
              << "; msg: " << response.brief();

   if (code >= 200)
      localTid.clear();
   if (!isInviteOrUpdate(m) || code <= 100)
      return true;

   if (code >= 300)
   {
      end("Offer rejected by remote", true);
      if (!replaces.empty() && code != 407)
      {
         if (auto paired = bridge->calls().findCallSession(replaces))
         {
            SBC_LOG(5) << "Terminating paired call we failed to replace: " << replaces;
            paired->terminate();
         }
      }
      return true;
   }

   if (response.hasBody())
   {
      sip::SdpContents* sdp = response.getSdp();
      if (state == oas_LOffer)
         state = oas_RAnswer;
      else if (state == oas_LReq)
         state = oas_ROffer;
      else if (state != oas_ROffer && state != oas_RAnswer)
      {
         SBC_LOG(4) << callId << " Tunnel response (" << code
                    << ") with SDP is ignored: Offer/Answer state is " << stateName(state);
         return false;
      }
      remote_sdp(sdp, destination);
      negotiated = code >= 200;
   }
   endUpdateExchange(m, code);

   if (code == 200)
      start_retransmit_200ok(response);
   return true;
}

void CallSession::endUpdateExchange(const std::string& method, int code)
{
   // No ACK follows an UPDATE: its final answer completes the exchange, or
   // the call could never take another offer.
   if (method == "UPDATE" && code >= 200 && (state == oas_LAnswer || state == oas_RAnswer))
      state = oas_Idle;
}

void CallSession::reject_sdp(const sip::SipMessage& request, bool toTunnel)
{
   logState("Idle");
   auto response = sip::Helper::makeResponse(request, 491, "SDP negotiation in progress");
   if (toTunnel)
      bridge->sendToTunnel(*response);
   else
      bridge->sendToStack(*response);
}

void CallSession::start_retransmit_200ok(const sip::SipMessage& response)
{
   auto copy = std::make_shared<const sip::SipMessage>(response);
   {
      std::lock_guard<std::mutex> lock(resendMutex_);
      kept200ok_ = std::move(copy);
      resendInterval_ = kT1Ms;
      resendAt_ = clock::steadyNow() + kT1Ms * clock::kNanosPerMs;
   }
   SBC_LOG(7) << callId << " starting 200OK retransmission";
}

clock::Nanos CallSession::retransmit_200ok(clock::Nanos now)
{
   std::shared_ptr<const sip::SipMessage> toSend;
   bool stopped = false;
   clock::Nanos next;
   {
      std::lock_guard<std::mutex> lock(resendMutex_);
      if (!kept200ok_ || now < resendAt_)
         return resendAt_;
      toSend = kept200ok_;
      resendInterval_ *= 2;
      if (resendInterval_ > kMaxResendIntervalMs)
      {
         kept200ok_.reset();
         resendAt_ = clock::kNever;
         stopped = true;
      }
      else
         resendAt_ = now + static_cast<clock::Nanos>(resendInterval_) * clock::kNanosPerMs;
      next = resendAt_;
   }
   SBC_LOG(7) << callId << " retransmitting 200OK";
   bridge->sendToStack(*toSend);
   if (stopped)
      SBC_LOG(7) << callId << " stopped 200OK retransmission";
   return next;
}

void CallSession::stop_retransmit_200ok()
{
   {
      std::lock_guard<std::mutex> lock(resendMutex_);
      if (!kept200ok_)
         return;
      kept200ok_.reset();
      resendAt_ = clock::kNever;
   }
   SBC_LOG(7) << callId << " stopped 200OK retransmission";
}

bool CallSession::repeating200ok() const
{
   std::lock_guard<std::mutex> lock(resendMutex_);
   return kept200ok_ != nullptr;
}
}
