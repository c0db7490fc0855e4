/*
 * Runs the program under test in a scratch directory. The constructor gives the rig a unique event
 * scope, places the executable there and binds a datagram notification socket. start launches the
 * program through a shell that sets its environment and redirects its output, and the accessors
 * then read logs, notifications and shared-memory event objects. The destructor kills each child
 * named in the monitor log that is still alive, stops the main process and removes the scope's two
 * named events.
 */
#include "support/host/HostRig.h"

#include "platform/NamedEvent.h"
#include "support/BridgeHarness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zuvt::test
{
namespace
{
std::atomic<int> rigCounter{0};
}

// The state letter in /proc/<pid>/stat comes two characters after the last ')', because the
// command name in parentheses may itself hold spaces or parentheses. A missing file means there is
// no such process, and state Z means a zombie.
bool processAlive(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string line;
   if (!std::getline(in, line))
      return false;
   auto close = line.rfind(')');
   return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

HostRig::HostRig()
{
   // The pid and a per-process counter keep the events of parallel test processes, and of several
   // rigs within one process, apart.
   eventScope_ = "rig" + std::to_string(::getpid()) + "-" + std::to_string(rigCounter++);
   // A copy, not a link: the program finds its directory through
   // /proc/self/exe, which resolves links.
   std::error_code ec;
   // A hard link is tried first, and copying is the fallback when linking fails, for instance
   // across file systems.
   fs::create_hard_link(VIDARO_EXE, tmp_.path() / "vidaro", ec);
   if (ec)
      fs::copy_file(VIDARO_EXE, tmp_.path() / "vidaro", fs::copy_options::overwrite_existing);

   // Nonblocking, so that notifications can drain pending messages without waiting.
   notify_ = platform::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   std::string path = file("notify");
   // The path and its terminating null must both fit in sun_path, hence >= rather than >.
   if (path.size() >= sizeof addr.sun_path)
      throw std::runtime_error("notification socket path too long");
   std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
   if (::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind the notification socket");
}

HostRig::~HostRig()
{
   // Children are taken from the monitor log and killed before the main process is stopped.
   for (pid_t pid : childPids())
      if (processAlive(pid))
         ::kill(pid, SIGKILL);
   process_.terminate();
   // A test that kills the processes leaves their events behind.
   platform::NamedEvent::remove("VIDARO Exit Event " + eventScope_);
   platform::NamedEvent::remove("VIDARO Reload Event " + eventScope_);
}

void HostRig::writeConfig(const std::string& text) const { tmp_.write("vidaro.conf", text); }

void HostRig::installScript(const std::string& source, const std::string& as) const
{
   fs::copy_file(fs::path(VIDARO_SOURCE_DIR) / "tests/support/host" / source, tmp_.path() / as,
                 fs::copy_options::overwrite_existing);
}

void HostRig::start(const std::vector<std::string>& args, bool serviceManager)
{
   std::vector<std::string> argv{"sh", "-c"};
   // exec replaces sh with env, which either sets or removes NOTIFY_SOCKET, adds the event scope
   // and execs the program. $0 and $@ are the program path and the args pushed after the script,
   // and both output streams go to out.txt in the working directory.
   std::string script = serviceManager ? "exec env NOTIFY_SOCKET=" + file("notify")
                                       : std::string("exec env -u NOTIFY_SOCKET");
   script += " VIDARO_EVENT_SCOPE=" + eventScope_;
   script += " \"$0\" \"$@\" > out.txt 2>&1";
   argv.push_back(script);
   argv.push_back(file("vidaro"));
   argv.insert(argv.end(), args.begin(), args.end());
   int error = 0;
   process_ = platform::Process::spawn("/bin/sh", argv, dir(), error);
   if (!process_)
      throw std::runtime_error("cannot start the program: " + std::to_string(error));
}

int HostRig::waitExit(std::chrono::milliseconds timeout)
{
   // Any outcome but Exited, including a time-out, yields -1.
   if (process_.waitFor(static_cast<unsigned>(timeout.count())) != platform::Process::Wait::Exited)
      return -1;
   unsigned code = 0;
   process_.exitCode(code);
   return static_cast<int>(code);
}

void HostRig::signal(int signo) const
{
   if (process_.valid())
      ::kill(process_.id(), signo);
}

int HostRig::count(const std::string& text, const std::string& part)
{
   int n = 0;
   // Counts occurrences, not lines. Each search resumes after the previous match, so overlaps are
   // not counted: "aaaa" holds "aa" twice.
   for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
      ++n;
   return n;
}

std::vector<pid_t> HostRig::childPids() const
{
   std::vector<pid_t> pids;
   std::istringstream in(monitorLog());
   const std::string mark = "MON Started child process ";
   for (std::string line; std::getline(in, line);)
      if (auto pos = line.find(mark); pos != std::string::npos)
         pids.push_back(static_cast<pid_t>(std::stol(line.substr(pos + mark.size()))));
   return pids;
}

std::vector<std::string> HostRig::eventObjects() const
{
   std::vector<std::string> names;
   std::error_code ec;
   // Named events appear as files in /dev/shm, and a name containing "Event " plus the scope
   // belongs to this rig. If the directory is missing, ec absorbs the error and the list stays
   // empty.
   for (const auto& entry : fs::directory_iterator("/dev/shm", ec))
   {
      std::string name = entry.path().filename().string();
      if (name.find("Event " + eventScope_) != std::string::npos)
         names.push_back(name);
   }
   return names;
}

std::vector<std::string> HostRig::notifications()
{
   char buf[4096];
   for (;;)
   {
      // Reads until the nonblocking socket has nothing left. Each datagram is one message,
      // appended to received_ so that earlier ones are kept across calls.
      ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
      if (n <= 0)
         break;
      received_.emplace_back(buf, static_cast<std::size_t>(n));
   }
   return received_;
}

bool HostRig::eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
   auto deadline = std::chrono::steady_clock::now() + timeout;
   for (;;)
   {
      if (condition())
         return true;
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
}

std::string HostRig::configWithoutBridge()
{
   return "[Log]\n"
          "Type = file\n"
          "Level = NOTICE\n";
}
}

namespace zuvt::test
{
std::string HostRig::configWithBridge()
{
   // Three separate calls to freeLoopbackPort supply the tunnel, local SIP and first RTP ports.
   return configWithoutBridge() + "[General]\nReconnectInterval = 1\n"
          "[Bridge/host]\nPassword = pw\nTunnelAddr = 127.0.0.1\nTunnelPort = "
          + std::to_string(freeLoopbackPort()) + "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = "
          + std::to_string(freeLoopbackPort()) + "\nSecurityMode = 0\nNumRtpPorts = 1\nFirstRtpPort = "
          + std::to_string(freeLoopbackPort()) + "\n";
}
}
