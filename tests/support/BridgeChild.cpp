/*
 * Starts the program under test as a child process and provides what it talks to.
 * manyBridgesConfig writes a configuration of numbered bridges on ports found free by probing.
 * ServingPbx answers each tunnel through its PbxPeer and counts keep-alives per connection, and
 * IdleListener is a loopback port the kernel accepts on without any accept call. ProgramChild
 * copies the executable into its own temporary directory, spawns it there with a per-child event
 * scope in its environment, and reads its log and memory from outside. On destruction it
 * terminates the program and removes the named events left behind.
 */
#include "support/BridgeChild.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/NamedEvent.h"
#include "support/BridgeHarness.h"

namespace zuvt::test
{
std::string slurpFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}

std::string manyBridgesConfig(int count, std::uint16_t tunnelPort, std::uint16_t firstPort)
{
   std::string text = "[Log]\nType = file\nFile = ./vidaro.log\nLevel = WARNING\n"
                      "[General]\nGiveupTimeout = 0\n";
   // Even ports from here on, the odd one after each taken with it.
   std::uint32_t next = firstPort & ~1u;
   // Scans even ports upward for one where it and the width-1 ports after it all bind as UDP, then
   // moves next past the pair. take(1) still uses up the odd partner, and take(2) also checks it.
   // Throws once next+1 reaches 65535.
   auto take = [&](int width) -> std::uint16_t {
      for (; next + 1 < 65535; next += 2)
      {
         bool free = true;
         for (int i = 0; i < width && free; ++i)
            free = bindable(SOCK_DGRAM, static_cast<std::uint16_t>(next + i));
         if (free)
         {
            next += 2;
            return static_cast<std::uint16_t>(next - 2);
         }
      }
      throw std::runtime_error("no free port");
   };
   for (int i = 0; i < count; ++i)
   {
      const std::string sip = std::to_string(take(1));
      const std::string rtp = std::to_string(take(2));
      // For i = 7, 1000 + i gives "1007", and dropping the first digit gives "007", so the section
      // is Bridge/b007 with ID 8.
      const std::string name = "b" + std::to_string(1000 + i).substr(1);
      text += "[Bridge/" + name + "]\nID = " + std::to_string(i + 1) + "\nName = " + name +
              "\nPassword = pw\nTunnelAddr = 127.0.0.1\nTunnelPort = " + std::to_string(tunnelPort) +
              "\nSecurityMode = 0\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " + sip +
              "\nLocalSipTransport = 0\nRtpAddr = 127.0.0.1\nFirstRtpPort = " + rtp +
              "\nNumRtpPorts = 1\n";
   }
   return text;
}

ServingPbx::ServingPbx()
{
   peer.echoApdu(true);
   // A tunnel that hears nothing for 15 s counts as lost.
   peer.answerKeepAlive(true);
   // A payload starting with "YSMA" is answered with a frame naming the connection's number, and
   // each "LAPK" is counted under the mutex, which this handler and the test's queries share.
   peer.onPayload([this](pbx::PbxPeer& p, int connection, const std::string& payload) {
      if (payload.compare(0, 4, "YSMA") == 0)
         p.sendFrameOn(connection, "APDUlink-" + std::to_string(connection));
      else if (payload == "LAPK")
      {
         std::lock_guard<std::mutex> lock(mutex_);
         ++keepAlives_[connection];
      }
   });
}

// keepAlives_ and mutex_ are declared after peer, so they are destroyed before it. Clearing the
// handler here stops a late payload from touching them.
ServingPbx::~ServingPbx() { peer.onPayload(nullptr); }

std::size_t ServingPbx::keptAlive() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return keepAlives_.size();
}

// A connection missing from the map counts as 0, and a connections value of 0 or less returns 0.
// With counts {0:3, 2:5} and connections 3, the values are 3, 0 and 5, so the result is 0.
int ServingPbx::fewestKeepAlives(int connections) const
{
   std::lock_guard<std::mutex> lock(mutex_);
   int fewest = -1;
   for (int i = 0; i < connections; ++i)
   {
      auto found = keepAlives_.find(i);
      const int n = found == keepAlives_.end() ? 0 : found->second;
      fewest = fewest < 0 ? n : std::min(fewest, n);
   }
   return fewest < 0 ? 0 : fewest;
}

IdleListener::IdleListener()
{
   // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The backlog
   // of 4096 bounds how many connections the kernel completes while none is accepted.
   fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof sa;
   // Any failing step closes the socket and throws, so a constructed IdleListener holds a
   // listening socket.
   if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
       ::listen(fd_, 4096) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
   {
      if (fd_ >= 0)
         ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
   }
   port_ = ntohs(sa.sin_port);
}

IdleListener::~IdleListener() { ::close(fd_); }

ProgramChild::ProgramChild(const std::string& configText, const std::string& ulimit)
{
   const std::string exe = dir_.file("vidaro");
   // A benchmark may run another build of the program (the figures before a
   // change).
   const char* source = std::getenv("VIDARO_CHILD_EXE");
   std::filesystem::copy_file(source && *source ? source : VIDARO_EXE, exe);
   const std::string config = dir_.write("vidaro.conf", configText);

   // The pid plus a counter makes the scope unique both between test processes and between
   // children of one process.
   static std::atomic<int> counter{0};
   eventScope_ = "child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
   ::setenv("VIDARO_EVENT_SCOPE", eventScope_.c_str(), 1);
   int error = 0;
   if (ulimit.empty())
      process_ = platform::Process::spawn(exe, {exe, "-c", config}, dir_.path().string(), error);
   else
      process_ = platform::Process::spawn(
         "/bin/sh", {"sh", "-c", "ulimit " + ulimit + " && exec \"$0\" \"$@\"", exe, "-c", config},
         dir_.path().string(), error);
   ::unsetenv("VIDARO_EVENT_SCOPE");
}

ProgramChild::~ProgramChild()
{
   // The events are removed only when terminate reports success.
   if (process_.valid() && process_.terminate())
   {
      // Killed, it could not remove its events.
      platform::NamedEvent::remove("VIDARO Exit Event " + eventScope_);
      platform::NamedEvent::remove("VIDARO Reload Event " + eventScope_);
   }
}

double ProgramChild::residentMb() const
{
   std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
   std::string line;
   // VmRSS is in kB: for "VmRSS:   20480 kB", atof skips the spaces and stops at " kB", giving
   // 20480, and dividing by 1024 gives 20 MB.
   while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0)
         return std::atof(line.c_str() + 6) / 1024.0;
   return -1;
}

std::string ProgramChild::log() const
{
   return slurpFile(dir_.file("vidaro.log"));
}

bool ProgramChild::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
   // Rereads the whole log file on each check until the text appears or the timeout passes.
   return BridgeHarness::waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
}

platform::Process::Wait ProgramChild::waitFor(std::chrono::milliseconds timeout)
{
   return process_.waitFor(static_cast<unsigned>(timeout.count()));
}

std::unique_ptr<ProgramChild> quietProgramChild(const std::string& configText)
{
   // Flushing first writes out the test's own buffered output before descriptor 1 is pointed at
   // /dev/null.
   std::fflush(stdout);
   const int out = ::dup(1);
   const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
   ::dup2(null, 1);
   // dup2 does not carry close-on-exec onto descriptor 1, so the child inherits /dev/null as its
   // standard output for its whole run. O_CLOEXEC only keeps the extra descriptor out of the
   // child.
   auto child = std::make_unique<ProgramChild>(configText);
   ::dup2(out, 1);
   ::close(out);
   ::close(null);
   return child;
}
}
