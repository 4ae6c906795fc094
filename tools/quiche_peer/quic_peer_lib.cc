/*
 * Implements the server and client ends of a QUIC version 1 peer that keeps a record of what
 * happens on its connections. On the server a datagram enters ProcessPacket, which finds or
 * creates the connection it belongs to; the connection calls back into a QuicPeerSession and its
 * streams, and these update the connection's record and then call the hooks the embedder has set.
 * The client builds one connection up front and starts it with Connect, using the same session
 * class. Init must succeed before the server is given packets, because it sets the options and TLS
 * context that new sessions read. The last part serves TLS: it checks certificate chains against a
 * CA store and keeps a resumption session in a file.
 */
#include "quic_peer_lib.h"

#include "quic/core/caller_keys.h"

#include "h3_peer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>

namespace quic {

namespace {

// Pads to four hex digits, so 0x1 prints as "0x0001"; six characters and the terminator fit the
// buffer for any 16-bit value.
std::string Hex16(uint16_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// Zero, or an empty tag list, means "leave the QuicConfig default", so an explicit limit of 0
// cannot be requested through these arguments.
void ApplyCommon(QuicConfig* config, const QuicTagVector& options, uint64_t datagram, uint64_t stream_window,
                 uint64_t session_window, uint64_t max_bidi, uint64_t max_uni) {
  if (!options.empty()) config->SetConnectionOptionsToSend(options);
  if (datagram) config->SetMaxDatagramFrameSizeToSend(datagram);
  if (stream_window) config->SetInitialStreamFlowControlWindowToSend(stream_window);
  if (session_window) config->SetInitialSessionFlowControlWindowToSend(session_window);
  if (max_bidi) config->SetMaxBidirectionalStreamsToSend(max_bidi);
  if (max_uni) config->SetMaxUnidirectionalStreamsToSend(max_uni);
}

}  // namespace

// The length matters as much as the randomness: short headers carry no id length, so ProcessPacket
// cuts exactly kQuicDefaultConnectionIdLength bytes from them. Ids issued here must keep that
// size. The Retry id and the client's first destination id come from here too.
QuicConnectionId RandomServerConnectionId() {
  uint8_t bytes[kQuicDefaultConnectionIdLength];
  QuicRandom::GetInstance()->RandBytes(bytes, sizeof bytes);
  return QuicConnectionId(bytes, sizeof bytes);
}

namespace {

// Marks a token as one SendRetry wrote. The full token is this magic, a length byte and the issued
// id, then a length byte and the original destination id.
constexpr std::string_view kRetryMagic = "kit-retry";

// The token of an Initial whose ids are already known to parse.
std::string_view InitialToken(std::string_view packet, const QuicConnectionId& dcid, const QuicConnectionId& scid) {
  // Skips the first byte, the four version bytes, and both ids with their length bytes. With two
  // 8-byte ids the token length starts at 1 + 4 + 1 + 8 + 1 + 8 = 23.
  size_t pos = 1 + 4 + 1 + dcid.length() + 1 + scid.length();
  if (pos >= packet.size()) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  // QUIC variable-length integer: the top two bits of the first byte select 1, 2, 4 or 8 bytes,
  // the rest is the value in big-endian order. For 0x40 0x1b, n is 2, the first byte gives 0, and
  // the loop yields 27.
  size_t n = size_t{1} << (p[pos] >> 6);
  if (pos + n > packet.size()) return {};
  uint64_t len = p[pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) len = (len << 8) | p[pos + i];
  pos += n;
  // Compared with what remains instead of adding to pos, because a 62-bit length may exceed size_t
  // on a 32-bit build.
  if (len > packet.size() - pos) return {};
  return packet.substr(pos, len);
}

}  // namespace

// Answers an Initial without creating a session: what the server needs later travels in the token
// and comes back with the client's next Initial. That Initial must use the issued id as its
// destination, which ProcessPacket compares with the copy in the token.
void QuicPeerServer::SendRetry(const QuicSocketAddress& self, const QuicSocketAddress& peer,
                               const QuicConnectionId& odcid, const QuicConnectionId& client_id) {
  QuicConnectionId issued = RandomServerConnectionId();
  std::string token(kRetryMagic);
  token.push_back(static_cast<char>(issued.length()));
  token.append(issued.data(), issued.length());
  token.push_back(static_cast<char>(odcid.length()));
  token.append(odcid.data(), odcid.length());
  auto retry = QuicFramer::BuildRetryPacket(ParsedQuicVersion::RFCv1(), client_id, issued, odcid, token);
  if (retry &&
      writer_->WritePacket(retry->data(), retry->length(), self.host(), peer, nullptr).status == WRITE_STATUS_OK)
    writer_->Flush();
}

// ---------------------------------------------------------------------------

class QuicPeerServer::Session {
 public:
  // records_[index] must exist before this runs, since the constructor writes the start time into
  // it. The order is config, connection, session, then either caller keys or the TLS stream,
  // because each step takes pointers to what the earlier ones made.
  Session(QuicPeerServer* server, size_t index, const QuicSocketAddress& self, const QuicSocketAddress& peer,
          const QuicConnectionId& odcid, const QuicConnectionId& client_id,
          const std::optional<QuicConnectionId>& retry_scid, bool caller_keys = false)
      : server_(server), index_(index) {
    const Options& o = server->options_;
    ApplyCommon(&config_, o.connection_options, o.max_datagram_frame_size, o.stream_window, o.session_window,
                o.max_bidi_streams, o.max_uni_streams);
    // With caller keys there is no TLS exchange on this connection, so the config is told not to
    // expect one.
    if (caller_keys) config_.set_do_handshake(false);
    // Without a handshake the client's first destination id stays ours.
    connection_ = std::make_unique<QuicConnection>(caller_keys ? odcid : RandomServerConnectionId(), self, peer,
                                                   server->helper_,
                                                   server->alarm_factory_, server->writer_, false,
                                                   Perspective::IS_SERVER,
                                                   ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()});
    QuicPeerSession::Settings settings;
    settings.echo_streams = o.echo_streams;
    settings.echo_datagrams = o.echo_datagrams;
    // With htdocs set the streams belong to the HTTP/3 server, so command lines, stream echo and
    // kept stream data are all switched off. Datagram echo stays as configured.
    settings.commands = o.htdocs.empty();
    settings.echo_streams = o.echo_streams && o.htdocs.empty();
    settings.keep_stream_data = o.keep_stream_data && o.htdocs.empty();
    // The record is looked up by index on every call, so the session holds no reference that could
    // go stale when records_ grows for a later connection.
    session_ = std::make_unique<QuicPeerSession>(connection_.get(), &config_,
                                                 [server, index]() -> QuicPeerRecord& { return server->records_[index]; },
                                                 settings);
    // These wrappers test the server's hook at call time, not now, so a hook may be set or
    // replaced after the session exists.
    session_->on_line = [server](const std::string& line) {
      if (server->on_line) server->on_line(line);
    };
    session_->on_message = [server, index](std::string_view m) {
      if (server->on_message) server->on_message(index, m);
    };
    session_->on_timed_record = [server, index](QuicStreamId id, const TimedRecord& r) {
      if (server->on_timed_record) server->on_timed_record(index, id, r);
    };
    connection_->SetFromConfig(&config_);
    // A negative value keeps the connection's default algorithm; 0 is a real choice, which is why
    // the test is not for nonzero.
    if (o.congestion_control >= 0)
      connection_->sent_packet_manager().SetSendAlgorithm(static_cast<CongestionControlType>(o.congestion_control));
    connection_->set_keep_alive_ping_timeout(o.keep_alive);
    if (o.confidentiality_limit) connection_->set_aead_limits_for_testing(o.confidentiality_limit, 0);
    if (o.connection_ids) connection_->set_max_own_connection_ids_for_testing(o.connection_ids);
    server_->records_[index_].started = server->helper_->GetClock()->Now();
    // This route returns early, so stream_ and h3_ stay null for a caller-key session.
    if (caller_keys) {
      InstallCallerKeys(o.caller_keys);
      return;
    }
    // Set before the transport parameters are filled: a QUIC server has to state the original
    // destination id there, and after a Retry also the Retry's source id, and the client checks
    // both against what it saw.
    connection_->SetOriginalDestinationConnectionId(odcid, client_id);
    if (retry_scid) connection_->SetRetrySourceConnectionId(*retry_scid);
    TransportParameters params;
    connection_->FillTransportParameters(&params);
    // Runs after the parameters are filled and before the stream receives them, so an edit here
    // overrides the computed values and reaches the wire.
    if (o.edit_params) o.edit_params(&params);
    stream_ = std::make_unique<test::QuicCryptoServerStream>(server->ctx_.get(), params, connection_.get(),
                                                             o.early_data == Options::EarlyData::kReject);
    connection_->SetCryptoStream(stream_.get());
    session_->set_crypto_stream(stream_.get());
    server_->records_[index_].started = server->helper_->GetClock()->Now();
    if (!o.htdocs.empty()) {
      h3_ = std::make_unique<QuicH3Server>(session_.get(), o.htdocs);
      // Reports each request as one line, followed by a second line with size and SHA-256 only
      // when the request had a body.
      h3_->on_request = [server](const QuicH3Server::Request& r) {
        if (!server->on_line) return;
        server->on_line("request " + r.method + " " + r.path + " " + std::to_string(r.status) + " " +
                        std::to_string(r.response_bytes) + " bytes");
        if (r.body_bytes) server->on_line("body " + std::to_string(r.body_bytes) + " bytes sha256 " + r.body_sha256);
      };
    }
  }
  // Members go in reverse order, so session_ and stream_ are destroyed before connection_.
  // Clearing the visitor first stops the dying connection from calling into a session that is
  // already gone.
  ~Session() { connection_->set_visitor(nullptr); }

