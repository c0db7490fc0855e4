/*
 * Checks how SystemStats figures are derived and laid out. A percentage is packed as its whole
 * part in the high byte and its truncated hundredths in the low byte; makeSystemStats turns a
 * MemoryStatus snapshot into such figures, and the 16-byte struct is compared byte by byte. The
 * /proc text parsers are fed sample text, FillSystemStats runs against this host, and
 * SystemStatsCache is driven by a fake steady clock to show when it takes a new sample.
 */
#include "runtime/SystemStats.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/SystemInfo.h"

TEST(SystemStats, PercentFigureTruncatesNeverRounds)
{
   struct Case
   {
      double percent;
      std::uint16_t figure;
   } cases[] = {
      {100.0, 25600},
      {0.5, 50},
      {12.349, 12 * 256 + 34},
      {45.678, 11587},
      {74.995, 74 * 256 + 99},
      {75.0, 75 * 256},
      {0.9765625, 97},
      {0.0, 0},
      {99.999, 99 * 256 + 99},
   };
   for (const auto& c : cases)
      EXPECT_EQ(percentFigure(c.percent), c.figure) << c.percent;
}

TEST(SystemStats, FiguresFromASnapshot)
{
   constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
   SystemInformation::MemoryStatus m;
   m.totalPhys = 8 * GiB;
   m.availPhys = 2 * GiB;
   m.workingSet = 80 * MiB;
   m.diskTotal = 400 * GiB;
   m.diskFree = 100 * GiB;

   // CPU 12.349 gives 3106 (12 * 256 + 34). Memory in use is 6 of 8 GiB, 75%, giving 19200; the
   // working set is 80 MiB of 8 GiB, 0.9765625%, giving 97; disk in use is 300 of 400 GiB, 75%.
   SystemStats s = makeSystemStats(12.349, &m);
   EXPECT_EQ(s.cpu, 3106);
   EXPECT_EQ(s.memory, 19200);
   EXPECT_EQ(s.workingSet, 97);
   EXPECT_EQ(s.disk, 19200);
   EXPECT_EQ(s.rxRate, 0u);
   EXPECT_EQ(s.txRate, 0u);

   // A zero total leaves its figures at 0 although the snapshot was taken.
   m.diskTotal = 0;
   m.totalPhys = 0;
   s = makeSystemStats(1.0, &m);
   EXPECT_EQ(s.disk, 0);
   EXPECT_EQ(s.memory, 0);
   EXPECT_EQ(s.workingSet, 0);
   EXPECT_EQ(s.cpu, 256);

   // A null snapshot leaves the memory and disk figures at 0.
   s = makeSystemStats(0.0, nullptr);
   EXPECT_EQ(s.memory, 0);
   EXPECT_EQ(s.disk, 0);
}

TEST(SystemStats, BlockLayoutIsLittleEndianInOrder)
{
   SystemStats s;
   s.cpu = 0x0102;
   s.memory = 0x0304;
   s.disk = 0x0506;
   s.workingSet = 0x0708;
   s.rxRate = 0x090A0B0C;
   s.txRate = 0x0D0E0F10;
   unsigned char b[16];
   // The memcpy reads the object as stored: the four 16-bit figures, then the two 32-bit rates,
   // with no padding, low byte first.
   std::memcpy(b, &s, 16);
   const unsigned char want[16] = {2, 1, 4, 3, 6, 5, 8, 7, 0x0C, 0x0B, 0x0A, 0x09, 0x10, 0x0F, 0x0E, 0x0D};
   EXPECT_EQ(0, std::memcmp(b, want, 16));
}

