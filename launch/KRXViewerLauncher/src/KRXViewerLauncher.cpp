/*
 * Collects what the viewer needs and starts it as a separate process. Launch settles the
 * invitation code, asks the portal how the space is protected, asks for a password if required,
 * and hands over to LaunchKRXViewer, which gathers the remaining answers into a link for
 * LaunchByParams. While a dialog is open, its check signals reach the slots here, which ask the
 * portal and signal the answer back. Init must have succeeded before Launch. A result of -10000
 * means failure, while 0 is also returned when the user gives up.
 */
#include "KRXViewerLauncher.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "CodeInputDialog.h"
#include "KRXLaunch.h"
#include "KrxLinkText.h"
#include "KrxPlist.h"
#include "LaunchParamParser.h"
#include "LaunchRequest.h"
#include "ViewerLauncherLog.h"

namespace {
// Answers are logged by size only, since their text can hold credentials; this one measures the
// compact form, StyledLength the indented one.
int Length(const HVellum::Value& v) { return static_cast<int>(v.ToString().size()); }
int StyledLength(const HVellum::Value& v) { return static_cast<int>(v.ToStyledString().size()); }
}  // namespace

// Only stores the inputs; the requester, the parser and both dialogs come into being in Init.
KRXViewerLauncher::KRXViewerLauncher(const KRXViewerLauncherSpace::PxLoginInfo& loginInfo,
                                     const std::string& invitationCode, const std::string& proxySupported,
                                     const std::string& macAddress)
    : m_pxUrl(loginInfo.pxUrl), m_token(loginInfo.token), m_companyId(loginInfo.companyId),
      m_invitationCode(invitationCode), m_proxySupported(proxySupported), m_macAddress(macAddress) {
  KVL_LOG(HLOG_INFO, "KRXViewer constructor");
}

KRXViewerLauncher::~KRXViewerLauncher() {
  // The dialogs are created without a parent, so no other object deletes them. Before Init both
  // pointers are null and delete does nothing.
  delete m_passwordDialog;
  delete m_invitationCodeDialog;
}

int KRXViewerLauncher::Init(LanguageType language) {
  try {
    KRXViewerLauncherSpace::PxLoginInfo info{m_pxUrl, m_token, m_companyId};
    m_launchRequester = std::make_shared<LaunchRequest>(info, m_macAddress);
    m_launchParamParser = std::make_shared<LaunchParamParser>();
    m_passwordDialog = new CodeInputDialog(language, CodeInputDialog::PASSWORD, nullptr);
    m_invitationCodeDialog = new CodeInputDialog(language, CodeInputDialog::INVITATION_CODE, nullptr);
  } catch (const std::exception& e) {
    KVL_LOG(HLOG_INFO, "exception occur during make_shared and new InvitationCode():%s", e.what());
    return -10000;
  }
  m_passwordDialog->SetInputPlaceHolderText(tr("--Enter--"));
  m_invitationCodeDialog->SetInputPlaceHolderText(tr("--Enter--"));
  // Needs both dialogs to exist, since every connection has one of them at an end.
  InitConnect();
  return 0;
}

// Each dialog gets two links: its check signal to a slot here, and the result signal back to its
// CheckResultSlot. Run this once per pair of dialogs: a second run would deliver each signal
// twice, and one entry would count as several attempts.
void KRXViewerLauncher::InitConnect() {
  connect(m_passwordDialog, &CodeInputDialog::CheckPasswordIsCorrectSignal, this,
          &KRXViewerLauncher::CheckPasswordIsCorrectSlot);
  connect(m_invitationCodeDialog, &CodeInputDialog::CheckInvitationCodeIsCorrectSignal, this,
          &KRXViewerLauncher::CheckInvitationCodeIsCorrectSlot);
  connect(this, &KRXViewerLauncher::InvitationCodeCheckResultSignal, m_invitationCodeDialog,
          &CodeInputDialog::CheckResultSlot);
  connect(this, &KRXViewerLauncher::PasswordCheckResultSignal, m_passwordDialog, &CodeInputDialog::CheckResultSlot);
}

void KRXViewerLauncher::SetInputCtlCallBack(std::function<int(bool)> callback) {
  // Before Init there are no dialogs and the callback is dropped, so call this between Init and
  // Launch.
  if (m_invitationCodeDialog) m_invitationCodeDialog->SetInputCtlCallBack(callback);
  if (m_passwordDialog) m_passwordDialog->SetInputCtlCallBack(callback);
}

