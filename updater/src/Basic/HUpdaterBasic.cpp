/*
 * Supplies static helpers for the update engine: time stamps, path checks, version and chip
 * comparison, host identity from ini keyfiles, and the deferred deletion of leftover files. The
 * keyfile readers feed one another: the stored MAC address is normalised, then used to find the
 * local address. The deletion runs on its own thread, which reads the list, drops paths outside
 * the permitted directories, unlinks the rest and writes back what could not be removed. That list
 * lies beside the engine's status file, so m_statusFilePath must be set before the clean-up
 * starts. Failures are mostly reported as an empty text or list, with the reason in the log.
 */
#include "HUpdaterBasic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <openssl/rand.h>

#include "HKeyfile.h"
#include "HWireKit.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "KrxMacHost.h"
#include "zorvic.h"

namespace {

const char* kIdentityKeyfile = "/etc/krxserver/keystore/KRXServer.cfg";
const char* kMainServiceKeyfile = "/etc/krxserver/keystore/KRXMainService.cfg";
const char* kRemoveList = "RemoveFileList.txt";

// The format must take exactly six ints in the order year to second. The longer form in use,
// kStrForm, gives 19 characters for a four-digit year, such as "2024-03-05 07:08:09", so 32 bytes
// leave room for the terminator.
std::string FormatClock(const HClock& c, const char* format) {
  char buf[32] = {0};
  if (sprintf_s(buf, sizeof buf, format, c.year, c.month, c.day, c.hour, c.minute, c.second) < 0) {
    ZENO_LOG_ERROR("sprintf_s fail");
    return std::string();
  }
  return buf;
}

HClock FromTm(const struct tm& t) {
  HClock c;
  // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 2 becomes 2024
  // and 3.
  c.year = t.tm_year + 1900;
  c.month = t.tm_mon + 1;
  c.day = t.tm_mday;
  c.hour = t.tm_hour;
  c.minute = t.tm_min;
  c.second = t.tm_sec;
  return c;
}

// Local time of the engine clock; the default value when it cannot be broken down.
HClock LocalNow() {
  time_t now = static_cast<time_t>(zeno::NowSeconds());
  struct tm t;
  if (!localtime_r(&now, &t)) return HClock();
  return FromTm(t);
}

const char* kStrForm = "%.4d-%.2d-%.2d %.2d:%.2d:%.2d";
const char* kCloudForm = "%.4d%.2d%.2dT%.2d%.2d%.2dZ";

// Textual only, the disk is not consulted: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives
// ".".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Resolves links and dots to an absolute path. The empty text means that the path does not exist
// or cannot be resolved, and callers must test for it before comparing prefixes. realpath
// allocates the result, hence the free.
std::string RealDir(const std::string& path) {
  if (path.empty()) return std::string();
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return std::string();
  std::string out(r);
  free(r);
  return out;
}

// The engine's data directory: the one that holds the status file.
std::string DataDir() { return DirName(HZenoUpdate::GetInstance()->m_statusFilePath); }

// Where a leftover may lie: the installed tree, the data and the download directories.
std::vector<std::string> AllowedRoots() {
  std::vector<std::string> roots;
  HZenoUpdate* engine = HZenoUpdate::GetInstance();
  if (engine->m_endpointType == ENDPOINT_AGENT) {
    roots.push_back(zeno::SystemPath("/usr/local/krxserver"));
  } else {
    // The outermost bundle that holds the tool, else the tool's directory.
    std::string dir = zeno::InstallDir();
    // The first ".app/" is the outermost bundle: "/Applications/A.app/Contents/B.app/Contents" is
    // cut to "/Applications/A.app". The next line covers a directory that itself ends in ".app",
    // with no slash behind it.
    size_t app = dir.find(".app/");
    if (app == std::string::npos && dir.size() >= 4 && dir.compare(dir.size() - 4, 4, ".app") == 0) app = dir.size() - 4;
    roots.push_back(app == std::string::npos ? dir : dir.substr(0, app + 4));
  }
  // DataDir would turn an empty status path into ".", which resolves to the working directory and
  // would wrongly become a root, so the path is tested first.
  if (!engine->m_statusFilePath.empty()) roots.push_back(DataDir());
  if (!engine->m_downloadDir.empty()) roots.push_back(engine->m_downloadDir);
  std::vector<std::string> real;
  for (const std::string& r : roots) {
    std::string rr = RealDir(r);
    // An empty root must never get through: in InsideAllowedRoots it would be a prefix of every
    // absolute path. Roots are stored resolved because they are compared with a resolved parent.
    if (!rr.empty()) real.push_back(rr);
  }
  return real;
}

// Relative paths, paths with a trailing slash and paths whose parent cannot be resolved are
// refused. The roots must come from AllowedRoots, already resolved and not empty.
bool InsideAllowedRoots(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty() || path[0] != '/') return false;
  // The parent is resolved, the name itself is not followed: a listed symlink
  // is removed, never what it points at.
  std::string parent = RealDir(DirName(path));
  if (parent.empty()) return false;
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string full = parent == "/" ? "/" + name : parent + "/" + name;
  for (const std::string& root : roots) {
    // The slash test keeps the match on a whole directory name: root "/opt/app" has 8 characters,
    // and in "/opt/application/x" the character at index 8 is 'l', so it is refused. The size test
    // refuses the root itself.
    if (full.size() > root.size() && full.compare(0, root.size(), root) == 0 && full[root.size()] == '/') return true;
  }
  return false;
}

