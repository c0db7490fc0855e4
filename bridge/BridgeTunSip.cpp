// SIP from the tunnel to the LAN.
#include <algorithm>
#include <string_view>

#include "bridge/Bridge.h"
#include "bridge/BridgeHost.h"
#include "bridge/BridgeLog.h"
#include "bridge/CallSession.h"
#include "bridge/SipMethods.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"
#include "sip/Exception.h"
#include "sip/Helper.h"
#include "sip/SipMessage.h"
#include "sip/Tuple.h"

namespace zuvt
{
namespace
{
bool namesTcp(std::string_view transport) { return sip::toTransportType(transport) == sip::TransportType::Tcp; }

// A phone reached over TCP must learn a route to the bridge that names TCP,
// or it sends its in-dialog requests (the ACK first) over UDP. Only the
// phone's copy of the entry changes: the bridge takes it off whatever goes
// back to the PBX.
void nameTcp(sip::NameAddr& recordRoute) { recordRoute.uri().params().set("transport", "tcp"); }
}

void Bridge::processTunnelSip(const std::string& message)
{
   try
   {
      std::string_view text(message);
      text.remove_prefix(text.size() < 4 ? text.size() : 4);
      auto sipMessage = sip::SipMessage::make(text, false);
      if (!sipMessage)
      {
         SBC_LOG_REPEAT(3, log::repeatKey(this)) << "Couldn't build SIP message from tunnel's packet:\n"
                                                 << PrintableLines(message);
         return;
      }
      processRemote(*sipMessage);
   }
   catch (const sip::BaseException& e)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this)) << "\n** Resip exception caught " << "while processing SIP message from Tunnel"
                                              << "\n ! Exception: " << e.getMessage() << "\n";
   }
   catch (const std::exception& e)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this)) << "\n** Std exception caught "
                                              << "while processing SIP message from Tunnel\n ! Exception: " << e.what()
                                              << "\n";
   }
}

void Bridge::processRemote(sip::SipMessage& message)
{
   BRIDGE_LOG_SIP("RX tun", message);
   if (message.isRequest())
   {
      // Checked before the decrease, which never takes the value below 0.
      const bool noHopsLeft = message.exists(sip::Header::MaxForwards) && message.maxForwards() == 0;
      prepareRemoteRequest(message);
      if (noHopsLeft)
      {
         if (message.method() == "ACK")
         {
            SBC_LOG(4) << "Dropping ACK without hops left: " << message.brief();
         }
         else
         {
            refuseTunnelRequest(message, 483, "Too Many Hops");
         }
         return;
      }
      if (!refusalAcks_.fromTunnel(message, clock::steadyNow()).relay)
      {
         SBC_LOG(6) << "ACK of the phone's refusal stays here; the LAN stack has acknowledged it: "
                    << message.brief();
         return;
      }
      if (!processTunnelRequest(message))
         return;
      addRecordRoute(message);
      if (namesTcp(message.getForceTarget().param("transport")))
         nameTcp(message.recordRoutes().front());
      sendToStack(message);
   }
   else
   {
      auto& vias = message.vias();
      if (!vias.empty())
         vias.erase(vias.begin());
      // The phone's ACK of a refusal ends at the LAN stack; the PBX's is made
      // here, for the refusal and for each repetition of it.
      RefusalAcks::Verdict verdict = refusalAcks_.fromTunnel(message, clock::steadyNow());
      if (verdict.ack)
         sendToTunnel(*verdict.ack);
      if (!verdict.relay)
      {
         SBC_LOG(6) << "Repeated refusal answered with its ACK again: " << message.brief();
         return;
      }
      // Our entry for the phone's hop is the lowest one of ours; marked
      // before the call session keeps a 200 OK to repeat.
      if (!vias.empty() && namesTcp(vias.front().transport()))
      {
         auto& recordRoutes = message.recordRoutes();
         auto mine = std::find_if(recordRoutes.rbegin(), recordRoutes.rend(),
                                  [&](const sip::NameAddr& entry) { return isMyRecordRoute(entry.uri()); });
         if (mine != recordRoutes.rend())
            nameTcp(*mine);
      }
      if (!processTunnelResponse(message))
         return;
      sendToStack(message);
   }
}

void Bridge::prepareRemoteRequest(sip::SipMessage& request)
{
   // A request without Max-Forwards stays without one.
   if (request.exists(sip::Header::MaxForwards) && request.maxForwards() > 0)
      --request.maxForwards();

   auto& routes = request.routes();
   if (!routes.empty())
   {
      if (isMyAddress(routes.front().uri()))
      {
         routes.erase(routes.begin());
         if (routes.empty())
            request.remove(sip::Header::Route);
         else
            sip::Helper::processStrictRoute(request);
      }
      else
         sip::Helper::processStrictRoute(request);
   }

   // Our own Via on top, its branch derived from the PBX's so that an INVITE
   // and its CANCEL keep sharing one branch on the LAN; the stack fills in
   // the sent-by.
   sip::Via via;
   auto& vias = request.vias();
   via.branch().reset(vias.empty() ? std::string() : vias.front().branch().getTransactionId());
   via.branch().incrementTransportSequence();
   vias.insert(vias.begin(), std::move(via));

   request.setForceTarget(request.requestUri());

   // As on the LAN side: only a strict router's hop (our own entry as the
   // Request-URI) hands the target over in the Route list.
   if (isMyRecordRoute(request.requestUri()) && !routes.empty())
   {
      request.requestUri() = routes.front().uri();
      routes.erase(routes.begin());
      if (routes.empty())
         request.remove(sip::Header::Route);
   }
}

bool Bridge::processTunnelRequest(sip::SipMessage& request)
{
   const std::string& method = request.method();
   if (method == "INVITE" && host_.stopping())
   {
      refuseTunnelRequest(request, 480, "Tunnel is shutting down");
      return false;
   }
   if (isCallMethod(method))
   {
      if (SessionPtr session = getCallSession(request))
      {
         if (!sessionTunnelRequest(*session, request))
         {
            SBC_LOG(4) << "Tunnel SIP request is not being sent to local SIP: " << request.brief();
            return false;
         }
      }
   }
   return true;
}

bool Bridge::processTunnelResponse(sip::SipMessage& response)
{
   if (isDialogResponseMethod(response.cseq().method))
   {
      if (SessionPtr session = getCallSession(response))
      {
         if (!sessionTunnelResponse(*session, response))
         {
            SBC_LOG(4) << "Tunnel SIP response is not being sent to local SIP: " << response.brief();
            return false;
         }
         if (response.cseq().method == "INVITE" && response.statusCode() >= 200 &&
             response.getTransactionId() == session->createdByTid)
            calls_.phoneCallAnswered(*session);
      }
   }
   return true;
}

void Bridge::refuseTunnelRequest(const sip::SipMessage& request, int code, std::string_view reason)
{
   auto response = sip::Helper::makeResponse(request, code, reason);
   sendToTunnel(*response);
}
}