  // Takes the place of the handshake: installs 1-RTT keys made from the given secrets, marks the
  // handshake done, and fills the record and log lines that the TLS route would produce. ALPN,
  // resumption and peer parameters stay at their defaults in the record.
  void InstallCallerKeys(const Options::CallerKeys& k) {
    connection_->set_client_connection_id(k.client_id);
    CallerKeys keys;
    std::string error;
    QuicPeerRecord& r = server_->records_[index_];
    if (!CreateCallerKeys(k.suite, k.server_secret, k.client_secret, Perspective::IS_SERVER, &keys, &error)) {
      // The failure closes the connection without sending a packet. The session object still
      // exists, so the caller carries on with a closed connection.
      connection_->CloseConnection(QUIC_HANDSHAKE_FAILED, error, SILENT_CLOSE);
      return;
    }
    connection_->InstallEncryptionKey(ENCRYPTION_FORWARD_SECURE, std::move(keys.encrypter));
    connection_->InstallDecryptionKey(ENCRYPTION_FORWARD_SECURE, std::move(keys.decrypter));
    connection_->SetDefaultEncryptionLevel(ENCRYPTION_FORWARD_SECURE);
    connection_->MarkHandshakeDoneWithoutTls();
    // No transport parameters arrive from the peer on this route, so the session's own limits are
    // applied as if the peer had announced them.
    session_->OnConfigNegotiated(session_->local_limits());
    r.suite = static_cast<uint16_t>(k.suite);
    r.handshake_complete = r.handshake_confirmed = true;
    if (server_->on_line) {
      char line[32];
      snprintf(line, sizeof(line), "suite 0x%04x", r.suite);
      server_->on_line(line);
      server_->on_line("handshake confirmed");
    }
  }

  QuicConnection* connection() const { return connection_.get(); }
  QuicPeerSession* session() const { return session_.get(); }

