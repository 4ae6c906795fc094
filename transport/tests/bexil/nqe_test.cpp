// Network-quality samples: the bounded queue, the time-weighted percentile,
// the sampling step and the report records, streams from real connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bexil/trans_config.h"
#include "log_capture.h"
#include "nqe/network_quality_estimator.h"
#include "quic/core/quic_connection_stats.h"
#include "quic_linksim_pair.h"

namespace bexil {
namespace nqe_test {

// Feeds network-quality samples by hand into the queue and the estimator, under a clock that moves
// only when a test writes now_us, so ages and weights come out exact. The queue's size limit and
// weighted percentile come first, then the estimator's sampling step, its addressing, its RTT
// baseline and the session record filled from its queues. The last test reads stream records from
// a simulated connection pair instead. Each test builds its own queue or estimator, so no sample
// carries over from one to the next.
class FakeTickClock : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override { return base::TimeTicks::FromInternalValue(now_us); }
  // Microseconds. Starting at 1000 s leaves room for the oldest sample of the percentile table,
  // whose age of 1000000000 puts its stamp at exactly 0.
  int64_t now_us = 1000000000;
};

std::vector<int64_t> Values(NetworkQualityDataQueue& q) { return q.GetAllValues(); }

TEST(NetworkQualityDataQueue, KeepsTheNewestMaxSizeSamples) {
  FakeTickClock clock;
  NetworkQualityDataQueue q(&clock);
  q.Configure(3, 0.5);
  // Four samples go into room for three: 1, the oldest, drops out and the others keep the order
  // they were added in.
  for (int64_t v : {1, 2, 3, 4}) q.AddData(v, clock.now_us);
  EXPECT_EQ(Values(q), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(q.Size(), 3u);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_TRUE(q.GetAllValues().empty());
}

// The expected values follow from sorting by value and adding up weights until they reach the
// percentile's share of the total. In the aged rows the total is 1.25: 50 asks for 0.625, which 10
// covers alone with its 1, while 90 asks for 1.125 and so needs 100 too. Reaching the share
// exactly is enough, as the clamped row shows: 1 of 2 already answers 10.
TEST(NetworkQualityDataQueue, WeightedPercentiles) {
  // A negative age stands for a stamp later than now.
  struct Sample { int64_t value; int64_t age_us; };
  const struct {
    const char* name;
    double multiplier;
    std::vector<Sample> samples;
    double percentile;
    int64_t expected;
  } rows[] = {
      {"equal ages, median", 0.5, {{30, 0}, {10, 0}, {20, 0}}, 50, 20},
      {"equal ages, top", 0.5, {{30, 0}, {10, 0}, {20, 0}}, 100, 30},
      {"equal ages, bottom", 0.5, {{30, 0}, {10, 0}, {20, 0}}, 0, 10},
      // 100 weighs 0.5^2 (2.9 s truncates to 2), 10 weighs 1.
      {"aged, 50", 0.5, {{100, 2900000}, {10, 500000}}, 50, 10},
      {"aged, 90", 0.5, {{100, 2900000}, {10, 500000}}, 90, 100},
      // A sample stamped after now weighs at most 1: with 2 its value would win.
      {"future sample clamped", 0.5, {{10, 0}, {20, -1000000}}, 50, 10},
      // 0.9^1000 is below the smallest normal double: clamped, not zero.
      {"very old still counts", 0.9, {{7, 1000000000}}, 50, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeTickClock clock;
    NetworkQualityDataQueue q(&clock);
    // The capacity is far above any row's sample count, so the size limit cannot disturb the
    // weighting.
    q.Configure(1000, r.multiplier);
    for (const Sample& s : r.samples) q.AddData(s.value, clock.now_us - s.age_us);
    // A begin of 0 lets in every row's samples, even the very old one stamped 0, because a stamp
    // equal to the begin counts.
    EXPECT_EQ(q.GetPercentile(0, r.percentile), r.expected);
  }
}

TEST(NetworkQualityDataQueue, NoSampleAfterTheBeginOrNoClockAnswersMinusOne) {
  test::LogCapture log;
  FakeTickClock clock;
  NetworkQualityDataQueue q(&clock);
  // Both samples are less than a second old and so weigh the same. Without the cut at the begin
  // the median would be 5, so the answer 6 shows that the older one was left out.
  q.AddData(5, clock.now_us - 10);
  q.AddData(6, clock.now_us);
  EXPECT_EQ(q.GetPercentile(clock.now_us, 50), 6);  // at the begin counts
  // Has to be checked before the next query, which logs the very line that must still be absent
  // here.
  EXPECT_FALSE(log.Has("There are not recent data"));
  EXPECT_EQ(q.GetPercentile(clock.now_us + 1, 50), -1);
  EXPECT_TRUE(log.Has("There are not recent data after |begin_timestamp|"));

  NetworkQualityDataQueue unclocked(nullptr);
  // The stamp 0 meets the begin 0, so the -1 below comes from the absent clock and not from a lack
  // of recent samples.
  unclocked.AddData(5, 0);
  EXPECT_EQ(unclocked.GetPercentile(0, 50), -1);
  EXPECT_TRUE(log.Has("tick_clock_ is not set properly"));
}

quic::QuicTime At(int64_t us) { return quic::QuicTime::Zero() + quic::QuicTime::Delta::FromMicroseconds(us); }

// The stats record carries running totals, while the queues hold what each call added: 160 - 100 =
// 60 packets sent and 5 - 4 = 1 lost. Bandwidth and smoothed RTT are levels and are queued as they
// stand.
TEST(NetworkQualityEstimator, SamplingStepAddsDeltasAndLevels) {
  FakeTickClock clock;
  TransConfig config;
  NetworkQualityEstimator nqe(config, &clock);
  quic::QuicConnectionStats s;
  s.packets_sent = 100;
  s.packets_lost = 4;
  s.srtt_us = 20000;
  s.estimated_bandwidth = quic::QuicBandwidth::FromBitsPerSecond(3000000);
  nqe.UpdateNetworkQualityData(s);  // the first one takes the whole counters
  s.packets_sent = 160;
  s.packets_lost = 5;
  s.srtt_us = 30000;
  clock.now_us += 100000;
  nqe.UpdateNetworkQualityData(s);
  auto values = [&](int i) { return nqe.queue(i, NqeGroup::kReported)->GetAllValues(); };
  EXPECT_EQ(values(kNqePacketsSent), (std::vector<int64_t>{100, 60}));
  EXPECT_EQ(values(kNqePacketsLost), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(values(kNqeEstimatedBandwidth), (std::vector<int64_t>{3000000, 3000000}));
  EXPECT_EQ(values(kNqeSmoothedRtt), (std::vector<int64_t>{20000, 30000}));
  // The same smoothed RTT also feeds the baseline group, so one sampling step writes to queues of
  // both groups.
  EXPECT_EQ(nqe.queue(kNqeRttBaseline, NqeGroup::kBaseline)->GetAllValues(), (std::vector<int64_t>{20000, 30000}));
  // The sampling step leaves these two queues alone; the tests below fill them through
  // AddObservation.
  EXPECT_EQ(nqe.QueueSize(kNqePacketSpacing, NqeGroup::kReported), 0u);
  EXPECT_EQ(nqe.QueueSize(kNqePostMigrationRtt, NqeGroup::kBaseline), 0u);
}

TEST(NetworkQualityEstimator, AddressingConfigurationAndClearing) {
  test::LogCapture log(-3);
  FakeTickClock clock;
  TransConfig config;
  config.SetNqeMaxDataQueueSize(100);
  NetworkQualityEstimator nqe(config, &clock);
  EXPECT_EQ(nqe.queue(kNqeSpare, NqeGroup::kBaseline)->max_size(), 100);
  EXPECT_DOUBLE_EQ(nqe.queue(kNqeSmoothedRtt, NqeGroup::kReported)->weight_multiplier_per_second(), 0.8);
  // 150 samples against a limit of 100 show that the configured size reaches the estimator's own
  // queues.
  for (int i = 0; i < 150; ++i) nqe.AddObservation(kNqePacketSpacing, NqeGroup::kReported, i);
  EXPECT_EQ(nqe.QueueSize(kNqePacketSpacing, NqeGroup::kReported), 100u);
  nqe.AddObservation(kNqePostMigrationRtt, NqeGroup::kBaseline, 42);
  EXPECT_EQ(nqe.GetRttPercentile(kNqePostMigrationRtt, NqeGroup::kBaseline, 50), 42);

  // Outside the table: nothing is added and the reads answer 0.
  nqe.AddObservation(3, NqeGroup::kBaseline, 1);
  // The valid range depends on the group: 3 is already outside the baseline group, 5 is outside
  // the reported one.
  nqe.AddObservation(5, NqeGroup::kReported, 1);
  nqe.AddObservation(-1, NqeGroup::kReported, 1);
  EXPECT_EQ(nqe.QueueSize(3, NqeGroup::kBaseline), 0u);
  EXPECT_EQ(nqe.GetRttPercentile(5, NqeGroup::kReported, 50), 0);
  // A bad index must be ignored here as well; the test asks only that the call returns.
  nqe.ClearQueue(7, NqeGroup::kBaseline);

  // Only the reported group is emptied, so the 42 in the baseline group survives until ClearAll.
  nqe.ClearReported();
  EXPECT_EQ(nqe.QueueSize(kNqePacketSpacing, NqeGroup::kReported), 0u);
  EXPECT_EQ(nqe.QueueSize(kNqePostMigrationRtt, NqeGroup::kBaseline), 1u);
  EXPECT_TRUE(log.Has("Clear reported network quality data"));
  nqe.ClearAll();
  EXPECT_EQ(nqe.QueueSize(kNqePostMigrationRtt, NqeGroup::kBaseline), 0u);
  EXPECT_TRUE(log.Has("Clear all network quality data"));
}

TEST(NetworkQualityEstimator, RttBaselineNeedsMoreThanTenSamples) {
  test::LogCapture log(-3);
  FakeTickClock clock;
  TransConfig config;
  NetworkQualityEstimator nqe(config, &clock);
  quic::QuicConnectionStats s;
  // Ten samples are still one too few, so the baseline below answers -1.
  for (int i = 1; i <= 10; ++i) {
    s.srtt_us = i * 1000;
    nqe.UpdateNetworkQualityData(s);
  }
  EXPECT_EQ(nqe.RttBaseline(50, 10000), -1);
  EXPECT_FALSE(log.Has("There are enough data"));
  // The eleventh sample passes the limit. The clock has not moved, so all weigh 1 and the median
  // asks for 5.5 of 11: the running sum gets there at the sixth value, 6000.
  s.srtt_us = 11000;
  nqe.UpdateNetworkQualityData(s);
  EXPECT_EQ(nqe.RttBaseline(50, 11000), 6000);
  EXPECT_TRUE(log.Has("There are enough data for RTT baseline, current_rtt: 11000, rtt_baseline: 6000"));
}

TEST(NetworkQualityEstimator, SessionStatsWords) {
  FakeTickClock clock;
  TransConfig config;
  NetworkQualityEstimator nqe(config, &clock);
  quic::QuicConnectionStats s;
  s.bytes_sent = 120000;
  s.packets_sent = 100;
  s.packets_lost = 7;
  s.packets_retransmitted = 9;
  s.bytes_received = 50000;
  s.packets_received = 40;
  s.min_rtt_us = 11000;
  s.srtt_us = 15000;
  s.estimated_bandwidth = quic::QuicBandwidth::FromBitsPerSecond(8000000);
  s.connection_creation_time = At(1000);
  s.handshake_completion_time = At(31000);
  // Needed before the record is filled: the value lists at its end come from the queues, not from
  // the stats passed along with it.
  nqe.UpdateNetworkQualityData(s);
  nqe.AddObservation(kNqePacketSpacing, NqeGroup::kReported, 250);
  nqe.AddObservation(kNqePacketSpacing, NqeGroup::kReported, 300);

  OmnivexSessionStats out;
  nqe.FillSessionStats(s, &out);
  const int64_t* w = out.words;
  EXPECT_EQ(w[OmnivexSessionStats::kBytesSent], 120000);
  EXPECT_EQ(w[OmnivexSessionStats::kPacketsSent], 100);
  EXPECT_EQ(w[OmnivexSessionStats::kPacketsLost], 7);
  EXPECT_EQ(w[OmnivexSessionStats::kPacketLossPercent], 7);
  EXPECT_EQ(w[OmnivexSessionStats::kPacketsRetransmitted], 9);
  EXPECT_EQ(w[OmnivexSessionStats::kBytesReceived], 50000);
  EXPECT_EQ(w[OmnivexSessionStats::kPacketsReceived], 40);
  EXPECT_EQ(w[OmnivexSessionStats::kMinRttUs], 11000);
  EXPECT_EQ(w[OmnivexSessionStats::kSmoothedRttUs], 15000);
  EXPECT_EQ(w[OmnivexSessionStats::kEstimatedBandwidth], 8000000);
  // Handshake completion minus connection creation: 31000 - 1000.
  EXPECT_EQ(w[0], 30000);  // both timestamps present
  EXPECT_EQ(w[8], -1);     // no application send yet
  EXPECT_EQ(w[9], -1);
  EXPECT_EQ(w[48], 30000);  // confirmation missing: completion stands in
  EXPECT_EQ(w[54], -1);
  // 120000 bytes over 100 packets.
  EXPECT_EQ(w[7], 1200);    // bytes per packet sent
  EXPECT_EQ(w[43], 0);      // no application send: no division
  EXPECT_EQ(w[55], 9);

  // Five (values, count) pairs in queue order; the values are the queues'.
  const int64_t counts[] = {2, 1, 1, 1, 1};
  const int64_t firsts[] = {250, 100, 7, 8000000, 15000};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Word 56 + 2i holds an address stored as an integer and the word after it the count, so i = 3
    // reads words 62 and 63. The values are read before ClearReported below empties those queues.
    const auto* values = reinterpret_cast<const int64_t*>(static_cast<intptr_t>(w[56 + 2 * i]));
    ASSERT_EQ(w[57 + 2 * i], counts[i]);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values[0], firsts[i]);
  }

  // Nothing sent: the loss rate is 0, not a division by zero.
  quic::QuicConnectionStats empty;
  OmnivexSessionStats none;
  // Without this the lists would still show the samples of the first record, and word 57 would not
  // be 0.
  nqe.ClearReported();
  nqe.FillSessionStats(empty, &none);
  EXPECT_EQ(none.words[OmnivexSessionStats::kPacketLossPercent], 0);
  EXPECT_EQ(none.words[0], -1);
  EXPECT_EQ(none.words[57], 0);
}

const quic::SimCertificate& Cert() {
  // Created at the first call and then shared; callers check ok before they use its paths.
  static quic::SimCertificate c;
  return c;
}

linksim::DirectionParams Path() {
  linksim::DirectionParams d;
  // Applied in both directions, so a round trip takes at least 10 ms.
  d.delay_us = 5000;
  d.rate_bps = 20000000;
  d.queue_limit_bytes = 100000;
  return d;
}

TEST(NetworkQualityEstimator, StreamStatsOfRealStreams) {
  ASSERT_TRUE(Cert().ok);
  quic::QuicLinkSimPair sim(Path(), Path(), 3, Cert().cert.string(), Cert().key.string());
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  quic::QuicPeerSession* session = sim.flow(0).client->session();
  // Sent without a FIN, so the stream stays open and can still be looked up by id while the echo
  // comes back.
  const quic::QuicStreamId echoed = session->OpenStream(std::string(3000, 'e'), false);
  ASSERT_TRUE(sim.RunUntil([&] { return session->GetActiveStream(echoed)->stream_bytes_read() == 3000; },
                           quic::QuicTime::Delta::FromSeconds(5)));
  // No simulated time runs after this, so nothing can be received or acknowledged on this stream
  // before its record is taken.
  const quic::QuicStreamId finished = session->OpenStream(std::string(500, 'f'), true);

  TransConfig config;
  NetworkQualityEstimator nqe(config);
  std::vector<OmnivexStreamStats> out;
  nqe.CollectStreamStats(session->GetDynamicStreams(), &out);
  ASSERT_EQ(out.size(), 2u);
  // Dereferences the search result unchecked, so the id must be in the list. Returns a copy.
  auto by_id = [&](quic::QuicStreamId id) {
    return *std::find_if(out.begin(), out.end(), [&](const OmnivexStreamStats& s) { return s.stream_id == id; });
  };
  const OmnivexStreamStats a = by_id(echoed);
  EXPECT_EQ(a.bytes_written, 3000);
  EXPECT_EQ(a.bytes_read, 3000);
  EXPECT_GE(a.frames_received, 1);
  EXPECT_FALSE(a.is_static || a.fin_sent || a.fin_received || a.rst_sent || a.rst_received);
  const OmnivexStreamStats b = by_id(finished);
  // How much leaves at once is up to the connection, so only the sum of written and buffered bytes
  // is fixed.
  EXPECT_EQ(b.bytes_written + b.bytes_buffered, 500);
  EXPECT_EQ(b.bytes_read, 0);
  EXPECT_EQ(b.frames_received, 0);
  // The FIN goes out with the last byte: it is sent exactly when all 500 bytes are written, and
  // stays outstanding because no acknowledgement can have arrived yet.
  EXPECT_EQ(b.fin_sent, b.bytes_written == 500);
  EXPECT_EQ(b.fin_outstanding, b.fin_sent);
}

}  // namespace nqe_test
}  // namespace bexil
