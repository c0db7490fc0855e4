// Bridges-per-child benchmark: the program run as the child ("-c") with N
// bridges, each with its own LAN SIP port and one RTP socket pair on
// 127.0.0.1, all tunnels to one PBX peer that activates every tunnel's UDP
// channel and echoes its authentication. Each run lasts the given time from
// the moment the main loop runs.
//
// Reports, for each N: the bridges whose UDP channel came up, the tunnel
// connections the PBX accepted (more than N: tunnels reconnected), the
// fewest keep-alives any tunnel sent (one per 5 s of an idle tunnel), the
// "Can not add" lines (a socket left out of the main loop's wait), the UDP
// channels that fell silent, the bridges refused at start-up, and the
// child's CPU use. A child serves N bridges when every one kept its first
// connection and its UDP channel with none of those lines.
//
//   BridgesBench [seconds per run (default 60)] [N ...]   default N: 21 22 40 100 200
//
// VIDARO_CHILD_EXE, when set, names another build of the program to run
// (the figures before a change). Run it in the test namespace
// (scripts/netns-run) so that its ports are its own. The open-file limit is raised to its hard limit, which the child
// inherits.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/OpenFiles.h"
#include "support/BridgeChild.h"
#include "support/SipSipp.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zuvt::test::occurrences;

// User and system CPU seconds of a process so far; -1 when unknown.
double cpuSeconds(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   auto close = text.rfind(')');
   if (close == std::string::npos)
      return -1;
   std::istringstream fields(text.substr(close + 2));
   std::string field;
   unsigned long long utime = 0;
   unsigned long long stime = 0;
   // After the name: state is field 3, utime 14 and stime 15.
   for (int i = 3; i <= 15 && fields >> field; ++i)
   {
      if (i == 14)
         utime = std::stoull(field);
      if (i == 15)
         stime = std::stoull(field);
   }
   return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first few log lines that show a bridge losing its tunnel or UDP
// channel, on the standard error, so that a figure short of N says why.
void showFaults(const std::string& log)
{
   int shown = 0;
   std::istringstream lines(log);
   for (std::string line; shown < 5 && std::getline(lines, line);)
      for (const char* fault : {"silent", "wrong acknowledge", "Bridge failure on", "Got socket exception"})
         if (line.find(fault) != std::string::npos)
         {
            std::fprintf(stderr, "   %s\n", line.c_str());
            ++shown;
            break;
         }
}

void runOnce(int bridges, int seconds)
{
   zuvt::test::ServingPbx pbx;
   // The child prints its start-up lines on the standard output it inherits.
   std::fflush(stdout);
   const int out = ::dup(1);
   const int null = ::open("/dev/null", O_WRONLY);
   ::dup2(null, 1);
   zuvt::test::ProgramChild child(zuvt::test::manyBridgesConfig(bridges, pbx.peer.port()));
   ::dup2(out, 1);
   ::close(out);
   ::close(null);
   if (!child.started() || !child.waitForLog("Running in console mode", 300s))
   {
      std::printf("%8d the child did not start\n", bridges);
      return;
   }
   const double cpuBefore = cpuSeconds(child.pid());
   std::this_thread::sleep_for(std::chrono::seconds(seconds));
   const double cpu = cpuSeconds(child.pid()) - cpuBefore;
   const std::string log = child.log();
   std::printf("%8d %8zu %9d %9d %10zu %8zu %8zu %8.3f\n", bridges,
               occurrences(log, "UDP channel is established"), pbx.peer.acceptedCount(),
               pbx.fewestKeepAlives(bridges), occurrences(log, "Can not add"),
               occurrences(log, "UDP channel has been silent"), occurrences(log, "Not starting bridge"),
               cpuBefore < 0 ? -1.0 : cpu / seconds);
   std::fflush(stdout);
   showFaults(log);
}
}

int main(int argc, char** argv)
{
   // An older child does not raise its limit itself.
   platform::raiseOpenFileLimit();
   const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
   std::vector<int> counts;
   for (int i = 2; i < argc; ++i)
      counts.push_back(std::atoi(argv[i]));
   if (counts.empty())
      counts = {21, 22, 40, 100, 200};

   std::printf("%d s per run\n%8s %8s %9s %9s %10s %8s %8s %8s\n", seconds, "bridges", "UDP up", "accepted",
               "min LAPK", "Can not add", "silent", "refused", "CPU s/s");
   for (int n : counts)
      runOnce(n, seconds);
   return 0;
}
