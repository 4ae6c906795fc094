/*
 * Works out which client OS type this machine reports and translates that code into names and
 * numbers for callers. DetectedOsType looks at the CPU brand on first use and caches the answer in
 * g_osType, with g_detecOs marking it as valid; GetClientOSType, GetOsTypeMinorCode and the CORRA,
 * EBBET and FENRA tests go through that cache. A separate path reads a terminal model from an INI
 * profile and touches shared state only by setting g_isOrvaneTC. That flag stays false until
 * GetClientOSTypeFromConfigFile has met a model listed in kProfileModels.
 */
#include "HHostProfile.h"

#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "HHostProfileInternal.h"
#include "HJournal.h"
#include "HKeyfile.h"
#include "KrxMacHost.h"

int g_osType = KRX_CLIENT_OS_TYPE_UNKNOWN;
bool g_detecOs = false;
bool g_isOrvaneTC = false;
char g_tcName[32] = {0};

namespace CLIENT_OS_TYPE {
// No terminal profile on this client.
std::string g_infoFilePath;
std::string g_oldFilePath;
}  // namespace CLIENT_OS_TYPE

namespace {

// ClientOSType2Str indexes this table with the numeric code, so the entries must stay in the order
// of the enum values, with no gaps.
const char* const kOsTypeNames[] = {
    "KRX_CLIENT_OS_TYPE_UNKNOWN",
    "KRX_CLIENT_OS_TYPE_WIN_32",
    "KRX_CLIENT_OS_TYPE_WIN_64",
    "KRX_CLIENT_OS_TYPE_LINUX_ARM_AVEL",
    "KRX_CLIENT_OS_TYPE_LINUX_ARM_BRYN",
    "KRX_CLIENT_OS_TYPE_LINUX_X86_32",
    "KRX_CLIENT_OS_TYPE_LINUX_X86_64",
    "KRX_CLIENT_OS_TYPE_IOS",
    "KRX_CLIENT_OS_TYPE_MAC",
    "KRX_CLIENT_OS_TYPE_ANDROID_MOBILE",
    "KRX_CLIENT_OS_TYPE_ANDROID_TC",
    "KRX_CLIENT_OS_TYPE_HTML5",
    "KRX_CLIENT_OS_TYPE_LINUX_ARMHF",
    "KRX_CLIENT_OS_TYPE_MAC_M1",
    "KRX_CLIENT_OS_TYPE_ARM_64_CORRA",
    "KRX_CLIENT_OS_TYPE_ANDROID_TC_DUNMO",
    "KRX_CLIENT_OS_TYPE_LINUX_ARM_COMM",
    "KRX_CLIENT_OS_TYPE_ANDROID_LOWEND",
    "KRX_CLIENT_OS_TYPE_LINUX_X86_64_EBBET",
    "KRX_CLIENT_OS_TYPE_LINUX_X86_64_FENRA",
    "KRX_CLIENT_OS_TYPE_LINUX_X86_64_GARTH",
};

// Codes missing here count as thin clients: GetOsTypeMinorCode gives them kThinClientMinorCode and
// GetPolicyName returns an empty string.
const std::map<int, std::string> kPolicyNames = {
    {KRX_CLIENT_OS_TYPE_WIN_32, "ScTypeWindow"},     {KRX_CLIENT_OS_TYPE_WIN_64, "ScTypeWindow"},
    {KRX_CLIENT_OS_TYPE_LINUX_X86_32, "ScTypeLinux"}, {KRX_CLIENT_OS_TYPE_LINUX_X86_64, "ScTypeLinux"},
    {KRX_CLIENT_OS_TYPE_LINUX_ARMHF, "ScTypeLinux"},  {KRX_CLIENT_OS_TYPE_LINUX_ARM_COMM, "ScTypeLinux"},
    {KRX_CLIENT_OS_TYPE_IOS, "ScTypeIos"},            {KRX_CLIENT_OS_TYPE_MAC, "ScTypeMac"},
    {KRX_CLIENT_OS_TYPE_MAC_M1, "ScTypeMac"},         {KRX_CLIENT_OS_TYPE_ANDROID_MOBILE, "ScTypeAndroid"},
    {KRX_CLIENT_OS_TYPE_HTML5, "ScTypeH5"},
};

const std::map<std::string, int> OSTypeMinorCode = {
    {"ScTypeWindow", 1}, {"ScTypeLinux", 2}, {"ScTypeMac", 3}, {"TcTypeAll", 4}, {"ScTypeAndroid", 5},
};

constexpr int kThinClientMinorCode = 4;

// The maker's terminal models that the profile reader recognises.
const std::vector<std::string> kProfileModels = {"Avel", "Bryn", "Corra", "Ebbet", "Fenra", "Garth"};
// Models of a registry-based check that this client does not make.
const std::vector<std::string> kRegistryModels = {"Avel", "Bryn", "Corra", "Dunmo"};

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

int DetectedOsType() {
  // Once g_detecOs is set, g_osType is returned as it stands, so presetting both decides the
  // result without a hardware query.
  if (g_detecOs) return g_osType;
  KRX_CLIENT_OS_TYPE code = KRX_CLIENT_OS_TYPE_MAC;
  GetMacOSChipType(code);
  g_osType = code;
  g_detecOs = true;
  return g_osType;
}

}  // namespace

