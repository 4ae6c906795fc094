/*
 * Talks to the portal's share-space endpoints through libcurl. A public call takes ids and user
 * data from HSharedUIInfo, builds header lines, URL and, where needed, a JSON body, and passes
 * them to Transfer through the wrapper for its verb. Transfer checks them, creates the handle and
 * sets the method; InitCurlConfig adds the common options and runs the transfer while
 * ResponseCallback gathers the body. The outcome, refusals included, comes back by value as a
 * tagHResponse.
 */
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/HSharedRequest"

#include "HSharedRequest.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "HSharedLog.h"
#include "HSharedUIConfigInfo.h"
#include "HSharedUIInfo.h"
#include "HVellum.h"
#include "zorvic.h"

namespace {

constexpr size_t kBodyRoom = sizeof(tagHResponse::body) - 1;

// A line break would start a header of its own and a NUL end this one where it
// stands; a tab is a header value's own.
bool HasControl(const std::string& s)
{
  // Reading the bytes as unsigned lets UTF-8 through: 0xC3 compares as 195, where a signed char
  // would be negative and count as below 0x20.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// Fills in a failure that happens before any transfer starts.
tagHResponse Refused(CURLcode code, const char* why)
{
  tagHResponse r;
  memset(&r, 0, sizeof r);
  r.curlCode = code;
  snprintf(r.errorStr, sizeof r.errorStr, "%s;%s", why, curl_easy_strerror(code));
  return r;
}

// Works in place through nested objects and arrays, so the key goes at whatever depth it sits:
// {"a":[{"share_space_passwd":"x"}]} becomes {"a":[{}]}.
void Redact(nlohmann::ordered_json& j)
{
  if (j.is_object()) {
    j.erase("share_space_passwd");
    for (auto& it : j.items()) Redact(it.value());
  } else if (j.is_array()) {
    for (auto& e : j) Redact(e);
  }
}

}  // namespace

HSharedRequest* HSharedRequest::GetInstance()
{
  static HSharedRequest* instance = new HSharedRequest();
  return instance;
}

HSharedRequest::HSharedRequest() : m_certPath(InitCertPath())
{
  // libcurl wants this before its other calls; in the constructor it runs ahead of each transfer
  // made through GetInstance.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string HSharedRequest::InitCertPath()
{
  // The bundle lies beside the installed library, never under the working
  // directory, which anyone who starts the viewer elsewhere could fill.
  Dl_info info;
  std::string dir;
  if (dladdr(reinterpret_cast<void*>(&HSharedRequest::InitCertPath), &info) != 0 && info.dli_fname != nullptr) {
    dir = info.dli_fname;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  } else {
    HSLOG(HLOG_WARN, "Get library path fail.");
  }
  // A second cut goes from the library's directory to its parent: /opt/app/lib/libx.so gave
  // /opt/app/lib, now /opt/app, so the bundle is /opt/app/keystore/cacerts/cacerts.pem.
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos) dir.resize(slash);
  return dir + "/keystore/cacerts/cacerts.pem";
}

std::string HSharedRequest::Escape(const std::string& text)
{
  // "a/b c" comes back as a%2Fb%20c. The buffer is libcurl's, so it is copied and released with
  // curl_free; a failure yields an empty string.
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  if (escaped == nullptr) return std::string();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string HSharedRequest::LoggableBody(const char* body)
{
  const std::string text = body != nullptr ? body : "";
  // The false argument turns malformed text into a discarded value instead of an exception. A null
  // or empty body ends there too, as "(0 bytes, not JSON)".
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Not JSON: nothing tells where a code would be, so only the size is shown.
    return "(" + std::to_string(text.size()) + " bytes, not JSON)";
  }
  Redact(j);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Two fixed lines come first, then four or five from the model. One bad value empties the whole
// list, which Transfer takes as a refusal, so the request is not sent with that header left out.
std::vector<std::string> HSharedRequest::SharedSpaceRequestHeader(bool withShareSpaceId)
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  const _HSharedUserInfo user = model->UserInfo();
  const std::pair<const char*, std::string> values[] = {
      {"X-Nimbrel-Id", user.companyId}, {"X-Project-Id", user.tenantId},   {"X-Username", user.userName},
      {"X-Access-Token", user.tokenV2},  {"share_space_id", std::string()},
  };
  std::vector<std::string> lines = {"Content-Type:application/json", "X-Endpoint:HSharedUI"};
  const size_t count = withShareSpaceId ? 5 : 4;
  for (size_t i = 0; i < count; ++i) {
    // The table's fifth entry holds only the name; the space id is read from the model here, when
    // withShareSpaceId lets the loop reach it.
    const std::string value = i == 4 ? model->SharedSpaceInfo().shareSpaceId : values[i].second;
    if (HasControl(value)) {
      HSLOG(HLOG_ERROR, "Header %s holds a line break or another control character, request not sent.",
            values[i].first);
      return {};
    }
    lines.push_back(std::string(values[i].first) + ":" + value);
  }
  return lines;
}

size_t HSharedRequest::ResponseCallback(void* data, size_t size, size_t count, void* record)
{
  if (data == nullptr || record == nullptr) return 0;
  tagHResponse* r = static_cast<tagHResponse*>(record);
  const size_t n = size * count;
  if (n == 0) return 0;
  // The write position is the current string length, so body must be zeroed before the transfer
  // starts, as Transfer does.
  const size_t have = strnlen(r->body, kBodyRoom);
  // A piece must fit whole: with 25000 bytes held, 599 more are accepted and 600 are refused.
  // Returning 0 makes libcurl end with a write error, so IsRequestSuccess fails even if the status
  // was 200.
  if (memcpy_s(r->body + have, kBodyRoom - have, data, n) != 0 || have + n > kBodyRoom) {
    HSLOG(HLOG_ERROR, "copy data fail, data length: %d, total length: %d", static_cast<int>(have),
          static_cast<int>(n));
    // Stops the transfer: a body with a piece missing must not pass as an answer.
    memset(r->body + have, 0, sizeof r->body - have);
    return 0;
  }
  return n;
}

// Also performs the transfer and fills in the result, so the URL, method, body and headers must be
// on the handle before this is called.
void HSharedRequest::InitCurlConfig(CURL* curl, tagHResponse& response)
{
  // A test or the launcher may name another trust store for this process.
  const char* caFile = std::getenv("KRX_CA_FILE");
  const std::string ca = (caFile != nullptr && *caFile != '\0') ? caFile : m_certPath;
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect comes back as its 3xx status instead of being followed, so the token in the headers
  // goes to no second host.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 3L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 5L);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HSharedRequest::ResponseCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // libcurl writes through this pointer and the one above during the transfer, so response must
  // outlive it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, response.errorStr);

  const CURLcode code = curl_easy_perform(curl);
  response.curlCode = code;

  const char* text = curl_easy_strerror(code);
  const size_t have = strnlen(response.errorStr, sizeof response.errorStr);
  const size_t add = strlen(text) + 1;
  // add counts the separator plus the text, and one byte is kept for the final NUL. With an empty
  // buffer and "No error", have is 0, add 9 and room 1023: the text lands at 1 to 8, ';' at 0 and
  // the NUL at 9, giving ";No error".
  const size_t room = sizeof response.errorStr - 1 - have;
  if (add > room || memcpy_s(response.errorStr + have + 1, room - 1, text, add - 1) != 0) {
    HSLOG(HLOG_ERROR, "copy data fail, data length: %d, strerror length: %d", static_cast<int>(have),
          static_cast<int>(add));
  } else {
    response.errorStr[have] = ';';
    response.errorStr[have + add] = '\0';
  }

  // libcurl stores a long here; given the address of the 32-bit httpCode it would write past it
  // where long has 64 bits.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.httpCode = static_cast<int32_t>(status);
}

tagHResponse HSharedRequest::Transfer(Method method, const std::vector<std::string>& headers, const std::string& url,
                                      const std::string* body)
{
  // An empty list is how SharedSpaceRequestHeader reports a bad value. Callers with their own
  // lines must pass at least one, and no empty line, because back() is called on each.
  if (headers.empty()) return Refused(CURLE_BAD_FUNCTION_ARGUMENT, "header value with a line break");
  // The token travels in the headers: nothing but https, checked before any connection.
  if (strncasecmp(url.c_str(), "https://", 8) != 0) {
    HSLOG(HLOG_ERROR, "Refused: the portal URL is not https, request not sent.");
    return Refused(CURLE_UNSUPPORTED_PROTOCOL, "only https is allowed");
  }
  tagHResponse response;
  memset(&response, 0, sizeof response);
  CURL* curl = curl_easy_init();
  // Without a handle the zeroed response goes back; curlCode is 0, but so is httpCode, and
  // IsRequestSuccess still returns false.
  if (curl == nullptr) return response;
  curl_slist* list = nullptr;
  for (const std::string& line : headers) {
    // libcurl drops a header given as "Name:" with nothing after it; "Name;"
    // sends it with its empty value.
    const std::string entry = line.back() == ':' ? line.substr(0, line.size() - 1) + ";" : line;
    curl_slist* next = curl_slist_append(list, entry.c_str());
    // A failed append leaves the old list intact and still ours, so it is freed here together with
    // the handle.
    if (next == nullptr) {
      curl_slist_free_all(list);
      curl_easy_cleanup(curl);
      return response;
    }
    list = next;
  }
  // libcurl keeps this pointer without copying the list, which is why the list is freed only after
  // the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  switch (method) {
    case Method::Get:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // The body is not copied either, so the caller's string must live until the transfer ends.
      // The explicit size below spares libcurl from measuring it with strlen.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      break;
    case Method::Put:
      // POSTFIELDS by itself would make this a POST; the custom request replaces just the verb.
      // KeepAliveToken comes this way with a body of 0 bytes.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      break;
    case Method::Delete:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  InitCurlConfig(curl, response);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return response;
}

tagHResponse HSharedRequest::GetRequest(const std::vector<std::string>& headers, const std::string& url)
{
  return Transfer(Method::Get, headers, url, nullptr);
}

tagHResponse HSharedRequest::PostRequest(const std::vector<std::string>& headers, const std::string& url,
                                         const std::string& body)
{
  return Transfer(Method::Post, headers, url, &body);
}

tagHResponse HSharedRequest::PutRequest(const std::vector<std::string>& headers, const std::string& url,
                                        const std::string& body)
{
  return Transfer(Method::Put, headers, url, &body);
}

tagHResponse HSharedRequest::DeleteRequest(const std::vector<std::string>& headers, const std::string& url)
{
  return Transfer(Method::Delete, headers, url, nullptr);
}

// Other 2xx answers, such as 201 or 204, count as failures too.
bool HSharedRequest::IsRequestSuccess(const tagHResponse& response)
{
  if (response.curlCode == 0 && response.httpCode == 200) return true;
  HSLOG(HLOG_ERROR, "errorCode: %d, httpCode: %d, errorStr: %s", response.curlCode, response.httpCode,
        response.errorStr);
  return false;
}

// The id is escaped here but tail is appended as it stands, so callers escape the values they put
// in it. Id "a b" with tail "/joiner" ends in /share-spaces/a%20b/joiner.
std::string HSharedRequest::SpaceUrl(const std::string& tail)
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  return model->PxUrl() + HSharedVNL::ACCESS_SHARE_SPACE + "/" + Escape(model->SharedSpaceInfo().shareSpaceId) +
         tail;
}

