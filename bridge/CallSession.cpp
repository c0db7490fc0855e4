#include "bridge/CallSession.h"

#include <strings.h>

#include <ctime>

#include "bridge/CallHost.h"
#include "bridge/CallRegistry.h"
#include "bridge/Rtp.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"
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

// A provisional response sent reliably (RFC 3262): its answer completes the
// offer/answer exchange at once, so that a PRACK or UPDATE may offer anew
// before the call is answered.
bool isReliableProvisional(const sip::SipMessage& response)
{
   const int code = response.statusCode();
   if (code <= 100 || code >= 200)
      return false;
   for (const auto& [name, value] : response.otherHeaders())
      if (name.size() == 4 && ::strncasecmp(name.c_str(), "RSeq", 4) == 0)
         return true;
   return false;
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

bool CallSession::processLocalRequest(sip::SipMessage& request)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   const std::string tid = request.getTransactionId();
   const std::string& m = request.method();

   bool ending = false;
   if (tid == localTid || (!localInviteTid.empty() && tid == localInviteTid))
   {
      if (m != "CANCEL")
      {
         SBC_LOG(7) << callId << " Skip repeated local request, tid = " << tid;
         return false;
      }
      ending = true;
   }
   else if (m == "ACK")
      localTid.clear();
   else if (m == "CANCEL")
      ending = true;
   else if (m == "BYE")
   {
      acceptLocal(tid, m);
      ending = true;
   }

   if (ending)
   {
      bridge->postAbandon(tid);
      end("by local", true);
      return true;
   }

   // A request refused here takes no transaction id: the exchange in
   // progress must still recognise its own answers.
   if (request.hasBody())
   {
      sip::SdpContents* sdp = request.getSdp();
      if (m == "ACK")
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
         stop_retransmit_200ok();
      }
      else if (m == "PRACK" && state == oas_ROffer)
      {
         // The answer to the offer of a reliable provisional response; the
         // call is still ringing.
         acceptLocal(tid, m);
         state = oas_LAnswer;
         local_sdp(sdp);
         state = oas_Idle;
         earlyExchangeDone_ = true;
      }
      else
      {
         if (state != oas_Idle)
         {
            reject_sdp(request, false);
            return false;
         }
         acceptLocal(tid, m);
         beginOffer(tid);
         state = oas_LOffer;
         local_sdp(sdp);
         if (m == "INVITE")
            save_invite(request);
      }
   }
   else if (m == "INVITE")
   {
      if (state != oas_Idle)
      {
         reject_sdp(request, false);
         return false;
      }
      acceptLocal(tid, m);
      beginOffer(tid);
      state = oas_LReq;
      save_invite(request);
   }
   else if (m == "ACK")
   {
      if (state == oas_RAnswer || (state == oas_Idle && earlyExchangeDone_))
      {
         state = oas_Idle;
         earlyExchangeDone_ = false;
         stop_retransmit_200ok();
      }
      else
      {
         logState("RAnswer");
         return false;
      }
   }
   else
      acceptLocal(tid, m);

   localCSeq = std::max(localCSeq, request.cseq().sequence);
   return true;
}

void CallSession::acceptLocal(const std::string& tid, const std::string& method)
{
   localTid = tid;
   if (method == "INVITE")
      localInviteTid = tid;
   keptAck.reset();
}

void CallSession::acceptRemote(const std::string& tid, const std::string& method)
{
   remoteTid = tid;
   if (method == "INVITE")
      remoteInviteTid = tid;
   keptAck.reset();
}

void CallSession::clearPending(std::string& last, std::string& invite, const std::string& tid)
{
   if (tid == last)
      last.clear();
   if (tid == invite)
      invite.clear();
}

void CallSession::beginOffer(const std::string& tid)
{
   BeforeOffer before;
   before.tid = tid;
   before.state = state;
   before.negotiated = negotiated;
   for (const auto& mc : mediaConnections)
   {
      before.connections.push_back({mc, mc->socket.load(), mc->localAddr.load(), mc->localRtpPort.load(),
                                    mc->localRtcpPort.load(), mc->remoteAddr.load(),
                                    mc->remoteRtpPort.load(), mc->remoteRtcpPort.load(),
                                    mc->partnerAddr.load(), mc->partnerPort.load()});
   }
   beforeOffer_ = std::move(before);
}

void CallSession::offerAnswered(const std::string& tid, int code, std::string_view by)
{
   if (code < 200 || !beforeOffer_ || beforeOffer_->tid != tid)
      return;
   if (code < 300)
   {
      beforeOffer_.reset();
      return;
   }
   SBC_LOG(5) << callId << " Offer rejected by " << by << " (" << code
              << "): the call goes on as it was before the offer";
   restoreBeforeOffer();
}

