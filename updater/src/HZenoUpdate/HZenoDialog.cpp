// The update dialog: its start, the local channel to it, the messages both
// ways and, on agent hosts without a dialog, the progress callback.
#include <cstdint>
#include <cstring>
#include <sstream>

#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "zorvic.h"

namespace {

const char IPC_NAME[] = "UPDATER_IPC";
const char kDialogBundle[] = "/Applications/Nimbrel.app/Contents/Applications/HUpgradeDialog.app";
// The bundle's executable: what a running dialog is known by.
const char kDialogBundleExecutable[] = "/Contents/MacOS/HUpgradeDialog";
// Bounds the text of a message in both directions; the four length bytes in front are not counted.
const int kMessageMax = 1024;
const int kHelloTries = 30;
// A one-second sleep follows each try that brings no length, so the user has at least an hour
// unless the channel reports an error first.
const int kAnswerTries = 3600;
const HPortLinkType kChannelType = HPORTLINK_TYPE_LOCAL;

// The text of a received message: up to its first NUL.
int ParseReceived(const char* buf, int len, HVellum::Value& out) {
  std::string text(buf, strnlen(buf, static_cast<size_t>(len)));
  HVellum::Value root;
  if (!root.Parse(text) || !root.IsObject()) {
    ZENO_LOG_ERROR("data recv from Dialog is not Json: %s", text.c_str());
    return -10000;
  }
  // Assigned only after the text has parsed as an object, so a failed call leaves the caller's
  // value untouched.
  out = root;
  return 0;
}

// The length comes from the other process and is used as a read size, so it must pass here before
// any body is read. 0 and 1024 pass; -1 and 1025 do not.
bool LengthOutOfRange(int32_t len) {
  if (len > kMessageMax || len < 0) {
    ZENO_LOG_ERROR("data recv from Dialog is too long");
    return true;
  }
  return false;
}

HVellum::Value Stage(const char* stage) {
  HVellum::Value v;
  v.AddJsonValue("stage", stage);
  return v;
}

std::string StageOf(HVellum::Value& v) {
  std::string stage;
  v.Get("stage", stage);
  return stage;
}

// Matched as substrings of a record's error text, so these must stay in step with the places that
// write it: DownLoad's "Download failed: disk space not enough for the package" is caught by the
// first.
const char* const kDiskSpaceFailures[] = {
    "disk space not enough",
    "Environment check failed: QM7740 disk space",
    "Environment check failed: disk space=",
};

}  // namespace

bool IsDiskSpaceFailureText(const std::string& text) {
  for (const char* f : kDiskSpaceFailures)
    if (text.find(f) != std::string::npos) return true;
  return false;
}

std::string GetArguments(const HZenoUpdate& engine) { return "ShowUpdateUI language=" + engine.m_language; }

// Makes sure a dialog process runs, opens the server end of the channel and waits for the dialog's
// first message. Zero means the dialog has answered and messages may flow.
int StartDialog(HPortLinkSocket& channel, const HZenoUpdate& engine) {
  std::vector<std::string> args = {"ShowUpdateUI", "language=" + engine.m_language};
  std::string bundle = zeno::SystemPath(kDialogBundle);
  // Only a dialog of this user and session answers on this session's channel.
  if (!HUpdaterBasic::IsExecutableRunningForSession(bundle + kDialogBundleExecutable)) {
    ZENO_LOG_INFO("Start %s", bundle.c_str());
    HUpdaterBasic::StartBinForMac(bundle, args);
  }
  ZENO_LOG_INFO("Start ipc socket %s, type=%d", IPC_NAME, static_cast<int>(kChannelType));
  int rc = channel.Open(kChannelType, HSIDE_SERVER, IPC_NAME, nullptr);
  if (rc != 0) {
    ZENO_LOG_ERROR("open ipc failed %d", rc);
    return -10000;
  }
  return HandShakeWithDialog(channel);
}

