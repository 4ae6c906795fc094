/*
 * Runs one QUIC connection, client or server, from its first keys to its close. Received datagrams
 * go through ProcessUdpPacket to the framer, whose callbacks hand frames to the visitor or crypto
 * stream and note what must be answered. Those answers wait in pending flags and queues until
 * SendPending builds packets level by level; OnSerializedPacket records each packet and joins it
 * to a datagram for WriteDatagram. Alarms enter through OnAlarm and use the same send path. A
 * close ends in TearDown, which clears connected_, so code that has called out tests that flag
 * before going on.
 */
#include "quic/core/quic_connection.h"

#include "quic/core/quic_connection_stats_text.h"
#include "quic/core/quic_trace_log.h"
#include "quic/core/fec_coding.h"
#include "quic/core/quic_connection_components.h"

#include <algorithm>
#include <cstring>

#include "quic/base/logging.h"
#include "quic/core/crypto/crypto_utils.h"

namespace quic {

namespace {

// RFC 9002 §6.2.2: the RTT assumed before the first sample.
constexpr QuicTime::Delta kGranularity = QuicTime::Delta::FromMilliseconds(1);
// Packet size while path-MTU discovery has not confirmed more.
constexpr QuicByteCount kMtuDiscoveryStartSize = 1350;
// Probing stops when the untested gap is this small.
constexpr int kMtuProbeMinStep = 16;
// Packets kept while their keys are not there yet.
constexpr size_t kMaxUndecryptablePackets = 16;
// The active_connection_id_limit we announce (the transport parameter's
// default, so it is not sent).
constexpr size_t kOwnActiveConnectionIdLimit = 2;
// Our ids active at once, whatever larger limit the peer announces.
constexpr uint64_t kMaxOwnConnectionIds = 4;

QuicConnectionId RandomConnectionId(QuicRandom* random) {
  uint8_t bytes[kQuicDefaultConnectionIdLength];
  random->RandBytes(bytes, sizeof bytes);
  return QuicConnectionId(bytes, sizeof bytes);
}

// Whole seconds print as such and the rest as truncated milliseconds: 30000000 us gives "30s",
// 1500000 us gives "1500ms", and 999 us gives "0ms".
std::string Seconds(QuicTime::Delta d) {
  int64_t us = d.ToMicroseconds();
  if (us % 1000000 == 0) return std::to_string(us / 1000000) + "s";
  return std::to_string(us / 1000) + "ms";
}

}  // namespace

// Ties one alarm to its AlarmKind, so that a single OnAlarm switch serves them all. The connection
// pointer is not owned; the destructor of the connection cancels the alarms before its members go
// away.
class QuicConnection::AlarmDelegate : public QuicAlarm::Delegate {
 public:
  AlarmDelegate(QuicConnection* connection, AlarmKind kind) : connection_(connection), kind_(kind) {}
  void OnAlarm() override { connection_->OnAlarm(kind_); }