 private:
  // Not owned. The hooks set in the constructor capture this same pointer, so the server must
  // outlive its sessions.
  QuicPeerServer* server_;
  size_t index_;
  // Declaration order is deliberate for destruction: the session keeps a pointer to config_ and to
  // the connection, so both are declared before it and outlive it.
  QuicConfig config_;
  std::unique_ptr<QuicConnection> connection_;
  std::unique_ptr<test::QuicCryptoServerStream> stream_;
  std::unique_ptr<QuicPeerSession> session_;
  std::unique_ptr<QuicH3Server> h3_;
};

QuicPeerServer::QuicPeerServer(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory,
                               QuicPacketWriter* writer)
    : helper_(helper), alarm_factory_(alarm_factory), writer_(writer) {}

QuicPeerServer::~QuicPeerServer() = default;

// Early data is enabled in the TLS context for kReject as well as for the accepting mode; the
// rejection itself is asked for per connection, when Session builds its crypto stream. On failure
// error is set and the server should not be given packets.
bool QuicPeerServer::Init(const Options& options, std::string* error) {
  options_ = options;
  ctx_ = test::TlsServerHandshaker::CreateSslCtx(options.cert_file, options.key_file, options.alpns,
                                                 options.early_data != Options::EarlyData::kOff, error);
  if (!ctx_) return false;
  if (!options.key_log_file.empty() && !test::EnableKeyLog(ctx_.get(), options.key_log_file)) {
    *error = "cannot write the key log " + options.key_log_file;
    return false;
  }
  return true;
}

// Null until the first session. CleanUp keeps the newest session even when closed, so the result
// may be a connection that has already ended but can still be inspected.
QuicConnection* QuicPeerServer::last_connection() const {
  return sessions_.empty() ? nullptr : sessions_.back()->connection();
}

// Includes closed connections that CleanUp has not removed yet; open_connections counts just the
// live ones.
std::vector<QuicConnection*> QuicPeerServer::connections() const {
  std::vector<QuicConnection*> v;
  for (const auto& s : sessions_) v.push_back(s->connection());
  return v;
}

QuicPeerSession* QuicPeerServer::last_session() const {
  return sessions_.empty() ? nullptr : sessions_.back()->session();
}

size_t QuicPeerServer::open_connections() const {
  size_t n = 0;
  for (const auto& s : sessions_)
    if (s->connection()->connected()) ++n;
  return n;
}

// Destroying the flushers is what sends the packets held during the batch. The flag drops first,
// so a HoldWrites call made while they flush does not add to the list being cleared.
void QuicPeerServer::EndReadBatch() {
  read_batch_ = false;
  batch_flushers_.clear();
  batched_.clear();
}

// Delays a connection's output until EndReadBatch, so replies to several datagrams can share
// packets. One flusher per connection is enough, hence the search; outside a batch this does
// nothing.
void QuicPeerServer::HoldWrites(QuicConnection* connection) {
  if (!read_batch_ || std::find(batched_.begin(), batched_.end(), connection) != batched_.end()) return;
  batched_.push_back(connection);
  batch_flushers_.push_back(std::make_unique<QuicConnection::ScopedPacketFlusher>(connection));
}

// Removes closed sessions, except the newest, which last_connection and last_session still hand
// out. The batch ends first because the flushers and batched_ hold raw pointers to connections
// that may be deleted here.
void QuicPeerServer::CleanUp() {
  EndReadBatch();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->connection()->connected() || *it == sessions_.back()) {
      ++it;
      continue;
    }
    // One session can be listed under several ids: the client's first destination id, the server's
    // own id, and later issued ones. All of its entries must go before the session does, or by_id_
    // would keep dangling pointers.
    for (auto id = by_id_.begin(); id != by_id_.end();)
      id = id->second == it->get() ? by_id_.erase(id) : std::next(id);
    it = sessions_.erase(it);
  }
}

