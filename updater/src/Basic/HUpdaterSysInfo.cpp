/*
 * Answers questions about the host by looking for marker texts in fixed configuration files, and
 * supplies the updater's helpers for free disk space, chip, operating system and copying or moving
 * a file. The terminal checks go through FileContainStr, where a missing or unreadable file counts
 * as "no". Copy and move give 0 or -10000, and a move is a copy followed by the removal of the
 * source. The free-space check takes its directory from the HZenoUpdate singleton.
 */
#include "HUpdaterSysInfo.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "HHostFacts.h"
#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"

namespace {

const char* kBaseEnv = "/usr/local/vdi/base.env";
const char* kTermProfile = "/config/orvane/TermProfile.ini";
// The processor this library is built for.
const char* kBuildChip = "x64";
const size_t kCopyBlock = 1024;

}  // namespace

bool HUpdaterSysInfo::IsBaseEnvTerminal() {
  return HUpdaterBasic::FileContainStr(zeno::SystemPath(kBaseEnv), "QM7740");
}

bool HUpdaterSysInfo::IsProfileTerminal() {
  return HUpdaterBasic::FileContainStr(zeno::SystemPath(kTermProfile), "QM9910");
}

bool HUpdaterSysInfo::IsCenterm() {
  return HUpdaterBasic::FileContainStr(zeno::SystemPath(kTermProfile), "Centerm");
}

// The search is case-sensitive and goes line by line, so a text inside a longer word counts and
// one that spans a line break does not.
bool HUpdaterBasic::FileContainStr(const std::string& path, const std::string& what) {
  if (!IsFileExist(path)) return false;
  std::ifstream in(path);
  if (!in) {
    ZENO_LOG_INFO("open %s failed, as expected on hosts that are not this terminal model", path.c_str());
    return false;
  }
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) return true;
  return false;
}

int HUpdaterBasic::RemainingDiskSpace() {
  // Zero is a usable override (a full disk); only a negative value falls through to the file
  // system.
  if (zeno::FreeSpaceMbForTest() >= 0) return zeno::FreeSpaceMbForTest();
  // The file system that will hold the downloads; before the directory is
  // made, the nearest existing one above it.
  std::string dir = HZenoUpdate::GetInstance()->m_downloadDir;
  if (dir.empty()) dir = ".";
  struct stat st;
  // Climbs one component at a time: with only "/a" present, "/a/b/c" becomes "/a/b" and then "/a".
  // A relative "x/y" becomes "x" and then ".". Stopping at "/" and "." ends the loop even if stat
  // keeps failing.
  while (::stat(dir.c_str(), &st) != 0 && dir != "/" && dir != ".") {
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  }
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    ZENO_LOG_ERROR("free space of %s unknown: %s", dir.c_str(), strerror(errno));
    // An unknown size is reported as no space, so a caller cannot tell it from a full disk except
    // by the log.
    return 0;
  }
  // f_bavail counts blocks of f_frsize bytes, and the cast widens before the multiplication so
  // that the product does not overflow in a narrower type. For example, 2621440 blocks of 4096
  // bytes give 10240 MB; a remainder is dropped.
  unsigned long long mb = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize / (1024ULL * 1024ULL);
  // Larger values are cut to the greatest 32-bit int, or the cast below could turn a huge disk
  // negative.
  if (mb > 0x7fffffffULL) mb = 0x7fffffffULL;
  ZENO_LOG_INFO("free disk space of %s: %llu MB", dir.c_str(), mb);
  return static_cast<int>(mb);
}

ChipArchitecture HUpdaterBasic::GetChipArchitecture() {
  ZENO_LOG_INFO("Client chips=%s", kBuildChip);
  std::string chip = kBuildChip;
  if (chip == "arm64") return CHIP_ARM64;
  if (chip == "x64") return CHIP_X86_64;
  if (chip == "x86") return CHIP_X86;
  if (chip == "mips64") return CHIP_MIPS64;
  return CHIP_UNKNOWN;
}

