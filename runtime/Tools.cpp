/*
 * Network and log-text helpers. ConnectTo resolves a host, connects a single TCP socket within a
 * deadline through connectBounded, and then reads back the local address the kernel picked.
 * PrintableText, PrintableLines and ControlBytesEscaped all go through printable. printable
 * applies each mode's byte rules using keptAsItIs and printableUtf8, stops at the length limit,
 * and adds a trailer that counts the bytes it left out. The hex helpers format raw bytes, and the
 * last two functions wrap platform queries.
 */
#include "runtime/Tools.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/Interfaces.h"
#include "platform/Socket.h"
#include "runtime/Clock.h"
#include "runtime/Log.h"
#include "runtime/SystemStats.h"

namespace
{
// Deleter for unique_ptr, so the getaddrinfo list is freed on every return path after resolution.
struct AddrinfoFree
{
   void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

std::string dotted(const in_addr& addr)
{
   // INET_ADDRSTRLEN fits the longest dotted address plus its terminator; a failed conversion
   // gives an empty string.
   char text[INET_ADDRSTRLEN];
   if (!::inet_ntop(AF_INET, &addr, text, sizeof text))
      return {};
   return text;
}

// A blocking connect may wait minutes on Linux; this one gives up after
// timeoutMs. Returns 0 or the error number.
int connectBounded(int fd, const sockaddr* addr, socklen_t len, int timeoutMs)
{
   // Non-blocking mode makes connect return EINPROGRESS instead of waiting. The socket stays
   // non-blocking after this function returns.
   if (!platform::setNonBlocking(fd))
      return errno;
   if (::connect(fd, addr, len) == 0)
      return 0;
   // On a non-blocking socket, an interrupted connect carries on in the background, so EINTR is
   // handled like EINPROGRESS.
   if (errno != EINPROGRESS && errno != EINTR)
      return errno;
   const zuvt::clock::Nanos deadline =
      zuvt::clock::steadyNow() + static_cast<zuvt::clock::Nanos>(timeoutMs) * zuvt::clock::kNanosPerMs;
   for (;;)
   {
      zuvt::clock::Nanos left = deadline - zuvt::clock::steadyNow();
      if (left <= 0)
         return ETIMEDOUT;
      pollfd p{fd, POLLOUT, 0};
      // The remaining time is rounded up to whole milliseconds, so 1.5 ms left gives a 2 ms poll
      // instead of a zero-timeout poll that would spin.
      int r = ::poll(&p, 1, static_cast<int>((left + zuvt::clock::kNanosPerMs - 1) / zuvt::clock::kNanosPerMs));
      if (r < 0 && errno == EINTR)
         continue;
      if (r < 0)
         return errno;
      // A poll that timed out loops back, and the deadline check at the top then returns
      // ETIMEDOUT.
      if (r == 0)
         continue;
      // A refused connect shows up as writable with the error pending.
      return platform::pendingSocketError(fd);
   }
}
}

std::string ConnectTo(const std::string& host, unsigned port, int timeoutMs)
{
   SBC_LOG(zuvt::log::kWarning) << "Checking connection to " << host << ":" << port;
   SBC_LOG(zuvt::log::kNotice) << "Resolving address...";

   addrinfo hints{};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   // The port is passed as decimal text, so no service-name lookup is needed.
   hints.ai_flags = AI_NUMERICSERV;
   addrinfo* found = nullptr;
   int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
   if (rc != 0)
   {
      SBC_LOG(zuvt::log::kErr) << "getaddrinfo error: " << ::gai_strerror(rc);
      return {};
   }
   std::unique_ptr<addrinfo, AddrinfoFree> results(found);

   // Only the first resolved address is tried.
   platform::Fd sock(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
   if (!sock)
   {
      SBC_LOG(zuvt::log::kErr) << "Failed to create socket: error " << errno;
      return {};
   }
   // This cast holds because the hints restrict results to AF_INET.
   const auto* target = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
   std::string targetText = dotted(target->sin_addr);
   unsigned targetPort = ntohs(target->sin_port);
   SBC_LOG(zuvt::log::kNotice) << "Connecting to " << targetText << ":" << targetPort;

   int err = connectBounded(sock.get(), found->ai_addr, found->ai_addrlen, timeoutMs);
   if (err != 0)
   {
      SBC_LOG(zuvt::log::kErr) << "Failed to connect to " << targetText << ":" << targetPort
                               << ", error " << err;
      return {};
   }
   // After connecting, getsockname reports the source address the kernel chose for the route to
   // the target, which is the address this function returns.
   sockaddr_in local{};
   socklen_t len = sizeof local;
   if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
       local.sin_family != AF_INET)
      return {};
   return dotted(local.sin_addr);
}

std::string SystemErrorText(std::int32_t code) { return platform::errorText(code); }

namespace
{
enum class Quote
{
   OneLine,
   Lines,
   OwnText,
};

bool keptAsItIs(unsigned char c, Quote how)
{
   // The program's own text keeps backslashes, tabs and line feeds. Other modes escape the
   // backslash, so any "\x" in their output is always an escape; 0x7F is escaped in every mode.
   if (how == Quote::OwnText)
      return c >= 0x20 ? c < 0x7F : c == '\n' || c == '\t';
   return c >= 0x20 && c < 0x7F && c != '\\';
}

// The length of the UTF-8 character at the start of `bytes` when it is one
// a reader can be shown as it is; 0 when the bytes there are not UTF-8 (a
// stray or missing continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF) or are a character that terminals and viewers act on: the C1
// controls (CSI among them) and the Unicode line and paragraph separators.
std::size_t printableUtf8(std::string_view bytes)
{
   // The caller only passes a non-empty view. Lead bytes 0xC0 and 0xC1 (always overlong) and
   // anything above 0xF4 (beyond U+10FFFF) fall to return 0.
   const auto lead = static_cast<unsigned char>(bytes[0]);
   std::size_t length = 0;
   std::uint32_t code = 0;
   std::uint32_t least = 0;
   if (lead >= 0xC2 && lead <= 0xDF)
      length = 2, code = lead & 0x1Fu, least = 0x80;
   else if (lead >= 0xE0 && lead <= 0xEF)
      length = 3, code = lead & 0x0Fu, least = 0x800;
   else if (lead >= 0xF0 && lead <= 0xF4)
      length = 4, code = lead & 0x07u, least = 0x10000;
   else
      return 0;
   if (bytes.size() < length)
      return 0;
   for (std::size_t k = 1; k < length; ++k)
   {
      const auto c = static_cast<unsigned char>(bytes[k]);
      if ((c & 0xC0) != 0x80)
         return 0;
      code = (code << 6) | (c & 0x3Fu);
   }
   // least rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
   if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return 0;
   // Two-byte forms start at 0x80, so this rejects C1 controls such as C2 9B (CSI), along with
   // U+2028 and U+2029.
   if (code <= 0x9F || code == 0x2028 || code == 0x2029)
      return 0;
   return length;
}

// The one place that decides how bytes are shown in the log.
std::string printable(std::string_view bytes, Quote how, std::size_t limit)
{
   const bool lines = how == Quote::Lines;
   // Only in Lines mode, and repeatedly, so "a\r\n\n" becomes "a".
   if (lines)
      while (!bytes.empty() && bytes.back() == '\n')
      {
         bytes.remove_suffix(1);
         if (!bytes.empty() && bytes.back() == '\r')
            bytes.remove_suffix(1);
      }
   std::string out;
   out.reserve((bytes.size() < limit ? bytes.size() : limit) + 32);
   std::size_t i = 0;
   if (lines && !bytes.empty())
   {
      // When even the line prefix does not fit, all of the bytes are reported as left out.
      if (kQuotedLine.size() > limit)
         return " ... (" + std::to_string(bytes.size()) + " more bytes)";
      out += kQuotedLine;
   }
   for (; i < bytes.size(); ++i)
   {
      const auto c = static_cast<unsigned char>(bytes[i]);
      // Only a CR followed directly by LF counts as a line end; a lone CR falls through and is
      // escaped.
      const bool crlf = c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
      if (lines && (c == '\n' || crlf))
      {
         if (out.size() + 1 + kQuotedLine.size() > limit)
            break;
         out += '\n';
         out += kQuotedLine;
         // Skips the LF of a CRLF pair.
         i += crlf;
      }
      else if (keptAsItIs(c, how))
      {
         if (out.size() + 1 > limit)
            break;
         out += static_cast<char>(c);
      }
      else if (const std::size_t n = c < 0x80 ? 0 : printableUtf8(bytes.substr(i)))
      {
         if (out.size() + n > limit)
            break;
         out.append(bytes.substr(i, n));
         // Minus one because the loop's ++i moves past the last byte.
         i += n - 1;
      }
      else
      {
         // An escape takes 4 bytes: backslash, x and two hex digits.
         if (out.size() + 4 > limit)
            break;
         static constexpr char kDigits[] = "0123456789abcdef";
         out += "\\x";
         out += kDigits[c >> 4];
         out += kDigits[c & 15];
      }
   }
   // i is where the loop stopped. With limit 5, "abcdefgh" gives "abcde ... (3 more bytes)"; the
   // trailer comes on top of the limit.
   if (i < bytes.size())
      out += " ... (" + std::to_string(bytes.size() - i) + " more bytes)";
   return out;
}
}

std::string PrintableText(std::string_view bytes, std::size_t limit) { return printable(bytes, Quote::OneLine, limit); }

std::string PrintableLines(std::string_view bytes, std::size_t limit) { return printable(bytes, Quote::Lines, limit); }

// SIZE_MAX means nothing is cut off.
std::string ControlBytesEscaped(std::string_view text) { return printable(text, Quote::OwnText, SIZE_MAX); }

std::string HexText(const void* data, std::size_t count)
{
   static constexpr char kDigits[] = "0123456789abcdef";
   const auto* bytes = static_cast<const unsigned char*>(data);
   std::string out;
   // High nibble first: 0xA5 gives "a5".
   out.reserve(count * 2);
   for (std::size_t i = 0; i < count; ++i)
   {
      out += kDigits[bytes[i] >> 4];
      out += kDigits[bytes[i] & 15];
   }
   return out;
}

std::string HexDump(const void* data, std::int32_t count)
{
   if (count <= 0 || !data)
      return {};
   static constexpr char kHex[] = "0123456789ABCDEF";
   const auto* bytes = static_cast<const unsigned char*>(data);
   std::string out;
   out.reserve(static_cast<std::size_t>(count) / 16 * 80 + 100);
   for (std::int32_t offset = 0; offset < count; offset += 16)
   {
      // The last line may be short: with count 20 the second line holds 4 bytes.
      std::int32_t n = count - offset < 16 ? count - offset : 16;
      char head[16];
      // Any 32-bit offset needs at most 8 hex digits plus ": ", which fits in head.
      std::snprintf(head, sizeof head, "%04X: ", static_cast<unsigned>(offset));
      out.append(head);
      for (std::int32_t i = 0; i < 16; ++i)
      {
         if (i < n)
         {
            out.push_back(kHex[bytes[offset + i] >> 4]);
            out.push_back(kHex[bytes[offset + i] & 0x0F]);
            out.push_back(' ');
         }
         else
            out.append("   ");
      }
      out.append(" | ");
      for (std::int32_t i = 0; i < n; ++i)
      {
         unsigned char c = bytes[offset + i];
         out.push_back(c < 0x20 || c >= 0x80 ? '.' : static_cast<char>(c));
      }
      out.push_back('\n');
   }
   return out;
}

bool HasNetworkInterface()
{
   for (const platform::InterfaceAddress& entry : platform::ipv4Interfaces())
   {
      // Skips the unspecified address and loopback. An exception from the interface listing is not
      // caught here.
      if (entry.address == "0.0.0.0" || entry.address.starts_with("127."))
         continue;
      return true;
   }
   return false;
}

// Initialize returns 1 on success and 0 otherwise.
bool InitSystemInformation() { return SystemInformation::Initialize() > 0; }
