/*
 * Keeps one queue of sent-packet records per packet number space, where the entry at index i
 * describes number first_[space] + i. AddSentPacket appends records and raises the in-flight
 * totals; RemoveFromInFlight takes a record back out of them. RemoveObsoletePackets pops settled
 * entries from the front and moves first_ along with them, since lookups turn a number into an
 * index by subtracting first_.
 */
#include "quic/core/quic_unacked_packet_map.h"

namespace quic {

void QuicUnackedPacketMap::AddSentPacket(PacketNumberSpace space, QuicPacketNumber pn,
                                         const QuicTransmissionInfo& info) {
  auto& q = packets_[space];
  if (!first_[space].IsInitialized()) first_[space] = pn;
  // Numbers skipped by the sender stay as NEVER_SENT holes, so that the
  // queue index is the number's offset.
  while (first_[space] + q.size() < pn) q.emplace_back();
  // The record gets the right index only if pn lies at or past the end of the queue. With first_
  // at 5 and entries for 5 and 6, adding 9 first appends holes for 7 and 8, so 9 lands at index 4.
  q.push_back(info);
  QuicTransmissionInfo& added = q.back();
  largest_sent_[space].UpdateMax(pn);
  if (added.ack_eliciting) {
    largest_sent_retransmittable_[space].UpdateMax(pn);
    last_ack_eliciting_sent_[space] = info.sent_time;
  }
  // RemoveFromInFlight later subtracts the record's own bytes_sent, so that field must not change
  // while in_flight is set.
  if (added.in_flight) {
    bytes_in_flight_ += added.bytes_sent;
    ++packets_in_flight_;
    if (added.ack_eliciting) ++ack_eliciting_in_flight_[space];
  }
}

QuicTransmissionInfo* QuicUnackedPacketMap::GetMutableTransmissionInfo(PacketNumberSpace space,
                                                                       QuicPacketNumber pn) {
  auto& q = packets_[space];
  // The lower bound is checked before the subtraction, because i is unsigned and cannot express a
  // number before the front.
  if (!pn.IsInitialized() || !first_[space].IsInitialized() || pn < first_[space]) return nullptr;
  const uint64_t i = pn - first_[space];
  if (i >= q.size()) return nullptr;
  return &q[i];
}

const QuicTransmissionInfo* QuicUnackedPacketMap::GetTransmissionInfo(PacketNumberSpace space,
                                                                      QuicPacketNumber pn) const {
  return const_cast<QuicUnackedPacketMap*>(this)->GetMutableTransmissionInfo(space, pn);
}

bool QuicUnackedPacketMap::IsUnacked(PacketNumberSpace space, QuicPacketNumber pn) const {
  const QuicTransmissionInfo* info = GetTransmissionInfo(space, pn);
  return info && info->state == OUTSTANDING;
}

void QuicUnackedPacketMap::RemoveFromInFlight(QuicTransmissionInfo* info) {
  // A second call for the same record does nothing, so its bytes are subtracted once.
  if (!info->in_flight) return;
  bytes_in_flight_ -= info->bytes_sent;
  --packets_in_flight_;
  if (info->ack_eliciting) {
    // The space is found from the level; 0-RTT shares the application space.
    --ack_eliciting_in_flight_[QuicUtilsGetPacketNumberSpace(info->encryption_level)];
  }
  info->in_flight = false;
}

// Scans an acknowledged run once, then shortens it. With 10 to 12 ACKED and 13 OUTSTANDING, a call
// from 10 steps through all three and stores 13 in each, so the next call from 10 reaches 13 in
// one step. The stored values are packet numbers, not indexes, so popping the front does not upset
// them.
uint64_t QuicUnackedPacketMap::NextNotAcked(PacketNumberSpace space, uint64_t pn) {
  auto& q = packets_[space];
  if (!first_[space].IsInitialized()) return pn;
  const uint64_t first = first_[space].ToUint64();
  const uint64_t end = first + q.size();
  if (pn < first) pn = first;
  auto step = [&](uint64_t at) {
    const uint64_t n = q[at - first].next_not_acked;
    // A stored value that does not lead forward, such as the initial 0, counts as at + 1, so both
    // loops always advance.
    return n > at ? n : at + 1;
  };
  uint64_t cur = pn;
  while (cur < end && q[cur - first].state == ACKED) cur = step(cur);
  // Every entry passed now jumps straight to cur.
  for (uint64_t at = pn; at < cur && at < end;) {
    // The old jump is read before it is overwritten; afterwards step(at) would lead straight to
    // cur and leave the entries between unshortened.
    const uint64_t next = step(at);
    q[at - first].next_not_acked = cur;
    at = next;
  }
  return std::min(cur, end);
}

void QuicUnackedPacketMap::RemoveObsoletePackets() {
  for (int s = 0; s < NUM_PACKET_NUMBER_SPACES; ++s) {
    auto& q = packets_[s];
    while (!q.empty()) {
      const QuicTransmissionInfo& f = q.front();
      // Only a settled prefix can go: one outstanding or in-flight packet at the front holds back
      // every entry behind it. NEVER_SENT holes pass this test and are popped. A LOST packet 100
      // stays until the largest acknowledged number reaches 100 + 4096 = 4196.
      if (f.in_flight || f.state == OUTSTANDING) break;
      // A lost packet stays a while, so that a late ack for it can be told
      // apart from an ack for a number never sent (and counted spurious).
      if (f.state == LOST &&
          (!largest_acked_[s].IsInitialized() || largest_acked_[s] < first_[s] + kLostRetention))
        break;
      q.pop_front();
      // Must match each pop, or every later lookup in this space would be off by one. When the
      // queue empties, first_ is left at the number after the last one popped.
      ++first_[s];
    }
  }
}

QuicByteCount QuicUnackedPacketMap::NeuterSpace(PacketNumberSpace space) {
  QuicByteCount removed = 0;
  for (auto& info : packets_[space]) {
    if (info.in_flight) {
      removed += info.bytes_sent;
      RemoveFromInFlight(&info);
    }
    // ACKED, LOST and NEVER_SENT entries keep their state, so a recently lost packet can still
    // hold the front of the queue after this call.
    if (info.state == OUTSTANDING) info.state = UNACKABLE;
  }
  RemoveObsoletePackets();
  return removed;
}

bool QuicUnackedPacketMap::HasAckElicitingInFlight(PacketNumberSpace space) const {
  return ack_eliciting_in_flight_[space] > 0;
}

// Walks from the front, so the cost grows with the settled entries before the first outstanding
// one. With none outstanding it gives the number after the largest sent, or 0 if nothing was sent.
QuicPacketNumber QuicUnackedPacketMap::GetLeastUnacked(PacketNumberSpace space) const {
  const auto& q = packets_[space];
  for (size_t i = 0; i < q.size(); ++i)
    if (q[i].state == OUTSTANDING) return first_[space] + i;
  return largest_sent_[space].IsInitialized() ? largest_sent_[space] + 1 : QuicPacketNumber(0);
}

// Counts holes and settled entries not yet popped, not just outstanding packets.
size_t QuicUnackedPacketMap::size() const {
  size_t n = 0;
  for (const auto& q : packets_) n += q.size();
  return n;
}

}  // namespace quic
