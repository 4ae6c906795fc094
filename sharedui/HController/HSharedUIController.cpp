#define HSHARED_LOG_SOURCE "src/HController/HSharedUIController"

#include "HSharedUIController.h"

#include "HSharedLog.h"
#include "HSharedMsgProcess.h"
#include "HSharedMsgTypes.h"

// Test builds log every handler they reach, so that a test can follow the
// dispatch from outside the library.
#ifdef HSHAREDUI_PROBE
#define HANDLER_REACHED(msg) HSLOG(HLOG_DEBUG, "probe %s 0x%x", __FUNCTION__, (msg) ? (msg)->type : -1)
#else
#define HANDLER_REACHED(msg) (void)(msg)
#endif

HSharedUIController::HSharedUIController(HContext* context) : QObject(nullptr), m_context(context)
{
  HSharedMsgProcess::GetInstance()->SetContext(context);
  RegisterNotify();
  RegisterMsg();
}

HSharedUIController::~HSharedUIController() = default;

void HSharedUIController::SetContext(HContext* context)
{
  m_context = context;
  HSharedMsgProcess::GetInstance()->SetContext(context);
}

void HSharedUIController::Init()
{
  HSharedMsgProcess::GetInstance()->SetContext(m_context);
  RegisterNotify();
  RegisterMsg();
}

void HSharedUIController::MessageArrival(HMessage* msg)
{
  if (msg == nullptr) {
    HSLOG(HLOG_WARN, "Invalid msg.");
    return;
  }
  auto it = m_msgTable.find(msg->type);
  if (it == m_msgTable.end()) {
    HSLOG(HLOG_WARN, "Undefined type: 0x%x, 0x%x.", msg->dstModule, static_cast<unsigned>(msg->type));
    return;
  }
  it->second(msg);
}

bool HSharedUIController::DispatchAction(const std::string& action, HMessage* msg)
{
  auto it = m_notifyTable.find(action);
  if (it == m_notifyTable.end()) {
    return false;
  }
  it->second(msg);
  return true;
}

std::vector<int> HSharedUIController::RegisteredTypes() const
{
  std::vector<int> out;
  for (const auto& entry : m_msgTable) {
    out.push_back(entry.first);
  }
  return out;
}

std::vector<std::string> HSharedUIController::RegisteredActions() const
{
  std::vector<std::string> out;
  for (const auto& entry : m_notifyTable) {
    out.push_back(entry.first);
  }
  return out;
}

