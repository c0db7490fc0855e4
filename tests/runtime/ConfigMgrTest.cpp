/*
 * Tests ConfigMgr's command-line parsing, its executable path and application directory, loading
 * of a configuration file with its .local overlay, and writing a new file through a .tmp file. The
 * manager's messages are captured from standard output and checked. Files live in a TempDir, and
 * keyOf reads one value back from the loaded tree or names what is absent.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/Path.h"
#include "runtime/ConfigMgr.h"
#include "runtime/Log.h"
#include "support/TempDir.h"

namespace
{
using zuvt::ConfigMgr;
using zuvt::ConfigValues;
using zuvt::test::TempDir;

// A [Log] section that logs to standard output at STACK level, so the load's messages reach the
// captured output.
const char* kCoutLog = "[Log]\nType = cout\nLevel = STACK\n";

std::string keyOf(const ConfigMgr& cfg, const char* section, const char* key)
{
   // Section names are looked up with their brackets, as "[S]".
   const zuvt::ConfigSection* s = cfg.root.FindSection(section);
   if (!s)
      return "<no section>";
   const ConfigValues* v = s->FindKey(key);
   return v ? zuvt::ConfigValueAsText(*v) : "<no key>";
}

struct CommandLineCase
{
   std::vector<std::string> args;
   int mode;
   std::string configPath;
   std::string printed;   // expected "Invalid option" output, if any
};

TEST(ConfigMgrCommandLine, ModesPathsAndInvalidOptions)
{
   // -c and -config take the next argument as the path with mode 1, and -M gives mode 0. An
   // unknown option prints "Invalid option" and the parse still succeeds. In the last case the
   // lone "-" is invalid, and the trailing -c gives mode 1 but no path.
   const CommandLineCase cases[] = {
      {{"-c", "/etc/v.conf"}, 1, "/etc/v.conf", ""},
      {{"-M"}, 0, "", ""},
      {{"-config", "a"}, 1, "a", ""},
      {{"-C", "-m", "a", "b"}, 0, "b", ""},
      {{"-x", "a"}, 0, "a", "Invalid option: -x\n"},
      {{"-", "-c"}, 1, "", "Invalid option: -\n"},
   };
   for (const CommandLineCase& c : cases)
   {
      ConfigMgr cfg;
      testing::internal::CaptureStdout();
      // Every case succeeds and prints the running executable's full path, whatever the arguments.
      EXPECT_TRUE(cfg.ParseCommandLine(0, c.args));
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(cfg.mode, c.mode) << c.args[0];
      EXPECT_EQ(cfg.configPath, c.configPath) << c.args[0];
      if (!c.printed.empty())
      {
         EXPECT_NE(out.find(c.printed), std::string::npos) << out;
      }
      else
      {
         EXPECT_EQ(out.find("Invalid option"), std::string::npos) << out;
      }
      EXPECT_NE(out.find("Full app pathname: " + platform::executablePath() + "\n"), std::string::npos);
   }
}

TEST(ConfigMgrCommandLine, NoArgumentsFailAndLeavePathsEmpty)
{
   ConfigMgr cfg;
   // Mode 1 is what the manager holds when the parse fails.
   EXPECT_FALSE(cfg.ParseCommandLine(1, {}));
   EXPECT_EQ(cfg.mode, 1);
   EXPECT_TRUE(cfg.exePath.empty());
   EXPECT_TRUE(cfg.appDir.empty());
}

TEST(ConfigMgrCommandLine, ExecutablePathAndApplicationDirectory)
{
   ConfigMgr cfg;
   // Backslashes become forward slashes, and appDir is everything up to and including the last
   // slash.
   cfg.setExecutablePath("C:\\Program Files\\Qel\\vidaro.exe");
   EXPECT_EQ(cfg.exePath, "C:/Program Files/Qel/vidaro.exe");
   EXPECT_EQ(cfg.appDir, "C:/Program Files/Qel/");

   // A bare name with no slash takes the current directory as its application directory.
   cfg.setExecutablePath("vidaro");
   EXPECT_EQ(cfg.appDir, platform::currentDirectory());

   testing::internal::CaptureStdout();
   // Parsing replaces a path set earlier with the running executable's own.
   cfg.ParseCommandLine(0, {"x"});
   testing::internal::GetCapturedStdout();
   EXPECT_EQ(cfg.exePath, platform::executablePath());
   EXPECT_EQ(cfg.appDir, std::filesystem::path(cfg.exePath).parent_path().string() + "/");
}

class ConfigMgrLoad : public testing::Test
{
 protected:
   // Loads with standard output captured; returns what was printed.
   std::string load(bool expected = true)
   {
      // If Load throws, the capture is ended before the rethrow, so the test's next capture can
      // start.
      testing::internal::CaptureStdout();
      bool ok = false;
      try
      {
         ok = cfg.Load();
      }
      catch (...)
      {
         testing::internal::GetCapturedStdout();
         throw;
      }
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(ok, expected) << out;
      return out;
   }

   TempDir dir;
   ConfigMgr cfg;
};

TEST_F(ConfigMgrLoad, MissingFileFailsAndKeepsTheTree)
{
   // The first load succeeds and fills [S], so the failing loads can be seen to keep it.
   cfg.configPath = dir.write("v.conf", std::string(kCoutLog) + "[S]\nk = 1\n");
   load();
   // A directory is no more a configuration file than a missing path.
   std::filesystem::create_directory(dir.file("dir.conf"));
   for (const char* name : {"absent.conf", "dir.conf"})
   {
      cfg.configPath = dir.file(name);
      std::string out = load(false);
      EXPECT_NE(out.find(" ** Can't open configuration file: '" + cfg.configPath + "\n"), std::string::npos)
         << out;
      EXPECT_EQ(keyOf(cfg, "[S]", "k"), "1") << name;
   }
}

TEST_F(ConfigMgrLoad, LocalOverlayReplacesPerKey)
{
   cfg.configPath = dir.write("v.conf", std::string(kCoutLog) + "[S]\na = 1\nb = 2\n[T]\nc = 3\n");
   // A directory at the .local path counts as no overlay: the load still succeeds and reports the
   // overlay as not found.
   std::filesystem::create_directory(cfg.configPath + ".local");
   std::string out = load();
   EXPECT_NE(out.find("Local config file not found: " + cfg.configPath + ".local\n"), std::string::npos);
   std::filesystem::remove(cfg.configPath + ".local");

   // The overlay replaces b only, leaves a alone and adds a section [U] that the main file lacks.
   dir.write("v.conf.local", "[S]\nb = 20\n[U]\nd = 4\n");
   out = load();
   EXPECT_EQ(out.find("Local config file not found"), std::string::npos);
   EXPECT_EQ(keyOf(cfg, "[S]", "a"), "1");
   EXPECT_EQ(keyOf(cfg, "[S]", "b"), "20");
   EXPECT_EQ(keyOf(cfg, "[T]", "c"), "3");
   EXPECT_EQ(keyOf(cfg, "[U]", "d"), "4");

   // A reload starts from an empty tree: what left the files leaves the tree.
   std::filesystem::remove(cfg.configPath + ".local");
   dir.write("v.conf", std::string(kCoutLog) + "[S]\na = 5\n");
   load();
   EXPECT_EQ(keyOf(cfg, "[S]", "a"), "5");
   EXPECT_EQ(keyOf(cfg, "[S]", "b"), "<no key>");
   EXPECT_EQ(keyOf(cfg, "[T]", "c"), "<no section>");
}

TEST_F(ConfigMgrLoad, SyntaxErrorInOverlayKeepsLogSettings)
{
   cfg.configPath = dir.write("v.conf", std::string(kCoutLog) + "[S]\na = 1\n");
   load();
   ASSERT_EQ(zuvt::log::Log::level(), zuvt::log::kStack);

   // The main file now asks for level ERR, and the overlay has a line with no '=' between b and c.
   dir.write("v.conf", "[Log]\nType = cout\nLevel = ERR\n[S]\na = 1\n");
   dir.write("v.conf.local", "[S]\nb = 2\noops\nc = 3\n");
   // Load throws at the bad line; the tree keeps what was read before it (a, b and the new Level)
   // and nothing after it (c).
   EXPECT_THROW(load(), std::runtime_error);
   EXPECT_EQ(keyOf(cfg, "[S]", "a"), "1");
   EXPECT_EQ(keyOf(cfg, "[S]", "b"), "2");
   EXPECT_EQ(keyOf(cfg, "[S]", "c"), "<no key>");
   EXPECT_EQ(keyOf(cfg, "[Log]", "Level"), "ERR");
   // InitLog did not run: the earlier level is still in force.
   EXPECT_EQ(zuvt::log::Log::level(), zuvt::log::kStack);
}

class ConfigMgrWrite : public testing::Test
{
 protected:
   void SetUp() override
   {
      // Logs to standard output at STACK level, so Write's messages reach the captured output.
      zuvt::log::Log::initialize(zuvt::log::SinkType::Cout, zuvt::log::kStack, "Qel", "", nullptr);
      cfg.configPath = dir.file("v.conf");
   }
   bool write(std::string_view content, std::string& out)
   {
      testing::internal::CaptureStdout();
      // The first argument shows as "legacy 1" in the log line and the last as the failover text.
      bool ok = cfg.Write(true, content, "pbx.example:5000");
      out = testing::internal::GetCapturedStdout();
      return ok;
   }

   TempDir dir;
   ConfigMgr cfg;
};

TEST_F(ConfigMgrWrite, ReplacesTheFileThroughTmp)
{
   // The old file is longer than the new content, so any tail left behind would fail the
   // comparison.
   dir.write("v.conf", "old contents that are longer\n");
   // The explicit length of 22 keeps the embedded NUL and the 'x' after it, so the content must be
   // written byte for byte.
   std::string content("[Bridge/a]\r\nID = 7\r\n\0x", 22);
   std::string out;
   ASSERT_TRUE(write(content, out)) << out;
   EXPECT_EQ(zuvt::test::readFile(cfg.configPath), content);
   EXPECT_FALSE(std::filesystem::exists(cfg.configPath + ".tmp"));
   EXPECT_NE(out.find("Creating config " + cfg.configPath + ".tmp, failover pbx.example:5000, legacy 1"),
             std::string::npos)
      << out;
   EXPECT_NE(out.find("zuvt::ConfigMgr::Write: Removing old config"), std::string::npos) << out;
   EXPECT_NE(out.find("Overwritten config file"), std::string::npos) << out;
   struct stat st;
   ASSERT_EQ(::stat(cfg.configPath.c_str(), &st), 0);
   // The new file has mode 0600.
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   // Empty content replaces the file with an empty one.
   ASSERT_TRUE(write("", out)) << out;
   EXPECT_EQ(zuvt::test::readFile(cfg.configPath), "");
}

TEST_F(ConfigMgrWrite, FailuresLeaveTheOldFileOrTheTmpFile)
{
   std::string out;
   // No configuration file to replace: refused, the new content stays in .tmp.
   EXPECT_FALSE(write("new", out));
   // Error 2 is ENOENT from removing a file that is not there; the .tmp file written just before
   // is left in place.
   EXPECT_NE(out.find("Failed to remove the old config file: error 2"), std::string::npos) << out;
   EXPECT_EQ(zuvt::test::readFile(cfg.configPath + ".tmp"), "new");

   // The temporary file cannot be created.
   cfg.configPath = dir.file("no-such-dir/v.conf");
   EXPECT_FALSE(write("new", out));
   // The .tmp file's directory does not exist, so it cannot be opened and nothing is written.
   EXPECT_NE(out.find("Failed to open config file for write: error 2"), std::string::npos) << out;

   // The rename fails (the configuration path is a non-empty directory):
   // whatever stood there is untouched.
   std::filesystem::create_directories(dir.file("d.conf/inner"));
   cfg.configPath = dir.file("d.conf");
   EXPECT_FALSE(write("new", out));
   EXPECT_NE(out.find("Failed to overwrite the config file: error "), std::string::npos) << out;
   EXPECT_TRUE(std::filesystem::is_directory(dir.file("d.conf/inner")));
}
}
