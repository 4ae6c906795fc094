// The transport configuration: clamps and defaults, tag sets, the library
// white list, secrets and the one-line dump.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bexil/omnivex_log.h"
#include "bexil/trans_config.h"

namespace bexil {
namespace trans_config_test {

// Log lines in order of arrival. SetUp empties it, and tests clear it again before a step whose
// lines they compare as a whole.
std::vector<std::string> g_log;
// Keeps the level and the message without its prefix and its last character, so expected entries
// read like "1 some text". length must be greater than start, as the difference is unsigned.
void Sink(OmnivexLogLevel level, const char*, int, size_t start, const char* text, size_t length) {
  g_log.push_back(std::to_string(level) + " " + std::string(text + start, length - start - 1));
}

class TransConfigTest : public ::testing::Test {
 protected:
  // Installs the sink but sets no log level, so the tests depend on lines of level 0, such as the
  // one for an invalid tag, passing the threshold in force.
  void SetUp() override {
    g_log.clear();
    OmnivexSetLoggingCallback(&Sink);
  }
  // The callback is process-wide; without the reset, later tests would go on writing into g_log.
  void TearDown() override { OmnivexSetLoggingCallback(nullptr); }
};

uint32_t Tag(const char* t) { return TransConfig::MakeTransTag(t[0], t[1], t[2], t[3]); }

// Copies one of the two option sets into a vector, which stays usable when the config changes
// later. It also checks the rule that an empty set is returned as a null pointer.
std::vector<uint32_t> Options(const TransConfig& c, bool client = false) {
  // Starts at a value other than 0, so a getter that forgets to write the count can't pass for one
  // with an empty set.
  size_t n = 99;
  const uint32_t* p = client ? c.GetClientConnectionOptions(&n) : c.GetConnectionOptions(&n);
  if (n == 0) {
    EXPECT_EQ(p, nullptr);
    return {};
  }
  return std::vector<uint32_t>(p, p + n);
}

// Drives setter and getter pairs through member pointers, so a new integer setting needs only a
// row. Clamping must be silent, which the last check on the log confirms.
TEST_F(TransConfigTest, NumbersClampedToTheirRanges) {
  using Set = void (TransConfig::*)(int);
  using Get = int (TransConfig::*)() const;
  // Each row holds the default and then pairs of value set and value read back. The update period
  // turns 5 into 10 and 5000 into 1000, and keeps 10, 500 and 1000. Lower limits differ:
  // default-network probings accept 0, while migrate-back attempts raise it to 1. Keep-alive and
  // controller are not clamped in the values tried: -5 and 1000 come back unchanged.
  const struct { const char* name; Set set; Get get; int def; std::vector<std::pair<int, int>> in_out; } ints[] = {
      {"update period", &TransConfig::SetUpdateNetworkQualityDataPeriod, &TransConfig::GetUpdateNetworkQualityDataPeriod,
       100, {{5, 10}, {5000, 1000}, {10, 10}, {1000, 1000}, {500, 500}}},
      {"report period", &TransConfig::SetReportNetworkQualityDataPeriod, &TransConfig::GetReportNetworkQualityDataPeriod,
       1000, {{9, 10}, {10001, 10000}, {2500, 2500}}},
      {"queue size", &TransConfig::SetNqeMaxDataQueueSize, &TransConfig::GetNqeMaxDataQueueSize, 1000,
       {{99, 100}, {20000, 10000}}},
      {"percentile", &TransConfig::SetNqeRttEstimatePercentile, &TransConfig::GetNqeRttEstimatePercentile, 50,
       {{-3, 0}, {101, 100}, {0, 0}}},
      {"migrate-back timeout", &TransConfig::SetInitialMigrateBackTimeout, &TransConfig::GetInitialMigrateBackTimeout, 1,
       {{0, 1}, {6, 5}}},
      {"migrate-back attempts", &TransConfig::SetMaxMigrateBackAttempts, &TransConfig::GetMaxMigrateBackAttempts, 3,
       {{0, 1}, {9, 5}}},
      {"probing multiplier", &TransConfig::SetInitialProbingRetryTimeoutRttMultiplier,
       &TransConfig::GetInitialProbingRetryTimeoutRttMultiplier, 3, {{0, 1}, {6, 5}}},
      {"default-network probings", &TransConfig::SetMaxProbingDefaultNetworkAttempts,
       &TransConfig::GetMaxProbingDefaultNetworkAttempts, 3, {{0, 0}, {-1, 0}, {6, 5}}},
      {"required probings", &TransConfig::SetTryMigrationRequiredProbings, &TransConfig::GetTryMigrationRequiredProbings,
       5, {{0, 1}, {11, 10}}},
      {"probing interval", &TransConfig::SetTryMigrationProbingInterval, &TransConfig::GetTryMigrationProbingInterval,
       100, {{9, 10}, {1001, 1000}}},
      {"keep-alive", &TransConfig::SetKeepAliveTime, &TransConfig::GetKeepAliveTime, 30, {{-5, -5}, {100000, 100000}}},
      {"controller", &TransConfig::SetCongestionControlType, &TransConfig::GetCongestionControlType, 255,
       {{3, 3}, {1000, 1000}}},
  };
  for (const auto& r : ints) {
    SCOPED_TRACE(r.name);
    // A new object per row, so that the default is read before any setter has run.
    TransConfig c;
    EXPECT_EQ((c.*r.get)(), r.def);
    // The pairs run one after the other on the same object, so each set must also replace the
    // result of the one before.
    for (auto [in, out] : r.in_out) {
      (c.*r.set)(in);
      EXPECT_EQ((c.*r.get)(), out) << in;
    }
  }
  TransConfig c;
  EXPECT_DOUBLE_EQ(c.GetNqeWeightMultiplierPerSecond(), 0.8);
  // The weight is held between 0 and 1, both ends included: -0.5 becomes 0 and 1.5 becomes 1.
  const std::pair<double, double> weights[] = {{-0.5, 0}, {1.5, 1.0}, {0.25, 0.25}};
  for (auto [in, out] : weights) {
    c.SetNqeWeightMultiplierPerSecond(in);
    EXPECT_DOUBLE_EQ(c.GetNqeWeightMultiplierPerSecond(), out);
  }
  EXPECT_DOUBLE_EQ(c.GetNetworkDegradationRttFactor(), 1.0);
  // The lower limit here is 0.1 and not 0, so a factor of 0 can't be stored; 3 is cut to 2.
  const std::pair<double, double> factors[] = {{0, 0.1}, {3, 2.0}, {0.5, 0.5}};
  for (auto [in, out] : factors) {
    c.SetNetworkDegradationRttFactor(in);
    EXPECT_DOUBLE_EQ(c.GetNetworkDegradationRttFactor(), out);
  }
  // Defaults of the rest.
  EXPECT_TRUE(c.GetDoHandshake());
  EXPECT_TRUE(c.IsEncryptionEnabled());
  EXPECT_TRUE(c.IsBindToNetworkInterface());
  // One check for all switches that start as off. A failure shows only that at least one is on,
  // not which.
  EXPECT_FALSE(c.GetStayConnected() || c.IsIoDelegate() || c.IsTimeStamp4DGEnabled() || c.IsDefaultStreamEnabled() ||
               c.IsNqeEnabled() || c.IsConnectionMigrationEnabled() || c.IsMigrateBackEnabled() ||
               c.IsMigrateOnPathDegradingEnabled() || c.IsMigrateOnNetworkDegradationEnabled() ||
               c.IsTextTransmissionEnabled() || c.IsQlnEnabled() || c.IsQuickRecoveryEnabled() ||
               c.IsForceMtuDiscoveryEnabled() || c.IsTlsZeroRttEnabled());
  EXPECT_EQ(c.GetInitialStreamFlowControlWindow(), 0u);
  EXPECT_EQ(c.GetInitialCongestionWindow(), 0u);
  EXPECT_EQ(c.GetNetworkDSCP(), 0);
  // Takes no argument: the call itself switches the setting on.
  c.SetForceMtuDiscoveryEnabled();
  EXPECT_TRUE(c.IsForceMtuDiscoveryEnabled());
  EXPECT_TRUE(g_log.empty());
}

// Covers both option sets: which tags each accepts, that calls add to a set rather than replace
// it, and what is logged for a refusal.
TEST_F(TransConfigTest, TagSetsAccumulateAndLogWhatTheyRefuse) {
  // The first character is the lowest byte: M, T, U, H are 0x4D, 0x54, 0x55, 0x48, which gives
  // 0x4855544D, or 1213551693.
  EXPECT_EQ(TransConfig::MakeTransTag('M', 'T', 'U', 'H'), 1213551693u);
  TransConfig c;
  const uint32_t first[] = {Tag("RACK"), Tag("ZZZZ")};
  // Tags are judged one by one: the unknown ZZZZ is logged and left out, while RACK from the same
  // call is kept.
  c.SetConnectionOptions(first, 2);
  EXPECT_EQ(Options(c), (std::vector<uint32_t>{Tag("RACK")}));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "0 invalid tag : " + std::to_string(Tag("ZZZZ")));
  const uint32_t second[] = {Tag("RIPT")};
  c.SetConnectionOptions(second, 1);
  EXPECT_EQ(Options(c), (std::vector<uint32_t>{Tag("RACK"), Tag("RIPT")}));
  g_log.clear();
  // A null pointer with a count above 0 is reported at level 2. With a count of 0, as in the next
  // call, it is silently accepted. Neither changes the two tags already stored.
  c.SetConnectionOptions(nullptr, 2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"2 invalid parameters"}));
  g_log.clear();
  c.SetConnectionOptions(nullptr, 0);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(Options(c).size(), 2u);

  // Only the connection-option set has NQPL; both have PCCH.
  const uint32_t client[] = {Tag("NQPL"), Tag("PCCH"), Tag("OV02")};
  // The log is still empty from the checks above, so the single line expected afterwards must come
  // from this call.
  c.SetClientConnectionOptions(client, 3);
  EXPECT_EQ(Options(c, true), (std::vector<uint32_t>{Tag("PCCH"), Tag("OV02")}));
  EXPECT_EQ(g_log, (std::vector<std::string>{"0 invalid tag : " + std::to_string(Tag("NQPL"))}));
  // A config without options takes the null pointer branch of Options.
  TransConfig empty;
  EXPECT_TRUE(Options(empty, true).empty());
  // Every tag of both sets is taken.
  const char* all[] = {"OV00", "OV01", "SCC0", "SCC1", "SCC2", "SCC3", "SCC4", "SCC5", "SSPP", "DDFC", "OFDP", "FFDP",
                       "FPHT", "NQPL", "SPR0", "SPR1", "SPR2", "SPR3", "TRTT", "TLPR", "1ACK", "TCID", "PLE1", "AKDU",
                       "APTO", "RACK", "ARC1", "ARC2", "ARC3", "ARC4", "ARC5", "RIPT", "IRC1", "IRC2", "IRC3", "IRC4",
                       "IRC5", "QBIC", "RENO", "TBBR", "B2ON", "10AF", "AKD3", "RPTD", "WLCC", "OV02", "PCCH"};
  std::vector<uint32_t> tags;
  for (const char* t : all) tags.push_back(Tag(t));
  g_log.clear();
  TransConfig full;
  full.SetConnectionOptions(tags.data(), tags.size());
  EXPECT_EQ(Options(full), tags);
  full.SetClientConnectionOptions(tags.data(), tags.size());
  // The client set takes 22 of the 47 tags and logs one line for each of the other 25. The
  // connection-option call before it adds no line, or the count below would be higher. A tag added
  // to the list or to either set changes these numbers.
  EXPECT_EQ(Options(full, true).size(), 22u);
  EXPECT_EQ(g_log.size(), tags.size() - 22);
}

