// The PBX peer of the tests as a program of its own, for scripts/demo: it
// listens for one bridge's tunnel, answers the SIP the bridge relays
// (REGISTER, INVITE, BYE...), hangs up each answered call after its ACK, and
// once the phone has answered that BYE (or the time is up) asks the program
// to restart with "DROP", which ends it.
//
//   vidaro_demo_pbx <port> [seconds]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "sip/SipMessage.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"

int main(int argc, char** argv)
{
   using namespace std::chrono_literals;
   if (argc < 2)
   {
      std::cerr << "usage: " << argv[0] << " <port> [seconds]\n";
      return 2;
   }
   const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
   const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;

   pbx::PbxPeer peer("127.0.0.1", port);
   pbx::PbxSip::Options options;
   options.byeAfterAck = true;
   pbx::PbxSip sip(peer, options);
   std::cout << "PBX: listening for the tunnel on 127.0.0.1:" << peer.port() << std::endl;

   if (!peer.waitForConnections(1, std::chrono::seconds(seconds)))
   {
      std::cout << "PBX: no tunnel connected" << std::endl;
      return 1;
   }
   std::cout << "PBX: tunnel connected" << std::endl;

   std::size_t shown = 0;
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   bool hungUp = false;
   while (std::chrono::steady_clock::now() < deadline && !hungUp)
   {
      std::this_thread::sleep_for(50ms);
      auto received = sip.received();
      for (; shown < received.size(); ++shown)
      {
         const std::string& text = received[shown];
         std::cout << "PBX: <- tunnel: " << text.substr(0, text.find("\r\n")) << std::endl;
      }
      hungUp = sip.response(200, "BYE") != nullptr;
   }
   std::cout << (hungUp ? "PBX: call done, asking the bridge's program to restart"
                        : "PBX: time is up, asking the bridge's program to restart")
             << std::endl;
   peer.sendFrame("DROPdemo finished");
   peer.waitSent(2s);
   peer.waitForClose(5s);
   return hungUp ? 0 : 1;
}
