// The outbound notifications: one slot per message that the plug-in sends to
// this client's modules, to the peers of a shared space and to the gateway.
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/HSharedMsgProcess"

#include <cinttypes>
#include <cstring>

#include "HJournal.h"
#include "HSharedLog.h"
#include "HSharedMsgProcess.h"
#include "HSharedMsgTypes.h"
#include "HSharedUIInfo.h"
#include "HVellum.h"

namespace {

// Writes the lowest byte first whatever the byte order of the machine: 0x12345678 becomes 78 56 34
// 12.
void PutLe32(uint8_t* at, uint32_t v)
{
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The one place that defines how a participant looks in a message, used for the added and removed
// broadcasts and for the current operator. A renamed key changes all of them. The role is not sent
// as the raw enum but as what RoleTransforms makes of it.
std::string HSharedMsgProcess::JoinerData(const _HJoiner& joiner)
{
  HVellum::Value root;
  root.AddJsonValue("role", HSharedUIInfo::GetInstance()->RoleTransforms(joiner.role));
  root.AddJsonValue("endPoint", static_cast<int>(joiner.endPoint));
  root.AddJsonValue("username", joiner.username);
  root.AddJsonValue("objectId", joiner.objectId);
  root.AddJsonValue("connectId", joiner.connectId);
  root.AddJsonValue("anonymous", joiner.anonymous);
  return root.ToString();
}

// Sends the same type and body as NotifyAddedJoiner or NotifyRemoveJoiner, without their log
// lines. Passing body.size() builds the same buffer as the default length 0.
void HSharedMsgProcess::OperateJoiner(bool added, const _HJoiner& joiner)
{
  const std::string body = JoinerData(joiner);
  SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, added ? HMSG_SHAREDUI_ADDED_JOINER : HMSG_SHAREDUI_REMOVE_JOINER, body,
            body.size());
}

// For binary bodies, where the closing NUL that WriteMsgContext adds and counts would be wrong:
// the length field is exactly the given length. The record lives on the stack with 32 bytes for
// the body, and the copy does not check this, so callers must stay within it; the largest here
// sends 20. The result of the send is not reported.
void HSharedMsgProcess::SendRecord(uint32_t dstModule, int type, const uint8_t* body, uint32_t length)
{
  // Header fields the sender does not name stay zero, the source endpoint too.
  uint8_t record[HMESSAGE_HEADER_SIZE + 32] = {};
  HMessage* msg = reinterpret_cast<HMessage*>(record);
  msg->srcModule = HSHAREDUI_MODULE_ID;
  msg->dstModule = dstModule;
  msg->type = type;
  msg->length = length;
  memcpy(record + HMESSAGE_HEADER_SIZE, body, length);
  HWriteMsg(m_context.load(), msg, HMSG_MODE_NORMAL);
}

// data is parsed as JSON and goes on to the module with receiveMsgType added beside its own
// members. The destination is chosen by the caller, with endpoint 0. The log names the type but
// not the data. This slot and NotifyLogUpload use the asynchronous route; the other SendMsg calls
// here use the plain one.
void HSharedMsgProcess::NotifyReceiveExtInfo(int32_t moduleId, std::string receiveMsgType, std::string data)
{
  HSLOG(HLOG_INFO, "Notify Receive ExtInfo Start, receiveMsgType: %s.", receiveMsgType.c_str());
  HVellum::Value root(data);
  root.AddJsonValue("receiveMsgType", receiveMsgType);
  SendMsg(HADDRESS(0, static_cast<uint32_t>(moduleId)), HMSG_SHAREDUI_RECEIVE_EXT_INFO, false, root.ToString());
  HSLOG(HLOG_INFO, "Notify Receive ExtInfo End.");
}

void HSharedMsgProcess::NotifyUiQtSendPreLoginMsg()
{
  HSLOG(HLOG_INFO, "Notify UiQt Send PreLogin Msg Start.");
  // With no body the length field is 0 and the type alone is the message. The other slots that
  // pass no body work the same way.
  SendMsg(HADDR_UIQT, HMSG_SHAREDUI_UIQT_PRELOGIN, true);
  HSLOG(HLOG_INFO, "Notify UiQt Send PreLogin Msg End.");
}

void HSharedMsgProcess::NotifyUiQtMinimizedWidget()
{
  HSLOG(HLOG_INFO, "Notify UiQt Minimized Widget Start.");
  SendMsg(HADDR_UIQT, HMSG_TOPMENU_MINIMIZED_WIDGET, true);
  HSLOG(HLOG_INFO, "Notify UiQt Minimized Widget End.");
}

void HSharedMsgProcess::NotifyUiQtFullScreenWidget()
{
  HSLOG(HLOG_INFO, "Notify UiQt FullScreen Widget Start.");
  SendMsg(HADDR_UIQT, HMSG_TOPMENU_FULLSCREEN_WIDGET, true);
  HSLOG(HLOG_INFO, "Notify UiQt FullScreen Widget End.");
}

// Sends the address as a number in 8 bytes, low half first, whatever the pointer size of the
// build. 0x00007f1200345678 goes out as 78 56 34 00 12 7f 00 00.
void HSharedMsgProcess::NotifyUiQtDeleteWidget(uintptr_t ptr)
{
  HSLOG(HLOG_INFO, "Notify UiQt Delete Widget Start, widgetPtr: 0x%08" PRIxPTR ".", ptr);
  uint8_t body[8];
  // Widened to 64 bits first, because shifting a 32-bit uintptr_t right by 32 would be undefined;
  // there the upper half is simply zero.
  const uint64_t value = ptr;
  PutLe32(body, static_cast<uint32_t>(value));
  PutLe32(body + 4, static_cast<uint32_t>(value >> 32));
  SendRecord(HADDRESS_MODULE(HADDR_UIQT), HMSG_SHAREDUI_UIQT_DELETE_WIDGET, body, sizeof body);
  HSLOG(HLOG_INFO, "Notify UiQt Delete Widget End.");
}

void HSharedMsgProcess::NotifyUiQtDisconnect()
{
  HSLOG(HLOG_INFO, "Notify UiQt Disconnect Start.");
  SendMsg(HADDR_UIQT, HMSG_TOPMENU_DISCONNECT, true);
  HSLOG(HLOG_INFO, "Notify UiQt Disconnect End.");
}

// The code travels as errorCode in the JSON and is not interpreted here.
void HSharedMsgProcess::NotifyUiQtRemoveHimSelf(int code)
{
  HSLOG(HLOG_INFO, "Notify UiQt Remove HimSelf Start, errorCode: %d.", code);
  HVellum::Value root;
  root.AddJsonValue("errorCode", code);
  SendMsg(HADDR_UIQT, HMSG_SHAREDUI_UIQT_REMOVE_HIMSELF, true, root.ToString());
  HSLOG(HLOG_INFO, "Notify UiQt Remove HimSelf End.");
}

void HSharedMsgProcess::NotifyUiQtSendScreenImage()
{
  HSLOG(HLOG_INFO, "Notify UiQt Send Screen Image Start.");
  SendMsg(HADDR_UIQT, HMSG_SHAREDUI_UIQT_SCREEN_IMAGE, true);
  HSLOG(HLOG_INFO, "Notify UiQt Send Screen Image End.");
}

void HSharedMsgProcess::NotifyUiQtSendColorFormat()
{
  SendMsg(HADDR_UIQT, HMSG_SHAREDUI_COLOR_FORMAT, true);
}

// Goes only to this client's own UiQt module, not to the peers, but with the same participant JSON
// the peers get.
void HSharedMsgProcess::NotifyUiQtCurrentOperator(const _HJoiner& joiner)
{
  SendMsg(HADDR_UIQT, HMSG_SHAREDUI_UIQT_CURRENT_OPERATOR, true, JoinerData(joiner));
}

void HSharedMsgProcess::NotifyUiQtCursorCtlShowEnable(bool isShowEnable)
{
  HVellum::Value root;
  root.AddJsonValue("isEnable", isShowEnable);
  SendMsg(HADDR_UIQT, HMSG_SHAREDUI_UIQT_CURSOR_SHOW_ENABLE, true, root.ToString());
}

void HSharedMsgProcess::NotifyUiQtJoinSharedSpace()
{
  SendMsg(HADDR_UIQT, HMSG_TOPMENU_JOIN_SHARED_SPACE, true);
}

void HSharedMsgProcess::NotifyTopMenuIsSupportShared(bool isSupport, bool isDesktopSubscribe,
                                                     bool isUserSubSubscribe)
{
  HSLOG(HLOG_INFO,
        "Notify TopMenu IsSupport Shared Start, isSupport: %d, isDesktopSubscribe: %d, isUserSubSubscribe: %d",
        isSupport, isDesktopSubscribe, isUserSubSubscribe);
  // One byte per flag, in this fixed order and without a NUL. Supported, no desktop subscription
  // and a user subscription give 01 00 01 with a length of 3. The receiver can tell the flags
  // apart only by position.
  const uint8_t body[3] = {static_cast<uint8_t>(isSupport), static_cast<uint8_t>(isDesktopSubscribe),
                           static_cast<uint8_t>(isUserSubSubscribe)};
  SendRecord(HADDRESS_MODULE(HADDR_TOPMENU), HMSG_SHAREDUI_TOPMENU_IS_SUPPORT_SHARED, body, sizeof body);
  HSLOG(HLOG_INFO, "Notify TopMenu IsSupport Shared End.");
}

void HSharedMsgProcess::NotifyTopMenuToggleUI()
{
  HSLOG(HLOG_INFO, "Notify TopMenu Toggle UI Start.");
  SendMsg(HADDR_TOPMENU, HMSG_SHAREDUI_TOGGLE_UI, true);
  HSLOG(HLOG_INFO, "Notify TopMenu Toggle UI End.");
}

void HSharedMsgProcess::NotifyInputAnonymousWithoutPermission()
{
  HSLOG(HLOG_INFO, "Notify Input Anonymous Without Permission Start.");
  SendMsg(HADDR_INPUT, HMSG_INPUT_ANONYMOUS_WITHOUT_PERMISSION, true);
  HSLOG(HLOG_INFO, "Notify Input Anonymous Without Permission End.");
}

// Only sends the message to the peers; it changes no state in this process.
void HSharedMsgProcess::NotifyCloseSharedSpace()
{
  HSLOG(HLOG_INFO, "Notify Close Shared Space Start.");
  SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, HMSG_SHAREDUI_CLOSE_SHARED_SPACE);
  HSLOG(HLOG_INFO, "Notify Close Shared Space End.");
}

