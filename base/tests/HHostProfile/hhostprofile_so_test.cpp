#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

#include "HHostProfile.h"
#include "HMachineInfo.h"

// The exported surface, as other libraries bind it.
TEST(HHostProfileLibrary, ThisMachineIsAnIntelOrAppleMac) {
  std::ifstream f("/proc/cpuinfo");
  std::string line, brand;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) {
      brand = line;
      break;
    }
  }
  int expected = brand.find("Apple") != std::string::npos ? 13 : 8;
  EXPECT_EQ(expected, GetClientOSType());
  EXPECT_EQ(3, GetOsTypeMinorCode());
  KRX_CLIENT_OS_TYPE code = static_cast<KRX_CLIENT_OS_TYPE>(GetClientOSType());
  EXPECT_EQ("ScTypeMac", GetPolicyName(code));
  EXPECT_STREQ("KRX_CLIENT_OS_TYPE_UNKNOWN", ClientOSType2Str(99));
  EXPECT_EQ(42, HMachineInfo::StringToInt32("42"));
}

// Other libraries bind the entries by their plain names, the two that
// return std::string included.
TEST(HHostProfileLibrary, EntriesAreExportedUnderTheirPlainNames) {
  for (const char* name : {"GetPolicyName", "GetClientOSTypeString", "GetClientOSType", "GetOsTypeMinorCode"}) {
    EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, name)) << name;
  }
}
