// Media relay benchmark: N concurrent G.711 streams (50 packets per second
// each way, 172-byte packets) between simulated phones on 127.0.0.1 and the
// tests' PBX peer, through a started bridge: its socket pairs and media
// threads, its tunnel over TCP (framed "RTP0" batches in the tunnel's send
// queue, written by the main loop's passes) and the main loop's delivery
// back to the phones. The PBX answers every entry with one of the same size
// addressed to the phone, so each packet makes the whole trip out and back.
//
// Calls come and go while the bridge runs, as on a live system: each of the
// N streams is a run of calls of --call ms (default 1000) with --pause ms
// (default 200) between them, the streams' call starts spread evenly over
// the cycle, and nothing registered when the run begins. A call's media
// connection is registered just before its phone sends the first packet and
// unregistered 100 ms after its last one.
//
// Reports, for each N: packets relayed per second (both directions), CPU
// time of the bridge's threads per packet, the added latency from the
// phone's send to the PBX's receipt and for the round trip (median and 99th
// percentile over every packet, call starts included), the loss, the number
// of calls, and the round trip of each call's first packet (median, 99th
// percentile, largest).
//
// With --udp the PBX switches the tunnel's UDP channel on first, so that
// media crosses it instead of the TCP tunnel.
//
//   MediaBench [--udp] [--call=ms] [--pause=ms] [seconds per run (default 5)] [N ...]
//   default N: 10 100 500
//
// One core: `taskset -c 7 MediaBench`. A loaded machine: busy loops on the
// other cores while it runs, e.g.
//   for c in 0 1 2 3 4 5 6; do taskset -c $c sh -c 'while :; do :; done' & done
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/MediaBatch.h"
#include "bridge/MediaSessions.h"
#include "runtime/Log.h"
#include "support/BridgeHarness.h"
#include "support/PbxPeer.h"

