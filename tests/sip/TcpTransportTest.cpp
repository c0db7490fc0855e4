/*
 * Drives the SIP stack's TCP transport from raw loopback sockets. It covers a stream cut into
 * messages by Content-Length, responses returned on the request's connection or to its sent-by
 * port, one outgoing connection reused per peer, and broken streams closed. At the connection
 * limit, silent connections are evicted before used ones, then the least recently used. TcpPeer is
 * the far end of one connection, and TcpStackTest owns a stack with UDP and TCP on one port and
 * runs it from the test thread. The stack does nothing unless a test calls nextSip or pump, so
 * each peer write needs one before the stack has read it, and each stack.send needs a pump before
 * the peer can read the reply.
 */
#include "sip/TcpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "runtime/Clock.h"
#include "runtime/LogRepeat.h"
#include "sip/Helper.h"
#include "sip/SipMessage.h"
#include "sip/SipStack.h"
#include "support/BridgeLogCapture.h"
#include "support/OpenFileLimit.h"
#include "support/SipSipp.h"
#include "support/SipTestApp.h"

namespace
{
// A TCP socket on 127.0.0.1, connected to a port or accepting one peer.
class TcpPeer
{
 public:
   // Takes ownership of fd and closes it on destruction; -1 means there is nothing to close.
   explicit TcpPeer(int fd) : fd_(fd) {}
   ~TcpPeer()
   {
      if (fd_ >= 0)
         ::close(fd_);
   }
   // A failed connect is recorded as a test failure, but the descriptor is still returned.
   static TcpPeer connectTo(int port)
   {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
         ADD_FAILURE() << "connect failed";
      return TcpPeer(fd);
   }
   // Moving leaves the source at -1 so only one object closes the descriptor. vector<TcpPeer>
   // relies on this when it grows, and the declared move constructor leaves the class without a
   // copy constructor.
   TcpPeer(TcpPeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

   // MSG_NOSIGNAL makes a send on a connection the stack has closed fail with an error instead of
   // raising SIGPIPE and ending the test run; a short send fails the test.
   void write(const std::string& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size()); }
   // Bytes read within timeoutMs; nullopt when the peer closed.
   std::optional<std::string> read(int timeoutMs)
   {
      // The first poll waits the whole timeoutMs. Once bytes arrive, each further poll waits only
      // 20 ms, collecting what follows until the stream pauses. An empty result means the
      // connection is open but nothing came, which tests use to tell open from closed.
      std::string out;
      pollfd p{fd_, POLLIN, 0};
      while (::poll(&p, 1, timeoutMs) > 0)
      {
         char buffer[4096];
         ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
         // recv returning 0 is the peer's close. Bytes read before it are still returned, so
         // nullopt means a close with nothing read.
         if (n <= 0)
            return out.empty() ? std::nullopt : std::optional<std::string>(out);
         out.append(buffer, static_cast<std::size_t>(n));
         timeoutMs = 20;
      }
      return out;
   }
   int fd() const { return fd_; }

 private:
   int fd_;
};

class TcpStackTest : public ::testing::Test
{
 protected:
   // Fills port with the stack's listening port and keeps the TCP transport so tests can query
   // connectionCount.
   TcpStackTest() { tcp = zuvt::test::addUdpAndTcpOnOnePort(stack, port); }

   // Builds a MESSAGE to the stack whose Call-ID is "tcp-" plus branch, with an exact
   // Content-Length; its Via names port 9 as sent-by. Tests turn it into other requests by
   // replacing fixed substrings, so the exact spelling here matters.
   std::string request(const std::string& branch, const std::string& body = {}) const
   {
      std::ostringstream s;
      s << "MESSAGE sip:svc@127.0.0.1:" << port << " SIP/2.0\r\n"
        << "Via: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK" << branch << ";rport\r\n"
        << "From: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:svc@127.0.0.1>\r\n"
        << "Call-ID: tcp-" << branch << "\r\nCSeq: 1 MESSAGE\r\n"
        << "Content-Type: text/plain\r\nContent-Length: " << body.size() << "\r\n\r\n"
        << body;
      return s.str();
   }

   // The do-while checks at least once even for a tiny timeout, and each miss lets the stack work
   // for 5 ms. receiveAny's result is recast to SipMessage. Returns nullptr on timeout.
   std::unique_ptr<sip::SipMessage> nextSip(int timeoutMs = 1000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      do
      {
         if (auto m = stack.receiveAny())
            return std::unique_ptr<sip::SipMessage>(static_cast<sip::SipMessage*>(m.release()));
         stack.process(5);
      } while (std::chrono::steady_clock::now() < end);
      return nullptr;
   }

