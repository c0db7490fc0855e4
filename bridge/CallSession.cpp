#include "bridge/CallSession.h"

#include <strings.h>

#include <algorithm>
#include <ctime>

#include "bridge/CallHost.h"
#include "bridge/CallRegistry.h"
#include "bridge/Rtp.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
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
// Requests of one side open at once in a dialog; more are a peer that lets
// its transactions lapse.
constexpr std::size_t kMaxPending = 8;
// Early dialogs of one INVITE whose media is kept; more are a peer that
// forks without end.
constexpr std::size_t kMaxEarlyDialogs = 8;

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
   SBC_LOG(7) << logId() << " Deleted CallSession(" << serial << "); count = " << liveSessions.load();
   liveSessions.fetch_sub(1);
}

std::string CallSession::logId() const { return PrintableText(callId); }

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
   SBC_LOG(3) << logId() << " Current Offer/Answer state is " << stateName(state()) << "; expected - "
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

std::int32_t CallSession::state() const
{
   if (ended_)
      return oas_Terminated;
   if (!exchange_)
      return oas_Idle;
   const bool byPhone = exchange_->offerer == Side::Local;
   switch (exchange_->stage)
   {
   case Exchange::Stage::Asked: return byPhone ? oas_RReq : oas_LReq;
   case Exchange::Stage::Offered: return byPhone ? oas_LOffer : oas_ROffer;
   case Exchange::Stage::Answered: return byPhone ? oas_RAnswer : oas_LAnswer;
   }
   return oas_Idle;
}

bool CallSession::isPending(Side side, const std::string& tid) const
{
   const auto& open = pending_[static_cast<int>(side)];
   return std::find(open.begin(), open.end(), tid) != open.end() ||
          (invite_ && invite_->from == side && !invite_->accepted && tid == invite_->tid);
}

std::string CallSession::lastPending(Side side) const
{
   const auto& open = pending_[static_cast<int>(side)];
   return open.empty() ? std::string() : open.back();
}

void CallSession::accept(Side side, const std::string& tid, const std::string& method)
{
   auto& open = pending_[static_cast<int>(side)];
   if (std::find(open.begin(), open.end(), tid) == open.end())
   {
      // A request whose answer never came through gives its place up.
      if (open.size() >= kMaxPending)
         open.erase(open.begin());
      open.push_back(tid);
   }
   if (method == "INVITE")
      invite_ = Invite{side, tid};
   keptAck.reset();
}

void CallSession::settle(Side asker, const std::string& tid, int code)
{
   if (code < 200)
      return;
   std::erase(pending_[static_cast<int>(asker)], tid);
   if (invite_ && invite_->from == asker && !invite_->accepted && tid == invite_->tid)
   {
      // The 2xx of the call's INVITE chooses its dialog: what a forking
      // peer's other early dialogs send later no longer names the call.
      if (code < 300 && isInitial(tid))
         tagsFixed_ = true;
      if (code < 300)
         invite_->accepted = true;
      else
         invite_.reset();
   }
}

bool CallSession::processLocalRequest(sip::SipMessage& request)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   const std::string tid = request.getTransactionId();
   const std::string& m = request.method();

   if (m == "CANCEL")
      return cancelled(Side::Local, tid);
   if (isPending(Side::Local, tid))
   {
      SBC_LOG(7) << logId() << " Skip repeated local request, tid = " << PrintableText(tid);
      return false;
   }
   if (m == "BYE")
   {
      accept(Side::Local, tid, m);
      bridge->postAbandon(tid);
      end("by local", true);
      return true;
   }

   sip::SdpContents* sdp = request.hasBody() ? request.getSdp() : nullptr;
   if (!offerAnswerRequest(Side::Local, request, sdp, {}))
      return false;
   localCSeq = std::max(localCSeq, request.cseq().sequence);
   return true;
}