TEST(SystemStats, ParsesProcFiles)
{
   using namespace platform::sysinfo;
   CpuTimes cpu;
   // Only the aggregate "cpu " line is read. total is 1000, the first five fields without the
   // later 7, and busy is 150 (100 + 20 + 30), so idle and iowait are excluded.
   ASSERT_TRUE(parseCpuTimes("cpu  100 20 30 800 50 0 0 0 7 0\ncpu0 1 2 3 4\n", cpu));
   EXPECT_EQ(cpu.total, 1000u);
   EXPECT_EQ(cpu.busy, 150u);
   EXPECT_FALSE(parseCpuTimes("cpu0 1 2 3 4\n", cpu));
   EXPECT_FALSE(parseCpuTimes("cpu  1 2\n", cpu));
   EXPECT_FALSE(parseCpuTimes("", cpu));

   Memory mem;
   ASSERT_TRUE(parseMemory("MemTotal:       8000 kB\nMemFree:  10 kB\nMemAvailable:   2000 kB\n"
                           "CommitLimit:    9000 kB\nCommitted_AS:   10000 kB\n",
                           mem));
   EXPECT_EQ(mem.physTotal, 8000u * 1024);
   EXPECT_EQ(mem.physAvailable, 2000u * 1024);
   EXPECT_EQ(mem.commitLimit, 9000u * 1024);
   EXPECT_EQ(mem.commitAvailable, 0u);   // over-committed, not wrapped around
   // Without MemAvailable, or with a non-numeric value, parsing fails.
   EXPECT_FALSE(parseMemory("MemTotal: 8000 kB\n", mem));
   EXPECT_FALSE(parseMemory("MemTotal: x kB\nMemAvailable: 1 kB\n", mem));

   ProcessMemory proc;
   // kB values are multiplied by 1024; the working set comes from VmRSS and private bytes from
   // VmData.
   ASSERT_TRUE(parseProcessMemory("Name:\tvidaro\nVmData:\t   300 kB\nVmRSS:\t   120 kB\n", proc));
   EXPECT_EQ(proc.workingSet, 120u * 1024);
   EXPECT_EQ(proc.privateBytes, 300u * 1024);
   // "VmRSSx" is not "VmRSS".
   EXPECT_FALSE(parseProcessMemory("VmRSSx:\t1 kB\n", proc));
}

TEST(SystemStats, FillsFromThisHost)
{
   ASSERT_EQ(SystemInformation::Initialize(), 1);
   SystemInformation::MemoryStatus m;
   ASSERT_TRUE(SystemInformation::GetMemoryStatus(m));
   EXPECT_GT(m.totalPhys, 0u);
   EXPECT_GT(m.workingSet, 0u);
   EXPECT_GT(m.diskTotal, 0u);

   SystemStats s;
   // Preset to 77 so the test sees FillSystemStats put the rates back to 0.
   s.rxRate = s.txRate = 77;
   FillSystemStats(s);
   EXPECT_EQ(s.rxRate, 0u);
   EXPECT_EQ(s.txRate, 0u);
   EXPECT_GT(s.memory, 0);
   // The high byte is the whole percentage, at most 100.
   EXPECT_LE(s.memory >> 8, 100);
   EXPECT_LE(s.cpu >> 8, 100);
}

// Answers to a PING flood share one sample a second; a sample that is a
// second old or more is taken again.
TEST(SystemStats, FiguresYoungerThanASecondAreReused)
{
   zuvt::clock::FakeSteadyClock clock;
   int samples = 0;
   SystemStatsCache cache([&] {
      SystemStats s;
      s.cpu = static_cast<std::uint16_t>(++samples);
      return s;
   });
   struct Step
   {
      std::int64_t advanceMs;
      int cpu;   // the sample the figures come from
   } steps[] = {{0, 1}, {0, 1}, {500, 1}, {499, 1}, {1, 2}, {999, 2}, {1000, 3}, {5000, 4}};
   std::int64_t at = 0;
   for (const Step& s : steps)
   {
      clock.advanceMs(s.advanceMs);
      at += s.advanceMs;
      EXPECT_EQ(cache.get().cpu, s.cpu) << "at " << at << " ms";
   }
   EXPECT_EQ(samples, 4);
}
