/*
 * Runs the external SIPp tool as a phone. A scenario file from the source tree is read and its
 * @KEY@ markers filled in, then written into a temporary directory. /usr/bin/sipp is run through a
 * shell with its message trace and screen written to files, and their contents come back in a
 * SippRun. sippReceived splits the -trace_msg log into the messages SIPp received, and
 * sippReceivedStarting picks one of them by its start line.
 */
#include "support/BridgeSipp.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Process.h"
#include "support/TempDir.h"

namespace zuvt::test
{
namespace
{
// A missing or unreadable file gives an empty string rather than an error; callers treat empty as
// absent.
std::string slurp(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}
}

std::string sippScenario(const std::string& name, const std::map<std::string, std::string>& values)
{
   std::string text = slurp(std::string(VIDARO_SOURCE_DIR) + "/tests/support/sipp/" + name);
   if (text.empty())
      throw std::runtime_error("no scenario " + name);
   for (const auto& [key, value] : values)
   {
      std::string marker = "@" + key + "@";
      // The search resumes just past the inserted value, so a value that contains its own marker
      // is not replaced again. For example, key PORT with value 5060 turns "@PORT@" into "5060"
      // and the next search starts after it. Keys are applied in map order, so a value that
      // contains another key's marker is filled in only if that key sorts later.
      for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
         text.replace(at, marker.size(), value);
   }
   return text;
}

SippRun runSipp(const std::string& scenarioText, std::uint16_t remotePort, std::uint16_t localPort,
                unsigned timeoutSeconds, const std::vector<std::string>& extraArgs)
{
   TempDir dir;
   std::string scenario = dir.write("scenario.xml", scenarioText);
   std::string trace = dir.file("trace.log");
   std::string screen = dir.file("screen.log");
   // Through a shell only to send SIPp's screen away; every argument stays
   // an argument.
   std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", "/usr/bin/sipp",
                                    "-sf", scenario,
                                    "-i", "127.0.0.1",
                                    "-p", std::to_string(localPort),
                                    "-m", "1",
                                    "-nostdin",
                                    "-timeout", std::to_string(timeoutSeconds) + "s",
                                    "-timeout_error",
                                    "-trace_msg", "-message_file", trace,
                                    "-trace_screen", "-screen_file", screen};
   argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
   // The remote address goes last, after any extra arguments.
   argv.push_back("127.0.0.1:" + std::to_string(remotePort));
   // SIPp ends with 254 when it cannot bind a socket: the ports were free
   // when picked, but a parallel test's connection may hold one for a moment.
   // Such a run sent nothing, so it is tried again.
   constexpr int kBindFailed = 254;
   SippRun run;
   for (int attempt = 0; attempt < 3; ++attempt)
   {
      if (attempt > 0)
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int error = 0;
      // If the spawn fails, the run keeps exitCode -1 and empty texts.
      auto process = platform::Process::spawn("/bin/sh", argv, dir.path().string(), error);
      if (!process)
         return run;
      // SIPp gets five seconds beyond its own time-out to exit before it is terminated.
      if (process.waitFor((timeoutSeconds + 5) * 1000) != platform::Process::Wait::Exited)
         process.terminate();
      unsigned code = 0;
      process.exitCode(code);
      run.exitCode = static_cast<int>(code);
      run.trace = slurp(trace);
      run.screen = slurp(screen);
      // A retry happens only after exit code 254 with an empty trace, following a 300 ms pause,
      // for at most three runs. The last run's result is returned either way.
      if (run.exitCode != kBindFailed || !run.trace.empty())
         break;
   }
   return run;
}

std::vector<std::string> sippReceived(const std::string& trace)
{
   std::vector<std::string> out;
   const std::string marker = "message received";
   // Each "message received" header is followed by a blank line, then the message up to the dashed
   // separator or the end of the trace. The next search starts one character past the marker.
   for (std::size_t at = trace.find(marker); at != std::string::npos; at = trace.find(marker, at + 1))
   {
      std::size_t start = trace.find("\n\n", at);
      if (start == std::string::npos)
         break;
      start += 2;
      std::size_t end = trace.find("\n-----------------------------------------------", start);
      out.push_back(trace.substr(start, end == std::string::npos ? std::string::npos : end - start));
   }
   return out;
}

// Returns an empty string when no received message matches. A startLine longer than the message is
// a mismatch, not an error.
std::string sippReceivedStarting(const std::string& trace, const std::string& startLine)
{
   for (const auto& message : sippReceived(trace))
      if (message.compare(0, startLine.size(), startLine) == 0)
         return message;
   return {};
}
}