// Expects one framed message whose stage is "share_memory_created". Reads do not block here, so
// the wait is the loop's own: thirty tries a second apart.
int HandShakeWithDialog(HPortLinkSocket& channel) {
  int32_t len = 0;
  bool got = false;
  for (int i = 0; i < kHelloTries; ++i) {
    if (channel.NonBlockRead(&len, 4) == 4) {
      got = true;
      break;
    }
    zeno::SleepMs(1000);
  }
  if (!got) {
    ZENO_LOG_ERROR("Wait for UI Hello timeout (not commit within 1min).Close socket");
    // Closed so that the next SendUpdaterInfo, which starts the dialog whenever the channel is not
    // open, begins afresh.
    CloseDialogIpc(channel);
    return -10000;
  }
  if (LengthOutOfRange(len)) return -10000;
  // The spare byte stays zero, so a message of the full 1024 bytes still ends in a NUL.
  char buf[kMessageMax + 1];
  memset(buf, 0, sizeof buf);
  // A length of zero skips the read and passes the comparison below, leaving the empty text to the
  // parser.
  int n = len > 0 ? channel.NonBlockRead(buf, len) : 0;
  if (n != len) {
    ZENO_LOG_ERROR("Failed to Recv %d bytes from dialog, errno=%d", len, n);
    return -10000;
  }
  HVellum::Value hello;
  if (ParseReceived(buf, len, hello) != 0) return -10000;
  if (StageOf(hello) != "share_memory_created") {
    ZENO_LOG_ERROR("First receive stage is not share memory created.");
    return -10000;
  }
  ZENO_LOG_INFO("success to recv %s from dialog", hello.ToStyledString().c_str());
  return 0;
}

int CloseDialogIpc(HPortLinkSocket& channel) {
  // Nothing open counts as success, so closing again after a handshake timeout does no harm.
  if (!channel.Opened()) return 0;
  ZENO_LOG_INFO("Stop ipc socket");
  int rc = channel.Close();
  if (rc != 0) {
    ZENO_LOG_ERROR("close ipc failed %d", rc);
    return -10000;
  }
  return 0;
}

// A message travels as a 4-byte length in host byte order followed by that many bytes of JSON,
// without a NUL: a 40-byte text is sent as the number 40, then 40 bytes. Both read functions rely
// on this framing.
int SendUpdaterInfo(HPortLinkSocket& channel, HVellum::Value& message, const HZenoUpdate& engine) {
  std::string text = message.ToStyledString();
  // Checked before the channel is opened, so an oversized message does not start a dialog.
  if (text.size() > static_cast<size_t>(kMessageMax)) {
    ZENO_LOG_ERROR("Data to long. Cannot Send to dialog");
    return -10000;
  }
  // Opens on demand: the first message of a run is what brings the dialog up.
  if (!channel.Opened() && StartDialog(channel, engine) != 0) return -10000;
  int32_t len = static_cast<int32_t>(text.size());
  int n = channel.Write(&len, 4);
  if (n != 4) {
    ZENO_LOG_ERROR("Failed to Send %s to dialog, errno=%d", text.c_str(), n);
    return -10000;
  }
  char buf[kMessageMax];
  memset(buf, 0, sizeof buf);
  if (memcpy_s(buf, sizeof buf, text.data(), text.size()) != 0) {
    ZENO_LOG_ERROR("memcpy failed");
    return -10000;
  }
  n = channel.Write(buf, len);
  if (n != len) {
    ZENO_LOG_ERROR("Failed to Send %s to dialog, errno=%d", text.c_str(), n);
    return -10000;
  }
  ZENO_LOG_INFO("Send %s to dialog success", text.c_str());
  return 0;
}

int BlockReadUpdaterInfo(HPortLinkSocket& channel, HVellum::Value& message, const HZenoUpdate& engine) {
  if (!channel.Opened()) StartDialog(channel, engine);
  ZENO_LOG_INFO("start waiting user commit");
  int32_t len = 0;
  bool got = false;
  for (int i = 0; i < kAnswerTries; ++i) {
    int n = channel.BlockRead(&len, 4);
    if (n == 4) {
      got = true;
      break;
    }
    // A closed channel, or a dialog that has gone, can never answer.
    if (n < 0) break;
    zeno::SleepMs(1000);
  }
  // Drops whatever a failed read left in len; no body is then read and the parser gets an empty
  // text.
  if (!got) len = 0;
  if (LengthOutOfRange(len)) return -10000;
  char buf[kMessageMax + 1];
  memset(buf, 0, sizeof buf);
  int n = len > 0 ? channel.BlockRead(buf, len) : 0;
  if (n != len) {
    ZENO_LOG_ERROR("Failed to Recv %d bytes from dialog, errno=%d", len, n);
    return -10000;
  }
  HVellum::Value received;
  if (ParseReceived(buf, len, received) != 0) return -10000;
  ZENO_LOG_INFO("success to recv %s from dialog", received.ToStyledString().c_str());
  // The caller's message changes only once a whole answer has been read and parsed.
  message = received;
  return 0;
}

