/*
 * Collects a session's quality samples in two groups of queues and flattens them, with the
 * connection counters, into a report of 64-bit words. UpdateNetworkQualityData feeds the queues
 * from cumulative connection statistics; FillSessionStats later writes the counters and exposes
 * the reported queues by pointer. The baseline group is held apart so that ClearReported can empty
 * the reported samples while the round-trip history goes on growing. A reader of the report must
 * finish with the sample pointers before the reported queues are cleared or the report is filled
 * again.
 */
#include "nqe/network_quality_estimator.h"

#include "bexil/trans_config.h"
#include "quic/base/logging.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_stream.h"

namespace bexil {
namespace {

// A missing endpoint gives -1, which keeps "did not happen" distinct from a duration of zero.
int64_t Duration(quic::QuicTime from, quic::QuicTime to) {
  if (!from.IsInitialized() || !to.IsInitialized()) return -1;
  return (to - from).ToMicroseconds();
}

// `to`, or `fallback` when `to` is missing.
int64_t DurationOr(quic::QuicTime from, quic::QuicTime to, quic::QuicTime fallback) {
  if (!from.IsInitialized()) return -1;
  const quic::QuicTime end = to.IsInitialized() ? to : fallback;
  if (!end.IsInitialized()) return -1;
  return (end - from).ToMicroseconds();
}

// Both helpers round down and answer 0 for a zero divisor: 5 lost of 200 sent is 500 / 200,
// reported as 2 percent.
int64_t Average(uint64_t total, uint64_t count) { return count ? static_cast<int64_t>(total / count) : 0; }
int64_t Percent(uint64_t part, uint64_t whole) { return whole ? static_cast<int64_t>(part * 100 / whole) : 0; }
int64_t W(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

NetworkQualityEstimator::NetworkQualityEstimator(const TransConfig& config, const base::TickClock* clock)
    : tick_clock_(clock),
      baseline_{NetworkQualityDataQueue(clock), NetworkQualityDataQueue(clock), NetworkQualityDataQueue(clock)},
      reported_{NetworkQualityDataQueue(clock), NetworkQualityDataQueue(clock), NetworkQualityDataQueue(clock),
                NetworkQualityDataQueue(clock), NetworkQualityDataQueue(clock)} {
  // The queues start with their built-in limits and take the configured ones here, before any
  // sample can arrive. Both groups share one size and one decay multiplier.
  const int size = config.GetNqeMaxDataQueueSize();
  const double multiplier = config.GetNqeWeightMultiplierPerSecond();
  for (auto& q : baseline_) q.Configure(size, multiplier);
  for (auto& q : reported_) q.Configure(size, multiplier);
}

// Without a clock every stamp is 0; percentiles are unavailable in that case anyway, since the
// queues were given the same null clock.
int64_t NetworkQualityEstimator::Now() const { return tick_clock_ ? tick_clock_->NowTicks().ToInternalValue() : 0; }

// The single bounds check for both groups. Null stands for an unknown group or index, and the
// callers turn it into a no-op or a 0.
NetworkQualityDataQueue* NetworkQualityEstimator::queue(int index, NqeGroup group) {
  if (index < 0) return nullptr;
  if (group == NqeGroup::kBaseline) return index < kBaselineQueues ? &baseline_[index] : nullptr;
  if (group == NqeGroup::kReported) return index < kReportedQueues ? &reported_[index] : nullptr;
  return nullptr;
}

const NetworkQualityDataQueue* NetworkQualityEstimator::queue(int index, NqeGroup group) const {
  // Const is shed only to reuse the checks above; that overload selects an address and modifies
  // nothing.
  return const_cast<NetworkQualityEstimator*>(this)->queue(index, group);
}

// Packet counts in the statistics are cumulative, so the queues store the growth since the
// previous call: totals of 100 and then 130 add a sample of 30. The first call measures from zero.
// Bandwidth and round-trip time are stored as they stand.
void NetworkQualityEstimator::UpdateNetworkQualityData(const quic::QuicConnectionStats& s) {
  const int64_t now = Now();
  reported_[kNqePacketsSent].AddData(W(s.packets_sent - previous_packets_sent_), now);
  reported_[kNqePacketsLost].AddData(W(s.packets_lost - previous_packets_lost_), now);
  reported_[kNqeEstimatedBandwidth].AddData(s.estimated_bandwidth.ToBitsPerSecond(), now);
  reported_[kNqeSmoothedRtt].AddData(s.srtt_us, now);
  // The same round-trip value goes into both groups because they are cleared separately.
  baseline_[kNqeRttBaseline].AddData(s.srtt_us, now);
  // Updated only after the differences above are taken; done earlier, both samples would be 0.
  previous_packets_sent_ = s.packets_sent;
  previous_packets_lost_ = s.packets_lost;
}

void NetworkQualityEstimator::AddObservation(int index, NqeGroup group, int64_t value) {
  if (NetworkQualityDataQueue* q = queue(index, group)) q->AddData(value, Now());
}

int64_t NetworkQualityEstimator::GetRttPercentile(int index, NqeGroup group, double percentile) const {
  const NetworkQualityDataQueue* q = queue(index, group);
  // A begin stamp of 0 puts no practical age limit on the samples, leaving old ones to fade by
  // weight. An unknown queue answers 0, whereas a known queue without samples answers -1.
  return q ? q->GetPercentile(0, percentile) : 0;
}

// The caller's current_rtt goes only into the log line; comparing it with the returned baseline is
// left to the caller. The eleventh sample is the first that allows an answer.
int64_t NetworkQualityEstimator::RttBaseline(double percentile, int64_t current_rtt) const {
  // A baseline from a handful of samples would trigger migrations on noise.
  if (baseline_[kNqeRttBaseline].Size() <= 10) return -1;
  const int64_t baseline = baseline_[kNqeRttBaseline].GetPercentile(0, percentile);
  VLOG(3) << "There are enough data for RTT baseline, current_rtt: " << current_rtt << ", rtt_baseline: " << baseline;
  return baseline;
}

size_t NetworkQualityEstimator::QueueSize(int index, NqeGroup group) const {
  const NetworkQualityDataQueue* q = queue(index, group);
  return q ? q->Size() : 0;
}

void NetworkQualityEstimator::ClearQueue(int index, NqeGroup group) {
  if (NetworkQualityDataQueue* q = queue(index, group)) q->Clear();
}

// The previous packet totals are kept, so the next sample still covers one interval and not the
// whole connection.
void NetworkQualityEstimator::ClearAll() {
  VLOG(2) << "Clear all network quality data";
  for (auto& q : baseline_) q.Clear();
  for (auto& q : reported_) q.Clear();
}

void NetworkQualityEstimator::ClearReported() {
  VLOG(3) << "Clear reported network quality data";
  for (auto& q : reported_) q.Clear();
}

// The position of each word is its only label, so inserting or reordering entries changes what a
// reader of the report sees. Durations are in microseconds, with -1 for a missing endpoint, and
// flags are written as 0 or 1.
void NetworkQualityEstimator::FillSessionStats(const quic::QuicConnectionStats& s, OmnivexSessionStats* out) {
  int64_t* w = out->words;
  w[0] = Duration(s.connection_creation_time, s.handshake_completion_time);
  w[1] = W(s.bytes_sent);
  w[2] = W(s.bytes_retransmitted);
  w[3] = W(s.bytes_lost);
  w[4] = W(s.bytes_spuriously_retransmitted);
  w[5] = W(s.max_packet_size);
  w[6] = W(s.application_bytes_sent);
  w[7] = Average(s.bytes_sent, s.packets_sent);
  w[8] = Duration(s.connection_creation_time, s.first_application_send_time);
  w[9] = Duration(s.drain_start_time, s.drain_end_time);
  w[10] = W(s.packets_sent);
  w[11] = W(s.coalesced_packets_sent);
  w[12] = W(s.packets_lost);
  // Percentages use whole-connection totals here, unlike the per-interval differences held in the
  // sample queues.
  w[13] = Percent(s.packets_lost, s.packets_sent);
  w[14] = W(s.packets_retransmitted);
  w[15] = W(s.original_packets_lost);
  w[16] = W(s.packets_spuriously_retransmitted);
  w[17] = W(s.mtu_probes_sent);
  w[18] = W(s.mtu_probes_lost);
  w[19] = W(s.tlp_count);
  w[20] = W(s.rto_count);
  w[21] = W(s.pto_count);
  w[22] = W(s.persistent_congestion_count);
  w[23] = W(s.crypto_retransmit_count);
  w[24] = W(s.ping_frames_sent);
  w[25] = W(s.key_update_count);
  w[26] = W(s.bytes_received);
  w[27] = W(s.coalesced_packets_received);
  w[28] = W(s.packets_received);
  w[29] = W(s.packets_processed);
  w[30] = W(s.packets_dropped);
  w[31] = W(s.packets_reordered);
  w[32] = W(s.undecryptable_packets_received);
  w[33] = W(s.path_challenges_answered);
  w[34] = s.retry_packet_processed ? 1 : 0;
  w[35] = W(s.slowstart_num_rtts);
  w[36] = W(s.slowstart_packets_sent);
  w[37] = s.congestion_control_type;
  w[38] = s.min_rtt_us;
  w[39] = s.latest_rtt_us;
  w[40] = s.srtt_us;
  w[41] = s.sending_rate.ToBitsPerSecond();
  w[42] = W(s.application_sends);
  w[43] = Average(s.application_bytes_sent, s.application_sends);
  w[44] = s.estimated_bandwidth.ToBitsPerSecond();
  w[45] = W(s.fec_bytes_sent);
  w[46] = W(s.fec_packets_send);
  w[47] = W(s.fec_packet_lost);
  // Confirmation comes after completion; until then completion stands in.
  w[48] = DurationOr(s.connection_creation_time, s.handshake_confirmed_time, s.handshake_completion_time);
  w[49] = W(s.fec_protected_packets_sent);
  w[50] = W(s.fec_protected_packets_restored);
  w[51] = Average(s.fec_bytes_sent, s.fec_packets_send);
  w[52] = W(s.fec_frames_received);
  w[53] = Average(s.bytes_received, s.packets_received);
  // Slow start ends where the drain begins when its own end was not marked.
  w[54] = DurationOr(s.slowstart_start_time, s.slowstart_end_time, s.drain_start_time);
  w[55] = Percent(s.packets_retransmitted, s.packets_sent);
  // Each queue takes two words, the address of its values and then their count: queue 0 fills
  // words 56 and 57, queue 4 fills 64 and 65.
  for (int i = 0; i < kReportedQueues; ++i) {
    // Every queue owns its own value buffer, so the five addresses stay valid side by side. The
    // next call on the same queue rebuilds its buffer and may move it. The count must be checked
    // before the address is used, since an empty queue has nothing to read.
    const std::vector<int64_t>& values = reported_[i].GetAllValues();
    w[OmnivexSessionStats::kSampleQueues + 2 * i] = static_cast<int64_t>(reinterpret_cast<intptr_t>(values.data()));
    w[OmnivexSessionStats::kSampleQueues + 2 * i + 1] = static_cast<int64_t>(values.size());
  }
}

void NetworkQualityEstimator::CollectStreamStats(const std::vector<quic::QuicStream*>& streams,
                                                 std::vector<OmnivexStreamStats>* out) const {
  // Earlier contents are discarded, so the result describes only the streams passed in. Null
  // entries are skipped, which means positions in the output need not match positions in the
  // input; match records by stream_id instead.
  out->clear();
  out->reserve(streams.size());
  for (quic::QuicStream* stream : streams) {
    if (!stream) continue;
    OmnivexStreamStats st;
    // The id is narrowed to 32 bits for the record.
    st.stream_id = static_cast<uint32_t>(stream->id());
    st.bytes_written = W(stream->stream_bytes_written());
    st.bytes_buffered = W(stream->BufferedDataBytes());
    st.bytes_read = W(stream->stream_bytes_read());
    st.frames_received = W(stream->sequencer()->num_frames_received());
    st.duplicate_frames_received = W(stream->sequencer()->num_duplicate_frames_received());
    st.is_static = stream->is_static();
    st.fin_sent = stream->fin_sent();
    st.fin_outstanding = stream->fin_outstanding();
    st.fin_lost = stream->fin_lost();
    st.fin_received = stream->fin_received();
    st.rst_sent = stream->rst_sent();
    st.rst_received = stream->rst_received();
    out->push_back(st);
  }
}

}  // namespace bexil
