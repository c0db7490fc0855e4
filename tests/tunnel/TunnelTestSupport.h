#pragma once
// Shared pieces of the tunnel tests: a log capture, a bridge stand-in and a
// driver that runs main-loop passes over a tunnel link.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FdSet.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "tunnel/ProtocolTables.h"
#include "tunnel/TunnelTcp.h"

namespace tuntest
{
class LogCapture : public zuvt::log::ExternalLogger
{
 public:
   explicit LogCapture(int level = zuvt::log::kStack)
   {
      // Each capture sees every repeated line's first occurrence in full.
      zuvt::log::RepeatedLine::reportAll();
      zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, level, "test", "", this);
      zuvt::log::Log::setLevel(-1, tunnelLogSubsystem);
   }
   ~LogCapture() override
   {
      zuvt::log::RepeatedLine::reportAll();
      zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, zuvt::log::kWarning, "test", "",
                                 nullptr);
   }

   bool operator()(int level, const zuvt::log::Category& category, std::string_view appName,
                   std::string_view file, int line, std::string_view message,
                   std::string_view withHeaders) override
   {
      // The remote-log queue is filled as in the program.
      tunnelLogSubsystem(level, category, appName, file, line, message, withHeaders);
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(message);
      return false;
   }

   int count(std::string_view part) const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
         return l.find(part) != std::string::npos;
      }));
   }
   bool contains(std::string_view part) const { return count(part) > 0; }
   // Index of the first line containing `part` at or after `from`; -1 when none.
   int find(std::string_view part, int from = 0) const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = static_cast<std::size_t>(from); i < lines_.size(); ++i)
         if (lines_[i].find(part) != std::string::npos)
            return static_cast<int>(i);
      return -1;
   }
   std::string dump() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string out;
      for (const auto& l : lines_)
         out += l + "\n";
      return out;
   }
   void clear()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
   }

 private:
   mutable std::mutex mutex_;
   std::vector<std::string> lines_;
};

class FakeBridge : public zuvt::ITunnelTcpNotify
{
 public:
   void OnConnected() override { ++connected; }
   void OnDisconnected() override { ++disconnected; }
   void OnDataReceived(std::string& message) override { messages.push_back(message); }
   void OnSecureReady() override { ++secureReady; }
   std::uint64_t connectionAttempts() const override { return attempts; }
   void printCalls() override { ++callPrints; }

   int connected = 0;
   int disconnected = 0;
   int secureReady = 0;
   int callPrints = 0;
   std::uint64_t attempts = 0;
   std::vector<std::string> messages;
};

inline zuvt::Endpoint loopback(std::uint16_t port = 0, const char* address = "127.0.0.1")
{
   return *zuvt::Endpoint::parse(address, port);
}

// One main-loop pass: build, wait (at most maxWaitMs), process.
inline void pass(zuvt::TunnelTcp& link, std::uint32_t maxWaitMs = 20)
{
   platform::FdSet fds;
   link.build(fds);
   fds.select(std::min(fds.timeoutMs(), maxWaitMs));
   link.processRxFifo(fds);
}

// Waits until at least `bytes` wait unread in the socket, so that a test
// can hand the link a pass whose wait came before they arrived.
inline bool waitForUnread(int fd, std::size_t bytes, int timeoutMs = 2000)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   for (;;)
   {
      int unread = 0;
      if (::ioctl(fd, FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) >= bytes)
         return true;
      if (std::chrono::steady_clock::now() > deadline)
         return false;
      ::usleep(1000);
   }
}

template <class Pred>
bool runUntil(zuvt::TunnelTcp& link, Pred done, int timeoutMs = 3000)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!done())
   {
      if (std::chrono::steady_clock::now() > deadline)
         return false;
      pass(link);
   }
   return true;
}

// A link to one address destination, as a bridge makes it.
struct Link
{
   explicit Link(std::uint16_t port, zuvt::GeneralSettings s = {}, const char* name = "Alpha",
                 int bridgeId = 42, const std::string& password = "secret")
      : settings(s)
   {
      host.mainInterfaceAddress = [this] { return mainAddress; };
      host.stop = [this](const std::string& reason) { stopReasons.push_back(reason); };
      host.stopFlag = &stopFlag;
      passwordHash = zuvt::stringHash(password);
      link = std::make_unique<zuvt::TunnelTcp>(&bridge, loopback(), loopback(port), bridgeId,
                                               passwordHash, name, settings, host);
      link->setDestination("");
   }

   // init and the bridge's first connect.
   bool start()
   {
      if (!link->init())
         return false;
      link->connect();
      return true;
   }

   zuvt::GeneralSettings settings;
   zuvt::TunnelHost host;
   std::atomic<bool> stopFlag{false};
   std::string mainAddress = "127.0.0.1";
   std::vector<std::string> stopReasons;
   std::uint32_t passwordHash = 0;
   FakeBridge bridge;
   std::unique_ptr<zuvt::TunnelTcp> link;
};

// A loopback port with nothing listening: connects to it are refused.
// The socket stays bound, never listening, until the test process ends:
// connects to the port are refused, yet no test running in parallel can
// take it for a listener and no outgoing connect gets it as its own port
// (which would turn a refused try into one that connects or hangs).
inline std::uint16_t refusedPort()
{
   int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
   socklen_t len = sizeof sa;
   ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
   return ntohs(sa.sin_port);
}
}
