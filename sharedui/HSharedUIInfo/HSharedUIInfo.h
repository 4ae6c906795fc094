// The plug-in's model of the session as the views see it: login data, this
// user and the publisher, participants, the shared space, the negotiated
// collaboration state, monitors, quality values and the language document.
// One recursive mutex guards everything; every accessor returns a copy.
#ifndef HSHARED_UI_INFO_H
#define HSHARED_UI_INFO_H

#include <list>
#include <mutex>
#include <string>

#include <QDomDocument>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include "HSharedUITypes.h"

class QImage;

class HSharedUIInfo : public QObject {
  Q_OBJECT

public:
  static HSharedUIInfo* GetInstance();

  // Class-level helpers; no lock.
  // True when a NUL ends the text within len bytes or lies right after them.
  static bool CheckDataValid(const char* body, int len);
  static std::string DecodeUrl(const std::string& text);
  static std::string UrlFormat(const std::string& text);
  static double TrafficValueConvert(int value, std::string& unit);
  static bool CompareJoiner(const _HJoiner& a, const _HJoiner& b);

  // Conversions; no model state.
  HRoles RoleTransforms(int role);
  int RoleTransforms(HRoles role);
  HMeetingType MeetingTypeTransforms(const std::string& text);
  std::string MeetingTypeTransforms(const HMeetingType& type);
  _HJoiner JoinerTransforms(const std::string& json);

  bool IsRemoteAssistance();
  void SetIsRemoteAssistance(bool value);
  bool IsSynergy();
  void SetIsSynergy(bool value);
  // Back to what a process starts with, before a new session's login: nothing
  // of the earlier session (its space, collaboration, joiners, login) stays.
  // The language texts stay loaded.
  void ResetSession();
  bool IsSupportSynergy();
  bool IsMultiScreenDisplay();
  void SetMultiScreenDisplay(bool value);
  bool IsShareAppTrayInstalled();
  void SetShareAppTrayInstalled(bool value);
  bool IsSupportWindowed();
  void SetIsSupportWindowed(bool value);
  uint8_t EndPoint();
  void SetEndPoint(uint8_t endPoint);
  HRoles Role();
  void SetRole(int role);
  int SessionType();
  int UseSmartBall();
  void SetUseSmartBall(int value);
  bool IsAnonymous();
  void SetIsAnonymous(bool value);
  bool IsAnonymousInputCtlEnable();
  void SetAnonymousInputCtlEnable(bool value);
  bool IsQorSupport();
  void SetIsQorSupport(bool value);
  bool IsEnableShareSpace();
  bool IsFullScreen();
  void SetIsFullScreen(bool value);
  QImage* BackgroundImage();
  QPoint LeftmostScreenPos();
  void UpdateScreenLeftmostPos();
  QRect ShowRect();
  void SetShowRect(int x, int y, int w, int h);
  void UpdateShowRect(int index);

  std::string PxUrl();
  std::string CompanyId();
  std::string UserName();
  std::string DesktopSid();
  std::string TokenV2();
  std::string TenantId();
  std::string EcdKey();
  void SetEcdKey(const std::string& key);
  std::string AgentVersion();

  _HSharedUserInfo UserInfo();
  void SetUserInfo(const _HSharedUserInfo& info);
  tagHSharedScreenInfo ScreenInfo();
  void ParseScreenInfo(const std::string& json);
  _HSharedSpaceInfo SharedSpaceInfo();
  void SetSharedSpaceInfo(const std::string& json);
  void SetSharedSpaceName(const std::string& name);
  void SetSharedSpaceId(const std::string& id);
  _HCollaborationInfo CollaborationInfo();
  void SetCollaborationInfo(const _HCollaborationInfo& info);
  void SetCollaborationInfo(const std::string& json);
  _HSharedQoeInfo QoeInfo();
  void SetE2eRtt(int value);
  void SetFps(int value);
  void SetVmScreenRate(const std::string& value);
  void SetColor(const std::string& value);
  void SetBandWidth(int up, int down);

  std::list<_HJoiner> JoinerList();
  void UpdateJoinerList(const std::string& json);
  // Which session the model holds: changes with every ResetSession. A reply to a
  // request of an earlier session is taken only while it is still the same one.
  unsigned SessionSerial();
  bool UpdateJoinerListOf(unsigned sessionSerial, const std::string& json);
  void RemoveJoiner(const _HJoiner& joiner);
  _HJoiner FindJoiner(int endPoint);
  _HJoiner HimSelf();
  _HJoiner FindHimSelf();
  _HJoiner Publisher();
  _HJoiner FindPublisher();
  void UpdatePublisher();

  void ParseLoginInfo(const std::string& json);

  // Language texts and style sheets.
  void TransformLanguageType();
  bool LoadLanguageFile(const HLanguageType& type);
  HLanguageType CurrentLanguageType();
  QString Text(const QString& key, const QString& section);
  QString GetStyleSheet(const QString& path);

  HSharedUIInfo(const HSharedUIInfo&) = delete;
  HSharedUIInfo& operator=(const HSharedUIInfo&) = delete;

private:
  HSharedUIInfo();
  ~HSharedUIInfo() override;

  void ParseScreenInfoLocked(const std::string& json);

  bool m_isRemoteAssistance = false;
  bool m_isSynergy = false;
  bool m_isMultiScreenDisplay = false;
  bool m_isShareAppTrayInstalled = false;
  bool m_isSupportWindowed = true;
  uint8_t m_endPoint = 0;
  HRoles m_role = HROLE_NONE;
  int32_t m_sessionType = 1;
  int32_t m_useSmartBall = 1;
  bool m_isAnonymous = false;
  bool m_isAnonymousInputCtlEnable = false;
  bool m_isQorSupport = false;
  bool m_enableShareSpace = false;
  bool m_isFullScreen = false;
  QImage* m_backgroundImage = nullptr;
  _HSharedUserInfo m_userInfo;
  _HSharedQoeInfo m_qoeInfo;
  std::string m_ecdKey;
  std::string m_agentVersion;
  tagHSharedScreenInfo m_screenInfo;
  _HJoiner m_himSelf;
  _HJoiner m_publisher;
  std::list<_HJoiner> m_joinerList;
  _HSharedSpaceInfo m_sharedSpaceInfo;
  _HCollaborationInfo m_collaborationInfo;
  HLanguageType m_languageType = HLANG_AUTO;
  int32_t m_showLeft = 0;
  int32_t m_showTop = 0;
  int32_t m_showRight = 1919;
  int32_t m_showBottom = 1079;
  QPoint m_leftmostScreenPos{0, 0};
  unsigned m_sessionSerial = 0;
  std::recursive_mutex m_mutex;

  static QDomDocument m_document;
  static QString m_languageSuffix;
};

#endif
