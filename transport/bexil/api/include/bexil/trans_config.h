// Every setting of one transport connection.  Numbers are clamped to their
// ranges; rejected texts and tags are logged and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bexil/bexil_export.h"

namespace bexil {

// Holds the settings of one connection as private fields with defaults, reached through setters
// and getters. A caller starts from a default-constructed config and changes only what it needs.
// The setters return nothing, so a clamped number or a dropped text shows only when the matching
// getter is read back. The verifier passes through by pointer alone, which is why a forward
// declaration is enough here.
class TransVerifier;

// 1-6 select controllers, 255 keeps the stack's default, anything else the
// stack's type 0.
using OmnivexCongestionControlType = int;

// Has no mutex or atomic field, so finish all setters before another thread reads the config.
class BEXIL_EXPORT TransConfig {
 public:
  TransConfig();
  // Declaring the copy operations and the destructor keeps the compiler from generating moves, so
  // std::move on a config still ends in a copy.
  TransConfig(const TransConfig& other);
  TransConfig& operator=(const TransConfig& other);
  ~TransConfig();

  // First character in the lowest byte.
  static uint32_t MakeTransTag(char a, char b, char c, char d);

  void SetDcid(uint64_t v);
  uint64_t GetDcid() const;
  void SetScid(uint64_t v);
  uint64_t GetScid() const;
  void SetDoHandshake(bool v);
  bool GetDoHandshake() const;
  void SetStayConnected(bool v);
  bool GetStayConnected() const;
  void SetIsIoDelegate(bool v);
  bool IsIoDelegate() const;
  // Both secrets of exactly the given lengths, with the cipher-suite id;
  // nothing changes when either is missing or empty.  Never printed.
  void SetTls13Secrets(uint32_t id, const uint8_t* first, size_t first_length, const uint8_t* second,
                       size_t second_length);
  // Raw bytes rather than text: a zero byte may occur inside, so take the length from size() and
  // not from a C-string function.
  const std::string& GetFirstTls13Secret() const;
  const std::string& GetSecondTls13Secret() const;
  uint32_t GetTls13SecretsId() const;
  void SetTimeStamp4DGEnabled(bool v);
  bool IsTimeStamp4DGEnabled() const;
  void SetEncryptionEnabled(bool v);
  bool IsEncryptionEnabled() const;
  void SetDefaultStreamEnabled(bool v);
  bool IsDefaultStreamEnabled() const;
  void SetKeepAliveTime(int seconds);
  int GetKeepAliveTime() const;
  void SetCongestionControlType(OmnivexCongestionControlType type);
  OmnivexCongestionControlType GetCongestionControlType() const;
  // 0: the transport's default window.
  void SetInitialStreamFlowControlWindow(uint32_t bytes);
  uint32_t GetInitialStreamFlowControlWindow() const;
  void SetInitialCongestionWindow(uint64_t v);
  uint64_t GetInitialCongestionWindow() const;
  void SetNqeEnabled(bool v);
  bool IsNqeEnabled() const;
  // Out-of-range values are pulled to the nearer bound: 5 becomes 10 and 5000 becomes 1000.
  void SetUpdateNetworkQualityDataPeriod(int ms);  // 10..1000
  int GetUpdateNetworkQualityDataPeriod() const;
  void SetReportNetworkQualityDataPeriod(int ms);  // 10..10000
  int GetReportNetworkQualityDataPeriod() const;
  void SetNqeMaxDataQueueSize(int size);  // 100..10000
  int GetNqeMaxDataQueueSize() const;
  void SetNqeWeightMultiplierPerSecond(double v);  // 0..1
  double GetNqeWeightMultiplierPerSecond() const;
  void SetNqeRttEstimatePercentile(int v);  // 0..100
  int GetNqeRttEstimatePercentile() const;
  void SetConnectionMigrationEnabled(bool v);
  bool IsConnectionMigrationEnabled() const;
  void SetMigrateBackEnabled(bool v);
  bool IsMigrateBackEnabled() const;
  void SetInitialMigrateBackTimeout(int v);  // 1..5
  int GetInitialMigrateBackTimeout() const;
  void SetMaxMigrateBackAttempts(int v);  // 1..5
  int GetMaxMigrateBackAttempts() const;
  void SetInitialProbingRetryTimeoutRttMultiplier(int v);  // 1..5
  int GetInitialProbingRetryTimeoutRttMultiplier() const;
  // Unlike the neighbouring counts, this range includes 0, so 0 is kept and not raised to 1.
  void SetMaxProbingDefaultNetworkAttempts(int v);  // 0..5
  int GetMaxProbingDefaultNetworkAttempts() const;
  void SetMigrateOnPathDegradingEnabled(bool v);
  bool IsMigrateOnPathDegradingEnabled() const;
  void SetMigrateOnNetworkDegradationEnabled(bool v);
  bool IsMigrateOnNetworkDegradationEnabled() const;
  void SetNetworkDegradationRttFactor(double v);  // 0.1..2.0
  double GetNetworkDegradationRttFactor() const;
  void SetTryMigrationRequiredProbings(int v);  // 1..10
  int GetTryMigrationRequiredProbings() const;
  void SetTryMigrationProbingInterval(int v);  // 10..1000
  int GetTryMigrationProbingInterval() const;
  void SetBindToNetworkInterface(bool v);
  bool IsBindToNetworkInterface() const;
  void SetBindToNetworkInterfaceName(const char* name, size_t length);
  const char* GetBindToNetworkInterfaceName() const;
  void SetTextTransmissionEnabled(bool v);
  bool IsTextTransmissionEnabled() const;
  void SetQlnEnabled(bool v);
  bool IsQlnEnabled() const;
  void SetQuickRecoveryEnabled(bool v);
  bool IsQuickRecoveryEnabled() const;
  // Works one way: it takes no value, and no other setter here turns the option off again.
  void SetForceMtuDiscoveryEnabled();
  bool IsForceMtuDiscoveryEnabled() const;
  // A DSCP has six bits, so its highest value is 63 although the parameter can hold 255.
  void SetNetworkDSCP(uint8_t v);
  uint8_t GetNetworkDSCP() const;
  void SetTlsZeroRttEnabled(bool v);
  bool IsTlsZeroRttEnabled() const;
  // Only the white-listed names are kept.
  void SetSendAlgorithmLibraryName(const char* name, size_t length);
  const char* GetSendAlgorithmLibraryName() const;
  // Accepted tags are appended; calls accumulate.
  void SetConnectionOptions(const uint32_t* tags, size_t count);
  // The tags live in a vector that SetConnectionOptions appends to, and growth may move its
  // storage, so fetch the pointer and the count again after each such call. With the first
  // character lowest, MakeTransTag('A', 'B', 'C', 'D') appears here as 0x44434241.
  const uint32_t* GetConnectionOptions(size_t* count) const;
  void SetClientConnectionOptions(const uint32_t* tags, size_t count);
  const uint32_t* GetClientConnectionOptions(size_t* count) const;
  // Kept only when the path is a writable folder.
  void SetZeroRttStorageDir(const char* path);
  // Returned by value, so the caller's string is unaffected by later changes, whereas
  // GetKeyLogPath hands out a bare pointer.
  std::string GetZeroRttStorageDir() const;
  // Has neither a setter nor a field of its own, so look to the other zero-RTT settings when this
  // answer is unexpected.
  bool IsPersistZeroRtt() const;
  void SetKeyLogPath(const char* path, size_t length);
  const char* GetKeyLogPath() const;
  // The connection's datagrams are message-stream fragments: the peer's
  // messages reach OnMessageStreamMessage, and no datagram reaches
  // OnMessage.  Nothing on the wire changes; both ends agree beforehand.
  void SetMessageStreamReceiveEnabled(bool v);
  bool IsMessageStreamReceiveEnabled() const;
  // The one method here that accepts a runner; SetConnectionMigrationEnabled takes only the
  // switch.
  void EnableConnectionMigration(void* runner);
  void* GetConnectionMigrationRunner() const;
  // Deprecated: the verifier goes to the Transporter's constructor.
  void SetTransVerifier(TransVerifier* verifier);
  TransVerifier* GetTransVerifier() const;

