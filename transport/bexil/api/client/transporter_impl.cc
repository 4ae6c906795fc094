/*
 * Opens, runs and closes one QUIC client connection for an application, and maps stream ids to
 * their handlers. Application calls check atomics or state copied under a lock, then post session
 * work to the engine loop. Initialize resolves the server and posts CreateSessionTask, whose
 * session reports back through OnConnectionReady and OnConnectionClosed. state_ goes from kIdle
 * through kConnecting to kConnected, then to kClosing on Close and kClosed once the connection
 * ends. Events reach the application through handler_, which the clean close event or Shutdown
 * sets to null. Transporter is a thin handle whose destructor runs Shutdown.
 */
#include "api/client/transporter_impl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <new>

#include "algorithm/omnivex_algorithm_config.h"
#include "api/common/trans_verifier_holder.h"
#include "base_trans/omnivex_engine_impl.h"
#include "base_trans/omnivex_packet_writer.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"
#include "quic/base/logging.h"
#include "quic/core/crypto/quic_crypto_client_config.h"
#include "quic_trans/quic_trans_client_session.h"
#include "rtt/zero_rtt_persist.h"
#include "socket/udp_socket_posix.h"

namespace bexil {

namespace {

// These four go into the first field of TransError: socket setup failed, no session could be made,
// or which side closed the connection.
constexpr int kErrSocket = -4;
constexpr int kErrCreate = -10;
constexpr int kErrPeerClosed = -15;
constexpr int kErrSelfClosed = -16;
// Used as the second field of TransError when the connection ended with a QUIC error code; without
// one that field is 0.
constexpr int kNetErrQuicProtocol = -356;

// Null gives an empty list. Callers must first refuse null with a non-zero count, as that mismatch
// is not visible in the result.
quic::QuicTagVector TagsOf(const uint32_t* tags, size_t count) {
  return tags ? quic::QuicTagVector(tags, tags + count) : quic::QuicTagVector();
}

}  // namespace

// Only the topology pointer is kept, and it is read in Initialize, so the topology must live at
// least until then.
TransporterImpl::TransporterImpl(HostTopology* topology, const TransConfig& config, TransEventHandler* handler,
                                 TransVerifier* verifier, FlowType flow_type)
    : topology_(topology),
      trans_config_(config),
      handler_(handler),
      encryption_(config.IsEncryptionEnabled()),
      flow_type_(flow_type) {
  // Without a verifier from the caller one is made and owned here, so the crypto config can always
  // be taken from a holder.
  if (!verifier) {
    own_verifier_ = std::make_unique<TransVerifier>(nullptr);
    verifier = own_verifier_.get();
  }
  verifier_ = verifier;
  crypto_config_ = verifier->holder()->crypto_config();
  LOG(INFO) << trans_config_;
}

TransporterImpl::~TransporterImpl() {
  LOG(INFO) << "~TransporterImpl";
  // Normally emptied by Shutdown on the loop; what is left never ran there.
  std::lock_guard<std::mutex> lock(streams_mu_);
  streams_.clear();
}

// ---------------------------------------------------------------------------
// Lifecycle

int TransporterImpl::Initialize() {
  // Runs on the calling thread, including a possible DNS lookup, so it can block. After one
  // success a further call returns -2.
  if (initialized_) return -2;
  int rc = OmnivexEngine::GetInstance()->Initialize();
  if (rc != 0) return rc;
  StartEngineThread();
  TaskQueue::Get()->PostTask([] {});

  ParsedVersionEntry version;
  // Encryption picks the handshake protocol, and the flow type picks the transport: version 46 for
  // media, RFC version 1 for other flows.
  version.handshake_protocol = encryption_ ? quic::PROTOCOL_TLS1_3 : quic::PROTOCOL_NO_ENCRYPTION;
  version.transport_version = flow_type_ == kFlowTypeMedia ? quic::QUIC_VERSION_46 : quic::QUIC_VERSION_IETF_RFC_V1;
  version.do_handshake = trans_config_.GetDoHandshake();
  VLOG(1) << "trans_config_.GetDoHandshake() = " << (version.do_handshake ? 1 : 0);
  if (!encryption_) LOG(WARNING) << "encryption is disabled: packets of this connection are not protected";
  supported_versions_.push_back(version);

  return ResolveServer(topology_->Address(), topology_->Port(), topology_->Url());
}

int TransporterImpl::ResolveServer(const std::string& address, int port, const std::string& url) {
  // Needs either a full address and port or a URL. An address with port 0 and no URL is refused,
  // as nothing would supply the port.
  if ((address.empty() || port == 0) && url.empty()) {
    LOG(ERROR) << "no server: address \"" << address << "\", port " << port << " and no URL";
    return -1;
  }
  // The URL, if given, names the server for the session, while address and port, if given, decide
  // where packets go. With address A, port 4433 and a URL of host H, the session is named after H
  // but connects to A on 4433.
  if (!url.empty()) {
    server_url_ = GURL(url);
  } else {
    // A bare IPv6 literal needs brackets in a URL, or its colons would be read as the start of a
    // port.
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    server_url_ = GURL("https://" + (v6 ? "[" + address + "]" : address));
  }
  if (!server_url_.is_valid()) {
    LOG(ERROR) << "Invalid server URL for host " << (address.empty() ? url : address);
    return -1;
  }
  // Port 0 gets here only with a URL, whose own port is then used, or the default of its scheme,
  // such as 443 for https.
  const uint16_t effective_port = static_cast<uint16_t>(port != 0 ? port : server_url_.EffectiveIntPort());
  const std::string host = !address.empty() ? address : server_url_.HostNoBrackets();

  server_address_set_ = false;
  uint8_t bytes[16];
  // Literal addresses are tried first, which spares them the lookup. The byte counts 4 and 16 tell
  // IPv4 from IPv6.
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    server_address_ = IpEndPoint(IpAddress(bytes, 4), effective_port);
    server_address_set_ = true;
  } else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    server_address_ = IpEndPoint(IpAddress(bytes, 16), effective_port);
    server_address_set_ = true;
  } else {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    // The zeroed family in the hints allows IPv4 and IPv6 results. Only the first entry of the
    // list is used.
    const int rc = getaddrinfo(host.c_str(), std::to_string(effective_port).c_str(), &hints, &result);
    if (rc != 0 || !result) {
      LOG(ERROR) << "Failed to look up " << host << ": " << gai_strerror(rc);
    } else {
      IpEndPoint resolved;
      if (resolved.FromSockAddr(result->ai_addr, result->ai_addrlen)) {
        server_address_ = IpEndPoint(resolved.address(), effective_port);
        server_address_set_ = true;
      }
    }
    if (result) freeaddrinfo(result);
  }
  if (!server_address_set_) return -1;
  if (state_.load() != kIdle) return -2;
  // Before the post: the loop may connect and call the application, which
  // then uses this object, before this thread runs on.
  initialized_.store(true);
  PostToSelf([](TransporterImpl* self) { self->CreateSessionTask(); });
  return 0;
}

