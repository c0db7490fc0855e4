// "RTP0" batches: reading received messages entry by entry without ever
// leaving the buffer, and packing LAN packets within the batch limit.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/BridgeLogCapture.h"
#include "MediaUdpPeer.h"
#include "bridge/MediaBatch.h"
#include "bridge/MediaSessions.h"

namespace zuvt
{
namespace
{
using test::BridgeLogCapture;
using test::rtpEntry;

const std::uint32_t kFar = htonl(0x0A000001);   // 10.0.0.1

struct Entry
{
   std::uint16_t size;
   std::uint16_t hdrsize;
   MediaKey dest;
};

std::vector<Entry> readAll(std::string message)
{
   RtpPacket packet(message);
   std::vector<Entry> out;
   while (packet.cursor.advance())
      out.push_back({packet.cursor.size, packet.cursor.hdrsize, packet.cursor.dest});
   return out;
}

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

TEST(RtpBlock, ReadsEveryWellFormedShapeOfEntry)
{
   BridgeLogCapture log(zuvt::log::kStack);
   const MediaKey dest = mediaKey(kFar, htons(4000));
   struct Case
   {
      const char* name;
      std::string body;   // after the tag
      std::vector<Entry> expected;
   };
   const std::vector<Case> cases = {
      {"no entry", "", {}},
      {"empty packet", rtpEntry(kFar, 4000, ""), {{8, 8, dest}}},
      {"largest entry", rtpEntry(kFar, 4000, std::string(2039, 'x')), {{2047, 8, dest}}},
      // Bits 11-14 mean nothing: the size is the low 11 bits.
      {"flag bits", rtpEntry(kFar, 4000, "abcd", 0x7800), {{12, 8, dest}}},
      // A compact entry between two full ones: 4-byte header, no destination.
      {"compact",
       rtpEntry(kFar, 4000, "a") + le16(0x8000 | 10) + "zz" + "123456" + rtpEntry(kFar, 4000, "b"),
       {{9, 8, dest}, {10, 4, 0}, {9, 8, dest}}},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      log.clear();
      auto got = readAll("RTP0" + c.body);
      ASSERT_EQ(got.size(), c.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i)
      {
         EXPECT_EQ(got[i].size, c.expected[i].size);
         EXPECT_EQ(got[i].hdrsize, c.expected[i].hdrsize);
         EXPECT_EQ(got[i].dest, c.expected[i].dest);
      }
      EXPECT_FALSE(log.has("Invalid packed RTP"));
   }
   // The header's first eight bytes are the destination's key with family 2,
   // whatever the sender put in the length word.
   EXPECT_EQ(readAll("RTP0" + rtpEntry(kFar, 4000, "abcd", 0x7800))[0].dest & 0xFFFF, 2u);
}

TEST(RtpBlock, StopsAtABadEntryWithoutReadingPastTheMessage)
{
   const std::string good = rtpEntry(kFar, 4000, "ok");
   struct Case
   {
      const char* name;
      std::string rest;   // the bad entry and whatever follows it
      const char* error;
   };
   std::vector<Case> cases;
   // Later entries are dropped with the bad one.
   for (std::uint16_t size = 0; size < 8; ++size)
      cases.push_back({"size below 8", le16(size) + "123456" + good, "invalid block size = "});
   cases.push_back({"entry longer than the message", rtpEntry(kFar, 4000, "abcd").substr(0, 11),
                    "runs past the end"});
   cases.push_back({"size word cut short", std::string(1, '\x20'), "truncated block header"});

   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      BridgeLogCapture log;
      auto got = readAll("RTP0" + good + c.rest);
      ASSERT_EQ(got.size(), 1u) << "only the entry before the bad one is yielded";
      EXPECT_EQ(log.levelOf(c.error), zuvt::log::kErr);
      EXPECT_TRUE(log.has("Invalid packed RTP at offset 10/"));
      // The dump covers the whole part after the tag.
      const auto lines = log.lines();
      auto dump = std::find_if(lines.begin(), lines.end(),
                               [](const auto& l) { return l.text.find("Dump:\n") != std::string::npos; });
      ASSERT_NE(dump, lines.end());
      const std::size_t total = good.size() + c.rest.size();
      EXPECT_EQ(std::count(dump->text.begin(), dump->text.end(), '\n') - 1,
                static_cast<long>((total + 15) / 16));
   }

   // A frame of tens of kilobytes shows only its start.
   BridgeLogCapture log;
   std::string many;
   while (many.size() < 60000)
      many += good;
   ASSERT_EQ(readAll("RTP0" + many + le16(3)).size(), many.size() / good.size());
   const auto lines = log.lines();
   auto dump = std::find_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.text.find("Dump:\n") != std::string::npos; });
   ASSERT_NE(dump, lines.end());
   EXPECT_EQ(std::count(dump->text.begin(), dump->text.end(), '\n'), 1024 / 16 + 1);
   EXPECT_TRUE(dump->text.ends_with("... (" + std::to_string(many.size() + 2 - 1024) + " more bytes)")) << dump->text;
}

