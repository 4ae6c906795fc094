/*
 * Builds and parses the frames that tell a sender which packet numbers arrived and when. The
 * creator records each arrival time by packet number, decides when a frame is due, then packs one
 * status per number into 16-bit chunks, followed by one time delta per received packet. The
 * restorer reverses this: header, chunks, then deltas, whose widths the chunks give. Both halves
 * therefore depend on the same symbols: 0 lost, 1 one-byte delta, 2 two-byte delta. A proxy owns
 * one of each, and the C functions at the end expose it as an opaque handle.
 */
#include "feedback.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "zorvic.h"

namespace cc {

// ---------------------------------------------------------------- byte order

namespace {
// Does no bounds check: the caller must have made sure that n bytes remain. The cursor moves past
// them, so successive calls read successive fields. If n is wider than T, only the low bytes
// survive the cast.
template <class T>
T ReadBE(const uint8_t*& cursor, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | cursor[k];
  cursor += n;
  return static_cast<T>(v);
}

void WriteBE(uint8_t*& cursor, uint64_t value, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    size_t shift = 8 * (n - 1 - k);
    // A shift of 64 or more is undefined in C++, so for n above 8 the extra leading bytes are
    // written as zero instead.
    cursor[k] = shift < 64 ? static_cast<uint8_t>(value >> shift) : 0;
  }
  cursor += n;
}
}  // namespace

uint16_t ReadBigEndianWith16Bit(const uint8_t*& cursor, size_t n) { return ReadBE<uint16_t>(cursor, n); }
uint32_t ReadBigEndianWith32Bit(const uint8_t*& cursor, size_t n) { return ReadBE<uint32_t>(cursor, n); }
uint64_t ReadBigEndianWith64Bit(const uint8_t*& cursor, size_t n) { return ReadBE<uint64_t>(cursor, n); }
void WriteBigEndianWith16Bit(uint8_t*& cursor, uint16_t value, size_t n) { WriteBE(cursor, value, n); }
void WriteBigEndianWith16Bit(uint8_t*& cursor, int16_t value, size_t n) {
  // Going through uint16_t stops a negative value from being sign-extended when it widens to 64
  // bits.
  WriteBE(cursor, static_cast<uint16_t>(value), n);
}
void WriteBigEndianWith32Bit(uint8_t*& cursor, uint32_t value, size_t n) { WriteBE(cursor, value, n); }
void WriteBigEndianWith64Bit(uint8_t*& cursor, uint64_t value, size_t n) { WriteBE(cursor, value, n); }
void WriteBigEndianWith64Bit(uint8_t*& cursor, int64_t value, size_t n) {
  WriteBE(cursor, static_cast<uint64_t>(value), n);
}

// Compares across wraparound: with a = 1 and b = 2^64 - 1 the difference is 2, so a is newer. At a
// distance of exactly 2^63 the signed test would be false both ways round, so the plain comparison
// decides and exactly one order is true.
bool IsNewer(uint64_t a, uint64_t b) {
  uint64_t diff = a - b;
  if (diff == (1ULL << 63)) return a > b;
  return static_cast<int64_t>(diff) > 0;
}

namespace {
// While null, SteadyClockMs reads the system's monotonic clock.
std::atomic<uint64_t (*)()> g_testClock{nullptr};
}  // namespace

void SetFeedbackClockForTesting(uint64_t (*clock)()) { g_testClock = clock; }

