/*
 * Carries whole messages over a session's MESSAGE frames and logs them to a text file.
 * InstallMessageMode hooks session callbacks that share one state object. An incoming fragment
 * finds or creates its stream, and that stream's visitor drains complete messages into the record
 * and the caller's callback. Messages of our own are queued on confirmation and written as the
 * stream accepts them.
 */
#include "peer_message_mode.h"

#include <time.h>

#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <set>

#include "message_trans/omnivex_message_fragment.h"
#include "message_trans/omnivex_message_stream.h"
#include "quic_peer_lib.h"

namespace peer {

// The nanosecond part is rounded down: 2 s and 5999 ns give 2000005.
uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool Record::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  return file_ != nullptr;
}

void Record::Add(char kind, uint64_t stream_id, std::string_view payload) {
  if (!file_) return;
  unsigned char head[16] = {};
  std::memcpy(head, payload.data(), std::min<size_t>(payload.size(), sizeof head));
  uint64_t words[2] = {0, 0};
  // Going from the highest byte down reads little-endian on any host: bytes 01 02 followed by
  // zeros print as 513.
  for (int w = 0; w < 2; ++w)
    for (int i = 7; i >= 0; --i) words[w] = words[w] << 8 | head[w * 8 + i];
  std::fprintf(file_, "%c %llu %zu %llu %llu %llu\n", kind, static_cast<unsigned long long>(stream_id),
               payload.size(), static_cast<unsigned long long>(MonotonicMicros()),
               static_cast<unsigned long long>(words[0]), static_cast<unsigned long long>(words[1]));
  std::fflush(file_);  // readable while the peer runs
}

void Record::AddLine(const std::string& line) {
  if (!file_) return;
  std::fprintf(file_, "%s\n", line.c_str());
  std::fflush(file_);
}

void Record::Close() {
  if (file_) std::fclose(file_);
  // Lets the destructor call Close again and turns later adds into no-ops.
  file_ = nullptr;
}

namespace {

using bexil::OmnivexMessageStream;

// Sits on one message stream: records what arrives, sends what is queued.
// Kept until the process ends, since the session's streams call it while
// the session itself is being destroyed.
class StreamPeer : public OmnivexMessageStream::Visitor {
 public:
  StreamPeer(OmnivexMessageStream* stream, const MessageModeOptions& options)
      : stream_(stream), record_(options.record), on_message_(options.on_message) {}
  void OnDataAvailable() override {
    const char* data;
    size_t length;
    // Several messages may be ready at once, so this loops until the peek fails; record and
    // callback both read the view before the message is consumed.
    while (stream_ && stream_->PeekMessage(&data, &length)) {
      if (record_) record_->Add('m', stream_->id(), std::string_view(data, length));
      if (on_message_) on_message_(stream_->id(), std::string_view(data, length));
      stream_->ConsumeMessage(length);
    }
  }
  void OnEndOfStream() override {}
  void OnCanWrite() override { Pump(); }
  void OnClosed() override { stream_ = nullptr; }
  void OnMessageTooLarge(size_t length) override {
    std::fprintf(stderr, "message of %zu bytes too large, dropped\n", length);
  }
  void Queue(std::string message, bool fin) { queue_.push_back({std::move(message), fin}); }
  // A refused message stays at the front and is offered again whole from OnCanWrite, which keeps
  // the order.
  void Pump() {
    while (stream_ && !queue_.empty()) {
      const auto& m = queue_.front();
      if (!stream_->WriteMessage(m.first.data(), m.first.size(), m.second)) return;
      queue_.pop_front();
    }
  }

 private:
  OmnivexMessageStream* stream_;
  Record* record_;
  std::function<void(uint64_t, std::string_view)> on_message_;
  std::deque<std::pair<std::string, bool>> queue_;
};

// The list itself is never deleted, so exit does not destroy peers that streams may still point
// to.
std::list<std::unique_ptr<StreamPeer>>& Peers() {
  static auto* peers = new std::list<std::unique_ptr<StreamPeer>>;
  return *peers;
}

// What one connection keeps for the mode.
struct ModeState {
  MessageModeOptions options;
  // True only while on_message asks the session for a stream; the factory refuses at other times.
  bool creating = false;
  // Ids of the streams that went through Attach; closing a stream does not take its id out.
  std::set<quic::QuicStreamId> message_streams;
};

OmnivexMessageStream* Attach(std::unique_ptr<OmnivexMessageStream>& stream, ModeState* state) {
  OmnivexMessageStream* raw = stream.get();
  Peers().push_back(std::make_unique<StreamPeer>(raw, state->options));
  raw->set_visitor(Peers().back().get());
  state->message_streams.insert(raw->id());
  return raw;
}

}  // namespace

void InstallMessageMode(quic::QuicPeerSession* session, const MessageModeOptions& options) {
  auto state = std::make_shared<ModeState>();
  state->options = options;
  session->incoming_stream_factory = [session, state](quic::QuicStreamId id) -> std::unique_ptr<quic::QuicStream> {
    if (!state->creating) return nullptr;
    // Used up at once, so one fragment creates at most one stream.
    state->creating = false;
    auto stream = std::make_unique<OmnivexMessageStream>(id, session);
    Attach(stream, state.get());
    return stream;
  };
  session->on_message = [session, state](std::string_view message) {
    bexil::OmnivexMessageFragment fragment;
    if (!bexil::DeserializeFragment(message.data(), message.size(), &fragment)) {
      std::fprintf(stderr, "fail to deserialize message\n");
      return;
    }
    if (fragment.stream_id == bexil::kFragmentInvalidStreamId) {
      session->CloseConnection(quic::QUIC_INVALID_STREAM_ID, "Received data for an invalid stream");
      return;
    }
    // An id that is not incoming and has no active stream is dropped: fragments may create only
    // the remote side's streams.
    if (!session->IsIncomingStream(fragment.stream_id) && !session->GetActiveStream(fragment.stream_id)) return;
    state->creating = true;
    quic::QuicStream* stream = session->GetOrCreateStream(fragment.stream_id);
    // Needed when the stream already existed, as the factory then did not run to clear it.
    state->creating = false;
    // The cast is unchecked, so only ids known from Attach may reach it.
    if (stream && state->message_streams.count(stream->id()))
      static_cast<OmnivexMessageStream*>(stream)->OnMessageFragment(fragment);
  };
  if (options.send_messages == 0) return;
  session->on_confirmed = [session, state] {
    if (!session->CanOpenNextOutgoingBidirectionalStream()) return;
    auto stream = std::make_unique<OmnivexMessageStream>(session->TakeNextOutgoingBidirectionalStreamId(), session);
    Attach(stream, state.get());
    session->ActivateStream(std::move(stream));
    StreamPeer* peer = Peers().back().get();
    // Leaves room for the two words below: 0 or 10 becomes 16, 1200 stays.
    const size_t bytes = std::max<size_t>(state->options.message_bytes, 16);
    for (uint64_t i = 0; i < state->options.send_messages; ++i) {
      std::string m(bytes, static_cast<char>('a' + i % 26));
      // Index and queueing time. All messages are stamped in this one loop, so a delay worked out
      // from the stamp includes the wait in the queue.
      const uint64_t words[2] = {i, MonotonicMicros()};
      std::memcpy(m.data(), words, sizeof words);  // the host's order: little-endian here
      peer->Queue(std::move(m), i + 1 == state->options.send_messages);
    }
    peer->Pump();
  };
}

}  // namespace peer