namespace
{
using namespace zuvt;
using SteadyNs = std::int64_t;

constexpr std::size_t kPacketSize = 172;
constexpr int kPacketsPerSecond = 50;
constexpr std::uint32_t kFarBase = 0x0A000000;   // 10.0.0.0: stream i's far side is 10.0.x.y:7000

SteadyNs nowNs()
{
   timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return SteadyNs(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double processCpuSeconds()
{
   timespec ts;
   clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double threadCpuSeconds()
{
   timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Payload of every test packet: stream, sequence number, send time, and
// the packet's number within its call (0: the call's first packet).
struct Stamp
{
   std::uint32_t stream;
   std::uint32_t seq;
   SteadyNs sent;
   std::uint32_t inCall;
   std::uint32_t pad;
};

struct CallPlan
{
   SteadyNs callNs = 1'000'000'000;
   SteadyNs pauseNs = 200'000'000;
   bool udp = false;   // media over the tunnel's UDP channel instead of TCP
};

struct Result
{
   double seconds = 0;
   std::uint64_t sent = 0;         // by the phones
   std::uint64_t atPbx = 0;        // entries the PBX received
   std::uint64_t back = 0;         // packets back at the phones
   double cpuSeconds = 0;          // the bridge's threads
   std::vector<SteadyNs> oneWay;   // phone -> PBX
   std::vector<SteadyNs> roundTrip;
   std::uint64_t calls = 0;
   std::vector<SteadyNs> firstRoundTrip;   // each call's first packet
};

SteadyNs percentile(std::vector<SteadyNs>& v, double p)
{
   if (v.empty())
      return 0;
   std::size_t k = std::min(v.size() - 1, std::size_t(p * double(v.size())));
   std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
   return v[k];
}

Result run(int streams, double seconds, std::uint16_t portBase, const CallPlan& plan)
{
   Result r;
   // What the PBX records; declared before the peer, whose thread uses it
   // until the peer is gone.
   std::mutex pbxMutex;
   std::vector<SteadyNs> oneWay;   // pbxMutex
   oneWay.reserve(std::size_t(streams * kPacketsPerSecond * (seconds + 2)));
   std::atomic<std::uint64_t> atPbx{0};
   std::atomic<double> pbxCpu{0};
   // Written once the bridge has its pairs, read by the PBX's thread: a
   // packet's path from a phone to the PBX (over the UDP channel, sockets
   // only) orders nothing between the two threads.
   std::vector<std::atomic<std::uint16_t>> phonePorts(static_cast<std::size_t>(streams));

   // The PBX: records each entry's arrival and sends it back to the phone
   // it belongs to, one answer message per received message, the way the
   // message came (TCP tunnel or UDP channel).
   pbx::PbxPeer peer;
   auto answerTo = [&](const std::string& payload) {
      std::string answer = "RTP0";
      if (payload.compare(0, 4, "RTP0") != 0)
         return answer;
      const SteadyNs now = nowNs();
      std::string message = payload;
      RtpPacket packet(message);
      while (packet.cursor.advance())
      {
         std::string_view entry = packet.entryPayload();
         if (entry.size() < sizeof(Stamp))
            continue;
         Stamp stamp;
         std::memcpy(&stamp, entry.data(), sizeof stamp);
         {
            std::lock_guard<std::mutex> lock(pbxMutex);
            oneWay.push_back(now - stamp.sent);
         }
         ++atPbx;
         const std::uint16_t phonePort = phonePorts[stamp.stream % std::uint32_t(streams)];
         RtpFrameHeader header{std::uint16_t(entry.size() + 8), htons(phonePort), htonl(INADDR_LOOPBACK)};
         header.appendTo(answer);
         answer.append(entry);
      }
      return answer;
   };
   peer.onPayload([&](pbx::PbxPeer& self, int, const std::string& payload) {
      std::string answer = answerTo(payload);
      if (answer.size() > 4)
         self.sendFrame(answer);
      pbxCpu = threadCpuSeconds();
   });
   peer.onUdp([&](pbx::PbxPeer& self, const std::string& datagram, const sockaddr_in& from) {
      std::string answer = answerTo(datagram);
      if (answer.size() > 4)
         self.sendUdp(answer, from);
      pbxCpu = threadCpuSeconds();
   });
   peer.echoApdu(plan.udp);

   // The bridge as the program runs it: its tunnel to the PBX over TCP (the
   // send queue written by the main loop's passes), its RTP, RTCP and SIP
   // threads.
   const std::uint32_t pairs = std::uint32_t(std::min(streams, 64));
   test::BridgeHarness bridge(
      "Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(peer.port()) +
         "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(test::freeLoopbackPort()) +
         "\nSecurityMode=0\nRtpAddr=127.0.0.1\nNumRtpPorts=" + std::to_string(pairs) +
         "\nFirstRtpPort=" + std::to_string(portBase) + "\n",
      "ReconnectInterval=1");
   if (!bridge.start() ||
       !test::BridgeHarness::waitFor([&] { return bridge.bridge().connected(); }, std::chrono::seconds(5)))
   {
      std::fprintf(stderr, "the bridge did not start or connect\n");
      std::exit(1);
   }
   if (plan.udp)
   {
      // The PBX switches the UDP channel on; media then leaves the RTP
      // thread with a direct write.
      if (!peer.sendFrame("APDUbench") ||
          !test::BridgeHarness::waitFor([&] { return bridge.bridge().tunnel()->udp().state() == UdpChannel::Active; },
                                        std::chrono::seconds(5)))
      {
         std::fprintf(stderr, "the UDP channel did not become active\n");
         std::exit(1);
      }
   }
   MediaSessions& media = bridge.bridge().media();
   if (media.pairCount() != pairs)
   {
      std::fprintf(stderr, "cannot open socket pairs\n");
      std::exit(1);
   }

   // Phones: one socket per stream, kept from call to call.
   std::vector<int> phoneFds(std::size_t(streams), -1);
   int ep = ::epoll_create1(0);
   for (int i = 0; i < streams; ++i)
   {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in p{};
      p.sin_family = AF_INET;
      p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&p), sizeof p);
      socklen_t len = sizeof p;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&p), &len);
      phoneFds[std::size_t(i)] = fd;
      phonePorts[std::size_t(i)] = ntohs(p.sin_port);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = std::uint32_t(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
   }

   // Phones receiving.
   std::vector<SteadyNs> roundTrip;
   roundTrip.reserve(oneWay.capacity());
   std::vector<SteadyNs> firstRoundTrip;
   std::atomic<bool> stopReceivers{false};
   std::atomic<double> receiverCpu{0};
   std::thread receiver([&] {
      epoll_event events[256];
      char buf[2048];
      while (!stopReceivers)
      {
         int n = ::epoll_wait(ep, events, 256, 20);
         for (int k = 0; k < n; ++k)
         {
            int fd = phoneFds[events[k].data.u32];
            for (;;)
            {
               ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
               if (got < ssize_t(sizeof(Stamp)))
                  break;
               Stamp stamp;
               std::memcpy(&stamp, buf, sizeof stamp);
               const SteadyNs rtt = nowNs() - stamp.sent;
               roundTrip.push_back(rtt);
               if (stamp.inCall == 0)
                  firstRoundTrip.push_back(rtt);
            }
         }
      }
      receiverCpu = threadCpuSeconds();
   });

   // The calls of each stream, one after another: what is due next.
   enum class Step
   {
      Start,     // register the call's connection and send its first packet
      Send,      // the next packet
      Release,   // unregister the connection of the call that ended
   };
   struct Stream
   {
      SteadyNs due = 0;
      Step step = Step::Start;
      std::uint32_t seq = 0;
      std::uint32_t inCall = 0;
      SteadyNs callStart = 0;
      RtpConnectionPtr connection;
      std::uint16_t pairPort = 0;
   };
   const SteadyNs period = 1'000'000'000 / kPacketsPerSecond;
   const SteadyNs release = 100'000'000;
   const SteadyNs cycle = plan.callNs + plan.pauseNs;
   const SteadyNs start = nowNs();
   const SteadyNs end = start + SteadyNs(seconds * 1e9);
   std::vector<Stream> state(static_cast<std::size_t>(streams));
   using Due = std::pair<SteadyNs, int>;
   std::priority_queue<Due, std::vector<Due>, std::greater<Due>> agenda;
   for (int i = 0; i < streams; ++i)
   {
      state[std::size_t(i)].due = start + cycle * i / streams;
      agenda.push({state[std::size_t(i)].due, i});
   }

   const double processCpuStart = processCpuSeconds();
   const double senderCpuStart = threadCpuSeconds();
   const double pbxCpuStart = pbxCpu.load();
   std::uint64_t sent = 0;
   std::uint64_t calls = 0;
   char packet[kPacketSize] = {};
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   while (!agenda.empty())
   {
      const auto [due, i] = agenda.top();
      agenda.pop();
      Stream& s = state[std::size_t(i)];
      if (due >= end && s.step != Step::Release)
         continue;
      SteadyNs now = nowNs();
      if (due > now + 20'000)
      {
         // Sleep rather than spin, so that the phones do not take a core
         // from the relay.
         timespec ts{0, long(due - now)};
         nanosleep(&ts, nullptr);
      }
      if (s.step == Step::Release)
      {
         media.unregisterRtpSession(s.connection);
         s.connection.reset();
         s.step = Step::Start;
         s.due = s.callStart + cycle;
         agenda.push({s.due, i});
         continue;
      }
      if (s.step == Step::Start)
      {
         // What the SDP code does when a call's media is negotiated.
         auto mc = std::make_shared<RtpMediumConnection>("audio", "RTP/AVP");
         mc->remoteAddr = htonl(kFarBase + std::uint32_t(i) + 1);
         mc->remoteRtpPort = htons(7000);
         mc->remoteRtcpPort = htons(7001);
         const std::uint16_t port = phonePorts[std::size_t(i)];
         media.updateSession(mc, htonl(INADDR_LOOPBACK), htons(port), htons(std::uint16_t(port + 1)));
         media.registerLocalEndRtp(mc, "");
         s.pairPort = mc->socket.load()->rtpPort();
         s.connection = std::move(mc);
         s.callStart = due;
         s.inCall = 0;
         s.step = Step::Send;
         ++calls;
      }
      Stamp stamp{std::uint32_t(i), s.seq++, nowNs(), s.inCall++, 0};
      std::memcpy(packet, &stamp, sizeof stamp);
      to.sin_port = htons(s.pairPort);
      if (::sendto(phoneFds[std::size_t(i)], packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) == ssize_t(sizeof packet))
         ++sent;
      s.due = s.callStart + SteadyNs(s.inCall) * period;
      if (s.due >= s.callStart + plan.callNs)
      {
         s.step = Step::Release;
         s.due = s.callStart + SteadyNs(s.inCall - 1) * period + release;
      }
      agenda.push({s.due, i});
   }
   r.seconds = double(nowNs() - start) / 1e9;

   const double senderCpu = threadCpuSeconds() - senderCpuStart;

   // Let what is in flight arrive, then stop.
   std::this_thread::sleep_for(std::chrono::milliseconds(500));
   stopReceivers = true;
   receiver.join();
   // The bridge's own threads (main loop, RTP, RTCP, SIP): the whole
   // process less the phones and the PBX.
   r.cpuSeconds = processCpuSeconds() - processCpuStart - senderCpu - receiverCpu -
                  (pbxCpu.load() - pbxCpuStart);

   r.sent = sent;
   r.atPbx = atPbx;
   r.back = roundTrip.size();
   {
      std::lock_guard<std::mutex> lock(pbxMutex);
      r.oneWay = oneWay;
   }
   r.roundTrip = std::move(roundTrip);
   r.calls = calls;
   r.firstRoundTrip = std::move(firstRoundTrip);

   bridge.stop();
   for (int fd : phoneFds)
      ::close(fd);
   ::close(ep);
   return r;
}
}

int main(int argc, char** argv)
{
   zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, zuvt::log::kErr, "bench", "", nullptr);
   CallPlan plan;
   double seconds = 0;
   std::vector<int> counts;
   for (int i = 1; i < argc; ++i)
   {
      const std::string arg = argv[i];
      if (arg.rfind("--call=", 0) == 0)
         plan.callNs = SteadyNs(std::atof(arg.c_str() + 7) * 1e6);
      else if (arg == "--udp")
         plan.udp = true;
      else if (arg.rfind("--pause=", 0) == 0)
         plan.pauseNs = SteadyNs(std::atof(arg.c_str() + 8) * 1e6);
      else if (seconds == 0)
         seconds = std::atof(arg.c_str());
      else
         counts.push_back(std::atoi(arg.c_str()));
   }
   if (seconds <= 0)
      seconds = 5.0;
   if (counts.empty())
      counts = {10, 100, 500};
   if (plan.callNs < 20'000'000 || plan.pauseNs < 100'000'000)
   {
      std::fprintf(stderr, "a call lasts at least 20 ms, a pause at least 100 ms\n");
      return 2;
   }
   const std::uint16_t portBase = static_cast<std::uint16_t>(40000 + (::getpid() % 100) * 130);

   std::printf("%7s %9s %8s %10s %9s %9s %9s %9s %8s %6s %9s %9s %9s\n", "streams", "pkts", "pkt/s",
               "cpu us/pkt", "out p50", "out p99", "rtt p50", "rtt p99", "loss", "calls", "1st p50",
               "1st p99", "1st max");
   for (int n : counts)
   {
      Result r = run(n, seconds, portBase, plan);
      const std::uint64_t relayed = r.atPbx + r.back;
      auto ms = [](SteadyNs ns) { return double(ns) / 1e6; };
      std::vector<SteadyNs> oneWay = r.oneWay, rtt = r.roundTrip, first = r.firstRoundTrip;
      const SteadyNs firstMax = first.empty() ? 0 : *std::max_element(first.begin(), first.end());
      const double loss = r.sent ? 1.0 - double(r.back) / double(r.sent) : 0.0;
      std::printf("%7d %9llu %8.0f %10.2f %7.2fms %7.2fms %7.2fms %7.2fms %7.3f%% %6llu %7.2fms %7.2fms "
                  "%7.2fms\n",
                  n, static_cast<unsigned long long>(relayed), double(relayed) / r.seconds,
                  relayed ? r.cpuSeconds * 1e6 / double(relayed) : 0.0, ms(percentile(oneWay, 0.5)),
                  ms(percentile(oneWay, 0.99)), ms(percentile(rtt, 0.5)), ms(percentile(rtt, 0.99)),
                  loss * 100.0, static_cast<unsigned long long>(r.calls), ms(percentile(first, 0.5)),
                  ms(percentile(first, 0.99)), ms(firstMax));
      std::fflush(stdout);
   }
   return 0;
}
