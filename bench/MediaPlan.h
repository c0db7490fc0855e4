#pragma once
// When the media benchmark's simulated phones send: each stream is a run of
// calls (a call, then a pause) whose packets leave every 20 ms from the
// call's start. Where a stream's first call starts decides the phase at
// which all its packets leave within the 20 ms period, and so how many
// packets reach the bridge together: phones that were switched on at
// unrelated moments send at unrelated phases, so the bridge sees their
// packets one by one; streams that share a few phases arrive in clumps and
// one wake-up of the relay serves many of them, which makes the relay look
// several times cheaper than it is at a site.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zuvt::bench
{
using SteadyNs = std::int64_t;

enum class Phasing
{
   // The phases 1/N of the period apart: what independent phones give.
   Even,
   // The call starts spread evenly over the cycle and nothing else, as the
   // benchmark first did: the phases are those of cycle * i / N modulo the
   // period, only 5 of them at 100 streams with a 1.2 s cycle.
   Cycle,
};

inline const char* phasingName(Phasing phasing) { return phasing == Phasing::Even ? "even" : "cycle"; }

inline bool parsePhasing(std::string_view text, Phasing& phasing)
{
   if (text == "even")
      phasing = Phasing::Even;
   else if (text == "cycle")
      phasing = Phasing::Cycle;
   else
      return false;
   return true;
}

struct CallPlan
{
   static constexpr SteadyNs kPeriodNs = 20'000'000;   // G.711 at 50 packets per second

   SteadyNs callNs = 1'000'000'000;
   SteadyNs pauseNs = 200'000'000;
   Phasing phasing = Phasing::Even;
   bool udp = false;   // media over the tunnel's UDP channel instead of TCP

   SteadyNs cycleNs() const { return callNs + pauseNs; }

   // Start of stream i's first call after the run's start. Even phasing keeps
   // the call starts spread over the cycle (each moved down to the period's
   // grid) and adds i/N of the period. Every later call starts one cycle
   // after the one before, which moves all phases alike: they stay as even
   // as they began.
   SteadyNs firstCallAt(int stream, int streams) const
   {
      const SteadyNs spread = cycleNs() * stream / streams;
      if (phasing == Phasing::Cycle)
         return spread;
      return spread / kPeriodNs * kPeriodNs + kPeriodNs * stream / streams;
   }
};

// The distinct phases (ns within the period, ascending) at which the
// streams send.
inline std::vector<SteadyNs> sendPhases(const CallPlan& plan, int streams)
{
   std::vector<SteadyNs> phases;
   for (int i = 0; i < streams; ++i)
      phases.push_back(plan.firstCallAt(i, streams) % CallPlan::kPeriodNs);
   std::sort(phases.begin(), phases.end());
   phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
   return phases;
}

// The longest time within the period in which no stream sends (the gap
// after the last phase wraps round to the first).
inline SteadyNs longestSendGap(const std::vector<SteadyNs>& phases)
{
   if (phases.empty())
      return CallPlan::kPeriodNs;
   SteadyNs gap = phases.front() + CallPlan::kPeriodNs - phases.back();
   for (std::size_t k = 1; k < phases.size(); ++k)
      gap = std::max(gap, phases[k] - phases[k - 1]);
   return gap;
}
}
