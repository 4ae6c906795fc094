// The update service: its header and addresses, the version query, the
// agent's upgrade records, the task predicates and the snapshot procedure.
#include <cstring>
#include <random>

#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HUpdaterCurl.h"
#include "HWireKit.h"
#include "HZenoComm.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"

namespace {

// Fetches the version task from the update service, reports upgrade records to it and has it take
// a snapshot of the desktop before an installation. Its POSTs go through PostToEveryZeno, which
// signs the body and tries each address until one send counts as done. What counts depends on the
// form used: one hands back the raw status and text, the other insists on HTTP 200 and parses
// JSON. Records that the service does not take are replaced by a heartbeat to the desktop
// controller. The calls share the engine's task id, stage and record list, and save them as they
// go along.
const char ZENO_AUTH_SEPARATOR[] = " ";
const char ZENO_SNAPSHOT_CREATE_URI[] = "upgrade-snapshots";
const char kZenoPort[] = ":8550/";
const char kUpgradeRecordPath[] = "nimbrel/version-service/agent/upgrade-record";
const int kFinalReportAttempts = 36;
const int kRecordPauseMs = 5000;
const int kSnapshotSettleMs = 120000;
const int kSnapshotCreateAttempts = 3;
const int kSnapshotCreatePauseMs = 20000;
// With the random pause of 15 to 30 seconds after each poll, 30 polls last between 7.5 and 15
// minutes, plus the time of the requests.
const int kSnapshotPolls = 30;

std::string TextOf(const HVellum::Value& v, const char* key) {
  std::string out;
  v.Get(key, out);
  return out;
}

// The whole reply of the answer's "status" member, as text.
std::string SnapshotState(const std::string& answer) {
  HVellum::Value root;
  // The empty text for an unreadable answer equals neither "CREATING" nor "CREATE_SUCCESS", so
  // such an answer ends the polling and counts as a failed snapshot.
  if (!root.Parse(answer) || !root.IsObject()) return std::string();
  return root["status"].JsonValueToString();
}

}  // namespace

std::string SetZenoHeader(const std::string& body, const HZenoUpdate& engine) {
  // The signature covers the body only, so the header holds for any address and path as long as
  // the body stays the same.
  std::string signature = SkEncrypt(body, engine);
  // A request that cannot be signed is not sent.
  if (signature.empty()) return std::string();
  return "Content-Type: application/json\n"
         "charsets: utf-8\n"
         "Version: " ZENO_UPDATER_VERSION "\n"
         "Authentication: " + engine.m_sidList + ZENO_AUTH_SEPARATOR + signature + "\n"
         "X-Project-Id: " + engine.m_tenantId + "\n"
         "X-krx-type: " + EnumHelper::ProductTypeEnumToStr(static_cast<ProductType>(engine.m_productType)) + "\n"
         "X-Endpoint: KRXAgent";
}

int RandomNextRequestInterval(int low, int high) {
  // Seeding from the system's random source gives each call its own sequence, so machines that
  // start together do not wait in step. low must not be above high, which the distribution
  // requires.
  std::random_device device("/dev/urandom");
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> pick(low, high);
  return pick(generator);
}

// Between one and ten minutes.
int GetNextRequestIntervalForQueryVersionInfo() { return RandomNextRequestInterval(60000, 600000); }

bool NeedRetry(int status, const std::string& answer) {
  // A 429 asks for another poll whatever the body says, while a 200 does so only as long as the
  // state is still "CREATING".
  if (status == 429) return true;
  if (status != 200) return false;
  return SnapshotState(answer) == "CREATING";
}

