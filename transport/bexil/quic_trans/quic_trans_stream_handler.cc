/*
 * Carries an application's stream calls over to the loop thread and the stream's events back to
 * the application's visitor, for data streams and message streams alike. Send, CanRead and Reset
 * check an atomic state, post a task and return at once; later failures come through the visitor.
 * Writes wait in a queue that Flush drains, again whenever the stream becomes writable. A stream
 * must be opened or attached before writes can go anywhere, and the session is held weakly, so it
 * may vanish between tasks.
 */
#include "quic_trans/quic_trans_stream_handler.h"

#include <algorithm>

#include "api/client/transporter_impl.h"
#include "event/task_queue.h"
#include "message_trans/omnivex_message_stream.h"
#include "quic/base/logging.h"
#include "quic_trans/quic_trans_client_session.h"

namespace bexil {

namespace {
// Same value as QuicTransStream::kClosedByError, so a failed open and a stream closed by an error
// differ only in the detail text, which message streams do not pass on.
constexpr int kStreamFailed = -10;
const char kCreateError[] = "stream  created error ~!";
const char kNoStream[] = "stream closed or no created~!";
}  // namespace

// Maps message-stream events onto the same handler methods that a data stream calls directly, so
// both kinds share one path.
class QuicTransStreamHandler::MessageEvents : public OmnivexMessageStream::Visitor {
 public:
  explicit MessageEvents(QuicTransStreamHandler* handler) : handler_(handler) {}
  void OnDataAvailable() override { handler_->OnReadable(); }
  void OnEndOfStream() override { handler_->OnFinReceived(); }
  void OnCanWrite() override { handler_->OnWritable(); }
  void OnClosed() override { handler_->OnClosed(); }
  // Accepted but too large for a MESSAGE frame now: the application hears of it.
  void OnMessageTooLarge(size_t length) override {
    handler_->ReportError(-6, "message of " + std::to_string(length) + " bytes too large");
  }

