// What one hostile PBX or LAN host costs the rest of the same child: the
// program runs as the child ("-c") with two bridges. "bad" (first in the
// main loop) has a hostile PBX of our own; "good" has the tests' PBX peer
// over TLS, which answers SIPp's calls and sends a "PING" probe whenever the
// previous one was answered (at most one every 100 ms).
//
//   none   the hostile PBX accepts and then only reads (the baseline)
//   lapk   it floods keep-alive frames as fast as the socket takes them
//   ping   it floods "PING" frames and reads the "PONG" answers
//   stall  it answers "CSR0" with "SSA0" and never answers the handshake
//   ring   a LAN host (127.0.0.3) sends the good bridge INVITEs of new calls
//          (HOSTILE_INVITE_RATE a second, default 400, with SDP, never
//          cancelled) that the good PBX only rings
//   silent the same INVITEs, which the good PBX never answers
//   junk   a LAN host (127.0.0.3) sends the good bridge's SIP port datagrams
//          that end their headers but are not SIP, and the hostile PBX sends
//          junk in "Sip0" frames, "CONF" frames without their signature and
//          short "PLBK" and "FWLP" frames, in turn (each side
//          HOSTILE_JUNK_RATE a second, default 2000)
//   lost   a LAN host (127.0.0.3) sends the good bridge REGISTERs of new
//          Call-IDs (HOSTILE_INVITE_RATE a second) that the good PBX never
//          answers, and once the calls are made the good PBX drops its
//          tunnel connection with them all unanswered
//
// One line per scenario: whether the good bridge's secure tunnel came up
// within 30 s, its calls (SIPp from 127.0.0.1, one a second) completed, its
// probes answered and their round trip (median, 99th percentile, largest,
// ms), how often its tunnel connected, whether the child ended by itself
// meanwhile (it restarts under a monitor), what the hostile PBX sent, the
// child's resident memory (MB) when the good tunnel was up and when the run
// ended, the LAN host's messages and how many of its INVITEs were refused
// 503, and the lines and KB the child logged from the start of the calls to
// the end of the run ("lost": from the drop until the log is quiet).
//
// The child logs at WARNING, "junk" at NOTICE (the sample configuration's
// level, where the junk's lines are what it measures); HOSTILE_LEVEL sets
// the level of every scenario.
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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sip/Helper.h"
#include "sip/SipMessage.h"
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
constexpr const char* kFloodAddress = "127.0.0.3";

bool isLanFlood(const std::string& kind)
{
   return kind == "ring" || kind == "silent" || kind == "junk" || kind == "lost";
}

// The hostile PBX's frames in the "junk" scenario, sent in turn.
const std::vector<std::string>& junkFrames()
{
   static const std::vector<std::string> frames = {
      pbx::frame("Sip0GARBAGE not sip\r\nX: y\r\n\r\n"),
      pbx::frame("CONF\x01[General]\n"),
      pbx::frame("PLBK" + std::string(6, '\x01')),
      pbx::frame("FWLP" + std::string(6, '\x01')),
   };
   return frames;
}

// A LAN host that sends a bridge's SIP port `rate` datagrams a second: the
// INVITEs of new calls ("ring", "silent"), REGISTERs of new Call-IDs
// ("lost") or junk ("junk"). It never acknowledges, cancels or retransmits;
// it only counts the calls refused 503.
class LanFlood
{
 public:
   LanFlood(std::string kind, std::uint16_t sipPort, int rate, std::chrono::seconds length)
      : kind_(std::move(kind))
   {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, kFloodAddress, &sa.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      thread_ = std::thread([this, sipPort, rate, length] { run(sipPort, rate, length); });
   }
   ~LanFlood()
   {
      stop_ = true;
      join();
      ::close(fd_);
   }
   void join()
   {
      if (thread_.joinable())
         thread_.join();
   }
   int sent() const { return sent_; }
   int refused() const { return refused_; }

 private:
   std::string datagram(int n) const
   {
      if (kind_ == "junk")
         return "GARBAGE not sip\r\nX: y\r\n\r\n";
      const std::string at = std::string(kFloodAddress) + ":" + std::to_string(port_);
      const std::string id = "flood-" + std::to_string(n);
      if (kind_ == "lost")
         return "REGISTER sip:127.0.0.1:" + std::to_string(kGoodSipPort) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
                at + ";branch=z9hG4bK-" + id + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:1001@" +
                kFloodAddress + ">;tag=" + id + "\r\nTo: <sip:1001@" + kFloodAddress + ">\r\nCall-ID: " + id +
                "@" + kFloodAddress + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:1001@" + at +
                ">\r\nExpires: 3600\r\nUser-Agent: gateway\r\nContent-Length: 0\r\n\r\n";
      const std::string sdp = std::string("v=0\r\no=gw 1 1 IN IP4 ") + kFloodAddress +
                              "\r\ns=-\r\nc=IN IP4 " + kFloodAddress +
                              "\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0 8 101\r\n"
                              "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                              "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                              "a=ptime:20\r\na=sendrecv\r\n";
      return "INVITE sip:2001@127.0.0.1:" + std::to_string(kGoodSipPort) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
             at + ";branch=z9hG4bK-" + id + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:1001@" +
             kFloodAddress + ">;tag=" + id + "\r\nTo: <sip:2001@127.0.0.1>\r\nCall-ID: " + id + "@" +
             kFloodAddress + "\r\nCSeq: 1 INVITE\r\nContact: <sip:1001@" + at +
             ">\r\nAllow: INVITE, ACK, CANCEL, BYE, UPDATE\r\nUser-Agent: gateway\r\n"
             "Content-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
   }

