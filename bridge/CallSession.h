#pragma once
// One SIP dialog relayed between a phone on the LAN (local, L) and the PBX
// behind the tunnel (remote, R): it decides whether each message of the call
// may cross, tracks the SDP offer/answer exchange, rewrites the PBX's SDP so
// that the phone's media goes through the bridge, absorbs repeated requests,
// holds back a CANCEL from the PBX until the phone has answered, repeats
// the PBX's 200 OK to an INVITE toward the phone until the phone's ACK, and
// has the call ended when an INVITE's 2xx, either side's, is never
// acknowledged.
//
// Locks, in nesting order:
//  1. mutex (recursive) guards every mutable field below except the repetition
//     fields; the process operations, terminate and the SDP steps hold it.
//     The bridge's calls lock and media lock may be taken inside it.
//  2. resendMutex_ guards kept200ok, resendAt, resendInterval and the ACK
//     watch (ackTid_, ackDueAt_). It is the innermost lock: nothing is taken
//     and nothing is sent while it is held.
//     The SIP thread's repetition tick runs under the bridge's calls lock and
//     so must never wait for `mutex`; it takes only resendMutex_, copies the
//     shared pointer to the kept response and sends that copy after letting
//     go. A response stored meanwhile replaces the pointer, never the object
//     the tick is sending. Whatever moves the next tick tells the registry
//     after letting resendMutex_ go (it takes the calls lock).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/Rtp.h"
#include "runtime/Clock.h"
#include "sip/Sdp.h"

namespace sip
{
class SipMessage;
class NameAddr;
}

namespace zuvt
{
class CallHost;
class RtpMediumConnection;
class RtpSocket;

enum OfferAnswerState : std::int32_t
{
   oas_Idle = 0,
   oas_LReq = 1,
   oas_LOffer = 2,
   oas_LAnswer = 3,
   oas_RReq = 4,
   oas_ROffer = 5,
   oas_RAnswer = 6,
   oas_Terminated = 7,
};

class CallSession
{
 public:
   using Connection = std::shared_ptr<RtpMediumConnection>;

   static constexpr std::int64_t kT1Ms = 500;

   // Throws what the SIP layer throws when the request lacks a Call-ID, From
   // or To header; the counts are then left as they were.
   CallSession(CallHost& bridge, const sip::SipMessage& request);
   ~CallSession();
   CallSession(const CallSession&) = delete;
   CallSession& operator=(const CallSession&) = delete;

   // True: the message goes on to the other side. False: the caller drops it.
   bool processLocalRequest(sip::SipMessage& request);
   bool processLocalResponse(sip::SipMessage& response);
   bool processTunnelRequest(sip::SipMessage& request);
   bool processTunnelResponse(sip::SipMessage& response);

   struct Tick
   {
      clock::Nanos next;   // when the next tick is due; never when nothing waits
      // The ACK of the INVITE's 2xx is overdue: the repetition of the PBX's
      // 200 ran out, or 64*T1 passed since the phone's 2xx. The caller
      // checks ackStillDue and ends the call once it holds no bridge lock.
      bool ackOverdue;
   };
   // The SIP thread's tick, under the bridge's calls lock: repeats the kept
   // 200 OK when due, and watches for the ACK of the phone's 2xx.
   Tick retransmit_200ok(clock::Nanos now);
   // When the tick is due next; never when nothing waits.
   clock::Nanos nextTick() const;
   // The 2xx whose ACK a tick found overdue still waits for it (the caller
   // holds mutex, so that the ACK cannot cross the ending).
   bool ackStillDue() const;
   void stop_retransmit_200ok();
   void reject_sdp(const sip::SipMessage& request, bool fromTunnel);
   void save_invite(const sip::SipMessage& request);
   void update_tags(const sip::NameAddr& a, const sip::NameAddr& b);
   void copy_replaces(const sip::SipMessage& request);
   std::string start_time_str() const;

