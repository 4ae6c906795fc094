// The connection's side of the mode without a handshake: the caller's keys
// go straight into the framer, and the connection behaves as confirmed.
#include <algorithm>

#include "quic/base/logging.h"
#include "quic/core/quic_connection.h"

namespace quic {

void QuicConnection::InstallEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  framer_.SetEncrypter(level, std::move(encrypter));
}

void QuicConnection::InstallDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  framer_.SetDecrypter(level, std::move(decrypter));
  keys_changed_ = true;
}

void QuicConnection::SetDefaultEncryptionLevel(EncryptionLevel level) {
  encryption_level_ = level;
  if (visitor_) visitor_->OnDefaultEncryptionLevelChanged(level);
}

void QuicConnection::MarkHandshakeDoneWithoutTls() {
  if (handshake_confirmed_) return;
  handshake_complete_ = true;
  handshake_confirmed_ = true;
  stats_.handshake_completion_time = Now();
  stats_.handshake_confirmed_time = Now();
  sent_packet_manager_.SetHandshakeConfirmed();
  SetIdleAlarm();
}

}  // namespace quic

// ---------------------------------------------------------------------------
// Path validation, path degrading and the peer's address change.

namespace quic {

namespace {

constexpr int kMaxPathChallengeTries = 3;

// The server's check of a client's new address: the same writer, another peer.
class PeerAddressContext : public QuicPathValidationContext {
 public:
  PeerAddressContext(QuicPacketWriter* writer, const QuicSocketAddress& self, const QuicSocketAddress& peer)
      : QuicPathValidationContext(self, peer, peer), writer_(writer) {}
  QuicPacketWriter* WriterToUse() override { return writer_; }

 private:
  QuicPacketWriter* writer_;
};

}  // namespace

class QuicConnection::OwnAlarmDelegate : public QuicAlarm::Delegate {
 public:
  OwnAlarmDelegate(QuicConnection* connection, void (QuicConnection::*method)())
      : connection_(connection), method_(method) {}
  void OnAlarm() override {
    if (connection_->connected()) (connection_->*method_)();
  }

 private:
  QuicConnection* connection_;
  void (QuicConnection::*method_)();
};

// A failed check of a client's new address sends the server back to the old one.
class PeerAddressResult : public QuicPathValidationResultDelegate {
 public:
  PeerAddressResult(QuicConnection* connection, const QuicSocketAddress& previous)
      : connection_(connection), previous_(previous) {}
  void OnPathValidationSuccess(std::unique_ptr<QuicPathValidationContext> context, QuicTime) override;
  void OnPathValidationFailure(std::unique_ptr<QuicPathValidationContext> context) override;

