// Ending a call session: marking it ended, and speaking for the missing party
// on each leg when the bridge itself must end the call.
#include <exception>

#include "bridge/BridgeLog.h"
#include "bridge/CallHost.h"
#include "bridge/CallRegistry.h"
#include "bridge/CallSession.h"
#include "runtime/Log.h"
#include "sip/Exception.h"
#include "sip/Helper.h"
#include "sip/SipMessage.h"

namespace zuvt
{
namespace
{
// A request the bridge makes itself: the stack or the tunnel path fills in
// the top Via's sent-by; the branch is new.
std::unique_ptr<sip::SipMessage> newBye(sip::Uri target, std::uint32_t cseq, const std::string& callId)
{
   auto bye = std::make_unique<sip::SipMessage>();
   bye->setRequestLine("BYE", std::move(target));
   bye->cseq() = sip::CSeq{cseq, "BYE"};
   bye->maxForwards() = 70;
   bye->callId() = callId;
   sip::Via via;
   via.branch().reset();
   bye->vias().push_back(std::move(via));
   return bye;
}

sip::NameAddr withTag(sip::NameAddr address, const std::string& tag)
{
   if (!tag.empty())
      address.setParam("tag", tag);
   return address;
}

void logFailure(std::string_view leg, const std::exception& error, bool library)
{
   if (library)
      SBC_LOG(3) << "\n** Resip exception caught "
                 << "while trying to terminate call (" << leg << " end)"
                 << "\n ! Exception: " << error.what() << "\n";
   else
      SBC_LOG(3) << "\n** Std exception caught "
                 << "while trying to terminate call (" << leg << " end)\n ! Exception: "
                 << error.what() << "\n";
}
}

bool CallSession::awaitsFirstTunnelResponse() const
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   return !fromTunnel && !isCsta && !tunnelResponded_ && !ended_ && lastInvite &&
          lastInvite->isExternal();
}

bool CallSession::hasEnded() const
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   return ended_;
}

void CallSession::end(std::string_view reason, bool remove)
{
   // Callers on the SIP thread reach here without the session's lock; taking
   // the (recursive) lock keeps mediaConnections from two threads at once.
   std::lock_guard<std::recursive_mutex> lock(mutex);
   SBC_LOG(5) << logId() << " Call session ended: " << reason;
   ended_ = true;
   for (const auto& mc : mediaConnections)
      bridge->unregisterRtpSession(mc);
   mediaConnections.clear();
   exchange_.reset();
   invite_.reset();
   before_.reset();
   if (remove)
      bridge->calls().removeCall(*this);
}

void CallSession::terminate()
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   end("terminate", false);
   if (lastInvite)
   {
      BRIDGE_LOG_SIP("Last INVITE is", *lastInvite);
      terminate_remote();
      terminate_local();
   }
   bridge->calls().removeCall(*this);
}

void CallSession::terminate_remote()
{
   if (!bridge->tunnelConnected())
      return;
   std::lock_guard<std::recursive_mutex> lock(mutex);
   SBC_LOG(5) << logId() << " Terminating remote call session ";
   if (!lastInvite)
   {
      // A call made by an UPDATE has no INVITE to build the ending from.
      SBC_LOG(5) << logId() << " No INVITE stored: nothing is sent toward the tunnel";
      return;
   }
   try
   {
      const sip::SipMessage& invite = *lastInvite;
      const bool inviteFromLan = invite.isExternal();
      std::unique_ptr<sip::SipMessage> message;
      if (negotiated)
      {
         sip::Uri target;
         target.scheme() = "sip";
         target.host() = bridge->pbxSipIp();
         target.port() = bridge->pbxSipPort();
         target.user() = fromTunnel ? fromUser : toUser;
         message = newBye(std::move(target), ++localCSeq, callId);
         if (inviteFromLan)
         {
            message->to() = withTag(invite.to(), remoteTag);
            message->from() = withTag(invite.from(), localTag);
            message->contacts() = invite.contacts();
         }
         else
         {
            message->to() = withTag(invite.from(), remoteTag);
            message->from() = withTag(invite.to(), localTag);
            message->contacts().assign(1, sip::NameAddr(invite.requestUri()));
         }
         bridge->addRecordRoute(*message);
      }
      else if (inviteFromLan)
      {
         SBC_LOG(5) << "Ringing call from local, imitating CANCEL from local";
         message = sip::Helper::makeCancel(invite);
      }
      else
      {
         SBC_LOG(5) << "Ringing call from tunnel, imitating 'Temporary Unavailable' from local";
         message = sip::Helper::makeResponse(invite, 480, "Tunnel is disconnecting");
      }
      bridge->sendToTunnel(*message);
   }
   catch (const sip::BaseException& e)
   {
      logFailure("remote", e, true);
   }
   catch (const std::exception& e)
   {
      logFailure("remote", e, false);
   }
}

bool CallSession::terminate_local()
{
   std::lock_guard<std::recursive_mutex> lock(mutex);
   // A call ended while the tunnel was down has told the phone at once and
   // waits only for its tunnel leg; a second 480 or BYE would reach a phone
   // that is done with the call.
   if (localLegEnded_)
   {
      SBC_LOG(6) << logId() << " Local call session was terminated already";
      return false;
   }
   SBC_LOG(5) << logId() << " Terminating local call session";
   if (!lastInvite)
   {
      SBC_LOG(5) << logId() << " No INVITE stored: nothing is sent toward the LAN";
      return false;
   }
   try
   {
      const sip::SipMessage& invite = *lastInvite;
      const bool inviteFromLan = invite.isExternal();
      std::unique_ptr<sip::SipMessage> message;
      if (negotiated)
      {
         if (inviteFromLan)
         {
            if (invite.contacts().empty())
               throw sip::ParseException("INVITE has no Contact");
            message = newBye(invite.contacts().front().uri(), ++remoteCSeq, callId);
            message->to() = invite.from();
            message->from() = invite.to();
            if (!message->from().exists("tag") && !remoteTag.empty())
               message->from().setParam("tag", remoteTag);
            message->contacts() = invite.contacts();
         }
         else
         {
            message = newBye(invite.requestUri(), ++remoteCSeq, callId);
            message->to() = invite.to();
            if (!message->to().exists("tag") && !localTag.empty())
               message->to().setParam("tag", localTag);
            message->from() = invite.from();
            message->contacts().assign(1, sip::NameAddr(invite.requestUri()));
         }
      }
      else if (inviteFromLan)
      {
         SBC_LOG(5) << "Ringing call from local, imitating 'Temporary Unavailable' from tunnel";
         message = sip::Helper::makeResponse(invite, 480, "Tunnel is disconnected");
      }
      else
      {
         SBC_LOG(5) << "Ringing call from tunnel, imitating CANCEL from tunnel";
         message = sip::Helper::makeCancel(invite);
         // The CANCEL must reach the phone the INVITE went to, whatever its
         // Route headers say.
         if (invite.hasForceTarget())
            message->setForceTarget(invite.getForceTarget());
      }
      bridge->sendToStack(*message);
      localLegEnded_ = true;
      return true;
   }
   catch (const sip::BaseException& e)
   {
      logFailure("local", e, true);
   }
   catch (const std::exception& e)
   {
      logFailure("local", e, false);
   }
   return false;
}
}
