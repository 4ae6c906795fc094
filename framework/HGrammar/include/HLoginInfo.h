// Login records shared with the session viewer, which allocates them and
// reads them after HGrammar has filled them. The layouts are a contract with
// the viewer: every offset is fixed, HLoginInfo has no alignment gaps.
#ifndef HLOGININFO_H
#define HLOGININFO_H

#include <cstdint>

#ifndef KRX_LANGUAGE_TYPE_DEFINED
#define KRX_LANGUAGE_TYPE_DEFINED
// The viewer's client language; 0 follows the system locale.
enum LanguageType : int32_t {
  LANGUAGE_TYPE_AUTO = 0,
  LANGUAGE_TYPE_CHINESE = 1,
  LANGUAGE_TYPE_ENGLISH = 2,
};
#endif

// A server or gateway address. The ip of a gateway entry carries no
// terminator of its own when it fills all 64 bytes; read it bounded by 64.
struct __attribute__((packed)) HAddrInfo {
  char ip[64];
  int32_t port;
};

struct __attribute__((packed)) HLoginInfo {
  int32_t sessionType;
  uint8_t viewerPad1[1];
  HAddrInfo vmInfo;
  int32_t useGw;
  int32_t gwCount;
  HAddrInfo gwInfo[16];
  uint8_t viewerPad2[4];
  char certify[260];
  char tenantId[64];
  uint8_t viewerPad3[201];
  char userId[64];
  char loginTicket[32];
  char addressTicket[60];
  char farmId[32];
  char userName[64];
  char transactionId[32];
  char randomId[128];
  uint8_t viewerPad4[68];
  uint8_t hasRandomKey;
  char randomKey[1024];  // a credential: never logged
  uint8_t viewerPad5[37];
  uint8_t roleType;
};

struct HUserInfo {
  char userName[128];
  char userSid[256];
  char vmName[128];
  char vmSid[256];
  char domain[128];
  char vmOsType[128];
  char pxUrl[1024];
  bool hasApp;
};

struct HAppLaunchData {
  char appId[64];
  char appToken[32];
  char appParams[512];
};

static_assert(sizeof(HAddrInfo) == 68, "gateway entry layout");
static_assert(sizeof(HLoginInfo) == 3241, "HLoginInfo layout");
static_assert(sizeof(HUserInfo) == 2049, "HUserInfo layout");
static_assert(sizeof(HAppLaunchData) == 608, "HAppLaunchData layout");

#endif
