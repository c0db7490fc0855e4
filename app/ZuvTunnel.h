#pragma once
// The application object: one per process (the monitor or the child). It owns
// the configuration, the two named events shared by the monitor and the
// child, the stop and reload flags, the main network interface address and,
// in the child, the bridges that its main loop drives.
//
// Threads: the child's main thread runs Initialize, the main loop and Close.
// Stop and requestReload may be called from any thread (signal handling,
// bridges, tunnels): they only set the atomic flags. `mainInterfaceAddress_`
// is written by the bridges' configuration readers while earlier bridges'
// threads may read it, so `addressMutex_` guards it; no other lock is taken
// while it is held.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"
#include "runtime/ConfigMgr.h"

namespace platform
{
class FdSet;
class NamedEvent;
}

namespace zuvt
{
class Bridge;
class BridgeHost;

// Until the bridge's header is in, the list destroys bridges through a
// deleter defined next to the application's code.
struct BridgeDeleter
{
   void operator()(Bridge* bridge) const noexcept;
};
using BridgePtr = std::unique_ptr<Bridge, BridgeDeleter>;

class TunnelApp
{
 public:
   // The one application object, null before it is made and after it is
   // destroyed.
   static TunnelApp* instance;

   static constexpr const char* kExitEventName = "VIDARO Exit Event";
   static constexpr const char* kReloadEventName = "VIDARO Reload Event";
   // When this environment variable is set, its value is appended to both
   // event names (after a blank), so that several instances on one host,
   // tests among them, do not share events.
   static constexpr const char* kEventScopeVariable = "VIDARO_EVENT_SCOPE";

   TunnelApp();
   ~TunnelApp();
   TunnelApp(const TunnelApp&) = delete;
   TunnelApp& operator=(const TunnelApp&) = delete;

   // Command line, network interface check, configuration, named events and,
   // in the child, the bridges. False ends the process with exit code 1; a
   // configuration syntax error escapes as std::runtime_error.
   bool Initialize(int mode, int argc, char** args);
   // Builds and starts the bridges; true when at least one runs.
   bool InitConsole();
   // The child's main loop until the stop flag is set, then Close.
   void RunConsole();
   // One pass of the main loop.
   void ProcessBridges();
   // Polls the named events (child) and applies a pending reload.
   void CheckSignals();
   // Applies a pending reload (configuration and log settings only); true
   // when one was pending.
   bool Reload();
   void requestReload();
   void Stop(const char* reason);
   // Ends calls with their grace period, then stops and destroys the bridges.
   void Close();
   // Terminates every bridge's calls; when there were any, runs the main
   // loop for kCallGraceSeconds more so the last messages reach the PBX.
   // Returns the number of call sessions that were ended.
   std::size_t EndCalls();

   std::string mainInterfaceAddress() const;
   void setMainInterfaceAddress(std::string address);

   // The name of one of the two events as this process uses it.
   static std::string eventName(const char* base);

   static constexpr int kCallGraceSeconds = 3;

   // The monitor (the service process): keeps one child alive, running the
   // restart script before every start, until the stop flag is set; then
   // asks the child to end and kills it after kChildStopSeconds.
   void RunMonitor();
   void Reprovision();
   void CheckChild();
   bool StartChild();
   void StopChild(unsigned seconds);
   // Child: an update request from the PBX. A URL that passes the checks
   // starts the update script with it, not waited for.
   void Update(std::string_view url);

   static constexpr int kMonitorCheckSeconds = 3;
   static constexpr unsigned kChildStopSeconds = 5;
   static constexpr unsigned kRestartBatchMs = 10000;

   // The monitor's child; invalid while there is none.
   platform::Process childProcess;
   std::unique_ptr<platform::NamedEvent> exitEvent;
   std::unique_ptr<platform::NamedEvent> reloadEvent;
   std::string hostName;
   std::atomic<bool> stopFlag{false};
   std::atomic<bool> reloadFlag{false};
   ConfigMgr config;
   // What the bridges reach the application through; made with the first
   // bridge and kept as long as the application.
   std::unique_ptr<BridgeHost> bridgeHost;
   std::vector<BridgePtr> bridges;

 private:
   mutable std::mutex addressMutex_;
   std::string mainInterfaceAddress_;
};

// The child's part of the process entry: runs the main loop; returns the
// exit code.
int RunChild(TunnelApp& app);
}
