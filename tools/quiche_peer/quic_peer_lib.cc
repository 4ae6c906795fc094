#include "quic_peer_lib.h"

#include <openssl/ssl.h>

#include <cstdio>

namespace quic {

namespace {

std::string Hex16(uint16_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

void ApplyCommon(QuicConfig* config, const QuicTagVector& options, uint64_t datagram, uint64_t stream_window,
                 uint64_t session_window) {
  if (!options.empty()) config->SetConnectionOptionsToSend(options);
  if (datagram) config->SetMaxDatagramFrameSizeToSend(datagram);
  if (stream_window) config->SetInitialStreamFlowControlWindowToSend(stream_window);
  if (session_window) config->SetInitialSessionFlowControlWindowToSend(session_window);
}

}  // namespace

QuicConnectionId RandomServerConnectionId() {
  uint8_t bytes[kQuicDefaultConnectionIdLength];
  QuicRandom::GetInstance()->RandBytes(bytes, sizeof bytes);
  return QuicConnectionId(bytes, sizeof bytes);
}

namespace {

constexpr std::string_view kRetryMagic = "kit-retry";

// The token of an Initial whose ids are already known to parse.
std::string_view InitialToken(std::string_view packet, const QuicConnectionId& dcid, const QuicConnectionId& scid) {
  size_t pos = 1 + 4 + 1 + dcid.length() + 1 + scid.length();
  if (pos >= packet.size()) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  size_t n = size_t{1} << (p[pos] >> 6);
  if (pos + n > packet.size()) return {};
  uint64_t len = p[pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) len = (len << 8) | p[pos + i];
  pos += n;
  if (len > packet.size() - pos) return {};
  return packet.substr(pos, len);
}

}  // namespace

void QuicPeerServer::SendRetry(const QuicSocketAddress& self, const QuicSocketAddress& peer,
                               const QuicConnectionId& odcid, const QuicConnectionId& client_id) {
  QuicConnectionId issued = RandomServerConnectionId();
  std::string token(kRetryMagic);
  token.push_back(static_cast<char>(issued.length()));
  token.append(issued.data(), issued.length());
  token.push_back(static_cast<char>(odcid.length()));
  token.append(odcid.data(), odcid.length());
  auto retry = QuicFramer::BuildRetryPacket(ParsedQuicVersion::RFCv1(), client_id, issued, odcid, token);
  if (retry) writer_->WritePacket(retry->data(), retry->length(), self.host(), peer, nullptr);
}

// ---------------------------------------------------------------------------

class QuicPeerServer::Session : public QuicConnectionVisitorInterface {
 public:
  Session(QuicPeerServer* server, size_t index, const QuicSocketAddress& self, const QuicSocketAddress& peer,
          const QuicConnectionId& odcid, const QuicConnectionId& client_id,
          const std::optional<QuicConnectionId>& retry_scid)
      : server_(server), index_(index) {
    const Options& o = server->options_;
    ApplyCommon(&config_, o.connection_options, o.max_datagram_frame_size, o.stream_window, o.session_window);
    connection_ = std::make_unique<QuicConnection>(RandomServerConnectionId(), self, peer, server->helper_,
                                                   server->alarm_factory_, server->writer_, false,
                                                   Perspective::IS_SERVER,
                                                   ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()});
    connection_->set_visitor(this);
    connection_->SetFromConfig(&config_);
    connection_->SetOriginalDestinationConnectionId(odcid, client_id);
    if (retry_scid) connection_->SetRetrySourceConnectionId(*retry_scid);
    TransportParameters params;
    connection_->FillTransportParameters(&params);
    if (o.edit_params) o.edit_params(&params);
    stream_ = std::make_unique<test::QuicCryptoServerStream>(server->ctx_.get(), params, connection_.get(),
                                                             o.early_data == Options::EarlyData::kReject);
    connection_->SetCryptoStream(stream_.get());
    record().started = server->helper_->GetClock()->Now();
  }

