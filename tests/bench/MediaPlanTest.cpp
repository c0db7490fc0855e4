// When the media benchmark's phones send: by default every stream at a
// phase of its own within the 20 ms period, evenly spaced, as independent
// phones do, while the calls still start spread over the call cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "bench/MediaPlan.h"

using zuvt::bench::CallPlan;
using zuvt::bench::Phasing;
using zuvt::bench::SteadyNs;

namespace
{
struct PlanCase
{
   int streams;
   SteadyNs callMs;
   SteadyNs pauseMs;
};

void PrintTo(const PlanCase& c, std::ostream* os)
{
   *os << c.streams << " streams, " << c.callMs << " ms calls, " << c.pauseMs << " ms pauses";
}

class MediaPlanTest : public ::testing::TestWithParam<PlanCase>
{
};
}

TEST_P(MediaPlanTest, DefaultPlanSpreadsTheSendPhasesEvenly)
{
   const PlanCase& c = GetParam();
   CallPlan plan;
   plan.callNs = c.callMs * 1'000'000;
   plan.pauseNs = c.pauseMs * 1'000'000;

   const auto phases = zuvt::bench::sendPhases(plan, c.streams);
   EXPECT_EQ(phases.size(), std::size_t(c.streams));
   const SteadyNs even = CallPlan::kPeriodNs / c.streams;
   EXPECT_LE(zuvt::bench::longestSendGap(phases), even + 1);
   for (int i = 0; i < c.streams; ++i)
   {
      const SteadyNs at = plan.firstCallAt(i, c.streams);
      EXPECT_GE(at, 0);
      EXPECT_LT(at, plan.cycleNs());
      EXPECT_LT(std::llabs(at - plan.cycleNs() * i / c.streams), CallPlan::kPeriodNs) << "stream " << i;
   }
}

INSTANTIATE_TEST_SUITE_P(Streams, MediaPlanTest,
                         ::testing::Values(PlanCase{10, 1000, 200}, PlanCase{100, 1000, 200},
                                           PlanCase{500, 1000, 200}, PlanCase{100, 800, 200},
                                           PlanCase{64, 1010, 150}));

// The first benchmark's phasing, kept for comparison: its clumps.
TEST(MediaPlan, CyclePhasingSharesFivePhasesAtOneHundredStreams)
{
   CallPlan plan;
   plan.phasing = Phasing::Cycle;
   EXPECT_EQ(zuvt::bench::sendPhases(plan, 100).size(), 5u);
}