void CallSession::restoreBeforeOffer()
{
   BeforeOffer before = std::move(*beforeOffer_);
   beforeOffer_.reset();
   earlyExchangeDone_ = false;

   // Connections the offer brought in go; those it took away come back on
   // the pair the phone was told, with the endpoints of both ends as they
   // were.
   for (const auto& mc : mediaConnections)
   {
      bool kept = false;
      for (const auto& saved : before.connections)
         kept = kept || saved.mc == mc;
      if (!kept)
      {
         SBC_LOG(6) << "MC is disabled (offer refused)";
         bridge->unregisterRtpSession(mc);
      }
   }
   mediaConnections.clear();
   for (const auto& saved : before.connections)
   {
      const Connection& mc = saved.mc;
      mc->remoteAddr = saved.remoteAddr;
      mc->remoteRtpPort = saved.remoteRtpPort;
      mc->remoteRtcpPort = saved.remoteRtcpPort;
      // Cleared while registering: a partner there would close the loop
      // again, which the call had done already.
      mc->partnerAddr = 0;
      mc->partnerPort = 0;
      if (saved.socket)
      {
         bridge->reattachRtpSocket(mc, saved.socket);
         bridge->updateSession(mc, saved.localAddr, saved.localRtpPort, saved.localRtcpPort);
         bridge->registerLocalEndRtp(mc, this);
      }
      else if (mc->socket.load())
         bridge->unregisterRtpSession(mc);
      mc->partnerAddr = saved.partnerAddr;
      mc->partnerPort = saved.partnerPort;
      SBC_LOG(6) << "MC restored: " << mc->text();
      mediaConnections.push_back(mc);
   }
   state = before.state;
   negotiated = before.negotiated;
}

void CallSession::localRequestFailed(const std::string& tid, std::string_view reason)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   if (!fromTunnel && tid == createdByTid && !negotiated)
   {
      end(reason, true);
      return;
   }
   // A dialog that lives on: the exchange this request opened is over, so
   // that the next offer from either side is taken instead of refused 491,
   // and the call keeps the media it had.
   if (tid != localTid && tid != localInviteTid)
      return;
   clearPending(localTid, localInviteTid, tid);
   if (beforeOffer_ && beforeOffer_->tid == tid)
      restoreBeforeOffer();
   else if (state != oas_Terminated)
      state = oas_Idle;
}

bool CallSession::processLocalResponse(sip::SipMessage& response)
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
   if (tid != remoteTid && (remoteInviteTid.empty() || tid != remoteInviteTid))
   {
      SBC_LOG(6) << callId << " Local response TID (" << tid << ") doesn't match remote request TID ("
                 << remoteTid << ")";
      return false;
   }
   if (code >= 200)
      clearPending(remoteTid, remoteInviteTid, tid);
   auto ignored = [&] {
      SBC_LOG(4) << callId << " Local response (" << code << ") with SDP is ignored: Offer/Answer state is "
                 << stateName(state);
   };
   if (m == "PRACK")
   {
      // The phone's answer to an offer the tunnel side made in its PRACK.
      if (code >= 200 && code < 300 && response.hasBody())
      {
         if (state == oas_ROffer)
         {
            state = oas_LAnswer;
            local_sdp(response.getSdp());
            state = oas_Idle;
         }
         else
            ignored();
      }
      offerAnswered(tid, code, "local");
      return true;
   }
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
      // Only the request that made the call ends it when refused; a refused
      // re-INVITE or UPDATE leaves the call as it was.
      if (isInitial(tid))
         end("Offer rejected by local", true);
      else
         offerAnswered(tid, code, "local");
      return true;
   }
   if (response.hasBody())
   {
      sip::SdpContents* sdp = response.getSdp();
      if (state == oas_ROffer)
      {
         state = oas_LAnswer;
         local_sdp(sdp);
         negotiated = code >= 200;
         if (m == "INVITE" && isReliableProvisional(response))
         {
            state = oas_Idle;
            earlyExchangeDone_ = true;
         }
      }
      else if (state == oas_Idle && m == "INVITE" && earlyExchangeDone_ && !negotiated)
         local_sdp(sdp);   // repeats the answer already given reliably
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
   if (m == "INVITE" && code >= 200 && earlyExchangeDone_)
      negotiated = true;
   endUpdateExchange(m, code);
   offerAnswered(tid, code, "local");
   return true;
}