uint64_t SteadyClockMs() {
  if (uint64_t (*clock)() = g_testClock.load()) return clock();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// -------------------------------------------------------------------- writer

namespace {
constexpr uint64_t kSpanLimit = 32768;
// Compared with a strict "greater than", so an arrival counts as old from 500000 us on.
constexpr int64_t kOldArrivalUs = 499999;
#if defined(CC_VARIANT_BEXIL)
// The three limits work together in ShouldGenerateFeedback: no frame before the minimum gap, then
// one as soon as the pending count is reached, or at the due gap if anything is pending. Here that
// means 21 pending numbers at 5 ms, or a single one at 26 ms.
constexpr uint64_t kPolicyMinGapMs = 5;
constexpr uint64_t kPolicyDueGapMs = 26;
constexpr uint64_t kPolicyPendingCount = 21;
#else
constexpr uint64_t kPolicyMinGapMs = 50;
constexpr uint64_t kPolicyDueGapMs = 251;
constexpr uint64_t kPolicyPendingCount = 201;
#endif
}  // namespace

FeedbackCreator::FeedbackCreator(std::shared_ptr<LogTrace> trace, MonotonicMsClock clock)
    : log_(std::move(trace)), clock_(clock ? std::move(clock) : MonotonicMsClock(SteadyClockMs)) {
  // Starting from the present makes the first frame wait out the minimum gap too, instead of being
  // due at once.
  lastDueMs_ = clock_();
}

FeedbackCreator::~FeedbackCreator() = default;

void FeedbackCreator::UpdateLogLevel(LogLevel level) {
  if (log_) log_->UpdateLogLevel(level);
}

// Numbers outside the record, below baseSeq_ or from nextSeq_ on, give false, so a packet whose
// entry was already erased also reads as not received.
bool FeedbackCreator::IsPacketRecvd(uint64_t packetNumber) const {
  if (packetNumber < baseSeq_ || packetNumber >= nextSeq_) return false;
  uint64_t idx = packetNumber - baseSeq_;
  return idx < arrivals_.size() && arrivals_[idx] != 0;
}

// Keeps the rule the other methods index by: arrivals_[k] is the arrival time of packet baseSeq_ +
// k, 0 if missing, and the record ends just before nextSeq_. Every branch that changes the deque
// must move baseSeq_ or nextSeq_ with it.
void FeedbackCreator::InputPacket(const RecvPacketInfo& info) {
  const uint64_t p = info.packetNumber;
  const uint64_t t = info.arrivalTime;
  if (t == 0) return;  // 0 marks a missing packet in the record
  if (!initialised_) {
    initialised_ = true;
    // Reporting begins at the first packet seen, so lower numbers are not reported as lost unless
    // one of them arrives later.
    baseSeq_ = reportStart_ = p;
    nextSeq_ = p + 1;
    arrivals_.push_back(t);
    return;
  }
  // Old entries are dropped only once everything recorded has been reported; otherwise statuses
  // still waiting for a frame would be lost.
  if (!arrivals_.empty() && reportStart_ >= nextSeq_) DeleteOldPkts(p, t);
  // A packet arriving after its number was reported pulls the start back, so the next frame covers
  // it and everything after it again.
  if (p < reportStart_) reportStart_ = p;
  if (p >= baseSeq_ && p < nextSeq_ && arrivals_[p - baseSeq_] != 0) return;  // duplicate
  // Must run before the branches below, since it can move baseSeq_ and nextSeq_. It also bounds
  // the run of zeros that a jump forward inserts. If it empties the record, both ends equal p and
  // the first branch stores the packet.
  EraseExcessPackets(p);
  if (p == nextSeq_) {
    arrivals_.push_back(t);
    nextSeq_ = p + 1;
  } else if (p > nextSeq_) {
    arrivals_.insert(arrivals_.end(), p - nextSeq_, 0);
    arrivals_.push_back(t);
    nextSeq_ = p + 1;
  } else if (p < baseSeq_) {
    // Fills the numbers between p and the old base as missing: with base 10 and p = 7, two zeros
    // stand for 8 and 9, and 7 goes in front.
    arrivals_.insert(arrivals_.begin(), baseSeq_ - p - 1, 0);
    arrivals_.push_front(t);
    baseSeq_ = p;
  } else {
    arrivals_[p - baseSeq_] = t;
  }
}

// Trims only from the front and stops at the first recent arrival, because a hole in the middle
// would break the indexing by baseSeq_. Missing entries before that point go as well.
void FeedbackCreator::DeleteOldPkts(uint64_t p, uint64_t t) {
  if (baseSeq_ >= p) return;
  size_t count = 0;
  while (count < arrivals_.size() && baseSeq_ + count < p) {
    uint64_t e = arrivals_[count];
    // The signed difference keeps an entry stamped later than t from looking hugely old.
    bool old = e == 0 || static_cast<int64_t>(t - e) > kOldArrivalUs;
    if (!old) break;
    ++count;
  }
  arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(count));
  baseSeq_ += count;
}

