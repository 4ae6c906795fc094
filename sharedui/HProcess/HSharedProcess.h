// Session logic of a shared space that needs no window: participant refresh,
// cancellation and abnormal exit, remote assistance, creation, the subscriber's
// login, closing and the token keep-alive. Window work goes through the hooks,
// which the flow object implements.
#ifndef HSHARED_PROCESS_H
#define HSHARED_PROCESS_H

#include <QObject>
#include <atomic>
#include <string>

#include "HSharedUITypes.h"

class HSharedProcess : public QObject {
  Q_OBJECT
public:
  HSharedProcess();
  ~HSharedProcess() override;

  // Hooks; nothing here. The order is the slot order of the flow object.
  virtual void UpdateAppWindowInfoSymbol(const std::string& info);
  virtual void MouseMoveEventSymbol(const int& x, const int& y);
  virtual void MouseReleaseEventSymbol(const int& x, const int& y);
  virtual void ShowJoinerTipSymbol(bool isAdded, const _HJoiner& joiner);
  virtual void UpdateScreenInfoSymbol();
  virtual void SaveResponseData(const std::string& data);
  virtual void DeleteSharedUI();
  virtual void GotoUserConfig();
  virtual void GotoSharedDesktop();
  virtual void ShowSmartBallSymbol();
  virtual void UpdateUIJoinerListSymbol();
  virtual void UpdateJoinerListMsgSymbol();
  virtual void UpdateInputCtlForAnonymousSymbol();
  virtual void NotifyAddedJoinerSymbol(const _HJoiner& joiner);
  virtual void StartSharedDesktopSymbol(const bool& isSuccess);
  virtual void StopSharedDesktopSymbol(const bool& isSuccess);
  virtual void StopRemoteAssistanceSymbol(const std::string& reason);
  virtual int UpdateSharedConfig(const std::string& data);
  virtual int CreateRemoteAssistance(const std::string& data);

  bool UpdateJoinerList();
  // What the flow keeps of a session, forgotten before the next one: a stop of
  // remote assistance the ended session was still waiting to see end.
  void ForgetSession();
  void UpdateUserConfig();
  bool QuerySharedUserConfig();
  void NotifySharedSpaceAction(const std::string& reason);
  void RecoverRemoteCtlPermission(const _HJoiner& joiner);
  void CheckSharedResult(const std::string& data);
  void CancelSharedSubscribe(const std::string& data);
  void ProcessCancelSharedSubscribe(const _HJoiner& himSelf, const _HJoiner& joiner);
  void AbnormalExitSharedSpace(const std::string& data);
  void StartRemoteAssistance(const std::string& data);
  void WaitStopRemoteAssistance();
  void StopRemoteAssistance(const std::string& data);
  void GrabRemoteAssistance();
  void NotifyUiQtPublisherScreenInfo();
  bool QuerySharedSubscribeInfo(bool& isDesktopSubscribe, bool& isUserSubscribe);
  int CreateSharedSpace();
  void KeepAliveToken();

  // The anonymous claim "anonymousKeyboardMouseCtl" of an access token; false
  // when the token carries no readable claim.
  static bool AnonymousInputClaim(const std::string& token);

  // Tests replace the waits of remote assistance; null restores the real sleep.
  using SleepFunction = void (*)(int ms);
  static void SetSleepFunction(SleepFunction sleep);

public slots:
  void LoadPreLoginInfo(std::string data);
  void LoginForSubscriber();
  void CloseSharedUI();

protected:
  // Re-reads the participant list on a detached thread.
  void StartJoinerListUpdate();

private:
  void ExitOrCancel(const std::string& data, bool cancel);

  std::atomic<bool> m_isStopRemotePending{false};
};

#endif
