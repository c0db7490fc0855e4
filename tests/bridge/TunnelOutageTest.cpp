// A tunnel outage that nobody announces: the PBX's side falls silent (a WAN
// hiccup drops its packets), the link is found dead only by its inactivity
// timer, and it comes back. The phone makes every call from one RTP port, as
// most desk phones do.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "MediaUdpPeer.h"
#include "bridge/Bridge.h"
#include "bridge/CallRegistry.h"
#include "bridge/MediaBatch.h"
#include "runtime/Clock.h"
#include "runtime/LogRepeat.h"
#include "sip/SipMessage.h"
#include "support/BridgeHarness.h"
#include "support/BridgeLogCapture.h"
#include "support/PbxPeer.h"
#include "support/PbxSip.h"

namespace zuvt
{
namespace
{
using namespace std::chrono_literals;
using test::BridgeHarness;


std::string phoneSdp(std::uint16_t mediaPort)
{
   return "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
          std::to_string(mediaPort) + " RTP/AVP 0\r\n";
}

bool answers(const sip::SipMessage& message, const std::string& callId, const std::string& cseqMethod)
{
   return message.callId() == callId && (cseqMethod.empty() || message.cseq().method == cseqMethod);
}

// The next message to the phone within `wait` that starts with `start` and
// belongs to the call `callId` (and, when given, answers a request of that
// method): the 200 OK of another call is repeated meanwhile.
std::unique_ptr<sip::SipMessage> receiveFor(test::UdpPhone& phone, const std::string& start,
                                            const std::string& callId, const std::string& cseqMethod = {},
                                            std::chrono::milliseconds wait = 5s)
{
   const auto deadline = std::chrono::steady_clock::now() + wait;
   while (std::chrono::steady_clock::now() < deadline)
   {
      std::string text = phone.receive(100ms);
      if (text.rfind(start, 0) != 0)
         continue;
      auto message = sip::SipMessage::make(text, true);
      if (message && answers(*message, callId, cseqMethod))
         return message;
   }
   return nullptr;
}

// A phone's request of a call, over UDP or TCP from `at`; `toTag` for a
// request within the dialog.
std::string phoneRequest(const std::string& method, const std::string& callId, int cseq,
                         const std::string& transport, const std::string& at, const std::string& toTag = {})
{
   const std::string target = method == "REGISTER" ? "sip:127.0.0.2" : "sip:200@127.0.0.2";
   return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/" + transport + " " + at + ";branch=z9hG4bK-" +
          callId + "-" + method + "\r\nMax-Forwards: 70\r\nFrom: <sip:100@127.0.0.1>;tag=ph\r\nTo: <sip:200@127.0.0.2>" +
          (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
          " " + method + "\r\nContact: <sip:100@" + at + ">\r\nContent-Length: 0\r\n\r\n";
}

// A phone on one TCP connection to the bridge.
class TcpPhone
{
 public:
   explicit TcpPhone(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
   {
      sockaddr_in sa{AF_INET, htons(port), {test::loopbackAddr()}, {}};
      connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      socklen_t len = sizeof sa;
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
      at_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
   }

   bool connected() const { return connected_; }
   const std::string& at() const { return at_; }
   bool send(const std::string& text)
   {
      return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
   }
   // The next message on the stream within `wait` (the bridge's answers
   // here carry no body); null when none came.
   std::unique_ptr<sip::SipMessage> receive(std::chrono::milliseconds wait)
   {
      const auto deadline = std::chrono::steady_clock::now() + wait;
      for (;;)
      {
         if (auto end = buffer_.find("\r\n\r\n"); end != std::string::npos)
         {
            std::string text = buffer_.substr(0, end + 4);
            buffer_.erase(0, end + 4);
            return sip::SipMessage::make(text, true);
         }
         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
         pollfd p{fd_.get(), POLLIN, 0};
         if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return nullptr;
         char chunk[4096];
         ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
         if (n <= 0)
            return nullptr;
         buffer_.append(chunk, static_cast<std::size_t>(n));
      }
   }

 private:
   platform::Fd fd_;
   bool connected_ = false;
   std::string at_;
   std::string buffer_;
};

// The RTP port an answer's SDP gives the phone to send to.
std::uint16_t answeredPort(const sip::SipMessage& answer)
{
   const std::string body = answer.body();
   const auto at = body.find("m=audio ");
   return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(body.substr(at + 8)));
}


// A bridge whose tunnel runs to a PBX peer with a SIP side, on the fake
// clock, and a UDP phone.
struct Outage
{
   explicit Outage(const std::string& extraKeys = "")
      : pbxSip(std::make_unique<pbx::PbxSip>(peer)),
        sipPort(test::freeLoopbackPort()),
        h("Password=pw\nTunnelAddr=127.0.0.1\nTunnelPort=" + std::to_string(peer.port()) +
             "\nLocalSipAddr=127.0.0.1\nLocalSipPort=" + std::to_string(sipPort) +
             "\nSecurityMode=0\nPbxSipIP=127.0.0.2\nPbxSipPort=5060\nRtpAddr=127.0.0.1"
             "\nNumRtpPorts=3\nFirstRtpPort=" +
             std::to_string(test::testPortBase(0)) + "\n" + extraKeys,
          "ReconnectInterval=1")
   {
   }

   bool start()
   {
      return h.start() && BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s) &&
             peer.waitForConnections(1, 5s);
   }

   // The PBX falls silent: nothing it is sent from here on is answered.
   void goSilent()
   {
      pbxSip.reset();
      relayedBefore = peer.receivedWithTag("Sip0").size();
   }
   // Waits until the PBX has received `count` SIP messages since it fell
   // silent.
   bool relayedSinceSilent(std::size_t count)
   {
      return peer.waitForTag("Sip0", 3s, static_cast<int>(relayedBefore + count));
   }
   // 15 s of silence later the link is found dead; it connects again, and
   // the PBX answers what reaches it over the new connection.
   bool lossNoticedAndTunnelBack()
   {
      clock.advance(16 * clock::kNanosPerSecond);
      pbxSip = std::make_unique<pbx::PbxSip>(peer);
      return BridgeHarness::waitFor([&] { return log.has("Too long inactivity"); }, 5s) &&
             peer.waitForConnections(2, 5s) &&
             BridgeHarness::waitFor([&] { return h.bridge().connected(); }, 5s);
   }

   clock::FakeSteadyClock clock;
   test::BridgeLogCapture log{zuvt::log::kInfo};
   pbx::PbxPeer peer;
   std::unique_ptr<pbx::PbxSip> pbxSip;
   std::uint16_t sipPort;
   BridgeHarness h;
   test::UdpPhone phone;
   std::size_t relayedBefore = 0;
};

TEST(TunnelOutage, CallsAfterASilentOutageHaveMediaBothWaysFromTheirOwnPort)
{
   Outage o;
   ASSERT_TRUE(o.start());
   test::UdpPhone& phone = o.phone;
   const std::uint16_t sipPort = o.sipPort;
   BridgeHarness& h = o.h;
   pbx::PbxPeer& peer = o.peer;

   test::UdpPeer media(test::testPortBase(3));
   ASSERT_TRUE(media.bound());
   const std::string sdp = phoneSdp(media.port());

   // A call the PBX answers before the outage: it is meant to survive it.
   ASSERT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, "before", sdp)));
   ASSERT_TRUE(receiveFor(phone, "SIP/2.0 200", "before")) << "no answer before the outage";

   // The PBX falls silent; an INVITE forwarded now is never answered, and
   // 15 s later the link is found dead.
   o.goSilent();
   ASSERT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, "lost", sdp)));
   ASSERT_TRUE(o.relayedSinceSilent(1));
   ASSERT_TRUE(o.lossNoticedAndTunnelBack());

   // The unanswered call ends at once on the phone's side and, once the
   // tunnel is back, on the PBX's; the answered one stays.
   auto refusal = receiveFor(phone, "SIP/2.0 480", "lost");
   EXPECT_TRUE(refusal) << "the phone's INVITE stays unanswered";
   if (refusal)
   {
      EXPECT_EQ(refusal->reason(), "Tunnel is disconnected");
   }
   EXPECT_TRUE(o.log.has("lost INVITE sent on the lost tunnel connection has no answer: ending the call"));
   EXPECT_TRUE(o.pbxSip->waitForRequest("CANCEL", 5s));
   if (auto cancel = o.pbxSip->request("CANCEL"))
   {
      EXPECT_EQ(cancel->callId(), "lost");
   }
   EXPECT_FALSE(o.pbxSip->request("BYE"));
   EXPECT_TRUE(h.bridge().calls().findCallSession("before"));
   EXPECT_FALSE(h.bridge().calls().findCallSession("lost"));

   // The next call from the same RTP port gets the PBX's media from the
   // port its own answer names, and its media reaches the far side.
   ASSERT_TRUE(phone.sendTo(sipPort, test::phoneInvite(phone, "after", sdp)));
   auto answer = receiveFor(phone, "SIP/2.0 200", "after");
   ASSERT_TRUE(answer);
   const std::uint16_t bridgePort = answeredPort(*answer);
   ASSERT_NE(bridgePort, 0) << answer->body();

   ASSERT_TRUE(peer.sendRtp(test::rtpEntry(test::loopbackAddr(), media.port(), "to the phone")));
   auto got = media.receive(5000);
   ASSERT_TRUE(got);
   EXPECT_EQ(got->data, "to the phone");
   EXPECT_EQ(got->fromPort, bridgePort) << "media from another call's port";

   peer.clearReceived();
   ASSERT_TRUE(media.sendTo(bridgePort, "from the phone"));
   ASSERT_TRUE(peer.waitForTag("RTP0", 5s));
   std::string batch = peer.receivedWithTag("RTP0").at(0);
   RtpPacket packet(batch);
   ASSERT_TRUE(packet.cursor.advance());
   EXPECT_EQ(packet.cursor.dest, mediaKey(pbx::kMediaAddr, htons(pbx::kMediaPort)));
   EXPECT_EQ(packet.entryPayload(), "from the phone");
}