bool CallSession::offerAnswerRequest(Side from, const sip::SipMessage& request, sip::SdpContents* sdp,
                                     const std::string& destination)
{
   const Side to = other(from);
   const std::string tid = request.getTransactionId();
   const std::string& m = request.method();
   if (m == "ACK")
      return ack(from, request, sdp, destination);

   // A request refused here takes no transaction id: the exchange in
   // progress must still recognise its own answers.
   const bool inviteInProgress = invite_ && !invite_->accepted;
   // An INVITE is in progress until its ACK, also when its exchange completed
   // early: a second one would take the place its ACK is judged by.
   const bool inviteOpen = invite_.has_value();
   if (request.hasBody())
   {
      if (m == "PRACK" && exchange_ && exchange_->ofInvite && exchange_->offerInResponse &&
          exchange_->offerer == to && exchange_->stage == Exchange::Stage::Offered && inviteInProgress)
      {
         // The answer to the offer of a reliable provisional response; the
         // call is still ringing.
         accept(from, tid, m);
         exchange_->stage = Exchange::Stage::Answered;
         applySdp(from, sdp, destination);
         exchange_.reset();
         invite_->answeredEarly = true;
         keepEarlyMedia(from, request);
         return true;
      }
      if (exchange_ || ended_ || (m == "INVITE" && inviteOpen))
      {
         reject_sdp(request, from == Side::Remote);
         return false;
      }
      accept(from, tid, m);
      enterEarlyDialog(from, request);
      open({Exchange::Stage::Offered, from, tid, m == "INVITE", false, earlyDialogTag(from, request)});
      applySdp(from, sdp, destination);
   }
   else if (m == "INVITE")
   {
      if (exchange_ || ended_ || inviteOpen)
      {
         reject_sdp(request, from == Side::Remote);
         return false;
      }
      accept(from, tid, m);
      open({Exchange::Stage::Asked, to, tid, true, false, {}});
   }
   else
   {
      accept(from, tid, m);
      return true;
   }
   if (m == "INVITE")
   {
      if (from == Side::Remote)
         remoteCSeq = request.cseq().sequence;
      save_invite(request);
      if (isInitial(tid))
      {
         Unanswered start{{}, *exchange_};
         for (const auto& mc : mediaConnections)
            start.media.push_back(bridge->saveMedia(mc));
         unanswered_ = std::move(start);
      }
   }
   return true;
}

bool CallSession::ack(Side from, const sip::SipMessage& request, sip::SdpContents* sdp,
                      const std::string& destination)
{
   // Judged by the INVITE it acknowledges, whatever other exchange is open.
   const Side to = other(from);
   const std::uint32_t cseq = request.cseq().sequence;
   if (ackedInvite_[static_cast<int>(from)] == cseq && !namesOtherDialog(from, request))
   {
      // The ACK of a repeated 2xx that crossed the first ACK: ordinary
      // traffic, and its receiver has had it already. One that names a
      // forking PBX's other dialog is no repeat.
      SBC_LOG(7) << logId() << " Repeated ACK absorbed, CSeq = " << cseq;
      return false;
   }
   const bool due = invite_ && invite_->from == from && invite_->accepted;
   const bool ofInvite = exchange_ && exchange_->ofInvite;
   // The answer to the offer the other side made in its 2xx.
   const bool answersOffer =
      due && ofInvite && exchange_->offerer == to && exchange_->stage == Exchange::Stage::Offered;
   // The exchange was answered before: the ACK has nothing to add.
   const bool agreed = due && (ofInvite ? exchange_->offerer == from && exchange_->stage == Exchange::Stage::Answered
                                        : invite_->answeredEarly);
   if (request.hasBody() && answersOffer)
   {
      exchange_->stage = Exchange::Stage::Answered;
      applySdp(from, sdp, destination);
      negotiated = true;
   }
   else if (!agreed)
   {
      if (request.hasBody())
         logState(from == Side::Local ? "ROffer" : "oas_LOffer");
      else
         logState(from == Side::Local ? "RAnswer" : "oas_LAnswer");
      return false;
   }
   else if (request.hasBody())
   {
      // SDP again in the ACK of a 2xx that carried the answer. Without its
      // ACK the 2xx is repeated until its sender ends the call: the ACK
      // goes on, with nothing learnt from it.
      SBC_LOG(4) << logId() << (from == Side::Local ? " Local" : " Tunnel")
                 << " ACK with SDP is ignored: Offer/Answer state is " << stateName(state());
      passSdpUnlearnt(from, sdp, destination);
   }
   if (ofInvite)
      exchange_.reset();
   invite_.reset();
   ackedInvite_[static_cast<int>(from)] = cseq;
   if (from == Side::Local)
      stop_retransmit_200ok();
   else
   {
      keptAck = std::make_unique<sip::SipMessage>(request);
      stop_ack_watch();
   }
   return true;
}

void CallSession::open(Exchange exchange)
{
   CallBefore before{exchange.tid, {}};
   for (const auto& mc : mediaConnections)
      before.media.push_back(bridge->saveMedia(mc));
   before_ = std::move(before);
   exchange_ = std::move(exchange);
}

