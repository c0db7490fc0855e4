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
// Phasing (bench/MediaPlan.h): by default every stream sends at a phase of
// its own within the 20 ms period, 20/N ms apart, as phones switched on at
// unrelated moments do, so the relay sees packets one by one.
// --phasing=cycle gives the first benchmark's phases (call starts spread over
// the cycle and nothing else: 5 phases at 100 streams), whose clumps let one
// wake-up of the relay serve many packets and make it look several times
// cheaper than at a site; it is kept to compare with older figures.
//
// Reports, for each N: packets relayed per second (both directions), CPU
// time of the bridge's threads per packet, the added latency from the
// phone's send to the PBX's receipt and for the round trip (median and 99th
// percentile over every packet, call starts included), the loss, the number
// of calls, and the round trip of each call's first packet (median, 99th
// percentile, largest). Then the phones' phasing and how late they sent
// against their schedule, and where the time goes: for each of the bridge's
// threads per relayed packet its CPU time, its wake-ups (voluntary context
// switches: each is one block and one wake-up), its preemptions and, with
// --syscalls, its system calls (counted with the kernel's syscall
// tracepoint, which costs each system call of those threads some CPU time:
// take the CPU figures from a run without it; "-" where perf events cannot
// be opened).
//
// With --udp the PBX switches the tunnel's UDP channel on first, so that
// media crosses it instead of the TCP tunnel.
//
//   MediaBench [--udp] [--phasing=even|cycle] [--cores=B,P] [--syscalls]
//              [--call=ms] [--pause=ms] [seconds per run (default 5)] [N ...]
//   default N: 10 100 500
//
// --cores=B,P runs the bridge's threads on core B and the phones and the PBX
// on core P, so that the relay has a core of its own, as at a site; on one
// shared core the phones fall behind their schedule from a few hundred
// streams on (the "sent late" figures show it) and their packets clump again.
// One core for all: `taskset -c 7 MediaBench`. A loaded machine: busy loops
// on the other cores while it runs, e.g.
//   for c in 0 1 2 3 4 5 6; do taskset -c $c sh -c 'while :; do :; done' & done
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/MediaPlan.h"
#include "bridge/MediaBatch.h"
#include "bridge/MediaSessions.h"
#include "runtime/Log.h"
#include "support/BridgeHarness.h"
#include "support/PbxPeer.h"

namespace
{
using namespace zuvt;
using bench::CallPlan;
using bench::SteadyNs;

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

// Where the time goes: one thread's counters.
struct ThreadCounts
{
   SteadyNs cpuNs = 0;
   std::uint64_t wakeups = 0;     // voluntary context switches
   std::uint64_t preempted = 0;   // involuntary ones
   std::uint64_t syscalls = 0;

   ThreadCounts operator-(const ThreadCounts& o) const
   {
      return {cpuNs - o.cpuNs, wakeups - o.wakeups, preempted - o.preempted, syscalls - o.syscalls};
   }
   ThreadCounts& operator+=(const ThreadCounts& o)
   {
      cpuNs += o.cpuNs;
      wakeups += o.wakeups;
      preempted += o.preempted;
      syscalls += o.syscalls;
      return *this;
   }
};

std::vector<pid_t> processThreads()
{
   std::vector<pid_t> tids;
   if (DIR* dir = ::opendir("/proc/self/task"))
   {
      while (dirent* entry = ::readdir(dir))
         if (entry->d_name[0] != '.')
            tids.push_back(pid_t(std::atoi(entry->d_name)));
      ::closedir(dir);
   }
   std::sort(tids.begin(), tids.end());
   return tids;
}

// The kernel's tracepoint for system call entry; -1 when tracefs is absent.
long syscallTracepoint()
{
   for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                            "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"})
   {
      std::ifstream in(path);
      long id = -1;
      if (in >> id)
         return id;
   }
   return -1;
}

