#include "support/BridgeChild.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/NamedEvent.h"
#include "support/BridgeHarness.h"

namespace zuvt::test
{
std::string slurpFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}

ProgramChild::ProgramChild(const std::string& configText)
{
   const std::string exe = dir_.file("vidaro");
   std::filesystem::copy_file(VIDARO_EXE, exe);
   const std::string config = dir_.write("vidaro.conf", configText);

   static std::atomic<int> counter{0};
   eventScope_ = "child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
   ::setenv("VIDARO_EVENT_SCOPE", eventScope_.c_str(), 1);
   int error = 0;
   process_ = platform::Process::spawn(exe, {exe, "-c", config}, dir_.path().string(), error);
   ::unsetenv("VIDARO_EVENT_SCOPE");
}

ProgramChild::~ProgramChild()
{
   if (process_.valid() && process_.terminate())
   {
      // Killed, it could not remove its events.
      platform::NamedEvent::remove("VIDARO Exit Event " + eventScope_);
      platform::NamedEvent::remove("VIDARO Reload Event " + eventScope_);
   }
}

std::string ProgramChild::log() const
{
   return slurpFile(dir_.file("vidaro.log"));
}

bool ProgramChild::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
   return BridgeHarness::waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
}

platform::Process::Wait ProgramChild::waitFor(std::chrono::milliseconds timeout)
{
   return process_.waitFor(static_cast<unsigned>(timeout.count()));
}
}
