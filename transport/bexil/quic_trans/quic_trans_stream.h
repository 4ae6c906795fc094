// A data stream: a kit stream that hands readable data, the end of stream,
// write readiness and its close to the stream handler sitting on it.  Loop
// thread only.
#pragma once

#include <cstddef>
#include <string_view>

#include "quic/core/quic_stream.h"

namespace bexil {

// What a stream tells its handler (data streams and message streams alike).
class QuicTransStreamNotifier {
 public:
  virtual ~QuicTransStreamNotifier() = default;
  virtual void OnReadable() = 0;
  virtual void OnFinReceived() = 0;
  virtual void OnWritable() = 0;
  virtual void OnClosed() = 0;
};

class QuicTransStream : public quic::QuicStream {
 public:
  // Close codes the handler reports.
  static constexpr int kClosedByReset = -8;
  static constexpr int kClosedByError = -10;
  static constexpr int kClosedBothFin = -17;
  static constexpr int kClosedOther = -20;

  // connection_flow_control false: the stream's bytes leave the connection
  // window alone (the stream window still holds).
  QuicTransStream(quic::QuicStreamId id, quic::QuicSession* session, bool connection_flow_control);
  ~QuicTransStream() override;

  void set_visitor(QuicTransStreamNotifier* visitor) { visitor_ = visitor; }
  QuicTransStreamNotifier* visitor() const { return visitor_; }
  quic::QuicSession* trans_session() const { return session_; }

  // False when the stream takes no new data now or its write side is closed.
  bool WriteData(const char* data, size_t length, bool fin);
  bool WriteFin();
  // The first readable region; none left at the end of the stream delivers
  // the end once.
  bool GetReadableRegion(std::string_view* region);
  // Consuming the last byte before the end delivers the end first.
  void MarkConsumed(size_t bytes);
  bool fin_written() const { return fin_written_; }
  int CloseCode() const;

  void OnDataAvailable() override;
  void OnClose() override;
  void OnCanWriteNewData() override;

 private:
  void DeliverFin();

  quic::QuicSession* session_;
  QuicTransStreamNotifier* visitor_ = nullptr;
  bool fin_delivered_to_visitor_ = false;
  bool fin_written_ = false;
};

}  // namespace bexil
