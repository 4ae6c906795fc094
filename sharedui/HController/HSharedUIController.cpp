/*
 * Turns messages handed over by the module's entry points into changes of a shared model, calls
 * and signals on the flow object m_processOS, and notices sent through the HSharedMsgProcess
 * singleton. MessageArrival checks the sender, looks the type up in m_msgTable and runs the
 * handler on the calling thread. Handlers first check or cut the body, then store what they read
 * in the model, and only then signal the windows, so a slot finds the new state. One message type
 * carries an action name in its JSON body and goes through a second table, m_notifyTable. Both
 * tables are filled in the constructor, so they are complete before the module hooks up message
 * delivery.
 */
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HController/HSharedUIController"

#include "HSharedUIController.h"
#include "HBackgroundThreads.h"

#include "HSharedLog.h"
#include "HSharedMsgProcess.h"
#include "HSharedMsgTypes.h"
#include "HSharedCrypto.h"
#include "HSharedUIInfo.h"
#include "HVellum.h"
#include "zorvic.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

// Test builds log every handler they reach, so that a test can follow the
// dispatch from outside the library.
#ifdef HSHAREDUI_PROBE
#define HANDLER_REACHED(msg) HSLOG(HLOG_DEBUG, "probe %s 0x%x", __FUNCTION__, (msg) ? (msg)->type : -1)
#else
// The cast to void counts as a use of msg, so handlers that never read their message build without
// an unused parameter warning.
#define HANDLER_REACHED(msg) (void)(msg)
#endif

// m_processOS is built in the initializer list, before any handler that refers to it is
// registered. If something here throws, HSessionBarModuleLoad catches it and reports a failed
// load.
HSharedUIController::HSharedUIController(HContext* context) : QObject(nullptr), m_context(context), m_processOS()
{
  HSharedMsgProcess::GetInstance()->SetContext(context);
  RegisterNotify();
  RegisterMsg();
}

HSharedUIController::~HSharedUIController() = default;

// The context is held twice, here and in the sender singleton, and both copies must change
// together. Unload passes null and a later load passes the new context. The handler tables stay
// filled in between, so a controller that is taken back needs no new registration.
void HSharedUIController::SetContext(HContext* context)
{
  m_context = context;
  HSharedMsgProcess::GetInstance()->SetContext(context);
}

// Can run again on a live controller: registration assigns by key, so entries are replaced and not
// doubled, and the sender gets the context last stored in m_context.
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
  // This comes before the table lookup, so a refused message reaches no handler and changes
  // nothing; it only leaves a log line.
  if (!IsTrustedSource(msg)) {
    HSLOG(HLOG_WARN, "Refused msg: 0x%x from 0x%x:%u.", static_cast<unsigned>(msg->type), msg->srcModule,
          msg->srcEndpoint);
    return;
  }
  auto it = m_msgTable.find(msg->type);
  // An unregistered type is logged and dropped. The lookup uses find, since operator[] would
  // insert an empty function under the unknown type and calling that would throw.
  if (it == m_msgTable.end()) {
    HSLOG(HLOG_WARN, "Undefined type: 0x%x, 0x%x.", msg->dstModule, static_cast<unsigned>(msg->type));
    return;
  }
  it->second(msg);
}

// Matches the action name exactly, including case, and returns false without side effects when it
// is unknown. The handler receives the whole original message, not the parsed JSON, and reads the
// body again itself.
bool HSharedUIController::DispatchAction(const std::string& action, HMessage* msg)
{
  auto it = m_notifyTable.find(action);
  if (it == m_notifyTable.end()) {
    return false;
  }
  it->second(msg);
  return true;
}

// Returns a copy of the keys, in the table's own iteration order, so later registrations don't
// change a list already handed out.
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
  // The lambda copies the member pointer, because the parameter is gone once add returns. It also
  // keeps this, so the entries are valid only as long as this controller lives. Registering a type
  // twice leaves the later handler in place.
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

