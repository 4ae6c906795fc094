/*
 * Collects the settings a host chooses for a connection and hands them back through plain getters.
 * Setters treat bad input in one of two ways: many numeric ones clamp it to the nearest limit,
 * while those for names, paths, secrets and option tags ignore it and leave the earlier value in
 * place. No setter returns a result, so a caller learns what was kept only from the matching
 * getter or, in some cases, the log. Getters that return pointers or references lend the object's
 * own storage. There is no locking, so a config must not be changed on one thread while another
 * reads it.
 */
#include "bexil/trans_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "quic/base/logging.h"

namespace bexil {
namespace {

using TagSet = std::unordered_set<uint32_t>;

// Exactly four characters of each entry are read with no length check, so every string in the
// tables below must have four. A repeated entry collapses into one.
TagSet MakeSet(const char* const* tags, size_t n) {
  TagSet s;
  for (size_t i = 0; i < n; ++i) s.insert(TransConfig::MakeTransTag(tags[i][0], tags[i][1], tags[i][2], tags[i][3]));
  return s;
}

const char* const kConnectionOptionTags[] = {
    "OV00", "OV01", "SCC0", "SCC1", "SCC2", "SCC3", "SCC4", "SCC5", "SSPP", "DDFC", "OFDP", "FFDP",
    "FPHT", "NQPL", "SPR0", "SPR1", "SPR2", "SPR3", "TRTT", "TLPR", "1ACK", "TCID", "PLE1", "AKDU",
    "APTO", "RACK", "ARC1", "ARC2", "ARC3", "ARC4", "ARC5", "RIPT", "IRC1", "IRC2", "IRC3", "IRC4",
    "IRC5", "QBIC", "RENO", "TBBR", "B2ON", "10AF", "AKD3", "RPTD", "WLCC", "OV02", "PCCH"};
// Each tag here is also in the longer list above, but not the reverse: TRTT passes
// SetConnectionOptions and is dropped by SetClientConnectionOptions. A tag meant for both setters
// has to be added to both lists.
const char* const kClientConnectionOptionTags[] = {
    "1ACK", "AKDU", "APTO", "RACK", "ARC1", "ARC2", "ARC3", "ARC4", "ARC5", "RIPT", "IRC1",
    "IRC2", "IRC3", "IRC4", "IRC5", "QBIC", "RENO", "TBBR", "B2ON", "WLCC", "OV02", "PCCH"};
// Compared as whole strings, so a name with a directory in front of it does not match.
const char* const kSendAlgorithmLibraries[] = {"libsendalgorithm.so", "liblossbasedsendalgorithm.so",
                                               "libdelaybasedsendalgorithm.so"};

// Built when the library is loaded.
const TagSet g_connection_option_set =
    MakeSet(kConnectionOptionTags, sizeof kConnectionOptionTags / sizeof *kConnectionOptionTags);
// C++ does not order initialisation between source files, so static initialisers elsewhere must
// not call the setters that look in these sets.
const TagSet g_client_connection_option_set =
    MakeSet(kClientConnectionOptionTags, sizeof kClientConnectionOptionTags / sizeof *kClientConnectionOptionTags);
const std::unordered_set<std::string> g_library_white_list(std::begin(kSendAlgorithmLibraries),
                                                          std::end(kSendAlgorithmLibraries));

// Appends to the list without clearing it, so repeated calls add up, and a tag given twice is
// stored twice. Each tag is judged alone: RENO, an unknown tag and TBBR in one call leave RENO and
// TBBR, in that order. Null tags change nothing and are logged as an error only when the count
// claims there are some.
void AddTags(const uint32_t* tags, size_t count, const TagSet& allowed, std::vector<uint32_t>* out) {
  if (!tags) {
    if (count != 0) LOG(ERROR) << "invalid parameters";
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (allowed.count(tags[i]))
      out->push_back(tags[i]);
    else
      LOG(INFO) << "invalid tag : " << tags[i];
  }
}

// An empty list gives null with a count of 0, so callers can test either one. The count pointer
// itself may be null. The returned array belongs to the vector: a later append may reallocate it,
// and destroying the config frees it.
const uint32_t* TagList(const std::vector<uint32_t>& v, size_t* count) {
  if (count) *count = v.size();
  return v.empty() ? nullptr : v.data();
}

}  // namespace

TransConfig::TransConfig() = default;
TransConfig::TransConfig(const TransConfig& other) = default;
TransConfig& TransConfig::operator=(const TransConfig& other) = default;
TransConfig::~TransConfig() = default;

// The first character lands in the lowest byte: 'R', 'E', 'N', 'O' (0x52, 0x45, 0x4E, 0x4F) give
// 0x4F4E4552. The table sets are built with this same function, so tags from callers match only in
// this byte order. Going through uint8_t first stops a negative char from being sign-extended over
// the other bytes, and widening to uint32_t keeps the shift by 24 out of signed arithmetic.
uint32_t TransConfig::MakeTransTag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

void TransConfig::SetDcid(uint64_t v) { dcid_ = v; }
uint64_t TransConfig::GetDcid() const { return dcid_; }
void TransConfig::SetScid(uint64_t v) { scid_ = v; }
uint64_t TransConfig::GetScid() const { return scid_; }
void TransConfig::SetDoHandshake(bool v) { do_handshake_ = v; }
bool TransConfig::GetDoHandshake() const { return do_handshake_; }
void TransConfig::SetStayConnected(bool v) { stay_connected_ = v; }
bool TransConfig::GetStayConnected() const { return stay_connected_; }
void TransConfig::SetIsIoDelegate(bool v) { io_delegate_ = v; }
bool TransConfig::IsIoDelegate() const { return io_delegate_; }

void TransConfig::SetTls13Secrets(uint32_t id, const uint8_t* first, size_t first_length, const uint8_t* second,
                                  size_t second_length) {
  // All or nothing: one missing or empty secret rejects the whole call, so the two secrets and the
  // id always come from the same call. A rejected call keeps the earlier three.
  if (!first || !second || first_length == 0 || second_length == 0) return;
  first_secret_.assign(reinterpret_cast<const char*>(first), first_length);
  second_secret_.assign(reinterpret_cast<const char*>(second), second_length);
  id_ = id;
}
// Secrets are raw bytes and may contain zeros, so use the string's size and not a C string length.
// The reference shows the new value after a later SetTls13Secrets.
const std::string& TransConfig::GetFirstTls13Secret() const { return first_secret_; }
const std::string& TransConfig::GetSecondTls13Secret() const { return second_secret_; }
uint32_t TransConfig::GetTls13SecretsId() const { return id_; }

void TransConfig::SetTimeStamp4DGEnabled(bool v) { timestamp_4dg_enabled_ = v; }
bool TransConfig::IsTimeStamp4DGEnabled() const { return timestamp_4dg_enabled_; }
void TransConfig::SetEncryptionEnabled(bool v) { encryption_enabled_ = v; }
bool TransConfig::IsEncryptionEnabled() const { return encryption_enabled_; }
void TransConfig::SetDefaultStreamEnabled(bool v) { default_stream_enabled_ = v; }
bool TransConfig::IsDefaultStreamEnabled() const { return default_stream_enabled_; }
// Stored as given, zero and negative values included; range handling is left to whoever reads it.
void TransConfig::SetKeepAliveTime(int seconds) { keep_alive_time_ = seconds; }
int TransConfig::GetKeepAliveTime() const { return keep_alive_time_; }
void TransConfig::SetCongestionControlType(OmnivexCongestionControlType type) { congestion_control_type_ = type; }
OmnivexCongestionControlType TransConfig::GetCongestionControlType() const { return congestion_control_type_; }
void TransConfig::SetInitialStreamFlowControlWindow(uint32_t bytes) { initial_stream_flow_control_window_ = bytes; }
uint32_t TransConfig::GetInitialStreamFlowControlWindow() const { return initial_stream_flow_control_window_; }
void TransConfig::SetInitialCongestionWindow(uint64_t v) { initial_congestion_window_ = v; }
uint64_t TransConfig::GetInitialCongestionWindow() const { return initial_congestion_window_; }
void TransConfig::SetNqeEnabled(bool v) { nqe_enabled_ = v; }
bool TransConfig::IsNqeEnabled() const { return nqe_enabled_; }
// Out-of-range periods move to the nearest limit: 5 becomes 10 and 5000 becomes 1000.
void TransConfig::SetUpdateNetworkQualityDataPeriod(int ms) { update_nq_period_ = std::clamp(ms, 10, 1000); }
int TransConfig::GetUpdateNetworkQualityDataPeriod() const { return update_nq_period_; }
// The upper limit is ten times that of the update period, and the two are not checked against each
// other, so a report period shorter than the update period is accepted.
void TransConfig::SetReportNetworkQualityDataPeriod(int ms) { report_nq_period_ = std::clamp(ms, 10, 10000); }
int TransConfig::GetReportNetworkQualityDataPeriod() const { return report_nq_period_; }
void TransConfig::SetNqeMaxDataQueueSize(int size) { nqe_max_queue_size_ = std::clamp(size, 100, 10000); }
int TransConfig::GetNqeMaxDataQueueSize() const { return nqe_max_queue_size_; }
void TransConfig::SetNqeWeightMultiplierPerSecond(double v) {
  // Limits the multiplier to 0 through 1, both ends included: -0.2 is stored as 0 and 1.5 as 1.
  nqe_weight_multiplier_ = v < 0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}
double TransConfig::GetNqeWeightMultiplierPerSecond() const { return nqe_weight_multiplier_; }
void TransConfig::SetNqeRttEstimatePercentile(int v) { nqe_rtt_percentile_ = std::clamp(v, 0, 100); }
int TransConfig::GetNqeRttEstimatePercentile() const { return nqe_rtt_percentile_; }
void TransConfig::SetConnectionMigrationEnabled(bool v) { migration_enabled_ = v; }
bool TransConfig::IsConnectionMigrationEnabled() const { return migration_enabled_; }
void TransConfig::SetMigrateBackEnabled(bool v) { migrate_back_enabled_ = v; }
bool TransConfig::IsMigrateBackEnabled() const { return migrate_back_enabled_; }
// Zero is raised to 1, so it cannot be used to turn migrating back off; SetMigrateBackEnabled does
// that.
void TransConfig::SetInitialMigrateBackTimeout(int v) { initial_migrate_back_timeout_ = std::clamp(v, 1, 5); }
int TransConfig::GetInitialMigrateBackTimeout() const { return initial_migrate_back_timeout_; }
void TransConfig::SetMaxMigrateBackAttempts(int v) { max_migrate_back_attempts_ = std::clamp(v, 1, 5); }
int TransConfig::GetMaxMigrateBackAttempts() const { return max_migrate_back_attempts_; }
void TransConfig::SetInitialProbingRetryTimeoutRttMultiplier(int v) {
  probing_retry_rtt_multiplier_ = std::clamp(v, 1, 5);
}
int TransConfig::GetInitialProbingRetryTimeoutRttMultiplier() const { return probing_retry_rtt_multiplier_; }
void TransConfig::SetMaxProbingDefaultNetworkAttempts(int v) {
  // The lower limit is 0 here, unlike the neighbouring settings that start at 1, so a caller can
  // ask for no attempts at all.
  max_probing_default_network_attempts_ = std::clamp(v, 0, 5);
}
int TransConfig::GetMaxProbingDefaultNetworkAttempts() const { return max_probing_default_network_attempts_; }
void TransConfig::SetMigrateOnPathDegradingEnabled(bool v) { migrate_on_path_degrading_ = v; }
bool TransConfig::IsMigrateOnPathDegradingEnabled() const { return migrate_on_path_degrading_; }
void TransConfig::SetMigrateOnNetworkDegradationEnabled(bool v) { migrate_on_network_degradation_ = v; }
bool TransConfig::IsMigrateOnNetworkDegradationEnabled() const { return migrate_on_network_degradation_; }
void TransConfig::SetNetworkDegradationRttFactor(double v) {
  // The factor stays within 0.1 and 2.0, so 0 is stored as 0.1 and does not disable the check;
  // SetMigrateOnNetworkDegradationEnabled is the separate switch.
  network_degradation_rtt_factor_ = v < 0.1 ? 0.1 : (v > 2.0 ? 2.0 : v);
}
double TransConfig::GetNetworkDegradationRttFactor() const { return network_degradation_rtt_factor_; }
void TransConfig::SetTryMigrationRequiredProbings(int v) { try_migration_required_probings_ = std::clamp(v, 1, 10); }
int TransConfig::GetTryMigrationRequiredProbings() const { return try_migration_required_probings_; }
void TransConfig::SetTryMigrationProbingInterval(int v) { try_migration_probing_interval_ = std::clamp(v, 10, 1000); }
int TransConfig::GetTryMigrationProbingInterval() const { return try_migration_probing_interval_; }
void TransConfig::SetBindToNetworkInterface(bool v) { bind_to_network_interface_ = v; }
bool TransConfig::IsBindToNetworkInterface() const { return bind_to_network_interface_; }
// The length is explicit, so the name needs no terminator. Empty input is ignored, which means a
// name once set cannot be cleared here. Setting a name does not turn binding on; that flag is kept
// separately by SetBindToNetworkInterface.
void TransConfig::SetBindToNetworkInterfaceName(const char* name, size_t length) {
  if (!name || length == 0) return;
  network_interface_name_.assign(name, length);
}
const char* TransConfig::GetBindToNetworkInterfaceName() const { return network_interface_name_.c_str(); }
void TransConfig::SetTextTransmissionEnabled(bool v) { text_transmission_enabled_ = v; }
bool TransConfig::IsTextTransmissionEnabled() const { return text_transmission_enabled_; }
void TransConfig::SetQlnEnabled(bool v) { qln_enabled_ = v; }
bool TransConfig::IsQlnEnabled() const { return qln_enabled_; }
void TransConfig::SetQuickRecoveryEnabled(bool v) { quick_recovery_enabled_ = v; }
bool TransConfig::IsQuickRecoveryEnabled() const { return quick_recovery_enabled_; }
// Takes no argument and can only switch the flag on; assigning another config over this one is
// what can bring it back to false.
void TransConfig::SetForceMtuDiscoveryEnabled() { force_mtu_discovery_ = true; }
bool TransConfig::IsForceMtuDiscoveryEnabled() const { return force_mtu_discovery_; }
void TransConfig::SetNetworkDSCP(uint8_t v) { network_dscp_ = v; }
uint8_t TransConfig::GetNetworkDSCP() const { return network_dscp_; }
void TransConfig::SetTlsZeroRttEnabled(bool v) { tls_zero_rtt_enabled_ = v; }
bool TransConfig::IsTlsZeroRttEnabled() const { return tls_zero_rtt_enabled_; }

void TransConfig::SetSendAlgorithmLibraryName(const char* name, size_t length) {
  if (!name) return;
  const std::string n(name, length);
  // Leaves before the lookup so that an empty name is ignored quietly, without the warning below.
  if (n.empty()) return;
  // Only the listed file names are accepted: "libsendalgorithm.so" passes, "./libsendalgorithm.so"
  // does not. A refused name leaves the earlier choice in effect.
  if (!g_library_white_list.count(n)) {
    LOG(WARNING) << "Provided send algorithm library name is not in the white list, send_algorithm_library_name: "
                 << n;
    return;
  }
  send_algorithm_library_name_ = n;
}
const char* TransConfig::GetSendAlgorithmLibraryName() const { return send_algorithm_library_name_.c_str(); }

void TransConfig::SetConnectionOptions(const uint32_t* tags, size_t count) {
  AddTags(tags, count, g_connection_option_set, &connection_options_);
}
// The pointer is good only until the next SetConnectionOptions call or the end of this config, so
// fetch it again after adding tags.
const uint32_t* TransConfig::GetConnectionOptions(size_t* count) const { return TagList(connection_options_, count); }
void TransConfig::SetClientConnectionOptions(const uint32_t* tags, size_t count) {
  AddTags(tags, count, g_client_connection_option_set, &client_connection_options_);
}
const uint32_t* TransConfig::GetClientConnectionOptions(size_t* count) const {
  return TagList(client_connection_options_, count);
}

void TransConfig::SetZeroRttStorageDir(const char* path) {
  if (!path || !*path) return;
  struct stat st;
  // The directory must already exist, since it is not created here. Write and search permission
  // are both required because creating a file in a directory needs the two together. Any failure
  // silently keeps the earlier directory. A relative path is stored as written, so it follows
  // later changes of the working directory.
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || access(path, W_OK | X_OK) != 0) return;
  zero_rtt_storage_dir_ = path;
}
std::string TransConfig::GetZeroRttStorageDir() const { return zero_rtt_storage_dir_; }
// Worked out on each call from the directory and the 0-RTT flag, so the two may be set in either
// order, and switching the flag off stops persistence without losing the directory.
bool TransConfig::IsPersistZeroRtt() const { return !zero_rtt_storage_dir_.empty() && tls_zero_rtt_enabled_; }

