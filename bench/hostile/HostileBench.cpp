// What one hostile PBX costs the other bridges of the same child: the
// program runs as the child ("-c") with two bridges. "bad" (first in the
// main loop) has a hostile PBX of our own; "good" has the tests' PBX peer
// over TLS, which answers SIPp's calls and sends a "PING" probe whenever the
// previous one was answered (at most one every 100 ms).
//
//   none   the hostile PBX accepts and then only reads (the baseline)
//   lapk   it floods keep-alive frames as fast as the socket takes them
//   ping   it floods "PING" frames and reads the "PONG" answers
//   stall  it answers "CSR0" with "SSA0" and never answers the handshake
//
// One line per scenario: whether the good bridge's secure tunnel came up
// within 30 s, its calls (SIPp, one a second) completed, its probes answered
// and their round trip (median, 99th percentile, largest, ms), how often its
// tunnel connected, whether the child ended by itself meanwhile (it
// restarts under a monitor), and what the hostile PBX sent.
//
//   vidaro_bench_hostile [seconds per scenario (default 30)] [scenario ...]
//
// HOSTILE_GENERAL adds "[General]" keys, separated by ";", for example
// "ReconnectInterval=10;ConnAttempts=100": below the handshake's 15 s limit
// a stalling PBX is tried back to back, and enough attempts keep the child
// from restarting during the run.
//
// Run it in a network namespace of its own (scripts/netns-run): it uses
// fixed ports on 127.0.0.1 only. VIDARO_CHILD_EXE names another executable
// to measure (an earlier build, for figures before a change).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/BridgeChild.h"
#include "support/BridgeSipp.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"
#include "support/PbxTls.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kGoodSipPort = 5060;
constexpr std::uint16_t kBadSipPort = 5062;
constexpr std::uint16_t kSippPort = 5070;

// A PBX of its own kind on 127.0.0.1: one connection at a time, served on a
// thread of its own until it is destroyed.
class HostilePbx
{
 public:
   explicit HostilePbx(std::string kind) : kind_(std::move(kind))
   {
      listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      ::listen(listenFd_, 4);
      thread_ = std::thread([this] { run(); });
   }
   ~HostilePbx()
   {
      stop_ = true;
      thread_.join();
      ::close(listenFd_);
   }
   std::uint16_t port() const { return port_; }
   std::uint64_t bytesSent() const { return sent_; }

 private:
   void run()
   {
      std::string flood;
      if (kind_ == "lapk" || kind_ == "ping")
         for (int i = 0; i < 8192; ++i)
            flood += pbx::frame(kind_ == "lapk" ? "LAPK" : "PING");
      while (!stop_)
      {
         pollfd p{listenFd_, POLLIN, 0};
         if (::poll(&p, 1, 100) != 1)
            continue;
         int fd = ::accept(listenFd_, nullptr, nullptr);
         if (fd < 0)
            continue;
         serve(fd, flood);
         ::close(fd);
      }
   }

   void serve(int fd, const std::string& flood)
   {
      std::string in;
      bool answered = false;
      char buf[65536];
      while (!stop_)
      {
         pollfd p{fd, static_cast<short>(POLLIN | (flood.empty() ? 0 : POLLOUT)), 0};
         if (::poll(&p, 1, 100) < 1)
            continue;
         if (p.revents & (POLLERR | POLLHUP))
            return;
         if (p.revents & POLLIN)
         {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
               return;
            if (kind_ == "stall" && !answered)
            {
               in.append(buf, static_cast<std::size_t>(n));
               if (in.find("CSR0") != std::string::npos)
               {
                  // Mode 1: the handshake is due, and nothing will answer it.
                  const std::string ssa = pbx::frame(std::string("SSA0\x01", 5));
                  ::send(fd, ssa.data(), ssa.size(), MSG_NOSIGNAL);
                  answered = true;
               }
            }
         }
         if (p.revents & POLLOUT)
         {
            ssize_t n = ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
               return;
            if (n > 0)
               sent_ += static_cast<std::uint64_t>(n);
         }
      }
   }

   std::string kind_;
   int listenFd_ = -1;
   std::uint16_t port_ = 0;
   std::atomic<bool> stop_{false};
   std::atomic<std::uint64_t> sent_{0};
   std::thread thread_;
};

std::string bridgeSection(const std::string& name, int id, std::uint16_t tunnelPort, int mode,
                          std::uint16_t sipPort, std::uint16_t rtpPort)
{
   return "[Bridge/" + name + "]\nID = " + std::to_string(id) + "\nName = " + name +
          "\nPassword = pw\nTunnelAddr = 127.0.0.1\nTunnelPort = " + std::to_string(tunnelPort) +
          "\nSecurityMode = " + std::to_string(mode) + "\nClientsCertificateFile = " +
          pbxtest::certPath("client.crt") + "\nClientsPrivateKeyFile = " +
          pbxtest::certPath("client.key") +
          "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " + std::to_string(sipPort) +
          "\nLocalSipTransport = 0\nRtpAddr = 127.0.0.1\nFirstRtpPort = " + std::to_string(rtpPort) +
          "\nNumRtpPorts = 8\nPbxSipIP = 127.0.0.2\nPbxSipPort = 5060\n";
}

std::string sippBuiltinUac()
{
   std::string text;
   if (FILE* p = ::popen("sipp -sd uac 2>/dev/null", "r"))
   {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
         text.append(buf, n);
      ::pclose(p);
   }
   return text;
}

