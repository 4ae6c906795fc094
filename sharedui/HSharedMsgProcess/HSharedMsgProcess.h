// Builds the plug-in's module-bus messages and hands them to the framework's
// send functions: plain or asynchronous to this client's modules, extended to
// the peers of a shared space, and to the access gateway.
#ifndef HSHARED_MSG_PROCESS_H
#define HSHARED_MSG_PROCESS_H

#include <atomic>
#include <memory>
#include <string>

#include <QObject>

#include "HModBus.h"
#include "HSharedUITypes.h"

class HSharedMsgProcess : public QObject {
  Q_OBJECT

public:
  static HSharedMsgProcess* GetInstance();

  void SetContext(HContext* context);
  HContext* Context() const { return m_context.load(); }
  void SetEndPoint(int endPoint);
  HAddress OwnAddress() const { return m_ownAddress.load(); }

  // One buffer: header, body, zero padding up to length, closing NUL. Empty when
  // the explicit length is shorter than the body or the buffer cannot be made.
  std::shared_ptr<HMessage> WriteMsgContext(HAddress dst, int type, const std::string& body = std::string(),
                                            unsigned long length = 0);

  int SendMsg(HAddress dst, int type, bool plain, const std::string& body = std::string(),
              unsigned long length = 0);
  int SendMsgEx(HAddress dst, int type, const std::string& body = std::string(), unsigned long length = 0);
  int SendQorMsg(HAddress dst, int type, const std::string& body = std::string(), unsigned long length = 0);

  // The joiner JSON: role, endPoint, username, objectId, connectId, anonymous.
  std::string JoinerData(const _HJoiner& joiner);
  // Tells every peer that the joiner was added (0x3706) or removed (0x3707).
  void OperateJoiner(bool added, const _HJoiner& joiner);

public slots:
  // One per outbound notification, in the order of the slot table.
  void NotifyReceiveExtInfo(int32_t moduleId, std::string receiveMsgType, std::string data);
  void NotifyUiQtSendPreLoginMsg();
  void NotifyUiQtMinimizedWidget();
  void NotifyUiQtFullScreenWidget();
  void NotifyUiQtDeleteWidget(uintptr_t ptr);
  void NotifyUiQtDisconnect();
  void NotifyUiQtRemoveHimSelf(int code);
  void NotifyUiQtSendScreenImage();
  void NotifyUiQtSendColorFormat();
  void NotifyUiQtCurrentOperator(const _HJoiner& joiner);
  void NotifyUiQtCursorCtlShowEnable(bool isShowEnable);
  void NotifyUiQtJoinSharedSpace();
  void NotifyTopMenuIsSupportShared(bool isSupport, bool isDesktopSubscribe, bool isUserSubSubscribe);
  void NotifyTopMenuToggleUI();
  void NotifyInputAnonymousWithoutPermission();
  void NotifyCloseSharedSpace();
  void NotifyAddedJoiner(const _HJoiner& joiner);
  void NotifyRemoveJoiner(const _HJoiner& joiner);
  void NotifyChangedRemoteCtlState(bool isAllowed, HInputMode inputMode);
  void NotifyChangeCtlSwitchStatus(const std::string& name, int endPoint, bool isOpen);
  void NotifyPlatformSendSharedInfo();
  void NotifyPlatformStartShared();
  void NotifyPlatformEndShared();
  void NotifyInputSetEnable(bool isEnable);
  void NotifyInputSetPermission(bool isAllowed, int endPoint);
  void NotifyInputSeizePermission();
  void NotifyInputControlMode(HInputMode inputMode);
  void NotifyRemoteAppCopy(const std::string& data);
  void NotifyMicrophoneStatusChange(bool isAllowed);
  void NotifySpeakerStatusChange(bool isAllowed);
  void NotifyQORRemoveUser(int endPoint);
  void NotifyUpdateJoinerList();
  void NotifySendNegotiationInfo();
  void NotifyReplyNegotiationInfo(int endPoint);
  void NotifyDisplaySelectScreen(int surfaceId);
  void NotifyTopMenuShowSettingMenu();
  void NotifyTopMenuCtrlAltDel();
  void NotifyLogUpload();

private:
  HSharedMsgProcess();
  ~HSharedMsgProcess() override;

  enum class Path { Plain, Async, Peers, Gateway };
  int Send(Path path, HAddress dst, int type, const std::string& body, unsigned long length);
  // A binary record (no closing NUL) straight through the plain path, mode 0.
  void SendRecord(uint32_t dstModule, int type, const uint8_t* body, uint32_t length);

  std::atomic<HContext*> m_context{nullptr};
  std::atomic<HAddress> m_ownAddress;
};

#endif