void HSharedUIController::RegisterMsg()
{
  auto add = [this](int type, void (HSharedUIController::*handler)(HMessage*)) {
    m_msgTable[type] = [this, handler](HMessage* msg) { (this->*handler)(msg); };
  };
  add(HMSG_SHAREDUI_START_SHARED, &HSharedUIController::DealStartSharedMsg);
  add(HMSG_SHAREDUI_PRELOGIN_INFO, &HSharedUIController::DealPreLoginInfoMsg);
  add(HMSG_SHAREDUI_UPDATE_SHOW_RECT, &HSharedUIController::DealUpdateShowRectMsg);
  add(HMSG_SHAREDUI_QOR_SUPPORT_INFO, &HSharedUIController::DealQORSupportInfoMsg);
  add(HMSG_SHAREDUI_SAVE_SHAREDUI_INFO, &HSharedUIController::DealSaveSharedUIInfoMsg);
  add(HMSG_SHAREDUI_MOUSE_RELEASE_EVENT, &HSharedUIController::DealMouseReleaseEventMsg);
  add(HMSG_SHAREDUI_MOUSE_MOVE_EVENT, &HSharedUIController::DealMouseMoveEventMsg);
  add(HMSG_SHAREDUI_SHOW_USER_CONFIG, &HSharedUIController::DealShowUserConfigMsg);
  add(HMSG_SHAREDUI_SCREEN_IMAGE_RESPONSE, &HSharedUIController::DealScreenImageResponseMsg);
  add(HMSG_SHAREDUI_UPDATE_NET_STATUS, &HSharedUIController::DealUpdateNetStatusMsg);
  add(HMSG_SHAREDUI_UPDATE_FPS, &HSharedUIController::DealUpdateFPSMsg);
  add(HMSG_SHAREDUI_UPDATE_BANDWIDTH, &HSharedUIController::DealUpdateBandWidthMsg);
  add(HMSG_SHAREDUI_LOW_BANDWIDTH, &HSharedUIController::DealLowBandWidthMsg);
  add(HMSG_SHAREDUI_JOINER_LOGOUT, &HSharedUIController::DealJoinerLogoutMsg);
  add(HMSG_SHAREDUI_SHARED_IS_SUCCESS, &HSharedUIController::DealSharedIsSuccessMsg);
  add(HMSG_SHAREDUI_SET_TOKEN, &HSharedUIController::DealSetTokenMsg);
  add(HMSG_SHAREDUI_SHARED_END, &HSharedUIController::DealSharedEndMsg);
  add(HMSG_SHAREDUI_UPDATE_QOE_INFO, &HSharedUIController::DealUpdateQOEInfoMsg);
  add(HMSG_SHAREDUI_UPDATE_APP_WINDOW_INFO, &HSharedUIController::DealUpdateAppWindowInfoMsg);
  add(HMSG_SHAREDUI_SCREEN_INFO_CHANGE, &HSharedUIController::DealScreenInfoChangeMsg);
  add(HMSG_SHAREDUI_COLOR_FORMAT, &HSharedUIController::DealUpdateColorFormatMsg);
  add(HMSG_SHAREDUI_TOGGLE_UI, &HSharedUIController::DealToggleUIMsg);
  add(HMSG_SHAREDUI_CLOSE_SHARED_SPACE, &HSharedUIController::DealCloseSharedSpaceMsg);
  add(HMSG_SHAREDUI_UPDATE_JOINER_LIST, &HSharedUIController::DealUpdateJoinerListMsg);
  add(HMSG_SHAREDUI_ADDED_JOINER, &HSharedUIController::DealAddedJoinerMsg);
  add(HMSG_SHAREDUI_REMOVE_JOINER, &HSharedUIController::DealRemoveJoinerMsg);
  add(HMSG_SHAREDUI_CHANGE_REMOTE_CTL_STATE, &HSharedUIController::DealChangeRemoteCtlStateMsg);
  add(HMSG_SHAREDUI_NEGOTIATION_INFO_REQ, &HSharedUIController::DealNegotiationInfoReqMsg);
  add(HMSG_SHAREDUI_NEGOTIATION_REPLY, &HSharedUIController::DealNegotiationReplyMsg);
  add(HMSG_SHAREDUI_SWITCH_STATUS_CHANGE, &HSharedUIController::DealSwitchStatusChangeMsg);
  add(HMSG_TOPMENU_UPDATE_VM_LIST, &HSharedUIController::DealUpdateVmListMsg);
  add(HMSG_TOPMENU_FULLSCREEN_WIDGET, &HSharedUIController::DealUiQtFullScreenMsg);
  add(HMSG_INPUT_SEIZE_PERMISSION_SUCCESS, &HSharedUIController::DealSeizePermissionSuccessMsg);
  add(HMSG_AUDIO_CURRENT_SPEAKER, &HSharedUIController::DealCurrentSpeakerMsg);
  add(HMSG_PLATFORM_SHARED_SLAVE_EXIT, &HSharedUIController::DealSharedSlaveExitMsg);
  add(HMSG_REMOTEAPP_SHAREAPP_INSTALLINFO, &HSharedUIController::DealShareAppTrayInstallMsg);
  add(HMSG_UIQT_ADD_SHARE_APP_TRAY, &HSharedUIController::DealAddRemoteAppMsg);
}