// Fills the second table, which DealSharedSlaveExitMsg reaches through DispatchAction. The keys
// are compared with the "action" string of the message body, so they must match the sender's
// spelling letter for letter.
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

namespace {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }
HSharedMsgProcess* Sender() { return HSharedMsgProcess::GetInstance(); }

// Process-wide: the speaker-log counter and the once-only leave flag.
std::atomic<uint64_t> printCount{0};
std::atomic<bool> isQuiting{false};

const char* Body(const HMessage* msg) { return reinterpret_cast<const char*>(msg->data); }

int BodyLength(const HMessage* msg)
{
  // A length that doesn't fit an int becomes -1 instead of wrapping to some other negative number:
  // 0x80000000 gives -1, while 0x7fffffff is kept. Callers and log lines can thus treat a negative
  // value as unusable.
  return msg->length > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(msg->length);
}

// Rule T: a NUL within the counted bytes or right after them. The failure
// line differs for the slave-exit message.
bool CheckedText(const HMessage* msg, std::string& out, bool slaveExit = false)
{
  // Nothing is written to out when the check fails, so callers return at once on false.
  const char* body = Body(msg);
  const int len = BodyLength(msg);
  if (!HSharedUIInfo::CheckDataValid(body, len)) {
    // The flag selects the log line only; the check and the result are the same for both kinds of
    // message.
    if (slaveExit) {
      HSLOG(HLOG_ERROR, "body(%d) is nullptr or body length is error.", 0);
    } else {
      // The count may reach one byte past the length, where the terminator is allowed to be. With
      // length 5 and no NUL in those six bytes it prints 6, which shows that the terminator was
      // missing.
      const int found = len < 0 ? 0 : static_cast<int>(strnlen(body, static_cast<size_t>(len) + 1));
      HSLOG(HLOG_ERROR, "body(%d) is nullptr or body length(%d) is error.", 0, found);
    }
    return false;
  }
  // The text ends at the first NUL even when more bytes were counted: "ab", NUL, "cd" with length
  // 5 gives "ab". When the NUL sits right after the counted bytes, the full length is taken.
  out.assign(body, strnlen(body, static_cast<size_t>(len)));
  return true;
}

// Rule U: the text up to its first NUL, never past the counted bytes.
std::string UncheckedText(const HMessage* msg)
{
  // No terminator is required here, since strnlen stops at the length at the latest. A body of
  // length 0 gives an empty string, which the callers pass on like any other text.
  return std::string(Body(msg), strnlen(Body(msg), msg->length));
}

// Rule B.
bool LongEnough(const HMessage* msg, uint32_t size)
{
  // This is a lower bound only; longer bodies pass and their extra bytes are ignored. Callers that
  // use fixed offsets must run it first, because I32At does no check of its own.
  if (msg->length < size) {
    HSLOG(HLOG_ERROR, "msg length is not enough");
    return false;
  }
  return true;
}

int32_t I32At(const HMessage* msg, size_t offset)
{
  // Copying the bytes avoids a misaligned read, as data need not be aligned for an int32_t. The
  // value is taken in the machine's own byte order.
  int32_t v = 0;
  memcpy(&v, msg->data + offset, sizeof v);
  return v;
}

}  // namespace

