/*
 * Reads host and process figures: each read function loads a whole /proc file into a string and
 * passes it to its parser, which scans lines with small string_view helpers. Outputs are written
 * only after every required field was found, so a failed read or parse leaves the caller's struct
 * unchanged.
 */
#include "platform/SystemInfo.h"

#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::sysinfo
{
namespace
{
bool readFile(const char* path, std::string& out)
{
   std::ifstream in(path);
   if (!in)
      return false;
   std::ostringstream s;
   s << in.rdbuf();
   out = s.str();
   return true;
}

std::string_view skipBlanks(std::string_view s)
{
   while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
   return s;
}

bool takeNumber(std::string_view& s, std::uint64_t& value)
{
   // The view stays blank-trimmed even when no number follows; from_chars takes no sign, so "-5"
   // fails, as does a value beyond 64 bits.
   s = skipBlanks(s);
   auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
   if (ec != std::errc())
      return false;
   s.remove_prefix(static_cast<std::size_t>(end - s.data()));
   return true;
}

// Finds "<key>:" at the start of a line and reads its value in kB as bytes.
bool kbField(std::string_view text, std::string_view key, std::uint64_t& bytes)
{
   std::size_t pos = 0;
   while (pos < text.size())
   {
      std::size_t eol = text.find('\n', pos);
      std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
      // Requiring ':' right after the key keeps "VmRSS" from matching a longer key that starts
      // with it; the first matching line decides.
      if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':')
      {
         line.remove_prefix(key.size() + 1);
         std::uint64_t kb = 0;
         if (!takeNumber(line, kb))
            return false;
         // The " kB" unit is left unread; e.g. "MemTotal:  16384 kB" gives 16777216.
         bytes = kb * 1024;
         return true;
      }
      if (eol == std::string_view::npos)
         break;
      pos = eol + 1;
   }
   return false;
}
}

bool parseCpuTimes(std::string_view procStat, CpuTimes& out)
{
   if (procStat.substr(0, 4) != "cpu ")
      return false;
   std::string_view rest = procStat.substr(4);
   rest = rest.substr(0, rest.find('\n'));
   // user nice system idle iowait irq softirq steal; guest times are already
   // part of user and nice.
   std::uint64_t v[8] = {};
   int n = 0;
   // Example: "cpu  10 2 5 100 3" reads five fields, total 120, idle 100+3=103, busy 17; fewer
   // than four fields fail.
   while (n < 8 && takeNumber(rest, v[n]))
      ++n;
   if (n < 4)
      return false;
   std::uint64_t total = 0;
   for (int i = 0; i < n; ++i)
      total += v[i];
   std::uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
   out.total = total;
   out.busy = total - idle;
   return true;
}

bool parseMemory(std::string_view meminfo, Memory& out)
{
   Memory m;
   if (!kbField(meminfo, "MemTotal", m.physTotal) || !kbField(meminfo, "MemAvailable", m.physAvailable))
      return false;
   std::uint64_t committed = 0;
   // commitAvailable stays 0 unless both commit fields exist, and is floored at 0 when more is
   // committed than the limit.
   if (kbField(meminfo, "CommitLimit", m.commitLimit) && kbField(meminfo, "Committed_AS", committed))
      m.commitAvailable = committed < m.commitLimit ? m.commitLimit - committed : 0;
   out = m;
   return true;
}

bool parseProcessMemory(std::string_view status, ProcessMemory& out)
{
   ProcessMemory p;
   if (!kbField(status, "VmRSS", p.workingSet))
      return false;
   kbField(status, "VmData", p.privateBytes);
   out = p;
   return true;
}

bool readCpuTimes(CpuTimes& out)
{
   std::string text;
   return readFile("/proc/stat", text) && parseCpuTimes(text, out);
}

bool readMemory(Memory& out)
{
   std::string text;
   return readFile("/proc/meminfo", text) && parseMemory(text, out);
}

bool readProcessMemory(ProcessMemory& out)
{
   std::string text;
   return readFile("/proc/self/status", text) && parseProcessMemory(text, out);
}

bool readDisk(Disk& out)
{
   struct statvfs st{};
   if (::statvfs(".", &st) != 0)
      return false;
   // Block counts are cast to 64 bits before multiplying by f_frsize, the unit both counts use.
   out.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
   out.free = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
   return true;
}
}
