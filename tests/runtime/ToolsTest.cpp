#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Interfaces.h"
#include "platform/Socket.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"

namespace
{
// A TCP listener on 127.0.0.1 with a port the system chose.
struct Listener
{
   Listener()
   {
      fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd.get(), 4);
      socklen_t len = sizeof a;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
   }
   platform::Fd fd;
   unsigned port = 0;
};

std::string captureConnect(const std::string& host, unsigned port, std::string& result,
                           int timeoutMs = kConnectToTimeoutMs)
{
   zuvt::log::Log::initialize(zuvt::log::SinkType::Cout, zuvt::log::kStack, "Qel", "", nullptr);
   testing::internal::CaptureStdout();
   result = ConnectTo(host, port, timeoutMs);
   return testing::internal::GetCapturedStdout();
}

TEST(ConnectTo, AcceptedGivesTheLocalAddress)
{
   Listener l;
   std::string result;
   std::string out = captureConnect("127.0.0.1", l.port, result);
   EXPECT_EQ(result, "127.0.0.1");
   const std::string port = std::to_string(l.port);
   EXPECT_NE(out.find("WARNING | "), std::string::npos);
   EXPECT_NE(out.find("ConnectTo: Checking connection to 127.0.0.1:" + port + "\n"), std::string::npos) << out;
   EXPECT_NE(out.find("ConnectTo: Resolving address...\n"), std::string::npos);
   EXPECT_NE(out.find("ConnectTo: Connecting to 127.0.0.1:" + port + "\n"), std::string::npos);
   EXPECT_NE(out.find("| Tools:"), std::string::npos);
}

TEST(ConnectTo, RefusedGivesEmptyWithTheErrorCode)
{
   unsigned port;
   {
      Listener l;   // closed again: nothing listens on the port now
      port = l.port;
   }
   std::string result;
   std::string out = captureConnect("127.0.0.2", port, result);
   EXPECT_EQ(result, "");
   EXPECT_NE(out.find("ERR | "), std::string::npos);
   EXPECT_NE(out.find("Failed to connect to 127.0.0.2:" + std::to_string(port) + ", error " +
                      std::to_string(ECONNREFUSED) + "\n"),
             std::string::npos)
      << out;
}

TEST(ConnectTo, UnresolvableAndUnreachableFailWithoutWaitingLong)
{
   std::string result;
   // Not an IPv4 host: only an IPv6 literal, which the IPv4 lookup refuses
   // without asking a resolver.
   std::string out = captureConnect("::1", 80, result);
   EXPECT_EQ(result, "");
   EXPECT_NE(out.find("getaddrinfo error: "), std::string::npos) << out;

   // An address in the test namespace's veth subnet that nobody holds: the
   // connection cannot complete, and the bound ends the wait.
   bool inNamespace = false;
   for (const auto& entry : platform::ipv4Interfaces())
      inNamespace |= entry.address == "198.18.0.1";
   if (!inNamespace)
      GTEST_SKIP() << "needs the test namespace (198.18.0.1 on a veth)";
   auto start = std::chrono::steady_clock::now();
   out = captureConnect("198.18.0.2", 5060, result, 300);
   auto took = std::chrono::steady_clock::now() - start;
   EXPECT_EQ(result, "");
   EXPECT_LT(took, std::chrono::seconds(5));
   EXPECT_NE(out.find("Failed to connect to 198.18.0.2:5060, error "), std::string::npos) << out;
}

TEST(HexDump, LayoutOfFullAndShortLines)
{
   unsigned char bytes[20];
   for (int i = 0; i < 20; ++i)
      bytes[i] = static_cast<unsigned char>(0x30 + i);
   std::string dump = HexDump(bytes, 20);
   EXPECT_EQ(dump,
             "0000: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  | 0123456789:;<=>?\n"
             "0010: 40 41 42 43 " + std::string(36, ' ') + " | @ABC\n");

   const unsigned char special[] = {0x41, 0x00, 0xFF, 0x7F};
   EXPECT_EQ(HexDump(special, 4), "0000: 41 00 FF 7F " + std::string(36, ' ') + " | A..\x7F\n");

   EXPECT_EQ(HexDump(bytes, 0), "");
   EXPECT_EQ(HexDump(bytes, -3), "");

   // Offsets keep at least four digits and grow beyond them.
   std::vector<unsigned char> big(0x10010, 'a');
   std::string large = HexDump(big.data(), static_cast<std::int32_t>(big.size()));
   EXPECT_NE(large.find("\nFFF0: 61"), std::string::npos);
   EXPECT_NE(large.find("\n10000: 61"), std::string::npos);
   EXPECT_EQ(large.back(), '\n');
}

