#pragma once
// "RTP0" media batches: the message that carries RTP and RTCP packets through
// the tunnel, each packet behind a small header naming its UDP destination.
//
//   "RTP0" then entries back to back, no count, no padding:
//     u16 length  little-endian: entry size including this 8-byte header.
//                 On receipt only bits 0-10 count (8..2047); bit 15 marks a
//                 compact entry (4-byte header, no destination, never
//                 delivered); bits 11-14 mean nothing.
//     u16 port    network order
//     u32 address network order
//     the packet
//
// Bytes 0-7 of a full entry, read little-endian with the low 16 bits set to
// 2, are the media key of the destination.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuvt
{
inline constexpr std::string_view kRtpBatchTag = "RTP0";
inline constexpr std::size_t kRtpTagSize = 4;
inline constexpr std::size_t kRtpFrameHeaderSize = 8;
// A batch toward the PBX stays within this, tag included, unless a single
// entry is larger.
inline constexpr std::size_t kRtpBatchLimit = 1472;
// The receiver reads 11 bits of size, so no entry may be larger.
inline constexpr std::size_t kRtpMaxEntrySize = 0x7FF;
inline constexpr std::size_t kRtpMaxPacketSize = kRtpMaxEntrySize - kRtpFrameHeaderSize;

// The header of one full entry, as written.
struct RtpFrameHeader
{
   std::uint16_t length;    // packet length + 8 (host value; written little-endian)
   std::uint16_t portNet;   // network order
   std::uint32_t addrNet;   // network order

   void appendTo(std::string& out) const;
};

// The cursor over the entries of one received message (the part after the
// tag). Never reads outside [data, data + total).
struct RtpBlock
{
   std::uint32_t total = 0;     // message length minus the tag
   std::uint32_t offset = 0;    // of the current entry
   const char* data = nullptr;  // first byte after the tag
   std::uint16_t size = 0;      // of the current entry (low 11 bits)
   std::uint16_t hdrsize = 0;   // 8, or 4 for a compact entry
   std::uint64_t dest = 0;      // media key; 0 for a compact entry
   bool compact = false;

   // Steps to the next entry: true when there is one that fits; false at the
   // end of the message, or (with an error line and a hex dump) on an
   // impossible size or an entry running past the end.
   bool advance();
};

// One received "RTP0" message while its entries are delivered.
struct RtpPacket
{
   // Takes the message over without copying; `message` is left empty.
   explicit RtpPacket(std::string& message);
   RtpPacket(const RtpPacket&) = delete;
   RtpPacket& operator=(const RtpPacket&) = delete;

   // The current entry's packet (size - hdrsize bytes after its header).
   std::string_view entryPayload() const
   {
      return {cursor.data + cursor.offset + cursor.hdrsize,
              static_cast<std::size_t>(cursor.size - cursor.hdrsize)};
   }

   std::string bytes;          // the whole message, tag first
   std::string_view current;   // the packet being sent, a view into bytes
   RtpBlock cursor;
};

// The "RTP0" message being filled toward the PBX.
class RtpBatch
{
 public:
   RtpBatch();

   // True when an entry for a packet of this length would take the batch,
   // tag included, past the limit; the caller sends the batch first (which
   // does nothing while it is empty, so a large entry then travels alone).
   bool wouldOverflow(std::size_t packetLength) const
   {
      return buffer_.size() + packetLength + kRtpFrameHeaderSize > kRtpBatchLimit;
   }
   // packetLength must not exceed kRtpMaxPacketSize.
   void append(const char* packet, std::size_t packetLength, std::uint32_t addrNet,
               std::uint16_t portNet);
   // Back to "RTP0" alone and no frames; keeps the reserved storage.
   void reset();

   std::string& buffer() { return buffer_; }
   const std::string& buffer() const { return buffer_; }
   std::uint64_t frames() const { return frames_; }

 private:
   std::string buffer_;
   std::uint64_t frames_ = 0;
};
}
