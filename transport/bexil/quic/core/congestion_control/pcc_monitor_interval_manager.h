// Monitor intervals of the probing controller: every sent, acknowledged and
// lost packet is attributed to the interval (and sub-interval) it was sent
// in, and the controller hears when an interval's results are complete.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {

struct PccRttSample {
  uint64_t packet_number;
  int64_t rtt_us;
  int64_t at_us = 0;  // when it was taken
};

// One interval, or one sub-interval (id 0, duration 0, a packet limit).
struct PccMonitorInterval {
  uint64_t id = 0;
  int64_t rate = 0;  // bit/s
  int64_t duration = 0;
  uint64_t packet_limit = 0;
  int64_t wait = 0;
  int64_t first_send_time = 0;
  int64_t last_send_time = 0;
  QuicPacketNumber first_packet;
  QuicPacketNumber last_packet;
  int64_t min_rtt = 0;  // 0: no sample yet
  int64_t max_rtt = 0;
  std::vector<PccRttSample> samples;
  std::set<uint64_t> lost_set;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_acked = 0;
  uint64_t bytes_lost = 0;
  double send_ratio = 0;
  bool sent = false;
  bool finished = false;
  bool ignored = false;
};

class PccMonitorIntervalDelegate {
 public:
  virtual ~PccMonitorIntervalDelegate() = default;
  // The interval's duration ran out; the delegate marks it sent or ignored.
  virtual void OnIntervalSent(PccMonitorInterval& interval) = 0;
  virtual void OnIntervalUtilityReady(const PccMonitorInterval& interval) = 0;
  virtual void OnSubIntervalReady(const PccMonitorInterval& sub_interval) = 0;
};

class PccMonitorIntervalManager {
 public:
  static constexpr uint64_t kMinSubIntervalPackets = 50;

  explicit PccMonitorIntervalManager(PccMonitorIntervalDelegate* delegate = nullptr) : delegate_(delegate) {}
  void set_delegate(PccMonitorIntervalDelegate* delegate) { delegate_ = delegate; }

  uint64_t CreateInterval(int64_t rate, int64_t duration, int64_t wait);
  void Reset();
  void OnPacketSent(int64_t send_time, QuicPacketNumber packet_number, uint64_t bytes);
  // `rtt_sample`: null when the event brought no sample.
  void OnCongestionEvent(const AckedPacketVector& acked, const LostPacketVector& lost,
                         const PccRttSample* rtt_sample, int64_t event_time);

  const std::deque<PccMonitorInterval>& intervals() const { return intervals_; }
  const std::deque<PccMonitorInterval>& sub_intervals() const { return sub_intervals_; }
  uint64_t sub_interval_packet_limit() const { return sub_packet_limit_; }
  size_t sample_reservation() const { return sample_reservation_; }

 private:
  void AppendSubInterval();
  static void AddPacket(PccMonitorInterval& mi, int64_t send_time, QuicPacketNumber pn, uint64_t bytes);
  static void Account(PccMonitorInterval& mi, const AckedPacketVector& acked, const LostPacketVector& lost,
                      const PccRttSample* sample, uint64_t largest, int64_t event_time);

  PccMonitorIntervalDelegate* delegate_;
  std::deque<PccMonitorInterval> intervals_;
  std::deque<PccMonitorInterval> sub_intervals_;
  uint64_t next_id_ = 0;
  bool reset_ = false;
  int64_t current_rate_ = 0;
  int64_t current_wait_ = 0;
  uint64_t sub_packet_limit_ = kMinSubIntervalPackets;
  size_t sample_reservation_ = 500;
};

// Short windows of per-interval RTT figures: the RTT baseline the utility
// measures excess against, and the recent minimum sub-interval RTT that
// sizes intervals.
class PccRttTracker {
 public:
  static constexpr int64_t kMinBaselineUs = 20000;

  void AddInterval(const std::vector<PccRttSample>& samples, double excess);
  void AddSubIntervalMinRtt(int64_t rtt_us);
  int64_t MinSubIntervalRtt() const;
  int64_t Baseline() const { return baseline_; }
  void Reset();

  // Mean excess of the samples' RTTs over the baseline, in sliding windows
  // of about ten packets; 0 for fewer than ten samples or no baseline.
  static double RttExcess(std::vector<PccRttSample> samples, int64_t baseline_us);

 private:
  void RecomputeBaseline();

  std::deque<int64_t> percentile_rtts_;
  std::deque<double> excesses_;
  int64_t baseline_ = 0;
  int countdown_ = 0;
  std::deque<int64_t> subinterval_min_rtts_;
};

}  // namespace quic
