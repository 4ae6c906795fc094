/*
 * Carries out the session's steps independently of the windows: it reads JSON messages, sends
 * requests through Rest(), stores results in Model(), informs the other side through Sender() and
 * reaches the windows through virtual hooks. Requests and waits block the calling thread unless
 * they are handed to HBackgroundThreads. m_isStopRemotePending links three steps of remote
 * assistance: StopRemoteAssistance() raises it, the "end" result in CheckSharedResult() clears it,
 * and StartRemoteAssistance() waits for that before it sets up the next session.
 */
#include "HSharedProcess.h"
#include "HBackgroundThreads.h"

#include <QByteArray>
#include <system_error>
#include <thread>

#include "HClock.h"
#include "HSharedMetrics.h"
#include "HSharedMsgProcess.h"
#include "HSharedRequest.h"
#include "HSharedUIConfigInfo.h"
#include "HSharedUIInfo.h"
#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/HSharedProcess"
#include "HSharedLog.h"

namespace {

// Atomic because the function can be swapped while another thread is about to wait; null selects
// HSleep().
std::atomic<HSharedProcess::SleepFunction> g_sleep{nullptr};

void Sleep(int ms)
{
  const HSharedProcess::SleepFunction f = g_sleep.load();
  if (f) {
    f(ms);
  } else {
    HSleep(ms);
  }
}

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }
HSharedRequest* Rest() { return HSharedRequest::GetInstance(); }
HSharedMsgProcess* Sender() { return HSharedMsgProcess::GetInstance(); }

}  // namespace

HSharedProcess::HSharedProcess() = default;
HSharedProcess::~HSharedProcess() = default;

void HSharedProcess::SetSleepFunction(SleepFunction sleep) { g_sleep.store(sleep); }

// Empty hooks let the flow run without any windows. HProcessOS overrides them all except
// SaveResponseData(), and the two that return int give 0, which StartRemoteAssistance() takes as
// success for the configuration.
void HSharedProcess::UpdateAppWindowInfoSymbol(const std::string&) {}
void HSharedProcess::MouseMoveEventSymbol(const int&, const int&) {}
void HSharedProcess::MouseReleaseEventSymbol(const int&, const int&) {}
void HSharedProcess::ShowJoinerTipSymbol(bool, const _HJoiner&) {}
void HSharedProcess::UpdateScreenInfoSymbol() {}
void HSharedProcess::SaveResponseData(const std::string&) {}
void HSharedProcess::DeleteSharedUI() {}
void HSharedProcess::GotoUserConfig() {}
void HSharedProcess::GotoSharedDesktop() {}
void HSharedProcess::ShowSmartBallSymbol() {}
void HSharedProcess::UpdateUIJoinerListSymbol() {}
void HSharedProcess::UpdateJoinerListMsgSymbol() {}
void HSharedProcess::UpdateInputCtlForAnonymousSymbol() {}
void HSharedProcess::NotifyAddedJoinerSymbol(const _HJoiner&) {}
void HSharedProcess::StartSharedDesktopSymbol(const bool&) {}
void HSharedProcess::StopSharedDesktopSymbol(const bool&) {}
void HSharedProcess::StopRemoteAssistanceSymbol(const std::string&) {}
int HSharedProcess::UpdateSharedConfig(const std::string&) { return 0; }
int HSharedProcess::CreateRemoteAssistance(const std::string&) { return 0; }

bool HSharedProcess::AnonymousInputClaim(const std::string& token)
{
  std::string payload = token;
  const size_t first = token.find('.');
  if (first != std::string::npos) {
    const size_t last = token.rfind('.');
    // Takes what lies between the first and the last dot: "h.p.s" has them at 1 and 3, so
    // substr(2, 1) gives "p". With a single dot the length wraps round to npos and the rest of the
    // string is taken; without a dot the whole token is the payload.
    payload = token.substr(first + 1, last - first - 1);
  }
  // The claim is base64url without padding, as access tokens carry it.
  const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(payload), QByteArray::Base64UrlEncoding);
  HVellum::Value root;
  if (decoded.isEmpty() || !root.Parse(decoded.toStdString()) || !root.IsObject()) return false;
  return root["anonymousKeyboardMouseCtl"].JsonValueToBool();
}