void CallSession::offerAnswered(const std::string& tid, int code, Side by)
{
   if (code < 200)
      return;
   if (before_ && before_->tid == tid)
   {
      if (code >= 300)
      {
         SBC_LOG(5) << logId() << " Offer rejected by " << (by == Side::Local ? "local" : "remote") << " ("
                    << code << "): the call goes on as it was before the offer";
         restoreBeforeOffer();
         return;
      }
      before_.reset();
   }
   // No ACK follows an UPDATE or a PRACK: its final answer completes the
   // exchange it opened, or the call could never take another offer.
   if (exchange_ && exchange_->tid == tid && !exchange_->ofInvite)
   {
      exchange_.reset();
      if (code < 300 && invite_ && invite_->answeredEarly)
         invite_->reofferedSince = true;
   }
}

void CallSession::restoreBeforeOffer()
{
   CallBefore before = std::move(*before_);
   before_.reset();
   holdMedia(before.media);
   // An offer opens only while no exchange is open. Whether the call is
   // answered is the INVITE's to say: its 200 may have crossed meanwhile.
   exchange_.reset();
}

std::string CallSession::earlyDialogTag(Side from, const sip::SipMessage& message) const
{
   // Only the INVITE that made the call forks.
   if (!invite_ || invite_->accepted || !isInitial(invite_->tid))
      return {};
   const Side asker = message.isRequest() ? from : other(from);
   const sip::NameAddr& forking = asker == invite_->from ? message.to() : message.from();
   return forking.exists("tag") ? forking.param("tag") : std::string();
}

void CallSession::keepEarlyMedia(Side from, const sip::SipMessage& message)
{
   // Only media both sides agreed on is worth keeping.
   if (exchange_)
      return;
   std::string tag = earlyDialogTag(from, message);
   if (tag.empty())
      return;
   auto it = std::find_if(earlyDialogs_.begin(), earlyDialogs_.end(),
                          [&](const EarlyDialog& dialog) { return dialog.tag == tag; });
   if (it == earlyDialogs_.end())
   {
      if (earlyDialogs_.size() >= kMaxEarlyDialogs)
         earlyDialogs_.erase(earlyDialogs_.begin());
      it = earlyDialogs_.insert(earlyDialogs_.end(), EarlyDialog{tag, {}});
   }
   it->media.clear();
   for (const auto& mc : mediaConnections)
      it->media.push_back(bridge->saveMedia(mc));
   it->reoffered = invite_ && invite_->reofferedSince;
   earlyMediaTag_ = std::move(tag);
}

void CallSession::holdMedia(const std::vector<MediaBefore>& media)
{
   bridge->restoreMedia(media, mediaConnections);
   mediaConnections.clear();
   for (const auto& saved : media)
      mediaConnections.push_back(saved.mc);
}

void CallSession::holdEarlyMedia(const EarlyDialog& dialog)
{
   holdMedia(dialog.media);
   earlyMediaTag_ = dialog.tag;
   // What the INVITE's responses in this dialog repeat is judged by what
   // this dialog has agreed on since, not by another one.
   if (invite_)
   {
      invite_->answeredEarly = true;
      invite_->reofferedSince = dialog.reoffered;
   }
}

void CallSession::startEarlyDialog(const std::string& tag)
{
   SBC_LOG(5) << logId() << " Early dialog " << PrintableText(tag)
              << " answers after another one agreed on media: it starts from the call's INVITE";
   std::vector<MediaBefore> media = unanswered_->media;
   // The pair the phone was told stays its pair.
   for (auto& saved : media)
   {
      if (RtpSocket* pair = saved.mc->socket.load())
         saved.socket = pair;
   }
   holdMedia(media);
   earlyMediaTag_ = tag;
   exchange_ = unanswered_->exchange;
   invite_->answeredEarly = false;
   invite_->reofferedSince = false;
}

void CallSession::enterEarlyDialog(Side from, const sip::SipMessage& request)
{
   // An offer made in one early dialog changes that dialog's media, not the
   // media of the last one to agree: the call takes up that dialog's first,
   // so that the offer, its refusal and the 2xx all start from it.
   const std::string tag = earlyDialogTag(from, request);
   if (tag.empty() || tag == earlyMediaTag_)
      return;
   auto it = std::find_if(earlyDialogs_.begin(), earlyDialogs_.end(),
                          [&](const EarlyDialog& dialog) { return dialog.tag == tag; });
   if (it != earlyDialogs_.end())
      holdEarlyMedia(*it);
}

