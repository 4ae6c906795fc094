// Engine start-up on the client and on the desktop agent: endpoint, paths,
// log, access token, agent facts and identity.
#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "HCipherKit.h"
#include "HHostFacts.h"
#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HUpdaterSysInfo.h"
#include "HZenoBlk.h"
#include "HZenoCrlStore.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "zorvic.h"

namespace {

const char kMacLogDir[] = "/Library/Logs/Nimbrel/ClientUpdaterLog/";
const char kUbuntuLogDir[] = "/var/log/NimbrelLog/ClientUpdaterLog/";
const char kWindowsLogDir[] = "C:\\KrxLog\\Nimbrel\\ClientUpdaterLog\\";
const char kOtherLogDir[] = "/opt/apps/com.orvane.Quillmoor/files/NimbrelLog/ClientUpdaterLog/";
const char kAgentExceptionDir[] = "/var/log/krxlog/upgrade/";
// InitLog builds the log name from this prefix and PrunePassLogs deletes only names that start
// with it, so both must go on using the same text.
const char kPassLogPrefix[] = "clientUpdater_";
// Counts passes, not files, and includes the pass that is starting: with 20, at most 19 earlier
// passes keep their logs.
constexpr size_t kKeptPassLogs = 20;

// getline and the keyfile reader may leave the carriage return of a CRLF line on the value. One is
// removed, so "abc\r" becomes "abc"; an empty string is left alone.
void StripOneCr(std::string& text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
}

// The package-signing CA pinned by the installation, and where the newest
// revocation lists seen for it are kept.
void SetPackageCa(bool agent, const std::string& versionKeyfile) {
  // Both start-ups come through here after ReadLimits, so the age limit for revocation lists is
  // handed over before the first list is chosen below.
  std::string ca = agent ? zeno::SystemPath(zenokeys::kAgentPackageCaFile)
                         : zeno::InstallDir() + zenokeys::kClientPackageCaRelative;
  HCmsBlk::SetTrustedCaFile(ca.c_str());
  std::string kept = agent ? zeno::SystemPath(zenokeys::kAgentKeptCrlDir)
                           : zeno::InstallDir() + zenokeys::kClientKeptCrlDirRelative;
  // The store must be named before SeedKeptCrl and ChooseCrl are called, since neither is given
  // its path.
  SetKeptCrlStore(kept, ca);
  // The list the installation shipped with: a fresh one knows its revocations.
  std::string bundledCrl = ca.substr(0, ca.rfind('.')) + ".crl";
  SeedKeptCrl(bundledCrl);
  // So is the signing time of its own content.
  SeedSigningTimes(versionKeyfile, ChooseCrl(bundledCrl));
  ZENO_LOG_INFO("package signing CA: %s, kept revocation lists: %s", ca.c_str(), kept.c_str());
}

// A positive byte count, or fallback.
int64_t LimitValue(const std::string& file, const char* key, int64_t fallback) {
  char buf[64] = {0};
  if (IniGetString(zenokeys::kLimitsSection, key, "", buf, sizeof buf, file.c_str()) != 0 || !*buf) return fallback;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would reject a good number.
  errno = 0;
  long long n = std::strtoll(buf, &end, 10);
  // The whole text must be a number above zero: "1048576" is accepted, "10MB" stops at "M" and is
  // refused, and "0" or "-5" falls back too.
  if (errno != 0 || *end != '\0' || n <= 0) {
    ZENO_LOG_ERROR("%s: %s=%s is no byte count; keeping %lld", file.c_str(), key, buf,
                   static_cast<long long>(fallback));
    return fallback;
  }
  return n;
}

}  // namespace