int KRXViewerLauncher::Launch() {
  KVL_LOG(HLOG_INFO, "Launch");
  if (!m_launchRequester || !m_launchParamParser) {
    KVL_LOG(HLOG_ERROR, "m_launchRequester or m_launchParamParser, maybe should have invoked init first!");
    return -10000;
  }
  KVL_LOG(HLOG_INFO, "invitation code given: %d, length=%d", m_invitationCode.empty() ? 0 : 1,
          static_cast<int>(m_invitationCode.size()));
  // A code given to the constructor skips the dialog and is first tested by the auth-config
  // request below.
  if (m_invitationCode.empty()) {
    int r = InvitationCodeDialog();
    // Only a code the portal accepted is kept: a stored code skips the dialog from now on.
    if (r == CodeInputDialog::RESULT_ACCEPTED)
      m_invitationCode = m_invitationCodeDialog->CurrentText().toUtf8().toStdString();
    KVL_LOG(HLOG_INFO, "invitation code length=%d", static_cast<int>(m_invitationCode.size()));
    if (r != CodeInputDialog::RESULT_ACCEPTED) {
      KVL_LOG(HLOG_ERROR, "Incorrect collaborative invitation code.");
      return 0;
    }
  }

  int status = 0;
  // Has to precede the auth-config request, whose headers use values saved from this answer.
  HVellum::Value extendInfo = m_launchRequester->RequestExtendInfo(status);
  if (status != 200) {
    KVL_LOG(HLOG_ERROR, "RequestExtendInfo failed, response length=%d, retCode=%d", Length(extendInfo), status);
    return -10000;
  }
  HVellum::Value authConfig = m_launchRequester->RequestAuthConfig(status, m_invitationCode);
  if (status != 200) {
    KVL_LOG(HLOG_ERROR, "RequestAuthConfig failed, response length=%d, retCode=%d", Length(authConfig), status);
    return -10000;
  }
  KVL_LOG(HLOG_INFO, "auth-config response length=%d", StyledLength(authConfig));

  // Starts as accepted so that a space without a password goes straight on to the viewer.
  int r = CodeInputDialog::RESULT_ACCEPTED;
  if (authConfig["auth_type"].JsonValueToString() == "BY_PASSWORD") {
    // Set before the dialog opens, because CheckPasswordIsCorrectSlot sends it with every attempt.
    m_needPassword = true;
    r = PasswordDialog();
  }
  KVL_LOG(HLOG_INFO, "returnType: %d", r);
  return r == CodeInputDialog::RESULT_ACCEPTED ? LaunchKRXViewer() : 0;
}

void KRXViewerLauncher::CheckInvitationCodeIsCorrectSlot() {
  int status = 0;
  // Renews the tenant id and user name that the auth-config headers carry.
  m_launchRequester->RequestExtendInfo(status);
  // Read from the input field, because m_invitationCode is filled only after the dialog has closed
  // with an accepted code.
  std::string code = m_invitationCodeDialog->CurrentText().toUtf8().toStdString();
  // Overwrites status, so the dialog judges the entry by this request alone.
  HVellum::Value answer = m_launchRequester->RequestAuthConfig(status, code);
  emit InvitationCodeCheckResultSignal(status, QString::fromStdString(answer.ToString()));
}

// The password is checked by making the real pre-join request with it. A status of 200 therefore
// proves the password and also delivers the data for the link, which LaunchKRXViewer then uses
// without asking again.
void KRXViewerLauncher::CheckPasswordIsCorrectSlot() {
  std::string password = m_passwordDialog->CurrentText().toUtf8().toStdString();
  int status = 0;
  HVellum::Value answer =
      m_launchRequester->RequestSharePreJoinInfo(status, m_invitationCode, m_needPassword, password);
  std::string text = answer.ToString();
  // Only an accepted answer may later become the launch link.
  if (status == 200) m_sharePreJoinInfo = text;
  emit PasswordCheckResultSignal(status, QString::fromUtf8(text.c_str()));
}

int KRXViewerLauncher::InvitationCodeDialog() {
  KVL_LOG(HLOG_INFO, "InvitationCodeDialog");
  m_invitationCodeDialog->SetTitleText(tr("Join Collaboration"));
  m_invitationCodeDialog->SetLabelText(tr("Invitation Code"));
  // The return value of exec is ignored, as it tells only accepted from rejected; ReturnResult
  // also gives the reason.
  m_invitationCodeDialog->exec();
  return m_invitationCodeDialog->ReturnResult();
}

int KRXViewerLauncher::PasswordDialog() {
  KVL_LOG(HLOG_INFO, "PasswordDialog");
  m_passwordDialog->SetTitleText(tr("Collaboration Password"));
  m_passwordDialog->SetLabelText(tr("Password"));
  // Returns only when the dialog closes; wrong entries are answered inside this call through the
  // check slot.
  m_passwordDialog->exec();
  return m_passwordDialog->ReturnResult();
}

// The returned value contains the token, so log no more than its length.
HVellum::Value KRXViewerLauncher::ParamsAlreadyExist() {
  HVellum::Value v;
  v.AddJsonValue("token", m_token);
  v.AddJsonValue("pxUrl", m_pxUrl);
  v.AddJsonValue("companyId", m_companyId);
  v.AddJsonValue("proxySupported", m_proxySupported);
  return v;
}

