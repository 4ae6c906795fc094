// One QUIC stream: its receive side (sequencer, stream flow control), its
// send side (send buffer, retransmission of lost data, stream flow control)
// and its share of the connection's flow control.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_flow_controller.h"
#include "quic/core/quic_stream_send_buffer.h"
#include "quic/core/quic_stream_sequencer.h"
#include "quic/core/quic_types.h"

namespace quic {

class QuicSession;

enum StreamType : uint8_t { BIDIRECTIONAL, READ_UNIDIRECTIONAL, WRITE_UNIDIRECTIONAL };

class QuicStream {
 public:
  // Writes stop buffering more once this many bytes wait unsent.
  static constexpr QuicByteCount kBufferedDataThreshold = 128 * 1024;
  // The most one transport write is handed at a time.
  static constexpr QuicByteCount kWriteSlice = 32 * 1024;

  QuicStream(QuicStreamId id, QuicSession* session, bool is_static, StreamType type);
  virtual ~QuicStream();
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  QuicStreamId id() const { return id_; }
  StreamType type() const { return type_; }
  bool is_static() const { return is_static_; }
  QuicSession* session() const { return session_; }

  // --- sending ---
  // Buffers `data` (and the fin) and writes what flow control allows now.
  void WriteOrBufferData(std::string_view data, bool fin);
  // The same, taking the bytes over (no copy when nothing waits unsent).
  void WriteOrBufferOwnedData(std::string&& data, bool fin);
  // Writes buffered data within the stream and connection windows.
  void WriteBufferedData();
  // The session's turn for this stream: lost data first, then new data.
  virtual void OnCanWrite();
  bool CanWriteNewData() const { return BufferedDataBytes() < kBufferedDataThreshold; }
  bool HasBufferedData() const { return BufferedDataBytes() > 0 || (fin_buffered_ && !fin_sent_); }
  bool HasPendingRetransmission() const { return send_buffer_.HasPendingRetransmission() || fin_lost_; }
  QuicByteCount BufferedDataBytes() const { return send_buffer_.BufferedBytes(); }

  // Transport feedback for a STREAM frame this stream sent.
  void OnStreamFrameAcked(QuicStreamOffset offset, QuicByteCount length, bool fin);
  void OnStreamFrameLost(QuicStreamOffset offset, QuicByteCount length, bool fin);
  // 0-RTT refused: what was sent is unsent again, under `send_window`.
  void OnZeroRttRejected(QuicStreamOffset send_window);
  // The peer's MAX_STREAM_DATA.
  void OnWindowUpdateFrame(QuicStreamOffset max_data);

  // --- receiving ---
  void OnStreamFrame(QuicStreamOffset offset, std::string_view data, bool fin);
  // The peer's RESET_STREAM / STOP_SENDING.
  void OnStreamReset(uint64_t error_code, QuicStreamOffset final_size);
  void OnStopSending(uint64_t error_code);
  // Raises the highest received offset; charges the increase to the stream
  // and (unless switched off) the connection window.  False on a violation
  // (the connection is closed).
  bool MaybeIncreaseHighestReceivedOffset(QuicStreamOffset new_offset);
  // The reader consumed bytes: window updates as they become due.
  void AddBytesConsumed(QuicByteCount bytes);
  bool GetReadableRegion(std::string_view* region) const { return sequencer_.GetReadableRegion(region); }
  // Consumes from the readable region; closes the read side at the end.
  void MarkConsumed(size_t bytes);

  // --- state ---
  // Sends RESET_STREAM (and STOP_SENDING on a bidirectional stream) and closes both sides.
  void Reset(uint64_t error_code);
  void CloseReadSide();
  void CloseWriteSide();
  bool read_side_closed() const { return read_side_closed_; }
  bool write_side_closed() const { return write_side_closed_; }
  bool fin_buffered() const { return fin_buffered_; }
  bool fin_sent() const { return fin_sent_; }
  bool fin_received() const { return fin_received_; }
  bool fin_outstanding() const { return fin_outstanding_; }
  bool fin_lost() const { return fin_lost_; }
  bool rst_sent() const { return rst_sent_; }
  bool rst_received() const { return rst_received_; }
  uint64_t stream_error() const { return stream_error_; }
  QuicStreamOffset stream_bytes_written() const { return send_buffer_.stream_bytes_written(); }
  QuicStreamOffset stream_bytes_read() const { return sequencer_.NumBytesConsumed(); }
  // All sent data and the fin acknowledged (or the stream was reset).
  bool IsWaitingForAcks() const;

  QuicStreamSequencer* sequencer() { return &sequencer_; }
  QuicStreamSendBuffer& send_buffer() { return send_buffer_; }
  QuicFlowController* flow_controller() { return &flow_controller_; }
  // The peer may send this stream's bytes beyond the connection window; they
  // are still credited to MAX_DATA once consumed, and what this stream sends
  // stays within the peer's MAX_DATA.
  void DisableConnectionFlowControlForThisStream() { stream_contributes_to_connection_flow_control_ = false; }
  bool stream_contributes_to_connection_flow_control() const {
    return stream_contributes_to_connection_flow_control_;
  }

  // Closes the connection on behalf of this stream.
  void OnUnrecoverableError(QuicErrorCode error, const std::string& details);

 protected:
  // Readable bytes arrived, or the end of the stream.
  virtual void OnDataAvailable() = 0;
  // Called by the session once both sides are closed.
  virtual void OnClose();
  // Each non-empty write, with its stream offset and length, once buffered.
  virtual void OnDataBuffered(QuicStreamOffset /*offset*/, QuicByteCount /*length*/) {}
  // At the end of OnCanWrite when the stream can take new data again.
  virtual void OnCanWriteNewData() {}
  // Writes up to `budget` bytes of new data (and the fin when `fin` and all
  // data fits); reports what it consumed.  The default sends the buffer as
  // STREAM frames.
  virtual void WriteBufferedDataWithBudget(QuicByteCount budget, bool fin, QuicByteCount* bytes_consumed,
                                           bool* fin_consumed);

  friend class QuicSession;

 private:
  void WriteRetransmissions();
  void MaybeSendWindowUpdates();
  void ReportBlockState();
  void MaybeClose();
  // Returns the bytes below `offset` to the connection window once (read,
  // dropped after a reset, or never sent below a final size).
  void CreditConnectionUpTo(QuicStreamOffset offset);

  const QuicStreamId id_;
  QuicSession* const session_;
  const bool is_static_;
  const StreamType type_;
  QuicStreamSequencer sequencer_;
  QuicStreamSendBuffer send_buffer_;
  QuicFlowController flow_controller_;
  bool stream_contributes_to_connection_flow_control_ = true;

  bool read_side_closed_ = false;
  bool write_side_closed_ = false;
  bool fin_buffered_ = false;
  bool fin_sent_ = false;
  bool fin_received_ = false;
  bool fin_outstanding_ = false;
  bool fin_lost_ = false;
  bool fin_delivered_ = false;
  bool rst_sent_ = false;
  bool rst_received_ = false;
  bool closed_ = false;
  // We reset the stream before its final size was known: it stays until a
  // fin or RESET_STREAM tells how much of the connection window to return.
  bool awaiting_final_size_ = false;
  QuicStreamOffset connection_credited_ = 0;
  uint64_t stream_error_ = 0;
};

}  // namespace quic