std::set<std::string> HZenoUpdate::GetZenoIp() {
  char buf[1024];
  memset(buf, 0, sizeof buf);
  IniGetString(zenokeys::kIdentitySection, zenokeys::kZenoListKey, "", buf, sizeof buf, m_identityKeyfilePath.c_str());
  std::string value = buf;
  if (!value.empty() && value.back() == '\r') value.pop_back();
  // The result of the read is not looked at; this test alone decides. Anything but one IP address
  // leads to the list that the controller's lookup also falls back on.
  if (HWire::IsIPAddress(value)) return {value};
  ZENO_LOG_ERROR("Failed to get ZENO IP from %s or 32 SOFTWARE\\Orvane\\VirtualDesktopAgent: ListOfZeno",
                 m_identityKeyfilePath.c_str());
  return GetAllQorIps();
}

int HZenoUpdate::PostToSingleZeno(const std::string& url, const std::string& header, const std::string& body,
                                  std::string& answer, int& status) {
  HUpdaterCurl curl;
  curl.SetHeader(header);
  if (m_endpointType == ENDPOINT_AGENT) curl.SetBindIp(HUpdaterBasic::GetBindIp());
  HCurlResponse r = curl.Post(url, body);
  status = r.code;
  answer = r.body;
  // Only a post without any HTTP answer fails here. A 429 or 500 returns 0 with its code in
  // status, so the walk over the addresses stops there and the caller has to judge the status
  // itself.
  if (r.code == -1) {
    ZENO_LOG_ERROR("Post to %s failed", url.c_str());
    return -10000;
  }
  return 0;
}

int HZenoUpdate::PostToSingleZeno(const std::string& url, const std::string& header, const std::string& body,
                                  HVellum::Value& answer) {
  std::string text;
  int status = -1;
  // The return value can be ignored, since a post without an answer leaves -1 in status and the
  // next test catches it.
  PostToSingleZeno(url, header, body, text, status);
  if (status != 200) {
    ZENO_LOG_ERROR("Post to %s failed. result code=%d", url.c_str(), status);
    return -10000;
  }
  HVellum::Value root;
  // A 200 whose body is not JSON still returns 0 and leaves answer as the caller passed it, so
  // callers must not take 0 as proof of a filled answer.
  if (root.Parse(text))
    answer = root;
  else
    ZENO_LOG_ERROR("Post to %s success, but response is not valid json: %s", url.c_str(), text.c_str());
  return 0;
}

// Both forms walk the addresses alike; each request is signed over its own body.
template <typename Send>
static int PostToEveryZeno(HZenoUpdate& engine, const std::string& path, const std::string& body, Send send) {
  // The keyfile is read again on each call, so a changed address takes effect with the next post.
  std::set<std::string> addresses = engine.GetZenoIp();
  if (addresses.empty()) {
    ZENO_LOG_ERROR("zenoIp is empty!!!");
    return -10000;
  }
  for (const std::string& address : addresses) {
    std::string url = "https://" + address + kZenoPort + path;
    std::string header = SetZenoHeader(body, engine);
    if (header.empty()) {
      ZENO_LOG_ERROR("the request could not be signed; nothing is sent to %s", address.c_str());
    } else if (send(url, header) == 0) {
      ZENO_LOG_INFO("Success to post to %s", address.c_str());
      return 0;
    }
    ZENO_LOG_ERROR("Fail to post to %s, try next", address.c_str());
  }
  ZENO_LOG_ERROR("Fail to post to ZENO");
  return -10000;
}

int HZenoUpdate::PostToZeno(const std::string& path, const std::string& body, std::string& answer, int& status) {
  // Stays -1 when no address is known or nothing could be signed, so the caller never reads a code
  // from an earlier call.
  status = -1;
  return PostToEveryZeno(*this, path, body, [&](const std::string& url, const std::string& header) {
    return PostToSingleZeno(url, header, body, answer, status);
  });
}

int HZenoUpdate::PostToZeno(const std::string& path, const std::string& body, HVellum::Value& answer) {
  return PostToEveryZeno(*this, path, body, [&](const std::string& url, const std::string& header) {
    return PostToSingleZeno(url, header, body, answer);
  });
}