// Requests other than INVITE that went out on the connection that died
// silently: without a way out, the stack's server transactions absorb every
// retransmission and the phone's registration lapses.
TEST(TunnelOutage, RequestsRelayedIntoASilentOutageAreNotLeftHanging)
{
   Outage o("LocalSipTransport=1\n");
   ASSERT_TRUE(o.start());
   const std::string phoneAt = "127.0.0.1:" + std::to_string(o.phone.port());
   TcpPhone tcpPhone(o.sipPort);
   ASSERT_TRUE(tcpPhone.connected());

   // Two answered calls: one the phone hangs up and one it refreshes during
   // the outage.
   std::string toTags[2];
   const char* calls[2] = {"hungup", "refreshed"};
   for (int i = 0; i < 2; ++i)
   {
      ASSERT_TRUE(o.phone.sendTo(o.sipPort, test::phoneInvite(o.phone, calls[i], phoneSdp(test::testPortBase(3)))));
      auto answer = receiveFor(o.phone, "SIP/2.0 200", calls[i], "INVITE");
      ASSERT_TRUE(answer) << calls[i];
      toTags[i] = answer->to().param("tag");
   }

   o.goSilent();
   const std::string registerUdp = phoneRequest("REGISTER", "reg-udp", 2, "UDP", phoneAt);
   const std::string bye = phoneRequest("BYE", "hungup", 2, "UDP", phoneAt, toTags[0]);
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, registerUdp));
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, bye));
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, phoneRequest("UPDATE", "refreshed", 2, "UDP", phoneAt, toTags[1])));
   ASSERT_TRUE(tcpPhone.send(phoneRequest("REGISTER", "reg-tcp", 2, "TCP", tcpPhone.at())));
   ASSERT_TRUE(o.relayedSinceSilent(4));
   ASSERT_TRUE(o.lossNoticedAndTunnelBack());

   // No retransmission comes over TCP, and the call's UPDATE would be taken
   // for a repeat on a second pass: both are answered at once.
   auto tcpAnswer = tcpPhone.receive(5s);
   ASSERT_TRUE(tcpAnswer) << "the TCP phone's REGISTER stays unanswered";
   EXPECT_EQ(tcpAnswer->statusCode(), 503);
   EXPECT_EQ(tcpAnswer->reason(), "Tunnel is not connected or invalid request");
   EXPECT_EQ(tcpAnswer->callId(), "reg-tcp");
   auto updateAnswer = receiveFor(o.phone, "SIP/2.0 503", "refreshed", "UPDATE");
   ASSERT_TRUE(updateAnswer) << "the UPDATE stays unanswered";
   EXPECT_EQ(updateAnswer->reason(), "Tunnel is not connected or invalid request");
   EXPECT_TRUE(o.h.bridge().calls().findCallSession("refreshed")) << "the refreshed call was ended";
   // The first request of each kind is named, the others counted.
   EXPECT_TRUE(o.log.has("refreshed UPDATE sent on the lost tunnel connection has no answer: answering 503"));
   EXPECT_FALSE(o.log.has("reg-tcp REGISTER sent on the lost tunnel connection"));

   // Over UDP the phone's next retransmission goes to the PBX again, and the
   // PBX's answer reaches the phone.
   struct Retransmitted
   {
      const char* callId;
      const char* method;
      const std::string& text;
   } retransmitted[] = {{"reg-udp", "REGISTER", registerUdp}, {"hungup", "BYE", bye}};
   for (const auto& r : retransmitted)
   {
      SCOPED_TRACE(r.method);
      std::unique_ptr<sip::SipMessage> answer;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!answer && std::chrono::steady_clock::now() < deadline)
      {
         ASSERT_TRUE(o.phone.sendTo(o.sipPort, r.text));
         answer = receiveFor(o.phone, "SIP/2.0 ", r.callId, r.method, 300ms);
      }
      ASSERT_TRUE(answer) << "the retransmission is absorbed";
      EXPECT_EQ(answer->statusCode(), 200);
      auto atPbx = o.pbxSip->request(r.method);
      ASSERT_TRUE(atPbx);
      EXPECT_EQ(atPbx->callId(), r.callId);
   }
   EXPECT_TRUE(o.log.has("reg-udp REGISTER sent on the lost tunnel connection has no answer: relaying its "
                         "retransmission again"));
   EXPECT_FALSE(o.log.has("hungup BYE sent on the lost tunnel connection"));
   zuvt::log::RepeatedLine::reportAll();
   EXPECT_EQ(o.log.count("sent on the lost tunnel connection has no answer: answering 503 ... repeated 1 times"), 1);
   EXPECT_EQ(o.log.count("sent on the lost tunnel connection has no answer: relaying its retransmission again "
                         "... repeated 1 times"),
             1);
   EXPECT_FALSE(o.pbxSip->request("UPDATE")) << "the answered UPDATE went to the PBX again";
}