void HSharedMsgProcess::NotifyAddedJoiner(const _HJoiner& joiner)
{
  HSLOG(HLOG_INFO, "Notify Added Joiner Start, username: %s.", joiner.username.c_str());
  SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, HMSG_SHAREDUI_ADDED_JOINER, JoinerData(joiner));
  HSLOG(HLOG_INFO, "Notify Added Joiner End.");
}

// Tells the peers only. The gateway learns of a removal through NotifyQORRemoveUser, and neither
// slot calls the other, so a caller that needs both must call both.
void HSharedMsgProcess::NotifyRemoveJoiner(const _HJoiner& joiner)
{
  HSLOG(HLOG_INFO, "Notify Remove Joiner Start, username: %s.", joiner.username.c_str());
  SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, HMSG_SHAREDUI_REMOVE_JOINER, JoinerData(joiner));
  HSLOG(HLOG_INFO, "Notify Remove Joiner End.");
}

// The peers get the input mode as its enum number, so renumbering HInputMode would change what
// they read. NotifyInputControlMode reduces the same mode to a flag for the local input module.
void HSharedMsgProcess::NotifyChangedRemoteCtlState(bool isAllowed, HInputMode inputMode)
{
  HSLOG(HLOG_INFO, "Notify Changed RemoteCtl State Start, isAllowed: %d, inputMode: %d.", isAllowed,
        static_cast<int>(inputMode));
  HVellum::Value root;
  root.AddJsonValue("isAllowed", isAllowed);
  root.AddJsonValue("inputMode", static_cast<int>(inputMode));
  SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, HMSG_SHAREDUI_CHANGE_REMOTE_CTL_STATE, root.ToString());
  HSLOG(HLOG_INFO, "Notify Changed RemoteCtl State End.");
}

