// The flow object: creates, wires, shows and removes every top-level window of
// a session, and carries the handlers' results over to the GUI thread.
#ifndef HPROCESS_OS_H
#define HPROCESS_OS_H

#include <QPoint>
#include <QPointer>
#include <mutex>
#include <string>
#include <vector>

#include "HSharedProcess.h"
#include "HSharedUITypes.h"

typedef _HJoiner HJoiner;

class QTimer;
class HSharedUI;
class HSharedUIPullDownWidget;
class HSharedUIAnimation;
class HSelectScreenWidget;
class HUserConfigWidget;
class HPopupTips;
class HPopupWidget;
// The floating-ball group; its classes join the plug-in separately.
class HAppProcess;
class HSmartBall;
class HSmbSilentWidget;
class HSmartBallUIAnimation;

class HProcessOS : public HSharedProcess {
  Q_OBJECT
  // The tests' connection probe names the private slots.
  friend struct HProcessOSProbe;

public:
  HProcessOS();
  ~HProcessOS() override;

  void UpdateAppWindowInfoSymbol(const std::string& info) override;
  void MouseMoveEventSymbol(const int& x, const int& y) override;
  void MouseReleaseEventSymbol(const int& x, const int& y) override;
  void ShowJoinerTipSymbol(bool isAdded, const _HJoiner& joiner) override;
  void UpdateScreenInfoSymbol() override;
  void DeleteSharedUI() override;
  void GotoUserConfig() override;
  void GotoSharedDesktop() override;
  void ShowSmartBallSymbol() override;
  void UpdateUIJoinerListSymbol() override;
  void UpdateJoinerListMsgSymbol() override;
  void UpdateInputCtlForAnonymousSymbol() override;
  void NotifyAddedJoinerSymbol(const _HJoiner& joiner) override;
  void StartSharedDesktopSymbol(const bool& isSuccess) override;
  void StopSharedDesktopSymbol(const bool& isSuccess) override;
  void StopRemoteAssistanceSymbol(const std::string& reason) override;
  int UpdateSharedConfig(const std::string& data) override;
  int CreateRemoteAssistance(const std::string& data) override;

  // Opens the screen chooser, which takes the images over; GUI thread only.
  void GotoSelectScreen(int count, void** images);
  int LoadSharedBaseInfo();
  void AddSmartBallWidgetManager();