// Needs m_updaterDir, which both start-ups set just before the call. Each limit falls back by
// itself, so one bad line leaves the others in force.
void HZenoUpdate::ReadLimits() {
  std::string file = m_updaterDir + zenokeys::kLimitsKeyfileName;
  m_maxDownloadBytes = LimitValue(file, zenokeys::kMaxDownloadBytesKey, kDefaultMaxPackageBytes);
  m_maxUnpackedBytes = LimitValue(file, zenokeys::kMaxUnpackedBytesKey, kDefaultMaxPackageBytes);
  m_minDownloadRate = LimitValue(file, zenokeys::kMinDownloadRateKey, kDefaultMinDownloadRate);
  m_lowSpeedSeconds = LimitValue(file, zenokeys::kLowSpeedSecondsKey, kDefaultLowSpeedSeconds);
  m_maxCrlAgeDays = LimitValue(file, zenokeys::kMaxCrlAgeDaysKey, kDefaultMaxCrlAgeDays);
  SetMaxCrlAgeDays(m_maxCrlAgeDays);
  ZENO_LOG_INFO("package bounds: download %lld bytes, unpacked %lld bytes", static_cast<long long>(m_maxDownloadBytes),
                static_cast<long long>(m_maxUnpackedBytes));
  ZENO_LOG_INFO("a download may take %lld s; a revocation list is current for %lld days",
                static_cast<long long>(DownloadDeadlineSeconds(m_maxDownloadBytes, m_minDownloadRate)),
                static_cast<long long>(m_maxCrlAgeDays));
}

// Returns false only when another holder has the lock. The lock is taken on the directory of the
// status file, so m_statusFilePath must be set and its directory created first. A repeated call
// while the lock is held returns true at once.
bool HZenoUpdate::LockPass() {
  if (m_passLockFd >= 0) return true;
  std::string dir = m_statusFilePath.substr(0, m_statusFilePath.rfind('/'));
  // A status file directly under the root, such as "/x.json", leaves nothing before the slash.
  if (dir.empty()) dir = "/";
  // A flock belongs to the open file, not to the process: without O_CLOEXEC a program started from
  // here would inherit the descriptor and could hold the lock after this process closes it.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // The pass cannot write its status file either; it fails on its own.
    ZENO_LOG_ERROR("cannot open %s for the pass lock, errno[%d]", dir.c_str(), errno);
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so the reason is saved before the descriptor is released.
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return false;
    ZENO_LOG_ERROR("cannot lock %s, errno[%d]", dir.c_str(), err);
    return true;
  }
  m_passLockFd = fd;
  return true;
}

// Resetting the descriptor to -1 makes a second call do nothing and lets LockPass take the lock
// again.
void HZenoUpdate::UnlockPass() {
  if (m_passLockFd < 0) return;
  close(m_passLockFd);  // ends the lock
  m_passLockFd = -1;
}

// The agent gets an empty path, and InitLog returns before asking for one there. Only the Mac
// folder lies under the home directory; an unlisted system shares the last folder.
std::string LogPath(int32_t endpointType, int32_t osType) {
  if (endpointType == ENDPOINT_AGENT) return std::string();
  switch (osType) {
    case OS_UBUNTU: return zeno::SystemPath(kUbuntuLogDir);
    case OS_MAC: return zeno::HomePath(kMacLogDir);
    case OS_WINDOWS: return kWindowsLogDir;
    default: return zeno::SystemPath(kOtherLogDir);
  }
}

// Unlike LogPath, this has no case for Mac or Windows: on the client everything but Ubuntu gets
// the common folder.
std::string GetExceptionPath(int32_t endpointType, int32_t osType) {
  if (endpointType == ENDPOINT_AGENT) return zeno::SystemPath(kAgentExceptionDir);
  if (osType == OS_UBUNTU) return zeno::SystemPath(kUbuntuLogDir);
  return zeno::SystemPath(kOtherLogDir);
}

std::string GetDownloadPath(int32_t) { return zeno::HomePath(zenokeys::kClientDownloadDir); }

// The match is exact and case-sensitive, so "kylinv10" and "kylinv10_sp1" are told apart whatever
// the order of the tests.
int32_t CovertServerOsTypeStringToEnum(const std::string& text) {
  if (text == "windows") return OS_WINDOWS;
  if (text == "uos20") return OS_UOS;
  if (text == "ubuntu1804") return OS_UBUNTU;
  if (text == "kylinv10_sp1") return OS_KYLIN;
  if (text == "kylinv10") return OS_KYLIN_SECOND;
  ZENO_LOG_ERROR("invalid os type=%s", text.c_str());
  return OS_UNKNOWN;
}