   // A LAN request of this call (transaction `tid`) will never be answered
   // by the PBX: it was refused here, or its server transaction ended with
   // no final response. When it made this session, the session ends with
   // `reason` and leaves the registry; in a call that was already there it
   // only closes the offer exchange the request opened.
   void localRequestFailed(const std::string& tid, std::string_view reason);

   // Termination.
   // A phone's call (not CSTA) whose INVITE the PBX has not responded to at
   // all, and which has not ended.
   bool awaitsFirstTunnelResponse() const;
   bool hasEnded() const;
   void end(std::string_view reason, bool remove);
   void terminate();
   void terminate_remote();
   // Tells the phone once; false when nothing was sent.
   bool terminate_local();

   // SDP.
   Connection get_matching_mc(const sip::SdpContents::Medium& medium, int index);
   void local_sdp(sip::SdpContents* sdp);
   void remote_sdp(sip::SdpContents* sdp, const std::string& destination);

   // Live sessions that are not CSTA sessions, process-wide.
   static std::uint32_t activeCalls();
   // Live sessions, process-wide.
   static std::uint32_t liveCount();
   static const char* stateName(std::int32_t state);
   // The offer/answer state as the log lines name it (the caller holds mutex).
   std::int32_t state() const;

   // Read by the registry without the session's lock.
   bool hasPostponedCancel() const { return cancelPostponed_.load(); }
   bool isNegotiated() const { return negotiated.load(); }
   // Is a 200 OK being repeated? For tests and log lines.
   bool repeating200ok() const;
   // The Call-ID as a log line quotes it: escaped, and capped however long
   // the peer made it, so that a call's lines cost the same whatever its
   // Call-ID.
   std::string logId() const;

   // --- fields; the first block is fixed at construction ---
   const std::uint32_t serial;
   CallHost* const bridge;
   bool isCsta = false;
   bool fromTunnel = false;
   std::int64_t startTime = 0;
   std::string callId;
   std::string fromUser;
   std::string toUser;
   std::string replaces;
   // Transaction id of the request that made the session.
   std::string createdByTid;
   // The registry's, under the calls lock: when the session is ticked next.
   clock::Nanos tickDue = clock::kNever;

   // Guarded by mutex.
   std::vector<Connection> mediaConnections;
   std::atomic<bool> negotiated{false};   // also read unlocked by printCalls
   bool localAnswered = false;
   std::string localTag;
   std::string remoteTag;
   std::unique_ptr<sip::SipMessage> lastInvite;
   std::unique_ptr<sip::SipMessage> postponedCancel;
   std::uint32_t remoteCSeq = 0;
   std::uint32_t localCSeq = 0;
   mutable std::recursive_mutex mutex;
   std::unique_ptr<sip::SipMessage> keptAck;

 private:
   // Local: the phone, on the LAN. Remote: the PBX, behind the tunnel.
   enum class Side : std::uint8_t
   {
      Local,
      Remote,
   };
   static constexpr Side other(Side side) { return side == Side::Local ? Side::Remote : Side::Local; }

   // The one offer/answer exchange in progress. A new offer is refused while
   // it is open; it closes when its answer is final (an UPDATE's or PRACK's
   // 2xx, a reliable provisional response or the PRACK that answers one, the
   // INVITE's ACK).
   struct Exchange
   {
      enum class Stage : std::uint8_t
      {
         Asked,      // an INVITE without SDP: the offer is due from `offerer`
         Offered,    // `offerer` made the offer
         Answered,   // the other side answered, and that answer is not final yet
      };
      Stage stage = Stage::Offered;
      Side offerer = Side::Local;
      std::string tid;             // the request that opened it
      bool ofInvite = false;       // the INVITE's own exchange
      bool offerInResponse = false;   // in the INVITE's response: answered in a PRACK or the ACK
      // The early dialog it was made in (the forking side's tag); empty
      // outside one. The 2xx of another dialog ends it.
      std::string dialog;
   };
   // The INVITE transaction in progress, from its request until its ACK (or
   // its refusal). Its ACK and 2xx are judged by it, whatever exchange is
   // open.
   struct Invite
   {
      Side from = Side::Local;
      std::string tid;
      bool accepted = false;       // its 2xx has crossed; its ACK is due
      // Of the early dialog whose media the call holds, while a forking
      // peer answers the INVITE in several:
      bool answeredEarly = false;  // its exchange completed in a reliable 18x or its PRACK
      bool reofferedSince = false; // and another exchange completed after that
   };
   // The call as it stood before the offer of the request `tid`; put back
   // whole when that request is refused.
   struct CallBefore
   {
      std::string tid;
      std::vector<MediaBefore> media;
   };
   // The media one early dialog of a forked INVITE agreed on.
   struct EarlyDialog
   {
      std::string tag;
      std::vector<MediaBefore> media;
      bool reoffered = false;   // an exchange completed in it after its answer to the INVITE
   };
   // The call as the INVITE that made it left it, before any answer: where
   // an early dialog that has agreed on nothing yet starts from.
   struct Unanswered
   {
      std::vector<MediaBefore> media;
      Exchange exchange;
   };