// An empty PUT that identifies the user by headers alone; the outcome is logged on success as
// well, without the reply's body.
tagHResponse HSharedRequest::KeepAliveToken()
{
  const std::string url = HSharedUIInfo::GetInstance()->PxUrl() + HSharedVNL::ACCESS_UPDATE_TOKEN;
  tagHResponse r = PutRequest(SharedSpaceRequestHeader(false), url, std::string());
  HSLOG(HLOG_INFO, "errorCode: %d, httpCode: %d, errorStr: %s", r.curlCode, r.httpCode, r.errorStr);
  return r;
}

tagHResponse HSharedRequest::CreateSharedSpace()
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  const _HUserConfigInfo config = HSharedUIConfigInfo::GetInstance()->UserConfigInfo();
  const tagHSharedScreenInfo screens = model->ScreenInfo();
  HVellum::Value root;
  root.AddJsonValue("access_address", model->PxUrl());
  root.AddJsonValue("share_space_name", config.shareSpaceName);
  root.AddJsonValue("desktop_id", model->DesktopSid());
  root.AddJsonValue("share_space_key", model->EcdKey());
  if (model->IsRemoteAssistance()) root.AddJsonValue("share_space_id", model->SharedSpaceInfo().shareSpaceId);
  root.AddJsonValue("is_password_enabled", config.useSharePassword);
  root.AddJsonValue("allow_anonymous", config.allowAnonymous);
  root.AddEmptySubObject("screen_info");
  root["screen_info"].AddJsonValue("count", static_cast<int>(screens.count));
  root["screen_info"].AddEmptySubArray("details");
  // Stops at the smaller of count and kHSharedMaxScreens. A screen 1920 wide and 1080 high is sent
  // as "1920x1080".
  for (int i = 0; i < screens.count && i < kHSharedMaxScreens; ++i) {
    HVellum::Value entry;
    entry.AddJsonValue("resolution",
                       std::to_string(screens.details[i].w) + "x" + std::to_string(screens.details[i].h));
    root["screen_info"]["details"].Add(entry);
  }
  return PostRequest(SharedSpaceRequestHeader(false), model->PxUrl() + HSharedVNL::ACCESS_SHARE_SPACE,
                     root.ToString());
}

