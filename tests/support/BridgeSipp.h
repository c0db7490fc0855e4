#pragma once
// SIPp as a phone in bridge tests: runs one scenario of tests/support/sipp/
// from 127.0.0.1 against a bridge's LAN port and returns its exit code and
// the messages it sent and received.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zuvt::test
{
struct SippRun
{
   int exitCode = -1;
   std::string trace;   // -trace_msg output
   std::string screen;  // what SIPp printed
};

// The scenario file's text with each "@NAME@" replaced.
std::string sippScenario(const std::string& name, const std::map<std::string, std::string>& values = {});

// `extraArgs` go on SIPp's command line before the remote address
// (for example "-rtp_echo", "-mp", "<port>").
SippRun runSipp(const std::string& scenarioText, std::uint16_t remotePort, std::uint16_t localPort,
                unsigned timeoutSeconds = 15, const std::vector<std::string>& extraArgs = {});

// The messages of a trace that SIPp received, each as its text.
std::vector<std::string> sippReceived(const std::string& trace);
// The first received message whose first line starts with `startLine`.
std::string sippReceivedStarting(const std::string& trace, const std::string& startLine);
}
