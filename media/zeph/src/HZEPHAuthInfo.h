// The adapter's configuration record. It is copied out and installed whole,
// in this or another process, so its layout is fixed byte for byte.
#ifndef HZEPH_AUTH_INFO_H
#define HZEPH_AUTH_INFO_H

#include <cstddef>
#include <cstdint>

// Defines one packed record whose bytes are exchanged as they stand, with the array counts it is
// built from. The checks after it stop the build as soon as a field moves or the size changes, so
// both sides of an exchange must agree on each number here.
constexpr int kZephRouteCount = 10;
constexpr int kZephSigIpCount = 2;
constexpr int kZephResourceTagCount = 8;

#pragma pack(push, 1)
// Without padding, some numbers sit at odd addresses: maxBandwidth starts at 6849. Read them
// through the record, not through a plain int pointer.
struct HZEPHAuthInfo {
  uint8_t enable;
  char countryCode[16];
  char appId[128];
  char roomId[64];
  char appKey[1024];
  char serverUserId[64];
  char clientUserId[64];
  char serverToken[2048];
  char clientToken[2048];
  char sfuEnv[16];
  char domain[64];
  char routes[kZephRouteCount][64];
  char sigServerIps[kZephSigIpCount][64];
  char resourceTags[kZephResourceTagCount][64];
  char isIntranet[8];
  // Seven bytes bring ctime from 6825 to 6832, a multiple of 8.
  uint8_t reserved0[7];
  uint64_t ctime;
  int32_t logLevel;
  int32_t logSize;
  uint8_t directConnect;
  int32_t maxBandwidth;
  // Fills the record up: 6853 + 1019 = 7872. A field added in front of it must shorten it by the
  // same number of bytes.
  uint8_t reserved1[1019];
};
#pragma pack(pop)

// SaveAuthInfo and ConfigAuthInfo compare the caller's size with this number.
static_assert(sizeof(HZEPHAuthInfo) == 7872, "record size");
static_assert(offsetof(HZEPHAuthInfo, enable) == 0, "");
static_assert(offsetof(HZEPHAuthInfo, countryCode) == 1, "");
static_assert(offsetof(HZEPHAuthInfo, appId) == 17, "");
static_assert(offsetof(HZEPHAuthInfo, roomId) == 145, "");
static_assert(offsetof(HZEPHAuthInfo, appKey) == 209, "");
static_assert(offsetof(HZEPHAuthInfo, serverUserId) == 1233, "");
static_assert(offsetof(HZEPHAuthInfo, clientUserId) == 1297, "");
static_assert(offsetof(HZEPHAuthInfo, serverToken) == 1361, "");
static_assert(offsetof(HZEPHAuthInfo, clientToken) == 3409, "");
static_assert(offsetof(HZEPHAuthInfo, sfuEnv) == 5457, "");
static_assert(offsetof(HZEPHAuthInfo, domain) == 5473, "");
static_assert(offsetof(HZEPHAuthInfo, routes) == 5537, "");
static_assert(offsetof(HZEPHAuthInfo, sigServerIps) == 6177, "");
static_assert(offsetof(HZEPHAuthInfo, resourceTags) == 6305, "");
static_assert(offsetof(HZEPHAuthInfo, isIntranet) == 6817, "");
static_assert(offsetof(HZEPHAuthInfo, reserved0) == 6825, "");
static_assert(offsetof(HZEPHAuthInfo, ctime) == 6832, "");
static_assert(offsetof(HZEPHAuthInfo, logLevel) == 6840, "");
static_assert(offsetof(HZEPHAuthInfo, logSize) == 6844, "");
static_assert(offsetof(HZEPHAuthInfo, directConnect) == 6848, "");
static_assert(offsetof(HZEPHAuthInfo, maxBandwidth) == 6849, "");
static_assert(offsetof(HZEPHAuthInfo, reserved1) == 6853, "");

#endif
