// Process entry: the child (-c) runs the main loop; the monitor comes later.
#include <csignal>
#include <exception>
#include <iostream>

#include "app/ZuvTunnel.h"
#include "runtime/Log.h"

namespace
{
int RunMonitor(zuvt::TunnelApp&)
{
   // The monitor and its service side are not built yet: behave as when the
   // service manager cannot be reached.
   SBC_LOG(zuvt::log::kCrit) << "Unable to start monitoring service";
   return 2;
}
}

int main(int argc, char** argv)
{
   // A write to a peer that reset the connection must fail, not end us.
   std::signal(SIGPIPE, SIG_IGN);
   try
   {
      zuvt::TunnelApp app;
      if (!app.Initialize(zuvt::ConfigMgr::kMonitor, argc - 1, argv + 1))
      {
         std::cout << "Initialize failed" << std::endl;
         return 1;
      }
      if (app.config.mode != zuvt::ConfigMgr::kMonitor)
         return zuvt::RunChild(app);
      return RunMonitor(app);
   }
   catch (const std::exception& e)
   {
      std::cout << "FATAL " << e.what() << std::endl;
      return 10;
   }
}
