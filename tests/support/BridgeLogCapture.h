#pragma once
// Captures the log lines of a test: while one exists, every line at or below
// the given level is recorded (message text only) instead of being written.
// Lines that repeat are counted afresh for each capture.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Log.h"
#include "runtime/LogRepeat.h"

namespace zuvt::test
{
class BridgeLogCapture : public zuvt::log::ExternalLogger
{
 public:
   explicit BridgeLogCapture(int level = zuvt::log::kDebug)
   {
      // Repeated lines counted before are reported now, so that each
      // capture sees every site's first line in full.
      zuvt::log::RepeatedLine::reportAll();
      zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, level, "test", "", this);
      zuvt::log::Log::setLevel(-1, tunnelLogSubsystem);
   }
   ~BridgeLogCapture() override
   {
      zuvt::log::RepeatedLine::reportAll();
      zuvt::log::Log::initialize(zuvt::log::SinkType::Cerr, zuvt::log::kWarning, "test", "", nullptr);
   }

   bool operator()(int level, const zuvt::log::Category&, std::string_view, std::string_view, int,
                   std::string_view message, std::string_view) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, std::string(message)});
      return false;
   }

   struct Line
   {
      int level;
      std::string text;
   };

   std::vector<Line> lines() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
   }
   // Number of lines that contain `part`.
   int count(std::string_view part) const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
         return l.text.find(part) != std::string::npos;
      }));
   }
   bool has(std::string_view part) const { return count(part) > 0; }
   // The level of the first line that contains `part`; -1 when none.
   int levelOf(std::string_view part) const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& l : lines_)
         if (l.text.find(part) != std::string::npos)
            return l.level;
      return -1;
   }
   void clear()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
   }

 private:
   mutable std::mutex mutex_;
   std::vector<Line> lines_;
};
}