// Unlike OnNotifyConnectionClosed this keeps handler_, so later events can still arrive. The
// detail pointer is good only during the call.
void TransporterImpl::NotifyConnectionError(TransError error, const std::string& detail) {
  TransEventHandler* h = handler();
  if (!h) return;
  LOG(INFO) << "NotifyConnectionError to app. ";
  h->OnConnectionError(error, detail.data(), detail.size());
}

void TransporterImpl::CreateSessionTask() {
  if (shut_down_) return;
  uint8_t expected = kIdle;
  // Only an idle transporter may connect. A Close that came first has already stored kClosing, so
  // the exchange fails and no session is made.
  if (!state_.compare_exchange_strong(expected, kConnecting)) return;

  std::unique_ptr<UdpSocketPosix> socket;
  OmnivexPacketWriter* writer = nullptr;
  if (trans_config_.IsIoDelegate()) {
    // In io-delegate mode there is no socket: the writer gets null and the application feeds
    // received packets through PacketIn.
    writer = new OmnivexPacketWriter(nullptr);
  } else {
    socket = std::make_unique<UdpSocketPosix>();
    const auto [code, net_error] =
        QuicTransClientSession::ConfigureSocketForPeer(socket.get(), server_address_, trans_config_.GetNetworkDSCP());
    if (code != 0) {
      LOG(ERROR) << "Failed to configure socket when creating session";
      // Put back before the application is told, so a call it makes from the event sees the
      // settled state.
      state_.store(kIdle);
      NotifyConnectionError(TransError{kErrSocket, net_error, 0}, "Configure socket failed");
      return;
    }
    writer = new OmnivexPacketWriter(socket.get());
  }

  quic::QuicConnectionId server_id;
  quic::QuicConnectionId client_id;
  // With a handshake a random 8-byte server id is enough to start. Without one nothing is
  // negotiated, so both ids must come from the config and match what the peer expects.
  if (trans_config_.GetDoHandshake()) {
    uint8_t bytes[8];
    quic::QuicRandom::GetInstance()->RandBytes(bytes, sizeof(bytes));
    server_id = quic::QuicConnectionId(bytes, sizeof(bytes));
  } else {
    client_id = EncodeConnectionId(trans_config_.GetScid());
    server_id = EncodeConnectionId(trans_config_.GetDcid());
  }

  std::string detail;
  // Held here from the start: the keys below may already report the
  // connection ready.
  session_ = CreateAndConfigSession(writer, server_id, std::move(socket));
  if (!session_) {
    detail = "Create session failed";
  } else {
    // The writer reports to the session from its first packet on.
    writer->set_delegate(session_.get());
    // With no handshake to produce keys, the client id and the configured secrets are set before
    // Init. A secrets id of 0 is passed with a false flag.
    if (!trans_config_.GetDoHandshake()) {
      session_->connection()->set_client_connection_id(client_id);
      const uint32_t id = trans_config_.GetTls13SecretsId();
      LOG(INFO) << "trans_config_.id_ " << id;
      session_->InstallTls13Secrets(id != 0, id, trans_config_.GetFirstTls13Secret(),
                                    trans_config_.GetSecondTls13Secret());
    }
    if (session_->Init()) {
      // Sets has_session_, which MessageSend, PacketIn and other calls test before they post work.
      PublishDatagramState();
      return;
    }
    // Detached first, so that nothing the session does while being destroyed calls back into this
    // object.
    session_->set_visitor(nullptr);
    session_.reset();
    detail = "Init session failed";
  }
  state_.store(kIdle);
  NotifyConnectionError(TransError{kErrCreate, 0, 0}, detail);
}

