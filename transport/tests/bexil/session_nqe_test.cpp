// The client session's network-quality reports against our peer program:
// what each report carries, when reports come (real time, lower bounds
// only), the last one at close, and the packet-spacing samples.
#include <algorithm>
#include <numeric>
#include <utility>

#include "log_capture.h"
#include "session_fixture.h"

namespace bexil::test {
namespace session_nqe_test {

class SessionNqeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartEngine(); }
  void TearDown() override { StopEngine(); }
};

// What one report held, copied inside the handler (the pointers are only
// good there).
struct Report {
  int64_t at_us = 0;
  bool connected = true;
  int closes_before = 0;
  int64_t words[OmnivexSessionStats::kWords] = {};
  std::vector<int64_t> samples[NetworkQualityEstimator::kReportedQueues];
  std::vector<OmnivexStreamStats> streams;
};

int64_t NowUs() { return OmnivexClock::Get()->NowUs(); }

TEST_F(SessionNqeTest, ReportsCarryTheSamplesAndTheStreamsAndALastOneAtClose) {
  constexpr int kUpdateMs = 20, kReportMs = 100;
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  LogCapture log(-3);
  SessionHarness h;
  h.trans.SetNqeEnabled(true);
  h.trans.SetUpdateNetworkQualityDataPeriod(kUpdateMs);
  h.trans.SetReportNetworkQualityDataPeriod(kReportMs);
  h.trans.SetMigrateOnNetworkDegradationEnabled(true);
  std::vector<Report> reports;
  h.visitor.on_report = [&](const OmnivexSessionStats* stats, const OmnivexStreamStats* streams, size_t count) {
    Report r;
    r.at_us = NowUs();
    r.connected = h.session->IsConnected();
    r.closes_before = h.visitor.closed;
    std::copy(stats->words, stats->words + OmnivexSessionStats::kWords, r.words);
    for (int q = 0; q < NetworkQualityEstimator::kReportedQueues; ++q) {
      const auto* values = reinterpret_cast<const int64_t*>(
          static_cast<intptr_t>(stats->words[OmnivexSessionStats::kSampleQueues + 2 * q]));
      const int64_t n = stats->words[OmnivexSessionStats::kSampleQueues + 2 * q + 1];
      if (n > 0) r.samples[q].assign(values, values + n);
    }
    if (count) r.streams.assign(streams, streams + count);
    reports.push_back(std::move(r));
  };
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  const int64_t start_us = NowUs();
  ASSERT_TRUE(h.InstallAndInit());
  EXPECT_TRUE(OnLoop([&] { return h.session->nqe_alarms_set(); }));
  ASSERT_TRUE(h.WaitReadyOrClosed());
  // A stream left open, so that it shows in the reports.
  const std::string data(64 * 1024, 'q');
  std::shared_ptr<Collected> echo = OnLoop([&] { return OpenCollectStream(h.session.get(), data, false); });
  ASSERT_NE(echo, nullptr);
  ASSERT_TRUE(WaitOnLoop([&] { return reports.size() >= 3 && echo->received.size() == data.size(); }));
  OnLoop([&] { h.session->CloseConnectionWithDetails(quic::QUIC_PEER_GOING_AWAY, "done"); });

  const std::vector<Report> seen = OnLoop([&] { return reports; });
  ASSERT_GE(seen.size(), 4u);
  const Report& last = seen.back();
  // The last report comes from the close, before the visitor hears of it;
  // the others from the alarm, no earlier than its period allows.
  EXPECT_FALSE(last.connected);
  EXPECT_EQ(last.closes_before, 0);
  EXPECT_EQ(h.visitor.closed, 1);
  EXPECT_FALSE(OnLoop([&] { return h.session->nqe_alarms_set(); }));
  int64_t sent_sum = 0;
  bool spacing_seen = false, stream_seen = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const Report& r = seen[i];
    if (i + 1 < seen.size()) {
      EXPECT_TRUE(r.connected);
      EXPECT_GE(r.at_us - start_us, static_cast<int64_t>(i + 1) * kReportMs * 1000);
    }
    // Each report samples once itself, so the four sampled queues are never empty.
    for (int q : {kNqePacketsSent, kNqePacketsLost, kNqeEstimatedBandwidth, kNqeSmoothedRtt})
      EXPECT_GE(r.samples[q].size(), 1u) << q;
    for (int64_t spacing : r.samples[kNqePacketSpacing]) EXPECT_GE(spacing, 0);
    spacing_seen |= !r.samples[kNqePacketSpacing].empty();
    sent_sum += std::accumulate(r.samples[kNqePacketsSent].begin(), r.samples[kNqePacketsSent].end(), int64_t{0});
    for (const OmnivexStreamStats& s : r.streams)
      if (s.stream_id == 0 && s.bytes_written > 0 && !s.is_static) stream_seen = true;
  }
  EXPECT_TRUE(spacing_seen);
  EXPECT_TRUE(stream_seen);
  // Every packet sent shows once in the samples: each report carries what
  // came since the one before, the last one up to the close.
  using W = OmnivexSessionStats;
  EXPECT_GT(last.words[W::kPacketsSent], 0);
  EXPECT_EQ(sent_sum, last.words[W::kPacketsSent]);
  EXPECT_GT(last.words[W::kSmoothedRttUs], 0);
  EXPECT_GE(last.words[W::kBytesReceived], static_cast<int64_t>(data.size()));
  // More than ten updates before the close: the baseline was taken.
  EXPECT_TRUE(log.Has("There are enough data for RTT baseline, current_rtt: "));
}