// Goes to all peers and not just to the given endpoint, which is only a value in the body. The
// name is sent under the key objectName.
void HSharedMsgProcess::NotifyChangeCtlSwitchStatus(const std::string& name, int endPoint, bool isOpen)
{
  HSLOG(HLOG_INFO, "Notify Change CtlSwitch Status Start, name: %s, endPoint: %d, isOpen: %d.", name.c_str(),
        endPoint, isOpen);
  HVellum::Value root;
  root.AddJsonValue("objectName", name);
  root.AddJsonValue("endPoint", endPoint);
  root.AddJsonValue("isOpen", isOpen);
  SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, HMSG_SHAREDUI_SWITCH_STATUS_CHANGE, root.ToString());
  HSLOG(HLOG_INFO, "Notify Change CtlSwitch Status End.");
}

void HSharedMsgProcess::NotifyPlatformSendSharedInfo()
{
  HSLOG(HLOG_INFO, "Notify Platform Send Shared Info Start.");
  SendMsg(HADDR_PLATFORM, HMSG_SHAREDUI_PLATFORM_SHARED_INFO, true);
  HSLOG(HLOG_INFO, "Notify Platform Send Shared Info End.");
}

void HSharedMsgProcess::NotifyPlatformStartShared()
{
  HSLOG(HLOG_INFO, "Notify Platform Start Shared Start.");
  SendMsg(HADDR_PLATFORM, HMSG_SHAREDUI_PLATFORM_START_SHARED, true);
  HSLOG(HLOG_INFO, "Notify Platform Start Shared End.");
}

