#pragma once
// Which bridges fit under the process's open-file limit. A bridge that could
// open only part of its sockets would run half-working (media pairs skipped,
// a tunnel that fails on every reconnect): one that does not fit is refused
// whole, with one line.
#include <cstdint>
#include <string>

#include "platform/OpenFiles.h"

namespace zuvt
{
class DescriptorBudget
{
 public:
   // What the process keeps for itself beyond its bridges: log files and
   // their rollover, a pushed configuration's rewrite, the scripts it starts,
   // the statistics it reads.
   static constexpr std::uint64_t kProcessDescriptors = 32;

   explicit DescriptorBudget(const platform::OpenFileLimit& limit) : limit_(limit) {}

   // True when a bridge that holds `needed` descriptors fits, which it then
   // holds against the budget; false, with the line "Not starting bridge by
   // config <where>: ...", when it does not or when the open descriptors
   // can't be counted.
   bool admit(std::uint64_t needed, const std::string& where);

 private:
   std::uint64_t left() const { return limit_.soft > used_ ? limit_.soft - used_ : 0; }

   platform::OpenFileLimit limit_;
   std::uint64_t used_ = 0;
   bool counted_ = false;
};
}
