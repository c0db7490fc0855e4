/*
 * Checks the update path end to end. IsValidUpdateUrl must accept only https URLs that begin with
 * one of the two download hosts' full "/downloads/" prefix and contain no shell-significant or
 * control character. TunnelApp::Update must start the update script with such a URL and not wait
 * for it. A refused URL must start nothing and leave one escaped error line. The last test calls
 * StartBatch and WaitProcessExit directly: once on a batch that exits at once, and once on a batch
 * that outlives its time limit.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/Monitor.h"
#include "app/ZuvTunnel.h"
#include "support/BridgeLogCapture.h"
#include "support/TempDir.h"
#include "support/host/HostRig.h"

using zuvt::IsValidUpdateUrl;
using zuvt::test::HostRig;

TEST(UpdateUrl, PrefixMustMatchWhole)
{
   // Both prefixes end in "/downloads/", so the bare prefix passes in the table below, while the
   // same text without its final slash fails: the whole prefix, slash included, must match.
   const std::string main = std::string("https://") + zuvt::kMainDownloadHost + "/downloads/";
   const std::string global = std::string("https://") + zuvt::kGlobalDownloadHost + "/downloads/";
   struct Case
   {
      std::string url;
      bool ok;
   } cases[] = {
      {main + "sbc-20.0.101.tar.gz", true},
      {global + "sbc-20.0.101.tar.gz", true},
      {main, true},
      {main + "a/b/c?x=1&", false},
      {"http://" + std::string(zuvt::kMainDownloadHost) + "/downloads/sbc.tgz", false},
      {"https://example.com/downloads/sbc.tgz", false},
      {"https://" + std::string(zuvt::kMainDownloadHost) + "/upload/sbc.tgz", false},
      {"https://" + std::string(zuvt::kMainDownloadHost) + ".evil.test/downloads/sbc.tgz", false},
      {"https://" + std::string(zuvt::kMainDownloadHost) + "/downloads", false},
      {"HTTPS://" + std::string(zuvt::kMainDownloadHost) + "/downloads/sbc.tgz", false},
      {" " + main + "sbc.tgz", false},
      {"", false},
   };
   // The URL is streamed into the failure message, so a failing row names itself.
   for (const auto& c : cases)
      EXPECT_EQ(IsValidUpdateUrl(c.url), c.ok) << c.url;
}

TEST(UpdateUrl, EveryForbiddenCharacterIsRefused)
{
   const std::string main = std::string("https://") + zuvt::kMainDownloadHost + "/downloads/";
   // Each character is tried both inside the name and as the last character, so a check that looks
   // at only one position still fails a case.
   for (char c : std::string("&|;$><`\\!'()\" \t"))
   {
      // The character is printed as a number because a blank, tab or quote would be invisible in
      // the message.
      EXPECT_FALSE(IsValidUpdateUrl(main + "sbc" + c + "x.tgz")) << "character " << int(c);
      EXPECT_FALSE(IsValidUpdateUrl(main + "sbc.tgz" + c)) << "character " << int(c);
   }
   // Control characters too: a line break splits an unquoted argument as a
   // blank does.
   for (char c : std::string("\n\r\v\f\x01\x7f", 6))
      EXPECT_FALSE(IsValidUpdateUrl(main + "sbc" + c + "x.tgz")) << "character " << int(c);
   // Characters a URL needs stay allowed.
   EXPECT_TRUE(IsValidUpdateUrl(main + "v1/sbc_2-0.tgz?a=b%20c#frag~+,*@:"));
}

TEST(Update, RunsTheUpdateScriptWithTheUrlAsItsOneArgument)
{
   HostRig rig;   // only for its scratch directory and scripts
   // The rig's argument-recording script goes in under the app's update batch name, so the run
   // writes what it received into update.args in the rig directory.
   rig.installScript("update-args.sh", zuvt::kUpdateBatch);
   zuvt::test::BridgeLogCapture logs(zuvt::log::kDebug);
   zuvt::TunnelApp app;
   app.config.appDir = rig.dir() + "/";

   // The %20 and the * would split or glob if they passed through a shell unquoted, so an exact
   // match below shows the URL arrived as one intact argument.
   const std::string url = std::string("https://") + zuvt::kGlobalDownloadHost + "/downloads/sbc%20v2.tgz?x=*";
   auto start = std::chrono::steady_clock::now();
   app.Update(url);
   // The child does not wait for the update script.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
   // The script runs detached, so its output file is polled for up to 5 s instead of being read at
   // once.
   ASSERT_TRUE(HostRig::eventually([&] { return !zuvt::test::readFile(rig.file("update.args")).empty(); },
                                   std::chrono::seconds(5)));
   // The expected file holds three lines: 1, the URL unchanged, and the rig directory.
   EXPECT_EQ(zuvt::test::readFile(rig.file("update.args")), "1\n" + url + "\n" + rig.dir() + "\n");
   EXPECT_TRUE(logs.has("Updating the SBC: " + url));
   EXPECT_FALSE(logs.has("Invalid url specified"));
}

TEST(Update, RefusedUrlRunsNothing)
{
   HostRig rig;
   rig.installScript("update-args.sh", zuvt::kUpdateBatch);
   zuvt::test::BridgeLogCapture logs(zuvt::log::kDebug);
   zuvt::TunnelApp app;
   app.config.appDir = rig.dir() + "/";

   // The semicolon and blank are both on the forbidden list, so this URL is refused although its
   // prefix is right.
   const std::string bad = std::string("https://") + zuvt::kMainDownloadHost + "/downloads/x;touch pwned";
   app.Update(bad);
   app.Update("https://elsewhere.test/downloads/x.tgz");
   // A line break neither passes nor reaches the log as one.
   app.Update(std::string("https://") + zuvt::kMainDownloadHost + "/downloads/x.tgz\n-o/tmp/y");
   // Each of the three calls is refused and logs exactly one error line.
   EXPECT_EQ(logs.count("Invalid url specified: "), 3);
   // The line break reaches the log as the four characters \x0a, so the log entry stays on one
   // line.
   EXPECT_TRUE(logs.has("/downloads/x.tgz\\x0a-o/tmp/y"));
   EXPECT_FALSE(logs.has("\n"));
   EXPECT_EQ(logs.levelOf("Invalid url specified: "), zuvt::log::kErr);
   EXPECT_FALSE(logs.has("MON Starting batch"));
   // The pause gives a wrongly started script time to write its file before the absence check.
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_FALSE(std::filesystem::exists(rig.file("update.args")));
}

TEST(Batch, BoundedWaitKillsAndReaps)
{
   zuvt::test::TempDir dir;
   dir.write("quick.bat", "exit 3\n");
   // exec makes the shell's pid the sleep itself, so killing that pid leaves no orphaned child to
   // keep running.
   dir.write("slow.bat", "exec sleep 30\n");
   zuvt::test::BridgeLogCapture logs(zuvt::log::kDebug);

   int error = 0;
   platform::Process quick = zuvt::StartBatch(dir.path().string(), "quick.bat", nullptr, error);
   ASSERT_TRUE(quick.valid());
   // A batch that ends within the limit makes the call return true; the handle is then invalid
   // once the exit is reaped, and its code is logged.
   EXPECT_TRUE(zuvt::WaitProcessExit(quick, 5000, "quick timed out"));
   EXPECT_FALSE(quick.valid());
   EXPECT_TRUE(logs.has("Process exited with code 3"));

   platform::Process slow = zuvt::StartBatch(dir.path().string(), "slow.bat", nullptr, error);
   ASSERT_TRUE(slow.valid());
   pid_t pid = slow.id();
   // Past the 200 ms limit the call returns false and logs the given message at error level. It
   // still ends and reaps the process, as the next three checks show.
   EXPECT_FALSE(zuvt::WaitProcessExit(slow, 200, "slow timed out"));
   EXPECT_FALSE(slow.valid());
   EXPECT_EQ(logs.levelOf("slow timed out"), zuvt::log::kErr);
   EXPECT_FALSE(zuvt::test::processAlive(pid));
   EXPECT_TRUE(logs.has("MON Starting batch '/bin/sh " + dir.path().string() + "/slow.bat'"));
}