// Applies a rule per type to messages that carry this module's own id; those from other modules
// pass at once. Some types are accepted from any endpoint, some only from endpoint 1, and the rest
// are refused. A new type that may arrive under this id therefore needs its own case here, or it
// falls to the default.
bool HSharedUIController::IsTrustedSource(const HMessage* msg)
{
  if (msg->srcModule != HSHAREDUI_MODULE_ID) return true;
  switch (msg->type) {
    case HMSG_SHAREDUI_UPDATE_JOINER_LIST:
    case HMSG_SHAREDUI_ADDED_JOINER:
    case HMSG_SHAREDUI_NEGOTIATION_INFO_REQ:
    case HMSG_SHAREDUI_SWITCH_STATUS_CHANGE:
      return true;
    case HMSG_SHAREDUI_CLOSE_SHARED_SPACE:
    case HMSG_SHAREDUI_CHANGE_REMOTE_CTL_STATE:
    case HMSG_SHAREDUI_NEGOTIATION_REPLY:
      return msg->srcEndpoint == 1;
    case HMSG_SHAREDUI_REMOVE_JOINER: {
      if (msg->srcEndpoint == 1) return true;
      // A participant may only announce its own leaving.
      const int len = BodyLength(msg);
      // Counting one byte past the length shows whether a terminator exists. With length 5, a NUL
      // at index 5 gives 5 and passes, while no NUL gives 6 and is refused. The body is parsed
      // only after this.
      if (len < 0 || strnlen(Body(msg), static_cast<size_t>(len) + 1) > static_cast<size_t>(len)) return false;
      const std::string text(Body(msg), strnlen(Body(msg), static_cast<size_t>(len)));
      // The joiner named in the text must have the endpoint the message came from. Endpoint 3 can
      // announce that 3 leaves, but not that 4 does.
      return static_cast<uint32_t>(Model()->JoinerTransforms(text).endPoint) == msg->srcEndpoint;
    }
    default:
      return false;
  }
}

// Session and view state.

void HSharedUIController::DealPreLoginInfoMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Pre Login Info Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text)) return;
  emit m_processOS.LoadPreLoginInfoSignal(text);
  HSLOG(HLOG_INFO, "Pre Login Info End.");
}

void HSharedUIController::DealQORSupportInfoMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "QOR Support Info Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  const HVellum::Value root(UncheckedText(msg));
  Model()->SetIsQorSupport(root["qorIsSupportShare"].JsonValueToBool());
  // Role and endpoint are stored before the pre-login notice goes out. Other handlers later read
  // the role from the model to decide whether a message concerns this side.
  Model()->SetRole(static_cast<int>(root["roleType"].JsonValueToNumber()));
  Model()->SetEndPoint(static_cast<uint8_t>(root["clientId"].JsonValueToNumber()));
  // The id is kept in two places, eight bits wide in the model and as an int in the sender, so
  // both must be set whenever it changes. They agree for ids from 0 to 255.
  Sender()->SetEndPoint(static_cast<int>(root["clientId"].JsonValueToNumber()));
  Sender()->NotifyUiQtSendPreLoginMsg();
  HSLOG(HLOG_INFO, "QOR Support Info End.");
}

void HSharedUIController::DealSetTokenMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Set Token Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text)) return;
  const HVellum::Value root(text);
  const std::string token = root["tokenV2"].JsonValueToString();
  // Works on a copy of the user info and writes the whole record back, so the other fields keep
  // their values.
  _HSharedUserInfo user = Model()->UserInfo();
  user.tokenV2 = HSharedCrypto::GetInstance()->EncryptData(token);
  Model()->SetUserInfo(user);
  // Only sizes are logged, first that of the encrypted token and then that of the plain one; the
  // token itself stays out of the log.
  HSLOG(HLOG_INFO, "Set Token End, tokenSize: %d, %d.", static_cast<int>(user.tokenV2.size()),
        static_cast<int>(token.size()));
}

void HSharedUIController::DealUpdateShowRectMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  // Four 32-bit numbers at offsets 0, 4, 8 and 12 end at byte 16. The rectangle is stored before
  // the signal, which carries no values, so the receiver has to fetch it from the model.
  if (!LongEnough(msg, 16)) return;
  Model()->SetShowRect(I32At(msg, 0), I32At(msg, 4), I32At(msg, 8), I32At(msg, 12));
  emit m_processOS.UpdateUIRectSignal();
}

void HSharedUIController::DealMouseReleaseEventMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  if (!LongEnough(msg, 8)) return;
  m_processOS.MouseReleaseEventSymbol(I32At(msg, 0), I32At(msg, 4));
}

