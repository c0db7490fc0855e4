/*
 * Plays the PBX's SIP side over a PbxPeer. A hook installed on construction takes each "Sip0"
 * payload on the peer's thread, records and counts it under mutex_, parses it and answers requests
 * through sendSip. INVITE answers can be held in held_ until the owner calls sendDueAnswers. The
 * last INVITE is kept so that an ACK with its Call-ID can trigger a BYE. The query and wait
 * methods run on the test's thread and parse the recorded texts again on every call.
 */
#include "support/PbxSip.h"

#include "sip/Helper.h"
#include "sip/SipMessage.h"

namespace pbx
{
namespace
{
// The answer SDP used when answerSdp is empty; its address and port are the ones kMediaAddr and
// kMediaPort name, so the two must change together.
constexpr const char* kPbxSdp =
   "v=0\r\n"
   "o=pbx 1 1 IN IP4 127.0.0.2\r\n"
   "s=-\r\n"
   "c=IN IP4 127.0.0.2\r\n"
   "t=0 0\r\n"
   "m=audio 40000 RTP/AVP 0\r\n"
   "a=rtpmap:0 PCMU/8000\r\n";

bool matchesResponse(const sip::SipMessage& m, int code, const std::string& method)
{
   return m.isResponse() && m.statusCode() == code && m.cseq().method == method;
}
}

PbxSip::PbxSip(PbxPeer& peer, Options options) : peer_(peer), options_(std::move(options))
{
   peer_.onPayload([this](PbxPeer& p, int, const std::string& payload) {
      // A payload shorter than four bytes compares unequal here rather than throwing, since
      // position 0 is always in range.
      if (payload.compare(0, 4, "Sip0") == 0)
         onSip(p, payload.substr(4));
   });
}

PbxSip::~PbxSip()
{
   // Replacing the hook with null returns only once no call of the old one is running, so the
   // lambda never touches a destroyed `this`.
   peer_.onPayload(nullptr);
}

void PbxSip::onSip(PbxPeer& peer, const std::string& text)
{
   auto message = sip::SipMessage::make(text, true);
   {
      std::lock_guard<std::mutex> lock(mutex_);
      // The key is the text up to the first space: "INVITE sip:a@b SIP/2.0" counts under "INVITE".
      // A text with no space counts under the whole text, because find gives npos and substr then
      // takes everything.
      ++counts_[text.substr(0, text.find(' '))];
      if (!options_.countOnly)
         received_.push_back(text);
      if (!message)
         ++parseErrors_;
   }
   // Notified outside the lock; waiters also poll every 20 ms, so a missed wake only delays them.
   changed_.notify_all();
   if (!message)
      return;
   if (message->isRequest())
      answerRequest(peer, *message);
   // A response loses the bridge's Via; nothing is relayed further here.
}

void PbxSip::answerRequest(PbxPeer& peer, sip::SipMessage& request)
{
   const std::string method = request.method();
   if (method == "ACK")
   {
      if (!options_.byeAfterAck)
         return;
      std::unique_ptr<sip::SipMessage> invite;
      std::string tag;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         // An ACK of any call but the last INVITE's is ignored. The INVITE is copied under the
         // lock, so the BYE is built without holding it.
         if (!lastInvite_ || lastInvite_->callId() != request.callId())
            return;
         invite = std::make_unique<sip::SipMessage>(*lastInvite_);
         tag = inviteToTag_;
      }
      sip::SipMessage bye;
      bye.setRequestLine("BYE", invite->contacts().at(0).uri());
      sip::Via via;
      via.transport() = "UDP";
      via.sentHost() = "pbx.invalid";
      via.branch().reset("pbxbye" + std::to_string(++branchCounter_));
      bye.vias().push_back(via);
      bye.routes() = invite->recordRoutes();
      bye.maxForwards() = 70;
      // The PBX is the callee, so From and To are swapped. The tag of its 180 goes on From so that
      // the BYE falls in the same dialog.
      bye.from() = invite->to();
      bye.from().setParam("tag", tag);
      bye.to() = invite->from();
      bye.callId() = invite->callId();
      bye.cseq() = sip::CSeq{1, "BYE"};
      send(bye);
      return;
   }