void CallSession::enterAnsweringDialog(const sip::SipMessage& response)
{
   if (!unanswered_)
      return;
   const bool final = response.statusCode() >= 200;
   const std::string tag = response.to().param("tag");
   if (final && exchange_ && !exchange_->dialog.empty() && exchange_->dialog != tag)
   {
      // An offer still open in another early dialog ends with that dialog:
      // whatever answers it later changes nothing.
      SBC_LOG(5) << logId() << " Answered in another early dialog than the open offer's ("
                 << PrintableText(exchange_->dialog) << "): that offer is over";
      if (before_ && before_->tid == exchange_->tid)
         restoreBeforeOffer();
      else
         exchange_.reset();
   }
   // A provisional response without SDP changes no dialog's media; nor does
   // any while an offer of the dialog held is open.
   if (!tag.empty() && tag != earlyMediaTag_ && (final || (response.hasBody() && !exchange_)))
   {
      auto it = std::find_if(earlyDialogs_.begin(), earlyDialogs_.end(),
                             [&](const EarlyDialog& dialog) { return dialog.tag == tag; });
      if (it != earlyDialogs_.end())
      {
         if (final)
            SBC_LOG(5) << logId()
                       << " Answered in an early dialog that is not the last to agree on media: its media stands";
         holdEarlyMedia(*it);
         // An offer still open outside the early dialogs: its refusal leaves
         // the call as the answering dialog has it.
         if (before_)
            before_->media = it->media;
      }
      else if (!earlyMediaTag_.empty() && !exchange_ && response.hasBody() &&
               (final || isReliableProvisional(response)))
         startEarlyDialog(tag);
   }
   if (final)
   {
      earlyDialogs_.clear();
      earlyMediaTag_.clear();
      unanswered_.reset();
   }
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
   if (!isPending(Side::Local, tid))
      return;
   settle(Side::Local, tid, 500);   // as if refused: it will never be answered
   if (before_ && before_->tid == tid)
      restoreBeforeOffer();
   else if (exchange_ && exchange_->tid == tid)
      exchange_.reset();
}

bool CallSession::processLocalResponse(sip::SipMessage& response)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   // A CANCEL makes no dialog: the tag of its answer (made up by a phone
   // that no longer knows the call) names none.
   if (!tagsFixed_ && response.method() != "CANCEL")
      update_tags(response.to(), response.from());
   const std::string tid = response.getTransactionId();
   const std::string& m = response.method();
   const int code = response.statusCode();

   // The answer to a CANCEL of a call that goes on (its INVITE's final
   // response decides) changes nothing, nor does the answer to a BYE that
   // named another dialog; the call's own BYE has ended it.
   if (m == "BYE" && !ended_)
   {
      settle(Side::Remote, tid, code);
      return true;
   }
   if (m == "BYE" || (m == "CANCEL" && ended_))
   {
      SBC_LOG(7) << logId() << " End confirmed by local";
      bridge->calls().removeCall(*this);
      return true;
   }
   if (m == "CANCEL")
   {
      if (code == 481)
         cancelFoundNothing(Side::Local, tid);
      return true;
   }
   if (m == "INVITE" && code == 200 && keptAck)
   {
      SBC_LOG(6) << logId() << " Retransmitting remote ACK";
      bridge->sendToStack(*keptAck);
      return false;
   }
   if (!isPending(Side::Remote, tid))
   {
      SBC_LOG(6) << logId() << " Local response TID (" << PrintableText(tid)
                 << ") doesn't match remote request TID (" << PrintableText(lastPending(Side::Remote)) << ")";
      return false;
   }
   sip::SdpContents* sdp = response.hasBody() ? response.getSdp() : nullptr;
   settle(Side::Remote, tid, code);
   if (m == "PRACK")
      return prackAnswered(Side::Local, response, sdp, {});
   if (!isInviteOrUpdate(m))
      return true;

   localAnswered = true;
   if (postponedCancel)
   {
      // Sent now that the phone has answered; the INVITE's final response
      // still decides, and the PBX that cancelled has no use for ringing.
      bridge->sendToStack(*postponedCancel);
      setPostponedCancel(nullptr);
      cancelledBy_ = "cancelled by remote (postponed)";
      if (code < 200)
         return false;
   }
   if (code <= 100)
      return true;
   if (code >= 300)
   {
      // Only the request that made the call ends it when refused; a refused
      // re-INVITE or UPDATE leaves the call as it was.
      if (isInitial(tid))
         end(cancelledBy_.empty() ? "Offer rejected by local" : cancelledBy_, true);
      else
         offerAnswered(tid, code, Side::Local);
      return true;
   }
   const bool on = answered(Side::Local, response, sdp, {});
   if (m == "INVITE" && code >= 200 && invite_ && invite_->from == Side::Remote && invite_->accepted &&
       invite_->tid == tid)
      await_ack(tid);
   return on;
}

