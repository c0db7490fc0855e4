#include "app/Monitor.h"

#include <string>
#include <vector>

#include "runtime/Log.h"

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
   return true;
}
}
