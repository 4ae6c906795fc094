// Message streams, datagram messages, io-delegate packets and the
// statistics text of the transporter.
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <sstream>

#include "api/client/transporter_impl.h"
#include "base_trans/omnivex_engine_impl.h"
#include "event/task_queue.h"
#include "message_trans/omnivex_message_stream.h"
#include "quic/base/logging.h"
#include "quic/core/crypto/quic_crypto_client_config.h"
#include "quic/core/quic_received_packet.h"
#include "quic_trans/quic_trans_client_session.h"

namespace bexil {

namespace {

// The limit is inclusive: 1300 bytes pass and 1301 get -6. It applies on top of the general length
// limit in SendOn.
constexpr size_t kMaxMessageStreamMessage = 1300;
// Datagrams the session may hold before MessageCanSend says wait.
constexpr size_t kDatagramQueueLimit = 8;

// Allocates without throwing, so running out of memory comes back as null, which the callers turn
// into -6. A length of 0 still allocates one byte, so null means only a failed allocation.
std::unique_ptr<char[]> CopyOf(const char* data, size_t length) {
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length ? length : 1]);
  if (copy && length) std::memcpy(copy.get(), data, length);
  return copy;
}

// Picks out the cached states of one server by exact host and port. It owns its host string, so
// the loop can use it after the calling thread has moved on.
class HostPortFilter : public quic::QuicCryptoClientConfig::ServerIdFilter {
 public:
  HostPortFilter(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  bool Matches(const quic::QuicServerId& id) const override { return id.host() == host_ && id.port() == port_; }

 private:
  std::string host_;
  uint16_t port_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Message streams

int TransporterImpl::MessageStreamCreate(uint32_t* stream_id, int priority) {
  if (!initialized_ || !stream_id) return -1;
  return CreateOutgoing(stream_id, 1, true, priority);
}

// The size is checked before any state, so an oversized message gets -6 even while disconnected.
// SendOn then handles null data, an empty send without fin, an unknown id and a blocked stream.
int TransporterImpl::MessageStreamSend(uint32_t stream_id, const char* data, size_t length, bool fin) {
  if (length > kMaxMessageStreamMessage) {
    LOG(ERROR) << "can not send over " << kMaxMessageStreamMessage << " bytes for one packet";
    return -6;
  }
  return SendOn(stream_id, data, length, fin);
}

int TransporterImpl::MessageStreamCanRead(uint32_t stream_id) { return CanReadOn(stream_id); }

int TransporterImpl::MessageStreamReset(uint32_t stream_id) { return ResetOn(stream_id); }

// The stream is attached inside AddIncomingHandler while streams_mu_ is held, so no other thread
// can find the new id before its stream is in place. Without an application handler the stream is
// reset, since nobody would read it.
void TransporterImpl::OnIncomingMessageStream(OmnivexMessageStream* stream) {
  if (!stream) return;
  uint32_t id;
  std::shared_ptr<QuicTransStreamHandler> h =
      AddIncomingHandler(true, [stream](QuicTransStreamHandler* added) { added->AttachMessageStream(stream); }, &id);
  if (!h) return;
  if (TransEventHandler* app = handler())
    app->OnNewMessageStream(id);
  else
    h->Reset();
}

// ---------------------------------------------------------------------------
// Datagram messages

void TransporterImpl::PublishDatagramState() {
  // Copies what the application threads need out of the session, which belongs to the loop. Call
  // it on the loop after a change of session or connection state; between calls the readers see
  // the last snapshot.
  QuicTransClientSession* s = session_.get();
  std::lock_guard<std::mutex> lock(published_mu_);
  has_session_ = s != nullptr;
  session_ready_ = s && s->ready() && s->IsConnected();
  largest_message_payload_ = s && s->IsConnected() ? s->GetCurrentLargestMessagePayload() : 0;
  datagram_queue_size_ = s ? s->queued_datagrams() : 0;
  can_write_ = s && s->IsConnected() && s->connection()->CanWriteStreamData();
}

// A return of 0 means the message was handed to the loop, not that it was sent. The later outcome
// is only logged in MessageResult.
int TransporterImpl::MessageSend(const char* data, size_t length, uint32_t tag) {
  if (!data || length == 0) return -1;
  size_t largest;
  {
    std::lock_guard<std::mutex> lock(published_mu_);
    if (!has_session_) {
      VLOG(1) << "session_ == nullptr";
      return -14;
    }
    if (!session_ready_) {
      VLOG(1) << "session_ not ready";
      return -14;
    }
    largest = largest_message_payload_;
  }
  // The kit would refuse it on the loop, where nobody hears of it.
  if (length > largest) return -6;
  // The task outlives this call, so it needs its own copy. A failed copy returns before the
  // counter is raised, which keeps the counter balanced.
  std::unique_ptr<char[]> copy = CopyOf(data, length);
  if (!copy) return -6;
  {
    // Counted before the post, because the loop may run MessageResult and lower the counter before
    // this thread goes on.
    std::lock_guard<std::mutex> lock(queued_mu_);
    ++queued_message_count_;
  }
  PostToSelf([copy = std::move(copy), length, tag](TransporterImpl* self) mutable {
    self->MessageResult(std::move(copy), length, tag);
  });
  return 0;
}

void TransporterImpl::MessageResult(std::unique_ptr<char[]> data, size_t length, uint32_t tag) {
  QuicTransClientSession* s = session_.get();
  quic::MessageStatus status = quic::MESSAGE_STATUS_INTERNAL_ERROR;
  if (s) {
    // The packet that carries it tells the writer its tag and its first bytes.
    uint8_t block[12] = {};
    // Messages shorter than the block leave the rest zero, so the context below is defined for
    // every length.
    std::memcpy(block, data.get(), std::min(length, sizeof block));
    uint64_t context = 0;
    // Reads the first 8 bytes as a little-endian number: block[7] goes in first and block[0] ends
    // up lowest. Bytes 01 02 followed by zeros give 0x0201, which is 513.
    for (int i = 7; i >= 0; --i) context = context << 8 | block[i];
    s->connection()->set_packet_tags(tag, tag ? context : 0);
    status = s->SendOrQueueDatagram(std::string(data.get(), length)).status;
    // Cleared at once, so that packets sent later for other data do not carry this message's tag.
    s->connection()->set_packet_tags(0, 0);
  }
  {
    // Lowered on every outcome, with or without a session, to match the increment in MessageSend.
    // A skipped decrement would make MessageCanSend report a full queue for good.
    std::lock_guard<std::mutex> lock(queued_mu_);
    --queued_message_count_;
  }
  if (status == quic::MESSAGE_STATUS_SUCCESS || status == quic::MESSAGE_STATUS_BLOCKED)
    VLOG(1) << "MessageResult: success";
  else
    VLOG(1) << "MessageResult: " << static_cast<int>(status);
  PublishDatagramState();
}

// Adds the session's queue to the messages still on their way to the loop. A queue of 3 with 5
// posted makes 8 and gives kRoom; 6 posted makes 9 and gives kFull. A queue of 9, or a connection
// that can not write, gives kRefresh whatever is posted.
TransporterImpl::DatagramRoom TransporterImpl::CheckDatagramRoom(size_t session_queue, bool can_write,
                                                                 int64_t posted) {
  if (session_queue > kDatagramQueueLimit || !can_write) return DatagramRoom::kRefresh;
  return static_cast<int64_t>(session_queue) + posted < static_cast<int64_t>(kDatagramQueueLimit) + 1
             ? DatagramRoom::kRoom
             : DatagramRoom::kFull;
}

// Works from the published snapshot and the posted counter, taking the two locks one after the
// other and never both at once. The answer is a hint, as the loop may change either value right
// after.
bool TransporterImpl::MessageCanSend() {
  size_t n;
  bool w;
  {
    std::lock_guard<std::mutex> lock(published_mu_);
    if (!has_session_) {
      VLOG(1) << "session_ == nullptr";
      return false;
    }
    n = datagram_queue_size_;
    w = can_write_;
  }
  if (!connected()) {
    VLOG(1) << "MessageCanSend while Status() is not CONNECTED, " << static_cast<int>(state_.load());
    return false;
  }
  int64_t posted;
  {
    std::lock_guard<std::mutex> lock(queued_mu_);
    posted = queued_message_count_;
  }
  const DatagramRoom room = CheckDatagramRoom(n, w, posted);
  if (room == DatagramRoom::kRoom) return true;
  // No refresh is posted here. The session queue is at most 8 in this case, so at least one
  // message is still posted, and its MessageResult will publish fresh numbers.
  if (room == DatagramRoom::kFull) {
    VLOG(1) << "MessageCanSend false, current_queued_count_ = " << posted;
    return false;
  }
  VLOG(1) << "MessageCanSend false, queue_size:" << n << ", can_write:" << w;
  // Let the loop look again: it may write now, which drains the queue.
  PostToSelf([](TransporterImpl* self) {
    if (QuicTransClientSession* s = self->session_.get()) {
      if (s->IsConnected() && s->connection()->CanWriteStreamData()) s->OnCanWrite();
    }
    // Published after the write, so the next MessageCanSend reads the drained queue and not the
    // old one.
    self->PublishDatagramState();
  });
  return false;
}

// ---------------------------------------------------------------------------
// io-delegate mode

int TransporterImpl::PacketIn(const char* data, size_t length) {
  // Connecting and closing too, so a handshake and a close can pass.
  const uint8_t state = state_.load();
  // The range test relies on the order of the state values from kConnecting to kClosing. State is
  // checked before the arguments, so null data while idle gives -2, not -1.
  if (state < kConnecting || state > kClosing) {
    VLOG(1) << "PacketIn Status() != CONNECTED, " << static_cast<int>(state);
    return -2;
  }
  {
    // Connecting begins before the session exists, so a packet arriving in that gap is refused
    // with -2.
    std::lock_guard<std::mutex> lock(published_mu_);
    if (!has_session_) {
      VLOG(1) << "PacketIn session_ not ready";
      return -2;
    }
  }
  if (!data || length == 0) return -1;
  std::unique_ptr<char[]> copy = CopyOf(data, length);
  if (!copy) return -6;
  PostToSelf([copy = std::move(copy), length](TransporterImpl* self) mutable {
    self->DoPacketIn(std::move(copy), length);
  });
  return 0;
}

// If the session has gone by the time this runs, the packet is dropped and the unique_ptr frees
// it.
void TransporterImpl::DoPacketIn(std::unique_ptr<char[]> data, size_t length) {
  VLOG(1) << "TransporterImpl::DoPacketIn length:" << length;
  QuicTransClientSession* s = session_.get();
  if (!s) return;
  // The final true makes the packet own the buffer, which is why it is released here. It is freed
  // as an array, matching the allocation in CopyOf.
  quic::QuicReceivedPacket packet(data.release(), length, s->connection()->clock()->Now(), true);
  s->OnPacket(packet, quic::QuicSocketAddress(), quic::QuicSocketAddress());
}

// Hands a packet to the application and returns its result, or 0 if the state or a missing handler
// stops it. The context is passed on only with a non-zero ssrc.
int TransporterImpl::PacketOut(const char* data, size_t length, uint32_t ssrc, uint64_t packet_context) {
  const uint8_t state = state_.load();
  if (state < kConnecting || state > kClosing) {
    VLOG(1) << "PacketOut while Status() is not CONNECTED, " << static_cast<int>(state);
    return 0;
  }
  TransEventHandler* h = handler();
  if (!h) {
    VLOG(1) << "TransporterImpl::PacketOut handler_ is nullptr";
    return 0;
  }
  VLOG(1) << "TransporterImpl::PacketOut length:" << length << " Ssrc " << ssrc;
  return h->OnPacketOut(data, length, ssrc, ssrc == 0 ? 0 : packet_context);
}

// ---------------------------------------------------------------------------
// Settings and statistics

void TransporterImpl::SetBandwidthParam(uint32_t current_bandwidth, uint32_t max_bandwidth, bool flag) {
  {
    std::lock_guard<std::mutex> lock(published_mu_);
    if (!has_session_) {
      LOG(ERROR) << "SetBandwidthParam while session_ is null";
      return;
    }
  }
  PostToSelf([current_bandwidth, max_bandwidth, flag](TransporterImpl* self) {
    // Tested again because the session may have gone between the check on the calling thread and
    // this task.
    if (QuicTransClientSession* s = self->session_.get())
      s->connection()->SetCcperceptBwParams(current_bandwidth, max_bandwidth, flag);
  });
}

// Drops only the entries for this host and port; states of other servers in the same config stay.
// The filter is built here, but the config is changed on the loop.
void TransporterImpl::ClearVerifierCache() {
  if (!initialized_ || !server_url_.is_valid() || !crypto_config_) return;
  auto filter = std::make_shared<HostPortFilter>(server_url_.HostNoBrackets(),
                                                 static_cast<uint16_t>(server_url_.EffectiveIntPort()));
  PostToSelf([filter](TransporterImpl* self) { self->crypto_config_->ClearCachedStates(*filter); });
}

// Builds comma-separated name:value pairs and must run on the loop. Optional groups appear only
// when their feature is on, so readers should look up names, not positions. With zero_rtt_mode 0
// the text ends at that pair.
std::string TransporterImpl::BuildStatsText() {
  QuicTransClientSession* s = session_.get();
  if (!s) return std::string();
  const quic::QuicConnectionStats& st = s->connection()->GetStats();
  std::ostringstream out;
  out << "is_fec_enabled:" << (st.is_fec_enabled ? 1 : 0);
  if (st.is_fec_enabled) {
    out << ",current_fec_policy:" << static_cast<int>(st.current_fec_policy) << ",fec_packets_send:"
        << st.fec_packets_send << ",fec_protected_packets_sent:" << st.fec_protected_packets_sent
        << ",fec_bytes_sent:" << st.fec_bytes_sent << ",fec_protected_packets_restored:"
        << st.fec_protected_packets_restored << ",fec_packet_lost:" << st.fec_packet_lost;
  }
  if (st.is_redundant_ack_enabled) out << ",is_rack_enabled:1,rack_count:" << st.rack_count;
  if (st.is_redundant_initial_packet_enabled) out << ",is_ript_enabled:1,ript_count:" << st.ript_count;
  if (st.is_report_data) out << ",is_report_data:1";
  out << ",congestion_control_type:" << st.congestion_control_type;
  if (s->GetMigrationResult() != -1)
    out << ",migration_result:" << s->GetMigrationResult() << ",migration_status:" << s->GetLastMigrationStatus();
  out << ",zero_rtt_mode:" << s->zero_rtt_mode();
  if (s->zero_rtt_mode() != 0) {
    out << ",attempted_zero_rtt:" << (s->attempted_zero_rtt() ? 1 : 0);
    if (s->attempted_zero_rtt())
      out << ",zero_rtt_success:" << (s->zero_rtt_success() ? 1 : 0)
          << ",zero_rtt_early_data_reason:" << s->zero_rtt_early_data_reason();
  }
  return out.str();
}

// The returned pointer refers to stats_text_ and holds until the text is next rebuilt, so copy it
// promptly.
const char* TransporterImpl::GetConnectionStats() {
  if (!initialized_) {
    LOG(INFO) << "Initialized is null, and return it !";
    return "";
  }
  {
    std::lock_guard<std::mutex> lock(published_mu_);
    if (!has_session_) {
      LOG(ERROR) << "please init session first !";
      return "";
    }
  }
  // The statistics belong to the loop: built there, handed over under the lock.
  if (OmnivexEngineImpl::Get()->InLoopThread()) {
    // Built directly, because waiting here for a posted task would block the very thread that has
    // to run it.
    std::string text = BuildStatsText();
    std::lock_guard<std::mutex> lock(published_mu_);
    stats_text_ = std::move(text);
    return stats_text_.c_str();
  }
  // Shared with the task, so a task that runs after the wait has timed out can still set the
  // promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ready = done->get_future();
  PostToSelf([done](TransporterImpl* self) {
    std::string text = self->BuildStatsText();
    {
      std::lock_guard<std::mutex> lock(self->published_mu_);
      self->stats_text_ = std::move(text);
    }
    // Set after the text is stored, so the waiting thread wakes to the new text.
    done->set_value();
  });
  // A loop that does not answer leaves the last text in place.
  ready.wait_for(std::chrono::seconds(2));
  std::lock_guard<std::mutex> lock(published_mu_);
  return stats_text_.c_str();
}

}  // namespace bexil
