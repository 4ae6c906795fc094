#include <gtest/gtest.h>

#include <deque>

#include "cc_test_util.h"
#include "statistics.h"

using namespace cc;
using cctest::LogCapture;

namespace statistics_test {

Timestamp Us(int64_t us) { return Timestamp::Micros(us); }

SentPacketResult Pkt(uint64_t pn, int64_t sent, int64_t recv, int32_t cluster = -1) {
  SentPacketResult p;
  p.packetNumber = pn;
  p.sendTime = Us(sent);
  p.recvTime = recv < 0 ? Timestamp::PlusInfinity() : Us(recv);
  p.perceptInfo.clusterId = cluster;
  p.size = BytesAmount::Bytes(1000);
  return p;
}

// A report as the recorder builds it: received packets sorted with Comp.
TransmitPacketsBackrprt Report(int64_t at, std::vector<SentPacketResult> all) {
  TransmitPacketsBackrprt r;
  r.time = Us(at);
  r.allPackets = std::move(all);
  r.receivedPackets = r.ReceivedPacket();
  std::sort(r.receivedPackets.begin(), r.receivedPackets.end(), SentPacketResult::Comp);
  return r;
}

TEST(CcDisorder, SamplesAndOneSecondMaximum) {
  DisorderEstimator d;
  // In send order: no disorder.
  EXPECT_EQ(d.InputFeedbackReport(Report(100000, {Pkt(1, 10000, 50000), Pkt(2, 20000, 51000)})).us(), 0);
  // Empty report: the estimate stays.
  EXPECT_EQ(d.InputFeedbackReport(Report(100500, {Pkt(3, 21000, -1)})).us(), 0);

  // A drop of 1 us is a sample of 10 ms.
  DisorderEstimator one;
  EXPECT_EQ(one.InputFeedbackReport(Report(100000, {Pkt(1, 20000, 50000), Pkt(2, 19999, 51000)})).us(), 10000);

  DisorderEstimator e;
  // Sent at 10, 30, 20, 15 ms in receive order: drops of 10 then 5 accumulate.
  auto r = Report(200000, {Pkt(1, 10000, 100000), Pkt(2, 30000, 101000), Pkt(3, 20000, 102000),
                           Pkt(4, 15000, 103000)});
  EXPECT_EQ(e.InputFeedbackReport(r).us(), 20000);
  // The previous report's last send time (15 ms) leads the next list, and the
  // running drop carries on: 15 ms + 1 us rounds up to 20 ms.
  EXPECT_EQ(e.InputFeedbackReport(Report(300000, {Pkt(5, 14999, 104000)})).us(), 20000);
  // At 1.25 s only the sample of 0.3 s is left in the one-second window.
  EXPECT_EQ(e.UpdateEstimateDisorderTime(Us(1250000)).us(), 20000);
  EXPECT_EQ(e.UpdateEstimateDisorderTime(Us(1300000)).us(), 0);
}

class Loss : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Clear();
    est.RegLogTrace(std::make_shared<LogTrace>(CC_LOG_DEBUG, &LogCapture::Sink));
  }
  size_t Computations() {
    size_t n = 0;
    for (const auto& l : LogCapture::Lines()) n += l.find("lostRate") != std::string::npos;
    return n;
  }
  LossEstimator est;
};

TEST_F(Loss, RateOverSentBucketsAndComputationIntervals) {
  const int64_t s = 1000000;
  std::vector<SentPacketResult> bucket0;
  for (uint64_t k = 0; k < 1000; ++k) {
    est.OnSentPacket(BasicPerceptInfo{}, Us(s + static_cast<int64_t>(k) * 40));
    bucket0.push_back(Pkt(k, s + static_cast<int64_t>(k) * 40, k % 20 == 0 ? -1 : s + 50000));
  }
  // Probe packets count neither as sent nor as received.
  BasicPerceptInfo probe;
  probe.clusterId = 3;
  for (int k = 0; k < 50; ++k) est.OnSentPacket(probe, Us(s + 100));
  bucket0.push_back(Pkt(5000, s + 100, s + 50000, 3));
  for (int k = 0; k < 10; ++k) est.OnSentPacket(BasicPerceptInfo{}, Us(s + 60000 + k * 1000));
  EXPECT_EQ(est.BucketCount(), 2u);

  // First report: loss seen, the episode starts; the first computation waits an interval.
  bucket0.push_back(Pkt(2000, s + 60000, s + 90000));
  EXPECT_FLOAT_EQ(est.InputFeedbackReport(Report(s + 100000, bucket0)), 0.0f);
  EXPECT_EQ(Computations(), 0u);
  // 200 ms into the episode: recomputed over bucket 0 alone.
  auto lossy = [&](int64_t at, uint64_t pn) {
    return Report(at, {Pkt(pn, s + 60000, at - 1000), Pkt(pn + 1, s + 60000, -1)});
  };
  EXPECT_FLOAT_EQ(est.InputFeedbackReport(lossy(s + 300000, 2001)), 0.05f);
  EXPECT_EQ(Computations(), 1u);
  EXPECT_TRUE(LogCapture::Contains("maxDisorder 0, lostRate 0.050000, send 1000, recv 950"));
  est.InputFeedbackReport(lossy(s + 450000, 2003));  // 150 ms: too soon
  EXPECT_EQ(Computations(), 1u);
  est.InputFeedbackReport(lossy(s + 500000, 2005));  // 200 ms
  EXPECT_EQ(Computations(), 2u);
  // Past 1 s into the episode the interval is 500 ms again.
  est.InputFeedbackReport(lossy(s + 1150000, 2007));
  EXPECT_EQ(Computations(), 3u);
  est.InputFeedbackReport(lossy(s + 1450000, 2009));
  EXPECT_EQ(Computations(), 3u);
  est.InputFeedbackReport(lossy(s + 1650000, 2011));
  EXPECT_EQ(Computations(), 4u);
}