bool CallSession::processTunnelRequest(sip::SipMessage& request)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   const std::string tid = request.getTransactionId();
   const std::string m = request.method();

   if (m == "CANCEL")
   {
      if (isPending(Side::Remote, tid) && negotiated)
      {
         SBC_LOG(4) << logId() << " Got CANCEL after 200/OK has been sent: local tag = "
                    << PrintableText(localTag);
         SBC_LOG(6) << "Glitching message:\n" << PrintableLines(request.encode());
         return false;
      }
      if (callInviteRinging(Side::Remote, tid) && !localAnswered)
      {
         // A phone may not be cancelled before it has answered anything.
         SBC_LOG(4) << logId()
                    << " Got CANCEL before provisional has been received (postpone): local tag = "
                    << PrintableText(localTag);
         setPostponedCancel(std::make_unique<sip::SipMessage>(request));
         return false;
      }
      return cancelled(Side::Remote, tid);
   }
   if (isPending(Side::Remote, tid))
   {
      SBC_LOG(4) << logId() << " Skip repeated remote request, tid = " << PrintableText(tid);
      return false;
   }
   if (m == "BYE")
   {
      accept(Side::Remote, tid, m);
      if (namesOtherDialog(Side::Remote, request))
      {
         // A forking PBX ends an early dialog whose 2xx went unacknowledged
         // (RFC 3261 13.3.1.4): the phone answers 481 for a dialog it never
         // had, and the call goes on.
         // A PBX can send these as fast as it likes: counted per call.
         SBC_LOG_REPEAT(4, log::repeatKey(this))
            << logId() << " BYE from remote names another dialog (from tag = "
            << PrintableText(request.from().param("tag")) << ", to tag = "
            << PrintableText(request.to().param("tag")) << "): relayed, the call goes on";
         return true;
      }
      end("by remote", true);
      return true;
   }
   if (m != "ACK" && namesOtherDialog(Side::Remote, request))
      return refuseOtherDialog(request);

   const std::string destination =
      request.hasForceTarget() ? request.getForceTarget().host() : request.requestUri().host();
   SBC_LOG(7) << logId() << " Destination IP for remote request: " << PrintableText(destination);
   sip::SdpContents* sdp = request.hasBody() ? request.getSdp() : nullptr;
   return offerAnswerRequest(Side::Remote, request, sdp, destination);
}

bool CallSession::processTunnelResponse(sip::SipMessage& response)
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   // A CANCEL makes no dialog: the tag of its answer (made up by a PBX that
   // no longer knows the call) names none.
   if (!tagsFixed_ && response.method() != "CANCEL")
      update_tags(response.from(), response.to());
   tunnelResponded_ = true;
   const std::string tid = response.getTransactionId();
   const std::string m = response.method();
   const int code = response.statusCode();

   // The answer to the CANCEL of a re-INVITE leaves the call alive; a
   // call's own CANCEL or BYE has ended it already.
   if (m == "BYE" || (m == "CANCEL" && ended_))
   {
      end("End confirmed by remote", true);
      return true;
   }
   if (m == "CANCEL")
   {
      if (code == 481)
         cancelFoundNothing(Side::Remote, tid);
      return true;
   }
   if (!isPending(Side::Local, tid))
   {
      if (m == "INVITE" && code >= 200 && code < 300 && invite_ && invite_->from == Side::Local &&
          invite_->accepted && invite_->tid == tid && !repeating200ok())
      {
         // The PBX repeats its 2xx until the phone's ACK. While the bridge
         // repeats it the copy adds nothing; once the bridge has stopped it
         // is the phone's last chance to answer.
         SBC_LOG(6) << logId() << " Remote 2xx repeated before the local ACK goes on";
         const std::string destination =
            response.vias().empty() ? std::string() : response.vias().front().sentHost();
         passSdpUnlearnt(Side::Remote, response.hasBody() ? response.getSdp() : nullptr, destination);
         return true;
      }
      SBC_LOG(6) << logId() << " Remote response TID (" << PrintableText(tid)
                 << ") doesn't match local request TID (" << PrintableText(lastPending(Side::Local)) << ")";
      return false;
   }

   const std::string destination =
      response.vias().empty() ? std::string() : response.vias().front().sentHost();
   SBC_LOG(7) << logId() << " Destination IP for remote response: " << PrintableText(destination)
              << "; msg: " << response.brief();

   sip::SdpContents* sdp = response.hasBody() ? response.getSdp() : nullptr;
   settle(Side::Local, tid, code);
   if (m == "PRACK")
      return prackAnswered(Side::Remote, response, sdp, destination);
   if (!isInviteOrUpdate(m) || code <= 100)
      return true;

   if (code >= 300)
   {
      // Only the request that made the call ends it when refused; a refused
      // re-INVITE or UPDATE leaves the call as it was.
      if (!isInitial(tid))
      {
         offerAnswered(tid, code, Side::Remote);
         return true;
      }
      // A challenge is answered by a retry with credentials, which must still
      // find the call to replace; a phone that cancelled gave the transfer up.
      const bool challenged = code == 401 || code == 407;
      const bool gaveUp = !cancelledBy_.empty();
      end(gaveUp ? cancelledBy_ : "Offer rejected by remote", true);
      if (!replaces.empty() && !challenged && !gaveUp)
      {
         if (auto paired = bridge->calls().findCallSession(replaces))
         {
            SBC_LOG(5) << "Terminating paired call we failed to replace: " << PrintableText(replaces);
            paired->terminate();
         }
      }
      return true;
   }

   if (!answered(Side::Remote, response, sdp, destination))
      return false;
   // Only an INVITE's 2xx waits for an ACK; any other is sent once, and
   // must not take the place of one that is still being repeated.
   if (code == 200 && m == "INVITE")
      start_retransmit_200ok(response);
   return true;
}

