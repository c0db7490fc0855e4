/*
 * Runs a scripted SIP user agent for tests on its own thread, using a sip::SipStack with UDP and
 * TCP transports on one loopback port. While running, the loop thread alone drives the stack. It
 * processes I/O and records each received SIP message under a mutex for seen, count and waitFor.
 * It answers requests according to the user part of the request URI, runs delayed actions, and
 * sends INVITEs queued by call. A 2xx to its INVITE triggers an ACK and, 100 ms later, a BYE.
 */
#include "support/SipTestApp.h"

#include "sip/Exception.h"
#include "sip/Helper.h"
#include "sip/TcpTransport.h"
#include "sip/UdpTransport.h"

namespace zuvt::test
{
// The UDP transport binds port 0 so the system picks the number, and TCP must then bind that same
// number. If TCP throws TransportException, the UDP transport is removed and a new port is tried;
// the exception is rethrown on the 20th failure. port holds the number in use on return.
sip::TcpTransport* addUdpAndTcpOnOnePort(sip::SipStack& stack, int& port)
{
   for (int attempt = 1;; ++attempt)
   {
      sip::Transport* udp = stack.addTransport(std::make_unique<sip::UdpTransport>(0, "127.0.0.1"));
      port = udp->port();
      try
      {
         return static_cast<sip::TcpTransport*>(
            stack.addTransport(std::make_unique<sip::TcpTransport>(port, "127.0.0.1")));
      }
      catch (const sip::TransportException&)
      {
         stack.removeTransport(udp);
         if (attempt == 20)
            throw;
      }
   }
}

SipTestApp::SipTestApp()
{
   addUdpAndTcpOnOnePort(stack_, port_);
   // The transports exist before the thread starts, so run never sees a stack without them.
   thread_ = std::thread([this] { run(); });
}

SipTestApp::~SipTestApp()
{
   // The loop checks stop_ after each process(20) pass and its handlers, so the join waits for
   // about one iteration.
   stop_ = true;
   thread_.join();
}

std::vector<SipTestApp::Seen> SipTestApp::seen() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return seen_;
}

std::size_t SipTestApp::count(const std::string& method, int code) const
{
   std::lock_guard<std::mutex> lock(mutex_);
   std::size_t n = 0;
   for (const auto& s : seen_)
      if (s.method == method && s.code == code)
         ++n;
   return n;
}

// Polls count every 10 ms; matches recorded before this call also count toward n.
bool SipTestApp::waitFor(const std::string& method, int code, std::size_t n, int timeoutMs) const
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (count(method, code) < n)
   {
      if (std::chrono::steady_clock::now() > end)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return true;
}

// Only queues the target. The INVITE is built and sent on the loop thread, so stack_ is used from
// one thread while the loop runs.
void SipTestApp::call(const std::string& target)
{
   std::lock_guard<std::mutex> lock(mutex_);
   calls_.push_back(target);
}

void SipTestApp::run()
{
   while (!stop_)
   {
      stack_.process(20);
      while (auto m = stack_.receiveAny())
         handle(std::move(m));
      auto now = std::chrono::steady_clock::now();
      // Due actions are removed before they run, and i is not advanced after an erase, so an
      // action that schedules another through later() cannot disturb the scan. later_ has no lock;
      // in this code later() is only called from handlers running on this thread.
      for (std::size_t i = 0; i < later_.size();)
         if (later_[i].first <= now)
         {
            auto action = std::move(later_[i].second);
            later_.erase(later_.begin() + static_cast<long>(i));
            action();
         }
         else
            ++i;
      std::vector<std::string> calls;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         calls.swap(calls_);
      }
      for (const auto& target : calls)
      {
         // outgoing_ keeps the last INVITE sent, so onResponse can reuse its From, Call-ID and
         // request URI for the ACK and BYE.
         outgoing_ = std::make_unique<sip::SipMessage>();
         outgoing_->setRequestLine("INVITE", *sip::Uri::parse(target));
         outgoing_->from() = *sip::NameAddr::parse("<sip:app@127.0.0.1:" + std::to_string(port_) + ">;tag=app1");
         outgoing_->to() = *sip::NameAddr::parse("<" + target + ">");
         outgoing_->callId() = "app-call-" + sip::Helper::randomHex(4);
         outgoing_->cseq() = {1, "INVITE"};
         outgoing_->maxForwards() = 70;
         outgoing_->contacts().push_back(*sip::NameAddr::parse("<sip:app@127.0.0.1:" + std::to_string(port_) + ">"));
         stack_.send(*outgoing_);
      }
   }
}

void SipTestApp::later(int ms, std::function<void()> action)
{
   later_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(action));
}