// Takes a file path and creates the folder that holds it: "/a/b/c.json" creates "/a/b". A folder
// must be passed with a trailing slash, or its last part is taken for a file name. A path without
// a slash, or with its only slash in front, creates nothing.
void CheckDirExist(const std::string& path) {
  ZENO_LOG_INFO("Check %s exist", path.c_str());
  std::string dir = path;
  for (char& c : dir)
    if (c == '\\') c = '/';
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return;
  dir.resize(slash);
  if (dir.empty()) return;
  HUpdaterBasic::CreateAllDir(dir);
}

int HZenoUpdate::InitClientUpdater(const std::string& portalAddress, const std::string& token,
                                   const std::string& rawToken, const std::string& language) {
  if (m_initialised) return 0;
  // Checked before the initialised flag is set, so a call that fails here can be repeated once
  // HOME is present.
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // Every client path and the log directory are built from it.
    ZENO_LOG_ERROR("HOME is not set: the client paths cannot be formed");
    return -10000;
  }
  m_initialised = true;
  m_endpointType = ENDPOINT_CLIENT;
  m_language = language;
  m_chipType = HUpdaterBasic::GetChipArchitecture();
  // The system type must be known before InitLog, because LogPath chooses the folder by it.
  m_osType = HUpdaterBasic::GetClientOsTypeFromOsRelease();
  InitLog();
  // Every portal request carries the access token, and the portal gives the policy.
  if (!HUpdaterCurl::IsHttpsUrl(portalAddress)) {
    ZENO_LOG_ERROR("the portal address %s is not https: no request is sent", portalAddress.c_str());
    m_initFailure = "the portal address " + portalAddress + " is not https: no request is sent";
    return -10000;
  }
  if (HUpdaterSysInfo::IsProfileTerminal() && HUpdaterSysInfo::IsCenterm()) CloseWriteProtect();
  m_portalAddress = portalAddress;
  m_token = token;

  m_accessToken.clear();
  // A raw token is used as given; otherwise the encoded one is decoded. If decoding fails the
  // access token stays empty and start-up goes on, with length 0 in the log.
  if (!rawToken.empty()) {
    m_accessToken = rawToken;
  } else {
    unsigned char plain[256];
    memset(plain, 0, sizeof plain);
    if (HZenoBlk::DecodeClientToken(token, plain, sizeof plain)) {
      // The length is bounded by the buffer, so a result that fills all 256 bytes without a
      // terminator is not read past its end.
      size_t n = strnlen(reinterpret_cast<const char*>(plain), sizeof plain);
      m_accessToken.assign(reinterpret_cast<const char*>(plain), n);
    }
    // The decoded token is wiped from the stack on success and failure alike. memset_s is used
    // because a compiler may drop a plain memset on a buffer that is not read again.
    memset_s(plain, sizeof plain, 0, sizeof plain);
  }
  // Only the length of either form of the token reaches the log.
  ZENO_LOG_INFO("access token length=%d", static_cast<int>(m_accessToken.size()));

  // The installed versions are kept beside the running tool, wherever it is installed.
  m_versionKeyfilePath = zeno::InstallDir() + zenokeys::kClientVersionKeyfileName;
  m_statusFilePath = zeno::HomePath(zenokeys::kClientStatusFile);
  m_downloadDir = GetDownloadPath(m_osType);
  ZENO_LOG_INFO("init client product type=%d, chip architecture=%d, os type=%d", m_productType, m_chipType,
                m_osType);
  if (NeedRestartToCompatibleWithOldConfigPath() || NeedRestartToCleanBackUpFiles()) {
    ZENO_LOG_INFO("Restart to Get Right");
    return -10000;
  }
  // LockPass opens this directory, so it has to exist first; on a first run it may not.
  CheckDirExist(m_statusFilePath);
  if (!LockPass()) {
    // Lets a caller tell this case from the other start-up failures, which return the same -10000.
    m_anotherPassRunning = true;
    ZENO_LOG_INFO("another update pass is running");
    return -10000;
  }
  m_updaterDir = zeno::InstallDir() + zenokeys::kClientUpdaterDirRelative;
  ReadLimits();
  // libcurl's global set-up belongs before other threads use the library, so it stays ahead of
  // GetConfigFromPX and StartPxTokenThread.
  curl_global_init(CURL_GLOBAL_ALL);
  SetPackageCa(false, m_versionKeyfilePath);
  HZenoLog::GetInstance()->WriteLog(__FILE__, __LINE__, "HTraceException", ZENO_TAG, "Info", "%s",
                                    "Exception not registered due to script return value capture error");
  HUpdaterBasic::CleanRemoveFileList();
  GetConfigFromPX();
  StartPxTokenThread();
  return 0;
}

