/*
 * Starts a DNS server process bound to one loopback address and keeps it until destruction. The
 * constructor picks a port that is free for both UDP and TCP, builds the command line from the
 * options, spawns the process and polls its TCP port until it accepts or the process exits. The
 * destructor sends SIGTERM and reaps the child. SilentDnsServer only binds a UDP socket and never
 * reads it, so queries sent to it go unanswered.
 */
#include "support/dns/DnsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dnsfixture
{
namespace
{
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

sockaddr_in endpoint(const std::string& address, std::uint16_t port)
{
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(port);
   if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
      throw std::runtime_error("not an IPv4 address: " + address);
   return sa;
}

// A port free for both UDP and TCP on that address (dnsmasq takes both).
std::uint16_t freePort(const std::string& address)
{
   // Up to 50 attempts: the system picks a free UDP port, and that number is kept only if a TCP
   // socket can bind it as well.
   for (int i = 0; i < 50; ++i)
   {
      int u = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa = endpoint(address, 0);
      ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len);
      int t = ::socket(AF_INET, SOCK_STREAM, 0);
      bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(t);
      ::close(u);
      if (ok)
         return ntohs(sa.sin_port);
   }
   throw std::runtime_error("no free port on " + address);
}

// A successful connect shows that the server's TCP listener is up, and it serves as the readiness
// test after spawning.
bool tcpReady(const std::string& address, std::uint16_t port)
{
   int t = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in sa = endpoint(address, port);
   bool ok = ::connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
   ::close(t);
   return ok;
}
}

bool DnsServer::available() { return ::access(kDnsmasq, X_OK) == 0; }

DnsServer::DnsServer(Options options) : address_(options.address)
{
   port_ = freePort(address_);
   // The strings stay in args for the whole spawn call, because argv only points into their
   // buffers.
   std::vector<std::string> args = {kDnsmasq,
                                    "--keep-in-foreground",
                                    "--conf-file=/dev/null",
                                    "--no-resolv",
                                    "--no-hosts",
                                    "--no-poll",
                                    "--pid-file",
                                    "--bind-interfaces",
                                    "--listen-address=" + address_,
                                    "--port=" + std::to_string(port_),
                                    "--local=/test/",
                                    "--cache-size=0",
                                    "--log-facility=/dev/null"};
   // Under root the server is told to keep running as root rather than switch to another user.
   if (::geteuid() == 0)
      args.push_back("--user=root");
   for (const std::string& h : options.hostRecords)
      args.push_back("--host-record=" + h);
   for (const std::string& s : options.srvRecords)
      args.push_back("--srv-host=" + s);
   for (const std::string& a : options.extraArgs)
      args.push_back(a);
   std::vector<char*> argv;
   for (std::string& a : args)
      argv.push_back(a.data());
   argv.push_back(nullptr);
   // environ hands the test's own environment to the child, and a nonzero return means no process
   // was created.
   if (::posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start dnsmasq");
   // Up to 100 checks 20 ms apart, about two seconds. A ready port returns at once, a child that
   // has already exited is reaped without blocking and reported, and running out of checks throws.
   for (int i = 0; i < 100; ++i)
   {
      if (tcpReady(address_, port_))
         return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
      {
         // Marks the child as already reaped.
         pid_ = -1;
         throw std::runtime_error("dnsmasq exited at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   throw std::runtime_error("dnsmasq did not come up");
}

DnsServer::~DnsServer()
{
   // Only a started child is stopped, and the blocking waitpid reaps it so that it does not linger
   // as a zombie.
   if (pid_ > 0)
   {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
   }
}

std::string DnsServer::server() const { return address_ + ":" + std::to_string(port_); }

SilentDnsServer::SilentDnsServer(const std::string& address) : address_(address)
{
   // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
   fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   sockaddr_in sa = endpoint(address_, 0);
   if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("cannot bind " + address_);
   socklen_t len = sizeof sa;
   ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
   port_ = ntohs(sa.sin_port);
}

SilentDnsServer::~SilentDnsServer() { ::close(fd_); }

std::string SilentDnsServer::server() const { return address_ + ":" + std::to_string(port_); }
}