void FeedbackCreator::EraseExcessPackets(uint64_t p) {
  uint64_t i = 0;
  if (p > baseSeq_ + kSpanLimit) {
    // Leaves a span of 32768 numbers ending at p: with base 0 and p = 32769, i is 2 and the record
    // then starts at 2 or later.
    i = p - baseSeq_ - (kSpanLimit - 1);
  } else if (p < nextSeq_ && nextSeq_ - p > kSpanLimit) {
    i = nextSeq_ - p - kSpanLimit;
  } else {
    return;
  }
  // The cut is extended over missing entries so that the record starts with a received packet. The
  // base can end up above reportStart_, which is why readers take the larger of the two.
  if (i < arrivals_.size()) {
    while (i < arrivals_.size() && arrivals_[i] == 0) ++i;
    arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(i));
    baseSeq_ += i;
  } else {
    arrivals_.clear();
    baseSeq_ = nextSeq_ = p;
  }
}

// Answering true has a side effect: it restarts the gap, so an immediate second call gives false.
// Ask once and build the frame on a true answer.
bool FeedbackCreator::ShouldGenerateFeedback() {
  uint64_t now = clock_();
  uint64_t elapsed = now - lastDueMs_;
  if (elapsed < kPolicyMinGapMs) return false;
  uint64_t from = std::max(baseSeq_, reportStart_);
  bool due = false;
  if (elapsed >= kPolicyDueGapMs && static_cast<uint32_t>(nextSeq_ - from) > 0) {
    due = true;
  } else if (nextSeq_ - reportStart_ >= kPolicyPendingCount) {
    due = true;
  }
  if (due) lastDueMs_ = now;
  return due;
}

void FeedbackCreator::ResetFrame() {
  chunks_.clear();
  deltas_.clear();
  chunkCount_ = 0;
  chunkAllSame_ = true;
  chunkHasLarge_ = false;
  byteCount_ = kFeedbackHeaderSize;
  statusCount_ = 0;
}

int FeedbackCreator::GetTrunkType() const {
  if (chunkAllSame_) return 0;
  if (chunkHasLarge_ || chunkCount_ <= 7) return 2;
  return 1;
}

// Tells whether the open chunk must be closed before this symbol is added. Seven symbols fit
// whatever they are (two bits each), up to 14 fit if all are 0 or 1, and a longer chunk must be
// one repeated symbol. After ten 1s, a 0 still fits but a 2 does not.
bool FeedbackCreator::IsChunkFull(uint8_t symbol) const {
  uint32_t n = chunkCount_;
  if (n < 7) return false;
  if (n <= 13 && symbol <= 1 && !chunkHasLarge_) return false;
  if (chunkAllSame_ && chunkSymbols_[0] == symbol && n < kMaxRunLength) return false;
  return true;
}

void FeedbackCreator::SetChunkPacketStatus(uint8_t symbol) {
  if (chunkCount_ == 0) {
    chunkAllSame_ = true;
    chunkHasLarge_ = false;
  } else if (symbol != chunkSymbols_[0]) {
    chunkAllSame_ = false;
  }
  if (symbol == 2) chunkHasLarge_ = true;
  // Symbols past the buffer are only counted. That loses nothing, since a chunk that long is a run
  // and its first symbol stands for all.
  if (chunkCount_ < kMaxBuffered) chunkSymbols_[chunkCount_] = symbol;
  ++chunkCount_;
}

// The flags are only ever switched one way while symbols are added, so after some leave the chunk
// they have to be worked out afresh from those that remain.
void FeedbackCreator::RefreshTrunkStatus() {
  chunkAllSame_ = true;
  chunkHasLarge_ = false;
  uint32_t n = std::min<uint32_t>(chunkCount_, kMaxBuffered);
  for (uint32_t k = 0; k < n; ++k) {
    if (chunkSymbols_[k] != chunkSymbols_[0]) chunkAllSame_ = false;
    if (chunkSymbols_[k] == 2) chunkHasLarge_ = true;
  }
}