void HSharedMsgProcess::NotifyPlatformEndShared()
{
  HSLOG(HLOG_INFO, "Notify Platform End Shared Start.");
  SendMsg(HADDR_PLATFORM, HMSG_SHAREDUI_PLATFORM_END_SHARED, true);
  HSLOG(HLOG_INFO, "Notify Platform End Shared End.");
}

// The state is carried by the message type, so the body stays empty. The microphone and speaker
// slots do the same.
void HSharedMsgProcess::NotifyInputSetEnable(bool isEnable)
{
  HSLOG(HLOG_INFO, "Notify Input Set Enable Start, isEnable: %d.", isEnable);
  SendMsg(HADDR_INPUT, isEnable ? HMSG_INPUT_ENABLE : HMSG_INPUT_DISABLE, true);
  HSLOG(HLOG_INFO, "Notify Input Set Enable End.");
}

// endPoint says whom the permission concerns and is part of the body; the message itself goes to
// the local input module. isAllowed is sent under the key hasPermission.
void HSharedMsgProcess::NotifyInputSetPermission(bool isAllowed, int endPoint)
{
  HSLOG(HLOG_INFO, "Notify Input Set Permission Start, isAllowed: %d, endPoint: %d.", isAllowed, endPoint);
  HVellum::Value root;
  root.AddJsonValue("hasPermission", isAllowed);
  root.AddJsonValue("endPoint", endPoint);
  SendMsg(HADDR_INPUT, HMSG_INPUT_SET_PERMISSION, true, root.ToString());
  HSLOG(HLOG_INFO, "Notify Input Set Permission End.");
}

void HSharedMsgProcess::NotifyInputSeizePermission()
{
  HSLOG(HLOG_INFO, "Notify Input Seize Permission Start.");
  HVellum::Value root;
  // There is no parameter for the endpoint: it is read from the model when the slot runs, so
  // HimSelf must already hold the participant's own entry by then.
  root.AddJsonValue("endPoint", static_cast<int>(HSharedUIInfo::GetInstance()->HimSelf().endPoint));
  SendMsg(HADDR_INPUT, HMSG_INPUT_SEIZE_PERMISSION, true, root.ToString());
  HSLOG(HLOG_INFO, "Notify Input Seize Permission End.");
}

