// The client side of one QUIC connection on the engine's loop thread: it
// owns the connection, its sockets and readers, runs the TLS handshake (with
// 0-RTT from the session cache) or installs the caller's keys, and turns
// socket errors, path trouble and network changes into the connection's
// fate.  Everything here runs on the loop thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base_trans/omnivex_packet_reader.h"
#include "base_trans/omnivex_packet_writer.h"
#include "bexil/trans_config.h"
#include "event/omnivex_alarm.h"
#include "nqe/network_quality_estimator.h"
#include "quic/base/weak_ptr.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection.h"
#include "quic/core/quic_crypto_client_stream.h"
#include "quic/core/quic_server_id.h"
#include "quic/core/quic_session.h"
#include "quic_trans/connection_migration/omnivex_migrate_engine.h"
#include "quic_trans/quic_trans_session_visitor.h"
#include "quic_trans/quic_trans_stream.h"
#include "socket/udp_socket_posix.h"

namespace bexil {

class ZeroRttControl;
class ZeroRttPersist;
class OmnivexMessageStream;

class QuicTransClientSession : public quic::QuicSession,
                               public PacketReaderVisitor,
                               public PacketWriterDelegate,
                               public MigrationDelegate,
                               public quic::QuicCryptoClientStream::ProofHandler {
 public:
  // config outlives the session; socket is empty in io-delegate mode.
  QuicTransClientSession(std::unique_ptr<quic::QuicConnection> connection,
                         std::unique_ptr<OmnivexConnectionHelper> helper,
                         std::unique_ptr<OmnivexAlarmFactory> alarm_factory, std::unique_ptr<UdpSocketPosix> socket,
                         quic::QuicConfig* config, const quic::ParsedQuicVersionVector& supported_versions,
                         const std::string& server_url, quic::QuicCryptoClientConfig* crypto_config,
                         const TransConfig& trans_config, std::unique_ptr<ZeroRttPersist> zero_rtt_store,
                         QuicTransSessionVisitor* visitor);
  ~QuicTransClientSession() override;

  // Second phase, once the writer points here (and, without a handshake,
  // the caller's keys are in).  False when the quality alarms cannot be made.
  bool Init();

  // Keys without a handshake, all at the forward-secure level.  has_suite
  // false: null protection without its hash (the payload in the clear).
  void InstallTls13Secrets(bool has_suite, uint32_t suite_id, const std::string& first_secret,
                           const std::string& second_secret);

  // {code, net error}: 0 ok, -1 no socket, -4 a step failed.  A network
  // other than -1 binds the socket to it before it connects.
  static std::pair<int, int> ConfigureSocketForPeer(UdpSocketPosix* socket, const IpEndPoint& server, uint8_t dscp,
                                                    int64_t network = -1);

  void CloseConnectionWithDetails(quic::QuicErrorCode error, const std::string& details);
  const quic::QuicConnectionStats& GetConnectionStats() { return connection_->GetStats(); }

  // --- PacketWriterDelegate ---
  int HandleWriteError(int error, RefPtr<ReusablePacketBuffer> packet) override;
  void OnWriteError(int error) override;
  void OnWriteUnblocked() override;
  int HandlePacketOut(const char* data, size_t length, uint32_t ssrc, uint64_t packet_context) override;

  // --- PacketReaderVisitor ---
  void OnReadError(int error, const UdpSocketPosix* socket) override;
  bool OnPacket(const quic::QuicReceivedPacket& packet, const quic::QuicSocketAddress& local_address,
                const quic::QuicSocketAddress& peer_address) override;
  void OnReadBatchBegin() override;
  void OnReadBatchEnd() override;

  // --- MigrationDelegate ---
  net::NetworkHandle GetAlternateNetwork(net::NetworkHandle network) override;
  void OnProbeFailure(net::NetworkHandle network, const quic::QuicSocketAddress& peer_address) override;
  void CloseSession(int net_error, quic::QuicErrorCode error, quic::ConnectionCloseBehavior behavior) override;
  void CloseSessionForMigration(int net_error, quic::QuicErrorCode error,
                                quic::ConnectionCloseBehavior behavior) override;
  void PrepareMigration() override {}
  net::NetworkHandle GetCurrentNetwork() override;
  bool HasActiveStreams() override;
  void RecordMigrationStatus(int32_t code, const quic::QuicConnectionId& id, const std::string& text) override;
  void RecordMigrationSuccess(const quic::QuicConnectionId& id) override;
  void OnMigrateBackGiveUp() override {}
  size_t SocketCount() override { return sockets_.size(); }
  size_t ReaderCount() override { return readers_.size(); }
  void UnblockWriter() override;
  void OnNoNewNetworkTimeout(size_t socket_count) override;
  std::unique_ptr<UdpSocketPosix> CreateSocket() override { return std::make_unique<UdpSocketPosix>(); }
  int ConfigureMigrationSocket(UdpSocketPosix* socket, const quic::QuicSocketAddress& peer_address,
                               net::NetworkHandle network) override;
  void OnPortProbeSucceeded(const quic::QuicSocketAddress& self_address, std::unique_ptr<UdpSocketPosix> socket,
                            std::unique_ptr<OmnivexPacketWriter> writer,
                            std::unique_ptr<OmnivexPacketReader> reader) override;
  void AddSocketAndReader(std::unique_ptr<UdpSocketPosix> socket,
                          std::unique_ptr<OmnivexPacketReader> reader) override;
  void OnNetworkProbeSucceeded(net::NetworkHandle network, const quic::QuicSocketAddress& self_address,
                               std::unique_ptr<UdpSocketPosix> socket, std::unique_ptr<OmnivexPacketWriter> writer,
                               std::unique_ptr<OmnivexPacketReader> reader) override;
  PacketReaderVisitor* ReaderVisitor() override { return this; }
  PacketWriterDelegate* WriterDelegate() override { return this; }
  quic::QuicConnection* Connection() override { return connection_.get(); }

  // For the statistics text: -1 without an engine.
  int64_t GetMigrationResult() const { return migration_engine_ ? migration_engine_->migration_result() : -1; }
  int32_t GetLastMigrationStatus() const { return migration_engine_ ? migration_engine_->last_status() : -1; }
  OmnivexMigrationEngine* migration_engine() const { return migration_engine_.get(); }
  net::NetworkHandle default_network() const { return default_network_; }

  // --- kit hooks ---
  void OnPathDegrading() override;
  void OnDefaultEncryptionLevelChanged(quic::EncryptionLevel level) override;
  void OnHandshakeComplete() override;
  void OnConnectionClosed(const quic::QuicConnectionCloseFrame& frame, quic::ConnectionCloseSource source) override;
  using quic::QuicSession::OnConnectionClosed;
  quic::QuicCryptoStream* GetMutableCryptoStream() override { return crypto_stream_.get(); }
  const quic::QuicCryptoStream* GetCryptoStream() const override { return crypto_stream_.get(); }
  bool IsConnected() const { return connection_->connected(); }
  bool ResumptionWithoutApplicationState() const override { return true; }
  void OnSessionTicketCached() override;
  bool IsZeroRttMode() const override { return zero_rtt_mode_ != 0; }
  int zero_rtt_mode() const { return zero_rtt_mode_; }
  void OnReceivedPacketSpacing(quic::QuicTime::Delta spacing) override;

  // --- streams and datagrams ---
  // Null at the peer's stream limit.
  QuicTransStream* CreateOutgoingStream(bool connection_flow_control);
  // The oldest peer-opened bidirectional data stream not yet taken, or null.
  QuicTransStream* AcceptIncomingStream();
  // A requested message-stream priority as the write scheduler takes it:
  // its low 8 bits, 7 for anything above 7.
  static int ClampPriority(int requested);
  // Null when the peer's stream limit is reached.
  OmnivexMessageStream* CreateOutgoingMessageStream(int priority);
  bool IsMessageStream(quic::QuicStreamId id) const { return message_stream_ids_.count(id) != 0; }
  size_t incoming_unidirectional_count() const { return incoming_unidirectional_streams_.size(); }
  const std::unordered_set<uint32_t>& message_stream_ids() const { return message_stream_ids_; }
  void OnMessageReceived(std::string_view message) override;
  void OnMessageReceived(std::string_view message, quic::QuicTime::Delta delay, uint64_t time_stamp) override;
  using quic::QuicSession::OnMessageReceived;
  void OnCanCreateNewOutgoingStream(bool unidirectional) override;
  void set_visitor(QuicTransSessionVisitor* visitor) { visitor_ = visitor; }
  // The owner has let go: no packet is read any more. One could reach the
  // owner's verifier and session cache, which may already be gone.
  void StopReceiving() { receiving_stopped_ = true; }
  base::WeakPtr<QuicTransClientSession> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  bool ready() const { return ready_; }
  bool need_do_handshake() const { return need_do_handshake_; }
  bool attempted_zero_rtt() const { return attempted_zero_rtt_; }
  bool zero_rtt_success() const { return zero_rtt_success_; }
  int zero_rtt_early_data_reason() const { return zero_rtt_early_data_reason_; }
  bool migration_enabled() const { return migration_enabled_; }
  bool migrate_on_path_degrading() const { return migrate_on_path_degrading_; }
  const quic::QuicServerId& server_id() const { return server_id_; }
  quic::QuicCryptoClientStream* crypto_stream() const { return crypto_stream_.get(); }
  size_t socket_count() const { return sockets_.size(); }
  size_t reader_count() const { return readers_.size(); }
  UdpSocketPosix* current_socket() const { return sockets_.empty() ? nullptr : sockets_.back().get(); }
  bool write_error_pending() const { return write_error_pending_; }
  void set_migration_enabled_for_testing(bool on) { migration_enabled_ = on; }
  ZeroRttControl* zero_rtt_control() const { return zero_rtt_control_.get(); }

  // --- network quality ---
  NetworkQualityEstimator* nqe() { return &nqe_; }
  bool nqe_alarms_set() const {
    return update_alarm_ && update_alarm_->IsSet() && report_alarm_ && report_alarm_->IsSet();
  }

 protected:
  quic::QuicStream* CreateIncomingStream(quic::QuicStreamId id) override;
  quic::QuicStream* CreateIncomingStream(quic::QuicStreamPending* pending) override;
  void OnStreamRemoved(quic::QuicStreamId id) override;

 private:
  void WriteErrorTask(int error, quic::QuicPacketWriter* writer);
  void CreateMigrationEngine(base::SequencedTaskRunner* runner);
  // After a migration: sockets left behind are closed once the new path has
  // served for the no-new-network time-out.
  void ScheduleIdleSocketCleanup();
  void CloseIdleSockets(size_t keep_from);
  bool PassIdleAndStreamRules();
  void ActivateMessageStream(std::unique_ptr<OmnivexMessageStream> stream, int priority);

  // Network quality: the two alarms, their work, and the report.
  bool InitNqeAlarms();
  void OnNqeUpdateAlarm();
  void OnNqeReportAlarm();
  void ReportNetworkQuality();
  void StopNqeOnClose();

  bool need_do_handshake_ = true;
  std::unique_ptr<ZeroRttControl> zero_rtt_control_;
  std::unique_ptr<quic::QuicConnection> connection_;
  std::unique_ptr<OmnivexConnectionHelper> helper_;
  std::unique_ptr<OmnivexAlarmFactory> alarm_factory_;
  std::unique_ptr<quic::QuicCryptoClientStream> crypto_stream_;
  QuicTransSessionVisitor* visitor_;
  quic::QuicServerId server_id_;
  bool ready_ = false;
  bool receiving_stopped_ = false;
  std::vector<std::unique_ptr<UdpSocketPosix>> sockets_;
  std::vector<std::unique_ptr<OmnivexPacketReader>> readers_;
  OmnivexClock* clock_;
  int64_t default_network_ = -1;
  bool write_error_pending_ = false;
  bool unblock_requested_ = false;
  RefPtr<ReusablePacketBuffer> pending_packet_;
  // One ACK per batch of datagrams read (the kit sends at the batch's end).
  int read_batch_depth_ = 0;
  std::unique_ptr<quic::QuicConnection::ScopedPacketFlusher> read_batch_;
  bool nqe_enabled_;
  int update_period_ms_;
  int report_period_ms_;
  int rtt_percentile_;
  bool migration_enabled_;
  bool migrate_on_path_degrading_;
  bool migrate_on_network_degradation_;
  bool text_transmission_;
  bool qln_ = false;
  bool message_stream_receive_ = false;  // datagrams are message-stream fragments
  bool quick_recovery_ = false;
  std::string send_algorithm_library_;
  int zero_rtt_mode_ = 0;
  bool zero_rtt_success_ = false;
  bool attempted_zero_rtt_ = false;
  int zero_rtt_early_data_reason_ = 0;
  std::unique_ptr<OmnivexMigrationEngine> migration_engine_;
  base::SequencedTaskRunner* task_runner_ = nullptr;
  base::DefaultTickClock tick_clock_;
  NetworkQualityEstimator nqe_;
  std::unique_ptr<quic::QuicAlarm> update_alarm_;
  std::unique_ptr<quic::QuicAlarm> report_alarm_;
  bool nqe_reporting_ = false;
  // Ids of message streams; the queues point at streams the kit owns.
  std::unordered_set<uint32_t> message_stream_ids_;
  std::deque<QuicTransStream*> incoming_streams_;
  std::deque<QuicTransStream*> incoming_unidirectional_streams_;
  // Set only while a received fragment looks up its stream.
  bool creating_message_stream_ = false;
  base::WeakPtrFactory<QuicTransClientSession> weak_factory_{this};
};

}  // namespace bexil