// The cumulative count of "Successful call" in SIPp's final screen.
int successfulCalls(const std::string& screen)
{
   int last = -1;
   for (std::size_t at = screen.find("Successful call"); at != std::string::npos;
        at = screen.find("Successful call", at + 1))
   {
      std::size_t end = screen.find('\n', at);
      std::string line = screen.substr(at, end - at);
      // "Successful call | periodic | cumulative": the cumulative count.
      last = std::atoi(line.substr(line.rfind('|') + 1).c_str());
   }
   return last;
}

struct Result
{
   int calls = 0;
   int callsOk = -1;
   int probes = 0;
   std::vector<double> rttMs;
   int goodConnections = 0;
   bool childEnded = false;
   bool goodUp = false;   // its secure tunnel came up within 30 s of the start
   double hostileMBps = 0;
};

Result runScenario(const std::string& kind, int seconds)
{
   Result r;
   pbx::PbxPeer good;
   pbx::PbxPeer::SecureAnswer answer;
   answer.ssaMode = 1;
   good.answerSecure(answer);
   pbx::PbxSip sip(good);
   HostilePbx bad(kind);

   std::string general = std::getenv("HOSTILE_GENERAL") ? std::getenv("HOSTILE_GENERAL") : "";
   std::replace(general.begin(), general.end(), ';', '\n');
   const std::string config = "[Log]\nType = file\nFile = ./vidaro.log\nLevel = WARNING\n"
                              "[General]\n" +
                              general + "\n" +
                              bridgeSection("bad", 1, bad.port(), kind == "stall" ? 9 : 0,
                                            kBadSipPort, 40100) +
                              bridgeSection("good", 2, good.port(), 9, kGoodSipPort, 40000);
   auto started = zuvt::test::quietProgramChild(config);
   zuvt::test::ProgramChild& child = *started;
   if (!child.started())
   {
      std::fprintf(stderr, "%s: the child did not start\n", kind.c_str());
      return r;
   }
   // A good tunnel that does not come up is part of the figures: the calls
   // and probes are made all the same.
   r.goodUp = good.waitForTag("AUTH", 30s);

   // The probes: one "PING" whenever the previous one was answered.
   std::atomic<bool> stop{false};
   std::thread prober([&] {
      while (!stop)
      {
         const std::size_t before = good.receivedWithTag("PONG").size();
         const auto sent = Clock::now();
         if (!good.sendPing())
         {
            std::this_thread::sleep_for(100ms);
            continue;
         }
         ++r.probes;
         if (good.waitForTag("PONG", 20s, static_cast<int>(before + 1)))
            r.rttMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
         const auto next = sent + 100ms;
         if (Clock::now() < next)
            std::this_thread::sleep_until(next);
      }
   });

   const std::uint64_t hostileBefore = bad.bytesSent();
   const auto began = Clock::now();
   r.calls = seconds;
   auto run = zuvt::test::runSipp(sippBuiltinUac(), kGoodSipPort, kSippPort,
                                  static_cast<unsigned>(seconds + 60),
                                  {"-m", std::to_string(r.calls), "-r", "1", "-d", "200"});
   r.callsOk = successfulCalls(run.screen);
   if (std::getenv("HOSTILE_DEBUG"))
      std::fprintf(stderr, "SIPp exit %d\n%s\n%s\n", run.exitCode, run.screen.c_str(),
                   run.trace.substr(0, 6000).c_str());
   const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
   stop = true;
   prober.join();
   r.hostileMBps = static_cast<double>(bad.bytesSent() - hostileBefore) / elapsed / 1e6;
   r.goodConnections = good.acceptedCount();
   r.childEnded = child.log().find("Maximum number of connection attempts reached") != std::string::npos ||
                  child.waitFor(0ms) == platform::Process::Wait::Exited;
   return r;
}

double percentile(std::vector<double> v, double p)
{
   if (v.empty())
      return -1;
   std::sort(v.begin(), v.end());
   std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
   return v[std::min(i, v.size() - 1)];
}
}

int main(int argc, char** argv)
{
   pbxtest::ignoreSigpipe();
   const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
   std::vector<std::string> kinds;
   for (int i = 2; i < argc; ++i)
      kinds.emplace_back(argv[i]);
   if (kinds.empty())
      kinds = {"none", "lapk", "ping", "stall"};

   std::printf("%-6s %8s %10s %12s %22s %9s %12s %12s\n", "bad", "good up", "calls ok",
               "probes ok", "rtt p50/p99/max ms", "good conn", "child ended", "hostile MB/s");
   for (const auto& kind : kinds)
   {
      Result r = runScenario(kind, seconds);
      char rtt[64];
      std::snprintf(rtt, sizeof rtt, "%.1f/%.1f/%.1f", percentile(r.rttMs, 0.5),
                    percentile(r.rttMs, 0.99), percentile(r.rttMs, 1.0));
      char calls[32], probes[32];
      std::snprintf(calls, sizeof calls, "%d/%d", r.callsOk, r.calls);
      std::snprintf(probes, sizeof probes, "%zu/%d", r.rttMs.size(), r.probes);
      std::printf("%-6s %8s %10s %12s %22s %9d %12s %12.1f\n", kind.c_str(), r.goodUp ? "yes" : "no",
                  calls, probes, rtt,
                  r.goodConnections, r.childEnded ? "yes" : "no", r.hostileMBps);
      std::fflush(stdout);
   }
   return 0;
}