void TransConfig::SetKeyLogPath(const char* path, size_t length) {
  if (!path) return;
  // A length of 0 clears the path, unlike the interface and library names, where empty input is
  // ignored. The path is not checked for existence or access.
  key_log_path_.assign(path, length);
}
const char* TransConfig::GetKeyLogPath() const { return key_log_path_.c_str(); }
void TransConfig::SetMessageStreamReceiveEnabled(bool v) { message_stream_receive_ = v; }
bool TransConfig::IsMessageStreamReceiveEnabled() const { return message_stream_receive_; }
// Keeps the bare pointer without owning it: the runner must outlive its use, and copies of the
// config share it. Despite the name, the flag read by IsConnectionMigrationEnabled is not touched,
// so SetConnectionMigrationEnabled is a separate call.
void TransConfig::EnableConnectionMigration(void* runner) { migration_runner_ = runner; }
void* TransConfig::GetConnectionMigrationRunner() const { return migration_runner_; }

// The argument is ignored and only a warning is logged. GetTransVerifier therefore always returns
// null, and that is also what the printed form shows.
void TransConfig::SetTransVerifier(TransVerifier*) {
  LOG(WARNING) << "TransConfig::SetTransVerifier is deprecated, please pass the TransVerifier via the constructor "
                  "of Transporter";
}
TransVerifier* TransConfig::GetTransVerifier() const { return nullptr; }

