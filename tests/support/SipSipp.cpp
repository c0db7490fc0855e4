/*
 * Provides test helpers around SIPp. runSipp forks and execs it against a scenario, with its logs
 * in a fresh temporary directory. It polls the child until it finishes, or kills it after a grace
 * period, then reads the log files back into a SippRun. freeSipPort finds a loopback port number
 * that both UDP and TCP can bind at the moment of asking, and occurrences counts substrings in the
 * collected traces.
 */
#include "support/SipSipp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TempDir.h"

namespace zuvt::test
{
namespace
{
// Concatenates every file in dir whose name ends with suffix, in directory iteration order (which
// is unspecified), so a log named with any prefix is picked up. Returns an empty string when
// nothing matches.
std::string slurp(const std::filesystem::path& dir, const std::string& suffix)
{
   std::string all;
   for (const auto& entry : std::filesystem::directory_iterator(dir))
   {
      std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      {
         std::ifstream in(entry.path(), std::ios::binary);
         std::ostringstream s;
         s << in.rdbuf();
         all += s.str();
      }
   }
   return all;
}
}

SippRun runSipp(const std::string& scenario, const std::vector<std::string>& args, int timeoutSeconds)
{
   TempDir dir;
   std::string scenarioPath = std::string(VIDARO_SOURCE_DIR) + "/tests/support/sipp/" + scenario;
   // -m 1 stops after one call, and -nostdin keeps SIPp from reading the terminal. The trace and
   // error files go into the temporary directory so slurp can find them.
   std::vector<std::string> argv = {"sipp",           "-sf",        scenarioPath, "-i", "127.0.0.1",
                                    "-m",             "1",          "-nostdin",   "-trace_msg",
                                    "-message_file",  dir.file("messages.log"),   "-trace_err",
                                    "-error_file",    dir.file("errors.log"),     "-timeout",
                                    std::to_string(timeoutSeconds) + "s",         "-timeout_error"};
   argv.insert(argv.end(), args.begin(), args.end());
   std::string outPath = dir.file("output.log");

   SippRun run;
   pid_t pid = ::fork();
   if (pid == 0)
   {
      // In the child, stdin comes from /dev/null and stdout and stderr both go to output.log. The
      // working directory becomes the temp directory, so any file SIPp writes by a relative path
      // lands there too.
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::chdir(dir.path().c_str());
      std::vector<char*> cargv;
      for (auto& a : argv)
         cargv.push_back(a.data());
      // execv needs a null-terminated argv. If execv fails, the child exits with 127 through
      // _exit, which skips the destructors and atexit handlers copied from the parent.
      cargv.push_back(nullptr);
      ::execv("/usr/bin/sipp", cargv.data());
      ::_exit(127);
   }
   // SIPp's own -timeout should end the run first; the parent allows 5 more seconds before
   // SIGKILL.
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds + 5);
   int status = 0;
   for (;;)
   {
      // WNOHANG lets the loop check the deadline every 20 ms instead of blocking in waitpid.
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid)
         break;
      if (std::chrono::steady_clock::now() > end)
      {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, &status, 0);
         run.timedOut = true;
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   // exitCode stays −1 after a kill or when SIPp died from a signal; an exec failure shows up as
   // 127.
   if (!run.timedOut && WIFEXITED(status))
      run.exitCode = WEXITSTATUS(status);
   run.messages = slurp(dir.path(), "messages.log");
   run.output = slurp(dir.path(), "output.log") + slurp(dir.path(), "errors.log");
   return run;
}

int freeSipPort()
{
   // Each attempt binds UDP to port 0 on loopback so the kernel picks a port, then checks whether
   // TCP can bind the same one. Both sockets are closed before returning, so the port is only
   // known to be free at that moment. The function returns 0 after 20 failed attempts.
   for (int attempt = 0; attempt < 20; ++attempt)
   {
      int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(udp, reinterpret_cast<sockaddr*>(&sa), &len);
      int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
      bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(tcp);
      ::close(udp);
      if (ok)
         return ntohs(sa.sin_port);
   }
   return 0;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
   std::size_t n = 0;
   // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa". An empty
   // needle matches at every position, giving text.size() + 1.
   for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
   return n;
}
}