   void pump(int ms)
   {
      // Uses the real steady clock, so pumping still ends while a test holds its FakeSteadyClock
      // still.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < end)
         stack.process(2);
   }

   sip::SipStack stack;
   sip::TcpTransport* tcp = nullptr;
   int port = 0;
};
}

TEST_F(TcpStackTest, TwoMessagesInOneReadAndOneMessageOverSeveralReads)
{
   auto peer = TcpPeer::connectTo(port);
   // Two requests in one write must come out as two messages.
   peer.write(request("m1", "first") + request("m2", "second"));
   auto m1 = nextSip();
   auto m2 = nextSip();
   ASSERT_TRUE(m1 && m2);
   EXPECT_EQ(m1->body(), "first");
   EXPECT_EQ(m2->body(), "second");
   EXPECT_EQ(m1->getSource().type(), sip::TransportType::Tcp);

   std::string whole = request("m3", "split body");
   // Cuts after 10 bytes, then just after the last header line's CRLF but before the blank line,
   // then 3 bytes short of the end. So the body "split body" lacks "ody" until the final write,
   // and no cut may yield a message.
   std::size_t cuts[] = {10, whole.find("\r\n\r\n") + 2, whole.size() - 3};
   std::size_t at = 0;
   for (std::size_t cut : cuts)
   {
      peer.write(whole.substr(at, cut - at));
      at = cut;
      // Each partial write is pumped for 50 ms to show that the stack holds the incomplete frame
      // instead of delivering it.
      EXPECT_FALSE(nextSip(50));
   }
   peer.write(whole.substr(at));
   auto m3 = nextSip();
   ASSERT_TRUE(m3);
   EXPECT_EQ(m3->body(), "split body");

   // The response goes back on the connection the request came on.
   stack.send(*sip::Helper::makeResponse(*m3, 200));
   // The stack writes only while pumped, so the reply is not on the socket before this.
   pump(50);
   auto reply = peer.read(500);
   ASSERT_TRUE(reply);
   auto parsed = sip::SipMessage::make(*reply);
   ASSERT_TRUE(parsed);
   EXPECT_EQ(parsed->statusCode(), 200);
   EXPECT_EQ(parsed->callId(), "tcp-m3");
}

TEST_F(TcpStackTest, RepeatedTwoHundredGoesBackOnTheRequestsConnection)
{
   auto peer = TcpPeer::connectTo(port);
   // No rport, and a sent-by port nobody listens on: only the connection
   // leads back to the peer.
   std::string invite = request("inv");
   // Replaces the 7-character "MESSAGE" of the request line and the 9-character "1 MESSAGE" of the
   // CSeq. Removing the 6-character ";rport" leaves only sent-by port 9, where nothing listens.
   invite.replace(invite.find("MESSAGE sip"), 7, "INVITE");
   invite.replace(invite.find("1 MESSAGE"), 9, "1 INVITE");
   invite.replace(invite.find(";rport"), 6, "");
   peer.write(invite);
   auto m = nextSip();
   ASSERT_TRUE(m);
   auto ok = sip::Helper::makeResponse(*m, 200);
   stack.send(*ok);
   pump(50);
   auto first = peer.read(500);
   ASSERT_TRUE(first);
   EXPECT_NE(first->find("SIP/2.0 200"), std::string::npos);
   // The 2xx ended the transaction: the repeat is sent statelessly.
   stack.send(*ok);
   pump(50);
   auto again = peer.read(500);
   ASSERT_TRUE(again);
   EXPECT_NE(again->find("SIP/2.0 200"), std::string::npos);
   // The stateless repeat used the existing connection rather than opening a new one.
   EXPECT_EQ(tcp->connectionCount(), 1u);
}

