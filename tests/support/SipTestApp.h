#pragma once
// A small SIP application on the layer for tests against SIPp: it runs its
// own SIP thread and answers by the user part of the Request-URI:
//   INVITE "ring"    -> 180, then waits for a CANCEL (200 to it, 487)
//   INVITE "slow"    -> 180 and 200 only after 600 ms
//   INVITE "abandon" -> no answer; the server transaction is abandoned
//   INVITE "repeat"  -> 180, 200, and the 200 once more 300 ms later
//   INVITE otherwise -> 180, 200
//   BYE, OPTIONS, REGISTER, MESSAGE -> 200
// As a client (`call`), it sends an INVITE, ACKs the 2xx and hangs up.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sip/SipMessage.h"
#include "sip/SipStack.h"

namespace sip
{
class TcpTransport;
}

namespace zuvt::test
{
// Adds a UDP and a TCP transport on one port number on 127.0.0.1 and
// returns the TCP one. The UDP port is the system's choice, and a parallel
// test's outgoing TCP connection may hold the same number: then another is
// tried.
sip::TcpTransport* addUdpAndTcpOnOnePort(sip::SipStack& stack, int& port);

class SipTestApp
{
 public:
   struct Seen
   {
      std::string method;   // the request's method or the response's CSeq method
      int code = 0;         // 0 for a request
      std::string tid;
      std::string received;   // top Via parameters of a request
      std::string rport;
   };

   SipTestApp();
   ~SipTestApp();
   SipTestApp(const SipTestApp&) = delete;
   SipTestApp& operator=(const SipTestApp&) = delete;

   int port() const { return port_; }
   std::vector<Seen> seen() const;
   std::size_t count(const std::string& method, int code = 0) const;
   // Waits until `count(method, code)` reaches n; false after timeoutMs.
   bool waitFor(const std::string& method, int code, std::size_t n, int timeoutMs) const;

   // Calls `target` (a SIP URI) from the SIP thread.
   void call(const std::string& target);

 private:
   void run();
   void handle(std::unique_ptr<sip::Message> message);
   void onRequest(const sip::SipMessage& request);
   void onResponse(const sip::SipMessage& response);
   void respond(const sip::SipMessage& request, int code);
   void later(int ms, std::function<void()> action);

   sip::SipStack stack_;
   int port_ = 0;
   std::atomic<bool> stop_{false};
   std::thread thread_;

   mutable std::mutex mutex_;   // guards seen_ and calls_
   std::vector<Seen> seen_;
   std::vector<std::string> calls_;

   // SIP thread only.
   std::map<std::string, std::unique_ptr<sip::SipMessage>> ringing_;
   std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> later_;
   std::unique_ptr<sip::SipMessage> outgoing_;
};
}
