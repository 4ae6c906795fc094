// The sender's memory of sent packets: matches FEEDBACK reports against it,
// maps receive times into the sender's time base and counts bytes in flight.
#ifndef CC_PACKET_RECORDER_H
#define CC_PACKET_RECORDER_H

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "cc_records.h"
#include "cc_types.h"
#include "log_trace.h"

namespace cc {

struct SentPacketResult {
  uint64_t packetNumber = 0;
  Timestamp sendTime = Timestamp::MinusInfinity();
  BytesAmount size;
  BasicPerceptInfo perceptInfo;
  BytesAmount bytesInFlight;
  Timestamp recvTime = Timestamp::PlusInfinity();

  bool IsReceived() const { return !recvTime.IsPlusInfinity(); }
  // Report order: receive time, then send time, then packet number.
  static bool Comp(const SentPacketResult& a, const SentPacketResult& b);
};

// spelled so
struct TransmitPacketsBackrprt {
  Timestamp time = Timestamp::PlusInfinity();
  BytesAmount bytesInFlight;
  std::vector<SentPacketResult> allPackets;       // frame order
  std::vector<SentPacketResult> receivedPackets;  // sorted with Comp
  // Sent before this report's first packet and after everything reported
  // so far: their report was lost on the way back, so whether they arrived
  // is unknown.
  std::vector<SentPacketResult> unreportedPackets;

  std::vector<SentPacketResult> ReceivedPacket() const;
};

class PacketRecorder : public CanLog {
 public:
  PacketRecorder() = default;
  ~PacketRecorder() override;

  std::optional<SentPacketResult> OnSentPacket(const SendPacketInfo& info, const BasicPerceptInfo& probe,
                                               Timestamp now);
  std::optional<TransmitPacketsBackrprt> OnReceivedFeedback(const FeedbackInfo& info, Timestamp now);

  void FixOffsetRecvTime(const FeedbackInfo& info, Timestamp now);
  std::vector<SentPacketResult> ProcessFeedback(const FeedbackInfo& info);
  // The packets a lost report covered: those between the highest number
  // reported so far and the first number of this report.
  std::vector<SentPacketResult> UnreportedBefore(uint64_t firstNumber) const;

  void AddInflightData(uint64_t packetNumber, BytesAmount bytes);
  void RemoveInfightDataOnly(uint64_t packetNumber, BytesAmount bytes);  // spelled so
  void RemoveInfightDataTo(uint64_t packetNumber);

  BytesAmount BytesInFlight() const { return inFlight_; }
  size_t HistorySize() const { return history_.size(); }
  bool HasPacket(uint64_t packetNumber) const { return history_.count(packetNumber) != 0; }
  Timestamp RecvTimeBase() const { return recvTimeBase_; }

 private:
  struct Entry {
    Timestamp recorded;
    SentPacketResult result;
  };
  bool CountsInFlight(uint64_t packetNumber) const {
    return nothingReported_ || packetNumber > highestReported_;
  }

  BytesAmount inFlight_;
  uint64_t highestReported_ = 0;
  bool nothingReported_ = true;
  std::map<uint64_t, Entry> history_;
  Timestamp lastReference_ = Timestamp::MinusInfinity();
  Timestamp recvTimeBase_ = Timestamp::MinusInfinity();
};

}  // namespace cc

#endif
