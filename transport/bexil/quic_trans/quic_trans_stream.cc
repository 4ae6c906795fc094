/*
 * Passes a kit stream's events to one notifier and guards the writes going the other way. Incoming
 * data is only announced; the notifier then pulls regions and marks them consumed. Three read
 * paths can reach the end of the stream, and a shared flag lets just the first of them tell it.
 */
#include "quic_trans/quic_trans_stream.h"

#include "quic/core/quic_session.h"

namespace bexil {

QuicTransStream::QuicTransStream(quic::QuicStreamId id, quic::QuicSession* session, bool connection_flow_control)
    : quic::QuicStream(id, session, false, quic::BIDIRECTIONAL), session_(session) {
  if (!connection_flow_control) DisableConnectionFlowControlForThisStream();
}

QuicTransStream::~QuicTransStream() {
  if (QuicTransStreamNotifier* v = visitor_) {
    visitor_ = nullptr;
    v->OnClosed();
  }
}

bool QuicTransStream::WriteData(const char* data, size_t length, bool fin) {
  if (!CanWriteNewData() || write_side_closed() || fin_buffered()) return false;
  WriteOrBufferData(std::string_view(data, length), fin);
  if (fin) fin_written_ = true;
  return true;
}

// A repeated call while the stream still accepts writes returns true and queues no second end.
bool QuicTransStream::WriteFin() {
  if (!CanWriteNewData() || write_side_closed()) return false;
  if (!fin_written_ && !fin_buffered()) {
    fin_written_ = true;
    WriteOrBufferData({}, true);
  }
  return true;
}

bool QuicTransStream::GetReadableRegion(std::string_view* region) {
  if (quic::QuicStream::GetReadableRegion(region)) return true;
  if (sequencer()->IsClosed()) DeliverFin();
  return false;
}

// With a final size of 100 and 90 consumed, 10 more bytes deliver the end first; 9 more do not.
void QuicTransStream::MarkConsumed(size_t bytes) {
  quic::QuicStreamSequencer* seq = sequencer();
  // The kit closes the read side (and maybe the stream) as the last byte
  // goes; the end is told before that.
  if (seq->final_size_known() && seq->NumBytesConsumed() + bytes >= seq->final_size()) DeliverFin();
  quic::QuicStream::MarkConsumed(bytes);
}

void QuicTransStream::DeliverFin() {
  if (fin_delivered_to_visitor_) return;
  // Set even with no notifier, so one attached later is not told.
  fin_delivered_to_visitor_ = true;
  if (visitor_) visitor_->OnFinReceived();
}

// Order matters: a stream both reset and in error gives -8.
int QuicTransStream::CloseCode() const {
  if (rst_received() || rst_sent()) return kClosedByReset;
  if (stream_error() != 0 || session_->error() != quic::QUIC_NO_ERROR) return kClosedByError;
  if (fin_sent() && fin_received()) return kClosedBothFin;
  return kClosedOther;
}

void QuicTransStream::OnDataAvailable() {
  if (sequencer()->IsClosed()) {
    DeliverFin();
    return;
  }
  std::string_view region;
  if (visitor_ && quic::QuicStream::GetReadableRegion(&region)) visitor_->OnReadable();
}

void QuicTransStream::OnClose() {
  quic::QuicStream::OnClose();
  // Cleared before the call, so the destructor does not tell the close again.
  if (QuicTransStreamNotifier* v = visitor_) {
    visitor_ = nullptr;
    v->OnClosed();
  }
}

void QuicTransStream::OnCanWriteNewData() {
  if (visitor_ && CanWriteNewData() && !write_side_closed()) visitor_->OnWritable();
}

}  // namespace bexil