void HSharedUIController::DealMouseMoveEventMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  if (!LongEnough(msg, 8)) return;
  m_processOS.MouseMoveEventSymbol(I32At(msg, 0), I32At(msg, 4));
}

void HSharedUIController::DealUiQtFullScreenMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  if (!LongEnough(msg, 4)) return;
  HSLOG(HLOG_INFO, "DealUiQtFullScreenMsg Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  int32_t value = 0;
  if (memcpy_s(&value, sizeof value, msg->data, sizeof value) != 0) return;
  // Only the exact value 1 means full screen; 0, 2 or -1 all switch it off. If the copy above
  // fails, the handler returns and the model keeps its earlier state.
  const bool full = value == 1;
  Model()->SetIsFullScreen(full);
  emit m_processOS.UiQtFullScreenSignal(full);
  HSLOG(HLOG_INFO, "DealUiQtFullScreenMsg End.");
}

void HSharedUIController::DealUpdateNetStatusMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  // The body must hold 16 bytes although only the first number is used; the remaining 12 are not
  // looked at.
  if (!LongEnough(msg, 16)) return;
  emit m_processOS.UpdateNetStatusSignal(I32At(msg, 0));
}

void HSharedUIController::DealUpdateFPSMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  if (!LongEnough(msg, 4)) return;
  emit m_processOS.UpdateFPSSignal(I32At(msg, 0));
}

void HSharedUIController::DealUpdateBandWidthMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  emit m_processOS.UpdateBandSignal(UncheckedText(msg));
}

void HSharedUIController::DealUpdateColorFormatMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  // The minimum applies to the body, not to the text in it: the string ends at its first NUL and
  // may be much shorter than 257 characters.
  if (!LongEnough(msg, 257)) return;
  emit m_processOS.UpdateColorFormatSignal(UncheckedText(msg));
}

void HSharedUIController::DealUpdateQOEInfoMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  std::string text;
  if (!CheckedText(msg, text)) return;
  emit m_processOS.UpdateQOEInfoSignal(text);
}

void HSharedUIController::DealUpdateVmListMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  std::string text;
  if (!CheckedText(msg, text)) return;
  emit m_processOS.UpdateDesktopListSignal(text);
}

void HSharedUIController::DealUpdateAppWindowInfoMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  std::string text;
  if (!CheckedText(msg, text)) return;
  m_processOS.UpdateAppWindowInfoSymbol(text);
}

void HSharedUIController::DealScreenInfoChangeMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  // With any other setting the message is dropped before its body is checked, so the stored screen
  // info stays as it was.
  if (Model()->UseSmartBall() != 1) return;
  std::string text;
  if (!CheckedText(msg, text)) return;
  // Parsing fills the model first, since the update call below gets no data of its own.
  Model()->ParseScreenInfo(text);
  m_processOS.UpdateScreenInfoSymbol();
}

void HSharedUIController::DealToggleUIMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  emit m_processOS.ToggleUISignal();
}

void HSharedUIController::DealShareAppTrayInstallMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Share App Tray Install Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  if (msg->length < 1) {
    HSLOG(HLOG_ERROR, "msg length is not enough.");
    return;
  }
  // Any nonzero first byte counts as installed, and bytes after it are ignored. The length test
  // above makes sure that this byte exists.
  Model()->SetShareAppTrayInstalled(msg->data[0] != 0);
  HSLOG(HLOG_INFO, "Share App Tray Install End.");
}

void HSharedUIController::DealAddRemoteAppMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  emit m_processOS.AddShareAppTraySignal();
}

// Shared-space collaboration.