  QuicConnection* connection() const { return connection_.get(); }
  QuicPeerRecord& record() { return server_->records_[index_]; }

 private:
  void Line(const std::string& line) {
    if (server_->on_line) server_->on_line(line);
  }
  void OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) override {
    QuicPeerRecord& r = record();
    r.closed = true;
    r.error = frame.quic_error_code;
    r.wire_error = frame.wire_error_code;
    r.details = frame.error_details;
    r.source = source;
    Line(std::string("closed ") + (source == ConnectionCloseSource::FROM_PEER ? "by peer " : "by self ") +
         std::to_string(frame.wire_error_code) + " " + frame.error_details);
  }
  void OnHandshakeComplete() override {
    QuicPeerRecord& r = record();
    TlsHandshaker* tls = stream_->tls_handshaker();
    r.handshake_complete = true;
    r.suite = tls->cipher_suite();
    r.alpn = tls->alpn();
    r.early_data_reason = tls->early_data_reason();
    r.resumed = tls->resumed();
    r.peer_params = tls->peer_transport_parameters();
    Line("suite " + Hex16(r.suite));
    Line("early_data_reason " + std::to_string(r.early_data_reason));
  }
  void OnHandshakeConfirmed() override {
    record().handshake_confirmed = true;
    record().confirmed_at = server_->helper_->GetClock()->Now();
    Line("handshake confirmed");
  }
  void OnKeyUpdate(KeyUpdateReason) override { ++record().key_updates; }

  QuicPeerServer* server_;
  size_t index_;
  QuicConfig config_;
  std::unique_ptr<QuicConnection> connection_;
  std::unique_ptr<test::QuicCryptoServerStream> stream_;
};

QuicPeerServer::QuicPeerServer(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory,
                               QuicPacketWriter* writer)
    : helper_(helper), alarm_factory_(alarm_factory), writer_(writer) {}

QuicPeerServer::~QuicPeerServer() = default;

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

QuicConnection* QuicPeerServer::last_connection() const {
  return sessions_.empty() ? nullptr : sessions_.back()->connection();
}

size_t QuicPeerServer::open_connections() const {
  size_t n = 0;
  for (const auto& s : sessions_)
    if (s->connection()->connected()) ++n;
  return n;
}

void QuicPeerServer::CleanUp() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->connection()->connected() || *it == sessions_.back()) {
      ++it;
      continue;
    }
    for (auto id = by_id_.begin(); id != by_id_.end();)
      id = id->second == it->get() ? by_id_.erase(id) : std::next(id);
    it = sessions_.erase(it);
  }
}