   void run(std::uint16_t sipPort, int rate, std::chrono::seconds length)
   {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(sipPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const auto began = Clock::now();
      const auto end = began + length;
      char buf[65536];
      while (!stop_ && Clock::now() < end)
      {
         const auto due = began + std::chrono::microseconds(1000000LL * sent_ / rate);
         if (Clock::now() >= due)
         {
            const std::string text = datagram(sent_);
            ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++sent_;
            continue;
         }
         ssize_t n;
         while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0)
         {
            // The stack repeats a refusal until its ACK, which never comes.
            const std::string_view text(buf, static_cast<std::size_t>(n));
            const std::size_t id = text.find("\r\nCall-ID: ");
            if (text.rfind("SIP/2.0 503", 0) == 0 && id != std::string_view::npos &&
                refusedCalls_.emplace(text.substr(id, text.find("\r\n", id + 2) - id)).second)
               ++refused_;
         }
         std::this_thread::sleep_until(std::min(due, Clock::now() + 1ms));
      }
   }

   std::string kind_;
   int fd_ = -1;
   std::uint16_t port_ = 0;
   std::atomic<bool> stop_{false};
   std::atomic<int> sent_{0};
   std::atomic<int> refused_{0};
   std::unordered_set<std::string> refusedCalls_;   // the flood's thread only
   std::thread thread_;
};

// The good PBX's word on the LAN host's INVITEs: ringing only, or nothing;
// its REGISTERs get nothing.
bool floodAnswer(const std::string& kind, const sip::SipMessage& request, std::vector<std::string>& answers)
{
   if (!isLanFlood(kind) || (request.method() != "INVITE" && request.method() != "REGISTER") ||
       request.vias().size() < 2 || request.vias()[1].sentHost() != kFloodAddress)
      return false;
   if (kind == "ring")
      answers.push_back(sip::Helper::makeResponse(request, 180)->encode());
   return true;
}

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
   // "junk": its frames, `rate` a second for `length` from now, on the
   // connection open then or the next one.
   void startJunk(int rate, std::chrono::seconds length)
   {
      junkRate_ = rate;
      junkEnd_ = Clock::now() + length;
      junkFrom_ = Clock::now();
      junkStarted_ = true;
   }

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
      std::string junk;   // due and not yet written
      std::int64_t junkQueued = 0;
      while (!stop_)
      {
         if (kind_ == "junk" && junkStarted_)
         {
            const auto now = std::min(Clock::now(), junkEnd_.load());
            const std::int64_t due =
               std::chrono::duration_cast<std::chrono::microseconds>(now - junkFrom_.load()).count() *
               junkRate_ / 1000000;
            for (; junkQueued < due; ++junkQueued)
               junk += junkFrames()[static_cast<std::size_t>(junkQueued) % junkFrames().size()];
         }
         const bool sending = !flood.empty() || !junk.empty();
         pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
         if (::poll(&p, 1, kind_ == "junk" ? 1 : 100) < 1)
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
            const std::string& out = junk.empty() ? flood : junk;
            ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
               return;
            if (n > 0)
            {
               sent_ += static_cast<std::uint64_t>(n);
               if (!junk.empty())
                  junk.erase(0, static_cast<std::size_t>(n));
            }
         }
      }
   }

   std::string kind_;
   int listenFd_ = -1;
   std::uint16_t port_ = 0;
   std::atomic<bool> stop_{false};
   std::atomic<std::uint64_t> sent_{0};
   std::atomic<bool> junkStarted_{false};
   std::atomic<int> junkRate_{0};
   std::atomic<Clock::time_point> junkFrom_{};
   std::atomic<Clock::time_point> junkEnd_{};
   std::thread thread_;
};

// What the child wrote to its log since `mark`: lines and bytes.
class LogWindow
{
 public:
   explicit LogWindow(std::string path) : path_(std::move(path)) {}
   void mark() { from_ = size(); }
   std::uint64_t size() const
   {
      struct stat st{};
      return ::stat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
   }
   // Waits until the log has not grown for 500 ms (at most `limit`).
   void waitQuiet(std::chrono::milliseconds limit) const
   {
      const auto end = Clock::now() + limit;
      std::uint64_t last = size();
      auto still = Clock::now();
      while (Clock::now() < end && Clock::now() - still < 500ms)
      {
         std::this_thread::sleep_for(50ms);
         if (const std::uint64_t now = size(); now != last)
         {
            last = now;
            still = Clock::now();
         }
      }
   }
   void count(int& lines, double& kb) const
   {
      const std::string text = zuvt::test::slurpFile(path_);
      const std::size_t from = std::min<std::size_t>(from_, text.size());
      lines = static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\n'));
      kb = static_cast<double>(text.size() - from) / 1024.0;
   }

