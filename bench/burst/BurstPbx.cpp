// The tests' PBX peer as a program for bench/sip-burst: it listens for one
// bridge's tunnel and answers whatever the bridge relays (INVITE: 180, then
// 200 with SDP; ACK: nothing; everything else: 200) until it gets SIGINT or
// SIGTERM or its time is up. At the end it prints how many requests of each
// method it saw, so a run can tell calls lost on the LAN side from calls
// lost behind the tunnel. With an answer delay it holds each INVITE's 180
// and 200 that many milliseconds, as a PBX that rings a phone before it
// answers: the bridge's own 100 Trying is then due for every call. It answers
// each keep-alive, as a PBX does, so a quiet tunnel stays up.
//
//   vidaro_bench_pbx <port> [seconds] [answer delay ms]
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "support/PbxPeer.h"
#include "support/PbxSip.h"

namespace
{
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
}

int main(int argc, char** argv)
{
   using namespace std::chrono_literals;
   if (argc < 2)
   {
      std::cerr << "usage: " << argv[0] << " <port> [seconds]\n";
      return 2;
   }
   const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
   const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
   pbx::PbxSip::Options options;
   options.answerDelay = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 0);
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
         // Held answers go out within a few milliseconds of their time.
         sip.sendDueAnswers();
         std::this_thread::sleep_for(options.answerDelay.count() > 0 ? 2ms : 100ms);
      }
   }

   std::map<std::string, int> methods;
   for (const auto& text : sip.received())
      ++methods[text.substr(0, text.find(' '))];
   for (const auto& [method, count] : methods)
      std::cout << "PBX: received " << method << " " << count << std::endl;
   std::cout << "PBX: tunnel connections " << peer.acceptedCount() << std::endl;
   return connected ? 0 : 1;
}