OsType HUpdaterBasic::GetClientOsTypeFromOsRelease() {
  std::string name = HHostFacts::GetSystemName();
  UpperLetterToLowerLetter(name);
  OsType type = OS_UNKNOWN;
  // The words are lower case because the name has been folded first. The first match wins, so the
  // order of the tests matters: a name holding both "ubuntu" and "kylin" is taken as Ubuntu.
  auto has = [&](const char* word) { return name.find(word) != std::string::npos; };
  if (has("windows")) {
    type = OS_WINDOWS;
  } else if (has("uos")) {
    type = OS_UOS;
  } else if (has("ubuntu")) {
    type = HHostFacts::IsUbuntuSoftClient() ? OS_UBUNTU_SOFT_CLIENT : OS_UBUNTU;
  } else if (has("kylin")) {
    type = OS_KYLIN;
  } else if (has("centos")) {
    type = OS_CENTOS;
  } else if (has("macos") || has("mac os x")) {
    // Hosts before 10.12 name themselves "Mac OS X".
    type = OS_MAC;
  }
  ZENO_LOG_INFO("Get SystemName: %s, osType:%d", name.c_str(), static_cast<int>(type));
  return type;
}

int HUpdaterBasic::UpdaterCopyFile(const std::string& src, const std::string& dst, bool overwrite) {
  if (!IsFileExist(src)) {
    ZENO_LOG_ERROR("src path %s not exist. cannot copy", src.c_str());
    return -10000;
  }
  if (IsFileExist(dst)) {
    if (!overwrite) {
      ZENO_LOG_ERROR("dest path %s exist. cannot copy", dst.c_str());
      return -10000;
    }
    if (RemoveFile(dst) != 0) {
      ZENO_LOG_INFO("Remove %s failed", dst.c_str());
      return -10000;
    }
  }
  std::ifstream in(src, std::ios::binary);
  if (!in) {
    ZENO_LOG_ERROR("open %s failed", src.c_str());
    return -10000;
  }
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!out) {
    ZENO_LOG_ERROR("open %s failed", dst.c_str());
    return -10000;
  }
  char block[kCopyBlock];
  while (in) {
    // A 2500-byte file comes as 1024, 1024 and 452 bytes. The last, short read sets the fail state
    // and ends the loop, yet gcount still gives 452, so the tail is written first.
    in.read(block, sizeof block);
    std::streamsize n = in.gcount();
    if (n > 0) out.write(block, n);
    if (!out) break;
  }
  // Closing flushes the buffered rest, so a write error may show up only here; the stream has to
  // be closed before its state is tested.
  out.close();
  // A read or write that stopped short (a full disk) is no copy.
  if (in.bad() || !out) {
    ZENO_LOG_ERROR("copy %s to %s failed while writing", src.c_str(), dst.c_str());
    return -10000;
  }
  return 0;
}

int HUpdaterBasic::UpdaterMoveFile(const std::string& src, const std::string& dst, bool overwrite) {
  if (!IsFileExist(src)) {
    ZENO_LOG_ERROR("Src file %s is not exist cannot Move", src.c_str());
    return -10000;
  }
  // This has to come before the overwrite branch, which would otherwise delete the source under
  // its other role as destination.
  if (src == dst) return 0;
  if (IsFileExist(dst)) {
    if (!overwrite) {
      ZENO_LOG_ERROR("Dest file %s exist", dst.c_str());
      return -10000;
    }
    if (RemoveFile(dst) != 0) {
      ZENO_LOG_INFO("Remove %s failed", dst.c_str());
      return -10000;
    }
  }
  if (UpdaterCopyFile(src, dst, false) != 0) {
    ZENO_LOG_ERROR("Copy %s to %s Failed", src.c_str(), dst.c_str());
    return -10000;
  }
  // The source goes only after a complete copy. If its removal fails, both files remain and the
  // move counts as failed.
  if (IsFileExist(src) && RemoveFile(src) != 0) {
    ZENO_LOG_INFO("Remove %s failed", src.c_str());
    return -10000;
  }
  ZENO_LOG_INFO("Move %s to %s", src.c_str(), dst.c_str());
  return 0;
}