void SipTestApp::handle(std::unique_ptr<sip::Message> message)
{
   // Messages that are not SIP messages are dropped without being recorded.
   auto* sipMessage = dynamic_cast<sip::SipMessage*>(message.get());
   if (sipMessage == nullptr)
      return;
   Seen s;
   s.method = sipMessage->method();
   // Requests are recorded with code 0, so count(method, 0) counts received requests of that
   // method.
   s.code = sipMessage->isResponse() ? sipMessage->statusCode() : 0;
   s.tid = sipMessage->getTransactionId();
   if (sipMessage->isRequest() && !sipMessage->vias().empty())
   {
      // Only requests that carry a Via record received and rport, taken from the top Via; all
      // other messages keep the defaults.
      s.received = sipMessage->vias().front().param("received");
      s.rport = sipMessage->vias().front().param("rport");
   }
   {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(s);
   }
   if (sipMessage->isRequest())
      onRequest(*sipMessage);
   else
      onResponse(*sipMessage);
}

void SipTestApp::respond(const sip::SipMessage& request, int code)
{
   // A 100 gets no To tag. Higher codes get "app-" plus the first 8 characters of the Call-ID, so
   // Call-ID "abcdef1234" gives the tag "app-abcdef12".
   auto response = sip::Helper::makeResponse(request, code);
   // One To tag per dialog, so that 180 and 200 agree.
   if (code > 100)
      response->to().setParam("tag", "app-" + request.callId().substr(0, 8));
   // Only a 2xx to an INVITE carries a Contact, giving the caller this app's address for the
   // requests that follow in the dialog.
   if (request.method() == "INVITE" && code >= 200 && code < 300)
      response->contacts().push_back(*sip::NameAddr::parse("<sip:app@127.0.0.1:" + std::to_string(port_) + ">"));
   stack_.send(*response);
}

void SipTestApp::onRequest(const sip::SipMessage& request)
{
   const std::string& method = request.method();
   if (method == "INVITE")
   {
      // The request URI's user part chooses the behaviour. "abandon" hands the transaction back
      // without responding, "ring" sends 180 and waits for a CANCEL, and "slow" answers after 600
      // ms. Anything else gets 180 and 200 at once, and "repeat" adds a second 200 300 ms later.
      const std::string& user = request.requestUri().user();
      if (user == "abandon")
         stack_.abandonServerTransaction(request.getTransactionId());
      else if (user == "ring")
      {
         respond(request, 180);
         // The INVITE is kept under its transaction ID so a CANCEL can find it and trigger the
         // 487.
         ringing_[request.getTransactionId()] = std::make_unique<sip::SipMessage>(request);
      }
      else if (user == "slow")
      {
         // The lambda holds a shared_ptr copy because the request reference is valid only during
         // this call.
         auto copy = std::make_shared<sip::SipMessage>(request);
         later(600, [this, copy] {
            respond(*copy, 180);
            respond(*copy, 200);
         });
      }
      else
      {
         respond(request, 180);
         respond(request, 200);
         if (user == "repeat")
         {
            // The INVITE transaction ended with the 200: repeating it is the
            // application's, and it leaves without a transaction.
            auto copy = std::make_shared<sip::SipMessage>(request);
            later(300, [this, copy] { respond(*copy, 200); });
         }
      }
   }
   else if (method == "CANCEL")
   {
      respond(request, 200);
      // The lookup uses the CANCEL's own transaction ID, so the 487 is sent only when
      // getTransactionId gives a CANCEL the same ID as the INVITE it cancels.
      auto it = ringing_.find(request.getTransactionId());
      if (it != ringing_.end())
      {
         respond(*it->second, 487);
         ringing_.erase(it);
      }
   }
   else if (method != "ACK")
      respond(request, 200);
}

void SipTestApp::onResponse(const sip::SipMessage& response)
{
   // Only a 2xx to the INVITE, after call() has set outgoing_, starts the ACK and BYE; provisional
   // and error responses are only recorded.
   if (!outgoing_ || response.method() != "INVITE" || response.statusCode() < 200 ||
       response.statusCode() >= 300)
      return;
   // The ACK and BYE go to the response's first Contact, or to the INVITE's request URI when the
   // response has none.
   sip::Uri remote = response.contacts().empty() ? outgoing_->requestUri() : response.contacts()[0].uri();
   sip::SipMessage ack;
   ack.setRequestLine("ACK", remote);
   ack.vias().emplace_back();
   ack.from() = outgoing_->from();
   // To comes from the response, so it carries the callee's tag that identifies the dialog.
   ack.to() = response.to();
   ack.callId() = outgoing_->callId();
   ack.cseq() = {1, "ACK"};
   ack.maxForwards() = 70;
   stack_.send(ack);

   // The BYE copies the ACK's headers, then takes a fresh Via and CSeq 2. The lambda captures it
   // by value, so it outlives this call until it is sent 100 ms later.
   sip::SipMessage bye(ack);
   bye.setRequestLine("BYE", remote);
   bye.vias().front() = sip::Via();
   bye.cseq() = {2, "BYE"};
   later(100, [this, bye] { stack_.send(bye); });
}
}