int HZenoUpdate::GetVersionInfoFromZeno() {
  // Has to come before the body is built, because the body carries m_taskId. The retries below
  // then repeat the same body.
  CreateTaskId();
  HVellum::Value query;
  query.AddJsonValue("project_id", m_tenantId);
  query.AddJsonValue("task_id", m_taskId);
  std::string body = query.ToStyledString();
  std::string path = "v2/" + m_tenantId + "/nimbrel/version-service/query-tmv-version";
  std::string answer;
  int status = -1;
  // Only traffic control (429) repeats the query, each time after one to ten minutes and without a
  // limit on the rounds. In CONTROL_MODE_AUTO_MANUAL a 429 leaves the loop at once and fails at
  // the status test below, so that mode does not sit through the wait.
  for (;;) {
    if (PostToZeno(path, body, answer, status) != 0) {
      ZENO_LOG_ERROR("Failed to Get package info from ZENO");
      return -10000;
    }
    if (m_controlMode == CONTROL_MODE_AUTO_MANUAL || status != 429) break;
    int delay = GetNextRequestIntervalForQueryVersionInfo();
    ZENO_LOG_INFO("ZENO Traffic Control, retry next %d ms", delay);
    zeno::SleepMs(delay);
  }
  if (status != 200) {
    ZENO_LOG_ERROR("invalid result code=%d", status);
    return -10000;
  }
  HVellum::Value root;
  // The task held so far stays until an answer has parsed.
  if (!root.Parse(answer) || !root.IsObject()) {
    ZENO_LOG_ERROR("response is not valid json %s", answer.c_str());
    return -10000;
  }
  VersionInfoJsonToObject(root);
  m_updateStatus = WAIT_FOR_VERIFY;
  ZENO_LOG_INFO("new updater task. id=%s", m_taskId.c_str());
  // Saved only after the new task and its stage are both in place.
  SaveVersionInfo(false);
  return 0;
}

int HZenoUpdate::PostAgentUpdateStatusToZeno(HVellum::Value& body) {
  CreateTaskId();
  // The final result gets up to 36 rounds, any other stage a single one. m_zenoPostTimes is a
  // member, so the loop goes on from the count it holds: at 10, a final report has 26 rounds left.
  int64_t bound = m_updateStatus == REPORT_RESULT ? kFinalReportAttempts : 1;
  std::string text = body.ToString();
  while (m_zenoPostTimes < bound) {
    HVellum::Value answer;
    if (PostToZeno(m_zenoQueryVersion + kUpgradeRecordPath, text, answer) == 0) {
      ZENO_LOG_INFO("Success to post updater result to ZENO");
      m_zenoPostTimes = 0;
      SaveVersionInfo(false);
      return 0;
    }
    ZENO_LOG_ERROR("Post to ZENO Failed try %d times.", static_cast<int>(m_zenoPostTimes + 1));
    SaveVersionInfo(false);
    UpdateStatus overall = IsUpdateSuccess() ? ZENO_UPGRADE_SUCCESS : ZENO_UPGRADE_FAILED;
    // The controller gets only the overall outcome, not the record itself. Once it accepts, the
    // report counts as delivered and the service is not tried again.
    if (SendUpdaterResultToVnlHeartBeat(overall) == 0) {
      ZENO_LOG_INFO("Success to post updater result to VNL");
      m_zenoPostTimes = 0;
      SaveVersionInfo(false);
      return 0;
    }
    // Follows the last round too: a single-round stage that fails costs 5 seconds, and 36 failed
    // rounds cost 180 seconds of pauses.
    zeno::SleepMs(kRecordPauseMs);
    ++m_zenoPostTimes;
  }
  // Cleared so that the next report starts with its full number of rounds.
  m_zenoPostTimes = 0;
  return -10000;
}

int HZenoUpdate::PostAgentUpdateStatusToZeno(UpdateStatus status, const std::string& text) {
  // Without records there is nothing to report, which counts as success. The overload below
  // differs only in letting the engine pick the status and text of the body.
  if (m_versionInfoLists.empty()) {
    ZENO_LOG_INFO("versionList empty. not need to updater result to ZENO");
    return 0;
  }
  ZENO_LOG_INFO("Post Server update result to ZENO");
  HVellum::Value body = GetAgentUpdateStatusForZeno(status, text);
  return PostAgentUpdateStatusToZeno(body);
}

