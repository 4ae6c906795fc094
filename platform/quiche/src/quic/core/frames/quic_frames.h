// Frame objects of the kit.  A QuicFrame holds small frames by value and the
// larger ones by pointer; DeleteFrame releases what it points to.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quic/core/quic_buffer_allocator.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"

namespace quic {

using QuicStreamCount = uint64_t;
using StatelessResetToken = std::array<uint8_t, kQuicStatelessResetTokenLength>;
using QuicPathFrameBuffer = std::array<uint8_t, 8>;

// The stream id that MAX_DATA and DATA_BLOCKED carry in their kit frames:
// they concern the whole connection.
constexpr QuicStreamId kInvalidStreamId = std::numeric_limits<QuicStreamId>::max();
// Every control_frame_id field below starts with this value, so zero cannot double as the id of a
// real control frame.
constexpr QuicControlFrameId kInvalidControlFrameId = 0;
// An exponent of 3 makes one unit of the wire's ACK delay 2^3 = 8 microseconds, so a delay of 1000
// microseconds is written as 125. QUIC assumes this value when a peer announces none.
constexpr uint64_t kDefaultAckDelayExponent = 3;

struct QuicPaddingFrame {
  // -1 fills the rest of the packet.
  int num_padding_bytes = -1;
};

struct QuicPingFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
};

// Has no fields: the type tag in QuicFrame is all that tells it from a ping.
struct QuicMtuDiscoveryFrame {};

struct QuicHandshakeDoneFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
};

// Covers the stream bytes [offset, offset + data_length). QuicFrame stores it by value, so copying
// a frame copies the data_buffer pointer and not the bytes, which must outlive each copy.
struct QuicStreamFrame {
  QuicStreamId stream_id = 0;
  bool fin = false;
  // Zero is valid together with fin: such a frame only ends the stream at offset.
  QuicPacketLength data_length = 0;
  // Not owned: points into the packet or the stream's send buffer.
  const char* data_buffer = nullptr;
  QuicStreamOffset offset = 0;
};

// Has no destructor that frees data_buffer, so deleting the frame leaves the bytes to whoever
// provided them.
struct QuicCryptoFrame {
  QuicCryptoFrame() = default;
  QuicCryptoFrame(EncryptionLevel level, QuicStreamOffset offset, QuicPacketLength length, const char* data)
      : level(level), offset(offset), data_length(length), data_buffer(data) {}
  EncryptionLevel level = ENCRYPTION_INITIAL;
  // Counted separately for each encryption level; the handshake bytes of every level start again
  // at 0.
  QuicStreamOffset offset = 0;
  QuicPacketLength data_length = 0;
  const char* data_buffer = nullptr;
};

// Received packet numbers as ascending, disjoint [min, max) intervals.
class PacketNumberQueue {
 public:
  using Interval = std::pair<uint64_t, uint64_t>;
  // Turns a single number into a half-open range: 7 becomes [7, 8).
  void Add(QuicPacketNumber pn) { AddRange(pn, pn + 1); }
  // [lower, higher)
  void AddRange(QuicPacketNumber lower, QuicPacketNumber higher);
  bool Contains(QuicPacketNumber pn) const;
  bool Empty() const { return intervals_.empty(); }
  // The intervals ascend, so the first one holds the smallest number. The queue must not be empty,
  // because front() of an empty vector is undefined; check Empty() first.
  QuicPacketNumber Min() const { return QuicPacketNumber(intervals_.front().first); }
  // Subtracts 1 because the upper bound is exclusive: with [1, 4) and [6, 9) the result is 8.
  // Needs a non-empty queue, as Min() does.
  QuicPacketNumber Max() const { return QuicPacketNumber(intervals_.back().second - 1); }
  // Counts ranges, not packets: [1, 4) and [6, 9) give 2 although they hold six numbers.
  size_t NumIntervals() const { return intervals_.size(); }
  uint64_t NumPacketsSlow() const;
  // Drops numbers below pn.
  void RemoveUpTo(QuicPacketNumber pn);
  const std::vector<Interval>& intervals() const { return intervals_; }
  // Compares the interval lists, so two queues are equal only if their numbers are split into the
  // same ranges.
  bool operator==(const PacketNumberQueue& o) const { return intervals_ == o.intervals_; }

 private:
  std::vector<Interval> intervals_;
};

struct QuicAckFrame {
  // Stored apart from packets, and nothing in this struct keeps it in step with packets.Max();
  // code that fills or trims one has to look after the other.
  QuicPacketNumber largest_acked;
  // Infinite until set, which keeps a missing delay distinct from a measured delay of zero.
  QuicTime::Delta ack_delay_time = QuicTime::Delta::Infinite();
  PacketNumberQueue packets;
  // Absent means that no counts came with the ACK, which differs from counts that are all zero.
  std::optional<QuicEcnCounts> ecn_counters;
};