 private:
  QuicConnection* connection_;
  AlarmKind kind_;
};

QuicConnection::QuicConnection(QuicConnectionId server_connection_id, QuicSocketAddress self_address,
                               QuicSocketAddress peer_address, QuicConnectionHelperInterface* helper,
                               QuicAlarmFactory* alarm_factory, QuicPacketWriter* writer, bool owns_writer,
                               Perspective perspective, const ParsedQuicVersionVector& supported_versions)
    : perspective_(perspective),
      helper_(helper),
      clock_(helper->GetClock()),
      alarm_factory_(alarm_factory),
      writer_(writer),
      owns_writer_(owns_writer),
      framer_(supported_versions, helper->GetClock()->ApproximateNow(), perspective,
              server_connection_id.length()),
      creator_(server_connection_id, &framer_, this),
      self_address_(self_address),
      peer_address_(peer_address),
      server_connection_id_(server_connection_id),
      sent_packet_manager_(perspective, helper->GetClock(), helper->GetRandomGenerator(), &stats_, kCubicBytes),
      fec_manager_(perspective, helper->GetClock(), &stats_) {
  // From here on the sent packet manager and the framer call back into this object, so both are
  // hooked up before any packet can be sent or read.
  sent_packet_manager_.SetNetworkChangeVisitor(this);
  framer_.set_visitor(this);
  if (!supported_versions.empty()) framer_.set_version(supported_versions.front());
  // Each side knows one id at the start. The client invents its own source id and addresses the
  // server by the given id; the server uses the given id as its source and learns the client's id
  // later, through SetOriginalDestinationConnectionId.
  if (perspective_ == Perspective::IS_CLIENT) {
    set_client_connection_id(RandomConnectionId(helper_->GetRandomGenerator()));
    creator_.SetDestinationConnectionId(server_connection_id_);
  } else {
    creator_.SetSourceConnectionId(server_connection_id_);
  }
  // The array index is the AlarmKind itself: alarms_[kAckAlarm] carries a delegate that reports
  // kAckAlarm. Code that indexes alarms_ and the switch in OnAlarm both rely on this match.
  for (int i = 0; i < kNumAlarms; ++i)
    alarms_[i] = alarm_factory_->CreateAlarm(new AlarmDelegate(this, static_cast<AlarmKind>(i)), nullptr);
  fec_manager_.set_rtt_stats(sent_packet_manager_.GetRttStats());
  fec_manager_.set_random(helper_->GetRandomGenerator());
  creator_.kelpa().SetStatistics(&stats_);
  RunComponentsConstructionStep();
  // Set before SetIdleAlarm, which counts the handshake deadline from this time.
  stats_.connection_creation_time = Now();
  SetIdleAlarm();
  feedback_ = CreateFeedbackWrapper();
  creator_.set_feedback(feedback_.get());
  SetFeedbackAlarm();
}

// Alarms are cancelled first, since their delegates hold a raw pointer to this connection. The
// writer is deleted only when it was handed over with ownership.
QuicConnection::~QuicConnection() {
  for (auto& alarm : alarms_)
    if (alarm) alarm->Cancel();
  if (VLOG_IS_ON(1)) VLOG(1) << "~QuicConnection" << " QuicConnectionStats " << ConnectionStatsToText(GetStats());
  if (owns_writer_) delete writer_;
}

// Takes over timeouts and options. It may run again after negotiation, so each step has to give a
// sound result when repeated. A configured time of zero means "not set" and leaves the present
// value alone. The config pointer is kept, not copied, and is read again during the handshake and
// for each datagram received.
void QuicConnection::SetFromConfig(QuicConfig* config) {
  config_ = config;
  if (config->IdleNetworkTimeout() > QuicTime::Delta::Zero()) idle_timeout_ = config->IdleNetworkTimeout();
  if (config->max_time_before_crypto_handshake() > QuicTime::Delta::Zero())
    handshake_timeout_ = config->max_time_before_crypto_handshake();
  if (config->max_idle_time_before_crypto_handshake() > QuicTime::Delta::Zero())
    idle_before_handshake_ = config->max_idle_time_before_crypto_handshake();
  // Taken over again once negotiated: the peer's idle timeout still bounds ours.
  if (config->negotiated() && config->ReceivedIdleTimeout() > QuicTime::Delta::Zero())
    idle_timeout_ = std::min(idle_timeout_, config->ReceivedIdleTimeout());
  sent_packet_manager_.SetFromConfig(*config);
  mtu_discovery_enabled_ = config->HasClientSentConnectionOption(MakeQuicTag('M', 'T', 'U', 'H'), perspective_);
  // With discovery on, packets start below the ceiling and probes find
  // how far the path goes.
  if (mtu_discovery_enabled_ && !handshake_confirmed_) creator_.SetMaxPacketLength(kMtuDiscoveryStartSize);
  framer_.set_own_config(config);
  RunOwnConfigurationStep(config);
  // The timeouts may have changed, and the alarm armed in the constructor still carries the old
  // deadline.
  SetIdleAlarm();
}

// Builds what we announce to the peer. The id fields let the peer check that nobody altered the
// ids of the first packets; CheckPeerTransportParameters makes the same check in the other
// direction.
void QuicConnection::FillTransportParameters(TransportParameters* params) const {
  if (config_) config_->FillTransportParameters(perspective_, params);
  // Written after the config has filled its part, so the timeout in force here wins. It is kept in
  // microseconds and sent in milliseconds: 30000000 us goes out as 30000.
  params->max_idle_timeout_ms = static_cast<uint64_t>(idle_timeout_.ToMicroseconds() / 1000);
  if (perspective_ == Perspective::IS_CLIENT) {
    params->initial_source_connection_id = client_connection_id_;
  } else {
    params->initial_source_connection_id = server_connection_id_;
    params->original_destination_connection_id = original_dcid_;
    if (retry_scid_) params->retry_source_connection_id = *retry_scid_;
  }
}

// The same id plays opposite parts: on the client it is the source of packets sent, on the server
// their destination.
void QuicConnection::set_client_connection_id(const QuicConnectionId& id) {
  client_connection_id_ = id;
  if (perspective_ == Perspective::IS_CLIENT) {
    creator_.SetSourceConnectionId(id);
    // A short header does not carry the length of its destination id, so the framer has to be told
    // how many bytes to read.
    framer_.set_expected_connection_id_length(id.length());
  } else {
    creator_.SetDestinationConnectionId(id);
  }
}

// Initial keys derive from a destination connection id that both ends can see, so each change of
// that id before the handshake needs new keys. The client comes here at the start and after a
// Retry, the server with the ids taken from the client's packet.
void QuicConnection::InstallInitialKeys(const QuicConnectionId& dcid) {
  CrypterPair crypters;
  if (!CryptoUtils::CreateInitialObfuscators(perspective_, framer_.version(), dcid, &crypters)) {
    // Without Initial keys there is nothing to protect a close packet with, hence the silent
    // close.
    CloseConnection(QUIC_INTERNAL_ERROR, "Initial keys could not be made", SILENT_CLOSE);
    return;
  }
  framer_.SetEncrypter(ENCRYPTION_INITIAL, std::move(crypters.encrypter));
  framer_.SetDecrypter(ENCRYPTION_INITIAL, std::move(crypters.decrypter));
}

// Client start. The first destination id is saved before a Retry or the server's first packet
// replaces server_connection_id_; Version Negotiation, and later the transport parameters, are
// checked against the saved value.
void QuicConnection::StartHandshake() {
  original_dcid_ = server_connection_id_;
  InstallInitialKeys(server_connection_id_);
}

// Server start, with the ids from the client's first packet. The client derived its Initial keys
// from the id it made up, so the server has to use odcid here and not its own id.
void QuicConnection::SetOriginalDestinationConnectionId(const QuicConnectionId& odcid,
                                                        const QuicConnectionId& client_id) {
  original_dcid_ = odcid;
  set_client_connection_id(client_id);
  InstallInitialKeys(odcid);
}

// Used when the client has already been through a Retry: its packets are now protected with keys
// made from the Retry's source id. original_dcid_ stays as it was, because the transport
// parameters must still name the very first id.
void QuicConnection::SetRetrySourceConnectionId(const QuicConnectionId& id) {
  retry_scid_ = id;
  InstallInitialKeys(id);
}

// Reads the parts of a long header that do not depend on the version or on keys. On false the
// outputs may be partly written, for example the version when an id turns out too long, so callers
// must ignore them.
bool QuicConnection::ParseLongHeaderIds(std::string_view packet, QuicVersionLabel* version, QuicConnectionId* dcid,
                                        QuicConnectionId* scid, QuicLongHeaderType* type) {
  // Seven bytes is the smallest possible header: one flag byte, four of version and two id lengths
  // of zero. The top bit of the first byte marks the long form.
  if (packet.size() < 7 || !(static_cast<uint8_t>(packet[0]) & 0x80)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  *version = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
  size_t pos = 5;
  uint8_t dlen = p[pos++];
  // The extra byte is the source id length that has to follow. With dlen 8, pos is 6 and the
  // packet needs at least 6 + 8 + 1 = 15 bytes.
  if (dlen > kQuicMaxConnectionIdLength || pos + dlen + 1 > packet.size()) return false;
  *dcid = QuicConnectionId(p + pos, dlen);
  pos += dlen;
  uint8_t slen = p[pos++];
  if (slen > kQuicMaxConnectionIdLength || pos + slen > packet.size()) return false;
  *scid = QuicConnectionId(p + pos, slen);
  // Bits 4 and 5 of the first byte select the type: 0xC0 gives index 0, INITIAL, and 0xE0 gives
  // index 2, HANDSHAKE. Version 0 means Version Negotiation, whatever those bits say.
  static constexpr QuicLongHeaderType kTypes[] = {INITIAL, ZERO_RTT_PROTECTED, HANDSHAKE, RETRY};
  *type = *version == 0 ? VERSION_NEGOTIATION : kTypes[(p[0] >> 4) & 3];
  return true;
}

// ---------------------------------------------------------------------------
// Receiving

void QuicConnection::ProcessUdpPacket(const QuicSocketAddress& self_address, const QuicSocketAddress& peer_address,
                                      const QuicReceivedPacket& packet) {
  // Takes in one datagram: the framer opens its packets and calls back for each, then packets that
  // had waited for keys are replayed, then answers go out. A closed connection ignores input.
  if (!connected_) return;
  ScopedPacketFlusher flusher(this);
  if (debug_visitor_) debug_visitor_->OnPacketReceived(self_address, peer_address, packet);
  ++stats_.packets_received;
  stats_.bytes_received += packet.length();
  const QuicTime previous_receipt = current_receipt_time_;
  // The socket's time stamp is preferred because ACK delays are measured from it; without one the
  // present time has to do.
  current_receipt_time_ = packet.receipt_time().IsInitialized() ? packet.receipt_time() : Now();
  // No spacing is reported for the first datagram, nor when the time stamp lies before the
  // previous one, which would give a negative gap.
  if (visitor_ && previous_receipt.IsInitialized() && current_receipt_time_ >= previous_receipt)
    visitor_->OnReceivedPacketSpacing(current_receipt_time_ - previous_receipt);
  if (!self_address_.IsInitialized()) self_address_ = self_address;
  if (!peer_address_.IsInitialized()) peer_address_ = peer_address;
  if (config_ && config_->packet_trace_enabled()) TraceReceivedDatagram(packet);
  packets_in_datagram_ = 0;
  // While this is set, SendControlFrame, WriteCryptoData and SendPing only queue, and
  // ConfirmHandshake and FlushDatagram put off dropping keys. That keeps the framer's state steady
  // under its callbacks and lets the answers share packets.
  processing_ = true;
  current_has_path_frame_ = false;
  current_packet_ok_ = false;
  current_datagram_length_ = packet.length();
  framer_.ProcessPacket(packet);
  AfterPacketFromPeer(self_address, peer_address);
  if (packets_in_datagram_ > 1) stats_.coalesced_packets_received += packets_in_datagram_ - 1;
  // Runs after the new datagram, whose CRYPTO frames may just have produced the keys the waiting
  // packets need.
  ProcessBufferedPackets();
  ProcessRebuiltPackets();
  processing_ = false;
  if (!connected_) return;
  // Keys marked for discard while packets were being opened can go now that the framer is done
  // with the datagram.
  RunPendingDiscards();
  // Inside a read batch (the caller holds a flusher) the answers wait for
  // its end: one ACK for the batch, not one for every second packet
  // (RFC 9000 §13.2.2).  Acks received were taken in at once, so loss
  // detection keeps its timing.
  if (flusher_depth_ > 1) {
    send_after_batch_ = true;
    return;
  }
  SendAfterReceiving();
}

void QuicConnection::SendAfterReceiving() {
  // What waited for this client address's bytes or its validation first.
  ReleaseAmplificationHeld();
  // Acks and window updates may let the visitor write; its data shares
  // packets with the ACKs due.
  MaybeWriteApplicationData();
  SendPending();
  SetRetransmissionAlarm();
  SetIdleAlarm();
}

// Counterpart of the early return in ProcessUdpPacket. The flag makes repeated calls harmless: a
// batch that brought nothing sends nothing.
void QuicConnection::SendAfterReadBatch() {
  if (!send_after_batch_) return;
  send_after_batch_ = false;
  if (connected_) SendAfterReceiving();
}

// Gives the visitor a turn to write if it was refused before or says it has data. The
// writing_application_data_ guard stops a nested turn when the visitor's own writes lead back
// here.
void QuicConnection::MaybeWriteApplicationData() {
  if (!connected_ || !visitor_ || writing_application_data_) return;
  if (!write_blocked_by_cc_ && !visitor_->HasPendingWrites()) return;
  if (!CanWriteStreamData()) return;
  // Cleared before the callback, so that a refusal during OnCanWrite can set it again and earn the
  // visitor another turn later.
  write_blocked_by_cc_ = false;
  writing_application_data_ = true;
  visitor_->OnCanWrite();
  writing_application_data_ = false;
}

// Replays packets that arrived before their keys. A replayed packet can itself bring new keys,
// which sets keys_changed_ and starts another pass; a pass without new keys ends the loop, so
// packets that still cannot be opened do not spin here.
void QuicConnection::ProcessBufferedPackets() {
  while (connected_ && keys_changed_ && !undecryptable_.empty()) {
    keys_changed_ = false;
    // The list is moved out because a packet that still lacks its keys is put back into
    // undecryptable_ by OnUndecryptablePacket during the loop.
    auto packets = std::move(undecryptable_);
    undecryptable_.clear();
    for (auto& p : packets) {
      if (!connected_) return;
      framer_.ProcessPacket(*p);
    }
  }
  keys_changed_ = false;
}

void QuicConnection::OnError(QuicFramer* framer) {
  CloseConnection(framer->error(), framer->detailed_error(), SEND_CONNECTION_CLOSE_PACKET);
}

bool QuicConnection::OnProtocolVersionMismatch(ParsedQuicVersion) {
  ++stats_.packets_dropped;
  return false;
}

// A server answers with our two ids swapped, so a packet that names both correctly comes from
// someone who saw our first one. Packets that fail a check are counted as dropped and change
// nothing. One that passes ends the connection, since no other version is tried here.
void QuicConnection::OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& packet) {
  if (debug_visitor_) debug_visitor_->OnVersionNegotiationPacket(packet);
  // RFC 9000 §6.2: only before the server has answered, only for this
  // attempt, and never one that lists the version in use.
  if (perspective_ == Perspective::IS_SERVER || received_server_packet_ ||
      packet.destination_connection_id != client_connection_id_ || packet.source_connection_id != original_dcid_) {
    ++stats_.packets_dropped;
    return;
  }
  const QuicVersionLabel ours = CreateQuicVersionLabel(framer_.version());
  std::string offered;
  for (QuicVersionLabel label : packet.version_labels) {
    if (label == ours) {
      ++stats_.packets_dropped;
      return;
    }
    if (!offered.empty()) offered += ",";
    offered += QuicVersionLabelToString(label);
  }
  CloseConnection(QUIC_INVALID_VERSION, "No common version; the server offers " + offered, SILENT_CLOSE);
}

// The integrity tag covers the destination id of the client's first packet, so it is checked while
// server_connection_id_ still holds that id. An accepted Retry then replaces the id, the token and
// the Initial keys together; with a part of them left out the server could not match or open the
// next flight.
void QuicConnection::OnRetryPacket(QuicConnectionId new_connection_id, std::string_view retry_token,
                                   std::string_view retry_integrity_tag, std::string_view retry_without_tag) {
  // RFC 9000 §17.2.5: one Retry, before any other server packet, with a
  // valid tag and a token; anything else is dropped.
  bool accept = perspective_ == Perspective::IS_CLIENT && !retry_scid_ && !received_server_packet_ &&
                !retry_token.empty() &&
                CryptoUtils::ValidateRetryIntegrityTag(framer_.version(), server_connection_id_, retry_without_tag,
                                                       retry_integrity_tag);
  if (debug_visitor_) debug_visitor_->OnRetryPacket(accept);
  if (!accept) {
    ++stats_.packets_dropped;
    return;
  }
  stats_.retry_packet_processed = true;
  // Doubles as the mark that a Retry was taken, so a second one is refused, and as the value
  // CheckPeerTransportParameters expects back from the server.
  retry_scid_ = new_connection_id;
  server_connection_id_ = new_connection_id;
  creator_.SetDestinationConnectionId(new_connection_id);
  creator_.SetRetryToken(std::string(retry_token));
  InstallInitialKeys(new_connection_id);
  // The first flight goes again under the new keys.
  sent_[INITIAL_DATA].clear();
  // With the count at zero, SendCryptoAt starts again at offset 0 and sends the whole first
  // flight. The records of the old packets are gone, so nothing of them is resent as lost as well.
  crypto_sent_[ENCRYPTION_INITIAL] = 0;
}

// Decides by destination id alone, before any decryption, whether a packet is for this connection.
// A server also takes long headers with the id the client made up or the one from the Retry, since
// the client uses these until it has seen the server's own id.
bool QuicConnection::OnUnauthenticatedPublicHeader(const QuicPacketHeader& header) {
  const QuicConnectionId& dcid = header.destination_connection_id;
  bool ours = perspective_ == Perspective::IS_CLIENT
                  ? dcid == client_connection_id_
                  : dcid == server_connection_id_ ||
                        (header.form == IETF_QUIC_LONG_HEADER_PACKET &&
                         (dcid == original_dcid_ || (retry_scid_ && dcid == *retry_scid_)));
  // The ids we issued since (a short header on a new path, say).
  if (!ours && header.form == IETF_QUIC_SHORT_HEADER_PACKET) ours = IsOwnConnectionId(dcid);
  if (!ours) ++stats_.packets_dropped;
  return ours;
}

// The frame callbacks carry no encryption level, so it is kept here for them; it also picks the
// packet number space in the callbacks that follow.
void QuicConnection::OnDecryptedPacket(size_t, EncryptionLevel level) {
  current_level_ = level;
  current_packet_ok_ = true;
}

// Runs once a packet is decrypted and before its frames are read. Everything here relies on that:
// ids, activity time and key discards must not follow from a packet that was not authenticated.
bool QuicConnection::OnPacketHeader(const QuicPacketHeader& header) {
  PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(current_level_);
  // Packet numbers already recorded, such as a datagram the network delivered twice, stop here, so
  // their frames are not applied a second time.
  if (!received_[space].IsAwaitingPacket(header.packet_number)) {
    ++stats_.packets_dropped;
    return false;
  }
  if (perspective_ == Perspective::IS_CLIENT) {
    if (!server_initial_scid_ && current_level_ == ENCRYPTION_INITIAL) {
      // The server's own id replaces the one we made up.
      server_initial_scid_ = header.source_connection_id;
      server_connection_id_ = header.source_connection_id;
      creator_.SetDestinationConnectionId(server_connection_id_);
    }
    // From now on a Retry or Version Negotiation packet is ignored; both are valid only as the
    // server's first answer.
    received_server_packet_ = true;
  } else if (current_level_ == ENCRYPTION_HANDSHAKE && !discarded_[ENCRYPTION_INITIAL]) {
    // RFC 9001 §4.9.1: a server drops Initial keys on the first Handshake
    // packet it opens.
    discard_pending_[ENCRYPTION_INITIAL] = true;
  }
  RecordReceivedForFeedback(header.packet_number);
  current_header_ = header;
  current_ack_eliciting_ = false;
  // Moves the idle deadline, which SetIdleAlarm works out from this time.
  last_activity_ = Now();
  ++stats_.packets_processed;
  ++packets_in_datagram_;
  if (debug_visitor_) debug_visitor_->OnPacketHeader(header);
  return true;
}

// Keeps a packet that came ahead of its keys, as happens when the network reorders a handshake
// flight. If the key is there and decryption failed, or the level's keys are gone for good,
// waiting cannot help. The cap bounds the memory a peer can tie up.
void QuicConnection::OnUndecryptablePacket(const QuicEncryptedPacket& packet, EncryptionLevel level,
                                           bool has_decryption_key) {
  ++stats_.undecryptable_packets_received;
  if (has_decryption_key || discarded_[level] || undecryptable_.size() >= kMaxUndecryptablePackets) return;
  // Copied, because the packet's bytes belong to the datagram being processed, while the copy may
  // wait for several more.
  char* copy = new char[packet.length()];
  std::memcpy(copy, packet.data(), packet.length());
  undecryptable_.push_back(std::make_unique<QuicReceivedPacket>(copy, packet.length(), current_receipt_time_, true));
}

// Like the handlers below, this returns connected_ after calling the visitor: a visitor that
// closes the connection makes it false, and the framer then leaves the rest of the packet alone.
bool QuicConnection::OnStreamFrame(const QuicStreamFrame& frame) {
  Elicit();
  if (visitor_) visitor_->OnStreamFrame(frame);
  return connected_;
}

bool QuicConnection::OnRstStreamFrame(const QuicRstStreamFrame& frame) {
  Elicit();
  if (visitor_) visitor_->OnRstStream(frame);
  return connected_;
}

bool QuicConnection::OnStopSendingFrame(const QuicStopSendingFrame& frame) {
  Elicit();
  if (visitor_) visitor_->OnStopSendingFrame(frame);
  return connected_;
}

bool QuicConnection::OnMaxStreamsFrame(const QuicMaxStreamsFrame& frame) {
  Elicit();
  if (visitor_) visitor_->OnMaxStreamsFrame(frame);
  return connected_;
}

bool QuicConnection::OnStreamsBlockedFrame(const QuicStreamsBlockedFrame& frame) {
  Elicit();
  if (visitor_) visitor_->OnStreamsBlockedFrame(frame);
  return connected_;
}

bool QuicConnection::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  Elicit();
  if (visitor_) visitor_->OnWindowUpdateFrame(frame);
  return connected_;
}

bool QuicConnection::OnBlockedFrame(const QuicBlockedFrame& frame) {
  Elicit();
  if (visitor_) visitor_->OnBlockedFrame(frame);
  return connected_;
}

// CRYPTO frames go to the handshake with the level of their packet, since each level has its own
// offsets starting at 0. RFC 9000 §12.4 does not allow them in 0-RTT packets.
bool QuicConnection::OnCryptoFrame(const QuicCryptoFrame& frame) {
  Elicit();
  if (current_level_ == ENCRYPTION_ZERO_RTT) {
    CloseConnection(IETF_QUIC_PROTOCOL_VIOLATION, "CRYPTO frame in a 0-RTT packet", SEND_CONNECTION_CLOSE_PACKET);
    return false;
  }
  if (!crypto_stream_) {
    CloseConnection(QUIC_INTERNAL_ERROR, "No crypto stream", SILENT_CLOSE);
    return false;
  }
  crypto_stream_->OnCryptoFrame(current_level_, frame.offset,
                                std::string_view(frame.data_buffer, frame.data_length));
  return connected_;
}