// The extends-info and pre-join answers are required, and a status other than 200 for either ends
// the launch. The ops answer is optional.
int KRXViewerLauncher::LaunchKRXViewer() {
  int status = 0;
  HVellum::Value extendInfo = m_launchRequester->RequestExtendInfo(status);
  if (status != 200) {
    KVL_LOG(HLOG_ERROR, "RequestExtendInfo failed, response length=%d, retCode=%d", Length(extendInfo), status);
    return -10000;
  }
  // Empty when no password was asked for, since the password slot is what fills it earlier. Once
  // filled, it is reused by later calls on this object.
  if (m_sharePreJoinInfo.empty()) {
    std::string password =
        m_passwordDialog ? m_passwordDialog->CurrentText().toUtf8().toStdString() : std::string();
    HVellum::Value preJoin =
        m_launchRequester->RequestSharePreJoinInfo(status, m_invitationCode, m_needPassword, password);
    KVL_LOG(HLOG_INFO, "sharePreJoinInfo length=%d", StyledLength(preJoin));
    if (status != 200) {
      KVL_LOG(HLOG_ERROR, "RequestSharePreJoinInfo failed, response length=%d, retCode=%d", Length(preJoin),
              status);
      return -10000;
    }
    // Stored only after the status check, so a refused answer is never taken for launch data on a
    // later call.
    m_sharePreJoinInfo = preJoin.ToString();
  }

  std::string opsParams;
  HVellum::Value opsInfo = m_launchRequester->RequestOpsInfo(status);
  KVL_LOG(HLOG_INFO, "opsInfo length=%d", StyledLength(opsInfo));
  if (status == 200) {
    opsParams = m_launchParamParser->ParseOpsInfo(opsInfo);
    KVL_LOG(HLOG_INFO, "opsInfoParams length=%d", static_cast<int>(opsParams.size()));
  } else {
    // Not fatal: opsParams stays empty and the link is built without these values.
    KVL_LOG(HLOG_ERROR, "RequestOpsInfo failed, response length=%d, retCode=%d", Length(opsInfo), status);
  }

  std::string extendParams = m_launchParamParser->ParseExtendsInfo(extendInfo);
  KVL_LOG(HLOG_INFO, "extendInfoParams length=%d", static_cast<int>(extendParams.size()));
  std::string shareParams = m_launchParamParser->ParseSharePreJoinInfo(HVellum::Value(m_sharePreJoinInfo));
  KVL_LOG(HLOG_INFO, "sharePreJoinInfoParams length=%d", static_cast<int>(shareParams.size()));
  // LaunchParams takes only the other three parts as arguments, so the values known from the start
  // are handed to the parser beforehand.
  m_launchParamParser->SetParamsAlreadyExist(m_launchParamParser->ParseParamAlreadyExist(ParamsAlreadyExist()));

  std::string link = m_launchParamParser->LaunchParams(extendParams, shareParams, opsParams);
  if (link.empty()) return -10000;
  KVL_LOG(HLOG_INFO, "launchParams length=%d", static_cast<int>(link.size()));
  return LaunchByParams(link);
}

// Starts the viewer with the link as its single argument. A result of 0 means that the child
// process was created, not that the viewer is running: the parent doesn't wait for it.
int KRXViewerLauncher::LaunchByParams(const std::string& launchParams) {
  // The installed viewer, never whatever "KRXViewer" lies in the working directory.
  std::string program = KrxBundleExecutable(ViewerBundlePath());
  // The viewer would get the link cut at a NUL.
  krxlink::ControlCharacter control = krxlink::FindControlCharacter(launchParams);
  if (control.found) {
    KVL_LOG(HLOG_ERROR, "The link holds a control character in %s, nothing is started.",
            krxlink::DescribeControlCharacter(control).c_str());
    return -10000;
  }
  // Checked before the fork, while a missing or non-executable viewer can still be reported to the
  // caller as -10000.
  if (access(program.c_str(), X_OK) != 0) {
    KVL_LOG(HLOG_ERROR, "The installed KRXViewer cannot be started: %s, errorStr = %s.",
            krxlink::LogEscaped(program).c_str(),
            strerror(errno));
    return -10000;
  }
  // Built before the fork, so that the child only calls exec.
  std::vector<char*> argv = {const_cast<char*>("KRXViewer"), const_cast<char*>(launchParams.c_str()), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    KVL_LOG(HLOG_ERROR, "Failed to create the process.");
    return -10000;
  }
  if (pid == 0) {
    // Runs the file named by program, while the viewer sees "KRXViewer" as its own name in
    // argv[0]. On success execv doesn't return, so the lines below run only after a failure.
    execv(program.c_str(), argv.data());
    KVL_LOG(HLOG_INFO, "Failed to start the KRXViewer process, errorStr = %s.", strerror(errno));
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the parent. 127 is the status shells use for a command that was not found.
    _exit(127);
  }
  KVL_LOG(HLOG_INFO, "Parent process running, pid = %d.", static_cast<int>(pid));
  return 0;
}