// Translates the configured number to the kit's algorithm number. 255 gives -1, and the caller
// then leaves the connection's own choice in place. 3 stays 3, 6 becomes 7, and any number not
// listed, such as 9, becomes 0.
int TransporterImpl::MapCongestionControlType(int type) {
  switch (type) {
    case 255:
      return -1;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      return type;
    case 6:
      return 7;
    default:
      return 0;
  }
}

// Writes the value big-endian in the shortest of 1, 2, 4 or 8 bytes. The limits sit one below the
// maximum of each width: 254 gives FE, but 255 takes two bytes, 00 FF. 258 gives 01 02: shift 8
// yields 01, then shift 0 yields 02. Both ends must encode alike for the ids to match.
quic::QuicConnectionId TransporterImpl::EncodeConnectionId(uint64_t value) {
  size_t length = 8;
  if (value <= 254)
    length = 1;
  else if (value <= 65534)
    length = 2;
  else if (value <= 4294967294ULL)
    length = 4;
  uint8_t bytes[8];
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
  return quic::QuicConnectionId(bytes, static_cast<uint8_t>(length));
}

// Lower-case hex, two digits a byte, so bytes 01 AB become "01ab". An empty id becomes "0", which
// keeps it apart from the empty string GetConnectionId returns before Initialize.
std::string TransporterImpl::ConnectionIdText(const quic::QuicConnectionId& id) {
  if (id.IsEmpty()) return "0";
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(id.data());
  for (size_t i = 0; i < id.length(); ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Returns false only if an option list has a count but no tags; the caller then gives up the
// session. The configured keep-alive time, in seconds, becomes the idle timeout.
bool TransporterImpl::ConfigureQuicConfig(const TransConfig& config, quic::QuicConfig* quic_config) {
  quic_config->SetIdleNetworkTimeout(quic::QuicTime::Delta::FromSeconds(config.GetKeepAliveTime()));
  // The handshake may take 10 seconds in total, and 5 seconds of silence already end it.
  quic_config->set_max_time_before_crypto_handshake(quic::QuicTime::Delta::FromSeconds(10));
  quic_config->set_max_idle_time_before_crypto_handshake(quic::QuicTime::Delta::FromSeconds(5));
  const uint32_t window = config.GetInitialStreamFlowControlWindow();
  // A configured window of 0 means the default, not a closed window. The session window has no
  // setting.
  quic_config->SetInitialStreamFlowControlWindowToSend(window != 0 ? window : kDefaultStreamWindow);
  quic_config->SetInitialSessionFlowControlWindowToSend(kSessionWindow);
  // Datagram messages come back only if the peer learns that we take them.
  quic_config->SetMaxDatagramFrameSizeToSend(quic::kMaxIncomingUdpPayloadSize);

  static const char kStrategyFile[] = "algorithm.json";
  quic::OmnivexAlgorithmConfig* algorithm = quic::OmnivexAlgorithmConfig::GetInstance();
  // If loading fails a default-constructed strategy is used, and it is applied only if it reports
  // itself valid. The length leaves out the terminating zero.
  const quic::OmnivexAlgorithmStrategy strategy = algorithm->LoadFromFile(kStrategyFile, sizeof(kStrategyFile) - 1)
                                                ? algorithm->GetCurrentStrategy()
                                                : quic::OmnivexAlgorithmStrategy();
  if (strategy.valid()) quic_config->SetAlgorithmConfig(strategy);

  size_t count = 0;
  const uint32_t* tags = config.GetConnectionOptions(&count);
  // Null with a count of 0 is fine and means no options. Only null with a non-zero count is an
  // error.
  if (!tags && count != 0) {
    LOG(ERROR) << "connection_options_num not match.";
    return false;
  }
  quic::QuicTagVector options = TagsOf(tags, count);
  // Added to the application's own tags, not in place of them.
  if (config.IsForceMtuDiscoveryEnabled()) options.push_back(quic::MakeQuicTag('M', 'T', 'U', 'H'));
  quic_config->AddConnectionOptionsToSend(options);

  // Reset because it still holds the first list's count. If the next getter left it untouched, the
  // check below would fail wrongly.
  count = 0;
  tags = config.GetClientConnectionOptions(&count);
  if (!tags && count != 0) {
    LOG(ERROR) << "client_connection_options_num not match.";
    return false;
  }
  quic_config->SetClientConnectionOptions(TagsOf(tags, count));
  return true;
}

std::unique_ptr<QuicTransClientSession> TransporterImpl::CreateAndConfigSession(
    OmnivexPacketWriter* writer, const quic::QuicConnectionId& server_id, std::unique_ptr<UdpSocketPosix> socket) {
  // Helper and alarms are declared before the connection, which keeps raw pointers to them. On the
  // early return below the connection is therefore destroyed first.
  auto helper = std::make_unique<OmnivexConnectionHelper>(OmnivexClock::Get(), quic::QuicRandom::GetInstance());
  auto alarms = std::make_unique<OmnivexAlarmFactory>();
  quic::ParsedQuicVersionVector versions;
  for (const ParsedVersionEntry& v : supported_versions_) versions.push_back(v.ToKit());
  IpEndPoint local;
  // In io-delegate mode there is no socket and the local address stays at its default.
  if (socket) socket->GetLocalAddress(&local);
  // The true after the writer passes its ownership to the connection, so the caller must not
  // delete it, even if this method returns null.
  auto connection = std::make_unique<quic::QuicConnection>(
      server_id, ToQuicSocketAddress(local), ToQuicSocketAddress(server_address_), helper.get(), alarms.get(), writer,
      true, quic::Perspective::IS_CLIENT, versions);

  const int cc = MapCongestionControlType(trans_config_.GetCongestionControlType());
  if (cc >= 0) connection->sent_packet_manager().SetSendAlgorithm(static_cast<quic::CongestionControlType>(cc));

  // The session gets a raw pointer to this config, so it has to live longer than the session.
  // ShutdownOnLoop destroys them in that order.
  quic_config_ = std::make_unique<quic::QuicConfig>();
  if (!ConfigureQuicConfig(trans_config_, quic_config_.get())) return nullptr;
  quic_config_->set_do_handshake(trans_config_.GetDoHandshake());
  connection->set_timestamp_4dg_enabled(trans_config_.IsTimeStamp4DGEnabled());

  crypto_config_->set_early_data_enabled(trans_config_.IsTlsZeroRttEnabled());
  LOG(INFO) << "bexil has set tls_zero_rtt_enabled = " << (trans_config_.IsTlsZeroRttEnabled() ? 1 : 0);

  // The session makes its own control over the store once it knows the server.
  std::unique_ptr<ZeroRttPersist> zero_rtt;
  if (trans_config_.IsPersistZeroRtt())
    zero_rtt = std::make_unique<ZeroRttPersist>(trans_config_.GetZeroRttStorageDir());
  return std::make_unique<QuicTransClientSession>(std::move(connection), std::move(helper), std::move(alarms),
                                                  std::move(socket), quic_config_.get(), versions, server_url_.text(),
                                                  crypto_config_, trans_config_, std::move(zero_rtt), this);
}

void TransporterImpl::OnConnectionReady() {
  if (!session_) return;
  uint8_t expected = kConnecting;
  // Only the step from kConnecting counts. A second report, or one that arrives after Close has
  // stored kClosing, is ignored.
  if (!state_.compare_exchange_strong(expected, kConnected)) return;
  {
    std::lock_guard<std::mutex> lock(published_mu_);
    // Stored as text under the lock, so GetConnectionId never has to touch the session from
    // another thread.
    connection_id_text_ = ConnectionIdText(session_->connection()->server_connection_id());
  }
  PublishDatagramState();
  TransEventHandler* h = handler();
  if (!h) return;
  // Made before OnConnected, so the application can call DataSend from inside that event.
  if (trans_config_.IsDefaultStreamEnabled()) {
    uint32_t id = 0;
    if (CreateOutgoing(&id, 1, false, 0) == 0) default_stream_id_ = id;
  }
  h->OnConnected();
}

// Decides what the application hears when the connection ends: a clean OnConnectionClosed or an
// error with details.
void TransporterImpl::OnConnectionClosed(const quic::QuicConnectionId&, quic::QuicErrorCode error,
                                         const std::string& details, quic::ConnectionCloseSource source) {
  const bool from_self = source == quic::ConnectionCloseSource::FROM_SELF;
  if (error != quic::QUIC_NO_ERROR)
    LOG(INFO) << "Connection closed due to: " << error << ":" << details
              << ", close source: " << (from_self ? "FROM_SELF" : "FROM_PEER");
  LOG(INFO) << "OnConnectionClosed";
  if (state_.load() == kClosed) {
    LOG(INFO) << "Client receives connection close while already in closed state";
    return;
  }
  // The round-trip time is kept only here, in microseconds, and only for connections that did a
  // handshake.
  if (trans_config_.GetDoHandshake() && session_) {
    std::lock_guard<std::mutex> lock(published_mu_);
    srtt_at_close_ = static_cast<uint64_t>(session_->connection()->smoothed_rtt().ToMicroseconds());
  }
  // Stored before the application is called, so whatever it tries from the event already meets a
  // closed transporter.
  state_.store(kClosed);
  PublishDatagramState();
  if (!handler()) {
    LOG(INFO) << "handler_ is nullptr,and NotifyConnectionClosed failed";
    return;
  }
  // Clean means the application asked for it, or this side closed without an error. A peer closing
  // without an error is still reported, as {-15, 0, 0}. Closing on this side with error 25 gives
  // {-16, -356, 25}.
  if (closed_by_application_ || (from_self && error == quic::QUIC_NO_ERROR)) {
    OnNotifyConnectionClosed();
    return;
  }
  const TransError e{from_self ? kErrSelfClosed : kErrPeerClosed, error != quic::QUIC_NO_ERROR ? kNetErrQuicProtocol : 0,
                     static_cast<int32_t>(error)};
  NotifyConnectionError(e, details);
}

void TransporterImpl::OnNotifyConnectionClosed() {
  LOG(INFO) << "OnNotifyConnectionClosed";
  // The exchange takes the handler away, so the event is delivered at most once even when DoClose
  // and OnConnectionClosed both lead here. No event can follow it.
  if (TransEventHandler* h = handler_.exchange(nullptr)) {
    LOG(INFO) << "NotifyConnectionClosed to app.";
    h->OnConnectionClosed();
  }
}

// Works once; a second call gets -2. The return of 0 only means the close was posted, and the
// application learns of the end through its handler.
int TransporterImpl::Close() {
  if (!initialized_) {
    LOG(INFO) << "you need init first.";
    return -2;
  }
  if (close_requested_) {
    LOG(INFO) << "no need close once again!";
    return -2;
  }
  close_requested_ = true;
  // kClosing still lets PacketIn and PacketOut pass, so the closing packet can go out.
  state_.exchange(kClosing);
  PostToSelf([](TransporterImpl* self) { self->DoClose(); });
  return 0;
}

void TransporterImpl::DoClose() {
  // With no live connection nothing would report the end later, so the application is told right
  // here.
  if (!session_ || !session_->connection()->connected()) {
    OnNotifyConnectionClosed();
    return;
  }
  LOG(INFO) << "TransporterImpl::DoClose() will close by app with connected";
  // Set before the call below, because the resulting OnConnectionClosed reads it to tell a
  // requested close from a failure.
  closed_by_application_ = true;
  session_->connection()->CloseConnection(quic::QUIC_NO_ERROR, "Client shutdown.",
                                          quic::SEND_CONNECTION_CLOSE_PACKET);
}

// Returns only after the teardown has run, so no event reaches the application afterwards. On the
// loop itself, or with the engine stopped, it runs directly, as waiting for a posted task would
// never end.
void TransporterImpl::Shutdown() {
  OmnivexEngineImpl* engine = OmnivexEngineImpl::Get();
  if (!engine->running() || engine->InLoopThread()) {
    ShutdownOnLoop();
    return;
  }
  // The loop runs one task at a time: once this one has run, nothing of
  // ours is running there, and later tasks find this object gone.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  // Keeps the object alive for as long as the task is queued.
  std::shared_ptr<TransporterImpl> self = shared_from_this();
  TaskQueue::Get()->PostTask([self, done] {
    self->ShutdownOnLoop();
    done->set_value();
  });
  // Waits in steps of 100 ms to notice an engine that stops in the meantime, since a plain wait
  // could then hang.
  while (ran.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!engine->running()) break;
  }
  // Asked once more because the task may have finished between the last wait and the running
  // check.
  if (ran.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // The loop stopped with the task still queued; it never runs now.
    ShutdownOnLoop();
  }
}

// A second run returns at once, so Shutdown may reach it by either path. Clearing the handler
// comes first, so nothing below can raise an event.
void TransporterImpl::ShutdownOnLoop() {
  if (shut_down_) return;
  shut_down_ = true;
  handler_.store(nullptr);
  // The map is swapped out under the lock and the streams are detached after it is released, so
  // Detach runs without streams_mu_ held.
  std::unordered_map<uint32_t, std::shared_ptr<QuicTransStreamHandler>> streams;
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) stream->Detach();
  std::unique_ptr<QuicTransClientSession> session = std::move(session_);
  if (session) {
    session->set_visitor(nullptr);
    session->StopReceiving();
  }
  // Destroyed in a later task: this may run inside a call of the session or
  // of a stream (an application that destroys its transporter from an event).
  if (OmnivexEngineImpl::Get()->running()) {
    auto held = std::make_shared<std::unique_ptr<QuicTransClientSession>>(std::move(session));
    auto config = std::make_shared<std::unique_ptr<quic::QuicConfig>>(std::move(quic_config_));
    TaskQueue::Get()->PostTask([held, config, streams = std::move(streams)]() mutable {
      // Order matters: streams first, then the session, then the config the session points to.
      streams.clear();
      held->reset();
      config->reset();
    });
  }
}

