/*
 * Throttles repeated log lines one statement site at a time. admit looks the key up in the site's
 * table under the site's mutex and decides whether the line is written or only counted; it also
 * gathers reports of windows that have passed. Reports are written only after that mutex is
 * released. write records the site's place and the line's text, then passes the line to
 * Log::write. A registry of every site lets reportDue (at most once a second) and reportAll sweep
 * all sites' tables.
 */
#include "runtime/LogRepeat.h"

#include <atomic>
#include <functional>
#include <vector>

namespace zuvt::log
{
namespace
{
// The key under which a site counts the keys it has no room for.
constexpr std::uint64_t kOtherKeys = ~std::uint64_t{0};

// Every site, so that quiet keys' windows can be closed from one place.
// Sites are statics: they join on first use and leave at exit.
std::vector<RepeatedLine*>& sites()
{
   // Function-local, so the registry exists before the first site registers, since sites are
   // statics themselves.
   static std::vector<RepeatedLine*> all;
   return all;
}
std::mutex& sitesMutex()
{
   static std::mutex m;
   return m;
}

// kNever makes the next reportDue sweep at once; reportAll sets it back to that.
std::atomic<clock::Nanos> nextReport{clock::kNever};
}

RepeatedLine::RepeatedLine()
{
   std::lock_guard<std::mutex> lock(sitesMutex());
   sites().push_back(this);
}

RepeatedLine::~RepeatedLine()
{
   std::lock_guard<std::mutex> lock(sitesMutex());
   std::erase(sites(), this);
}

RepeatedLine::Admit RepeatedLine::admit(RepeatedLine& site, std::uint64_t key)
{
   std::vector<Report> reports;
   // enter may rewrite key to kOtherKeys, and the Admit carries the rewritten key, so write keeps
   // the text under the shared entry.
   bool write = site.enter(key, clock::steadyNow(), reports);
   site.writeReports(reports);
   return write ? Admit{&site, key} : Admit{};
}

bool RepeatedLine::enter(std::uint64_t& key, clock::Nanos now, std::vector<Report>& reports)
{
   std::lock_guard<std::mutex> lock(mutex_);
   auto it = entries_.find(key);
   // A new key on a full table falls onto kOtherKeys; that entry is created if absent, so a table
   // can hold kMaxKeys + 1 entries.
   if (it == entries_.end() && entries_.size() >= kMaxKeys)
   {
      key = kOtherKeys;
      it = entries_.find(key);
   }
   if (it == entries_.end())
   {
      entries_.emplace(key, Entry{{}, 0, now, false});
      return true;
   }
   Entry& e = it->second;
   // Example: first line at 0 s and repeats at 10 s and 30 s give repeats 2; a line at 70 s queues
   // a report of 2, restarts the window at 70 s and is itself counted as 1, not written.
   if (now - e.since >= kWindow)
   {
      if (e.repeats == 0)
      {
         e.since = now;
         return true;   // quiet for a window: a new burst, written in full
      }
      reports.push_back({e.text, e.repeats, key == kOtherKeys});
      e.repeats = 0;
      e.since = now;
   }
   ++e.repeats;
   return false;
}

void RepeatedLine::write(std::uint64_t key, int level, const Category& category, std::string_view file,
                         int line, std::string_view function, std::string text)
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the first admitted line fixes the level and place that every later report of this
      // site uses.
      if (category_ == nullptr)
      {
         level_ = level;
         category_ = &category;
         file_ = file;
         line_ = line;
         function_ = std::string(function);
      }
      auto it = entries_.find(key);
      if (it != entries_.end())
      {
         // A key admitted again after a quiet window replaces its text, so its reports show the
         // latest full line.
         it->second.text = text;
         it->second.written = true;
      }
   }
   Log::write(level, category, file, line, function, text);
}

void RepeatedLine::closeWindows(clock::Nanos now, bool all, std::vector<Report>& reports)
{
   std::lock_guard<std::mutex> lock(mutex_);
   for (auto it = entries_.begin(); it != entries_.end();)
   {
      Entry& e = it->second;
      // A first line still being written (on another thread) keeps its
      // entry and its count for the next round.
      if (!e.written || (!all && now - e.since < kWindow))
      {
         ++it;
         continue;
      }
      // Still quiet when its window ends, or at stop with nothing counted: the key is forgotten.
      if (e.repeats == 0)
      {
         it = entries_.erase(it);
         continue;
      }
      reports.push_back({e.text, e.repeats, it->first == kOtherKeys});
      if (all)
      {
         it = entries_.erase(it);
         continue;
      }
      e.repeats = 0;
      e.since = now;
      ++it;
   }
}

void RepeatedLine::writeReports(const std::vector<Report>& reports) const
{
   if (reports.empty())
      return;
   int level;
   const Category* category;
   std::string_view file;
   int line;
   std::string function;
   {
      // Copied under the lock and used after it is released, so Log::write never runs while mutex_
      // is held.
      std::lock_guard<std::mutex> lock(mutex_);
      level = level_;
      category = category_;
      file = file_;
      line = line_;
      function = function_;
   }
   // Reports are dropped if the site's level is now filtered out.
   if (category == nullptr || !Log::isLogging(level, *category))
      return;
   for (const Report& r : reports)
      Log::write(level, *category, file, line, function,
                 r.text + " ... repeated " + std::to_string(r.repeats) + " times" +
                    (r.others ? " (lines of further sources counted together)" : ""));
}

void RepeatedLine::reportDue()
{
   const clock::Nanos now = clock::steadyNow();
   clock::Nanos due = nextReport.load();
   if (due != clock::kNever && now < due)
      return;
   // Only the thread that moves the deadline one second ahead sweeps.
   if (!nextReport.compare_exchange_strong(due, now + clock::kNanosPerSecond))
      return;   // another thread reports this round
   std::vector<RepeatedLine*> all;
   {
      std::lock_guard<std::mutex> lock(sitesMutex());
      // The list is copied so the registry's lock is not held while each site locks and writes.
      all = sites();
   }
   for (RepeatedLine* site : all)
   {
      std::vector<Report> reports;
      site->closeWindows(now, false, reports);
      site->writeReports(reports);
   }
}

void RepeatedLine::reportAll()
{
   std::vector<RepeatedLine*> all;
   {
      std::lock_guard<std::mutex> lock(sitesMutex());
      all = sites();
   }
   for (RepeatedLine* site : all)
   {
      std::vector<Report> reports;
      site->closeWindows(clock::steadyNow(), true, reports);
      site->writeReports(reports);
   }
   nextReport.store(clock::kNever);
}

std::uint64_t repeatKey(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::uint64_t repeatKey(const void* object, std::uint64_t detail)
{
   // Mixed so that neighbouring objects with small details do not collide.
   std::uint64_t k = reinterpret_cast<std::uintptr_t>(object);
   // Detail 0 gives the bare address.
   return k ^ (detail * 0x9E3779B97F4A7C15ull);
}
}