struct QuicRstStreamFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicStreamId stream_id = 0;
  uint64_t ietf_error_code = 0;
  // The stream's final size, which lets the receiver settle flow control for bytes that will not
  // arrive.
  QuicStreamOffset byte_offset = 0;
};

struct QuicStopSendingFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicStreamId stream_id = 0;
  uint64_t ietf_error_code = 0;
};

struct QuicConnectionCloseFrame {
  QuicConnectionCloseFrame() = default;
  // A transport close for a kit error.  The kit code travels in front of
  // the reason ("25:idle timeout") so that a kit peer gets it back.
  QuicConnectionCloseFrame(QuicErrorCode error, std::string details);

  QuicConnectionCloseType close_type = IETF_QUIC_TRANSPORT_CONNECTION_CLOSE;
  QuicErrorCode quic_error_code = QUIC_NO_ERROR;
  uint64_t wire_error_code = 0;
  // The frame that caused a transport close; 0 when unknown.
  uint64_t transport_close_frame_type = 0;
  std::string error_details;
};

// Serves single streams and the connection alike. A stream's update must set stream_id, since the
// default makes it an update for the whole connection.
struct QuicWindowUpdateFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicStreamId stream_id = kInvalidStreamId;  // the connection
  // An absolute limit counted from the start of the stream or connection, not an amount to add to
  // the previous one.
  QuicByteCount max_data = 0;
};

struct QuicBlockedFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicStreamId stream_id = kInvalidStreamId;
  QuicStreamOffset offset = 0;
};

struct QuicMaxStreamsFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  // Cumulative over the connection's life, closed streams included: after a limit of 100, room for
  // ten more streams is announced as 110.
  QuicStreamCount stream_count = 0;
  bool unidirectional = false;
};

struct QuicStreamsBlockedFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicStreamCount stream_count = 0;
  bool unidirectional = false;
};

struct QuicNewConnectionIdFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicConnectionId connection_id;
  StatelessResetToken stateless_reset_token{};
  uint64_t sequence_number = 0;
  // Asks the peer to retire all ids with a lower sequence number: 3 retires 0, 1 and 2. It must
  // not exceed sequence_number.
  uint64_t retire_prior_to = 0;
};

struct QuicRetireConnectionIdFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  uint64_t sequence_number = 0;
};

struct QuicPathChallengeFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicPathFrameBuffer data_buffer{};
};

// Must return the exact eight bytes of the challenge it answers; the challenger matches the two by
// these bytes alone.
struct QuicPathResponseFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  QuicPathFrameBuffer data_buffer{};
};

struct QuicNewTokenFrame {
  QuicControlFrameId control_frame_id = kInvalidControlFrameId;
  std::string token;
};

// DATAGRAM (RFC 9221).  A received one points into the packet; one to send
// carries its payload in slices.
struct QuicMessageFrame {
  QuicMessageFrame() = default;
  QuicMessageFrame(QuicMessageId id, const char* data, QuicPacketLength length)
      : message_id(id), data(data), message_length(length) {}
  QuicMessageFrame(QuicMessageId id, std::vector<QuicMemSlice> slices);

  QuicMessageId message_id = 0;
  const char* data = nullptr;
  QuicPacketLength message_length = 0;
  // Each slice holds a reference on its buffer, so the payload stays alive as long as this frame
  // does, unlike the bytes behind data.
  std::vector<QuicMemSlice> message_data;
};

// The system's own frames (quic/core/frames/quic_feedback_frame.h).
struct QuicFeedbackFrame;
// A forward declaration is enough for the pointers in QuicFrame, but code that deletes one of
// these frames needs the full definition.
struct QuicTimeStamp4DGFrame;

