#pragma once
// A real DNS server on a loopback address for resolver tests: dnsmasq with
// only the records a test gives (no upstream, no hosts file), authoritative
// for "test." so unknown names there get NXDOMAIN. And a "server" that takes
// queries and never answers, for the time-out cases.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dnsfixture
{
class DnsServer
{
 public:
   struct Options
   {
      std::string address = "127.0.0.53";
      // "name,ipv4" pairs and "_service._tcp.name,target,port,priority,weight".
      std::vector<std::string> hostRecords;
      std::vector<std::string> srvRecords;
      std::vector<std::string> extraArgs;
   };

   // Starts dnsmasq on a free port; throws std::runtime_error when it does
   // not come up.
   explicit DnsServer(Options options);
   ~DnsServer();
   DnsServer(const DnsServer&) = delete;
   DnsServer& operator=(const DnsServer&) = delete;

   std::uint16_t port() const { return port_; }
   // "127.0.0.53:5353", the form the resolver's server list takes.
   std::string server() const;

   static bool available();

 private:
   std::string address_;
   std::uint16_t port_ = 0;
   pid_t pid_ = -1;
};

// Binds a UDP port and drops every query.
class SilentDnsServer
{
 public:
   explicit SilentDnsServer(const std::string& address = "127.0.0.54");
   ~SilentDnsServer();
   SilentDnsServer(const SilentDnsServer&) = delete;
   SilentDnsServer& operator=(const SilentDnsServer&) = delete;
   std::string server() const;

 private:
   std::string address_;
   std::uint16_t port_ = 0;
   int fd_ = -1;
};
}
