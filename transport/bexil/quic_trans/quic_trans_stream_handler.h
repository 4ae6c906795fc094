// The transporter's side of one stream.  Send, CanRead, Reset and CanWrite
// come from application threads and answer at once; the work runs in tasks
// on the loop thread, which also gets the stream's notifications.  Tasks
// hold the handler weakly and do nothing once it is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "quic/base/weak_ptr.h"
#include "quic_trans/quic_trans_stream.h"
#include "quic_trans/quic_trans_stream_visitor.h"

namespace bexil {

class QuicTransClientSession;
class TransporterImpl;
class OmnivexMessageStream;

class QuicTransStreamHandler : public QuicTransStreamNotifier,
                               public std::enable_shared_from_this<QuicTransStreamHandler> {
 public:
  enum State { kNew = 0, kOpen = 1, kResetRequested = 2, kClosed = 3 };
  static constexpr uint64_t kResetCode = 6;

  QuicTransStreamHandler(uint32_t local_id, std::weak_ptr<TransporterImpl> client, QuicTransStreamVisitor* visitor,
                         bool connection_flow_control, bool message);
  ~QuicTransStreamHandler() override;

  // Loop thread: takes a stream the peer opened.
  void AttachStream(QuicTransStream* stream);
  void AttachMessageStream(OmnivexMessageStream* stream);

  // Application threads.
  void Open(int priority);
  // Takes the data (null with length 0 for a bare end of stream).
  int Send(std::unique_ptr<char[]> data, size_t length, bool fin);
  int CanRead();
  int Reset();
  bool CanWrite();
  // Loop thread, when the transporter goes: nothing reaches it any more and
  // the stream forgets this handler.
  void Detach();

  uint32_t local_id() const { return local_id_; }
  bool message() const { return message_; }
  int state() const { return state_.load(); }
  QuicTransStream* data_stream() const { return data_stream_; }

  // Stream notifications, loop thread.
  void OnReadable() override;
  void OnFinReceived() override;
  void OnWritable() override;
  void OnClosed() override;

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t length;
  };

  bool Live() const;
  bool Attached() const { return data_stream_ != nullptr || message_stream_ != nullptr; }
  bool WriteOne(const char* data, size_t length, bool fin);
  bool StreamHasBufferedData() const;
  int MessageCloseCode() const;
  void TakeMessageStream(OmnivexMessageStream* stream);
  void TakeSession();
  void OpenTask(int priority);
  void WriteTask(std::unique_ptr<char[]> data, size_t length, bool fin);
  void ResetTask();
  void Flush();
  void ReportError(int code, const std::string& detail);
  template <typename F>
  void PostToSelf(F f);

  const uint32_t local_id_;
  base::WeakPtr<QuicTransClientSession> session_;
  std::weak_ptr<TransporterImpl> client_;
  QuicTransStreamVisitor* visitor_;
  const bool connection_flow_control_;
  QuicTransStream* data_stream_ = nullptr;
  std::deque<Buffer> write_queue_;
  std::atomic<int> state_{kNew};
  bool fin_ = false;
  std::atomic<bool> fin_requested_{false};
  std::mutex mu_;
  bool writable_ = true;
  bool message_;
  OmnivexMessageStream* message_stream_ = nullptr;
  // The message stream's notifications, forwarded to the ones above.
  class MessageEvents;
  std::unique_ptr<MessageEvents> message_events_;
  bool fin_sent_with_data_ = false;
};

}  // namespace bexil