// Routes one datagram. A known destination id goes straight to its connection; otherwise a short
// header may start a caller-key session, an unsupported version is answered with Version
// Negotiation, and a valid first Initial creates a session, after a Retry round trip if that is
// enabled. Anything else is dropped silently.
void QuicPeerServer::ProcessPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer,
                                   const QuicReceivedPacket& packet) {
  std::string_view bytes = packet.AsStringPiece();
  if (bytes.empty()) return;
  QuicConnectionId dcid, scid;
  QuicVersionLabel version = 0;
  QuicLongHeaderType type = INVALID_PACKET_TYPE;
  const bool long_header = QuicConnection::ParseLongHeaderIds(bytes, &version, &dcid, &scid, &type);
  if (!long_header) {
    // A short header does not say how long its id is, so the length this server issues is assumed.
    // Datagrams too short to hold the first byte and such an id are dropped.
    if (bytes.size() < 1 + kQuicDefaultConnectionIdLength) return;
    dcid = QuicConnectionId(bytes.data() + 1, kQuicDefaultConnectionIdLength);
  }
  auto it = by_id_.find(dcid);
  if (it == by_id_.end() && !long_header) {
    // An id a connection issued later (NEW_CONNECTION_ID).
    for (auto& session : sessions_)
      if (session->connection()->OwnsConnectionId(dcid)) {
        // Remembered in the map, so the next packet with this id skips the scan over the sessions.
        it = by_id_.emplace(dcid, session.get()).first;
        break;
      }
  }
  // Comes before the version, type and size checks below, which apply only to datagrams that would
  // start a connection.
  if (it != by_id_.end()) {
    HoldWrites(it->second->connection());
    it->second->connection()->ProcessUdpPacket(self, peer, packet);
    return;
  }
  if (!long_header && options_.caller_keys.enabled) {
    // The record is added before the session, whose constructor writes to it. Records are not
    // removed with sessions, so an index passed to the hooks keeps its meaning after CleanUp.
    records_.emplace_back();
    sessions_.push_back(std::make_unique<Session>(this, records_.size() - 1, self, peer, dcid,
                                                  options_.caller_keys.client_id, std::nullopt, true));
    Session* s = sessions_.back().get();
    // Caller-key sessions use the client's destination id as their own, so this single entry
    // covers the first packets in both roles.
    by_id_[dcid] = s;
    // Called before the first packet is processed, so hooks the embedder installs on the session
    // see that packet's data.
    if (on_session) on_session(records_.size() - 1, s->session());
    HoldWrites(s->connection());
    s->connection()->ProcessUdpPacket(self, peer, packet);
    return;
  }
  if (!long_header) return;
  if (version != CreateQuicVersionLabel(ParsedQuicVersion::RFCv1())) {
    // RFC 9000 §6.1: only for a datagram that could start a connection.
    if (bytes.size() < kMinIetfInitialPacketSize) return;
    auto vn = QuicFramer::BuildVersionNegotiationPacket(scid, dcid, {ParsedQuicVersion::RFCv1()});
    if (vn && writer_->WritePacket(vn->data(), vn->length(), self.host(), peer, nullptr).status == WRITE_STATUS_OK)
      writer_->Flush();
    return;
  }
  // New connections start with a full-size Initial (RFC 9000 §14.1).
  if (type != INITIAL || bytes.size() < kMinIetfInitialPacketSize || dcid.length() < 8) return;
  QuicConnectionId odcid = dcid;
  std::optional<QuicConnectionId> retry_scid;
  // With Retry on, an Initial without a token costs the server one reply and no stored state. Only
  // an Initial that returns a well-formed token continues to session creation.
  if (options_.retry) {
    std::string_view token = InitialToken(bytes, dcid, scid);
    if (token.empty()) {
      SendRetry(self, peer, dcid, scid);
      return;
    }
    // Our token: magic, the Retry's id, then the first destination id.
    if (token.size() < kRetryMagic.size() + 2 || token.substr(0, kRetryMagic.size()) != kRetryMagic) return;
    // With two 8-byte ids the token has 9 + 1 + 8 + 1 + 8 = 27 bytes. After the magic 18 remain
    // and rlen is 8; after the issued id 9 remain, which must equal 1 + olen with olen 8.
    token.remove_prefix(kRetryMagic.size());
    uint8_t rlen = static_cast<uint8_t>(token[0]);
    // The final + 1 guarantees that the second length byte exists when token[0] is read again
    // below.
    if (token.size() < 1u + rlen + 1u) return;
    QuicConnectionId issued(token.data() + 1, rlen);
    token.remove_prefix(1 + rlen);
    uint8_t olen = static_cast<uint8_t>(token[0]);
    // The token must name the id this Initial is addressed to, and the second id must fill the
    // rest exactly, with no bytes left over.
    if (issued != dcid || token.size() != 1u + olen || olen > kQuicMaxConnectionIdLength) return;
    // From here odcid is the id of the very first Initial, while dcid is the one the Retry issued.
    // The session needs both for its transport parameters.
    odcid = QuicConnectionId(token.data() + 1, olen);
    retry_scid = dcid;
  }
  records_.emplace_back();
  sessions_.push_back(std::make_unique<Session>(this, records_.size() - 1, self, peer, odcid, scid, retry_scid));
  Session* s = sessions_.back().get();
  // Two entries are needed: the client keeps sending to dcid until it has seen the server's reply,
  // then switches to the id the server chose.
  by_id_[dcid] = s;
  by_id_[s->connection()->server_connection_id()] = s;
  if (on_session) on_session(records_.size() - 1, s->session());
  s->connection()->ProcessUdpPacket(self, peer, packet);
}

// ---------------------------------------------------------------------------

QuicPeerClient::QuicPeerClient(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory,
                               QuicPacketWriter* writer, const QuicSocketAddress& self,
                               const QuicSocketAddress& server, QuicCryptoClientConfig* config,
                               const Options& options)
    : options_(options) {
  // Config edits run after the common options, so they win, and before the connection and session
  // read the config.
  ApplyCommon(&config_, options.connection_options, options.max_datagram_frame_size, options.stream_window,
              options.session_window, options.max_bidi_streams, options.max_uni_streams);
  if (options.edit_config) options.edit_config(&config_);
  connection_ = std::make_unique<QuicConnection>(RandomServerConnectionId(), self, server, helper, alarm_factory,
                                                 writer, false, Perspective::IS_CLIENT,
                                                 ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()});
  QuicPeerSession::Settings settings;
  settings.keep_stream_data = options.keep_stream_data;
  session_ = std::make_unique<QuicPeerSession>(connection_.get(), &config_,
                                               [this]() -> QuicPeerRecord& { return record_; }, settings);
  // The session has already stored the current time as confirmed_at when this runs; it is replaced
  // by the time the connection itself noted for the confirmation.
  session_->on_confirmed = [this] {
    record_.confirmed_at = connection_->GetStats().handshake_confirmed_time;
    if (on_confirmed) on_confirmed();
  };
  session_->on_closed = [this] {
    if (on_closed) on_closed();
  };
  connection_->SetFromConfig(&config_);
  if (options.congestion_control >= 0)
    connection_->sent_packet_manager().SetSendAlgorithm(static_cast<CongestionControlType>(options.congestion_control));
  stream_ = std::make_unique<QuicCryptoClientStream>(QuicServerId(options.host, options.port), connection_.get(),
                                                     nullptr, config, nullptr, false);
  connection_->SetCryptoStream(stream_.get());
  session_->set_crypto_stream(stream_.get());
  record_.started = helper->GetClock()->Now();
}

QuicPeerClient::~QuicPeerClient() {
  // The connection may still call into the stream while it goes.
  connection_->set_visitor(nullptr);
}

// Starts the handshake and returns whether the connection is still open afterwards; true does not
// mean the handshake has completed. The hooks should be set before this call, since events can
// follow from it.
bool QuicPeerClient::Connect() {
  connection_->StartHandshake();
  TransportParameters params;
  connection_->FillTransportParameters(&params);
  if (!stream_->CryptoConnect(params)) return false;
  // The PING gives the client something to send in 0-RTT even when no stream data is waiting. It
  // is skipped if no early data was attempted or 1-RTT keys are already there.
  if (options_.send_early_ping && stream_->handshaker()->early_data_attempted() && !stream_->one_rtt_keys_available())
    connection_->SendPing();
  return connection_->connected();
}

