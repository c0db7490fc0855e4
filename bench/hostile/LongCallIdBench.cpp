// What calls with very long Call-IDs cost the child: the program runs as the
// child ("-c") with one bridge whose tunnel goes to the tests' PBX peer. The
// PBX sends the INVITEs of all calls at once to a phone of our own that
// never answers;
// the calls ring, listed by the call statistics every 5 s, until the
// bridge's INVITE transactions give up (64*T1, 32 s) and end them, and the
// child is then left alone until the given time from the first INVITE has
// passed.
//
// One line per Call-ID size: the calls made and ended (as the log counts
// them), the child's resident memory (MB) before the calls, at its largest
// and at the end, and the bytes of log it wrote (MB).
//
//   vidaro_bench_longid [calls (default 227)] [seconds (default 75)]
//
// LEVEL sets the child's log level (default NOTICE); SIZES the Call-ID
// sizes, separated by blanks (default "40 64000"; a tunnel frame holds at
// most 65531 bytes of SIP); LONGID_DEBUG prints the end of each child's
// log. Run it in a network namespace of its own (scripts/netns-run): it
// uses fixed ports on 127.0.0.1 only.
// VIDARO_CHILD_EXE names another executable to measure (an earlier build,
// for figures before a change).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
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

// The PBX's INVITE to the phone.
std::string invite(const std::string& callId, std::uint16_t phonePort)
{
   const std::string sdp = "v=0\r\no=pbx 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
                           "m=audio 30000 RTP/AVP 0\r\n";
   const std::string phone = "sip:100@127.0.0.1:" + std::to_string(phonePort);
   return "INVITE " + phone + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK-" +
          std::to_string(std::hash<std::string>{}(callId)) +
          "\r\nMax-Forwards: 70\r\nFrom: <sip:200@10.0.0.9>;tag=pb\r\nTo: <" + phone + ">\r\nCall-ID: " +
          callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:200@10.0.0.9:5060>\r\n"
                   "Content-Type: application/sdp\r\nContent-Length: " +
          std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

int countOf(const std::string& text, const std::string& part)
{
   int n = 0;
   for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
   return n;
}

struct Result
{
   int started = 0;
   int ended = 0;
   double before = -1;
   double peak = -1;
   double after = -1;
   double logMb = 0;
};

Result run(std::size_t callIdBytes, int calls, int holdSeconds, const std::string& level)
{
   Result r;
   pbx::PbxPeer peer;
   peer.answerKeepAlive(true);
   // The phone takes what the bridge sends and never answers. No phone
   // could answer such a call: its answer would carry the Call-ID, and the
   // bridge reads at most 8 KB from a datagram and 16 KB of headers from a
   // TCP stream.
   zuvt::test::SipUdpPeer phone;
   const std::string config = benchchild::oneBridgeConfig(peer.port(), kSipPort, level);
   auto started = zuvt::test::quietProgramChild(config);
   zuvt::test::ProgramChild& child = *started;
   if (!child.started() || !peer.waitForConnections(1, 10s))
   {
      std::fprintf(stderr, "the child did not start or connect\n");
      return r;
   }
   std::this_thread::sleep_for(2s);
   r.before = child.residentMb();

   for (int i = 0; i < calls; ++i)
   {
      std::string id = "c" + std::to_string(i) + "-";
      id += std::string(callIdBytes > id.size() ? callIdBytes - id.size() : 0, 'x');
      peer.sendSip(invite(id, static_cast<std::uint16_t>(phone.port())));
   }
   // The calls ring until the bridge's INVITE transactions give up (64*T1)
   // and end them; meanwhile the statistics list them every 5 s.
   const auto end = Clock::now() + std::chrono::seconds(holdSeconds);
   while (Clock::now() < end)
   {
      while (phone.receive(0))
      {
      }
      r.peak = std::max(r.peak, child.residentMb());
      std::this_thread::sleep_for(100ms);
   }
   r.after = child.residentMb();
   const std::string log = zuvt::test::slurpFile(child.dir().file("vidaro.log"));
   r.logMb = static_cast<double>(log.size()) / 1e6;
   r.ended = countOf(log, " Call is removed (");
   r.started = countOf(log, " NEW Call ");
   if (std::getenv("LONGID_DEBUG"))
      std::fprintf(stderr, "%s\n", log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
   return r;
}
}

int main(int argc, char** argv)
{
   pbxtest::ignoreSigpipe();
   const int calls = argc > 1 ? std::atoi(argv[1]) : 227;
   const int hold = argc > 2 ? std::atoi(argv[2]) : 75;
   const std::string level = std::getenv("LEVEL") ? std::getenv("LEVEL") : "NOTICE";
   std::vector<std::size_t> sizes;
   std::istringstream in(std::getenv("SIZES") ? std::getenv("SIZES") : "40 64000");
   for (std::size_t s; in >> s;)
      sizes.push_back(s);

   std::printf("%-10s %8s %14s %10s %10s %10s %10s\n", "Call-ID B", "level", "calls/ended", "RSS before",
               "RSS peak", "RSS end", "log MB");
   for (std::size_t size : sizes)
   {
      Result r = run(size, calls, hold, level);
      char counts[32];
      std::snprintf(counts, sizeof counts, "%d/%d", r.started, r.ended);
      std::printf("%-10zu %8s %14s %10.1f %10.1f %10.1f %10.2f\n", size, level.c_str(), counts, r.before,
                  r.peak, r.after, r.logMb);
      std::fflush(stdout);
   }
   return 0;
}
