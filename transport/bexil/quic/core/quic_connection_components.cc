// The connection's components step at construction and its own step at
// the end of configuration, the redundancy policy, redundant ACKs, and the
// receiving side of FEC.
#include "quic/core/quic_connection_components.h"

#include <cstring>

#include "quic/core/fec_coding.h"
#include "quic/core/omnivex_component_registry.h"
#include "quic/core/quic_connection.h"
#include "quic/core/quic_fec_frame.h"

namespace quic {
namespace {

QuicTag ComponentTag(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }

// When "RACK" or "RIPT" is in force without a level.
constexpr uint32_t kDefaultRedundancyLevel = 3;

// The first of PREFIX1..PREFIX5 that `has` accepts, else 3.
template <typename Has>
uint32_t Level(char a, char b, char c, Has has) {
  // Levels are tried in rising order, so the lowest one accepted wins: ARC2 and ARC5 together give
  // 2. Adding i to '0' makes the tag's last character.
  for (int i = 1; i <= 5; ++i)
    if (has(MakeQuicTag(a, b, c, static_cast<char>('0' + i)))) return static_cast<uint32_t>(i);
  return kDefaultRedundancyLevel;
}

}  // namespace

// The caller owns the result. Both accept flags start false, so a server applies no redundancy
// option until SetServerAcceptFlag has run.
RedundancyPolicy* CreateRedundancyPolicy(Perspective perspective, QuicConnectionStats* stats) {
  return new RedundancyPolicy{perspective, stats, {}, false, false};
}

void SetServerAcceptFlag(RedundancyPolicy* policy, int index, bool on) {
  if (index == 0) policy->accept_rack = on;
  if (index == 1) policy->accept_ript = on;
}

uint32_t GetRedundancyCount(RedundancyPolicy* policy, QuicTag tag) {
  auto it = policy->levels.find(tag);
  return it == policy->levels.end() ? 0 : it->second;
}

// Turns connection options into levels and mirrors them in the statistics. Each tag has two
// sources: options sent on the connection, which a server heeds only with its accept flag, and
// ClientConnectionOptions, which count on a client, are looked at second and override the first.
void ApplyRedundancyOptions(RedundancyPolicy* p, const QuicConfig& config) {
  const bool client = p->perspective == Perspective::IS_CLIENT;
  const auto sent = [&](QuicTag t) { return config.HasClientSentConnectionOption(t, p->perspective); };
  const auto negotiated = [&](QuicTag t) { return config.HasNegotiatedOption(t); };
  const QuicTagVector& own = config.ClientConnectionOptions();
  const auto own_has = [&](QuicTag t) { return ContainsQuicTag(own, t); };
  const QuicTag rack = ComponentTag("RACK"), ript = ComponentTag("RIPT");
  if ((client || p->accept_rack) && sent(rack) && negotiated(rack)) {
    const uint32_t level = Level('A', 'R', 'C', [&](QuicTag t) { return sent(t) && negotiated(t); });
    p->stats->is_redundant_ack_enabled = true;
    p->stats->rack_count = static_cast<int>(level);
    p->levels.emplace(rack, level);
  }
  if (client && own_has(rack)) {
    const uint32_t level = Level('A', 'R', 'C', own_has);
    p->stats->is_redundant_ack_enabled = true;
    p->stats->rack_count = static_cast<int>(level);
    // Assignment, not emplace, so this level replaces the negotiated one: ARC2 negotiated and ARC4
    // here end as 4.
    p->levels[rack] = level;
  }
  // Unlike RACK, RIPT takes effect once sent, with no check that it was negotiated.
  if ((client || p->accept_ript) && sent(ript)) {
    const uint32_t level = Level('I', 'R', 'C', sent);
    p->stats->is_redundant_initial_packet_enabled = true;
    p->stats->ript_count = static_cast<int>(level);
    p->levels.emplace(ript, level);
  }
  if (client && own_has(ript)) {
    const uint32_t level = Level('I', 'R', 'C', own_has);
    p->stats->is_redundant_initial_packet_enabled = true;
    p->stats->ript_count = static_cast<int>(level);
    p->levels[ript] = level;
  }
}

// The slot numbers are a contract with RunOwnConfigurationStep, which casts each function back to
// its real type by slot: 1 sets an accept flag, 2 reads a level, 3 applies the options. Changing a
// slot on one side alone would call a function through the wrong signature.
int RegisterRedundancyPolicyComponent(OmnivexComponentRegistry* registry, const ComponentDescriptor* base) {
  const uint32_t self = registry->IndexOf(kRedundancyPolicyComponentName);
  registry->AddFactory(base, kConnectionCreateHook, self, 0, reinterpret_cast<ComponentFunction>(&CreateRedundancyPolicy));
  registry->AddFactory(base, kConnectionPolicyHook, self, 3, reinterpret_cast<ComponentFunction>(&ApplyRedundancyOptions));
  registry->AddFactory(base, kConnectionPolicyHook, self, 1, reinterpret_cast<ComponentFunction>(&SetServerAcceptFlag));
  registry->AddFactory(base, kConnectionPolicyHook, self, 2, reinterpret_cast<ComponentFunction>(&GetRedundancyCount));
  return 0;
}

// The connection creates the table at construction through slot 0 and looks up the recovery
// function for an FEC frame through slot 1. OnFecFrame needs both, and drops the record if either
// is absent.
int RegisterFecRecoveryComponent(OmnivexComponentRegistry* registry, const ComponentDescriptor* base) {
  const uint32_t self = registry->IndexOf(kFecRecoveryComponentName);
  registry->AddFactory(base, kConnectionCreateHook, self, 0, reinterpret_cast<ComponentFunction>(&CreateFecRecoveryTable));
  registry->AddFactory(base, kConnectionFecRecoveryHook, self, 1,
                       reinterpret_cast<ComponentFunction>(&RecoverFromFecRecord));
  return 0;
}

int RegisterFecEncoderComponent(OmnivexComponentRegistry* registry, const ComponentDescriptor* base) {
  // The inner static_cast makes the compiler check the signature before reinterpret_cast erases
  // it. Slot 3 is the one KelpaNfPacketCreator looks up.
  registry->AddFactory(base, kPacketCreatorFecHook, registry->IndexOf(kFecEncoderComponentName), 3,
                       reinterpret_cast<ComponentFunction>(static_cast<EncodeFecRecordsFn>(&EncodeFecRecords)));
  return 0;
}

// ---------------------------------------------------------------------------
// QuicConnection's own steps

void QuicConnection::RunComponentsConstructionStep() {
  // A missing component leaves the pointer null, which later steps test. The policy keeps the
  // address of stats_, so it must not outlive the connection.
  if (auto create = OmnivexComponentRegistry::LookupAs<CreateRedundancyPolicyFn>(
          kConnectionBaseName, kConnectionCreateHook, kRedundancyPolicyComponentName, 0))
    redundancy_policy_.reset(create(perspective_, &stats_));
  if (auto create = OmnivexComponentRegistry::LookupAs<CreateFecRecoveryTableFn>(
          kConnectionBaseName, kConnectionCreateHook, kFecRecoveryComponentName, 0))
    fec_recovery_table_.reset(create());
}

void QuicConnection::RunOwnConfigurationStep(QuicConfig* config) {
  const bool client = perspective_ == Perspective::IS_CLIENT;
  if (config->negotiated() && (client || server_fec_switch_)) fec_manager_.ProcessFecOptions(*config);
  if (fec_manager_.IsFecEnabled() && !fec_observers_added_) {
    // The configuration step runs twice; the observers go in once.
    fec_observers_added_ = true;
    sent_packet_manager_.AddDebugDelegate(&fec_manager_);
    sent_packet_manager_.AddPacketFateObserver(&fec_manager_);
    // The creator is registered to hear of scheme changes from the manager, and the ranges its
    // Kelpa part announces come back through OnFecRange.
    fec_manager_.AddSchemeObserver(&creator_);
    creator_.kelpa().AddListener(this);
  }
  const QuicTag text = ComponentTag("TEXT");
  const bool text_sent = config->HasClientSentConnectionOption(text, perspective_);
  // A client waits for the server's echo and a server for its own negotiated list, so neither
  // turns on text mode on the sent option alone.
  if (text_sent && (client ? config->PeerEchoed(text) : config->HasNegotiatedOption(text))) {
    framer_.set_text_mode(true);
    stats_.is_text_transmission_used = true;
  }
  if (redundancy_policy_) {
    const auto find = [](uint32_t slot) {
      return OmnivexComponentRegistry::Lookup(kConnectionBaseName, kConnectionPolicyHook,
                                              kRedundancyPolicyComponentName, slot);
    };
    // The flags go in before ApplyRedundancyOptions, which reads them, and the counts are read
    // after it, since it fills the levels.
    if (auto set = reinterpret_cast<SetServerAcceptFlagFn>(find(1))) {
      set(redundancy_policy_.get(), 0, server_accept_rack_);
      set(redundancy_policy_.get(), 1, server_accept_ript_);
    }
    if (auto apply = reinterpret_cast<ApplyRedundancyOptionsFn>(find(3))) apply(redundancy_policy_.get(), *config);
    if (auto count = reinterpret_cast<GetRedundancyCountFn>(find(2))) {
      // Without a RACK level this is 0, which also makes SetPingSeen and
      // SendPendingAcksRedundantly do nothing.
      framer_.set_redundant_ack_count(static_cast<int32_t>(count(redundancy_policy_.get(), ComponentTag("RACK"))));
      // Without "RIPT" lost initial CRYPTO data still goes once.
      const uint32_t ript = count(redundancy_policy_.get(), ComponentTag("RIPT"));
      framer_.set_redundant_initial_count(ript > 0 ? static_cast<int32_t>(ript) : 1);
    }
  }
  if (config->HasClientSentConnectionOption(ComponentTag("RPTD"), perspective_)) stats_.is_report_data = true;
}

// Called by the Kelpa creator before the FEC packets of that range are sent, so the manager knows
// their numbers beforehand.
void QuicConnection::OnFecRange(QuicPacketNumber first, QuicPacketNumber last) {
  fec_manager_.RecordFecRange(first, last);
}

void QuicConnection::SetPingSeen(bool seen) {
  if (framer_.redundant_ack_count() != 0) ping_seen_ = seen;
}

// A count of 3 gives three rounds over the levels that have keys and received packets. The
// connection is tested again before each round, since sending may close it.
void QuicConnection::SendPendingAcksRedundantly() {
  for (int32_t i = 0; i < framer_.redundant_ack_count() && connected_; ++i) {
    for (EncryptionLevel level : {ENCRYPTION_INITIAL, ENCRYPTION_HANDSHAKE, ENCRYPTION_FORWARD_SECURE}) {
      const PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
      if (!HasKeysFor(level) || !received_[space].largest_received().IsInitialized()) continue;
      ack_pending_[space] = true;
      MaybeAddAck(space, level);
      // A QUIC packet has one encryption level, so it is finished before the next level begins;
      // the datagram is flushed after the levels of a round.
      creator_.FlushCurrentPacket();
    }
    FlushDatagram();
  }
}

bool QuicConnection::OnFecFrame(uint64_t fec_payload_id, uint8_t fec_policy, uint64_t padding_len, uint8_t xor1,
                                uint8_t xor2, std::string_view payload) {
  ++stats_.fec_frames_received;
  const PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(current_level_);
  // The payload id is the number of the protected packet. If that packet is no longer awaited
  // there is nothing to rebuild, but the frame is still counted and shown to the debug visitor.
  const bool duplicate = !received_[space].IsAwaitingPacket(QuicPacketNumber(fec_payload_id));
  if (debug_visitor_) debug_visitor_->OnFecFrame(fec_payload_id, duplicate);
  // Here and below, a record that cannot be used is not an error: the result just reports whether
  // the connection is still open.
  if (duplicate) return connected_;
  // Only 1-RTT packets are protected.  A record the sender could not have
  // made is dropped before the table sees it, so the rebuild length
  // cannot wrap.
  QuicFecFrame frame;
  frame.fec_payload_id = fec_payload_id;
  frame.fec_policy = fec_policy;
  frame.padding_len = padding_len;
  frame.payload = payload;
  if (current_level_ != ENCRYPTION_FORWARD_SECURE || !FecFrameIsPlausible(frame)) return connected_;
  FecRecord record;
  record.payload_id = fec_payload_id;
  record.slice_count = FecGroupCount(fec_policy);
  record.xor1 = xor1;
  record.xor2 = xor2;
  record.data.assign(payload.begin(), payload.end());
  record.padding = padding_len;
  auto recover = OmnivexComponentRegistry::LookupAs<RecoverFromFecRecordFn>(
      kConnectionBaseName, kConnectionFecRecoveryHook, kFecRecoveryComponentName, 1);
  if (!recover || !fec_recovery_table_) return connected_;
  uint64_t id = 0;
  char* rebuilt = nullptr;
  size_t length = 0;
  // On success the connection takes ownership of rebuilt and frees it with delete[], so the
  // recovery function must allocate it with new[].
  if (recover(fec_recovery_table_.get(), record, &id, &rebuilt, &length)) {
    // Processed after the packet being read, which the framer is still in.
    fec_rebuilt_.emplace_back(std::unique_ptr<char[]>(rebuilt), length);
  }
  return connected_;
}

void QuicConnection::ProcessRebuiltPackets() {
  while (connected_ && !fec_rebuilt_.empty()) {
    // The queue is taken out before the loop, because processing a packet can reach OnFecFrame and
    // append to fec_rebuilt_, which could invalidate the iteration. The outer loop then picks up
    // what was added.
    auto packets = std::move(fec_rebuilt_);
    fec_rebuilt_.clear();
    for (auto& [bytes, length] : packets) {
      if (!connected_) return;
      // Counted only when the rebuilt packet went through as a packet.
      if (framer_.ProcessRebuiltPacket(bytes.get(), length)) ++stats_.fec_protected_packets_restored;
    }
  }
}

uint64_t QuicConnection::FecUnrestoredPackets() const {
  return fec_recovery_table_ ? fec_recovery_table_->UnrestoredCount() : 0;
}

}  // namespace quic
