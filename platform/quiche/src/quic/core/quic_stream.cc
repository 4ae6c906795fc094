/*
 * Carries a stream's bytes between its user and the session under two flow control windows, the
 * stream's own and the connection's. Outgoing bytes enter the send buffer, go to the session in
 * slices as both windows allow, and stay there until acknowledged so that lost ranges can go
 * again. Incoming frames are charged to the windows before the sequencer sees them, and consumed
 * or dropped bytes give credit back. The two directions close separately. The session is told to
 * close the stream when both are closed, no final size is awaited and nothing sent still needs an
 * acknowledgement.
 */
#include "quic/core/quic_stream.h"

#include <algorithm>

#include "quic/core/quic_session.h"

namespace quic {

QuicStream::QuicStream(QuicStreamId id, QuicSession* session, bool is_static, StreamType type)
    : id_(id),
      session_(session),
      is_static_(is_static),
      type_(type),
      flow_controller_(session->peer_stream_window(id), session->local_limits().stream_window) {
  // The direction a one-way stream lacks counts as closed from the start, so MaybeClose waits only
  // for the other one.
  if (type_ == READ_UNIDIRECTIONAL) write_side_closed_ = true;
  if (type_ == WRITE_UNIDIRECTIONAL) read_side_closed_ = true;
}

QuicStream::~QuicStream() = default;

void QuicStream::WriteOrBufferData(std::string_view data, bool fin) {
  // A buffered fin fixes the length of the stream, so any later write, even an empty one, closes
  // the connection. The same holds for a write after Reset, which closes the write side.
  if (write_side_closed_ || fin_buffered_) {
    OnUnrecoverableError(QUIC_STREAM_DATA_AFTER_TERMINATION,
                         "Stream " + std::to_string(id_) + " write after the write side was closed");
    return;
  }
  if (!data.empty()) {
    // Read before saving, because saving moves stream_offset() to the end of the new bytes.
    const QuicStreamOffset offset = send_buffer_.stream_offset();
    send_buffer_.SaveStreamData(data);
    OnDataBuffered(offset, data.size());
  }
  if (fin) fin_buffered_ = true;
  WriteBufferedData();
}

void QuicStream::WriteOrBufferOwnedData(std::string&& data, bool fin) {
  if (write_side_closed_ || fin_buffered_) {
    OnUnrecoverableError(QUIC_STREAM_DATA_AFTER_TERMINATION,
                         "Stream " + std::to_string(id_) + " write after the write side was closed");
    return;
  }
  if (!data.empty()) {
    const QuicStreamOffset offset = send_buffer_.stream_offset();
    // The length is taken before the move, after which the string's size can't be relied on.
    const QuicByteCount length = data.size();
    send_buffer_.SaveStreamData(std::move(data));
    OnDataBuffered(offset, length);
  }
  if (fin) fin_buffered_ = true;
  WriteBufferedData();
}

void QuicStream::WriteBufferedData() {
  if (!HasBufferedData() || !session_->connected()) return;
  // Every stream stays within the peer's MAX_DATA: a standard peer counts
  // all stream bytes against it.
  QuicByteCount budget = std::min<QuicByteCount>(BufferedDataBytes(), flow_controller_.SendWindowSize());
  budget = std::min(budget, session_->flow_controller()->SendWindowSize());
  // The fin may go only with the last buffered byte. With 50000 bytes buffered and windows of
  // 40000 and 30000 the budget is 30000 and the fin waits. With nothing buffered, 0 equals 0, so a
  // bare fin goes out even when both windows are used up.
  const bool fin_request = fin_buffered_ && budget == BufferedDataBytes();
  QuicByteCount consumed = 0;
  bool fin_consumed = false;
  if (budget > 0 || fin_request) WriteBufferedDataWithBudget(budget, fin_request, &consumed, &fin_consumed);

  // Only what the transport took is charged, and only here: WriteRetransmissions charges nothing,
  // since its bytes were paid for when first sent.
  flow_controller_.AddBytesSent(consumed);
  session_->flow_controller()->AddBytesSent(consumed);
  if (consumed > 0) session_->OnStreamBytesWritten(id_, consumed);

  QuicStreamOffset limit;
  if (flow_controller_.ShouldSendBlocked(&limit)) {
    QuicBlockedFrame f;
    f.stream_id = id_;
    f.offset = limit;
    session_->WriteControlFrame(QuicFrame(f));
  }
  if (session_->flow_controller()->ShouldSendBlocked(&limit)) {
    QuicBlockedFrame f;  // connection level
    f.offset = limit;
    session_->WriteControlFrame(QuicFrame(f));
  }
  if (fin_consumed) {
    fin_sent_ = true;
    // Must be set before CloseWriteSide, whose MaybeClose would otherwise find nothing outstanding
    // and could close the stream before the fin is acknowledged.
    fin_outstanding_ = true;
    CloseWriteSide();
  } else if ((consumed < budget || (fin_request && !fin_consumed)) && session_->connected()) {
    // The transport held the rest back; it asks again when it can write.
    session_->MarkStreamWriteBlocked(id_);
  } else if (consumed > 0 && consumed == budget && HasBufferedData() && !flow_controller_.IsBlocked() &&
             !session_->flow_controller()->IsBlocked()) {
    // The transport took all it was offered; more waits for the next turn.
    session_->MarkStreamWriteBlocked(id_);
  }
}

void QuicStream::WriteBufferedDataWithBudget(QuicByteCount budget, bool fin, QuicByteCount* bytes_consumed,
                                            bool* fin_consumed) {
  // Views into the buffer, which nothing changes while the transport
  // takes them; in slices as the transport takes them.
  const QuicStreamOffset offset = send_buffer_.stream_bytes_written();
  // The start offset stays fixed while OnStreamDataSent advances the buffer's own position, so
  // each slice is addressed as offset + total.
  QuicByteCount total = 0;
  bool fin_taken = false;
  std::string_view data;
  // The body runs once even for a budget of zero, which is how a fin without data is sent.
  do {
    // A budget of 80 KiB goes out as 32, 32 and 16 KiB. Only the third slice reaches total + n ==
    // budget and may carry the fin.
    const QuicByteCount n = std::min<QuicByteCount>(budget - total, kWriteSlice);
    send_buffer_.StreamData(offset + total, n, &data);
    const QuicConsumedData taken =
        session_->WritevData(id_, offset + total, data, fin && total + n == budget, NOT_RETRANSMISSION);
    send_buffer_.OnStreamDataSent(offset + total, taken.bytes_consumed);
    total += taken.bytes_consumed;
    fin_taken = taken.fin_consumed;
    // A short take means the transport is full. The caller then sees less consumed than budgeted
    // and asks for another turn.
    if (taken.bytes_consumed < n) break;
  } while (total < budget && session_->connected());
  *bytes_consumed = total;
  *fin_consumed = fin_taken;
}

// Sends the lost ranges lowest offset first, then a lost fin that no data frame could carry.
// Whatever the transport refuses stays pending, and the stream is marked for another turn.
void QuicStream::WriteRetransmissions() {
  while (send_buffer_.HasPendingRetransmission() && session_->connected()) {
    QuicStreamOffset offset;
    QuicByteCount length;
    send_buffer_.NextPendingRetransmission(&offset, &length);
    // The rest of a longer range stays pending and comes up as the first range on the next pass.
    length = std::min<QuicByteCount>(length, kWriteSlice);
    std::string_view data;
    if (!send_buffer_.StreamData(offset, length, &data)) break;
    // The fin can ride along only if this slice ends exactly at the end of everything written.
    const bool fin = fin_lost_ && offset + length == send_buffer_.stream_offset();
    const QuicConsumedData consumed = session_->WritevData(id_, offset, data, fin, LOSS_RETRANSMISSION);
    const QuicByteCount taken = consumed.bytes_consumed;
    if (taken == 0) {
      session_->MarkStreamWriteBlocked(id_);  // the transport is blocked: next turn
      return;
    }
    // Takes the sent bytes out of the pending set; without this the loop would pick the same range
    // again.
    send_buffer_.OnStreamDataSent(offset, taken);
    if (consumed.fin_consumed) fin_lost_ = false;
    if (taken < length) {
      session_->MarkStreamWriteBlocked(id_);
      return;
    }
  }
  // Reached with the fin still lost when the last bytes needed no resending; an empty frame at the
  // end offset carries it.
  if (fin_lost_ && session_->connected()) {
    const QuicStreamOffset end = send_buffer_.stream_offset();
    if (session_->WritevData(id_, end, {}, true, LOSS_RETRANSMISSION).fin_consumed)
      fin_lost_ = false;
    else
      session_->MarkStreamWriteBlocked(id_);
  }
}

void QuicStream::OnCanWrite() {
  if (HasPendingRetransmission()) WriteRetransmissions();
  // New data waits while any lost range or fin is still unsent.
  if (HasPendingRetransmission()) return;
  if (!write_side_closed_) WriteBufferedData();
  // More data is invited only while no fin is buffered and less than kBufferedDataThreshold waits
  // unsent.
  if (!fin_buffered_ && !write_side_closed_ && CanWriteNewData()) OnCanWriteNewData();
}

void QuicStream::OnStreamFrameAcked(QuicStreamOffset offset, QuicByteCount length, bool fin) {
  QuicByteCount newly = 0;
  // The buffer refuses a range that ends beyond the bytes written so far, and that ends the
  // connection.
  if (!send_buffer_.OnStreamDataAcked(offset, length, &newly)) {
    OnUnrecoverableError(QUIC_INTERNAL_ERROR, "Trying to ack unsent data.");
    return;
  }
  // The acknowledgement may arrive after the fin was declared lost, so the planned resend is
  // cancelled too.
  if (fin) {
    fin_outstanding_ = false;
    fin_lost_ = false;
  }
  // One report covers all blocks that this acknowledgement completed; clearing the flag keeps the
  // next one from reporting them again.
  if (send_buffer_.block_fully_acked()) {
    session_->OnStreamBlockFullyAcked(id_);
    send_buffer_.ResetBlockFullyAcked();
  }
  // This may be the last acknowledgement a draining stream was waiting for.
  MaybeClose();
}

void QuicStream::OnStreamFrameLost(QuicStreamOffset offset, QuicByteCount length, bool fin) {
  if (rst_sent_) return;  // a reset stream sends nothing again
  send_buffer_.OnStreamDataLost(offset, length);
  // A loss reported after the fin was acknowledged must not send it again.
  if (fin && fin_outstanding_) fin_lost_ = true;
  ReportBlockState();
  if (HasPendingRetransmission()) session_->MarkStreamWriteBlocked(id_);
}

void QuicStream::ReportBlockState() {
  QuicStreamBlockState state;
  if (send_buffer_.OldestBlockState(&state)) session_->OnStreamBlockState(id_, state);
}

void QuicStream::OnZeroRttRejected(QuicStreamOffset send_window) {
  if (rst_sent_) return;
  // Bytes already sent count as buffered again, which the HasBufferedData test at the end depends
  // on.
  send_buffer_.MarkAllUnsent();
  flow_controller_.ResetSendSide(send_window);
  fin_lost_ = false;
  // Sending the fin had closed the write side. It is reopened because OnCanWrite skips new data on
  // a closed one. fin_buffered_ stays set, so the fin goes again after the data and further writes
  // are still refused.
  if (fin_sent_) {
    fin_sent_ = false;
    fin_outstanding_ = false;
    write_side_closed_ = false;
  }
  if (HasBufferedData()) session_->MarkStreamWriteBlocked(id_);
}

void QuicStream::OnWindowUpdateFrame(QuicStreamOffset max_data) {
  if (flow_controller_.UpdateSendWindowOffset(max_data) && HasBufferedData())
    session_->MarkStreamWriteBlocked(id_);
}

bool QuicStream::MaybeIncreaseHighestReceivedOffset(QuicStreamOffset new_offset) {
  // The old value is kept because only the increase is charged to the connection.
  const QuicStreamOffset old = flow_controller_.highest_received_byte_offset();
  // A duplicate or reordered frame that raises nothing costs no window.
  if (!flow_controller_.UpdateHighestReceivedOffset(new_offset)) return true;
  if (flow_controller_.FlowControlViolation()) {
    OnUnrecoverableError(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA,
                         "Flow control violation on stream " + std::to_string(id_) + ", our window: " +
                             std::to_string(flow_controller_.receive_window_offset()) + ", offset received " +
                             std::to_string(new_offset));
    return false;
  }
  QuicFlowController* conn = session_->flow_controller();
  if (!stream_contributes_to_connection_flow_control_) {
    // A peer may leave such a stream out of its connection window: its bytes
    // are counted but never refused.
    conn->AddExemptReceivedBytes(new_offset - old);
  } else {
    // If the stream's highest offset goes from 1000 to 1500, the connection's total grows by 500.
    // Gaps count too: a frame covering only 1400 to 1500 costs the same 500.
    conn->UpdateHighestReceivedOffset(conn->highest_received_byte_offset() + (new_offset - old));
    if (conn->FlowControlViolation()) {
      OnUnrecoverableError(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA,
                           "Connection level flow control violation, our window: " +
                               std::to_string(conn->receive_window_offset()) + ", bytes received " +
                               std::to_string(conn->highest_received_byte_offset()));
      return false;
    }
  }
  ReportBlockState();
  return true;
}

void QuicStream::OnStreamFrame(QuicStreamOffset offset, std::string_view data, bool fin) {
  if (read_side_closed_) {
    // After a reset or the consumed end the data is dropped, but a frame
    // that contradicts the final size is still the peer's fault.
    const bool overflow = offset > QuicStreamSequencer::kMaxStreamOffset ||
                          data.size() > QuicStreamSequencer::kMaxStreamOffset - offset;
    // The limit was checked by subtraction, so the sum below can't wrap.
    if (overflow) return;
    const QuicStreamOffset end = offset + data.size();
    if (sequencer_.final_size_known()) {
      if (end > sequencer_.final_size() || (fin && end != sequencer_.final_size()))
        OnUnrecoverableError(QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET,
                             "Stream " + std::to_string(id_) + " received data with offset: " + std::to_string(end) +
                                 ", which is beyond close offset: " + std::to_string(sequencer_.final_size()));
      return;
    }
    // Reset by us: the dropped bytes still count against the windows, and
    // go back to the connection window at once.
    if (rst_sent_ && !rst_received_) {
      // The bytes are charged first and credited next, so the connection's received and consumed
      // totals both include them.
      if (!MaybeIncreaseHighestReceivedOffset(end)) return;
      CreditConnectionUpTo(flow_controller_.highest_received_byte_offset());
      // The fin supplies the final size that Reset was waiting for, so the stream may now close.
      if (fin && awaiting_final_size_) {
        awaiting_final_size_ = false;
        MaybeClose();
      }
    }
    return;
  }
  if (offset <= QuicStreamSequencer::kMaxStreamOffset && data.size() <= QuicStreamSequencer::kMaxStreamOffset - offset &&
      !MaybeIncreaseHighestReceivedOffset(offset + data.size()))
    return;  // nothing buffered beyond the window
  std::string detail;
  const QuicErrorCode error = sequencer_.OnStreamFrame(offset, data, fin, &detail);
  if (error != QUIC_NO_ERROR) {
    OnUnrecoverableError(error, "Stream " + std::to_string(id_) + ": " + detail);
    return;
  }
  // From here on MaybeSendWindowUpdates raises only the connection window, as the peer has no new
  // bytes for this stream.
  if (fin) fin_received_ = true;
  std::string_view region;
  // The second condition tells the reader about an end that leaves no bytes to read.
  if (sequencer_.GetReadableRegion(&region) || (sequencer_.IsClosed() && !fin_delivered_)) OnDataAvailable();
  // The reader saw the end during that call; the read side is done.
  if (sequencer_.IsClosed() && !fin_delivered_) {
    // OnDataAvailable may already have closed the read side through MarkConsumed; this flag makes
    // the closing happen once.
    fin_delivered_ = true;
    CloseReadSide();
  }
}

void QuicStream::MarkConsumed(size_t bytes) {
  const size_t consumed = sequencer_.MarkConsumed(bytes);
  // Credit follows what the sequencer really consumed, which need not equal the number asked for.
  AddBytesConsumed(consumed);
  if (sequencer_.IsClosed() && !fin_delivered_) {
    fin_delivered_ = true;
    CloseReadSide();
  }
}

void QuicStream::AddBytesConsumed(QuicByteCount bytes) {
  flow_controller_.AddBytesConsumed(bytes);
  // Consumed bytes of every stream go back to MAX_DATA, so a peer that
  // counts them all is never left without credit.
  session_->flow_controller()->AddBytesConsumed(bytes);
  // Keeps count of what the connection has got back for this stream, so that CreditConnectionUpTo
  // later returns only the remainder.
  connection_credited_ += bytes;
  MaybeSendWindowUpdates();
}

void QuicStream::CreditConnectionUpTo(QuicStreamOffset offset) {
  // Makes repeated calls harmless. With 300 of 1000 bytes read, a call for 1000 returns 700 and a
  // second one nothing.
  if (offset <= connection_credited_) return;
  const QuicByteCount bytes = offset - connection_credited_;
  connection_credited_ = offset;
  session_->flow_controller()->AddBytesConsumed(bytes);
  MaybeSendWindowUpdates();
}

void QuicStream::MaybeSendWindowUpdates() {
  if (!fin_received_) {
    // A limit of zero means that no update is due.
    if (const QuicStreamOffset limit = flow_controller_.MaybeSendWindowUpdate()) {
      QuicWindowUpdateFrame f;
      f.stream_id = id_;
      f.max_data = limit;
      session_->WriteControlFrame(QuicFrame(f));
    }
  }
  // Checked even after this stream's fin, because other streams share the connection window.
  if (const QuicStreamOffset limit = session_->flow_controller()->MaybeSendWindowUpdate()) {
    QuicWindowUpdateFrame f;
    f.max_data = limit;
    session_->WriteControlFrame(QuicFrame(f));
  }
}

void QuicStream::OnStreamReset(uint64_t error_code, QuicStreamOffset final_size) {
  // A known final size must match exactly; otherwise the new one may not lie below data already
  // seen. With a highest offset of 500, a final size of 400 is an error and 700 is accepted.
  if (sequencer_.final_size_known() ? final_size != sequencer_.final_size()
                                    : final_size < sequencer_.highest_offset()) {
    OnUnrecoverableError(QUIC_STREAM_SEQUENCER_INVALID_STATE,
                         "Stream " + std::to_string(id_) + " reset with final size " + std::to_string(final_size) +
                             " against " + std::to_string(sequencer_.final_size_known() ? sequencer_.final_size()
                                                                                          : sequencer_.highest_offset()));
    return;
  }
  // Bytes the peer sent but that never arrived are charged here, before the same amount is
  // credited back.
  if (!MaybeIncreaseHighestReceivedOffset(final_size)) return;
  rst_received_ = true;
  // If we reset first, our own error code is kept.
  if (!rst_sent_) stream_error_ = error_code;
  // The unread bytes count as consumed for the connection window.
  CreditConnectionUpTo(final_size);
  // Cleared before CloseReadSide, because MaybeClose refuses to close while it is set.
  awaiting_final_size_ = false;
  CloseReadSide();
}

void QuicStream::OnStopSending(uint64_t error_code) {
  // Once the fin is acknowledged or the stream was reset there is nothing left to stop.
  if (!write_side_closed_ || fin_outstanding_) Reset(error_code);
}

void QuicStream::Reset(uint64_t error_code) {
  if (rst_sent_) return;
  rst_sent_ = true;
  stream_error_ = error_code;
  if (type_ != READ_UNIDIRECTIONAL) {
    QuicRstStreamFrame rst;
    rst.stream_id = id_;
    rst.ietf_error_code = error_code;
    // The final size covers only bytes sent at least once, matching what was charged to the
    // windows; buffered bytes that never went out are left out.
    rst.byte_offset = send_buffer_.stream_bytes_written();
    session_->WriteControlFrame(QuicFrame(&rst));
  }
  if (type_ != WRITE_UNIDIRECTIONAL && !read_side_closed_) {
    QuicStopSendingFrame stop;
    stop.stream_id = id_;
    stop.ietf_error_code = error_code;
    session_->WriteControlFrame(QuicFrame(stop));
  }
  fin_outstanding_ = false;
  fin_lost_ = false;
  write_side_closed_ = true;
  if (type_ != WRITE_UNIDIRECTIONAL && !read_side_closed_) {
    // What arrived unread is dropped with the read side.
    CreditConnectionUpTo(flow_controller_.highest_received_byte_offset());
    // Without a fin or a reset from the peer the total it sent is unknown, so the stream stays
    // until OnStreamFrame or OnStreamReset learns it.
    awaiting_final_size_ = !sequencer_.final_size_known() && !rst_received_;
  }
  // Set only now, because the steps above test whether reading was still open.
  read_side_closed_ = true;
  MaybeClose();
}

void QuicStream::CloseReadSide() {
  read_side_closed_ = true;
  MaybeClose();
}

void QuicStream::CloseWriteSide() {
  write_side_closed_ = true;
  MaybeClose();
}

// True while sent data or the fin lacks an acknowledgement. A reset stream never waits, as its
// data won't be sent again.
bool QuicStream::IsWaitingForAcks() const {
  if (rst_sent_) return false;
  return fin_outstanding_ || send_buffer_.stream_bytes_outstanding() > 0;
}

void QuicStream::MaybeClose() {
  // Called after each event that may complete the stream. A draining stream comes back here from
  // OnStreamFrameAcked until nothing is outstanding.
  if (closed_ || !read_side_closed_ || !write_side_closed_ || awaiting_final_size_) return;
  if (IsWaitingForAcks()) {
    // Both sides done but sent data unacknowledged: the stream drains.
    session_->StreamDraining(id_, type_ != BIDIRECTIONAL);
    return;
  }
  // Set before the call, so that a nested MaybeClose returns at once and the session is told only
  // once.
  closed_ = true;
  session_->CloseStream(id_);
}

void QuicStream::OnClose() {}

void QuicStream::OnUnrecoverableError(QuicErrorCode error, const std::string& details) {
  // Ends the whole connection, not just this stream, so the callers above return without further
  // work on the frame or write.
  session_->CloseConnection(error, details);
}

}  // namespace quic
