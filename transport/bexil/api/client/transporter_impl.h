// Behind bexil::Transporter: the connection's state, its stream table and
// the session on the loop thread.  Application threads call the exported
// operations; everything that touches the connection is posted to the loop,
// and every TransEventHandler call comes from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bexil/transporter.h"
#include "common/ip_endpoint.h"
#include "event/task_queue.h"
#include "quic/base/gurl.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_versions.h"
#include "quic_trans/quic_trans_session_visitor.h"
#include "quic_trans/quic_trans_stream_handler.h"
#include "quic_trans/quic_trans_stream_visitor.h"

namespace quic {
class QuicCryptoClientConfig;
}

namespace bexil {

class OmnivexPacketWriter;
class QuicTransClientSession;
class UdpSocketPosix;

// The kit's version with the do-handshake choice beside it.
struct ParsedVersionEntry {
  int32_t handshake_protocol;
  int32_t transport_version;
  bool do_handshake;
  quic::ParsedQuicVersion ToKit() const {
    return quic::ParsedQuicVersion(static_cast<quic::HandshakeProtocol>(handshake_protocol),
                                   static_cast<quic::QuicTransportVersion>(transport_version));
  }
};

class TransporterImpl : public QuicTransSessionVisitor,
                        public QuicTransStreamVisitor,
                        public std::enable_shared_from_this<TransporterImpl> {
 public:
  enum State : uint8_t { kIdle = 0, kConnecting = 1, kConnected = 2, kClosing = 3, kClosed = 4 };
  static constexpr size_t kMaxSendLength = 1048576;
  static constexpr uint32_t kDefaultStreamWindow = 6291456;
  static constexpr uint32_t kSessionWindow = 15728640;

  TransporterImpl(HostTopology* topology, const TransConfig& config, TransEventHandler* handler,
                  TransVerifier* verifier, FlowType flow_type);
  ~TransporterImpl() override;

  int Initialize();
  int Close();
  // From the handle's destructor: afterwards no task, stream or session
  // reaches this object or the handler.
  void Shutdown();

  int StreamCreate(uint32_t* stream_id, FlowType flow_type, uint32_t options);
  int StreamSend(uint32_t stream_id, const char* data, size_t length, bool fin);
  int StreamCanRead(uint32_t stream_id);
  int StreamReset(uint32_t stream_id);
  int DataSend(const char* data, size_t length, bool fin);
  int DataCanRead();
  int MessageStreamCreate(uint32_t* stream_id, int priority);
  int MessageStreamSend(uint32_t stream_id, const char* data, size_t length, bool fin);
  int MessageStreamCanRead(uint32_t stream_id);
  int MessageStreamReset(uint32_t stream_id);
  int MessageSend(const char* data, size_t length, uint32_t tag);
  bool MessageCanSend();
  // MessageCanSend's arithmetic on the datagrams the session holds and those
  // posted to it: room for one more, or else whether the loop should look
  // again (the session is full or cannot write).
  enum class DatagramRoom { kRoom, kFull, kRefresh };
  static DatagramRoom CheckDatagramRoom(size_t session_queue, bool can_write, int64_t posted);
  int PacketIn(const char* data, size_t length);
  void SetBandwidthParam(uint32_t current_bandwidth, uint32_t max_bandwidth, bool flag);
  std::string GetConnectionId();
  uint64_t GetSrtt();
  void ClearVerifierCache();
  const char* GetConnectionStats();

  // --- QuicTransSessionVisitor (loop thread) ---
  void OnConnectionReady() override;
  void OnConnectionClosed(const quic::QuicConnectionId& server_connection_id, quic::QuicErrorCode error,
                          const std::string& details, quic::ConnectionCloseSource source) override;
  void OnSessionStats(const OmnivexSessionStats* stats, const OmnivexStreamStats* streams, size_t count) override;
  void OnIncomingStream() override;
  void OnIncomingUnidirectionalStream() override {}
  void OnCanCreateNewOutgoingStream() override {}
  void OnCanCreateNewOutgoingUnidirectionalStream() override {}
  void OnIncomingMessageStream(OmnivexMessageStream* stream) override;
  void OnMessageReceived(const char* data, size_t length) override;
  void OnMessageReceived(const char* data, size_t length, int64_t delay_us, uint64_t send_time_ms) override;
  int OnReserved() override { return 0; }
  int PacketOut(const char* data, size_t length, uint32_t ssrc, uint64_t packet_context) override;

  // --- QuicTransStreamVisitor (loop thread) ---
  size_t OnStreamData(uint32_t id, const char* data, size_t length) override;
  void OnStreamWritable(uint32_t id) override;
  void OnStreamReset(uint32_t id) override;
  void OnStreamError(uint32_t id, int code, const std::string& detail) override;
  size_t OnMessageStreamMessage(uint32_t id, const MessagePiece* pieces, size_t count) override;
  void OnMessageStreamWritable(uint32_t id) override;
  void OnMessageStreamReset(uint32_t id) override;
  void OnMessageStreamError(uint32_t id, int code) override;

  // Loop thread: the session, or null.
  QuicTransClientSession* session() const { return session_.get(); }
  uint8_t state() const { return state_.load(); }
  const quic::QuicConfig& quic_config() const { return *quic_config_; }
  const std::vector<ParsedVersionEntry>& supported_versions() const { return supported_versions_; }
  const IpEndPoint& server_address() const { return server_address_; }

  // Without a handshake: the id in the fewest big-endian bytes (1, 2, 4
  // or 8).
  static quic::QuicConnectionId EncodeConnectionId(uint64_t value);
  // The configured controller type as the kit numbers it; -1 keeps the
  // kit's default.
  static int MapCongestionControlType(int type);
  // Time-outs, windows, strategy and options; false when an option list
  // does not match its count.
  static bool ConfigureQuicConfig(const TransConfig& config, quic::QuicConfig* quic_config);
  static std::string ConnectionIdText(const quic::QuicConnectionId& id);

 private:
  // Tasks hold this object weakly and do nothing once it is gone.
  template <typename F>
  void PostToSelf(F f) {
    std::weak_ptr<TransporterImpl> weak = weak_from_this();
    TaskQueue::Get()->PostTask([weak, f = std::move(f)]() mutable {
      if (std::shared_ptr<TransporterImpl> self = weak.lock()) f(self.get());
    });
  }
  int ResolveServer(const std::string& address, int port, const std::string& url);
  void CreateSessionTask();
  std::unique_ptr<QuicTransClientSession> CreateAndConfigSession(OmnivexPacketWriter* writer,
                                                                 const quic::QuicConnectionId& server_id,
                                                                 std::unique_ptr<UdpSocketPosix> socket);
  void NotifyConnectionError(TransError error, const std::string& detail);
  void DoClose();
  void OnNotifyConnectionClosed();
  void ShutdownOnLoop();
  int CreateOutgoing(uint32_t* stream_id, uint32_t creation_flag, bool message, int priority);
  std::shared_ptr<QuicTransStreamHandler> FindHandler(uint32_t id);
  // A table entry for a stream the peer opened, attached under the table's
  // mutex; null when the next id is taken (the counter wrapped).
  std::shared_ptr<QuicTransStreamHandler> AddIncomingHandler(
      bool message, const std::function<void(QuicTransStreamHandler*)>& attach, uint32_t* id);
  int SendOn(uint32_t id, const char* data, size_t length, bool fin);
  int CanReadOn(uint32_t id);
  int ResetOn(uint32_t id);
  TransEventHandler* handler() const { return handler_.load(); }
  // The handler for a received datagram, or null when it is not delivered.
  TransEventHandler* MessageHandler();
  bool connected() const { return state_.load() == kConnected; }

  std::atomic<bool> initialized_{false};
  HostTopology* topology_;
  TransConfig trans_config_;
  std::atomic<TransEventHandler*> handler_;
  bool encryption_;
  uint32_t default_stream_id_ = 0;
  FlowType flow_type_;
  std::unique_ptr<QuicTransClientSession> session_;
  std::atomic<uint8_t> state_{kIdle};
  std::atomic<bool> close_requested_{false};
  bool closed_by_application_ = false;
  std::vector<ParsedVersionEntry> supported_versions_;
  IpEndPoint server_address_;
  bool server_address_set_ = false;
  GURL server_url_;
  quic::QuicCryptoClientConfig* crypto_config_ = nullptr;
  std::unique_ptr<TransVerifier> own_verifier_;
  TransVerifier* verifier_ = nullptr;
  // Written on the loop, read from application threads.
  mutable std::mutex published_mu_;
  std::string connection_id_text_;
  uint64_t srtt_at_close_ = 0;
  std::string stats_text_;
  // The loop's datagram state and session presence for application threads
  // (under published_mu_), refreshed by PublishDatagramState on the loop.
  void PublishDatagramState();
  void MessageResult(std::unique_ptr<char[]> data, size_t length, uint32_t tag);
  void DoPacketIn(std::unique_ptr<char[]> data, size_t length);
  std::string BuildStatsText();
  bool has_session_ = false;
  bool session_ready_ = false;
  size_t largest_message_payload_ = 0;
  size_t datagram_queue_size_ = 0;
  bool can_write_ = false;
  std::mutex queued_mu_;
  int64_t queued_message_count_ = 0;
  std::mutex streams_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<QuicTransStreamHandler>> streams_;
  uint32_t next_stream_id_ = 1;
  // The session's configuration; it goes with the session.
  std::unique_ptr<quic::QuicConfig> quic_config_;
  bool shut_down_ = false;
};

}  // namespace bexil
