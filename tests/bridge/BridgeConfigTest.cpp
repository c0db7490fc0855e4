/*
 * Tests readBridgeConfig on one [Bridge/b] section parsed by ConfigSection. FakeBridgeHost plays
 * the network: connectResults maps "address:port" to the local address a test connection reports,
 * connects records every attempt in order, and mainIf holds the chosen main interface. Reader
 * bundles parse and read so each table row gets fresh state. The tests cover key syntax and
 * ranges, the order of mandatory-key errors, the stepwise interface fallback, the second
 * connection point, the text from bridgeConfigText, RTP port warnings, the shipped sample file,
 * and unusable numbers that fall back to defaults with one warning line.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "bridge/BridgeConfig.h"
#include "runtime/ConfigMgr.h"
#include "support/BridgeFakeHost.h"
#include "support/BridgeLogCapture.h"

namespace zuvt
{
namespace
{
// A fresh Reader per case keeps the host's recorded connects and mainIf from leaking between rows.
struct Reader
{
   ConfigSection root;
   test::FakeBridgeHost host;
   BridgeConfig config;
   bool ok = false;

   // Parses `keys` as the body of [Bridge/b] and reads it.
   bool read(const std::string& keys)
   {
      // The header is prepended so that the given keys become the section's body.
      std::istringstream in("[Bridge/b]\n" + keys);
      root.Parse(in);
      const ConfigSection* section = root.FindSection("[Bridge/b]");
      // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
      // returning void.
      EXPECT_NE(section, nullptr);
      // The reset makes a repeated read start from defaults instead of the previous read's values.
      config = BridgeConfig{};
      ok = readBridgeConfig(*section, config, host);
      return ok;
   }
   // This only makes sense after read() has parsed the section.
   std::string text() const { return bridgeConfigText(*root.FindSection("[Bridge/b]"), config); }
};

TEST(BridgeConfig, MinimalSectionTakesDefaultsAndTestsTheTunnelAddress)
{
   Reader r;
   r.host.connectResults["127.0.0.9:5090"] = "127.0.0.5";
   ASSERT_TRUE(r.read("Password=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090\n")) << r.config.error;
   EXPECT_EQ(r.config.id, 123456u);
   EXPECT_EQ(r.config.securityMode, 1);
   EXPECT_EQ(r.config.localSipPort, 5060);
   EXPECT_EQ(r.config.numRtpPorts, 64u);
   EXPECT_EQ(r.config.firstRtpPort, 0);
   EXPECT_EQ(r.config.rtpTxSize, 512u);
   EXPECT_FALSE(r.config.pbxConfigured);
   EXPECT_EQ(r.config.localSipAddr, "0.0.0.0");
   EXPECT_EQ(r.config.tunnelAddr.sin_family, AF_INET);
   EXPECT_EQ(r.config.tunnelAddr.sin_addr.s_addr, inet_addr("127.0.0.9"));
   EXPECT_EQ(r.config.tunnelAddr.sin_port, htons(5090));
   // A numeric TunnelAddr fills tunnelAddr and leaves the host name empty. There is no second
   // address, so there are no extra points.
   EXPECT_TRUE(r.config.tunnelHostName.empty());
   EXPECT_TRUE(r.config.connectionPoints.empty());
   EXPECT_EQ(r.host.connects, std::vector<std::string>{"127.0.0.9:5090"});
   EXPECT_EQ(r.host.mainIf, "127.0.0.5");
}

// Each row: the keys after a valid Password/TunnelAddr/LocalSipAddr, and what
// the read gives.
struct Row
{
   const char* keys;
   // When error is non-null, check is never called, so those rows pass nullptr.
   const char* error;   // nullptr: the read passes
   std::function<void(const BridgeConfig&)> check;
};

TEST(BridgeConfig, KeyFormsAndChecks)
{
   // LocalSipAddr in the base fixes the interface from config, so no row needs a connectResults
   // entry.
   const std::string base = "Password=pw\nTunnelAddr=127.0.0.9\nLocalSipAddr=127.0.0.1\n";
   // Numbers take the 0x hex and leading-zero octal forms: 010 gives 8. -1 wraps to 0xFFFFFFFF,
   // while 4294967296 is refused. For ProvLink, the name becomes the text after the last '/', "a/"
   // gives an empty name, and a value with no slash keeps Name.
   const Row rows[] = {
      {"ID=0x10\nTunnelPort=5090", nullptr, [](auto& c) { EXPECT_EQ(c.id, 16u); }},
      {"ID=010\nTunnelPort=5090", nullptr, [](auto& c) { EXPECT_EQ(c.id, 8u); }},
      {"ID=abc\nTunnelPort=5090", "Invalid value for ID", nullptr},
      // Beyond 32 bits the ID would be cut to another bridge's identity.
      {"ID=4294967296\nTunnelPort=5090", "Invalid value for ID: 4294967296 is beyond 32 bits", nullptr},
      {"ID=0x1FFFFFFFF\nTunnelPort=5090", "Invalid value for ID: 0x1FFFFFFFF is beyond 32 bits", nullptr},
      {"ID=0xFFFFFFFF\nTunnelPort=5090", nullptr, [](auto& c) { EXPECT_EQ(c.id, 0xFFFFFFFFu); }},
      {"ID=-1\nTunnelPort=5090", nullptr, [](auto& c) { EXPECT_EQ(c.id, 0xFFFFFFFFu); }},
      {"ID=\nTunnelPort=5090", "Invalid value for ID", nullptr},
      {"TunnelPort=65535", "Invalid port is set for TunnelPort: 65535", nullptr},
      {"TunnelPort=999x", "Invalid port is set for TunnelPort: 999x", nullptr},
      {"TunnelPort=-5", "Invalid port is set for TunnelPort: -5", nullptr},
      {"TunnelPort=1000", nullptr, [](auto& c) { EXPECT_EQ(c.tunnelPort(), 1000); }},
      {"TunnelPort=65534", nullptr, [](auto& c) { EXPECT_EQ(c.tunnelPort(), 65534); }},
      {"TunnelPort=0x10", "TunnelPort is not set", nullptr},
      {"", "TunnelPort is not set", nullptr},
      {"TunnelPort=5090\nSecurityMode=0\nLocalSipTransport=1\nRtpAddr=127.0.0.1", nullptr,
       [](auto& c) {
          // SecurityMode=0 is accepted here, and the other two keys are taken as written.
          EXPECT_EQ(c.securityMode, 0);
          EXPECT_EQ(c.localSipTransport, 1);
          EXPECT_EQ(c.rtpAddr, "127.0.0.1");
       }},
      {"TunnelPort=5090\nName=n1\nProvLink=a/b/Branch1", nullptr,
       [](auto& c) { EXPECT_EQ(c.name, "Branch1"); }},
      {"TunnelPort=5090\nName=n1\nProvLink=nolink", nullptr, [](auto& c) { EXPECT_EQ(c.name, "n1"); }},
      {"TunnelPort=5090\nName=n1\nProvLink=a/", nullptr, [](auto& c) { EXPECT_EQ(c.name, ""); }},
      {"TunnelPort=5090\nPbxSipIP=", nullptr,
       [](auto& c) {
          // The key's mere presence, even with an empty value, marks the PBX as configured, with
          // an empty address and port 0.
          EXPECT_TRUE(c.pbxConfigured);
          EXPECT_EQ(c.pbxSipIp, "");
          EXPECT_EQ(c.pbxSipPort, 0);
       }},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.keys);
      Reader r;
      bool ok = r.read(base + row.keys + "\n");
      if (row.error)
      {
         EXPECT_FALSE(ok);
         EXPECT_EQ(r.config.error, row.error);
      }
      else
      {
         // ASSERT stops the row before check reads a config from a failed read.
         ASSERT_TRUE(ok) << r.config.error;
         row.check(r.config);
      }
   }
}

TEST(BridgeConfig, MandatoryKeysFailInOrder)
{
   // Each row drops or spoils one key, so the message shows which check runs first: Password, then
   // TunnelAddr, then TunnelPort.
   const struct
   {
      const char* keys;
      const char* error;
   } rows[] = {
      {"TunnelAddr=127.0.0.9\nTunnelPort=5090", "Password is not set"},
      {"Password=\nTunnelAddr=127.0.0.9\nTunnelPort=5090", "Password is not set"},
      {"Password=pw\nTunnelPort=5090", "TunnelAddr is not set"},
      {"Password=pw\nTunnelAddr=010.0.0.1\nTunnelPort=5090", "Invalid IP address set for TunnelAddr"},
      {"Password=pw\nTunnelAddr=\n", "TunnelPort is not set"},
      // Nothing answers any test connection.
      {"Password=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090",
       "Failed to select network interface based on tunnel address and port"},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.keys);
      Reader r;
      // These rows carry no LocalSipAddr and no connectResults entry, so the last row reaches the
      // test connections and every one fails.
      EXPECT_FALSE(r.read(std::string(row.keys) + "\n"));
      EXPECT_EQ(r.config.error, row.error);
   }
}

TEST(BridgeConfig, InterfaceChoiceFallsBackStepByStep)
{
   {
      // With a host name and no TunnelPort, the port stays 0 and the first address is never
      // tested. The second point is tested, chosen, and kept as the only connection point.
      SCOPED_TRACE("host name without port: no tunnel test, second point used");
      Reader r;
      r.host.connectResults["pbx2.example:6000"] = "127.0.0.7";
      ASSERT_TRUE(r.read("Password=pw\nTunnelAddr=pbx.example\nTunnelAddr2=pbx2.example\nTunnelPort2=6000\n"))
         << r.config.error;
      EXPECT_EQ(r.config.tunnelPort(), 0);
      EXPECT_EQ(r.config.tunnelHostName, "pbx.example");
      EXPECT_EQ(r.host.connects, std::vector<std::string>{"pbx2.example:6000"});
      EXPECT_EQ(r.host.mainIf, "127.0.0.7");
      EXPECT_EQ(r.config.connectionPoints, std::vector<std::string>{"pbx2.example:6000"});
   }
   {
      SCOPED_TRACE("everything fails but the second public resolver");
      Reader r;
      r.host.connectResults["8.8.4.4:53"] = "127.0.0.8";
      test::BridgeLogCapture log;
      ASSERT_TRUE(r.read("Password=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090\n")) << r.config.error;
      EXPECT_EQ(r.host.connects,
                (std::vector<std::string>{"127.0.0.9:5090", "8.8.8.8:53", "8.8.4.4:53"}));
      EXPECT_TRUE(log.has("Using tunnel address for interface selection"));
      EXPECT_TRUE(log.has("Selected main network interface: 127.0.0.8"));
   }
   {
      SCOPED_TRACE("configured address wins with no test connection");
      Reader r;
      test::BridgeLogCapture log;
      // With LocalSipAddr set, no connection is attempted at all; the log line marks the address
      // as coming from config.
      ASSERT_TRUE(r.read("Password=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090\nLocalSipAddr=192.168.1.10\n"));
      EXPECT_TRUE(r.host.connects.empty());
      EXPECT_EQ(r.host.mainIf, "192.168.1.10");
      EXPECT_TRUE(log.has("Selected main network interface: 192.168.1.10 (from config)"));
   }
   {
      SCOPED_TRACE("a later bridge whose tunnel test fails clears the address before its own tests");
      Reader r;
      // The preset mainIf plays an earlier bridge's choice. This bridge's own failed tunnel test
      // is followed by its second point's test, whose result replaces that choice.
      r.host.mainIf = "192.168.1.10";
      r.host.connectResults["127.0.0.10:7000"] = "127.0.0.4";
      ASSERT_TRUE(r.read("Password=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090\nTunnelAddr2=127.0.0.10\n"
                         "TunnelPort2=7000\n"));
      EXPECT_EQ(r.host.connects, (std::vector<std::string>{"127.0.0.9:5090", "127.0.0.10:7000"}));
      EXPECT_EQ(r.host.mainIf, "127.0.0.4");
   }
   {
      SCOPED_TRACE("an earlier bridge's address stays when this one has no tunnel port");
      Reader r;
      r.host.mainIf = "127.0.0.3";
      ASSERT_TRUE(r.read("Password=pw\nTunnelAddr=pbx.example\n"));
      EXPECT_TRUE(r.host.connects.empty());
      EXPECT_EQ(r.host.mainIf, "127.0.0.3");
   }
}

TEST(BridgeConfig, SecondConnectionPoint)
{
   const std::string base = "Password=pw\nTunnelAddr=127.0.0.9\nLocalSipAddr=127.0.0.1\nTunnelPort=5090\n";
   // Every drop warning ends with this suffix, so counting it counts dropped points.
   const std::string dropped = "; the bridge has no second connection point";
   const struct
   {
      const char* keys;
      std::vector<std::string> points;
      const char* line;   // the warning that the point was left out, or nullptr
   } rows[] = {
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=80", {},
       "Unusable value for TunnelPort2 in [Bridge/b]: \"80\" (outside 1000..65534 for the IPv4 address 127.0.0.10)"},
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=443", {},
       "Unusable value for TunnelPort2 in [Bridge/b]: \"443\" (outside 1000..65534 for the IPv4 address 127.0.0.10)"},
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=999", {},
       "Unusable value for TunnelPort2 in [Bridge/b]: \"999\" (outside 1000..65534 for the IPv4 address 127.0.0.10)"},
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=0", {},
       "Unusable value for TunnelPort2 in [Bridge/b]: \"0\" (outside 1000..65534 for the IPv4 address 127.0.0.10)"},
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=65535", {},
       "Unusable value for TunnelPort2 in [Bridge/b]: \"65535\" (outside 1000..65534 for the IPv4 address 127.0.0.10)"},
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=1000", {"127.0.0.10:1000"}, nullptr},
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=65534", {"127.0.0.10:65534"}, nullptr},
      {"TunnelAddr2=127.0.0.10", {"127.0.0.10:5090"}, nullptr},
      {"TunnelAddr2=127.0.0.10\nTunnelPort2=6000", {"127.0.0.10:6000"}, nullptr},
      {"TunnelAddr2=pbx2.example\nTunnelPort2=0", {"pbx2.example"}, nullptr},
      {"TunnelAddr2=pbx2.example\nTunnelPort2=80", {"pbx2.example:80"}, nullptr},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.keys);
      Reader r;
      test::BridgeLogCapture log(log::kWarning);
      ASSERT_TRUE(r.read(base + row.keys + "\n")) << r.config.error;
      EXPECT_EQ(r.config.connectionPoints, row.points);
      // The configured second address stays recorded even when its point is dropped.
      EXPECT_NE(r.config.tunnelAddr2, "");
      EXPECT_EQ(log.count(dropped), row.line ? 1 : 0);
      if (row.line)
      {
         // The full warning is the row's reason text followed directly by the suffix.
         EXPECT_TRUE(log.has(row.line + dropped));
      }
   }

   // A host name as the first address with no port leaves an IPv4 second
   // address without one.
   Reader r;
   test::BridgeLogCapture log(log::kWarning);
   // With a host-name first address and no TunnelPort, the port is 0, so an IPv4 second address
   // has no usable port and is dropped with the naming warning below.
   ASSERT_TRUE(r.read("Password=pw\nTunnelAddr=pbx.example\nLocalSipAddr=127.0.0.1\nTunnelAddr2=127.0.0.10\n"))
      << r.config.error;
   EXPECT_TRUE(r.config.connectionPoints.empty());
   EXPECT_TRUE(log.has("TunnelPort2 is not set in [Bridge/b] and TunnelPort gives no port (0) for the IPv4 address "
                       "127.0.0.10" + dropped));
}

TEST(BridgeConfig, LogTextShowsTheAcceptedSettings)
{
   Reader r;
   ASSERT_TRUE(r.read("ID=7\nName=office\nPassword=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090\n"
                      "TunnelAddr2=pbx2.example\nSecurityMode=0\nPbxSipIP=10.0.0.2\n"
                      "LocalSipAddr=127.0.0.1\nLocalSipPort=5070\nRtpAddr=127.0.0.1\nNumRtpPorts=4\n"
                      "FirstRtpPort=10000\nRtpTxSize=100\n"));
   // Values follow a tab. TunnelAddr2 without its own port is shown with TunnelPort's 5090.
   // PbxSipIP without PbxSipPort prints port 0, and the unset certificate and key files appear as
   // empty quotes.
   EXPECT_EQ(r.text(),
             "Bridge config: [Bridge/b]\n#Mandatory:\n"
             "  ID           =\t7\n"
             "  TunnelIPPort =\t127.0.0.9:5090\n"
             "\n#Optional\n"
             "  Name         =\toffice\n"
             "  Additional tunnel connection points: 1\n"
             "    pbx2.example:5090\n"
             "  SecurityMode =\t0\n"
             "  ClientsCertificateFile = ''\n"
             "  ClientsPrivateKeyFile  = ''\n"
             "  PBX SIP addr =\t10.0.0.2:0\n"
             "  LocalSipAddr =\t127.0.0.1\n"
             "  LocalSipPort =\t5070\n"
             "  RtpAddr      =\t127.0.0.1\n"
             "  NumRtpPorts  =\t4\n"
             "  FirstRtpPort =\t10000\n"
             "  RtpTxSize    =\t100\n"
             "#===========\n");

   Reader fqdn;
   ASSERT_TRUE(fqdn.read("Password=pw\nTunnelAddr=pbx.example\nLocalSipAddr=127.0.0.1\n"));
   std::string text = fqdn.text();
   // A host-name tunnel prints a TunnelFqdn line in place of the address. With no PbxSipIP the PBX
   // line says it is not specified, and with no second address the Additional block is left out.
   EXPECT_NE(text.find("  TunnelFqdn   =\tpbx.example\n"), std::string::npos);
   EXPECT_NE(text.find("  PBX SIP addr - is not specified \n"), std::string::npos);
   EXPECT_EQ(text.find("Additional"), std::string::npos);
}

TEST(BridgeConfig, RtpPortsBelow1024AreWarnedAboutAndKept)
{
   const std::string base = "Password=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090\nLocalSipAddr=127.0.0.1\n";
   const struct
   {
      const char* keys;
      const char* warning;   // nullptr: no warning
   } rows[] = {
      {"", "RTP ports 2 to 129 fall below 1024"},
      {"FirstRtpPort=1001\nNumRtpPorts=4", "RTP ports 1002 to 1009 fall below 1024"},
      {"FirstRtpPort=1023\nNumRtpPorts=64", nullptr},
      {"FirstRtpPort=40000\nNumRtpPorts=8", nullptr},
      {"FirstRtpPort=65534\nNumRtpPorts=1", nullptr},
      {"FirstRtpPort=65500\nNumRtpPorts=64", "RTP ports from 65500 wrap around past 65535"},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.keys);
      Reader r;
      test::BridgeLogCapture log;
      ASSERT_TRUE(r.read(base + row.keys + "\n")) << r.config.error;
      if (row.warning)
         EXPECT_EQ(log.levelOf(row.warning), log::kWarning);
      else
         EXPECT_FALSE(log.has("RTP ports")) << "unexpected warning";
   }
   // The default itself stays as it is.
   Reader r;
   ASSERT_TRUE(r.read(base));
   // The warning does not change the value: the default FirstRtpPort stays 0.
   EXPECT_EQ(r.config.firstRtpPort, 0);
}

// The sample's bridge, uncommented as an operator would, must read without a
// warning and refuse a plain tunnel.
TEST(BridgeConfig, SampleBridgeReadsWithASecureModeAndUnprivilegedPorts)
{
   std::ifstream in(std::string(VIDARO_SOURCE_DIR) + "/config/vidaro.conf");
   ASSERT_TRUE(in) << "config/vidaro.conf";
   // Only "# [Bridge/...]" lines and "# Key = value" lines with a letters-only key lose their "# "
   // prefix. Explanatory comment lines of any other shape stay comments.
   const std::regex keyLine(R"(^# (\[Bridge/[^\]]+\]|[A-Za-z]+ = .*)$)");
   std::string text;
   for (std::string line; std::getline(in, line);)
      text += (std::regex_match(line, keyLine) ? line.substr(2) : line) + "\n";
   ConfigSection root;
   std::istringstream parsed(text);
   root.Parse(parsed);
   const ConfigSection* section = root.FindSection("[Bridge/office]");
   ASSERT_NE(section, nullptr) << text;

   test::FakeBridgeHost host;
   BridgeConfig config;
   test::BridgeLogCapture log;
   ASSERT_TRUE(readBridgeConfig(*section, config, host)) << config.error;
   // The value 8 in SecurityMode must be set, and the message names what its absence would mean.
   EXPECT_NE(config.securityMode & 8, 0) << "a sample that falls back to plain text";
   EXPECT_GE(config.firstRtpPort, 1024);
   EXPECT_FALSE(config.rtpAddr.empty());
   EXPECT_FALSE(log.has("RTP ports"));
   // The sample's LocalSipAddr makes the read use it directly, so no connection is attempted.
   EXPECT_TRUE(host.connects.empty()) << "the sample sets LocalSipAddr";
}

// A number the bridge can't use gets the key's default and one line naming
// the key, the value and the default; where 0 means something (none, no
// limit, plain text) an empty value is that 0.
TEST(BridgeConfig, UnusableNumbersFallBackToTheDefaultWithALine)
{
   // TunnelAddr2 gives every read one connection point, which the TunnelPort2 extractor below
   // reads with at(0).
   const std::string base = "Password=pw\nTunnelAddr=127.0.0.9\nTunnelPort=5090\nLocalSipAddr=127.0.0.1\n"
                            "TunnelAddr2=pbx2.example\n";
   const std::map<std::string, std::function<std::int64_t(const BridgeConfig&)>> fields = {
      {"SecurityMode", [](auto& c) { return c.securityMode; }},
      {"PbxSipPort", [](auto& c) { return c.pbxSipPort; }},
      {"LocalSipPort", [](auto& c) { return c.localSipPort; }},
      {"LocalSipTransport", [](auto& c) { return c.localSipTransport; }},
      {"NumRtpPorts", [](auto& c) { return c.numRtpPorts; }},
      {"FirstRtpPort", [](auto& c) { return c.firstRtpPort; }},
      {"RtpTxSize", [](auto& c) { return c.rtpTxSize; }},
      // The second point's port, when it has one.
      {"TunnelPort2",
       [](auto& c) {
          // A host-name point with no port has no colon and reads as 0. Otherwise the number after
          // the colon is the port.
          const std::string& point = c.connectionPoints.at(0);
          const auto colon = point.find(':');
          return colon == std::string::npos ? 0 : std::stoll(point.substr(colon + 1));
       }},
   };
   const struct
   {
      const char* key;
      const char* value;
      std::int64_t used;
      const char* why;   // nullptr: the value is used, silently
   } rows[] = {
      {"SecurityMode", "abc", 1, "not a number"},
      {"SecurityMode", "", 0, nullptr},
      {"SecurityMode", "99999999999", 1, "beyond 32 bits"},
      {"SecurityMode", "9", 9, nullptr},
      {"PbxSipPort", "70000", 0, "outside 0..65535"},
      {"PbxSipPort", "-1", 0, "outside 0..65535"},
      {"PbxSipPort", "5061", 5061, nullptr},
      {"LocalSipPort", "", 5060, "empty"},
      {"LocalSipPort", "0", 5060, "0 is not usable"},
      {"LocalSipPort", "999", 5060, "outside 1000..65534"},
      {"LocalSipPort", "65535", 5060, "outside 1000..65534"},
      {"LocalSipPort", "abc", 5060, "not a number"},
      {"LocalSipPort", "5070", 5070, nullptr},
      {"LocalSipTransport", "tcp", 0, "not a number"},
      {"LocalSipTransport", "1", 1, nullptr},
      {"NumRtpPorts", "", 64, "empty"},
      {"NumRtpPorts", "0", 64, "0 is not usable"},
      {"NumRtpPorts", "65", 64, "outside 1..64"},
      {"NumRtpPorts", "-1", 64, "outside 1..64"},
      {"NumRtpPorts", "0x100000000", 64, "beyond 32 bits"},
      {"NumRtpPorts", "0x20", 32, nullptr},
      {"FirstRtpPort", "0x10001", 0, "outside 0..65535"},
      {"FirstRtpPort", "-2", 0, "outside 0..65535"},
      {"FirstRtpPort", "040000", 16384, nullptr},
      {"RtpTxSize", "", 0, nullptr},
      {"RtpTxSize", "-1", 512, "outside 0..4294967295"},
      {"RtpTxSize", "99999999999", 512, "beyond 32 bits"},
      {"RtpTxSize", "0x1000", 4096, nullptr},
      {"TunnelPort2", "-5", 5090, "outside 0..65535"},
      {"TunnelPort2", "x", 5090, "not a number"},
      {"TunnelPort2", "", 0, nullptr},
      {"TunnelPort2", "6000", 6000, nullptr},
   };
   for (const auto& row : rows)
   {
      const std::string line = std::string(row.key) + "=" + row.value;
      SCOPED_TRACE(line);
      Reader r;
      test::BridgeLogCapture log(log::kWarning);
      ASSERT_TRUE(r.read(base + line + "\n")) << r.config.error;
      EXPECT_EQ(fields.at(row.key)(r.config), row.used);
      // Every fallback must produce exactly one warning, and a used value must produce none.
      const int lines = log.count("Unusable value");
      if (!row.why)
      {
         EXPECT_EQ(lines, 0);
         continue;
      }
      EXPECT_EQ(lines, 1);
      // The line names the key, the section, the quoted raw value, the reason, and the number
      // actually used.
      EXPECT_TRUE(log.has("Unusable value for " + std::string(row.key) + " in [Bridge/b]: \"" + row.value +
                          "\" (" + row.why + "); using " + std::to_string(row.used)));
   }
}
}
}