void HSharedUIController::RegisterNotify()
{
  auto add = [this](const char* action, void (HSharedUIController::*handler)(HMessage*)) {
    m_notifyTable[action] = [this, handler](HMessage* msg) { (this->*handler)(msg); };
  };
  add("CANCEL", &HSharedUIController::SharedSubscribeCancel);
  add("LEAVE_WITH_ERROR", &HSharedUIController::AbnormalSharedSpace);
  add("SHARE_SPACE_REMOTE_START", &HSharedUIController::StartRemoteAssistance);
  add("SHARE_SPACE_REMOTE_STOP", &HSharedUIController::StopRemoteAssistance);
  add("SHARE_SPACE_REMOTE_GRAB", &HSharedUIController::GrabRemoteAssistance);
}

// The handlers' work lands with the session flow; until then each one only
// marks that it was reached.
#define EMPTY_HANDLER(name) \
  void HSharedUIController::name(HMessage* msg) { HANDLER_REACHED(msg); }

EMPTY_HANDLER(DealPreLoginInfoMsg)
EMPTY_HANDLER(DealUpdateShowRectMsg)
EMPTY_HANDLER(DealQORSupportInfoMsg)
EMPTY_HANDLER(DealMouseReleaseEventMsg)
EMPTY_HANDLER(DealMouseMoveEventMsg)
EMPTY_HANDLER(DealUpdateNetStatusMsg)
EMPTY_HANDLER(DealUpdateFPSMsg)
EMPTY_HANDLER(DealUpdateBandWidthMsg)
EMPTY_HANDLER(DealSetTokenMsg)
EMPTY_HANDLER(DealUpdateQOEInfoMsg)
EMPTY_HANDLER(DealUpdateAppWindowInfoMsg)
EMPTY_HANDLER(DealScreenInfoChangeMsg)
EMPTY_HANDLER(DealUpdateColorFormatMsg)
EMPTY_HANDLER(DealToggleUIMsg)
EMPTY_HANDLER(DealUpdateVmListMsg)
EMPTY_HANDLER(DealUiQtFullScreenMsg)
EMPTY_HANDLER(DealShareAppTrayInstallMsg)
EMPTY_HANDLER(DealAddRemoteAppMsg)
EMPTY_HANDLER(DealStartSharedMsg)
EMPTY_HANDLER(DealSaveSharedUIInfoMsg)
EMPTY_HANDLER(DealShowUserConfigMsg)
EMPTY_HANDLER(DealScreenImageResponseMsg)
EMPTY_HANDLER(DealLowBandWidthMsg)
EMPTY_HANDLER(DealJoinerLogoutMsg)
EMPTY_HANDLER(DealSharedIsSuccessMsg)
EMPTY_HANDLER(DealSharedEndMsg)
EMPTY_HANDLER(DealCloseSharedSpaceMsg)
EMPTY_HANDLER(DealUpdateJoinerListMsg)
EMPTY_HANDLER(DealAddedJoinerMsg)
EMPTY_HANDLER(DealRemoveJoinerMsg)
EMPTY_HANDLER(DealChangeRemoteCtlStateMsg)
EMPTY_HANDLER(DealNegotiationInfoReqMsg)
EMPTY_HANDLER(DealNegotiationReplyMsg)
EMPTY_HANDLER(DealSwitchStatusChangeMsg)
EMPTY_HANDLER(DealSeizePermissionSuccessMsg)
EMPTY_HANDLER(DealCurrentSpeakerMsg)
EMPTY_HANDLER(DealSharedSlaveExitMsg)
EMPTY_HANDLER(SharedSubscribeCancel)
EMPTY_HANDLER(AbnormalSharedSpace)
EMPTY_HANDLER(StartRemoteAssistance)
EMPTY_HANDLER(StopRemoteAssistance)
EMPTY_HANDLER(GrabRemoteAssistance)