   // The four process operations share one transition per event, with the
   // side the message came from as a parameter.
   bool offerAnswerRequest(Side from, const sip::SipMessage& request, sip::SdpContents* sdp,
                           const std::string& destination);
   bool ack(Side from, const sip::SipMessage& request, sip::SdpContents* sdp,
            const std::string& destination);
   // A 101-299 response to an INVITE or UPDATE.
   bool answered(Side from, const sip::SipMessage& response, sip::SdpContents* sdp,
                 const std::string& destination);
   bool answeredInvite(Side from, int code, bool reliable, sip::SdpContents* sdp,
                       const std::string& destination);
   bool prackAnswered(Side from, const sip::SipMessage& response, sip::SdpContents* sdp,
                      const std::string& destination);
   // A final response of the other side to the request `tid` of `asker`:
   // no longer pending, and an INVITE's 2xx now waits for its ACK.
   void settle(Side asker, const std::string& tid, int code);
   // The SDP of `side` applied to the call's media (and, from the tunnel,
   // rewritten for the phone).
   void applySdp(Side side, sip::SdpContents* sdp, const std::string& destination);
   // SDP that answers nothing open, passed on unlearnt.
   void passSdpUnlearnt(Side side, sip::SdpContents* sdp, const std::string& destination);
   // Logs SDP that answers nothing open; true when the message goes on
   // anyway (the phone's, passed unlearnt), false when it is dropped (the
   // tunnel's).
   bool unexpectedSdp(Side from, int code, sip::SdpContents* sdp);
   bool isPending(Side side, const std::string& tid) const;
   // The latest of them, for log lines; empty when none waits.
   std::string lastPending(Side side) const;
   // The INVITE `tid` from `from` is the one that made the call and has no
   // final response yet.
   bool callInviteRinging(Side from, const std::string& tid) const;
   // A request from `from` whose tags name a dialog other than the one the
   // 2xx of the call's INVITE fixed (a forking PBX's other early dialog).
   bool namesOtherDialog(Side from, const sip::SipMessage& request) const;
   // The PBX's request other than BYE, ACK and CANCEL in such a dialog (an
   // INVITE, UPDATE or PRACK that may offer, or any other): answered 481 for
   // the phone. False: the caller drops it.
   bool refuseOtherDialog(const sip::SipMessage& request);
   // A CANCEL from `from` naming the request `tid`; true: it goes on.
   bool cancelled(Side from, const std::string& tid);
   // `by` answered 481 to the CANCEL of the request `tid`.
   void cancelFoundNothing(Side by, const std::string& tid);
   void accept(Side side, const std::string& tid, const std::string& method);
   void open(Exchange exchange);
   // A final response to the request `tid`: a 2xx keeps what its exchange
   // set up, a refusal puts the call back as it was before the offer.
   void offerAnswered(const std::string& tid, int code, Side by);
   void restoreBeforeOffer();
   // A forking peer answers the INVITE in several early dialogs, each with
   // media of its own; its 2xx comes from one of them (RFC 3261 13.2.2.4).
   // Keeps the media the call holds after `message` as that dialog's, by
   // the forking side's tag, while the INVITE that made the call rings.
   void keepEarlyMedia(Side from, const sip::SipMessage& message);
   // A response of the INVITE that made the call, before its SDP is taken:
   // the call takes up the media of the early dialog it comes in, and its
   // 2xx makes that dialog the call's.
   void enterAnsweringDialog(const sip::SipMessage& response);
   // The first answer of an early dialog that comes after another one
   // agreed on media: it answers the INVITE's offer, not what the other
   // dialog made of it.
   void startEarlyDialog(const std::string& tag);
   // A new offer in an early dialog of the ringing call: the call takes
   // up that dialog's media first.
   void enterEarlyDialog(Side from, const sip::SipMessage& request);
   // The forking side's tag of the early dialog `message` belongs to;
   // empty unless the INVITE that made the call still rings.
   std::string earlyDialogTag(Side from, const sip::SipMessage& message) const;
   // The call's media becomes what `dialog` agreed on.
   void holdEarlyMedia(const EarlyDialog& dialog);
   // The call's media becomes `media` whole.
   void holdMedia(const std::vector<MediaBefore>& media);
   // Was the refused request the one that made this session?
   bool isInitial(const std::string& tid) const { return tid == createdByTid; }
   // Tunnel SDP that answers nothing open (a repeat of what was agreed, or
   // a stray one): addressed to the bridge for the phone, nothing learnt.
   void readdress_sdp(sip::SdpContents* sdp, const std::string& destination);
   // The phone's SDP that answers nothing open: its addresses go on as they
   // are, the ICE attributes of the media the bridge relays do not.
   void drop_ice(sip::SdpContents* sdp);

