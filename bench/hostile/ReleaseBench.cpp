// How long the child's main loop stands still while it gives freed memory
// back, and how much it gives back. The program runs as the child ("-c")
// with one bridge whose tunnel goes to the tests' PBX peer; the PBX sends a
// "PING" whenever the previous one was answered (at most one every 2 ms).
// The main loop reads and writes every tunnel, so a "PONG" late by N ms is a
// loop that did nothing else for about N ms: the longest round trip is the
// longest stall, whatever caused it. Two cases:
//
//   cancel  the PBX rings CALLS (default 5000) calls to a phone of our own,
//           500 a second; the phone answers each 180; once all ring the PBX
//           cancels them, 500 a second, and the phone answers 200 and 487
//   longid  the PBX sends 227 INVITEs with 64,000-byte Call-IDs at once to a
//           phone that never answers; the bridge's INVITE transactions give
//           up after 64*T1 (32 s) and end the calls
//
// Each case runs until the given time from the child's start has passed
// (default 95 s: the child's periodic work every 30 s runs three times,
// twice after the calls ended). One line per case: the calls rung and ended
// (as the PBX saw them), the probes' round trip (99th percentile and largest,
// ms) while the calls were made and ended and then while the child was left
// alone, with the time from the child's start of the largest, and the
// child's resident memory (MB) before the calls, at its largest and at the
// end.
//
//   vidaro_bench_release [seconds (default 95)] [case ...]
//
// LEVEL sets the child's log level (default NOTICE); RELEASE_DEBUG lists
// every probe of 10 ms or more with its time. Run it in a network
// namespace of its own (scripts/netns-run): it uses fixed ports on
// 127.0.0.1 only. VIDARO_CHILD_EXE names another executable to measure (an
// earlier build, for figures before a change).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "OneBridgeChild.h"
#include "support/BridgeChild.h"
#include "support/PbxPeer.h"
#include "support/PbxTls.h"
#include "support/SipUdpPeer.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kSipPort = 5060;
constexpr int kRate = 500;   // calls a second, rung and cancelled

std::string phoneUri(int phonePort) { return "sip:100@127.0.0.1:" + std::to_string(phonePort); }

std::string branch(const std::string& callId)
{
   return "z9hG4bK-" + std::to_string(std::hash<std::string>{}(callId));
}