tagHResponse HSharedRequest::DeleteSharedSpace()
{
  return DeleteRequest(SharedSpaceRequestHeader(true), SpaceUrl());
}

tagHResponse HSharedRequest::GetSharedSpaceInfo()
{
  return GetRequest(SharedSpaceRequestHeader(true), SpaceUrl());
}

tagHResponse HSharedRequest::UpdateSharedSpaceInfo(bool entryLock)
{
  HVellum::Value root;
  root.AddJsonValue("share_space_name", HSharedUIInfo::GetInstance()->SharedSpaceInfo().shareSpaceName);
  root.AddJsonValue("entry_lock", entryLock);
  return PutRequest(SharedSpaceRequestHeader(true), SpaceUrl(), root.ToString());
}

tagHResponse HSharedRequest::QuerySharedJoiner()
{
  return GetRequest(SharedSpaceRequestHeader(true), SpaceUrl("/joiner"));
}

// The path belongs to the whole collection, so SpaceUrl does not fit; the space is named in the
// share_space_id header alone.
tagHResponse HSharedRequest::QuerySharedUserConfig()
{
  const std::string url =
      HSharedUIInfo::GetInstance()->PxUrl() + HSharedVNL::ACCESS_SHARE_SPACE + "/config/user-config";
  return GetRequest(SharedSpaceRequestHeader(true), url);
}