std::string RemoveListPath() { return DataDir() + "/" + kRemoveList; }

}  // namespace

// When the time cannot be broken down the result is a default HClock, which the string variants
// format like any other value.
HClock HUpdaterBasic::GetCurrentUtcTime() {
  time_t now = static_cast<time_t>(zeno::NowSeconds());
  struct tm t;
  if (!gmtime_r(&now, &t)) {
    ZENO_LOG_ERROR("gmtime_r failed, errno=%d", errno);
    return HClock();
  }
  return FromTm(t);
}

std::string HUpdaterBasic::GetCurrentUtcStrTime() { return FormatClock(GetCurrentUtcTime(), kStrForm); }
std::string HUpdaterBasic::GetCurrentCloudStyledUtcTime() { return FormatClock(GetCurrentUtcTime(), kCloudForm); }
std::string HUpdaterBasic::GetCurrentCloudStyledTime() { return FormatClock(LocalNow(), kCloudForm); }
std::string HUpdaterBasic::GetCurrentStrTime() { return FormatClock(LocalNow(), kStrForm); }

// Tests whether the path can be opened for reading, so a file this user may not read counts as
// absent.
bool HUpdaterBasic::IsFileExist(const std::string& path) {
  std::ifstream in(path);
  return in.good();
}

// Any entry that stat can reach counts, a plain file included, and symlinks are followed.
bool HUpdaterBasic::IsDirExist(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Creates the missing levels from the top down. The result is 0 in every case; a failed mkdir
// shows only in the log, and the deeper levels are still tried.
int HUpdaterBasic::CreateAllDir(const std::string& path) {
  if (IsDirExist(path)) return 0;
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  std::vector<std::string> stack;
  stack.push_back(p);
  std::string cut = p;
  // Pushes ever shorter prefixes, so the shortest is popped first: "/a/b/c" is stacked as
  // "/a/b/c", "/a/b", "/a" and created in reverse. The empty prefix before a leading slash is left
  // out.
  for (size_t slash = cut.find_last_of('/'); slash != std::string::npos; slash = cut.find_last_of('/')) {
    cut = cut.substr(0, slash);
    if (!cut.empty()) stack.push_back(cut);
  }
  while (!stack.empty()) {
    std::string level = stack.back();
    stack.pop_back();
    if (IsDirExist(level)) continue;
    ZENO_LOG_INFO("create %s", level.c_str());
    if (::mkdir(level.c_str(), 0770) != 0) ZENO_LOG_ERROR("mkdir %s failed, errno=%d", level.c_str(), errno);
  }
  return 0;
}

// Works on ASCII letters alone and ignores the locale, so the bytes of UTF-8 characters stay as
// they are.
void HUpdaterBasic::LowerLetterToUpperLetter(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void HUpdaterBasic::UpperLetterToLowerLetter(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string HUpdaterBasic::ToLowerCase(const std::string& text) {
  std::string out = text;
  UpperLetterToLowerLetter(out);
  return out;
}

// Brings both common spellings to one form: "0a-1b-2c-3d-4e-5f" becomes "0A:1B:2C:3D:4E:5F".
void FormatMacAddress(std::string& mac) {
  for (char& c : mac)
    if (c == '-') c = ':';
  HUpdaterBasic::LowerLetterToUpperLetter(mac);
}

// Drops the scheme, then everything from the first slash, then the port after the last colon. The
// path has to go before the port, or a colon inside the path would be taken for the port's. Text
// with neither scheme gives an empty result.
std::string HUpdaterBasic::GetDomain(const std::string& url) {
  std::string rest;
  if (url.find("https://") != std::string::npos)
    rest = url.substr(8);
  else if (url.find("http://") != std::string::npos)
    rest = url.substr(7);
  else
    return std::string();
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.find_last_of(':');
  if (colon != std::string::npos) rest = rest.substr(0, colon);
  return rest;
}

// Compares whole comma-separated items, case and spaces included: "1" is not found in "10,20". An
// empty item matches an empty list or the gap between two commas.
bool HUpdaterBasic::IsStrInList(std::string list, const std::string& item) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    if (list.compare(start, comma == std::string::npos ? std::string::npos : comma - start, item) == 0) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

std::vector<int> VersionToNumberList(std::string version) {
  std::vector<int> out;
  if (version.empty()) return out;
  // The added dot closes the last number, so the loop needs no special case for it: "1.20.3" gives
  // 1, 20, 3. Text that does not start with a number counts as 0 through atoi, so "1..2" gives 1,
  // 0, 2.
  version += '.';
  size_t start = 0;
  for (size_t dot = version.find('.'); dot != std::string::npos; dot = version.find('.', start)) {
    out.push_back(std::atoi(version.substr(start, dot - start).c_str()));
    start = dot + 1;
  }
  return out;
}

// Tells whether second is newer than first; the order of the arguments matters. Parts compare as
// numbers, so "1.10" is newer than "1.9". When the shared parts are equal the longer version wins,
// so "1.2.0" counts as newer than "1.2", and equal versions give false.
bool HUpdaterBasic::IsNewerVersion(const std::string& first, const std::string& second) {
  std::vector<int> a = VersionToNumberList(first);
  std::vector<int> b = VersionToNumberList(second);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return b[i] > a[i];
  return b.size() > a.size();
}

// Finished means that no more progress is expected, not success: both failure states and the
// components that are not part of the upgrade count too.
bool HUpdaterBasic::IsFinishStatus(UpdateStatus s) {
  return s == NOT_TARGET_COMPONENT || s == ZENO_UPGRADE_SUCCESS || s == ZENO_NOT_IN_UPGRADE_COMPONENT ||
         s == ZENO_UPGRADE_FAILED || s == ZENO_UPGRADE_CHECK_FAILED;
}

std::string HUpdaterBasic::ConvertOsTypeEnumToString(OsType type) {
  static const std::map<int, std::string> packageOsTypeMap = {
      {OS_WINDOWS, "windows"}, {OS_MAC, "macos"},   {OS_UOS, "uos"},
      {OS_UBUNTU, "ubuntu"},   {OS_KYLIN, "kylin"}, {OS_CENTOS, "centos"}};
  auto it = packageOsTypeMap.find(type);
  if (it == packageOsTypeMap.end()) {
    ZENO_LOG_ERROR("%d not find", static_cast<int>(type));
    return std::string();
  }
  return it->second;
}

namespace {
// The one table behind both directions of the chip conversion. Each word must stay unique, because
// the reversed map keeps only the last row of a repeated word.
const std::map<int, std::string>& ChipWords() {
  static const std::map<int, std::string> chipArchitectureMap = {{CHIP_X86, "x86"},     {CHIP_X86_64, "x86_64"},
                                                                 {CHIP_I686, "i686"},   {CHIP_ARM64, "arm64"},
                                                                 {CHIP_ARMV71, "armv71"}, {CHIP_MIPS64, "mips64"}};
  return chipArchitectureMap;
}
}  // namespace

std::string HUpdaterBasic::CovertChipArchitectureEnumToString(ChipArchitecture chip) {
  auto it = ChipWords().find(chip);
  return it == ChipWords().end() ? std::string() : it->second;
}

// The match is exact and case-sensitive; an unlisted word gives CHIP_UNKNOWN.
ChipArchitecture HUpdaterBasic::CovertChipArchitectureStringToEnum(const std::string& word) {
  static const std::map<std::string, int> chipArchitectureMap = [] {
    std::map<std::string, int> m;
    for (const auto& row : ChipWords()) m[row.second] = row.first;
    return m;
  }();
  auto it = chipArchitectureMap.find(word);
  if (it == chipArchitectureMap.end()) {
    ZENO_LOG_ERROR("invalid chip architecture:%s", word.c_str());
    return CHIP_UNKNOWN;
  }
  return static_cast<ChipArchitecture>(it->second);
}

std::string HUpdaterBasic::GetManagerNicMacAddress() {
  std::string path = zeno::SystemPath(kIdentityKeyfile);
  char buf[1024] = {0};
  if (IniGetString("Listen", "Mac", "", buf, sizeof buf, path.c_str()) != 0) {
    ZENO_LOG_ERROR("Failed to get mac address from %s", path.c_str());
    return std::string();
  }
  std::string mac(buf);
  FormatMacAddress(mac);
  return mac;
}

// Prefers IPv4 and falls back to IPv6 only when no valid IPv4 address was found. The empty text
// stands for each kind of failure.
std::string HUpdaterBasic::GetBindIp() {
  std::string mac = GetManagerNicMacAddress();
  if (mac.empty()) {
    ZENO_LOG_ERROR("can not get mac address of manager nic");
    return std::string();
  }
  std::string v4, v6;
  if (HWire::GetLocalIpAddress(mac, v4, v6) != 0) {
    ZENO_LOG_ERROR("Fail to get local ip from %s", mac.c_str());
    return std::string();
  }
  if (HWire::IsIPv4Address(v4)) return v4;
  if (HWire::IsIPv6Address(v6)) return v6;
  ZENO_LOG_ERROR("not valid ip found ipv4:%s, ipv6:%s, mac:%s", v4.c_str(), v6.c_str(), mac.c_str());
  return std::string();
}

std::vector<std::string> HUpdaterBasic::GetNameServer(const std::string& mac) {
  std::vector<std::string> servers;
  std::string name = HWire::GetInterfaceName(mac);
  if (name.empty()) {
    ZENO_LOG_ERROR("can not get interface name from mac address");
    return servers;
  }
  std::string out;
  int rc = zeno::RunProgram({"nmcli", "device", "show", name}, &out);
  // Only a program that could not be run ends the lookup here; after another non-zero exit code
  // the output is still parsed.
  if (rc < 0 || rc == 127) {
    ZENO_LOG_ERROR("run command failed: %s", ("nmcli device show " + name).c_str());
    return servers;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 255) line.resize(255);
    // Seven characters are compared, so the numbered keys "IP4.DNS[1]:" and "IP4.DNS[2]:" both
    // match. The server is the second field of the line, and a key without a value adds nothing.
    if (line.size() < 7 || ToLowerCase(line.substr(0, 7)) != "ip4.dns") continue;
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    std::string clean;
    for (char c : value)
      if (!isspace(static_cast<unsigned char>(c))) clean += c;
    if (!clean.empty()) servers.push_back(clean);
  }
  return servers;
}

std::string HUpdaterBasic::GetTaskIdFromRegistry() {
  std::string path = zeno::SystemPath(kMainServiceKeyfile);
  char buf[1024] = {0};
  // A failed read is only logged. The buffer starts zeroed, so if nothing was written to it the id
  // comes out empty.
  int rc = IniGetString("Update", "TaskId", "", buf, sizeof buf, path.c_str());
  if (rc != 0)
    ZENO_LOG_INFO("warning: Fail to read from KRXMainService.cfg, ret=%d", rc);
  else
    ZENO_LOG_INFO("Get task id from Ini=%s", buf);
  // The reset of the [Update] keys leaves a blank: no task id.
  std::string id = buf;
  if (id.find_first_not_of(" \t\r") == std::string::npos) id.clear();
  return id;
}

// Builds 20 decimal digits, one from each random byte by its remainder: byte 137 gives '7'.
std::string HUpdaterBasic::GetUniqueTaskId() {
  unsigned char bytes[20] = {0};
  if (RAND_priv_bytes(bytes, sizeof bytes) != 1) ZENO_LOG_ERROR("random bytes for the task id failed");
  std::string id;
  for (unsigned char b : bytes) id += static_cast<char>('0' + b % 10);
  return id;
}

int HUpdaterBasic::RebootMachine() {
  // Has to come before the reboot command, since nothing after that command is sure to run.
  krx_macos::Sync();
  const char* argv[] = {"reboot", nullptr};
  int ret = krx_macos::RunSystemCommand(argv);
  ZENO_LOG_INFO("invoke reboot, ret: %d", ret);
  return ret;
}

// A path that lstat cannot find counts as removed, which lets a repeated clean-up succeed. lstat
// and unlink act on a symlink itself, so a dangling link is removed too. unlink does not take
// directories; they give -10000.
int HUpdaterBasic::RemoveFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return ::unlink(path.c_str()) == 0 ? 0 : -10000;
}

// Returns at once. The thread is detached, so no caller can wait for it or learn its result, and
// the end of the process cuts it short.
void HUpdaterBasic::CleanRemoveFileList() { std::thread(CleanRemoveFileListTask).detach(); }

namespace {
// Only a list of our own that nobody else can write names what to delete.
bool RemoveListRefused(const std::string& listPath) {
  struct stat st;
  // A missing list is not refused; the reader then finds nothing to open and reports that nothing
  // needs removing. lstat makes a symlink fail the regular-file test below. Mode 0644 passes, 0664
  // does not.
  if (::lstat(listPath.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}
}  // namespace

std::vector<std::string> GetRemoveList() {
  std::vector<std::string> paths;
  std::string listPath = RemoveListPath();
  if (RemoveListRefused(listPath)) {
    ZENO_LOG_ERROR("RemoveFileList.txt is not a private file of this user, ignored");
    return paths;
  }
  std::ifstream in(listPath);
  if (!in) {
    ZENO_LOG_INFO("open RemoveFileList.txt failed. Don't need remove");
    return paths;
  }
  std::vector<std::string> roots = AllowedRoots();
  std::string line;
  while (std::getline(in, line)) {
    // An empty line is let through without harm: lstat fails on the empty path, so RemoveFile
    // counts it as gone. Dropped lines never reach the remaining list, so the next rewrite of the
    // file loses them.
    if (!line.empty() && !InsideAllowedRoots(line, roots)) {
      ZENO_LOG_ERROR("%s is outside the update directories, dropped from RemoveFileList.txt", line.c_str());
      continue;
    }
    paths.push_back(line);
  }
  return paths;
}

// Deletes what it is given without checking the directories, so the paths should come from
// GetRemoveList. Failures are appended to remain, which is not cleared first.
void RemoveFiles(const std::vector<std::string>& paths, std::vector<std::string>& remain) {
  for (const std::string& p : paths) {
    if (HUpdaterBasic::RemoveFile(p) != 0) {
      ZENO_LOG_INFO("Fail to remove %s", p.c_str());
      remain.push_back(p);
    } else {
      ZENO_LOG_INFO("success to remove %s", p.c_str());
    }
  }
}

// Replaces the list with the paths still to be removed, so the next run tries them again; with
// none left the list itself is deleted.
void SaveRemainFiles(const std::vector<std::string>& remain) {
  std::string listPath = RemoveListPath();
  if (remain.empty()) {
    ZENO_LOG_INFO("remain list empty. clean RemoveFileList.txt");
    HUpdaterBasic::RemoveFile(listPath);
    return;
  }
  std::ofstream out(listPath, std::ios::trunc);
  if (!out) {
    ZENO_LOG_INFO("open RemoveFileList.txt failed.");
    return;
  }
  for (const std::string& p : remain) {
    ZENO_LOG_INFO("registry %s to RemoveFileList.txt", p.c_str());
    out << p << '\n';
    // Flushed line by line, so a process that ends midway keeps the lines already written.
    out.flush();
  }
}

void CleanRemoveFileListTask() {
  ZENO_LOG_INFO("Begin to clean RemoveFileList.txt");
  // GetRemoveList makes the same check but answers with an empty list, which SaveRemainFiles would
  // take as all done and delete the refused file. Stopping here leaves it untouched.
  if (RemoveListRefused(RemoveListPath())) {
    ZENO_LOG_ERROR("RemoveFileList.txt is not a private file of this user, ignored");
    return;
  }
  std::vector<std::string> remain;
  RemoveFiles(GetRemoveList(), remain);
  SaveRemainFiles(remain);
}