// Top bit 0, then two bits of symbol and 13 of length: five packets with symbol 1 give 0x2005.
uint16_t FeedbackCreator::EncodeRunLenthTrunk() const {
  return static_cast<uint16_t>(((chunkSymbols_[0] & 0x3u) << 13) | (chunkCount_ & 0x1FFFu));
}

// Top bits 11, then seven two-bit symbols from the high end: 1, 2, 0 give 0xD800. Unused places
// stay 0, and the reader ignores them by the status count.
uint16_t FeedbackCreator::EncodeStatusVector2BitTrunk() const {
  uint16_t c = 0xC000;
  for (uint32_t k = 0; k < 7 && k < chunkCount_; ++k)
    c |= static_cast<uint16_t>((chunkSymbols_[k] & 0x3u) << (12 - 2 * k));
  return c;
}

// Top bits 10, then 14 one-bit symbols from the high end: 1, 0, 1 give 0xA800.
uint16_t FeedbackCreator::EncodeStatusVector1BitTrunk() const {
  uint16_t c = 0x8000;
  for (uint32_t k = 0; k < kMaxBuffered && k < chunkCount_; ++k)
    c |= static_cast<uint16_t>((chunkSymbols_[k] & 0x1u) << (13 - k));
  return c;
}

// Closes the open chunk in the form that fits. The two-bit form takes only seven symbols, so the
// rest move to the front and open the next chunk: nine mixed 0s and 1s followed by a 2 send seven
// and carry two.
uint16_t FeedbackCreator::EncodeTrunk() {
  uint16_t c;
  if (chunkAllSame_) {
    c = EncodeRunLenthTrunk();
    chunkCount_ = 0;
  } else if (chunkHasLarge_ || chunkCount_ != kMaxBuffered) {
    c = EncodeStatusVector2BitTrunk();
    uint32_t rest = chunkCount_ > 7 ? chunkCount_ - 7 : 0;
    for (uint32_t k = 0; k < rest; ++k) chunkSymbols_[k] = chunkSymbols_[7 + k];
    chunkCount_ = rest;
    RefreshTrunkStatus();
  } else {
    c = EncodeStatusVector1BitTrunk();
    chunkCount_ = 0;
  }
  if (chunkCount_ == 0) {
    chunkAllSame_ = true;
    chunkHasLarge_ = false;
  }
  return c;
}

// Encodes what is left without changing it. A mixed chunk of more than seven symbols holds no 2,
// because IsChunkFull would have closed it first, so one bit each is enough.
uint16_t FeedbackCreator::EncodeEndTrunk() const {
  if (chunkAllSame_) return EncodeRunLenthTrunk();
  if (chunkCount_ <= 7) return EncodeStatusVector2BitTrunk();
  return EncodeStatusVector1BitTrunk();
}

// A symbol's value is also the size of its delta in bytes, so it serves directly in the room
// check. The two bytes of a chunk are charged when its first symbol goes in. On false nothing has
// changed, and the frame can end where it stands.
bool FeedbackCreator::Add2Trunk(uint8_t symbol, uint64_t room) {
  const uint32_t n = chunkCount_;
  if (byteCount_ + symbol + (n == 0 ? 2 : 0) > room) return false;
  if (IsChunkFull(symbol)) {
    if (byteCount_ + symbol + 2 > room) return false;
    chunks_.push_back(EncodeTrunk());
    SetChunkPacketStatus(symbol);
    byteCount_ += 2;
  } else {
    SetChunkPacketStatus(symbol);
    if (n == 0) byteCount_ += 2;
  }
  ++statusCount_;
  return true;
}