namespace {

// Groups the log files by pass, ranks the passes by their newest file and deletes all files of
// those beyond keep. A folder that cannot be opened is left as it is.
void PrunePassLogs(const std::string& dir, const std::string& own, size_t keep) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // A pass's log and what rotated out of it (".log.1") go together.
  std::map<std::string, time_t> passes;
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    size_t log = name.find(".log");
    if (name.rfind(kPassLogPrefix, 0) != 0 || log == std::string::npos) continue;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link, like a directory, is passed over even
    // when its name fits.
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The 4 is the length of ".log": "clientUpdater_812.log.1" and "clientUpdater_812.log" both
    // give "clientUpdater_812.log" and count as one pass.
    std::string pass = name.substr(0, log + 4);
    files.push_back(name);
    // A new map entry starts at 0, so the first file sets the time and later ones can only raise
    // it.
    time_t& newest = passes[pass];
    if (st.st_mtime > newest) newest = st.st_mtime;
  }
  closedir(d);
  // The pass starting now is the newest whatever its clock says.
  passes[own] = std::numeric_limits<time_t>::max();
  if (passes.size() <= keep) return;
  std::vector<std::pair<time_t, std::string>> order;
  for (const auto& p : passes) order.push_back({p.second, p.first});
  // Newest first; equal times are ordered by name, so the choice of what to delete does not vary
  // between runs.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::set<std::string> old;
  // Positions 0 to keep - 1 survive, and everything from position keep on is marked as old.
  for (size_t i = keep; i < order.size(); ++i) old.insert(order[i].second);
  for (const std::string& name : files)
    if (old.count(name.substr(0, name.find(".log") + 4))) unlink((dir + "/" + name).c_str());
}

}  // namespace

// Pruning comes before the log path is set, and the name passed to it is the one this pass will
// write, which protects that log.
void HZenoUpdate::InitLog() {
  if (m_endpointType != ENDPOINT_CLIENT) return;
  char name[255];
  int n = sprintf_s(name, sizeof name, "%s%d.log", kPassLogPrefix, HHostFacts::GetProcessId());
  if (n <= 0) {
    ZENO_LOG_ERROR("Set Log Failed");
    return;
  }
  // One log a pass: the folder keeps the newest passes' only.
  std::string dir = LogPath(m_endpointType, m_osType);
  PrunePassLogs(dir, name, kKeptPassLogs);
  HZenoLog::GetInstance()->SetLogPath(name, dir.c_str());
}

// SetServerPath has to come first, as the steps after it read the member paths it fills. The
// results of the version and identity reads are not checked here, so start-up goes on without them
// and the log tells what failed.
void HZenoUpdate::InitServerUpdater() {
  if (m_initialised) return;
  ZENO_LOG_INFO("Init Updater version:%s", ZENO_UPDATER_VERSION);
  HZenoBlk::ModifySemPerm();
  m_initialised = true;
  m_endpointType = ENDPOINT_AGENT;
  // Set before anything here could send a request.
  HUpdaterCurl::SetAgentSide(true);
  SetServerPath();
  CheckDirExist(m_statusFilePath);
  m_updaterDir = zeno::SystemPath(zenokeys::kAgentUpdaterDir);
  ReadLimits();
  curl_global_init(CURL_GLOBAL_ALL);
  SetPackageCa(true, m_versionKeyfilePath);
  ReadTMVVersionInfo();
  GetServerConfigFromIni();
  HZenoLog::GetInstance()->WriteLog(__FILE__, __LINE__, "HTraceException", ZENO_TAG, "Info", "%s",
                                    "Exception not registered due to script return value capture error");
  HUpdaterBasic::CleanRemoveFileList();
}