   // The far end's own hop, which the bridge pops from the answer.
   sip::Via via;
   via.transport() = "UDP";
   via.sentHost() = "pbx.invalid";
   via.branch().reset("pbx" + std::to_string(++branchCounter_));
   request.vias().insert(request.vias().begin(), via);

   std::vector<std::string> custom;
   // The custom hook sees the request with the PBX's Via already on top, so answers it builds from
   // it carry that Via.
   if (options_.answer && options_.answer(request, custom))
   {
      for (const auto& text : custom)
         peer.sendSip(text);
      return;
   }

   sip::NameAddr contact;
   contact.uri().user() = "pbx";
   contact.uri().host() = options_.host;
   contact.uri().port() = options_.port;

   if (method == "INVITE")
   {
      auto ringing = sip::Helper::makeResponse(request, 180);
      ringing->contacts().push_back(contact);
      auto ok = sip::Helper::makeResponse(request, 200);
      // The 200 takes the 180's To, so both answers share the tag kept in inviteToTag_.
      ok->to() = ringing->to();
      ok->contacts().push_back(contact);
      sip::Mime sdp;
      sdp.type = "application";
      sdp.subtype = "sdp";
      ok->setBody(options_.answerSdp.empty() ? kPbxSdp : options_.answerSdp, sdp);
      {
         std::lock_guard<std::mutex> lock(mutex_);
         lastInvite_ = std::make_unique<sip::SipMessage>(request);
         inviteToTag_ = ringing->to().param("tag");
      }
      std::vector<std::string> answers{ringing->encode()};
      if (!options_.ringOnly)
         answers.push_back(ok->encode());
      if (options_.answerDelay.count() > 0)
      {
         std::lock_guard<std::mutex> lock(mutex_);
         // Every entry gets the same delay, so appending keeps held_ sorted by due time.
         held_.push_back({std::chrono::steady_clock::now() + options_.answerDelay, std::move(answers)});
         return;
      }
      for (const auto& text : answers)
         peer.sendSip(text);
      return;
   }

   auto ok = sip::Helper::makeResponse(request, 200);
   if (method == "REGISTER")
      ok->contacts() = request.contacts();
   peer.sendSip(ok->encode());
}

bool PbxSip::send(const sip::SipMessage& message)
{
   return peer_.sendSip(message.encode());
}

void PbxSip::sendDueAnswers()
{
   std::vector<std::string> due;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      // Only the front is checked: since held_ is sorted, the first entry not yet due ends the
      // scan.
      while (!held_.empty() && held_.front().due <= now)
      {
         for (auto& text : held_.front().texts)
            due.push_back(std::move(text));
         held_.pop_front();
      }
   }
   // Sent after the lock is released, as the peer's thread also takes mutex_ in onSip.
   for (const auto& text : due)
      peer_.sendSip(text);
}

std::vector<std::string> PbxSip::received() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return received_;
}

std::unique_ptr<sip::SipMessage> PbxSip::request(const std::string& method) const
{
   // Returns the first match in arrival order; with countOnly, received_ stays empty and this
   // always yields null.
   for (const auto& text : received())
   {
      auto m = sip::SipMessage::make(text, true);
      if (m && m->isRequest() && m->method() == method)
         return m;
   }
   return nullptr;
}

std::unique_ptr<sip::SipMessage> PbxSip::response(int code, const std::string& cseqMethod) const
{
   for (const auto& text : received())
   {
      auto m = sip::SipMessage::make(text, true);
      if (m && matchesResponse(*m, code, cseqMethod))
         return m;
   }
   return nullptr;
}

bool PbxSip::waitForRequest(const std::string& method, std::chrono::milliseconds timeout) const
{
   auto deadline = std::chrono::steady_clock::now() + timeout;
   while (!request(method))
   {
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      // The lock is taken only after request() returns, because received() locks the same
      // non-recursive mutex.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
   }
   return true;
}

bool PbxSip::waitForResponse(int code, const std::string& cseqMethod, std::chrono::milliseconds timeout) const
{
   auto deadline = std::chrono::steady_clock::now() + timeout;
   while (!response(code, cseqMethod))
   {
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
   }
   return true;
}

int PbxSip::parseErrors() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return parseErrors_;
}

std::map<std::string, int> PbxSip::counts() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return counts_;
}
}
