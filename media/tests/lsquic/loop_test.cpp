// The closed loop through the kit: the percept controller at the sender,
// FEEDBACK from the receiver, the encoder following the kit's bandwidth
// reports, on the step scenario of the controller's own bottleneck test.
#include <gtest/gtest.h>

#include "kit_loop.h"

namespace {

ccsim::Scenario
step_scenario ()
{
    ccsim::Scenario s;
    s.capacityBps = { { 0, 4000000 }, { 20000000, 1000000 }, { 40000000, 6000000 } };
    s.durationUs = 70000000;
    s.rttUs = 40000;
    s.queueLimitUs = 300000;
    return s;
}

class KitLoop : public ::testing::TestWithParam<bool> {};

// Over the last 10 s of each phase the reports follow the capacity as the
// direct model's target does.
TEST_P(KitLoop, ReportsFollowCapacitySteps)
{
    kit_loop::Options o;
    o.timestamp_4dg = GetParam();
    const kit_loop::Outcome k = kit_loop::Run(step_scenario(), o);
    const double high = k.res.MeanTargetKbps(10000000, 20000000);
    const double low = k.res.MeanTargetKbps(30000000, 40000000);
    const double raised = k.res.MeanTargetKbps(60000000, 70000000);
    EXPECT_GT(high, 2500);
    EXPECT_LT(low, 2000);
    EXPECT_LT(low, 0.6 * high);
    EXPECT_GT(raised, 3000);
    EXPECT_GT(raised, 1.8 * low);
    // FEEDBACK every 251 ms or so, and the reports it leads to
    EXPECT_GT(k.feedback_out, 200u);
    EXPECT_GT(k.reports, 100u);
    EXPECT_GT(k.qos_reports, 0u);
    EXPECT_GT(k.dg_received, k.dg_sent * 9 / 10);
    printf("4dg %d: %.0f / %.0f / %.0f kbps, %llu FEEDBACK, %llu reports, %llu/%llu datagrams, "
           "%llu frames skipped\n", (int) o.timestamp_4dg, high, low, raised,
           (unsigned long long) k.feedback_out, (unsigned long long) k.reports,
           (unsigned long long) k.dg_received, (unsigned long long) k.dg_sent,
           (unsigned long long) k.res.skippedFrames);
}

INSTANTIATE_TEST_SUITE_P(Timestamps, KitLoop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "with_4dg" : "without_4dg");
                         });

}  // namespace