std::ostream& operator<<(std::ostream& os, const TransConfig& c) {
  // Prints flags as 0 or 1 even when the stream has boolalpha set.
  const auto b = [](bool v) { return v ? 1 : 0; };
  // Prints a selection, not the whole config: option tags, names and paths are left out, and of
  // the TLS secrets only their id appears. Keep the secrets themselves out when adding fields,
  // because this text may end up in logs.
  os << "TransConfig: IsEncryptionEnabled: " << b(c.IsEncryptionEnabled())
     << ", GetTransVerifier: " << static_cast<const void*>(c.GetTransVerifier())
     << ", GetKeepAliveTime: " << c.GetKeepAliveTime() << ", IsNqeEnabled: " << b(c.IsNqeEnabled())
     << ", UpdateNetworkQualityDataPeriod: " << c.GetUpdateNetworkQualityDataPeriod()
     << ", ReportNetworkQualityDataPeriod: " << c.GetReportNetworkQualityDataPeriod()
     << ", GetNqeMaxDataQueueSize: " << c.GetNqeMaxDataQueueSize()
     << ", GetNqeWeightMultiplierPerSecond: " << c.GetNqeWeightMultiplierPerSecond()
     << ", GetNqeRttEstimatePercentile: " << c.GetNqeRttEstimatePercentile()
     << ", IsConnectionMigrationEnabled: " << b(c.IsConnectionMigrationEnabled())
     << ", IsMigrateBackEnabled: " << b(c.IsMigrateBackEnabled())
     << ", GetInitialMigrateBackTimeout: " << c.GetInitialMigrateBackTimeout()
     << ", GetMaxMigrateBackAttempts: " << c.GetMaxMigrateBackAttempts()
     << ", GetInitialProbingRetryTimeoutRttMultiplier: " << c.GetInitialProbingRetryTimeoutRttMultiplier()
     << ", GetMaxProbingDefaultNetworkAttempts: " << c.GetMaxProbingDefaultNetworkAttempts()
     << ", IsMigrateOnPathDegradingEnabled: " << b(c.IsMigrateOnPathDegradingEnabled())
     << ", IsMigrateOnNetworkDegradationEnabled: " << b(c.IsMigrateOnNetworkDegradationEnabled())
     << ", GetNetworkDegradationRttFactor: " << c.GetNetworkDegradationRttFactor()
     << ", GetTryMigrationRequiredProbings: " << c.GetTryMigrationRequiredProbings()
     << ", GetTryMigrationProbingInterval: " << c.GetTryMigrationProbingInterval()
     << ", IsBindToNetworkInterface: " << b(c.IsBindToNetworkInterface()) << ", GetDcid: " << c.GetDcid()
     << ", GetScid: " << c.GetScid() << ", GetDoHandshake: " << b(c.GetDoHandshake())
     << ", IsIoDelegate: " << b(c.IsIoDelegate()) << ", CongestionControlType: " << c.GetCongestionControlType()
     << ", id_: " << c.GetTls13SecretsId()
     << ", is_timestamp_for_datagram_enabled_: " << b(c.IsTimeStamp4DGEnabled());
  return os;
}

}  // namespace bexil