// An ACK frame arrives in pieces: this call starts it, OnAckRange adds each range and
// OnAckFrameEnd acts on the whole. The ranges are cleared here so that none is left from an
// earlier frame.
bool QuicConnection::OnAckFrameStart(QuicPacketNumber largest_acked, QuicTime::Delta ack_delay_time) {
  ack_largest_ = largest_acked;
  ack_delay_ = ack_delay_time;
  ack_ranges_.clear();
  return true;
}

bool QuicConnection::OnAckRange(QuicPacketNumber start, QuicPacketNumber end) {
  ack_ranges_.emplace_back(start.ToUint64(), end.ToUint64());
  return true;
}

bool QuicConnection::OnAckFrameEnd(QuicPacketNumber, const std::optional<QuicEcnCounts>&) {
  ProcessAck(QuicUtilsGetPacketNumberSpace(current_level_));
  return connected_;
}

// Passes the gathered ACK to the sent packet manager, which reports single packets back through
// OnPacketAcked and OnPacketLost. An ACK for a packet that was not sent shows a broken peer and
// closes the connection.
void QuicConnection::ProcessAck(PacketNumberSpace) {
  QuicAckFrame frame;
  frame.largest_acked = ack_largest_;
  frame.ack_delay_time = ack_delay_;
  for (auto [start, end] : ack_ranges_) frame.packets.AddRange(QuicPacketNumber(start), QuicPacketNumber(end));
  // Reset for each ACK and set by OnPacketAcked, so that the test at the end sees only what this
  // frame acknowledged.
  one_rtt_acked_ = false;
  const AckResult result =
      sent_packet_manager_.OnAckFrame(current_level_, frame, Now(), current_header_.packet_number);
  if (result == UNSENT_PACKETS_ACKED) {
    CloseConnection(IETF_QUIC_PROTOCOL_VIOLATION, sent_packet_manager_.ack_error_detail(),
                    SEND_CONNECTION_CLOSE_PACKET);
    return;
  }
  if (result == PACKETS_NEWLY_ACKED) OnForwardProgress();
  // RFC 9001 §4.1.2: an acknowledged 1-RTT packet confirms the handshake.
  if (one_rtt_acked_ && handshake_complete_) ConfirmHandshake();
}

// Settles an acknowledged packet: its CRYPTO ranges and stream ranges are reported to their owners
// and its record is erased. Packets without retransmittable frames have no record in sent_ and
// stop at the lookup.
void QuicConnection::OnPacketAcked(PacketNumberSpace space, QuicPacketNumber pn, const QuicTransmissionInfo& info) {
  if (info.encryption_level == ENCRYPTION_FORWARD_SECURE) one_rtt_acked_ = true;
  // A packet of the current key phase acknowledged: the peer has its keys.
  if (info.encryption_level == ENCRYPTION_FORWARD_SECURE && !key_phase_start_pending_ &&
      !key_phase_acked_at_.IsInitialized() && pn.ToUint64() >= key_phase_first_pn_)
    key_phase_acked_at_ = Now();
  auto it = sent_[space].find(pn.ToUint64());
  if (it == sent_[space].end()) return;
  if (crypto_stream_)
    for (auto [offset, length] : it->second.crypto) crypto_stream_->OnCryptoFrameAcked(it->second.level, offset, length);
  // Moved out and erased before the visitor is called, because a callback may send or close and so
  // change sent_ while the ranges are still being read.
  SentPacket packet = std::move(it->second);
  sent_[space].erase(it);
  if (visitor_)
    for (const StreamRange& r : packet.streams) {
      visitor_->OnStreamFrameAcked(r.id, r.offset, r.length, r.fin);
      if (!connected_) return;
    }
}

// Turns a lost packet back into pending work instead of resending it as a unit. CRYPTO data gets a
// flag for its level, HANDSHAKE_DONE its pending flag and control frames their queue; SendPending
// then packs them afresh under new packet numbers.
void QuicConnection::OnPacketLost(PacketNumberSpace space, QuicPacketNumber pn, const QuicTransmissionInfo&) {
  auto it = sent_[space].find(pn.ToUint64());
  if (it == sent_[space].end()) return;
  if (!it->second.crypto.empty()) lost_crypto_[it->second.level] = true;
  if (it->second.handshake_done) handshake_done_pending_ = true;
  SentPacket packet = std::move(it->second);
  sent_[space].erase(it);
  // Control frames go again as they were; lost stream data goes back to
  // its stream, which knows what is still unacknowledged.
  for (ControlFrame& c : packet.control) control_pending_.push_back(c);
  if (visitor_)
    for (const StreamRange& r : packet.streams) {
      visitor_->OnStreamFrameLost(r.id, r.offset, r.length, r.fin);
      if (!connected_) return;
    }
}

// Sends again the CRYPTO bytes of a level that are still unacknowledged, taken from the crypto
// stream and not from the lost packet, so bytes acknowledged in the meantime are left out.
void QuicConnection::ResendLostCrypto(EncryptionLevel level) {
  if (!lost_crypto_[level] || !crypto_stream_) return;
  // Cleared first, so a loss reported while the data is being resent sets it again and is not
  // forgotten.
  lost_crypto_[level] = false;
  for (auto [offset, length] : crypto_stream_->UnackedRanges(level)) {
    if (offset >= crypto_sent_[level]) break;
    // Bytes past crypto_sent_ have not gone out yet and belong to SendCryptoAt. If bytes 0 to 1500
    // are unacknowledged and crypto_sent_ is 1200, only the first 1200 are resent. The break above
    // relies on the ranges coming in rising order.
    length = std::min<QuicByteCount>(length, crypto_sent_[level] - offset);
    RetransmitCryptoData(level, offset, length, LOSS_RETRANSMISSION);
    if (!connected_) return;
  }
}

// Initial data may go out in several copies, as the framer's setting says; other levels send one.
// The result is true if at least one copy was taken, which tells OnProbeTimeout that it needs no
// PING for this level.
bool QuicConnection::RetransmitCryptoData(EncryptionLevel level, QuicStreamOffset offset, QuicByteCount length,
                                          TransmissionType type) {
  if (!crypto_stream_) return false;
  const int32_t times = level == ENCRYPTION_INITIAL ? framer_.redundant_initial_count() : 1;
  bool sent = false;
  std::string_view data = crypto_stream_->SentData(level, offset, length);
  for (int32_t i = 0; i < times && connected_; ++i)
    if (creator_.ConsumeCryptoData(level, data, offset, type) > 0) sent = true;
  return sent;
}

// The peer has already ended the connection, so it is torn down without sending a close back, and
// false stops the rest of the packet.
bool QuicConnection::OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) {
  TearDown(frame, ConnectionCloseSource::FROM_PEER);
  return false;
}

bool QuicConnection::OnPathChallengeFrame(const QuicPathChallengeFrame& frame) {
  // Answered on the path it came from.
  current_has_path_frame_ = true;
  // At most four challenges wait for an answer. Further ones are not stored, which bounds the
  // replies a flood can cause, but their packet still counts for acknowledgement.
  if (path_responses_pending_.size() < 4) path_responses_pending_.push_back(frame.data_buffer);
  return Elicit();
}

// Stores a new id for addressing the peer and retires the ones it wants gone. The order matters:
// contradictions first, then repeats, then ids already retired, and only then is the new id
// stored, so that it can serve as the replacement when the current id has to go.
bool QuicConnection::OnNewConnectionIdFrame(const QuicNewConnectionIdFrame& frame) {
  auto fail = [&](QuicErrorCode error, const std::string& details) {
    CloseConnection(error, details, SEND_CONNECTION_CLOSE_PACKET);
    return false;
  };
  // RFC 9000 §19.15.
  if (creator_.destination_connection_id().length() == 0)
    return fail(IETF_QUIC_PROTOCOL_VIOLATION, "NEW_CONNECTION_ID from a peer with an empty connection id");
  const uint64_t seq = frame.sequence_number;
  // Number, id and token must stay together. If sequence 2 is known with id A, then sequence 3
  // with A, or sequence 2 with another id or token, is an error; sequence 2 with A and the same
  // token is a plain retransmission and passes.
  for (const auto& [known_seq, known] : peer_cids_) {
    const bool same_id = known.connection_id == frame.connection_id;
    if ((known_seq == seq) != same_id ||
        (known_seq == seq && known.stateless_reset_token != frame.stateless_reset_token))
      return fail(IETF_QUIC_PROTOCOL_VIOLATION, "NEW_CONNECTION_ID contradicts an earlier one");
  }
  // Repeats of a known or used id change nothing. Number 0 belongs to the id from the handshake,
  // which has no entry in peer_cids_ and so needs its own test.
  if (peer_cids_.count(seq) || peer_cids_used_.count(seq) || (seq == 0 && peer_cid_seq_ == 0)) return Elicit();
  if (seq < peer_retire_prior_to_) {
    // Already retired by an earlier Retire Prior To: retired at once.
    peer_cids_used_.insert(seq);
    RetirePeerConnectionId(seq);
    return Elicit();
  }
  peer_cids_[seq] = frame;
  if (frame.retire_prior_to > peer_retire_prior_to_) {
    peer_retire_prior_to_ = frame.retire_prior_to;
    // Gathered first, because RetirePeerConnectionId erases from peer_cids_ and would upset the
    // loop over it. The id in use is left out: it can go only after a replacement is in place.
    std::vector<uint64_t> retire;
    for (const auto& [known_seq, known] : peer_cids_)
      if (known_seq < peer_retire_prior_to_ && known_seq != peer_cid_seq_) retire.push_back(known_seq);
    for (uint64_t r : retire) {
      peer_cids_used_.insert(r);
      if (path_cid_seq_ == r) path_cid_seq_.reset();
      RetirePeerConnectionId(r);
    }
    if (peer_cid_seq_ < peer_retire_prior_to_) {
      const std::optional<uint64_t> next = SparePeerConnectionId();
      if (!next) return fail(IETF_QUIC_PROTOCOL_VIOLATION, "Retire Prior To leaves no connection id");
      SwitchPeerConnectionId(*next);
    }
  }
  // The handshake id counts although it has no entry. With id 0 in use and id 1 stored, two are
  // active, which is the limit; id 2 without a Retire Prior To makes three and closes the
  // connection, while with a Retire Prior To of 1 the switch to id 1 leaves two.
  const size_t active = peer_cids_.size() + (peer_cids_.count(peer_cid_seq_) ? 0 : 1);
  if (active > kOwnActiveConnectionIdLimit)
    return fail(QUIC_CONNECTION_ID_LIMIT_ERROR, "More connection ids than active_connection_id_limit");
  return Elicit();
}

// The peer gives up one of our ids. A number at or above next_own_cid_seq_ was not handed out yet;
// a number no longer in own_cids_ is a repeated frame and needs nothing more.
bool QuicConnection::OnRetireConnectionIdFrame(const QuicRetireConnectionIdFrame& frame) {
  // RFC 9000 §19.16.
  if (frame.sequence_number >= next_own_cid_seq_) {
    CloseConnection(IETF_QUIC_PROTOCOL_VIOLATION, "RETIRE_CONNECTION_ID for an id never issued",
                    SEND_CONNECTION_CLOSE_PACKET);
    return false;
  }
  auto it = own_cids_.find(frame.sequence_number);
  if (it != own_cids_.end()) {
    if (it->second.id == current_header_.destination_connection_id) {
      CloseConnection(IETF_QUIC_PROTOCOL_VIOLATION, "RETIRE_CONNECTION_ID for the id of its own packet",
                      SEND_CONNECTION_CLOSE_PACKET);
      return false;
    }
    // The freed place is filled at once, so the peer keeps a supply of unused ids, for instance
    // for a change of path.
    own_cids_.erase(it);
    IssueConnectionIds();
  }
  return Elicit();
}

// Tops up the ids the peer may use for us. It does nothing until there are 1-RTT keys and the
// peer's transport parameters, so it can be called early; ConfirmHandshake and a retired id both
// lead here.
void QuicConnection::IssueConnectionIds() {
  if (!connected_ || !HasKeysFor(ENCRYPTION_FORWARD_SECURE) || !crypto_stream_) return;
  const QuicConnectionId& first = perspective_ == Perspective::IS_CLIENT ? client_connection_id_ : server_connection_id_;
  if (first.length() == 0) return;  // an endpoint with an empty id issues none
  // The id from the handshake takes number 0, so it counts against the limit and can be retired
  // like the others. The test on the counter keeps this to the time before any further id was
  // issued.
  if (own_cids_.empty() && next_own_cid_seq_ == 1) own_cids_[0] = {first, {}};
  const auto& params = crypto_stream_->tls_handshaker()->peer_transport_parameters();
  if (!params) return;
  // The smallest of three limits, and our own setting counts as at least 1. If the peer allows 8
  // and we are set to 10, the result is 4, so beside number 0 the ids 1, 2 and 3 are issued.
  const uint64_t limit = std::min<uint64_t>({params->active_connection_id_limit, kMaxOwnConnectionIds,
                                             std::max<uint64_t>(max_own_connection_ids_, 1)});
  QuicRandom* random = helper_->GetRandomGenerator();
  while (own_cids_.size() < limit) {
    QuicNewConnectionIdFrame f;
    f.sequence_number = next_own_cid_seq_++;
    uint8_t bytes[kQuicMaxConnectionIdLength];
    random->RandBytes(bytes, first.length());
    // The same length as the first id, because the framer expects a single length when it reads
    // short headers.
    f.connection_id = QuicConnectionId(bytes, first.length());
    random->RandBytes(f.stateless_reset_token.data(), f.stateless_reset_token.size());
    own_cids_[f.sequence_number] = {f.connection_id, f.stateless_reset_token};
    // The frame lives on this stack, which is fine: SendControlFrame queues a copy of its
    // contents, made by CopyControlFrame.
    SendControlFrame(QuicFrame(&f));
  }
}

