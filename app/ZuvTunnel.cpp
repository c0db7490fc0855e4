/*
 * Runs the application object's life. Initialize reads the command line, loads the configuration
 * and opens the two named events, and in the child it also builds the bridges, each admitted
 * against the open-file budget. The child's loop repeats ProcessBridges, which builds one
 * descriptor set, waits on it and lets each bridge process it, then reports repeated log lines and
 * polls for signals, until the stop flag is set; Close then ends calls and stops the bridges. Stop
 * and requestReload only set atomic flags, which the loop reads on its next pass. Bridges reach
 * the application only through AppBridgeHost.
 */
#include "app/ZuvTunnel.h"

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "app/DescriptorBudget.h"
#include "bridge/Bridge.h"
#include "bridge/BridgeHost.h"
#include "platform/FdSet.h"
#include "platform/Interfaces.h"
#include "platform/NamedEvent.h"
#include "platform/OpenFiles.h"
#include "runtime/Clock.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"

namespace zuvt
{
TunnelApp* TunnelApp::instance = nullptr;

void BridgeDeleter::operator()(Bridge* bridge) const noexcept
{
   // Defined here, where Bridge is a complete type, so that BridgePtr can be used where only its
   // forward declaration is seen.
   std::default_delete<Bridge>()(bridge);
}

namespace
{
// The application as its bridges see it.
class AppBridgeHost final : public BridgeHost
{
 public:
   // Holds a reference, so it must not outlive the application; the application owns it.
   explicit AppBridgeHost(TunnelApp& app) : app_(app) {}

   const std::atomic<bool>& stopFlag() const override { return app_.stopFlag; }
   void stop(const char* reason) override { app_.Stop(reason); }
   void update(const std::string& url) override { app_.Update(url); }
   bool writeConfig(bool legacy, std::string_view text, const std::string& failover) override
   {
      return app_.config.Write(legacy, text, failover);
   }
   std::string mainInterfaceAddress() const override { return app_.mainInterfaceAddress(); }
   void setMainInterfaceAddress(const std::string& address) override { app_.setMainInterfaceAddress(address); }
   const ConfigSection* configRoot() const override { return &app_.config.root; }
   std::string connectTo(const std::string& host, unsigned port) override { return ConnectTo(host, port); }