TEST_F(Loss, DisorderHoldsBackRecentPacketsAndAnomaliesAreLogged) {
  for (int k = 0; k < 200; ++k) est.OnSentPacket(BasicPerceptInfo{}, Us(1000000 + k * 1000));
  // A send before the first bucket cannot be placed.
  est.OnSentPacket(BasicPerceptInfo{}, Us(900000));
  EXPECT_TRUE(LogCapture::Contains("Ops! Error index, first 1000000, now 900000"));
  // An infinite time is not counted (and adds no buckets).
  est.OnSentPacket(BasicPerceptInfo{}, Timestamp::PlusInfinity());
  EXPECT_EQ(est.BucketCount(), 4u);
  est.UpdateRecvRecord(Pkt(1, 800000, 900000));
  EXPECT_TRUE(LogCapture::Contains("Too old packet no 1"));
  est.UpdateRecvRecord(Pkt(2, 1300000, 1400000));
  EXPECT_TRUE(LogCapture::Contains("Ops! Some strange things happen! The packet no 2"));
  // A disorder of 150 ms keeps the cutoff before 50 ms past the first bucket.
  est.SetDisorderTime(TimeInterval::Micros(150000));
  est.InputFeedbackReport(Report(2000000, {Pkt(3, 1199000, 1250000)}));
  est.InputFeedbackReport(Report(2600000, {Pkt(4, 1199000, 1250000)}));
  EXPECT_EQ(Computations(), 0u);
  est.SetDisorderTime(TimeInterval::Micros(0));
  est.InputFeedbackReport(Report(3200000, {Pkt(5, 1199000, 1250000)}));
  EXPECT_EQ(Computations(), 1u);
}

TEST(CcRtt, RawAndHoldingCorrected) {
  RttEstimator rtt;
  QosStatistics q;
  // Packet 1 waited 30 ms at the receiver for the frame's newest packet.
  rtt.InputFeedbackReport(Report(200000, {Pkt(1, 100000, 150000), Pkt(2, 140000, 180000)}), q);
  EXPECT_EQ(q.maxRtt.us(), 100000);
  EXPECT_EQ(q.minRtt.us(), 60000);
  EXPECT_EQ(q.minCorrectedRtt.us(), 60000);
}

TEST(CcStatisticsController, CombinedRecord) {
  StatisticsController stats;
  stats.RegLogTrace(std::make_shared<LogTrace>(CC_LOG_DEBUG, nullptr));
  stats.OnSentPacket(BasicPerceptInfo{}, Us(1000));
  QosStatistics empty = stats.InputFeedbackReport(Report(5000, {Pkt(1, 1000, -1)}));
  EXPECT_EQ(empty.disorderTime.us(), 0);
  EXPECT_FLOAT_EQ(empty.lossRate, 0.0f);
  EXPECT_TRUE(empty.maxRtt.IsMinusInfinity());
  EXPECT_TRUE(empty.minRtt.IsPlusInfinity());
  EXPECT_TRUE(empty.minCorrectedRtt.IsPlusInfinity());
  QosStatistics q = stats.InputFeedbackReport(Report(90000, {Pkt(2, 30000, 60000), Pkt(3, 20000, 61000)}));
  EXPECT_EQ(q.disorderTime.us(), 10000);
  EXPECT_EQ(q.maxRtt.us(), 70000);
  EXPECT_EQ(q.minRtt.us(), 59000);
}