// One thread of this process, watched from /proc (CPU time from schedstat,
// context switches from status) and, where perf events open, a count of
// its system calls.
class ThreadProbe
{
 public:
   ThreadProbe(pid_t tid, std::string role, bool countSyscalls) : tid_(tid), role_(std::move(role))
   {
      static const long tracepoint = syscallTracepoint();
      if (!countSyscalls || tracepoint < 0)
         return;
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof attr;
      attr.config = std::uint64_t(tracepoint);
      perfFd_ = int(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
   }
   ~ThreadProbe()
   {
      if (perfFd_ >= 0)
         ::close(perfFd_);
   }
   ThreadProbe(ThreadProbe&& o) noexcept : tid_(o.tid_), role_(std::move(o.role_)), perfFd_(o.perfFd_)
   {
      o.perfFd_ = -1;
   }
   ThreadProbe(const ThreadProbe&) = delete;
   ThreadProbe& operator=(const ThreadProbe&) = delete;

   pid_t tid() const { return tid_; }
   const std::string& role() const { return role_; }
   bool countsSyscalls() const { return perfFd_ >= 0; }

   ThreadCounts read() const
   {
      ThreadCounts c;
      const std::string dir = "/proc/self/task/" + std::to_string(tid_);
      std::ifstream(dir + "/schedstat") >> c.cpuNs;
      std::ifstream status(dir + "/status");
      for (std::string line; std::getline(status, line);)
      {
         if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            c.wakeups = std::strtoull(line.c_str() + 24, nullptr, 10);
         else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            c.preempted = std::strtoull(line.c_str() + 27, nullptr, 10);
      }
      std::uint64_t count = 0;
      if (perfFd_ >= 0 && ::read(perfFd_, &count, sizeof count) == ssize_t(sizeof count))
         c.syscalls = count;
      return c;
   }

 private:
   pid_t tid_;
   std::string role_;
   int perfFd_ = -1;
};

// The bridge's threads: those that its start made (the RTP, RTCP and SIP
// threads, made in that order) and the main loop's.
std::vector<ThreadProbe> bridgeThreads(const std::vector<pid_t>& before, pid_t mainLoop, bool countSyscalls)
{
   std::vector<pid_t> made;
   for (pid_t tid : processThreads())
      if (tid != mainLoop && !std::binary_search(before.begin(), before.end(), tid))
         made.push_back(tid);
   static const char* const kMadeByStart[] = {"rtp", "rtcp", "sip"};
   std::vector<ThreadProbe> probes;
   probes.emplace_back(mainLoop, "main loop", countSyscalls);
   for (std::size_t k = 0; k < made.size(); ++k)
      probes.emplace_back(made[k], made.size() == 3 ? kMadeByStart[k] : "thread " + std::to_string(k + 1),
                          countSyscalls);
   return probes;
}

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
   std::vector<SteadyNs> late;             // each send after its due time
   std::vector<std::pair<std::string, ThreadCounts>> threads;   // the bridge's (role and id), over the run
   bool syscallsCounted = false;
};

SteadyNs percentile(std::vector<SteadyNs>& v, double p)
{
   if (v.empty())
      return 0;
   std::size_t k = std::min(v.size() - 1, std::size_t(p * double(v.size())));
   std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
   return v[k];
}

// How a run is measured: which core the bridge's threads run on, and which
// the phones' and the PBX's (-1: wherever the scheduler puts them), and
// whether the bridge's system calls are counted (the kernel's tracepoint
// then costs each of its system calls some CPU time, so the CPU figures of
// such a run are a little high).
struct RunSetup
{
   int bridgeCore = -1;
   int phoneCore = -1;
   bool countSyscalls = false;
};

void pinThread(pid_t tid, int core)
{
   if (core < 0)
      return;
   cpu_set_t set;
   CPU_ZERO(&set);
   CPU_SET(core, &set);
   if (::sched_setaffinity(tid, sizeof set, &set) != 0)
      std::fprintf(stderr, "cannot pin thread %d to core %d\n", int(tid), core);
}

