// The real program, started as the child, with a required secure tunnel:
// its client credentials come from its own directory, TLS comes up inside
// the tunnel, "AUTH" follows, and the PBX then moves statistics to the UDP
// channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/Process.h"
#include "support/BridgeHarness.h"
#include "support/PbxPeer.h"
#include "support/PbxTls.h"
#include "support/TempDir.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;

using test::readFile;


TEST(SecureProgram, RequiredTlsWithCredentialsFromTheApplicationDirectory)
{
   pbxtest::ignoreSigpipe();
   test::TempDir dir;
   pbx::PbxPeer peer;
   peer.expectBridge(5151, "sec", "secret");
   pbx::PbxPeer::SecureAnswer answer;
   answer.ssaMode = 1;
   peer.answerSecure(answer);
   peer.echoApdu(true);

   // A copy of the program with the development client credentials beside it.
   const std::string exe = dir.file("vidaro");
   std::filesystem::copy_file(VIDARO_EXE, exe);
   std::filesystem::copy_file(pbxtest::certPath("client.crt"), dir.file("client.crt"));
   std::filesystem::copy_file(pbxtest::certPath("client.key"), dir.file("client.key"));
   const std::string log = dir.file("vidaro.log");
   const std::string config = dir.write(
      "vidaro.conf",
      "[Log]\nType = file\nLevel = DEBUG\nFile = ./vidaro.log\n"
      "[General]\nReconnectInterval = 1\nGiveupTimeout = 60\n"
      "[Bridge/sec]\nID = 5151\nName = sec\nPassword = secret\nTunnelAddr = 127.0.0.1\nTunnelPort = " +
         std::to_string(peer.port()) + "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " +
         std::to_string(test::freeLoopbackPort()) +
         "\nSecurityMode = 9\nPbxSipIP = 127.0.0.2\nNumRtpPorts = 1\nFirstRtpPort = " +
         std::to_string(test::freeLoopbackPort()) + "\n");

   std::string scope = "secure-e2e-" + std::to_string(::getpid());
   ::setenv("VIDARO_EVENT_SCOPE", scope.c_str(), 1);
   int error = 0;
   auto child = platform::Process::spawn(exe, {exe, "-c", config}, dir.path().string(), error);
   ::unsetenv("VIDARO_EVENT_SCOPE");
   ASSERT_TRUE(child) << "spawn failed: " << error;

   ASSERT_TRUE(peer.waitForTag("AUTH", 10s)) << readFile(log);
   EXPECT_TRUE(peer.tlsEstablished());
   ASSERT_EQ(peer.firstPackets().size(), 1u);
   EXPECT_TRUE(peer.firstPackets()[0].ok) << peer.firstPackets()[0].why;
   EXPECT_EQ(peer.receivedWithTag("CSR0")[0], std::string("CSR0\x09", 5));

   // The PBX activates the UDP channel; its echo comes back over TCP, and a
   // "PING" over UDP is answered over UDP.
   ASSERT_TRUE(peer.sendAuth(1));
   ASSERT_TRUE(peer.sendFrame("APDUprogram-1"));
   ASSERT_TRUE(test::BridgeHarness::waitFor([&] { return peer.receivedWithTag("APDU").size() == 1; }, 5s)) << readFile(log);
   ASSERT_TRUE(peer.sendUdpToLink("PING"));
   ASSERT_TRUE(test::BridgeHarness::waitFor(
      [&] {
         for (const auto& d : peer.udpReceived())
            if (d.compare(0, 4, "PONG") == 0)
               return true;
         return false;
      },
      5s))
      << readFile(log);

   peer.sendFrame("DROP");
   EXPECT_EQ(child.waitFor(10000), platform::Process::Wait::Exited);
   const std::string text = readFile(log);
   EXPECT_NE(text.find("Secure tunnel is established"), std::string::npos);
   EXPECT_NE(text.find("UDP channel is established and will be used for media transmission!"),
             std::string::npos);
}
}
}