FeedbackCreator::AddResult FeedbackCreator::HandleRecvdPkt(uint64_t packetNumber, uint64_t arrival,
                                                           uint64_t room, bool* deltaTooLarge) {
  const int64_t range = static_cast<int64_t>(kReferenceRangeUs);
  // The difference is taken modulo the range of the reference time; a result above half of it is
  // read as a step backwards, as for reordered packets.
  int64_t x = static_cast<int64_t>(arrival - runningTimeUs_) % range;
  if (x > range / 2) x -= range;
  // The division truncates toward zero; adding 125 with the sign of x offsets that.
  int64_t delta = x >= 0 ? (x + 125) / kDeltaUnitUs : (x - 125) / kDeltaUnitUs;
  if (delta < INT16_MIN || delta > INT16_MAX) {
    *deltaTooLarge = true;
    // Ends the frame at this packet. The next frame that starts with it takes its reference from
    // its own arrival, so the step is small again.
    return AddResult::kNoRoom;
  }
  uint8_t symbol = (delta >= 0 && delta <= 255) ? 1 : 2;
  if (!Add2Trunk(symbol, room)) return AddResult::kNoRoom;
  deltas_.push_back({packetNumber, static_cast<int16_t>(delta)});
  byteCount_ += symbol;
  // Advances by the rounded delta, not to the true arrival, matching what a reader adding up the
  // deltas gets. Rounding errors therefore do not pile up.
  runningTimeUs_ += static_cast<uint64_t>(delta * kDeltaUnitUs);
  return AddResult::kAdded;
}

uint64_t FeedbackCreator::GenerateFeedbackPkt(uint8_t* buf, uint64_t room, uint8_t* allCovered,
                                              uint8_t* seqUsed) {
  // The header takes 15 bytes (8 + 1 + 4 + 2) and a chunk 2 more, so 17 is the least room that can
  // carry a status.
  if (!buf || room <= 16) return 0;
  ResetFrame();
  const uint64_t start = std::max(reportStart_, baseSeq_);
  uint64_t written = 0;
  uint64_t trailingLost = 0;
  bool haveHeader = false;
  bool anyReceived = false;
  auto setHeader = [&](uint64_t arrival) {
    frameBase_ = start;
    frameSeq_ = feedbackSeq_;
    if (seqUsed) *seqUsed = frameSeq_;
    // The header holds the arrival in whole reference units, wrapped to its range. The running
    // time starts at that same unit boundary, so the first delta carries the remainder.
    referenceTime_ = static_cast<uint32_t>((arrival % kReferenceRangeUs) / kReferenceUnitUs);
    runningTimeUs_ = (arrival / kReferenceUnitUs) * kReferenceUnitUs;
    haveHeader = true;
  };
  uint64_t i = start;
  for (; i < nextSeq_; ++i) {
    uint64_t a = arrivals_[i - baseSeq_];
    if (a != 0) {
      if (!haveHeader) setHeader(a);
      bool tooLarge = false;
      if (HandleRecvdPkt(i, a, room, &tooLarge) != AddResult::kAdded) break;
      trailingLost = 0;
      anyReceived = true;
    } else {
      if (!Add2Trunk(0, room)) break;
      ++trailingLost;
    }
    ++written;
  }
  if (!anyReceived && written > 0) {
    // The room ran out before the first received packet: the frame carries
    // lost statuses only. Its reference comes from the next received packet
    // so the sender's time mapping stays put, and the statuses count as
    // reported so the next frame moves on.
    for (uint64_t k = i; k < nextSeq_ && !haveHeader; ++k) {
      uint64_t a = arrivals_[k - baseSeq_];
      if (a != 0) setHeader(a);
    }
    if (!haveHeader) setHeader(0);
    trailingLost = 0;
  }
  // Losses at the end of a cut frame are left for the next one, as those packets may still arrive:
  // with 10 and 11 received, 12 and 13 missing and no room for 14, the next frame starts at 12.
  reportStart_ = start + written - trailingLost;
  if (allCovered) *allCovered = reportStart_ == nextSeq_ ? 1 : 0;
  if (written == 0) return 0;
  uint64_t len = WriteFeedbackInfo2Pkt(buf, room);
  ++feedbackSeq_;
  return len;
}