// ---------------------------------------------------------------------------

// Records what it reads; an echo stream writes it back, fin included.
class QuicPeerSession::Stream : public QuicStream {
 public:
  // The session pointer is kept as the derived type, which gives the stream access to the record,
  // settings and hooks.
  Stream(QuicStreamId id, QuicPeerSession* session, StreamType type, bool echo)
      : QuicStream(id, session, false, type), session_(session), echo_(echo) {}

  // Reads in one of three ways: straight to on_stream_data if that hook is set, through the timed
  // record reader if the stream starts like one, or as plain bytes that may be a command, be kept,
  // or be echoed. The first way does not call on_stream.
  void OnDataAvailable() override {
    QuicPeerStreamRecord& r = session_->record().streams[id()];
    std::string_view region;
    if (session_->on_stream_data) {
      // The handler reads the region in place; it is consumed after.
      while (GetReadableRegion(&region)) {
        const size_t n = region.size();
        r.bytes += n;
        session_->on_stream_data(id(), region, false);
        // The handler may close the connection, after which the stream must not consume anything
        // more.
        if (!session_->connected()) return;
        MarkConsumed(n);
      }
      // True once the data up to the fin has been consumed. The handler learns of the end through
      // an empty region with the last argument true.
      if (sequencer()->IsClosed()) {
        ++r.fins;
        session_->on_stream_data(id(), {}, true);
      }
      return;
    }
    while (GetReadableRegion(&region)) {
      // The test applies only while nothing has been consumed, because the kind of a stream is
      // decided by its first bytes and then stays fixed.
      if (!timed_checked_ && stream_bytes_read() == 0) {
        timed_ = IsTimedStreamHead(region, &timed_checked_);
        // Too few bytes to tell: wait, unless the stream ends with them.
        if (!timed_checked_ && !(sequencer()->final_size_known() && sequencer()->final_size() == region.size())) return;
        timed_checked_ = true;
      }
      // ReadTimedRecords drains what is readable, so the loop ends here and the fin check below
      // still runs.
      if (timed_) {
        ReadTimedRecords(r);
        break;
      }
      if (session_->settings().commands && !command_checked_ && stream_bytes_read() == 0 && !MaybeCommand(region))
        return;  // the command line is not complete yet
      // MaybeCommand may have consumed a command line, which leaves the old region stale. It is
      // fetched again, and the loop stops if the command was all there was.
      if (!GetReadableRegion(&region)) break;
      // Copied because the region points into the receive buffer, which MarkConsumed may release
      // before the echo is written.
      const std::string chunk(region);
      r.bytes += chunk.size();
      if (session_->settings().keep_stream_data) r.data += chunk;
      MarkConsumed(chunk.size());
      // A reset command earlier on this stream closes the write side, and bytes that follow it are
      // then counted but not echoed.
      if (echo_ && !write_side_closed() && !rst_sent()) WriteOrBufferData(chunk, false);
    }
    if (sequencer()->IsClosed()) {
      ++r.fins;
      // An echo ends with the peer; on the client a stream the server
      // opened towards us just ends our direction too.
      const bool end_ours = echo_ || (type() == BIDIRECTIONAL && session_->IsIncomingStream(id()) &&
                                      session_->perspective() == Perspective::IS_CLIENT);
      // An empty write with fin set ends our direction. The checks keep a second fin, or a fin
      // after a reset, from being sent.
      if (end_ours && !write_side_closed() && !fin_buffered() && !rst_sent()) WriteOrBufferData({}, true);
    }
    if (session_->on_stream) session_->on_stream(id(), r);
  }

  void OnCanWriteNewData() override {
    if (session_->on_stream_writable) session_->on_stream_writable(id());
  }

 private:
  // Timed records are reported, never echoed or kept.
  void ReadTimedRecords(QuicPeerStreamRecord& r) {
    std::string_view region;
    std::vector<TimedRecord> records;
    while (GetReadableRegion(&region)) {
      r.bytes += region.size();
      const size_t n = region.size();
      const bool ok = timed_reader_.Feed(region, &records);
      MarkConsumed(n);
      if (!ok && !timed_broken_reported_) {
        timed_broken_reported_ = true;
        // The offset is read after MarkConsumed, so it marks the end of the chunk that failed.
        session_->Line("timed stream " + std::to_string(id()) + " broken at byte " +
                          std::to_string(stream_bytes_read()));
      }
    }
    if (session_->on_timed_record)
      for (const TimedRecord& t : records) session_->on_timed_record(id(), t);
  }

  // False while the first line is incomplete; consumes a command line.
  bool MaybeCommand(std::string_view region) {
    static constexpr std::string_view kPrefix = "KXCMD ";
    // Compares only as many bytes as have arrived: "KXC" may still become a command and waits,
    // while "KXa" is ruled out at once and handled as data.
    if (region.substr(0, std::min(region.size(), kPrefix.size())) != kPrefix.substr(0, std::min(region.size(), kPrefix.size()))) {
      command_checked_ = true;
      return true;
    }
    const size_t eol = region.find('\n');
    if (eol == std::string_view::npos) {
      // Limits the wait: a stream that starts with the prefix but has no newline within 256 bytes
      // is treated as data, so it is not held back for good.
      if (region.size() > 256) command_checked_ = true;  // not a command after all
      return command_checked_;
    }
    command_checked_ = true;
    // For "KXCMD open 3 100\n" the newline is at index 16, the line becomes "open 3 100", and 17
    // bytes are consumed, so the command itself is never echoed or counted.
    const std::string line(region.substr(kPrefix.size(), eol - kPrefix.size()));
    MarkConsumed(eol + 1);
    unsigned long long a = 0, b = 0;
    // The order is safe for "openuni 3 100": the "open" pattern matches the first four letters,
    // then finds no number at "u" and gives 0, so the next test is reached. A line that fits no
    // pattern is consumed without effect.
    if (std::sscanf(line.c_str(), "reset %llu", &a) == 1) {
      Reset(a);
    } else if (std::sscanf(line.c_str(), "open %llu %llu", &a, &b) == 2) {
      session_->OpenStreamsWithData(a, b);
    } else if (std::sscanf(line.c_str(), "openuni %llu %llu", &a, &b) == 2) {
      session_->OpenStreamsWithData(a, b, true);
    } else if (std::sscanf(line.c_str(), "close %llu", &a) == 1) {
      session_->connection()->CloseConnection(static_cast<QuicErrorCode>(a), "closed on request",
                                              SEND_CONNECTION_CLOSE_PACKET);
      // False makes OnDataAvailable return at once, since the connection has just been closed
      // under it.
      return false;
    }
    return true;
  }