// A re-INVITE (hold, a codec change) that went out on the connection that
// died silently: the phone stops retransmitting at the stack's 100 Trying,
// so it is answered once the loss is noticed, and the call goes on with the
// media it had and takes the next offer. The phone's CANCEL of it, lost
// too, is relayed again at its retransmission and changes nothing.
TEST(TunnelOutage, ReInviteRelayedIntoASilentOutageIsAnsweredAndTheCallTakesTheNextOffer)
{
   Outage o;
   ASSERT_TRUE(o.start());
   const std::string phoneAt = "127.0.0.1:" + std::to_string(o.phone.port());
   const std::string sdp = phoneSdp(test::testPortBase(3));
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, test::phoneInvite(o.phone, "held", sdp)));
   auto answer = receiveFor(o.phone, "SIP/2.0 200", "held", "INVITE");
   ASSERT_TRUE(answer);
   const std::string toTag = answer->to().param("tag");
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, phoneRequest("ACK", "held", 1, "UDP", phoneAt, toTag)));
   ASSERT_TRUE(o.pbxSip->waitForRequest("ACK", 3s));
   auto reInvite = [&](int cseq) {
      std::string text = phoneRequest("INVITE", "held", cseq, "UDP", phoneAt, toTag);
      text.replace(text.find("-held-INVITE"), 12, "-held-INVITE" + std::to_string(cseq));
      text.replace(text.find("Content-Length: 0\r\n\r\n"), 21,
                   "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
                      sdp);
      return text;
   };

   std::string cancel = phoneRequest("CANCEL", "held", 2, "UDP", phoneAt, toTag);
   cancel.replace(cancel.find("-held-CANCEL"), 12, "-held-INVITE2");

   o.goSilent();
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, reInvite(2)));
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, cancel));
   ASSERT_TRUE(o.relayedSinceSilent(2));
   ASSERT_TRUE(o.lossNoticedAndTunnelBack());

   auto refusal = receiveFor(o.phone, "SIP/2.0 503", "held", "INVITE");
   ASSERT_TRUE(refusal) << "the re-INVITE stays unanswered";
   EXPECT_EQ(refusal->reason(), "Tunnel is not connected or invalid request");
   EXPECT_TRUE(o.h.bridge().calls().findCallSession("held")) << "the call was ended";
   EXPECT_TRUE(o.log.has("held INVITE sent on the lost tunnel connection has no answer: answering 503"));

   std::unique_ptr<sip::SipMessage> cancelled;
   const auto deadline = std::chrono::steady_clock::now() + 5s;
   while (!cancelled && std::chrono::steady_clock::now() < deadline)
   {
      ASSERT_TRUE(o.phone.sendTo(o.sipPort, cancel));
      cancelled = receiveFor(o.phone, "SIP/2.0 ", "held", "CANCEL", 300ms);
   }
   ASSERT_TRUE(cancelled) << "the CANCEL's retransmission is absorbed";
   EXPECT_TRUE(o.pbxSip->request("CANCEL"));
   EXPECT_TRUE(o.h.bridge().calls().findCallSession("held")) << "the CANCEL ended the call";

   // The next offer crosses instead of being refused 491.
   ASSERT_TRUE(o.phone.sendTo(o.sipPort, reInvite(3)));
   auto next = receiveFor(o.phone, "SIP/2.0 ", "held", "INVITE");
   while (next && next->statusCode() < 200)
      next = receiveFor(o.phone, "SIP/2.0 ", "held", "INVITE");
   ASSERT_TRUE(next);
   EXPECT_EQ(next->statusCode(), 200);
   EXPECT_TRUE(o.pbxSip->request("INVITE"));
}
}
}