// A handler that closes the connection ends the reports there: no second
// report nested in the first, no alarm left set.
TEST_F(SessionNqeTest, AHandlerThatClosesGetsNoNestedReport) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  SessionHarness h;
  h.trans.SetNqeEnabled(true);
  h.trans.SetReportNetworkQualityDataPeriod(50);
  int64_t sent_samples = -1;
  h.visitor.on_report = [&](const OmnivexSessionStats* stats, const OmnivexStreamStats*, size_t) {
    h.session->CloseConnectionWithDetails(quic::QUIC_PEER_GOING_AWAY, "enough");
    // Still readable after the close inside the handler.
    sent_samples = stats->words[OmnivexSessionStats::kSampleQueues + 2 * kNqePacketsSent + 1];
  };
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  ASSERT_TRUE(h.InstallAndInit());
  ASSERT_TRUE(WaitOnLoop([&] { return h.visitor.closed > 0; }));
  OnLoop([&] {
    EXPECT_EQ(h.visitor.reports, 1);
    EXPECT_GE(sent_samples, 1);
    EXPECT_EQ(h.visitor.details, "enough");
    EXPECT_FALSE(h.session->nqe_alarms_set());
  });
}

// Without reports the spacing samples still come, one per datagram after
// the first, and the queue keeps to its bound.
TEST_F(SessionNqeTest, PacketSpacingWithoutReportsStaysBounded) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  SessionHarness h;
  h.trans.SetNqeMaxDataQueueSize(100);
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  ASSERT_TRUE(h.InstallAndInit());
  ASSERT_TRUE(h.WaitReadyOrClosed());
  EXPECT_FALSE(OnLoop([&] { return h.session->nqe_alarms_set(); }));
  // Both in one loop task: the peer's last handshake datagrams may still be
  // coming, and one read between two tasks would count in one and not the other.
  const auto [early, early_received] = OnLoop([&] {
    return std::make_pair(h.session->nqe()->QueueSize(kNqePacketSpacing, NqeGroup::kReported),
                          h.session->GetConnectionStats().packets_received);
  });
  ASSERT_GE(early_received, 1u);
  EXPECT_EQ(early, early_received - 1);
  const std::string data(400 * 1024, 's');
  std::shared_ptr<Collected> echo = OnLoop([&] { return OpenCollectStream(h.session.get(), data); });
  ASSERT_NE(echo, nullptr);
  ASSERT_TRUE(WaitOnLoop([&] { return echo->fin || !h.session->IsConnected(); }));
  OnLoop([&] {
    EXPECT_EQ(echo->received.size(), data.size());
    EXPECT_GT(h.session->GetConnectionStats().packets_received, 101u);
    EXPECT_EQ(h.session->nqe()->QueueSize(kNqePacketSpacing, NqeGroup::kReported), 100u);
    EXPECT_EQ(h.visitor.reports, 0);
  });
}

}  // namespace session_nqe_test
}  // namespace bexil::test