bool QuicConnection::IsOwnConnectionId(const QuicConnectionId& id) const {
  for (const auto& [seq, own] : own_cids_)
    if (own.id == id) return true;
  return false;
}

// Finds an id that is not in use, not used before, not below the retire mark and not set aside for
// another path. An id is not taken up a second time, since that would let an observer link the two
// uses.
std::optional<uint64_t> QuicConnection::SparePeerConnectionId() const {
  for (const auto& [seq, frame] : peer_cids_)
    if (seq != peer_cid_seq_ && seq >= peer_retire_prior_to_ && !peer_cids_used_.count(seq) && path_cid_seq_ != seq)
      return seq;
  return std::nullopt;
}

bool QuicConnection::UseFreshPeerConnectionId() {
  const std::optional<uint64_t> seq = SparePeerConnectionId();
  if (!seq) return false;
  SwitchPeerConnectionId(*seq);
  return true;
}

// Moves sending to another of the peer's ids. The old one is marked used and retired, so its
// sequence number will not be chosen or stored again.
void QuicConnection::SwitchPeerConnectionId(uint64_t seq) {
  auto it = peer_cids_.find(seq);
  if (it == peer_cids_.end() || seq == peer_cid_seq_) return;
  const uint64_t old = peer_cid_seq_;
  peer_cids_used_.insert(old);
  peer_cid_seq_ = seq;
  if (path_cid_seq_ == seq) path_cid_seq_.reset();
  // Queued frames go out under the old id first.
  creator_.FlushCurrentPacket();
  FlushDatagram();
  creator_.SetDestinationConnectionId(it->second.connection_id);
  // Sent last: the retirement has to travel under the new id, since a peer may treat a packet that
  // retires its own destination id as an error, as OnRetireConnectionIdFrame does.
  RetirePeerConnectionId(old);
}

// Erasing the entry also drops its stateless reset token from those IsValidStatelessResetToken
// accepts. For the handshake id there is nothing to erase, and the frame is still sent.
void QuicConnection::RetirePeerConnectionId(uint64_t seq) {
  peer_cids_.erase(seq);
  QuicRetireConnectionIdFrame f;
  f.sequence_number = seq;
  SendControlFrame(QuicFrame(&f));
}

bool QuicConnection::OnNewTokenFrame(const QuicNewTokenFrame& frame) {
  if (perspective_ == Perspective::IS_SERVER) {
    CloseConnection(IETF_QUIC_PROTOCOL_VIOLATION, "NEW_TOKEN from a client", SEND_CONNECTION_CLOSE_PACKET);
    return false;
  }
  new_token_ = frame.token;
  return Elicit();
}

bool QuicConnection::OnMessageFrame(const QuicMessageFrame& frame) {
  if (visitor_) {
    const std::string_view data(frame.data, frame.message_length);
    if (timestamp_4dg_enabled_)
      visitor_->OnMessageReceived(data, Now() - current_receipt_time_, last_timestamp_4dg_);
    else
      visitor_->OnMessageReceived(data);
  }
  return Elicit();
}

bool QuicConnection::OnHandshakeDoneFrame(const QuicHandshakeDoneFrame&) {
  if (perspective_ == Perspective::IS_SERVER) {
    CloseConnection(IETF_QUIC_PROTOCOL_VIOLATION, "HANDSHAKE_DONE from a client", SEND_CONNECTION_CLOSE_PACKET);
    return false;
  }
  Elicit();
  ConfirmHandshake();
  return connected_;
}

// Runs after the last frame of a packet, when it is known whether it asks for an acknowledgement.
void QuicConnection::OnPacketComplete() {
  PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(current_level_);
  // The comparison comes before RecordPacketReceived, which would count this packet among those
  // received. If 9 is the largest so far and 7 arrives, the packet is counted as reordered.
  QuicReceivedPacketManager& received = received_[space];
  if (received.largest_received().IsInitialized() && current_header_.packet_number < received.largest_received())
    ++stats_.packets_reordered;
  received.RecordPacketReceived(current_header_.packet_number, current_ack_eliciting_, current_receipt_time_);
  if (fec_recovery_table_ && space == APPLICATION_DATA)
    fec_recovery_table_->OnPacketArrived(current_header_.packet_number.ToUint64());
  if (current_ack_eliciting_ && received.ShouldSendAckNow()) ack_pending_[space] = true;
}

bool QuicConnection::IsValidStatelessResetToken(const StatelessResetToken& token) const {
  // The token of any id the peer gave us and we have not retired.
  for (const auto& [seq, frame] : peer_cids_)
    if (frame.stateless_reset_token == token) return true;
  // The handshake id has no entry in peer_cids_; its token comes in the server's transport
  // parameters. It therefore holds only on a client, and only while that id is still in use.
  if (perspective_ == Perspective::IS_SERVER || !crypto_stream_ || peer_cid_seq_ != 0) return false;
  const auto& params = crypto_stream_->tls_handshaker()->peer_transport_parameters();
  return params && params->stateless_reset_token.size() == token.size() &&
         std::memcmp(params->stateless_reset_token.data(), token.data(), token.size()) == 0;
}

void QuicConnection::OnAuthenticatedIetfStatelessResetPacket(const QuicIetfStatelessResetPacket&) {
  QuicConnectionCloseFrame frame(QUIC_PUBLIC_RESET, "Received stateless reset.");
  TearDown(frame, ConnectionCloseSource::FROM_PEER);
}

// Starts the bookkeeping for a new key phase. OnSerializedPacket notes the first packet number
// sent in it, OnPacketAcked the time such a packet is acknowledged, and
// MaybeUpdateKeysForAeadLimit waits for that time before it updates again.
void QuicConnection::OnKeyUpdate(KeyUpdateReason reason) {
  ++stats_.key_update_count;
  key_phase_start_pending_ = true;
  key_phase_acked_at_ = QuicTime::Zero();
  if (visitor_) visitor_->OnKeyUpdate(reason);
}

void QuicConnection::OnDecryptedFirstPacketInKeyPhase() {}

// Makes the decrypter for the next key phase. The secret is replaced by its successor on each
// call, so calls must match the key updates one for one; CreateCurrentOneRttEncrypter does the
// same for the write side.
std::unique_ptr<QuicDecrypter> QuicConnection::AdvanceKeysAndCreateCurrentOneRttDecrypter() {
  if (!crypto_stream_) return nullptr;
  TlsHandshaker* tls = crypto_stream_->tls_handshaker();
  if (next_read_secret_.empty()) {
    // Only the first call reads the TLS secret; later ones go on from the secret derived last. The
    // copy for header protection is not advanced, because RFC 9001 §6 keeps that key through all
    // key updates.
    next_read_secret_ = read_hp_secret_ = tls->read_secret_1rtt();
    suite_ = 0x03000000u | tls->cipher_suite();
  }
  const EVP_MD* md = CryptoUtils::HashForCipherSuite(suite_);
  if (!md || next_read_secret_.empty()) return nullptr;
  next_read_secret_ = CryptoUtils::GenerateNextKeyPhaseSecret(md, next_read_secret_);
  auto d = QuicDecrypter::CreateFromCipherSuite(suite_);
  if (!d || !CryptoUtils::SetKeyAndIV(md, next_read_secret_, d.get()) ||
      !CryptoUtils::SetHeaderProtectionKey(md, read_hp_secret_, d.get()))
    return nullptr;
  return d;
}

std::unique_ptr<QuicEncrypter> QuicConnection::CreateCurrentOneRttEncrypter() {
  if (!crypto_stream_) return nullptr;
  TlsHandshaker* tls = crypto_stream_->tls_handshaker();
  if (next_write_secret_.empty()) {
    next_write_secret_ = write_hp_secret_ = tls->write_secret_1rtt();
    suite_ = 0x03000000u | tls->cipher_suite();
  }
  const EVP_MD* md = CryptoUtils::HashForCipherSuite(suite_);
  if (!md || next_write_secret_.empty()) return nullptr;
  next_write_secret_ = CryptoUtils::GenerateNextKeyPhaseSecret(md, next_write_secret_);
  auto e = QuicEncrypter::CreateFromCipherSuite(suite_);
  if (!e || !CryptoUtils::SetKeyAndIV(md, next_write_secret_, e.get()) ||
      !CryptoUtils::SetHeaderProtectionKey(md, write_hp_secret_, e.get()))
    return nullptr;
  return e;
}

// RFC 9001 §6.1 forbids a key update before the handshake is confirmed.
bool QuicConnection::InitiateKeyUpdate() {
  if (!handshake_confirmed_ || !connected_) return false;
  return framer_.DoKeyUpdate(KeyUpdateReason::kLocalForTests);
}

// ---------------------------------------------------------------------------
// Handshake

void QuicConnection::OnNewEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  framer_.SetEncrypter(level, std::move(encrypter));
  // The level moves forward only: a Handshake key that arrives after the 1-RTT key does not take
  // it back. 0-RTT keys do not change it.
  if (level == ENCRYPTION_FORWARD_SECURE || (level == ENCRYPTION_HANDSHAKE && encryption_level_ != ENCRYPTION_FORWARD_SECURE))
    encryption_level_ = level;
  if ((level == ENCRYPTION_ZERO_RTT || level == ENCRYPTION_FORWARD_SECURE) && visitor_)
    visitor_->OnDefaultEncryptionLevelChanged(level);
  // A client resuming with early data: the remembered limits govern 0-RTT.
  if (level == ENCRYPTION_ZERO_RTT && perspective_ == Perspective::IS_CLIENT && visitor_ && crypto_stream_)
    if (const TransportParameters* remembered = crypto_stream_->tls_handshaker()->cached_transport_parameters())
      visitor_->OnPeerTransportParameters(*remembered, true);
}

// Only marks that keys changed. Waiting packets are replayed by ProcessBufferedPackets, after the
// framer has finished the packet whose CRYPTO data may have led here.
void QuicConnection::OnNewDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  framer_.SetDecrypter(level, std::move(decrypter));
  keys_changed_ = true;
}

// Both arguments go unused: SendCryptoAt compares the bytes in the crypto stream with crypto_sent_
// and so finds what is new by itself.
void QuicConnection::WriteCryptoData(EncryptionLevel, std::string_view) {
  // The data waits in the crypto stream; a flight goes out as a whole
  // once TLS is done with the packet that caused it.
  if (!processing_ && connected_) {
    SendPending();
    SetRetransmissionAlarm();
  }
}

// A nonzero ietf_error replaces the code put on the wire, so the peer sees the TLS alert while the
// local error code stays in the frame for our own visitor.
void QuicConnection::OnHandshakeFailed(QuicErrorCode error, uint64_t ietf_error, const std::string& details) {
  QuicConnectionCloseFrame frame(error, details);
  if (ietf_error != 0) frame.wire_error_code = ietf_error;
  CloseWithFrame(frame, SEND_CONNECTION_CLOSE_PACKET);
}

// Checks the peer's parameters against the ids actually seen on the wire and then applies them. If
// someone on the path changed an id or forged a Retry, the values disagree and the handshake
// fails. It expects crypto_stream_ to be set and fills details on each refusal.
bool QuicConnection::CheckPeerTransportParameters(std::string* details) {
  const auto& params = crypto_stream_->tls_handshaker()->peer_transport_parameters();
  if (!params) {
    *details = "peer sent no transport parameters";
    return false;
  }
  // RFC 9000 §7.3.
  auto same = [](const std::optional<QuicConnectionId>& got, const QuicConnectionId& want) {
    return got.has_value() && *got == want;
  };
  if (perspective_ == Perspective::IS_CLIENT) {
    if (!same(params->original_destination_connection_id, original_dcid_)) {
      *details = "original_destination_connection_id does not match the first destination id";
      return false;
    }
    if (!server_initial_scid_ || !same(params->initial_source_connection_id, *server_initial_scid_)) {
      *details = "initial_source_connection_id does not match the server's source id";
      return false;
    }
    // After a Retry its id must be repeated exactly; without one the parameter must be absent. A
    // Retry slipped in by a third party is caught by the first case, one hidden from us by the
    // second.
    if (retry_scid_ ? !same(params->retry_source_connection_id, *retry_scid_)
                    : params->retry_source_connection_id.has_value()) {
      *details = retry_scid_ ? "retry_source_connection_id does not match the Retry"
                             : "retry_source_connection_id without a Retry";
      return false;
    }
  } else if (!same(params->initial_source_connection_id, client_connection_id_)) {
    *details = "initial_source_connection_id does not match the client's source id";
    return false;
  }
  if (config_) {
    // The server's parameters of this handshake, resumed or not: the
    // configuration is negotiated.
    if (config_->ProcessTransportParameters(*params, false, details) != QUIC_NO_ERROR) return false;
  }
  // Bounded before the cast to a signed number: 25 ms is taken as it is, 20000 ms becomes 16384.
  sent_packet_manager_.SetPeerMaxAckDelay(
      QuicTime::Delta::FromMilliseconds(static_cast<int64_t>(std::min<uint64_t>(params->max_ack_delay, 1 << 14))));
  framer_.set_peer_ack_delay_exponent(static_cast<uint32_t>(params->ack_delay_exponent));
  // Zero means the peer sets no idle timeout, so ours stands. Otherwise the shorter one holds for
  // both: 30 s here and 10000 ms from the peer give 10 s.
  if (params->max_idle_timeout_ms > 0) {
    auto peer_idle = QuicTime::Delta::FromMilliseconds(static_cast<int64_t>(params->max_idle_timeout_ms));
    idle_timeout_ = std::min(idle_timeout_, peer_idle);
  }
  return true;
}