// FEEDBACK frames lost on the way back: the recorder hands their packets on
// as unreported, and the loss rate is the outgoing loss alone.
TEST(CcStatisticsController, LostReportsAreNotCountedAsLoss) {
  const struct {
    int lost_every;  // every n-th packet lost on the way out, 0: none
    float loss;
  } cases[] = {{0, 0.0f}, {20, 0.05f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost_every);
    PacketRecorder rec;
    StatisticsController stats;
    rec.RegLogTrace(std::make_shared<LogTrace>(CC_LOG_DEBUG, nullptr));
    stats.RegLogTrace(std::make_shared<LogTrace>(CC_LOG_DEBUG, nullptr));
    const int64_t s = 1000000;
    float loss = -1;
    // 1,500 packets 1 ms apart, reported ten to a frame 30 ms after the
    // frame's last send; every fifth frame is lost.
    for (uint64_t pn = 1; pn <= 1500; ++pn) {
      const int64_t at = s + static_cast<int64_t>(pn) * 1000;
      rec.OnSentPacket(SendPacketInfo{pn, 1000}, BasicPerceptInfo{}, Us(at));
      stats.OnSentPacket(BasicPerceptInfo{}, Us(at));
      if (pn % 10 != 0 || (pn / 10) % 5 == 2) continue;
      std::vector<::ReceivedPacket> entries;
      for (uint64_t k = pn - 9; k <= pn; ++k) {
        // A lost packet sits inside its frame (k % 20 == 5), so no frame re-reports it.
        const bool gone = c.lost_every != 0 && k % static_cast<uint64_t>(c.lost_every) == 5;
        entries.push_back({k, static_cast<int16_t>(gone ? 0 : 4), static_cast<uint8_t>(gone ? 0 : 1)});
      }
      FeedbackInfo info{};
      info.baseSequenceNumber = pn - 9;
      info.baseTimeus = 960000;
      info.allPackets = entries.data();
      info.allPacketsCount = static_cast<uint16_t>(entries.size());
      info.numberSequenceCount = info.allPacketsCount;
      auto report = rec.OnReceivedFeedback(info, Us(at + 30000));
      ASSERT_TRUE(report);
      EXPECT_EQ(report->unreportedPackets.size(), (pn / 10) % 5 == 3 ? 10u : 0u) << pn;
      loss = stats.InputFeedbackReport(*report).lossRate;
    }
    EXPECT_NEAR(loss, c.loss, 0.005);
  }
}

TEST(CcLeastSquare, Slope) {
  LeastSquare ls(5);
  for (int k = 0; k < 5; ++k) ls.PushData(k, 2.0 * k + 1);
  ASSERT_TRUE(ls.CalcSlope());
  EXPECT_NEAR(*ls.CalcSlope(), 2.0, 1e-9);
  // The ring forgets the oldest point.
  for (int k = 5; k < 10; ++k) ls.PushData(k, -3.0 * k);
  EXPECT_NEAR(*ls.CalcSlope(), -3.0, 1e-9);
  LeastSquare flat(4);
  for (int k = 0; k < 4; ++k) flat.PushData(7, k);
  EXPECT_FALSE(flat.CalcSlope());
  // Unfilled slots count as zeros.
  LeastSquare partial(4);
  partial.PushData(2, 2);
  partial.PushData(4, 4);
  EXPECT_NEAR(*partial.CalcSlope(), 1.0, 1e-9);
  EXPECT_FALSE(LeastSquare(0).CalcSlope());
}

TEST(CcRobustBitrate, OnePauseIsDiscounted) {
  RobustBitrateCompute c;
  std::deque<ComputeInfo> entries;
  int64_t t = 1000000;
  for (int k = 0; k < 20; ++k) {
    entries.push_back({Us(t), BytesAmount::Bytes(1000)});
    t += k == 9 ? 500000 : 10000;
  }
  std::deque<ComputeInfo> nineteen(entries.begin(), entries.end() - 1);
  EXPECT_FALSE(c.ComputeRealRecvBitRate(nineteen));
  auto rate = c.ComputeRealRecvBitRate(entries);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->bps(), 800000);
  // Equal times: the duration floor of 1 ms applies.
  std::deque<ComputeInfo> burst(20, ComputeInfo{Us(5), BytesAmount::Bytes(100)});
  EXPECT_EQ(c.ComputeRealRecvBitRate(burst)->bps(), 1900LL * 8000000 / 1000);
  burst.back().bytes = BytesAmount::PlusInfinity();
  EXPECT_TRUE(c.ComputeRealRecvBitRate(burst)->IsPlusInfinity());
}

}  // namespace statistics_test