// The deltas come after all the chunks, because a reader needs the symbols to know how wide each
// delta is.
uint64_t FeedbackCreator::WriteFeedbackInfo2Pkt(uint8_t* buf, uint64_t room) const {
  if (byteCount_ > room) return 0;
  uint8_t* cur = buf;
  WriteBigEndianWith64Bit(cur, frameBase_, 8);
  *cur++ = frameSeq_;
  WriteBigEndianWith32Bit(cur, referenceTime_, 4);
  WriteBigEndianWith16Bit(cur, statusCount_, 2);
  CC_LOG(log_, CC_LOG_INFO, "generate feedback %d", static_cast<int>(frameSeq_));
  for (uint16_t c : chunks_) WriteBigEndianWith16Bit(cur, c, 2);
  if (chunkCount_ > 0) WriteBigEndianWith16Bit(cur, EncodeEndTrunk(), 2);
  for (const RecvdDelta& d : deltas_) {
    // Must stay the same test that chose the symbol in HandleRecvdPkt, or the reader would take
    // the wrong number of bytes from here on.
    if (d.delta >= 0 && d.delta <= 255) {
      *cur++ = static_cast<uint8_t>(d.delta);
    } else {
      WriteBigEndianWith16Bit(cur, d.delta, 2);
    }
  }
  return static_cast<uint64_t>(cur - buf);
}

// -------------------------------------------------------------------- reader

namespace {
constexpr size_t kMaxListEntries = 0xFFFF;  // the record's counts are 16-bit
}

FeedbackRestorer::FeedbackRestorer(std::shared_ptr<LogTrace> trace) : log_(std::move(trace)) {}
FeedbackRestorer::~FeedbackRestorer() = default;

void FeedbackRestorer::UpdateLogLevel(LogLevel level) {
  if (log_) log_->UpdateLogLevel(level);
}

// Returns the bytes consumed, or 0 if the input is too short to parse. A truncated frame still
// fills info with the header and whatever packets were read, so a nonzero result does not mean
// that every status is there.
uint64_t FeedbackRestorer::Restore(FeedbackInfo* info, const uint8_t* data, uint64_t len) {
  if (!info || !data || len <= 16) return 0;
  chunks_.clear();
  symbols_.clear();
  received_.clear();
  all_.clear();
  RestoreBaseFeedbackInfo(data);
  consumed_ = kFeedbackHeaderSize;
  // Deltas start right after the last chunk, so if the chunks are cut short there is no telling
  // where they begin and none are read.
  if (RestoreTrunkInfo(data, len)) RestoreDeltaInfo(data, len);
  SetFeedbackInfo(info);
  return consumed_;
}

void FeedbackRestorer::RestoreBaseFeedbackInfo(const uint8_t* data) {
  const uint8_t* cur = data;
  baseSeq_ = ReadBigEndianWith64Bit(cur, 8);
  feedbackSeq_ = *cur++;
  referenceTime_ = ReadBigEndianWith32Bit(cur, 4);
  statusCount_ = ReadBigEndianWith16Bit(cur, 2);
}

bool FeedbackRestorer::RestoreTrunkInfo(const uint8_t* data, uint64_t len) {
  while (symbols_.size() < statusCount_) {
    // The subtraction is unsigned and relies on consumed_ never passing len; each advance is
    // checked first to keep that so.
    if (len - consumed_ < 2) {
      CC_LOG(log_, CC_LOG_WARN, "truncated feedback, chunks end at %llu of %u statuses",
             static_cast<unsigned long long>(symbols_.size()), static_cast<unsigned>(statusCount_));
      return false;
    }
    const uint8_t* cur = data + consumed_;
    uint16_t chunk = ReadBigEndianWith16Bit(cur, 2);
    consumed_ += 2;
    chunks_.push_back(chunk);
    // Limits a vector chunk to the statuses still expected, so the padding in the last one is not
    // taken for lost packets.
    uint16_t remaining = static_cast<uint16_t>(statusCount_ - symbols_.size());
    if ((chunk & 0x8000) == 0) {
      RestoreRunLengthTrunk(chunk);
    } else if ((chunk & 0x4000) != 0) {
      RestoreStatusVector2BitTrunk(chunk, remaining);
    } else {
      RestoreStatusVector1BitTrunk(chunk, remaining);
    }
  }
  return true;
}

void FeedbackRestorer::RestoreRunLengthTrunk(uint16_t chunk) {
  uint8_t symbol = static_cast<uint8_t>((chunk >> 13) & 0x3);
  uint16_t run = chunk & 0x1FFF;
  symbols_.insert(symbols_.end(), run, symbol);
}

