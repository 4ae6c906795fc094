// The client engine's exchanges with the portal: header block, extends-info,
// update policy, token refresh, reachability of the download host, traffic
// control and status reports.
#include <algorithm>

#include "HUpdaterBasic.h"
#include "HUpdaterCurl.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"

namespace {

const char kExtendsInfo[] = "/v2/access/client/extends-info";
const char kUpdatePolicy[] = "/v2/access/client/update-policy";
const char kAuth[] = "/v2/access/auth";
const char kUpgradeRecord[] = "/v2/access/client/upgrade-record";
const char kUpgrade[] = "/v2/access/client/upgrade";
const int kTokenPeriodSeconds = 480;

// An absent key is expected to leave the text empty, and PxHeader drops an identity line whose
// field is empty.
std::string TextOf(const HVellum::Value& v, const char* key) {
  std::string out;
  v.Get(key, out);
  return out;
}

// Waits in chunks of at most an hour so that the millisecond count fits the int SleepMs takes:
// 4000 seconds run as 3,600,000 ms and then 400,000 ms. Zero or a negative count returns at once.
void SleepSeconds(int64_t seconds) {
  while (seconds > 0) {
    int64_t chunk = std::min<int64_t>(seconds, 3600);
    zeno::SleepMs(static_cast<int>(chunk * 1000));
    seconds -= chunk;
  }
}

}  // namespace

// Lines are joined by newlines with none after the last. Identity lines are left out while their
// fields are empty, so the same builder serves the first GetConfigFromPX, which fills those
// fields, and the requests after it.
std::string HZenoUpdate::PxHeader() const {
  std::string h = "Content-Type: application/json\ncharsets: utf-8\nX-Endpoint: KRXClient\n";
  if (!m_nimbrelId.empty()) h += "X-Nimbrel-Id: " + m_nimbrelId + "\n";
  if (!m_tenantId.empty()) h += "X-Project-Id: " + m_tenantId + "\n";
  if (!m_userName.empty()) h += "X-Username: " + m_userName + "\n";
  return h + "X-Access-Token: " + m_accessToken;
}

int HZenoUpdate::GetConfigFromPX() {
  std::string url = m_portalAddress + kExtendsInfo;
  HUpdaterCurl curl;
  curl.SetHeader(PxHeader());
  HCurlResponse r = curl.Get(url);
  if (r.code != 200) {
    ZENO_LOG_ERROR("Get from %s failed, error code=%d, message=%s", url.c_str(), r.code,
                   HUpdaterCurl::GetMaskedBody(r.body).c_str());
    return -10000;
  }
  HVellum::Value root;
  if (!root.Parse(r.body) || !root.IsObject()) {
    ZENO_LOG_ERROR("Parse %s failed. not valid json", HUpdaterCurl::GetMaskedBody(r.body).c_str());
    return -10000;
  }
  // Reached only with a parsed object, so a failed request leaves the earlier identity in place.
  // From here on PxHeader sends the new ids.
  m_userName = TextOf(root, "username");
  m_userId = TextOf(root, "user_id");
  m_tenantId = TextOf(root, "tenant_id");
  m_nimbrelId = TextOf(root, "nimbrel_id");
  // The name is one of the masked values: only its length is logged.
  ZENO_LOG_INFO("success to get userName=**MASKED LENGTH:%d**", static_cast<int>(m_userName.size()));
  return 0;
}

int HZenoUpdate::GetVersionInfoFromPX() {
  std::string url = m_portalAddress + kUpdatePolicy;
  HUpdaterCurl curl;
  curl.SetHeader(PxHeader());
  HCurlResponse r = curl.Get(url);
  // The task held so far stays until an answer has parsed.
  if (r.code != 200) {
    ZENO_LOG_INFO("post to %s failed, error code=%d, message=%s", url.c_str(), r.code,
                  HUpdaterCurl::GetMaskedBody(r.body).c_str());
    return -10000;
  }
  HVellum::Value root;
  if (!root.Parse(r.body) || !root.IsObject()) {
    ZENO_LOG_ERROR("Parse %s failed. not valid json", HUpdaterCurl::GetMaskedBody(r.body).c_str());
    return -10000;
  }
  m_versionInfoLists.clear();
  VersionInfoJsonToObject(root);
  // Status and id are set after the records are read, so they win over anything that step put in
  // the same fields. The save comes last so that it sees the complete new task.
  m_updateStatus = WAIT_FOR_VERIFY;
  m_taskId = HUpdaterBasic::GetUniqueTaskId();
  ZENO_LOG_INFO("new updater task. id=%s", m_taskId.c_str());
  SaveVersionInfo(false);
  return 0;
}

void HZenoUpdate::StartPxTokenThread() {
  StopPxTokenThread();
  // Raised before the thread exists; set afterwards, the new thread could find it false and end at
  // once. The stop above matters too, since assigning to a std::thread that is still joinable
  // terminates the process.
  m_tokenThreadRunning = true;
  // std::thread copies both arguments, so the thread never reads the engine's strings while
  // another thread changes them. A later access token reaches the refresh only through a new
  // start.
  m_tokenThread = std::thread(&HZenoUpdate::UpdaterPxTokenTask, this, m_portalAddress, PxHeader());
}

// The flag must fall before the join, because the task loop has no other way out. The joinable
// test allows repeated calls and calls with no thread started, as from the destructor. The refresh
// thread must not call this, since it would join itself.
void HZenoUpdate::StopPxTokenThread() {
  m_tokenThreadRunning = false;
  if (m_tokenThread.joinable()) m_tokenThread.join();
}

