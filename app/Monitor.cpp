#include "app/Monitor.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/ZuvTunnel.h"
#include "platform/NamedEvent.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"

namespace zuvt
{
namespace
{
constexpr const char* kShell = "/bin/sh";
// Tested in this order; the first one found refuses the URL.
constexpr std::string_view kForbiddenUrlChars = "&|;$><`\\!'()\" \t";
}

platform::Process StartBatch(const std::string& directory, const char* batch, const char* argument,
                             int& error)
{
   std::string script = directory;
   if (!script.empty() && script.back() != '/')
      script.push_back('/');
   script.append(batch);

   std::vector<std::string> argv{kShell, script};
   std::string shown = script;
   if (argument)
   {
      argv.emplace_back(argument);
      shown.append(" ").append(argument);
   }
   SBC_LOG(log::kWarning) << "MON Starting batch '" << kShell << " " << shown << "'";
   return platform::Process::spawn(kShell, argv, directory, error);
}

bool WaitProcessExit(platform::Process& process, unsigned milliseconds, const char* timeoutMessage)
{
   bool ended = process.waitFor(milliseconds) == platform::Process::Wait::Exited;
   if (!ended)
   {
      SBC_LOG(log::kErr) << timeoutMessage;
      process.terminate();
   }
   else
   {
      unsigned code = 0;
      process.exitCode(code);
      SBC_LOG(log::kNotice) << "Process exited with code " << code;
   }
   process = platform::Process();
   return ended;
}

bool IsValidUpdateUrl(std::string_view url)
{
   bool prefixOk = false;
   for (const char* host : {kMainDownloadHost, kGlobalDownloadHost})
   {
      std::string prefix = std::string("https://") + host + "/downloads/";
      if (url.substr(0, prefix.size()) == prefix)
         prefixOk = true;
   }
   if (!prefixOk)
      return false;
   for (char c : kForbiddenUrlChars)
      if (url.find(c) != std::string_view::npos)
         return false;
   // No URL holds raw control characters, and a line break would split the
   // one argument in a script that leaves it unquoted, as a blank would.
   for (char c : url)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
         return false;
   return true;
}

// ---- the monitor loop (members of the application object) ----

void TunnelApp::RunMonitor()
{
   try
   {
      while (!stopFlag.load())
      {
         CheckSignals();
         if (!childProcess)
         {
            Reprovision();
            // A stop asked while the script ran: a child started now would
            // only be stopped again, and the stop would take that much longer.
            if (stopFlag.load())
               break;
            if (StartChild())
               SBC_LOG(log::kNotice) << "MON Started child process " << childProcess.id();
         }
         if (childProcess)
            CheckChild();
         std::this_thread::sleep_for(std::chrono::seconds(kMonitorCheckSeconds));
      }
      StopChild(kChildStopSeconds);
      SBC_LOG(log::kCrit) << "MON  ** Main thread exits.\r\n";
   }
   catch (...)
   {
      StopChild(kChildStopSeconds);
      SBC_LOG(log::kCrit) << "MON Unknown fatal error!";
      throw;
   }
}

void TunnelApp::Reprovision()
{
   SBC_LOG(log::kNotice) << "MON Reprovisioning: " << 0;
   int error = 0;
   platform::Process batch = StartBatch(config.appDir, kRestartBatch, nullptr, error);
   if (!batch)
   {
      SBC_LOG(log::kErr) << "MON Can't launch reprovisioning script: error " << error;
      return;
   }
   WaitProcessExit(batch, kRestartBatchMs, "MON Timed out while reprovisioning");
}

void TunnelApp::CheckChild()
{
   unsigned code = 0;
   if (!childProcess.exitCode(code) || code == platform::Process::kStillActive)
      return;
   childProcess = platform::Process();
   SBC_LOG(log::kNotice) << "MON Child process has exited with code " << code;
}

bool TunnelApp::StartChild()
{
   // The configuration path travels as one argv entry, so a path with
   // blanks reaches the child whole.
   std::string commandLine = config.exePath + " -c " + config.configPath;
   SBC_LOG(log::kWarning) << "MON Starting '" << config.exePath << " " << commandLine << "'";
   // An exit request left from the previous child must not stop the new one.
   if (exitEvent)
      exitEvent->reset();
   int error = 0;
   childProcess = platform::Process::spawn(config.exePath, {config.exePath, "-c", config.configPath},
                                           std::string(), error);
   if (!childProcess)
   {
      SBC_LOG(log::kCrit) << "MON  Can't launch SBC process: error " << error;
      return false;
   }
   return true;
}

void TunnelApp::StopChild(unsigned seconds)
{
   if (!childProcess)
      return;
   SBC_LOG(log::kCrit) << "Stopping the child, timeout " << seconds;
   if (exitEvent)
   {
      exitEvent->set();
      SBC_LOG(log::kWarning) << "Set exit event";
   }
   else
   {
      SBC_LOG(log::kErr) << "Failed to set exit event: error " << EBADF;
   }
   WaitProcessExit(childProcess, seconds * 1000, "MON Had to terminate the child");
   if (exitEvent)
   {
      exitEvent->reset();
      SBC_LOG(log::kWarning) << "Reset exit event";
   }
   else
   {
      SBC_LOG(log::kErr) << "Failed to reset exit event: error " << EBADF;
   }
   childProcess = platform::Process();
}

void TunnelApp::Update(std::string_view url)
{
   // The URL comes from the PBX: escaped, it cannot break or forge log lines.
   SBC_LOG(log::kWarning) << "Updating the SBC: " << PrintableText(url);
   if (!IsValidUpdateUrl(url))
   {
      SBC_LOG(log::kErr) << "Invalid url specified: " << PrintableText(url);
      return;
   }
   int error = 0;
   std::string argument(url);
   platform::Process batch = StartBatch(config.appDir, kUpdateBatch, argument.c_str(), error);
   if (!batch)
   {
      SBC_LOG(log::kErr) << "Can't launch updater batch: error " << error;
      return;
   }
   // Not waited for: the update runs on its own while the child relays.
   batch.close();
}
}