void FeedbackRestorer::RestoreStatusVector2BitTrunk(uint16_t chunk, uint16_t remaining) {
  uint16_t n = std::min<uint16_t>(remaining, 7);
  for (uint16_t k = 0; k < n; ++k) symbols_.push_back(static_cast<uint8_t>((chunk >> (12 - 2 * k)) & 0x3));
}

void FeedbackRestorer::RestoreStatusVector1BitTrunk(uint16_t chunk, uint16_t remaining) {
  uint16_t n = std::min<uint16_t>(remaining, 14);
  for (uint16_t k = 0; k < n; ++k) symbols_.push_back(static_cast<uint8_t>((chunk >> (13 - k)) & 0x1));
}

void FeedbackRestorer::RestoreDeltaInfo(const uint8_t* data, uint64_t len) {
  for (size_t k = 0; k < symbols_.size() && all_.size() < kMaxListEntries; ++k) {
    uint8_t s = symbols_[k];
    // Symbol 3, which the creator does not produce, is read like 2, as a two-byte delta.
    size_t need = s == 0 ? 0 : (s == 1 ? 1 : 2);
    // On truncation the packets read so far are kept, so the packet counts can be lower than
    // numberSequenceCount.
    if (len - consumed_ < need) break;
    const uint8_t* cur = data + consumed_;
    ReceivedPacket pkt{baseSeq_ + k, 0, 0};
    if (s == 0) {
      all_.push_back(pkt);
      continue;
    }
    if (s == 1) {
      pkt.delta = *cur;
    } else {
      pkt.delta = static_cast<int16_t>(ReadBigEndianWith16Bit(cur, 2));
    }
    consumed_ += need;
    pkt.received = 1;
    received_.push_back(pkt);
    all_.push_back(pkt);
  }
}

uint16_t FeedbackRestorer::SetRecvedPktsStruct(ReceivedPacket* out) const {
  // Covers a failed allocation in SetFeedbackInfo as well: the count then stays 0 beside the null
  // pointer. Otherwise out must have room for all of received_.
  if (!out) return 0;
  for (size_t k = 0; k < received_.size(); ++k) out[k] = received_[k];
  return static_cast<uint16_t>(received_.size());
}

uint16_t FeedbackRestorer::SetAllPktsStruct(ReceivedPacket* out) const {
  if (!out) return 0;
  for (size_t k = 0; k < all_.size(); ++k) out[k] = all_[k];
  return static_cast<uint16_t>(all_.size());
}

// The arrays come from malloc and no pointer to them is kept here, so whoever holds info must free
// them. Pointers already in info are overwritten without being freed, so release them before
// reusing it.
void FeedbackRestorer::SetFeedbackInfo(FeedbackInfo* info) const {
  info->baseSequenceNumber = baseSeq_;
  info->numberSequenceCount = statusCount_;
  info->baseTimeus = static_cast<uint64_t>(referenceTime_) * kReferenceUnitUs;
  info->feedbackSequence = feedbackSeq_;
  info->receivedPackets = nullptr;
  info->receivedPacketsCount = 0;
  info->allPackets = nullptr;
  info->allPacketsCount = 0;
  if (!received_.empty()) {
    info->receivedPackets = static_cast<ReceivedPacket*>(malloc(received_.size() * sizeof(ReceivedPacket)));
    info->receivedPacketsCount = SetRecvedPktsStruct(info->receivedPackets);
  }
  if (!all_.empty()) {
    info->allPackets = static_cast<ReceivedPacket*>(malloc(all_.size() * sizeof(ReceivedPacket)));
    info->allPacketsCount = SetAllPktsStruct(info->allPackets);
  }
}

// --------------------------------------------------------------------- proxy

FeedbackProxy::~FeedbackProxy() { Reset(); }

void FeedbackProxy::Reset() {
  restorer_.reset();
  creator_.reset();
}

// Replaces both halves, so arrivals recorded but not yet reported are dropped. An empty clock
// falls back to the steady one in the creator.
void FeedbackProxy::InstantiateCreatorAndRestorer(MonotonicMsClock clock) {
  Reset();
  creator_ = std::make_unique<FeedbackCreator>(std::make_shared<LogTrace>(CC_LOG_INFO, nullptr), std::move(clock));
  restorer_ = std::make_unique<FeedbackRestorer>();
}

