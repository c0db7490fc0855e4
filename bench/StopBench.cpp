// Stop benchmark: the program run as the child ("-c") with N bridges, each
// with its own LAN SIP port and one RTP socket pair on 127.0.0.1 and its
// tunnel connected, no calls. Once every bridge runs, SIGTERM is sent and the
// time until the process has ended is measured; the monitor allows a child
// kChildStopSeconds before it kills it.
//
// Reports, for each N: the start-up time (process start until the main loop
// runs) and the time from SIGTERM to the end of the process.
//
//   StopBench [runs per N (default 3)] [N ...]   default N: 1 50 200
//
// Run it in the test namespace (scripts/netns-run) so that its ports are
// its own. Each bridge takes about a dozen descriptors: the open-file limit
// is raised to its hard limit, which the child inherits.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/ZuvTunnel.h"
#include "support/BridgeChild.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Run
{
   double startSeconds = -1;
   double stopSeconds = -1;   // -1: did not end by itself within a minute
};

Run runOnce(int bridges)
{
   zuvt::test::IdleListener pbx;
   Run r;
   const auto begin = Clock::now();
   // The child prints its start-up lines on the standard output it inherits.
   std::fflush(stdout);
   const int out = ::dup(1);
   const int null = ::open("/dev/null", O_WRONLY);
   ::dup2(null, 1);
   zuvt::test::ProgramChild child(zuvt::test::manyBridgesConfig(bridges, pbx.port()));
   ::dup2(out, 1);
   ::close(out);
   ::close(null);
   if (!child.started() || !child.waitForLog("Running in console mode", 120s))
   {
      std::fprintf(stderr, "the child did not start:\n%s\n", child.log().c_str());
      return r;
   }
   r.startSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
   // Let the tunnels connect and the threads settle into their waits.
   std::this_thread::sleep_for(1s);
   const auto sent = Clock::now();
   ::kill(child.pid(), SIGTERM);
   if (child.waitFor(60s) != platform::Process::Wait::Exited)
      return r;
   r.stopSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
   return r;
}
}

int main(int argc, char** argv)
{
   rlimit limit{};
   if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
   {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
   }
   const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
   std::vector<int> counts;
   for (int i = 2; i < argc; ++i)
      counts.push_back(std::atoi(argv[i]));
   if (counts.empty())
      counts = {1, 50, 200};

   std::printf("%8s %4s %10s %16s   (the monitor waits %u s)\n", "bridges", "run", "start s",
               "SIGTERM->exit s", zuvt::TunnelApp::kChildStopSeconds);
   for (int n : counts)
      for (int i = 0; i < runs; ++i)
      {
         Run r = runOnce(n);
         if (r.stopSeconds < 0)
            std::printf("%8d %4d %10.2f %16s\n", n, i + 1, r.startSeconds, "did not end");
         else
            std::printf("%8d %4d %10.2f %16.3f\n", n, i + 1, r.startSeconds, r.stopSeconds);
         std::fflush(stdout);
      }
   return 0;
}
