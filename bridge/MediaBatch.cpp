/*
 * Builds and reads the "RTP0" batches that carry media through the tunnel. Outgoing, RtpBatch
 * keeps one growing string: the tag, then for each packet an 8-byte header written by
 * RtpFrameHeader::appendTo followed by the packet bytes. Incoming, RtpPacket takes the received
 * string over and points its RtpBlock cursor just past the tag. Each advance call then checks the
 * next entry's length word against the bytes left, and on a bad entry it writes a capped hex dump
 * to the log.
 */
#include "bridge/MediaBatch.h"

#include <cstring>
#include <utility>

#include "bridge/Rtp.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"

namespace zuvt
{
namespace
{
// The unsigned view keeps bytes above 0x7F from sign-extending, and the low byte comes first
// whatever the host order: bytes 0x10 0x80 give 0x8010.
std::uint16_t readLe16(const char* p)
{
   auto b = reinterpret_cast<const unsigned char*>(p);
   return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// A frame from the PBX may be tens of kilobytes: its dump shows the start.
constexpr std::uint32_t kDumpLimit = 1024;

// For a 3000-byte message the dump shows 1024 bytes, then "... (1976 more bytes)".
std::string dumpText(const char* data, std::uint32_t total)
{
   const std::uint32_t shown = total < kDumpLimit ? total : kDumpLimit;
   std::string text = HexDump(data, static_cast<std::int32_t>(shown));
   if (shown < total)
      text += "... (" + std::to_string(total - shown) + " more bytes)";
   return text;
}
}

void RtpFrameHeader::appendTo(std::string& out) const
{
   char h[kRtpFrameHeaderSize];
   // The low byte goes first, so readLe16 on the receiving side gets the same value back.
   h[0] = static_cast<char>(length & 0xFF);
   h[1] = static_cast<char>(length >> 8);
   // Port and address are already in network order: copy their bytes as stored.
   std::memcpy(h + 2, &portNet, 2);
   std::memcpy(h + 4, &addrNet, 4);
   out.append(h, sizeof h);
}

// A new cursor has offset 0 and size 0, so the first call stays at offset 0 and checks the first
// entry; each later call skips the whole current entry. Every failure sets size to 0, so calling
// again leaves offset unchanged and fails the same way.
bool RtpBlock::advance()
{
   offset += size;
   if (offset >= total)
      return false;
   const std::uint32_t left = total - offset;
   if (left < 2)
   {
      SBC_LOG_REPEAT(3, 0) << "Invalid packed RTP at offset " << offset << "/" << total
                           << " : truncated block header of " << left << " bytes";
      SBC_LOG_REPEAT(3, 0) << "Dump:\n" << dumpText(data, total);
      size = 0;
      return false;
   }
   const std::uint16_t word = readLe16(data + offset);
   // For example, word 0x8010 gives size 16 with compact set; bits 11-14 are read but only logged.
   size = word & 0x7FF;
   compact = (word & 0x8000) != 0;
   if (size < kRtpFrameHeaderSize)
   {
      SBC_LOG_REPEAT(3, 0) << "Invalid packed RTP at offset " << offset << "/" << total
                           << " : invalid block size = " << size;
      SBC_LOG_REPEAT(3, 0) << "Dump:\n" << dumpText(data, total);
      size = 0;
      return false;
   }
   if (size > left)
   {
      // The entry claims more bytes than the message holds: reading it would
      // run past the buffer.
      SBC_LOG_REPEAT(3, 0) << "Invalid packed RTP at offset " << offset << "/" << total
                           << " : block size = " << size << " runs past the end";
      SBC_LOG_REPEAT(3, 0) << "Dump:\n" << dumpText(data, total);
      size = 0;
      return false;
   }
   if (compact)
   {
      dest = 0;
      hdrsize = 4;
   }
   else
   {
      // A full entry's first 8 bytes are read as the destination's media key.
      dest = mediaKeyAt(data + offset);
      hdrsize = static_cast<std::uint16_t>(kRtpFrameHeaderSize);
   }
   SBC_LOG(8) << "RX RTP frame from tunnel: offset=" << offset << "/" << total << ", size=" << size
              << ", hdrsize=" << hdrsize << ", dest=" << endpointText(dest);
   if (word & 0xF800)
   {
      SBC_LOG(8) << "Flags: " << (word >> 8);
   }
   return true;
}

// A message shorter than the tag leaves the cursor with total 0, so the first advance returns
// false.
RtpPacket::RtpPacket(std::string& message) : bytes(std::move(message))
{
   message.clear();
   if (bytes.size() >= kRtpTagSize)
   {
      cursor.total = static_cast<std::uint32_t>(bytes.size() - kRtpTagSize);
      cursor.data = bytes.data() + kRtpTagSize;
   }
}

// Reserving first lets the first batches grow without reallocating; reset then writes the tag.
RtpBatch::RtpBatch()
{
   buffer_.reserve(2048);
   reset();
}

void RtpBatch::append(const char* packet, std::size_t packetLength, std::uint32_t addrNet,
                      std::uint16_t portNet)
{
   // The length counts the header as well; append's precondition keeps this within 11 bits: 2039 +
   // 8 = 2047.
   RtpFrameHeader header{static_cast<std::uint16_t>(packetLength + kRtpFrameHeaderSize), portNet, addrNet};
   header.appendTo(buffer_);
   buffer_.append(packet, packetLength);
   ++frames_;
}

void RtpBatch::reset()
{
   buffer_.clear();
   // The tunnel may have taken the storage over when it sent the batch.
   if (buffer_.capacity() < 2048)
      buffer_.reserve(2048);
   // The buffer always starts with the tag, so an empty batch is 4 bytes, and wouldOverflow counts
   // those 4 bytes too.
   buffer_.append(kRtpBatchTag);
   frames_ = 0;
}
}