  // Read-only views for the plug-in's own tests.
  HSharedUI* SharedUI() const { return m_sharedUI; }
  HSharedUIPullDownWidget* PullDownWidget() const { return m_pullDownWidget; }
  HSharedUIAnimation* SharedUIAnimation() const { return m_sharedUIAnimation; }
  HSelectScreenWidget* SelectScreenWidget() const { return m_selectScreenWidget; }
  HUserConfigWidget* UserConfigWidget() const { return m_userConfigWidget; }
  HPopupWidget* ConfirmWidget() const { return m_confirmWidget; }
  HPopupTips* PopupTips() const { return m_popupTips; }
  QTimer* KeepAliveTimer() const { return m_keepAliveTimer; }
  HSmartBall* SmartBall() const { return m_smartBall; }
  HSmbSilentWidget* SilentWidget() const { return m_silentWidget; }
  HSmartBallUIAnimation* SmartBallAnimation() const { return m_smartBallAnimation; }
  HAppProcess* AppProcess() const { return m_appProcess; }
  // The keep-alive interval; tests shorten it before the toolbar opens.
  static void SetKeepAliveInterval(int ms);
  // At an unload the session's windows stay alive (workers may still reach them)
  // but are hidden, and their timers and animations stop. A later load is another
  // session: nothing of the earlier one comes back, its windows and timers go and
  // the model starts afresh, so only the new session's login and messages create
  // or show anything. GUI thread only.
  void Park();
  void Resume();
  // The earlier session's model, configuration and kept window text, cleared
  // before the new session's first message; any thread.
  void ResetSessionState();
  bool Parked() const { return m_parked; }

signals:
  void ToggleUISignal();
  void LoadPreLoginInfoSignal(std::string data);
  void LoginSharedDesktopSignal();
  void LoginForSubscriberSignal();
  void DeleteSharedUISignal();
  void ShowJoinerTipSignal(bool isAdded, HJoiner joiner);
  void CreateSharedDesktopSignal(bool isSuccess);
  void EndSharedDesktopSignal(bool isSuccess);
  void ShowSmartBallSignal();
  void UpdateDesktopListSignal(std::string data);
  void UpdateUIRectSignal();
  void UpdateUIJoinerListSignal();
  void UpdateJoinerListMsgSignal();
  void UpdateInputCtlForAnonymousSignal();
  void NotifyAddedJoinerSignal(HJoiner joiner);
  void ChangedSpeakerSignal(std::string data);
  void ChangedSpeakerStateSignal(bool isEnable);
  void ChangedRemoteCtlStateSignal(std::string data);
  void SwitchStatusChangedSignal(std::string data);
  void SeizePermissionSuccessSignal(int32_t endPoint);
  void MouseReleaseEventSignal(QPoint pos);
  void MouseMoveEventSignal(QPoint pos);
  void AddShareAppTraySignal();
  void UpdateNetStatusSignal(int delay);
  void UpdateFPSSignal(int fps);
  void UpdateResolutionSignal(std::string resolution);
  void UpdateBandSignal(std::string bandWidth);
  void UpdateColorFormatSignal(std::string colorFormat);
  void UpdateQOEInfoSignal(std::string qoeData);
  void UiQtFullScreenSignal(bool isFullScreen);
  void ShowConfirmCreateRemoteAssistanceSignal();
  void SelectScreenCreateRemoteAssistanceSignal();
  void ShowStopRemoteAssistanceSignal(std::string reason);
  void UpdateScreenInfoSignal();

private slots:
  void ToggleUI();
  void GotoSmartBall();
  void CloseSmartBallUI();
  void CloseUserConfigUI();
  void CloseSelectScreenUI();
  void LoginSharedDesktop();
  void CreateSharedDesktop(bool isSuccess);
  void ClickedCancelButtonSlot();
  void ClickedConfirmButtonSlot();

public:
  void ShowConfirmCreateRemoteAssistance();
  void SelectScreenCreateRemoteAssistance();
  void ShowTipStopRemoteAssistance(std::string reason);

private:
  void ShowTip(const char* key);
  // Deletes every window group of the session without telling the viewer, whose
  // session they belonged to is gone.
  void DropSessionWindows();

  HAppProcess* m_appProcess = nullptr;
  HSmartBall* m_smartBall = nullptr;
  HSmbSilentWidget* m_silentWidget = nullptr;
  HSmartBallUIAnimation* m_smartBallAnimation = nullptr;
  HSharedUI* m_sharedUI = nullptr;
  HSharedUIPullDownWidget* m_pullDownWidget = nullptr;
  HSharedUIAnimation* m_sharedUIAnimation = nullptr;
  HSelectScreenWidget* m_selectScreenWidget = nullptr;
  HUserConfigWidget* m_userConfigWidget = nullptr;
  HPopupTips* m_popupTips = nullptr;
  HPopupWidget* m_confirmWidget = nullptr;
  QTimer* m_keepAliveTimer = nullptr;
  // Taken down again by DeleteSharedUI and the two close slots.
  QMetaObject::Connection m_toolbarLinks[7];
  QMetaObject::Connection m_userConfigLink;
  QMetaObject::Connection m_selectScreenLink;
  std::string m_appWindowInfo;
  std::mutex m_appWindowInfoMutex;
  bool m_parked = false;
  std::vector<QPointer<QWidget>> m_parkedWindows;
  std::vector<QPointer<QTimer>> m_parkedTimers;
};

#endif
