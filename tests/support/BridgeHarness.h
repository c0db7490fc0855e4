#pragma once
// A bridge in a test: its configuration from text, a fake application, and
// the main loop's passes (dropPending, build, wait, process) on a thread of
// their own, as the application runs them. Work that must run on the main
// thread is handed to that thread with onLoop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/Bridge.h"
#include "runtime/ConfigMgr.h"
#include "sip/SipMessage.h"
#include "support/BridgeFakeHost.h"

namespace zuvt::test
{
// Whether `port` can be bound on every address for `type` (SOCK_DGRAM or
// SOCK_STREAM) right now.
bool bindable(int type, std::uint16_t port);
// A port that was free on 127.0.0.1 for UDP and TCP a moment ago.
std::uint16_t freeLoopbackPort();

// A UDP socket on a loopback address (127.0.0.1 unless told) standing in
// for a phone.
class UdpPhone
{
 public:
   explicit UdpPhone(std::string address = "127.0.0.1");
   ~UdpPhone();
   const std::string& address() const { return address_; }
   std::uint16_t port() const { return port_; }
   bool sendTo(std::uint16_t port, const std::string& text);
   // The next datagram within the time-out; empty when none came.
   std::string receive(std::chrono::milliseconds timeout);

 private:
   std::string address_;
   int fd_ = -1;
   std::uint16_t port_ = 0;
};

// The next datagram the phone gets, within five seconds, whose text starts
// with `start`, parsed; null when none came.
std::unique_ptr<sip::SipMessage> receiveStarting(UdpPhone& phone, const std::string& start);
// The phone's INVITE to sip:200@127.0.0.2 with `body` as its SDP, from the
// phone's own address.
std::string phoneInvite(const UdpPhone& phone, const std::string& callId, const std::string& body);

class BridgeHarness
{
 public:
   // `bridgeKeys` is the body of [Bridge/b], `generalKeys` that of [General].
   BridgeHarness(const std::string& bridgeKeys, const std::string& generalKeys);
   ~BridgeHarness();
   BridgeHarness(const BridgeHarness&) = delete;
   BridgeHarness& operator=(const BridgeHarness&) = delete;

   // Starts the bridge and, when that works, the main loop.
   bool start();
   // Ends the main loop and stops the bridge (also done by the destructor).
   void stop();
   // Runs `task` on the main-loop thread and waits for it.
   void onLoop(const std::function<void()>& task);
   // Polls `condition` until it holds or the time-out passes.
   static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

   Bridge& bridge() { return *bridge_; }
   FakeBridgeHost host;
   ConfigSection root;

 private:
   void loop();

   std::unique_ptr<Bridge> bridge_;
   std::thread thread_;
   std::atomic<bool> stopLoop_{false};
   std::mutex tasksMutex_;
   std::vector<std::function<void()>> tasks_;
   // Under tasksMutex_: before the loop starts and once it has ended, work
   // handed over runs on the caller's thread.
   bool started_ = false;
   bool loopEnded_ = false;
   bool stopped_ = false;
};
}
