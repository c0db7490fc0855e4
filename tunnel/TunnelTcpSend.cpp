// The tunnel's own packets ("YSMA", "AUTH", "PONG"), the control operations
// the bridge's dispatch calls, and the four ways out to the PBX.
#include <openssl/evp.h>

#include <cstring>

#include "runtime/Log.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"
#include "tunnel/ProtocolTables.h"
#include "tunnel/TunnelTcp.h"

namespace zuvt
{
namespace
{
void put32(std::string& packet, std::size_t offset, std::uint32_t v)
{
   for (int i = 0; i < 4; ++i)
      packet[offset + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// The tag for a log line: up to four bytes, ending at a zero byte.
std::string tagText(const char* payload, std::size_t length)
{
   std::size_t n = 0;
   while (n < 4 && n < length && payload[n] != '\0')
      ++n;
   return std::string(payload, n);
}

// The frame header in the four bytes reserved at the front of a buffer.
void putFrameHeader(std::string& buffer)
{
   SecureTransport::writeFrameHeader(buffer.data(), buffer.size() - 4);
}

std::string md5Hex(const std::string& text)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int size = 0;
   if (!EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr))
      return {};
   return HexText(digest, size);
}
}

std::string TunnelTcp::firstPacketName() const { return settings_.Hash ? md5Hex(name_) : name_; }

bool TunnelTcp::sendFirstPacket()
{
   SBC_LOG(5) << "Sending first packet from " << local_ << " to " << remote_;
   std::string nameText = firstPacketName();
   if (nameText.size() > kMaxNameLength)
   {
      SBC_LOG(3) << "Bridge name of " << nameText.size()
                 << " bytes is too long for the tunnel's first packet";
      return false;
   }
   std::size_t n = nameText.size();
   std::string packet(34 + n, '\0');
   std::memcpy(packet.data(), "YSMA", 4);
   put32(packet, 4, bridgeId_);
   std::uint32_t block[2];
   scatterBits(block, passwordHash_);
   put32(packet, 8, block[0]);
   put32(packet, 12, block[1]);
   put32(packet, 16, hostId_);
   if (auto address = Endpoint::parse(mainInterfaceAddress()))
      std::memcpy(packet.data() + 20, &address->address, 4);   // network byte order
   put32(packet, 24, kFirstPacketFixed);
   packet[32] = static_cast<char>(n);
   std::memcpy(packet.data() + 33, nameText.data(), n);
   return internal_send(packet.data(), static_cast<unsigned>(packet.size()), true);
}

bool TunnelTcp::sendAuthPacket()
{
   SBC_LOG(5) << "Sending authorization packet from " << local_ << " to " << remote_;
   std::string packet("AUTH\x01\0\0\0\0\0\0\0", 12);
   // The PBX hears "AUTH" first on the secure link, before the frames that
   // were held while the negotiation ran.
   if (transport_.congested())
   {
      SBC_LOG(3) << "Transport is congested, dropping AUTH";
      return false;
   }
   std::string frame = SecureTransport::makeFrame(packet.data(), packet.size());
   if (transport_.send_pdu_first(frame) >= 0)
      return true;
   std::string why = transport_.errorText;
   fail_close("TunnelTcp::internal_send", why.c_str());
   return false;
}

void TunnelTcp::allow_encryption(std::uint64_t flags)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   srtpAllowed_ = (flags & 1) != 0;
   SBC_LOG(5) << (srtpAllowed_ ? "SRTP acknowledged by tunnel" : "SRTP disabled by tunnel");
}

void TunnelTcp::activate_udp(std::string& message)
{
   SBC_LOG(5) << "Tunnel requested UDP activation";
   udp_activate(message);
}

void TunnelTcp::change_salt(const std::string& message)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   tls_change_salt(message);
}

bool TunnelTcp::decrypt(std::string& message)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   return tls_decrypt(message);
}