void GetMacOSChipType(KRX_CLIENT_OS_TYPE& code) {
  // The plain Mac code is stored first, so a failed query still leaves a usable answer; only a
  // brand containing "Apple" changes it.
  code = KRX_CLIENT_OS_TYPE_MAC;
  char brand[256] = {0};
  size_t len = sizeof brand;
  if (krx_macos::SysctlByName("machdep.cpu.brand_string", brand, &len) != 0) return;
  brand[sizeof brand - 1] = 0;
  HJLOG(HLOG_INFO, "chip type:%s", brand);
  if (strstr(brand, "Apple") != nullptr) code = KRX_CLIENT_OS_TYPE_MAC_M1;
}

std::string GetTCConfileFilePath() {
  // g_infoFilePath wins over g_oldFilePath. While both are empty, FileExists rejects them without
  // calling stat, and the empty result tells the caller there is no profile.
  if (FileExists(CLIENT_OS_TYPE::g_infoFilePath)) return CLIENT_OS_TYPE::g_infoFilePath;
  HJLOG(HLOG_ERROR, "%s is not exits!", CLIENT_OS_TYPE::g_infoFilePath.c_str());
  if (FileExists(CLIENT_OS_TYPE::g_oldFilePath)) return CLIENT_OS_TYPE::g_oldFilePath;
  HJLOG(HLOG_ERROR, "%s is not exits!", CLIENT_OS_TYPE::g_oldFilePath.c_str());
  return std::string();
}

std::string GetClientOSTypeFromConfigFile() {
  std::string path = GetTCConfileFilePath();
  if (path.empty()) {
    HJLOG(HLOG_ERROR, "Config File is not exist");
    return std::string();
  }
  std::vector<char> buffer(4096, 0);
  if (IniGetString("TermProfile", "TCModelID", "", buffer.data(), static_cast<int>(buffer.size()),
                   path.c_str()) != 0) {
    HJLOG(HLOG_ERROR, "Failed to get TCModelID from %s", path.c_str());
    return std::string();
  }
  // The model is whatever follows the first bar: "X1|Avel" yields "Avel", and "X1|" is refused
  // because nothing follows.
  const char* bar = strchr(buffer.data(), '|');
  if (bar == nullptr || bar[1] == 0) {
    HJLOG(HLOG_ERROR, "No '|' found in buffer or '|' is at the end of the string.");
    return std::string();
  }
  std::string model(bar + 1);
  HJLOG(HLOG_INFO, "clientOSTypeString = %s", model.c_str());
  // The flag needs an exact match and is not cleared for other models, which are still returned to
  // the caller.
  for (const auto& m : kProfileModels) {
    if (m == model) g_isOrvaneTC = true;
  }
  return model;
}

std::string GetClientOSTypeLinux() { return GetClientOSTypeFromConfigFile(); }

bool IsTermXXDevice(const char* model) {
  // A null or empty model counts as a match before any file is read.
  if (model == nullptr || model[0] == 0) return true;
  const char* paths[] = {"/config/orvane/TermProfile.ini", "/apps/orvane/TermProfile.ini"};
  for (const char* p : paths) {
    char value[256] = {0};
    std::string path = krx_macos::RootPath(p);
    // With a null default, a missing file or key leaves value zeroed, so the search below finds
    // nothing and the next path is tried. The model may match anywhere in the value, on either
    // side of a bar.
    IniGetString("TermProfile", "TCModelID", nullptr, value, sizeof value, path.c_str());
    if (strstr(value, model) != nullptr) return true;
  }
  return false;
}

extern "C" {

int GetClientOSType() { return DetectedOsType(); }

const char* ClientOSType2Str(int code) {
  if (code < 1 || code > KRX_CLIENT_OS_TYPE_LINUX_X86_64_GARTH) return kOsTypeNames[0];
  return kOsTypeNames[code];
}

int GetOsTypeMinorCode() {
  int code = DetectedOsType();
  auto it = kPolicyNames.find(code);
  if (it != kPolicyNames.end()) {
    // The lookup takes two steps: KRX_CLIENT_OS_TYPE_MAC_M1 gives "ScTypeMac" and then 3, while
    // KRX_CLIENT_OS_TYPE_IOS gives "ScTypeIos", which has no minor code, and ends as 0.
    auto minor = OSTypeMinorCode.find(it->second);
    return minor == OSTypeMinorCode.end() ? 0 : minor->second;
  }
  HJLOG(HLOG_INFO, "MinorCode is TC: %d", kThinClientMinorCode);
  return kThinClientMinorCode;
}

bool IsCorra() { return DetectedOsType() == KRX_CLIENT_OS_TYPE_ARM_64_CORRA; }

bool IsEbbet() {
  int code = DetectedOsType();
  HJLOG(HLOG_INFO, "g_osType:%d", code);
  return code == KRX_CLIENT_OS_TYPE_LINUX_X86_64_EBBET;
}

bool IsFenra() {
  int code = DetectedOsType();
  HJLOG(HLOG_INFO, "g_osType:%d", code);
  return code == KRX_CLIENT_OS_TYPE_LINUX_X86_64_FENRA;
}

bool IsGarth() { return false; }
bool IsHolmar() { return false; }
bool IsOrvaneTC() { return g_isOrvaneTC; }
const char* GetTcName() { return g_tcName; }

}  // extern "C"

std::string GetPolicyName(const KRX_CLIENT_OS_TYPE& code) {
  auto it = kPolicyNames.find(code);
  if (it != kPolicyNames.end()) return it->second;
  HJLOG(HLOG_ERROR, "clientOSType is tc, tcType is %s", ClientOSType2Str(code));
  return std::string();
}

std::string GetClientOSTypeString() { return std::string(); }
