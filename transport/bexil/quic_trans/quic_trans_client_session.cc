/*
 * Runs the client end of one QUIC connection for an application: sockets and their readers, TLS or
 * caller-supplied keys, streams, datagrams, and the move to another network. Received packets go
 * from a reader through OnPacket to the connection, which calls back into the hooks here, and
 * those inform the visitor. Init is called once after construction; when the handshake is turned
 * off, InstallTls13Secrets must have run before it. A failed write is parked while a posted task
 * looks for another network, and goes out through the writer in use once writing is possible
 * again. The readers and sockets are two lists kept in step, with the pair in use at the back.
 */
#include "quic_trans/quic_trans_client_session.h"

#include <sys/socket.h>

#include <string_view>

#include "common/net_errors.h"
#include "message_trans/omnivex_message_fragment.h"
#include "message_trans/omnivex_message_stream.h"
#include "event/task_queue.h"
#include "net/base/network_change_notifier.h"
#include "quic/base/gurl.h"
#include "quic/base/logging.h"
#include "quic/core/caller_keys.h"
#include "rtt/bexil_client_session_cache.h"
#include "rtt/zero_rtt_control.h"
#include "rtt/zero_rtt_persist.h"

namespace bexil {

namespace {

// Both sizes are in bytes and are set by ConfigureSocketForPeer, so sockets made for a migration
// get the same buffers as any other socket configured there.
constexpr int kReceiveBufferSize = 1048576;
constexpr int kSendBufferSize = 29040;
// The first reader and the migration engine are both given this count and the yield time below, so
// a change here affects reading before and after a migration.
constexpr int kPacketsPerRead = 32;
constexpr int64_t kReadYieldUs = 2000;

// A URL that does not parse, or whose host is longer than 256 characters, gives an empty host with
// port 0 instead of an error. The constructor goes on with that id, so a caller that wants bad
// URLs refused must check them first.
quic::QuicServerId ServerIdFromUrl(const std::string& url) {
  GURL parsed(url);
  if (!parsed.is_valid() || parsed.host().size() > 256) return quic::QuicServerId("", 0);
  return quic::QuicServerId(parsed.host(), static_cast<uint16_t>(parsed.EffectiveIntPort()));
}

}  // namespace

// The base class is built before any member, so connection.get() is read while the parameter still
// owns the connection. The later move into connection_ changes the owner, not the address, and the
// base's pointer stays good.
QuicTransClientSession::QuicTransClientSession(std::unique_ptr<quic::QuicConnection> connection,
                                               std::unique_ptr<OmnivexConnectionHelper> helper,
                                               std::unique_ptr<OmnivexAlarmFactory> alarm_factory,
                                               std::unique_ptr<UdpSocketPosix> socket, quic::QuicConfig* config,
                                               const quic::ParsedQuicVersionVector& supported_versions,
                                               const std::string& server_url,
                                               quic::QuicCryptoClientConfig* crypto_config,
                                               const TransConfig& trans_config,
                                               std::unique_ptr<ZeroRttPersist> zero_rtt_store,
                                               QuicTransSessionVisitor* visitor)
    : quic::QuicSession(connection.get(), nullptr, config, supported_versions, 0),
      connection_(std::move(connection)),
      helper_(std::move(helper)),
      alarm_factory_(std::move(alarm_factory)),
      visitor_(visitor),
      server_id_(ServerIdFromUrl(server_url)),
      clock_(OmnivexClock::Get()),
      nqe_enabled_(trans_config.IsNqeEnabled()),
      update_period_ms_(trans_config.GetUpdateNetworkQualityDataPeriod()),
      report_period_ms_(trans_config.GetReportNetworkQualityDataPeriod()),
      rtt_percentile_(trans_config.GetNqeRttEstimatePercentile()),
      migration_enabled_(trans_config.IsConnectionMigrationEnabled()),
      migrate_on_path_degrading_(trans_config.IsMigrateOnPathDegradingEnabled()),
      migrate_on_network_degradation_(trans_config.IsMigrateOnNetworkDegradationEnabled()),
      text_transmission_(trans_config.IsTextTransmissionEnabled()),
      message_stream_receive_(trans_config.IsMessageStreamReceiveEnabled()),
      nqe_(trans_config) {
  // A runner in the configuration overrides the two migration flags read above: both become true
  // even if the configuration has them off. The pointer arrives as void*, so the cast is right
  // only if the caller stored exactly this type.
  if (void* runner = trans_config.GetConnectionMigrationRunner()) {
    LOG(INFO) << "wavelane QuicTransClientSession set ConnectionMigrationRunner";
    migration_enabled_ = true;
    migrate_on_path_degrading_ = true;
    // The runner type EnableConnectionMigration takes.
    task_runner_ = static_cast<base::SequencedTaskRunner*>(runner);
  }
  LOG(INFO) << "wavelane QuicTransClientSession task_runner_:" << static_cast<const void*>(task_runner_);

  std::unique_ptr<quic::ProofVerifyContext> context;
  // The verify context is optional: without a proof verifier, a null one is handed to the crypto
  // stream.
  if (crypto_config->proof_verifier()) context = crypto_config->proof_verifier()->CreateDefaultContext();
  // The first entry of the list is the version the handshake uses; an empty list falls back to
  // RFCv1.
  const quic::ParsedQuicVersion version =
      supported_versions.empty() ? quic::ParsedQuicVersion::RFCv1() : supported_versions.front();
  crypto_stream_ = std::make_unique<quic::QuicCryptoClientStream>(server_id_, connection_.get(), std::move(context),
                                                                  crypto_config, this, true, version);
  // The connection gets a bare pointer while this session keeps ownership, which is why the
  // destructor has to clear it there again.
  connection_->SetCryptoStream(crypto_stream_.get());

  if (trans_config.IsTlsZeroRttEnabled()) zero_rtt_mode_ = 1;
  // A store given by the caller sets mode 2 whatever the TLS 0-RTT flag says. Loading happens here
  // in the constructor, because Init may start the handshake and the cached data has to be in
  // place by then.
  if (zero_rtt_store) {
    LOG(INFO) << "IsPersistZeroRtt is true, Storage dir: " << trans_config.GetZeroRttStorageDir();
    // The library's crypto configurations all carry this cache; another one
    // cannot be bridged to the file.
    auto* cache = dynamic_cast<BexilClientSessionCache*>(crypto_config->session_cache());
    if (!cache) LOG(WARNING) << "the session cache cannot be persisted";
    zero_rtt_control_ = std::make_unique<ZeroRttControl>(server_id_, std::move(zero_rtt_store), cache);
    zero_rtt_control_->LoadZeroRttData();
    zero_rtt_mode_ = 2;
  }
  // The reader takes the bare socket pointer before the socket moves into its list, so these two
  // steps cannot be swapped. With an I/O delegate, or without a socket, both lists stay empty;
  // code that looks at sockets_.back() therefore checks for an empty list first.
  if (!trans_config.IsIoDelegate() && socket) {
    readers_.push_back(
        std::make_unique<OmnivexPacketReader>(socket.get(), clock_, this, kPacketsPerRead, kReadYieldUs));
    sockets_.push_back(std::move(socket));
  }
  need_do_handshake_ = trans_config.GetDoHandshake();
  // Text transmission takes precedence: with both flags set, only EnableTextTransmission is
  // called.
  if (text_transmission_) {
    crypto_config->EnableTextTransmission();
  } else if (qln_) {
    crypto_config->EnableQln();
  }
  if (quick_recovery_) crypto_config->EnableQuickRecovery();
  // The getter may return null, which a std::string cannot be assigned from, hence the test.
  if (const char* name = trans_config.GetSendAlgorithmLibraryName()) send_algorithm_library_ = name;
  // Nothing is loaded: the kit's own controllers serve.
  if (!send_algorithm_library_.empty())
    LOG(WARNING) << "LoadSendAlgorithm for non-Linux platform is not supported yet";
}

QuicTransClientSession::~QuicTransClientSession() {
  // The observer is removed while the engine still exists, so no network notification can reach a
  // destroyed engine.
  if (net::AreNetworkHandlesSupported() && migration_engine_) net::RemoveNetworkObserver(migration_engine_.get());
  // Tasks already posted hold weak pointers to this session. Invalidating them first turns a late
  // CreateMigrationEngine, WriteErrorTask or CloseIdleSockets into a no-op while the members below
  // are being torn down.
  weak_factory_.InvalidateWeakPtrs();
  migration_engine_.reset();
  pending_packet_ = nullptr;
  // The flusher holds a bare pointer to the connection and acts on it when destroyed, so it has to
  // go while connection_ is alive.
  read_batch_.reset();
  report_alarm_.reset();
  update_alarm_.reset();
  // Readers before their sockets; the connection may still call back while
  // it goes, so it stops seeing this session first.
  readers_.clear();
  sockets_.clear();
  connection_->set_visitor(nullptr);
  crypto_stream_.reset();
  connection_->SetCryptoStream(nullptr);
  // The connection is destroyed before the alarm factory and the helper, since a QUIC connection
  // relies on both for as long as it lives.
  connection_.reset();
  alarm_factory_.reset();
  helper_.reset();
  zero_rtt_control_.reset();
}

// Returns false only when the network quality alarms cannot be set up, and then before any reader
// starts. A handshake that fails to start or missing keys still return true: those are reported by
// closing the connection, so the caller learns of them through OnConnectionClosed.
bool QuicTransClientSession::Init() {
  if (task_runner_) {
    base::SequencedTaskRunner* runner = task_runner_;
    // The engine is made on the runner, not here, so migration_engine_ stays null until that task
    // has run, and for good without a runner. Methods that can be reached earlier test it for
    // null.
    task_runner_->PostTask("Init", base::BindOnce(&QuicTransClientSession::CreateMigrationEngine,
                                                  weak_factory_.GetWeakPtr(), runner));
  }
  if (nqe_enabled_ && !InitNqeAlarms()) return false;
  for (auto& reader : readers_) reader->StartReading();
  connection_->SetFromConfig(config());
  Initialize();
  VLOG(1) << "need_do_handshake_ " << (need_do_handshake_ ? 1 : 0);
  if (need_do_handshake_) {
    connection_->StartHandshake();
    quic::TransportParameters params;
    connection_->FillTransportParameters(&params);
    // CryptoConnect may already have closed the connection when it fails; the connected() test
    // avoids closing it a second time.
    if (!crypto_stream_->CryptoConnect(params) && connection_->connected())
      connection_->CloseConnection(quic::QUIC_HANDSHAKE_FAILED, "the handshake could not start",
                                   quic::SILENT_CLOSE);
  } else if (connection_->connected()) {
    // Without a handshake the keys must come from an earlier InstallTls13Secrets call. If that
    // call failed, it has closed the connection itself and this branch is not entered.
    if (!connection_->OneRttKeysAvailable()) {
      // No keys were installed (or the suite named none): nothing could be
      // sent or read, so the application hears it now.
      connection_->CloseConnection(quic::QUIC_HANDSHAKE_FAILED, "no keys installed without a handshake",
                                   quic::SILENT_CLOSE);
      return true;
    }
    // The order matters: the connection is marked as past its handshake and the limits are applied
    // before OnHandshakeComplete tells the visitor, so the visitor can open streams from within
    // that callback.
    connection_->MarkHandshakeDoneWithoutTls();
    // No transport parameters travel: the peer is taken to grant what ours
    // would (the system's own server is configured alike).
    OnConfigNegotiated(local_limits());
    OnHandshakeComplete();
  }
  return true;
}

// Takes the place of the TLS handshake by building 1-RTT keys from two secrets of the caller. A
// failure is not returned: it is logged and closes the connection silently, with the reason as the
// close detail.
void QuicTransClientSession::InstallTls13Secrets(bool has_suite, uint32_t suite_id, const std::string& first_secret,
                                                 const std::string& second_secret) {
  constexpr quic::EncryptionLevel kLevel = quic::ENCRYPTION_FORWARD_SECURE;
  quic::CallerKeys keys;
  std::string detail;
  // A flag without a suite (id 0) would fall back to clear text; refuse it.
  if (has_suite && suite_id == 0) detail = "cipher suite 0x00000000 is unknown";
  // An empty detail is what marks success below. A key builder that fails without giving a reason
  // therefore gets "no keys", or the failure would pass for success and empty keys would be
  // installed.
  if (detail.empty() && !quic::CreateCallerKeys(has_suite ? suite_id : 0, first_secret, second_secret,
                                                quic::Perspective::IS_CLIENT, &keys, &detail) &&
      detail.empty())
    detail = "no keys";
  if (!detail.empty()) {
    LOG(ERROR) << "InstallTls13Secrets failed: " << detail;
    connection_->CloseConnection(quic::QUIC_HANDSHAKE_FAILED, detail, quic::SILENT_CLOSE);
    return;
  }
  // In both branches the encryption key goes in before its level becomes the default, so nothing
  // is sent at a level that has no encrypter. The branches differ only in whether the decryption
  // key comes after or before that switch.
  if (has_suite) {
    connection_->InstallEncryptionKey(kLevel, std::move(keys.encrypter));
    connection_->SetDefaultEncryptionLevel(kLevel);
    connection_->InstallDecryptionKey(kLevel, std::move(keys.decrypter));
  } else {
    connection_->InstallEncryptionKey(kLevel, std::move(keys.encrypter));
    connection_->InstallDecryptionKey(kLevel, std::move(keys.decrypter));
    connection_->SetDefaultEncryptionLevel(kLevel);
  }
}

// Returns a step code and a net error: {0, 0} on success, {-1, 0} for a null socket, {-4, rv} when
// a socket call fails. If Connect returns -109, for example, the result is {-4, -109}. A failed
// socket is not closed here; it stays with the caller.
std::pair<int, int> QuicTransClientSession::ConfigureSocketForPeer(UdpSocketPosix* socket, const IpEndPoint& server,
                                                                   uint8_t dscp, int64_t network) {
  if (!socket) return {-1, 0};
  int rv = socket->Open(server.GetFamily());
  if (rv != 0) {
    LOG(ERROR) << "Failed to open socket during configuration";
    return {-4, rv};
  }
  // A network of -1 means no particular one, and the system picks the route. Binding has to
  // precede Connect, which fixes the route and the local address of a UDP socket.
  if (network != -1 && (rv = socket->BindToNetwork(network)) != 0) {
    LOG(ERROR) << "Failed to bind socket to network " << network << ", net_error " << rv;
    return {-4, rv};
  }
  rv = socket->Connect(server);
  if (rv != 0) {
    LOG(ERROR) << "Failed to connect socket during configuration, net_error " << rv;
    return {-4, rv};
  }
  if ((rv = socket->SetReceiveBufferSize(kReceiveBufferSize)) != 0) return {-4, rv};
  if ((rv = socket->SetSendBufferSize(kSendBufferSize)) != 0) return {-4, rv};
  if ((rv = socket->SetDiffServCodePoint(dscp)) != 0) return {-4, rv};
  return {0, 0};
}

void QuicTransClientSession::CloseConnectionWithDetails(quic::QuicErrorCode error, const std::string& details) {
  if (connection_->connected()) connection_->CloseConnection(error, details, quic::SEND_CONNECTION_CLOSE_PACKET);
}

// ---------------------------------------------------------------------------
// Kit hooks

void QuicTransClientSession::OnDefaultEncryptionLevelChanged(quic::EncryptionLevel level) {
  // The visitor can hear OnConnectionReady more than once: here when 0-RTT keys come into use, and
  // again from OnHandshakeComplete. ready_ stays false for 0-RTT. When a handshake is run,
  // reaching the forward-secure level only sets ready_ and leaves the call to OnHandshakeComplete.
  if (level == quic::ENCRYPTION_ZERO_RTT) {
    attempted_zero_rtt_ = true;
    VLOG(1) << "zero rtt session ready";
    if (visitor_) visitor_->OnConnectionReady();
  } else if (level == quic::ENCRYPTION_FORWARD_SECURE && connection_->connected()) {
    ready_ = true;
    VLOG(1) << "one rtt session ready";
    if (!need_do_handshake_ && visitor_) {
      VLOG(1) << "OnConnectionReady";
      visitor_->OnConnectionReady();
    }
  }
}

void QuicTransClientSession::OnHandshakeComplete() {
  quic::QuicSession::OnHandshakeComplete();
  ready_ = true;
  VLOG(1) << "session ready";
  if (visitor_) visitor_->OnConnectionReady();
  // The crypto stream is used after the visitor returns, so the visitor must not destroy the
  // session from OnConnectionReady. Only reason 2 counts as 0-RTT success, and both fields hold
  // this handshake's result only once this method is done.
  const int reason = crypto_stream_->EarlyDataReason();
  zero_rtt_success_ = reason == 2;
  zero_rtt_early_data_reason_ = reason;
}

void QuicTransClientSession::OnConnectionClosed(const quic::QuicConnectionCloseFrame& frame,
                                                quic::ConnectionCloseSource source) {
  // ready_ is cleared and the quality alarms are stopped before anyone is told, so the visitor
  // sees a session already at rest. Its call comes last, and no member is touched after it.
  ready_ = false;
  LOG(INFO) << "OnConnectionClosed into";
  if (nqe_enabled_) StopNqeOnClose();
  quic::QuicSession::OnConnectionClosed(frame, source);
  if (visitor_) {
    LOG(INFO) << "visitor_->OnConnectionClosed";
    visitor_->OnConnectionClosed(connection_->server_connection_id(), frame.quic_error_code, frame.error_details,
                                 source);
  }
}

void QuicTransClientSession::OnSessionTicketCached() {
  if (zero_rtt_control_) zero_rtt_control_->SaveZeroRttData();
}

quic::QuicStream* QuicTransClientSession::CreateIncomingStream(quic::QuicStreamId id) {
  // OnMessageReceived sets this flag just around GetOrCreateStream, as the id alone does not tell
  // a message stream from a plain one. It is cleared at once so that a stream created from within
  // the visitor's callback is not mistaken for a message stream.
  if (creating_message_stream_) {
    creating_message_stream_ = false;
    VLOG(1) << "Creating incoming message stream " << id;
    auto owned = std::make_unique<OmnivexMessageStream>(id, this);
    OmnivexMessageStream* stream = owned.get();
    ActivateMessageStream(std::move(owned), 3);
    if (visitor_) visitor_->OnIncomingMessageStream(stream);
    return stream;
  }
  VLOG(1) << "Creating incoming QuicTrans stream " << id;
  auto owned = std::make_unique<QuicTransStream>(id, this, true);
  QuicTransStream* stream = owned.get();
  // The session owns the stream from here on, and the queues below hold bare pointers. A stream is
  // queued before the visitor is told, so the visitor can call AcceptIncomingStream from the
  // callback. Message streams are never queued; they are passed to the visitor directly.
  ActivateStream(std::move(owned));
  if (!IsBidirectionalStreamId(id)) {
    incoming_unidirectional_streams_.push_back(stream);
    if (visitor_) visitor_->OnIncomingUnidirectionalStream();
  } else {
    incoming_streams_.push_back(stream);
    if (visitor_) visitor_->OnIncomingStream();
  }
  return stream;
}

quic::QuicStream* QuicTransClientSession::CreateIncomingStream(quic::QuicStreamPending*) {
  VLOG(1) << "CreateIncomingStream(PendingStream) not implemented.";
  return nullptr;
}

void QuicTransClientSession::OnStreamRemoved(quic::QuicStreamId id) {
  // Erasing the id of a stream that is not a message stream does nothing, so no test is needed.
  message_stream_ids_.erase(id);
  // A queued stream that goes before it is taken leaves the queue.
  for (auto* queue : {&incoming_streams_, &incoming_unidirectional_streams_})
    for (auto it = queue->begin(); it != queue->end(); ++it)
      if ((*it)->id() == id) {
        queue->erase(it);
        break;
      }
  // The base runs last: the loop above reads the id through queued pointers, which must still be
  // valid at that point.
  quic::QuicSession::OnStreamRemoved(id);
}

QuicTransStream* QuicTransClientSession::CreateOutgoingStream(bool connection_flow_control) {
  // Checked before an id is taken, because taking one uses it up. Null is an ordinary result when
  // the peer's stream limit is reached; OnCanCreateNewOutgoingStream tells the visitor when to try
  // again.
  if (!CanOpenNextOutgoingBidirectionalStream()) {
    LOG(ERROR) << "Attempted to open a stream in violation of flow control";
    return nullptr;
  }
  auto owned = std::make_unique<QuicTransStream>(TakeNextOutgoingBidirectionalStreamId(), this,
                                                 connection_flow_control);
  QuicTransStream* stream = owned.get();
  ActivateStream(std::move(owned));
  return stream;
}

// Hands out bidirectional streams in the order they arrived, or null if none waits. The session
// still owns the stream, so the caller must not delete it.
QuicTransStream* QuicTransClientSession::AcceptIncomingStream() {
  if (incoming_streams_.empty()) return nullptr;
  QuicTransStream* stream = incoming_streams_.front();
  incoming_streams_.pop_front();
  return stream;
}

// The result is always from 0 to 7. Only the low byte counts: 3 stays 3, 8 becomes 7, 256 becomes
// 0, and -1 is read as 255 and so becomes 7.
int QuicTransClientSession::ClampPriority(int requested) {
  const int priority = requested & 0xFF;
  if (priority >= 8) {
    LOG(ERROR) << "Invalid priority: " << priority;
    return 7;
  }
  return priority;
}

void QuicTransClientSession::ActivateMessageStream(std::unique_ptr<OmnivexMessageStream> stream, int priority) {
  // The id is read before the move empties the pointer. It is recorded before activation, so the
  // stream is already known as a message stream to anything that activation sets off.
  const quic::QuicStreamId id = stream->id();
  VLOG(1) << "num_msg_streams: " << message_stream_ids_.size() << ". activating stream " << id;
  message_stream_ids_.insert(id);
  ActivateStream(std::move(stream));
  RegisterStreamPriority(id, priority);
}

OmnivexMessageStream* QuicTransClientSession::CreateOutgoingMessageStream(int priority) {
  if (!CanOpenNextOutgoingBidirectionalStream()) {
    LOG(ERROR) << "Attempted to open a stream in violation of flow control";
    return nullptr;
  }
  const quic::QuicStreamId id = TakeNextOutgoingBidirectionalStreamId();
  VLOG(1) << "Creating outgoing message stream " << id;
  auto owned = std::make_unique<OmnivexMessageStream>(id, this);
  OmnivexMessageStream* stream = owned.get();
  ActivateMessageStream(std::move(owned), ClampPriority(priority));
  return stream;
}

void QuicTransClientSession::OnMessageReceived(std::string_view message) {
  // The raw datagram goes to the visitor only while message-stream receiving is off; that flag
  // wins over the presence of a visitor.
  if (visitor_ && !message_stream_receive_) {
    visitor_->OnMessageReceived(message.data(), message.size());
    return;
  }
  // Without a visitor, or on a connection set to carry message streams, the
  // datagram is a message-stream fragment.
  OmnivexMessageFragment fragment;
  // A datagram that does not parse is dropped and the connection stays open, unlike one with the
  // invalid stream id below.
  if (!DeserializeFragment(message.data(), message.size(), &fragment)) {
    LOG(ERROR) << "fail to deserialize message";
    return;
  }
  // Crypto data has no stream id of its own in this version: the invalid id
  // stands for it.
  if (fragment.stream_id == kFragmentInvalidStreamId) {
    connection_->CloseConnection(quic::QUIC_INVALID_STREAM_ID, "Received data for an invalid stream",
                                 quic::SEND_CONNECTION_CLOSE_PACKET);
    return;
  }
  // An unknown id of our own is dropped, not a reason to close.
  if (!IsIncomingStream(fragment.stream_id) && !GetActiveStream(fragment.stream_id)) return;
  creating_message_stream_ = true;
  quic::QuicStream* stream = GetOrCreateStream(fragment.stream_id);
  // Cleared again here because GetOrCreateStream may find an existing stream and never reach
  // CreateIncomingStream, which would leave the flag set for the next plain stream.
  creating_message_stream_ = false;
  // The id may belong to a plain QuicTransStream, for which the cast would be wrong; a fragment
  // for such a stream is ignored.
  if (stream && IsMessageStream(stream->id()))
    static_cast<OmnivexMessageStream*>(stream)->OnMessageFragment(fragment);
}

void QuicTransClientSession::OnMessageReceived(std::string_view message, quic::QuicTime::Delta delay,
                                               uint64_t time_stamp) {
  // On a connection that receives message streams the delay and time stamp are dropped, since
  // fragments carry their own data. Otherwise a datagram without a visitor is dropped here, not
  // parsed as a fragment.
  if (message_stream_receive_) {
    OnMessageReceived(message);
    return;
  }
  if (visitor_) visitor_->OnMessageReceived(message.data(), message.size(), delay.ToMicroseconds(), time_stamp);
}

void QuicTransClientSession::OnCanCreateNewOutgoingStream(bool unidirectional) {
  if (!visitor_) return;
  if (unidirectional)
    visitor_->OnCanCreateNewOutgoingUnidirectionalStream();
  else
    visitor_->OnCanCreateNewOutgoingStream();
}

// ---------------------------------------------------------------------------
// Writer and reader events

int QuicTransClientSession::HandleWriteError(int error, RefPtr<ReusablePacketBuffer> packet) {
  // Returning the error unchanged lets it stand as a failed write. ERR_IO_PENDING instead tells
  // the writer that the packet has been taken over and the outcome comes later.
  VLOG(2) << "Try to handle write error " << error;
  if (!migration_enabled_) {
    VLOG(1) << "Cannot handle write error because connection migration is not enabled";
    return error;
  }
  if (!net::AreNetworkHandlesSupported()) {
    VLOG(1) << "Cannot handle write error because network handle is not supported";
    return error;
  }
  if (error == ERR_MSG_TOO_BIG) {
    VLOG(1) << "Can not handle write error ERR_MSG_TOO_BIG";
    return error;
  }
  // QUIC does not allow an endpoint to migrate before its handshake is confirmed, so an early
  // write error is passed on as it is.
  if (!connection_->OneRttKeysAvailable()) return error;
  // Migration replaces the writer, and this method is called from inside that writer, so the work
  // is left to a task. The packet waits in pending_packet_ for OnWriteUnblocked, and
  // write_error_pending_ makes OnReadError ignore read errors until then.
  TaskQueue::Get()->PostTask(
      base::BindOnce(&QuicTransClientSession::WriteErrorTask, weak_factory_.GetWeakPtr(), error, connection_->writer()));
  pending_packet_ = std::move(packet);
  write_error_pending_ = true;
  return ERR_IO_PENDING;
}

void QuicTransClientSession::WriteErrorTask(int error, quic::QuicPacketWriter* writer) {
  (void)error;
  // The pointer is only compared, never followed, so it does not matter if that writer has been
  // destroyed since the task was posted. A different writer means a migration has already dealt
  // with the error.
  if (writer != connection_->writer()) {
    VLOG(1) << "Writer is no longer in use";
    return;
  }
  if (!migration_engine_) return;
  const net::NetworkHandle current = sockets_.empty() ? -1 : sockets_.back()->GetNetworkHandle();
  const net::NetworkHandle alt = GetAlternateNetwork(current);
  if (alt != net::kInvalidNetworkHandle) {
    // The flags ask for the session to be closed if the migration fails, and for a probe of the
    // same network to be left alone.
    migration_engine_->Migrate(alt, connection_->peer_address(), true, false);
    return;
  }
  VLOG(2) << "No alternate network is found after write error. Waiting for new network.";
  migration_engine_->OnNoNewNetwork();
}

// ---------------------------------------------------------------------------
// Migration

void QuicTransClientSession::CreateMigrationEngine(base::SequencedTaskRunner* runner) {
  default_network_ = net::GetDefaultNetwork();
  // A socket the platform did not tie to a network runs on the default one.
  for (auto& socket : sockets_)
    if (socket->GetNetworkHandle() == -1 && default_network_ != -1) socket->BindToNetwork(default_network_);
  // An engine from an earlier call must stop observing before the assignment below destroys it.
  if (migration_engine_ && net::AreNetworkHandlesSupported()) net::RemoveNetworkObserver(migration_engine_.get());
  migration_engine_ = std::make_unique<OmnivexMigrationEngine>(this, this, clock_, kReadYieldUs, runner, &tick_clock_,
                                                               default_network_);
  migration_engine_->set_migrate_on_path_degrading(true);
  migration_engine_->set_migrate_on_network_change(true);
  // 30000000 microseconds are 30 seconds. The two limits of 5 that follow are separate, one for
  // degrading paths and one for write errors.
  migration_engine_->set_idle_migration_period(base::TimeDelta::FromMicroseconds(30000000));
  migration_engine_->set_max_migrations_to_non_default_network_on_path_degrading(5);
  migration_engine_->set_max_migrations_to_non_default_network_on_write_error(5);
  migration_engine_->set_packets_per_read(kPacketsPerRead);
  if (net::AreNetworkHandlesSupported()) {
    LOG(INFO) << "wavelane AddNetworkObserver";
    net::AddNetworkObserver(migration_engine_.get());
  }
}

// Returns the first connected network that differs from the given one: with 100 and 200 connected
// and 100 passed, the answer is 200. When only the given network is connected, or none, it is
// kInvalidNetworkHandle.
net::NetworkHandle QuicTransClientSession::GetAlternateNetwork(net::NetworkHandle network) {
  for (net::NetworkHandle n : net::GetConnectedNetworks())
    if (n != network) return n;
  return net::kInvalidNetworkHandle;
}

void QuicTransClientSession::OnProbeFailure(net::NetworkHandle network, const quic::QuicSocketAddress& peer_address) {
  nqe_.ClearQueue(kNqePostMigrationRtt, NqeGroup::kBaseline);
  nqe_.ClearQueue(kNqeSpare, NqeGroup::kBaseline);
  // Validation is cancelled only if it is for this very network and peer, so a late failure report
  // does not stop a newer probe of another path.
  if (connection_->IsValidatingPath(network, peer_address)) connection_->CancelPathValidation();
}

void QuicTransClientSession::CloseSession(int, quic::QuicErrorCode error, quic::ConnectionCloseBehavior behavior) {
  if (connection_->connected()) connection_->CloseConnection(error, "net error", behavior);
}

void QuicTransClientSession::CloseSessionForMigration(int net_error, quic::QuicErrorCode error,
                                                      quic::ConnectionCloseBehavior behavior) {
  CloseSession(net_error, error, behavior);
}

net::NetworkHandle QuicTransClientSession::GetCurrentNetwork() {
  // While the engine follows network changes, the newest socket tells the network in use.
  // Otherwise the answer is the default network, from the engine if there is one.
  if (migration_engine_ && migration_engine_->migrate_on_network_change())
    return sockets_.empty() ? net::kInvalidNetworkHandle : sockets_.back()->GetNetworkHandle();
  return migration_engine_ ? migration_engine_->default_network() : default_network_;
}

bool QuicTransClientSession::HasActiveStreams() { return GetNumActiveStreams() + GetNumDrainingStreams() > 0; }

void QuicTransClientSession::RecordMigrationStatus(int32_t code, const quic::QuicConnectionId&, const std::string&) {
  if (migration_engine_) migration_engine_->set_last_status(code);
}

void QuicTransClientSession::RecordMigrationSuccess(const quic::QuicConnectionId&) {
  if (migration_engine_) migration_engine_->set_last_status(net::kStatusSuccess);
  ScheduleIdleSocketCleanup();
}

void QuicTransClientSession::UnblockWriter() {
  // Remembered for OnWriteUnblocked, which sends a ping if no parked packet is there to go out
  // first.
  unblock_requested_ = true;
  if (auto* writer = static_cast<OmnivexPacketWriter*>(connection_->writer())) writer->SetForceWriteBlocked(false);
}

void QuicTransClientSession::OnNoNewNetworkTimeout(size_t socket_count) {
  // A changed count means sockets were added or cleaned up since the caller took its count, so the
  // timeout is out of date. If it was taken at 1 and a migration has made it 2, the session must
  // live on.
  if (socket_count != sockets_.size()) return;
  const bool disconnected = migration_engine_ && migration_engine_->migration_cause() == net::kCauseNetworkDisconnected;
  CloseSessionForMigration(disconnected ? ERR_INTERNET_DISCONNECTED : ERR_NETWORK_CHANGED,
                           quic::QUIC_CONNECTION_MIGRATION_NO_NEW_NETWORK, quic::SILENT_CLOSE);
}

int QuicTransClientSession::ConfigureMigrationSocket(UdpSocketPosix* socket,
                                                     const quic::QuicSocketAddress& peer_address,
                                                     net::NetworkHandle network) {
  // DSCP 0 on migration sockets; the network ties the socket to its path.
  return ConfigureSocketForPeer(socket, FromQuicSocketAddress(peer_address), 0, network).first == 0 ? 0 : -9;
}

void QuicTransClientSession::AddSocketAndReader(std::unique_ptr<UdpSocketPosix> socket,
                                                std::unique_ptr<OmnivexPacketReader> reader) {
  // Both lists grow together because CloseIdleSockets erases the same number from the front of
  // each. The new socket is at the back and so counts as the one in use from now on.
  readers_.push_back(std::move(reader));
  sockets_.push_back(std::move(socket));
}

// Both callers make sure that the engine exists. If idle sessions may migrate, only an exceeded
// idle period refuses, and the connection is left open; if not, a session without active or
// draining streams is closed here.
bool QuicTransClientSession::PassIdleAndStreamRules() {
  if (migration_engine_->migrate_idle_sessions()) return !migration_engine_->IdlePeriodExceeded();
  if (HasActiveStreams()) return true;
  CloseSessionForMigration(ERR_NETWORK_CHANGED, quic::QUIC_CONNECTION_MIGRATION_NO_MIGRATABLE_STREAMS,
                           quic::SEND_CONNECTION_CLOSE_PACKET);
  return false;
}

void QuicTransClientSession::OnPortProbeSucceeded(const quic::QuicSocketAddress& self_address,
                                                  std::unique_ptr<UdpSocketPosix> socket,
                                                  std::unique_ptr<OmnivexPacketWriter> writer,
                                                  std::unique_ptr<OmnivexPacketReader> reader) {
  if (!migration_engine_) return;
  // The old writer is detached so that its late events no longer reach this session. A probing
  // writer reports to the engine, and has to report here once it carries the connection.
  if (auto* current = static_cast<OmnivexPacketWriter*>(connection_->writer())) current->set_delegate(nullptr);
  writer->set_delegate(this);
  connection_->SetSelfAddress(self_address);
  if (!PassIdleAndStreamRules()) return;
  // Ownership of all three passes to the engine. On the early returns before this line they are
  // destroyed with the parameters, which ends the probed path.
  if (!migration_engine_->MigrateToSocket(std::move(socket), std::move(reader), std::move(writer))) return;
  nqe_.AddObservation(kNqePostMigrationRtt, NqeGroup::kBaseline, connection_->GetStats().srtt_us);
  connection_->OnSuccessfulMigration(true);
  RecordMigrationSuccess(connection_->server_connection_id());
}

void QuicTransClientSession::OnNetworkProbeSucceeded(net::NetworkHandle network,
                                                     const quic::QuicSocketAddress& self_address,
                                                     std::unique_ptr<UdpSocketPosix> socket,
                                                     std::unique_ptr<OmnivexPacketWriter> writer,
                                                     std::unique_ptr<OmnivexPacketReader> reader) {
  if (network == net::kInvalidNetworkHandle || !migration_engine_) return;
  if (auto* current = static_cast<OmnivexPacketWriter*>(connection_->writer())) current->set_delegate(nullptr);
  writer->set_delegate(this);
  connection_->SetSelfAddress(self_address);
  PrepareMigration();
  // Quality samples taken on the old network say nothing about the new one. A port change within a
  // network, handled above, keeps them.
  nqe_.ClearAll();
  if (!PassIdleAndStreamRules()) return;
  if (!migration_engine_->MigrateToSocket(std::move(socket), std::move(reader), std::move(writer))) {
    LOG(INFO) << "MigrateToSocket failed";
    return;
  }
  connection_->OnSuccessfulMigration(true);
  RecordMigrationSuccess(connection_->server_connection_id());
  // Back on the default network there is nothing left to return to, so the timer stops. On any
  // other network the migration is counted, and an attempt to return is set for one second later
  // unless a timer is already running.
  if (network == migration_engine_->default_network()) {
    migration_engine_->StopMigrateBackTimer();
    return;
  }
  migration_engine_->CountMigrationOnPathDegrading();
  if (!migration_engine_->migrate_back_timer_running()) {
    migration_engine_->set_migration_cause(net::kCauseMigrateBackToDefault);
    migration_engine_->StartMigrateBackToDefaultNetworkTimer(base::TimeDelta::FromMicroseconds(1000000));
  }
}

void QuicTransClientSession::ScheduleIdleSocketCleanup() {
  if (!task_runner_ || sockets_.size() < 2) return;
  // This is the number of sockets older than the one in use. They and their readers stay for
  // another 10 seconds, so packets still on their way to the old address can be read.
  const size_t keep_from = sockets_.size() - 1;
  task_runner_->PostDelayedTask("CloseIdleSockets",
                                base::BindOnce(&QuicTransClientSession::CloseIdleSockets, weak_factory_.GetWeakPtr(),
                                               keep_from),
                                base::TimeDelta::FromMicroseconds(10000000));
}

void QuicTransClientSession::CloseIdleSockets(size_t keep_from) {
  // Only sockets older than the one migrated to then, and never the one in use.
  const size_t n = std::min(keep_from, sockets_.size() - 1);
  if (n == 0) return;
  // Readers hold bare pointers to their sockets, so they are erased first.
  readers_.erase(readers_.begin(), readers_.begin() + static_cast<std::ptrdiff_t>(n));
  sockets_.erase(sockets_.begin(), sockets_.begin() + static_cast<std::ptrdiff_t>(n));
}

void QuicTransClientSession::OnPathDegrading() {
  if (!migrate_on_path_degrading_ || !migration_engine_) return;
  if (migration_engine_->go_away_on_path_degrading() && connection_->OneRttKeysAvailable()) return;
  migration_engine_->OnPathDegrading();
}

void QuicTransClientSession::OnWriteError(int error) {
  LOG(INFO) << "wavelane OnProbeFailed OnWriteError:" << error;
  connection_->OnWriteError(error);
}

void QuicTransClientSession::OnWriteUnblocked() {
  LOG(INFO) << "wavelane OnWriteUnblocked";
  // Cleared first, so that read errors count again from here on.
  write_error_pending_ = false;
  auto* writer = static_cast<OmnivexPacketWriter*>(connection_->writer());
  if (pending_packet_) {
    // The parked packet is itself the first one on the new path, so the ping is not needed. The
    // method returns without OnCanWrite: the packet goes out ahead of anything the connection has
    // queued.
    unblock_requested_ = false;
    writer->WritePacketToSocket(std::move(pending_packet_));
    pending_packet_ = nullptr;
    return;
  }
  connection_->OnCanWrite();
  if (unblock_requested_) {
    unblock_requested_ = false;
    // OnCanWrite may have filled the socket again, in which case a ping could not be sent either.
    if (writer->IsWriteBlocked()) return;
    // The new path carries a packet at once.
    connection_->SendPing();
  }
}

int QuicTransClientSession::HandlePacketOut(const char* data, size_t length, uint32_t ssrc,
                                            uint64_t packet_context) {
  if (!visitor_) {
    VLOG(1) << "visitor_ is null";
    return 0;
  }
  return visitor_->PacketOut(data, length, ssrc, packet_context);
}

void QuicTransClientSession::OnReadError(int error, const UdpSocketPosix*) {
  LOG(INFO) << "wavelane OnReadError result:" << NetErrorToString(error);
  // After a failed write the same network fault often shows up as a read error too. Closing on it
  // would end the connection while WriteErrorTask is still to look for another network.
  if (write_error_pending_) {
    VLOG(1) << "Read error is ignored, error: " << error;
    return;
  }
  connection_->CloseConnection(quic::QUIC_PACKET_READ_ERROR, NetErrorToString(error), quic::SILENT_CLOSE);
}

void QuicTransClientSession::OnReadBatchBegin() {
  // Batches can nest, so a depth is kept and only the outermost one makes the flusher. While it
  // exists the connection holds back its output, and acknowledgements for a whole batch can share
  // packets.
  if (read_batch_depth_++ == 0 && connection_)
    read_batch_ = std::make_unique<quic::QuicConnection::ScopedPacketFlusher>(connection_.get());
}

void QuicTransClientSession::OnReadBatchEnd() {
  // An end without a matching begin is ignored, which keeps the depth from going below zero.
  if (read_batch_depth_ > 0 && --read_batch_depth_ == 0) read_batch_.reset();
}

bool QuicTransClientSession::OnPacket(const quic::QuicReceivedPacket& packet,
                                      const quic::QuicSocketAddress& local_address,
                                      const quic::QuicSocketAddress& peer_address) {
  if (receiving_stopped_) return false;
  connection_->ProcessUdpPacket(local_address, peer_address, packet);
  // Processing the packet may close the connection, so the state is read afterwards; false tells
  // the reader that no further packet is wanted.
  return connection_->connected();
}

}  // namespace bexil
