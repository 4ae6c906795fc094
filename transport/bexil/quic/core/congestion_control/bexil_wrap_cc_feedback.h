// One connection's FEEDBACK side: the received-packet recorder and writer
// (the transport-feedback proxy) and the FEEDBACK records received from
// the peer and not yet handed to the controller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cc_records.h"
#include "quic/core/congestion_control/percept_hooks.h"

namespace quic {

class BexilWrapCcFeedback : public QuicFeedbackWrapperInterface {
 public:
  static constexpr uint32_t kInitialCapacity = 10;
  // A peer cannot make the list grow without bound between alarm runs.
  static constexpr uint32_t kMaxPending = 256;
  // From this many on, the records of one alarm period are stale.
  static constexpr uint32_t kStalePending = 10;

  // A decoded payload with its own arrays and the frame's arrival time.
  struct PendingFeedback {
    FeedbackInfo info{};
    uint64_t arrival_time_us = 0;
  };
  // What TakePendingFeedback hands over.
  struct PendingHolder {
    std::vector<PendingFeedback*> records;
    uint32_t capacity = 0;
  };

  BexilWrapCcFeedback() = default;
  ~BexilWrapCcFeedback() override;
  BexilWrapCcFeedback(const BexilWrapCcFeedback&) = delete;
  BexilWrapCcFeedback& operator=(const BexilWrapCcFeedback&) = delete;

  void RecordReceivedPacket(uint64_t packet_number, uint64_t receipt_time_us) override;
  bool IsFeedbackDue() override;
  uint64_t process_feedback_frame(uint64_t receipt_time_us, const uint8_t* data, uint64_t length) override;
  void ProcessPendingFeedback(QuicPerceptSenderInterface* sender) override;
  uint64_t WriteFeedbackPayload(uint8_t* buffer, uint64_t size, uint8_t* all_covered,
                                uint8_t* feedback_seq) override;
  uint32_t pending_count() const override { return static_cast<uint32_t>(pending_.size()); }
  uint32_t pending_capacity() const override { return capacity_; }
  uint64_t undecodable_count() const override { return undecodable_; }

  std::unique_ptr<PendingHolder> TakePendingFeedback();
  static void FreePendingFeedback(std::unique_ptr<PendingHolder> holder);
  const std::vector<PendingFeedback*>& pending() const { return pending_; }

 private:
  void* Proxy();

  std::vector<PendingFeedback*> pending_;
  uint32_t capacity_ = 0;
  void* proxy_ = nullptr;
  uint64_t undecodable_ = 0;
};

}  // namespace quic