  QuicPeerSession* session_;
  bool echo_;
  bool command_checked_ = false;
  // timed_checked_ says the decision has been made, timed_ holds its result; timed_ means nothing
  // before timed_checked_ is true.
  bool timed_checked_ = false, timed_ = false, timed_broken_reported_ = false;
  TimedRecordReader timed_reader_;
};

// The record comes as a function so that server and client can store it differently. The crypto
// stream is set afterwards through set_crypto_stream, and OnHandshakeComplete dereferences it.
QuicPeerSession::QuicPeerSession(QuicConnection* connection, QuicConfig* config,
                                 std::function<QuicPeerRecord&()> record, const Settings& settings)
    : QuicSession(connection, nullptr, config, {ParsedQuicVersion::RFCv1()}, 0),
      record_(std::move(record)),
      settings_(settings) {}

QuicPeerSession::~QuicPeerSession() = default;

// The embedder's factory goes first and may decline by returning null, in which case the built-in
// Stream is used. The raw pointer is taken before ActivateStream receives ownership.
QuicStream* QuicPeerSession::CreateIncomingStream(QuicStreamId id) {
  if (incoming_stream_factory) {
    if (std::unique_ptr<QuicStream> own = incoming_stream_factory(id)) {
      QuicStream* raw = own.get();
      ActivateStream(std::move(own));
      ++record().streams_opened_by_peer;
      return raw;
    }
  }
  const bool bidi = IsBidirectionalStreamId(id);
  // A stream the peer opened one way has no send side for us, so echo applies to bidirectional
  // streams only.
  auto s = std::make_unique<Stream>(id, this, bidi ? BIDIRECTIONAL : READ_UNIDIRECTIONAL,
                                    bidi && settings_.echo_streams);
  QuicStream* raw = s.get();
  ActivateStream(std::move(s));
  ++record().streams_opened_by_peer;
  return raw;
}

// Returns kInvalidStreamId when the peer's stream limit is reached. The limit is tested before an
// id is taken, so a refused call uses up no id. Streams opened here do not echo, otherwise two
// echoing ends would send the same data back and forth without end.
QuicStreamId QuicPeerSession::OpenStream(std::string_view data, bool fin, bool unidirectional) {
  if (unidirectional ? !CanOpenNextOutgoingUnidirectionalStream() : !CanOpenNextOutgoingBidirectionalStream())
    return kInvalidStreamId;
  const QuicStreamId id =
      unidirectional ? TakeNextOutgoingUnidirectionalStreamId() : TakeNextOutgoingBidirectionalStreamId();
  auto s = std::make_unique<Stream>(id, this, unidirectional ? WRITE_UNIDIRECTIONAL : BIDIRECTIONAL, false);
  QuicStream* raw = s.get();
  ActivateStream(std::move(s));
  // Creates the record entry now, so the stream shows up even if nothing is ever received on it.
  record().streams[id];
  if (!data.empty() || fin) raw->WriteOrBufferData(data, fin);
  return id;
}

// True means the data was accepted for sending or buffered, not that it has left. False means the
// stream is gone or its write side is closed.
bool QuicPeerSession::WriteStream(QuicStreamId id, std::string_view data, bool fin) {
  QuicStream* s = GetActiveStream(id);
  if (!s || s->write_side_closed()) return false;
  s->WriteOrBufferData(data, fin);
  return true;
}

// Like WriteStream without the copy. The string is moved from only after the checks, so on false
// the caller still has its data.
bool QuicPeerSession::WriteOwnedStreamData(QuicStreamId id, std::string&& data, bool fin) {
  QuicStream* s = GetActiveStream(id);
  if (!s || s->write_side_closed()) return false;
  s->WriteOrBufferOwnedData(std::move(data), fin);
  return true;
}

// Asks whether the stream would take new data right now, including CanWriteNewData. StreamWritable
// answers the weaker question of whether writing is still possible at all, even if the data would
// have to wait.
bool QuicPeerSession::StreamTakesData(QuicStreamId id) const {
  const QuicStream* s = GetActiveStream(id);
  return s && !s->write_side_closed() && !s->rst_sent() && !s->fin_buffered() && s->CanWriteNewData();
}

bool QuicPeerSession::StreamWritable(QuicStreamId id) const {
  const QuicStream* s = GetActiveStream(id);
  return s && connected() && !s->write_side_closed() && !s->rst_sent() && !s->fin_buffered();
}

bool QuicPeerSession::ResetStream(QuicStreamId id, uint64_t code) {
  QuicStream* s = GetActiveStream(id);
  if (!s) return false;
  s->Reset(code);
  return true;
}

// Sends count streams of the same size, each with a fin. Stops at the first refusal and logs how
// many were opened.
void QuicPeerSession::OpenStreamsWithData(uint64_t count, uint64_t bytes, bool unidirectional) {
  std::string data(bytes, '\0');
  for (uint64_t i = 0; i < count; ++i) {
    // The alphabet starts one letter later on each stream, so mixed-up streams can be told apart:
    // stream 2 starts with "cde", and its byte 25 is 'a' + 27 % 26 = 'b'.
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>('a' + (i + j) % 26);
    if (OpenStream(data, true, unidirectional) == kInvalidStreamId) {
      Line("stream limit reached after " + std::to_string(i) + " streams");
      return;
    }
  }
}

