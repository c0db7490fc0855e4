#pragma once
// Runs the real program as a process tree in a scratch directory: a copy of
// the executable (so the application directory, and with it the batch files
// and the log files, are the scratch directory's), a configuration, the
// batch files, a service manager's notification socket, and named events of
// their own.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Socket.h"
#include "support/TempDir.h"

namespace zuvt::test
{
class HostRig
{
 public:
   HostRig();
   // Kills whatever the rig started that still runs.
   ~HostRig();
   HostRig(const HostRig&) = delete;
   HostRig& operator=(const HostRig&) = delete;

   std::string dir() const { return tmp_.path().string(); }
   std::string file(const std::string& name) const { return tmp_.file(name); }
   std::string configPath() const { return file("vidaro.conf"); }

   void writeConfig(const std::string& text) const;
   // Copies a script from tests/support/host into the directory under `as`.
   void installScript(const std::string& source, const std::string& as) const;

   // Starts the copied program with `args`; its output goes to "out.txt".
   // With `serviceManager` it finds a notification socket as under systemd.
   void start(const std::vector<std::string>& args, bool serviceManager = true);
   platform::Process& process() { return process_; }
   // Waits for the program to end; its exit code, or -1 on a time-out.
   int waitExit(std::chrono::milliseconds timeout);
   void signal(int signo) const;

   std::string output() const { return readFile(file("out.txt")); }
   std::string monitorLog() const { return readFile(file("Logs/vidaro.log.mon")); }
   std::string childLog() const { return readFile(file("Logs/vidaro.log")); }
   // Lines of `text` holding `part`.
   static int count(const std::string& text, const std::string& part);
   // Process ids from the monitor's "MON Started child process" lines.
   std::vector<pid_t> childPids() const;
   // The named events' objects of this rig that the system still keeps.
   std::vector<std::string> eventObjects() const;
   // Messages received so far on the notification socket.
   std::vector<std::string> notifications();

   // Polls `condition` every 50 ms until it holds or `timeout` passes.
   static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

   // A configuration with logging at NOTICE, and without any bridge (a child
   // exits with code 1 at once).
   static std::string configWithoutBridge();
   // One bridge whose tunnel points at a closed loopback port: the child
   // starts and keeps running, trying to connect.
   static std::string configWithBridge();

 private:
   TempDir tmp_;
   std::string eventScope_;
   platform::Fd notify_;
   std::vector<std::string> received_;
   platform::Process process_;
};

// True when the process exists and is not a zombie.
bool processAlive(pid_t pid);
}