// Called when TLS is done. The visitor gets the peer's limits before it hears that the handshake
// is complete, so it knows them by the time it starts to write.
void QuicConnection::OnHandshakeComplete() {
  std::string details;
  if (!CheckPeerTransportParameters(&details)) {
    CloseConnection(QUIC_TRANSPORT_PARAMETER_ERROR, details, SEND_CONNECTION_CLOSE_PACKET);
    return;
  }
  handshake_complete_ = true;
  stats_.handshake_completion_time = Now();
  if (visitor_) visitor_->OnPeerTransportParameters(*crypto_stream_->tls_handshaker()->peer_transport_parameters(), false);
  // The visitor may have closed the connection over the parameters; it must not then be told of a
  // completed handshake.
  if (!connected_) return;
  if (visitor_) visitor_->OnHandshakeComplete();
  // For a server, completion is confirmation as well (RFC 9001 §4.1.2). The client learns it from
  // HANDSHAKE_DONE, which SendPending adds while the flag is set and OnPacketLost asks for again.
  if (perspective_ == Perspective::IS_SERVER && connected_) {
    handshake_done_pending_ = true;
    ConfirmHandshake();
  }
}

// Reached from completion, from HANDSHAKE_DONE and from an acknowledged 1-RTT packet, in whatever
// order these come, so only the first call has an effect.
void QuicConnection::ConfirmHandshake() {
  if (handshake_confirmed_ || !handshake_complete_) return;
  handshake_confirmed_ = true;
  stats_.handshake_confirmed_time = Now();
  sent_packet_manager_.SetHandshakeConfirmed();
  if (config_ && !mtu_discovery_enabled_)
    mtu_discovery_enabled_ = config_->HasClientSentConnectionOption(MakeQuicTag('M', 'T', 'U', 'H'), perspective_);
  if (mtu_discovery_enabled_ && creator_.max_packet_length() < kMaxOutgoingPacketSize) {
    mtu_known_good_ = static_cast<QuicPacketLength>(creator_.max_packet_length());
    // The upper bound is one past the ceiling, since the ceiling itself has not been tried. The
    // first probe is of full size: if it is acknowledged the gap is 1 and the search is over after
    // a single packet.
    mtu_known_bad_ = static_cast<QuicPacketLength>(kMaxOutgoingPacketSize + 1);
    mtu_probe_size_ = static_cast<QuicPacketLength>(kMaxOutgoingPacketSize);
    // Sent from an alarm and not from here, because this often runs while a received packet is
    // still being processed.
    alarms_[kMtuDiscoveryAlarm]->Update(Now(), kGranularity);
  }
  // Handshake keys are no longer needed, but inside packet processing the framer may still be
  // using them; ProcessUdpPacket then runs the discard when it is done.
  discard_pending_[ENCRYPTION_HANDSHAKE] = true;
  if (!processing_) RunPendingDiscards();
  IssueConnectionIds();
  if (visitor_) visitor_->OnHandshakeConfirmed();
}

void QuicConnection::OnZeroRttRejected() {
  // Every 0-RTT packet is gone: out of flight, its control frames queued
  // again, its stream data made unsent by the visitor and sent at 1-RTT.
  for (auto& [pn, packet] : sent_[APPLICATION_DATA])
    if (packet.level == ENCRYPTION_ZERO_RTT)
      for (ControlFrame& c : packet.control) control_pending_.push_back(c);
  sent_[APPLICATION_DATA].clear();
  sent_packet_manager_.NeuterSpace(APPLICATION_DATA);
  framer_.RemoveEncrypter(ENCRYPTION_ZERO_RTT);
  if (visitor_) visitor_->OnZeroRttRejected();
}

void QuicConnection::OnSessionTicketCached() {
  if (visitor_) visitor_->OnSessionTicketCached();
}

void QuicConnection::RunPendingDiscards() {
  for (EncryptionLevel level : {ENCRYPTION_INITIAL, ENCRYPTION_HANDSHAKE})
    if (discard_pending_[level]) {
      discard_pending_[level] = false;
      DiscardKeys(level);
    }
}

// Forgets everything tied to a level: keys, CRYPTO data, packet records and pending ACKs. Packets
// in flight leave the sent packet manager too, or they would go on arming the probe timer although
// nothing can be resent without keys. The discarded_ mark keeps late packets of this level out of
// the undecryptable list.
void QuicConnection::DiscardKeys(EncryptionLevel level) {
  if (discarded_[level]) return;
  discarded_[level] = true;
  framer_.RemoveEncrypter(level);
  framer_.RemoveDecrypter(level);
  if (crypto_stream_) crypto_stream_->DiscardLevel(level);
  PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
  sent_packet_manager_.NeuterSpace(space);
  sent_[space].clear();
  lost_crypto_[level] = false;
  ack_pending_[space] = false;
}

// ---------------------------------------------------------------------------
// Sending

void QuicConnection::MaybeAddAck(PacketNumberSpace space, EncryptionLevel level) {
  if (!ack_pending_[space] && !(received_[space].ack_frame_updated() && received_[space].ShouldSendAckNow())) return;
  if (!received_[space].largest_received().IsInitialized()) {
    ack_pending_[space] = false;
    return;
  }
  // A packet has one encryption level, so frames waiting for another level must leave before the
  // level changes.
  if (creator_.HasPendingFrames() && creator_.encryption_level() != level) creator_.FlushCurrentPacket();
  creator_.set_encryption_level(level);
  // The creator takes over the frame only if AddFrame succeeds; otherwise it is deleted here, and
  // ack_pending_ stays as it was so that a later pass can try again.
  auto* ack = new QuicAckFrame(received_[space].GetUpdatedAckFrame(Now()));
  if (!creator_.AddFrame(QuicFrame(ack), NOT_RETRANSMISSION)) {
    delete ack;
    return;
  }
  received_[space].OnAckSent();
  ack_pending_[space] = false;
}

// Sends CRYPTO bytes the stream holds but this connection has not sent, as many packets as it
// takes. If the creator takes nothing, crypto_sent_ keeps the place and the next send pass goes on
// from there.
void QuicConnection::SendCryptoAt(EncryptionLevel level, TransmissionType type) {
  if (!crypto_stream_) return;
  QuicByteCount total = crypto_stream_->crypto_bytes_sent(level);
  while (connected_ && crypto_sent_[level] < total) {
    QuicStreamOffset offset = crypto_sent_[level];
    std::string_view data = crypto_stream_->SentData(level, offset, total - offset);
    size_t n = creator_.ConsumeCryptoData(level, data, offset, type);
    if (n == 0) break;
    crypto_sent_[level] += n;
  }
}

// The one send pass for everything pending except stream data: ACKs, CRYPTO data, control frames,
// path responses and pings. It is safe to call with nothing to do. Callers set the retransmission
// alarm afterwards, as packets sent here may change its deadline.
void QuicConnection::SendPending() {
  if (!connected_) return;
  if (aead_check_pending_) {
    aead_check_pending_ = false;
    if (!MaybeUpdateKeysForAeadLimit()) return;
  }
  // From Initial up to 1-RTT, because short headers must come last in a datagram. In this order a
  // handshake flight can share one datagram across levels.
  for (EncryptionLevel level :
       {ENCRYPTION_INITIAL, ENCRYPTION_HANDSHAKE, ENCRYPTION_ZERO_RTT, ENCRYPTION_FORWARD_SECURE}) {
    PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
    if (level == ENCRYPTION_ZERO_RTT) {
      // 0-RTT carries no ACK and no CRYPTO data; only what the caller sends.
      const bool app_here = ApplicationLevel() == ENCRYPTION_ZERO_RTT && !control_pending_.empty();
      if (!(ping_pending_ && ping_level_ == level && HasKeysFor(level)) && !app_here) continue;
    } else if (!HasKeysFor(level)) {
      // Acks of this space wait for its keys (1-RTT), or have no keys left.
      if (level != ENCRYPTION_FORWARD_SECURE) ack_pending_[space] = false;
      continue;
    }
    if (level != ENCRYPTION_ZERO_RTT) {
      MaybeAddAck(space, level);
      ResendLostCrypto(level);
      SendCryptoAt(level, NOT_RETRANSMISSION);
    }
    if (!connected_) return;
    if (level == ApplicationLevel() && !control_pending_.empty()) AddPendingControlFrames();
    if (level == ENCRYPTION_FORWARD_SECURE) {
      if (creator_.HasPendingFrames() && creator_.encryption_level() != level) creator_.FlushCurrentPacket();
      creator_.set_encryption_level(level);
      if (handshake_done_pending_ && creator_.AddFrame(QuicFrame(QuicHandshakeDoneFrame()), NOT_RETRANSMISSION))
        handshake_done_pending_ = false;
      while (!path_responses_pending_.empty()) {
        QuicPathResponseFrame response;
        response.data_buffer = path_responses_pending_.back();
        if (!creator_.AddFrame(QuicFrame(response), NOT_RETRANSMISSION)) break;
        path_responses_pending_.pop_back();
        ++stats_.path_challenges_answered;
      }
    }
    if (ping_pending_ && level == ping_level_) {
      if (creator_.HasPendingFrames() && creator_.encryption_level() != level) creator_.FlushCurrentPacket();
      creator_.set_encryption_level(level);
      if (creator_.AddFrame(QuicFrame(QuicPingFrame()), NOT_RETRANSMISSION)) {
        ping_pending_ = false;
        ++stats_.ping_frames_sent;
      }
    }
    // Ends the packet of this level but not the datagram, so the next level can be joined to it.
    creator_.FlushCurrentPacket();
  }
  FlushDatagram();
  // Acks that may wait.
  QuicTime ack_deadline = QuicTime::Infinite();
  for (EncryptionLevel level : {ENCRYPTION_INITIAL, ENCRYPTION_HANDSHAKE, ENCRYPTION_FORWARD_SECURE}) {
    PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
    const QuicReceivedPacketManager& r = received_[space];
    // A space without keys sends its ACK with the next packet it can.
    if (!HasKeysFor(level) || ack_pending_[space] || !r.ack_frame_updated()) continue;
    // One alarm serves all spaces and takes the earliest deadline. With ACKs due at 20 ms in one
    // space and 25 ms in another it fires at 20; the ACK case in OnAlarm then marks the spaces
    // whose time has come.
    if (r.ack_timeout() != QuicTime::Infinite()) ack_deadline = std::min(ack_deadline, r.ack_timeout());
  }
  if (ack_deadline == QuicTime::Infinite())
    alarms_[kAckAlarm]->Cancel();
  else
    alarms_[kAckAlarm]->Update(ack_deadline, kGranularity);
}

SerializedPacketFate QuicConnection::GetSerializedPacketFate(bool, EncryptionLevel level) {
  // A short header ends its datagram: it joins others only when long
  // headers went first.
  return level == ENCRYPTION_FORWARD_SECURE && datagram_.empty() ? SEND_TO_WRITER : COALESCE;
}