// The PBX's INVITE to the phone, and its CANCEL.
std::string invite(const std::string& callId, int phonePort)
{
   const std::string sdp = "v=0\r\no=pbx 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
                           "m=audio 30000 RTP/AVP 0\r\n";
   const std::string uri = phoneUri(phonePort);
   return "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=" + branch(callId) +
          "\r\nMax-Forwards: 70\r\nFrom: <sip:200@10.0.0.9>;tag=pb\r\nTo: <" + uri + ">\r\nCall-ID: " + callId +
          "\r\nCSeq: 1 INVITE\r\nContact: <sip:200@10.0.0.9:5060>\r\n"
          "Content-Type: application/sdp\r\nContent-Length: " +
          std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string cancel(const std::string& callId, int phonePort)
{
   const std::string uri = phoneUri(phonePort);
   return "CANCEL " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=" + branch(callId) +
          "\r\nMax-Forwards: 70\r\nFrom: <sip:200@10.0.0.9>;tag=pb\r\nTo: <" + uri + ">\r\nCall-ID: " + callId +
          "\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n";
}

// The value of the first header `name` ("Call-ID", "To", ...) of a message.
std::string header(const std::string& message, const std::string& name)
{
   const std::string key = "\r\n" + name + ":";
   const std::size_t at = message.find(key);
   if (at == std::string::npos)
      return {};
   std::size_t from = at + key.size();
   while (from < message.size() && message[from] == ' ')
      ++from;
   return message.substr(from, message.find("\r\n", from) - from);
}

// A phone's answer to `request`: its Via, From, Call-ID and CSeq headers,
// and its To with the phone's tag.
std::string answer(const std::string& request, const std::string& status, int phonePort)
{
   std::string out = "SIP/2.0 " + status + "\r\n";
   const std::size_t end = request.find("\r\n\r\n");
   for (std::size_t at = request.find("\r\n"); at < end; at = request.find("\r\n", at + 2))
   {
      const std::string line = request.substr(at + 2, request.find("\r\n", at + 2) - at - 2);
      if (line.rfind("Via:", 0) == 0 || line.rfind("From:", 0) == 0 || line.rfind("Call-ID:", 0) == 0 ||
          line.rfind("CSeq:", 0) == 0)
         out += line + "\r\n";
      else if (line.rfind("To:", 0) == 0)
         out += line + (line.find(";tag=") == std::string::npos ? ";tag=ph" : "") + "\r\n";
   }
   return out + "Contact: <" + phoneUri(phonePort) + ">\r\nContent-Length: 0\r\n\r\n";
}

// The phone: answers each INVITE 180 and each CANCEL 200 and then the
// INVITE 487 (`ring`), or only reads what comes.
class Phone
{
 public:
   explicit Phone(bool ring) : ring_(ring)
   {
      thread_ = std::thread([this] { run(); });
   }
   ~Phone()
   {
      stop_ = true;
      thread_.join();
   }
   int port() const { return udp_.port(); }

 private:
   void run()
   {
      while (!stop_)
      {
         const auto message = udp_.receive(50);
         if (!message || !ring_)
            continue;
         if (message->rfind("INVITE ", 0) == 0)
         {
            invites_[header(*message, "Call-ID")] = *message;
            udp_.sendTo(kSipPort, answer(*message, "180 Ringing", port()));
         }
         else if (message->rfind("CANCEL ", 0) == 0)
         {
            udp_.sendTo(kSipPort, answer(*message, "200 OK", port()));
            auto it = invites_.find(header(*message, "Call-ID"));
            if (it != invites_.end())
               udp_.sendTo(kSipPort, answer(it->second, "487 Request Terminated", port()));
         }
      }
   }

   zuvt::test::SipUdpPeer udp_;
   bool ring_;
   std::unordered_map<std::string, std::string> invites_;
   std::atomic<bool> stop_{false};
   std::thread thread_;
};

struct Probe
{
   double atS;   // sent, from the child's start
   double rttMs;
   int phase;    // 0: before the calls, 1: calls, 2: left alone
};

struct Result
{
   int calls = 0;
   int ringing = 0;
   int ended = 0;
   std::vector<Probe> probes;
   double before = -1;
   double peak = -1;
   double after = -1;
};

// What the PBX sees of the tunnel: "PONG"s, and the answers to its INVITEs.
struct PbxSide
{
   std::mutex mutex;
   std::condition_variable changed;
   int pongs = 0;
   std::atomic<int> ringing{0};
   std::atomic<int> ended{0};
};

Result run(const std::string& kind, int calls, int seconds, const std::string& level)
{
   Result r;
   r.calls = calls;
   const bool ring = kind == "cancel";
   pbx::PbxPeer peer;
   peer.answerKeepAlive(true);
   PbxSide pbxSide;
   Phone phone(ring);
   const int phonePort = phone.port();
   peer.onPayload([&pbxSide, phonePort](pbx::PbxPeer& p, int, const std::string& payload) {
      if (payload.rfind("PONG", 0) == 0)
      {
         std::lock_guard<std::mutex> lock(pbxSide.mutex);
         ++pbxSide.pongs;
         pbxSide.changed.notify_all();
         return;
      }
      if (payload.rfind("Sip0SIP/2.0 ", 0) != 0 || header(payload, "CSeq").find("INVITE") == std::string::npos)
         return;
      const char klass = payload[12];
      if (klass == '1' && payload.compare(12, 3, "180") == 0)
         ++pbxSide.ringing;
      else if (klass >= '3')
      {
         ++pbxSide.ended;
         const std::string callId = header(payload, "Call-ID");
         const std::string to = header(payload, "To");
         p.sendSip("ACK " + phoneUri(phonePort) + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=" + branch(callId) +
                   "\r\nMax-Forwards: 70\r\nFrom: <sip:200@10.0.0.9>;tag=pb\r\nTo: " + to +
                   "\r\nCall-ID: " + callId + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
      }
   });
   const std::string config = benchchild::oneBridgeConfig(peer.port(), kSipPort, level);
   const auto start = Clock::now();
   auto started = zuvt::test::quietProgramChild(config);
   zuvt::test::ProgramChild& child = *started;
   if (!child.started() || !peer.waitForConnections(1, 10s))
   {
      std::fprintf(stderr, "the child did not start or connect\n");
      return r;
   }
   const auto since = [start](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };

   std::atomic<int> phase{0};
   std::atomic<bool> stopProbes{false};
   std::thread prober([&] {
      while (!stopProbes)
      {
         const auto sent = Clock::now();
         std::unique_lock<std::mutex> lock(pbxSide.mutex);
         const int before = pbxSide.pongs;
         lock.unlock();
         if (!peer.sendPing())
            break;
         lock.lock();
         if (!pbxSide.changed.wait_for(lock, 30s, [&] { return pbxSide.pongs > before; }))
            break;
         lock.unlock();
         const auto answered = Clock::now();
         r.probes.push_back({since(sent), std::chrono::duration<double, std::milli>(answered - sent).count(),
                             phase.load()});
         std::this_thread::sleep_until(sent + 2ms);
      }
   });
   const auto sampleFor = [&](Clock::duration d) {
      const auto until = Clock::now() + d;
      while (Clock::now() < until)
      {
         r.peak = std::max(r.peak, child.residentMb());
         std::this_thread::sleep_for(100ms);
      }
   };

   sampleFor(2s);
   r.before = child.residentMb();
   phase = 1;
   std::vector<std::string> callIds;
   for (int i = 0; i < calls; ++i)
   {
      std::string id = kind + std::to_string(i) + "-";
      if (!ring)
         id += std::string(64000 - id.size(), 'x');
      callIds.push_back(id);
   }
   // Every call is sent by the time the calls of one more step are due.
   const auto paced = [&](auto&& send) {
      const auto t0 = Clock::now();
      for (int i = 0; i < calls; ++i)
      {
         if (ring)
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i * 1000 / kRate));
         send(callIds[static_cast<std::size_t>(i)]);
      }
   };
   paced([&](const std::string& id) { peer.sendSip(invite(id, phone.port())); });
   if (ring)
   {
      const auto giveUp = Clock::now() + 30s;
      while (pbxSide.ringing < calls && Clock::now() < giveUp)
         sampleFor(100ms);
      paced([&](const std::string& id) { peer.sendSip(cancel(id, phone.port())); });
   }
   // The calls end: cancelled, or when the bridge's INVITE transactions
   // give up.
   const auto giveUp = Clock::now() + 45s;
   while (pbxSide.ended < calls && Clock::now() < giveUp)
      sampleFor(100ms);
   phase = 2;
   sampleFor(start + std::chrono::seconds(seconds) - Clock::now());
   r.after = child.residentMb();
   stopProbes = true;
   prober.join();
   r.ringing = pbxSide.ringing;
   r.ended = pbxSide.ended;
   return r;
}