int HZenoUpdate::PostAgentUpdateStatusToZeno() {
  if (m_versionInfoLists.empty()) {
    ZENO_LOG_INFO("versionList empty. not need to updater result to ZENO");
    return 0;
  }
  ZENO_LOG_INFO("Post Server update result to ZENO");
  HVellum::Value body = GetAgentUpdateStatusForZeno();
  return PostAgentUpdateStatusToZeno(body);
}

bool HZenoUpdate::IsUpdateSuccess() {
  // A package that was not meant for this machine does not spoil the result: one success and one
  // NOT_TARGET_COMPONENT give true, one record in any further status gives false. An empty list
  // gives true.
  for (const VersionInfo& r : m_versionInfoLists)
    if (r.status != ZENO_UPGRADE_SUCCESS && r.status != ZENO_NOT_IN_UPGRADE_COMPONENT &&
        r.status != NOT_TARGET_COMPONENT)
      return false;
  return true;
}

bool HZenoUpdate::IsDnsFailedExist() {
  for (const VersionInfo& r : m_versionInfoLists) {
    // This is libcurl's wording for a failed name lookup, matched anywhere in the message. Code
    // that fills errorMsg may add text around it but must keep these words.
    if (r.errorMsg.find("Couldn't resolve host name") != std::string::npos) {
      ZENO_LOG_INFO("Send DNS error to dialog");
      return true;
    }
  }
  return false;
}

bool HZenoUpdate::IsSpaceCheckFailed() {
  for (const VersionInfo& r : m_versionInfoLists) {
    // The texts the engine itself writes for a disk-space failure.
    if (IsDiskSpaceFailureText(r.errorMsg)) {
      ZENO_LOG_INFO("Send out of disk space to dialog.");
      return true;
    }
  }
  return false;
}

// The snapshot of the desktop around an installation.

int HZenoUpdate::DeactivateUpdateStatusJson() {
  // Counterpart of ActivateUpdateStatusJson. CreateSnapShotProcedure calls this before it requests
  // the snapshot and the other after the polling, so the snapshot captures the machine with the
  // task switched off.
  m_jsonfileActiveFlag = false;
  // Blanking the keys forgets the mode; the restore writes the task's own one back.
  int32_t mode = m_controlMode;
  ResetUpdaterRegistry();
  m_controlMode = mode;
  ZENO_LOG_INFO("HUpdateStatus.json deactivated.");
  return SaveVersionInfo(true);
}

int HZenoUpdate::ActivateUpdateStatusJson() {
  m_jsonfileActiveFlag = true;
  // Makes a later CreateSnapShotProcedure skip at its second test instead of going through the
  // waits again.
  m_snapshotAlready = true;
  RestoreUpdaterRegistry();
  ZENO_LOG_INFO("HUpdateStatus.json activated.");
  return SaveVersionInfo(true);
}

int HZenoUpdate::CreateSnapShotProcedure() {
  // Other product types go on without a snapshot and without any waiting; 0 here means there was
  // nothing to do.
  if (m_productType != PRODUCT_OA && m_productType != PRODUCT_GPU_PT) {
    ZENO_LOG_INFO("The snapshot feature is currently not supported for cloudapp");
    return 0;
  }
  if (m_snapshotAlready) {
    ZENO_LOG_INFO("snapshotAlready:%s; Not wait for snapshot, skip!", "true");
    return 0;
  }
  // The order matters: the deactivated state is saved, gets two minutes to settle, and only then
  // is the snapshot requested. The whole procedure blocks its caller, for more than two minutes
  // even when the first poll finds the snapshot done.
  DeactivateUpdateStatusJson();
  zeno::SleepMs(kSnapshotSettleMs);
  SignalCreateSnapshot();
  CheckSnapshotPeriodically();
  ActivateUpdateStatusJson();
  m_updateStatus = WAIT_FOR_UPGRADE;
  return 0;
}