void HSharedMsgProcess::NotifyInputControlMode(HInputMode inputMode)
{
  HSLOG(HLOG_INFO, "Notify Input Control Mode Start, inputMode: %d.", static_cast<int>(inputMode));
  HVellum::Value root;
  // Only HINPUT_SHARE_MODE gives true; every other mode, including one added later, is reported as
  // false.
  root.AddJsonValue("sharedFreeMode", inputMode == HINPUT_SHARE_MODE);
  SendMsg(HADDR_INPUT, HMSG_INPUT_CONTROL_MODE, true, root.ToString());
  HSLOG(HLOG_INFO, "Notify Input Control Mode End.");
}

// The text is wrapped in a JSON object under data. Nothing limits its size here; a body too large
// for one message is refused in WriteMsgContext, and the result of the send is not checked.
void HSharedMsgProcess::NotifyRemoteAppCopy(const std::string& data)
{
  // The copied text itself stays out of the log.
  HSLOG(HLOG_INFO, "Notify RemoteApp Copy Start, data length: %zu.", data.size());
  HVellum::Value root;
  root.AddJsonValue("data", data);
  SendMsg(HADDR_REMOTEAPP, HMSG_REMOTEAPP_COPY, true, root.ToString());
  HSLOG(HLOG_INFO, "Notify RemoteApp Copy End.");
}

void HSharedMsgProcess::NotifyMicrophoneStatusChange(bool isAllowed)
{
  HSLOG(HLOG_INFO, "Notify Microphone Status Change Start, isAllowed: %d.", isAllowed);
  SendMsg(HADDR_AUDIO, isAllowed ? HMSG_AUDIO_MICROPHONE_ALLOW : HMSG_AUDIO_MICROPHONE_DISALLOW, true);
  HSLOG(HLOG_INFO, "Notify Microphone Status Change End.");
}

void HSharedMsgProcess::NotifySpeakerStatusChange(bool isAllowed)
{
  HSLOG(HLOG_INFO, "Notify Speaker Status Change Start, isAllowed: %d.", isAllowed);
  SendMsg(HADDR_AUDIO, isAllowed ? HMSG_AUDIO_SPEAKER_ALLOW : HMSG_AUDIO_SPEAKER_DISALLOW, true);
  HSLOG(HLOG_INFO, "Notify Speaker Status Change End.");
}

// The type is sent twice, in the header and as a member of the body. The destination is endpoint 0
// and module 0, because the route to the gateway comes from SendQorMsg and not from the address.
void HSharedMsgProcess::NotifyQORRemoveUser(int endPoint)
{
  HSLOG(HLOG_INFO, "Notify QOR remove user start, endPoint: %d.", endPoint);
  HVellum::Value root;
  root.AddJsonValue("type", HMSG_QOR_REMOVE_USER);
  root.AddJsonValue("remove_endpoint", endPoint);
  SendQorMsg(HADDRESS(0, 0), HMSG_QOR_REMOVE_USER, root.ToString());
  HSLOG(HLOG_INFO, "Notify QOR remove user end.");
}

// Carries no list, only the type. A peer that wants the new participants has to get them some
// other way.
void HSharedMsgProcess::NotifyUpdateJoinerList()
{
  HSLOG(HLOG_INFO, "Notify Update Joiner List Start.");
  SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, HMSG_SHAREDUI_UPDATE_JOINER_LIST);
  HSLOG(HLOG_INFO, "Notify Update Joiner List End.");
}

// Asks the plug-in's module at endpoint 1, over the extended route although there is a single
// receiver. The request has no body; the matching answer is built by NotifyReplyNegotiationInfo on
// the side that receives it.
void HSharedMsgProcess::NotifySendNegotiationInfo()
{
  HSLOG(HLOG_INFO, "Notify Send Negotiation Info Start.");
  SendMsgEx(HADDRESS(1, HSHAREDUI_MODULE_ID), HMSG_SHAREDUI_NEGOTIATION_INFO_REQ);
  HSLOG(HLOG_INFO, "Notify Send Negotiation Info End.");
}