// Holds text only once OnConnectionReady has stored it.
std::string TransporterImpl::GetConnectionId() {
  if (!initialized_) return std::string();
  std::lock_guard<std::mutex> lock(published_mu_);
  return connection_id_text_;
}

// Gives the value saved when the connection closed, in microseconds. It is not a live measurement
// while the connection is open.
uint64_t TransporterImpl::GetSrtt() {
  if (!initialized_) return 0;
  std::lock_guard<std::mutex> lock(published_mu_);
  return srtt_at_close_;
}

void TransporterImpl::OnSessionStats(const OmnivexSessionStats* stats, const OmnivexStreamStats* streams,
                                     size_t count) {
  if (state_.load() == kClosed) return;
  TransEventHandler* h = handler();
  if (!h || !stats) return;
  // Both overloads are called for each report, so a handler that implements both sees the same
  // session numbers twice.
  h->OnSessionStats(*stats);
  h->OnSessionStats(*stats, streams, count);
}

// ---------------------------------------------------------------------------
// Streams

std::shared_ptr<QuicTransStreamHandler> TransporterImpl::FindHandler(uint32_t id) {
  std::lock_guard<std::mutex> lock(streams_mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Ids come from one counter shared by outgoing and incoming, plain and message streams. An id
// still in use gives -10, and *stream_id is written only on success.
int TransporterImpl::CreateOutgoing(uint32_t* stream_id, uint32_t creation_flag, bool message, int priority) {
  if (!connected()) return -2;
  std::lock_guard<std::mutex> lock(streams_mu_);
  const uint32_t id = next_stream_id_;
  if (streams_.count(id)) return -10;
  ++next_stream_id_;
  auto handler = std::make_shared<QuicTransStreamHandler>(id, weak_from_this(), this, creation_flag != 0, message);
  streams_.emplace(id, handler);
  // Open runs with streams_mu_ held, so it must not call back into anything that takes that lock.
  handler->Open(priority);
  *stream_id = id;
  return 0;
}

int TransporterImpl::StreamCreate(uint32_t* stream_id, FlowType flow_type, uint32_t options) {
  if (!initialized_ || trans_config_.IsDefaultStreamEnabled() || !stream_id) return -1;
  // Flow types other than kFlowType1 may not set bits 1 to 3 together: 0x0E and 0x1E are refused,
  // 0x0C passes.
  if (flow_type != kFlowType1 && (options & 0x0E) == 0x0E) return -1;
  // Bit 4 is the creation flag, so options 0x10 gives 1 and 0x0F gives 0.
  return CreateOutgoing(stream_id, (options >> 4) & 1, false, 0);
}

// Shared by plain, message and default streams. Arguments are checked before state, so bad input
// gets -1 or -6 even while disconnected. -2 means not connected, and -14 means the stream can not
// take data now.
int TransporterImpl::SendOn(uint32_t id, const char* data, size_t length, bool fin) {
  if (length != 0 && !data) return -1;
  if (length > kMaxSendLength) return -6;
  if (length == 0 && !fin) return -1;
  if (!initialized_ || !connected()) return -2;
  std::shared_ptr<QuicTransStreamHandler> h = FindHandler(id);
  if (!h) return -1;
  // A send with only fin skips this check, so a blocked stream can still be finished.
  if (length != 0 && !h->CanWrite()) return -14;
  std::unique_ptr<char[]> copy;
  if (length != 0) {
    copy.reset(new (std::nothrow) char[length]);
    if (!copy) return -6;
    std::memcpy(copy.get(), data, length);
  }
  return h->Send(std::move(copy), length, fin);
}

// The numbered stream calls are refused while the default stream is enabled; DataSend and
// DataCanRead are refused while it is not.
int TransporterImpl::StreamSend(uint32_t stream_id, const char* data, size_t length, bool fin) {
  if (trans_config_.IsDefaultStreamEnabled()) return -2;
  return SendOn(stream_id, data, length, fin);
}

// The handler is called under streams_mu_, here and in ResetOn, so neither CanRead nor Reset may
// take that lock.
int TransporterImpl::CanReadOn(uint32_t id) {
  if (!initialized_ || !connected()) return -2;
  std::lock_guard<std::mutex> lock(streams_mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return -1;
  return it->second->CanRead();
}

int TransporterImpl::ResetOn(uint32_t id) {
  if (!initialized_ || !connected()) return -2;
  std::lock_guard<std::mutex> lock(streams_mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return -1;
  return it->second->Reset();
}

int TransporterImpl::StreamCanRead(uint32_t stream_id) {
  if (trans_config_.IsDefaultStreamEnabled()) return -2;
  return CanReadOn(stream_id);
}

int TransporterImpl::StreamReset(uint32_t stream_id) {
  if (trans_config_.IsDefaultStreamEnabled()) return -2;
  return ResetOn(stream_id);
}

int TransporterImpl::DataSend(const char* data, size_t length, bool fin) {
  if (!trans_config_.IsDefaultStreamEnabled()) return -2;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    id = default_stream_id_;
  }
  // The default stream may not exist yet, or its handler may be gone. It is then made on demand,
  // and a failure to create it is reported as -2.
  if (id == 0 || !FindHandler(id)) {
    // Checked before the stream is made, so bad input makes none.
    if ((length != 0 && !data) || (length == 0 && !fin)) return -1;
    if (length > kMaxSendLength) return -6;
    if (!initialized_ || CreateOutgoing(&id, 1, false, 0) != 0) return -2;
    std::lock_guard<std::mutex> lock(streams_mu_);
    default_stream_id_ = id;
  }
  return SendOn(id, data, length, fin);
}

// Makes no stream, unlike DataSend. While none exists, CanReadOn finds no entry and returns -1 on
// a live connection.
int TransporterImpl::DataCanRead() {
  if (!trans_config_.IsDefaultStreamEnabled()) return -2;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    id = default_stream_id_;
  }
  return CanReadOn(id);
}

// Gives an incoming stream the next id and its handler. attach runs under streams_mu_, so it must
// be short and must not take that lock.
std::shared_ptr<QuicTransStreamHandler> TransporterImpl::AddIncomingHandler(
    bool message, const std::function<void(QuicTransStreamHandler*)>& attach, uint32_t* id) {
  std::lock_guard<std::mutex> lock(streams_mu_);
  *id = next_stream_id_;
  if (streams_.count(*id)) {
    LOG(ERROR) << "stream id overflows when receive new stream";
    return nullptr;
  }
  ++next_stream_id_;
  auto h = std::make_shared<QuicTransStreamHandler>(*id, weak_from_this(), this, true, message);
  streams_.emplace(*id, h);
  attach(h.get());
  return h;
}

void TransporterImpl::OnIncomingStream() {
  if (!session_) return;
  QuicTransStream* stream = session_->AcceptIncomingStream();
  if (!stream) return;
  uint32_t id;
  std::shared_ptr<QuicTransStreamHandler> h =
      AddIncomingHandler(false, [stream](QuicTransStreamHandler* added) { added->AttachStream(stream); }, &id);
  if (!h) return;
  TransEventHandler* app = handler();
  // In default-stream mode, or without a handler, the application has no use for the stream, so it
  // is reset instead of left open unread.
  if (!trans_config_.IsDefaultStreamEnabled() && app) {
    app->OnNewStream(id);
  } else {
    h->Reset();
  }
}

size_t TransporterImpl::OnStreamData(uint32_t id, const char* data, size_t length) {
  TransEventHandler* h = handler();
  if (!h) return 0;
  if (!trans_config_.IsDefaultStreamEnabled()) return h->OnStreamData(id, data, length);
  // In default-stream mode data is passed on only for ids 0 and 1. Data on id 2, for example,
  // returns 0 without reaching the application.
  if (id == 0 || id == 1) return h->OnDataReceived(data, length);
  return 0;
}

void TransporterImpl::OnStreamWritable(uint32_t id) {
  TransEventHandler* h = handler();
  if (!h) return;
  if (!trans_config_.IsDefaultStreamEnabled())
    h->OnStreamWritable(id);
  else if (id == 1)
    h->OnDataWritable(id);
}

// A reset reaches the application as error -7, through OnDataError in default-stream mode and
// OnStreamError otherwise.
void TransporterImpl::OnStreamReset(uint32_t id) {
  TransEventHandler* h = handler();
  if (!h) return;
  if (!trans_config_.IsDefaultStreamEnabled())
    h->OnStreamError(id, -7, 0, 0, 0);
  else if (id == 1)
    h->OnDataError(-7, 0);
}

// The detail text goes only to the log; the application gets the code.
void TransporterImpl::OnStreamError(uint32_t id, int code, const std::string& detail) {
  VLOG(1) << "stream_id: " << id << ", error: " << code << ", detail: " << detail;
  TransEventHandler* h = handler();
  if (!h) return;
  if (!trans_config_.IsDefaultStreamEnabled())
    h->OnStreamError(id, code, 0, 0, 0);
  else if (id == 1)
    h->OnDataError(code, 0);
}

// Message stream events ignore the default-stream setting. Without a handler the result is 0.
size_t TransporterImpl::OnMessageStreamMessage(uint32_t id, const MessagePiece* pieces, size_t count) {
  TransEventHandler* h = handler();
  return h ? h->OnMessageStreamMessage(id, pieces, count) : 0;
}

void TransporterImpl::OnMessageStreamWritable(uint32_t id) {
  if (TransEventHandler* h = handler()) h->OnMessageStreamWritable(id);
}

void TransporterImpl::OnMessageStreamReset(uint32_t id) {
  if (TransEventHandler* h = handler()) h->OnMessageStreamError(id, -7, 0, 0, 0);
}

void TransporterImpl::OnMessageStreamError(uint32_t id, int code) {
  if (TransEventHandler* h = handler()) h->OnMessageStreamError(id, code, 0, 0, 0);
}

// The common gate for both kinds of OnMessageReceived: a datagram that arrives before the
// connection is ready or after a close began is dropped.
TransEventHandler* TransporterImpl::MessageHandler() {
  if (!connected()) {
    VLOG(1) << "OnMessageReceived Status() != CONNECTED, " << static_cast<int>(state_.load());
    return nullptr;
  }
  if (!session_) {
    VLOG(1) << "OnMessageReceived session_ not ready";
    return nullptr;
  }
  return handler();
}

void TransporterImpl::OnMessageReceived(const char* data, size_t length) {
  TransEventHandler* h = MessageHandler();
  if (!h) return;
  h->OnMessage(data, length);
  VLOG(1) << "OnMessageReceived size " << length;
}

// The units differ: the delay is in microseconds, the send time in milliseconds.
void TransporterImpl::OnMessageReceived(const char* data, size_t length, int64_t delay_us, uint64_t send_time_ms) {
  TransEventHandler* h = MessageHandler();
  if (!h) return;
  h->OnMessage(data, length, delay_us, send_time_ms);
  VLOG(1) << "OnMessageReceived size " << length << ", delay(us) " << delay_us << ", send_time(ms) " << send_time_ms;
}

// ---------------------------------------------------------------------------
// The handle

TransEventHandler::~TransEventHandler() = default;

// Uses a default config and no verifier, so the impl makes its own. The QosType argument is not
// used, and the topology must outlive the call to Initialize.
Transporter::Transporter(HostTopology& topology, TransEventHandler* handler, FlowType flow_type, QosType)
    : impl_(std::make_shared<TransporterImpl>(&topology, TransConfig(), handler, nullptr, flow_type)) {}

Transporter::Transporter(HostTopology& topology, TransConfig& config, TransEventHandler* handler,
                         TransVerifier* verifier, FlowType flow_type, QosType)
    : impl_(std::make_shared<TransporterImpl>(&topology, config, handler, verifier, flow_type)) {}

// Shutdown has to come before the release, as it takes a shared pointer to the impl. Off the loop
// this blocks until the loop has finished the teardown; inside an event it runs in place.
Transporter::~Transporter() {
  impl_->Shutdown();
  impl_.reset();
}

// The methods from here on only forward. Checks, return codes and threading are those of the impl.
int Transporter::Initialize() { return impl_->Initialize(); }
int Transporter::Close() { return impl_->Close(); }
int Transporter::StreamCreate(uint32_t* stream_id, FlowType flow_type, uint32_t options) {
  return impl_->StreamCreate(stream_id, flow_type, options);
}
int Transporter::StreamSend(uint32_t stream_id, const char* data, size_t length, bool fin) {
  return impl_->StreamSend(stream_id, data, length, fin);
}
int Transporter::StreamCanRead(uint32_t stream_id) { return impl_->StreamCanRead(stream_id); }
int Transporter::StreamReset(uint32_t stream_id) { return impl_->StreamReset(stream_id); }
int Transporter::DataSend(const char* data, size_t length, bool fin) { return impl_->DataSend(data, length, fin); }
int Transporter::DataCanRead() { return impl_->DataCanRead(); }
int Transporter::MessageStreamCreate(uint32_t* stream_id, int priority) {
  return impl_->MessageStreamCreate(stream_id, priority);
}
int Transporter::MessageStreamSend(uint32_t stream_id, const char* data, size_t length, bool fin) {
  return impl_->MessageStreamSend(stream_id, data, length, fin);
}
int Transporter::MessageStreamCanRead(uint32_t stream_id) { return impl_->MessageStreamCanRead(stream_id); }
int Transporter::MessageStreamReset(uint32_t stream_id) { return impl_->MessageStreamReset(stream_id); }
int Transporter::MessageSend(const char* data, size_t length, uint32_t tag) {
  return impl_->MessageSend(data, length, tag);
}
bool Transporter::MessageCanSend() { return impl_->MessageCanSend(); }
int Transporter::PacketIn(const char* data, size_t length) { return impl_->PacketIn(data, length); }
void Transporter::SetBandwidthParam(uint32_t current_bandwidth, uint32_t max_bandwidth, bool flag) {
  impl_->SetBandwidthParam(current_bandwidth, max_bandwidth, flag);
}
std::string Transporter::GetConnectionId() { return impl_->GetConnectionId(); }
uint64_t Transporter::GetSrtt() { return impl_->GetSrtt(); }
void Transporter::ClearVerifierCache() { impl_->ClearVerifierCache(); }
// The text belongs to the impl, so the pointer must not be used once this Transporter is
// destroyed.
const char* Transporter::GetConnectionStats() { return impl_->GetConnectionStats(); }

}  // namespace bexil