 private:
  // These fields are part of an exported class, so adding, removing or reordering one changes its
  // size or layout, and applications must be rebuilt together with the library. The defaults are
  // applied by the constructor, which is defined outside this header.
  uint64_t dcid_ = 0;
  uint64_t scid_ = 0;
  bool do_handshake_ = true;
  bool stay_connected_ = false;
  bool io_delegate_ = false;
  std::string first_secret_;
  std::string second_secret_;
  uint32_t id_ = 0;
  bool timestamp_4dg_enabled_ = false;
  bool encryption_enabled_ = true;
  bool default_stream_enabled_ = false;
  int keep_alive_time_ = 30;
  // 255 leaves the choice to the stack; starting at 0 would instead select the stack's type 0.
  OmnivexCongestionControlType congestion_control_type_ = 255;
  uint32_t initial_stream_flow_control_window_ = 0;
  uint64_t initial_congestion_window_ = 0;
  bool nqe_enabled_ = false;
  // At the defaults one report period spans ten update periods, 1000 ms / 100 ms. The two are set
  // separately, so a report period shorter than the update period is possible.
  int update_nq_period_ = 100;
  int report_nq_period_ = 1000;
  int nqe_max_queue_size_ = 1000;
  double nqe_weight_multiplier_ = 0.8;
  int nqe_rtt_percentile_ = 50;
  // The four migration switches start off, while the numbers among them start inside their
  // setters' ranges, so a switch can be turned on without setting anything else.
  bool migration_enabled_ = false;
  bool migrate_back_enabled_ = false;
  int initial_migrate_back_timeout_ = 1;
  int max_migrate_back_attempts_ = 3;
  int probing_retry_rtt_multiplier_ = 3;
  int max_probing_default_network_attempts_ = 3;
  bool migrate_on_path_degrading_ = false;
  bool migrate_on_network_degradation_ = false;
  double network_degradation_rtt_factor_ = 1.0;
  int try_migration_required_probings_ = 5;
  int try_migration_probing_interval_ = 100;
  // Starts true while the interface name starts empty, so code that reads the switch must also
  // handle a missing name.
  bool bind_to_network_interface_ = true;
  std::string network_interface_name_;
  bool text_transmission_enabled_ = false;
  bool qln_enabled_ = false;
  bool quick_recovery_enabled_ = false;
  bool force_mtu_discovery_ = false;
  uint8_t network_dscp_ = 0;
  bool tls_zero_rtt_enabled_ = false;
  std::string send_algorithm_library_name_;
  // Kept apart from the client options below; repeated calls add to a list and don't replace it,
  // so a fresh config is the way to start over.
  std::vector<uint32_t> connection_options_;
  std::vector<uint32_t> client_connection_options_;
  std::string zero_rtt_storage_dir_;
  std::string key_log_path_;
  // Can't be deleted through a void pointer, so ownership stays with whoever passed the runner,
  // and it must stay alive while a config or connection may still use it.
  void* migration_runner_ = nullptr;
  bool message_stream_receive_ = false;
};

// The whole configuration on one line; secrets appear only as their id.
BEXIL_EXPORT std::ostream& operator<<(std::ostream& os, const TransConfig& config);

}  // namespace bexil