// A tagged union. Frames with a string, vector or other non-trivial member must go in by pointer,
// since a by-value member of that kind would take away QuicFrame's implicit copy and destructor.
// Copying a QuicFrame copies only the pointer, and destroying it frees nothing, so exactly one
// copy may be passed to DeleteFrame.
struct QuicFrame {
  // NUM_FRAME_TYPES matches no real frame and marks the empty state; the pointer is set to null so
  // that the union has a defined value.
  QuicFrame() : type(NUM_FRAME_TYPES), ack_frame(nullptr) {}
  explicit QuicFrame(QuicPaddingFrame f) : type(PADDING_FRAME), padding_frame(f) {}
  explicit QuicFrame(QuicPingFrame f) : type(PING_FRAME), ping_frame(f) {}
  explicit QuicFrame(QuicMtuDiscoveryFrame f) : type(MTU_DISCOVERY_FRAME), mtu_discovery_frame(f) {}
  explicit QuicFrame(QuicHandshakeDoneFrame f) : type(HANDSHAKE_DONE_FRAME), handshake_done_frame(f) {}
  explicit QuicFrame(QuicStreamFrame f) : type(STREAM_FRAME), stream_frame(f) {}
  explicit QuicFrame(QuicWindowUpdateFrame f) : type(WINDOW_UPDATE_FRAME), window_update_frame(f) {}
  explicit QuicFrame(QuicBlockedFrame f) : type(BLOCKED_FRAME), blocked_frame(f) {}
  explicit QuicFrame(QuicMaxStreamsFrame f) : type(MAX_STREAMS_FRAME), max_streams_frame(f) {}
  explicit QuicFrame(QuicStreamsBlockedFrame f) : type(STREAMS_BLOCKED_FRAME), streams_blocked_frame(f) {}
  explicit QuicFrame(QuicStopSendingFrame f) : type(STOP_SENDING_FRAME), stop_sending_frame(f) {}
  explicit QuicFrame(QuicPathChallengeFrame f) : type(PATH_CHALLENGE_FRAME), path_challenge_frame(f) {}
  explicit QuicFrame(QuicPathResponseFrame f) : type(PATH_RESPONSE_FRAME), path_response_frame(f) {}
  // This and the following constructors keep the pointer itself and make no copy, so the frame
  // object has to be on the heap for DeleteFrame to release it.
  explicit QuicFrame(QuicAckFrame* f) : type(ACK_FRAME), ack_frame(f) {}
  explicit QuicFrame(QuicRstStreamFrame* f) : type(RST_STREAM_FRAME), rst_stream_frame(f) {}
  explicit QuicFrame(QuicConnectionCloseFrame* f) : type(CONNECTION_CLOSE_FRAME), connection_close_frame(f) {}
  explicit QuicFrame(QuicCryptoFrame* f) : type(CRYPTO_FRAME), crypto_frame(f) {}
  explicit QuicFrame(QuicNewConnectionIdFrame* f) : type(NEW_CONNECTION_ID_FRAME), new_connection_id_frame(f) {}
  explicit QuicFrame(QuicRetireConnectionIdFrame* f)
      : type(RETIRE_CONNECTION_ID_FRAME), retire_connection_id_frame(f) {}
  explicit QuicFrame(QuicNewTokenFrame* f) : type(NEW_TOKEN_FRAME), new_token_frame(f) {}
  explicit QuicFrame(QuicMessageFrame* f) : type(MESSAGE_FRAME), message_frame(f) {}
  explicit QuicFrame(QuicFeedbackFrame* f) : type(FEEDBACK_FRAME), feedback_frame(f) {}
  explicit QuicFrame(QuicTimeStamp4DGFrame* f) : type(TIMESTAMP_4DG_FRAME), timestamp_4dg_frame(f) {}

  // Says which union member is live. Check it before reading one, and change it only together with
  // that member.
  QuicFrameType type;
  union {
    QuicPaddingFrame padding_frame;
    QuicPingFrame ping_frame;
    QuicMtuDiscoveryFrame mtu_discovery_frame;
    QuicHandshakeDoneFrame handshake_done_frame;
    QuicStreamFrame stream_frame;
    QuicWindowUpdateFrame window_update_frame;
    QuicBlockedFrame blocked_frame;
    QuicMaxStreamsFrame max_streams_frame;
    QuicStreamsBlockedFrame streams_blocked_frame;
    QuicStopSendingFrame stop_sending_frame;
    QuicPathChallengeFrame path_challenge_frame;
    QuicPathResponseFrame path_response_frame;
    QuicAckFrame* ack_frame;
    QuicRstStreamFrame* rst_stream_frame;
    QuicConnectionCloseFrame* connection_close_frame;
    QuicCryptoFrame* crypto_frame;
    QuicNewConnectionIdFrame* new_connection_id_frame;
    QuicRetireConnectionIdFrame* retire_connection_id_frame;
    QuicNewTokenFrame* new_token_frame;
    QuicMessageFrame* message_frame;
    QuicFeedbackFrame* feedback_frame;
    QuicTimeStamp4DGFrame* timestamp_4dg_frame;
  };
};
using QuicFrames = std::vector<QuicFrame>;

// Frees the object a pointer frame owns and leaves the frame empty.
void DeleteFrame(QuicFrame* frame);
void DeleteFrames(QuicFrames* frames);
std::ostream& operator<<(std::ostream& os, const QuicFrame& frame);

}  // namespace quic
