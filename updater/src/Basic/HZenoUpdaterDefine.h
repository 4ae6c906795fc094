// The engine's classification enums and their fixed texts.
#ifndef HZENO_UPDATER_DEFINE_H
#define HZENO_UPDATER_DEFINE_H

#include <cstdint>
#include <string>

// Product type of a desktop-agent installation.
enum ProductType : int32_t {
  PRODUCT_OA = 0,
  PRODUCT_GPU_PT = 1,
  PRODUCT_SBC = 2,
  PRODUCT_OA_APP = 3,
  PRODUCT_GPU_PT_APP = 4,
};

// The endpoint a package is built for.
enum PackageEndpointType : int32_t {
  UNKNOWN_PACKAGE = -1,
  CLIENT_PACKAGE = 0,
  AGENT_PACKAGE = 1,
  MAX_PACKAGE = 2,  // upper bound
};

enum OsType : int32_t {
  OS_UNKNOWN = -1,
  OS_WINDOWS = 0,
  OS_ANDROID = 1,
  OS_MAC = 2,
  OS_UOS = 3,
  OS_UBUNTU = 4,
  OS_KYLIN = 5,
  OS_CENTOS = 6,
  OS_UBUNTU_SOFT_CLIENT = 7,  // named "ubuntu"
  OS_KYLIN_SECOND = 8,        // the second Kylin release of agent hosts, named "kylin"
  OS_MAX = 9,                 // upper bound
};

enum ChipArchitecture : int32_t {
  CHIP_UNKNOWN = -1,
  CHIP_X86 = 0,
  CHIP_X86_64 = 1,
  CHIP_I686 = 2,
  CHIP_ARM64 = 3,
  CHIP_ARMV71 = 4,  // spelled "armv71", with the digit one
  CHIP_MIPS64 = 5,
  CHIP_MAX = 6,     // upper bound
};

// Conversions through tables built at load time and only read afterwards; an
// unknown value or text is logged and gives the enum's fallback.
class EnumHelper {
public:
  static std::string ProductTypeEnumToStr(ProductType type);
  static ProductType ProductTypeStrToEnum(const std::string& text);
  static std::string PackageEndpointTypeEnumToStr(PackageEndpointType type);
  static PackageEndpointType PackageEndpointTypeStrToEnum(const std::string& text);
  static std::string OsTypeEnumToStr(OsType type);
  static OsType OsTypeStrToEnum(const std::string& text);
  static std::string ChipTypeEnumToStr(ChipArchitecture type);
  static ChipArchitecture ChipTypeStrToEnum(const std::string& text);
};

#endif
