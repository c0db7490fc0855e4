#include <gtest/gtest.h>

#include <chrono>

#include "platform/Process.h"
#include "sip/SipMessage.h"
#include "support/BridgeChild.h"
#include "support/BridgeHarness.h"
#include "support/BridgeSipp.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"


namespace zuvt
{
namespace
{
using namespace std::chrono_literals;

// A SIPp phone registers and calls through the real program, started as the
// child process, over the tunnel to the PBX peer, which answers and then
// hangs up; the PBX's "DROP" ends the program.
TEST(BridgeEndToEnd, PhoneCallsThroughTheProgramToThePbx)
{
   pbx::PbxPeer peer;
   peer.expectBridge(4242, "e2e", "secret");
   pbx::PbxSip::Options options;
   options.byeAfterAck = true;
   pbx::PbxSip pbxSip(peer, options);

   const std::uint16_t sipPort = test::freeLoopbackPort();
   test::ProgramChild child(
      "[Log]\nType = file\nLevel = INFO\nFile = ./vidaro.log\n"
      "[General]\nReconnectInterval = 1\nGiveupTimeout = 60\n"
      "[Bridge/e2e]\nID = 4242\nName = e2e\nPassword = secret\nTunnelAddr = 127.0.0.1\nTunnelPort = " +
         std::to_string(peer.port()) +
         "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " + std::to_string(sipPort) +
         "\nSecurityMode = 0\nPbxSipIP = 127.0.0.2\nPbxSipPort = 5060\nNumRtpPorts = 2\nFirstRtpPort = " +
         std::to_string(test::freeLoopbackPort()) + "\n");
   ASSERT_TRUE(child.started());

   ASSERT_TRUE(peer.waitForConnections(1, 10s)) << child.log();
   ASSERT_TRUE(child.waitForLog("Connection attempt was successful", 5s)) << child.log();
   // The program logs its success before the peer's thread has read the
   // first packet.
   ASSERT_TRUE(peer.waitForTag("YSMA", 5s)) << child.log();
   ASSERT_EQ(peer.firstPackets().size(), 1u);
   EXPECT_TRUE(peer.firstPackets()[0].ok) << peer.firstPackets()[0].why;

   test::SippRun run = test::runSipp(test::sippScenario("bridge_register_call.xml"), sipPort,
                                     test::freeLoopbackPort());
   EXPECT_EQ(run.exitCode, 0) << run.trace << child.log();

   // At the PBX: the Request-URI, From and To point at it, the bridge's
   // Record-Route leads, one hop is spent and no Via was added.
   auto reg = pbxSip.request("REGISTER");
   ASSERT_TRUE(reg);
   EXPECT_EQ(reg->requestUri().encode(), "sip:127.0.0.2:5060");
   EXPECT_EQ(reg->to().uri().encode(), "sip:100@127.0.0.2:5060");
   EXPECT_EQ(reg->maxForwards(), 69u);
   EXPECT_EQ(reg->vias().size(), 1u);
   ASSERT_FALSE(reg->recordRoutes().empty());
   const sip::Uri& rr = reg->recordRoutes()[0].uri();
   EXPECT_EQ(rr.user(), "VIDARO");
   EXPECT_EQ(rr.host(), "127.0.0.1");
   EXPECT_EQ(rr.port(), sipPort);
   EXPECT_EQ(rr.param("user"), "proxy");
   const std::string tnlid = rr.param("tnlid");
   EXPECT_EQ(tnlid.size(), 12u);
   EXPECT_EQ(tnlid.substr(0, 4), "sbc.");

   auto invite = pbxSip.request("INVITE");
   ASSERT_TRUE(invite);
   EXPECT_EQ(invite->requestUri().encode(), "sip:200@127.0.0.2:5060");
   EXPECT_EQ(invite->recordRoutes().at(0).uri().param("tnlid"), tnlid);
   EXPECT_TRUE(invite->hasSdpBody());

   // The ACK followed the route the answer set: the bridge's entry is used up.
   auto ack = pbxSip.request("ACK");
   ASSERT_TRUE(ack);
   EXPECT_FALSE(ack->exists(sip::Header::Route));
   EXPECT_EQ(ack->requestUri().encode(), "sip:pbx@127.0.0.2:5060");

   // The phone's answer to the PBX's BYE carries the bridge's Via on top.
   ASSERT_TRUE(pbxSip.waitForResponse(200, "BYE", 5s));
   auto byeOk = pbxSip.response(200, "BYE");
   ASSERT_EQ(byeOk->vias().size(), 2u);
   EXPECT_EQ(byeOk->vias()[0].sentHost(), "127.0.0.1");
   EXPECT_EQ(byeOk->vias()[0].sentPort(), sipPort);
   EXPECT_EQ(byeOk->vias()[1].sentHost(), "pbx.invalid");

   // At the phone: the answer keeps the bridge in the route; the BYE came
   // with the bridge's Via and Record-Route first and one hop spent.
   auto answer = sip::SipMessage::make(test::sippReceivedStarting(run.trace, "SIP/2.0 200"), true);
   ASSERT_TRUE(answer) << run.trace;
   ASSERT_FALSE(answer->recordRoutes().empty());
   EXPECT_EQ(answer->recordRoutes()[0].uri().param("tnlid"), tnlid);
   EXPECT_EQ(answer->vias().size(), 1u);
   auto bye = sip::SipMessage::make(test::sippReceivedStarting(run.trace, "BYE "), true);
   ASSERT_TRUE(bye) << run.trace;
   EXPECT_FALSE(bye->exists(sip::Header::Route));
   EXPECT_EQ(bye->maxForwards(), 69u);
   ASSERT_EQ(bye->vias().size(), 2u);
   EXPECT_EQ(bye->vias()[0].sentHost(), "127.0.0.1");
   EXPECT_EQ(bye->vias()[0].sentPort(), sipPort);
   EXPECT_EQ(bye->recordRoutes().at(0).uri().param("tnlid"), tnlid);

   // Every crossing is in the program's log.
   std::string text = child.log();
   for (const char* line : {"RX loc:\n", "TX tun:\n", "RX tun:\n", "TX loc:\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line;

   // The PBX asks for a restart: the program ends by itself.
   ASSERT_TRUE(peer.sendFrame("DROP"));
   EXPECT_EQ(child.waitFor(10s), platform::Process::Wait::Exited) << child.log();
   EXPECT_TRUE(child.waitForLog("Stopping: requested by PBX", 1s));
   EXPECT_TRUE(child.waitForLog("Closing SIP stack", 1s));
}
}
}

namespace zuvt
{
namespace
{
// Bridge sections start in byte-wise order of their names whatever their
// order in the file, and one that fails its checks is left out.
TEST(BridgeEndToEnd, BridgesStartInNameOrderAndABadOneIsLeftOut)
{
   pbx::PbxPeer peer;
   test::ProgramChild child(
      "[Log]\nType = file\nLevel = NOTICE\nFile = ./vidaro.log\n"
      "[Bridge/b]\nPassword = pw\nTunnelAddr = 127.0.0.1\nTunnelPort = " + std::to_string(peer.port()) +
         "\nLocalSipAddr = 127.0.0.1\nLocalSipPort = " + std::to_string(test::freeLoopbackPort()) +
         "\nSecurityMode = 0\n"
         "[Bridge/a]\nTunnelAddr = 127.0.0.1\nTunnelPort = 5090\nLocalSipAddr = 127.0.0.1\n");
   ASSERT_TRUE(child.started());

   ASSERT_TRUE(peer.waitForConnections(1, 10s)) << child.log();
   ASSERT_TRUE(child.waitForLog("Connection attempt was successful", 5s)) << child.log();
   std::string text = child.log();
   std::size_t failed = text.find("Failed to build bridge by config [Bridge/a]. Error: Invalid bridge's "
                                  "configuration!\n  ** Password is not set");
   std::size_t started = text.find("Bridge config: [Bridge/b]");
   ASSERT_NE(failed, std::string::npos) << text;
   ASSERT_NE(started, std::string::npos) << text;
   EXPECT_LT(failed, started);

   ASSERT_TRUE(peer.sendFrame("DROPtest over"));
   EXPECT_EQ(child.waitFor(10s), platform::Process::Wait::Exited) << child.log();
   EXPECT_TRUE(child.waitForLog("Stopping: test over", 1s));
}
}
}