// Sends the question, then waits for the one answer. The stage is passed on unchecked, because the
// two callers accept different sets of answers.
int WaitForUserCommit(HPortLinkSocket& channel, std::string& stage, const HZenoUpdate& engine) {
  HVellum::Value question = Stage("wait_for_user_commit");
  if (SendUpdaterInfo(channel, question, engine) != 0) {
    ZENO_LOG_ERROR("Failed to send wait for user commit to Dialog");
    return -10000;
  }
  HVellum::Value answer;
  if (BlockReadUpdaterInfo(channel, answer, engine) != 0) {
    ZENO_LOG_ERROR("Failed to read user commit result to Dialog");
    return -10000;
  }
  stage = StageOf(answer);
  return 0;
}

// Asks only on a client that still waits for a commit; otherwise it moves straight to the given
// status and answers true. When the answer is false, this method leaves m_updateStatus alone, so
// the question is still open for a later call.
bool HZenoUpdate::DoesUserCommitUpdaterNow(UpdateStatus status) {
  if (m_endpointType != ENDPOINT_CLIENT || m_userCommit || m_updateStatus != WAIT_FOR_USER_COMMIT) {
    m_updateStatus = status;
    return true;
  }
  PostClientUpdateStatusToPX(WAIT_FOR_USER_COMMIT, "Wait for user commit");
  std::string stage;
  if (WaitForUserCommit(m_dialogChannel, stage, *this) != 0) {
    ZENO_LOG_ERROR("unknown error when ask for user commit");
    SaveVersionInfo(false);
    return false;
  }
  ZENO_LOG_INFO("Get commit result:%s", stage.c_str());
  if (stage == "user_commit_update") {
    m_updateStatus = status;
    SaveVersionInfo(false);
    return true;
  }
  if (stage == "user_commit_updater_next_login") {
    m_updateStatus = status;
    ZENO_LOG_INFO("m_userCommitDownload=%d", m_userCommitDownload ? 1 : 0);
    // From here on GetUpdateStage answers "update_end", whatever the records say.
    m_userCommitDownload = true;
    SaveVersionInfo(false);
    return true;
  }
  if (stage == "user_commit_remind_later") return false;
  ZENO_LOG_ERROR("unknown stage:%s", stage.c_str());
  return false;
}

// Answers 0 for now, 1 for disconnect and 2 for a particular time. -2000 stands for no choice:
// nothing had to be asked, the exchange failed or the answer was unknown. Only the first of these,
// and the choices 0 and 2, move m_updateStatus on.
int HZenoUpdate::GetUserCommitChoice(UpdateStatus status) {
  if (m_userCommit || m_updateStatus != WAIT_FOR_USER_COMMIT) {
    m_updateStatus = status;
    return -2000;
  }
  PostAgentUpdateStatusToZeno(WAIT_FOR_USER_COMMIT, "Wait for user commit");
  ZENO_LOG_INFO("Wait for user commit");
  std::string stage;
  if (WaitForUserCommit(m_dialogChannel, stage, *this) != 0) {
    ZENO_LOG_ERROR("unknown error when ask for user commit");
    SaveVersionInfo(false);
    return -2000;
  }
  ZENO_LOG_INFO("Get commit result:%s", stage.c_str());
  if (stage == "user_commit_update_now") {
    m_updateStatus = status;
    SaveVersionInfo(false);
    return 0;
  }
  if (stage == "user_commit_update_disconnect") return 1;
  if (stage == "user_commit_update_particular_time") {
    m_updateStatus = status;
    SaveVersionInfo(false);
    return 2;
  }
  ZENO_LOG_ERROR("unknown stage:%s", stage.c_str());
  return -2000;
}

void HZenoUpdate::SendDownloadingToDialog() {
  if (m_endpointType != ENDPOINT_CLIENT) return;
  HVellum::Value msg = Stage("download");
  // The result is dropped: a dialog that cannot be reached does not stop the download.
  SendUpdaterInfo(m_dialogChannel, msg, *this);
}