// Returns true if sending may go on. OnSerializedPacket raises aead_check_pending_ near the limit,
// and CanWrite and SendPending clear it and ask here, outside the building of a packet.
bool QuicConnection::MaybeUpdateKeysForAeadLimit() {
  // RFC 9001 §6.6: new keys well before the confidentiality limit.  Near
  // it, with room left only for what a send pass protects unasked (acks,
  // control frames, probes) and the close itself, sending waits for an
  // update that can still come; the connection ends once it cannot.
  const uint64_t sent = framer_.packets_protected_in_key_phase();
  const uint64_t limit = framer_.confidentiality_limit();
  // With a limit of 1000 packets the search for new keys starts at 750, which leaves a quarter of
  // the limit for the update to become possible.
  if (sent < limit - limit / 4) return true;
  // RFC 9001 §6.1, §6.5: a later update only once a packet of this phase
  // was acknowledged, and three probe timeouts after, when the peer has
  // dropped its old keys.
  const QuicTime now = Now();
  const QuicTime::Delta pto = sent_packet_manager_.GetProbeTimeoutDelay(APPLICATION_DATA);
  const bool may_update = handshake_confirmed_ && (stats_.key_update_count == 0 ||
                                                   (key_phase_acked_at_.IsInitialized() &&
                                                    now >= key_phase_acked_at_ + pto * 3));
  if (may_update && framer_.DoKeyUpdate(KeyUpdateReason::kLocalAeadConfidentialityLimit)) {
    aead_wait_since_ = QuicTime::Zero();
    return true;
  }
  // Checked again with the next packet until an update is possible.
  aead_check_pending_ = true;
  // With a limit of 1000 the reserve is at most 125, so sending is not stopped before 875 packets.
  const uint64_t reserve = std::min<uint64_t>(kAeadCloseReserve, limit / 8);
  if (sent + reserve < limit) return true;
  // The acknowledgement of this phase and the three probe timeouts after
  // it take a few round trips: that long the connection waits, sending
  // nothing, then gives up.
  if (!aead_wait_since_.IsInitialized()) aead_wait_since_ = now;
  if (handshake_confirmed_ && now < aead_wait_since_ + pto * 6) {
    QuicTime retry = now + pto;
    if (key_phase_acked_at_.IsInitialized()) retry = std::min(retry, key_phase_acked_at_ + pto * 3);
    // Once the three probe timeouts have passed, retry may lie at or before the present; the floor
    // of 100 us keeps the alarm from firing over and over without a pause.
    alarms_[kSendAlarm]->Update(std::max(retry, now + QuicTime::Delta::FromMicroseconds(100)),
                                QuicTime::Delta::FromMicroseconds(100));
    return false;
  }
  CloseConnection(QUIC_AEAD_LIMIT_REACHED,
                  "Confidentiality limit reached: " + std::to_string(sent) + " packets under one key",
                  SEND_CONNECTION_CLOSE_PACKET);
  return false;
}

// Called by the packet creator with each finished packet. It records what the packet carried,
// tells the sent packet manager and then adds the bytes to the current datagram. Recording comes
// before writing, so a datagram that is blocked, held or dropped still counts as sent and can be
// recovered by loss detection.
void QuicConnection::OnSerializedPacket(SerializedPacket packet) {
  // FEC packets that follow a packet whose write closed the connection.
  if (!connected_) return;
  if (packet.encryption_level == ENCRYPTION_FORWARD_SECURE) {
    if (key_phase_start_pending_) {
      key_phase_start_pending_ = false;
      key_phase_first_pn_ = packet.packet_number.ToUint64();
    }
    // Checked outside the packet builder, which is busy with this packet.
    const uint64_t limit = framer_.confidentiality_limit();
    if (framer_.packets_protected_in_key_phase() >= limit - limit / 4) aead_check_pending_ = true;
  }
  PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(packet.encryption_level);
  ++stats_.packets_sent;
  // Only packets with retransmittable frames get a record, so an ACK on its own is not tracked
  // here. A frame that falls to the default case, such as PING, leaves a record with nothing to
  // resend.
  if (!packet.retransmittable_frames.empty()) {
    SentPacket& sent = sent_[space][packet.packet_number.ToUint64()];
    sent.sent_time = Now();
    sent.level = packet.encryption_level;
    sent.ack_eliciting = true;
    for (const QuicFrame& f : packet.retransmittable_frames) {
      switch (f.type) {
        // Only the range is kept; the bytes stay in the crypto stream, which hands them out again
        // through SentData. Stream frames are recorded the same way.
        case CRYPTO_FRAME:
          sent.crypto.emplace_back(f.crypto_frame->offset, f.crypto_frame->data_length);
          break;
        case HANDSHAKE_DONE_FRAME:
          sent.handshake_done = true;
          break;
        case STREAM_FRAME:
          sent.streams.push_back(
              {f.stream_frame.stream_id, f.stream_frame.offset, f.stream_frame.data_length, f.stream_frame.fin});
          break;
        case RST_STREAM_FRAME:
        case STOP_SENDING_FRAME:
        case WINDOW_UPDATE_FRAME:
        case BLOCKED_FRAME:
        case MAX_STREAMS_FRAME:
        case STREAMS_BLOCKED_FRAME:
        case NEW_CONNECTION_ID_FRAME:
        case RETIRE_CONNECTION_ID_FRAME:
          // Copied by value, because the frame's pointer does not outlive the packet, while the
          // record has to last until an acknowledgement or a loss.
          sent.control.push_back(CopyControlFrame(f));
          break;
        default:
          break;
      }
    }
    last_ack_eliciting_sent_[space] = Now();
    last_send_ = Now();
    MaybeSetPathDegradingAlarm();
  }
  if (packet.transmission_type != NOT_RETRANSMISSION && packet.has_crypto_handshake) ++stats_.crypto_retransmit_count;
  sent_packet_manager_.OnPacketSent(packet.packet_number, packet.encryption_level, packet.encrypted_length, Now(),
                                    packet.transmission_type,
                                    packet.retransmittable_frames.empty() ? NO_RETRANSMITTABLE_DATA
                                                                          : HAS_RETRANSMITTABLE_DATA,
                                    packet.has_crypto_handshake, building_mtu_probe_);
  if (debug_visitor_)
    debug_visitor_->OnPacketSent(packet.packet_number, packet.encryption_level, packet.encrypted_length,
                                 packet.transmission_type);
  // With a maximum of 1350, a 300-byte Handshake packet does not fit behind a 1200-byte Initial:
  // the 1200 bytes leave first and the 300 start a new datagram.
  if (datagram_.size() + packet.encrypted_length > creator_.max_packet_length()) FlushDatagram();
  datagram_.append(packet.encrypted_buffer, packet.encrypted_length);
  datagram_tags_ = {packet.ssrc, packet.packet_context};
  ++datagram_packets_;
  // A short header has no length: nothing may follow it.
  if (packet.encryption_level == ENCRYPTION_FORWARD_SECURE) {
    if (packet.paced_extra && packet.retransmittable_frames.empty() && sent_packet_manager_.using_pacing()) {
      paced_extras_.push_back({std::move(datagram_), datagram_tags_});
      // A moved-from string has no defined content, so it is cleared explicitly before the next
      // packet is appended.
      datagram_.clear();
      datagram_packets_ = 0;
      SendPacedExtras();
    } else {
      FlushDatagram();
    }
  }
  if (fec_manager_.IsFecEnabled()) {
    // Bytes are counted per datagram as it is written (FlushDatagram).
    if (packet.fate != FAILED_TO_WRITE_COALESCED_PACKET) ++stats_.fec_actual_packets_sent;
    fec_manager_.RecordSentPacket(packet.packet_number, packet.encryption_level, packet.fate);
  }
  // RFC 9001 §4.9.1: a client drops Initial keys once it sends Handshake.
  if (perspective_ == Perspective::IS_CLIENT && packet.encryption_level == ENCRYPTION_HANDSHAKE &&
      !sent_handshake_packet_) {
    // Only marked here: this call comes from within the creator, and an Initial packet may still
    // be waiting in the same datagram. FlushDatagram or ProcessUdpPacket carries out the discard.
    sent_handshake_packet_ = true;
    discard_pending_[ENCRYPTION_INITIAL] = true;
  }
}

// Writes the gathered packets as one datagram. Three packets in it count as two coalesced ones,
// the first being the one they joined. An empty datagram is skipped, so callers can flush freely.
void QuicConnection::FlushDatagram() {
  if (datagram_.empty()) return;
  if (datagram_packets_ > 1) stats_.coalesced_packets_sent += datagram_packets_ - 1;
  // Taken out of the member before writing, because a write error closes the connection and calls
  // the visitor, and those steps must not find the same bytes still waiting.
  std::string datagram = std::move(datagram_);
  datagram_.clear();
  datagram_packets_ = 0;
  if (WriteDatagram(datagram.data(), datagram.size(), datagram_tags_) && fec_manager_.IsFecEnabled())
    stats_.fec_actual_bytes_sent += datagram.size();
  if (!processing_) RunPendingDiscards();
}

// Returns true only when the writer took the datagram. False can mean that it was queued, held
// back or dropped, so the caller must not write it again. The bytes are copied whenever they have
// to wait.
bool QuicConnection::WriteDatagram(const char* data, size_t length, PacketTags tags) {
  if (!writer_) return false;
  // A client address not validated yet gets at most three times what came
  // from it; the rest waits in order, a probe goes now or not at all.
  const uint64_t room = AmplificationRoom();
  // AmplificationRoom reports UINT64_MAX when there is no limit.
  const bool limited = room != UINT64_MAX;
  // With 900 bytes of room a 1350-byte datagram is held. A smaller one is held too if others
  // already wait, so that it does not overtake them; only a release or a probe may pass.
  if (limited && (length > room || (!amplification_held_.empty() && !releasing_held_ && !writing_probe_))) {
    ++stats_.amplification_limited_datagrams;
    if (writing_probe_ || releasing_held_) return false;
    // Beyond a few the datagrams count as lost and are sent again later.
    if (amplification_held_.size() < kMaxAmplificationHeld)
      amplification_held_.push_back({std::string(data, length), tags});
    return false;
  }
  // A probe goes out now on its own path or not at all.
  if (writing_probe_ && writer_->IsWriteBlocked()) return false;
  if (writer_->IsWriteBlocked()) {
    blocked_datagrams_.push_back({std::string(data, length), tags});
    return false;
  }
  PerPacketOptions* options = per_packet_options_ ? per_packet_options_ : &own_packet_options_;
  options->ssrc = tags.ssrc;
  options->packet_context = tags.packet_context;
  WriteResult r = writer_->WritePacket(data, length, self_address_.host(), peer_address_, options);
  // Outside a pass nothing waits; a probe's fate is known only once sent.
  if (r.status == WRITE_STATUS_OK && writer_->IsBatchMode() &&
      (flusher_depth_ == 0 || writing_probe_ || building_mtu_probe_)) {
    const WriteResult f = writer_->Flush();
    if (IsWriteError(f.status)) r = f;
  }
  if (r.status == WRITE_STATUS_BLOCKED) {
    if (writing_probe_) return false;
    blocked_datagrams_.push_back({std::string(data, length), tags});
    return false;
  }
  // Not an error: the size simply does not fit. The packet is already registered as sent, so it
  // can be declared lost, and OnMtuProbeLost then lowers the upper bound.
  if (r.status == WRITE_STATUS_MSG_TOO_BIG && building_mtu_probe_) return false;  // too big for this host
  if (IsWriteError(r.status)) {
    // A failed probe ends its validation, not the connection.
    if (!writing_probe_) OnWriteError(r.error_code);
    return false;
  }
  stats_.bytes_sent += length;
  // Charged only for bytes that really left, so blocked or failed writes do not use up the
  // client's allowance.
  if (limited) FindUnvalidated(peer_address_)->sent += length;
  OnPacketWrittenForPercept(length);
  if (debug_visitor_) debug_visitor_->OnDatagramSent(std::string_view(data, length), peer_address_);
  return true;
}

void QuicConnection::FlushWriter() {
  if (!writer_ || !writer_->IsBatchMode()) return;
  const WriteResult r = writer_->Flush();
  if (IsWriteError(r.status)) OnWriteError(r.error_code);
}

// The writer is free again. Old datagrams go first and in their order, then a normal send pass
// follows.
void QuicConnection::OnCanWrite() {
  if (!connected_) return;
  ScopedPacketFlusher flusher(this);
  // Moved out because WriteDatagram appends to blocked_datagrams_ when the writer blocks again,
  // which would change the list under the loop.
  auto blocked = std::move(blocked_datagrams_);
  blocked_datagrams_.clear();
  for (size_t i = 0; i < blocked.size(); ++i) {
    if (!WriteDatagram(blocked[i].bytes.data(), blocked[i].bytes.size(), blocked[i].tags)) {
      // WriteDatagram has already put the blocked datagram back, so the ones after it are appended
      // behind it and the order is kept.
      for (size_t j = i + 1; j < blocked.size() && connected_; ++j) blocked_datagrams_.push_back(std::move(blocked[j]));
      return;
    }
  }
  SendPending();
}

// The writer has just failed, so a close packet would only fail again; the close is silent.
void QuicConnection::OnWriteError(int error_code) {
  CloseConnection(QUIC_PACKET_WRITE_ERROR,
                  "Write failed with error: " + std::to_string(error_code) + " (" + std::strerror(error_code) + ")",
                  SILENT_CLOSE);
}

// With the same writer only the ownership changes; going on would delete an owned writer that is
// still in use.
void QuicConnection::SetQuicPacketWriter(QuicPacketWriter* writer, bool owns_writer) {
  if (writer == writer_) {
    owns_writer_ = owns_writer;
    return;
  }
  // What the old writer holds leaves on its own path.
  if (writer_ && writer_->IsBatchMode()) writer_->Flush();
  if (owns_writer_) delete writer_;
  writer_ = writer;
  owns_writer_ = owns_writer;
}

void QuicConnection::OnUnrecoverableError(QuicErrorCode error, const std::string& error_details) {
  // The framer protects no packet past the limit, not even a close.
  if (error == QUIC_ENCRYPTION_FAILURE && framer_.confidentiality_limit_reached()) {
    CloseConnection(QUIC_AEAD_LIMIT_REACHED, "Confidentiality limit reached", SILENT_CLOSE);
    return;
  }
  CloseConnection(error, error_details, SILENT_CLOSE);
}