// Answers one peer, not all of them: endPoint becomes the destination. Enums are sent as numbers,
// so both sides must agree on their values.
void HSharedMsgProcess::NotifyReplyNegotiationInfo(int endPoint)
{
  HSLOG(HLOG_INFO, "Notify Reply Negotiation Info Start, endPoint: %d.", endPoint);
  // A copy taken once, so the settings and the screen entries in the reply come from the same
  // state, even if the model changes while the JSON is built.
  const _HCollaborationInfo info = HSharedUIInfo::GetInstance()->CollaborationInfo();
  HVellum::Value root;
  root.AddJsonValue("isRemoteCtlEnable", info.isRemoteCtlEnable);
  root.AddJsonValue("sharedScreenId", static_cast<int>(info.sharedScreenId));
  root.AddJsonValue("inputMode", static_cast<int>(info.inputMode));
  root.AddJsonValue("mediaType", static_cast<int>(info.mediaType));
  root.AddJsonValue("meetingType", static_cast<int>(info.meetingType));
  root.AddJsonValue("operatorEndPoint", static_cast<int>(info.operatorEndPoint));
  root.AddJsonValue("operatorUsername", info.operatorUsername);
  // Built from the outside in: first the object, then the array inside it, then the entries. The
  // result has the shape {"screenInfo":{"details":[{"screenId":..,"x":..}, ..]}}.
  root.AddEmptySubObject("screenInfo");
  root["screenInfo"].AddEmptySubArray("details");
  // All four entries go out, used or not.
  for (const tagHSharedScreenDetail& d : info.screenDetails) {
    HVellum::Value entry;
    entry.AddJsonValue("screenId", static_cast<int>(d.screenId));
    entry.AddJsonValue("x", static_cast<int>(d.x));
    entry.AddJsonValue("y", static_cast<int>(d.y));
    entry.AddJsonValue("w", static_cast<int>(d.w));
    entry.AddJsonValue("h", static_cast<int>(d.h));
    entry.AddJsonValue("scaleW", d.scaleW);
    entry.AddJsonValue("scaleH", d.scaleH);
    root["screenInfo"]["details"].Add(entry);
  }
  const std::string body = root.ToString();
  SendMsgEx(HADDRESS(static_cast<uint32_t>(endPoint), HSHAREDUI_MODULE_ID), HMSG_SHAREDUI_NEGOTIATION_REPLY, body,
            body.size());
  HSLOG(HLOG_INFO, "Notify Reply Negotiation Info End.");
}

// The body is a fixed 20 bytes: the value 1, then the surface id, both little-endian, then 12 zero
// bytes. Surface 2 gives 01 00 00 00 02 00 00 00 and zeros. A negative id goes out in two's
// complement, so -1 is ff ff ff ff.
void HSharedMsgProcess::NotifyDisplaySelectScreen(int surfaceId)
{
  HSLOG(HLOG_INFO, "Notify Display Select Screen start, selectId: %d", surfaceId);
  uint8_t body[20] = {};
  PutLe32(body, 1);
  PutLe32(body + 4, static_cast<uint32_t>(surfaceId));
  SendRecord(HADDRESS_MODULE(HADDR_DISPLAY), HMSG_SHAREDUI_DISPLAY_SELECT_SCREEN, body, sizeof body);
  HSLOG(HLOG_INFO, "Notify Display Select Screen end.");
}

void HSharedMsgProcess::NotifyTopMenuShowSettingMenu()
{
  SendMsg(HADDR_TOPMENU, HMSG_SHAREDUI_TOPMENU_SHOW_SETTING_MENU, true);
}

// Only asks the top menu module by message type; no key event is produced here.
void HSharedMsgProcess::NotifyTopMenuCtrlAltDel()
{
  SendMsg(HADDR_TOPMENU, HMSG_SHAREDUI_TOPMENU_CTRL_ALT_DEL, true);
}

// Takes the invitation code and the log name from the singletons at the moment of the call, so the
// request describes the space and the log that are current then. It goes out asynchronously.
void HSharedMsgProcess::NotifyLogUpload()
{
  HVellum::Value root;
  root.AddJsonValue("shareInvitationCode", HSharedUIInfo::GetInstance()->SharedSpaceInfo().invitationCode);
  root.AddJsonValue("userType", 2);
  root.AddJsonValue("krxViewLogName", HJournal::GetInstance()->GetLogName());
  SendMsg(HADDR_LOG, HMSG_LOG_UPLOAD, false, root.ToString());
}
