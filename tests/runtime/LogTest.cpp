/*
 * Exercises the logging runtime: level, sink-type and log-size parsing, how InitLog reads a [Log]
 * section, file rollover, escaping of control bytes, recovery after a full disk, forwarding of
 * framed lines to the tunnel subsystem's remote queue, whole lines under threads, and shortening
 * of function names. Log and the categories are process-wide, so the fixture clears
 * tunnelLogSubsystem's remote state before each test and puts Log back to a warning-level Cout
 * sink with no size limit and no library level afterwards; without this, one test's settings would
 * reach the next. initLog sends config text through ConfigMgr::InitLog against a temporary
 * application directory and returns what it printed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "runtime/ConfigMgr.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"
#include "support/TempDir.h"

namespace
{
using namespace zuvt::log;
using zuvt::test::readFile;
using zuvt::test::TempDir;

// A category of the SIP layer's kind, set by the `Resip` key.
Category testLibraryCategory("TEST:LIB", true);

// getline drops each '\n' and yields no empty last element after a trailing newline, so the size
// of the vector equals the number of log lines written; empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);)
      lines.push_back(line);
   return lines;
}

class LogTest : public testing::Test
{
 protected:
   // remoteLevel -1 means nothing is forwarded unless a test sets a level, and the cleared queue
   // lets tests count only their own records.
   void SetUp() override
   {
      tunnelLogSubsystem.remoteQueue.clear();
      tunnelLogSubsystem.remoteLevel = -1;
      tunnelLogSubsystem.setLevel(kNone);
   }
   void TearDown() override
   {
      // Size 0 means no rollover limit, as RollsOverToOld shows, so a limit set by one test never
      // cuts another test's file.
      Log::initialize(SinkType::Cout, kWarning, "Qel", "", nullptr);
      Log::setMaxByteCount(0);
      Log::setLibraryLevel(kNone);
   }

   // Runs InitLog on `config` text with the application directory in `dir`;
   // returns standard output.
   std::string initLog(const std::string& config, int mode = zuvt::ConfigMgr::kConsole)
   {
      // cfg lives for the whole test while initLog may run several times (five in
      // RelativePathsAndDirectoryCreation), hence the keys and children cleared below before each
      // Parse.
      cfg.mode = mode;
      // The trailing "/" matters: the default "./Logs/..." is appended to appDir unchanged, giving
      // "<dir>/./Logs/vidaro.log.mon" in DefaultsWithoutLogSection.
      cfg.appDir = dir.path().string() + "/";
      cfg.hostName = "testhost";
      std::istringstream in(config);
      // Capture starts before InitLog because InitLog prints its "Writing logs to:" line to
      // standard output.
      testing::internal::CaptureStdout();
      cfg.root.keys.clear();
      cfg.root.children.clear();
      cfg.root.Parse(in);
      cfg.InitLog();
      return testing::internal::GetCapturedStdout();
   }

   // gtest builds a new fixture for each test, so every test gets its own directory.
   TempDir dir;
   zuvt::ConfigMgr cfg;
};

TEST_F(LogTest, TextToLevel)
{
   // Matching ignores case ("alert", "Warning", "err"), and NONE gives -1, below EMERG's 0, so
   // kNone passes no level.
   const std::pair<const char*, int> cases[] = {
      {"NONE", -1}, {"EMERG", 0},   {"alert", 1},  {"CRIT", 2},     {"err", 3},
      {"Warning", 4}, {"NOTICE", 5}, {"Info", 6},  {"LOG_INFO", 6}, {"DEBUG", 7},
      {"stack", 8}, {"CERR", 9},
   };
   for (const auto& [text, level] : cases)
      EXPECT_EQ(Log::toLevel(text), level) << text;

   // Not understood: debug, with a word on standard error. The prefix is only
   // removed in capitals.
   for (const char* text : {"log_info", "", "VERBOSE", "INFO "})
   {
      // Captured on each pass because each failed parse writes its own notice. The input is echoed
      // verbatim, so "" ends the message right after ": " and "INFO " keeps its space.
      testing::internal::CaptureStderr();
      EXPECT_EQ(Log::toLevel(text), kDebug) << text;
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                std::string("Choosing Debug level since string was not understood: ") + text + "\n");
   }
}

TEST_F(LogTest, TextToSinkType)
{
   // Only all-lower or all-capital spellings map to a sink; "File" and "" both fall through to
   // Syslog.
   EXPECT_EQ(Log::toType("file"), SinkType::File);
   EXPECT_EQ(Log::toType("FILE"), SinkType::File);
   EXPECT_EQ(Log::toType("cout"), SinkType::Cout);
   EXPECT_EQ(Log::toType("CERR"), SinkType::Cerr);
   EXPECT_EQ(Log::toType("File"), SinkType::Syslog);
   EXPECT_EQ(Log::toType(""), SinkType::Syslog);
}

TEST_F(LogTest, SizeValues)
{
   // K, M and G multiply by powers of 1024 (2K = 2048, 10M = 10 * 1048576 = 10485760); a lowercase
   // k and "100 K" leave just the number 100. Text that does not start with a digit ("x10", "")
   // yields the default argument, 7, and 5G exceeds 4294836223, so it is capped there.
   const std::pair<const char*, std::uint64_t> cases[] = {
      {"10M", 10485760},  {"5G", 4294836223ULL}, {"100k", 100}, {"100 K", 100},
      {"2K", 2048},       {"0", 0},              {"x10", 7},    {"", 7},
      // Only a number with a character after it is capped.
      {"4294967295", 4294967295ULL}, {"4294967295x", 4294836223ULL}, {"4294836224 ", 4294836223ULL},
   };
   for (const auto& [text, size] : cases)
      EXPECT_EQ(zuvt::ParseLogSize(text, 7), size) << text;
}

// Bytes of log per call measured with bench/sip-burst; the sample's file
// must hold hours of a site making 10 calls a second (at INFO into 10M it
// held 15 seconds of history).
TEST_F(LogTest, SampleConfigurationHoldsHoursOfABusySite)
{
   // VIDARO_SOURCE_DIR points the test at the shipped sample configuration in the source tree.
   std::ifstream in(std::string(VIDARO_SOURCE_DIR) + "/config/vidaro.conf");
   ASSERT_TRUE(in) << "config/vidaro.conf";
   zuvt::ConfigSection root;
   root.Parse(in);
   const zuvt::ConfigSection* section = root.FindSection("[Log]");
   ASSERT_NE(section, nullptr);
   const int level = Log::toLevel(zuvt::ConfigValueAsText(*section->FindKey("Level")));
   // Default 0 here means an unreadable Size counts as unlimited, which the ASSERT_NE below
   // rejects.
   const std::uint64_t size = zuvt::ParseLogSize(zuvt::ConfigValueAsText(*section->FindKey("Size")), 0);
   ASSERT_LE(level, kInfo) << "debug lines cost far more than measured here";
   // After the ASSERT_LE, ">= kInfo" only matches kInfo; WARNING or lower gives 0 and skips the
   // size check.
   const double bytesPerCall = level >= kInfo ? 10700 : level == kNotice ? 3400 : 0;
   if (bytesPerCall > 0)
   {
      ASSERT_NE(size, 0u) << "an unlimited file fills the disk";
      // Hours per file = size / (bytes per call * 10 calls/s * 3600 s). At INFO one hour is 10700
      // * 36000 = 385,200,000 bytes, so Size must be at least 770,400,000; at NOTICE, at least
      // 244,800,000.
      EXPECT_GE(static_cast<double>(size) / (bytesPerCall * 10 * 3600), 2.0) << "hours in one file";
   }
}

TEST_F(LogTest, DefaultsWithoutLogSection)
{
   // Monitor mode gives the default file a ".mon" suffix; with no [Log] section the level is
   // WARNING, Resip off, remote -1 and size 104857600 (100 * 1048576).
   std::string out = initLog("[General]\nx = 1\n", zuvt::ConfigMgr::kMonitor);
   std::string path = dir.path().string() + "/./Logs/vidaro.log.mon";
   EXPECT_NE(out.find("Writing logs to: " + path + "\n"), std::string::npos) << out;
   EXPECT_EQ(Log::level(), kWarning);
   EXPECT_EQ(testLibraryCategory.level(), kNone);
   EXPECT_EQ(tunnelLogSubsystem.configuredRemoteLevel, -1);
   std::string log = readFile(path);
   // At level WARNING the file must still hold at least one CRIT line, and every line carries the
   // " | Qel | SBC | " prefix.
   EXPECT_NE(log.find("CRIT | "), std::string::npos) << log;
   EXPECT_NE(log.find(" | Qel | SBC | "), std::string::npos) << log;
   EXPECT_NE(log.find("| Log:"), std::string::npos) << log;
   EXPECT_NE(log.find("zuvt::ConfigMgr::InitLog: ====================== Qel Velmaro 20.0.100 @ testhost "
                      "======================\n"),
             std::string::npos)
      << log;
   EXPECT_NE(log.find("Log started: type = file, level = WARNING, size = 104857600, resip = WARNING, "
                      "remote = -1\n"),
             std::string::npos)
      << log;
}

TEST_F(LogTest, ConfiguredLevelsAndStartLine)
{
   struct Case
   {
      const char* keys;
      int main;
      int library;
      int remote;
      const char* startLine;
   };
   // Remote DEBUG is capped at 6 (kInfo) and Remote NONE gives -1; Size 1K becomes 1024. With
   // Resip = NONE the library category is off, yet the start line reports resip = ERR, the main
   // level's text. The start line echoes Level as written ("verbose", "LOG_CRIT").
   const Case cases[] = {
      {"Level = verbose\nResip = DEBUG\nRemote = DEBUG\n", kVerbose, kDebug, kInfo,
       "level = verbose, size = 104857600, resip = DEBUG, remote = 6"},
      {"Level = ERR\nResip = NONE\nRemote = NONE\nSize = 1K\n", kErr, kNone, -1,
       "level = ERR, size = 1024, resip = ERR, remote = -1"},
      {"Level = LOG_CRIT\nResip = Verbose\nRemote = ERR\n", kCrit, kVerbose, kErr,
       "level = LOG_CRIT, size = 104857600, resip = Verbose, remote = 3"},
   };
   for (const Case& c : cases)
   {
      // A path holding ":" is used as it is.
      std::string file = dir.file("levels.log");
      // Removing the previous case's file makes each case's assertions read only what this InitLog
      // wrote.
      std::filesystem::remove(file + ":");
      initLog(std::string("[Log]\nType = FILE\nFile = ") + file + ":\n" + c.keys);
      EXPECT_EQ(Log::level(), c.main) << c.keys;
      EXPECT_EQ(testLibraryCategory.level(), c.library) << c.keys;
      // Resip sets only the library category; the SBC category stays at the kNone SetUp gave it.
      EXPECT_EQ(tunnelLogSubsystem.level(), kNone) << "the SBC category keeps its own level";
      EXPECT_EQ(tunnelLogSubsystem.configuredRemoteLevel, c.remote) << c.keys;
      std::string log = readFile(file + ":");
      EXPECT_NE(log.find(std::string("Log started: type = FILE, ") + c.startLine), std::string::npos)
         << log;
   }
}

TEST_F(LogTest, RelativePathsAndDirectoryCreation)
{
   // A relative path is taken from the application directory; an absolute
   // one (from the root) as it stands.
   std::string out = initLog("[Log]\nFile = sub/v.log\n");
   // "sub" is a single directory level, so it is created under appDir.
   EXPECT_TRUE(std::filesystem::exists(dir.file("sub/v.log")));
   EXPECT_NE(out.find("Writing logs to: " + dir.path().string() + "/sub/v.log\n"), std::string::npos);
   std::string absolute = dir.file("abs/v.log");
   out = initLog("[Log]\nFile = " + absolute + "\n");
   EXPECT_TRUE(std::filesystem::exists(absolute));
   EXPECT_NE(out.find("Writing logs to: " + absolute + "\n"), std::string::npos) << out;

   // Blank values keep the default; only one directory level is created.
   initLog("[Log]\nFile = \"  \"\n");
   EXPECT_TRUE(std::filesystem::exists(dir.file("Logs/vidaro.log")));
   testing::internal::CaptureStderr();
   // a/b would need two levels; InitLog writes a "log directory" complaint to standard error and
   // creates neither.
   initLog("[Log]\nFile = a/b/v.log\n");
   EXPECT_NE(testing::internal::GetCapturedStderr().find("log directory"), std::string::npos);
   EXPECT_FALSE(std::filesystem::exists(dir.file("a")));

   // Other sinks print the File text as read.
   out = initLog("[Log]\nType = cout\nFile = rel.log\n");
   EXPECT_NE(out.find("Writing logs to: rel.log\n"), std::string::npos) << out;
}

TEST_F(LogTest, OffStatementsEvaluateNothing)
{
   Log::initialize(SinkType::Cout, kWarning, "Qel", "", nullptr);
   int evaluated = 0;
   auto count = [&evaluated] { return ++evaluated; };
   testing::internal::CaptureStdout();
   // kInfo is above kWarning, so the stream operands are never evaluated and count() does not run;
   // evaluated stays 0, so the next line runs with count() returning 1, which gives "shown 1".
   SBC_LOG(kInfo) << count();
   if (evaluated == 0)
      SBC_LOG(kWarning) << "shown " << count();
   std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(evaluated, 1);
   EXPECT_NE(out.find("WARNING | "), std::string::npos);
   EXPECT_NE(out.find("| SBC | "), std::string::npos);
   // "LogTest" is the source file name without directory or extension; the function name loses the
   // anonymous namespace, as in QualifiedFunctionNames.
   EXPECT_NE(out.find("| LogTest:"), std::string::npos);
   EXPECT_NE(out.find("OffStatementsEvaluateNothing_Test::TestBody: shown 1\n"), std::string::npos) << out;

   // A category level of its own overrides the main level.
   tunnelLogSubsystem.set(kDebug);
   // testLibraryCategory has no level of its own, so it follows the main kWarning and Debug is
   // off.
   EXPECT_TRUE(Log::isLogging(kDebug, tunnelLogSubsystem));
   EXPECT_FALSE(Log::isLogging(kDebug, testLibraryCategory));
   tunnelLogSubsystem.set(kNone);
   EXPECT_FALSE(Log::isLogging(kNotice, tunnelLogSubsystem));

   // With the main level kNone even Crit is dropped; kVerbose admits kStack.
   Log::setLevel(kNone);
   EXPECT_FALSE(Log::isLogging(kCrit, tunnelLogSubsystem));
   Log::setLevel(kVerbose);
   EXPECT_TRUE(Log::isLogging(kStack, tunnelLogSubsystem));
}

TEST_F(LogTest, RollsOverToOld)
{
   std::string path = dir.file("roll.log");
   // kStack lets ERR through; 400 bytes allows only a few 40-plus-byte lines per file, so twenty
   // lines roll over more than once.
   Log::initialize(SinkType::File, kStack, "Qel", path, nullptr);
   Log::setMaxByteCount(400);
   for (int i = 0; i < 20; ++i)
      SBC_LOG(kErr) << "line " << i << " " << std::string(40, 'x');

   ASSERT_TRUE(std::filesystem::exists(path + ".old"));
   EXPECT_LE(std::filesystem::file_size(path), 400u);
   EXPECT_LE(std::filesystem::file_size(path + ".old"), 400u);
   // The newest line is in the file, the lines before it in ".old", and
   // every line is whole.
   std::vector<std::string> current = linesOf(readFile(path));
   std::vector<std::string> old = linesOf(readFile(path + ".old"));
   ASSERT_FALSE(current.empty());
   ASSERT_FALSE(old.empty());
   EXPECT_NE(current.back().find("line 19 "), std::string::npos);
   // stoi stops at the space after the number. The last line in ".old" must be exactly next - 1,
   // so no line at the boundary was lost or split.
   int next = std::stoi(current.front().substr(current.front().find("line ") + 5));
   EXPECT_NE(old.back().find("line " + std::to_string(next - 1) + " "), std::string::npos);
   for (const auto& l : current)
      EXPECT_NE(l.find(std::string(40, 'x')), std::string::npos);

   // Size 0: no limit.
   Log::setMaxByteCount(0);
   // Twenty more lines of 40-plus bytes must push the file past 400, which shows the limit is
   // gone.
   for (int i = 0; i < 20; ++i)
      SBC_LOG(kErr) << "more " << std::string(40, 'y');
   EXPECT_GT(std::filesystem::file_size(path), 400u);
}

// Whatever a line quotes, no control code reaches a terminal that shows the
// file; the program's own line breaks and tabs stay.
TEST_F(LogTest, ControlBytesReachTheFileEscaped)
{
   std::string path = dir.file("controls.log");
   Log::initialize(SinkType::File, kWarning, "Qel", path, nullptr);
   // The NUL goes in as std::string(1, '\0') because a literal would end there. ESC, BEL, CR, DEL
   // and NUL come out as lowercase \xNN, while the UTF-8 u-umlaut and the backslash stay as they
   // are.
   SBC_LOG(kErr) << "Call-ID a\x1b[2Jb\x07\r\x7f" << std::string(1, '\0') << "\xc3\xbc\\";
   SBC_LOG(kErr) << "own text\n\ton two lines";
   // C1 controls and what is not UTF-8, in a line with no other control.
   SBC_LOG(kErr) << "Call-ID c\x9b" "31m\xc2\x9b" "0m\xff M\xc3\xbcller";

   const std::string text = readFile(path);
   EXPECT_NE(text.find("Call-ID a\\x1b[2Jb\\x07\\x0d\\x7f\\x00\xc3\xbc\\\n"), std::string::npos) << text;
   EXPECT_NE(text.find("own text\n\ton two lines\n"), std::string::npos) << text;
   EXPECT_NE(text.find("Call-ID c\\x9b31m\\xc2\\x9b0m\\xff M\xc3\xbcller\n"), std::string::npos) << text;
}

namespace
{
// A disk that is full until `failing` is cleared; the first failing write
// still takes `partial` bytes, as a write that runs out of room half-way.
std::atomic<bool> failing{false};
// exchange(0) makes only the first failing write partial; a part at least as long as the data is
// treated as a plain ENOSPC failure.
std::atomic<long> partial{0};
// Matches the shape of write(2), so setFileWriter can take it in place of the real call.
ssize_t fullDisk(int fd, const void* data, std::size_t size)
{
   if (!failing)
      return ::write(fd, data, size);
   long part = partial.exchange(0);
   if (part > 0 && static_cast<std::size_t>(part) < size)
      return ::write(fd, data, static_cast<std::size_t>(part));
   errno = ENOSPC;
   return -1;
}
}

TEST_F(LogTest, LinesLostToAFullDiskAreCountedOnceWritingWorksAgain)
{
   std::string path = dir.file("full.log");
   Log::initialize(SinkType::File, kWarning, "Qel", path, nullptr);
   Log::setFileWriter(&fullDisk);
   SBC_LOG(kErr) << "before";
   failing = true;
   // "lost 0" is longer than 10 bytes, so its write stores 10 bytes and returns short; the other
   // four fail outright. All five count as lost, which gives before, a 10-byte fragment, the
   // summary, after and later.
   partial = 10;
   for (int i = 0; i < 5; ++i)
      SBC_LOG(kErr) << "lost " << i;
   failing = false;
   SBC_LOG(kErr) << "after";
   SBC_LOG(kErr) << "later";
   // Resets to the default writer before TearDown re-initializes the sink.
   Log::setFileWriter(nullptr);

   std::vector<std::string> lines = linesOf(readFile(path));
   ASSERT_EQ(lines.size(), 5u) << readFile(path);
   EXPECT_NE(lines[0].find("before"), std::string::npos);
   // The line cut short stays a line of its own, not the start of the next.
   EXPECT_EQ(lines[1].size(), 10u) << lines[1];
   EXPECT_TRUE(lines[2].starts_with("ERR | ")) << lines[2];
   // The summary is written as an ERR line once writing works again, before "after", with the
   // count and the ENOSPC text.
   EXPECT_NE(lines[2].find(": 5 log lines lost since 20"), std::string::npos) << lines[2];
   EXPECT_NE(lines[2].find(SystemErrorText(ENOSPC)), std::string::npos) << lines[2];
   EXPECT_NE(lines[3].find("after"), std::string::npos);
   EXPECT_NE(lines[4].find("later"), std::string::npos);
}

TEST_F(LogTest, ForwardsFramedLinesUpToTheRemoteLevel)
{
   std::string path = dir.file("remote.log");
   // The last argument names the category whose remote queue receives forwarded lines.
   Log::initialize(SinkType::File, kWarning, "Qel", path, &tunnelLogSubsystem);
   tunnelLogSubsystem.remoteLevel = kInfo;

   // Forwarding needs a line to be logged first: Info is dropped at kWarning, Warning and Crit are
   // queued, and after setLevel(kStack) Debug reaches the file (three lines) but 7 exceeds the
   // remote level 6.
   SBC_LOG(kInfo) << "info is not logged, so not forwarded";
   SBC_LOG(kWarning) << "warning";
   SBC_LOG(kCrit) << "critical";
   Log::setLevel(kStack);
   SBC_LOG(kDebug) << "debug is logged but above the remote level";

   std::vector<std::string> lines = linesOf(readFile(path));
   ASSERT_EQ(lines.size(), 3u);
   ASSERT_EQ(tunnelLogSubsystem.remoteQueue.size(), 2u);
   for (int i = 0; i < 2; ++i)
   {
      std::string rec = *tunnelLogSubsystem.remoteQueue.pop();
      // Length (tag, text, NUL) and its complement, little-endian, "LOGE",
      // the line exactly as the sink wrote it, NUL.
      std::size_t n = lines[i].size();
      // For a 50-byte line: length 55, check 0xFFFF - 55 = 65480, and a 59-byte record.
      ASSERT_EQ(rec.size(), n + 9);
      unsigned length = static_cast<unsigned char>(rec[0]) | static_cast<unsigned char>(rec[1]) << 8;
      unsigned check = static_cast<unsigned char>(rec[2]) | static_cast<unsigned char>(rec[3]) << 8;
      EXPECT_EQ(length, n + 5);
      EXPECT_EQ(length + check, 0xFFFFu);
      EXPECT_EQ(rec.substr(4, 4), "LOGE");
      EXPECT_EQ(rec.substr(8, n), lines[i]);
      EXPECT_EQ(rec.back(), '\0');
   }

   // Remote -1 forwards nothing; a remote level above 6 forwards at most 6.
   tunnelLogSubsystem.remoteLevel = -1;
   SBC_LOG(kCrit) << "x";
   tunnelLogSubsystem.remoteLevel = kStack;
   SBC_LOG(kDebug) << "x";
   EXPECT_EQ(tunnelLogSubsystem.remoteQueue.size(), 0u);
}

TEST_F(LogTest, RemoteQueueKeepsTheFirstHundred)
{
   Log::initialize(SinkType::File, kWarning, "Qel", dir.file("q.log"), &tunnelLogSubsystem);
   tunnelLogSubsystem.remoteLevel = kInfo;
   // The ";" stops "record 9" or "record 1" matching a longer number. The 101st record is refused,
   // so the queue keeps records 0 to 99.
   for (int i = 0; i < 101; ++i)
      SBC_LOG(kErr) << "record " << i << ";";
   ASSERT_EQ(tunnelLogSubsystem.remoteQueue.size(), 100u);
   EXPECT_NE(tunnelLogSubsystem.remoteQueue.pop()->find("record 0;"), std::string::npos);
   std::string last;
   while (auto rec = tunnelLogSubsystem.remoteQueue.pop())
      last = *rec;
   EXPECT_NE(last.find("record 99;"), std::string::npos);
}

TEST_F(LogTest, OverlongLineIsCutToFitTheFrame)
{
   Log::initialize(SinkType::File, kWarning, "Qel", dir.file("long.log"), &tunnelLogSubsystem);
   tunnelLogSubsystem.remoteLevel = kInfo;
   // 70000 bytes do not fit the 16-bit length, so the record is cut to length 0xFFFF and 65539
   // bytes in all.
   SBC_LOG(kErr) << std::string(70000, 'z');
   auto rec = tunnelLogSubsystem.remoteQueue.pop();
   ASSERT_TRUE(rec);
   unsigned length = static_cast<unsigned char>((*rec)[0]) | static_cast<unsigned char>((*rec)[1]) << 8;
   EXPECT_EQ(rec->size(), length + 4u);
   EXPECT_EQ(length, 0xFFFFu);
}

TEST_F(LogTest, ConcurrentLinesStayWhole)
{
   std::string path = dir.file("threads.log");
   Log::initialize(SinkType::File, kWarning, "Qel", path, nullptr);
   std::vector<std::thread> threads;
   // Four threads of 200 lines give 800 lines; each one must start with "ERR | " and end with
   // "|end", so no write interleaves inside a line.
   for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
         for (int i = 0; i < 200; ++i)
            SBC_LOG(kErr) << "t" << t << " i" << i << " " << std::string(100, 'a' + t) << "|end";
      });
   for (auto& th : threads)
      th.join();
   std::vector<std::string> lines = linesOf(readFile(path));
   ASSERT_EQ(lines.size(), 800u);
   for (const auto& l : lines)
   {
      ASSERT_TRUE(l.starts_with("ERR | ")) << l;
      ASSERT_TRUE(l.ends_with("|end")) << l;
   }
}

TEST_F(LogTest, QualifiedFunctionNames)
{
   // The return type, "virtual", the parameter list, a trailing const and "{anonymous}" segments
   // are dropped; template arguments (with their commas) and "operator()" are kept.
   const std::pair<const char*, const char*> cases[] = {
      {"bool zuvt::ConfigMgr::Write(bool, std::string_view, const std::string&)",
       "zuvt::ConfigMgr::Write"},
      {"std::string ConnectTo(const std::string&, unsigned int, int)", "ConnectTo"},
      {"zuvt::TunnelApp::TunnelApp()", "zuvt::TunnelApp::TunnelApp"},
      {"virtual bool TunnelLogSubsystem::operator()(int, const zuvt::log::Category&)",
       "TunnelLogSubsystem::operator()"},
      {"const std::vector<int>& zuvt::X<std::map<int, int> >::get() const",
       "zuvt::X<std::map<int, int> >::get"},
      {"int {anonymous}::run(int, char**)", "run"},
      {"void zuvt::{anonymous}::Helper::go()", "zuvt::Helper::go"},
   };
   for (const auto& [pretty, name] : cases)
      EXPECT_EQ(qualifiedFunctionName(pretty), name);
   EXPECT_EQ(sourceFileName("/a/b/ConfigMgr.cpp"), "ConfigMgr");
}
}
