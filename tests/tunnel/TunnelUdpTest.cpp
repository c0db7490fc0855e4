// The UDP media channel against a PBX socket on 127.0.0.1, with the steady
// clock driven by the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FdSet.h"
#include "platform/Socket.h"
#include "runtime/Clock.h"
#include "support/OpenFileLimit.h"
#include "tunnel/TunnelUdp.h"

namespace
{
using zuvt::UdpChannel;
namespace clk = zuvt::clock;

class UdpChannelTest : public testing::Test
{
 protected:
   void SetUp() override
   {
      UdpChannel::txQueueLimit = UdpChannel::kDefaultTxQueueLimit;
      pbx_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(pbx_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(pbx_.get(), reinterpret_cast<sockaddr*>(&a), &len);
      pbxAddress_ = zuvt::Endpoint::fromSockaddr(a);

      zuvt::UdpChannelOwner owner;
      owner.remote = [this] { return pbxAddress_; };
      owner.deliver = [this](std::string& m) { delivered_.push_back(m); };
      owner.sendTcp = [this](const std::string& m) {
         overTcp_.push_back(m);
         return true;
      };
      owner.wake = [this] { ++wakes_; };
      channel_ = std::make_unique<UdpChannel>(owner);
      channel_->Open();
   }
   void TearDown() override { UdpChannel::txQueueLimit = UdpChannel::kDefaultTxQueueLimit; }

   // One main-loop pass: Build, a short wait, Process.
   void pass(int waitMs = 50)
   {
      platform::FdSet fds;
      channel_->Build(fds, clk::steadyNow());
      fds.select(static_cast<std::uint32_t>(waitMs));
      channel_->Process(fds);
   }

   // What the PBX received; empty when nothing came in time. Remembers the
   // channel's address to answer to.
   std::string pbxReceive(int waitMs = 500)
   {
      pollfd p{pbx_.get(), POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0)
         return {};
      char buf[70000];
      socklen_t len = sizeof channelAddr_;
      ssize_t n = ::recvfrom(pbx_.get(), buf, sizeof buf, 0,
                             reinterpret_cast<sockaddr*>(&channelAddr_), &len);
      return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
   }
   void pbxSend(const std::string& d)
   {
      ::sendto(pbx_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&channelAddr_),
               sizeof channelAddr_);
   }

   // Activation answered by an equal echo.
   void activate(const std::string& apdu = "APDUtoken-1")
   {
      std::string packet = apdu;
      channel_->Activate(packet);
      ASSERT_EQ(channel_->state(), UdpChannel::WaitAuth);
      ASSERT_EQ(pbxReceive(), apdu);
      pbxSend(apdu);
      pass();
      ASSERT_EQ(channel_->state(), UdpChannel::Active);
   }

