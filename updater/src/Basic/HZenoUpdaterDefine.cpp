/*
 * Translates the classification enums to their fixed texts and back. There is one map per
 * direction, and the public converters look a key up through Find, returning the enum's fallback
 * with a log entry when it is absent. Matching of text is exact, including case. The maps are
 * built during static initialisation, so the converters must not be called from static
 * initialisers in other source files, which may run earlier.
 */
#include "HZenoUpdaterDefine.h"

#include <map>

#include "HZenoLog.h"

namespace {

// Built in this order during static initialisation; never changed afterwards.
const std::map<ProductType, std::string> productTypeMap = {
    {PRODUCT_OA, "oa"}, {PRODUCT_GPU_PT, "gpu_pt"}, {PRODUCT_SBC, "sbc"},
    {PRODUCT_OA_APP, "oa_app"}, {PRODUCT_GPU_PT_APP, "gpu_pt_app"},
};
// The reverse of the map above, kept by hand: a new product type needs a row in both, or it
// converts in one direction only.
const std::map<std::string, ProductType> tmvTypeMap = {
    {"oa", PRODUCT_OA}, {"gpu_pt", PRODUCT_GPU_PT}, {"sbc", PRODUCT_SBC},
    {"oa_app", PRODUCT_OA_APP}, {"gpu_pt_app", PRODUCT_GPU_PT_APP},
};

// The upper bound has a row too, so MAX_PACKAGE converts to a text instead of being logged as
// invalid.
const std::map<PackageEndpointType, std::string> endpointTypeMap = {
    {UNKNOWN_PACKAGE, "unknown_package"}, {CLIENT_PACKAGE, "client_package"},
    {AGENT_PACKAGE, "agent_package"}, {MAX_PACKAGE, "max_package"},
};
const std::map<std::string, PackageEndpointType> endpointTypeStrMap = {
    {"unknown_package", UNKNOWN_PACKAGE}, {"client_package", CLIENT_PACKAGE},
    {"agent_package", AGENT_PACKAGE}, {"max_package", MAX_PACKAGE},
};

// Two pairs of values share a text, so a round trip can change the value: OS_UBUNTU_SOFT_CLIENT
// (7) goes out as "ubuntu" and comes back as OS_UBUNTU (4).
const std::map<OsType, std::string> osTypeMap = {
    {OS_UNKNOWN, "unknown"}, {OS_WINDOWS, "windows"}, {OS_ANDROID, "android"}, {OS_MAC, "mac"},
    {OS_UOS, "uos"}, {OS_UBUNTU, "ubuntu"}, {OS_KYLIN, "kylin"}, {OS_CENTOS, "centos"},
    {OS_UBUNTU_SOFT_CLIENT, "ubuntu"}, {OS_KYLIN_SECOND, "kylin"}, {OS_MAX, "max"},
};
// The two value-to-text-only rows (7 and 8) are not here: "ubuntu" and "kylin" give 4 and 5.
const std::map<std::string, OsType> osTypeStrMap = {
    {"unknown", OS_UNKNOWN}, {"windows", OS_WINDOWS}, {"android", OS_ANDROID}, {"mac", OS_MAC},
    {"uos", OS_UOS}, {"ubuntu", OS_UBUNTU}, {"kylin", OS_KYLIN}, {"centos", OS_CENTOS}, {"max", OS_MAX},
};

// The 64-bit Intel chip is spelled "x86_64" here. The build name "x64" that GetChipArchitecture
// understands is no key in these tables and would give CHIP_UNKNOWN.
const std::map<ChipArchitecture, std::string> chipTypeMap = {
    {CHIP_UNKNOWN, "unknown"}, {CHIP_X86, "x86"}, {CHIP_X86_64, "x86_64"}, {CHIP_I686, "i686"},
    {CHIP_ARM64, "arm64"}, {CHIP_ARMV71, "armv71"}, {CHIP_MIPS64, "mips64"}, {CHIP_MAX, "max"},
};
const std::map<std::string, ChipArchitecture> chipTypeStrMap = {
    {"unknown", CHIP_UNKNOWN}, {"x86", CHIP_X86}, {"x86_64", CHIP_X86_64}, {"i686", CHIP_I686},
    {"arm64", CHIP_ARM64}, {"armv71", CHIP_ARMV71}, {"mips64", CHIP_MIPS64}, {"max", CHIP_MAX},
};

// Returns a pointer into the map, or null when the key is absent, so each converter can log and
// choose its own fallback. The pointer stays good because the maps do not change after
// construction.
template <typename K, typename V>
const V* Find(const std::map<K, V>& m, const K& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

std::string EnumHelper::ProductTypeEnumToStr(ProductType type) {
  if (const std::string* s = Find(productTypeMap, type)) return *s;
  ZENO_LOG_ERROR("invalid tmv type:%d", int(type));
  // An empty text is the fallback, unlike the other converters to text, which give an "unknown"
  // word.
  return std::string();
}

ProductType EnumHelper::ProductTypeStrToEnum(const std::string& text) {
  if (const ProductType* v = Find(tmvTypeMap, text)) return *v;
  ZENO_LOG_ERROR("invalid tmv type:%s", text.c_str());
  // -1 is not one of the named product types, so callers have to compare with ProductType(-1).
  // "OA" in capitals ends here, for example.
  return ProductType(-1);
}

std::string EnumHelper::PackageEndpointTypeEnumToStr(PackageEndpointType type) {
  if (const std::string* s = Find(endpointTypeMap, type)) return *s;
  ZENO_LOG_ERROR("invalid endpointType:%d", int(type));
  return "unknown_package";
}

PackageEndpointType EnumHelper::PackageEndpointTypeStrToEnum(const std::string& text) {
  if (const PackageEndpointType* v = Find(endpointTypeStrMap, text)) return *v;
  ZENO_LOG_ERROR("invalid endpointTypeStr:%s", text.c_str());
  // The text "unknown_package" gives this same value through the table; only the log tells the two
  // cases apart.
  return UNKNOWN_PACKAGE;
}

std::string EnumHelper::OsTypeEnumToStr(OsType type) {
  if (const std::string* s = Find(osTypeMap, type)) return *s;
  ZENO_LOG_ERROR("invalid osType:%d", int(type));
  return "unknown";
}

// Expects the short table words, not a host's full system name: "ubuntu" is found, while "Ubuntu"
// is logged and gives OS_UNKNOWN.
OsType EnumHelper::OsTypeStrToEnum(const std::string& text) {
  if (const OsType* v = Find(osTypeStrMap, text)) return *v;
  ZENO_LOG_ERROR("invalid osTypeStr:%s", text.c_str());
  return OS_UNKNOWN;
}

std::string EnumHelper::ChipTypeEnumToStr(ChipArchitecture type) {
  if (const std::string* s = Find(chipTypeMap, type)) return *s;
  ZENO_LOG_ERROR("invalid chipType:%d", int(type));
  return "unknown";
}

ChipArchitecture EnumHelper::ChipTypeStrToEnum(const std::string& text) {
  if (const ChipArchitecture* v = Find(chipTypeStrMap, text)) return *v;
  ZENO_LOG_ERROR("invalid chipTypeStr:%s", text.c_str());
  return CHIP_UNKNOWN;
}
