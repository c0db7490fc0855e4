#pragma once
// The host figures of the statistics message: CPU load, physical memory in
// use, disk space in use and this process's working set, each as a
// percentage figure (whole percent shifted left by 8, plus hundredths), and
// two byte rates that the tunnel link fills.
#include <cstdint>
#include <functional>

#include "runtime/Clock.h"

#pragma pack(push, 1)
struct SystemStats
{
   std::uint16_t cpu = 0;
   std::uint16_t memory = 0;
   std::uint16_t disk = 0;
   std::uint16_t workingSet = 0;
   std::uint32_t rxRate = 0;
   std::uint32_t txRate = 0;
};
#pragma pack(pop)
static_assert(sizeof(SystemStats) == 16, "the block is copied as it stands into PONG");

// p truncated to whole percent w, then hundredths h = (p - w) * 100
// truncated: w * 256 + h, kept to 16 bits. Never rounded: 45.678 gives
// 45 * 256 + 67.
std::uint16_t percentFigure(double percent);

class SystemInformation
{
 public:
   struct MemoryStatus
   {
      std::uint64_t totalPageFile = 0;
      std::uint64_t availPageFile = 0;
      std::uint64_t privateBytes = 0;
      std::uint64_t totalPhys = 0;
      std::uint64_t availPhys = 0;
      std::uint64_t workingSet = 0;
      std::uint64_t diskTotal = 0;
      std::uint64_t diskFree = 0;
   };

   // Takes the first CPU sample: 1 when the CPU figures can be read, else 0
   // (every CPU load is then 0).
   static int Initialize();
   // Load of all processors in percent since the previous sample (or since
   // Initialize); 0 when it cannot be read.
   static double GetCpuLoad();
   // False leaves the record as it was.
   static bool GetMemoryStatus(MemoryStatus& status);
};

// The four figures from a CPU load and a snapshot (null when none could be
// taken); the rates are 0.
SystemStats makeSystemStats(double cpuLoad, const SystemInformation::MemoryStatus* snapshot);

// Host figures shared by every answer within a second: a PBX that asks for
// statistics many times a second must not make each answer sample the host
// afresh on the main thread, which serves every bridge. Not thread-safe.
class SystemStatsCache
{
 public:
   using Sampler = std::function<SystemStats()>;
   static constexpr std::int64_t kMaxAgeMs = 1000;

   explicit SystemStatsCache(Sampler sample) : sample_(std::move(sample)) {}
   // The last figures while they are younger than kMaxAgeMs (steady clock),
   // else a new sample.
   SystemStats get();

 private:
   Sampler sample_;
   SystemStats last_;
   zuvt::clock::Nanos takenAt_ = zuvt::clock::kNever;
};

// Fills the four figures, sampled at most once a second (SystemStatsCache);
// the rates are set to 0. Main thread only: each sample moves the CPU
// sampling window, so the CPU figure covers the time since the previous
// sample.
SystemStats& FillSystemStats(SystemStats& stats);
