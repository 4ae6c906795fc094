/*
 * Checks the congestion control operator directly and then through its C interface, by feeding it
 * explicit timestamps and reading back rates, probe clusters, result codes and log lines. Nothing
 * here waits on a real clock: time moves only through the microsecond values passed in. Log lines
 * go to the one shared LogCapture, so a test clears it before relying on what it holds, and often
 * counts a line before and after a call to prove that a step ran. The CC_VARIANT macros select the
 * expectations that differ between builds.
 */
#include <gtest/gtest.h>

#include "cc_interface.h"
#include "cc_test_util.h"
#include "feedback.h"
#include "network_controller.h"
#include "network_operator.h"

using namespace cc;
using cctest::LogCapture;

namespace operator_api_test {
Timestamp Us(int64_t us) { return Timestamp::Micros(us); }
Bitrate Bps(int64_t b) { return Bitrate::Bps(b); }
// Clears the shared capture first, so lines from an operator built earlier are gone once the next
// one is set up.
std::shared_ptr<LogTrace> Capture() {
  LogCapture::Clear();
  return std::make_shared<LogTrace>(CC_LOG_DEBUG, &LogCapture::Sink);
}
// Counts matching lines, not matches: a line holding the text twice adds one.
size_t Count(const std::string& needle) {
  size_t n = 0;
  for (const auto& l : LogCapture::Lines()) n += l.find(needle) != std::string::npos;
  return n;
}
// An empty optional leaves its field as constructed, which is different from passing 0: a zero is
// set as a real limit.
TargetRateConstraints Limits(int64_t at, std::optional<int64_t> min, std::optional<int64_t> max,
                             std::optional<int64_t> start) {
  TargetRateConstraints c;
  c.atTime = Us(at);
  if (min) c.minRate = Bps(*min);
  if (max) c.maxRate = Bps(*max);
  if (start) c.startRate = Bps(*start);
  return c;
}

// The constructor only holds the constraints; the first OnProcessInterval applies them.
TEST(CcOperator, ConstraintsApplyAtTheFirstInterval) {
  CCNetworkOperator op(Limits(0, 0, 0, std::nullopt), Capture());
  EXPECT_EQ(op.EffectiveMinimum().bps(), 0) << "nothing applied before the first step";
  NetworkCtontrollerUpdate u = op.OnProcessInterval(Us(1000));
  // Limits of 0 do not stay 0: minimum and maximum both come out as 16384, and with no start rate
  // the target lands there too.
  EXPECT_EQ(op.EffectiveMinimum().bps(), 16384);
  EXPECT_EQ(op.MaxDataRate().bps(), 16384);
  ASSERT_TRUE(u.targetRate && u.pacingRate);
  EXPECT_EQ(u.targetRate->bps(), 16384);

  // The minimum of 16000 is raised to 16384 and the start of 10000 lies below it, so the start
  // rate is lifted to 16384 as well.
  CCNetworkOperator low(Limits(0, 16000, 5000000, 10000), Capture());
  low.OnProcessInterval(Us(1000));
  EXPECT_TRUE(LogCapture::Contains("start bitrate smaller than min bitrate"));
  EXPECT_EQ(low.StartingRate()->bps(), 16384);
  EXPECT_EQ(low.Generator().PendingStartRates(), 2u) << "the generator starts from the rate given";
}

// Steps are 25 ms apart. A call after 24999 us does nothing, and one after 25000 us runs.
TEST(CcOperator, IntervalStepsAndPublishing) {
  CCNetworkOperator op(Limits(0, 100000, 5000000, 1000000), Capture());
  NetworkCtontrollerUpdate first = op.OnProcessInterval(Us(1000000));
  ASSERT_TRUE(first.targetRate);
  EXPECT_EQ(first.targetRate->bps(), 1000000);
  // This log line serves as the marker of a step that ran, so the count is taken after the first
  // step and compared from there.
  const size_t runs = Count("No feedback received");
  EXPECT_FALSE(op.OnProcessInterval(Us(1000000 + 24999)).targetRate);
  EXPECT_EQ(Count("No feedback received"), runs);
  NetworkCtontrollerUpdate again = op.OnProcessInterval(Us(1000000 + 25000));
  EXPECT_EQ(Count("No feedback received"), runs + 1);
  EXPECT_FALSE(again.targetRate) << "an unchanged target is not published again";
  // A report without any packets must not publish a target either.
  EXPECT_FALSE(op.OnTransmitPacketsFeedback(TransmitPacketsBackrprt()).targetRate);
}

TEST(CcOperator, RttWindowOfThirtyTwo) {
  CCNetworkOperator op(Limits(0, 100000, 5000000, 1000000), Capture());
  op.OnProcessInterval(Us(0));
  // One sample more than the window holds. Sample 1 falls out, leaving maxRtt values of 20 to 330
  // ms, whose average is the 175 ms expected in the log. With sample 1 still included it would be
  // 170.
  for (int k = 1; k <= 33; ++k) {
    QosStatistics s;
    s.maxRtt = TimeInterval::Micros(k * 10000);
    s.minRtt = TimeInterval::Micros(k * 5000);
    s.minCorrectedRtt = TimeInterval::Micros(k * 5000);
    op.UpdateQosStatistics(s, Us(k * 1000));
  }
  EXPECT_EQ(op.RttWindowSize(), 32u);
  EXPECT_NE(LogCapture::Lines().back().find("rtt 175"), std::string::npos) << LogCapture::Lines().back();
}

#if !defined(CC_VARIANT_BEXIL)
TEST(CcOperator, ScenesAndRouteChange) {
  CCNetworkOperator op(Limits(0, 100000, 5000000, 1000000), Capture());
  op.OnProcessInterval(Us(0));
  // Scene 1 turns drop-first-loss on and flexible adjustment off; setting it a second time must
  // change nothing.
  op.UpdateScene(CC_SCENE_1);
  EXPECT_TRUE(op.LossBased().DropFirstLoss());
  EXPECT_FALSE(op.DelayBased().FlexibleAdjust());
  op.UpdateScene(CC_SCENE_1);
  EXPECT_EQ(op.Scene(), CC_SCENE_1);
  // After a route change the new delay-based estimator is back to its defaults
  // while the loss-based one keeps drop-first-loss (kept as specified).
  op.OnNetworkRouteChange(Limits(100000, 100000, 5000000, 1000000));
  EXPECT_TRUE(op.DelayBased().FlexibleAdjust());
  EXPECT_TRUE(op.LossBased().DropFirstLoss());
  // Cleared here so that a warning found below can only come from the unknown scene value.
  LogCapture::Clear();
  op.UpdateScene(static_cast<CC_SCENES>(5));
#if defined(CC_VARIANT_LSQUIC)
  // Any value but 1 is scene 0 in this build.
  EXPECT_EQ(op.Scene(), CC_SCENE_0);
  EXPECT_FALSE(op.LossBased().DropFirstLoss());
  EXPECT_FALSE(LogCapture::Contains("undefined CC scenes"));
#else
  EXPECT_TRUE(LogCapture::Contains("undefined CC scenes"));
  EXPECT_EQ(static_cast<int>(op.Scene()), 5);
  EXPECT_TRUE(op.LossBased().DropFirstLoss()) << "switches unchanged";
#endif
}

TEST(CcOperator, ProbeRequests) {
  auto consumer = std::make_shared<PerceptClusterConsumer>();
  CCNetworkOperator op(Limits(0, 100000, 50000000, 1000000), Capture());
  // The test keeps its own reference to the consumer so that it can inspect the queue the operator
  // fills.
  op.SetPerceptClusterConsumer(consumer);
  op.OnProcessInterval(Us(0));
  // The same request for 1.5 Mbit/s is refused with a log line in one build, leaving the queue
  // empty, and queued as a single cluster in the other.
  op.PerceptToTargetrate(Us(1000), Bps(1500000));
#if defined(CC_VARIANT_LSQUIC)
  EXPECT_TRUE(LogCapture::Contains("there is too large catch in data link, cancel to percept! 99999999"));
  EXPECT_EQ(consumer->Size(), 0u);
#else
  ASSERT_EQ(consumer->Size(), 1u);
  EXPECT_EQ(consumer->Queue().back().rate.bps(), 1500000);
#endif
}
#endif

// Three failures have their own codes: 0x0F010000 for a null handle, 0xF0100001 for a null input
// struct and 0x0F010002 for a null output pointer. The literals are spelled out so that a changed
// value shows up here.
TEST(CcInterface, ResultCodesAndArgumentChecks) {
  uint64_t out = 0;
  PerceptInfo pi{};
  CongestionControlParams params{};
  SendPacketInfo sp{1, 100};
  FeedbackInfo fb{};
  // Deleting a null handle succeeds, unlike the other calls on one.
  EXPECT_EQ(CC_Delete(nullptr), CC_OK);
  EXPECT_EQ(CC_OnNetworkAvailability(nullptr, 0, &params), 0x0F010000u);
  EXPECT_EQ(CC_OnNetworkRouteChange(nullptr, 0, &params), 0x0F010000u);
  EXPECT_EQ(CC_OnProcessInterval(nullptr, 0, 0), 0x0F010000u);
  EXPECT_EQ(CC_OnTransportPacketsFeedback(nullptr, 0, &fb), 0x0F010000u);
  EXPECT_EQ(CC_OnSendPacket(nullptr, 0, &sp), 0x0F010000u);
  EXPECT_EQ(CC_OnPacedSend(nullptr, 0, 10), 0x0F010000u);
  EXPECT_EQ(CC_GetPacingRate(nullptr, &out), 0x0F010000u);
  EXPECT_EQ(CC_GetTargetRate(nullptr, &out), 0x0F010000u);
  EXPECT_EQ(CC_GetCwnd(nullptr, &out), 0x0F010000u);
  EXPECT_EQ(CC_GetPerceptInfo(nullptr, 0, &pi), 0x0F010000u);
  EXPECT_EQ(CC_GetCwnd(nullptr, nullptr), 0x0F010000u) << "the handle is tested first";
#if !defined(CC_VARIANT_BEXIL)
  EXPECT_EQ(CC_UpdateLogLevel(nullptr, CC_LOG_INFO), 0x0F010000u);
  EXPECT_EQ(CC_UpdateScene(nullptr, CC_SCENE_1), 0x0F010000u);
  EXPECT_EQ(CC_PerceptToTargetrate(nullptr, 0, 100), 0x0F010000u);
#endif
  // A null log callback is accepted at creation.
  void* h = CC_Create(CC_LOG_DEBUG, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(CC_OnNetworkAvailability(h, 0, nullptr), 0xF0100001u);
  EXPECT_EQ(CC_OnNetworkRouteChange(h, 0, nullptr), 0xF0100001u);
  EXPECT_EQ(CC_OnTransportPacketsFeedback(h, 0, nullptr), 0xF0100001u);
  EXPECT_EQ(CC_OnSendPacket(h, 0, nullptr), 0xF0100001u);
  EXPECT_EQ(CC_GetPacingRate(h, nullptr), 0x0F010002u);
  EXPECT_EQ(CC_GetTargetRate(h, nullptr), 0x0F010002u);
  EXPECT_EQ(CC_GetCwnd(h, nullptr), 0x0F010002u);
  EXPECT_EQ(CC_GetPerceptInfo(h, 0, nullptr), 0x0F010002u);
  EXPECT_EQ(CC_GetCwnd(h, &out), CC_OK);
  // Before any estimate the window reads as the largest 32-bit value, 2^32 - 1.
  EXPECT_EQ(out, 4294967295u);
  // A nonzero value beforehand proves that the call really writes the 0.
  out = 77;
  EXPECT_EQ(CC_GetPacingRate(h, &out), CC_OK);
  EXPECT_EQ(out, 0u) << "no estimate yet";
  EXPECT_EQ(CC_GetTargetRate(h, &out), CC_OK);
  EXPECT_EQ(out, 0u);
  // Before any operator, sends and feedback still reach the recorder.
  EXPECT_EQ(CC_OnSendPacket(h, 1000, &sp), CC_OK);
  EXPECT_EQ(CC_OnProcessInterval(h, 1000, 0), CC_OK);
  EXPECT_EQ(CC_Delete(h), CC_OK);
}

// Follows one handle from availability through its first steps to a running probe. The order
// matters: the start clusters need an RTT, the RTT needs a sent packet and its report, and probing
// needs one more packet after that.
TEST(CcInterface, RatesIntervalsAndLogLines) {
  LogCapture::Clear();
  void* h = CC_Create(CC_LOG_DEBUG, &LogCapture::Sink);
  CongestionControlParams params{};
  // Rates cross this interface in kbit/s, while the operator tests above use bit/s.
  params.min = 100;
  params.max = 20000;
  params.start = 1000;
  ASSERT_EQ(CC_OnNetworkAvailability(h, 1000000, &params), CC_OK);
  ASSERT_FALSE(LogCapture::Lines().empty());
#if defined(CC_VARIANT_BEXIL)
  EXPECT_EQ(LogCapture::Lines()[0].find(", connection"), std::string::npos);
#else
  // A handle made by CC_Create logs connection 0; CC_CreateWithId below supplies its own number.
  EXPECT_NE(LogCapture::Lines()[0].find("constraints: max 20000, min 100, start 1000, connection 0"), std::string::npos);
#endif
  uint64_t kbps = 0;
  CC_GetTargetRate(h, &kbps);
  EXPECT_EQ(kbps, 0u) << "availability publishes nothing";
  CC_OnProcessInterval(h, 1000000, 0);
  CC_GetTargetRate(h, &kbps);
  EXPECT_EQ(kbps, 1000u);
  CC_GetPacingRate(h, &kbps);
  EXPECT_EQ(kbps, 1000u);
  const size_t runs = Count("process periodically");
  CC_OnProcessInterval(h, 1000000 + 24999, 0);
  EXPECT_EQ(Count("process periodically"), runs);
  CC_OnProcessInterval(h, 1000000 + 25000, 0);
  EXPECT_EQ(Count("process periodically"), runs + 1);
  CC_OnProcessInterval(h, UINT64_MAX, 0);  // plus infinity always runs
  EXPECT_EQ(Count("process periodically"), runs + 2);

  // Paced bytes count only after a percept query that found a ready cluster.
  PerceptInfo pi{};
  SendPacketInfo big{1, 1200};
  CC_OnPacedSend(h, 1100000, 1200);
  CC_OnSendPacket(h, 1100000, &big);
  ASSERT_EQ(CC_GetPerceptInfo(h, 1100000, &pi), CC_OK);
  EXPECT_EQ(pi.is_percept, 0) << "no start clusters before an RTT is known";
  {
    // Packet 1 arrives 20 ms after it left; its report, 20 ms later, gives
    // the RTT the start clusters are sized by.
    int64_t nowUs = 1120000;
    // The writer's clock is in milliseconds while arrivals are given in microseconds, so 1120000
    // becomes 1120.
    cc::FeedbackCreator writer(nullptr, [&nowUs] { return static_cast<uint64_t>(nowUs / 1000); });
    cc::FeedbackRestorer reader;
    writer.InputPacket(RecvPacketInfo{1, 1120000});
    uint8_t buf[1500];
    uint8_t covered = 0, seq = 0;
    const uint64_t n = writer.GenerateFeedbackPkt(buf, sizeof buf, &covered, &seq);
    ASSERT_GT(n, 0u);
    FeedbackInfo info{};
    // Restore hands over two arrays in info that the caller must release with free, after the
    // interface call has read them.
    reader.Restore(&info, buf, n);
    EXPECT_EQ(CC_OnTransportPacketsFeedback(h, 1140000, &info), CC_OK);
    free(info.receivedPackets);
    free(info.allPackets);
  }
  big.packetNumber = 2;
  CC_OnSendPacket(h, 1150000, &big);  // a big packet with the RTT known: the start clusters are made
  ASSERT_EQ(CC_GetPerceptInfo(h, 1100000, &pi), CC_OK);
  EXPECT_EQ(pi.is_percept, 0) << "probing starts with the next packet";
  SendPacketInfo next{3, 1200};
  CC_OnSendPacket(h, 1150000, &next);
  ASSERT_EQ(CC_GetPerceptInfo(h, 1150000, &pi), CC_OK);
  EXPECT_EQ(pi.is_percept, 1);
  EXPECT_EQ(pi.is_ready, 1);
  EXPECT_EQ(pi.id, 1u);
  // 3,000,000 bit/s for 0.002 s is 6000 bits, or 750 bytes; that rate is three times the start
  // rate of 1000 kbit/s.
  EXPECT_EQ(pi.min_percept_size, 750u);  // 2 ms at 3 Mbit/s
  // Reports exactly the minimum size as sent, which completes this burst, so the query 1 us later
  // finds the probe active but not yet due.
  EXPECT_EQ(CC_OnPacedSend(h, 1150000, 750), CC_OK);
  ASSERT_EQ(CC_GetPerceptInfo(h, 1150001, &pi), CC_OK);
  EXPECT_EQ(pi.is_percept, 1);
  EXPECT_EQ(pi.is_ready, 0) << "the next burst is 2 ms later";
  // The id and size are zero while nothing is due, so a caller has to look at is_ready before
  // using them.
  EXPECT_EQ(pi.id, 0u);
  EXPECT_EQ(pi.min_percept_size, 0u);
  CC_Delete(h);

#if !defined(CC_VARIANT_BEXIL)
  LogCapture::Clear();
  void* w = CC_CreateWithId(CC_LOG_INFO, &LogCapture::Sink, 7);
  CC_OnNetworkAvailability(w, 0, &params);
  EXPECT_TRUE(LogCapture::Contains(", connection 7"));
  // The level can be changed on a live handle. The capture is cleared after the change, so the
  // same availability call that logged before must now leave it empty.
  EXPECT_EQ(CC_UpdateLogLevel(w, CC_LOG_NONE), CC_OK);
  LogCapture::Clear();
  CC_OnNetworkAvailability(w, 0, &params);
  EXPECT_TRUE(LogCapture::Lines().empty());
  EXPECT_EQ(CC_UpdateScene(w, CC_SCENE_1), CC_OK);
  EXPECT_EQ(CC_PerceptToTargetrate(w, 10, 3000), CC_OK);
  CC_Delete(w);
#endif
}

}  // namespace operator_api_test
