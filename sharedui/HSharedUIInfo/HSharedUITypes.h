// Records and enumerations of the plug-in's model, copied as values between
// the model and its users.
#ifndef HSHARED_UI_TYPES_H
#define HSHARED_UI_TYPES_H

#include <cstdint>
#include <string>

#include <QMetaType>

// Defines the model's value types: enumerations fixed to int32_t and structs whose number, flag
// and enum members all have default values, so a freshly made record never holds garbage. Screen
// geometry goes from tagHSharedScreenDetail into the fixed array of tagHSharedScreenInfo, which
// _HSharedSpaceInfo embeds, while _HCollaborationInfo carries an array of the same length. The
// records contain no pointers, so a copy stays independent of its source.
enum HRoles : int32_t { HROLE_NONE = 0, HROLE_PUBLISHER = 1, HROLE_SUBSCRIBER = 2 };
// The values have a gap at 2, so they cannot serve as a dense array index or loop range.
enum HMeetingType : int32_t { HMEETING_OV_CLOUD = 0, HMEETING_KRX = 1, HMEETING_THIRD_PART = 3 };
enum HMediaType : int32_t { HMEDIA_NONE = 0, HMEDIA_AUDIO = 1, HMEDIA_AUDIO_AND_VIDEO = 2 };
enum HInputMode : int32_t { HINPUT_SEIZE_MODE = 0, HINPUT_SHARE_MODE = 1 };
enum HLanguageType : int32_t {
  HLANG_AUTO = 0,
  HLANG_CHINESE = 1,
  HLANG_ENGLISH = 2,
  HLANG_GERMAN = 3,
  HLANG_FRENCH = 4,
  HLANG_PORTUGUESE_BR = 5,
  HLANG_SPANISH = 6,
  HLANG_KOREAN = 7,
};

struct _HJoiner {
  HRoles role = HROLE_NONE;
  int32_t endPoint = 0;
  std::string username;
  std::string objectId;
  std::string connectId;
  bool anonymous = false;
};
// Lets the type be stored in a QVariant; the macro needs the complete struct, so it follows the
// definition.
Q_DECLARE_METATYPE(_HJoiner)
Q_DECLARE_METATYPE(HInputMode)

struct _HSharedUserInfo {
  std::string pxUrl;
  std::string companyId;
  std::string userName;
  std::string desktopSid;
  std::string tenantId;
  std::string tokenV2;
  std::string domain;
};

struct tagHSharedScreenDetail {
  int32_t screenId = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  double scaleW = 0.0;
  double scaleH = 0.0;
};

struct tagHSharedRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

constexpr int kHSharedMaxScreens = 4;

struct tagHSharedScreenInfo {
  // Nothing ties this to the array length, so readers must cap it: a count of 6 still leaves only
  // 4 entries in details.
  int32_t count = 0;
  int32_t majorId = 0;
  tagHSharedRect screenRect;
  tagHSharedScreenDetail details[kHSharedMaxScreens];
};

struct _HSharedSpaceInfo {
  int64_t createTime = 0;
  int64_t currentTime = 0;
  HMeetingType meetingType = HMEETING_OV_CLOUD;
  std::string creatorName;
  std::string shareSpaceId;
  std::string shareSpaceName;
  std::string internetShareLink;
  std::string privateShareLink;
  std::string invitationCode;
  std::string shareSpacePasswd;
  tagHSharedScreenInfo screenInfo;
};

struct _HCollaborationInfo {
  bool isRemoteCtlEnable = true;
  // HIndicatorWidget uses this as an index into screenDetails and falls back to entry 0 outside 0
  // to 3.
  int32_t sharedScreenId = 0;
  tagHSharedScreenDetail screenDetails[kHSharedMaxScreens];
  HInputMode inputMode = HINPUT_SEIZE_MODE;
  HMediaType mediaType = HMEDIA_AUDIO;
  HMeetingType meetingType = HMEETING_KRX;
  int32_t operatorEndPoint = 1;
  std::string operatorUsername;
};

struct _HSharedQoeInfo {
  int32_t e2eRtt = 0;
  int32_t fps = 0;
  std::string vmScreenRate;
  std::string color;
  int32_t upBandWidth = 0;
  int32_t downBandWidth = 0;
};

#endif