void FeedbackProxy::InstantiateCreatorAndRestorer(LogLevel level, CCLogCallback callback, uint32_t cid,
                                                  MonotonicMsClock clock) {
  Reset();
  creator_ = std::make_unique<FeedbackCreator>(std::make_shared<LogTrace>(level, callback, cid), std::move(clock));
  restorer_ = std::make_unique<FeedbackRestorer>(std::make_shared<LogTrace>(level, callback, cid));
}

// Each half has its own LogTrace, so the level has to be set on both.
void FeedbackProxy::UpdateFeedbackLogLevel(LogLevel level) {
  if (creator_) creator_->UpdateLogLevel(level);
  if (restorer_) restorer_->UpdateLogLevel(level);
}

void FeedbackProxy::ProcessIncomingPacket(const RecvPacketInfo& info) {
  if (creator_) creator_->InputPacket(info);
}

// Before instantiation the proxy has no halves; this and the calls around it then do nothing and
// return false or 0.
bool FeedbackProxy::CanCreate() { return creator_ && creator_->ShouldGenerateFeedback(); }

uint64_t FeedbackProxy::Create(uint8_t* buf, uint64_t room, uint8_t* allCovered, uint8_t* seqUsed) {
  return creator_ ? creator_->GenerateFeedbackPkt(buf, room, allCovered, seqUsed) : 0;
}

uint64_t FeedbackProxy::Parse(FeedbackInfo* info, const uint8_t* data, uint64_t len) {
  return restorer_ ? restorer_->Restore(info, data, len) : 0;
}

}  // namespace cc

// ------------------------------------------------------- function interface

extern "C" {

// The handle returned is an owned FeedbackProxy; release it with DestructTransportProxyInstance,
// not free. This one has no log callback.
void* InstantiateTransportProxyInstance(void) {
  auto* proxy = new cc::FeedbackProxy();
  proxy->InstantiateCreatorAndRestorer();
  return proxy;
}

void* InstantiateFeedbackInstance(CCLogLevel level, CCLogCallback callback) {
  auto* proxy = new cc::FeedbackProxy();
  proxy->InstantiateCreatorAndRestorer(level, callback, 0);
  return proxy;
}

void* InstantiateFeedbackInstanceWithId(CCLogLevel level, CCLogCallback callback, uint32_t cid) {
  auto* proxy = new cc::FeedbackProxy();
  proxy->InstantiateCreatorAndRestorer(level, callback, cid);
  return proxy;
}

void UpdateFeedbackLogLevel(void* handle, CCLogLevel level) {
  if (handle) static_cast<cc::FeedbackProxy*>(handle)->UpdateFeedbackLogLevel(level);
}

void OnReceivedPacket(void* handle, const RecvPacketInfo* info, uint64_t count) {
  // Takes exactly one packet per call: with any other count nothing is recorded, not even the
  // first.
  if (!handle || !info || count != 1) return;
  static_cast<cc::FeedbackProxy*>(handle)->ProcessIncomingPacket(*info);
}

// A true answer restarts the creator's gap, so this is not a plain query.
uint32_t ShouldGenerateFeedback(void* handle) {
  if (!handle) return 0;
  return static_cast<cc::FeedbackProxy*>(handle)->CanCreate() ? 1 : 0;
}

uint64_t CreateFeedbackFrame(void* handle, uint8_t* buf, uint64_t room, uint8_t* allCovered, uint8_t* seqUsed) {
  if (!handle) return 0;
  return static_cast<cc::FeedbackProxy*>(handle)->Create(buf, room, allCovered, seqUsed);
}

uint64_t ParseFeedbackFrame(void* handle, FeedbackInfo* info, const uint8_t* payload, uint64_t len) {
  if (!handle) return 0;
  return static_cast<cc::FeedbackProxy*>(handle)->Parse(info, payload, len);
}

void DestructTransportProxyInstance(void* handle) {
  // A null handle is fine, as deleting null does nothing.
  delete static_cast<cc::FeedbackProxy*>(handle);
}

}  // extern "C"