TEST_F(TcpStackTest, BrokenStreamsAreClosedAndTheStackGoesOn)
{
   struct Case
   {
      const char* what;
      std::string data;
   };
   // Each case breaks framing a different way: a header section longer than kMaxHeaderBytes with
   // no blank line, a Content-Length that is not a number, and a Content-Length too large to
   // accept.
   const Case cases[] = {
      {"endless header", "MESSAGE sip:x SIP/2.0\r\nX: " + std::string(sip::TcpTransport::kMaxHeaderBytes + 10, 'a')},
      {"Content-Length not a number", "MESSAGE sip:x SIP/2.0\r\nContent-Length: many\r\n\r\n"},
      {"Content-Length too large", "MESSAGE sip:x SIP/2.0\r\nContent-Length: 99999999\r\n\r\n"},
   };
   for (const auto& c : cases)
   {
      auto peer = TcpPeer::connectTo(port);
      peer.write(c.data);
      pump(50);
      // read gives nullopt only when the stack has closed the connection.
      EXPECT_FALSE(peer.read(200)) << c.what << ": connection still open";
   }
   // Garbage with a proper frame is dropped, the connection stays.
   auto peer = TcpPeer::connectTo(port);
   // The frame is complete by Content-Length but does not start with a SIP start line. The stack
   // drops it and stays in step for the next request.
   peer.write("garbage\r\nContent-Length: 3\r\n\r\nabc");
   EXPECT_FALSE(nextSip(100));
   peer.write(request("ok"));
   auto ok = nextSip();
   ASSERT_TRUE(ok);
   EXPECT_EQ(ok->callId(), "tcp-ok");
}

TEST_F(TcpStackTest, RequestsToAPeerReuseOneConnection)
{
   // Port 0 in sa lets the kernel choose a free port, which getsockname then reads back.
   int listener = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
   ::listen(listener, 4);
   socklen_t len = sizeof sa;
   ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
   int peerPort = ntohs(sa.sin_port);

   auto makeRequest = [&](const std::string& callId) {
      sip::SipMessage m;
      // transport=tcp in the request URI makes the stack send over TCP to the listener.
      m.setRequestLine("MESSAGE", *sip::Uri::parse("sip:x@127.0.0.1:" + std::to_string(peerPort) + ";transport=tcp"));
      m.from() = *sip::NameAddr::parse("<sip:svc@127.0.0.1>;tag=s1");
      m.to() = *sip::NameAddr::parse("<sip:x@127.0.0.1>");
      m.callId() = callId;
      m.cseq() = {1, "MESSAGE"};
      return m;
   };
   stack.send(makeRequest("r1"));
   pump(50);
   int fd = ::accept(listener, nullptr, nullptr);
   ASSERT_GE(fd, 0);
   TcpPeer peer(fd);
   auto first = peer.read(500);
   ASSERT_TRUE(first);
   auto parsed = sip::SipMessage::make(*first);
   ASSERT_TRUE(parsed);
   EXPECT_EQ(parsed->vias()[0].transport(), "TCP");
   // The Via carries the stack's listening port, not the local port of the outgoing connection.
   EXPECT_EQ(parsed->vias()[0].sentPort(), port);

   stack.send(makeRequest("r2"));
   pump(50);
   auto second = peer.read(500);
   ASSERT_TRUE(second);
   EXPECT_NE(second->find("Call-ID: r2"), std::string::npos);
   // The second request came on the connection accepted above without a second accept, and the
   // transport still holds one connection.
   EXPECT_EQ(tcp->connectionCount(), 1u);

   // The response on that connection reaches the client transaction.
   auto response = sip::Helper::makeResponse(*sip::SipMessage::make(*second), 202);
   // The 202 is written back on the stack's own outgoing connection and must still reach the
   // client transaction.
   peer.write(response->encode());
   auto up = nextSip();
   ASSERT_TRUE(up);
   EXPECT_EQ(up->statusCode(), 202);
   ::close(listener);
}

