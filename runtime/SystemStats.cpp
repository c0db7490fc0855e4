/*
 * Samples the host's CPU, memory and disk figures through the platform sysinfo layer and packs
 * them into the 16-byte statistics block. Initialize stores a first CPU sample in this file's
 * static state. Each GetCpuLoad then compares busy time with total time since that sample and
 * replaces it, so these calls must all come from one thread. FillSystemStats goes through one
 * function-local SystemStatsCache. Its sampler reads memory first, then the CPU, and hands both to
 * makeSystemStats, which turns each ratio into a figure with percentFigure.
 */
#include "runtime/SystemStats.h"

#include <cmath>

#include "platform/SystemInfo.h"

namespace
{
// The previous CPU sample; only the child's main thread samples.
bool haveSample = false;
platform::sysinfo::CpuTimes lastSample;
}

std::uint16_t percentFigure(double percent)
{
   // NaN or infinity would make the integer cast below undefined, so they give 0.
   if (!std::isfinite(percent))
      return 0;
   // Keep the conversion to an integer defined for absurd inputs; the figure
   // is kept to 16 bits in any case.
   if (percent > 1e9)
      percent = 1e9;
   else if (percent < -1e9)
      percent = -1e9;
   // Worked example: 45.678 gives whole 45, and (0.678 * 100) = 67.8 truncates to 67, so the
   // figure is 45 * 256 + 67 = 11587.
   auto whole = static_cast<std::int64_t>(percent);
   auto hundredths = static_cast<std::int64_t>((percent - static_cast<double>(whole)) * 100);
   // Only the low 16 bits are kept, so a whole part above 255 wraps instead of saturating.
   return static_cast<std::uint16_t>(static_cast<std::uint64_t>(whole * 256 + hundredths) & 0xFFFF);
}

int SystemInformation::Initialize()
{
   platform::sysinfo::CpuTimes t;
   if (!platform::sysinfo::readCpuTimes(t))
      return 0;
   lastSample = t;
   haveSample = true;
   return 1;
}

double SystemInformation::GetCpuLoad()
{
   platform::sysinfo::CpuTimes t;
   if (!haveSample || !platform::sysinfo::readCpuTimes(t))
      return 0;
   // The new sample replaces the old one before the sanity check, so a counter that went back
   // starts a fresh window instead of failing on every later call.
   platform::sysinfo::CpuTimes prev = lastSample;
   lastSample = t;
   // A total that did not advance would divide by zero, and busy time going back would give a
   // negative load; both give 0. Example: busy 300 to 350 and total 1000 to 1200 give 50 * 100 /
   // 200 = 25.
   if (t.total <= prev.total || t.busy < prev.busy)
      return 0;
   return static_cast<double>(t.busy - prev.busy) * 100.0 / static_cast<double>(t.total - prev.total);
}

bool SystemInformation::GetMemoryStatus(MemoryStatus& status)
{
   platform::sysinfo::Memory mem;
   platform::sysinfo::ProcessMemory proc;
   platform::sysinfo::Disk disk;
   // All three reads must succeed before any field is written, which is why false leaves the
   // record unchanged.
   if (!platform::sysinfo::readMemory(mem) || !platform::sysinfo::readProcessMemory(proc)
       || !platform::sysinfo::readDisk(disk))
      return false;
   status.totalPageFile = mem.commitLimit;
   status.availPageFile = mem.commitAvailable;
   status.privateBytes = proc.privateBytes;
   status.totalPhys = mem.physTotal;
   status.availPhys = mem.physAvailable;
   status.workingSet = proc.workingSet;
   status.diskTotal = disk.total;
   status.diskFree = disk.free;
   return true;
}

SystemStats makeSystemStats(double cpuLoad, const SystemInformation::MemoryStatus* snapshot)
{
   SystemStats s;
   s.cpu = percentFigure(cpuLoad);
   // A zero total would divide by zero, so those figures stay 0; a null snapshot leaves memory,
   // working set and disk at 0 while the CPU figure is still set.
   if (snapshot && snapshot->totalPhys != 0)
   {
      double total = static_cast<double>(snapshot->totalPhys);
      // Memory in use is total minus available: 8 GiB total with 2 GiB free gives 75 percent,
      // figure 75 * 256 = 19200.
      s.memory = percentFigure((total - static_cast<double>(snapshot->availPhys)) / total * 100);
      s.workingSet = percentFigure(static_cast<double>(snapshot->workingSet) / total * 100);
   }
   if (snapshot && snapshot->diskTotal != 0)
   {
      double total = static_cast<double>(snapshot->diskTotal);
      s.disk = percentFigure((total - static_cast<double>(snapshot->diskFree)) / total * 100);
   }
   return s;
}

SystemStats SystemStatsCache::get()
{
   const zuvt::clock::Nanos now = zuvt::clock::steadyNow();
   // Age in whole milliseconds; kNever marks a cache that has not sampled yet.
   const zuvt::clock::Nanos ageMs = zuvt::clock::elapsed(takenAt_, now) / zuvt::clock::kNanosPerMs;
   // A clock that went back (a test's fake one) counts as a new sample due.
   if (takenAt_ == zuvt::clock::kNever || ageMs < 0 || ageMs >= kMaxAgeMs)
   {
      last_ = sample_();
      takenAt_ = now;
   }
   return last_;
}

SystemStats& FillSystemStats(SystemStats& stats)
{
   // Built once on the first call; every later call shares its last sample. The memory snapshot is
   // taken before the CPU reading, and a failed snapshot passes null so only the CPU figure is
   // filled.
   static SystemStatsCache cache([] {
      SystemInformation::MemoryStatus snapshot;
      bool taken = SystemInformation::GetMemoryStatus(snapshot);
      double cpu = SystemInformation::GetCpuLoad();
      return makeSystemStats(cpu, taken ? &snapshot : nullptr);
   });
   // The whole block is overwritten, so any rates the caller had set come back as 0.
   stats = cache.get();
   return stats;
}