int HZenoUpdate::SignalCreateSnapshot() {
  HVellum::Value request;
  request.AddJsonValue("sid", m_sidList);
  request.AddJsonValue("project_id", m_tenantId);
  request.AddJsonValue("task_id", m_taskId);
  std::string body = request.ToString();
  for (int attempt = 1; attempt <= kSnapshotCreateAttempts; ++attempt) {
    HVellum::Value answer;
    if (PostToZeno(std::string("v2/") + ZENO_SNAPSHOT_CREATE_URI, body, answer) == 0) {
      ZENO_LOG_INFO("Success to post updater result to ZENO");
      // A 200 with an unreadable body also arrives here, with answer unset. The polling does not
      // depend on the job id; it asks by task id and project id.
      m_snapshotJobId = TextOf(answer, "job_id");
      SaveVersionInfo(false);
      return 0;
    }
    ZENO_LOG_ERROR("Post to ZENO Failed try %d times.", attempt);
    // The pause follows the third failure as well, so giving up takes 60 seconds of pauses on top
    // of the requests.
    zeno::SleepMs(kSnapshotCreatePauseMs);
    SaveVersionInfo(false);
  }
  m_updateStatus = ZENO_UPGRADE_CHECK_FAILED;
  SetEverythingFailAndResetStatus("Create Snapshot Failed");
  ZENO_LOG_ERROR("Create SnapShot Failed");
  return -10000;
}

int HZenoUpdate::CheckSnapshotCreationResult(std::string& answer) {
  // Made once before the loop, as nothing in it depends on the address. The method returns 200
  // from the first address that answers so, -1 when none does and -10000 when no address is known.
  std::string header = SetZenoHeader("", *this);
  std::set<std::string> addresses = GetZenoIp();
  if (addresses.empty()) {
    ZENO_LOG_ERROR("zenoIp is empty!!!");
    return -10000;
  }
  HUpdaterCurl curl;
  curl.SetHeader(header);
  for (const std::string& address : addresses) {
    std::string url = "https://" + address + kZenoPort + "v2/" + ZENO_SNAPSHOT_CREATE_URI + "?task_id=" + m_taskId +
                      "&project_id=" + m_tenantId;
    if (header.empty()) {
      ZENO_LOG_ERROR("the request could not be signed; nothing is sent to %s", address.c_str());
    } else {
      HCurlResponse r = curl.Get(url);
      answer = r.body;
      if (r.code == 200) {
        ZENO_LOG_INFO("Success to get to %s, response body:%s", address.c_str(), answer.c_str());
        return 200;
      }
    }
    ZENO_LOG_ERROR("Fail to get to %s, try next after 1s", address.c_str());
    // Also waited after the last address and after one that was skipped for want of a signature.
    zeno::SleepMs(1000);
  }
  return -1;
}

void HZenoUpdate::CheckSnapshotPeriodically() {
  std::string answer;
  for (int poll = 1; poll <= kSnapshotPolls; ++poll) {
    int status = CheckSnapshotCreationResult(answer);
    ZENO_LOG_INFO("check Snapshot result, code:%d, body:%s", status, answer.c_str());
    // The pause comes before the decision, so even a snapshot that is already finished holds the
    // caller for 15 to 30 seconds.
    zeno::SleepMs(RandomNextRequestInterval(15000, 30000));
    if (!NeedRetry(status, answer)) break;
  }
  // Only this state is a success. A snapshot still "CREATING" after the last poll is treated like
  // one that failed.
  if (SnapshotState(answer) == "CREATE_SUCCESS") {
    ZENO_LOG_INFO("Create SnapShot success, continue to install!");
    return;
  }
  m_updateStatus = ZENO_UPGRADE_CHECK_FAILED;
  SetEverythingFailAndResetStatus("Create Snapshot Failed");
  ZENO_LOG_ERROR("Create SnapShot Failed");
}