   clk::FakeSteadyClock clock_;
   platform::Fd pbx_;
   zuvt::Endpoint pbxAddress_;
   sockaddr_in channelAddr_{};
   std::vector<std::string> delivered_;
   std::vector<std::string> overTcp_;
   std::atomic<int> wakes_{0};
   std::unique_ptr<UdpChannel> channel_;
};

TEST_F(UdpChannelTest, ActivationByEchoAndEveryEchoGoesBackOverTcp)
{
   EXPECT_EQ(channel_->state(), UdpChannel::Passive);
   EXPECT_FALSE(channel_->send_if_active("RTP0x", false));
   activate();
   ASSERT_EQ(overTcp_.size(), 1u);
   EXPECT_EQ(overTcp_[0], "APDUtoken-1");

   // Media while Active with an empty queue goes out at once, before any pass.
   EXPECT_TRUE(channel_->send_if_active("RTP0media", false));
   EXPECT_EQ(pbxReceive(), "RTP0media");

   pbxSend("APDUtoken-1");
   pass();
   EXPECT_EQ(overTcp_.size(), 2u);
   EXPECT_EQ(channel_->state(), UdpChannel::Active);
}

TEST_F(UdpChannelTest, WrongEchoChangesNothing)
{
   std::string packet = "APDUfresh";
   channel_->Activate(packet);
   ASSERT_EQ(pbxReceive(), "APDUfresh");
   pbxSend("APDUstale");
   pass();
   EXPECT_EQ(channel_->state(), UdpChannel::WaitAuth);
   EXPECT_TRUE(overTcp_.empty());
}

// Every channel of a child has a local port of its own. Many channels to one
// PBX address once shared ports (the kernel hands sockets that all allow
// address reuse the same ephemeral port), and of two channels on one port
// one read the other's echoes while the other never came up.
TEST_F(UdpChannelTest, ManyChannelsToOnePbxHaveTheirOwnPortsAndEchoes)
{
   constexpr int kChannels = 1000;
   zuvt::test::OpenFileLimit limit(kChannels + 256);
   if (!limit.ok())
      GTEST_SKIP() << "open-file limit below " << kChannels + 256;
   zuvt::UdpChannelOwner owner;
   owner.remote = [this] { return pbxAddress_; };
   owner.deliver = [](std::string&) {};
   owner.sendTcp = [](const std::string&) { return true; };
   owner.wake = [] {};
   std::vector<std::unique_ptr<UdpChannel>> channels;
   std::vector<sockaddr_in> senders;
   std::set<std::uint16_t> ports;
   for (int i = 0; i < kChannels; ++i)
   {
      auto& channel = channels.emplace_back(std::make_unique<UdpChannel>(owner));
      channel->Open();
      std::string apdu = "APDUchannel-" + std::to_string(i);
      channel->Activate(apdu);
      ASSERT_EQ(pbxReceive(), "APDUchannel-" + std::to_string(i));
      senders.push_back(channelAddr_);
      ports.insert(ntohs(channelAddr_.sin_port));
   }
   EXPECT_EQ(ports.size(), static_cast<std::size_t>(kChannels));
   // Echoed once every channel exists, as a PBX serving them all does.
   for (int i = 0; i < kChannels; ++i)
   {
      channelAddr_ = senders[static_cast<std::size_t>(i)];
      pbxSend("APDUchannel-" + std::to_string(i));
   }

   platform::FdSet fds(platform::FdSet::kUnbounded);
   for (auto& channel : channels)
      channel->Build(fds, clk::steadyNow());
   fds.select(100);
   int active = 0;
   for (auto& channel : channels)
   {
      channel->Process(fds);
      active += channel->state() == UdpChannel::Active;
   }
   EXPECT_EQ(active, kChannels);
}

// An "APDU" whose echo the channel could never receive is refused: nothing
// is sent or queued, and the running authentication stays.
TEST_F(UdpChannelTest, OversizedApduIsRefused)
{
   activate();
   for (std::size_t size : {UdpChannel::kReceiveBufferSize + 1, std::size_t{65535}})
   {
      std::string big = "APDU" + std::string(size - 4, 'x');
      channel_->Activate(big);
      EXPECT_EQ(channel_->state(), UdpChannel::Active) << size;
      EXPECT_EQ(channel_->queueSize(), 0u) << size;
      EXPECT_EQ(pbxReceive(50), "") << size;
   }
   pbxSend("APDUtoken-1");
   pass();
   EXPECT_EQ(overTcp_.size(), 2u);
}

TEST_F(UdpChannelTest, SecondApduWhileActiveRestartsAuthentication)
{
   activate("APDUfirst");
   std::string second = "APDUsecond";
   channel_->Activate(second);
   EXPECT_EQ(channel_->state(), UdpChannel::WaitAuth);
   EXPECT_FALSE(channel_->send_if_active("RTP0x", false));   // media falls back to TCP
   EXPECT_EQ(pbxReceive(), "APDUsecond");
   pbxSend("APDUfirst");   // the older packet is now a wrong acknowledge
   pass();
   EXPECT_EQ(channel_->state(), UdpChannel::WaitAuth);
   pbxSend("APDUsecond");
   pass();
   EXPECT_EQ(channel_->state(), UdpChannel::Active);
}

TEST_F(UdpChannelTest, SilenceDropsBackToWaitAuthAndResendTimers)
{
   activate();
   ASSERT_TRUE(channel_->send_if_active("RTP0abc", false));
   pbxReceive();
   EXPECT_GT(channel_->bytesSent(), 0u);

   // Echoed at t; 14 s later nothing is resent, at 15 s the packet goes again.
   clock_.advance(14 * clk::kNanosPerSecond);
   pass(0);
   EXPECT_EQ(pbxReceive(50), "");
   clock_.advance(1 * clk::kNanosPerSecond);
   pass(0);
   EXPECT_EQ(pbxReceive(), "APDUtoken-1");
   // Unanswered: resent every 5 seconds.
   clock_.advance(5 * clk::kNanosPerSecond);
   pass(0);
   EXPECT_EQ(pbxReceive(), "APDUtoken-1");

   // 30 whole seconds without an echo is not yet silence; 31 is.
   clock_.advance(10 * clk::kNanosPerSecond);
   pass(0);
   EXPECT_EQ(channel_->state(), UdpChannel::Active);
   clock_.advance(1 * clk::kNanosPerSecond);
   pass(0);
   EXPECT_EQ(channel_->state(), UdpChannel::WaitAuth);
   EXPECT_EQ(channel_->bytesSent(), 0u);
   EXPECT_EQ(channel_->bytesReceived(), 0u);
   EXPECT_FALSE(channel_->send_if_active("RTP0abc", false));
}

TEST_F(UdpChannelTest, ReceivedDatagramsByTagAtMostTenPerRound)
{
   activate();
   const std::vector<std::string> sent = {"RTP0a", "SRTPb", "PING", "XYZW1", "ab"};
   for (const auto& d : sent)
      pbxSend(d);
   for (int i = 0; i < 6; ++i)
      pbxSend("RTP0-" + std::to_string(i));   // 11 in all
   pass();
   EXPECT_EQ(delivered_.size(), 8u);   // 10 read: 3 delivered, 2 dropped, RTP0-0..4
   EXPECT_EQ(delivered_[2], "PING");
   pass();
   EXPECT_EQ(delivered_.size(), 9u);
   EXPECT_EQ(delivered_.back(), "RTP0-5");
}

TEST_F(UdpChannelTest, TransmitQueueLimit)
{
   activate();
   UdpChannel::txQueueLimit = 2;
   // A datagram the socket refuses (larger than UDP allows) starts the queue.
   const std::string huge = "RTP0" + std::string(70000, 'h');
   EXPECT_TRUE(channel_->send_if_active(huge, false));
   EXPECT_EQ(channel_->queueSize(), 1u);
   EXPECT_TRUE(channel_->send_if_active("RTP0one", false));   // behind the queued one
   EXPECT_EQ(channel_->queueSize(), 2u);
   EXPECT_TRUE(channel_->send_if_active("RTP0two", false));   // the oldest is dropped
   EXPECT_EQ(channel_->queueSize(), 2u);
   EXPECT_EQ(channel_->skipped(), 1u);
   EXPECT_TRUE(channel_->send_if_active(huge, true));         // urgent: beyond the limit
   EXPECT_EQ(channel_->queueSize(), 3u);

   // One queued datagram per writable pass.
   clock_.advance(clk::kNanosPerSecond);
   pass(0);
   EXPECT_EQ(pbxReceive(), "RTP0one");
   EXPECT_EQ(channel_->queueSize(), 2u);

   UdpChannel::txQueueLimit = 0;   // no limit: nothing more is dropped
   for (int i = 0; i < 5; ++i)
      channel_->send_if_active("RTP0more", false);
   EXPECT_EQ(channel_->queueSize(), 7u);
   EXPECT_EQ(channel_->skipped(), 1u);

   channel_->close();
   EXPECT_EQ(channel_->state(), UdpChannel::Closed);
   EXPECT_EQ(channel_->queueSize(), 0u);
   EXPECT_FALSE(channel_->send_if_active("RTP0x", false));
}

// The main loop writes queued datagrams only when it asks for write
// readiness, so the first datagram queued on an empty queue (a direct write
// that failed) ends its wait; later ones find it asking already.
TEST_F(UdpChannelTest, ADatagramQueuedOnAnEmptyQueueWakesTheMainLoop)
{
   activate();
   const int before = wakes_;
   const std::string huge = "RTP0" + std::string(70000, 'h');   // the socket refuses it
   EXPECT_TRUE(channel_->send_if_active(huge, false));
   EXPECT_EQ(wakes_, before + 1);
   EXPECT_TRUE(channel_->send_if_active("RTP0behind", false));
   EXPECT_EQ(wakes_, before + 1);

   pass(0);   // the refused one is dropped
   pass(0);
   EXPECT_EQ(pbxReceive(), "RTP0behind");
   ASSERT_EQ(channel_->queueSize(), 0u);

   EXPECT_TRUE(channel_->send_if_active(huge, true));   // urgent, queued as well
   EXPECT_EQ(wakes_, before + 2);
}

// A media thread sends while the main thread reopens and re-activates the
// channel: the sender never writes to a descriptor being replaced.
TEST_F(UdpChannelTest, MediaThreadSendsWhileMainThreadReopens)
{
   activate();
   std::atomic<bool> stop{false};
   std::atomic<int> sent{0};
   std::thread media([&] {
      while (!stop)
         sent += channel_->send_if_active("RTP0media", false) ? 1 : 0;
   });
   for (int i = 0; i < 50; ++i)
   {
      if (i % 2)
         channel_->Open();
      std::string apdu = "APDUround" + std::to_string(i);
      channel_->Activate(apdu);
      pbxSend("APDUround" + std::to_string(i));
      pass(5);
      channel_->close();
   }
   stop = true;
   media.join();
   EXPECT_EQ(channel_->state(), UdpChannel::Closed);
   EXPECT_EQ(channel_->queueSize(), 0u);
}
}