TEST(PrintableText, EscapesWhatIsNotPrintableAndCapsTheLength)
{
   const std::string q(kQuotedLine);
   const struct
   {
      std::string bytes;
      std::string line;    // quoted on one line
      std::string lines;   // quoted with its line breaks
      std::string own;     // the program's own text
   } cases[] = {
      {"INVITE sip:a@b SIP/2.0", "INVITE sip:a@b SIP/2.0", q + "INVITE sip:a@b SIP/2.0", "INVITE sip:a@b SIP/2.0"},
      {std::string("a\0b\x1b[2J\x7f\xc3\xbc\t", 11), "a\\x00b\\x1b[2J\\x7f\xc3\xbc\\x09",
       q + "a\\x00b\\x1b[2J\\x7f\xc3\xbc\\x09", "a\\x00b\\x1b[2J\\x7f\xc3\xbc\t"},
      // A quote escapes the backslash too, so that "\x" in it is always one.
      {"C:\\x41", "C:\\x5cx41", q + "C:\\x5cx41", "C:\\x41"},
      // CRLF and LF end a quoted line; a lone CR does not, and trailing
      // breaks carry nothing.
      {"a\r\nb\nc\rd\r\n\r\n", "a\\x0d\\x0ab\\x0ac\\x0dd\\x0d\\x0a\\x0d\\x0a", q + "a\n" + q + "b\n" + q + "c\\x0dd",
       "a\\x0d\nb\nc\\x0dd\\x0d\n\\x0d\n"},
      {"a\r\n\r\nERR | forged", "a\\x0d\\x0a\\x0d\\x0aERR | forged", q + "a\n" + q + "\n" + q + "ERR | forged",
       "a\\x0d\n\\x0d\nERR | forged"},
      {"", "", "", ""},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(PrintableText(c.bytes), c.line);
      EXPECT_EQ(PrintableLines(c.bytes), c.lines);
      EXPECT_EQ(ControlBytesEscaped(c.bytes), c.own);
   }

   // A long quote keeps its start and says how much was left out; what is
   // shown never passes the limit, escapes included.
   EXPECT_EQ(PrintableText(std::string(20, 'x'), 10), "xxxxxxxxxx ... (10 more bytes)");
   EXPECT_EQ(PrintableText(std::string(20, '\x01'), 10), "\\x01\\x01 ... (18 more bytes)");
   EXPECT_EQ(PrintableText(std::string(10, 'x'), 10), std::string(10, 'x'));
   EXPECT_EQ(PrintableLines("ab\ncd", 8), q + "ab ... (3 more bytes)");
   const std::string big(100000, '\n');
   EXPECT_LE(PrintableLines("a" + big + "b").size(), kPrintableBlockLimit + 32);
   EXPECT_LE(PrintableText(big).size(), kPrintableLimit + 32);
}

// Text from outside is often UTF-8 (a display name, a reason phrase): it
// reads as it is. What a terminal takes for a control (C1, whether as a raw
// byte or encoded), a Unicode line break, and whatever is not UTF-8 at all
// are escaped byte by byte, in quotes and in the program's own text alike.
TEST(PrintableText, KeepsPrintableUtf8AndEscapesTheRest)
{
   const struct
   {
      const char* name;
      std::string bytes;
      std::string shown;
   } cases[] = {
      {"two, three and four bytes", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x93\x9e",
       "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x93\x9e"},
      {"C1 as a raw byte", "a\x9b" "2Jb\x85", "a\\x9b2Jb\\x85"},
      {"C1 encoded", "a\xc2\x9b" "2J\xc2\x85", "a\\xc2\\x9b2J\\xc2\\x85"},
      {"the first printable after C1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"Unicode line breaks", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"not UTF-8", "\xff\xfe\xc3", "\\xff\\xfe\\xc3"},
      {"a sequence cut short", "\xe2\x82" "a", "\\xe2\\x82a"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a stray continuation byte", "\x80" "a\xbf", "\\x80a\\xbf"},
   };
   const std::string q(kQuotedLine);
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(PrintableText(c.bytes), c.shown);
      EXPECT_EQ(PrintableLines(c.bytes), q + c.shown);
      EXPECT_EQ(ControlBytesEscaped(c.bytes), c.shown);
   }
   // A cap never splits a character.
   EXPECT_EQ(PrintableText("\xc3\xbc\xc3\xbc\xc3\xbc", 3), "\xc3\xbc ... (4 more bytes)");
}

TEST(SystemErrorText, KnownAndUnknownCodes)
{
   EXPECT_EQ(SystemErrorText(ECONNREFUSED), "Connection refused");
   EXPECT_EQ(SystemErrorText(-1), "4294967295");
   EXPECT_EQ(SystemErrorText(99999), "99999");
}

// Runs `probe` in a forked child inside a fresh network namespace holding only
// lo (up, so 127.0.0.1 is assigned); returns the child's exit status, or -1
// when namespaces are not available here.
int inLoopbackOnlyNamespace(bool (*probe)())
{
   pid_t pid = ::fork();
   if (pid == 0)
   {
      if (::unshare(CLONE_NEWNET) != 0)
         ::_exit(100);
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      ::ioctl(s, SIOCGIFFLAGS, &ifr);
      ifr.ifr_flags |= IFF_UP;
      ::ioctl(s, SIOCSIFFLAGS, &ifr);
      ::_exit(probe() ? 1 : 0);
   }
   int status = 0;
   ::waitpid(pid, &status, 0);
   if (!WIFEXITED(status) || WEXITSTATUS(status) == 100)
      return -1;
   return WEXITSTATUS(status);
}

TEST(HasNetworkInterface, LoopbackAloneDoesNotCount)
{
   int status = inLoopbackOnlyNamespace([] {
      bool hasLoopback = false;
      for (const auto& entry : platform::ipv4Interfaces())
         hasLoopback |= entry.address == "127.0.0.1";
      return hasLoopback && !HasNetworkInterface();
   });
   if (status < 0)
      GTEST_SKIP() << "cannot make a network namespace here";
   EXPECT_EQ(status, 1);

   // The test namespace's veth end counts.
   for (const auto& entry : platform::ipv4Interfaces())
      if (entry.address == "198.18.0.1")
      {
         EXPECT_TRUE(HasNetworkInterface());
      }
}
}
