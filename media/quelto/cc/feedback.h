// FEEDBACK frame writer (receiver side) and reader (sender side), and the
// proxy object pairing both behind the exported function interface.
#ifndef CC_FEEDBACK_H
#define CC_FEEDBACK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "cc_records.h"
#include "log_trace.h"

namespace cc {

// Big-endian field access; each call advances the cursor by n bytes.
uint16_t ReadBigEndianWith16Bit(const uint8_t*& cursor, size_t n);
// No length is taken, so the caller must make sure that n bytes can be read from the cursor before
// the call.
uint32_t ReadBigEndianWith32Bit(const uint8_t*& cursor, size_t n);
uint64_t ReadBigEndianWith64Bit(const uint8_t*& cursor, size_t n);
void WriteBigEndianWith16Bit(uint8_t*& cursor, uint16_t value, size_t n);
// Signed and unsigned overloads stand side by side, so the value must already have one of the two
// types: a plain int converts equally well to both and the call would be ambiguous.
void WriteBigEndianWith16Bit(uint8_t*& cursor, int16_t value, size_t n);
void WriteBigEndianWith32Bit(uint8_t*& cursor, uint32_t value, size_t n);
void WriteBigEndianWith64Bit(uint8_t*& cursor, uint64_t value, size_t n);
void WriteBigEndianWith64Bit(uint8_t*& cursor, int64_t value, size_t n);
bool IsNewer(uint64_t a, uint64_t b);

// Constants of the frame format.
constexpr uint8_t kFeedbackFrameType = 0x36;
constexpr uint8_t kTimestamp4DgFrameType = 0x24;
constexpr size_t kFeedbackHeaderSize = 15;
constexpr uint64_t kReferenceUnitUs = 64000;
constexpr uint64_t kReferenceRangeUs = 1073741824000ULL;  // 2^24 units of 64 ms
// An int16_t count of these units reaches 32767 * 250 us = 8,191,750 us, about 8.2 s in either
// direction; a larger gap does not fit in one such delta.
constexpr int64_t kDeltaUnitUs = 250;

// Milliseconds of a monotonic clock, for the generation policy.
using MonotonicMsClock = std::function<uint64_t()>;
uint64_t SteadyClockMs();
// Tests whose runs last longer on a slow machine than the writer's timing rules
// replace the steady clock here (nullptr restores it).
void SetFeedbackClockForTesting(uint64_t (*clock)());

// Holds two groups of state: the recorded arrivals with their sequence bounds, and the frame under
// construction with its open chunk, finished chunks and deltas. baseSeq_ and frameBase_, like
// feedbackSeq_ and frameSeq_, are separate values and must not be used for one another.
class FeedbackCreator {
 public:
  explicit FeedbackCreator(std::shared_ptr<LogTrace> trace, MonotonicMsClock clock = SteadyClockMs);
  virtual ~FeedbackCreator();

  void InputPacket(const RecvPacketInfo& info);
  bool ShouldGenerateFeedback();
  // Writes one payload (without the type byte); returns its length, 0 for none.
  uint64_t GenerateFeedbackPkt(uint8_t* buf, uint64_t room, uint8_t* allCovered, uint8_t* seqUsed);

  bool IsPacketRecvd(uint64_t packetNumber) const;
  int GetTrunkType() const;          // 0 run length, 1 1-bit vector, 2 2-bit vector
  bool IsChunkFull(uint8_t symbol) const;
  void UpdateLogLevel(LogLevel level);

  // State, for tests and diagnostics.
  uint64_t BaseSeq() const { return baseSeq_; }
  uint64_t NextSeq() const { return nextSeq_; }
  uint64_t ReportStart() const { return reportStart_; }
  size_t RecordedSpan() const { return arrivals_.size(); }

 private:
  struct RecvdDelta {
    uint64_t packetNumber;
    int16_t delta;
  };
  // Fourteen 1-bit symbols leave two bits of a uint16_t chunk free; 2-bit symbols fill the same 14
  // bits with only seven.
  static constexpr int kMaxBuffered = 14;
  // 8191 is 2^13 - 1, the largest count that 13 bits hold, which leaves three bits of a uint16_t
  // chunk.
  static constexpr uint16_t kMaxRunLength = 8191;

  void DeleteOldPkts(uint64_t p, uint64_t t);
  void EraseExcessPackets(uint64_t p);
  void ResetFrame();
  enum class AddResult { kAdded, kNoRoom };
  // Lack of room comes back in the result and an oversized delta through deltaTooLarge, so the
  // caller can tell the two causes apart.
  AddResult HandleRecvdPkt(uint64_t packetNumber, uint64_t arrival, uint64_t room, bool* deltaTooLarge);
  bool Add2Trunk(uint8_t symbol, uint64_t room);
  uint16_t EncodeTrunk();
  uint16_t EncodeRunLenthTrunk() const;
  uint16_t EncodeStatusVector2BitTrunk() const;
  uint16_t EncodeStatusVector1BitTrunk() const;
  uint16_t EncodeEndTrunk() const;
  void RefreshTrunkStatus();
  void SetChunkPacketStatus(uint8_t symbol);
  uint64_t WriteFeedbackInfo2Pkt(uint8_t* buf, uint64_t room) const;

