// Reading the phone's SDP, rewriting the PBX's SDP for the phone, and
// pairing media descriptions with the connections of earlier SDPs.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "CallTestHost.h"
#include "sip/Exception.h"
#include "support/BridgeLogCapture.h"

namespace zuvt
{
namespace
{
using test::BridgeLogCapture;
using test::CallMessages;
using test::CallTestHost;

// inet_addr returns the address in network byte order, the form the connection fields hold, so
// expected addresses compare without conversion; every call here passes a literal dotted quad.
std::uint32_t ip(const char* text) { return inet_addr(text); }

// Each test gets a fresh log capture, host, message builder and one call session, so media
// connections and logged lines from one test never reach another.
class CallSdpTest : public ::testing::Test
{
 protected:
   CallSdpTest()
   {
      // The phone-side INVITE, without SDP, only makes the registry create the session for this
      // call's Call-ID. It is never passed to processLocalRequest, so the offer/answer state is
      // untouched and the tests call local_sdp and remote_sdp directly.
      auto invite = call.request(true, "INVITE", "l1", 1);
      session = host.registry.getCallSession(*invite);
   }

   static sip::SdpContents parse(const std::string& text) { return sip::SdpContents::parse(text); }

   // Declaration order sets construction order: the capture exists before host and session are
   // built, and since members are destroyed in reverse it still records what the session and host
   // log while they are torn down.
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   std::shared_ptr<CallSession> session;
};

TEST_F(CallSdpTest, PhoneEndpointsFromItsSdp)
{
   // Each case gives an SDP text, the connection address the session must read from it, and the
   // RTP and RTCP ports in host order.
   struct Case
   {
      const char* name;
      std::string sdp;
      const char* addr;
      std::uint16_t rtp, rtcp;
   } cases[] = {
      {"rtcp is the next port", test::sdp("127.0.0.1", 4000), "127.0.0.1", 4000, 4001},
      {"rtcp attribute", test::sdp("127.0.0.1", 4000, 0, false, "a=rtcp:4005 IN IP4 127.0.0.1\r\n"),
       "127.0.0.1", 4000, 4005},
      {"session-level rtcp attribute",
       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=rtcp:4009\r\n"
       "m=audio 4000 RTP/AVP 0\r\n",
       "127.0.0.1", 4000, 4009},
      {"disabled medium", test::sdp("127.0.0.1", 0), "127.0.0.1", 0, 0},
      {"medium connection line wins", test::sdp("127.0.0.1", 4000, 0, false, "c=IN IP4 127.0.0.7\r\n"),
       "127.0.0.7", 4000, 4001},
   };
   // Every case reuses the same session, so each local_sdp call must replace the previous case's
   // connection rather than add one; the size check of 1 proves it.
   for (auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      auto sdp = parse(c.sdp);
      // The session's fields are guarded by its recursive mutex; the tests hold it around every
      // local_sdp or remote_sdp call and every field read.
      std::lock_guard<std::recursive_mutex> lock(session->mutex);
      session->local_sdp(&sdp);
      ASSERT_EQ(session->mediaConnections.size(), 1u);
      const auto& mc = *session->mediaConnections[0];
      EXPECT_EQ(mc.localAddr.load(), ip(c.addr));
      // Ports are stored in network byte order, so ntohs turns them back: the first case stores
      // htons(4000) and htons(4001), the next-port default. Port 0 gives an RTCP port of 0, not 1.
      EXPECT_EQ(ntohs(mc.localRtpPort.load()), c.rtp);
      EXPECT_EQ(ntohs(mc.localRtcpPort.load()), c.rtcp);
      // The phone's SDP itself is left alone.
      EXPECT_EQ(sdp, parse(c.sdp));
   }
}

// SDP as phones in the field write it, through the message's SDP: the
// phone's is read and goes on byte for byte; the far side's gets the
// bridge's address and port in its c= and m= lines and nothing else changes.
// "{A}" stands for the connection address, "{P}" for the audio port.
TEST_F(CallSdpTest, FieldSdpVariantsReadRelayedOrRefused)
{
   // readable false marks SDP the parser must reject; such rows never reach the session.
   const struct
   {
      const char* name;
      std::string sdp;
      bool readable;
   } rows[] = {
      {"empty s=, no t=",
       "v=0\r\no=- 3 3 IN IP4 192.0.2.1\r\ns=\r\nc=IN IP4 {A}\r\nm=audio {P} RTP/AVP 0 8 101\r\n"
       "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n",
       true},
      {"blank s=, attributes before t=, unknown lines",
       "v=0\r\no=user 1 1 IN IP4 192.0.2.1\r\ns= \r\na=X-nat:0\r\nc=IN IP4 {A}\r\nt=0 0\r\n"
       "x-vendor=1\r\nm=audio {P} RTP/AVP 8\r\na=ptime:20\r\ny=2\r\n",
       true},
      {"LF-only ends, trailing blanks, media connection after attributes",
       "v=0\no=- 1 1 IN IP4 192.0.2.1 \ns=-\nt=0 0 \nm=audio {P} RTP/AVP 0 \na=sendrecv \nc=IN IP4 {A} \n",
       true},
      {"no line end after the last line",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\nm=audio {P} RTP/AVP 0", true},
      {"connection without address",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4\r\nm=audio {P} RTP/AVP 0\r\n", false},
      {"media port not a number",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nm=audio {P}x RTP/AVP 0\r\n", false},
   };
   // Each search restarts at the front of the text. This ends because neither the address nor the
   // decimal port contains a brace.
   auto fill = [](std::string text, const std::string& addr, unsigned port) {
      for (auto at = text.find("{A}"); at != std::string::npos; at = text.find("{A}"))
         text.replace(at, 3, addr);
      for (auto at = text.find("{P}"); at != std::string::npos; at = text.find("{P}"))
         text.replace(at, 3, std::to_string(port));
      return text;
   };
   std::lock_guard<std::recursive_mutex> lock(session->mutex);
   // cseq gives each row its own branches ("r1", "t1", …) and phone port, 4000 + 2 * cseq: the
   // first row gets 4002 and the second 4004. It is raised for refused rows too, so ports keep
   // climbing.
   unsigned cseq = 1;
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      const unsigned phonePort = 4000 + 2 * cseq;
      const std::string phoneSdp = fill(row.sdp, "127.0.0.5", phonePort);
      auto fromPhone = call.response(true, 200, "INVITE", "r" + std::to_string(cseq), cseq, phoneSdp);
      const std::string farSdp = fill(row.sdp, "10.9.9.9", 30000);
      auto fromFar = call.request(false, "INVITE", "t" + std::to_string(cseq), cseq, farSdp);
      ++cseq;
      if (!row.readable)
      {
         // Both messages throw when their SDP is read. The session is not touched for this row, so
         // it keeps the previous row's connection.
         EXPECT_THROW(fromPhone->getSdp(), sip::ParseException);
         EXPECT_THROW(fromFar->getSdp(), sip::ParseException);
         continue;
      }

      session->local_sdp(fromPhone->getSdp());
      ASSERT_EQ(session->mediaConnections.size(), 1u);
      EXPECT_EQ(session->mediaConnections[0]->localAddr.load(), ip("127.0.0.5"));
      EXPECT_EQ(ntohs(session->mediaConnections[0]->localRtpPort.load()), phonePort);
      // Reading the phone's SDP must leave the message body exactly as received.
      EXPECT_EQ(fromPhone->body(), phoneSdp);

      session->remote_sdp(fromFar->getSdp(), "127.0.0.1");
      EXPECT_EQ(fromFar->body(), fill(row.sdp, "127.0.0.1", host.pairPort(0)));
      EXPECT_EQ(ntohs(session->mediaConnections[0]->remoteRtpPort.load()), 30000);
      EXPECT_EQ(session->mediaConnections[0]->remoteAddr.load(), ip("10.9.9.9"));
   }
}

TEST_F(CallSdpTest, TunnelSdpPointsThePhoneAtTheBridge)
{
   auto sdp = parse("v=0\r\no=- 1 1 IN IP4 10.9.9.9\r\ns=-\r\nc=IN IP4 10.9.9.9\r\nt=0 0\r\n"
                    "m=audio 30000 RTP/AVP 0\r\nc=IN IP4 10.9.9.8\r\na=rtcp:30011\r\n"
                    "m=video 0 RTP/AVP 96\r\na=rtcp:30013\r\n");
   std::lock_guard<std::recursive_mutex> lock(session->mutex);
   session->remote_sdp(&sdp, "127.0.0.1");

   // After the rewrite the session-level c= and the audio's own c= both name the bridge. The
   // audio's rtcp attribute is removed, because the bridge's pair supplies the RTCP port.
   const auto& s = sdp.session();
   ASSERT_TRUE(s.connection);
   EXPECT_EQ(s.connection->address, "127.0.0.1");
   const auto& audio = s.media[0];
   EXPECT_EQ(audio.connections[0].address, "127.0.0.1");
   EXPECT_EQ(audio.port, host.pairPort(0));
   EXPECT_FALSE(audio.exists("rtcp"));
   // A disabled description keeps port 0 and is not served.
   EXPECT_EQ(s.media[1].port, 0u);
   EXPECT_TRUE(s.media[1].exists("rtcp"));
   EXPECT_TRUE(log.has("MC #1 is disabled"));

   // Each description gets a connection, indexed as in the SDP, but only the enabled one is given
   // a socket pair.
   ASSERT_EQ(session->mediaConnections.size(), 2u);
   const auto& mc = *session->mediaConnections[0];
   EXPECT_EQ(mc.remoteAddr.load(), ip("10.9.9.8"));
   EXPECT_EQ(ntohs(mc.remoteRtpPort.load()), 30000);
   EXPECT_EQ(ntohs(mc.remoteRtcpPort.load()), 30011);
   EXPECT_NE(mc.socket.load(), nullptr);
   EXPECT_EQ(session->mediaConnections[1]->socket.load(), nullptr);
}

// With no session-level c=, none is added: only the description's own c= and its port are
// rewritten.
TEST_F(CallSdpTest, WithoutSessionConnectionOnlyMediaLinesChange)
{
   auto sdp = parse("v=0\r\no=- 1 1 IN IP4 10.9.9.9\r\ns=-\r\nt=0 0\r\n"
                    "m=audio 30000 RTP/AVP 0\r\nc=IN IP4 10.9.9.9\r\n");
   std::lock_guard<std::recursive_mutex> lock(session->mutex);
   session->remote_sdp(&sdp, "127.0.0.1");
   EXPECT_FALSE(sdp.session().connection);
   EXPECT_EQ(sdp.session().media[0].connections[0].address, "127.0.0.1");
   EXPECT_EQ(sdp.session().media[0].port, host.pairPort(0));
}

// Replaces every "{KEY}" of `text` with its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
   // Each key is replaced in turn. After a replacement the search resumes past the inserted value,
   // so a value that itself contains the token cannot loop. Values with no matching token change
   // nothing.
   for (const auto& [key, value] : values)
   {
      const std::string token = "{" + key + "}";
      for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
         text.replace(at, token.size(), value);
   }
   return text;
}

// The RTP port of the connection's socket pair as text, or "none" when it has no pair. An expected
// body built with "none" then differs visibly from the real one.
std::string pairPortOf(const RtpMediumConnection& mc)
{
   const RtpSocket* pair = mc.socket.load();
   return pair ? std::to_string(pair->rtpPort()) : "none";
}

// Several media descriptions under one session-level address, from the
// phone and from the far side: each description's endpoint is the one its
// SDP named, whatever the rewriting of an earlier description did to the
// text. "{A}" is the session address, "{O}" a description's own, "{P0}" and
// "{P1}" the ports.
TEST_F(CallSdpTest, EachMediaDescriptionKeepsTheEndpointItsSdpNamed)
{
   // firstHasOwnAddress marks rows where the first description carries its own c= ({O}), which
   // must override the session address for that description only.
   const struct
   {
      const char* name;
      const char* media;
      bool firstHasOwnAddress;
   } rows[] = {
      {"audio and video", "m=audio {P0} RTP/AVP 0\r\nm=video {P1} RTP/AVP 96\r\n", false},
      {"two audio", "m=audio {P0} RTP/AVP 0\r\nm=audio {P1} RTP/AVP 8\r\n", false},
      {"first with an address of its own",
       "m=audio {P0} RTP/AVP 0\r\nc=IN IP4 {O}\r\nm=video {P1} RTP/AVP 96\r\n", true},
   };
   std::lock_guard<std::recursive_mutex> lock(session->mutex);
   unsigned n = 0;
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      const std::string text =
         std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\n") + row.media;
      // The ports are spaced per row: row 0 uses 4000/4004 and row 1 uses 4010/4014. n is raised
      // before it serves as CSeq, so the CSeq values run 1, 2, 3.
      const std::string p0 = std::to_string(4000 + 10 * n), p1 = std::to_string(4004 + 10 * n);
      ++n;

      const std::string phoneSdp = fill(text, {{"A", "127.0.0.5"}, {"O", "127.0.0.6"}, {"P0", p0}, {"P1", p1}});
      auto fromPhone = call.response(true, 200, "INVITE", "r" + p0, n, phoneSdp);
      session->local_sdp(fromPhone->getSdp());
      ASSERT_EQ(session->mediaConnections.size(), 2u);
      const auto& phone0 = *session->mediaConnections[0];
      const auto& phone1 = *session->mediaConnections[1];
      // The second description always falls back to the session-level address, even when the first
      // one named its own.
      EXPECT_EQ(phone0.localAddr.load(), ip(row.firstHasOwnAddress ? "127.0.0.6" : "127.0.0.5"));
      EXPECT_EQ(phone1.localAddr.load(), ip("127.0.0.5"));
      EXPECT_EQ(std::to_string(ntohs(phone0.localRtpPort.load())), p0);
      EXPECT_EQ(std::to_string(ntohs(phone1.localRtpPort.load())), p1);
      EXPECT_EQ(fromPhone->body(), phoneSdp);

      const std::string farSdp = fill(text, {{"A", "10.9.9.9"}, {"O", "10.9.9.6"}, {"P0", "30000"}, {"P1", "30002"}});
      auto fromFar = call.request(false, "INVITE", "t" + p0, n, farSdp);
      session->remote_sdp(fromFar->getSdp(), "127.0.0.1");
      ASSERT_EQ(session->mediaConnections.size(), 2u);
      const auto& far0 = *session->mediaConnections[0];
      const auto& far1 = *session->mediaConnections[1];
      EXPECT_EQ(far0.remoteAddr.load(), ip(row.firstHasOwnAddress ? "10.9.9.6" : "10.9.9.9"));
      EXPECT_EQ(far1.remoteAddr.load(), ip("10.9.9.9"));
      EXPECT_EQ(ntohs(far0.remoteRtpPort.load()), 30000);
      EXPECT_EQ(ntohs(far1.remoteRtpPort.load()), 30002);
      EXPECT_EQ(fromFar->body(), fill(text, {{"A", "127.0.0.1"}, {"O", "127.0.0.1"},
                                             {"P0", pairPortOf(far0)}, {"P1", pairPortOf(far1)}}));
   }
}

// ICE attributes describe transport addresses; where the bridge relays a
// media description it is the endpoint, so they are left out of the phone's
// SDP and of the far side's, at both levels. A disabled description is not
// relayed and keeps its own. "{A}" is the address, "{P0}", "{P1}" the ports.
TEST_F(CallSdpTest, IceAttributesOfRelayedMediaAreLeftOut)
{
   const struct
   {
      const char* name;
      const char* sdp;
      // This expected text still contains the placeholders and is filled with the same values as
      // the input.
      const char* relayed;   // the same without the lines the bridge leaves out
   } rows[] = {
      {"media level",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\n"
       "m=audio {P0} RTP/AVP 0 101\r\na=ice-ufrag:F7gI\r\na=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n"
       "a=candidate:1 1 UDP 2130706431 {A} {P0} typ host\r\n"
       "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr {A} rport {P0}\r\n"
       "a=rtpmap:101 telephone-event/8000\r\na=ice-options:trickle\r\na=sendrecv\r\n",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\n"
       "m=audio {P0} RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n"},
      {"session level, two media",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\na=ice-ufrag:8hhY\r\n"
       "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\na=ice-options:ice2 trickle\r\na=group:BUNDLE 0\r\n"
       "m=audio {P0} RTP/AVP 0\r\na=candidate:1 1 UDP 2130706431 {A} {P0} typ host\r\n"
       "a=remote-candidates:1 192.0.2.9 5000\r\na=mid:0\r\n"
       "m=video {P1} RTP/AVP 96\r\na=candidate:1 1 UDP 2130706431 {A} {P1} typ host\r\n",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
       "m=audio {P0} RTP/AVP 0\r\na=mid:0\r\nm=video {P1} RTP/AVP 96\r\n"},
      {"disabled description keeps its own",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\na=ice-ufrag:8hhY\r\n"
       "m=audio {P0} RTP/AVP 0\r\na=candidate:1 1 UDP 2130706431 {A} {P0} typ host\r\n"
       "m=video 0 RTP/AVP 96\r\na=candidate:1 1 UDP 2130706431 192.0.2.7 9 typ host\r\n",
       "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 {A}\r\nt=0 0\r\n"
       "m=audio {P0} RTP/AVP 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=candidate:1 1 UDP 2130706431 192.0.2.7 9 typ host\r\n"},
   };
   std::lock_guard<std::recursive_mutex> lock(session->mutex);
   unsigned n = 0;
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      ++n;
      const std::vector<std::pair<std::string, std::string>> phone = {
         {"A", "127.0.0.5"}, {"P0", "4000"}, {"P1", "4002"}};
      auto fromPhone = call.response(true, 200, "INVITE", "r" + std::to_string(n), n, fill(row.sdp, phone));
      session->local_sdp(fromPhone->getSdp());
      // Unlike SDP without ICE, the phone's body is rewritten here: its ICE lines are removed
      // before it goes on.
      EXPECT_EQ(fromPhone->body(), fill(row.relayed, phone));

      const std::vector<std::pair<std::string, std::string>> far = {
         {"A", "10.9.9.9"}, {"P0", "30000"}, {"P1", "30002"}};
      auto fromFar = call.request(false, "INVITE", "t" + std::to_string(n), n, fill(row.sdp, far));
      session->remote_sdp(fromFar->getSdp(), "127.0.0.1");
      const auto& mcs = session->mediaConnections;
      // With a single connection {P1} maps to an empty string. Rows whose expected text has no
      // {P1}, including the disabled video kept at port 0, never use it.
      EXPECT_EQ(fromFar->body(),
                fill(row.relayed, {{"A", "127.0.0.1"}, {"P0", pairPortOf(*mcs.at(0))},
                                   {"P1", mcs.size() > 1 ? pairPortOf(*mcs[1]) : ""}}));
   }
}

// processForwardLoopback gets "FWLP" followed by two endpoints: first the phone endpoint, then the
// PBX endpoint it stands for.
TEST_F(CallSdpTest, AnnouncedLoopbackPointsThePhoneAtTheOtherPhone)
{
   // "FWLP": the PBX's endpoint 10.9.9.9:30000 stands for the phone endpoint
   // 127.0.0.9:6000 on this bridge.
   auto endpoint = [](const char* addr, std::uint16_t port) {
      std::string e("\x02\x00", 2);
      // Each endpoint is eight bytes: the fixed two-byte prefix as given, then the port from htons
      // and the address from inet_addr, both in network order.
      std::uint16_t p = htons(port);
      std::uint32_t a = inet_addr(addr);
      e.append(reinterpret_cast<const char*>(&p), 2);
      e.append(reinterpret_cast<const char*>(&a), 4);
      return e;
   };
   host.media.processForwardLoopback("FWLP" + endpoint("127.0.0.9", 6000) +
                                     endpoint("10.9.9.9", 30000));
   ASSERT_EQ(host.media.loopbackCount(), 1u);

   auto sdp = parse(test::sdp("10.9.9.9", 30000, 0, false, "a=rtcp:30001\r\n"));
   std::lock_guard<std::recursive_mutex> lock(session->mutex);
   session->remote_sdp(&sdp, "127.0.0.1");
   EXPECT_EQ(sdp.session().connection->address, "127.0.0.9");
   EXPECT_EQ(sdp.session().media[0].port, 6000u);
   EXPECT_FALSE(sdp.session().media[0].exists("rtcp"));
   EXPECT_TRUE(log.has("Port set by loop partner"));
   // The mapping has been used up.
   EXPECT_EQ(host.media.loopbackCount(), 0u);
}

// Connections are matched to descriptions across successive phone SDPs: first audio only, then
// audio plus a second description, then audio only again, then two audio descriptions.
TEST_F(CallSdpTest, MediaDescriptionsKeepTheirConnectionsAcrossSdps)
{
   std::lock_guard<std::recursive_mutex> lock(session->mutex);
   auto first = parse(test::sdp("127.0.0.1", 4000));
   session->local_sdp(&first);
   auto audio = session->mediaConnections.at(0);

   log.clear();
   // The second SDP adds a description that the log reports as video.
   auto second = parse(test::sdp("127.0.0.1", 4000, 4002, true));
   session->local_sdp(&second);
   ASSERT_EQ(session->mediaConnections.size(), 2u);
   // Reuse is checked by shared_ptr identity: the same connection object, not an equal one.
   EXPECT_EQ(session->mediaConnections[0], audio);
   EXPECT_TRUE(log.has("MC #0 reused old audio RTP/AVP"));
   EXPECT_TRUE(log.has("MC #1 created new video RTP/AVP"));
   auto video = session->mediaConnections[1];
   // sessionCount is the number of media sessions the host's media layer serves: one per enabled
   // connection, so 2 here.
   EXPECT_EQ(host.media.sessionCount(), 2u);

   log.clear();
   // Applying the audio-only SDP again drops the now-missing video connection from the list and
   // releases its socket. The test's own shared_ptr keeps the object alive so it can still be
   // inspected.
   session->local_sdp(&first);
   ASSERT_EQ(session->mediaConnections.size(), 1u);
   EXPECT_EQ(session->mediaConnections[0], audio);
   EXPECT_TRUE(log.has("MC is disabled (missing)"));
   EXPECT_EQ(video->socket.load(), nullptr);
   EXPECT_EQ(host.media.sessionCount(), 1u);

   // Two audio descriptions: the first reuses the old one, the second is new.
   auto twoAudio = parse(test::sdp("127.0.0.1", 4000, 0, false, "m=audio 4010 RTP/AVP 8\r\n"));
   // Descriptions of the same type are paired in order: the first audio takes the old connection
   // and the second gets a new one.
   session->local_sdp(&twoAudio);
   ASSERT_EQ(session->mediaConnections.size(), 2u);
   EXPECT_EQ(session->mediaConnections[0], audio);
   EXPECT_NE(session->mediaConnections[1], audio);
}
}
}