void HSharedUIController::DealStartSharedMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Start Shared Msg Start.");
  // A nonzero result ends the start here, before any notice has been sent.
  if (m_processOS.LoadSharedBaseInfo() != 0) return;
  // With several screens the images are requested first so that one can be chosen. With a single
  // screen there is nothing to choose, so screen 0 is selected and the shared info is requested
  // straight away.
  if (Model()->IsMultiScreenDisplay()) {
    Sender()->NotifyUiQtSendScreenImage();
  } else {
    Sender()->NotifyDisplaySelectScreen(0);
    Sender()->NotifyPlatformSendSharedInfo();
  }
  HSLOG(HLOG_INFO, "Start Shared Msg End.");
}

void HSharedUIController::DealSaveSharedUIInfoMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Save SharedUI Info Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  const HVellum::Value root(UncheckedText(msg));
  // Key, role and endpoint must all be stored before the login signal below, which carries none of
  // them.
  Model()->SetEcdKey(root["encodeEcdheKey"].JsonValueToString());
  Model()->SetRole(static_cast<int>(root["roleType"].JsonValueToNumber()));
  Model()->SetEndPoint(static_cast<uint8_t>(root["clientId"].JsonValueToNumber()));
  Sender()->SetEndPoint(static_cast<int>(root["clientId"].JsonValueToNumber()));
  emit m_processOS.LoginSharedDesktopSignal();
  HSLOG(HLOG_INFO, "Save SharedUI Info End.");
}

void HSharedUIController::DealScreenImageResponseMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  // The 36 bytes are a 4-byte count followed by four 8-byte slots: slot 0 starts at 4 and slot 3
  // at 28, ending at 36. A larger kHSharedMaxScreens would need a larger minimum here.
  if (!LongEnough(msg, 36)) return;
  const int count = I32At(msg, 0);
  HSLOG(HLOG_INFO, "Screen Image Response Start, screenCount: %d", count);
  void* images[kHSharedMaxScreens];
  // Copies the pointers, not the images behind them, so the message only makes sense within the
  // same process. memcpy is used because the slots start at offset 4, which is not aligned for an
  // 8-byte pointer.
  for (int i = 0; i < kHSharedMaxScreens; ++i) memcpy(&images[i], msg->data + 4 + 8 * i, sizeof(void*));
  // Queued to the GUI thread by the flow object when this is another thread.
  m_processOS.GotoSelectScreen(count, images);
  HSLOG(HLOG_INFO, "Screen Image Response End.");
}

void HSharedUIController::DealShowUserConfigMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "DealShowUserConfigMsg Start.");
  m_processOS.UpdateUserConfig();
  HSLOG(HLOG_INFO, "DealShowUserConfigMsg End.");
}

void HSharedUIController::DealUpdateJoinerListMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Update Joiner List Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  // The body is not used: the message only says that the list changed, and the background thread
  // does the update.
  StartJoinerListThread();
  HSLOG(HLOG_INFO, "Update Joiner List End.");
}

void HSharedUIController::StartJoinerListThread()
{
  try {
    // The thread gets a pointer to the member m_processOS, so the controller must outlive it.
    // Unload respects this by putting the controller aside instead of deleting it.
    HProcessOS* os = &m_processOS;
    HBackgroundThreads::Start([os] { os->UpdateJoinerList(); });
  } catch (const std::system_error& e) {
    HSLOG(HLOG_ERROR, "Update Joiner List exception, what: %s", e.what());
  }
}

void HSharedUIController::DealAddedJoinerMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Added Joiner Tip Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text)) return;
  const _HJoiner joiner = Model()->JoinerTransforms(text);
  const _HJoiner himSelf = Model()->FindHimSelf();
  // Only the publisher is shown the tip; for other roles the handler ends without any visible
  // effect.
  if (himSelf.role == HROLE_PUBLISHER) m_processOS.ShowJoinerTipSymbol(true, joiner);
  HSLOG(HLOG_INFO, "Added Joiner Tip End.");
}