 private:
   std::string path_;
   std::uint64_t from_ = 0;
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
   double mbUp = -1;     // the child's resident set once the good tunnel was up
   double mbEnd = -1;    // and at the end of the run
   int invites = 0;      // the LAN host's messages
   int refused = 0;      // and how many INVITEs were refused 503
   int logLines = 0;     // what the child logged from the start of the calls
   double logKb = 0;     // ("lost": of the drop) to the end of the run
};

Result runScenario(const std::string& kind, int seconds)
{
   Result r;
   pbx::PbxPeer good;
   pbx::PbxPeer::SecureAnswer answer;
   answer.ssaMode = 1;
   good.answerSecure(answer);
   pbx::PbxSip::Options sipOptions;
   sipOptions.answer = [kind](const sip::SipMessage& request, std::vector<std::string>& answers) {
      return floodAnswer(kind, request, answers);
   };
   pbx::PbxSip sip(good, sipOptions);
   HostilePbx bad(isLanFlood(kind) && kind != "junk" ? "none" : kind);

   std::string general = std::getenv("HOSTILE_GENERAL") ? std::getenv("HOSTILE_GENERAL") : "";
   std::replace(general.begin(), general.end(), ';', '\n');
   const char* level = std::getenv("HOSTILE_LEVEL");
   const std::string config = "[Log]\nType = file\nFile = ./vidaro.log\nSize = 0\nLevel = " +
                              std::string(level != nullptr ? level : kind == "junk" ? "NOTICE" : "WARNING") +
                              "\n[General]\n" +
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
   r.mbUp = child.residentMb();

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

   LogWindow log(child.dir().file("vidaro.log"));
   log.mark();
   const std::uint64_t hostileBefore = bad.bytesSent();
   const auto began = Clock::now();
   std::unique_ptr<LanFlood> flood;
   if (isLanFlood(kind))
   {
      const char* rate = std::getenv(kind == "junk" ? "HOSTILE_JUNK_RATE" : "HOSTILE_INVITE_RATE");
      const int perSecond = rate != nullptr ? std::atoi(rate) : kind == "junk" ? 2000 : 400;
      flood = std::make_unique<LanFlood>(kind, kGoodSipPort, perSecond, std::chrono::seconds(seconds));
      if (kind == "junk")
         bad.startJunk(perSecond, std::chrono::seconds(seconds));
   }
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
   if (flood)
   {
      flood->join();
      r.invites = flood->sent();
      r.refused = flood->refused();
   }
   if (kind == "lost")
   {
      log.mark();
      good.closeConnection();
   }
   log.waitQuiet(kind == "lost" ? 10s : 2s);
   log.count(r.logLines, r.logKb);
   if (std::getenv("HOSTILE_DEBUG"))
   {
      const std::string text = zuvt::test::slurpFile(child.dir().file("vidaro.log"));
      std::fprintf(stderr, "%s\n", text.substr(text.size() > 8000 ? text.size() - 8000 : 0).c_str());
   }
   r.mbEnd = child.residentMb();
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
      kinds = {"none", "lapk", "ping", "stall", "ring", "silent", "junk", "lost"};

   std::printf("%-6s %8s %10s %12s %22s %9s %12s %12s %14s %15s %16s\n", "bad", "good up", "calls ok",
               "probes ok", "rtt p50/p99/max ms", "good conn", "child ended", "hostile MB/s",
               "child MB up/end", "LAN sent/503", "log lines/KB");
   for (const auto& kind : kinds)
   {
      Result r = runScenario(kind, seconds);
      char rtt[64];
      std::snprintf(rtt, sizeof rtt, "%.1f/%.1f/%.1f", percentile(r.rttMs, 0.5),
                    percentile(r.rttMs, 0.99), percentile(r.rttMs, 1.0));
      char calls[32], probes[32];
      std::snprintf(calls, sizeof calls, "%d/%d", r.callsOk, r.calls);
      std::snprintf(probes, sizeof probes, "%zu/%d", r.rttMs.size(), r.probes);
      char memory[32], lan[32];
      std::snprintf(memory, sizeof memory, "%.1f/%.1f", r.mbUp, r.mbEnd);
      std::snprintf(lan, sizeof lan, "%d/%d", r.invites, r.refused);
      char logged[48];
      std::snprintf(logged, sizeof logged, "%d/%.1f", r.logLines, r.logKb);
      std::printf("%-6s %8s %10s %12s %22s %9d %12s %12.1f %14s %15s %16s\n", kind.c_str(),
                  r.goodUp ? "yes" : "no", calls, probes, rtt, r.goodConnections, r.childEnded ? "yes" : "no",
                  r.hostileMBps, memory, lan, logged);
      std::fflush(stdout);
   }
   return 0;
}
