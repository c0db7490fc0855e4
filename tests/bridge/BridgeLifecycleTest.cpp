/*
 * Checks one Bridge at several depths: whether a config section is accepted, how tunnel frames are
 * dispatched by their four-byte tag, how connect, secure-ready and disconnect notices decide when
 * queued calls are ended and when the bridge gives up, and what start and stop open and close.
 * Unstarted builds a bridge from a parsed section against a host object that records stop reasons,
 * updates and config writes, so frames can be fed straight into OnDataReceived on the test's
 * thread. BridgeHarness starts a real bridge whose tunnel reaches a PbxPeer on loopback.
 * BridgeLogCapture collects log lines, so tests can assert on text, level and order. Tests that
 * change tunnelLogSubsystem's levels set them back to -1, because that state is shared by every
 * test, and timing rules are checked by advancing a clock object instead of waiting.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "bridge/Bridge.h"
#include "bridge/UdpMulticast.h"
#include "platform/OpenFiles.h"
#include "runtime/Clock.h"
#include "runtime/ConfigMgr.h"
#include "sip/DnsUtil.h"
#include "sip/SipMessage.h"
#include "support/BridgeChild.h"
#include "support/BridgeFakeHost.h"
#include "support/BridgeHarness.h"
#include "support/BridgeLogCapture.h"
#include "support/PbxPeer.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::BridgeLogCapture;

// A bridge that is built but not started: enough for the dispatcher.
struct Unstarted
{
   // The extra keys are appended after the fixed ones in the same section. TunnelAddr2 is the
   // address that a pushed configuration reports as its failover.
   explicit Unstarted(const std::string& extra = "")
   {
      std::istringstream in("[Bridge/b]\nPassword=pw\nTunnelAddr=127.0.0.1\nTunnelPort=5090\n"
                            "LocalSipAddr=127.0.0.1\nTunnelAddr2=backup.example\n" +
                            extra);
      root.Parse(in);
      // Built only: start() never runs, so any frame fed through receive() is handled on the
      // test's own thread.
      bridge = std::make_unique<Bridge>(*root.FindSection("[Bridge/b]"), host);
   }
   // Hands the whole frame, four-byte tag first, to the bridge's dispatcher.
   void receive(std::string message) { bridge->OnDataReceived(message); }

   ConfigSection root;
   test::FakeBridgeHost host;
   // Declared last, so it is destroyed before the section and the host it was built from.
   std::unique_ptr<Bridge> bridge;
};

// Keys for a bridge on loopback with a plain tunnel (SecurityMode=0). Callers point TunnelPort at
// a PbxPeer or at a free port where nothing listens, and any extra keys go last.
std::string bridgeKeys(std::uint16_t tunnelPort, std::uint16_t sipPort, const std::string& extra = "")
{
   return "Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(tunnelPort) +
          "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(sipPort) + "\nSecurityMode=0\n" + extra;
}

// Each row is a whole config text. The constructor either accepts [Bridge/b] or throws a
// runtime_error whose text is the fixed heading followed by the row's reason.
TEST(BridgeConstruction, BadSectionThrowsWithTheReason)
{
   const std::string base = "Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=5090\nLocalSipAddr=127.0.0.1\n";
   // 256 bytes is one over the 255-byte limit. The third row shows that 255 is still accepted, and
   // the fourth shows that [General] Hash lifts the limit.
   const std::string longName = "Name=" + std::string(256, 'n') + "\n";
   const struct
   {
      std::string config;
      const char* error;   // nullptr: the section is accepted
   } rows[] = {
      {"[Bridge/b]\nTunnelAddr=127.0.0.1\n", "Password is not set"},
      {"[Bridge/b]\n" + base + longName,
       "Name is too long: 256 bytes, at most 255 unless [General] Hash is set"},
      {"[Bridge/b]\n" + base + "Name=" + std::string(255, 'n') + "\n", nullptr},
      {"[General]\nHash=1\n[Bridge/b]\n" + base + longName, nullptr},
   };
   // Root, parse and host are fresh for each row, so no row sees another row's sections.
   for (const auto& row : rows)
   {
      ConfigSection root;
      std::istringstream in(row.config);
      root.Parse(in);
      test::FakeBridgeHost host;
      try
      {
         Bridge bridge(*root.FindSection("[Bridge/b]"), host);
         // Reached only when construction did not throw, so the row must be one that expects
         // acceptance.
         EXPECT_EQ(row.error, nullptr) << "no exception for " << row.config.substr(0, 60);
      }
      catch (const std::runtime_error& e)
      {
         ASSERT_NE(row.error, nullptr) << e.what();
         EXPECT_EQ(e.what(), std::string("Invalid bridge's configuration!\n  ** ") + row.error);
      }
   }
}

// Each OnConnected counts one attempt, so two calls give 2 and the "2/" log line. The first frame
// of any tag, even an unknown one, clears the count. The second frame then finds it at zero and
// logs nothing, which is why the reset line appears once.
TEST(BridgeDispatch, AttemptCounterIsClearedByTheFirstMessageOfAnyTag)
{
   BridgeLogCapture log;
   Unstarted b;
   b.bridge->OnConnected();
   b.bridge->OnConnected();
   EXPECT_EQ(b.bridge->connectionAttempts(), 2u);
   EXPECT_TRUE(log.has("Connection attempt was successful: 2/"));
   b.receive("ABCD");
   b.receive("ABCD");
   EXPECT_EQ(b.bridge->connectionAttempts(), 0u);
   EXPECT_EQ(log.count("Successful connection, resetting attempt count"), 1);
}

// Frames with no handler of their own. An unknown four-byte tag is logged at level 3 as a hex
// number, and a frame shorter than four bytes has no tag. The MSC0, MSC1 and AUTH rows must log
// nothing at level 3 or below.
TEST(BridgeDispatch, TagsWithoutASubjectOfTheirOwn)
{
   const struct
   {
      std::string message;
      const char* logged;   // nullptr: nothing at level 3 or below
   } rows[] = {
      {"ABCD", "Unknown packet type: 0x41424344"},
      {"MSC0xyz", nullptr},
      {"MSC1", nullptr},
      {"MSC2", "Unknown packet type: 0x4d534332"},
      {"MSC/", "Unknown packet type: 0x4d53432f"},
      {std::string("AB"), "has no tag"},
      {std::string("AUTH") + std::string(7, '\0'), nullptr},
      {std::string("AUTH") + std::string(9, '\0'), nullptr},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.message);
      BridgeLogCapture log;
      Unstarted b;
      b.receive(row.message);
      // Level 3 or lower counts as an error here, and a row with no expected line must leave none.
      int errors = 0;
      for (const auto& line : log.lines())
         errors += line.level <= 3;
      if (row.logged)
      {
         EXPECT_TRUE(log.has(row.logged));
         EXPECT_EQ(log.levelOf(row.logged), 3);
      }
      else
         EXPECT_EQ(errors, 0);
   }
}

// Each block uses its own bridge, so one management tag's effects never reach the next block.
TEST(BridgeDispatch, RemoteManagement)
{
   {
      SCOPED_TRACE("DROP");
      Unstarted b;
      // A bare DROP stops with the reason "requested by PBX". Any text after the tag becomes the
      // reason as it stands.
      b.receive("DROP");
      b.receive("DROPmaintenance window");
      EXPECT_EQ(b.host.stopReasons, (std::vector<std::string>{"requested by PBX", "maintenance window"}));
   }
   {
      SCOPED_TRACE("UPDT");
      Unstarted b;
      // Everything after UPDT is handed to the host unchanged as the update location.
      b.receive("UPDThttps://updates.example/x.zip");
      EXPECT_EQ(b.host.updates, std::vector<std::string>{"https://updates.example/x.zip"});
   }
   {
      SCOPED_TRACE("LOGF");
      Unstarted b;
      // The byte after LOGF sets the remote log level: 0x05 gives 5, 0xff gives -1, and no byte at
      // all gives 0.
      b.receive("LOGF\x05");
      EXPECT_EQ(tunnelLogSubsystem.remoteLevel.load(), 5);
      b.receive("LOGF\xff");
      EXPECT_EQ(tunnelLogSubsystem.remoteLevel.load(), -1);
      b.receive("LOGF");
      EXPECT_EQ(tunnelLogSubsystem.remoteLevel.load(), 0);
      // The level lives in tunnelLogSubsystem, which outlives this bridge, so it is put back for
      // later tests.
      tunnelLogSubsystem.remoteLevel = -1;
   }
   {
      SCOPED_TRACE("LOGS");
      BridgeLogCapture log;
      Unstarted b;
      // LOGS sets the tunnel subsystem's own level and logs the change, and an empty payload sets
      // 0. The level is reset to -1 afterwards for the same reason as above.
      b.receive("LOGS\x07");
      EXPECT_EQ(tunnelLogSubsystem.level(), 7);
      EXPECT_TRUE(log.has("Remote: set logging level to 7"));
      b.receive("LOGS");
      EXPECT_EQ(tunnelLogSubsystem.level(), 0);
      tunnelLogSubsystem.setLevel(-1);
   }
}

// A pushed configuration is CONF, one flag byte, then the file text, which must contain the
// signature line somewhere. Only then is it written through the host, and if the write succeeds
// the bridge asks the program to stop so that it applies the new file.
TEST(BridgeDispatch, PushedConfiguration)
{
   const std::string signature = "# End of QEL SBC config file";
   {
      SCOPED_TRACE("no signature");
      BridgeLogCapture log;
      Unstarted b;
      b.receive("CONF\x01[General]\n");
      EXPECT_TRUE(b.host.writes.empty());
      EXPECT_TRUE(b.host.stopReasons.empty());
      // Without the signature nothing is written and nothing stops, and the refusal is logged at
      // level 2.
      EXPECT_EQ(log.levelOf("Invalid configuration file contents: no signature found!"), 2);
   }
   {
      SCOPED_TRACE("signature in the middle, any flag byte");
      Unstarted b;
      std::string text = "[General]\n" + signature + "\n[Log]\n";
      // Here the flag byte 0x07 marks the write as legacy and the signature sits between other
      // sections. The text after the flag byte is written whole, and the section's TunnelAddr2 is
      // passed as the failover.
      b.receive("CONF\x07" + text);
      ASSERT_EQ(b.host.writes.size(), 1u);
      EXPECT_TRUE(b.host.writes[0].legacy);
      EXPECT_EQ(b.host.writes[0].text, text);
      EXPECT_EQ(b.host.writes[0].failover, "backup.example");
      EXPECT_EQ(b.host.stopReasons,
                std::vector<std::string>{"written new configuration file! Exiting to apply..."});
   }
   {
      SCOPED_TRACE("writing fails: no restart");
      Unstarted b;
      // A zero flag byte gives a non-legacy write. Because the host reports that the write failed,
      // the bridge does not ask to stop.
      b.host.writeResult = false;
      b.receive(std::string("CONF") + '\0' + signature);
      ASSERT_EQ(b.host.writes.size(), 1u);
      EXPECT_FALSE(b.host.writes[0].legacy);
      EXPECT_TRUE(b.host.stopReasons.empty());
   }
}

// A disconnect with no connect before it is ignored. After a connect, a disconnect logs once,
// clears connected() and resets the remote log level to -1.
TEST(BridgeNotifications, DisconnectOnlyAfterConnect)
{
   BridgeLogCapture log;
   Unstarted b;
   b.bridge->OnDisconnected();
   EXPECT_FALSE(log.has("Tunnel disconnected."));

   // Raised by hand so that the disconnect can be seen resetting it.
   tunnelLogSubsystem.remoteLevel = 6;
   b.bridge->OnConnected();
   EXPECT_TRUE(b.bridge->connected());
   b.bridge->OnDisconnected();
   EXPECT_FALSE(b.bridge->connected());
   EXPECT_EQ(log.count("Tunnel disconnected."), 1);
   EXPECT_EQ(tunnelLogSubsystem.remoteLevel.load(), -1);
}

// Calls queued while the tunnel was down are ended in the first pass that
// finds the tunnel connected and ready: at once for a plain tunnel, after the
// secure link is up otherwise. Readiness is used up by that pass, queued
// calls or not, and survives a loss until the next connection.
TEST(BridgeNotifications, QueuedCallsWaitForAReadyTunnel)
{
   // Each step acts on the row's one bridge. Pass and PassDrains both call dropPending and then
   // check how many calls are still queued.
   enum Step
   {
      Connect,
      SecureReady,
      Disconnect,
      Queue,
      Pass,          // dropPending; whatever was queued stays queued
      PassDrains,    // dropPending; the queue is ended
   };
   // Traced: the plain row drains on the first pass after Connect. The secure row waits through a
   // Pass after Connect until SecureReady. An empty pass after Connect uses up readiness, so a
   // later Queue stays queued. A SecureReady given before a Disconnect still counts after the next
   // Connect, with no new SecureReady.
   const struct
   {
      const char* name;
      const char* keys;
      std::vector<Step> steps;
   } rows[] = {
      {"plain tunnel", "SecurityMode=0\n", {Queue, Pass, Connect, PassDrains}},
      {"secure tunnel", "", {Queue, Connect, Pass, SecureReady, PassDrains}},
      {"readiness used up by an empty pass", "SecurityMode=0\n", {Connect, Pass, Queue, Pass}},
      {"readiness kept over a loss", "", {Connect, SecureReady, Disconnect, Queue, Pass, Connect, PassDrains}},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      // Without a SecurityMode key the bridge waits for OnSecureReady, which the secure rows rely
      // on.
      Unstarted b(row.keys);
      auto invite = sip::SipMessage::make(
         "INVITE sip:200@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:7000;branch=z9hG4bK-q1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\nTo: <sip:200@127.0.0.2>\r\nCall-ID: queued1\r\n"
         "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         true);
      ASSERT_TRUE(invite);
      // Calls queued so far, which a Pass must leave untouched. Each row queues once, so this is
      // at most 1.
      std::size_t queued = 0;
      for (Step step : row.steps)
      {
         switch (step)
         {
            case Connect: b.bridge->OnConnected(); break;
            case SecureReady: b.bridge->OnSecureReady(); break;
            case Disconnect: b.bridge->OnDisconnected(); break;
            case Queue:
               // Each Queue step hands in the session for the same INVITE.
               b.bridge->dropLater(b.bridge->getCallSession(*invite));
               ++queued;
               break;
            case Pass:
               b.bridge->dropPending();
               EXPECT_EQ(b.bridge->calls().dropLaterCount(), queued);
               EXPECT_FALSE(log.has("DROPPING ALL PENDING REMOTE LEGS"));
               break;
            case PassDrains:
               b.bridge->dropPending();
               EXPECT_EQ(b.bridge->calls().dropLaterCount(), 0u);
               // The drain logs its heading at level 4.
               EXPECT_EQ(log.levelOf("DROPPING ALL PENDING REMOTE LEGS"), 4);
               break;
         }
      }
   }
}

// An optional secure mode whose local set-up fails falls back to a plain
// tunnel, which never reports a secure link: calls queued while it was down
// must still be ended once it connects.
TEST(BridgeLifecycle, PlainFallbackEndsQueuedCallsOnConnect)
{
   // SecurityMode=1 with certificate and key files that cannot be read makes the secure set-up
   // fail locally, and the log shows the bridge falling back to a plain tunnel.
   pbx::PbxPeer peer;
   BridgeLogCapture log;
   BridgeHarness h(bridgeKeys(peer.port(), test::freeLoopbackPort(),
                              "SecurityMode=1\nClientsCertificateFile=/nonexistent/c.crt\n"
                              "ClientsPrivateKeyFile=/nonexistent/c.key\n"),
                   "ReconnectInterval=1");
   auto invite = sip::SipMessage::make(
      "INVITE sip:200@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:7000;branch=z9hG4bK-f1\r\n"
      "From: <sip:100@127.0.0.1>;tag=a\r\nTo: <sip:200@127.0.0.2>\r\nCall-ID: fallback1\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
      true);
   ASSERT_TRUE(invite);
   // Queued before start(), so the tunnel is down when the call is set aside.
   h.bridge().dropLater(h.bridge().getCallSession(*invite));
   ASSERT_TRUE(h.start());
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
   EXPECT_TRUE(log.has("Fallback to unsecured tunnel"));
   // No OnSecureReady ever comes over the plain fallback, yet the queue must still empty.
   EXPECT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().calls().dropLaterCount() == 0; }, 5s));
   EXPECT_TRUE(log.has("DROPPING ALL PENDING REMOTE LEGS"));
}

// GiveupTimeout is in seconds and the clock steps below are in milliseconds. Each dropPending pass
// checks whether the tunnel has been down that long.
TEST(BridgeLifecycle, GiveUpTimeCountsFromConstructionAndFromTheLoss)
{
   // The clock moves only through advanceMs and advance below, so each boundary can be hit
   // exactly.
   clock::FakeSteadyClock clock;
   const std::uint16_t deadPort = test::freeLoopbackPort();
   {
      SCOPED_TRACE("never connected");
      BridgeHarness h(bridgeKeys(deadPort, test::freeLoopbackPort()), "GiveupTimeout=10\nReconnectInterval=1000");
      ASSERT_TRUE(h.bridge().start());
      // 9999 ms after start is one short of GiveupTimeout=10. The next millisecond reaches the
      // limit, and the bridge stops with "global connection timeout".
      clock.advanceMs(9999);
      h.bridge().dropPending();
      EXPECT_TRUE(h.host.stopReasons.empty());
      clock.advanceMs(1);
      h.bridge().dropPending();
      EXPECT_EQ(h.host.stopReasons, std::vector<std::string>{"global connection timeout"});
      // Already stopping: the grace period's passes add no second reason.
      h.bridge().dropPending();
      EXPECT_EQ(h.host.stopReasons.size(), 1u);
   }
   {
      SCOPED_TRACE("down since the loss");
      BridgeHarness h(bridgeKeys(deadPort, test::freeLoopbackPort()), "GiveupTimeout=10\nReconnectInterval=1000");
      ASSERT_TRUE(h.bridge().start());
      // Connected after 8 s and kept up for 60 s. Counted from construction, the bridge would be
      // 58 s past the limit at the loss. Yet nothing stops until 10 s after OnDisconnected: at 9 s
      // there is no stop, at 10 s there is one reason.
      clock.advanceMs(8000);
      h.bridge().OnConnected();
      clock.advanceMs(60000);
      h.bridge().dropPending();
      h.bridge().OnDisconnected();
      clock.advanceMs(9000);
      h.bridge().dropPending();
      EXPECT_TRUE(h.host.stopReasons.empty());
      clock.advanceMs(1000);
      h.bridge().dropPending();
      EXPECT_EQ(h.host.stopReasons.size(), 1u);
   }
   {
      SCOPED_TRACE("GiveupTimeout 0 never gives up");
      // Zero turns the limit off: 100000 s later there is still no stop reason.
      BridgeHarness h(bridgeKeys(deadPort, test::freeLoopbackPort()), "GiveupTimeout=0\nReconnectInterval=1000");
      ASSERT_TRUE(h.bridge().start());
      clock.advanceMs(100'000'000);
      h.bridge().dropPending();
      EXPECT_TRUE(h.host.stopReasons.empty());
   }
}

// The PbxPeer expects ID 77, name "office" and password "pw", and it checks the first packet it
// reads against them.
TEST(BridgeLifecycle, StartConnectsTheTunnelAndStopClosesEverything)
{
   pbx::PbxPeer peer;
   peer.expectBridge(77, "office", "pw");
   const std::uint16_t sipPort = test::freeLoopbackPort();
   BridgeLogCapture log;
   // ConnAttempts=-1 sets no limit on attempts, which the success line below reports as "(no
   // limit)".
   BridgeHarness h(bridgeKeys(peer.port(), sipPort, "ID=77\nName=office\n"),
                   "ReconnectInterval=1\nConnAttempts=-1");
   ASSERT_TRUE(h.start());
   ASSERT_TRUE(peer.waitForConnections(1, 5s));
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
   // A negative limit is never reached: the line says so instead of "1/-1".
   EXPECT_TRUE(log.has("Connection attempt was successful: 1/-1 (no limit), downtime: "));
   // Connected on the bridge's side says nothing about the peer's thread
   // having read the first packet yet.
   ASSERT_TRUE(peer.waitForTag("YSMA", 5s));
   ASSERT_EQ(peer.firstPackets().size(), 1u);
   EXPECT_TRUE(peer.firstPackets()[0].ok) << peer.firstPackets()[0].why;

   // "sbc." and the tunnel's host id as eight lower-case hex digits.
   const std::string& id = h.bridge().hostUniqueId();
   // 12 is four bytes for "sbc." plus eight hex digits, and the rest must be lower-case hex.
   ASSERT_EQ(id.size(), 12u);
   EXPECT_EQ(id.substr(0, 4), "sbc.");
   EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
   EXPECT_TRUE(log.has("Tunnel host unique ID=" + id));
   // The SIP thread logs its start itself, maybe after all of the above.
   EXPECT_TRUE(BridgeHarness::waitFor([&] { return log.has("SIP thread started"); }, 5s));
   EXPECT_TRUE(log.has("Main local UDP transport is bound to 127.0.0.1:" + std::to_string(sipPort)));

   // stop() first waits for the SIP, RTP and RTCP threads, then closes the tunnel, the RTP sockets
   // and the SIP stack, in that order.
   h.stop();
   EXPECT_TRUE(peer.waitForClose(5s));
   const char* order[] = {"Waiting for SIP thread to quit", "SIP thread exited", "Waiting for RTP thread to quit",
                          "Waiting for RTCP thread to quit", "Closing tunnel connection", "Closing RTP sockets",
                          "Closing SIP stack"};
   // Walks the log once and moves to the next expected phrase only when it is found, so the
   // phrases must appear in this order, with other lines allowed between them.
   std::size_t next = 0;
   for (const auto& line : log.lines())
      if (next < std::size(order) && line.text.find(order[next]) != std::string::npos)
         ++next;
   EXPECT_EQ(next, std::size(order)) << "stop steps out of order";
   // After stop the bridge keeps no tunnel and no SIP stack.
   EXPECT_EQ(h.bridge().tunnel(), nullptr);
   EXPECT_EQ(h.bridge().stack(), nullptr);
}

// The application tells every bridge to stop before it joins the first
// one's threads: the request alone must end all three threads, whatever the
// application's stop flag says, so that many bridges' threads end together.
TEST(BridgeLifecycle, StopRequestAloneEndsAllThreeThreads)
{
   pbx::PbxPeer peer;
   BridgeLogCapture log;
   BridgeHarness h(bridgeKeys(peer.port(), test::freeLoopbackPort()), "");
   ASSERT_TRUE(h.start());
   ASSERT_TRUE(BridgeHarness::waitFor([&] { return log.has("SIP thread started"); }, 5s));
   // requestStop must not set the host's stopping state, yet each thread's exit line must still
   // appear.
   h.bridge().requestStop();
   EXPECT_FALSE(h.host.stopping());
   for (const char* line : {"SIP thread exited", "RTP thread exits", "RTCP thread exits"})
      EXPECT_TRUE(BridgeHarness::waitFor([&] { return log.has(line); }, 10s)) << line;
   h.stop();
}

TEST(BridgeLifecycle, TunnelThatCannotStartFailsTheStartWithNoThreads)
{
   BridgeLogCapture log;
   // A local address this machine does not have (a documentation address:
   // nothing is ever sent there) makes the tunnel's bind, and so its init, fail.
   BridgeHarness h(bridgeKeys(test::freeLoopbackPort(), test::freeLoopbackPort(),
                              "LocalSipAddr=192.0.2.1\n"),
                   "");
   // start() must return false before any thread is made. stop() still runs afterwards on the
   // bridge whose start failed.
   EXPECT_FALSE(h.bridge().start());
   EXPECT_FALSE(log.has("SIP thread started"));
   h.stop();
}

// What a started bridge holds against what the open-file budget reserves
// for it. The budget may keep room on purpose (for what a reconnect opens a
// while, for phones that connect over TCP) but must never count less than
// the bridge holds, or the bridges admitted under it run out of descriptors.
TEST(BridgeLifecycle, OpenDescriptorsOfAStartedBridgeMatchItsBudget)
{
   // Measured once for UDP only and once with the TCP transport. Each pass builds and stops its
   // own bridge, so the counts do not mix.
   for (const bool tcp : {false, true})
   {
      SCOPED_TRACE(tcp ? "with TCP" : "UDP only");
      test::IdleListener pbx;
      // Counted before the bridge exists, so the difference after connecting is what the bridge
      // holds.
      const long before = platform::openDescriptorCount();
      ASSERT_GT(before, 0);
      BridgeHarness h(bridgeKeys(pbx.port(), test::freeLoopbackPort(),
                                 "NumRtpPorts=3\nRtpAddr=127.0.0.1\nFirstRtpPort=" +
                                    std::to_string(test::freeLoopbackPort()) +
                                    "\nLocalSipTransport=" + (tcp ? "1" : "0") + "\n"),
                      "");
      ASSERT_TRUE(h.start());
      // The tunnel's far end is an IdleListener, and counting waits until the bridge reports
      // itself connected.
      ASSERT_TRUE(BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s));
      const long held = platform::openDescriptorCount() - before;
      // Kept beyond what the bridge holds: 3 for a reconnect's name lookups
      // and client certificate, 16 for phones on the TCP transport.
      const long room = 3 + (tcp ? 16 : 0);
      // Worked example: a bridge holding 10 descriptors must report 13 needed over UDP and 29 with
      // TCP.
      EXPECT_EQ(held + room, static_cast<long>(h.bridge().descriptorsNeeded()));
      h.stop();
   }
}

TEST(LanTransport, BoundAddressAndMulticast)
{
   const int port = test::freeLoopbackPort();
   std::string mainIf;
   // The callback is read each time getBoundIp asks for the main interface's address.
   UdpAndMCastTransport transport(port, [&] { return mainIf; });
   // getBoundIp fails while the callback returns an empty address, and boundIp stays empty until
   // it succeeds.
   EXPECT_FALSE(transport.getBoundIp());
   EXPECT_EQ(transport.boundIp(), "");
   mainIf = "127.0.0.1";
   EXPECT_TRUE(transport.getBoundIp());
   EXPECT_EQ(transport.boundIp(), "127.0.0.1");
   EXPECT_EQ(transport.boundPort(), port);

   BridgeLogCapture log;
   // Whether the join works depends on the machine, so only agreement with the log is checked: the
   // result is true exactly when at least one interface logged a join.
   bool joined = transport.JoinSipMCast();
   EXPECT_EQ(joined, transport.joined());
   int successes = log.count("is joined to SIP multicast group 224.0.1.75");
   int failures = log.count("to multicast SIP group, error(");
   EXPECT_GT(successes + failures, 0);
   EXPECT_EQ(joined, successes > 0);
   // A later call that joins nothing new still reports the earlier join.
   if (joined)
   {
      EXPECT_TRUE(transport.JoinSipMCast());
   }
   // Every IPv4 interface is tried: the test namespace's veth end joins.
   for (const auto& [name, address] : sip::DnsUtil::getInterfaces())
   {
      if (address == "198.18.0.1")
      {
         EXPECT_TRUE(log.has("Interface 198.18.0.1 is joined to SIP multicast group 224.0.1.75"));
      }
   }
}

// A request to the SIP multicast group reaches the bridge. Sent with a TTL
// of 0 on the test namespace's veth end, so it never leaves the host.
TEST(LanTransport, MulticastRequestIsServed)
{
   // The test is skipped unless the interface list holds 198.18.0.1.
   bool veth = false;
   for (const auto& [name, address] : sip::DnsUtil::getInterfaces())
      veth = veth || address == "198.18.0.1";
   if (!veth)
      GTEST_SKIP() << "needs the test namespace (198.18.0.1)";

   const std::uint16_t sipPort = test::freeLoopbackPort();
   BridgeHarness h(bridgeKeys(test::freeLoopbackPort(), sipPort), "ReconnectInterval=1000");
   ASSERT_TRUE(h.start());

   // The sender binds that address with port 0, so the system picks the port, and getsockname
   // reads it back for the Via header.
   int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = inet_addr("198.18.0.1");
   ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
   socklen_t len = sizeof local;
   ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
   // IP_MULTICAST_IF sends the datagram out of that interface, and a TTL of 0 keeps it on this
   // host.
   in_addr iface{};
   iface.s_addr = inet_addr("198.18.0.1");
   ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
   unsigned char ttl = 0;
   ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

   // The reply goes to the Via's sent-by, so the Via must name the socket's real port.
   const std::string port = std::to_string(ntohs(local.sin_port));
   const std::string request = "OPTIONS sip:224.0.1.75 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 198.18.0.1:" + port + ";branch=z9hG4bK-mc1\r\n"
                               "From: <sip:100@198.18.0.1>;tag=m\r\nTo: <sip:224.0.1.75>\r\n"
                               "Call-ID: mc1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
   sockaddr_in group{};
   group.sin_family = AF_INET;
   group.sin_port = htons(sipPort);
   group.sin_addr.s_addr = inet_addr("224.0.1.75");
   // sendto must report the whole request as sent in one datagram.
   ASSERT_EQ(::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
             static_cast<ssize_t>(request.size()));

   // No PBX SIP address here: the bridge answers the request itself.
   pollfd p{fd, POLLIN, 0};
   // Waits up to 3000 ms for the one socket to become readable. The reply must begin with the 503
   // status line, and rfind(..., 0) tests only that prefix.
   ASSERT_EQ(::poll(&p, 1, 3000), 1);
   char buffer[4096];
   ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
   ::close(fd);
   ASSERT_GT(n, 0);
   EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).rfind("SIP/2.0 503 Service Unavailable", 0), 0u);
}

// postAbandon schedules the abandonment for 300 s later. At 299 s, even after 200 ms of real time
// for the loop to run, it has not happened. Two more seconds pass the deadline.
TEST(BridgeLifecycle, AbandonComesBackAfterThreeHundredSeconds)
{
   clock::FakeSteadyClock clock;
   BridgeLogCapture log;
   BridgeHarness h(bridgeKeys(test::freeLoopbackPort(), test::freeLoopbackPort()), "ReconnectInterval=1000");
   ASSERT_TRUE(h.start());
   h.bridge().postAbandon("tid-later");
   clock.advance(299 * clock::kNanosPerSecond);
   std::this_thread::sleep_for(200ms);
   EXPECT_FALSE(log.has("abandonServerTransaction tid-later"));
   clock.advance(2 * clock::kNanosPerSecond);
   EXPECT_TRUE(BridgeHarness::waitFor([&] { return log.has("abandonServerTransaction tid-later"); }, 3s));
   // The abandon line is logged at level 7.
   EXPECT_EQ(log.levelOf("abandonServerTransaction tid-later"), 7);
}

TEST(LanTransport, AbandonMessage)
{
   // brief() names the message type and its transaction id.
   AbandonServerTXMessage message("tid42");
   EXPECT_EQ(message.brief(), "AbandonServerTXMessage tid42");
   // clone() keeps both the transaction id and the dynamic type.
   auto copy = message.clone();
   EXPECT_EQ(copy->getTransactionId(), "tid42");
   EXPECT_NE(dynamic_cast<AbandonServerTXMessage*>(copy.get()), nullptr);
}
}
}