 private:
   TunnelApp& app_;
};
}

TunnelApp::TunnelApp() { instance = this; }

TunnelApp::~TunnelApp()
{
   instance = nullptr;
   exitEvent.reset();
   reloadEvent.reset();
   // The bridges go here in the body, before the `bridgeHost` member they reach the application
   // through is destroyed.
   bridges.clear();
}

std::string TunnelApp::eventName(const char* base)
{
   std::string name = base;
   // An unset or empty variable leaves the name as it is; with "t1", "VIDARO Exit Event" becomes
   // "VIDARO Exit Event t1".
   if (const char* scope = std::getenv(kEventScopeVariable); scope && *scope)
   {
      name.push_back(' ');
      name.append(scope);
   }
   return name;
}

std::string TunnelApp::mainInterfaceAddress() const
{
   std::lock_guard<std::mutex> lock(addressMutex_);
   return mainInterfaceAddress_;
}

void TunnelApp::setMainInterfaceAddress(std::string address)
{
   std::lock_guard<std::mutex> lock(addressMutex_);
   mainInterfaceAddress_ = std::move(address);
}

bool TunnelApp::Initialize(int mode, int argc, char** args)
{
   hostName = platform::localHostName();
   config.hostName = hostName;
   SBC_LOG(log::kNotice) << "Local host name: " << hostName;

   std::vector<std::string> arguments;
   for (int i = 0; i < argc; ++i)
      arguments.emplace_back(args[i] ? args[i] : "");
   if (!config.ParseCommandLine(mode, arguments))
      return false;

   if (!HasNetworkInterface())
   {
      SBC_LOG(log::kErr) << "No network interface available";
      return false;
   }

   if (!config.Load())
      return false;

   int error = 0;
   // Manual reset: once set, the event stays set until StartChild or StopChild resets it.
   exitEvent = platform::NamedEvent::open(eventName(kExitEventName),
                                          platform::NamedEvent::Reset::Manual, error);
   if (!exitEvent)
   {
      SBC_LOG(log::kCrit) << "Failed to create exit event: error " << error;
      return false;
   }
   reloadEvent = platform::NamedEvent::open(eventName(kReloadEventName),
                                            platform::NamedEvent::Reset::Auto, error);
   // Not fatal: start-up goes on, and reloads then come only through the reload flag.
   if (!reloadEvent)
      SBC_LOG(log::kCrit) << "Failed to create reload event: error " << error;

   if (config.mode != ConfigMgr::kMonitor)
      return InitConsole();
   return true;
}

bool TunnelApp::InitConsole()
{
   const ConfigSection* bridgeSection = config.root.FindSection("Bridge");
   if (!bridgeSection)
   {
      SBC_LOG(log::kCrit) << "No bridge defined in config!";
      return false;
   }
   if (!bridgeHost)
      bridgeHost = std::make_unique<AppBridgeHost>(*this);
   // Every bridge holds its descriptors as long as the process runs, and
   // the soft limit a service starts with covers a few bridges only.
   const platform::OpenFileLimit limit = platform::raiseOpenFileLimit();
   SBC_LOG(log::kNotice) << "Open-file limit: " << limit.soft;
   DescriptorBudget descriptors(limit);
   std::vector<std::string> names;
   bridgeSection->ChildNames(names);
   for (const std::string& name : names)
   {
      const ConfigSection* section = bridgeSection->FindSection(name);
      if (!section)
         continue;
      try
      {
         // Built before admission, since only the bridge knows how many descriptors it needs; a
         // refused bridge is destroyed by its BridgePtr at the `continue`.
         BridgePtr bridge(new Bridge(*section, *bridgeHost));
         if (!descriptors.admit(bridge->descriptorsNeeded(), section->FullPath()))
            continue;
         if (bridge->start())
         {
            bridges.push_back(std::move(bridge));
         }
         else
         {
            // Nothing would serve what it opened before its start failed.
            bridge->stop();
         }
      }
      catch (const std::exception& e)
      {
         // One bridge that fails to build does not keep the others from starting.
         SBC_LOG(log::kCrit) << "Failed to build bridge by config " << section->FullPath()
                             << ". Error: " << e.what();
      }
   }
   return !bridges.empty();
}

void TunnelApp::RunConsole()
{
   SBC_LOG(log::kCrit) << "Running in console mode";
   if (!InitSystemInformation())
      SBC_LOG(log::kErr) << "Failed to initialize SystemInformation library";
   while (!stopFlag.load())
   {
      ProcessBridges();
      log::RepeatedLine::reportDue();
      CheckSignals();
   }
   Close();
   // Counts of repeated lines still open are written before the last line.
   log::RepeatedLine::reportAll();
   SBC_LOG(log::kCrit) << "** Main console thread exits.\r\n";
}

void TunnelApp::ProcessBridges()
{
   // Three descriptors of every bridge, however many bridges there are.
   platform::FdSet fdset(platform::FdSet::kUnbounded);
   // The one-second time-out bounds how long a pass waits, so stop and reload requests are seen
   // about once a second even when nothing arrives.
   fdset.setTimeoutMs(1000);
   try
   {
      for (auto& bridge : bridges)
      {
         bridge->dropPending();
         bridge->build(fdset);
      }

      // With no socket added, FdSet::select sleeps for the time-out.
      fdset.select();

      for (auto& bridge : bridges)
         bridge->process(fdset);
   }
   catch (const std::exception& e)
   {
      SBC_LOG(log::kCrit) << "* Exception caught: " << e.what();
   }
}

void TunnelApp::CheckSignals()
{
   // The monitor does not poll the events: the child does, and the monitor fires the reload event
   // in requestReload.
   if (config.mode != ConfigMgr::kMonitor)
   {
      if (exitEvent && exitEvent->poll())
         Stop("exit event has been fired");
      if (reloadEvent && reloadEvent->poll())
      {
         SBC_LOG(log::kWarning) << "Config reload event fired";
         reloadFlag.exchange(true);
      }
   }
   Reload();
}

bool TunnelApp::Reload()
{
   // Taken before loading, so that a request arriving during the load is
   // served by the next pass instead of being cleared with this one.
   if (!reloadFlag.exchange(false))
      return false;
   SBC_LOG(log::kCrit) << "Applying new log settings!";
   try
   {
      // Its result is not checked: a pass that loads nothing still counts as the reload applied
      // and returns true.
      config.Load();
   }
   catch (const std::exception& e)
   {
      SBC_LOG(log::kCrit) << "Failed to reload config: " << e.what();
   }
   return true;
}

void TunnelApp::requestReload()
{
   reloadFlag.exchange(true);
   // The monitor also fires the named event, so that its child reloads too.
   if (config.mode == ConfigMgr::kMonitor && reloadEvent)
      reloadEvent->set();
}

void TunnelApp::Stop(const char* reason)
{
   // The reason may be the PBX's own text.
   SBC_LOG(log::kCrit) << "Stopping: " << PrintableText(reason ? reason : "");
   // The loops end at their next check of the flag, not here.
   stopFlag.exchange(true);
}

std::size_t TunnelApp::EndCalls()
{
   std::size_t calls = 0;
   for (auto& bridge : bridges)
      calls += bridge->terminateAllCalls();
   if (calls == 0)
      return 0;
   SBC_LOG(log::kNotice) << "Give calls a few seconds to complete teardown";
   const clock::Nanos start = clock::steadyNow();
   // The grace period is 3 s of steady time, but a pass that starts just before it ends may still
   // wait up to its one-second time-out.
   while (clock::steadyNow() < start + kCallGraceSeconds * clock::kNanosPerSecond)
      ProcessBridges();
   return calls;
}

void TunnelApp::Close()
{
   EndCalls();
   SBC_LOG(log::kNotice) << "Stopping bridges...";
   // Every bridge's threads are told first, so that they end together
   // instead of each bridge's waits coming after the one before.
   for (auto& bridge : bridges)
      bridge->requestStop();
   for (auto& bridge : bridges)
      bridge->stop();
   // Destroys the stopped bridges.
   bridges.clear();
}

int RunChild(TunnelApp& app)
{
   // Always 0.
   app.RunConsole();
   return 0;
}
}
