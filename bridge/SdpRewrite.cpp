// A call's SDP and its media connections: pairing each media description
// with the connection that served it before, learning the phone's and the
// far side's endpoints, and rewriting the PBX's SDP so that the phone sends
// its media to the bridge (or, for a loopback, to the other phone). Both
// sides' SDP lose the ICE attributes of the media the bridge relays.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridge/CallHost.h"
#include "bridge/CallSession.h"
#include "bridge/Rtp.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"
#include "sip/Sdp.h"

namespace zuvt
{
namespace
{
struct Endpoint
{
   std::uint16_t port = 0;       // host order
   std::uint16_t rtcpPort = 0;   // host order
   std::uint32_t addr = 0;       // network order; 0 when unknown
};

std::uint32_t ipv4Of(const std::string& text)
{
   std::uint32_t addr = 0;
   return parseIpv4(text, addr) ? addr : 0;
}

Endpoint endpointOf(const sip::SdpContents& sdp, const sip::SdpContents::Medium& medium)
{
   Endpoint e;
   e.port = static_cast<std::uint16_t>(medium.port);

   std::vector<std::string> rtcp = medium.getValues("rtcp");
   if (rtcp.empty())
      rtcp = sdp.session().attributes.getValues("rtcp");
   if (!rtcp.empty())
      e.rtcpPort = static_cast<std::uint16_t>(std::strtoul(rtcp.front().c_str(), nullptr, 10));
   else
      e.rtcpPort = e.port == 0 ? 0 : static_cast<std::uint16_t>(e.port + 1);

   if (sdp.session().connection)
      e.addr = ipv4Of(sdp.session().connection->address);
   if (!medium.connections.empty())
   {
      if (std::uint32_t own = ipv4Of(medium.connections.front().address))
         e.addr = own;
   }
   return e;
}

// Where the bridge relays a media description it is that description's
// endpoint for both sides, so ICE attributes (RFC 8839) would name addresses
// the other side can never reach, or credentials for checks the bridge does
// not answer; a peer that finds its c= and m= among no candidates reports an
// ICE mismatch. A disabled description is not relayed and keeps its own.
void dropIceOfRelayedMedia(sip::SdpContents& sdp)
{
   static constexpr std::string_view kIce[] = {"candidate", "remote-candidates", "ice-ufrag", "ice-pwd",
                                               "ice-options"};
   auto drop = [](sip::SdpContents::Attributes& attributes) {
      for (std::string_view name : kIce)
         attributes.clear(name);
   };
   bool relayed = false;
   for (auto& medium : sdp.session().media)
   {
      if (medium.port == 0)
         continue;
      drop(medium.attributes);
      relayed = true;
   }
   if (relayed)
      drop(sdp.session().attributes);
}

// The phone is to send this description's media to `address`: its own
// connection line says so, and the session's while no description before it
// has taken that. An empty text would make a line unreadable for the phone:
// a description that no pair serves yet keeps its own address.
void addressForPhone(sip::SdpContents::Session& session, bool& sessionAddressOpen,
                     sip::SdpContents::Medium& medium, const std::string& address)
{
   if (address.empty())
      return;
   if (sessionAddressOpen)
   {
      session.connection->address = address;
      session.connection->addrType = "IP4";
      sessionAddressOpen = false;
      SBC_LOG(6) << "Session connection address is set to: " << address;
   }
   if (!medium.connections.empty())
   {
      medium.connections.front().address = address;
      medium.connections.front().addrType = "IP4";
      SBC_LOG(6) << "Medium connection address is set to: " << address;
   }
}
}

CallSession::Connection CallSession::get_matching_mc(const sip::SdpContents::Medium& medium,
                                                      int index)
{
   for (auto it = mediaConnections.begin(); it != mediaConnections.end(); ++it)
   {
      if ((*it)->protocol == medium.protocol && (*it)->media == medium.name)
      {
         SBC_LOG(6) << "MC #" << index << " reused old " << medium.name << ' ' << medium.protocol;
         Connection found = *it;
         mediaConnections.erase(it);
         return found;
      }
   }
   SBC_LOG(6) << "MC #" << index << " created new " << medium.name << ' ' << medium.protocol;
   return std::make_shared<RtpMediumConnection>(medium.name, medium.protocol);
}

void CallSession::local_sdp(sip::SdpContents* sdp)
{
   if (!sdp)
      return;
   SBC_LOG(5) << logId() << " Local SDP processing at " << stateName(state());

   std::vector<Connection> next;
   int index = 0;
   for (const auto& medium : sdp->session().media)
   {
      Connection mc = get_matching_mc(medium, index++);
      next.push_back(mc);
      const Endpoint e = endpointOf(*sdp, medium);
      bridge->updateSession(mc, e.addr, netPort(e.port), netPort(e.rtcpPort));
      if (state() == oas_LOffer)
         mc->resetPartner();
      bridge->registerLocalEndRtp(mc, this);
   }
   for (const auto& gone : mediaConnections)
   {
      SBC_LOG(6) << "MC is disabled (missing)";
      bridge->unregisterRtpSession(gone);
   }
   mediaConnections = std::move(next);
   dropIceOfRelayedMedia(*sdp);
}

void CallSession::remote_sdp(sip::SdpContents* sdp, const std::string& destination)
{
   if (!sdp)
      return;
   SBC_LOG(5) << logId() << " Remote SDP processing at " << stateName(state());

   auto& session = sdp->session();
   bool sessionAddressOpen = session.connection && !session.connection->address.empty();
   std::string addressText;

   // Read before any rewriting: a description without a connection line of
   // its own takes the session's, which the first served one replaces.
   std::vector<Endpoint> farEnds;
   for (const auto& medium : session.media)
      farEnds.push_back(endpointOf(*sdp, medium));

   std::vector<Connection> next;
   int index = -1;
   for (auto& medium : session.media)
   {
      ++index;
      Connection mc = get_matching_mc(medium, index);
      next.push_back(mc);
      const Endpoint& e = farEnds[static_cast<std::size_t>(index)];

      SBC_LOG(6) << "New remote port " << e.port << ", stored " << hostPort(mc->remoteRtpPort);
      if (mc->remoteRtpPort != 0 && mc->remoteRtpPort != netPort(e.port))
         mc->resetPartner();
      mc->remoteRtpPort = netPort(e.port);
      mc->remoteRtcpPort = netPort(e.rtcpPort);

      if (mc->partnerAddr != 0 && mc->remoteAddr != 0 && mc->remoteAddr != e.addr)
      {
         SBC_LOG(6) << "New remote IP (" << ipText(e.addr)
                    << ") differs from stored: " << ipText(mc->remoteAddr);
         mc->resetPartner();
      }
      mc->remoteAddr = e.addr;

      if (mc->remoteRtpPort == 0)
      {
         SBC_LOG(6) << "MC #" << index << " is disabled";
         bridge->unregisterRtpSession(mc);
      }
      else
         bridge->registerRemoteEndRtp(mc, *this, destination);
      SBC_LOG(6) << "MC #" << index << ": " << mc->text();

      const bool hasSocket = mc->socket.load() != nullptr;
      if (hasSocket)
      {
         if (mc->partnerAddr != 0)
         {
            addressText = ipText(mc->partnerAddr);
            SBC_LOG(6) << "Address set by loop partner";
         }
         else
         {
            addressText = bridge->rtpAddressTo(*mc, destination);
            SBC_LOG(6) << "Address set by destination IP";
         }
      }

      addressForPhone(session, sessionAddressOpen, medium, addressText);

      if (medium.port != 0)
      {
         if (mc->partnerAddr != 0)
         {
            medium.port = hostPort(mc->partnerPort);
            SBC_LOG(6) << "Port set by loop partner";
         }
         else if (hasSocket)
            medium.port = bridge->rtpPortOf(*mc);
         medium.clearAttribute("rtcp");
      }
      SBC_LOG(6) << "Medium port is set to: " << medium.port;

      if (state() == oas_RAnswer)
         mc->resetPartner();
   }

   for (const auto& gone : mediaConnections)
   {
      SBC_LOG(6) << "MC is disabled (missing)";
      bridge->unregisterRtpSession(gone);
      bridge->eraseProcessedLoopback(gone);
   }
   mediaConnections = std::move(next);
   for (const auto& mc : mediaConnections)
      bridge->eraseProcessedLoopback(mc);
   dropIceOfRelayedMedia(*sdp);
   SBC_LOG(7) << "Modified SDP:\n" << PrintableLines(sdp->encode());
}

void CallSession::readdress_sdp(sip::SdpContents* sdp, const std::string& destination)
{
   if (!sdp)
      return;
   auto& session = sdp->session();
   bool sessionAddressOpen = session.connection && !session.connection->address.empty();
   std::vector<Connection> unmatched = mediaConnections;
   for (auto& medium : session.media)
   {
      auto it = std::find_if(unmatched.begin(), unmatched.end(), [&](const Connection& mc) {
         return mc->protocol == medium.protocol && mc->media == medium.name;
      });
      if (it == unmatched.end())
         continue;
      const Connection mc = *it;
      unmatched.erase(it);
      if (!mc->socket.load())
         continue;
      const bool looped = mc->partnerAddr != 0;
      const std::string address = looped ? ipText(mc->partnerAddr) : bridge->rtpAddressTo(*mc, destination);
      if (address.empty())
         continue;
      addressForPhone(session, sessionAddressOpen, medium, address);
      if (medium.port != 0)
      {
         medium.port = looped ? hostPort(mc->partnerPort) : bridge->rtpPortOf(*mc);
         medium.clearAttribute("rtcp");
      }
   }
   dropIceOfRelayedMedia(*sdp);
   SBC_LOG(7) << "Readdressed SDP:\n" << PrintableLines(sdp->encode());
}

void CallSession::drop_ice(sip::SdpContents* sdp)
{
   if (sdp)
      dropIceOfRelayedMedia(*sdp);
}
}
