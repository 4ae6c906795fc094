/*
 * Reads the chip architecture out of a package's version.xml and decides whether the package suits
 * the host. The value of platformRegex is cut from the text, its part after the dash is looked up,
 * and IsValidChips compares the result.
 */
#include <fstream>
#include <map>

#include "HUpdaterBasic.h"
#include "HZenoLog.h"

std::string HUpdaterBasic::GetStringValueOfKeyFromXml(const std::string& path, std::string key) {
  ZENO_LOG_INFO("Getting string value from xml, key:%s", key.c_str());
  std::ifstream in(path);
  if (!in) {
    ZENO_LOG_ERROR("Open %s failed", path.c_str());
    return "";
  }
  // A plain text search, not XML: the first line holding key=" decides.
  const std::string needle = key + "=";
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    // Skips the opening quote: for platformRegex="linux-x64" at column 0 the needle has 14
    // characters and the value starts at 15.
    size_t start = at + needle.size() + 1;
    if (start >= line.size()) return "";
    size_t end = line.find('"', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return "";
}

ChipArchitecture HUpdaterBasic::GetChipArchitectureFromPackage(const std::string& path) {
  std::string value = GetStringValueOfKeyFromXml(path, "platformRegex");
  size_t dash = value.find('-');
  if (dash == std::string::npos) {
    ZENO_LOG_ERROR("invalid system type=%s", value.c_str());
    return CHIP_UNKNOWN;
  }
  static const std::map<std::string, ChipArchitecture> kWords = {
      {"x86", CHIP_X86},       {"x64", CHIP_X86_64},   {"x86-64", CHIP_X86_64},
      {"x86_64", CHIP_X86_64}, {"aarch64", CHIP_ARM64}, {"arm64", CHIP_ARM64},
      {"mips64", CHIP_MIPS64}};
  // Cutting at the first dash keeps the later ones, so "linux-x86-64" yields "x86-64".
  std::string word = value.substr(dash + 1);
  auto it = kWords.find(word);
  if (it == kWords.end()) {
    ZENO_LOG_ERROR("invalid system type=%s, chips=%s", value.c_str(), word.c_str());
    return CHIP_UNKNOWN;
  }
  return it->second;
}

// Only ARM64 and x86_64 hosts are strict, and they also refuse a package of unknown architecture;
// other hosts accept any package.
bool HUpdaterBasic::IsValidChips(const std::string& path, ChipArchitecture host) {
  ChipArchitecture p = GetChipArchitectureFromPackage(path);
  if (host == CHIP_ARM64) return p == CHIP_ARM64;
  if (host == CHIP_X86_64) return p == CHIP_X86_64;
  return true;
}
