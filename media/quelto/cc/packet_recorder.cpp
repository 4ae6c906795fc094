/*
 * Keeps sent packets in a map ordered by number and turns each feedback into a report of what
 * arrived and when, in the sender's clock. OnSentPacket fills the map; OnReceivedFeedback first
 * moves the time base, then collects the packets of a lost report, then matches the entries. The
 * highest reported number splits the history: packets above it count as in flight, those at or
 * below it have already been subtracted.
 */
#include "packet_recorder.h"

#include <algorithm>
#include <cstdlib>

namespace cc {

namespace {
constexpr int64_t kHistoryExpiryUs = 60000000;
// Equals 2^24 units of 64 ms, about 12.4 days, after which the reference time wraps to zero.
constexpr int64_t kRecordRangeUs = 1073741824000LL;
constexpr int64_t kRecordUnitUs = 64000;
constexpr int64_t kRecordDeltaUs = 250;
}  // namespace

bool SentPacketResult::Comp(const SentPacketResult& a, const SentPacketResult& b) {
  if (a.recvTime != b.recvTime) return a.recvTime < b.recvTime;
  if (a.sendTime != b.sendTime) return a.sendTime < b.sendTime;
  return a.packetNumber < b.packetNumber;
}

std::vector<SentPacketResult> TransmitPacketsBackrprt::ReceivedPacket() const {
  std::vector<SentPacketResult> out;
  for (const auto& p : allPackets)
    if (p.IsReceived()) out.push_back(p);
  return out;
}

PacketRecorder::~PacketRecorder() = default;

std::optional<SentPacketResult> PacketRecorder::OnSentPacket(const SendPacketInfo& info,
                                                             const BasicPerceptInfo& probe, Timestamp now) {
  auto found = history_.find(info.packetNumber);
  if (found != history_.end()) {
    CC_LOG(logTrace_, CC_LOG_WARN, "Ops! The packet(%llu) has been sent.",
           static_cast<unsigned long long>(info.packetNumber));
    // A repeated number only refreshes the send time. Its bytes are already counted, and its
    // recorded time stays, so its expiry is not put off.
    found->second.result.sendTime = now;
    return std::nullopt;
  }
  // Stops at the first entry young enough to stay, which relies on packet numbers rising with
  // time.
  for (auto it = history_.begin(); it != history_.end();) {
    const Timestamp rec = it->second.recorded;
    bool expired = false;
    if (now.IsPlusInfinity() || rec.IsMinusInfinity()) {
      expired = true;
    } else if (rec.IsFinite() && now.IsFinite() && (now - rec).us() > kHistoryExpiryUs) {
      expired = true;
    }
    if (!expired) break;
    // Takes off nothing for a number already reported, so a lost packet that lingers here is not
    // subtracted twice.
    RemoveInfightDataOnly(it->first, it->second.result.size);
    it = history_.erase(it);
  }
  const BytesAmount size = BytesAmount::Bytes(info.size);
  AddInflightData(info.packetNumber, size);
  SentPacketResult result;
  result.packetNumber = info.packetNumber;
  result.sendTime = now;
  result.size = size;
  result.perceptInfo = probe;
  // Includes this packet when its number is above the highest reported, since AddInflightData ran
  // first.
  result.bytesInFlight = inFlight_;
  result.recvTime = Timestamp::PlusInfinity();
  history_.emplace(info.packetNumber, Entry{now, result});
  return result;
}

std::optional<TransmitPacketsBackrprt> PacketRecorder::OnReceivedFeedback(const FeedbackInfo& info,
                                                                         Timestamp now) {
  if (info.allPacketsCount == 0 || !info.allPackets) {
    CC_LOG(logTrace_, CC_LOG_WARN, "The received feedback is empty.");
    return std::nullopt;
  }
  FixOffsetRecvTime(info, now);
  // Must run before ProcessFeedback, which raises highestReported_ and would close the hole.
  std::vector<SentPacketResult> unreported = UnreportedBefore(info.allPackets[0].packetNumber);
  std::vector<SentPacketResult> all = ProcessFeedback(info);
  // The time base and the in-flight count have already moved by now, even though no report comes
  // out.
  if (all.empty()) return std::nullopt;
  TransmitPacketsBackrprt report;
  report.unreportedPackets = std::move(unreported);
  report.time = now;
  report.bytesInFlight = inFlight_;
  report.allPackets = std::move(all);
  report.receivedPackets = report.ReceivedPacket();
  std::sort(report.receivedPackets.begin(), report.receivedPackets.end(), SentPacketResult::Comp);
  return report;
}

void PacketRecorder::FixOffsetRecvTime(const FeedbackInfo& info, Timestamp now) {
  const int64_t wrapped = static_cast<int64_t>(info.baseTimeus % static_cast<uint64_t>(kRecordRangeUs));
  const Timestamp ref = Timestamp::Micros(wrapped / kRecordUnitUs * kRecordUnitUs);
  // The two clocks share no origin, so the first reference is pinned to the local arrival time and
  // later ones only shift the base by their difference.
  if (!lastReference_.IsFinite()) {
    lastReference_ = ref;
    recvTimeBase_ = now;
    return;
  }
  // Takes the shortest way round the wrap. From 64 ms before the range ends to 64 ms after it, d
  // is 128 ms minus the range; adding the range gives 128 ms.
  int64_t d = ref.us() - lastReference_.us();
  if (std::llabs(d - kRecordRangeUs) < std::llabs(d)) {
    d -= kRecordRangeUs;
  } else if (std::llabs(d + kRecordRangeUs) < std::llabs(d)) {
    d += kRecordRangeUs;
  }
  lastReference_ = ref;
  const Timestamp moved = recvTimeBase_ + TimeInterval::Micros(d);
  if (moved.IsFinite() && moved.us() >= 0) {
    recvTimeBase_ = moved;
  } else {
    CC_LOG(logTrace_, CC_LOG_WARN, "Not expected recv time of feedback.");
    recvTimeBase_ = now;
  }
}

std::vector<SentPacketResult> PacketRecorder::ProcessFeedback(const FeedbackInfo& info) {
  std::vector<SentPacketResult> out;
  if (!info.allPackets) return out;
  out.reserve(info.allPacketsCount);
  int64_t accumulatedUs = 0;
  for (uint16_t k = 0; k < info.allPacketsCount; ++k) {
    const ::ReceivedPacket& entry = info.allPackets[k];
    // Lost packets leave the in-flight count as well as received ones.
    RemoveInfightDataTo(entry.packetNumber);
    Timestamp recvTime = Timestamp::PlusInfinity();
    if (entry.received) {
      // Deltas chain from one received packet to the next, so this one is added even if the packet
      // is no longer in the history.
      accumulatedUs += static_cast<int64_t>(entry.delta) * kRecordDeltaUs;
      // Rounds the sum down to whole milliseconds, not each delta: two deltas of 3 give 0 ms and
      // then 1 ms, so the error does not build up.
      recvTime = recvTimeBase_ + TimeInterval::Micros(accumulatedUs / 1000 * 1000);
    }
    auto it = history_.find(entry.packetNumber);
    if (it == history_.end()) continue;
    if (it->second.result.sendTime.IsInfinite()) {
      CC_LOG(logTrace_, CC_LOG_WARN, "Ops! The send time of packet(%llu) is invalid.",
             static_cast<unsigned long long>(entry.packetNumber));
      continue;
    }
    SentPacketResult copy = it->second.result;
    // Only received packets are erased; a lost one stays, so a later report can still mark it
    // received.
    if (entry.received) {
      copy.recvTime = recvTime;
      history_.erase(it);
    }
    out.push_back(copy);
  }
  return out;
}

std::vector<SentPacketResult> PacketRecorder::UnreportedBefore(uint64_t firstNumber) const {
  std::vector<SentPacketResult> out;
  // The receiver's reports cover its packet numbers without a hole (a lost
  // packet after the last received one is reported again), so a hole means
  // a report that never arrived.
  if (nothingReported_ || firstNumber <= highestReported_ + 1) return out;
  for (auto it = history_.upper_bound(highestReported_); it != history_.end() && it->first < firstNumber; ++it)
    out.push_back(it->second.result);
  return out;
}

void PacketRecorder::AddInflightData(uint64_t packetNumber, BytesAmount bytes) {
  if (CountsInFlight(packetNumber)) inFlight_ += bytes;
}

void PacketRecorder::RemoveInfightDataOnly(uint64_t packetNumber, BytesAmount bytes) {
  if (!CountsInFlight(packetNumber)) return;
  if (inFlight_.IsPlusInfinity()) return;
  inFlight_ -= bytes;
  if (inFlight_ < BytesAmount::Zero()) {
    CC_LOG(logTrace_, CC_LOG_WARN, "Ops! Some change things happened.");
  }
}

void PacketRecorder::RemoveInfightDataTo(uint64_t packetNumber) {
  // An older or repeated number changes nothing, so each packet is subtracted once.
  if (!nothingReported_ && packetNumber <= highestReported_) return;
  auto it = nothingReported_ ? history_.begin() : history_.upper_bound(highestReported_);
  for (; it != history_.end() && it->first <= packetNumber; ++it) inFlight_ -= it->second.result.size;
  highestReported_ = packetNumber;
  // Needed because 0 can be a real packet number, so highestReported_ alone cannot say that
  // nothing was reported.
  nothingReported_ = false;
}

}  // namespace cc