void QuicPeerSession::OnRstStream(const QuicRstStreamFrame& frame) {
  const bool known = GetActiveStream(frame.stream_id) != nullptr;
  QuicSession::OnRstStream(frame);
  // The base class may close the connection over an invalid reset; nothing is recorded for the
  // stream then.
  if (!connected()) return;
  QuicPeerStreamRecord& r = record().streams[frame.stream_id];
  r.reset = true;
  r.reset_code = frame.ietf_error_code;
  // An echo has nothing more to send back: its direction ends with the same code.
  QuicStream* s = GetActiveStream(frame.stream_id);
  // Looked up after the base class has handled the frame, because that can already have removed
  // the stream.
  if (s && settings_.echo_streams && !s->write_side_closed()) s->Reset(frame.ietf_error_code);
  (void)known;
  if (on_stream) on_stream(frame.stream_id, r);
}

// The record is filled before the base class and the hooks run, so code called from them sees the
// final state. on_closed comes last, after the log lines.
void QuicPeerSession::OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) {
  QuicPeerRecord& r = record();
  r.closed = true;
  r.error = frame.quic_error_code;
  r.wire_error = frame.wire_error_code;
  r.details = frame.error_details;
  r.source = source;
  r.fec_protected_packets_restored = connection()->GetStats().fec_protected_packets_restored;
  r.fec_unrestored_packets = connection()->FecUnrestoredPackets();
  QuicSession::OnConnectionClosed(frame, source);
  Line(std::string("closed ") + (source == ConnectionCloseSource::FROM_PEER ? "by peer " : "by self ") +
       std::to_string(frame.wire_error_code) + " " + frame.error_details);
  // The statistics line is built only if someone listens for lines.
  if (on_line) {
    const QuicConnectionStats& st = connection()->GetStats();
    Line("stats packets sent " + std::to_string(st.packets_sent) + " lost " + std::to_string(st.packets_lost) +
         " spurious " + std::to_string(st.packets_spuriously_retransmitted) + " fec_protected_packets_restored " +
         std::to_string(r.fec_protected_packets_restored) + " fec_unrestored_payload_ids " +
         std::to_string(r.fec_unrestored_packets) + " old_path_challenges " +
         std::to_string(st.old_path_challenges_sent) + " amplification_limited " +
         std::to_string(st.amplification_limited_datagrams));
  }
  if (on_closed) on_closed();
}

void QuicPeerSession::OnMessageReceived(std::string_view message) {
  QuicPeerRecord& r = record();
  ++r.messages_received;
  r.message_bytes_received += message.size();
  // The echo gets its own copy, since the message is only a view, and it is queued before the hook
  // sees the message.
  if (settings_.echo_datagrams) SendOrQueueDatagram(std::string(message));
  if (on_message) on_message(message);
}

// Copies the TLS results into the record first, so on_handshake_complete can read suite, ALPN,
// resumption and peer parameters from there. This is separate from confirmation, which
// OnHandshakeConfirmed reports.
void QuicPeerSession::OnHandshakeComplete() {
  QuicPeerRecord& r = record();
  TlsHandshaker* tls = crypto_stream_->tls_handshaker();
  r.handshake_complete = true;
  r.suite = tls->cipher_suite();
  r.alpn = tls->alpn();
  r.early_data_reason = tls->early_data_reason();
  r.resumed = tls->resumed();
  r.peer_params = tls->peer_transport_parameters();
  Line("suite " + Hex16(r.suite));
  Line("early_data_reason " + std::to_string(r.early_data_reason));
  if (on_handshake_complete) on_handshake_complete();
}

void QuicPeerSession::OnHandshakeConfirmed() {
  record().handshake_confirmed = true;
  record().confirmed_at = connection()->clock()->Now();
  Line("handshake confirmed");
  if (on_confirmed) on_confirmed();
}

void QuicPeerSession::OnZeroRttRejected() {
  ++record().zero_rtt_rejected;
  QuicSession::OnZeroRttRejected();
}

// Counts updates whatever their reason, so those started by either side are included.
void QuicPeerSession::OnKeyUpdate(KeyUpdateReason) {
  ++record().key_updates;
  Line("key update " + std::to_string(record().key_updates));
}

}  // namespace quic

// ---------------------------------------------------------------------------

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quic {

// An empty ca_file selects the TLS library's default certificate paths. Otherwise the PEM file may
// hold several certificates, and at least one must be readable.
bool QuicCaVerifier::Load(const std::string& ca_file, std::string* error) {
  store_.reset(X509_STORE_new());
  if (ca_file.empty()) {
    X509_STORE_set_default_paths(store_.get());
    return true;
  }
  bssl::UniquePtr<BIO> bio(BIO_new_file(ca_file.c_str(), "r"));
  if (!bio) {
    *error = "cannot read " + ca_file;
    return false;
  }
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the one returned by the PEM reader is released here.
    X509_STORE_add_cert(store_.get(), cert);
    X509_free(cert);
    ++n;
  }
  if (n == 0) {
    *error = "no certificate in " + ca_file;
    return false;
  }
  return true;
}

QuicAsyncStatus QuicCaVerifier::VerifyProof(const std::string&, uint16_t, const std::string&, QuicTransportVersion,
                                            const std::string&, const std::vector<std::string>&, const std::string&,
                                            const std::string&, const ProofVerifyContext*, std::string* error,
                                            std::unique_ptr<ProofVerifyDetails>*,
                                            std::unique_ptr<ProofVerifierCallback>) {
  // TLS signs the handshake itself; there is no separate proof to check.
  if (error) *error = "no QUIC crypto proofs under TLS";
  return QUIC_FAILURE;
}