void HZenoUpdate::UpdaterPxTokenTask(const std::string& portalAddress, const std::string& header) {
  ZENO_LOG_INFO("Updater PX Token Thread Start");
  const std::string url = portalAddress + kAuth;
  for (;;) {
    // The period is slept one second at a time, 480 steps or eight minutes, with the flag read
    // before each, so a stop waits about a second here. The first refresh therefore comes one full
    // period after the start.
    for (int i = 0; i < kTokenPeriodSeconds; ++i) {
      if (!m_tokenThreadRunning) {
        ZENO_LOG_INFO("Updater PX Token Thread end");
        return;
      }
      zeno::SleepMs(1000);
    }
    ZENO_LOG_INFO("Updater Px token start");
    HUpdaterCurl curl;
    curl.SetHeader(header);
    curl.SetRunFlag(&m_tokenThreadRunning);
    HCurlResponse r = curl.Put(url, "");
    // A failed refresh is only logged; the next try follows after another whole period.
    if (r.code != 200)
      ZENO_LOG_ERROR("PUT from %s failed, error code=%d, message=%s", url.c_str(), r.code,
                     HUpdaterCurl::GetMaskedBody(r.body).c_str());
  }
}

int HZenoUpdate::PostClientUpdateStatusToPX(HVellum::Value& body) {
  // The engine's record list decides, not the body passed in: without records nothing is sent and
  // the call counts as a success.
  if (m_versionInfoLists.empty()) {
    ZENO_LOG_INFO("versionList empty. not need to updater result to ZENO");
    return 0;
  }
  std::string url = m_portalAddress + kUpgradeRecord;
  HUpdaterCurl curl;
  curl.SetHeader(PxHeader());
  HCurlResponse r = curl.Post(url, body.ToStyledString());
  if (r.code == 200) return 0;
  ZENO_LOG_ERROR("Get from %s failed, error code=%d, message=%s", url.c_str(), r.code,
                 HUpdaterCurl::GetMaskedBody(r.body).c_str());
  return -10000;
}

int HZenoUpdate::PostClientUpdateStatusToPX(UpdateStatus status, const std::string& text) {
  HVellum::Value body = GetClientUpdateStatusForPX(status, text);
  return PostClientUpdateStatusToPX(body);
}

int HZenoUpdate::PostClientUpdateStatusToPX() {
  HVellum::Value body = GetClientUpdateStatusForPX();
  return PostClientUpdateStatusToPX(body);
}

int HZenoUpdate::PostUpdateStatus() {
  return m_endpointType == ENDPOINT_CLIENT ? PostClientUpdateStatusToPX() : PostAgentUpdateStatusToZeno();
}

// Hands back the raw response so that the caller can tell 429 from other codes. The header is
// built anew on each call and carries the token held at that moment.
HCurlResponse RequestPx(HZenoUpdate& engine) {
  ZENO_LOG_INFO("Get upgrade interface");
  HUpdaterCurl curl;
  curl.SetHeader(engine.PxHeader());
  return curl.Get(engine.m_portalAddress + kUpgrade);
}

HCurlResponse RequestPx() { return RequestPx(*HZenoUpdate::GetInstance()); }

std::string HZenoUpdate::GetFirstTaskInternetDownloadDomain() {
  if (m_versionInfoLists.empty()) return std::string();
  const std::string& url = m_versionInfoLists.front().internetDownloadUrl;
  if (url.compare(0, 8, "https://") != 0) {
    ZENO_LOG_ERROR("url not https://");
    return std::string();
  }
  // After the scheme is cut, "host:8443/pkg/a.zip" becomes "host:8443" and then "host". Where no
  // slash or colon is found, substr keeps the whole text.
  std::string host = url.substr(8);
  host = host.substr(0, host.find('/'));
  return host.substr(0, host.find(':'));
}

// On INTERNET access no probe is made and m_downloadHostUnreachable keeps its value; otherwise the
// probe's result is stored there as well as returned.
int HZenoUpdate::TryConnectQvt() {
  if (m_accessType == INTERNET) {
    ZENO_LOG_INFO("AccessType=INTERNET");
    return 0;
  }
  bool reachable = HUpdaterCurl::TestDomainConnection(GetFirstTaskInternetDownloadDomain());
  m_downloadHostUnreachable = !reachable;
  return reachable ? 0 : -10000;
}

int HZenoUpdate::LoopCheckPxWhenQvtConnectFailed() {
  // The probe stands first so that it runs, and updates the unreachable flag, even when the status
  // alone would end the call. The host is not probed again below; only the portal's answers end
  // the loop.
  if (TryConnectQvt() == 0 || m_updateStatus == WAIT_FOR_DOWNLOAD) return 0;
  for (;;) {
    HCurlResponse r = RequestPx(*this);
    HVellum::Value root;
    bool parsed = root.Parse(r.body) && root.IsObject();
    ZENO_LOG_INFO("Check PX traffic control, return code=%d, body=%s", r.code,
                  HUpdaterCurl::GetMaskedBody(r.body).c_str());
    // 429 stays in the loop because its body may still carry the tip flag or a delay.
    if (r.code != 200 && r.code != 429) {
      ZENO_LOG_ERROR("PX return %d, exit", r.code);
      return -9997;
    }
    bool showTip = false;
    if (parsed && root["is_show_tip"].IsBool()) showTip = root["is_show_tip"].JsonValueToBool();
    if (showTip) return 0;
    // A delay_time of 7200 waits two hours; a missing, non-numeric, zero or negative one falls to
    // the five-minute wait, so the portal is not asked in a tight loop.
    int64_t delay = parsed && root["delay_time"].IsNumber() ? root["delay_time"].JsonValueToNumber() : 0;
    if (delay > 0) {
      SleepSeconds(delay);
    } else {
      ZENO_LOG_INFO("PX traffic return not show, wait for 5 minutes");
      SleepSeconds(300);
    }
  }
}
