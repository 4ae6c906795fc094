// What the kit knows of the perception-based controller and its FEEDBACK
// recorder.  Both live beside the rate controller they drive, outside the
// kit library; a program that carries them installs their factories, and
// without them controller type 7 builds nothing and FEEDBACK frames are
// ignored.
#pragma once

#include <cstdint>
#include <memory>

#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {

class QuicClock;

// Controller type 7: the operations the connection's feedback alarm and
// write path use besides the controller slots.
class QuicPerceptSenderInterface : public SendAlgorithmInterface {
 public:
  struct PerceptState {
    bool probing = false;
    bool ready = false;
    int32_t min_percept_size = 0;
  };
  // The rate controller has been started.
  virtual bool ready() const = 0;
  virtual void OnProcessInterval(QuicTime now) = 0;
  virtual PerceptState GetPerceptInfo() = 0;
  virtual void OnPacedSend(QuicTime time) = 0;
  virtual uint32_t PerceptPaddingBytes(uint32_t sent_bytes) const = 0;
  // kbit/s; returns the rate controller's code.
  virtual uint32_t SetBandwidthParams(uint32_t start, uint32_t max) = 0;
};

// Received-packet recorder and pending FEEDBACK records of one connection.
class QuicFeedbackWrapperInterface {
 public:
  virtual ~QuicFeedbackWrapperInterface() = default;
  virtual void RecordReceivedPacket(uint64_t packet_number, uint64_t receipt_time_us) = 0;
  virtual bool IsFeedbackDue() = 0;
  // Decodes one payload and keeps it; bytes consumed + 1, or 0.
  virtual uint64_t process_feedback_frame(uint64_t receipt_time_us, const uint8_t* data, uint64_t length) = 0;
  // Hands the pending records to the controller (none when ten or more
  // piled up) and frees them.
  virtual void ProcessPendingFeedback(QuicPerceptSenderInterface* sender) = 0;
  virtual uint64_t WriteFeedbackPayload(uint8_t* buffer, uint64_t size, uint8_t* all_covered,
                                        uint8_t* feedback_seq) = 0;
  virtual uint32_t pending_count() const = 0;
  virtual uint32_t pending_capacity() const = 0;
  // FEEDBACK payloads that did not decode.
  virtual uint64_t undecodable_count() const = 0;
};

using PerceptSenderFactory = QuicPerceptSenderInterface* (*)(const QuicClock* clock);
using FeedbackWrapperFactory = std::unique_ptr<QuicFeedbackWrapperInterface> (*)();

// Process-wide; installing again replaces the factories.
void SetPerceptFactories(PerceptSenderFactory sender, FeedbackWrapperFactory wrapper);
// Null when no factory is installed.
QuicPerceptSenderInterface* CreatePerceptSender(const QuicClock* clock);
std::unique_ptr<QuicFeedbackWrapperInterface> CreateFeedbackWrapper();

}  // namespace quic
