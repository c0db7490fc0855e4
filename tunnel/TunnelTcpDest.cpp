// Destinations of the tunnel, their resolution and the failover between them.
#include <cstdlib>

#include "runtime/Dns.h"
#include "runtime/Log.h"
#include "tunnel/TunnelTcp.h"

namespace zuvt
{
// Splits at the first colon, so "pbx:5061" gives text "pbx" and port 5061. Without a colon the
// port keeps its default. atol stops at the first non-digit, so "pbx:50x" gives 50, and the result
// is cut to 16 bits.
TunnelDestination TunnelDestination::fromText(const std::string& hostText)
{
   TunnelDestination d;
   auto colon = hostText.find(':');
   d.text = hostText.substr(0, colon);
   if (colon != std::string::npos)
      d.address.port = static_cast<std::uint16_t>(std::atol(hostText.c_str() + colon + 1));
   d.kind = Name;
   return d;
}

// An address destination is never looked up; resolve uses its endpoint as it is.
TunnelDestination TunnelDestination::fromEndpoint(const Endpoint& e)
{
   TunnelDestination d;
   d.text = e.text();
   d.address = e;
   d.kind = Address;
   return d;
}

// Replaces the list with one entry. An empty text gives the configured remote as an address
// destination. Any other text becomes a name, with the configured port added when it is above 0.
void TunnelTcp::setDestination(const std::string& hostText)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   destinations_.clear();
   destIndex_ = 0;
   if (hostText.empty())
   {
      destinations_.push_back(TunnelDestination::fromEndpoint(remote_));
      return;
   }
   std::string text = hostText;
   if (remote_.port > 0)
      text += ":" + std::to_string(remote_.port);
   destinations_.push_back(TunnelDestination::fromText(text));
}

// Appends without clearing the list. An entry with a colon whose host part parses as an address
// becomes an address destination. Anything else, with or without a colon, becomes a name that is
// resolved on every try.
void TunnelTcp::setDestinationList(const std::vector<std::string>& texts)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   for (const std::string& text : texts)
   {
      auto colon = text.find(':');
      std::optional<Endpoint> literal;
      if (colon != std::string::npos)
         literal = Endpoint::parse(text.substr(0, colon),
                                   static_cast<std::uint16_t>(std::atol(text.c_str() + colon + 1)));
      destinations_.push_back(literal ? TunnelDestination::fromEndpoint(*literal)
                                      : TunnelDestination::fromText(text));
   }
}

// Requires destIndex_ to index an existing destination. The SRV lookup comes first and takes the
// first target's address and port. Only when the SRV query fails, and the destination has a port,
// does an A lookup replace the address and keep that port.
bool TunnelTcp::resolve()
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   const TunnelDestination& d = destinations_[destIndex_];
   currentName_ = d.text;
   remote_ = d.address;
   if (d.kind == TunnelDestination::Address)
      return true;
   SBC_LOG(5) << "Trying to resolve tunnel connection to destination's FQDN " << currentName_;
   Dns& dns = Dns::instance();
   std::vector<sockaddr_in> targets;
   if (dns.ResolveSRV(kSrvPrefix + currentName_, targets))
   {
      if (!targets.empty())
      {
         remote_ = Endpoint::fromSockaddr(targets.front());
         return true;
      }
      SBC_LOG(2) << "DNS SRV resolution for tunnel connection to " << currentName_
                 << " has returned empty list of IPs!";
      return false;
   }
   SBC_LOG(3) << "Failed to resolve DNS SRV record for tunnel connection to " << currentName_;
   if (remote_.port == 0)
      return false;
   SBC_LOG(5) << "Trying to resolve IP for host name " << currentName_;
   std::vector<std::uint32_t> addresses;
   if (dns.ResolveARecord(currentName_, addresses))
   {
      if (!addresses.empty())
      {
         remote_.address = addresses.front();
         return true;
      }
      SBC_LOG(2) << "DNS host resolution for target " << currentName_
                 << " has returned empty list of IPs!";
      return false;
   }
   SBC_LOG(3) << "Failed to resolve host name " << currentName_;
   return false;
}

// Keeps the current destination when it resolves and has not been failing for FailoverInterval
// seconds. Otherwise it walks through the other destinations in order.
bool TunnelTcp::failover()
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   bool resolved = resolve();
   const TunnelDestination& current = destinations_[destIndex_];
   clock::Nanos failing = clock::elapsed(current.firstFailure, clock::steadyNow());
   // With FailoverInterval 0, any recorded failure counts as timed out.
   bool timedOut = current.firstFailure != clock::kNever && failing >= 0 &&
                   static_cast<std::uint64_t>(failing / clock::kNanosPerSecond) >=
                      static_cast<std::uint32_t>(settings_.FailoverInterval);
   if (resolved && !timedOut)
      return true;
   if (stopping())
      return false;
   std::size_t n = destinations_.size();
   if (n > 1)
   {
      if (resolved)
         SBC_LOG(3) << "Failover timeout has been reached";
      else
         SBC_LOG(3) << "Failed to resolve connection FQDN " << currentName_;
      std::string startName = currentName_;
      Endpoint startRemote = remote_;
      std::uint32_t start = destIndex_;
      for (;;)
      {
         // With three destinations starting at index 1, this tries 2, then 0, and stops on coming
         // back to 1. The first one that resolves starts with its failure stamp cleared.
         destIndex_ = static_cast<std::uint32_t>((destIndex_ + 1) % n);
         if (destIndex_ == start)
            break;
         if (resolve())
         {
            destinations_[destIndex_].firstFailure = clock::kNever;
            return true;
         }
      }
      // Each failed resolve overwrote currentName_ and remote_, so a start destination that
      // resolved gets them back. destIndex_ is already back at start.
      if (resolved)
      {
         currentName_ = startName;
         remote_ = startRemote;
         return true;
      }
      SBC_LOG(3) << "Can not resolve any of specified connection FQDNs";
      return false;
   }
   // With one destination the failover timeout changes nothing: that destination is used whenever
   // it resolves.
   if (!resolved)
   {
      SBC_LOG(3) << "Failed to resolve connection FQDN " << currentName_;
      return false;
   }
   return true;
}
}
