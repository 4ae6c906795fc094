// A stream whose messages travel whole, one per MESSAGE frame, while the
// stream keeps its ids, offsets, flow control and end of stream.  Nothing is
// retransmitted: a sent range counts as acknowledged at once.  Loop thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "message_trans/omnivex_message_fragment.h"
#include "message_trans/omnivex_message_recv_buffer.h"
#include "message_trans/omnivex_message_send_buffer.h"
#include "quic/core/quic_stream.h"

namespace bexil {

class OmnivexMessageStream : public quic::QuicStream, public FragmentPayloadSource {
 public:
  // Implemented by the stream handler that sits on the stream.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void OnDataAvailable() = 0;
    virtual void OnEndOfStream() = 0;
    virtual void OnCanWrite() = 0;
    virtual void OnClosed() = 0;
    // A written message was too large for the current MESSAGE payload and
    // was dropped; the stream goes on with the next one.
    virtual void OnMessageTooLarge(size_t length) = 0;
  };

  static constexpr uint64_t kUnknownOffset = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t kMaxStreamLength = (uint64_t{1} << 62) - 1;

  OmnivexMessageStream(quic::QuicStreamId id, quic::QuicSession* session);
  ~OmnivexMessageStream() override;

  void set_visitor(Visitor* visitor) { visitor_ = visitor; }
  Visitor* visitor() const { return visitor_; }

  // False: not now (buffer full, write side closed or fin buffered); the
  // caller keeps the message and tries again on its can-write notice.
  bool WriteMessage(const char* data, size_t length, bool fin);
  // The oldest unread message; false with none (delivering the end of
  // stream once everything before it was read).
  bool PeekMessage(const char** data, size_t* length);
  void ConsumeMessage(size_t bytes_read) { recv_buffer_.Consume(bytes_read); }
  void OnMessageFragment(const OmnivexMessageFragment& fragment);
  bool SetFinalOffset(uint64_t offset);

  void OnCanWrite() override;
  bool CopyPayload(uint64_t stream_offset, size_t length, char* out) override;

  uint64_t close_offset() const { return close_offset_; }
  uint64_t highest_offset() const { return highest_offset_; }
  bool fin_delivered() const { return fin_delivered_; }
  bool message_fin_received() const { return message_fin_received_; }
  const OmnivexMessageSendBuffer& send_records() const { return send_records_; }
  const OmnivexMessageRecvBuffer& recv_buffer() const { return recv_buffer_; }

 protected:
  void OnDataAvailable() override;
  void OnDataBuffered(quic::QuicStreamOffset offset, quic::QuicByteCount length) override;
  void OnClose() override;
  void OnCanWriteNewData() override;
  void WriteBufferedDataWithBudget(quic::QuicByteCount budget, bool fin, quic::QuicByteCount* bytes_consumed,
                                   bool* fin_consumed) override;

 private:
  friend class OmnivexMessageRecvBuffer;
  void OnRecvBufferReadable() { OnDataAvailable(); }
  // A MESSAGE frame never comes back: what left is acknowledged now.
  void AcknowledgeSent(quic::QuicStreamOffset bytes_written_before);
  void DeliverEndOfStream();
  // The check behind SetFinalOffset, reporting a contradiction (95).
  bool FinalOffsetAcceptable(uint64_t offset);

  OmnivexMessageSendBuffer send_records_;
  OmnivexMessageRecvBuffer recv_buffer_;
  uint64_t close_offset_ = kUnknownOffset;
  uint64_t highest_offset_ = 0;
  bool fin_delivered_ = false;
  bool message_fin_received_ = false;
  Visitor* visitor_ = nullptr;
};

}  // namespace bexil
