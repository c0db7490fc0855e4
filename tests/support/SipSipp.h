#pragma once
// Runs SIPp as a child process on 127.0.0.1 with a scenario from
// tests/support/sipp/, bounded in time, and collects its exit code and the
// messages it logged (-trace_msg).
#include <string>
#include <vector>

namespace zuvt::test
{
struct SippRun
{
   int exitCode = -1;        // SIPp's own: 0 when every call succeeded
   bool timedOut = false;
   std::string messages;     // its message trace
   std::string output;       // what it wrote to stdout/stderr
};

// `args` come after the scenario options (for example the remote host and
// port, "-s", "-t"). The run is killed after timeoutSeconds.
SippRun runSipp(const std::string& scenario, const std::vector<std::string>& args,
                int timeoutSeconds = 15);

// A UDP and TCP port on 127.0.0.1 that is free right now.
int freeSipPort();

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);
}
