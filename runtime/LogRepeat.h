#pragma once
// Log lines that a packet, frame, datagram or connection can repeat. Such a
// line is written the first time for its key (a source, a connection, a
// tunnel) with its exact text; its repeats within the next kWindow are only
// counted. When the window has passed, a line with the first text followed
// by " ... repeated N times" reports the count, and a key that stayed quiet
// for a whole window is forgotten, so that its next line is written again in
// full. A flood thus costs each key at most one line a window instead of one
// a packet, and no repeat goes unreported.
//
//    SBC_LOG_REPEAT(6, sourceKey) << "has received " << n << " bytes from ...";
//    LOG_CAT_REPEAT(4, log::transport, repeatKey(source.toString())) << "...";
//
// Each statement is a site of its own (a static made by the macro). The
// windows of keys that went quiet are closed by `reportDue`, which the main
// loop calls on every pass, and every count left is written by `reportAll`
// when the program stops.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Log.h"

namespace zuvt::log
{
class RepeatedLine
{
 public:
   static constexpr clock::Nanos kWindow = 60 * clock::kNanosPerSecond;
   // Keys remembered per site; further keys share one count, so a flood from
   // ever new sources cannot grow the table.
   static constexpr std::size_t kMaxKeys = 256;

   RepeatedLine();
   ~RepeatedLine();
   RepeatedLine(const RepeatedLine&) = delete;
   RepeatedLine& operator=(const RepeatedLine&) = delete;

   // What a statement is told: write (with the key to remember the text
   // under) or only count.
   struct Admit
   {
      RepeatedLine* site = nullptr;
      std::uint64_t key = 0;
      explicit operator bool() const { return site != nullptr; }
   };
   static Admit admit(RepeatedLine& site, std::uint64_t key);

   // Closes every window that has passed, at most once a second.
   static void reportDue();
   // Writes every count still held and forgets every key (at stop; tests).
   static void reportAll();

   // The line of an admitted statement (from its Guard): keeps its text
   // for the report, then writes it.
   void write(std::uint64_t key, int level, const Category& category, std::string_view file,
              int line, std::string_view function, std::string text);

 private:
   struct Entry
   {
      std::string text;
      std::uint64_t repeats = 0;
      clock::Nanos since = 0;
      // The admitted first line has been written and its text kept: until
      // then a report would have no text to show.
      bool written = false;
   };
   struct Report
   {
      std::string text;
      std::uint64_t repeats;
      bool others;
   };
   bool enter(std::uint64_t& key, clock::Nanos now, std::vector<Report>& reports);
   void closeWindows(clock::Nanos now, bool all, std::vector<Report>& reports);
   void writeReports(const std::vector<Report>& reports) const;

   // Guards the table and the site's place; no other lock is taken while it
   // is held (reports are written after it is released).
   mutable std::mutex mutex_;
   std::unordered_map<std::uint64_t, Entry> entries_;
   int level_ = kNone;
   const Category* category_ = nullptr;
   std::string_view file_;
   int line_ = 0;
   std::string function_;
};

// Keys from what a line is about.
std::uint64_t repeatKey(std::string_view text);
std::uint64_t repeatKey(const void* object, std::uint64_t detail = 0);
}

#define LOG_CAT_REPEAT(level, category, lineKey)                                                   \
   for (::zuvt::log::RepeatedLine::Admit zuvtLogAdmit_ =                                         \
           ::zuvt::log::Log::isLogging((level), (category))                                      \
              ? ::zuvt::log::RepeatedLine::admit(                                                \
                   []() -> ::zuvt::log::RepeatedLine& {                                          \
                      static ::zuvt::log::RepeatedLine site;                                     \
                      return site;                                                               \
                   }(),                                                                          \
                   (lineKey))                                                                    \
              : ::zuvt::log::RepeatedLine::Admit{};                                              \
        zuvtLogAdmit_; zuvtLogAdmit_ = ::zuvt::log::RepeatedLine::Admit{})                       \
   ::zuvt::log::Guard((level), (category), __FILE__, __LINE__, __PRETTY_FUNCTION__,              \
                      zuvtLogAdmit_.site, zuvtLogAdmit_.key)                                     \
      .stream()

#define SBC_LOG_REPEAT(level, lineKey) LOG_CAT_REPEAT(level, ::tunnelLogSubsystem, lineKey)
