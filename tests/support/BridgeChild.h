#pragma once
// The program run as the child process ("-c") for a test: a copy of the
// executable (or of the one VIDARO_CHILD_EXE names) in a scratch directory
// of its own (the program takes relative log paths from its own directory,
// so a configuration with "File = ./vidaro.log" logs there), with named
// events no other test shares.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Process.h"
#include "support/PbxPeer.h"
#include "support/TempDir.h"

namespace zuvt::test
{
// A whole file's bytes; empty when it cannot be read.
std::string slurpFile(const std::string& path);

// A configuration of `count` bridges on 127.0.0.1, each with a LAN SIP port
// and one RTP socket pair of its own (free when the text is made), all
// tunnels to 127.0.0.1:tunnelPort, logging to ./vidaro.log from WARNING on.
// Its SIP and RTP ports are the free ones upward from `firstPort`: tests that
// may run at the same time start apart, or two of them could both find a
// port free and then clash on it.
std::string manyBridgesConfig(int count, std::uint16_t tunnelPort, std::uint16_t firstPort = 20000);

// One PBX for every bridge of a child: it activates the UDP channel of each
// tunnel that connects (and echoes its authentication), and answers and
// counts each connection's keep-alives.
class ServingPbx
{
 public:
   ServingPbx();
   ~ServingPbx();
   ServingPbx(const ServingPbx&) = delete;
   ServingPbx& operator=(const ServingPbx&) = delete;

   // Connections that sent at least one keep-alive.
   std::size_t keptAlive() const;
   // The fewest keep-alives any of the first `connections` sent.
   int fewestKeepAlives(int connections) const;

   pbx::PbxPeer peer;

 private:
   mutable std::mutex mutex_;
   std::map<int, int> keepAlives_;
};

// A TCP socket listening on 127.0.0.1 that never accepts: the kernel
// completes connections up to its backlog, which is all a tunnel needs to
// count as connected.
class IdleListener
{
 public:
   IdleListener();
   ~IdleListener();
   IdleListener(const IdleListener&) = delete;
   IdleListener& operator=(const IdleListener&) = delete;
   std::uint16_t port() const { return port_; }

 private:
   int fd_ = -1;
   std::uint16_t port_ = 0;
};

class ProgramChild
{
 public:
   // Writes `configText` as vidaro.conf and starts the program on it;
   // started() tells whether that worked. `ulimit`, when not empty, is what
   // the shell's ulimit is given before the program starts in its place
   // (for example "-S -n 256": a soft open-file limit of 256).
   explicit ProgramChild(const std::string& configText, const std::string& ulimit = "");
   ~ProgramChild();
   ProgramChild(const ProgramChild&) = delete;
   ProgramChild& operator=(const ProgramChild&) = delete;

   bool started() const { return process_.valid(); }
   // For signals sent to it.
   pid_t pid() const { return process_.id(); }
   // Its resident set in MB; -1 when it cannot be read.
   double residentMb() const;
   // What the program logged to ./vidaro.log so far.
   std::string log() const;
   bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
   // Waits for the program to end by itself.
   platform::Process::Wait waitFor(std::chrono::milliseconds timeout);
   const TempDir& dir() const { return dir_; }

 private:
   TempDir dir_;
   std::string eventScope_;
   platform::Process process_;
};

// A ProgramChild whose start-up lines, which the program prints on the
// standard output it inherits, are discarded: a benchmark's own table stays
// readable.
std::unique_ptr<ProgramChild> quietProgramChild(const std::string& configText);
}