void HZenoUpdate::SetServerPath() {
  m_identityKeyfilePath = zeno::SystemPath(zenokeys::kIdentityKeyfile);
  m_mainServiceKeyfilePath = zeno::SystemPath(zenokeys::kMainServiceKeyfile);
  m_desktopInfoKeyfilePath = zeno::SystemPath(zenokeys::kDesktopInfoKeyfile);
  m_agentVersionFilePath = zeno::SystemPath(zenokeys::kAgentVersionFile);
  m_versionKeyfilePath = zeno::SystemPath(zenokeys::kAgentVersionKeyfile);
  m_statusFilePath = zeno::SystemPath(zenokeys::kAgentStatusFile);
  m_downloadDir = zeno::SystemPath(zenokeys::kAgentDownloadDir);
}

// The result tells only whether the version file could be parsed. After a failure the three facts
// may still have been recovered from the facts file, so look at the members too.
int HZenoUpdate::ReadTMVVersionInfo() {
  int ret = ReadTMVVersionInfoFromIni();
  SaveOrRecoverKrxType();
  ZENO_LOG_INFO("ReadTMVVersionInfo, product_type=%d, os_type=%d, chip_type=%d", m_productType, m_osType,
                m_chipType);
  return ret;
}

// Collects the type and version lines, then splits the type into product, system and chip. The
// version is stored even when the type is invalid, and in that case the three facts keep their
// earlier values.
int HZenoUpdate::ReadTMVVersionInfoFromIni() {
  std::ifstream in(m_agentVersionFilePath, std::ios::binary);
  if (!in) {
    ZENO_LOG_ERROR("Open %s failed", m_agentVersionFilePath.c_str());
    return -10000;
  }
  std::string type;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first colon separates, so a value may contain more. Spaces are not trimmed, and a
    // repeated key takes its last value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    StripOneCr(value);
    if (key == zenokeys::kAgentTypeLineKey)
      type = value;
    else if (key == zenokeys::kAgentVersionLineKey)
      m_agentVersion = value;
  }
  ZENO_LOG_INFO("Current type is %s, tmv version %s", type.c_str(), m_agentVersion.c_str());
  // The system name is whatever lies between the first and the last dash. In
  // "A-kylinv10_sp1-arm64" the dashes are at 1 and 14, which gives 12 characters, "kylinv10_sp1".
  // With a single dash both positions are equal and the type is refused.
  size_t first = type.find('-');
  size_t last = type.rfind('-');
  if (first == std::string::npos || first == last) {
    ZENO_LOG_ERROR("invalid systemType:%s", type.c_str());
    return -10000;
  }
  m_productType = EnumHelper::ProductTypeStrToEnum(type.substr(0, first));
  m_osType = CovertServerOsTypeStringToEnum(type.substr(first + 1, last - first - 1));
  m_chipType = HUpdaterBasic::CovertChipArchitectureStringToEnum(type.substr(last + 1));
  return 0;
}

// Reads no registry: the system is fixed as Windows, the chip follows from the word size, and the
// whole first line of the agent version file is the version. The facts are set before the file is
// opened, so they stand even when -10000 is returned.
int HZenoUpdate::ReadTMVVersionInfoFromRegistry() {
  m_productType = EnumHelper::ProductTypeStrToEnum("");
  m_chipType = HHostFacts::Is64BitsSystem() ? CHIP_X86_64 : CHIP_X86;
  m_osType = OS_WINDOWS;
  ZENO_LOG_INFO("current TMV product type=%d, chip architecture=%d, osType=%d", m_productType, m_chipType,
                m_osType);
  std::ifstream in(m_agentVersionFilePath, std::ios::binary);
  if (!in) {
    ZENO_LOG_ERROR("Open %s failed", m_agentVersionFilePath.c_str());
    return -10000;
  }
  std::string line;
  std::getline(in, line);
  m_agentVersion = line;
  ZENO_LOG_INFO("Current tmv version %s", m_agentVersion.c_str());
  return 0;
}