// The common rule for these texts is that a refused value leaves the earlier one in place, so each
// group sets a good value first and then tries bad ones.
TEST_F(TransConfigTest, TextsLibraryWhiteListAndStorageFolder) {
  TransConfig c;
  for (const char* name : {"libsendalgorithm.so", "liblossbasedsendalgorithm.so", "libdelaybasedsendalgorithm.so"}) {
    c.SetSendAlgorithmLibraryName(name, std::strlen(name));
    EXPECT_STREQ(c.GetSendAlgorithmLibraryName(), name);
  }
  EXPECT_TRUE(g_log.empty());
  // Differs from a listed name only by the missing "lib", which shows that the whole name must
  // match. The name set last in the loop stays.
  c.SetSendAlgorithmLibraryName("sendalgorithm.so", 16);
  EXPECT_STREQ(c.GetSendAlgorithmLibraryName(), "libdelaybasedsendalgorithm.so");
  EXPECT_EQ(g_log, (std::vector<std::string>{
                       "1 Provided send algorithm library name is not in the white list, send_algorithm_library_name: "
                       "sendalgorithm.so"}));
  c.SetSendAlgorithmLibraryName("libsendalgorithm.so", 3);  // "lib": not on the list
  // Null, and in the next call a length of 0, count as nothing given. One check after all three
  // bad calls shows that none of them changed the name.
  c.SetSendAlgorithmLibraryName(nullptr, 5);
  c.SetSendAlgorithmLibraryName("x", 0);
  EXPECT_STREQ(c.GetSendAlgorithmLibraryName(), "libdelaybasedsendalgorithm.so");

  // The length decides, not the terminating zero: 4 characters of "eth0xyz" give "eth0", and the
  // getter must return it properly terminated.
  c.SetBindToNetworkInterfaceName("eth0xyz", 4);
  c.SetBindToNetworkInterfaceName(nullptr, 3);
  c.SetBindToNetworkInterfaceName("", 0);
  EXPECT_STREQ(c.GetBindToNetworkInterfaceName(), "eth0");
  c.SetKeyLogPath("/tmp/keys", 9);
  c.SetKeyLogPath(nullptr, 1);
  EXPECT_STREQ(c.GetKeyLogPath(), "/tmp/keys");

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bexil_cfg_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "ro");
  // Read and search rights for the owner but no write right, so the folder exists and yet can't be
  // used for storage.
  chmod((dir / "ro").c_str(), 0500);
  c.SetZeroRttStorageDir(dir.c_str());
  EXPECT_EQ(c.GetZeroRttStorageDir(), dir.string());
  // Persisting needs both a usable folder and TLS zero-RTT switched on. Here only the folder is
  // set; the fresh config further down has only the switch.
  EXPECT_FALSE(c.IsPersistZeroRtt());
  c.SetTlsZeroRttEnabled(true);
  EXPECT_TRUE(c.IsPersistZeroRtt());
  c.SetZeroRttStorageDir((dir / "missing").c_str());
  c.SetZeroRttStorageDir(nullptr);
  // A file is no folder.
  { std::ofstream((dir / "file").string()) << "x"; }
  c.SetZeroRttStorageDir((dir / "file").c_str());
  if (geteuid() != 0) c.SetZeroRttStorageDir((dir / "ro").c_str());  // root writes anywhere
  // One check for all the refused folders: missing, null, a plain file and, unless run as root, a
  // read-only one.
  EXPECT_EQ(c.GetZeroRttStorageDir(), dir.string());
  chmod((dir / "ro").c_str(), 0700);
  std::filesystem::remove_all(dir);
  TransConfig fresh;
  // The whole tree is deleted by now, so this path is refused and the config has no folder when
  // zero-RTT is switched on.
  fresh.SetZeroRttStorageDir((dir / "missing").c_str());
  fresh.SetTlsZeroRttEnabled(true);
  EXPECT_FALSE(fresh.IsPersistZeroRtt());

  int runner = 0;
  // Any address will do as runner here, since the test only compares the pointer and never uses
  // what it points to.
  c.EnableConnectionMigration(&runner);
  EXPECT_EQ(c.GetConnectionMigrationRunner(), &runner);
  g_log.clear();
  // The cast pointer is not a real verifier and must not be used as one. The setter stores
  // nothing, so the getter stays null and only the warning shows that the call happened.
  c.SetTransVerifier(reinterpret_cast<TransVerifier*>(&runner));
  EXPECT_EQ(c.GetTransVerifier(), nullptr);
  EXPECT_EQ(g_log, (std::vector<std::string>{"1 TransConfig::SetTransVerifier is deprecated, please pass the "
                                             "TransVerifier via the constructor of Transporter"}));
  // Copies are whole.
  TransConfig copy(c);
  // The copy has its text and folder, and holds the same runner address: the pointer is copied,
  // not the object behind it.
  EXPECT_STREQ(copy.GetBindToNetworkInterfaceName(), "eth0");
  EXPECT_EQ(copy.GetZeroRttStorageDir(), dir.string());
  EXPECT_EQ(copy.GetConnectionMigrationRunner(), &runner);
}