bool CallSession::namesOtherDialog(Side from, const sip::SipMessage& request) const
{
   if (!tagsFixed_)
      return false;
   const std::string& ownTag = from == Side::Local ? localTag : remoteTag;
   const std::string& farTag = from == Side::Local ? remoteTag : localTag;
   return request.from().param("tag") != ownTag || request.to().param("tag") != farTag;
}

bool CallSession::refuseOtherDialog(const sip::SipMessage& request)
{
   // A forking PBX's other early dialog may still offer after the 2xx of the
   // one that answered. The phone is in that one only, and the call's media
   // is its media: answered as for a dialog the phone does not have (RFC
   // 3261 12.2.2), which also ends that dialog at the PBX.
   // A PBX can send these as fast as it likes: counted per call.
   SBC_LOG_REPEAT(4, log::repeatKey(this))
      << logId() << " " << PrintableText(request.method()) << " from remote names another dialog (from tag = "
      << PrintableText(request.from().param("tag")) << ", to tag = " << PrintableText(request.to().param("tag"))
      << "): answered 481";
   auto response = sip::Helper::makeResponse(request, 481, "Call/Transaction Does Not Exist");
   bridge->sendToTunnel(*response);
   return false;
}

bool CallSession::callInviteRinging(Side from, const std::string& tid) const
{
   return isInitial(tid) && invite_ && invite_->from == from && invite_->tid == tid && !invite_->accepted;
}

bool CallSession::cancelled(Side from, const std::string& tid)
{
   // A CANCEL changes nothing by itself: the final response of the request
   // it names decides. A 2xx that crossed it makes an answered call, and a
   // re-INVITE or UPDATE that it names (RFC 3261 9.2: no effect) leaves
   // the call as it is, whatever becomes of the request.
   if (!callInviteRinging(from, tid))
      return true;
   if (from == Side::Local)
   {
      // Nothing answers the INVITE while the tunnel is down: the drop-later
      // list speaks for the call on the PBX side once it is back.
      bridge->postAbandon(tid);
      if (!bridge->tunnelConnected())
      {
         end("by local", true);
         return true;
      }
   }
   cancelledBy_ = from == Side::Local ? "by local" : "by remote";
   return true;
}

void CallSession::cancelFoundNothing(Side by, const std::string& tid)
{
   // Only a CANCEL that named the call's own ringing INVITE: a 2xx that
   // crossed it has ended that INVITE's transaction, and a re-INVITE's or
   // an UPDATE's fate never ends the call.
   const Side asker = other(by);
   if (cancelledBy_.empty() || !callInviteRinging(asker, tid) || !lastInvite)
      return;
   // The side that answered no longer knows the INVITE (it restarted): it
   // will never answer it, and the asker would wait for ever. The call ends
   // as that side's refusal would end it.
   SBC_LOG(4) << logId() << (by == Side::Remote ? " Tunnel" : " Local")
              << " answered the CANCEL 481: it no longer knows the INVITE, which is refused 487 in its place";
   auto refusal = sip::Helper::makeResponse(*lastInvite, 487, "Request Terminated");
   // In the early dialog the ringing made.
   const std::string& tag = by == Side::Remote ? remoteTag : localTag;
   if (!tag.empty())
      refusal->to().setParam("tag", tag);
   if (asker == Side::Local)
      bridge->sendToStack(*refusal);
   else
      bridge->sendToTunnel(*refusal);
   end(cancelledBy_, true);
}

