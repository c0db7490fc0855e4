// The PBX peer of the tests as a program of its own, for scripts/demo: it
// listens for one bridge's tunnel and answers the SIP the bridge relays
// (REGISTER, INVITE, BYE...). While a call is up it counts the phone's media
// that arrives in "RTP0" batches and sends media of its own to the phone's
// address from the INVITE's SDP; a phone that echoes what it receives sends
// those packets back, so they are counted as having crossed both ways. Once
// the phone has hung up (or the time is up) it prints the counts and asks
// the program to restart with "DROP", which ends it.
//
//   vidaro_demo_pbx <port> [seconds]
//
// Exit code 0 when a call was answered and hung up and media crossed the
// tunnel in both directions.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "bridge/MediaBatch.h"
#include "sip/SipMessage.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"

namespace
{
using namespace std::chrono_literals;

// Marks the PBX's own packets, so their echoes can be told from the phone's.
constexpr std::uint32_t kPbxSsrc = 0x50425821;
constexpr std::size_t kAlawFrame = 160;   // 20 ms at 8000 Hz
constexpr char kAlawSilence = '\xD5';

struct MediaAddress
{
   std::uint32_t addrNet = 0;
   std::uint16_t port = 0;
};

// The audio address of an SDP body: "c=IN IP4 <address>" and "m=audio <port>".
std::optional<MediaAddress> audioAddressOf(const std::string& sdp)
{
   const auto c = sdp.find("c=IN IP4 ");
   const auto m = sdp.find("m=audio ");
   if (c == std::string::npos || m == std::string::npos)
      return std::nullopt;
   const std::string host = sdp.substr(c + 9, sdp.find_first_of("\r\n", c) - (c + 9));
   MediaAddress address;
   if (inet_pton(AF_INET, host.c_str(), &address.addrNet) != 1)
      return std::nullopt;
   address.port = static_cast<std::uint16_t>(std::atoi(sdp.c_str() + m + 8));
   if (address.port == 0)
      return std::nullopt;
   return address;
}

std::string pbxRtpPacket(std::uint16_t sequence)
{
   std::string rtp(12, '\0');
   rtp[0] = '\x80';
   rtp[1] = 8;   // PCMA
   rtp[2] = static_cast<char>(sequence >> 8);
   rtp[3] = static_cast<char>(sequence);
   const std::uint32_t timestamp = htonl(static_cast<std::uint32_t>(sequence) * kAlawFrame);
   std::memcpy(&rtp[4], &timestamp, 4);
   const std::uint32_t ssrc = htonl(kPbxSsrc);
   std::memcpy(&rtp[8], &ssrc, 4);
   return rtp + std::string(kAlawFrame, kAlawSilence);
}

std::string entryTo(const MediaAddress& to, const std::string& packet)
{
   std::string entry;
   zuvt::RtpFrameHeader{static_cast<std::uint16_t>(packet.size() + zuvt::kRtpFrameHeaderSize), htons(to.port),
                        to.addrNet}
      .appendTo(entry);
   return entry + packet;
}

struct MediaCounts
{
   std::size_t batches = 0;
   std::size_t fromPhone = 0;   // the phone's own packets
   std::size_t echoed = 0;      // the PBX's packets, back from the phone
   std::size_t sent = 0;        // the PBX's packets sent to the phone

   void count(std::string batch)
   {
      ++batches;
      zuvt::RtpPacket packet(batch);
      while (packet.cursor.advance())
      {
         if (packet.cursor.compact)
            continue;
         std::string_view rtp = packet.entryPayload();
         std::uint32_t ssrc = 0;
         if (rtp.size() >= 12)
            std::memcpy(&ssrc, rtp.data() + 8, 4);
         if (ntohl(ssrc) == kPbxSsrc)
            ++echoed;
         else
            ++fromPhone;
      }
   }
   void show(const char* when) const
   {
      std::cout << "PBX: media " << when << ": " << fromPhone << " RTP packets from the phone (in " << batches
                << " batches); " << sent << " sent to the phone, " << echoed << " of them echoed back"
                << std::endl;
   }
};
}

int main(int argc, char** argv)
{
   if (argc < 2)
   {
      std::cerr << "usage: " << argv[0] << " <port> [seconds]\n";
      return 2;
   }
   const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
   const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;

   pbx::PbxPeer peer("127.0.0.1", port);
   pbx::PbxSip sip(peer);
   std::cout << "PBX: listening for the tunnel on 127.0.0.1:" << peer.port() << std::endl;

   if (!peer.waitForConnections(1, std::chrono::seconds(seconds)))
   {
      std::cout << "PBX: no tunnel connected" << std::endl;
      return 1;
   }
   std::cout << "PBX: tunnel connected" << std::endl;

   std::size_t shownSip = 0;
   std::size_t countedBatches = 0;
   MediaCounts media;
   std::optional<MediaAddress> phone;
   std::uint16_t sequence = 0;
   const auto start = std::chrono::steady_clock::now();
   const auto deadline = start + std::chrono::seconds(seconds);
   auto nextReport = start;
   bool hungUp = false;
   while (std::chrono::steady_clock::now() < deadline && !hungUp)
   {
      std::this_thread::sleep_for(20ms);
      auto received = sip.received();
      for (; shownSip < received.size(); ++shownSip)
      {
         const std::string& text = received[shownSip];
         std::cout << "PBX: <- tunnel: " << text.substr(0, text.find("\r\n")) << std::endl;
      }
      auto batches = peer.receivedWithTag(zuvt::kRtpBatchTag);
      for (; countedBatches < batches.size(); ++countedBatches)
         media.count(std::move(batches[countedBatches]));

      hungUp = sip.request("BYE") != nullptr;
      if (!phone && sip.request("ACK"))
      {
         if (auto invite = sip.request("INVITE"))
            phone = audioAddressOf(invite->body());
         if (phone)
         {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &phone->addrNet, text, sizeof text);
            std::cout << "PBX: call answered; sending 20 ms of A-law every 20 ms to the phone's media at "
                      << text << ":" << phone->port << std::endl;
            nextReport = std::chrono::steady_clock::now() + 2s;
         }
      }
      // One packet per 20 ms tick while the call is up.
      if (phone && !hungUp && peer.sendRtp(entryTo(*phone, pbxRtpPacket(sequence))))
      {
         ++sequence;
         ++media.sent;
      }
      if (phone && std::chrono::steady_clock::now() >= nextReport)
      {
         media.show("so far");
         nextReport = std::chrono::steady_clock::now() + 2s;
      }
   }
   // Echoes still on their way.
   std::this_thread::sleep_for(200ms);
   auto batches = peer.receivedWithTag(zuvt::kRtpBatchTag);
   for (; countedBatches < batches.size(); ++countedBatches)
      media.count(std::move(batches[countedBatches]));
   media.show("in all");

   const bool mediaBothWays = media.fromPhone > 0 && media.echoed > 0;
   std::cout << (hungUp ? "PBX: the phone hung up; asking the bridge's program to restart"
                        : "PBX: time is up; asking the bridge's program to restart")
             << std::endl;
   peer.sendFrame("DROPdemo finished");
   peer.waitSent(2s);
   peer.waitForClose(5s);
   return hungUp && mediaBothWays ? 0 : 1;
}