TEST_F(TransConfigTest, SecretsNeedBothAndNeverShowInTheDump) {
  // Both arrays contain a zero byte, a in the middle and b at the start, so code that treated them
  // as C strings would shorten them and fail the comparisons.
  const uint8_t a[] = {0xde, 0xad, 0x00, 0xbe, 0xef, 0x41, 0x42};
  const uint8_t b[] = {0x00, 0x11, 0x22, 0x33};
  TransConfig c;
  // Three incomplete calls: first length 0, second length 0, first pointer null. Each must leave
  // the id at 0 as well, so that an id never stands without its secrets. They log nothing either,
  // as the last check of the test shows.
  c.SetTls13Secrets(0x1302, a, 0, b, sizeof b);
  c.SetTls13Secrets(0x1302, a, sizeof a, b, 0);
  c.SetTls13Secrets(0x1302, nullptr, 3, b, sizeof b);
  EXPECT_EQ(c.GetTls13SecretsId(), 0u);
  EXPECT_TRUE(c.GetFirstTls13Secret().empty());
  c.SetTls13Secrets(0x1302, a, sizeof a, b, sizeof b);
  EXPECT_EQ(c.GetTls13SecretsId(), 0x1302u);
  EXPECT_EQ(c.GetFirstTls13Secret(), std::string(reinterpret_cast<const char*>(a), sizeof a));
  EXPECT_EQ(c.GetSecondTls13Secret(), std::string(reinterpret_cast<const char*>(b), sizeof b));

  std::ostringstream def;
  def << TransConfig();
  // Compares the complete text, so any new, renamed or reordered field, or a changed default, has
  // to be carried over here.
  EXPECT_EQ(def.str(),
            "TransConfig: IsEncryptionEnabled: 1, GetTransVerifier: 0, GetKeepAliveTime: 30, IsNqeEnabled: 0, "
            "UpdateNetworkQualityDataPeriod: 100, ReportNetworkQualityDataPeriod: 1000, GetNqeMaxDataQueueSize: 1000, "
            "GetNqeWeightMultiplierPerSecond: 0.8, GetNqeRttEstimatePercentile: 50, IsConnectionMigrationEnabled: 0, "
            "IsMigrateBackEnabled: 0, GetInitialMigrateBackTimeout: 1, GetMaxMigrateBackAttempts: 3, "
            "GetInitialProbingRetryTimeoutRttMultiplier: 3, GetMaxProbingDefaultNetworkAttempts: 3, "
            "IsMigrateOnPathDegradingEnabled: 0, IsMigrateOnNetworkDegradationEnabled: 0, "
            "GetNetworkDegradationRttFactor: 1, GetTryMigrationRequiredProbings: 5, GetTryMigrationProbingInterval: 100, "
            "IsBindToNetworkInterface: 1, GetDcid: 0, GetScid: 0, GetDoHandshake: 1, IsIoDelegate: 0, "
            "CongestionControlType: 255, id_: 0, is_timestamp_for_datagram_enabled_: 0");
  c.SetDcid(0x1122334455667788ull);
  // A third has no exact decimal form. The stream's default precision of six digits prints it as
  // 0.333333.
  c.SetNqeWeightMultiplierPerSecond(1.0 / 3);
  c.SetTimeStamp4DGEnabled(true);
  c.SetDoHandshake(false);
  std::ostringstream os;
  os << c;
  const std::string line = os.str();
  EXPECT_NE(line.find("GetNqeWeightMultiplierPerSecond: 0.333333,"), std::string::npos) << line;
  EXPECT_NE(line.find("GetDcid: 1234605616436508552,"), std::string::npos) << line;
  EXPECT_NE(line.find("GetDoHandshake: 0,"), std::string::npos) << line;
  // The id is part of the dump, in decimal: 0x1302 is 4866.
  EXPECT_NE(line.find(", id_: 4866, is_timestamp_for_datagram_enabled_: 1"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // No byte sequence of either secret.
  EXPECT_EQ(line.find(std::string(reinterpret_cast<const char*>(a), 3)), std::string::npos);
  EXPECT_EQ(line.find("\xbe\xef"), std::string::npos);
  // The length must be passed: b starts with a zero byte, so as a C string it would be empty, and
  // an empty text is found in any line.
  EXPECT_EQ(line.find(std::string(reinterpret_cast<const char*>(b), sizeof b)), std::string::npos);
  EXPECT_EQ(line.find("deadbeef"), std::string::npos);
  EXPECT_TRUE(g_log.empty());
}

}  // namespace trans_config_test
}  // namespace bexil