// Says whether application data may go out now. It is more than a query: it may start a key
// update, send paced extras, release held datagrams or set the send alarm, so the order of the
// checks counts.
bool QuicConnection::CanWrite() {
  if (!connected_ || (writer_ && writer_->IsWriteBlocked())) return false;
  // Every packet near the confidentiality limit asks first.
  if (aead_check_pending_) {
    aead_check_pending_ = false;
    if (!MaybeUpdateKeysForAeadLimit()) return false;
  }
  if (!SendPacedExtras()) return false;
  // Toward an unvalidated client address, more waits for more from it.
  if (!amplification_held_.empty()) ReleaseAmplificationHeld();
  // Room for less than a full packet counts as none, so data is not packed into a datagram that
  // would then be held.
  if (!amplification_held_.empty() || AmplificationRoom() < creator_.max_packet_length()) return false;
  const QuicTime now = Now();
  const QuicTime::Delta delay = sent_packet_manager_.TimeUntilSend(now);
  if (delay.IsZero()) return true;
  // A window-blocked sender waits for acks; a paced one for the alarm.
  if (!delay.IsInfinite()) alarms_[kSendAlarm]->Update(now + delay, QuicTime::Delta::FromMicroseconds(1));
  return false;
}

// The largest message that fits into one packet, as messages are not split. Zero means that the
// peer does not accept messages or its parameters are not known yet.
QuicPacketLength QuicConnection::GetCurrentLargestMessagePayload() const {
  if (!crypto_stream_) return 0;
  const auto& params = crypto_stream_->tls_handshaker()->peer_transport_parameters();
  if (!params || params->max_datagram_frame_size == 0) return 0;
  // Short header (1 + id + 4-byte number), AEAD tag, frame type and a
  // 2-byte length.
  const size_t overhead = 1 + creator_.destination_connection_id().length() + 4 + 16 + 1 + 2;
  // With an 8-byte id the overhead is 1 + 8 + 4 + 16 + 1 + 2 = 32, so a packet of 1350 bytes
  // leaves 1318. The subtraction is guarded because the sizes are unsigned.
  size_t room = creator_.max_packet_length() > overhead ? creator_.max_packet_length() - overhead : 0;
  // The peer's limit covers the whole frame, including its type byte and 2-byte length. A limit of
  // 1200 leaves 1197 for the message.
  if (params->max_datagram_frame_size < room + 3) room = params->max_datagram_frame_size > 3 ? params->max_datagram_frame_size - 3 : 0;
  // Room for the TIMESTAMP_4DG frame in front of it.
  if (timestamp_4dg_enabled_) room = room > 9 ? room - 9 : 0;
  return static_cast<QuicPacketLength>(room);
}

// Sends one message in a packet of its own, at once or not at all; nothing is queued here. A
// blocked caller is called again through OnCanWrite, because write_blocked_by_cc_ is set for it.
MessageResult QuicConnection::SendMessage(QuicMessageId message_id, std::string_view message) {
  if (!connected_ || !HasKeysFor(ENCRYPTION_FORWARD_SECURE))
    return MessageResult(MESSAGE_STATUS_ENCRYPTION_NOT_ESTABLISHED, 0);
  const QuicPacketLength largest = GetCurrentLargestMessagePayload();
  if (largest == 0) return MessageResult(MESSAGE_STATUS_UNSUPPORTED, 0);
  if (message.size() > largest) return MessageResult(MESSAGE_STATUS_TOO_LARGE, 0);
  DropPacingCreditWhenIdle();
  if (!CanWrite()) {
    write_blocked_by_cc_ = true;
    return MessageResult(MESSAGE_STATUS_BLOCKED, 0);
  }
  if (creator_.HasPendingFrames()) creator_.FlushCurrentPacket();
  creator_.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  if (timestamp_4dg_enabled_)
    creator_.SendTimeStamp4DGFrame(static_cast<uint64_t>((Now() - framer_.creation_time()).ToMicroseconds() / 1000));
  // Points at the caller's bytes without copying them, which holds because the packet is flushed
  // before this method returns.
  auto* frame = new QuicMessageFrame(message_id, message.data(), static_cast<QuicPacketLength>(message.size()));
  if (!creator_.AddFrame(QuicFrame(frame), NOT_RETRANSMISSION)) {
    delete frame;
    return MessageResult(MESSAGE_STATUS_INTERNAL_ERROR, 0);
  }
  // An ACK that is due rides along when there is room.
  if (received_[APPLICATION_DATA].ack_frame_updated()) {
    auto* ack = new QuicAckFrame(received_[APPLICATION_DATA].GetUpdatedAckFrame(Now()));
    if (creator_.AddFrame(QuicFrame(ack), NOT_RETRANSMISSION)) {
      received_[APPLICATION_DATA].OnAckSent();
      ack_pending_[APPLICATION_DATA] = false;
    } else {
      delete ack;
    }
  }
  creator_.FlushCurrentPacket();
  FlushDatagram();
  SetRetransmissionAlarm();
  return MessageResult(MESSAGE_STATUS_SUCCESS, message_id);
}

// The level for application data. ENCRYPTION_INITIAL stands for "none yet", and callers test for
// it. A server is left out of the 0-RTT case because only clients send 0-RTT packets.
EncryptionLevel QuicConnection::ApplicationLevel() const {
  if (HasKeysFor(ENCRYPTION_FORWARD_SECURE)) return ENCRYPTION_FORWARD_SECURE;
  if (perspective_ == Perspective::IS_CLIENT && HasKeysFor(ENCRYPTION_ZERO_RTT)) return ENCRYPTION_ZERO_RTT;
  return ENCRYPTION_INITIAL;
}

bool QuicConnection::CanWriteStreamData() {
  if (!connected_ || ApplicationLevel() == ENCRYPTION_INITIAL) return false;
  if (!CanWrite()) {
    write_blocked_by_cc_ = true;
    return false;
  }
  return true;
}

// Sends as much of the data as pacing, congestion control and the peer allow, and reports how much
// went out. The caller keeps the rest and tries again from OnCanWrite. Losses come back through
// OnStreamFrameLost, so the stream has to keep its bytes until they are acknowledged.
QuicConsumedData QuicConnection::SendStreamData(QuicStreamId id, QuicStreamOffset offset, std::string_view data,
                                                bool fin, TransmissionType type) {
  const EncryptionLevel level = ApplicationLevel();
  // Empty data is allowed only together with fin, which then goes out as a frame of length zero.
  if (!connected_ || level == ENCRYPTION_INITIAL || (data.empty() && !fin)) return QuicConsumedData(0, false);
  if (fec_manager_.IsFecEnabled()) {
    // Large writes go unprotected.
    if (data.size() > fec_manager_.max_protected_write())
      fec_manager_.Suspend(FecManager::kSuspendLargeWrite);
    else
      fec_manager_.Resume(FecManager::kSuspendLargeWrite);
  }
  DropPacingCreditWhenIdle();
  QuicByteCount consumed = 0;
  bool fin_consumed = false;
  while (connected_) {
    if (!CanWrite()) {
      write_blocked_by_cc_ = true;
      break;
    }
    if (creator_.HasPendingFrames() && creator_.encryption_level() != level) creator_.FlushCurrentPacket();
    creator_.set_encryption_level(level);
    // A due ACK and the queued control frames ride along (0-RTT carries no ACK).
    if (level == ENCRYPTION_FORWARD_SECURE) MaybeAddAck(APPLICATION_DATA, level);
    AddPendingControlFrames();
    QuicStreamFrame frame;
    frame.stream_id = id;
    frame.offset = offset + consumed;
    // Type, id and offset as they will be written, and a 2-byte length.
    const size_t overhead = QuicFramer::GetFrameLength(QuicFrame(frame), false) + 1;
    const size_t room = creator_.BytesFree();
    // If the open packet is too full, it is sent and the loop tries again with a fresh one. If it
    // was empty already, another try would end the same way, so the loop stops.
    if (room <= overhead) {
      if (!creator_.HasPendingFrames()) break;  // no packet can take any data
      creator_.FlushCurrentPacket();
      continue;
    }
    const size_t n = std::min<size_t>(data.size() - consumed, room - overhead);
    frame.data_length = static_cast<QuicPacketLength>(n);
    frame.data_buffer = data.data() + consumed;
    // Set only on the frame that carries the last byte. 3000 bytes with room for 1300 per packet
    // go as 1300, 1300 and 400, and only the third has the fin.
    frame.fin = fin && consumed + n == data.size();
    if (!creator_.AddFrame(QuicFrame(frame), type)) {
      if (!creator_.HasPendingFrames()) break;
      creator_.FlushCurrentPacket();
      continue;
    }
    consumed += n;
    fin_consumed = frame.fin;
    // The data lives only for this call: the packet goes out now.
    creator_.FlushCurrentPacket();
    if (consumed == data.size()) break;
  }
  FlushDatagram();
  SetRetransmissionAlarm();
  return QuicConsumedData(consumed, fin_consumed);
}

// Called before a new write to tell apart a pacer that held us back from an application that had
// nothing to send. In the second case the unused sending time must not turn into a burst.
void QuicConnection::DropPacingCreditWhenIdle() {
  // Data the connection already holds, or a write it refused, means the
  // pacer was the limit; the send alarm's own writes are not the
  // application's.
  if (writing_application_data_ || write_blocked_by_cc_ || !paced_extras_.empty() || !blocked_datagrams_.empty()) return;
  if (visitor_ && visitor_->HasPendingWrites()) return;
  PacingSender& pacer = sent_packet_manager_.pacing_sender();
  // The packet could have left more than one alarm step ago, so the gap is the application's and
  // not a late timer.
  if (pacer.ideal_next_packet_send_time() + PacingSender::kAlarmGranularity < Now()) pacer.OnApplicationLimited();
}

// Makes a frame that can wait in a queue or a sent record. These three types are held by pointer,
// and the pointer may refer to the caller's stack, so the contents are copied and the pointer is
// cleared; AddPendingControlFrames builds a new frame from the copy.
QuicConnection::ControlFrame QuicConnection::CopyControlFrame(const QuicFrame& frame) {
  ControlFrame c;
  c.frame = frame;
  if (frame.type == RST_STREAM_FRAME) {
    c.rst = *frame.rst_stream_frame;
    c.frame.rst_stream_frame = nullptr;  // rebuilt from rst when sent
  } else if (frame.type == NEW_CONNECTION_ID_FRAME) {
    c.new_cid = *frame.new_connection_id_frame;
    c.frame.new_connection_id_frame = nullptr;
  } else if (frame.type == RETIRE_CONNECTION_ID_FRAME) {
    c.retire_cid = *frame.retire_connection_id_frame;
    c.frame.retire_connection_id_frame = nullptr;
  }
  return c;
}

void QuicConnection::SendControlFrame(const QuicFrame& frame) {
  if (!connected_) return;
  control_pending_.push_back(CopyControlFrame(frame));
  // Inside packet processing or a write turn the frames join the packets
  // that follow; otherwise they leave now.
  if (!processing_ && !writing_application_data_) {
    SendPending();
    SetRetransmissionAlarm();
  }
}

