// One QUIC connection: packets in through the framer, three packet-number
// spaces with their ACKs, CRYPTO data per level through the crypto stream,
// packets out through the creator, coalesced into datagrams for the writer.
// Loss recovery and congestion control live in the sent-packet manager; the
// connection sends lost CRYPTO data and HANDSHAKE_DONE again.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quic/core/crypto/tls_handshaker.h"
#include "quic/core/fec_manager.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_crypto_stream.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_packet_creator.h"
#include "quic/core/quic_packet_writer.h"
#include "quic/core/quic_received_packet.h"
#include "quic/core/quic_received_packet_manager.h"
#include "quic/core/quic_sent_packet_manager.h"
#include "quic/core/congestion_control/percept_hooks.h"
#include "quic/platform/quic_socket_address.h"
#include "quic/core/quic_path_validator.h"

namespace quic {

struct RedundancyPolicy;
class FecRecoveryTable;

class QuicConnectionVisitorInterface {
 public:
  virtual ~QuicConnectionVisitorInterface() = default;
  virtual void OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) = 0;
  // TLS finished and the peer's transport parameters passed the checks.
  virtual void OnHandshakeComplete() {}
  virtual void OnHandshakeConfirmed() {}
  virtual void OnZeroRttRejected() {}
  virtual void OnSessionTicketCached() {}
  // The level packets are sent at from now on (0-RTT or forward-secure),
  // right after its write key was installed.
  virtual void OnDefaultEncryptionLevelChanged(EncryptionLevel) {}
  // Own hook: time between the receipt of this datagram and the previous one.
  virtual void OnReceivedPacketSpacing(QuicTime::Delta) {}
  // No forward progress for the path-degrading delay after sending.
  virtual void OnPathDegrading() {}
  // Application data: stream frames, stream and connection limits, datagrams.
  virtual void OnStreamFrame(const QuicStreamFrame&) {}
  virtual void OnRstStream(const QuicRstStreamFrame&) {}
  virtual void OnStopSendingFrame(const QuicStopSendingFrame&) {}
  virtual void OnWindowUpdateFrame(const QuicWindowUpdateFrame&) {}
  virtual void OnBlockedFrame(const QuicBlockedFrame&) {}
  virtual void OnMaxStreamsFrame(const QuicMaxStreamsFrame&) {}
  virtual void OnStreamsBlockedFrame(const QuicStreamsBlockedFrame&) {}
  virtual void OnMessageReceived(std::string_view) {}
  // With TIMESTAMP_4DG on: the time since the carrying packet arrived and
  // the last send time stamp received (milliseconds of the peer's clock).
  virtual void OnMessageReceived(std::string_view message, QuicTime::Delta /*delay*/, uint64_t /*time_stamp*/) {
    OnMessageReceived(message);
  }
  virtual void OnKeyUpdate(KeyUpdateReason) {}
  // A STREAM frame we sent was acknowledged / declared lost.
  virtual void OnStreamFrameAcked(QuicStreamId, QuicStreamOffset, QuicByteCount, bool /*fin*/) {}
  virtual void OnStreamFrameLost(QuicStreamId, QuicStreamOffset, QuicByteCount, bool /*fin*/) {}
  // The peer's limits: remembered with the ticket when 0-RTT starts
  // (remembered true), then the peer's own once the handshake completes
  // (called before OnHandshakeComplete).
  virtual void OnPeerTransportParameters(const TransportParameters&, bool /*remembered*/) {}
  // Whether the visitor has stream data or datagrams waiting for OnCanWrite.
  virtual bool HasPendingWrites() const { return false; }
  // The controller and pacer would let a packet out now (after a write
  // was held back).
  virtual void OnCanWrite() {}
};

// Sees what the connection does; every slot is optional.
class QuicConnectionDebugVisitor {
 public:
  virtual ~QuicConnectionDebugVisitor() = default;
  virtual void OnPacketSent(QuicPacketNumber, EncryptionLevel, QuicPacketLength, TransmissionType) {}
  // A datagram, as handed to the writer.
  virtual void OnDatagramSent(std::string_view, const QuicSocketAddress&) {}
  virtual void OnPacketReceived(const QuicSocketAddress&, const QuicSocketAddress&, const QuicEncryptedPacket&) {}
  virtual void OnPacketHeader(const QuicPacketHeader&) {}
  virtual void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket&) {}
  // accepted false: the Retry was dropped.
  virtual void OnRetryPacket(bool /*accepted*/) {}
  virtual void OnConnectionClosed(const QuicConnectionCloseFrame&, ConnectionCloseSource) {}
  // An FEC frame arrived; duplicate: its packet was already there.
  virtual void OnFecFrame(uint64_t /*fec_payload_id*/, bool /*duplicate*/) {}
};

