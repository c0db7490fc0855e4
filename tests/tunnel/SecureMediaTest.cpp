// Media through the real program over the encrypted UDP channel: TLS inside
// the tunnel, the PBX allows the cipher and activates the UDP channel, a
// SIPp phone echoes RTP, and the PBX's own cipher seals what it sends and
// opens what comes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "bridge/MediaBatch.h"
#include "bridge/MediaUdpPeer.h"
#include "platform/Process.h"
#include "support/BridgeHarness.h"
#include "support/BridgeSipp.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"
#include "support/PbxTls.h"
#include "support/PeerCipher.h"
#include "support/TempDir.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;

using test::readFile;



TEST(SecureMedia, RtpCrossesTheEncryptedUdpChannelBothWays)
{
   pbxtest::ignoreSigpipe();
   test::TempDir dir;
   pbx::PbxPeer peer;
   pbx::PbxSip pbxSip{peer};
   peer.expectBridge(4545, "smedia", "secret");
   pbx::PbxPeer::SecureAnswer answer;
   answer.ssaMode = 1;
   peer.answerSecure(answer);
   peer.echoApdu(true);

   const std::uint16_t sipPort = test::freeLoopbackPort();
   const std::string exe = dir.file("vidaro");
   // The credentials are copied beside this copy of the program, because the program loads its
   // client certificate and key from its own directory.
   std::filesystem::copy_file(VIDARO_EXE, exe);
   std::filesystem::copy_file(pbxtest::certPath("client.crt"), dir.file("client.crt"));
   std::filesystem::copy_file(pbxtest::certPath("client.key"), dir.file("client.key"));
   const std::string log = dir.file("vidaro.log");
   // The bridge ID, name and password match those given to expectBridge, and SecurityMode = 1
   // matches the SSA0 answer mode set above.
   const std::string config = dir.write(
      "vidaro.conf",
      "[Log]\nType = file\nLevel = DEBUG\nFile = ./vidaro.log\n"
      "[General]\nReconnectInterval = 1\nGiveupTimeout = 60\n"
      "[Bridge/smedia]\nID = 4545\nName = smedia\nPassword = secret\nTunnelAddr = 127.0.0.1\nTunnelPort = " +
         std::to_string(peer.port()) + "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " + std::to_string(sipPort) +
         "\nSecurityMode = 1\nPbxSipIP = 127.0.0.2\nPbxSipPort = 5060\nRtpAddr = 127.0.0.1\nNumRtpPorts = 2\n"
         "FirstRtpPort = " +
         std::to_string(test::testPortBase(1)) + "\n");
   // The variable is set only around the spawn, so the child inherits it and this process does not
   // keep it.
   std::string scope = "secure-media-" + std::to_string(::getpid());
   ::setenv("VIDARO_EVENT_SCOPE", scope.c_str(), 1);
   int error = 0;
   platform::Process child = platform::Process::spawn(exe, {exe, "-c", config}, dir.path().string(), error);
   ::unsetenv("VIDARO_EVENT_SCOPE");
   ASSERT_TRUE(child) << "spawn failed: " << error;
   // The destructor runs on every exit from the test, failed ASSERTs included. It sends DROP,
   // waits up to 10 s for the child to exit, and terminates it if it has not.
   struct Drop
   {
      pbx::PbxPeer& peer;
      platform::Process& child;
      ~Drop()
      {
         peer.sendFrame("DROP");
         if (child.waitFor(10000) != platform::Process::Wait::Exited)
            child.terminate();
      }
   } drop{peer, child};

   ASSERT_TRUE(peer.waitForTag("AUTH", 10s)) << readFile(log);
   ASSERT_TRUE(peer.sendAuth(1));
   ASSERT_TRUE(peer.sendFrame("APDUmedia-1"));
   ASSERT_TRUE(test::BridgeHarness::waitFor([&] { return peer.receivedWithTag("APDU").size() == 1; }, 5s)) << readFile(log);
   // The keys are exported from the peer's TLS session, so this cipher seals and opens frames with
   // the same keys as the program's media cipher.
   auto keys = peer.exportKeys();
   ASSERT_TRUE(keys);
   pbxtest::PeerCipher cipher(*keys);

   // A phone that echoes its media.
   std::string scenario = readFile(std::string(VIDARO_SOURCE_DIR) + "/tests/bridge/data/media_call.xml");
   const std::string marker = "@HOLD_MS@";
   // Holding the call for 3000 ms keeps the phone's RTP echo running while the frames cross.
   scenario.replace(scenario.find(marker), marker.size(), "3000");
   const std::uint16_t phoneMedia = static_cast<std::uint16_t>(test::testPortBase(3));
   std::vector<std::string> args = {"-mi", "127.0.0.1", "-mp", std::to_string(phoneMedia), "-rtp_echo"};
   // SIPp runs on its own thread so this thread can drive the PBX side. Its arguments are captured
   // by value because the task may outlive this scope's stack frame.
   auto phone = std::async(std::launch::async, [scenario, sipPort, args] {
      return test::runSipp(scenario, sipPort, test::freeLoopbackPort(), 20, args);
   });
   if (!pbxSip.waitForRequest("ACK", 10s))
   {
      // get() blocks until SIPp ends, so its screen and trace are complete in the failure message.
      test::SippRun run = phone.get();
      FAIL() << "no call: SIPp exit " << run.exitCode << "\n" << run.screen << run.trace << readFile(log);
   }

   // PBX -> phone as "SRTP" over UDP; the phone's echo comes back the same way.
   std::string rtp(160, '\0');
   // 0x80 sets RTP version 2 in the first of the 12 header bytes. The payload pattern after them
   // lets the echo be compared byte for byte.
   rtp[0] = '\x80';
   for (std::size_t i = 12; i < rtp.size(); ++i)
      rtp[i] = static_cast<char>(i * 13);
   // The PBX seals with sequence number 1, and the RTP0 entry addresses the phone's media port.
   ASSERT_TRUE(peer.sendUdpToLink(cipher.seal("RTP0" + test::rtpEntry(test::loopbackAddr(), phoneMedia, rtp), 1)));
   std::string sealed;
   ASSERT_TRUE(test::BridgeHarness::waitFor(
      [&] {
         for (const auto& d : peer.udpReceived())
            if (d.compare(0, 4, "SRTP") == 0)
            {
               sealed = d;
               return true;
            }
         return false;
      },
      5s))
      << readFile(log);
   EXPECT_TRUE(peer.receivedWithTag("RTP0").empty());   // nothing fell back to TCP in the clear

   std::uint64_t seq = 0;
   auto opened = cipher.open(sealed, &seq);
   ASSERT_TRUE(opened) << "the PBX cannot open the program's SRTP";
   // This is the program's first sealed frame toward the PBX, so its sequence number starts at 1.
   EXPECT_EQ(seq, 1u);
   RtpPacket packet(*opened);
   ASSERT_TRUE(packet.cursor.advance());
   // The echo comes back addressed to the PBX's media endpoint. The port is converted with htons
   // because the key holds it in network order.
   EXPECT_EQ(packet.cursor.dest, mediaKey(pbx::kMediaAddr, htons(pbx::kMediaPort)));
   EXPECT_EQ(std::string(packet.entryPayload()), rtp);

   test::SippRun run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.trace << readFile(log);
}
}
}