// Moves queued control frames into packets in their order. A frame that does not fit flushes the
// packet and is tried once more; the flushed flag makes sure the second try is the last, so the
// loop ends.
void QuicConnection::AddPendingControlFrames() {
  const EncryptionLevel level = ApplicationLevel();
  if (control_pending_.empty() || level == ENCRYPTION_INITIAL) return;
  if (creator_.HasPendingFrames() && creator_.encryption_level() != level) creator_.FlushCurrentPacket();
  creator_.set_encryption_level(level);
  size_t done = 0;
  bool flushed = false;
  while (done < control_pending_.size() && connected_) {
    const ControlFrame& c = control_pending_[done];
    QuicFrame f = c.frame;
    // The creator takes ownership of frames it accepts, so each try needs its own heap copy;
    // DeleteFrame frees it when the frame was refused.
    if (f.type == RST_STREAM_FRAME) f = QuicFrame(new QuicRstStreamFrame(c.rst));
    if (f.type == NEW_CONNECTION_ID_FRAME) f = QuicFrame(new QuicNewConnectionIdFrame(c.new_cid));
    if (f.type == RETIRE_CONNECTION_ID_FRAME) f = QuicFrame(new QuicRetireConnectionIdFrame(c.retire_cid));
    if (creator_.AddFrame(f, NOT_RETRANSMISSION)) {
      ++done;
      flushed = false;
      continue;
    }
    DeleteFrame(&f);
    if (flushed || !creator_.HasPendingFrames()) {
      ++done;  // fits no packet: cannot happen for these frames
      continue;
    }
    creator_.FlushCurrentPacket();
    flushed = true;
  }
  control_pending_.erase(control_pending_.begin(), control_pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

// Sends one oversized PING to learn whether the path carries that size. One probe is out at a
// time; its acknowledgement or loss leads to OnMtuProbeAcked or OnMtuProbeLost, which choose the
// next size.
void QuicConnection::MaybeSendMtuProbe() {
  if (!connected_ || !mtu_discovery_enabled_ || mtu_probe_outstanding_ || mtu_probe_size_ == 0) return;
  if (!HasKeysFor(ENCRYPTION_FORWARD_SECURE)) return;
  // Ordinary frames leave first, at the normal size. If they shared the probe, losing it because
  // of its size would lose them too.
  if (creator_.HasPendingFrames()) creator_.FlushCurrentPacket();
  FlushDatagram();
  const QuicByteCount normal = creator_.max_packet_length();
  creator_.SetMaxPacketLength(mtu_probe_size_);
  creator_.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  building_mtu_probe_ = true;
  mtu_probe_outstanding_ = true;
  if (creator_.AddFrame(QuicFrame(QuicPingFrame()), NOT_RETRANSMISSION) &&
      creator_.AddPaddingFrame(-1))
    creator_.FlushCurrentPacket();
  // Must come before building_mtu_probe_ is cleared, since WriteDatagram reads the flag to treat
  // "too big" as an answer and not as an error. The packet size then returns to normal until the
  // probe is acknowledged.
  FlushDatagram();
  building_mtu_probe_ = false;
  creator_.SetMaxPacketLength(normal);
  SetRetransmissionAlarm();
}

// Raises the proven size and uses it at once. The search keeps mtu_known_good_ below
// mtu_known_bad_ and closes in from both sides.
void QuicConnection::OnMtuProbeAcked(QuicPacketLength length) {
  mtu_probe_outstanding_ = false;
  mtu_known_good_ = std::max(mtu_known_good_, length);
  if (mtu_known_good_ > creator_.max_packet_length()) creator_.SetMaxPacketLength(mtu_known_good_);
  // The next probe halves the remaining gap; none when it is small.
  const int gap = mtu_known_bad_ - mtu_known_good_;
  // With good 1350 and bad 1400 the gap is 50 and the next probe 1375. Once that is acknowledged
  // the gap is 25 and the next is 1387; after it the gap is 13 or 12, the size becomes 0 and
  // probing ends.
  mtu_probe_size_ = gap > kMtuProbeMinStep ? static_cast<QuicPacketLength>(mtu_known_good_ + gap / 2) : 0;
  if (mtu_probe_size_ && connected_) alarms_[kMtuDiscoveryAlarm]->Update(Now(), kGranularity);
}

void QuicConnection::OnMtuProbeLost(QuicPacketLength length) {
  mtu_probe_outstanding_ = false;
  mtu_known_bad_ = std::min(mtu_known_bad_, length);
  const int gap = mtu_known_bad_ - mtu_known_good_;
  mtu_probe_size_ = gap > kMtuProbeMinStep ? static_cast<QuicPacketLength>(mtu_known_good_ + gap / 2) : 0;
  if (mtu_probe_size_ && connected_) alarms_[kMtuDiscoveryAlarm]->Update(Now(), kGranularity);
}

// Asks for one PING. Several calls before the next send pass still give one, as only a flag is
// set.
void QuicConnection::SendPing() {
  if (!connected_) return;
  ping_pending_ = true;
  // Fixed now to the best level with keys; SendPending sends the PING when it reaches this level.
  ping_level_ = HasKeysFor(ENCRYPTION_FORWARD_SECURE) ? ENCRYPTION_FORWARD_SECURE
                : perspective_ == Perspective::IS_CLIENT && HasKeysFor(ENCRYPTION_ZERO_RTT) ? ENCRYPTION_ZERO_RTT
                : HasKeysFor(ENCRYPTION_HANDSHAKE) ? ENCRYPTION_HANDSHAKE
                                                   : ENCRYPTION_INITIAL;
  if (!processing_) {
    SendPending();
    SetRetransmissionAlarm();
  }
}

// ---------------------------------------------------------------------------
// Closing

void QuicConnection::CloseConnection(QuicErrorCode error, const std::string& details,
                                     ConnectionCloseBehavior behavior) {
  if (!connected_) return;
  CloseWithFrame(QuicConnectionCloseFrame(error, details), behavior);
}

// Close packets go out while connected_ is still true, because OnSerializedPacket drops packets of
// a closed connection; only then is the state torn down. If writing them fails, the write error
// tears it down first and the call at the end does nothing.
void QuicConnection::CloseWithFrame(const QuicConnectionCloseFrame& frame, ConnectionCloseBehavior behavior) {
  if (!connected_) return;
  if (behavior == SEND_CONNECTION_CLOSE_PACKET) {
    creator_.FlushCurrentPacket();
    // Before confirmation the peer may lack the newer keys: send at every
    // level we have (RFC 9000 §10.2.3).
    for (EncryptionLevel level : {ENCRYPTION_INITIAL, ENCRYPTION_HANDSHAKE, ENCRYPTION_FORWARD_SECURE}) {
      if (!HasKeysFor(level)) continue;
      if (handshake_confirmed_ && level != ENCRYPTION_FORWARD_SECURE) continue;
      creator_.set_encryption_level(level);
      // A fresh copy for each level, since the creator keeps the frame it accepts.
      auto* close = new QuicConnectionCloseFrame(frame);
      if (!creator_.AddFrame(QuicFrame(close), NOT_RETRANSMISSION)) {
        delete close;
        continue;
      }
      creator_.FlushCurrentPacket();
    }
    FlushDatagram();
  }
  TearDown(frame, ConnectionCloseSource::FROM_SELF);
}

// The common end of local and remote closes. Only the first call counts, so the first error and
// its source are the ones kept and reported.
void QuicConnection::TearDown(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) {
  if (!connected_) return;
  // Cleared before the visitors are told, so that whatever they call in return finds the
  // connection closed and neither sends nor closes again.
  connected_ = false;
  close_error_ = frame.quic_error_code;
  close_details_ = frame.error_details;
  close_source_ = source;
  for (auto& alarm : alarms_) alarm->Cancel();
  if (debug_visitor_) debug_visitor_->OnConnectionClosed(frame, source);
  if (visitor_) visitor_->OnConnectionClosed(frame, source);
}

// ---------------------------------------------------------------------------
// Alarms

void QuicConnection::SetRetransmissionAlarm() {
  if (!connected_) return;
  // An uninitialized deadline means that there is nothing to wait for.
  const QuicTime deadline = sent_packet_manager_.GetRetransmissionTime();
  if (!deadline.IsInitialized())
    alarms_[kRetransmissionAlarm]->Cancel();
  else
    alarms_[kRetransmissionAlarm]->Update(deadline, kGranularity);
}

// Handles both uses of the retransmission timer. In loss mode packets were declared lost and their
// contents are queued, so a normal send pass is enough. Otherwise the peer has been silent too
// long, and each level with packets in flight sends something that forces an acknowledgement.
void QuicConnection::OnProbeTimeout() {
  if (fec_manager_.IsFecEnabled()) fec_manager_.OnRetransmissionTimeout();
  if (sent_packet_manager_.OnRetransmissionTimeout() == QuicSentPacketManager::LOSS_MODE) {
    // Lost packets were reported; their CRYPTO data goes out again now.
    MaybeWriteApplicationData();
    SendPending();
    RunPendingDiscards();
    SetRetransmissionAlarm();
    return;
  }
  bool any = false;
  for (EncryptionLevel level : {ENCRYPTION_INITIAL, ENCRYPTION_HANDSHAKE, ENCRYPTION_FORWARD_SECURE}) {
    PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
    if (!HasKeysFor(level) || sent_[space].empty()) continue;
    any = true;
    bool resent = false;
    if (crypto_stream_)
      for (auto [offset, length] : crypto_stream_->UnackedRanges(level)) {
        if (offset >= crypto_sent_[level]) break;
        length = std::min<QuicByteCount>(length, crypto_sent_[level] - offset);
        if (RetransmitCryptoData(level, offset, length, PTO_RETRANSMISSION)) resent = true;
        if (!connected_) return;
      }
    if (level == ENCRYPTION_FORWARD_SECURE)
      for (const auto& [pn, p] : sent_[space])
        if (p.handshake_done) handshake_done_pending_ = true;
    // A PING is the fallback: useful data that is resent draws an acknowledgement just as well and
    // may repair the loss too.
    if (!resent && !(level == ENCRYPTION_FORWARD_SECURE && handshake_done_pending_)) {
      creator_.set_encryption_level(level);
      if (creator_.AddFrame(QuicFrame(QuicPingFrame()), PTO_RETRANSMISSION)) ++stats_.ping_frames_sent;
      creator_.FlushCurrentPacket();
    }
  }
  if (!any && perspective_ == Perspective::IS_CLIENT && !handshake_complete_) {
    // Nothing in flight: a probe in the highest handshake level we have.
    EncryptionLevel level = HasKeysFor(ENCRYPTION_HANDSHAKE) ? ENCRYPTION_HANDSHAKE : ENCRYPTION_INITIAL;
    if (HasKeysFor(level)) {
      creator_.set_encryption_level(level);
      if (creator_.AddFrame(QuicFrame(QuicPingFrame()), PTO_RETRANSMISSION)) ++stats_.ping_frames_sent;
      creator_.FlushCurrentPacket();
    }
  }
  SendPending();
  while (sent_packet_manager_.pending_probe_count() > 0) sent_packet_manager_.OnProbeSent();
  RunPendingDiscards();
  SetRetransmissionAlarm();
}

// Sets the deadline for closing on silence and, after the handshake, the keep-alive ping. It must
// run again whenever a timeout or the last activity changes.
void QuicConnection::SetIdleAlarm() {
  if (!connected_) return;
  QuicTime base = std::max(stats_.connection_creation_time, last_activity_);
  QuicTime deadline;
  if (!handshake_complete_) {
    // Two limits hold during the handshake, one on its total time and one on silence. With 10 s in
    // total and 5 s of silence, a packet at 2 s gives a deadline of 7 s; a packet at 7 s gives 10
    // s, as the total is reached before 12.
    deadline = std::min(stats_.connection_creation_time + handshake_timeout_, base + idle_before_handshake_);
  } else {
    deadline = base + idle_timeout_;
  }
  alarms_[kIdleAlarm]->Update(deadline, kGranularity);
  // Counted from the later of the last retransmittable packet sent and the last packet received,
  // so a connection with traffic sends no extra pings.
  if (keep_alive_timeout_ > QuicTime::Delta::Zero() && handshake_complete_)
    alarms_[kPingAlarm]->Update(std::max(last_send_, last_activity_) + keep_alive_timeout_, kGranularity);
}

void QuicConnection::OnAlarm(AlarmKind kind) {
  if (!connected_) return;
  ScopedPacketFlusher flusher(this);
  switch (kind) {
    case kAckAlarm:
      // Turns deadlines that have passed into pending ACKs; spaces that are not due yet keep
      // waiting, and SendPending sets the alarm for them again.
      for (int s = 0; s < NUM_PACKET_NUMBER_SPACES; ++s)
        if (received_[s].ack_frame_updated() && received_[s].ack_timeout() <= Now()) ack_pending_[s] = true;
      SendPending();
      RunPendingDiscards();
      break;
    case kRetransmissionAlarm:
      OnProbeTimeout();
      break;
    case kIdleAlarm: {
      QuicTime now = Now();
      if (!handshake_complete_) {
        // Both handshake limits share this alarm, so the time tells which of them ran out and
        // which message is right.
        if (now >= stats_.connection_creation_time + handshake_timeout_)
          CloseConnection(QUIC_HANDSHAKE_TIMEOUT,
                          "Handshake timeout expired after " + Seconds(handshake_timeout_) +
                              ": the handshake did not complete.",
                          SEND_CONNECTION_CLOSE_PACKET);
        else
          CloseConnection(QUIC_HANDSHAKE_TIMEOUT,
                          "No network activity for " + Seconds(idle_before_handshake_) +
                              " before the handshake completed.",
                          SEND_CONNECTION_CLOSE_PACKET);
      } else {
        // RFC 9000 §10.1 lets an idle connection end without a word: the peer has reached its own
        // timeout or soon will.
        CloseConnection(QUIC_NETWORK_IDLE_TIMEOUT,
                        "No recent network activity after " + Seconds(idle_timeout_) + ".", SILENT_CLOSE);
      }
      break;
    }
    case kPingAlarm:
      SendPing();
      // The PING just sent moves last_send_, so the next keep-alive is set from there.
      SetIdleAlarm();
      break;
    case kSendAlarm:
      write_blocked_by_cc_ = true;  // the visitor gets its turn even with nothing queued here
      SendPacedExtras();
      MaybeWriteApplicationData();
      SendPending();
      SetRetransmissionAlarm();
      break;
    case kMtuDiscoveryAlarm:
      MaybeSendMtuProbe();
      break;
    case kFeedbackAlarm:
      OnFeedbackAlarm();
      break;
    case kNumAlarms:
      break;
  }
}

// Not const, because the counters held by the sent packet manager are copied into stats_ on each
// call. The reference points at the live record, which goes on changing.
const QuicConnectionStats& QuicConnection::GetStats() {
  sent_packet_manager_.PopulateStats(&stats_);
  return stats_;
}

// Called only when the config turns packet tracing on, and before the framer sees the datagram, so
// packets that are dropped later are traced too.
void QuicConnection::TraceReceivedDatagram(const QuicReceivedPacket& packet) {
  const bool server = perspective_ == Perspective::IS_SERVER;
  QuicTraceLog::Instance()->Write(std::string("|") + ENDPOINT(perspective_) + "|QuicConnection::ProcessUdpPacket|" +
                                  server_connection_id_.ToString() + "|" + (server ? "CD" : "I") + "|RAW|" +
                                  packet.header_text().c_str());
}

}  // namespace quic
