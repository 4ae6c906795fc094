/*
 * Holds one copy of the user's share-space settings under m_mutex and passes parts of it on to
 * HSharedUIInfo. Both UpdateUIConfigInfo overloads change that copy, one from JSON and one from a
 * struct, and then run UpdateCollaborationInfoLocked to carry the remote-control flag and media
 * type into the model.
 */
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HSharedUIConfigInfo"

#include "HSharedUIConfigInfo.h"

#include "HSharedUIInfo.h"
#include "HVellum.h"

HSharedUIConfigInfo* HSharedUIConfigInfo::GetInstance()
{
  // Never destroyed, so late readers at process exit find it whole.
  static HSharedUIConfigInfo* instance = new HSharedUIConfigInfo();
  return instance;
}

_HUserConfigInfo HSharedUIConfigInfo::UserConfigInfo()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_userConfigInfo;
}

int HSharedUIConfigInfo::UpdateUIConfigInfo(const std::string& json)
{
  // Parsed before the lock: the text touches no state of ours.
  HVellum::Value root(json);
  // The settings may come bare or wrapped in this object; going through inner avoids assigning
  // root straight from its own child.
  if (!root.IsNull("share_space_user_config")) {
    HVellum::Value inner = root["share_space_user_config"];
    root = inner;
  }
  const std::string name = root["share_space_name"].JsonValueToString();
  const bool hasMeetingType = !root.IsNull("config_meeting_type");

  std::lock_guard<std::mutex> lock(m_mutex);
  // The model is called with m_mutex held, and std::mutex is not recursive, so the model methods
  // used here must not call back into this class's locking methods.
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  m_userConfigInfo.shareSpaceName = name;
  model->SetSharedSpaceName(name);
  m_userConfigInfo.useSharePassword = root["use_share_password"].JsonValueToBool();
  m_userConfigInfo.allowAnonymous = root["allow_anonymous"].JsonValueToBool();
  m_userConfigInfo.keyboardMouseCtl = root["keyboard_mouse_ctl"].JsonValueToBool();
  m_userConfigInfo.mediaType = MediaTypeTransforms(root["audio_and_video"].JsonValueToString());
  // Without this field the meeting type stays as it was, whereas the other settings read here are
  // overwritten regardless.
  if (hasMeetingType) {
    m_userConfigInfo.meetingType = model->MeetingTypeTransforms(root["config_meeting_type"].JsonValueToString());
  }
  UpdateCollaborationInfoLocked();
  return 0;
}

void HSharedUIConfigInfo::UpdateUIConfigInfo(const _HUserConfigInfo& info)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_userConfigInfo = info;
  UpdateCollaborationInfoLocked();
}

void HSharedUIConfigInfo::UpdateCollaborationInfo()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  UpdateCollaborationInfoLocked();
}

// The caller must hold m_mutex. Starting from the model's present info keeps its fields other than
// these two.
void HSharedUIConfigInfo::UpdateCollaborationInfoLocked()
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  _HCollaborationInfo info = model->CollaborationInfo();
  info.isRemoteCtlEnable = m_userConfigInfo.keyboardMouseCtl;
  info.mediaType = m_userConfigInfo.mediaType;
  model->SetCollaborationInfo(info);
}

// The match is case-sensitive: "audio" gives HMEDIA_NONE, as does any unknown text.
HMediaType HSharedUIConfigInfo::MediaTypeTransforms(const std::string& text)
{
  if (text == "AUDIO") return HMEDIA_AUDIO;
  if (text == "AUDIO_AND_VIDEO") return HMEDIA_AUDIO_AND_VIDEO;
  return HMEDIA_NONE;
}

std::string HSharedUIConfigInfo::MediaTypeTransforms(const HMediaType& type)
{
  switch (type) {
    case HMEDIA_AUDIO:
      return "AUDIO";
    case HMEDIA_AUDIO_AND_VIDEO:
      return "AUDIO_AND_VIDEO";
    default:
      return "NONE";
  }
}
