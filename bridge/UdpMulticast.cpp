#include "bridge/UdpMulticast.h"

#include <ostream>

#include "platform/Multicast.h"
#include "runtime/Log.h"
#include "sip/DnsUtil.h"

UdpAndMCastTransport::UdpAndMCastTransport(int port, std::function<std::string()> mainInterfaceAddress)
   : sip::UdpTransport(port, "0.0.0.0"), mainInterfaceAddress_(std::move(mainInterfaceAddress))
{
}

UdpAndMCastTransport::~UdpAndMCastTransport() = default;

bool UdpAndMCastTransport::JoinSipMCast()
{
   const std::uint32_t group = *sip::DnsUtil::inet_pton(kSipMulticastGroup);
   for (const auto& [name, address] : sip::DnsUtil::getInterfaces())
   {
      auto interfaceAddr = sip::DnsUtil::inet_pton(address);
      // Non-IPv4 or unparsable interface addresses are skipped; a failed join only logs, so
      // joined_ turns true once any interface joins and stays true.
      if (!sip::DnsUtil::isIpV4Address(address) || !interfaceAddr)
         continue;
      int err = platform::joinMulticastGroup(socket(), group, *interfaceAddr);
      if (err != 0)
      {
         SBC_LOG(3) << "Failed to join interface " << address << " to multicast SIP group, error(" << err
                    << "): " << sip::Transport::error(err);
         continue;
      }
      SBC_LOG(5) << "Interface " << address << " is joined to SIP multicast group " << kSipMulticastGroup;
      joined_ = true;
   }
   return joined_;
}

bool UdpAndMCastTransport::getBoundIp()
{
   std::string ip = getTuple().presentationFormat();
   int port = getTuple().port();
   if (ip == "0.0.0.0")
      ip = mainInterfaceAddress_ ? mainInterfaceAddress_() : std::string();
   {
      // Address and port are set under one lock, so a reader never pairs one learning's address
      // with another's port.
      std::lock_guard<std::mutex> lock(mutex_);
      boundIp_ = ip;
      port_ = port;
   }
   SBC_LOG(5) << "Main local UDP transport is bound to " << ip << ":" << port;
   return !ip.empty() && ip != "0.0.0.0";
}

std::string UdpAndMCastTransport::boundIp() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return boundIp_;
}

int UdpAndMCastTransport::boundPort() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return port_;
}

std::ostream& AbandonServerTXMessage::encodeBrief(std::ostream& out) const
{
   return out << "AbandonServerTXMessage " << tid_;
}