// Looked up by desktop id, so the space id appears in neither the URL nor the headers.
tagHResponse HSharedRequest::QuerySharedSubscribeInfo()
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  const std::string url = model->PxUrl() + HSharedVNL::ACCESS_SHARE_SPACE + "/subscribe/info?desktop_id=" +
                          Escape(model->DesktopSid());
  return GetRequest(SharedSpaceRequestHeader(false), url);
}

tagHResponse HSharedRequest::SetSharedUserConfig(const std::string& json)
{
  const std::string url =
      HSharedUIInfo::GetInstance()->PxUrl() + HSharedVNL::ACCESS_SHARE_SPACE + "/config/user-config";
  // Going through c_str() ends the body at the first NUL in json; the text is otherwise sent
  // unchecked.
  return PutRequest(SharedSpaceRequestHeader(true), url, std::string(json.c_str()));
}

tagHResponse HSharedRequest::RemoveSharedSpaceMember(const _HJoiner& joiner)
{
  return DeleteRequest(SharedSpaceRequestHeader(true), SpaceUrl("/joiner?connect_id=" + Escape(joiner.connectId)));
}

tagHResponse HSharedRequest::GetSharedMeetingInfo()
{
  const std::string connectId = HSharedUIInfo::GetInstance()->FindHimSelf().connectId;
  return GetRequest(SharedSpaceRequestHeader(true), SpaceUrl("/meeting?connect_id=" + Escape(connectId)));
}

tagHResponse HSharedRequest::NotifySharedSpaceAction(const std::string& action, const std::string& reason)
{
  HVellum::Value root;
  root.AddJsonValue("action", action);
  // An empty reason is left out here, while the overload that takes a joiner sends the field even
  // when it is empty.
  if (!reason.empty()) root.AddJsonValue("reason", reason);
  return PostRequest(SharedSpaceRequestHeader(true), SpaceUrl("/notification"), root.ToString());
}

tagHResponse HSharedRequest::NotifySharedSpaceAction(const std::string& action, const _HJoiner& joiner,
                                                     const std::string& reason)
{
  HVellum::Value root;
  root.AddJsonValue("action", action);
  root.AddJsonValue("reason", reason);
  root.AddJsonValue("endpoint_id", static_cast<int>(joiner.endPoint));
  root.AddJsonValue("connect_id", joiner.connectId);
  return PostRequest(SharedSpaceRequestHeader(true), SpaceUrl("/notification"), root.ToString());
}