bool CallSession::prackAnswered(Side from, const sip::SipMessage& response, sip::SdpContents* sdp,
                                const std::string& destination)
{
   const std::string tid = response.getTransactionId();
   const int code = response.statusCode();
   if (code >= 200 && code < 300 && response.hasBody())
   {
      if (exchange_ && exchange_->tid == tid && exchange_->offerer == other(from) &&
          exchange_->stage == Exchange::Stage::Offered)
      {
         // The answer to an offer made in the PRACK.
         exchange_->stage = Exchange::Stage::Answered;
         applySdp(from, sdp, destination);
      }
      else
      {
         // A 2xx that never reaches the PRACK's sender fails its transaction
         // and, with it, the call: it goes on, with nothing learnt from it,
         // the tunnel's too.
         if (!unexpectedSdp(from, code, sdp))
            readdress_sdp(sdp, destination);
      }
   }
   offerAnswered(tid, code, from);
   if (response.hasBody())
      keepEarlyMedia(from, response);
   return true;
}

bool CallSession::answered(Side from, const sip::SipMessage& response, sip::SdpContents* sdp,
                           const std::string& destination)
{
   const Side to = other(from);
   const std::string tid = response.getTransactionId();
   const int code = response.statusCode();
   const bool ofInvite = response.method() == "INVITE" && invite_ && invite_->from == to && invite_->tid == tid;
   if (ofInvite)
      enterAnsweringDialog(response);
   if (response.hasBody())
   {
      if (ofInvite && exchange_ && exchange_->ofInvite)
      {
         if (!answeredInvite(from, code, isReliableProvisional(response), sdp, destination))
            return false;
      }
      else if (ofInvite && invite_->answeredEarly)
      {
         // The SDP already exchanged early, repeated (by the 2xx or a later
         // provisional). An offer opened since still waits for its own
         // answer, and one agreed since is newer than this copy.
         if (exchange_ || invite_->reofferedSince)
            passSdpUnlearnt(from, sdp, destination);
         else if (from == Side::Remote || !negotiated)
            applySdp(from, sdp, destination);
         else
            unexpectedSdp(from, code, sdp);
      }
      else if (!ofInvite && exchange_ && exchange_->tid == tid && exchange_->offerer == to &&
               exchange_->stage != Exchange::Stage::Asked)
      {
         exchange_->stage = Exchange::Stage::Answered;
         applySdp(from, sdp, destination);
         // While the INVITE still rings its exchange does not make the call
         // answered: the PBX may still CANCEL it.
         if (!(invite_ && !invite_->accepted) && code >= 200)
            negotiated = true;
      }
      else if (!unexpectedSdp(from, code, sdp))
      {
         // A 2xx that never reaches its sender fails the transaction and,
         // with it, the call: it goes on with nothing learnt from it.
         if (code < 200)
            return false;
         readdress_sdp(sdp, destination);
      }
   }
   // The INVITE's 2xx answers the call whatever SDP it carries (none, when
   // a peer left its answer in an unreliable 18x); only the phone's offer
   // in it waits for the PBX's answer in the ACK.
   const bool phoneOfferAwaitsAck = from == Side::Local && exchange_ && exchange_->ofInvite &&
                                    exchange_->offerer == Side::Local &&
                                    exchange_->stage == Exchange::Stage::Offered;
   if (ofInvite && code >= 200 && !phoneOfferAwaitsAck)
      negotiated = true;
   offerAnswered(tid, code, from);
   if (response.hasBody())
      keepEarlyMedia(from, response);
   return true;
}

bool CallSession::answeredInvite(Side from, int code, bool reliable, sip::SdpContents* sdp,
                                 const std::string& destination)
{
   const bool final = code >= 200;
   Exchange& x = *exchange_;
   // Whether the call is answered follows the INVITE's progress: a
   // provisional answer to a re-INVITE leaves an answered call answered.
   if (x.stage == Exchange::Stage::Offered && x.offerer != from)
   {
      x.stage = Exchange::Stage::Answered;
      applySdp(from, sdp, destination);
      if (final)
         negotiated = true;
   }
   else if (x.stage == Exchange::Stage::Asked && x.offerer == from)
   {
      x.stage = Exchange::Stage::Offered;
      x.offerInResponse = true;
      applySdp(from, sdp, destination);
      // The PBX's offer in its 2xx has always counted as agreed; the phone's
      // waits for the answer in the PBX's ACK.
      if (from == Side::Remote && final)
         negotiated = true;
      return true;
   }
   else if (x.stage == Exchange::Stage::Asked)
      return unexpectedSdp(from, code, sdp);
   else if (from == Side::Remote)
   {
      // Its own offer or answer again: still rewritten for the phone.
      applySdp(from, sdp, destination);
      if (final)
         negotiated = true;
   }
   else if (negotiated)
      return unexpectedSdp(from, code, sdp);
   else if (final)
   {
      negotiated = true;
      applySdp(from, sdp, destination);
   }
   // An answer in a reliable provisional response completes the exchange at
   // once: either side may offer again (UPDATE, PRACK) before the 2xx.
   if (x.stage == Exchange::Stage::Answered && !final && reliable)
   {
      exchange_.reset();
      invite_->answeredEarly = true;
   }
   return true;
}