  std::shared_ptr<LogTrace> log_;
  // Counts milliseconds, while the frame constants are in microseconds; the two must not be mixed
  // without conversion.
  MonotonicMsClock clock_;
  bool initialised_ = false;
  uint64_t baseSeq_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t reportStart_ = 0;
  std::deque<uint64_t> arrivals_;
  // Eight bits wide, so counting past 255 starts again at 0.
  uint8_t feedbackSeq_ = 0;
  uint64_t lastDueMs_ = 0;

  // Frame under construction.
  uint64_t frameBase_ = 0;
  uint32_t referenceTime_ = 0;
  uint8_t frameSeq_ = 0;
  uint64_t runningTimeUs_ = 0;
  // An index taken from chunkCount_ must stay below kMaxBuffered: a run may count up to
  // kMaxRunLength, far beyond these 14 slots.
  uint8_t chunkSymbols_[kMaxBuffered] = {};
  uint32_t chunkCount_ = 0;
  bool chunkAllSame_ = true;
  bool chunkHasLarge_ = false;
  std::vector<uint16_t> chunks_;
  std::vector<RecvdDelta> deltas_;
  uint64_t byteCount_ = 0;
  // Sixteen bits limit one frame to 65535 packet statuses.
  uint16_t statusCount_ = 0;
};

// The two Set...Struct methods take no payload and are const, so they can only work from what an
// earlier Restore left in the members; Restore has to come first.
class FeedbackRestorer {
 public:
  // The trace may stay null, because CC_LOG tests the pointer before it reads the level.
  explicit FeedbackRestorer(std::shared_ptr<LogTrace> trace = nullptr);
  virtual ~FeedbackRestorer();

  // Reads one payload; returns the bytes consumed, 0 when nothing was read.
  uint64_t Restore(FeedbackInfo* info, const uint8_t* data, uint64_t len);
  // No capacity is passed, so the caller must size out beforehand for all the entries written.
  uint16_t SetRecvedPktsStruct(ReceivedPacket* out) const;
  uint16_t SetAllPktsStruct(ReceivedPacket* out) const;
  void UpdateLogLevel(LogLevel level);

 private:
  void RestoreBaseFeedbackInfo(const uint8_t* data);
  bool RestoreTrunkInfo(const uint8_t* data, uint64_t len);
  void RestoreRunLengthTrunk(uint16_t chunk);
  void RestoreStatusVector2BitTrunk(uint16_t chunk, uint16_t remaining);
  void RestoreStatusVector1BitTrunk(uint16_t chunk, uint16_t remaining);
  void RestoreDeltaInfo(const uint8_t* data, uint64_t len);
  void SetFeedbackInfo(FeedbackInfo* info) const;

  std::shared_ptr<LogTrace> log_;
  uint64_t baseSeq_ = 0;
  uint8_t feedbackSeq_ = 0;
  uint32_t referenceTime_ = 0;
  uint16_t statusCount_ = 0;
  std::vector<uint16_t> chunks_;
  std::vector<uint8_t> symbols_;
  std::vector<ReceivedPacket> received_;
  std::vector<ReceivedPacket> all_;
  uint64_t consumed_ = 0;
};

// A new proxy holds neither creator nor restorer; one of the InstantiateCreatorAndRestorer
// overloads has to run before there is anything to forward to.
class FeedbackProxy {
 public:
  FeedbackProxy() = default;
  ~FeedbackProxy();
  void InstantiateCreatorAndRestorer(MonotonicMsClock clock = SteadyClockMs);
  void InstantiateCreatorAndRestorer(LogLevel level, CCLogCallback callback, uint32_t cid,
                                     MonotonicMsClock clock = SteadyClockMs);
  void UpdateFeedbackLogLevel(LogLevel level);
  void ProcessIncomingPacket(const RecvPacketInfo& info);
  bool CanCreate();
  uint64_t Create(uint8_t* buf, uint64_t room, uint8_t* allCovered, uint8_t* seqUsed);
  uint64_t Parse(FeedbackInfo* info, const uint8_t* data, uint64_t len);
  // Null until the creator has been instantiated. The proxy keeps ownership, so the caller must
  // not delete the pointer or use it after the proxy is gone.
  FeedbackCreator* Creator() { return creator_.get(); }

 private:
  void Reset();
  std::unique_ptr<FeedbackCreator> creator_;
  std::unique_ptr<FeedbackRestorer> restorer_;
};

}  // namespace cc

extern "C" {
// Handles are untyped, so the compiler cannot catch one of another kind being passed to the
// functions below.
CC_EXPORT void* InstantiateTransportProxyInstance(void);
CC_EXPORT void* InstantiateFeedbackInstance(CCLogLevel level, CCLogCallback callback);
// LogTrace adds a connection suffix to its lines for each id except kNoConnectionId (0xFFFFFFFF).
CC_EXPORT void* InstantiateFeedbackInstanceWithId(CCLogLevel level, CCLogCallback callback, uint32_t cid);
CC_EXPORT void UpdateFeedbackLogLevel(void* handle, CCLogLevel level);
CC_EXPORT void OnReceivedPacket(void* handle, const RecvPacketInfo* info, uint64_t count);
CC_EXPORT uint32_t ShouldGenerateFeedback(void* handle);
CC_EXPORT uint64_t CreateFeedbackFrame(void* handle, uint8_t* buf, uint64_t room, uint8_t* allCovered,
                                       uint8_t* seqUsed);
CC_EXPORT uint64_t ParseFeedbackFrame(void* handle, FeedbackInfo* info, const uint8_t* payload, uint64_t len);
CC_EXPORT void DestructTransportProxyInstance(void* handle);
}

#endif
