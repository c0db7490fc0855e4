// The LAN side of a bridge: the SIP thread, answers to the LAN, and SIP from
// the LAN to the tunnel.
#include "bridge/Bridge.h"
#include "bridge/BridgeHost.h"
#include "bridge/BridgeLog.h"
#include "bridge/SipMethods.h"
#include "bridge/UdpMulticast.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"
#include "sip/Exception.h"
#include "sip/Helper.h"
#include "sip/Sdp.h"
#include "sip/SipMessage.h"
#include "sip/SipStack.h"
#include "sip/UnansweredRequest.h"

namespace zuvt
{
namespace
{
constexpr unsigned kSipStepMs = 50;
constexpr unsigned kAbandonDelaySeconds = 300;
constexpr int kDefaultSipPort = 5060;
constexpr const char* kRecordRouteUser = "VIDARO";
// The answer to a phone's request that did not reach the PBX.
constexpr const char* kNotRelayed = "Tunnel is not connected or invalid request";
// The answer to a new call's INVITE while too many calls wait for the PBX.
constexpr const char* kNoRoom = "Too many unanswered calls";

int portOr5060(int port) { return port != 0 ? port : kDefaultSipPort; }
}

std::string encodeSipPacket(const sip::SipMessage& message)
{
   std::string packet;
   packet.reserve(1024);
   packet.append(4, '\0');
   packet.append("Sip0");
   message.encode(packet);
   return packet;
}

// --- SIP thread -----------------------------------------------------------

void Bridge::SipThreadProc()
{
   SBC_LOG(4) << "SIP thread started";
   while (!sipStop_)
   {
      try
      {
         if (relays_.lossPending())
            settleLostRelays();
         stack_->process(kSipStepMs);
         while (auto message = stack_->receiveAny())
            receiveFromStack(std::move(message));
         terminateExpiredCalls();
         retransmitPending(clock::steadyNow());
      }
      catch (const sip::BaseException& e)
      {
         SBC_LOG(2) << "* Exception caught: " << e.getMessage();
      }
      catch (const std::exception& e)
      {
         SBC_LOG(2) << "* Exception caught: " << e.what();
      }
   }
   SBC_LOG(4) << "SIP thread exited";
}

void Bridge::receiveFromStack(std::unique_ptr<sip::Message> message)
{
   if (auto* sipMessage = dynamic_cast<sip::SipMessage*>(message.get()))
      processLocal(*sipMessage);
   else if (auto* abandonMessage = dynamic_cast<AbandonServerTXMessage*>(message.get()))
      abandon(abandonMessage->getTransactionId());
   else if (auto* unanswered = dynamic_cast<sip::UnansweredRequest*>(message.get()))
   {
      SBC_LOG(7) << PrintableText(unanswered->callId()) << " " << unanswered->method()
                 << " transaction ended without a final response, tid = "
                 << PrintableText(unanswered->getTransactionId());
      localRequestFailed(unanswered->callId(), unanswered->getTransactionId(),
                         "Unanswered " + unanswered->method());
   }
}

void Bridge::settleLostRelays()
{
   // A loss can leave thousands of requests behind (a REGISTER flood): the
   // first of each kind is named, the others counted, once per loss.
   const std::uint64_t loss = log::repeatKey(this, relays_.connection());
   for (const auto& relay : relays_.takeLost(clock::steadyNow()))
   {
      // A call's re-INVITE, UPDATE or PRACK passes its session once: a
      // second pass would be taken for a repeat and dropped unanswered. A
      // re-INVITE's retransmissions also stop at the stack's 100 Trying.
      const bool callExchange = relay.method == "INVITE" || relay.method == "UPDATE" || relay.method == "PRACK";
      if (!relay.reliable && !callExchange)
      {
         if (stack_->reopenServerTransaction(relay.transactionId, relay.method))
            SBC_LOG_REPEAT(4, loss) << PrintableText(relay.callId) << " " << PrintableText(relay.method)
                                    << " sent on the lost tunnel connection has no answer: relaying its "
                                       "retransmission again";
         continue;
      }
      auto request = stack_->unansweredRequest(relay.transactionId, relay.method);
      if (!request)
         continue;
      SBC_LOG_REPEAT(4, loss) << PrintableText(relay.callId) << " " << PrintableText(relay.method)
                              << " sent on the lost tunnel connection has no answer: answering 503";
      if (callExchange)
         localRequestFailed(relay.callId, relay.transactionId, "Lost " + relay.method);
      sendToStack(*request, 503, kNotRelayed);
   }
}

void Bridge::abandon(const std::string& transactionId)
{
   SBC_LOG(7) << "abandonServerTransaction " << PrintableText(transactionId);
   if (stack_)
      stack_->abandonServerTransaction(transactionId);
}

void Bridge::postAbandon(const std::string& transactionId)
{
   stack_->post(AbandonServerTXMessage(transactionId), kAbandonDelaySeconds);
}

void Bridge::sendToStack(const sip::SipMessage& request, int code, std::string_view reason,
                         std::string_view warning)
{
   if (!stack_)
   {
      SBC_LOG(4) << "No LAN SIP stack: " << code << " " << reason << " is not sent";
      return;
   }
   std::string hostname = warning.empty() ? std::string() : stack_->getHostname();
   auto response = sip::Helper::makeResponse(request, code, reason, hostname, warning);
   BRIDGE_LOG_SIP("TX loc", *response);
   stack_->send(std::move(response));
}

void Bridge::sendToStack(const sip::SipMessage& message)
{
   BRIDGE_LOG_SIP("TX loc", message);
   if (!stack_)
   {
      SBC_LOG(4) << "No LAN SIP stack: message is not sent: " << message.brief();
      return;
   }
   stack_->send(message);
}

// --- from the LAN ---------------------------------------------------------

void Bridge::processLocal(sip::SipMessage& message)
{
   BRIDGE_LOG_SIP("RX loc", message);
   const std::string tid = message.getTransactionId();

   try
   {
      if (!sip::Helper::validateMessage(message))
      {
         SBC_LOG_REPEAT(4, log::repeatKey(message.getSource().toString()))
            << "Discarding malformed SIP message " << message.brief();
         abandon(tid);
         return;
      }
      if (!validateSDP(message))
      {
         if (message.isRequest())
            sendToStack(message, 600, "Busy Everywhere");
         return;
      }
   }
   catch (const sip::BaseException& e)
   {
      SBC_LOG(2) << "* Exception caught: " << e.getMessage();
      abandon(tid);
   }

   // Requests from the tunnel reach the phone with the PBX's Via below the
   // bridge's; the BYE and CANCEL the bridge makes itself to end a call's LAN
   // leg carry only its own. An answer to a BYE or CANCEL with one Via (the
   // phone's, or the stack's 408) is therefore to the bridge's own request,
   // and the PBX could do nothing with it.
   if (!message.isRequest() && message.vias().size() == 1 &&
       (message.method() == "BYE" || message.method() == "CANCEL"))
   {
      SBC_LOG(6) << "Answer to the bridge's own request stays on the LAN: " << message.brief();
      return;
   }

   if (message.isRequest() && message.method() == "INVITE" && !connected_)
   {
      sendToStack(message, 503, "Tunnel is not connected");
      abandon(tid);
      return;
   }

   bool forward = message.isRequest() ? processLocalRequest(message) : processLocalResponse(message);
   if (!forward)
      return;
   const std::uint64_t connection = relays_.connection();
   const clock::Nanos now = clock::steadyNow();
   // Noted first: the PBX's answer may be handled on the main thread before
   // the hand-off returns here.
   const bool noted = refusalAcks_.sending(message, now);
   if (sendToTunnel(message))
   {
      relays_.relayed(message, connection, now);
      return;
   }
   if (noted)
      refusalAcks_.unsent(message);

   if (message.isRequest())
   {
      // Whatever offer it carried is withdrawn with it (a PRACK may offer too).
      const std::string& method = message.method();
      if (method == "INVITE" || method == "UPDATE" || method == "PRACK")
         localRequestFailed(message.callId(), tid, "Failed " + method);
      sendToStack(message, 503, kNotRelayed);
   }
}

bool Bridge::validateSDP(sip::SipMessage& message)
{
   try
   {
      message.getSdp();
   }
   catch (const sip::BaseException& e)
   {
      SBC_LOG(2) << "Malformed SDP: " << e.getMessage();
      return false;
   }
   return true;
}

bool Bridge::processLocalRequest(sip::SipMessage& request)
{
   const std::string& method = request.method();

   // A request that has used up its hops goes no further; decreasing 0 would
   // wrap to the largest value and let it loop for ever.
   if (request.exists(sip::Header::MaxForwards) && request.maxForwards() == 0)
   {
      if (method == "ACK")
      {
         SBC_LOG_REPEAT(4, log::repeatKey(request.getSource().toString()))
            << "Dropping ACK without hops left: " << request.brief();
      }
      else
      {
         sendToStack(request, 483, "Too Many Hops");
      }
      return false;
   }

   if (request.exists(sip::Header::Route))
   {
      auto& routes = request.routes();
      // A strict router put our Record-Route entry in the Request-URI and the
      // real target last. A phone that merely has the bridge as its domain and
      // outbound proxy also names our address there, but its Request-URI is
      // the target itself.
      if (!routes.empty() && isMyRecordRoute(request.requestUri()))
      {
         request.requestUri() = routes.back().uri();
         routes.pop_back();
      }
      if (!routes.empty() && isMyAddress(routes.front().uri()))
         routes.erase(routes.begin());
      if (routes.empty())
         request.remove(sip::Header::Route);
   }

   if (!config_.pbxConfigured)
   {
      sendToStack(request, 503, "Service Unavailable", "SIP PBX address is not configured here");
      return false;
   }

   if (!isPbxAddress(request.requestUri()))
   {
      request.requestUri().host() = config_.pbxSipIp;
      request.requestUri().port() = config_.pbxSipPort;
   }

   addRecordRoute(request);

   for (sip::NameAddr* header : {&request.from(), &request.to()})
   {
      if (isMyAddress(header->uri()))
      {
         header->uri().host() = config_.pbxSipIp;
         header->uri().port() = config_.pbxSipPort;
      }
   }

   if (request.exists(sip::Header::MaxForwards))
      --request.maxForwards();

   if (method == "INVITE" && host_.stopping())
   {
      sendToStack(request, 480, "Tunnel is shutting down");
      return false;
   }
   if (method == "REFER")
   {
      if (request.exists(sip::Header::ReferTo) && isMyAddress(request.referTo().uri()))
      {
         request.referTo().uri().host() = config_.pbxSipIp;
         request.referTo().uri().port() = config_.pbxSipPort;
      }
      return true;
   }
   if (isCallMethod(method))
   {
      if (method == "INVITE" && !calls_.findCallSession(request.callId()) && !roomForNewCall(request))
         return false;
      if (SessionPtr session = getCallSession(request))
      {
         if (!connected_ && method == "BYE")
            dropLater(session);
         if (!sessionLocalRequest(*session, request))
         {
            SBC_LOG(4) << "Local SIP request is not being sent to Tunnel: " << request.brief();
            return false;
         }
         // Only the CANCEL of a ringing call's INVITE ends its call; one of
         // a re-INVITE or an UPDATE leaves the call to go on.
         if (!connected_ && method == "CANCEL" && sessionEnded(*session))
            dropLater(session);
      }
   }
   return true;
}

bool Bridge::roomForNewCall(const sip::SipMessage& invite)
{
   const sip::Tuple& source = invite.getSource();
   const UnansweredCalls::Room room = calls_.roomForPhoneCall(source.address());
   if (room == UnansweredCalls::Room::Yes)
      return true;
   const UnansweredCalls::Limits limits = calls_.unansweredLimits();
   // A flood is refused at the rate it comes: its lines are counted.
   if (room == UnansweredCalls::Room::SourceFull)
      SBC_LOG_REPEAT(4, log::repeatKey(this, source.address()))
         << "INVITE from " << source.presentationFormat() << " refused: " << limits.perSource
         << " calls from this address wait for an answer";
   else
      SBC_LOG_REPEAT(4, log::repeatKey(this))
         << "INVITE from " << source.presentationFormat() << " refused: " << limits.perBridge
         << " calls of this bridge wait for an answer";
   sendToStack(invite, 503, kNoRoom);
   return false;
}

bool Bridge::processLocalResponse(sip::SipMessage& response)
{
   auto& recordRoutes = response.recordRoutes();
   if (!recordRoutes.empty() && isMyAddress(recordRoutes.front().uri()))
   {
      recordRoutes.erase(recordRoutes.begin());
      if (recordRoutes.empty())
         response.remove(sip::Header::RecordRoute);
   }

   if (isDialogResponseMethod(response.cseq().method))
   {
      if (SessionPtr session = getCallSession(response))
      {
         if (!sessionLocalResponse(*session, response))
         {
            SBC_LOG(4) << "Local SIP response is not being sent to Tunnel: " << response.brief();
            return false;
         }
      }
   }
   return true;
}

bool Bridge::isMyAddress(const sip::Uri& uri) const
{
   if (!udp_)
      return false;
   return uri.host() == udp_->boundIp() && portOr5060(uri.port()) == portOr5060(udp_->boundPort());
}

bool Bridge::isMyRecordRoute(const sip::Uri& uri) const
{
   return uri.user() == kRecordRouteUser && isMyAddress(uri);
}

bool Bridge::isPbxAddress(const sip::Uri& uri) const
{
   if (!config_.pbxConfigured || uri.host() != config_.pbxSipIp)
      return false;
   return portOr5060(uri.port()) == config_.pbxSipPort || uri.port() == config_.pbxSipPort;
}

void Bridge::addRecordRoute(sip::SipMessage& request)
{
   sip::Uri uri;
   uri.scheme() = "sip";
   uri.user() = kRecordRouteUser;
   if (udp_)
   {
      uri.host() = udp_->boundIp();
      uri.port() = udp_->boundPort();
   }
   uri.params().set("user", "proxy");
   uri.params().set("tnlid", hostUniqueId_);
   auto& recordRoutes = request.recordRoutes();
   recordRoutes.insert(recordRoutes.begin(), sip::NameAddr(std::move(uri)));
}

bool Bridge::sendToTunnel(sip::SipMessage& message)
{
   auto& vias = message.vias();
   if (!vias.empty() && vias.front().sentHost().empty())
   {
      // A message the bridge made itself: the PBX needs a Via it can answer to.
      SBC_LOG(7) << "Patching topmost Via";
      sip::Via& top = vias.front();
      top.transport() = "UDP";
      top.sentHost() = host_.mainInterfaceAddress();
      top.sentPort() = config_.localSipPort;
      top.params().set("rport", std::to_string(config_.localSipPort));
   }

   if (!connected_)
   {
      // Phones keep sending while the tunnel is down: once a minute each.
      SBC_LOG_REPEAT(4, log::repeatKey(message.getSource().toString()))
         << "Tunnel is not connected! SIP message is not sent: " << message.brief();
      return false;
   }

   std::string packet = encodeSipPacket(message);
   if (tunnel_ && tunnel_->send_sip(packet))
   {
      BRIDGE_LOG_SIP("TX tun", message);
      host_.sentToTunnel(message);
      return true;
   }
   SBC_LOG_REPEAT(4, log::repeatKey(message.getSource().toString()))
      << "Tunnel transport error! SIP message is not sent: " << message.brief();
   return false;
}
}