void HSharedUIController::DealRemoveJoinerMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Remove Joiner Tip Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text)) return;
  const _HJoiner joiner = Model()->JoinerTransforms(text);
  // This side's own entry is copied before the list refresh is started below, so the comparison at
  // the end does not depend on how far that thread has got.
  const _HJoiner himSelf = Model()->FindHimSelf();
  if (himSelf.role == HROLE_PUBLISHER) {
    m_processOS.ShowJoinerTipSymbol(false, joiner);
    // The publisher also takes back remote control from the joiner who left, in the same step as
    // the tip.
    m_processOS.RecoverRemoteCtlPermission(joiner);
  }
  StartJoinerListThread();
  // If the joiner who left is this side itself, its shared windows are removed as well. The number
  // passed on tells the paths apart: 8000 here, 8001 when the space is closed and 8002 for low
  // bandwidth.
  if (HSharedUIInfo::CompareJoiner(joiner, himSelf)) {
    emit m_processOS.DeleteSharedUISignal();
    Sender()->NotifyUiQtRemoveHimSelf(8000);
  }
  HSLOG(HLOG_INFO, "Remove Joiner Tip End.");
}

void HSharedUIController::DealSwitchStatusChangeMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Switch Status Change Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text)) return;
  emit m_processOS.SwitchStatusChangedSignal(text);
  HSLOG(HLOG_INFO, "Switch Status Change End.");
}

void HSharedUIController::DealCurrentSpeakerMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  std::string text;
  if (!CheckedText(msg, text)) return;
  emit m_processOS.ChangedSpeakerSignal(text);
  uint64_t seen = printCount.load();
  // Logs one message in thirty while the signal above goes out for each. The first finds 0, logs
  // and leaves 1; the thirty-first finds 30, logs, resets to 0 and again leaves 1.
  if (seen % 30 == 0) {
    HSLOG(HLOG_INFO, "speaker: %s", text.c_str());
    printCount.store(0);
  }
  ++printCount;
}

void HSharedUIController::DealNegotiationInfoReqMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Negotiation Info Request Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  // The reply goes to the endpoint that asked, taken from the message header. Other roles don't
  // answer.
  if (Model()->Role() == HROLE_PUBLISHER) Sender()->NotifyReplyNegotiationInfo(static_cast<int>(msg->srcEndpoint));
  HSLOG(HLOG_INFO, "Negotiation Info Request End.");
}

void HSharedUIController::DealNegotiationReplyMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Negotiation Reply Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  // The role is tested before the body, so other roles ignore the reply without a log error about
  // its text. The collaboration info is stored ahead of the login signal, which has no arguments.
  if (Model()->Role() == HROLE_SUBSCRIBER) {
    std::string text;
    if (!CheckedText(msg, text)) return;
    Model()->SetCollaborationInfo(text);
    emit m_processOS.LoginForSubscriberSignal();
  }
  HSLOG(HLOG_INFO, "Negotiation Reply End.");
}

void HSharedUIController::DealChangeRemoteCtlStateMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Change Remote Ctl State Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text)) return;
  emit m_processOS.ChangedRemoteCtlStateSignal(text);
  HSLOG(HLOG_INFO, "Change Remote Ctl State End.");
}

void HSharedUIController::DealSeizePermissionSuccessMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Seize Permission Success Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  const HVellum::Value root(UncheckedText(msg));
  // The endpoint travels as a JSON number and is cut to a whole number for the signal.
  emit m_processOS.SeizePermissionSuccessSignal(static_cast<int32_t>(root["endPoint"].JsonValueToNumber()));
  HSLOG(HLOG_INFO, "Seize Permission Success End.");
}

void HSharedUIController::DealSharedIsSuccessMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Shared Is Success Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text)) return;
  m_processOS.CheckSharedResult(text);
  HSLOG(HLOG_INFO, "Shared Is Success End, body: %s.", text.c_str());
}

void HSharedUIController::DealSharedEndMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Shared End.");
  // Only the publisher may end the space for the others, so for any other role this stops before a
  // notice is sent.
  if (Model()->Role() != HROLE_PUBLISHER) return;
  Sender()->NotifyCloseSharedSpace();
  Sender()->NotifyPlatformEndShared();
}

