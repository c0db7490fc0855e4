// SIP layer figures: parse + encode of a 1 KB INVITE with SDP, messages per
// second through the stack over UDP loopback with SIPp as the load, and what
// the bridge's ledger of refused INVITEs costs each call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "bridge/Bridge.h"
#include "bridge/RefusalAcks.h"
#include "runtime/Clock.h"
#include "runtime/Log.h"
#include "sip/Helper.h"
#include "sip/Sdp.h"
#include "sip/SipMessage.h"
#include "sip/SipStack.h"
#include "sip/UdpTransport.h"

namespace
{
std::string inviteText()
{
   // The SDP body is built first so that its byte count can go into the Content-Length header
   // below. The session has one c= line and one m= line, which the SDP rewrite benchmark relies
   // on.
   std::string sdp =
      "v=0\r\n"
      "o=phone 2890844526 2890844527 IN IP4 192.168.10.21\r\n"
      "s=call\r\n"
      "c=IN IP4 192.168.10.21\r\n"
      "t=0 0\r\n"
      "m=audio 49170 RTP/AVP 0 8 9 18 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:18 G729/8000\r\n"
      "a=fmtp:18 annexb=no\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\n"
      "a=ptime:20\r\n"
      "a=sendrecv\r\n";
   // Content-Length is derived from sdp.size(), not written by hand, so any edit to the SDP above
   // keeps the header consistent with the body.
   return "INVITE sip:2001@192.168.10.1:5060;user=phone SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---5e0c1a77b2f3;rport\r\n"
          "Max-Forwards: 70\r\n"
          "Route: <sip:192.168.10.1:5060;lr>\r\n"
          "From: \"Reception 1001\" <sip:1001@192.168.10.1>;tag=8a1f3c2b\r\n"
          "To: <sip:2001@192.168.10.1>\r\n"
          "Call-ID: 3c26700b7f9e4c2a8b1d@192.168.10.21\r\n"
          "CSeq: 102 INVITE\r\n"
          "Contact: <sip:1001@192.168.10.21:5060;transport=udp>;+sip.instance=\"<urn:uuid:1>\"\r\n"
          "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, UPDATE, INFO\r\n"
          "Supported: replaces, timer\r\n"
          "User-Agent: DeskPhone 4.2.1\r\n"
          "Session-Expires: 1800\r\n"
          "Accept: application/sdp\r\n"
          "P-Asserted-Identity: \"Reception 1001\" <sip:1001@192.168.10.1;user=phone>\r\n"
          "Content-Type: application/sdp\r\n"
          "Content-Length: " +
          std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

void quietLogs()
{
   // Both the log level and the library log level are raised to kCrit, so log output stays out of
   // the timed loops.
   zuvt::log::Log::setLevel(zuvt::log::kCrit);
   zuvt::log::Log::setLibraryLevel(zuvt::log::kCrit);
}

void BM_ParseEncodeInvite(benchmark::State& state)
{
   quietLogs();
   std::string text = inviteText();
   for (auto _ : state)
   {
      auto m = sip::SipMessage::make(text, true);
      std::string wire = m->encode();
      benchmark::DoNotOptimize(wire);
   }
   // Bytes processed are the input text times the iteration count, so the reported throughput is
   // bytes of INVITE parsed and re-encoded per second.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
   state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseEncodeInvite);

void BM_ParseRewriteSdpEncodeInvite(benchmark::State& state)
{
   quietLogs();
   std::string text = inviteText();
   for (auto _ : state)
   {
      auto m = sip::SipMessage::make(text, true);
      // This rewrites the session's connection address and the first media line's port before
      // encoding. It assumes the SDP has a c= line and at least one m= line, as inviteText's SDP
      // does.
      auto* sdp = m->getSdp();
      sdp->session().connection->address = "10.0.0.1";
      sdp->session().media[0].port = 30000;
      std::string wire = m->encode();
      benchmark::DoNotOptimize(wire);
   }
}
BENCHMARK(BM_ParseRewriteSdpEncodeInvite);

// The scenario sends one OPTIONS per call, retransmitting after 500 ms, and expects a 200 back.
// SIPp fills in the bracketed keywords.
const char* kLoadScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options load">
  <send retrans="500">
    <![CDATA[
      OPTIONS sip:load@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch];rport
      From: <sip:sipp@[local_ip]>;tag=[pid]SIPpTag[call_number]
      To: <sip:load@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";

// SIPp sends OPTIONS at a high rate; a SIP thread on the stack answers each
// with 200. Reports requests and responses through the stack per second of
// wall time (at SIPp's offered rate) and per second of the SIP thread's own
// CPU time (what one core sustains).
void BM_StackUdpWithSippLoad(benchmark::State& state)
{
   quietLogs();
   // range(0) becomes SIPp's -m (total calls) and range(1) its -r (calls per second). For example,
   // {20000, 5000} offers 20000 OPTIONS over about 4 s.
   const int calls = static_cast<int>(state.range(0));
   const int rate = static_cast<int>(state.range(1));
   std::string dir = std::filesystem::temp_directory_path() / "vidaro-sipbench";
   std::filesystem::create_directories(dir);
   std::string scenario = dir + "/load.xml";
   // The scenario file is rewritten on every run into a fixed directory under the system temp
   // path. SIPp's log goes into the same directory.
   std::ofstream(scenario) << kLoadScenario;

   for (auto _ : state)
   {
      sip::SipStack stack;
      // A fresh stack is built for each iteration. The port actually bound is read back with
      // port() and passed to SIPp as its target.
      int port = stack.addTransport(std::make_unique<sip::UdpTransport>(0, "127.0.0.1"))->port();
      std::atomic<bool> stop{false};
      std::atomic<long> handled{0};
      // The SIP thread writes this just before it ends. It is read only after join(), so the value
      // is final.
      std::atomic<double> cpuSeconds{0};
      std::thread sipThread([&] {
         timespec begin{};
         ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
         while (!stop)
         {
            stack.process(20);
            // Every queued message is drained after each process step. Only SipMessage requests
            // get a 200; responses and other message types are dropped without being counted.
            while (auto m = stack.receiveAny())
            {
               auto* request = dynamic_cast<sip::SipMessage*>(m.get());
               if (request != nullptr && request->isRequest())
               {
                  stack.send(sip::Helper::makeResponse(*request, 200));
                  ++handled;
               }
            }
         }
         timespec end{};
         ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
         // The nanosecond difference may be negative, but the sum still comes out right. For
         // example, 1.9 s to 3.1 s gives 2 + (-0.8) = 1.2 s.
         cpuSeconds = static_cast<double>(end.tv_sec - begin.tv_sec) +
                      static_cast<double>(end.tv_nsec - begin.tv_nsec) / 1e9;
      });

      // Timing starts before fork, so SIPp's start-up and exec are part of the wall time.
      auto start = std::chrono::steady_clock::now();
      pid_t pid = ::fork();
      if (pid == 0)
      {
         // In the child, stdin comes from /dev/null and stdout and stderr go to sipp.log. If execl
         // fails, _exit(127) gives a nonzero status, which the parent reports as an error.
         int null = ::open("/dev/null", O_RDWR);
         int log = ::open((dir + "/sipp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ::dup2(null, 0);
         ::dup2(log, 1);
         ::dup2(log, 2);
         std::string target = "127.0.0.1:" + std::to_string(port);
         std::string m = std::to_string(calls);
         std::string r = std::to_string(rate);
         ::execl("/usr/bin/sipp", "sipp", target.c_str(), "-sf", scenario.c_str(), "-i", "127.0.0.1",
                 "-m", m.c_str(), "-r", r.c_str(), "-l", "100000", "-nostdin", "-timeout", "60s",
                 "-t", "u1", static_cast<char*>(nullptr));
         ::_exit(127);
      }
      // waitpid blocks until SIPp has sent all its calls or hit its timeout. The wall time is
      // measured at that point.
      int status = 0;
      ::waitpid(pid, &status, 0);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The SIP thread sees stop only after its current process(20) call returns. The join must
      // come before any counter is read.
      stop = true;
      sipThread.join();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
         state.SkipWithError("SIPp failed (is sip-tester installed?)");
      // With UseManualTime, the iteration reports this wall time rather than the benchmark's own
      // timer.
      state.SetIterationTime(seconds);
      state.counters["requests"] = static_cast<double>(handled.load());
      // Each handled request is one message in and one response out, hence the factor 2. For
      // example, 20000 requests in 4 s gives 2 × 20000 / 4 = 10000 msgs/s.
      state.counters["msgs_per_s"] = 2.0 * static_cast<double>(handled.load()) / seconds;
      state.counters["msgs_per_cpu_s"] = 2.0 * static_cast<double>(handled.load()) / cpuSeconds.load();
   }
}
// One iteration per load point, since each iteration starts a complete SIPp run.
BENCHMARK(BM_StackUdpWithSippLoad)
   ->Args({20000, 5000})
   ->Args({40000, 10000})
   ->UseManualTime()
   ->Iterations(1)
   ->Unit(benchmark::kSecond);
}

// The SIP messages of one answered call as the bridge sees them: the phone's
// INVITE, ACK and BYE from the LAN, the PBX's 180, 200 and the BYE's 200 from
// the tunnel (its own Via already taken off). "@ID@" is the call's number.
struct CallTexts
{
   std::string invite, ringing, ok, ack, bye, byeOk;
};

CallTexts callTemplates()
{
   CallTexts t;
   t.invite = inviteText();
   // The at lambda returns the text from the first occurrence of `from` through the end of the
   // line holding the next occurrence of `to`, including its CRLF. So at("Via:", "Via:") yields
   // the whole first Via line.
   auto at = [&](const char* from, const char* to) {
      const auto b = t.invite.find(from);
      const auto e = t.invite.find("\r\n", t.invite.find(to, b));
      return t.invite.substr(b, e + 2 - b);
   };
   const std::string branch = "z9hG4bK-524287-1---5e0c1a77b2f3";
   const std::string callId = "3c26700b7f9e4c2a8b1d@192.168.10.21";
   // withId inserts "-@ID@" after every occurrence of `what`. The search resumes at i + 1, so it
   // skips the occurrence it just tagged. For example, "...b2f3" becomes "...b2f3-@ID@".
   auto withId = [](std::string text, const std::string& what) {
      for (auto i = text.find(what); i != std::string::npos; i = text.find(what, i + 1))
         text.insert(i + what.size(), "-@ID@");
      return text;
   };
   // Both the branch and the Call-ID are tagged, so that every call id produces a distinct
   // transaction and dialog.
   t.invite = withId(withId(t.invite, branch), callId);
   // The 180 and 200 carry the INVITE's own Via line with the tagged branch, so they match the
   // INVITE's transaction.
   const std::string via = withId(at("Via:", "Via:"), branch);
   const std::string from = at("From:", "From:");
   const std::string cid = withId(at("Call-ID:", "Call-ID:"), callId);
   const std::string to = "To: <sip:2001@192.168.10.1>;tag=pbx-@ID@\r\n";
   const std::string sdp = "v=0\r\no=pbx 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                           "m=audio 40000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
   const std::string contact = "Contact: <sip:2001@10.0.0.2:5060>\r\n";
   // The response builder adds Content-Type only when there is a body, and Content-Length always
   // follows the body's actual size.
   auto response = [&](const std::string& status, const std::string& cseq, const std::string& v,
                       const std::string& body) {
      return "SIP/2.0 " + status + "\r\n" + v + "Record-Route: <sip:10.0.0.2;lr>\r\n" + from + to + cid +
             "CSeq: " + cseq + "\r\n" + contact +
             (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
   };
   t.ringing = response("180 Ringing", "102 INVITE", via, "");
   t.ok = response("200 OK", "102 INVITE", via, sdp);
   // The request builder makes ACK and BYE, each with a branch of its own plus the call's id. They
   // reuse the From, To and Call-ID of the dialog.
   auto request = [&](const std::string& method, const std::string& cseq, const std::string& b) {
      return method + " sip:2001@10.0.0.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.10.21:5060;branch=" + b +
             "-@ID@;rport\r\nMax-Forwards: 69\r\nRoute: <sip:10.0.0.2;lr>\r\n" + from + to + cid +
             "CSeq: " + cseq + "\r\nContent-Length: 0\r\n\r\n";
   };
   t.ack = request("ACK", "102 ACK", "z9hG4bK-ack");
   t.bye = request("BYE", "103 BYE", "z9hG4bK-bye");
   // The BYE's 200 carries the BYE's branch, not the INVITE's, so it answers the BYE transaction.
   t.byeOk = response("200 OK", "103 BYE",
                      "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-bye-@ID@;rport\r\n", "");
   return t;
}

// callText replaces every "@ID@" with the decimal id, skipping 4 characters past each marker. For
// example, id 42 turns "b2f3-@ID@" into "b2f3-42". A text without markers is returned unchanged.
std::string callText(const std::string& text, long id)
{
   std::string out;
   // The extra 64 bytes leave room for the ids, which are longer than the markers once id reaches
   // five digits.
   out.reserve(text.size() + 64);
   const std::string n = std::to_string(id);
   std::size_t from = 0;
   for (auto i = text.find("@ID@"); i != std::string::npos; i = text.find("@ID@", from))
   {
      out.append(text, from, i - from);
      out += n;
      from = i + 4;
   }
   out.append(text, from);
   return out;
}

// What the bridge does with each of a call's messages, less the stack and
// the call sessions: parse it, consult the ledger (when `ledger` is set)
// and encode it for its way out.
class LedgerRig
{
 public:
   explicit LedgerRig(bool ledger) : ledger_(ledger) {}

   void fromLan(const std::string& text)
   {
      // The parse and encodeSipPacket run whether or not the ledger is on. The difference between
      // ledger=0 and ledger=1 therefore isolates the ledger's share.
      auto m = sip::SipMessage::make(text, true);
      if (ledger_)
      {
         const auto begin = std::chrono::steady_clock::now();
         acks_.sending(*m, zuvt::clock::steadyNow());
         inLedger_ += std::chrono::steady_clock::now() - begin;
      }
      std::string packet = zuvt::encodeSipPacket(*m);
      benchmark::DoNotOptimize(packet);
   }
   void fromTunnel(const std::string& text)
   {
      auto m = sip::SipMessage::make(text, false);
      if (ledger_)
      {
         const auto begin = std::chrono::steady_clock::now();
         // The return value is passed to DoNotOptimize so the ledger call cannot be optimised
         // away.
         benchmark::DoNotOptimize(acks_.fromTunnel(*m, zuvt::clock::steadyNow()));
         inLedger_ += std::chrono::steady_clock::now() - begin;
      }
      std::string wire = m->encode();
      benchmark::DoNotOptimize(wire);
   }
   std::size_t entries() const { return acks_.size(); }
   // Time spent in the ledger's own calls, which the load of the machine
   // disturbs less than the CPU time of the whole call.
   double ledgerSeconds() const { return std::chrono::duration<double>(inLedger_).count(); }

 private:
   bool ledger_;
   zuvt::RefusalAcks acks_;
   // Only the ledger calls add to this total, and only when ledger_ is set.
   std::chrono::steady_clock::duration inLedger_{};
};

// threadCpuSeconds returns the calling thread's CPU time in seconds. Sleeping time is not
// included, so the pacing sleeps below do not count as CPU.
double threadCpuSeconds()
{
   timespec t{};
   ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
   return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Calls offered at a steady rate (range 1, calls per second) for range 2
// calls, with the refusal ledger (range 0 = 1) or without it, as the
// release before it ran: the SIP thread's CPU time per answered call, and
// the part of it spent in the ledger's calls. Then as many calls that only
// ring: the heap each of them holds.
void BM_RefusalLedgerPerCall(benchmark::State& state)
{
   quietLogs();
   const bool ledger = state.range(0) != 0;
   const long rate = state.range(1);
   const long calls = state.range(2);
   // The templates are built once, outside the measured loop. Each iteration only substitutes ids.
   const CallTexts t = callTemplates();
   for (auto _ : state)
   {
      LedgerRig rig(ledger);
      const double cpuBefore = threadCpuSeconds();
      auto due = std::chrono::steady_clock::now();
      // The slot is the spacing between calls. At a rate of 20000 it is 1e9 / 20000 = 50000 ns.
      const auto slot = std::chrono::nanoseconds(1'000'000'000 / rate);
      for (long id = 0; id < calls; ++id)
      {
         // Offered in steps of 1 ms, as a loaded socket delivers them.
         if (id % std::max(1L, rate / 1000) == 0)
            std::this_thread::sleep_until(due);
         // due advances by one slot per call, but the loop sleeps only every rate/1000 calls. At
         // 20000 per second that is every 20 calls, about once per millisecond. std::max keeps the
         // modulo divisor at 1 or more for rates below 1000.
         due += slot;
         // Each call passes its six messages in dialog order: INVITE, 180, 200, ACK, BYE and the
         // BYE's 200.
         rig.fromLan(callText(t.invite, id));
         rig.fromTunnel(callText(t.ringing, id));
         rig.fromTunnel(callText(t.ok, id));
         rig.fromLan(callText(t.ack, id));
         rig.fromLan(callText(t.bye, id));
         rig.fromTunnel(callText(t.byeOk, id));
      }
      const double cpu = threadCpuSeconds() - cpuBefore;

      // A second rig receives only INVITE and 180, so its calls stay unfinished. Heap use is
      // sampled from mallinfo2's in-use bytes around that loop.
      LedgerRig ringing(ledger);
      const std::size_t heapBefore = ::mallinfo2().uordblks;
      for (long id = 0; id < calls; ++id)
      {
         ringing.fromLan(callText(t.invite, id));
         ringing.fromTunnel(callText(t.ringing, id));
      }
      const std::size_t heapAfter = ::mallinfo2().uordblks;

      // For example, 3 s of thread CPU over 60000 calls gives 50 µs per call.
      state.counters["cpu_us_per_call"] = cpu * 1e6 / static_cast<double>(calls);
      state.counters["ledger_us_per_call"] = rig.ledgerSeconds() * 1e6 / static_cast<double>(calls);
      // The subtraction is done in double, so a heap that shrank gives a negative figure instead
      // of a wrapped size_t.
      state.counters["ringing_B_per_call"] =
         (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / static_cast<double>(calls);
      state.counters["entries_ringing"] = static_cast<double>(ringing.entries());
   }
}
// Ledger off and ledger on are measured at the same rate and call count. 60000 calls at 20000 per
// second offer about 3 s of calls per iteration.
BENCHMARK(BM_RefusalLedgerPerCall)
   ->ArgNames({"ledger", "rate", "calls"})
   ->Args({0, 20000, 60000})
   ->Args({1, 20000, 60000})
   ->Iterations(3)
   ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
