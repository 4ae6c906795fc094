// The user's collaboration settings for new shared spaces, as the portal keeps
// them. Its own mutex is always taken before the model's.
#ifndef HSHARED_UI_CONFIG_INFO_H
#define HSHARED_UI_CONFIG_INFO_H

#include <mutex>
#include <string>

#include "HSharedUITypes.h"

struct _HUserConfigInfo {
  bool useSharePassword = true;
  bool allowAnonymous = true;
  bool keyboardMouseCtl = true;
  HMediaType mediaType = HMEDIA_AUDIO;
  HMeetingType meetingType = HMEETING_KRX;
  std::string shareSpaceName = "shareDesktop";
};

class HSharedUIConfigInfo {
public:
  static HSharedUIConfigInfo* GetInstance();

  _HUserConfigInfo UserConfigInfo();
  // Reads the portal's answer, wrapped in "share_space_user_config" or bare; 0 always.
  int UpdateUIConfigInfo(const std::string& json);
  void UpdateUIConfigInfo(const _HUserConfigInfo& info);
  // Copies the remote-control switch and the media type into the model.
  void UpdateCollaborationInfo();

  HMediaType MediaTypeTransforms(const std::string& text);
  std::string MediaTypeTransforms(const HMediaType& type);

  HSharedUIConfigInfo(const HSharedUIConfigInfo&) = delete;
  HSharedUIConfigInfo& operator=(const HSharedUIConfigInfo&) = delete;

private:
  HSharedUIConfigInfo() = default;
  ~HSharedUIConfigInfo() = default;

  void UpdateCollaborationInfoLocked();

  _HUserConfigInfo m_userConfigInfo;
  std::mutex m_mutex;
};

#endif