// Progress counts three steps for each package that takes part. With four packages, one of them
// not a target, n is 3 and a step is 100 / 9 = 11; with one finished, the install script of the
// next reports 33 + 22 = 55.
void HZenoUpdate::SendUpdateStageToDialog(const VersionInfo& record) {
  int n = static_cast<int>(m_versionInfoLists.size());
  int done = 0;
  for (const VersionInfo& v : m_versionInfoLists) {
    if (v.status == ZENO_UPGRADE_SUCCESS || v.status == ZENO_UPGRADE_FAILED) ++done;
    // Packages that will not be installed leave the total, or the bar could not get near its end.
    if (v.status == NOT_TARGET_COMPONENT || v.status == ZENO_UPGRADE_CHECK_FAILED) --n;
  }
  // The fallback of 1 avoids a division by zero when no package is left to count.
  int step = n > 0 ? 100 / (3 * n) : 1;
  int progress = 3 * step * done;
  // "preinstall.sh" becomes "preinstall"; a name without a point stays whole, since substr takes
  // npos as the rest. Any script other than preinstall and install counts as cleaning.
  std::string script = record.installScript.substr(0, record.installScript.rfind('.'));
  const std::string& name = record.microServiceName;
  std::string description;
  int stage;
  if (script == "preinstall") {
    progress += step;
    description = "preparing " + name;
    stage = 1;
  } else if (script == "install") {
    progress += 2 * step;
    description = "installing " + name;
    stage = 2;
  } else {
    progress += 3 * step;
    description = "cleaning " + name;
    stage = 3;
  }
  char buf[1024];
  memset(buf, 0, sizeof buf);
  // The name must fit with its NUL; if it does not, no progress goes out, to the dialog or the
  // callback.
  int rc = strcpy_s(buf, sizeof buf, name.c_str());
  if (rc != 0) {
    ZENO_LOG_ERROR("strcpy failed, errno=%d", rc);
    return;
  }
  // Clients and hosts other than Windows report over the dialog channel, agents on Windows through
  // the callback. A forced update shows nothing on the channel, and does not fall through to the
  // callback.
  if (m_endpointType == ENDPOINT_CLIENT || m_osType != OS_WINDOWS) {
    if (m_controlMode != CONTROL_MODE_ADMIN_FORCE) {
      HVellum::Value msg = Stage("process");
      msg.AddJsonValue("interval", static_cast<int32_t>(progress));
      msg.AddJsonValue("description", description.c_str());
      SendUpdaterInfo(m_dialogChannel, msg, *this);
    }
    return;
  }
  if (m_upgradeProcessCallBack)
    m_upgradeProcessCallBack(buf, static_cast<int>(strlen(buf)), stage, progress);
  ZENO_LOG_INFO("Update process to Agent finish=%d, interval=%d, currentInterval=%d , total=%d", done, step, progress,
                n);
}

void HZenoUpdate::SendReportingDataToDialog() {
  if (m_endpointType == ENDPOINT_AGENT && m_upgradeProcessCallBack) {
    char buf[1024];
    memset(buf, 0, sizeof buf);
    if (strcpy_s(buf, sizeof buf, "Report") != 0) ZENO_LOG_ERROR("strcpy error");
    ZENO_LOG_INFO("Report Data to Agent");
    int n = static_cast<int>(m_versionInfoLists.size());
    // Just short of the end: three packages give 100 - 100 / 10 = 90. The added 1 keeps an empty
    // list from dividing by zero. The 6 is the length of "Report".
    m_upgradeProcessCallBack(buf, 6, 0, 100 - 100 / (3 * n + 1));
    return;
  }
  if (m_controlMode != CONTROL_MODE_ADMIN_FORCE) {
    HVellum::Value msg = Stage("report");
    SendUpdaterInfo(m_dialogChannel, msg, *this);
  }
}

// Later checks overrule earlier ones, so their order is the priority: a postponed update first,
// then disk space, then name resolution, then plain failure. An empty list counts as a success.
std::string HZenoUpdate::GetUpdateStage() {
  std::string stage = "update_success";
  for (const VersionInfo& v : m_versionInfoLists)
    if (v.status != ZENO_UPGRADE_SUCCESS && v.status != ZENO_NOT_IN_UPGRADE_COMPONENT &&
        v.status != NOT_TARGET_COMPONENT)
      stage = "update_fail";
  for (const VersionInfo& v : m_versionInfoLists)
    if (v.errorMsg.find("Couldn't resolve host name") != std::string::npos) stage = "dns_parse_error";
  for (const VersionInfo& v : m_versionInfoLists)
    if (IsDiskSpaceFailureText(v.errorMsg)) stage = "out_of_disk_space";
  if (m_userCommitDownload) stage = "update_end";
  return stage;
}

