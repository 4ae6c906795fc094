/*
 * Tracks sent packets in each number space and feeds their fate to the RTT statistics, the
 * congestion controller and the pacer. OnPacketSent records a packet; OnAckFrame marks the
 * acknowledged ones, takes an RTT sample, looks for losses and reports both in one congestion
 * event. GetRetransmissionTime gives the time for the alarm, and OnRetransmissionTimeout then
 * either declares losses or asks for probes. Both paths share loss_time_, pto_count_ and
 * last_timer_update_, and both read the bytes in flight before they change packet states, because
 * the controller is given the earlier count.
 */
#include "quic/core/quic_sent_packet_manager.h"

#include <algorithm>
#include <sstream>

#include "quic/base/logging.h"
#include "quic/core/congestion_control/controller_phase_times.h"
#include "quic/core/quic_config.h"

namespace quic {
namespace {

// Upper limit for the adaptive threshold in OnSpuriousLoss. Without it, one very late packet could
// all but switch off loss detection by packet count.
constexpr uint64_t kMaxPacketReorderingThreshold = 100;

std::string SpaceName(PacketNumberSpace s) {
  switch (s) {
    case INITIAL_DATA: return "Initial";
    case HANDSHAKE_DATA: return "Handshake";
    default: return "application";
  }
}

}  // namespace

QuicSentPacketManager::QuicSentPacketManager(Perspective perspective, const QuicClock* clock, QuicRandom* random,
                                             QuicConnectionStats* stats, CongestionControlType type)
    : perspective_(perspective), clock_(clock), random_(random), stats_(stats ? stats : &own_stats_) {
  SetSendAlgorithm(type);
  // A type that cannot be created leaves no controller, so Cubic steps in; the other methods use
  // send_algorithm_ without a null check.
  if (!send_algorithm_) SetSendAlgorithm(kCubicBytes);
}

QuicSentPacketManager::~QuicSentPacketManager() = default;

void QuicSentPacketManager::SetFromConfig(const QuicConfig& config) {
  auto has = [&](char a, char b, char c, char d) {
    return config.HasClientSentConnectionOption(MakeQuicTag(a, b, c, d), perspective_);
  };
  // The options are applied in order, so when several name a controller the last one here wins:
  // TBBR together with QBIC ends with Cubic. The window options come after them and so act on the
  // controller that stays.
  if (has('T', 'B', 'B', 'R')) SetSendAlgorithm(kBBR);
  if (has('B', '2', 'O', 'N')) SetSendAlgorithm(kBBRv2);
  if (has('R', 'E', 'N', 'O')) SetSendAlgorithm(kRenoBytes);
  if (has('Q', 'B', 'I', 'C')) SetSendAlgorithm(kCubicBytes);
  if (has('I', 'W', '0', '3')) SetInitialCongestionWindowInPackets(3);
  if (has('I', 'W', '1', '0')) SetInitialCongestionWindowInPackets(10);
  if (has('I', 'W', '2', '0')) SetInitialCongestionWindowInPackets(20);
  if (has('I', 'W', '5', '0')) SetInitialCongestionWindowInPackets(50);
  if (has('N', 'T', 'L', 'P')) max_tail_loss_probes_ = 0;
  if (has('1', 'T', 'L', 'P')) max_tail_loss_probes_ = 1;
  send_algorithm_->SetFromConfig(config, perspective_);
  ApplyPcchOption(config);
  ApplyAlgorithmConfig(config);
}

void QuicSentPacketManager::SetHandshakeConfirmed() {
  handshake_confirmed_ = true;
  rtt_stats_.set_handshake_confirmed(true);
}

void QuicSentPacketManager::SetSendAlgorithm(CongestionControlType type) {
  if (send_algorithm_fixed_) return;
  if (send_algorithm_ && send_algorithm_->GetCongestionControlType() == type) return;
  // The current controller is passed in and must still be alive here; it is replaced only once the
  // new one exists.
  SendAlgorithmInterface* s = SendAlgorithmInterface::Create(clock_, &rtt_stats_, &unacked_packets_, type, random_,
                                                             stats_, initial_congestion_window_, send_algorithm_.get());
  if (!s) return;  // unknown type: the current controller stays
  InstallSendAlgorithm(s);
}

void QuicSentPacketManager::SetSendAlgorithm(SendAlgorithmInterface* send_algorithm) {
  if (!send_algorithm) return;
  InstallSendAlgorithm(send_algorithm);
}

void QuicSentPacketManager::InstallSendAlgorithm(SendAlgorithmInterface* s) {
  // The manager owns the controller and the reset destroys the previous one, so the pacer must be
  // pointed at the new one straight away.
  send_algorithm_.reset(s);
  pacing_sender_.set_sender(s);
  stats_->congestion_control_type = s->GetCongestionControlType();
  // Once on, the burst check stays for the connection's life.
  if (s->GetCongestionControlType() == kPCC) pacing_sender_.EnablePccBurstCheck();
  // The perception-based controller reads queueing from how arrivals spread
  // against send times: two datagrams sent at one instant, as lumpy pacing
  // sends them, hide a growing queue from it until the buffer overflows.
  pacing_sender_.set_lumpy_pacing(s->GetCongestionControlType() != kCCPercept);
}

void QuicSentPacketManager::SetInitialCongestionWindowInPackets(QuicPacketCount packets) {
  if (packets == 0) return;
  // The capped value is also remembered, so that a controller created later starts from the same
  // window.
  initial_congestion_window_ = std::min(packets, kDefaultMaxCongestionWindowPackets);
  send_algorithm_->SetInitialCongestionWindowInPackets(initial_congestion_window_);
}

void QuicSentPacketManager::OnPacketSent(QuicPacketNumber pn, EncryptionLevel level, QuicPacketLength bytes,
                                         QuicTime sent_time, TransmissionType transmission_type,
                                         HasRetransmittableData has_retransmittable_data, bool has_crypto_handshake,
                                         bool is_mtu_probe) {
  const PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
  if (space == HANDSHAKE_DATA) handshake_keys_used_ = true;
  QuicTransmissionInfo info;
  info.sent_time = sent_time;
  info.bytes_sent = bytes;
  info.encryption_level = level;
  info.transmission_type = transmission_type;
  // Only packets with retransmittable data count as in flight and ack-eliciting; the rest never
  // take up congestion window.
  info.in_flight = has_retransmittable_data == HAS_RETRANSMITTABLE_DATA;
  info.ack_eliciting = info.in_flight;
  // An ACK-only packet needs no delivery; it is kept only as "sent".
  info.state = info.in_flight ? OUTSTANDING : NEUTERED;
  info.has_crypto_handshake = has_crypto_handshake;
  info.is_mtu_probe = is_mtu_probe;

  // Read before AddSentPacket, so the count given to the controller excludes the packet being
  // sent.
  const QuicByteCount prior_in_flight = unacked_packets_.bytes_in_flight();
  const bool percept = send_algorithm_->GetCongestionControlType() == kCCPercept;
  if (percept && space != APPLICATION_DATA) {
    // The perception-based controller reads one sequence of packet numbers,
    // the one FEEDBACK reports: the handshake's spaces number from 0 again,
    // and their few packets, spaced by round trips, would carry its first
    // probes and make them measure the handshake.  Nor are they paced: the
    // controller has no rate for them, and sets none before it has run.
  } else if (info.in_flight) {
    send_algorithm_->OnPacketSent(sent_time, prior_in_flight, pn, bytes, has_retransmittable_data);
    if (using_pacing_) pacing_sender_.OnPacketSent(sent_time, prior_in_flight, pn, bytes, has_retransmittable_data);
  } else if (percept) {
    // The perception-based controller counts every packet: its probe
    // padding is never in flight and must still fill the probe.
    send_algorithm_->OnPacketSent(sent_time, prior_in_flight, pn, bytes, has_retransmittable_data);
  }
  unacked_packets_.AddSentPacket(space, pn, info);

  if (transmission_type != NOT_RETRANSMISSION) {
    ++stats_->packets_retransmitted;
    stats_->bytes_retransmitted += bytes;
  }
  stats_->max_packet_size = std::max<uint64_t>(stats_->max_packet_size, bytes);
  if (is_mtu_probe) ++stats_->mtu_probes_sent;
  if (send_algorithm_->InSlowStart()) ++stats_->slowstart_packets_sent;
  // Anchors the client's probe timer for the case where nothing ack-eliciting is in flight.
  if (info.in_flight) last_timer_update_ = sent_time;
}

// The larger of the latest and smoothed RTT, plus a fraction set by the shift, and at least
// kGranularity. With an 80 ms RTT and a shift of 3, a packet is given 80 + 10 = 90 ms.
QuicTime::Delta QuicSentPacketManager::LossDelay() const {
  const QuicTime::Delta rtt = std::max(rtt_stats_.latest_rtt(), rtt_stats_.SmoothedOrInitialRtt());
  return std::max(rtt + (rtt >> time_threshold_shift_), kGranularity);
}

void QuicSentPacketManager::DetectLostPackets(PacketNumberSpace space, QuicTime now, LostPacketVector* lost,
                                              QuicByteCount* lost_bytes) {
  // The deadline is rebuilt from scratch on each pass; a leftover one would fire for packets that
  // have since been settled.
  loss_time_[space] = QuicTime::Zero();
  const QuicPacketNumber largest_acked = unacked_packets_.largest_acked(space);
  if (!largest_acked.IsInitialized()) return;
  const QuicTime::Delta loss_delay = LossDelay();
  auto& q = unacked_packets_.mutable_queue(space);
  const QuicPacketNumber first = unacked_packets_.first_in_queue(space);
  for (uint64_t n = unacked_packets_.NextNotAcked(space, first.ToUint64()); n < first.ToUint64() + q.size();
       n = unacked_packets_.NextNotAcked(space, n + 1)) {
    const QuicPacketNumber pn(n);
    // Packets above the largest acknowledged one are not judged: nothing sent after them has
    // arrived yet.
    if (pn > largest_acked) break;
    QuicTransmissionInfo& info = q[n - first.ToUint64()];
    if (info.state != OUTSTANDING || !info.in_flight) continue;
    const bool by_time = info.sent_time + loss_delay <= now;
    // With a threshold of 3 and packet 10 acknowledged, packets up to 7 are lost at once, while 8
    // and 9 must wait for their time limit.
    const bool by_number = largest_acked >= pn + packet_threshold_;
    if (!by_time && !by_number) {
      // Still within both limits: the earliest such expiry becomes the space's loss timer, so the
      // packet is judged again even if no further ACK arrives.
      const QuicTime when = info.sent_time + loss_delay;
      if (!loss_time_[space].IsInitialized() || when < loss_time_[space]) loss_time_[space] = when;
      continue;
    }
    unacked_packets_.RemoveFromInFlight(&info);
    info.state = LOST;
    info.declared_lost = true;
    ++stats_->packets_lost;
    stats_->bytes_lost += info.bytes_sent;
    if (info.transmission_type == NOT_RETRANSMISSION) ++stats_->original_packets_lost;
    *lost_bytes += info.bytes_sent;
    if (info.is_mtu_probe) {
      // A probe larger than the path is expected to vanish: no congestion.
      ++stats_->mtu_probes_lost;
      send_algorithm_->OnPacketNeutered(pn);
      if (visitor_) visitor_->OnMtuProbeLost(info.bytes_sent);
    } else {
      // Only ordinary packets reach the list that drives the congestion event and the persistent
      // congestion check.
      lost->emplace_back(pn, info.bytes_sent);
    }
    for (DebugDelegate* d : debug_delegates_) d->OnPacketLoss(pn, info.encryption_level, info.transmission_type, now);
    if (visitor_) visitor_->OnPacketLost(space, pn, info);
  }
}

// Looks for a stretch of lost ack-eliciting packets, with no acknowledged one between, whose send
// times span more than the limit. With a smoothed RTT of 100 ms, a deviation of 10, a peer delay
// of 25 and a threshold of 3, that limit is (100 + 40 + 25) * 3 = 495 ms. It reads the LOST
// states, so DetectLostPackets must run first.
bool QuicSentPacketManager::DetectPersistentCongestion(PacketNumberSpace space, const LostPacketVector& newly_lost) {
  if (!rtt_stats_.has_sample() || newly_lost.empty()) return false;
  const QuicTime::Delta duration =
      (rtt_stats_.smoothed_rtt() + std::max(rtt_stats_.mean_deviation() * 4, kGranularity) +
       rtt_stats_.peer_max_ack_delay()) *
      kPersistentCongestionThreshold;
  // The smallest and largest newly lost numbers bound the range in which a packet counts as new
  // for the run check.
  QuicPacketNumber new_min = newly_lost.front().packet_number, new_max = new_min;
  for (const LostPacket& p : newly_lost) {
    new_min = std::min(new_min, p.packet_number);
    new_max.UpdateMax(p.packet_number);
  }
  const auto& q = unacked_packets_.queue(space);
  const QuicPacketNumber first = unacked_packets_.first_in_queue(space);
  bool in_run = false, run_has_new = false;
  QuicTime run_start = QuicTime::Zero();
  for (size_t i = 0; i < q.size(); ++i) {
    const QuicTransmissionInfo& info = q[i];
    const QuicPacketNumber pn = first + i;
    // An acknowledged packet in between breaks the run.
    if (info.state == ACKED) {
      in_run = false;
      continue;
    }
    // Packets in other states are passed over without ending the run; only an acknowledgement does
    // that.
    if (info.state != LOST || !info.ack_eliciting || info.is_mtu_probe) continue;
    // Packets sent before the first RTT sample do not count.
    if (info.sent_time < rtt_stats_.first_sample_time()) continue;
    const bool is_new = pn >= new_min && pn <= new_max;
    if (!in_run) {
      in_run = true;
      run_has_new = is_new;
      // The run is measured from its first lost packet, so a single loss can never amount to
      // persistent congestion.
      run_start = info.sent_time;
      continue;
    }
    run_has_new = run_has_new || is_new;
    // Only a run with a newly lost packet: an old run is not declared twice.
    if (run_has_new && info.sent_time - run_start > duration) return true;
  }
  return false;
}

void QuicSentPacketManager::MaybeInvokeCongestionEvent(bool rtt_updated, QuicByteCount prior_in_flight,
                                                       QuicTime event_time, EncryptionLevel level,
                                                       const AckedPacketVector& acked, const LostPacketVector& lost) {
  // An RTT update alone is still reported, with empty lists; only an event that carries nothing is
  // dropped.
  if (acked.empty() && lost.empty() && !rtt_updated) return;
  send_algorithm_->OnCongestionEvent(rtt_updated, prior_in_flight, event_time, acked, lost);
  if (using_pacing_) pacing_sender_.OnCongestionEvent(rtt_updated, prior_in_flight, event_time, acked, lost);
  if (send_algorithm_->GetCongestionWindow() == 0) LOG(ERROR) << "Congestion window must not be zero!";
  for (PacketFateObserver* o : fate_observers_) {
    if (!acked.empty()) o->OnPacketsAcked(level, acked);
    if (!lost.empty()) o->OnPacketsLost(level, lost);
  }
  RecordRoundAndSlowStart(acked);
  if (visitor_) visitor_->OnCongestionChange();
}

// Runs after each congestion event. If the round ends at 20 and packet 21 is acknowledged when 45
// is the largest sent, the round is over and the next one ends once a number above 45 is
// acknowledged.
void QuicSentPacketManager::RecordRoundAndSlowStart(const AckedPacketVector& acked) {
  const bool in = send_algorithm_->InSlowStart();
  RecordControllerPhaseTimes(*send_algorithm_, clock_->ApproximateNow(), stats_);
  // A round ends when a packet sent after the previous round's end is
  // acknowledged (application space only: that is where rounds matter).
  QuicPacketNumber largest;
  for (const AckedPacket& p : acked) largest.UpdateMax(p.packet_number);
  auto& end = round_end_[APPLICATION_DATA];
  if (largest.IsInitialized() && (!end.IsInitialized() || largest > end)) {
    end = unacked_packets_.largest_sent_packet(APPLICATION_DATA);
    if (in) ++stats_->slowstart_num_rtts;
  }
}

// Called when a packet already declared lost is acknowledged after all. The loss is counted as
// spurious, and with adaptive reordering on, both loss limits are loosened so that the same amount
// of reordering would no longer trigger them.
void QuicSentPacketManager::OnSpuriousLoss(PacketNumberSpace space, QuicPacketNumber pn,
                                           const QuicTransmissionInfo& info) {
  ++stats_->packets_spuriously_retransmitted;
  stats_->bytes_spuriously_retransmitted += info.bytes_sent;
  for (DebugDelegate* d : debug_delegates_) d->OnSpuriousPacketRetransmission(info.transmission_type, info.bytes_sent);
  if (!adaptive_reordering_) return;
  // OnAckFrame raises the largest acknowledged number only after its loop, so this is the value
  // from before the current frame.
  const QuicPacketNumber largest = unacked_packets_.largest_acked(space);
  if (largest.IsInitialized() && largest > pn) {
    // With 20 acknowledged and 14 arriving late, the distance is 7. A threshold of 7 would have
    // spared packet 14, as 20 is below 14 + 7.
    const uint64_t distance = largest - pn + 1;
    if (distance > packet_threshold_) packet_threshold_ = std::min(distance, kMaxPacketReorderingThreshold);
  }
  const QuicTime::Delta waited = clock_->ApproximateNow() - info.sent_time;
  // Each step down of the shift doubles the extra time. With an 80 ms RTT, a shift of 3 and a wait
  // of 110 ms, the limit goes from 90 to 100 to 120 ms and stops at a shift of 1. A shift of 0,
  // twice the RTT, is the ceiling.
  const QuicTime::Delta rtt = std::max(rtt_stats_.latest_rtt(), rtt_stats_.SmoothedOrInitialRtt());
  while (time_threshold_shift_ > 0 && rtt + (rtt >> time_threshold_shift_) < waited) --time_threshold_shift_;
}

AckResult QuicSentPacketManager::OnAckFrame(EncryptionLevel level, const QuicAckFrame& frame,
                                            QuicTime ack_receive_time, QuicPacketNumber ack_packet_number) {
  const PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
  ack_error_detail_.clear();
  const QuicPacketNumber largest = frame.largest_acked;
  // A frame without a largest number or without ranges is ignored rather than treated as an error.
  if (!largest.IsInitialized() || frame.packets.Empty()) return NO_PACKETS_NEWLY_ACKED;
  const QuicPacketNumber largest_sent = unacked_packets_.largest_sent_packet(space);
  auto unsent = [&](uint64_t pn) {
    std::ostringstream os;
    os << "Largest acked packet " << largest.ToUint64() << ", acked packet " << pn << " was never sent in the "
       << SpaceName(space) << " space";
    if (largest_sent.IsInitialized()) os << " (largest sent " << largest_sent.ToUint64() << ")";
    ack_error_detail_ = os.str();
    return UNSENT_PACKETS_ACKED;
  };
  if (!largest_sent.IsInitialized() || frame.packets.Max() > largest_sent) return unsent(frame.packets.Max().ToUint64());

  auto& q = unacked_packets_.mutable_queue(space);
  const QuicPacketNumber first = unacked_packets_.first_in_queue(space);
  // Checked before anything changes, so that a refused frame has no effect.
  // Acknowledged runs are jumped over: they were checked when first acked.
  for (const auto& [lo, hi] : frame.packets.intervals()) {
    // The ranges are half-open, hi being one past the last number. They are clamped to the queue
    // because numbers below its first entry are no longer tracked and would index outside it.
    const uint64_t from = std::max(lo, first.ToUint64());
    const uint64_t to = std::min<uint64_t>(hi, first.ToUint64() + q.size());
    for (uint64_t pn = unacked_packets_.NextNotAcked(space, from); pn < to;
         pn = unacked_packets_.NextNotAcked(space, pn + 1))
      if (q[pn - first.ToUint64()].state == NEVER_SENT) return unsent(pn);
  }

  last_timer_update_ = ack_receive_time;
  const QuicByteCount prior_in_flight = unacked_packets_.bytes_in_flight();
  const QuicTransmissionInfo* largest_info = unacked_packets_.GetTransmissionInfo(space, largest);
  // Must be read before the loop below turns the state to ACKED. A largest packet that was
  // acknowledged earlier or declared lost yields no RTT sample.
  const bool largest_newly_acked = largest_info && largest_info->state == OUTSTANDING;
  const QuicTime largest_sent_time = largest_info ? largest_info->sent_time : QuicTime::Zero();
  bool ack_eliciting_newly_acked = false;
  AckedPacketVector acked;
  for (const auto& [lo, hi] : frame.packets.intervals()) {
    const uint64_t from = std::max(lo, first.ToUint64());
    const uint64_t to = std::min<uint64_t>(hi, first.ToUint64() + q.size());
    for (uint64_t n = unacked_packets_.NextNotAcked(space, from); n < to; n = unacked_packets_.NextNotAcked(space, n + 1)) {
      QuicTransmissionInfo& info = q[n - first.ToUint64()];
      const QuicPacketNumber pn(n);
      if (info.state == OUTSTANDING) {
        const bool was_in_flight = info.in_flight;
        unacked_packets_.RemoveFromInFlight(&info);
        info.state = ACKED;
        if (info.ack_eliciting) ack_eliciting_newly_acked = true;
        if (info.is_mtu_probe) {
          send_algorithm_->OnPacketNeutered(pn);
          if (visitor_) visitor_->OnMtuProbeAcked(info.bytes_sent);
        } else {
          acked.emplace_back(pn, was_in_flight ? info.bytes_sent : 0, ack_receive_time);
        }
        if (visitor_) visitor_->OnPacketAcked(space, pn, info);
      } else if (info.state == LOST) {
        // Its bytes left the in-flight count when it was declared lost, so it is not added to the
        // acked list and the controller gets no credit for it.
        info.state = ACKED;
        OnSpuriousLoss(space, pn, info);
        if (visitor_) visitor_->OnPacketAcked(space, pn, info);
      }
    }
  }
  const bool newly_acked = ack_eliciting_newly_acked || !acked.empty();
  bool rtt_updated = false;
  if (largest_newly_acked && ack_eliciting_newly_acked) {
    // The Initial space's ack delay does not count (RFC 9002 section 5.3).
    const QuicTime::Delta delay = space == INITIAL_DATA ? QuicTime::Delta::Zero() : frame.ack_delay_time;
    // The sample has to come before DetectLostPackets, whose time limit is built from the RTT.
    rtt_updated = rtt_stats_.UpdateRtt(ack_receive_time - largest_sent_time, delay, ack_receive_time);
  }
  // Loss detection scans only up to this number, so it too must be current before the call below.
  unacked_packets_.MaybeUpdateLargestAcked(space, largest);
  if (newly_acked && space != INITIAL_DATA) handshake_packet_acked_ = true;

  LostPacketVector lost;
  QuicByteCount lost_bytes = 0;
  DetectLostPackets(space, ack_receive_time, &lost, &lost_bytes);
  // A client whose Initial packets alone have been acknowledged keeps its backoff, since the
  // server may still be limited in what it can send. The handshake mark set just above must
  // already be in place here.
  if (newly_acked && PeerCompletedAddressValidation()) pto_count_ = 0;
  MaybeInvokeCongestionEvent(rtt_updated, prior_in_flight, ack_receive_time, level, acked, lost);
  // Checked after the ordinary congestion event, so the controller handles the individual losses
  // before the stronger signal.
  if (!lost.empty() && DetectPersistentCongestion(space, lost)) {
    ++stats_->persistent_congestion_count;
    send_algorithm_->OnRetransmissionTimeout(true);
  }
  for (DebugDelegate* d : debug_delegates_)
    d->OnIncomingAck(ack_packet_number, level, frame, ack_receive_time, largest, rtt_updated,
                     unacked_packets_.GetLeastUnacked(space));
  unacked_packets_.RemoveObsoletePackets();
  // A frame that only acknowledges packets already declared lost reports nothing newly acked.
  return newly_acked ? PACKETS_NEWLY_ACKED : NO_PACKETS_NEWLY_ACKED;
}

// Only a client has to ask: a server may send no more than a multiple of what it received until
// the client's address is validated, while a client has no such limit.
bool QuicSentPacketManager::PeerCompletedAddressValidation() const {
  if (perspective_ == Perspective::IS_SERVER) return true;
  return handshake_packet_acked_ || handshake_confirmed_;
}

// Returns the earliest loss deadline of the spaces, or Zero when none is set; in that case *space
// is left as the caller initialised it.
QuicTime QuicSentPacketManager::GetLossTimeAndSpace(PacketNumberSpace* space) const {
  QuicTime t = QuicTime::Zero();
  for (int s = 0; s < NUM_PACKET_NUMBER_SPACES; ++s) {
    if (!loss_time_[s].IsInitialized()) continue;
    if (!t.IsInitialized() || loss_time_[s] < t) {
      t = loss_time_[s];
      *space = static_cast<PacketNumberSpace>(s);
    }
  }
  return t;
}

// Before the first sample the variation term is twice the initial RTT, so 100 ms gives 100 + 200 =
// 300 ms. With a smoothed RTT of 100 and a deviation of 10 it is 140 ms. Only application data
// adds the peer's ack delay, as the handshake spaces are acknowledged without one.
QuicTime::Delta QuicSentPacketManager::GetProbeTimeoutDelay(PacketNumberSpace space) const {
  QuicTime::Delta d = rtt_stats_.SmoothedOrInitialRtt() +
                      std::max(rtt_stats_.has_sample() ? rtt_stats_.mean_deviation() * 4
                                                       : rtt_stats_.initial_rtt() * 2,
                               kGranularity);
  if (space == APPLICATION_DATA) d = d + rtt_stats_.peer_max_ack_delay();
  return d;
}

QuicTime QuicSentPacketManager::GetPtoTimeAndSpace(PacketNumberSpace* space) const {
  // Doubles with each timeout in a row: after two, the delay is four times as long. The cap bounds
  // the wait and keeps the shift within an int.
  const int backoff = 1 << std::min(pto_count_, kMaxPtoBackoff);
  bool any = false;
  for (int s = 0; s < NUM_PACKET_NUMBER_SPACES; ++s)
    any = any || unacked_packets_.HasAckElicitingInFlight(static_cast<PacketNumberSpace>(s));
  if (!any) {
    // Zero means that no probe timer is needed.
    if (PeerCompletedAddressValidation()) return QuicTime::Zero();
    // A client must keep the server able to send (anti-deadlock).
    *space = handshake_keys_used_ ? HANDSHAKE_DATA : INITIAL_DATA;
    return last_timer_update_ + GetProbeTimeoutDelay(*space) * backoff;
  }
  QuicTime t = QuicTime::Zero();
  for (int i = 0; i < NUM_PACKET_NUMBER_SPACES; ++i) {
    const auto s = static_cast<PacketNumberSpace>(i);
    if (!unacked_packets_.HasAckElicitingInFlight(s)) continue;
    // No application probes before the handshake is confirmed.
    if (s == APPLICATION_DATA && !handshake_confirmed_ && t.IsInitialized()) break;
    // Each space counts from its own last ack-eliciting packet, so sending more pushes its timeout
    // back; the earliest candidate wins.
    const QuicTime candidate = unacked_packets_.last_ack_eliciting_sent(s) + GetProbeTimeoutDelay(s) * backoff;
    if (!t.IsInitialized() || candidate < t) {
      t = candidate;
      *space = s;
    }
  }
  return t;
}

// A pending loss deadline takes precedence over the probe timeout even when it is later.
// OnRetransmissionTimeout tests in the same order and has to, or the alarm would be handled as the
// wrong kind.
QuicTime QuicSentPacketManager::GetRetransmissionTime() const {
  PacketNumberSpace s = INITIAL_DATA;
  const QuicTime loss = GetLossTimeAndSpace(&s);
  if (loss.IsInitialized()) return loss;
  return GetPtoTimeAndSpace(&s);
}

QuicSentPacketManager::RetransmissionTimeoutMode QuicSentPacketManager::OnRetransmissionTimeout() {
  const QuicTime now = clock_->ApproximateNow();
  PacketNumberSpace space = INITIAL_DATA;
  if (GetLossTimeAndSpace(&space).IsInitialized()) {
    const QuicByteCount prior_in_flight = unacked_packets_.bytes_in_flight();
    LostPacketVector lost;
    QuicByteCount lost_bytes = 0;
    DetectLostPackets(space, now, &lost, &lost_bytes);
    // The event and its observers take a level, so the space is mapped back to one; application
    // data is reported as forward secure.
    const EncryptionLevel level = space == INITIAL_DATA     ? ENCRYPTION_INITIAL
                                  : space == HANDSHAKE_DATA ? ENCRYPTION_HANDSHAKE
                                                            : ENCRYPTION_FORWARD_SECURE;
    MaybeInvokeCongestionEvent(false, prior_in_flight, now, level, AckedPacketVector(), lost);
    if (!lost.empty() && DetectPersistentCongestion(space, lost)) {
      ++stats_->persistent_congestion_count;
      send_algorithm_->OnRetransmissionTimeout(true);
    }
    unacked_packets_.RemoveObsoletePackets();
    last_timer_update_ = now;
    return LOSS_MODE;
  }
  // Nothing is declared lost on this path. It records the space to probe, lengthens the next
  // timeout and sets the number of probes, which TimeUntilSend then lets through.
  GetPtoTimeAndSpace(&space);
  pto_space_ = space;
  ++pto_count_;
  ++stats_->pto_count;
  // Two probes in the application space make one lost probe survivable.
  pending_probes_ = space == APPLICATION_DATA ? 2 : 1;
  last_timer_update_ = now;
  return PTO_MODE;
}

void QuicSentPacketManager::NeuterSpace(PacketNumberSpace space) {
  auto& q = unacked_packets_.mutable_queue(space);
  // The controller is told first, because the loop relies on in_flight marks that must still be as
  // they were when the packets were sent.
  const QuicPacketNumber first = unacked_packets_.first_in_queue(space);
  for (size_t i = 0; i < q.size(); ++i)
    if (q[i].in_flight) send_algorithm_->OnPacketNeutered(first + i);
  unacked_packets_.NeuterSpace(space);
  // With the space's packets given up, a remaining loss deadline would wake the alarm for nothing.
  loss_time_[space] = QuicTime::Zero();
  // Discarding keys also resets the backoff (RFC 9002 A.6).
  if (space != APPLICATION_DATA) pto_count_ = 0;
}

bool QuicSentPacketManager::CanSend() const {
  return send_algorithm_->CanSend(unacked_packets_.bytes_in_flight());
}

QuicTime::Delta QuicSentPacketManager::TimeUntilSend(QuicTime now) const {
  // Probes pass both the congestion window and the pacer; held back by a full window, they could
  // not draw the ACK that would open it again.
  if (pending_probes_ > 0) return QuicTime::Delta::Zero();
  // Infinite means that no time can be given: sending resumes once an ACK or a loss frees some
  // window.
  if (!CanSend()) return QuicTime::Delta::Infinite();
  if (!using_pacing_) return QuicTime::Delta::Zero();
  return pacing_sender_.TimeUntilSend(now, unacked_packets_.bytes_in_flight());
}

void QuicSentPacketManager::OnApplicationLimited() {
  send_algorithm_->OnApplicationLimited(unacked_packets_.bytes_in_flight());
  if (using_pacing_) pacing_sender_.OnApplicationLimited();
  for (DebugDelegate* d : debug_delegates_) d->OnApplicationLimited();
}

QuicBandwidth QuicSentPacketManager::BandwidthEstimate() const { return send_algorithm_->BandwidthEstimate(); }

QuicBandwidth QuicSentPacketManager::PacingRate() const {
  return using_pacing_ ? pacing_sender_.PacingRate(unacked_packets_.bytes_in_flight())
                       : send_algorithm_->PacingRate(unacked_packets_.bytes_in_flight());
}

QuicByteCount QuicSentPacketManager::GetCongestionWindowInBytes() const {
  return send_algorithm_->GetCongestionWindow();
}

void QuicSentPacketManager::PopulateStats(QuicConnectionStats* stats) const {
  // When the caller passes the object this manager already writes to, the counters are in place
  // and only the current estimates below are filled in.
  if (stats != stats_) {
    // Copy the fields this manager owns.
    stats->packets_retransmitted = stats_->packets_retransmitted;
    stats->bytes_retransmitted = stats_->bytes_retransmitted;
    stats->packets_lost = stats_->packets_lost;
    stats->bytes_lost = stats_->bytes_lost;
    stats->original_packets_lost = stats_->original_packets_lost;
    stats->packets_spuriously_retransmitted = stats_->packets_spuriously_retransmitted;
    stats->max_packet_size = stats_->max_packet_size;
    stats->pto_count = stats_->pto_count;
    stats->slowstart_num_rtts = stats_->slowstart_num_rtts;
    stats->congestion_control_type = stats_->congestion_control_type;
  }
  stats->srtt_us = rtt_stats_.SmoothedOrInitialRtt().ToMicroseconds();
  stats->min_rtt_us = rtt_stats_.MinOrInitialRtt().ToMicroseconds();
  stats->latest_rtt_us = rtt_stats_.latest_rtt().ToMicroseconds();
  stats->estimated_bandwidth = send_algorithm_->BandwidthEstimate();
  send_algorithm_->PopulateConnectionStats(stats);
}

void QuicSentPacketManager::RemoveDebugDelegate(DebugDelegate* d) {
  // Removes every registration of d and does nothing if it was not registered.
  debug_delegates_.erase(std::remove(debug_delegates_.begin(), debug_delegates_.end(), d), debug_delegates_.end());
}

}  // namespace quic
