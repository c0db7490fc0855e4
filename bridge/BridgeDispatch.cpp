// Tunnel message dispatch and the remote management messages.
#include <cstring>
#include <iomanip>
#include <sstream>

#include "bridge/Bridge.h"
#include "bridge/BridgeHost.h"
#include "runtime/Log.h"
#include "runtime/LogRepeat.h"

namespace zuvt
{
namespace
{
// Packs four characters little-endian, first character in the lowest byte, matching how
// OnDataReceived assembles the tag from the message's first four bytes; for "Sip0", 'S' lands in
// bits 0-7 and '0' in bits 24-31.
constexpr std::uint32_t tagValue(const char (&tag)[5])
{
   return static_cast<std::uint32_t>(static_cast<unsigned char>(tag[0])) |
          static_cast<std::uint32_t>(static_cast<unsigned char>(tag[1])) << 8 |
          static_cast<std::uint32_t>(static_cast<unsigned char>(tag[2])) << 16 |
          static_cast<std::uint32_t>(static_cast<unsigned char>(tag[3])) << 24;
}

constexpr std::uint32_t kSip0 = tagValue("Sip0");
constexpr std::uint32_t kRtp0 = tagValue("RTP0");
constexpr std::uint32_t kSrtp = tagValue("SRTP");
constexpr std::uint32_t kPing = tagValue("PING");
constexpr std::uint32_t kPlbk = tagValue("PLBK");
constexpr std::uint32_t kFwlp = tagValue("FWLP");
constexpr std::uint32_t kMsc0 = tagValue("MSC0");
constexpr std::uint32_t kApdu = tagValue("APDU");
constexpr std::uint32_t kAuth = tagValue("AUTH");
constexpr std::uint32_t kSalt = tagValue("SALT");
constexpr std::uint32_t kLogf = tagValue("LOGF");
constexpr std::uint32_t kLogs = tagValue("LOGS");
constexpr std::uint32_t kConf = tagValue("CONF");
constexpr std::uint32_t kDrop = tagValue("DROP");
constexpr std::uint32_t kUpdt = tagValue("UPDT");

constexpr std::size_t kTagSize = 4;
constexpr std::size_t kAuthSize = 12;
constexpr const char* kConfigSignature = "# End of QEL SBC config file";

// The level byte after the tag, sign-extended; 0 when the message ends
// right after its tag.
int levelByte(const std::string& message)
{
   // Casting through int8_t turns a byte 0xFF into level -1, not 255.
   return message.size() > kTagSize ? static_cast<int>(static_cast<std::int8_t>(message[kTagSize])) : 0;
}

// Prints the four tag bytes in wire order as two hex digits each; callers must ensure the message
// holds at least four bytes.
std::string tagHex(const std::string& message)
{
   std::ostringstream out;
   out << std::hex << std::setfill('0');
   for (std::size_t i = 0; i < kTagSize; ++i)
      out << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(message[i]));
   return out.str();
}
}

void Bridge::OnDataReceived(std::string& message)
{
   // Any message arriving, even one dropped below, counts as proof that the connection works.
   if (attempts_ != 0)
   {
      SBC_LOG(4) << "Successful connection, resetting attempt count";
      attempts_ = 0;
   }
   if (message.size() < kTagSize)
   {
      SBC_LOG_REPEAT(3, log::repeatKey(this))
         << "Tunnel message of " << message.size() << " bytes has no tag, dropped";
      return;
   }

   std::uint32_t tag = 0;
   for (std::size_t i = 0; i < kTagSize; ++i)
      tag |= static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])) << (8 * i);

   // "MSC0" and "MSC1" differ only in bit 24.
   if (((tag - kMsc0) & ~0x01000000u) == 0)
   {
      SBC_LOG(7) << "Media Control Block, ignoring...";
      return;
   }

   switch (tag)
   {
      case kSip0:
         processTunnelSip(message);
         break;
      case kSrtp:
         // SRTP is decrypted in place and then handled as RTP; with no tunnel or a failed
         // decryption it is dropped without a log line.
         if (!tunnel_ || !tunnel_->decrypt(message))
            break;
         [[fallthrough]];
      case kRtp0:
         processTunnelRtp(message);
         break;
      case kPing:
         if (tunnel_)
            tunnel_->sendPong();
         break;
      case kPlbk:
         processLoopback(message);
         break;
      case kFwlp:
         processForwardLoopback(message);
         break;
      case kApdu:
         if (tunnel_)
            tunnel_->activate_udp(message);
         break;
      case kAuth:
         // AUTH must be exactly 12 bytes: the tag plus eight flag bytes, read little-endian. Any
         // other size is ignored.
         if (message.size() == kAuthSize && tunnel_)
         {
            std::uint64_t flags = 0;
            for (std::size_t i = 0; i < 8; ++i)
               flags |= static_cast<std::uint64_t>(static_cast<unsigned char>(message[kTagSize + i])) << (8 * i);
            tunnel_->allow_encryption(flags);
         }
         break;
      case kSalt:
         if (tunnel_)
            tunnel_->change_salt(message);
         break;
      case kLogf:
         // LOGF changes only the remote level; LOGS below sets the subsystem's own level.
         tunnelLogSubsystem.remoteLevel.exchange(levelByte(message));
         break;
      case kLogs:
         tunnelLogSubsystem.set(levelByte(message));
         break;
      case kConf:
         processPushConfig(message);
         break;
      case kDrop:
      {
         // Everything after the tag is the reason; an empty payload gives the default text.
         // `reason` outlives the stop call, so its c_str stays valid.
         std::string reason = message.substr(kTagSize);
         host_.stop(reason.empty() ? "requested by PBX" : reason.c_str());
         break;
      }
      case kUpdt:
         // The payload after the tag is passed on unchanged as the download URL.
         host_.update(message.substr(kTagSize));
         break;
      default:
         // The repeat key includes the tag, so each unknown type is rate-limited separately.
         SBC_LOG_REPEAT(3, log::repeatKey(this, tag)) << "Unknown packet type: 0x" << tagHex(message);
         break;
   }
}

void Bridge::processPushConfig(const std::string& message)
{
   // The signature may appear anywhere in the message. Its absence is logged at most at the repeat
   // rate, keyed per bridge.
   if (message.find(kConfigSignature) == std::string::npos)
   {
      // A PBX can send these as fast as it likes.
      SBC_LOG_REPEAT(2, log::repeatKey(this)) << "Invalid configuration file contents: no signature found!";
      return;
   }
   // The signature is longer than the tag and flag, so offset 5 exists.
   bool legacy = message[kTagSize] != 0;
   std::string_view text(message);
   text.remove_prefix(kTagSize + 1);
   // The second-address setting as written is passed as the failover. Only a successful write
   // stops the process; otherwise the bridge keeps running on its current settings.
   if (host_.writeConfig(legacy, text, config_.tunnelAddr2))
      host_.stop("written new configuration file! Exiting to apply...");
}
}
