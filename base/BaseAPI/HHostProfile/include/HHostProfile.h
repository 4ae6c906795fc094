// Which kind of client this is, as the OS-type code shared with the servers'
// policy vocabulary, and the policy names and minor codes that go with it.
#ifndef HHOSTPROFILE_H
#define HHOSTPROFILE_H

#include <string>

#define HHOSTPROFILE_API __attribute__((visibility("default")))

enum KRX_CLIENT_OS_TYPE : int {
  KRX_CLIENT_OS_TYPE_UNKNOWN = 0,
  KRX_CLIENT_OS_TYPE_WIN_32 = 1,
  KRX_CLIENT_OS_TYPE_WIN_64 = 2,
  KRX_CLIENT_OS_TYPE_LINUX_ARM_AVEL = 3,
  KRX_CLIENT_OS_TYPE_LINUX_ARM_BRYN = 4,
  KRX_CLIENT_OS_TYPE_LINUX_X86_32 = 5,
  KRX_CLIENT_OS_TYPE_LINUX_X86_64 = 6,
  KRX_CLIENT_OS_TYPE_IOS = 7,
  KRX_CLIENT_OS_TYPE_MAC = 8,
  KRX_CLIENT_OS_TYPE_ANDROID_MOBILE = 9,
  KRX_CLIENT_OS_TYPE_ANDROID_TC = 10,
  KRX_CLIENT_OS_TYPE_HTML5 = 11,
  KRX_CLIENT_OS_TYPE_LINUX_ARMHF = 12,
  KRX_CLIENT_OS_TYPE_MAC_M1 = 13,
  KRX_CLIENT_OS_TYPE_ARM_64_CORRA = 14,
  KRX_CLIENT_OS_TYPE_ANDROID_TC_DUNMO = 15,
  KRX_CLIENT_OS_TYPE_LINUX_ARM_COMM = 16,
  KRX_CLIENT_OS_TYPE_ANDROID_LOWEND = 17,
  KRX_CLIENT_OS_TYPE_LINUX_X86_64_EBBET = 18,
  KRX_CLIENT_OS_TYPE_LINUX_X86_64_FENRA = 19,
  KRX_CLIENT_OS_TYPE_LINUX_X86_64_GARTH = 20,
};

extern "C" {
// Detected once, then cached: 8 (macOS) or 13 (macOS on Apple silicon).
HHOSTPROFILE_API int GetClientOSType();
// The code's name; "KRX_CLIENT_OS_TYPE_UNKNOWN" outside 1 to 20.
HHOSTPROFILE_API const char* ClientOSType2Str(int code);
// The policy minor code of this client's own OS type (4 for thin clients).
HHOSTPROFILE_API int GetOsTypeMinorCode();
HHOSTPROFILE_API bool IsCorra();
HHOSTPROFILE_API bool IsEbbet();
HHOSTPROFILE_API bool IsFenra();
HHOSTPROFILE_API bool IsGarth();
HHOSTPROFILE_API bool IsHolmar();
HHOSTPROFILE_API bool IsOrvaneTC();
HHOSTPROFILE_API const char* GetTcName();
}

// These two return std::string, so they have C++ linkage; the labels keep
// the unmangled names the library has always exported.
// The policy name of the code, or empty for thin clients.
HHOSTPROFILE_API std::string GetPolicyName(const KRX_CLIENT_OS_TYPE& code) __asm__("GetPolicyName");
HHOSTPROFILE_API std::string GetClientOSTypeString() __asm__("GetClientOSTypeString");

#endif
