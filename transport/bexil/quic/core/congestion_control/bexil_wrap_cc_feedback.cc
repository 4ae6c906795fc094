/*
 * Keeps both directions of a connection's feedback around one lazily created proxy. Packets
 * received locally are recorded in the proxy, which then says when feedback is due and writes the
 * frame. Frames from the peer are parsed through the same proxy, copied into heap records on
 * pending_, and later passed in arrival order to the sender and freed. The list owns its records
 * through raw pointers, so each path that takes one off must free it or hand it over.
 */
#include "quic/core/congestion_control/bexil_wrap_cc_feedback.h"

#include <cstdlib>
#include <cstring>

#include "feedback.h"
#include "quic/base/logging.h"
#include "quic/core/congestion_control/cc_percept_sender.h"

namespace quic {
namespace {

// Null stands for no entries as well as for a failed allocation; the caller sets the count to 0 in
// both cases. The copy comes from malloc because FreeRecord releases it with free.
ReceivedPacket* CopyEntries(const ReceivedPacket* from, uint16_t count) {
  if (!from || count == 0) return nullptr;
  auto* to = static_cast<ReceivedPacket*>(malloc(count * sizeof(ReceivedPacket)));
  if (to) memcpy(to, from, count * sizeof(ReceivedPacket));
  return to;
}

void FreeRecord(BexilWrapCcFeedback::PendingFeedback* r) {
  if (!r) return;
  free(r->info.receivedPackets);
  free(r->info.allPackets);
  delete r;
}

}  // namespace

BexilWrapCcFeedback::~BexilWrapCcFeedback() {
  for (PendingFeedback* r : pending_) FreeRecord(r);
  if (proxy_) DestructTransportProxyInstance(proxy_);
}

// Created on first use. WriteFeedbackPayload reads proxy_ directly instead, so it writes nothing
// until a packet was recorded, a due check was made or a non-empty frame was parsed.
void* BexilWrapCcFeedback::Proxy() {
  if (!proxy_) proxy_ = InstantiateTransportProxyInstance();
  return proxy_;
}

void BexilWrapCcFeedback::RecordReceivedPacket(uint64_t packet_number, uint64_t receipt_time_us) {
  const RecvPacketInfo info{packet_number, receipt_time_us};
  OnReceivedPacket(Proxy(), &info, 1);
}

bool BexilWrapCcFeedback::IsFeedbackDue() { return ShouldGenerateFeedback(Proxy()) != 0; }

// Returns 0 only for a payload that could not be decoded; otherwise one more than the parser
// consumed, so 20 bytes give 21. A record dropped because the list is full still returns that
// value, as its bytes were read.
uint64_t BexilWrapCcFeedback::process_feedback_frame(uint64_t receipt_time_us, const uint8_t* data,
                                                     uint64_t length) {
  FeedbackInfo decoded{};
  const uint64_t consumed = data && length ? ParseFeedbackFrame(Proxy(), &decoded, data, length) : 0;
  if (consumed == 0) {
    ++undecodable_;
    return 0;
  }
  auto* record = new PendingFeedback;
  record->info = decoded;
  record->info.receivedPackets = CopyEntries(decoded.receivedPackets, decoded.receivedPacketsCount);
  record->info.allPackets = CopyEntries(decoded.allPackets, decoded.allPacketsCount);
  // Pointer and count must agree, since the sender later builds a range from the two.
  if (!record->info.receivedPackets) record->info.receivedPacketsCount = 0;
  if (!record->info.allPackets) record->info.allPacketsCount = 0;
  // The record holds copies by now, so the parser's arrays end here.
  free(decoded.receivedPackets);
  free(decoded.allPackets);
  record->arrival_time_us = receipt_time_us;
  VLOG(1) << "process_feedback_frame baseSequenceNumber: " << record->info.baseSequenceNumber
          << ", numberSequenceCount: " << record->info.numberSequenceCount
          << ", baseTimeus: " << record->info.baseTimeus
          << ", feedback_seq: " << static_cast<char>(record->info.feedbackSequence)
          << ", received_cnt: " << record->info.receivedPacketsCount << ", all_cnt: " << record->info.allPacketsCount;

  const uint32_t count = pending_count();
  if (capacity_ == 0) capacity_ = kInitialCapacity;
  // With 256 records waiting the newest is dropped and the older ones stay.
  if (count >= kMaxPending) {
    VLOG(1) << "ERROR: wrong feedbacks count " << count << ", capacity " << capacity_;
    FreeRecord(record);
    return consumed + 1;
  }
  // The figure only feeds pending_capacity(); the vector manages its own storage. It grows in
  // whole steps: 10, 15, 22, 33.
  if (count == capacity_) capacity_ = capacity_ * 3 / 2;
  pending_.push_back(record);
  return consumed + 1;
}

// The swap leaves pending_ empty and passes ownership on. PendingHolder does not free its records
// when destroyed, so the holder has to go through FreePendingFeedback.
std::unique_ptr<BexilWrapCcFeedback::PendingHolder> BexilWrapCcFeedback::TakePendingFeedback() {
  auto holder = std::make_unique<PendingHolder>();
  holder->records.swap(pending_);
  holder->capacity = capacity_;
  capacity_ = kInitialCapacity;
  return holder;
}

void BexilWrapCcFeedback::FreePendingFeedback(std::unique_ptr<PendingHolder> holder) {
  if (!holder) return;
  for (PendingFeedback* r : holder->records) FreeRecord(r);
}

void BexilWrapCcFeedback::ProcessPendingFeedback(QuicPerceptSenderInterface* sender) {
  std::unique_ptr<PendingHolder> holder = TakePendingFeedback();
  const size_t n = holder->records.size();
  auto* percept = dynamic_cast<CCPerceptSender*>(sender);
  // One to nine records are delivered. Ten or more, or a sender of another type, means none is;
  // the whole batch is freed below either way.
  if (n > 0 && n < kStalePending && percept) {
    for (PendingFeedback* r : holder->records) percept->OnTransportPacketsFeedback(&r->info, r->arrival_time_us);
  }
  FreePendingFeedback(std::move(holder));
}

uint64_t BexilWrapCcFeedback::WriteFeedbackPayload(uint8_t* buffer, uint64_t size, uint8_t* all_covered,
                                                   uint8_t* feedback_seq) {
  if (!proxy_) return 0;
  return CreateFeedbackFrame(proxy_, buffer, size, all_covered, feedback_seq);
}

}  // namespace quic
