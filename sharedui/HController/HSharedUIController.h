// The plug-in's controller: binds the outbound sender to the viewer's context
// and dispatches every arriving message to its handler by type.
#ifndef HSHARED_UI_CONTROLLER_H
#define HSHARED_UI_CONTROLLER_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QObject>

#include "HModBus.h"
#include "HProcessOS.h"

class HSharedUIController : public QObject {
  Q_OBJECT

public:
  using Handler = std::function<void(HMessage*)>;

  explicit HSharedUIController(HContext* context);
  ~HSharedUIController() override;

  void SetContext(HContext* context);
  HContext* Context() const { return m_context; }

  void MessageArrival(HMessage* msg);
  // Runs the handler registered for an "action" text (exact match); false when
  // none is registered.
  bool DispatchAction(const std::string& action, HMessage* msg);

  void RegisterMsg();
  void RegisterNotify();
  void Init();

  // The keys of both tables.
  std::vector<int> RegisteredTypes() const;
  std::vector<std::string> RegisteredActions() const;

  // Inbound handlers: session and view state.
  void DealPreLoginInfoMsg(HMessage* msg);
  void DealUpdateShowRectMsg(HMessage* msg);
  void DealQORSupportInfoMsg(HMessage* msg);
  void DealMouseReleaseEventMsg(HMessage* msg);
  void DealMouseMoveEventMsg(HMessage* msg);
  void DealUpdateNetStatusMsg(HMessage* msg);
  void DealUpdateFPSMsg(HMessage* msg);
  void DealUpdateBandWidthMsg(HMessage* msg);
  void DealSetTokenMsg(HMessage* msg);
  void DealUpdateQOEInfoMsg(HMessage* msg);
  void DealUpdateAppWindowInfoMsg(HMessage* msg);
  void DealScreenInfoChangeMsg(HMessage* msg);
  void DealUpdateColorFormatMsg(HMessage* msg);
  void DealToggleUIMsg(HMessage* msg);
  void DealUpdateVmListMsg(HMessage* msg);
  void DealUiQtFullScreenMsg(HMessage* msg);
  void DealShareAppTrayInstallMsg(HMessage* msg);
  void DealAddRemoteAppMsg(HMessage* msg);

  // Inbound handlers: shared-space collaboration.
  void DealStartSharedMsg(HMessage* msg);
  void DealSaveSharedUIInfoMsg(HMessage* msg);
  void DealShowUserConfigMsg(HMessage* msg);
  void DealScreenImageResponseMsg(HMessage* msg);
  void DealLowBandWidthMsg(HMessage* msg);
  void DealJoinerLogoutMsg(HMessage* msg);
  void DealSharedIsSuccessMsg(HMessage* msg);
  void DealSharedEndMsg(HMessage* msg);
  void DealCloseSharedSpaceMsg(HMessage* msg);
  void DealUpdateJoinerListMsg(HMessage* msg);
  void DealAddedJoinerMsg(HMessage* msg);
  void DealRemoveJoinerMsg(HMessage* msg);
  void DealChangeRemoteCtlStateMsg(HMessage* msg);
  void DealNegotiationInfoReqMsg(HMessage* msg);
  void DealNegotiationReplyMsg(HMessage* msg);
  void DealSwitchStatusChangeMsg(HMessage* msg);
  void DealSeizePermissionSuccessMsg(HMessage* msg);
  void DealCurrentSpeakerMsg(HMessage* msg);
  void DealSharedSlaveExitMsg(HMessage* msg);

  // Action handlers of the slave-exit message.
  void SharedSubscribeCancel(HMessage* msg);
  void AbnormalSharedSpace(HMessage* msg);
  void StartRemoteAssistance(HMessage* msg);
  void StopRemoteAssistance(HMessage* msg);
  void GrabRemoteAssistance(HMessage* msg);

  HProcessOS* ProcessOS() { return &m_processOS; }
  // Whether a message stamped with a shared UI's module may be honoured: peers
  // send each other only a few types, and only the publisher may close, steer
  // remote control, answer a negotiation or remove someone else.
  static bool IsTrustedSource(const HMessage* msg);

private:
  void StartJoinerListThread();

  HContext* m_context = nullptr;
  HProcessOS m_processOS;
  std::map<int, Handler> m_msgTable;
  std::map<std::string, Handler> m_notifyTable;
};

#endif