void CallSession::applySdp(Side side, sip::SdpContents* sdp, const std::string& destination)
{
   if (side == Side::Local)
      local_sdp(sdp);
   else
      remote_sdp(sdp, destination);
}

void CallSession::passSdpUnlearnt(Side side, sip::SdpContents* sdp, const std::string& destination)
{
   if (side == Side::Remote)
      readdress_sdp(sdp, destination);
   else
      drop_ice(sdp);
}

bool CallSession::unexpectedSdp(Side from, int code, sip::SdpContents* sdp)
{
   if (from == Side::Local)
   {
      SBC_LOG(4) << logId() << " Local response (" << code << ") with SDP is ignored: Offer/Answer state is "
                 << stateName(state());
      drop_ice(sdp);
      return true;
   }
   SBC_LOG(4) << logId() << " Tunnel response (" << code << ") with SDP is ignored: Offer/Answer state is "
              << stateName(state());
   return false;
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
      // The end of the repetition is the end of the wait.
      ackTid_ = response.getTransactionId();
      ackDueAt_ = clock::kNever;
   }
   bridge->calls().scheduleTick(*this);
   SBC_LOG(7) << logId() << " starting 200OK retransmission";
}

void CallSession::await_ack(const std::string& tid)
{
   {
      std::lock_guard<std::mutex> lock(resendMutex_);
      ackTid_ = tid;
      ackDueAt_ = clock::steadyNow() + kMaxResendIntervalMs * clock::kNanosPerMs;
   }
   bridge->calls().scheduleTick(*this);
}

void CallSession::stop_ack_watch()
{
   {
      std::lock_guard<std::mutex> lock(resendMutex_);
      if (ackDueAt_ == clock::kNever)
         return;
      ackDueAt_ = clock::kNever;
   }
   bridge->calls().scheduleTick(*this);
}

clock::Nanos CallSession::nextTick() const
{
   std::lock_guard<std::mutex> lock(resendMutex_);
   return nextTickLocked();
}

clock::Nanos CallSession::nextTickLocked() const
{
   if (ackDueAt_ != clock::kNever && (resendAt_ == clock::kNever || ackDueAt_ < resendAt_))
      return ackDueAt_;
   return resendAt_;
}

CallSession::Tick CallSession::retransmit_200ok(clock::Nanos now)
{
   std::shared_ptr<const sip::SipMessage> toSend;
   bool stopped = false;
   Tick tick{clock::kNever, false};
   {
      std::lock_guard<std::mutex> lock(resendMutex_);
      if (ackDueAt_ != clock::kNever && now >= ackDueAt_)
      {
         ackDueAt_ = clock::kNever;
         tick.ackOverdue = true;
      }
      if (kept200ok_ && now >= resendAt_)
      {
         toSend = kept200ok_;
         resendInterval_ *= 2;
         if (resendInterval_ > kMaxResendIntervalMs)
         {
            kept200ok_.reset();
            resendAt_ = clock::kNever;
            stopped = true;
            // The ACK of each repetition would have stopped it.
            tick.ackOverdue = true;
         }
         else
            resendAt_ = now + static_cast<clock::Nanos>(resendInterval_) * clock::kNanosPerMs;
      }
      tick.next = nextTickLocked();
   }
   if (toSend)
   {
      SBC_LOG(7) << logId() << " retransmitting 200OK";
      bridge->sendToStack(*toSend);
   }
   if (stopped)
      SBC_LOG(7) << logId() << " stopped 200OK retransmission";
   return tick;
}

bool CallSession::ackStillDue() const
{
   std::string tid;
   {
      std::lock_guard<std::mutex> resendLock(resendMutex_);
      tid = ackTid_;
   }
   return !ended_ && invite_ && invite_->accepted && invite_->tid == tid;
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
   bridge->calls().scheduleTick(*this);
   SBC_LOG(7) << logId() << " stopped 200OK retransmission";
}

bool CallSession::repeating200ok() const
{
   std::lock_guard<std::mutex> lock(resendMutex_);
   return kept200ok_ != nullptr;
}
}
