// Media through the real program: SIPp phones call over the tunnel to the
// PBX peer, and RTP crosses in "RTP0" batches both ways; "FWLP" makes two
// phones of the bridge send their media to each other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "MediaUdpPeer.h"
#include "bridge/MediaBatch.h"
#include "platform/Process.h"
#include "sip/SipMessage.h"
#include "support/BridgeHarness.h"
#include "support/BridgeSipp.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"
#include "support/TempDir.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;

std::string slurp(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}


struct Entry
{
   MediaKey dest;
   std::string packet;
};

std::vector<Entry> entriesOf(std::string message)
{
   std::vector<Entry> out;
   RtpPacket packet(message);
   while (packet.cursor.advance())
      out.push_back({packet.cursor.dest, std::string(packet.entryPayload())});
   return out;
}

// vidaro started on a configuration of its own, connected to a PBX peer
// that answers calls; stopped by the peer's "DROP".
class MediaEndToEnd : public ::testing::Test
{
 protected:
   void SetUp() override
   {
      peer.expectBridge(4343, "media", "secret");
      log = dir.file("vidaro.log");
      const std::string config = dir.write(
         "vidaro.conf",
         "[Log]\nType = file\nLevel = DEBUG\nFile = ./vidaro.log\n"
         "[General]\nReconnectInterval = 1\nGiveupTimeout = 60\n"
         "[Bridge/media]\nID = 4343\nName = media\nPassword = secret\nTunnelAddr = 127.0.0.1\nTunnelPort = " +
            std::to_string(peer.port()) + "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " + std::to_string(sipPort) +
            "\nSecurityMode = 0\nPbxSipIP = 127.0.0.2\nPbxSipPort = 5060\nRtpAddr = 127.0.0.1\nNumRtpPorts = 2\n"
            "FirstRtpPort = " +
            std::to_string(test::testPortBase(0)) + "\n");
      std::string scope = "media-e2e-" + std::to_string(::getpid());
      ::setenv("VIDARO_EVENT_SCOPE", scope.c_str(), 1);
      int error = 0;
      // The program takes its log path from its own directory: run a copy.
      const std::string exe = dir.file("vidaro");
      std::filesystem::copy_file(VIDARO_EXE, exe);
      child = platform::Process::spawn(exe, {exe, "-c", config}, dir.path().string(), error);
      ::unsetenv("VIDARO_EVENT_SCOPE");
      ASSERT_TRUE(child) << "spawn failed: " << error;
      ASSERT_TRUE(peer.waitForConnections(1, 10s)) << slurp(log);
      ASSERT_TRUE(test::BridgeHarness::waitFor(
         [&] { return slurp(log).find("Connection attempt was successful") != std::string::npos; }, 5s))
         << slurp(log);
   }
   void TearDown() override
   {
      if (!child)
         return;
      peer.sendFrame("DROP");
      if (child.waitFor(10000) != platform::Process::Wait::Exited)
         child.terminate();
   }

   // A SIPp phone with its media on mediaPort, in the call for holdMs;
   // `streamFile` names raw PCMU audio that it streams once the call is up.
   std::future<test::SippRun> call(std::uint16_t mediaPort, int holdMs, bool echo,
                                   const std::string& streamFile = {})
   {
      std::ifstream in(std::string(VIDARO_SOURCE_DIR) + "/tests/bridge/data/media_call.xml");
      std::ostringstream text;
      text << in.rdbuf();
      std::string scenario = text.str();
      const std::string marker = "@HOLD_MS@";
      scenario.replace(scenario.find(marker), marker.size(), std::to_string(holdMs));
      if (!streamFile.empty())
      {
         const std::string hold = "<pause milliseconds=";
         scenario.insert(scenario.find(hold),
                         "<nop><action><exec rtp_stream=\"" + streamFile + ",1,0\"/></action></nop>\n  ");
      }
      std::vector<std::string> args = {"-mi", "127.0.0.1", "-mp", std::to_string(mediaPort)};
      if (echo)
         args.push_back("-rtp_echo");
      const std::uint16_t port = sipPort;
      return std::async(std::launch::async, [scenario, port, args] {
         return test::runSipp(scenario, port, test::freeLoopbackPort(), 20, args);
      });
   }

   // The SDP body the phone got in the 200 OK.
   static std::string answerSdp(const test::SippRun& run)
   {
      auto answer = sip::SipMessage::make(test::sippReceivedStarting(run.trace, "SIP/2.0 200"), true);
      if (!answer)
         return {};
      return answer->body();
   }

   test::TempDir dir;
   pbx::PbxPeer peer;
   pbx::PbxSip pbxSip{peer};
   const std::uint16_t sipPort = test::freeLoopbackPort();
   std::string log;
   platform::Process child;
};