void HZenoUpdate::SendDialogEnd() {
  if (m_endpointType == ENDPOINT_AGENT && m_upgradeProcessCallBack) {
    char buf[1024];
    memset(buf, 0, sizeof buf);
    if (strcpy_s(buf, sizeof buf, "CleanText") != 0) ZENO_LOG_ERROR("strcpy error");
    ZENO_LOG_INFO("Send Clean Text to Agent");
    // The 9 is the length of "CleanText".
    m_upgradeProcessCallBack(buf, 9, 0, 0);
    return;
  }
  if (m_controlMode == CONTROL_MODE_ADMIN_FORCE) return;
  // For a client this must be the path StartDialog looks for; GetUiPath gives clients a relative
  // one, which would not name the same executable.
  std::string dialog = m_endpointType == ENDPOINT_CLIENT ? zeno::SystemPath(kDialogBundle) + kDialogBundleExecutable
                                                          : GetUiPath(*this);
  // Without this test, sending on a closed channel would start a new dialog only to end it.
  if (!HUpdaterBasic::IsExecutableRunningForSession(dialog)) return;
  HVellum::Value msg = Stage(GetUpdateStage().c_str());
  SendUpdaterInfo(m_dialogChannel, msg, *this);
  // The pause lets the dialog read the final stage before the channel closes.
  zeno::SleepMs(3000);
  CloseDialogIpc(m_dialogChannel);
}

void HZenoUpdate::EndUpdateDialog() { SendDialogEnd(); }

void HZenoUpdate::SetUpgradeProcessCallBack(UpgradeProcessCallBack callBack) {
  // An empty callback is accepted, since each use tests it first; an agent then reports through
  // the dialog channel at the end.
  m_upgradeProcessCallBack = callBack;
  ZENO_LOG_INFO("Set Zeno Dialog CallBack");
}

std::string GetUiPath(const HZenoUpdate& engine) {
  if (engine.m_endpointType == ENDPOINT_CLIENT) return "./HUpgradeDialog";
  return zeno::SystemPath("/usr/local/krxserver/upgrade/HostUpgradeDialog");
}

std::string GetUiLibPath(const HZenoUpdate& engine) {
  // Absolute, so that the library search never depends on the working directory.
  if (engine.m_endpointType == ENDPOINT_CLIENT) return zeno::InstallDir() + "/../lib/";
  return zeno::SystemPath("/usr/local/krxserver/upgrade/lib/");
}

namespace {

// The display argument of the running PanelAgent: the ninth column of its line.
std::string PanelAgentDisplay() {
  std::string listing;
  zeno::RunProgram({"ps", "-ef"}, &listing);
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::vector<std::string> words;
    for (std::string w; cols >> w;) words.push_back(w);
    // Counted from zero, word 7 is the command and word 8 its first argument: "root 812 1 0 09:10
    // ? 00:00:01 /usr/bin/PanelAgent 3" gives "3". The first such line wins.
    if (words.size() >= 9 && words[7].find("PanelAgent") != std::string::npos) return words[8];
  }
  return std::string();
}

}  // namespace

// Takes the session id from the identity keyfile and falls back to the running process when the
// file or the value is missing. A session id of 5 gives ":5"; with no PanelAgent listed, the
// fallback is the colon alone.
std::string GetDisplayNumber(const HZenoUpdate& engine) {
  const std::string& path = engine.m_identityKeyfilePath;
  if (!HUpdaterBasic::IsFileExist(path)) {
    ZENO_LOG_INFO("File not exist:%s, use process argument for display number", path.c_str());
    return ":" + PanelAgentDisplay();
  }
  char value[1024];
  memset(value, 0, sizeof value);
  // The default is empty, so a missing key and an empty value both end in the fallback below.
  IniGetString(zenokeys::kVDesktopSection, zenokeys::kSessionIdKey, "", value, sizeof value, path.c_str());
  if (value[0] == 0) {
    ZENO_LOG_INFO("IniGetString failed when reading SessionID from %s, use process argument for display number",
                  path.c_str());
    return ":" + PanelAgentDisplay();
  }
  return std::string(":") + value;
}