   void start_retransmit_200ok(const sip::SipMessage& response);
   // The phone's 2xx to the INVITE `tid`, which the phone's own stack
   // repeats: the ACK is overdue 64*T1 after it.
   void await_ack(const std::string& tid);
   // The PBX's ACK of the phone's 2xx has come.
   void stop_ack_watch();
   // Under resendMutex_.
   clock::Nanos nextTickLocked() const;
   void setPostponedCancel(std::unique_ptr<sip::SipMessage> cancel);
   void logState(std::string_view prefix) const;

   std::atomic<bool> cancelPostponed_{false};   // mirrors postponedCancel for the sweep
   bool tunnelResponded_ = false;   // any response from the PBX; guarded by mutex
   // The 2xx of the call's INVITE has fixed localTag and remoteTag; guarded
   // by mutex.
   bool tagsFixed_ = false;
   // terminate_local has spoken for the PBX toward the phone; guarded by mutex.
   bool localLegEnded_ = false;
   // Once a CANCEL of the call's INVITE has crossed: the reason a refusal of
   // that INVITE ends the call with. Guarded by mutex.
   std::string_view cancelledBy_;

   // Guarded by mutex: the offer/answer state, one value each.
   bool ended_ = false;
   std::optional<Exchange> exchange_;
   std::optional<Invite> invite_;
   std::optional<CallBefore> before_;
   std::vector<EarlyDialog> earlyDialogs_;
   std::string earlyMediaTag_;   // the early dialog whose media the call holds
   std::optional<Unanswered> unanswered_;   // until the INVITE that made the call is answered
   // Per side, the new requests other than ACK and CANCEL that wait for
   // their final response, oldest first. A dialog may have several open at
   // once (a PRACK beside an UPDATE), and each answer must find its own.
   std::vector<std::string> pending_[2];
   // Per side, the CSeq of the last INVITE it acknowledged: a copy of that
   // ACK is absorbed.
   std::optional<std::uint32_t> ackedInvite_[2];

   mutable std::mutex resendMutex_;
   std::shared_ptr<const sip::SipMessage> kept200ok_;
   clock::Nanos resendAt_ = clock::kNever;
   std::uint32_t resendInterval_ = 0;   // milliseconds
   std::string ackTid_;   // the INVITE whose 2xx waits for its ACK
   clock::Nanos ackDueAt_ = clock::kNever;   // the phone's 2xx: when its ACK is overdue
};
}