 private:
  QuicTransStreamHandler* handler_;
};

QuicTransStreamHandler::QuicTransStreamHandler(uint32_t local_id, std::weak_ptr<TransporterImpl> client,
                                               QuicTransStreamVisitor* visitor, bool connection_flow_control,
                                               bool message)
    : local_id_(local_id),
      client_(std::move(client)),
      visitor_(visitor),
      connection_flow_control_(connection_flow_control),
      message_(message) {}

// The streams belong to the session and can outlive this handler, so they must drop their pointers
// to it here.
QuicTransStreamHandler::~QuicTransStreamHandler() {
  if (data_stream_) data_stream_->set_visitor(nullptr);
  data_stream_ = nullptr;
  if (message_stream_) message_stream_->set_visitor(nullptr);
  message_stream_ = nullptr;
}

void QuicTransStreamHandler::TakeMessageStream(OmnivexMessageStream* stream) {
  if (!message_events_) message_events_ = std::make_unique<MessageEvents>(this);
  message_stream_ = stream;
  stream->set_visitor(message_events_.get());
}

void QuicTransStreamHandler::AttachMessageStream(OmnivexMessageStream* stream) {
  TakeSession();
  TakeMessageStream(stream);
  state_.store(kOpen);
  message_ = true;
}

// Needs an attached stream, as data_stream_ is not checked. On a data stream, length 0 means a
// bare end and goes to WriteFin.
bool QuicTransStreamHandler::WriteOne(const char* data, size_t length, bool fin) {
  if (message_stream_) return message_stream_->WriteMessage(data, length, fin);
  return length ? data_stream_->WriteData(data, length, fin) : data_stream_->WriteFin();
}

bool QuicTransStreamHandler::StreamHasBufferedData() const {
  if (message_stream_) return message_stream_->HasBufferedData();
  return data_stream_ && data_stream_->HasBufferedData();
}

// Tests in the same order as QuicTransStream::CloseCode, so both kinds report the same codes. It
// reads message_stream_ unchecked and must run before OnClosed clears that pointer.
int QuicTransStreamHandler::MessageCloseCode() const {
  const OmnivexMessageStream* s = message_stream_;
  if (s->rst_received() || s->rst_sent()) return QuicTransStream::kClosedByReset;
  if (s->stream_error() != 0 || s->session()->error() != quic::QUIC_NO_ERROR) return QuicTransStream::kClosedByError;
  if (s->fin_sent() && s->message_fin_received()) return QuicTransStream::kClosedBothFin;
  return QuicTransStream::kClosedOther;
}

// The task holds only a weak pointer, so a handler released before it runs turns it into a no-op;
// while it runs, the lock keeps the handler alive. This needs the handler to be owned by a
// shared_ptr. The lambda is mutable so that Send's closure can move its data out.
template <typename F>
void QuicTransStreamHandler::PostToSelf(F f) {
  std::weak_ptr<QuicTransStreamHandler> weak = weak_from_this();
  TaskQueue::Get()->PostTask([weak, f = std::move(f)]() mutable {
    if (std::shared_ptr<QuicTransStreamHandler> self = weak.lock()) f(self.get());
  });
}

bool QuicTransStreamHandler::Live() const { return visitor_ && session_.get() != nullptr; }

// Leaves session_ as it was when the client or its session is gone, so callers still have to test
// it.
void QuicTransStreamHandler::TakeSession() {
  if (std::shared_ptr<TransporterImpl> client = client_.lock()) {
    if (QuicTransClientSession* session = client->session()) session_ = session->GetWeakPtr();
  }
}

void QuicTransStreamHandler::AttachStream(QuicTransStream* stream) {
  std::shared_ptr<TransporterImpl> client = client_.lock();
  if (!client || !client->session()) {
    LOG(ERROR) << "client_ is null";
    return;
  }
  session_ = client->session()->GetWeakPtr();
  data_stream_ = stream;
  stream->set_visitor(this);
  state_.store(kOpen);
  message_ = false;
}

// ---------------------------------------------------------------------------
// Application threads

void QuicTransStreamHandler::Open(int priority) {
  PostToSelf([priority](QuicTransStreamHandler* self) { self->OpenTask(priority); });
}

// 0 means queued, not sent. -1 means an end was already requested, -2 that the stream is reset or
// closed.
int QuicTransStreamHandler::Send(std::unique_ptr<char[]> data, size_t length, bool fin) {
  const int state = state_.load();
  if (state == kResetRequested || state == kClosed) return -2;
  if (fin_requested_.load()) return -1;
  if (fin) fin_requested_.store(true);
  // The task owns the data; a task that never runs frees it with itself.
  PostToSelf([data = std::move(data), length, fin](QuicTransStreamHandler* self) mutable {
    self->WriteTask(std::move(data), length, fin);
  });
  return 0;
}

// Offers pending data again, which is how reading resumes after the visitor took 0 bytes and
// stopped the loop in OnReadable.
int QuicTransStreamHandler::CanRead() {
  const int state = state_.load();
  if (state == kResetRequested || state == kClosed) return -2;
  PostToSelf([](QuicTransStreamHandler* self) { self->OnReadable(); });
  return 0;
}

int QuicTransStreamHandler::Reset() {
  int state = state_.load();
  do {
    if (state == kResetRequested || state == kClosed) return -2;
  } while (!state_.compare_exchange_weak(state, kResetRequested));
  PostToSelf([](QuicTransStreamHandler* self) { self->ResetTask(); });
  return 0;
}

// Lets go without any report. Tasks that run later find no visitor or session: even OpenTask,
// which fetches the session again, creates nothing because Live() fails.
void QuicTransStreamHandler::Detach() {
  if (data_stream_) data_stream_->set_visitor(nullptr);
  data_stream_ = nullptr;
  if (message_stream_) message_stream_->set_visitor(nullptr);
  message_stream_ = nullptr;
  visitor_ = nullptr;
  session_ = base::WeakPtr<QuicTransClientSession>();
}

bool QuicTransStreamHandler::CanWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  return writable_;
}

// ---------------------------------------------------------------------------
// Loop thread

void QuicTransStreamHandler::ReportError(int code, const std::string& detail) {
  if (!visitor_) return;
  if (message_)
    visitor_->OnMessageStreamError(local_id_, code);
  else
    visitor_->OnStreamError(local_id_, code, detail);
}

// Only a handler still in kNew gets a stream, so a Reset that came first prevents the creation and
// an error is reported instead.
void QuicTransStreamHandler::OpenTask(int priority) {
  TakeSession();
  QuicTransClientSession* session = session_.get();
  if (message_ && !Attached() && state_.load() == kNew && Live()) {
    if (OmnivexMessageStream* stream = session->CreateOutgoingMessageStream(priority)) {
      TakeMessageStream(stream);
      int expected = kNew;
      // An exchange, not a store: a Reset arriving since the check above has set kResetRequested,
      // which must not be overwritten with kOpen.
      state_.compare_exchange_strong(expected, kOpen);
    } else {
      state_.store(kClosed);
    }
  }
  if (!message_ && !Attached() && state_.load() == kNew && Live()) {
    if (QuicTransStream* stream = session->CreateOutgoingStream(connection_flow_control_)) {
      data_stream_ = stream;
      stream->set_visitor(this);
      int expected = kNew;
      state_.compare_exchange_strong(expected, kOpen);
    } else {
      state_.store(kClosed);
    }
  }
  if ((state_.load() == kClosed || !Attached()) && visitor_ && session_.get()) ReportError(kStreamFailed, kCreateError);
}