TEST(RtpBlock, ExactlyTheTagLogsNothing)
{
   BridgeLogCapture log(zuvt::log::kStack);
   EXPECT_TRUE(readAll("RTP0").empty());
   EXPECT_TRUE(readAll("RT").empty());
   EXPECT_TRUE(log.lines().empty());
}

// Packing, through the media sessions with a fake tunnel.
class BatchPacking : public ::testing::Test
{
 protected:
   BatchPacking() : media(callsLock, mediaLock)
   {
      media.setBatchSender([this](std::string& batch) {
         sent.push_back(batch);
         batch.assign("garbage left by the tunnel");
         return true;
      });
      mc = test::makeConnection(30000, kFar, 4000);
   }

   void packet(std::size_t length, bool isRtp = true)
   {
      std::string data(length, 'p');
      std::lock_guard<std::recursive_mutex> lock(media.mediaLock());
      media.processLocalRtp(mc, data.data(), static_cast<std::uint32_t>(data.size()), isRtp);
   }
   std::size_t batchSize()
   {
      std::lock_guard<std::recursive_mutex> lock(media.mediaLock());
      return media.batch().buffer().size();
   }
   void flush()
   {
      std::lock_guard<std::recursive_mutex> lock(media.mediaLock());
      media.sendRtpToTunnel();
   }

   std::recursive_mutex callsLock;
   std::recursive_mutex mediaLock;
   MediaSessions media;
   RtpConnectionPtr mc;
   std::vector<std::string> sent;
};

TEST_F(BatchPacking, SendsFirstOnlyWhenTheNextEntryWouldPassTheLimit)
{
   struct Case
   {
      const char* name;
      std::vector<std::size_t> packets;
      std::vector<std::size_t> sentSizes;   // batches sent before the flush
      std::size_t leftSize;                 // batch size after the last packet
   };
   const std::vector<Case> cases = {
      {"exactly 1472", {1460}, {}, 1472},
      {"full, then any entry", {1460, 0}, {1472}, 12},
      {"larger entry travels alone", {1461}, {}, 1473},
      {"then the next sends it", {1461, 10}, {1473}, 22},
      {"two 708-byte entries share", {700, 700}, {}, 1420},
      {"a third starts anew", {700, 700, 700}, {1420}, 712},
      {"largest packet", {2039}, {}, 2051},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      sent.clear();
      flush();
      sent.clear();
      for (std::size_t n : c.packets)
         packet(n);
      std::vector<std::size_t> sizes;
      for (auto& b : sent)
         sizes.push_back(b.size());
      EXPECT_EQ(sizes, c.sentSizes);
      EXPECT_EQ(batchSize(), c.leftSize);
   }
}

TEST_F(BatchPacking, WritesEntriesTheReceiverReadsBack)
{
   packet(300);
   packet(3, false);
   flush();
   ASSERT_EQ(sent.size(), 1u);
   const std::string& b = sent[0];
   ASSERT_EQ(b.substr(0, 4), "RTP0");
   // Length word little-endian, then port and address in network order.
   EXPECT_EQ(b.substr(4, 8), le16(308) + std::string("\x0F\xA0\x0A\x00\x00\x01", 6));
   auto entries = readAll(b);
   ASSERT_EQ(entries.size(), 2u);
   EXPECT_EQ(entries[0].size, 308);
   EXPECT_EQ(entries[0].dest, mediaKey(kFar, htons(4000)));
   EXPECT_EQ(entries[1].size, 11);
   EXPECT_EQ(entries[1].dest, mediaKey(kFar, htons(4001)));   // RTCP to the far RTCP port
   // The batch starts over as the bare tag, whatever the tunnel did to it.
   EXPECT_EQ(batchSize(), 4u);
   flush();
   EXPECT_EQ(sent.size(), 1u) << "an empty batch is not sent";
}

TEST_F(BatchPacking, DropsWhatCannotBeRelayed)
{
   BridgeLogCapture log;
   packet(2040);
   EXPECT_TRUE(log.has("larger than 2039 bytes"));
   EXPECT_EQ(batchSize(), 4u);

   // The partner side of a closed loopback: RTP stops, RTCP still flows.
   mc->remoteRtpPort = 0;
   packet(20);
   EXPECT_EQ(log.levelOf("remote party is zero"), zuvt::log::kNotice);
   EXPECT_EQ(batchSize(), 4u);
   packet(20, false);
   EXPECT_EQ(batchSize(), 32u);

   mc->remoteAddr = 0;
   log.clear();
   packet(20, false);
   EXPECT_TRUE(log.has("Discarding RTP frame from mc{ 127.0.0.1:30000 (L) <=> (R) 0.0.0.0:0 }"));
   EXPECT_EQ(batchSize(), 32u);
}
}
}