TEST_F(TcpStackTest, ResponseAfterTheRequestsConnectionClosedGoesToTheSentByPort)
{
   int listener = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
   ::listen(listener, 4);
   socklen_t len = sizeof sa;
   ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
   std::string sentBy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

   // With and without a transaction (the 2xx ended the INVITE's, so its
   // repeat goes statelessly); rport names the closed connection's port.
   for (const char* method : {"MESSAGE", "INVITE"})
   {
      std::string text = request(std::string("closed-") + method);
      text.replace(text.find("127.0.0.1:9"), 11, sentBy);
      text.replace(0, 7, method);
      text.replace(text.find("1 MESSAGE"), 9, std::string("1 ") + method);
      std::unique_ptr<sip::SipMessage> m;
      {
         auto peer = TcpPeer::connectTo(port);
         peer.write(text);
         m = nextSip();
         ASSERT_TRUE(m) << method;
      }
      pump(50);   // the stack sees the connection close
      auto ok = sip::Helper::makeResponse(*m, 200);
      stack.send(*ok);
      // For INVITE the 200 is sent twice: the first ends the transaction and the second goes
      // statelessly.
      if (std::string(method) == "INVITE")
         stack.send(*ok);
      pump(50);
      pollfd p{listener, POLLIN, 0};
      // The stack has to open a new connection to the sent-by port, and poll waits for it on the
      // listener.
      ASSERT_EQ(::poll(&p, 1, 500), 1) << method;
      TcpPeer back(::accept(listener, nullptr, nullptr));
      // Pumping after accept lets the stack write anything still queued for the new connection.
      pump(50);
      auto got = back.read(500);
      ASSERT_TRUE(got) << method;
      // Both 200s to the INVITE arrive on the one connection the stack opened.
      EXPECT_EQ(zuvt::test::occurrences(*got, "SIP/2.0 200"), std::string(method) == "INVITE" ? 2u : 1u) << *got;
   }
   ::close(listener);
}

TEST_F(TcpStackTest, IdleConnectionsAtTheLimitMakeRoomForAPhone)
{
   zuvt::test::BridgeLogCapture log(zuvt::log::kInfo);
   std::vector<TcpPeer> idle;
   // Pumping at every 16th connect, starting with the first, lets the stack accept connections as
   // they arrive instead of all at the end.
   auto open = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i)
      {
         idle.push_back(TcpPeer::connectTo(port));
         if (i % 16 == 0)
            pump(5);
      }
   };
   open(sip::TcpTransport::kMaxConnections);
   pump(50);
   ASSERT_EQ(tcp->connectionCount(), sip::TcpTransport::kMaxConnections);
   // The first connection has delivered a message: the silent ones opened
   // after it go first, although it is the oldest.
   idle[0].write(request("early"));
   ASSERT_TRUE(nextSip());
   // 44 more connections go past kMaxConnections, so the stack has to close some.
   open(44);
   pump(50);
   EXPECT_LE(tcp->connectionCount(), sip::TcpTransport::kMaxConnections);

   auto phone = TcpPeer::connectTo(port);
   phone.write(request("phone"));
   auto m = nextSip(3000);
   ASSERT_TRUE(m) << "the phone's request got no answer";
   EXPECT_EQ(m->callId(), "tcp-phone");
   stack.send(*sip::Helper::makeResponse(*m, 200));
   pump(50);
   auto reply = phone.read(1000);
   ASSERT_TRUE(reply);
   EXPECT_NE(reply->find("SIP/2.0 200"), std::string::npos);

   EXPECT_LE(tcp->connectionCount(), sip::TcpTransport::kMaxConnections);
   EXPECT_TRUE(log.has("that has sent no complete message"));
   // The idle connections opened first made room; the used one stays.
   EXPECT_FALSE(idle[1].read(500)) << "oldest idle connection still open";
   auto early = idle[0].read(100);
   // Empty means still open with nothing to read, since the "early" request was never answered.
   EXPECT_TRUE(early && early->empty()) << "the used connection was closed";
}

TEST_F(TcpStackTest, FloodOfSilentConnectionsLeavesAPhonesConnectionOpen)
{
   // Raises this process's descriptor limit because the peers and the stack's sockets share one
   // process; without 2048 descriptors the test is skipped.
   zuvt::test::OpenFileLimit limit(2048);
   if (!limit.ok())
      GTEST_SKIP() << "needs 2048 descriptors";
   zuvt::test::BridgeLogCapture log(zuvt::log::kInfo);
   auto phone = TcpPeer::connectTo(port);
   phone.write(request("register"));
   auto first = nextSip();
   ASSERT_TRUE(first);
   stack.send(*sip::Helper::makeResponse(*first, 200));
   pump(20);
   // From here on, the phone's connection counts as one that has sent a complete message.
   ASSERT_TRUE(phone.read(1000));

   // Far more silent connections than the limit: each one past it makes
   // room, and the phone's is the least recently used of all.
   std::vector<TcpPeer> flood;
   // 600 connections, again pumped every 16th connect so the stack keeps accepting.
   for (int i = 0; i < 600; ++i)
   {
      flood.push_back(TcpPeer::connectTo(port));
      if (i % 16 == 0)
         pump(2);
   }
   pump(50);
   EXPECT_LE(tcp->connectionCount(), sip::TcpTransport::kMaxConnections);

   phone.write(request("bye"));
   auto m = nextSip(3000);
   ASSERT_TRUE(m) << "the phone's connection was closed";
   EXPECT_EQ(m->callId(), "tcp-bye");
   stack.send(*sip::Helper::makeResponse(*m, 200));
   pump(50);
   auto reply = phone.read(1000);
   ASSERT_TRUE(reply) << "the phone's connection was closed";
   EXPECT_NE(reply->find("SIP/2.0 200"), std::string::npos);
   // The silent ones went oldest first.
   EXPECT_FALSE(flood.front().read(200)) << "oldest silent connection still open";
   auto newest = flood.back().read(50);
   EXPECT_TRUE(newest && newest->empty()) << "newest silent connection was closed";
   // The phone survived without the least-recently-used rule: closing silent connections alone
   // made room.
   EXPECT_FALSE(log.has("least recently used"));
}