void QuicTransStreamHandler::WriteTask(std::unique_ptr<char[]> data, size_t length, bool fin) {
  QuicTransClientSession* session = session_.get();
  // Without a connected session the data is dropped with no error report.
  if (!session || !session->connection()->connected()) return;
  if (state_.load() == kClosed || !Attached()) {
    ReportError(kStreamFailed, kNoStream);
    return;
  }
  quic::QuicConnectionStats& stats = session->connection()->mutable_stats();
  stats.application_bytes_sent += length;
  stats.application_sends += 1;
  if (!stats.first_application_send_time.IsInitialized())
    stats.first_application_send_time = session->connection()->clock()->ApproximateNow();
  if (stats.first_application_stream_id == 0)
    stats.first_application_stream_id = message_stream_ ? message_stream_->id() : data_stream_->id();
  // Each write overwrites the flag, which relies on Send accepting nothing after an end.
  fin_ = fin;
  if (data && length != 0) write_queue_.push_back(Buffer{std::move(data), length});
  Flush();
}

// The end travels with the last buffer: for A, then B with fin, A is written without it and B with
// it. A refused buffer stays at the front for the next call, and the early return keeps the end
// from overtaking it.
void QuicTransStreamHandler::Flush() {
  while (!write_queue_.empty() && Attached()) {
    Buffer& w = write_queue_.front();
    const bool last = write_queue_.size() == 1 && fin_;
    if (!WriteOne(w.data.get(), w.length, last)) {
      std::lock_guard<std::mutex> lock(mu_);
      writable_ = false;
      return;
    }
    if (last) fin_sent_with_data_ = true;
    write_queue_.pop_front();
  }
  // Covers an end requested with no data, or after the queue had emptied. If refused, the flag
  // stays false and the next Flush tries again.
  if (write_queue_.empty() && Attached() && fin_ && !fin_sent_with_data_) {
    if (WriteOne(nullptr, 0, true)) fin_sent_with_data_ = true;
  }
}

// The application hears only of the change from not writable to writable, and only once both this
// queue and the stream's own buffer are empty.
void QuicTransStreamHandler::OnWritable() {
  Flush();
  if (!write_queue_.empty() || !Attached() || StreamHasBufferedData()) return;
  bool was;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was = writable_;
    writable_ = true;
  }
  // The lock is released by now, so the visitor may call CanWrite from its callback without
  // deadlock.
  if (Live() && !was) {
    if (message_)
      visitor_->OnMessageStreamWritable(local_id_);
    else
      visitor_->OnStreamWritable(local_id_);
  }
}

// Loops until nothing is readable, the visitor takes 0, or the stream is gone. If it takes 40 of
// 100 bytes, the other 60 are offered next round; an answer of 150 is cut to 100. Stream pointers
// are tested again after each callback, because the visitor may detach the handler.
void QuicTransStreamHandler::OnReadable() {
  while (Live() && message_stream_ && !message_stream_->read_side_closed()) {
    MessagePiece piece{nullptr, 0};
    if (!message_stream_->PeekMessage(&piece.data, &piece.length)) return;
    const size_t n = visitor_->OnMessageStreamMessage(local_id_, &piece, 1);
    if (n == 0 || !message_stream_) return;
    message_stream_->ConsumeMessage(std::min(n, piece.length));
  }
  while (Live() && data_stream_ && !data_stream_->read_side_closed()) {
    std::string_view region;
    if (!data_stream_->GetReadableRegion(&region)) return;
    const size_t n = visitor_->OnStreamData(local_id_, region.data(), region.size());
    if (n == 0 || !data_stream_) return;
    // Consuming may close the stream, which detaches it from this handler.
    data_stream_->MarkConsumed(std::min(n, region.size()));
  }
}

// The peer's end reaches the application through the reset callbacks. state_ is untouched, so
// sending can go on.
void QuicTransStreamHandler::OnFinReceived() {
  if (!Live()) return;
  if (message_stream_)
    visitor_->OnMessageStreamReset(local_id_);
  else if (data_stream_)
    visitor_->OnStreamReset(local_id_);
}

// Every close is reported as an error, even an orderly one, which gives -17. The code is read
// before the pointers are cleared, and session_ goes last because Live() needs it for the report.
void QuicTransStreamHandler::OnClosed() {
  state_.store(kClosed);
  const int code = message_stream_ ? MessageCloseCode()
                   : data_stream_  ? data_stream_->CloseCode()
                                   : QuicTransStream::kClosedByError;
  data_stream_ = nullptr;
  message_stream_ = nullptr;
  if (Live()) ReportError(code, "stream closed");
  session_ = base::WeakPtr<QuicTransClientSession>();
}

void QuicTransStreamHandler::ResetTask() {
  if (state_.load() != kClosed && session_.get() && (data_stream_ || message_stream_)) {
    if (message_stream_)
      message_stream_->Reset(kResetCode);
    else
      data_stream_->Reset(kResetCode);
    // No report here: the result comes through OnClosed when the stream closes, which may already
    // have cleared the pointers.
    return;
  }
  if (visitor_ && session_.get()) ReportError(kStreamFailed, kNoStream);
}

}  // namespace bexil