// Here -1 marks a fact as unknown. The facts file is rewritten only when all three are known, so a
// partly failed read cannot replace good saved values.
void HZenoUpdate::SaveOrRecoverKrxType() {
  std::string path = zeno::SystemPath(zenokeys::kAgentFactsFile);
  if (m_productType != -1 && m_osType != -1 && m_chipType != -1) {
    CheckDirExist(path);
    std::ofstream out(path, std::ios::trunc);
    out << "[" << zenokeys::kTmvSection << "]\n"
        << zenokeys::kProductTypeKey << "=" << m_productType << "\n"
        << zenokeys::kOsTypeKey << "=" << m_osType << "\n"
        << zenokeys::kChipTypeKey << "=" << m_chipType << "\n";
    // Output is buffered, so a full disk may show only on flushing; the stream is tested after
    // that.
    out.flush();
    if (!out) ZENO_LOG_ERROR("write %s failed", path.c_str());
    return;
  }
  // Each fact is recovered separately. With product 2, system -1 and chip 1, only the system is
  // taken from the file; if the file has none, it stays -1.
  if (m_productType == -1) m_productType = IniGetInt(zenokeys::kTmvSection, zenokeys::kProductTypeKey, -1, path.c_str());
  if (m_osType == -1) m_osType = IniGetInt(zenokeys::kTmvSection, zenokeys::kOsTypeKey, -1, path.c_str());
  if (m_chipType == -1) m_chipType = IniGetInt(zenokeys::kTmvSection, zenokeys::kChipTypeKey, -1, path.c_str());
  ZENO_LOG_INFO("recovery sys info from %s", path.c_str());
}

// Always returns 0: a missing file or value is only logged, and the member concerned ends up
// empty.
int HZenoUpdate::GetServerConfigFromIni() {
  ZENO_LOG_INFO("Read KRXServer config");
  const char* path = m_identityKeyfilePath.c_str();
  if (!HUpdaterBasic::IsFileExist(m_identityKeyfilePath)) ZENO_LOG_ERROR("%s does not exist", path);
  struct Item {
    const char* key;
    std::string* member;
    // Used as the format string of the log call with the path as its argument, so each text needs
    // exactly one %s.
    const char* failure;
  } items[] = {
      {zenokeys::kTenantIdKey, &m_tenantId, "Failed to get TenantId from %s"},
      {zenokeys::kUuidKey, &m_uuid, "Failed to get UUID from %s"},
      {zenokeys::kSidListKey, &m_sidList, "Failed to get ListOfSIDs from %s"},
      {zenokeys::kSecretKeyKey, &m_secretKey, "Failed to get SK from %s"},
  };
  for (const Item& item : items) {
    // The extra byte is for the terminator: a value may have up to 1023 characters.
    char value[zenokeys::kIdentityValueMax + 1];
    // Clearing first means a failed read leaves an empty string instead of stray stack bytes.
    memset(value, 0, sizeof value);
    if (IniGetString(zenokeys::kIdentitySection, item.key, "", value, sizeof value, path) != 0)
      HZenoLog::GetInstance()->WriteLog(__FILE__, __LINE__, __FUNCTION__, ZENO_TAG, "Error", item.failure, path);
    *item.member = value;
    StripOneCr(*item.member);
    // The secret key passes through this buffer too, so it is wiped after each item with a call
    // the compiler may not leave out.
    memset_s(value, sizeof value, 0, sizeof value);
  }
  ZENO_LOG_INFO("Read KRXServer config Success");
  return 0;
}

int HZenoUpdate::GetServerConfig() { return GetServerConfigFromIni(); }

void HZenoUpdate::GetServerConfigFromRegistry() {}

void HZenoUpdate::BackupOrRecoverySk() {}

int32_t HZenoUpdate::GetWinTMVType() { return EnumHelper::ProductTypeStrToEnum(""); }