void TunnelTcp::sendPong()
{
   std::string packet;
   fill_stats(packet);
   if (!udp_send_if_active(packet, true))
      send_tcp(packet);
}

bool TunnelTcp::internal_send(const char* payload, unsigned length, bool immediate)
{
   if (transport_.congested())
   {
      // Once a minute for each tag at most: congestion drops every frame.
      const std::string tag = tagText(payload, length);
      SBC_LOG_REPEAT(3, log::repeatKey(this, log::repeatKey(tag)))
         << "Transport is congested, dropping " << tag;
      return false;
   }
   if (length > 0xFFFF)
   {
      SBC_LOG(3) << "The packet is too long: " << length;
      return false;
   }
   std::string frame = SecureTransport::makeFrame(payload, length);
   int queued = transport_.send_pdu(frame, immediate);
   if (queued >= 0)
   {
      wake_main_loop(queued);
      return true;
   }
   std::string why = transport_.errorText;
   fail_close("TunnelTcp::internal_send", why.c_str());
   return false;
}

void TunnelTcp::wake_main_loop(int queued)
{
   if (queued == 1 && waiting_)
      wake_.signal();
}

bool TunnelTcp::send_tcp(const std::string& message)
{
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   if (state_ == LinkConnected)
      return internal_send(message.data(), static_cast<unsigned>(message.size()), false);
   const std::string tag = tagText(message.data(), message.size());
   SBC_LOG_REPEAT(5, log::repeatKey(this, log::repeatKey(tag)))
      << "Attempt to send data to unconnected tunnel: " << tag;
   return false;
}

bool TunnelTcp::send_sip(std::string& buffer)
{
   // The usual way: straight into the send queue, without waiting for the
   // main thread's pass over the socket, which holds the tunnel lock. Only
   // a closed queue (no link, or not yet started) or a full one takes the
   // locked way below, which says why it refuses.
   if (buffer.size() >= 8 && buffer.size() <= 0xFFFF)
   {
      putFrameHeader(buffer);
      const std::size_t size = buffer.size();
      if (int queued = transport_.push_if_open(buffer); queued > 0)
      {
         SBC_LOG(6) << "SIP size=" << size;
         wake_main_loop(queued);
         return true;
      }
   }
   std::lock_guard<std::recursive_mutex> lock(mutex_);
   if (state_ != LinkConnected)
   {
      SBC_LOG_REPEAT(4, log::repeatKey(this)) << "Attempt to send SIP to unconnected tunnel";
      return false;
   }
   if (transport_.congested())
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this)) << "Transport is congested";
      return false;
   }
   SBC_LOG(6) << "SIP size=" << buffer.size();
   if (buffer.size() > 0xFFFF)
   {
      SBC_LOG(3) << "The packet is too long: " << buffer.size();
      return false;
   }
   // Four header bytes and the tag at the least.
   if (buffer.size() < 8)
   {
      SBC_LOG(3) << "Invalid SIP buffer of " << buffer.size() << " bytes";
      return false;
   }
   putFrameHeader(buffer);
   int queued = transport_.send_pdu(buffer, false);
   if (queued >= 0)
   {
      wake_main_loop(queued);
      return true;
   }
   std::string why = transport_.errorText;
   fail_close("TunnelTcp::send_sip", why.c_str());
   return false;
}

bool TunnelTcp::send_rtp(std::string& batch)
{
   if (udp_active())
   {
      bool cipher = srtpAllowed_;
      if (cipher)
      {
         std::lock_guard<std::recursive_mutex> lock(mutex_);
         tls_encrypt(batch);   // a batch that cannot be encrypted goes as it is
      }
      if (udp_send_if_active(batch, false))
         return true;
      // Media meant for the cipher never falls back to the TCP tunnel.
      if (cipher)
         return false;
   }
   SBC_LOG(8) << "UDP not ready: state " << udp_state();
   if (state_ == LinkConnected)
      return send_tcp(batch);
   return false;
}
}