void QuicPeerServer::ProcessPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer,
                                   const QuicReceivedPacket& packet) {
  std::string_view bytes = packet.AsStringPiece();
  if (bytes.empty()) return;
  QuicConnectionId dcid, scid;
  QuicVersionLabel version = 0;
  QuicLongHeaderType type = INVALID_PACKET_TYPE;
  const bool long_header = QuicConnection::ParseLongHeaderIds(bytes, &version, &dcid, &scid, &type);
  if (!long_header) {
    if (bytes.size() < 1 + kQuicDefaultConnectionIdLength) return;
    dcid = QuicConnectionId(bytes.data() + 1, kQuicDefaultConnectionIdLength);
  }
  auto it = by_id_.find(dcid);
  if (it != by_id_.end()) {
    it->second->connection()->ProcessUdpPacket(self, peer, packet);
    return;
  }
  if (!long_header) return;
  if (version != CreateQuicVersionLabel(ParsedQuicVersion::RFCv1())) {
    // RFC 9000 §6.1: only for a datagram that could start a connection.
    if (bytes.size() < kMinIetfInitialPacketSize) return;
    auto vn = QuicFramer::BuildVersionNegotiationPacket(scid, dcid, {ParsedQuicVersion::RFCv1()});
    if (vn) writer_->WritePacket(vn->data(), vn->length(), self.host(), peer, nullptr);
    return;
  }
  // New connections start with a full-size Initial (RFC 9000 §14.1).
  if (type != INITIAL || bytes.size() < kMinIetfInitialPacketSize || dcid.length() < 8) return;
  QuicConnectionId odcid = dcid;
  std::optional<QuicConnectionId> retry_scid;
  if (options_.retry) {
    std::string_view token = InitialToken(bytes, dcid, scid);
    if (token.empty()) {
      SendRetry(self, peer, dcid, scid);
      return;
    }
    // Our token: magic, the Retry's id, then the first destination id.
    if (token.size() < kRetryMagic.size() + 2 || token.substr(0, kRetryMagic.size()) != kRetryMagic) return;
    token.remove_prefix(kRetryMagic.size());
    uint8_t rlen = static_cast<uint8_t>(token[0]);
    if (token.size() < 1u + rlen + 1u) return;
    QuicConnectionId issued(token.data() + 1, rlen);
    token.remove_prefix(1 + rlen);
    uint8_t olen = static_cast<uint8_t>(token[0]);
    if (issued != dcid || token.size() != 1u + olen || olen > kQuicMaxConnectionIdLength) return;
    odcid = QuicConnectionId(token.data() + 1, olen);
    retry_scid = dcid;
  }
  records_.emplace_back();
  sessions_.push_back(std::make_unique<Session>(this, records_.size() - 1, self, peer, odcid, scid, retry_scid));
  Session* s = sessions_.back().get();
  by_id_[dcid] = s;
  by_id_[s->connection()->server_connection_id()] = s;
  s->connection()->ProcessUdpPacket(self, peer, packet);
}

// ---------------------------------------------------------------------------

QuicPeerClient::QuicPeerClient(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory,
                               QuicPacketWriter* writer, const QuicSocketAddress& self,
                               const QuicSocketAddress& server, QuicCryptoClientConfig* config,
                               const Options& options)
    : options_(options) {
  ApplyCommon(&config_, options.connection_options, options.max_datagram_frame_size, options.stream_window,
              options.session_window);
  connection_ = std::make_unique<QuicConnection>(RandomServerConnectionId(), self, server, helper, alarm_factory,
                                                 writer, false, Perspective::IS_CLIENT,
                                                 ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()});
  connection_->set_visitor(this);
  connection_->SetFromConfig(&config_);
  stream_ = std::make_unique<QuicCryptoClientStream>(QuicServerId(options.host, options.port), connection_.get(),
                                                     nullptr, config, nullptr, false);
  connection_->SetCryptoStream(stream_.get());
  record_.started = helper->GetClock()->Now();
}

QuicPeerClient::~QuicPeerClient() {
  // The connection may still call into the stream while it goes.
  connection_->set_visitor(nullptr);
}

bool QuicPeerClient::Connect() {
  connection_->StartHandshake();
  TransportParameters params;
  connection_->FillTransportParameters(&params);
  if (!stream_->CryptoConnect(params)) return false;
  if (options_.send_early_ping && stream_->handshaker()->early_data_attempted() && !stream_->one_rtt_keys_available())
    connection_->SendPing();
  return connection_->connected();
}

void QuicPeerClient::OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) {
  record_.closed = true;
  record_.error = frame.quic_error_code;
  record_.wire_error = frame.wire_error_code;
  record_.details = frame.error_details;
  record_.source = source;
  if (on_closed) on_closed();
}

void QuicPeerClient::OnHandshakeComplete() {
  TlsHandshaker* tls = stream_->tls_handshaker();
  record_.handshake_complete = true;
  record_.suite = tls->cipher_suite();
  record_.alpn = tls->alpn();
  record_.early_data_reason = tls->early_data_reason();
  record_.resumed = tls->resumed();
  record_.peer_params = tls->peer_transport_parameters();
}

void QuicPeerClient::OnHandshakeConfirmed() {
  record_.handshake_confirmed = true;
  record_.confirmed_at = connection_->GetStats().handshake_confirmed_time;
  if (on_confirmed) on_confirmed();
}

}  // namespace quic