class QuicConnection : public QuicFramerVisitorInterface,
                       public QuicPacketCreator::DelegateInterface,
                       public TlsHandshaker::Delegate,
                       public QuicSentPacketManager::NetworkChangeVisitor,
                       private FecRangeListener {
 public:
  // server_connection_id: on a client the first destination id (random,
  // at least 8 bytes), on a server the id it chose for itself.
  QuicConnection(QuicConnectionId server_connection_id, QuicSocketAddress self_address,
                 QuicSocketAddress peer_address, QuicConnectionHelperInterface* helper,
                 QuicAlarmFactory* alarm_factory, QuicPacketWriter* writer, bool owns_writer,
                 Perspective perspective, const ParsedQuicVersionVector& supported_versions);
  ~QuicConnection() override;
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  void set_visitor(QuicConnectionVisitorInterface* visitor) { visitor_ = visitor; }
  void set_debug_visitor(QuicConnectionDebugVisitor* v) { debug_visitor_ = v; }
  // The crypto stream whose session is this connection (not owned).
  void SetCryptoStream(QuicCryptoStream* stream) { crypto_stream_ = stream; }
  // The configuration stays the caller's; timeouts and peer parameters are
  // read from it.
  void SetFromConfig(QuicConfig* config);

  // Our transport parameters, with the connection ids this side must send.
  void FillTransportParameters(TransportParameters* params) const;

  // Client: derives the Initial keys; call before the ClientHello.
  // Server: the client's first destination id and its source id, taken
  // from the first Initial before it is processed.
  void StartHandshake();
  void SetOriginalDestinationConnectionId(const QuicConnectionId& odcid, const QuicConnectionId& client_id);
  // Server after a Retry: the id the Retry gave, which keys the Initials
  // from now on and goes into retry_source_connection_id.
  void SetRetrySourceConnectionId(const QuicConnectionId& id);

  void ProcessUdpPacket(const QuicSocketAddress& self_address, const QuicSocketAddress& peer_address,
                        const QuicReceivedPacket& packet);

  // Behaviour SILENT_CLOSE sends nothing; SEND_CONNECTION_CLOSE_PACKET
  // sends CONNECTION_CLOSE at every level this side has keys for.
  void CloseConnection(QuicErrorCode error, const std::string& details, ConnectionCloseBehavior behavior);
  bool connected() const { return connected_; }
  QuicErrorCode close_error() const { return close_error_; }
  const std::string& close_details() const { return close_details_; }
  ConnectionCloseSource close_source() const { return close_source_; }

  // A PING at the highest level with keys.
  void SendPing();
  // One DATAGRAM frame in its own 1-RTT packet.  BLOCKED: the window or the
  // pacer holds it; the visitor's OnCanWrite says when to try again.
  MessageResult SendMessage(QuicMessageId message_id, std::string_view message);

  // The system's FEEDBACK and TIMESTAMP_4DG path (quic_connection_own.cc).
  void set_timestamp_4dg_enabled(bool on) { timestamp_4dg_enabled_ = on; }
  bool timestamp_4dg_enabled() const { return timestamp_4dg_enabled_; }
  uint64_t last_timestamp_4dg() const { return last_timestamp_4dg_; }
  // Null when the program carries no FEEDBACK recorder.
  QuicFeedbackWrapperInterface* feedback() { return feedback_.get(); }
  void SetFeedbackAlarm();
  bool feedback_alarm_set() const;
  // For benchmarks that weigh what the alarm costs.
  const QuicAlarm* feedback_alarm() const { return alarms_[kFeedbackAlarm].get(); }
  // Start and maximum rates (kbit/s) of the perception-based controller.
  void SetCcperceptBwParams(uint32_t cur_bandwidth, uint32_t max_bandwidth, bool bw_switch);
  // FEEDBACK packets sent, and percept padding bytes sent.
  uint64_t feedback_packets_sent() const { return feedback_packets_sent_; }
  uint64_t feedback_bytes_sent() const { return feedback_bytes_sent_; }
  uint64_t percept_padding_bytes_sent() const { return percept_padding_bytes_sent_; }
  QuicPacketCreator& packet_creator() { return creator_; }
  // STREAM frames for [offset, offset + data.size()) at the application
  // level (1-RTT, or 0-RTT on a client before that).  Returns the bytes
  // taken and whether the fin went (only with the last byte, or alone for
  // empty data).  Less than all when the controller, the pacer or missing
  // keys hold the rest: the visitor's OnCanWrite says when to go on.
  QuicConsumedData SendStreamData(QuicStreamId id, QuicStreamOffset offset, std::string_view data, bool fin,
                               TransmissionType type);
  // A stream or connection control frame (RESET_STREAM, STOP_SENDING,
  // MAX_*, *_BLOCKED), copied; it leaves with the next application packet
  // and goes again when lost.
  void SendControlFrame(const QuicFrame& frame);
  size_t pending_control_frames() const { return control_pending_.size(); }
  // Whether retransmittable application data may be written now: keys for
  // it, the controller and the pacer.
  bool CanWriteStreamData();
  // The level application data would leave at now; ENCRYPTION_INITIAL when
  // there are no keys for it yet.
  EncryptionLevel ApplicationLevel() const;
  // The largest DATAGRAM payload one packet carries; 0 when the peer takes
  // none.
  QuicPacketLength GetCurrentLargestMessagePayload() const;
  // Whether a congestion-controlled packet may leave now; when the pacer
  // says later, the send alarm is set for then.
  bool CanWrite();
  QuicSentPacketManager& sent_packet_manager() { return sent_packet_manager_; }
  const QuicSentPacketManager& sent_packet_manager() const { return sent_packet_manager_; }
  // "MTUH": path-MTU probes after confirmation, up to the creator's ceiling.
  bool mtu_discovery_enabled() const { return mtu_discovery_enabled_; }
  QuicByteCount max_packet_length() const { return creator_.max_packet_length(); }
  // PINGs when neither side has sent for this long after the handshake;
  // zero switches keep-alive off (the default).
  void set_keep_alive_ping_timeout(QuicTime::Delta timeout) { keep_alive_timeout_ = timeout; }
  // Starts a key update now (tests; the kit starts its own before the AEAD
  // confidentiality limit).
  bool InitiateKeyUpdate();
  // Lowers the AEAD limits (0: the suite's), for tests.
  void set_aead_limits_for_testing(uint64_t confidentiality, uint64_t integrity) {
    framer_.set_aead_limits_for_testing(confidentiality, integrity);
  }

  // The system's mode without a handshake: keys from the caller.  The
  // encryption key of a level goes in before its decryption key; making a
  // level the default tells the visitor.
  void InstallEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  void InstallDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter);
  void SetDefaultEncryptionLevel(EncryptionLevel level);
  // Without TLS the connection counts as handshake-confirmed once the caller's
  // forward-secure keys are in: no handshake time-outs, no handshake levels.
  void MarkHandshakeDoneWithoutTls();

  // Path validation on another socket or address (RFC 9000 §8.2): one at a
  // time; a new one cancels the old, whose delegate hears the failure.
  void ValidatePath(std::unique_ptr<QuicPathValidationContext> context,
                    std::unique_ptr<QuicPathValidationResultDelegate> delegate);
  bool HasPendingPathValidation() const { return path_validation_ != nullptr; }
  bool IsValidatingPath(int64_t network, const QuicSocketAddress& peer_address) const;
  void CancelPathValidation();
  // The connection now runs on the validated path; a port change keeps the
  // congestion state.
  void OnSuccessfulMigration(bool is_port_change);
  bool IsPathDegrading() const { return path_degrading_; }
  // Zero: four probe time-outs.
  void set_path_degrading_delay(QuicTime::Delta delay) {
    path_degrading_delay_ = delay;
    if (path_degrading_alarm_) path_degrading_alarm_->Cancel();  // armed again at the next send
  }
  uint64_t peer_migrations() const { return peer_migrations_; }
  uint64_t successful_migrations() const { return successful_migrations_; }
  // Server: back to the client's previous address after its new one failed.
  void SetPeerAddressAfterFailedCheck(const QuicSocketAddress& address);
  // Server: the client answered on its new address.
  void OnPeerAddressValidated(const QuicSocketAddress& address);

  void OnCanWrite();
  void OnWriteError(int error_code);
  QuicPacketWriter* writer() const { return writer_; }
  // A batch writer collects the datagrams written while a flusher lives and
  // sends them when the outermost one ends; with none alive each datagram
  // leaves at once.  Callers may hold one across several calls (a read loop).
  class ScopedPacketFlusher {
   public:
    explicit ScopedPacketFlusher(QuicConnection* connection) : connection_(connection) {
      ++connection_->flusher_depth_;
    }
    ~ScopedPacketFlusher() {
      if (connection_->flusher_depth_ == 1) connection_->SendAfterReadBatch();
      if (--connection_->flusher_depth_ == 0) connection_->FlushWriter();
    }
    ScopedPacketFlusher(const ScopedPacketFlusher&) = delete;
    ScopedPacketFlusher& operator=(const ScopedPacketFlusher&) = delete;

   private:
    QuicConnection* connection_;
  };
  void SetQuicPacketWriter(QuicPacketWriter* writer, bool owns_writer);
  void set_per_packet_options(PerPacketOptions* options) { per_packet_options_ = options; }
  // The stream source and context stamped on packets built from now on;
  // each write hands the writer those of the packet it carries.
  void set_packet_tags(uint32_t ssrc, uint64_t packet_context) { creator_.set_packet_tags(ssrc, packet_context); }

  const QuicConnectionId& server_connection_id() const { return server_connection_id_; }
  const QuicConnectionId& client_connection_id() const { return client_connection_id_; }
  void set_client_connection_id(const QuicConnectionId& id);
  const QuicConnectionId& original_destination_connection_id() const { return original_dcid_; }
  // The peer's ids from NEW_CONNECTION_ID, still active, by sequence number.
  const std::map<uint64_t, QuicNewConnectionIdFrame>& peer_issued_connection_ids() const { return peer_cids_; }
  // The sequence number of the peer's id our packets carry (0: the
  // handshake's).
  uint64_t peer_connection_id_sequence() const { return peer_cid_seq_; }
  // Our ids the peer may use, by sequence number (0: the handshake's).
  size_t own_connection_ids_active() const { return own_cids_.size(); }
  bool OwnsConnectionId(const QuicConnectionId& id) const { return IsOwnConnectionId(id); }
  uint64_t own_connection_ids_issued() const { return next_own_cid_seq_; }
  // Sends from now on to a peer id never used before, retiring the one in
  // use (RFC 9000 §9.5: a new path takes a new id); false when the peer
  // has none to spare.
  bool UseFreshPeerConnectionId();
  // Whether a new path can take a peer id of its own (or needs none: the
  // peer's ids are empty).
  bool HasUnusedPeerConnectionId() const {
    return creator_.destination_connection_id().length() == 0 || SparePeerConnectionId().has_value();
  }
  // Tests: at most this many of our ids active at once (1: none to spare).
  void set_max_own_connection_ids_for_testing(uint64_t n) { max_own_connection_ids_ = n; }
  const std::string& new_token() const { return new_token_; }

  void SetSelfAddress(const QuicSocketAddress& address) { self_address_ = address; }
  const QuicSocketAddress& self_address() const { return self_address_; }
  const QuicSocketAddress& peer_address() const { return peer_address_; }
  Perspective perspective() const { return perspective_; }
  ParsedQuicVersion version() const { return framer_.version(); }

  bool IsHandshakeComplete() const { return handshake_complete_; }
  bool IsHandshakeConfirmed() const { return handshake_confirmed_; }
  bool OneRttKeysAvailable() const { return framer_.HasEncrypterOfEncryptionLevel(ENCRYPTION_FORWARD_SECURE); }
  EncryptionLevel encryption_level() const { return encryption_level_; }
  // Next alarm deadline of any kind, for loops that poll.
  const QuicConnectionStats& GetStats();
  // For the layer above, which adds its own counts (application sends).
  QuicConnectionStats& mutable_stats() { return stats_; }
  QuicReceivedPacketManager& received_packet_manager(PacketNumberSpace space) { return received_[space]; }
  QuicFramer& framer() { return framer_; }
  const QuicClock* clock() const { return clock_; }
  const QuicTime::Delta smoothed_rtt() const { return sent_packet_manager_.GetRttStats()->smoothed_rtt(); }

  // The system's own components: FEC, redundant ACKs and initial packets.
  FecManager& fec_manager() { return fec_manager_; }
  FecRecoveryTable* fec_recovery_table() const { return fec_recovery_table_.get(); }
  RedundancyPolicy* redundancy_policy() const { return redundancy_policy_.get(); }
  void set_server_fec_switch(bool on) { server_fec_switch_ = on; }
  void set_server_accept_rack(bool on) { server_accept_rack_ = on; }
  void set_server_accept_ript(bool on) { server_accept_ript_ = on; }
  // Protected packets seen in FEC records that neither arrived nor were
  // rebuilt.  The table keeps the account: the received-packet manager
  // forgets old numbers once its ranges overflow.
  uint64_t FecUnrestoredPackets() const;
  // Sends CRYPTO data again; initial-level data as many times as the
  // redundant-initial count says.
  bool RetransmitCryptoData(EncryptionLevel level, QuicStreamOffset offset, QuicByteCount length,
                            TransmissionType type);

  // The destination and source ids of a long-header packet, without
  // opening it; false for anything else.
  static bool ParseLongHeaderIds(std::string_view packet, QuicVersionLabel* version, QuicConnectionId* dcid,
                                 QuicConnectionId* scid, QuicLongHeaderType* type);

 private:
  // QuicFramerVisitorInterface
  void OnError(QuicFramer* framer) override;
  bool OnProtocolVersionMismatch(ParsedQuicVersion received_version) override;
  void OnPacket() override {}
  void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& packet) override;
  void OnRetryPacket(QuicConnectionId new_connection_id, std::string_view retry_token,
                     std::string_view retry_integrity_tag, std::string_view retry_without_tag) override;
  bool OnUnauthenticatedPublicHeader(const QuicPacketHeader& header) override;
  bool OnUnauthenticatedHeader(const QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(size_t length, EncryptionLevel level) override;
  bool OnPacketHeader(const QuicPacketHeader& header) override;
  void OnUndecryptablePacket(const QuicEncryptedPacket& packet, EncryptionLevel level,
                             bool has_decryption_key) override;
  bool OnStreamFrame(const QuicStreamFrame& frame) override;
  bool OnCryptoFrame(const QuicCryptoFrame& frame) override;
  bool OnAckFrameStart(QuicPacketNumber largest_acked, QuicTime::Delta ack_delay_time) override;
  bool OnAckRange(QuicPacketNumber start, QuicPacketNumber end) override;
  bool OnAckFrameEnd(QuicPacketNumber start, const std::optional<QuicEcnCounts>& ecn_counts) override;
  bool OnPaddingFrame(const QuicPaddingFrame&) override { return true; }
  bool OnPingFrame(const QuicPingFrame&) override {
    SetPingSeen(true);
    return Elicit();
  }
  bool OnRstStreamFrame(const QuicRstStreamFrame& frame) override;
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) override;
  bool OnStopSendingFrame(const QuicStopSendingFrame& frame) override;
  bool OnPathChallengeFrame(const QuicPathChallengeFrame& frame) override;
  bool OnPathResponseFrame(const QuicPathResponseFrame& frame) override {
    current_has_path_frame_ = true;
    OnPathResponse(frame);
    return Elicit();
  }
  bool OnMaxStreamsFrame(const QuicMaxStreamsFrame& frame) override;
  bool OnStreamsBlockedFrame(const QuicStreamsBlockedFrame& frame) override;
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  bool OnBlockedFrame(const QuicBlockedFrame& frame) override;
  bool OnNewConnectionIdFrame(const QuicNewConnectionIdFrame& frame) override;
  bool OnRetireConnectionIdFrame(const QuicRetireConnectionIdFrame& frame) override;
  bool OnNewTokenFrame(const QuicNewTokenFrame& frame) override;
  bool OnMessageFrame(const QuicMessageFrame& frame) override;
  bool OnFeedbackFrame(const QuicFeedbackFrame& frame) override;
  bool OnTimeStamp4DGFrame(const QuicTimeStamp4DGFrame& frame) override;
  bool OnHandshakeDoneFrame(const QuicHandshakeDoneFrame& frame) override;
  void OnPacketComplete() override;
  bool IsValidStatelessResetToken(const StatelessResetToken& token) const override;
  void OnAuthenticatedIetfStatelessResetPacket(const QuicIetfStatelessResetPacket& packet) override;
  void OnKeyUpdate(KeyUpdateReason reason) override;
  void OnDecryptedFirstPacketInKeyPhase() override;
  std::unique_ptr<QuicDecrypter> AdvanceKeysAndCreateCurrentOneRttDecrypter() override;
  std::unique_ptr<QuicEncrypter> CreateCurrentOneRttEncrypter() override;
  bool IsPingSeen() const override { return ping_seen_; }
  void SetPingSeen(bool seen) override;
  void SendPendingAcksRedundantly() override;
  bool OnFecFrame(uint64_t fec_payload_id, uint8_t fec_policy, uint64_t padding_len, uint8_t xor1, uint8_t xor2,
                  std::string_view payload) override;
  // FecRangeListener
  void OnFecRange(QuicPacketNumber first, QuicPacketNumber last) override;
  void RunComponentsConstructionStep();
  void RunOwnConfigurationStep(QuicConfig* config);
  void ProcessRebuiltPackets();

  // QuicPacketCreator::DelegateInterface
  SerializedPacketFate GetSerializedPacketFate(bool is_mtu_discovery, EncryptionLevel level) override;
  void OnSerializedPacket(SerializedPacket packet) override;
  void OnUnrecoverableError(QuicErrorCode error, const std::string& error_details) override;

  // TlsHandshaker::Delegate (through the crypto stream)
  void OnNewEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) override;
  void OnNewDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) override;
  void WriteCryptoData(EncryptionLevel level, std::string_view data) override;
  void OnHandshakeFailed(QuicErrorCode error, uint64_t ietf_error, const std::string& details) override;
  void OnHandshakeComplete() override;
  void OnZeroRttRejected() override;
  bool ShouldSwitchLevelOnNewWriteKey() override { return true; }
  void OnSessionTicketCached() override;

  // Marks the packet being read as ack-eliciting.
  bool Elicit() {
    current_ack_eliciting_ = true;
    return true;
  }
  void CloseWithFrame(const QuicConnectionCloseFrame& frame, ConnectionCloseBehavior behavior);
  void RunPendingDiscards();

  class AlarmDelegate;
  friend class AlarmDelegate;
  enum AlarmKind {
    kAckAlarm,
    kRetransmissionAlarm,
    kIdleAlarm,
    kPingAlarm,
    kSendAlarm,
    kMtuDiscoveryAlarm,
    kFeedbackAlarm,
    kNumAlarms
  };
  void OnFeedbackAlarm();
  // FEC and probe padding wait here for the pacer, in the order they were
  // made; media waits behind them.  True when none is left waiting.
  bool SendPacedExtras();
  // At an application's write: when nothing was waiting for the pacer,
  // the time since the schedule's slot was the application's, not credit
  // for a burst at the pacing rate.
  void DropPacingCreditWhenIdle();
  QuicPerceptSenderInterface* PerceptSender();
  void RecordReceivedForFeedback(QuicPacketNumber packet_number);
  void OnPacketWrittenForPercept(size_t length);
  void OnAlarm(AlarmKind kind);

  struct StreamRange {
    QuicStreamId id;
    QuicStreamOffset offset;
    QuicByteCount length;
    bool fin;
  };
  // A control frame by value; RESET_STREAM's fields live beside it.
  struct ControlFrame {
    QuicFrame frame;
    QuicRstStreamFrame rst;
    QuicNewConnectionIdFrame new_cid;
    QuicRetireConnectionIdFrame retire_cid;
  };
  struct SentPacket {
    QuicTime sent_time = QuicTime::Zero();
    EncryptionLevel level = ENCRYPTION_INITIAL;
    bool ack_eliciting = false;
    bool handshake_done = false;
    std::vector<std::pair<QuicStreamOffset, QuicByteCount>> crypto;
    std::vector<StreamRange> streams;
    std::vector<ControlFrame> control;
  };
  static ControlFrame CopyControlFrame(const QuicFrame& frame);
  // Queued control frames into the current application packet.
  void AddPendingControlFrames();
  // Lets the visitor write when it has something and the window allows.
  void MaybeWriteApplicationData();

  // Sends what is due: ACKs, CRYPTO data, control frames, then flushes
  // the datagram being coalesced.
  void SendPending();
  void SendCryptoAt(EncryptionLevel level, TransmissionType type);
  void MaybeAddAck(PacketNumberSpace space, EncryptionLevel level);
  void FlushDatagram();
  struct PacketTags {
    uint32_t ssrc = 0;
    uint64_t packet_context = 0;
  };
  bool WriteDatagram(const char* data, size_t length, PacketTags tags);
  void OnProbeTimeout();
  void SetRetransmissionAlarm();
  void SetIdleAlarm();
  void ProcessAck(PacketNumberSpace space);
  void DiscardKeys(EncryptionLevel level);
  bool CheckPeerTransportParameters(std::string* details);
  void ConfirmHandshake();
  bool HasKeysFor(EncryptionLevel level) const { return framer_.HasEncrypterOfEncryptionLevel(level); }
  void InstallInitialKeys(const QuicConnectionId& dcid);
  void TearDown(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source);
  QuicTime Now() const { return clock_->ApproximateNow(); }
  // QuicSentPacketManager::NetworkChangeVisitor
  void OnPacketLost(PacketNumberSpace space, QuicPacketNumber pn, const QuicTransmissionInfo& info) override;
  void OnPacketAcked(PacketNumberSpace space, QuicPacketNumber pn, const QuicTransmissionInfo& info) override;
  void OnMtuProbeAcked(QuicPacketLength length) override;
  void OnMtuProbeLost(QuicPacketLength length) override;
  void MaybeSendMtuProbe();
  void ResendLostCrypto(EncryptionLevel level);
  void ProcessBufferedPackets();
  // Path validation, path degrading and the peer's address change (own).
  class OwnAlarmDelegate;
  void EnsureOwnAlarms();
  void SendPathChallenge();
  void OnPathValidationAlarm();
  void OnPathResponse(const QuicPathResponseFrame& frame);
  void OnPathDegradingAlarm();
  void MaybeSetPathDegradingAlarm();
  void OnForwardProgress();
  void AfterPacketFromPeer(const QuicSocketAddress& self_address, const QuicSocketAddress& peer_address);
  std::unique_ptr<QuicPathValidation> path_validation_;
  std::unique_ptr<QuicAlarm> path_validation_alarm_;
  std::unique_ptr<QuicAlarm> path_degrading_alarm_;
  bool path_degrading_ = false;
  QuicTime::Delta path_degrading_delay_ = QuicTime::Delta::Zero();
  // The packet being read carried PATH_CHALLENGE or PATH_RESPONSE.
  bool current_has_path_frame_ = false;
  bool writing_probe_ = false;
  uint64_t largest_pn_before_ = 0;
  bool largest_pn_known_ = false;
  uint64_t peer_migrations_ = 0;
  uint64_t successful_migrations_ = 0;
  // Server: addresses a client seemed to move or probe from, not validated
  // yet, with the bytes received from and sent to each: at most three times
  // what came from there goes there (RFC 9000 §8, §9.3.1).
  struct UnvalidatedAddress {
    QuicSocketAddress address;
    uint64_t received = 0;
    uint64_t sent = 0;
  };
  std::vector<UnvalidatedAddress> unvalidated_;
  // Addresses the client was seen on and that answered (or the handshake's).
  std::vector<QuicSocketAddress> validated_;
  size_t current_datagram_length_ = 0;
  // The challenge sent on the previous path after an apparent migration.
  QuicPathFrameBuffer old_path_challenge_{};
  UnvalidatedAddress* FindUnvalidated(const QuicSocketAddress& address);
  bool IsValidatedAddress(const QuicSocketAddress& address) const;
  void NoteValidatedAddress(const QuicSocketAddress& address);
  // What may still go to the current peer address; unlimited once valid.
  uint64_t AmplificationRoom();
  void ReleaseAmplificationHeld();
  void SendOldPathChallenge(const QuicSocketAddress& previous);

  Perspective perspective_;
  QuicConnectionHelperInterface* helper_;
  const QuicClock* clock_;
  QuicAlarmFactory* alarm_factory_;
  QuicPacketWriter* writer_;
  bool owns_writer_;
  int flusher_depth_ = 0;
  // Sends what a batch writer holds; a failure ends the connection as a
  // failed write does.
  void FlushWriter();
  PerPacketOptions* per_packet_options_ = nullptr;
  QuicFramer framer_;
  QuicPacketCreator creator_;
  QuicConnectionVisitorInterface* visitor_ = nullptr;
  QuicConnectionDebugVisitor* debug_visitor_ = nullptr;
  QuicCryptoStream* crypto_stream_ = nullptr;
  QuicConfig* config_ = nullptr;

  QuicSocketAddress self_address_;
  QuicSocketAddress peer_address_;
  // One trace record per datagram once "NQPL" is negotiated.
  void TraceReceivedDatagram(const QuicReceivedPacket& packet);

  QuicConnectionId server_connection_id_;
  QuicConnectionId client_connection_id_;
  QuicConnectionId original_dcid_;
  std::optional<QuicConnectionId> retry_scid_;
  // The server's source id of its first Initial (client side).
  std::optional<QuicConnectionId> server_initial_scid_;
  std::map<uint64_t, QuicNewConnectionIdFrame> peer_cids_;
  uint64_t peer_cid_seq_ = 0;
  uint64_t peer_retire_prior_to_ = 0;
  // Sequence numbers of peer ids used on some path: never used again.
  std::set<uint64_t> peer_cids_used_;
  // A peer id set aside for the path being validated, and the peer address
  // the server last took a new id for.
  std::optional<uint64_t> path_cid_seq_;
  uint64_t max_own_connection_ids_ = 4;
  QuicSocketAddress peer_cid_address_;
  struct OwnConnectionId {
    QuicConnectionId id;
    StatelessResetToken token{};
  };
  std::map<uint64_t, OwnConnectionId> own_cids_;
  uint64_t next_own_cid_seq_ = 1;
  // Up to the peer's active_connection_id_limit once 1-RTT keys are there.
  void IssueConnectionIds();
  // False once it closed the connection.
  bool MaybeUpdateKeysForAeadLimit();
  // What the datagrams of a read batch call for, sent once at its end.
  void SendAfterReceiving();
  void SendAfterReadBatch();
  bool send_after_batch_ = false;
  // Packets kept below the confidentiality limit for a send pass's acks,
  // control frames and probes and the CONNECTION_CLOSE.
  static constexpr uint64_t kAeadCloseReserve = 16;
  // Datagrams kept for an unvalidated client address.
  static constexpr size_t kMaxAmplificationHeld = 32;
  static constexpr size_t kMaxUnvalidatedAddresses = 4;
  // Since when sending waits at the limit for a key update.
  QuicTime aead_wait_since_ = QuicTime::Zero();
  // The first packet number sent in the current key phase, and when a
  // packet of that phase was first acknowledged.
  bool key_phase_start_pending_ = false;
  bool aead_check_pending_ = false;
  uint64_t key_phase_first_pn_ = 0;
  QuicTime key_phase_acked_at_ = QuicTime::Zero();
  bool IsOwnConnectionId(const QuicConnectionId& id) const;
  std::optional<uint64_t> SparePeerConnectionId() const;
  void SwitchPeerConnectionId(uint64_t seq);
  void RetirePeerConnectionId(uint64_t seq);
  std::string new_token_;

  bool connected_ = true;
  QuicErrorCode close_error_ = QUIC_NO_ERROR;
  std::string close_details_;
  ConnectionCloseSource close_source_ = ConnectionCloseSource::FROM_SELF;
  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  bool received_server_packet_ = false;  // client: any packet of the server opened
  bool sent_handshake_packet_ = false;
  EncryptionLevel encryption_level_ = ENCRYPTION_INITIAL;

  QuicReceivedPacketManager received_[NUM_PACKET_NUMBER_SPACES] = {
      QuicReceivedPacketManager(INITIAL_DATA), QuicReceivedPacketManager(HANDSHAKE_DATA),
      QuicReceivedPacketManager(APPLICATION_DATA)};
  bool ack_pending_[NUM_PACKET_NUMBER_SPACES] = {};
  std::map<uint64_t, SentPacket> sent_[NUM_PACKET_NUMBER_SPACES];
  QuicTime last_ack_eliciting_sent_[NUM_PACKET_NUMBER_SPACES] = {QuicTime::Zero(), QuicTime::Zero(),
                                                                  QuicTime::Zero()};
  // CRYPTO bytes handed to the creator, per level.
  QuicStreamOffset crypto_sent_[NUM_ENCRYPTION_LEVELS] = {};
  bool handshake_done_pending_ = false;
  std::vector<QuicPathFrameBuffer> path_responses_pending_;
  bool ping_pending_ = false;
  std::vector<ControlFrame> control_pending_;
  bool writing_application_data_ = false;
  EncryptionLevel ping_level_ = ENCRYPTION_INITIAL;

  // The packet being read.
  QuicPacketHeader current_header_;
  EncryptionLevel current_level_ = ENCRYPTION_INITIAL;
  bool current_ack_eliciting_ = false;
  bool current_packet_ok_ = false;
  QuicTime current_receipt_time_ = QuicTime::Zero();
  size_t packets_in_datagram_ = 0;
  // The ACK frame being read.
  QuicPacketNumber ack_largest_;
  QuicTime::Delta ack_delay_ = QuicTime::Delta::Zero();
  std::vector<std::pair<uint64_t, uint64_t>> ack_ranges_;

  // Packets that arrived before their keys.
  std::vector<std::unique_ptr<QuicReceivedPacket>> undecryptable_;
  bool keys_changed_ = false;
  bool processing_ = false;
  bool discarded_[NUM_ENCRYPTION_LEVELS] = {};
  bool discard_pending_[NUM_ENCRYPTION_LEVELS] = {};

  // Datagram being coalesced.
  std::string datagram_;
  size_t datagram_packets_ = 0;
  // Tags of the last packet put into datagram_.
  PacketTags datagram_tags_;
  struct BlockedDatagram {
    std::string bytes;
    PacketTags tags;
  };
  std::vector<BlockedDatagram> blocked_datagrams_;
  std::deque<BlockedDatagram> paced_extras_;
  // Datagrams for an unvalidated address, waiting for more bytes from it
  // or for its validation.
  std::deque<BlockedDatagram> amplification_held_;
  bool releasing_held_ = false;
  // Handed to the writer when nobody set options of their own.
  PerPacketOptions own_packet_options_;

  // RTT (RFC 9002 §5) and probe time-out state.

  // Idle and handshake time-outs.
  QuicTime last_activity_ = QuicTime::Zero();
  QuicTime::Delta idle_timeout_ = QuicTime::Delta::FromSeconds(30);
  QuicTime::Delta idle_before_handshake_ = QuicTime::Delta::FromSeconds(5);
  QuicTime::Delta handshake_timeout_ = QuicTime::Delta::FromSeconds(10);
  QuicTime::Delta keep_alive_timeout_ = QuicTime::Delta::Zero();
  QuicTime last_send_ = QuicTime::Zero();

  // 1-RTT secrets of the current key phase, per direction ("quic ku").
  std::string next_read_secret_, next_write_secret_;
  uint32_t suite_ = 0;
  std::string read_hp_secret_, write_hp_secret_;

  QuicConnectionStats stats_;
  // After stats_: the manager writes the controller type into it.
  QuicSentPacketManager sent_packet_manager_;
  bool one_rtt_acked_ = false;
  bool lost_crypto_[NUM_ENCRYPTION_LEVELS] = {};
  bool write_blocked_by_cc_ = false;
  bool mtu_discovery_enabled_ = false;
  // Probing: the next size to try and the bounds found so far.
  QuicPacketLength mtu_probe_size_ = 0;
  QuicPacketLength mtu_known_good_ = 0;
  QuicPacketLength mtu_known_bad_ = 0;
  bool mtu_probe_outstanding_ = false;
  bool building_mtu_probe_ = false;
  std::unique_ptr<QuicAlarm> alarms_[kNumAlarms];
  // FEEDBACK and TIMESTAMP_4DG.
  std::unique_ptr<QuicFeedbackWrapperInterface> feedback_;
  QuicTime::Delta feedback_interval_ = QuicTime::Delta::FromMicroseconds(1000);
  uint32_t percept_cycle_app_sent_bytes_ = 0;
  uint64_t last_timestamp_4dg_ = 0;
  bool timestamp_4dg_enabled_ = false;
  bool ccpercept_bw_switch_ = false;
  uint64_t feedback_packets_sent_ = 0;
  uint64_t feedback_bytes_sent_ = 0;
  uint64_t percept_padding_bytes_sent_ = 0;

  // The system's own members.
  FecManager fec_manager_;
  std::unique_ptr<RedundancyPolicy> redundancy_policy_;
  std::unique_ptr<FecRecoveryTable> fec_recovery_table_;
  bool server_fec_switch_ = false;
  bool server_accept_rack_ = false;
  bool server_accept_ript_ = false;
  bool ping_seen_ = false;
  bool fec_observers_added_ = false;
  // Packets rebuilt from FEC records, processed once the datagram is done.
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> fec_rebuilt_;
};

}  // namespace quic