bool HSharedProcess::UpdateJoinerList()
{
  HSLOG(HLOG_INFO, "Update Joiner List Start.");
  HSharedUIInfo* model = Model();
  // Must be read before the blocking request. Read afterwards, it could already be the next
  // session's number, and a late reply would then pass the check below.
  const unsigned session = model->SessionSerial();
  const tagHResponse response = Rest()->QuerySharedJoiner();
  if (!Rest()->IsRequestSuccess(response)) {
    HSLOG(HLOG_ERROR, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
    return false;
  }
  // The reply can come after the session that asked ended: it is not the next one's.
  if (!model->UpdateJoinerListOf(session, response.body)) {
    HSLOG(HLOG_INFO, "The joiner list of an earlier session came back, dropped.");
    return false;
  }
  const _HJoiner himSelf = model->FindHimSelf();
  if (himSelf.role == HROLE_SUBSCRIBER && himSelf.anonymous) {
    model->SetIsAnonymous(true);
    const bool allowed = AnonymousInputClaim(model->TokenV2());
    model->SetAnonymousInputCtlEnable(allowed);
    // Only a refusal is announced; a granted claim is just kept in the model.
    if (!allowed) {
      UpdateInputCtlForAnonymousSymbol();
      Sender()->NotifyInputAnonymousWithoutPermission();
    }
  }
  UpdateUIJoinerListSymbol();
  return true;
}

// Without this the next session's StartRemoteAssistance() could wait for an "end" that belonged to
// the earlier one.
void HSharedProcess::ForgetSession() { m_isStopRemotePending.store(false); }

void HSharedProcess::UpdateUserConfig()
{
  // The result is ignored on purpose of flow: the configuration window is requested even when the
  // query fails, and the stored configuration is then left as it was.
  QuerySharedUserConfig();
  GotoUserConfig();
}

bool HSharedProcess::QuerySharedUserConfig()
{
  const tagHResponse response = Rest()->QuerySharedUserConfig();
  HSLOG(HLOG_INFO, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
  if (!Rest()->IsRequestSuccess(response)) return false;
  HSharedUIConfigInfo::GetInstance()->UpdateUIConfigInfo(response.body);
  return true;
}

void HSharedProcess::NotifySharedSpaceAction(const std::string& reason)
{
  if (!Model()->IsRemoteAssistance()) return;
  const tagHResponse r = Rest()->NotifySharedSpaceAction("REMOTE_ASSISTANCE_ERROR", reason);
  HSLOG(HLOG_INFO, "response: %d, %s, %d, %s", r.curlCode, r.errorStr, r.httpCode,
        HSharedRequest::LoggableBody(r.body).c_str());
}

void HSharedProcess::RecoverRemoteCtlPermission(const _HJoiner& joiner)
{
  const _HCollaborationInfo info = Model()->CollaborationInfo();
  // Acts only if the member who left was the one operating in seize mode; for anyone else control
  // has not changed hands.
  if (joiner.endPoint == info.operatorEndPoint && info.inputMode == HINPUT_SEIZE_MODE) {
    HSLOG(HLOG_INFO, "Recover RemoteCtl Permission, endPoint: %d", joiner.endPoint);
    Sender()->NotifyInputSeizePermission();
  }
}

void HSharedProcess::CheckSharedResult(const std::string& data)
{
  HVellum::Value root(data);
  const std::string type = root["type"].JsonValueToString();
  if (type == "start") {
    StartSharedDesktopSymbol(root["result"].JsonValueToBool());
  } else if (type == "end") {
    StopSharedDesktopSymbol(root["result"].JsonValueToBool());
    Model()->SetIsRemoteAssistance(false);
    // Cleared last, and whatever the result says. A StartRemoteAssistance() waiting on this flag
    // sets the remote assistance mark to true, which the false written above could overwrite if
    // the wait were released earlier.
    m_isStopRemotePending.exchange(false);
  }
}

void HSharedProcess::StartJoinerListUpdate()
{
  try {
    // The thread captures this, so the object must outlive the update. If no thread can be
    // started, the failure is logged and the list stays as it was.
    HBackgroundThreads::Start([this] { UpdateJoinerList(); });
  } catch (const std::system_error& e) {
    HSLOG(HLOG_ERROR, "Update Joiner List exception, what: %s", e.what());
  }
}

void HSharedProcess::ExitOrCancel(const std::string& data, bool cancel)
{
  if (data.empty()) return;
  HVellum::Value root(data);
  const std::string action = root["action"].JsonValueToString();
  const int endPoint = static_cast<int>(root["endPoint"].JsonValueToNumber());
  const std::string reason = root["reason"].JsonValueToString();
  HSLOG(HLOG_INFO, "action: %s, endPoint: %d, reason: %s", action.c_str(), endPoint, reason.c_str());
  // Both members are looked up before the list refresh at the end is started, because the
  // refreshed list may no longer hold the one who left.
  const _HJoiner joiner = Model()->FindJoiner(endPoint);
  const _HJoiner himSelf = Model()->FindHimSelf();
  if (cancel) {
    ProcessCancelSharedSubscribe(himSelf, joiner);
  } else if (himSelf.role == HROLE_PUBLISHER) {
    ShowJoinerTipSymbol(false, joiner);
    RecoverRemoteCtlPermission(joiner);
  } else if (joiner.role == HROLE_PUBLISHER) {
    Sender()->NotifyUiQtRemoveHimSelf(8001);
  }
  StartJoinerListUpdate();
}

void HSharedProcess::CancelSharedSubscribe(const std::string& data) { ExitOrCancel(data, true); }

void HSharedProcess::AbnormalExitSharedSpace(const std::string& data) { ExitOrCancel(data, false); }

// Decides by who cancelled. If it was the publisher, or this user, the user's own side is removed.
// If it was another subscriber, a tip is shown, and only the publisher's side also takes back the
// remote control.
void HSharedProcess::ProcessCancelSharedSubscribe(const _HJoiner& himSelf, const _HJoiner& joiner)
{
  if (himSelf.role == HROLE_PUBLISHER) {
    if (joiner.role == HROLE_PUBLISHER) {
      Sender()->NotifyUiQtRemoveHimSelf(8003);
    } else {
      ShowJoinerTipSymbol(false, joiner);
      RecoverRemoteCtlPermission(joiner);
    }
  } else if (joiner.role == HROLE_PUBLISHER) {
    HSLOG(HLOG_INFO, "publish user Subscribe cancel");
    Sender()->NotifyUiQtRemoveHimSelf(8003);
  } else if (joiner.endPoint == himSelf.endPoint) {
    Sender()->NotifyUiQtRemoveHimSelf(8003);
  } else {
    ShowJoinerTipSymbol(false, joiner);
  }
}

void HSharedProcess::StartRemoteAssistance(const std::string& data)
{
  WaitStopRemoteAssistance();
  HVellum::Value root(data);
  Model()->SetSharedSpaceId(root["share_space_id"].JsonValueToString());
  // The space id is stored before this call, and the remote assistance mark is set only after it
  // returns 0, so a failed configuration leaves the mark unchanged and creates nothing.
  if (UpdateSharedConfig(data) != 0) {
    NotifySharedSpaceAction("GET_SHARED_CONFIG_FAIL");
    return;
  }
  Model()->SetIsRemoteAssistance(true);
  CreateRemoteAssistance(data);
}

void HSharedProcess::WaitStopRemoteAssistance()
{
  if (m_isStopRemotePending.load()) {
    HSLOG(HLOG_INFO, "Wait StopRemote Shared Start.");
    // Polls for at most 50 x 100 ms = 5 s and then goes on even if no "end" has come. With the
    // fixed 3 s below, the caller is held for about 3 to 8 s.
    for (int i = 0; i < 50 && m_isStopRemotePending.load(); ++i) Sleep(100);
    HSLOG(HLOG_INFO, "Wait StopRemote Shared End.");
  }
  Sleep(3000);
}

void HSharedProcess::StopRemoteAssistance(const std::string& data)
{
  HVellum::Value root(data);
  const std::string reason = root["reason"].JsonValueToString();
  const bool synergy = Model()->IsSynergy();
  if (!synergy) {
    HSLOG(HLOG_WARN, "No collaboration, isSynergy: %d", synergy);
    return;
  }
  // Raised before the closing messages go out, so that a quick "end" result finds it set and
  // clears it. Raised later, it could stay set after that result had passed.
  m_isStopRemotePending.exchange(true);
  if (Model()->Role() == HROLE_PUBLISHER) {
    Sender()->NotifyCloseSharedSpace();
    Sender()->NotifyPlatformEndShared();
  }
  StopRemoteAssistanceSymbol(reason);
}

void HSharedProcess::GrabRemoteAssistance()
{
  HSLOG(HLOG_INFO, "Grab Remote Assistance Start.");
  if (!Model()->IsRemoteAssistance()) {
    HSLOG(HLOG_INFO, "No start remote assistance.");
    return;
  }
  for (const _HJoiner& joiner : Model()->JoinerList()) {
    if (joiner.role == HROLE_PUBLISHER) continue;
    try {
      // The member is captured by value because the thread can outlast this turn of the loop. A
      // failed start is logged, and the local removal below still goes ahead.
      HBackgroundThreads::Start([joiner] { HSharedRequest::GetInstance()->RemoveSharedSpaceMember(joiner); });
    } catch (const std::system_error& e) {
      HSLOG(HLOG_ERROR, "Remove member exception, what: %s", e.what());
    }
    HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_REMOVE_JOINER, joiner.username);
    // The member is still used after its removal, and the loop goes on, so JoinerList() has to
    // hand out a list that RemoveJoiner() does not alter.
    Model()->RemoveJoiner(joiner);
    Sender()->NotifyRemoveJoiner(joiner);
    Sender()->NotifyQORRemoveUser(joiner.endPoint);
    RecoverRemoteCtlPermission(joiner);
    HSLOG(HLOG_INFO, "Remote joiner, role is SUBSCRIBER, endPoint = %d", joiner.endPoint);
  }
  UpdateUIJoinerListSymbol();
  Rest()->NotifySharedSpaceAction("GRAB_REMOTE_SHARE_SPACE_SUCCESS", "");
}

void HSharedProcess::LoadPreLoginInfo(std::string data)
{
  Model()->ParseLoginInfo(data);
  ShowSmartBallSymbol();
}

void HSharedProcess::LoginForSubscriber()
{
  HSharedUIInfo* model = Model();
  if (model->Role() != HROLE_SUBSCRIBER) return;
  const tagHResponse response = Rest()->GetSharedSpaceInfo();
  HSLOG(HLOG_INFO, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
  if (!Rest()->IsRequestSuccess(response)) return;
  NotifyAddedJoinerSymbol(model->HimSelf());
  UpdateJoinerListMsgSymbol();
  // Stored before the desktop is opened and before the login metric below reads the share space id
  // from the model.
  model->SetSharedSpaceInfo(response.body);
  HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
  GotoSharedDesktop();
  Sender()->NotifyLogUpload();
  NotifyUiQtPublisherScreenInfo();
  HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_SUBSCRIBER_LOGIN,
                                                 model->SharedSpaceInfo().shareSpaceId);
  Sender()->NotifyUiQtSendColorFormat();
  StartJoinerListUpdate();
}

void HSharedProcess::NotifyUiQtPublisherScreenInfo()
{
  const _HCollaborationInfo info = Model()->CollaborationInfo();
  const int id = info.sharedScreenId;
  // An id outside 0 to 3 falls back to the first entry, so -1 or 4 reads screenDetails[0] instead
  // of going out of range.
  const tagHSharedScreenDetail& d = info.screenDetails[id >= 0 && id <= 3 ? id : 0];
  HVellum::Value root;
  root.AddJsonValue("w", d.w);
  root.AddJsonValue("h", d.h);
  Sender()->NotifyReceiveExtInfo(0x300b, "publisherSharedScreenInfo", root.ToString());
}

void HSharedProcess::CloseSharedUI()
{
  HSLOG(HLOG_INFO, "Close Shared Desktop.");
  // Requested first, so the windows do not have to wait for the blocking delete request below. A
  // subscriber only leaves the space, while any other role deletes it.
  DeleteSharedUI();
  HSharedUIInfo* model = Model();
  HSharedMetricsCode code = HSHARED_METRICS_CLOSE_UI;
  if (model->Role() == HROLE_SUBSCRIBER) {
    Sender()->NotifyRemoveJoiner(model->FindHimSelf());
    Sender()->NotifyQORRemoveUser(model->EndPoint());
    Sender()->NotifyUiQtDisconnect();
    code = HSHARED_METRICS_SUBSCRIBER_CLOSE_UI;
  } else {
    if (model->Role() == HROLE_PUBLISHER) {
      _HCollaborationInfo info = model->CollaborationInfo();
      info.inputMode = HINPUT_SEIZE_MODE;
      model->SetCollaborationInfo(info);
    }
    const tagHResponse r = Rest()->DeleteSharedSpace();
    HSLOG(HLOG_INFO, "Quit Shared Desktop, httpCode: %d, errorStr: %s.", r.httpCode, r.errorStr);
  }
  HSharedMetrics::GetInstance()->DoSharedMetrics(code, model->SharedSpaceInfo().shareSpaceId);
}

bool HSharedProcess::QuerySharedSubscribeInfo(bool& isDesktopSubscribe, bool& isUserSubscribe)
{
  const tagHResponse response = Rest()->QuerySharedSubscribeInfo();
  if (!Rest()->IsRequestSuccess(response)) return false;
  HVellum::Value root(response.body);
  // Each output changes only if its field is present, and neither does when the request fails.
  // Callers must therefore set both to their defaults beforehand.
  if (!root["desktop_subscription"].IsEmpty()) isDesktopSubscribe = root["desktop_subscription"].JsonValueToBool();
  if (!root["user_subscription"].IsEmpty()) isUserSubscribe = root["user_subscription"].JsonValueToBool();
  return true;
}

// Returns 0 on success, 2 for the one error code singled out below and 1 for any other failure.
// The model is filled only on success, with the space stored before the publisher is updated.
int HSharedProcess::CreateSharedSpace()
{
  const tagHResponse response = Rest()->CreateSharedSpace();
  HSLOG(HLOG_INFO, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
  HVellum::Value root(response.body);
  const std::string errorCode = root["error_code"].JsonValueToString();
  if (Rest()->IsRequestSuccess(response)) {
    Model()->SetSharedSpaceInfo(response.body);
    Model()->UpdatePublisher();
    SaveResponseData(response.body);
    return 0;
  }
  return errorCode == "QEL.00060145" ? 2 : 1;
}

void HSharedProcess::KeepAliveToken()
{
  HSLOG(HLOG_INFO, "Start Keep Alive Token.");
  try {
    // Captures nothing, so this thread, unlike the one for the joiner list, does not depend on the
    // object staying alive.
    HBackgroundThreads::Start([] { HSharedRequest::GetInstance()->KeepAliveToken(); });
  } catch (const std::system_error& e) {
    HSLOG(HLOG_ERROR, "Keep Alive Token exception, what: %s", e.what());
  }
}