void HSharedUIController::DealCloseSharedSpaceMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Close Shared Space Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  // Unlike the end-of-sharing handler this has no role test: whoever receives the message removes
  // its windows and reports its own endpoint as gone.
  emit m_processOS.DeleteSharedUISignal();
  Sender()->NotifyUiQtRemoveHimSelf(8001);
  Sender()->NotifyQORRemoveUser(Model()->EndPoint());
  HSLOG(HLOG_INFO, "Close Shared Space End.");
}

void HSharedUIController::DealLowBandWidthMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Low BandWidth Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  // Sends the same two notices as closing the space, with its own code, but does not signal the
  // windows to be deleted.
  Sender()->NotifyUiQtRemoveHimSelf(8002);
  Sender()->NotifyQORRemoveUser(Model()->EndPoint());
  HSLOG(HLOG_INFO, "Low BandWidth End.");
}

void HSharedUIController::DealJoinerLogoutMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Joiner Logout Start, MsgType: 0x%x, length: %d, isQuiting: %d.", msg->type, BodyLength(msg),
        isQuiting.load() ? 1 : 0);
  // exchange sets the flag and returns its old value in one step, so of several logout messages,
  // even on different threads, only one sends the notices. The role is tested first, so that a
  // message seen in another role does not use up the flag.
  if (Model()->Role() == HROLE_SUBSCRIBER && !isQuiting.exchange(true)) {
    Sender()->NotifyRemoveJoiner(Model()->FindHimSelf());
    Sender()->NotifyQORRemoveUser(Model()->EndPoint());
    Sender()->NotifyUiQtDisconnect();
  }
  HSLOG(HLOG_INFO, "Joiner Logout End.");
}

void HSharedUIController::DealSharedSlaveExitMsg(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Shared Slave Exit Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  std::string text;
  if (!CheckedText(msg, text, true)) return;
  const HVellum::Value root(text);
  const std::string action = root["action"].JsonValueToString();
  // An unknown action is not treated as an error: the result is not looked at, and the name shows
  // up only in the closing log line.
  DispatchAction(action, msg);
  HSLOG(HLOG_INFO, "Shared Slave Exit End, action: %s.", action.c_str());
}

void HSharedUIController::SharedSubscribeCancel(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Shared Subscribe Cancel Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  // Reads the body from the message again, since the handlers in this table share one signature
  // and don't receive the JSON parsed by the caller.
  m_processOS.CancelSharedSubscribe(UncheckedText(msg));
  HSLOG(HLOG_INFO, "Shared Subscribe Cancel End.");
}

void HSharedUIController::AbnormalSharedSpace(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Abnormal Shared Space Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  m_processOS.AbnormalExitSharedSpace(UncheckedText(msg));
  HSLOG(HLOG_INFO, "Abnormal Shared Space End.");
}

void HSharedUIController::StartRemoteAssistance(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Start Remote Shared Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  // Kept in a variable because the text is needed twice, for the call and for the closing log
  // line.
  const std::string text = UncheckedText(msg);
  m_processOS.StartRemoteAssistance(text);
  HSLOG(HLOG_INFO, "Start Remote Shared End, body: %s.", text.c_str());
}

void HSharedUIController::StopRemoteAssistance(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Stop Remote Shared Start, MsgType: 0x%x, length: %d.", msg->type, BodyLength(msg));
  m_processOS.StopRemoteAssistance(UncheckedText(msg));
  HSLOG(HLOG_INFO, "Stop Remote Shared End.");
}

void HSharedUIController::GrabRemoteAssistance(HMessage* msg)
{
  HANDLER_REACHED(msg);
  HSLOG(HLOG_INFO, "Grab Remote Shared Start.");
  // Needs nothing from the body; the action name that led here is the whole request.
  m_processOS.GrabRemoteAssistance();
}