// "p99/max @ s" of the probes of one phase.
std::string stalls(const std::vector<Probe>& probes, int phase)
{
   std::vector<double> rtts;
   const Probe* worst = nullptr;
   for (const Probe& p : probes)
   {
      if (p.phase != phase)
         continue;
      rtts.push_back(p.rttMs);
      if (worst == nullptr || p.rttMs > worst->rttMs)
         worst = &p;
   }
   if (worst == nullptr)
      return "-";
   std::sort(rtts.begin(), rtts.end());
   char text[64];
   std::snprintf(text, sizeof text, "%.1f/%.1f @%.0fs", rtts[rtts.size() * 99 / 100], worst->rttMs, worst->atS);
   return text;
}
}

int main(int argc, char** argv)
{
   pbxtest::ignoreSigpipe();
   const int seconds = argc > 1 ? std::atoi(argv[1]) : 95;
   std::vector<std::string> kinds;
   for (int i = 2; i < argc; ++i)
      kinds.emplace_back(argv[i]);
   if (kinds.empty())
      kinds = {"cancel", "longid"};
   const std::string level = std::getenv("LEVEL") ? std::getenv("LEVEL") : "NOTICE";
   const int cancelCalls = std::getenv("CALLS") ? std::atoi(std::getenv("CALLS")) : 5000;

   std::printf("%-7s %6s %17s %20s %20s %10s %10s %10s\n", "case", "calls", "rung/ended", "calls p99/max ms",
               "alone p99/max ms", "RSS before", "RSS peak", "RSS end");
   for (const std::string& kind : kinds)
   {
      if (kind != "cancel" && kind != "longid")
      {
         std::fprintf(stderr, "unknown case %s\n", kind.c_str());
         return 2;
      }
      const Result r = run(kind, kind == "cancel" ? cancelCalls : 227, seconds, level);
      char counts[32];
      std::snprintf(counts, sizeof counts, "%d/%d", r.ringing, r.ended);
      std::printf("%-7s %6d %17s %20s %20s %10.1f %10.1f %10.1f\n", kind.c_str(), r.calls, counts,
                  stalls(r.probes, 1).c_str(), stalls(r.probes, 2).c_str(), r.before, r.peak, r.after);
      if (std::getenv("RELEASE_DEBUG"))
         for (const Probe& p : r.probes)
            if (p.rttMs >= 10)
               std::printf("  probe at %.1f s (phase %d): %.1f ms\n", p.atS, p.phase, p.rttMs);
      std::fflush(stdout);
   }
   return 0;
}
