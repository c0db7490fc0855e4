/*
 * Runs a Bridge inside a test. The free-port helpers pick loopback ports that can be bound for
 * both UDP and TCP. UdpPhone wraps a bound datagram socket that a test uses to send SIP text and
 * wait for replies. BridgeHarness turns configuration text into a ConfigSection, builds the Bridge
 * over it with the fake host, and drives the bridge's select passes on a thread of its own. Work
 * handed over with onLoop runs on that thread between passes; before start and after stop it runs
 * on the caller's thread, so work handed over around shutdown still runs.
 */
#include "support/BridgeHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <stdexcept>

#include "platform/FdSet.h"

namespace zuvt::test
{
namespace
{
sockaddr_in loopback(std::uint16_t port)
{
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(port);
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return sa;
}
}

// Binds on every address with SO_REUSEADDR, so a port left in TIME_WAIT still counts as free. The
// socket is closed at once, so the answer can be stale by the time it is used. If socket() fails,
// the bind fails too and the result is false.
bool bindable(int type, std::uint16_t port)
{
   int fd = ::socket(AF_INET, type, 0);
   int one = 1;
   ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(port);
   bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
   ::close(fd);
   return ok;
}

std::uint16_t freeLoopbackPort()
{
   // Each attempt asks the kernel for an ephemeral UDP port on loopback by binding port 0 and
   // reading it back with getsockname. The port is accepted only if it can also be bound for UDP
   // and TCP on every address. At most 50 ports are tried.
   for (int attempt = 0; attempt < 50; ++attempt)
   {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa = loopback(0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      ::close(fd);
      std::uint16_t port = ntohs(sa.sin_port);
      // The bridge binds every address and may add TCP on the same port.
      if (port >= 1000 && port <= 65534 && bindable(SOCK_DGRAM, port) && bindable(SOCK_STREAM, port))
         return port;
   }
   throw std::runtime_error("no free port");
}

UdpPhone::UdpPhone(std::string address) : address_(std::move(address))
{
   fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in sa = loopback(0);
   ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
   ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
   socklen_t len = sizeof sa;
   ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
   port_ = ntohs(sa.sin_port);
}

UdpPhone::~UdpPhone()
{
   ::close(fd_);
}

bool UdpPhone::sendTo(std::uint16_t port, const std::string& text)
{
   sockaddr_in to = loopback(port);
   // The destination is always 127.0.0.1. The result is true only when the whole text went out as
   // one datagram.
   return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(text.size());
}

std::string UdpPhone::receive(std::chrono::milliseconds timeout)
{
   // A poll time-out or error gives an empty string, and so does an empty or failed recv, so an
   // empty datagram looks the same as none. The 64 KiB buffer holds any UDP payload.
   pollfd p{fd_, POLLIN, 0};
   if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return {};
   char buffer[65536];
   ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
   return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::unique_ptr<sip::SipMessage> receiveStarting(UdpPhone& phone, const std::string& start)
{
   // Datagrams that do not start with `start` are dropped, not kept for later. Each receive waits
   // at most 200 ms, so the five-second deadline is checked often. rfind(start, 0) is a prefix
   // test: "SIP/2.0 200" matches "SIP/2.0 200 OK…". The empty text of a time-out never matches a
   // non-empty start.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   while (std::chrono::steady_clock::now() < deadline)
   {
      std::string text = phone.receive(std::chrono::milliseconds(200));
      if (text.rfind(start, 0) == 0)
         return sip::SipMessage::make(text, true);
   }
   return nullptr;
}

std::string phoneInvite(const UdpPhone& phone, const std::string& callId, const std::string& body)
{
   const std::string at = phone.address() + ":" + std::to_string(phone.port());
   return "INVITE sip:200@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP " + at + ";branch=z9hG4bK-" + callId +
          "\r\nMax-Forwards: 70\r\nFrom: <sip:100@127.0.0.1>;tag=ph\r\nTo: <sip:200@127.0.0.2>\r\nCall-ID: " +
          callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:100@" + at +
          ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
}

BridgeHarness::BridgeHarness(const std::string& bridgeKeys, const std::string& generalKeys)
{
   // Builds the two-section text that ConfigSection parses. root must outlive bridge_, which gets
   // a reference to its [Bridge/b] section; the members are declared so that bridge_ is destroyed
   // first.
   std::istringstream in("[General]\n" + generalKeys + "\n[Bridge/b]\n" + bridgeKeys + "\n");
   root.Parse(in);
   host.root = &root;
   bridge_ = std::make_unique<Bridge>(*root.FindSection("[Bridge/b]"), host);
}

BridgeHarness::~BridgeHarness()
{
   stop();
}

bool BridgeHarness::start()
{
   // started_ is set under the lock before the thread exists, so from then on onLoop queues work
   // instead of running it inline. If the bridge fails to start, no thread runs and onLoop keeps
   // running tasks on the caller.
   if (!bridge_->start())
      return false;
   {
      std::lock_guard<std::mutex> lock(tasksMutex_);
      started_ = true;
   }
   thread_ = std::thread([this] { loop(); });
   return true;
}

void BridgeHarness::stop()
{
   // stopped_ makes a second call, such as the destructor after an explicit stop, do nothing.
   if (stopped_)
      return;
   stopped_ = true;
   stopLoop_ = true;
   if (thread_.joinable())
      thread_.join();
   // Work handed over as the loop ended (a bridge thread waits for it) runs
   // here, and any handed over from now on at once.
   std::vector<std::function<void()>> tasks;
   {
      std::lock_guard<std::mutex> lock(tasksMutex_);
      loopEnded_ = true;
      tasks.swap(tasks_);
   }
   for (auto& task : tasks)
      task();
   host.stopped = true;
   bridge_->stop();
}

void BridgeHarness::onLoop(const std::function<void()>& task)
{
   // The queued lambda refers to `task` and `done`, which stay valid because this call waits on
   // the future until set_value. `here` is decided under the same lock that start and stop use. A
   // task is therefore either queued before loopEnded_ is set, and then run by loop or by stop, or
   // run directly.
   std::promise<void> done;
   bool here = false;
   {
      std::lock_guard<std::mutex> lock(tasksMutex_);
      here = loopEnded_ || !started_;
      if (!here)
         tasks_.push_back([&] {
            task();
            done.set_value();
         });
   }
   if (here)
      task();
   else
      done.get_future().wait();
}

bool BridgeHarness::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
   // The condition is checked first, so one that already holds returns true even with a zero
   // time-out. Otherwise it is checked again every 10 ms until the deadline.
   auto deadline = std::chrono::steady_clock::now() + timeout;
   while (!condition())
   {
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return true;
}

// Each pass runs queued work first. Then the bridge drops pending items, fills a fresh FdSet,
// waits and processes what is ready. stopLoop_ is checked only between passes, so stop waits for
// at most one pass to finish.
void BridgeHarness::loop()
{
   while (!stopLoop_)
   {
      std::vector<std::function<void()>> tasks;
      {
         std::lock_guard<std::mutex> lock(tasksMutex_);
         tasks.swap(tasks_);
      }
      for (auto& task : tasks)
         task();

      platform::FdSet fds;
      fds.setTimeoutMs(1000);
      bridge_->dropPending();
      bridge_->build(fds);
      // Short passes so that handed-over work runs promptly.
      fds.lowerTimeout(20);
      fds.select();
      bridge_->process(fds);
   }
}
}