 private:
  QuicConnection* connection_;
  QuicSocketAddress previous_;
};

void QuicConnection::EnsureOwnAlarms() {
  if (path_validation_alarm_) return;
  path_validation_alarm_ = alarm_factory_->CreateAlarm(
      new OwnAlarmDelegate(this, &QuicConnection::OnPathValidationAlarm), nullptr);
  path_degrading_alarm_ = alarm_factory_->CreateAlarm(
      new OwnAlarmDelegate(this, &QuicConnection::OnPathDegradingAlarm), nullptr);
}

void QuicConnection::ValidatePath(std::unique_ptr<QuicPathValidationContext> context,
                                  std::unique_ptr<QuicPathValidationResultDelegate> delegate) {
  CancelPathValidation();
  if (!connected_ || !context || !delegate) return;
  EnsureOwnAlarms();
  path_validation_ = std::make_unique<QuicPathValidation>();
  path_validation_->context = std::move(context);
  path_validation_->delegate = std::move(delegate);
  path_validation_->start = Now();
  helper_->GetRandomGenerator()->RandBytes(path_validation_->challenge.data(), path_validation_->challenge.size());
  // A client's probe from another socket goes to a peer id of its own
  // (RFC 9000 §9.5): without one the new path is not probed, and the
  // check fails from the alarm.
  if (perspective_ == Perspective::IS_CLIENT) {
    path_cid_seq_ = SparePeerConnectionId();
    if (!path_cid_seq_ && creator_.destination_connection_id().length() != 0) {
      LOG(WARNING) << "No unused connection id of the peer: the path to "
                   << path_validation_->context->peer_address().ToString() << " is not probed";
      path_validation_->tries = kMaxPathChallengeTries;
      path_validation_alarm_->Update(Now(), QuicTime::Delta::FromMilliseconds(1));
      return;
    }
  }
  SendPathChallenge();
}

bool QuicConnection::IsValidatingPath(int64_t network, const QuicSocketAddress& peer_address) const {
  return path_validation_ && path_validation_->context->network() == network &&
         path_validation_->context->peer_address() == peer_address;
}

void QuicConnection::CancelPathValidation() {
  if (!path_validation_) return;
  std::unique_ptr<QuicPathValidation> v = std::move(path_validation_);
  if (path_validation_alarm_) path_validation_alarm_->Cancel();
  // The client's probe id went out on the failed path: not used again.
  if (perspective_ == Perspective::IS_CLIENT && path_cid_seq_) {
    const uint64_t seq = *path_cid_seq_;
    path_cid_seq_.reset();
    peer_cids_used_.insert(seq);
    if (connected_) RetirePeerConnectionId(seq);
  }
  v->delegate->OnPathValidationFailure(std::move(v->context));
}

void QuicConnection::SendPathChallenge() {
  QuicPathValidation& v = *path_validation_;
  ++v.tries;
  // What is queued goes out on the current path first.
  creator_.FlushCurrentPacket();
  FlushDatagram();
  QuicPacketWriter* const saved_writer = writer_;
  const QuicSocketAddress saved_peer = peer_address_;
  const QuicConnectionId saved_dcid = creator_.destination_connection_id();
  writer_ = v.context->WriterToUse();
  peer_address_ = v.context->peer_address();
  if (path_cid_seq_ && peer_cids_.count(*path_cid_seq_))
    creator_.SetDestinationConnectionId(peer_cids_[*path_cid_seq_].connection_id);
  writing_probe_ = true;
  const EncryptionLevel saved_level = creator_.encryption_level();
  creator_.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  QuicPathChallengeFrame challenge;
  challenge.data_buffer = v.challenge;
  if (HasKeysFor(ENCRYPTION_FORWARD_SECURE) && creator_.AddFrame(QuicFrame(challenge), NOT_RETRANSMISSION)) {
    // Padded to the full size (at least 1200 bytes, RFC 9000 §8.2.1),
    // unless an unvalidated client address has no room for that.
    if (AmplificationRoom() >= creator_.max_packet_length()) creator_.AddPaddingFrame(-1);
    creator_.FlushCurrentPacket();
    FlushDatagram();
  }
  creator_.set_encryption_level(saved_level);
  creator_.SetDestinationConnectionId(saved_dcid);
  writing_probe_ = false;
  writer_ = saved_writer;
  peer_address_ = saved_peer;
  if (!connected_ || !path_validation_) return;
  path_validation_alarm_->Update(Now() + sent_packet_manager_.GetProbeTimeoutDelay(APPLICATION_DATA) * 3,
                                 QuicTime::Delta::FromMilliseconds(1));
}

void QuicConnection::OnPathValidationAlarm() {
  if (!path_validation_) return;
  ScopedPacketFlusher flusher(this);
  if (path_validation_->tries >= kMaxPathChallengeTries) {
    CancelPathValidation();
    return;
  }
  SendPathChallenge();
}

void QuicConnection::OnPathResponse(const QuicPathResponseFrame& frame) {
  // The previous path answered: the client is still there, and its next
  // packet on that path takes the connection back (RFC 9000 §9.3.3).
  if (frame.data_buffer == old_path_challenge_) return;
  if (!path_validation_ || frame.data_buffer != path_validation_->challenge) return;
  std::unique_ptr<QuicPathValidation> v = std::move(path_validation_);
  path_validation_alarm_->Cancel();
  v->delegate->OnPathValidationSuccess(std::move(v->context), v->start);
}

void QuicConnection::OnSuccessfulMigration(bool is_port_change) {
  ++successful_migrations_;
  // The new path keeps the id its probe used, or takes a fresh one.
  if (path_cid_seq_ && peer_cids_.count(*path_cid_seq_)) {
    const uint64_t seq = *path_cid_seq_;
    path_cid_seq_.reset();
    SwitchPeerConnectionId(seq);
  } else {
    UseFreshPeerConnectionId();
  }
  // Both kinds keep what the controller learnt: the session reports every
  // move as a port change.
  (void)is_port_change;
  path_degrading_ = false;
  if (path_degrading_alarm_) path_degrading_alarm_->Cancel();
}

void QuicConnection::MaybeSetPathDegradingAlarm() {
  if (!handshake_confirmed_ || path_degrading_) return;
  EnsureOwnAlarms();
  if (path_degrading_alarm_->IsSet()) return;
  QuicTime::Delta delay = path_degrading_delay_;
  if (delay.IsZero()) delay = sent_packet_manager_.GetProbeTimeoutDelay(APPLICATION_DATA) * 4;
  path_degrading_alarm_->Set(Now() + delay);
}

void QuicConnection::OnForwardProgress() {
  path_degrading_ = false;
  if (path_degrading_alarm_) path_degrading_alarm_->Cancel();
}

void QuicConnection::OnPathDegradingAlarm() {
  if (path_degrading_) return;
  path_degrading_ = true;
  if (visitor_) visitor_->OnPathDegrading();
}

// RFC 9000 §9: the server answers a probe on the path it came from, and
// follows a client whose newest non-probing packet comes from a new address,
// checking that address.
void QuicConnection::AfterPacketFromPeer(const QuicSocketAddress& self_address,
                                         const QuicSocketAddress& peer_address) {
  if (!connected_ || !current_packet_ok_ || current_level_ != ENCRYPTION_FORWARD_SECURE) return;
  const uint64_t pn = current_header_.packet_number.ToUint64();
  const bool newest = !largest_pn_known_ || pn > largest_pn_before_;
  if (newest) {
    largest_pn_before_ = pn;
    largest_pn_known_ = true;
  }
  if (perspective_ != Perspective::IS_SERVER) return;
  // The bytes of an address not validated yet, the budget of what may go
  // there (RFC 9000 §8, §9.3.1).
  if (peer_address != peer_address_ && !IsValidatedAddress(peer_address) && !FindUnvalidated(peer_address)) {
    if (unvalidated_.size() >= kMaxUnvalidatedAddresses) {
      auto drop = unvalidated_.begin();
      if (drop->address == peer_address_) ++drop;
      unvalidated_.erase(drop);
    }
    unvalidated_.push_back({peer_address, 0, 0});
  }
  if (UnvalidatedAddress* u = FindUnvalidated(peer_address)) u->received += current_datagram_length_;
  if (peer_address == peer_address_) return;
  (void)self_address;
  // Toward a new client address with a new id (RFC 9000 §9.5), when the
  // client gave one to spare: set aside while the client only probes, ours
  // for good once it moves.
  if (peer_cid_address_ != peer_address) {
    if (path_cid_seq_) {
      peer_cids_used_.insert(*path_cid_seq_);
      RetirePeerConnectionId(*path_cid_seq_);
    }
    path_cid_seq_ = SparePeerConnectionId();
    peer_cid_address_ = peer_address;
  }
  if (current_has_path_frame_) {
    if (path_responses_pending_.empty()) return;
    creator_.FlushCurrentPacket();
    FlushDatagram();
    const QuicSocketAddress saved_peer = peer_address_;
    const QuicConnectionId saved_dcid = creator_.destination_connection_id();
    peer_address_ = peer_address;
    if (path_cid_seq_ && peer_cids_.count(*path_cid_seq_))
      creator_.SetDestinationConnectionId(peer_cids_[*path_cid_seq_].connection_id);
    SendPending();
    creator_.FlushCurrentPacket();
    FlushDatagram();
    creator_.SetDestinationConnectionId(saved_dcid);
    peer_address_ = saved_peer;
    return;
  }
  if (!newest) return;
  const QuicSocketAddress previous = peer_address_;
  // The address the connection ran on until now answered (or was the
  // handshake's) unless it is itself waiting for its check.
  const bool previous_valid = FindUnvalidated(previous) == nullptr;
  if (previous_valid) NoteValidatedAddress(previous);
  // A copy forwarded by someone else looks like a move: the old path is
  // asked too, under the id it knows, and the client answers there (RFC
  // 9000 §9.3.3).
  if (previous_valid) SendOldPathChallenge(previous);
  if (!connected_) return;
  if (path_cid_seq_ && peer_cids_.count(*path_cid_seq_)) SwitchPeerConnectionId(*path_cid_seq_);
  path_cid_seq_.reset();
  peer_address_ = peer_address;
  ++peer_migrations_;
  ValidatePath(std::make_unique<PeerAddressContext>(writer_, self_address_, peer_address),
               std::make_unique<PeerAddressResult>(this, previous));
}

void QuicConnection::SendOldPathChallenge(const QuicSocketAddress& previous) {
  creator_.FlushCurrentPacket();
  FlushDatagram();
  helper_->GetRandomGenerator()->RandBytes(old_path_challenge_.data(), old_path_challenge_.size());
  const QuicSocketAddress saved_peer = peer_address_;
  peer_address_ = previous;
  writing_probe_ = true;
  const EncryptionLevel saved_level = creator_.encryption_level();
  creator_.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  QuicPathChallengeFrame challenge;
  challenge.data_buffer = old_path_challenge_;
  if (HasKeysFor(ENCRYPTION_FORWARD_SECURE) && creator_.AddFrame(QuicFrame(challenge), NOT_RETRANSMISSION)) {
    creator_.AddPaddingFrame(-1);
    creator_.FlushCurrentPacket();
    FlushDatagram();
    ++stats_.old_path_challenges_sent;
  }
  creator_.set_encryption_level(saved_level);
  writing_probe_ = false;
  peer_address_ = saved_peer;
}

QuicConnection::UnvalidatedAddress* QuicConnection::FindUnvalidated(const QuicSocketAddress& address) {
  for (UnvalidatedAddress& u : unvalidated_)
    if (u.address == address) return &u;
  return nullptr;
}

bool QuicConnection::IsValidatedAddress(const QuicSocketAddress& address) const {
  return std::find(validated_.begin(), validated_.end(), address) != validated_.end();
}

void QuicConnection::NoteValidatedAddress(const QuicSocketAddress& address) {
  for (auto it = unvalidated_.begin(); it != unvalidated_.end(); ++it)
    if (it->address == address) {
      unvalidated_.erase(it);
      break;
    }
  if (IsValidatedAddress(address)) return;
  if (validated_.size() >= kMaxUnvalidatedAddresses) validated_.erase(validated_.begin());
  validated_.push_back(address);
}

uint64_t QuicConnection::AmplificationRoom() {
  if (perspective_ != Perspective::IS_SERVER) return UINT64_MAX;
  const UnvalidatedAddress* u = FindUnvalidated(peer_address_);
  if (!u) return UINT64_MAX;
  return 3 * u->received > u->sent ? 3 * u->received - u->sent : 0;
}

void QuicConnection::ReleaseAmplificationHeld() {
  if (releasing_held_) return;
  releasing_held_ = true;
  while (connected_ && !amplification_held_.empty()) {
    BlockedDatagram& d = amplification_held_.front();
    if (AmplificationRoom() < d.bytes.size() || (writer_ && writer_->IsWriteBlocked())) break;
    BlockedDatagram next = std::move(d);
    amplification_held_.pop_front();
    if (!WriteDatagram(next.bytes.data(), next.bytes.size(), next.tags)) break;
  }
  releasing_held_ = false;
}

void QuicConnection::OnPeerAddressValidated(const QuicSocketAddress& address) {
  NoteValidatedAddress(address);
}

void QuicConnection::SetPeerAddressAfterFailedCheck(const QuicSocketAddress& address) {
  peer_address_ = address;
  // What waited for the failed address goes to the client's previous one.
  ReleaseAmplificationHeld();
  MaybeWriteApplicationData();
}

void PeerAddressResult::OnPathValidationSuccess(std::unique_ptr<QuicPathValidationContext> context, QuicTime) {
  if (connection_->connected()) connection_->OnPeerAddressValidated(context->peer_address());
}

void PeerAddressResult::OnPathValidationFailure(std::unique_ptr<QuicPathValidationContext> context) {
  // Only when the client is still on the address that failed.
  if (connection_->connected() && connection_->peer_address() == context->peer_address())
    connection_->SetPeerAddressAfterFailedCheck(previous_);
}

}  // namespace quic
