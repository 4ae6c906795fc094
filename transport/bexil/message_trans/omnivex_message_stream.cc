/*
 * Carries whole messages over a QUIC stream's offsets, using MESSAGE frames. On sending,
 * OnDataBuffered records each message's boundary, WriteBufferedDataWithBudget sends the messages
 * one by one, and AcknowledgeSent then acknowledges what went out. On receipt, OnMessageFragment
 * checks offsets and final size, then queues the payload for PeekMessage and ConsumeMessage. The
 * end of stream reaches the visitor once, when a fin has arrived and the receive buffer is empty.
 */
#include "message_trans/omnivex_message_stream.h"

#include <string>

#include "quic/base/logging.h"
#include "quic/core/quic_session.h"

namespace bexil {

OmnivexMessageStream::OmnivexMessageStream(quic::QuicStreamId id, quic::QuicSession* session)
    : quic::QuicStream(id, session, false, quic::BIDIRECTIONAL),
      recv_buffer_(this, quic::SimpleBufferAllocator::Get()) {}

OmnivexMessageStream::~OmnivexMessageStream() {
  // OnClose clears visitor_ as well, so a visitor it has already told is not told again here.
  if (Visitor* v = visitor_) {
    visitor_ = nullptr;
    v->OnClosed();
  }
  recv_buffer_.Clear();
}

void OmnivexMessageStream::OnDataAvailable() {
  if (visitor_) visitor_->OnDataAvailable();
}

void OmnivexMessageStream::OnDataBuffered(quic::QuicStreamOffset offset, quic::QuicByteCount length) {
  // The offset becomes the record's key and must equal the send records' next offset when this
  // message's turn comes.
  send_records_.AddMessage(offset, static_cast<uint32_t>(length));
}

void OmnivexMessageStream::OnClose() {
  quic::QuicStream::OnClose();
  if (Visitor* v = visitor_) {
    visitor_ = nullptr;
    v->OnClosed();
  }
}

void OmnivexMessageStream::OnCanWriteNewData() {
  if (visitor_) visitor_->OnCanWrite();
}

bool OmnivexMessageStream::WriteMessage(const char* data, size_t length, bool fin) {
  if (!CanWriteNewData() || write_side_closed() || fin_buffered()) return false;
  // Taken before the write, because the write may send at once; the difference afterwards is the
  // range to acknowledge.
  const quic::QuicStreamOffset before = stream_bytes_written();
  WriteOrBufferData(std::string_view(data ? data : "", data ? length : 0), fin);
  AcknowledgeSent(before);
  return true;
}

void OmnivexMessageStream::OnCanWrite() {
  const quic::QuicStreamOffset before = stream_bytes_written();
  quic::QuicStream::OnCanWrite();
  AcknowledgeSent(before);
}

void OmnivexMessageStream::AcknowledgeSent(quic::QuicStreamOffset before) {
  const quic::QuicStreamOffset now = stream_bytes_written();
  // A fin without data leaves the byte count unchanged, so it needs its own condition to be
  // acknowledged.
  if (now != before || fin_outstanding()) OnStreamFrameAcked(before, now - before, fin_outstanding());
}

bool OmnivexMessageStream::CopyPayload(uint64_t stream_offset, size_t length, char* out) {
  std::string bytes;
  // A short copy counts as failure; SerializeFragment then returns 0 and the message is not sent.
  if (!send_buffer().WriteStreamData(stream_offset, length, &bytes) || bytes.size() != length) return false;
  bytes.copy(out, length);
  return true;
}

// Sends recorded messages in order until the budget is used up, one does not fit or the session
// refuses one. A message goes whole or not at all: with a budget of 1000 and two messages of 600,
// the first leaves and the second waits with 400 left.
void OmnivexMessageStream::WriteBufferedDataWithBudget(quic::QuicByteCount budget, bool fin,
                                                       quic::QuicByteCount* bytes_consumed, bool* fin_consumed) {
  quic::QuicByteCount consumed = 0;
  bool fin_taken = false;
  for (;;) {
    uint64_t start = 0, remaining = 0;
    uint32_t sent = 0;
    send_records_.CurrentMessage(&start, &remaining, &sent);
    // With a fin requested and no data left, the loop goes on to send an empty fragment that
    // carries just the fin.
    if (remaining == 0 && !fin) break;
    if (remaining > budget) {
      VLOG(1) << "stream " << id() << " send window is not sufficient current message";
      break;
    }
    OmnivexMessageFragment fragment;
    fragment.stream_id = id();
    fragment.start_offset = start;
    fragment.offset = sent;
    // Above 0xFFFF the cast loses bits, but such a message skips SerializeFragment below and is
    // dropped as too large.
    fragment.payload_len = static_cast<uint16_t>(remaining);
    fragment.payload_source = this;
    // The fin belongs on the fragment that uses up the budget: with 300 bytes in messages of 100
    // and 200, the first sees 100 against 300 and the second 200 against 200.
    fragment.fin = remaining == budget && fin;
    const size_t frame_size = FragmentHeaderLength(fragment) + remaining;
    const quic::QuicPacketLength largest = session()->GetCurrentLargestMessagePayload();
    quic::MessageStatus status;
    size_t written = 0;
    if (remaining > 0xFFFF) {
      // Beyond what one fragment can describe.
      status = quic::MESSAGE_STATUS_TOO_LARGE;
    } else {
      quic::QuicBuffer frame(quic::SimpleBufferAllocator::Get(), frame_size);
      written = SerializeFragment(fragment, frame.data(), frame.size());
      // Nothing has been marked as sent yet, so the message keeps its record for a later attempt.
      if (written == 0) break;
      status = session()->SendMessage({std::string_view(frame.data(), written)}).status;
    }
    if (status == quic::MESSAGE_STATUS_SUCCESS) {
      send_buffer().OnStreamDataSent(start + sent, remaining);
      send_records_.MarkSent(remaining);
      // Set on success alone: if the message with the fin is dropped as too large, the fin is
      // reported as not consumed.
      if (fragment.fin) fin_taken = true;
    } else if (status == quic::MESSAGE_STATUS_TOO_LARGE) {
      LOG(WARNING) << "message too large, drop it. quic message frame payload:" << largest
                   << ", send:" << (written ? written : frame_size) << ", app data:" << remaining;
      // Counts as gone, so the stream's offsets stay in step with the peer's.
      send_buffer().OnStreamDataSent(start + sent, remaining);
      send_records_.MarkSent(remaining);
      if (visitor_) visitor_->OnMessageTooLarge(remaining);
    } else {
      break;  // held back now; the next OnCanWrite tries again
    }
    // MarkSent looks the record up by this same offset, so the removal has to come after it.
    send_records_.RemoveMessage(start);
    consumed += remaining;
    budget -= remaining;
    // The budget never exceeds what is buffered, so at 0 a requested fin
    // has just gone with the last message.
    if (fragment.fin || budget == 0) break;
  }
  *bytes_consumed = consumed;
  *fin_consumed = fin_taken;
}

// Checks run from the length limit through the final offset to flow control, and the payload is
// stored last. A fragment that fails one is not buffered.
void OmnivexMessageStream::OnMessageFragment(const OmnivexMessageFragment& f) {
  const uint64_t len = f.payload_len;
  // Each addend is checked before the sum, so a peer's offsets cannot wrap.
  if (f.start_offset > kMaxStreamLength || f.offset > kMaxStreamLength - f.start_offset ||
      kMaxStreamLength - (f.start_offset + f.offset) < len) {
    const uint64_t a = f.start_offset + f.offset;  // for the text only
    LOG(ERROR) << "Receive data on stream " << id() << " reaches max stream length. data offset " << a << " length "
               << len;
    OnUnrecoverableError(quic::QUIC_STREAM_LENGTH_OVERFLOW, "Peer sends more data than allowed on stream " +
                                                                std::to_string(id()) + ". frame: offset = " +
                                                                std::to_string(a) + ", length = " +
                                                                std::to_string(len));
    return;
  }
  const uint64_t a = f.start_offset + f.offset;
  // close_offset_ starts at the largest uint64_t, so this cannot trigger until a final offset has
  // been set.
  if (a + len > close_offset_) {
    OnUnrecoverableError(quic::QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET,
                         "Stream " + std::to_string(id()) + " received data with offset: " + std::to_string(a + len) +
                             ", which is beyond close offset: " + std::to_string(close_offset_));
    return;
  }
  // A contradicting fin is refused before anything changes.
  if (f.fin && !FinalOffsetAcceptable(a + len)) return;
  // Stands ahead of the closed-for-reading check, so a fin still drains the stream when nobody
  // reads any more. The flag keeps a repeated fin from doing it twice.
  if (f.fin && !message_fin_received_) {
    message_fin_received_ = true;
    if (fin_sent()) session()->StreamDraining(id(), type() != quic::BIDIRECTIONAL);
  }
  if (read_side_closed()) {
    LOG(INFO) << "Stream " << id() << " is closed for reading. Ignoring newly received stream data.";
    return;
  }
  // The kit reports a window violation itself (59) and closes.
  if (len > 0 && !MaybeIncreaseHighestReceivedOffset(a + len)) return;
  if (f.fin && !SetFinalOffset(a + len)) return;
  if (len > 0) {
    if (a + len > highest_offset_) highest_offset_ = a + len;
    // This can call the visitor, which may read everything before returning; message_fin_received_
    // is already set, so its PeekMessage can deliver the end of stream.
    recv_buffer_.Append(f.start_offset, f.payload, len);
  }
  if (f.fin && recv_buffer_.buffered() == 0) DeliverEndOfStream();
}

// A repeated fin at the same offset passes. With data seen up to 500, a fin at 400 is refused;
// once the close offset is 500, so is one at 600.
bool OmnivexMessageStream::FinalOffsetAcceptable(uint64_t offset) {
  if (close_offset_ != kUnknownOffset && close_offset_ != offset) {
    OnUnrecoverableError(quic::QUIC_STREAM_SEQUENCER_INVALID_STATE,
                         "Stream " + std::to_string(id()) + " received new final offset: " + std::to_string(offset) +
                             ", which is different from close offset: " + std::to_string(close_offset_));
    return false;
  }
  if (offset < highest_offset_) {
    OnUnrecoverableError(quic::QUIC_STREAM_SEQUENCER_INVALID_STATE,
                         "Stream " + std::to_string(id()) + " received fin with offset: " + std::to_string(offset) +
                             ", which reduces current highest offset: " + std::to_string(highest_offset_));
    return false;
  }
  return true;
}

bool OmnivexMessageStream::SetFinalOffset(uint64_t offset) {
  if (!FinalOffsetAcceptable(offset)) return false;
  close_offset_ = offset;
  return true;
}

bool OmnivexMessageStream::PeekMessage(const char** data, size_t* length) {
  if (message_fin_received_ && recv_buffer_.buffered() == 0) {
    DeliverEndOfStream();
    return false;
  }
  return recv_buffer_.Peek(data, length);
}

void OmnivexMessageStream::DeliverEndOfStream() {
  // Without a visitor fin_delivered_ stays false, so a later PeekMessage can still deliver the
  // end.
  if (fin_delivered_ || !visitor_) return;
  // Set before the callback, so a PeekMessage made inside it does not deliver the end a second
  // time.
  fin_delivered_ = true;
  visitor_->OnEndOfStream();
  CloseReadSide();
}

}  // namespace bexil