// Checks the chain and the name before returning, so the result is final and the callback is not
// used. certs[0] is the server's own certificate; the others only help to build a path to the
// store.
QuicAsyncStatus QuicCaVerifier::VerifyCertChain(const std::string& hostname, uint16_t,
                                                const std::vector<std::string>& certs, const std::string&,
                                                const std::string&, const ProofVerifyContext*, std::string* error,
                                                std::unique_ptr<ProofVerifyDetails>*, uint8_t* alert,
                                                std::unique_ptr<ProofVerifierCallback>) {
  // Both outputs are optional. Every failure gives the same TLS alert, and the text in error tells
  // them apart.
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    if (alert) *alert = SSL_AD_BAD_CERTIFICATE;
    return QUIC_FAILURE;
  };
  if (!store_ || certs.empty()) return fail("no certificate to check");
  std::vector<bssl::UniquePtr<X509>> parsed;
  for (const std::string& der : certs) {
    // d2i_X509 moves the pointer it is given past the bytes it reads, so it works on a local copy.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return fail("malformed certificate");
    parsed.emplace_back(x);
  }
  bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
  for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain.get(), parsed[i].get());
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!X509_STORE_CTX_init(ctx.get(), store_.get(), parsed[0].get(), chain.get()))
    return fail("cannot set up the chain check");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  in6_addr ip6;
  in_addr ip4;
  bool is_ip = inet_pton(AF_INET, hostname.c_str(), &ip4) == 1 || inet_pton(AF_INET6, hostname.c_str(), &ip6) == 1;
  if (is_ip ? !X509_VERIFY_PARAM_set1_ip_asc(param, hostname.c_str())
            : !X509_VERIFY_PARAM_set1_host(param, hostname.data(), hostname.size()))
    return fail("cannot check the name " + hostname);
  if (X509_verify_cert(ctx.get()) != 1)
    return fail(std::string("certificate check failed: ") +
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  return QUIC_SUCCESS;
}

namespace {
// A session file is these four bytes, then the TLS session and the server's transport parameters,
// each as a length-prefixed blob.
constexpr char kSessionMagic[4] = {'K', 'X', 'S', '1'};

// Writes a four-byte big-endian length before the data: 300 bytes are preceded by 00 00 01 2c.
void PutBlob(std::string* out, const uint8_t* data, size_t len) {
  uint32_t n = static_cast<uint32_t>(len);
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>(n >> (8 * i)));
  out->append(reinterpret_cast<const char*>(data), len);
}

// Takes one blob off the front of in. The result is a view into the same storage, so the buffer
// must outlive it. On failure in may already have lost its length prefix, so parsing should stop.
bool GetBlob(std::string_view* in, std::string_view* blob) {
  if (in->size() < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>((*in)[i]);
  in->remove_prefix(4);
  if (n > in->size()) return false;
  *blob = in->substr(0, n);
  in->remove_prefix(n);
  return true;
}
}  // namespace

bool QuicFileSessionCache::Load(const QuicServerId& server_id, const SSL_CTX* ctx, std::string* error) {
  std::ifstream f(path_, std::ios::binary);
  // A file that cannot be opened counts as having no saved session, so a first run succeeds with
  // an empty cache.
  if (!f) return true;
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string_view in(bytes);
  std::string_view session_bytes, params_bytes;
  if (in.size() < 4 || in.substr(0, 4) != std::string_view(kSessionMagic, 4)) {
    *error = "not a session file: " + path_;
    return false;
  }
  in.remove_prefix(4);
  TransportParameters params;
  std::string detail;
  // Bytes after the second blob are refused as well. The parameters are parsed as a server's
  // because the client saved what the server had sent.
  if (!GetBlob(&in, &session_bytes) || !GetBlob(&in, &params_bytes) || !in.empty() ||
      !ParseTransportParameters(Perspective::IS_SERVER, reinterpret_cast<const uint8_t*>(params_bytes.data()),
                                params_bytes.size(), &params, &detail)) {
    *error = "damaged session file: " + path_;
    return false;
  }
  bssl::UniquePtr<SSL_SESSION> session(SSL_SESSION_from_bytes(
      reinterpret_cast<const uint8_t*>(session_bytes.data()), session_bytes.size(), ctx));
  if (!session) {
    *error = "damaged session in " + path_;
    return false;
  }
  loading_ = true;
  // Calls the base class directly, so loading fills the memory cache without writing the file it
  // has just read.
  SimpleSessionCache::AddSession(server_id, std::move(session), params, nullptr);
  loading_ = false;
  return true;
}

// Saves the newest session to the file and then adds it to the memory cache. The file holds one
// session and no server id, so each save replaces the last and Load files it under whatever server
// id it is given. The application state is not saved.
void QuicFileSessionCache::AddSession(const QuicServerId& server_id, bssl::UniquePtr<SSL_SESSION> session,
                                      const TransportParameters& params, const ApplicationState* application_state) {
  if (!loading_) {
    uint8_t* data = nullptr;
    size_t len = 0;
    std::vector<uint8_t> wire;
    if (SSL_SESSION_to_bytes(session.get(), &data, &len) && SerializeTransportParameters(params, &wire)) {
      std::string out(kSessionMagic, 4);
      PutBlob(&out, data, len);
      PutBlob(&out, wire.data(), wire.size());
      // The ticket carries a resumption secret: readable by the owner only.
      int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // The mode given to open counts only when the file is created, so fchmod also narrows an
      // existing file, and does so before the secret is written. A short write or a failed close
      // counts as failure, shown in write_failed_; the memory cache gets the session either way.
      write_failed_ = fd < 0 || fchmod(fd, 0600) != 0 ||
                      write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size());
      if (fd >= 0 && close(fd) != 0) write_failed_ = true;
    } else {
      write_failed_ = true;
    }
    OPENSSL_free(data);
  }
  SimpleSessionCache::AddSession(server_id, std::move(session), params, application_state);
}

}  // namespace quic