TEST_F(TcpStackTest, WhenEveryConnectionHasSpokenTheLeastRecentlyUsedGoes)
{
   zuvt::test::OpenFileLimit limit(2048);
   if (!limit.ok())
      GTEST_SKIP() << "needs 2048 descriptors";
   zuvt::test::BridgeLogCapture log(zuvt::log::kInfo);
   std::vector<TcpPeer> peers;
   // Each connection delivers a complete message before the next opens, so none can be evicted as
   // silent.
   for (std::size_t i = 0; i < sip::TcpTransport::kMaxConnections; ++i)
   {
      peers.push_back(TcpPeer::connectTo(port));
      peers.back().write(request("p" + std::to_string(i)));
      ASSERT_TRUE(nextSip()) << i;
   }
   // The first one spoke again: the second is now the least recently used.
   peers[0].write(request("again"));
   ASSERT_TRUE(nextSip());

   auto late = TcpPeer::connectTo(port);
   late.write(request("late"));
   auto m = nextSip(3000);
   ASSERT_TRUE(m);
   EXPECT_EQ(m->callId(), "tcp-late");
   // With no silent connection left, the least recently used one is closed for the newcomer.
   EXPECT_TRUE(log.has("Closing least recently used TCP connection"));
   EXPECT_FALSE(peers[1].read(500)) << "least recently used connection still open";
   auto first = peers[0].read(50);
   // peers[0] stays open and has no reply to read, since none was sent.
   EXPECT_TRUE(first && first->empty()) << "recently used connection was closed";
}

TEST_F(TcpStackTest, ConnectionWithoutACompleteMessageFor30SecondsIsClosed)
{
   // The 30 s limit below is measured against this fake clock.
   zuvt::clock::FakeSteadyClock clock;
   zuvt::test::BridgeLogCapture log(zuvt::log::kInfo);
   auto silent = TcpPeer::connectTo(port);
   auto partial = TcpPeer::connectTo(port);
   auto talking = TcpPeer::connectTo(port);
   pump(20);
   std::string whole = request("half");
   // Half a request leaves this connection without a complete message.
   partial.write(whole.substr(0, whole.size() / 2));
   talking.write(request("whole"));
   ASSERT_TRUE(nextSip());
   ASSERT_EQ(tcp->connectionCount(), 3u);

   // At 29 s every connection is still within its 30 s.
   clock.advanceMs(29'000);
   pump(20);
   EXPECT_EQ(tcp->connectionCount(), 3u);

   // 29000 + 1001 = 30001 ms, just past 30 s since opening, so the silent and the partial
   // connections are closed.
   clock.advanceMs(1'001);
   pump(20);
   EXPECT_FALSE(silent.read(500)) << "silent connection still open";
   EXPECT_FALSE(partial.read(500)) << "connection with half a message still open";
   auto open = talking.read(100);
   EXPECT_TRUE(open && open->empty()) << "connection that delivered a message was closed";
   EXPECT_EQ(tcp->connectionCount(), 1u);
   // Both came from one host: one line, and the second is counted.
   EXPECT_EQ(log.count("no complete message within 30 s"), 1);
   // reportAll writes out the summary of held-back repeats, which the next check looks for.
   zuvt::log::RepeatedLine::reportAll();
   EXPECT_TRUE(log.has("no complete message within 30 s of opening ... repeated 1 times"));

   // Later silence on a connection that has delivered is no reason to close.
   clock.advanceMs(120'000);
   // After 150 s in total, the connection that delivered a message is still the one left.
   pump(20);
   EXPECT_EQ(tcp->connectionCount(), 1u);
}