TEST_F(MediaEndToEnd, RtpCrossesTheTunnelBothWaysByteForByte)
{
   const std::uint16_t phoneMedia = static_cast<std::uint16_t>(test::testPortBase(2));
   auto phone = call(phoneMedia, 3000, true);
   if (!pbxSip.waitForRequest("ACK", 10s))
   {
      test::SippRun run = phone.get();
      FAIL() << "no call: SIPp exit " << run.exitCode << "\n" << run.screen << run.trace << slurp(log);
   }

   // The PBX sends the phone a packet; the phone echoes it, and the echo
   // comes back addressed to the far side the PBX's SDP named.
   std::string rtp(172, '\0');
   rtp[0] = '\x80';
   for (std::size_t i = 12; i < rtp.size(); ++i)
      rtp[i] = static_cast<char>(i * 7);
   peer.clearReceived();
   ASSERT_TRUE(peer.sendRtp(test::rtpEntry(test::loopbackAddr(), phoneMedia, rtp)));
   ASSERT_TRUE(peer.waitForTag("RTP0", 5s)) << slurp(log);
   auto batches = peer.receivedWithTag("RTP0");
   ASSERT_FALSE(batches.empty());
   auto entries = entriesOf(batches[0]);
   ASSERT_EQ(entries.size(), 1u);
   EXPECT_EQ(entries[0].dest, mediaKey(pbx::kMediaAddr, htons(pbx::kMediaPort)));
   EXPECT_EQ(entries[0].packet, rtp);

   test::SippRun run = phone.get();
   EXPECT_EQ(run.exitCode, 0) << run.trace << slurp(log);
   // The phone was told to send its media to the bridge's first pair.
   const std::string sdp = answerSdp(run);
   EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
   EXPECT_NE(sdp.find("m=audio " + std::to_string(test::testPortBase(0)) + " "), std::string::npos) << sdp;
}

TEST_F(MediaEndToEnd, APhonesOwnStreamReachesTheFarSideInOrder)
{
   // Five 20 ms PCMU packets of a pattern the phone streams by itself.
   std::string audio(800, '\0');
   for (std::size_t i = 0; i < audio.size(); ++i)
      audio[i] = static_cast<char>(i * 31 + 7);
   const std::string file = dir.write("tone.pcmu", audio);
   const std::uint16_t phoneMedia = static_cast<std::uint16_t>(test::testPortBase(2));
   peer.clearReceived();
   test::SippRun run = call(phoneMedia, 1000, false, file).get();
   ASSERT_EQ(run.exitCode, 0) << run.screen << run.trace << slurp(log);

   std::string payloads;
   for (const auto& batch : peer.receivedWithTag("RTP0"))
      for (const auto& entry : entriesOf(batch))
      {
         EXPECT_EQ(entry.dest, mediaKey(pbx::kMediaAddr, htons(pbx::kMediaPort)));
         ASSERT_GE(entry.packet.size(), 12u);
         payloads += entry.packet.substr(12);   // after the RTP header
      }
   EXPECT_EQ(payloads, audio) << slurp(log);
}

std::string forwardLoopback(std::uint16_t phonePort)
{
   // Phone endpoint A, then the far endpoint B the PBX's SDP will name.
   return "FWLP" + test::endpointBytes(test::loopbackAddr(), phonePort) +
          test::endpointBytes(pbx::kMediaAddr, pbx::kMediaPort);
}

TEST_F(MediaEndToEnd, ForwardLoopbackPointsTwoPhonesAtEachOther)
{
   const auto phoneA = static_cast<std::uint16_t>(test::testPortBase(2));
   const auto phoneB = static_cast<std::uint16_t>(phoneA + 2);

   // The far side of A's call stands for phone B, and then of B's for A.
   ASSERT_TRUE(peer.sendFrame(forwardLoopback(phoneB)));
   test::SippRun runA = call(phoneA, 200, false).get();
   ASSERT_EQ(runA.exitCode, 0) << runA.trace << slurp(log);
   ASSERT_TRUE(peer.sendFrame(forwardLoopback(phoneA)));
   test::SippRun runB = call(phoneB, 200, false).get();
   ASSERT_EQ(runB.exitCode, 0) << runB.trace << slurp(log);

   const std::string sdpA = answerSdp(runA), sdpB = answerSdp(runB);
   EXPECT_NE(sdpA.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdpA;
   EXPECT_NE(sdpA.find("m=audio " + std::to_string(phoneB) + " "), std::string::npos) << sdpA;
   EXPECT_NE(sdpB.find("m=audio " + std::to_string(phoneA) + " "), std::string::npos) << sdpB;
   const std::string text = slurp(log);
   EXPECT_NE(text.find("Forward loopback registered for key "), std::string::npos);
   EXPECT_NE(text.find("Port set by loop partner"), std::string::npos);
}
}
}