bool CallSession::processTunnelRequest(sip::SipMessage& request)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   const std::string tid = request.getTransactionId();
   const std::string m = request.method();

   if (tid == remoteTid || (!remoteInviteTid.empty() && tid == remoteInviteTid))
   {
      if (m != "CANCEL")
      {
         SBC_LOG(4) << callId << " Skip repeated remote request, tid = " << tid;
         return false;
      }
      if (negotiated)
      {
         SBC_LOG(4) << callId << " Got CANCEL after 200/OK has been sent: local tag = " << localTag;
         SBC_LOG(6) << "Glitching message:\n" << PrintableLines(request.encode());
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
   else if (m == "BYE" || m == "CANCEL")
   {
      acceptRemote(tid, m);
      end("by remote", true);
      return true;
   }

   const std::string destination =
      request.hasForceTarget() ? request.getForceTarget().host() : request.requestUri().host();
   SBC_LOG(7) << callId << " Destination IP for remote request: " << destination;

   // As on the LAN side, a refused request takes no transaction id.
   if (request.hasBody())
   {
      sip::SdpContents* sdp = request.getSdp();
      if (m == "ACK")
      {
         if (state != oas_LOffer)
         {
            logState("oas_LOffer");
            return false;
         }
         state = oas_RAnswer;
         remote_sdp(sdp, destination);
         state = oas_Idle;
         negotiated = true;
         keptAck = std::make_unique<sip::SipMessage>(request);
         return true;
      }
      if (m == "PRACK" && state == oas_LOffer)
      {
         // The answer to the phone's offer in its reliable provisional
         // response: rewritten like any answer for the phone.
         acceptRemote(tid, m);
         state = oas_RAnswer;
         remote_sdp(sdp, destination);
         state = oas_Idle;
         earlyExchangeDone_ = true;
         return true;
      }
      if (state != oas_Idle)
      {
         reject_sdp(request, true);
         return false;
      }
      acceptRemote(tid, m);
      beginOffer(tid);
      state = oas_ROffer;
      remote_sdp(sdp, destination);
      if (m == "INVITE")
      {
         remoteCSeq = request.cseq().sequence;
         save_invite(request);
      }
      return true;
   }

   if (m == "INVITE")
   {
      if (state != oas_Idle)
      {
         reject_sdp(request, true);
         return false;
      }
      acceptRemote(tid, m);
      beginOffer(tid);
      state = oas_RReq;
      remoteCSeq = request.cseq().sequence;
      save_invite(request);
      return true;
   }
   if (m == "ACK")
   {
      if (state == oas_LAnswer || (state == oas_Idle && earlyExchangeDone_))
      {
         state = oas_Idle;
         earlyExchangeDone_ = false;
         keptAck = std::make_unique<sip::SipMessage>(request);
         return true;
      }
      logState("oas_LAnswer");
      return false;
   }
   acceptRemote(tid, m);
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
   if (tid != localTid && (localInviteTid.empty() || tid != localInviteTid))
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
      clearPending(localTid, localInviteTid, tid);
   auto ignored = [&] {
      SBC_LOG(4) << callId << " Tunnel response (" << code
                 << ") with SDP is ignored: Offer/Answer state is " << stateName(state);
   };
   if (m == "PRACK")
   {
      // The far side's answer to an offer the phone made in its PRACK.
      if (code >= 200 && code < 300 && response.hasBody())
      {
         if (state != oas_LOffer)
         {
            ignored();
            return false;
         }
         state = oas_RAnswer;
         remote_sdp(response.getSdp(), destination);
         state = oas_Idle;
      }
      offerAnswered(tid, code, "remote");
      return true;
   }
   if (!isInviteOrUpdate(m) || code <= 100)
      return true;

   if (code >= 300)
   {
      // Only the request that made the call ends it when refused; a refused
      // re-INVITE or UPDATE leaves the call as it was.
      if (!isInitial(tid))
      {
         offerAnswered(tid, code, "remote");
         return true;
      }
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
      else if (state == oas_Idle && m == "INVITE" && earlyExchangeDone_)
      {
         // The SDP already exchanged early, repeated (by the 2xx or a later
         // provisional); the phone must still see the bridge's address in it.
      }
      else if (state != oas_ROffer && state != oas_RAnswer)
      {
         ignored();
         return false;
      }
      remote_sdp(sdp, destination);
      negotiated = code >= 200;
      if (state == oas_RAnswer && m == "INVITE" && isReliableProvisional(response))
      {
         state = oas_Idle;
         earlyExchangeDone_ = true;
      }
   }
   if (m == "INVITE" && code >= 200 && earlyExchangeDone_)
      negotiated = true;
   endUpdateExchange(m, code);
   offerAnswered(tid, code, "remote");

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