Result run(int streams, double seconds, std::uint16_t portBase, const CallPlan& plan, const RunSetup& setup)
{
   Result r;
   // The PBX's thread and the phones' receiver are made on this thread and
   // start where it runs.
   pinThread(0, setup.phoneCore);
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
   peer.answerKeepAlive(true);
   const std::vector<pid_t> threadsBefore = processThreads();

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
   pid_t mainLoop = 0;
   bridge.onLoop([&] { mainLoop = pid_t(::syscall(SYS_gettid)); });
   const std::vector<ThreadProbe> probes = bridgeThreads(threadsBefore, mainLoop, setup.countSyscalls);
   for (const ThreadProbe& probe : probes)
      pinThread(probe.tid(), setup.bridgeCore);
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
   const SteadyNs cycle = plan.cycleNs();
   const SteadyNs start = nowNs();
   const SteadyNs end = start + SteadyNs(seconds * 1e9);
   std::vector<Stream> state(static_cast<std::size_t>(streams));
   using Due = std::pair<SteadyNs, int>;
   std::priority_queue<Due, std::vector<Due>, std::greater<Due>> agenda;
   for (int i = 0; i < streams; ++i)
   {
      state[std::size_t(i)].due = start + plan.firstCallAt(i, streams);
      agenda.push({state[std::size_t(i)].due, i});
   }

   // The phones send on time to within a few microseconds where the machine
   // allows: the default timer slack (50 us) would bunch streams that are
   // 40 us apart.
   ::prctl(PR_SET_TIMERSLACK, 1UL);
   std::vector<SteadyNs> late;
   late.reserve(oneWay.capacity());
   std::vector<ThreadCounts> countsStart;
   for (const ThreadProbe& probe : probes)
      countsStart.push_back(probe.read());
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
      late.push_back(stamp.sent - due);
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
   for (std::size_t k = 0; k < probes.size(); ++k)
      r.threads.emplace_back(probes[k].role() + " " + std::to_string(probes[k].tid()),
                             probes[k].read() - countsStart[k]);
   r.syscallsCounted = !probes.empty() && probes.front().countsSyscalls();
   r.late = std::move(late);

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

namespace
{
void printWhereTheTimeGoes(int streams, Result& r, std::uint64_t relayed, const CallPlan& plan)
{
   const auto phases = bench::sendPhases(plan, streams);
   auto us = [](SteadyNs ns) { return double(ns) / 1e3; };
   std::printf("        phones: phasing %s, %zu send phases, longest gap %.0f us; sent late p50 %.0f us, "
               "p99 %.0f us\n",
               bench::phasingName(plan.phasing), phases.size(), us(bench::longestSendGap(phases)),
               us(percentile(r.late, 0.5)), us(percentile(r.late, 0.99)));
   if (relayed == 0)
      return;
   const double packets = double(relayed);
   std::printf("        %-16s %10s %12s %12s %12s\n", "per packet", "cpu us", "wake-ups", "preempted",
               "syscalls");
   ThreadCounts all;
   auto row = [&](const std::string& name, const ThreadCounts& c) {
      char syscalls[32] = "-";
      if (r.syscallsCounted)
         std::snprintf(syscalls, sizeof syscalls, "%.2f", double(c.syscalls) / packets);
      std::printf("        %-16s %10.2f %12.3f %12.3f %12s\n", name.c_str(), double(c.cpuNs) / 1e3 / packets,
                  double(c.wakeups) / packets, double(c.preempted) / packets, syscalls);
   };
   for (const auto& [name, counts] : r.threads)
   {
      row(name, counts);
      all += counts;
   }
   row("bridge", all);
}
}

int main(int argc, char** argv)
{
   zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, zuvt::log::kErr, "bench", "", nullptr);
   CallPlan plan;
   double seconds = 0;
   std::vector<int> counts;
   RunSetup setup;
   for (int i = 1; i < argc; ++i)
   {
      const std::string arg = argv[i];
      if (arg.rfind("--call=", 0) == 0)
         plan.callNs = SteadyNs(std::atof(arg.c_str() + 7) * 1e6);
      else if (arg == "--udp")
         plan.udp = true;
      else if (arg.rfind("--cores=", 0) == 0)
      {
         if (std::sscanf(arg.c_str() + 8, "%d,%d", &setup.bridgeCore, &setup.phoneCore) != 2)
         {
            std::fprintf(stderr, "cores: <bridge core>,<phones core>\n");
            return 2;
         }
      }
      else if (arg == "--syscalls")
         setup.countSyscalls = true;
      else if (arg.rfind("--phasing=", 0) == 0)
      {
         if (!bench::parsePhasing(arg.substr(10), plan.phasing))
         {
            std::fprintf(stderr, "phasing: even or cycle\n");
            return 2;
         }
      }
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

   if (setup.bridgeCore >= 0)
      std::printf("bridge threads on core %d, phones and PBX on core %d\n", setup.bridgeCore, setup.phoneCore);
   std::printf("media over the %s, streams phased %s\n", plan.udp ? "UDP channel" : "TCP tunnel",
               bench::phasingName(plan.phasing));
   std::printf("%7s %9s %8s %10s %9s %9s %9s %9s %8s %6s %9s %9s %9s\n", "streams", "pkts", "pkt/s",
               "cpu us/pkt", "out p50", "out p99", "rtt p50", "rtt p99", "loss", "calls", "1st p50",
               "1st p99", "1st max");
   for (int n : counts)
   {
      Result r = run(n, seconds, portBase, plan, setup);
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
      printWhereTheTimeGoes(n, r, relayed, plan);
      std::fflush(stdout);
   }
   return 0;
}
