#pragma once
// Host figures for the statistics: CPU time counters, memory, this process's
// memory and the disk of the current directory. The parsers take the text of
// the /proc files so that they can be checked without the files.
#include <cstdint>
#include <string_view>

namespace platform::sysinfo
{
// Aggregate CPU time of all processors in clock ticks.
struct CpuTimes
{
   std::uint64_t busy = 0;
   std::uint64_t total = 0;
};

struct Memory
{
   std::uint64_t commitLimit = 0;      // bytes
   std::uint64_t commitAvailable = 0;  // commit limit less what is committed
   std::uint64_t physTotal = 0;
   std::uint64_t physAvailable = 0;
};

struct ProcessMemory
{
   std::uint64_t privateBytes = 0;   // VmData
   std::uint64_t workingSet = 0;     // VmRSS
};

struct Disk
{
   std::uint64_t total = 0;
   std::uint64_t free = 0;   // all free bytes, also those reserved for root
};

// The "cpu" line of /proc/stat: busy is everything but idle and iowait.
bool parseCpuTimes(std::string_view procStat, CpuTimes& out);
// /proc/meminfo: MemTotal and MemAvailable are required.
bool parseMemory(std::string_view meminfo, Memory& out);
// /proc/self/status: VmRSS is required.
bool parseProcessMemory(std::string_view status, ProcessMemory& out);

bool readCpuTimes(CpuTimes& out);
bool readMemory(Memory& out);
bool readProcessMemory(ProcessMemory& out);
bool readDisk(Disk& out);   // the file system of the current directory
}
