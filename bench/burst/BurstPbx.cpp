// The tests' PBX peer as a program for bench/sip-burst and bench/sip-sustained:
// it listens for one bridge's tunnel and answers whatever the bridge relays
// (INVITE: 180, then 200 with SDP; ACK: nothing; everything else: 200) until
// it gets SIGINT or SIGTERM or its time is up. At the end it prints how many
// requests of each method it saw, so a run can tell calls lost on the LAN
// side from calls lost behind the tunnel. With an answer delay it holds each
// INVITE's 180 and 200 that many milliseconds, as a PBX that rings a phone
// before it answers: the bridge's own 100 Trying is then due for every call.
// It answers each keep-alive, as a PBX does, so a quiet tunnel stays up.
//
// With --ring-until-cancel every call only rings (180) until the phone
// cancels it; the CANCEL gets its 200 and the INVITE its 487.
//
// It keeps counts only, never the messages, so it lasts a run of many
// minutes at thousands of calls a second.
//
//   vidaro_bench_pbx <port> [seconds] [answer delay ms] [--ring-until-cancel]
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sip/Helper.h"
#include "sip/SipMessage.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"

namespace
{
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// Calls that ring until cancelled: each INVITE's 487 is made when it rings,
// so that it carries the To tag of the 180, and sent when the CANCEL comes.
// Called on the peer's thread only.
class RingUntilCancel
{
 public:
   bool answer(const sip::SipMessage& request, std::vector<std::string>& answers)
   {
      const std::string& method = request.method();
      if (method == "INVITE")
      {
         auto known = calls_.find(request.callId());
         if (known != calls_.end())
         {
            // A repeated INVITE hears the same 180 again.
            answers.push_back(known->second->ringing);
            return true;
         }
         auto ringing = sip::Helper::makeResponse(request, 180);
         sip::NameAddr contact;
         contact.uri().user() = "pbx";
         contact.uri().host() = "127.0.0.2";
         contact.uri().port() = 5060;
         ringing->contacts().push_back(contact);
         auto refusal = sip::Helper::makeResponse(request, 487);
         refusal->to() = ringing->to();
         // A phone that never cancels must not make this grow without end.
         if (calls_.size() >= kMaxRinging)
         {
            calls_.erase(order_.front().callId);
            order_.pop_front();
            ++forgotten_;
         }
         order_.push_back({request.callId(), ringing->encode(), refusal->encode()});
         calls_[request.callId()] = std::prev(order_.end());
         answers.push_back(order_.back().ringing);
         return true;
      }
      if (method != "CANCEL")
         return false;
      auto call = calls_.find(request.callId());
      if (call == calls_.end())
      {
         ++unknownCancels_;
         answers.push_back(sip::Helper::makeResponse(request, 481)->encode());
         return true;
      }
      answers.push_back(sip::Helper::makeResponse(request, 200)->encode());
      answers.push_back(call->second->refusal);
      order_.erase(call->second);
      calls_.erase(call);
      return true;
   }

   void report() const
   {
      std::cout << "PBX: CANCELs of calls it did not know " << unknownCancels_ << std::endl;
      std::cout << "PBX: ringing calls forgotten at the limit " << forgotten_ << std::endl;
   }

 private:
   static constexpr std::size_t kMaxRinging = 200000;
   struct Ringing
   {
      std::string callId;
      std::string ringing;
      std::string refusal;
   };
   std::list<Ringing> order_;   // oldest first
   std::unordered_map<std::string, std::list<Ringing>::iterator> calls_;
   std::atomic<int> unknownCancels_{0};
   std::atomic<int> forgotten_{0};
};
}

int main(int argc, char** argv)
{
   using namespace std::chrono_literals;
   std::vector<std::string> args;
   bool ringUntilCancel = false;
   for (int i = 1; i < argc; ++i)
   {
      if (std::string(argv[i]) == "--ring-until-cancel")
         ringUntilCancel = true;
      else
         args.emplace_back(argv[i]);
   }
   if (args.empty())
   {
      std::cerr << "usage: " << argv[0] << " <port> [seconds] [answer delay ms] [--ring-until-cancel]\n";
      return 2;
   }
   const auto port = static_cast<std::uint16_t>(std::atoi(args[0].c_str()));
   const int seconds = args.size() > 1 ? std::atoi(args[1].c_str()) : 600;
   pbx::PbxSip::Options options;
   options.answerDelay = std::chrono::milliseconds(args.size() > 2 ? std::atoi(args[2].c_str()) : 0);
   options.countOnly = true;
   auto ringing = std::make_shared<RingUntilCancel>();
   if (ringUntilCancel)
      options.answer = [ringing](const sip::SipMessage& request, std::vector<std::string>& answers) {
         return ringing->answer(request, answers);
      };
   std::signal(SIGINT, onSignal);
   std::signal(SIGTERM, onSignal);

   pbx::PbxPeer peer("127.0.0.1", port);
   // A run with a quiet spell (SIPp between rates, a slow start) keeps its
   // tunnel only when the PBX answers the bridge's keep-alives.
   peer.answerKeepAlive(true);
   pbx::PbxSip sip(peer, options);
   std::cout << "PBX: listening for the tunnel on 127.0.0.1:" << peer.port() << std::endl;
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   bool connected = false;
   while (!stopRequested && std::chrono::steady_clock::now() < deadline)
   {
      if (!connected && peer.waitForConnections(1, 100ms))
      {
         connected = true;
         std::cout << "PBX: tunnel connected" << std::endl;
      }
      else if (connected)
      {
         // The peer records every payload too; nothing here reads them.
         peer.clearReceived();
         // Held answers go out within a few milliseconds of their time.
         sip.sendDueAnswers();
         std::this_thread::sleep_for(options.answerDelay.count() > 0 ? 2ms : 100ms);
      }
   }

   for (const auto& [method, count] : sip.counts())
      std::cout << "PBX: received " << method << " " << count << std::endl;
   if (ringUntilCancel)
      ringing->report();
   std::cout << "PBX: tunnel connections " << peer.acceptedCount() << std::endl;
   return connected ? 0 : 1;
}
