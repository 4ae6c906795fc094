/*
 * Carries the updater's HTTPS traffic over libcurl: small requests whose answers are held in
 * memory, and package downloads written to a file. Post, Get and Put share Request, while
 * DownloadFile has its own set-up with a deadline and a size bound. Header text, bind address and
 * run flag are kept in the object and must be set before the transfer they are meant for. Request
 * masks URLs and bodies for its log. The last part resolves host names through nslookup and tests
 * them by ping.
 */
#include "HUpdaterCurl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "HUpdaterBasic.h"
#include "HVellum.h"
#include "HWireKit.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"

// The portal's ten keys, and the two signing headers of the controller
// requests, which carry credentials just as well.
const std::set<std::string> HUpdaterCurl::sensitiveKeySet = {
    "token_id",  "X-Access-Token", "Authorization", "username",     "user_id",       "nimbrel_id",
    "tenant_id", "X-Project-Id",   "X-Nimbrel-Id",  "X-Username",   "Authentication", "headersignature",
    "project_id"};

// The text holds one header per line, separated by "\n", and replaces whatever was set before.
void HUpdaterCurl::SetHeader(const std::string& header) { m_header = header; }

void HUpdaterCurl::SetBindIp(const std::string& address) { m_bindIp = address; }

// DownloadFile uses this to send the URL's host name to a chosen address; Request does not consult
// it.
void HUpdaterCurl::SetUrlIp(const std::string& address) {
  m_urlIp = address;
  ZENO_LOG_INFO("set url Ip=%s", address.c_str());
}

namespace {

// Every member of a sensitive key with a non-empty text, at any depth (the
// records of a report carry the tenant and the user too), becomes its length.
void MaskTree(nlohmann::ordered_json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_string() && HUpdaterCurl::sensitiveKeySet.count(it.key())) {
        size_t n = it->get_ref<const std::string&>().size();
        // "username": "bob" becomes "**MASKED LENGTH:3**"; an empty text is left as it is.
        if (n > 0) *it = "**MASKED LENGTH:" + std::to_string(n) + "**";
      } else {
        MaskTree(*it);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) MaskTree(element);
  }
}

// A body that does not parse but may carry a sensitive member: one cut short
// on the way, one nested too deep to read, one the answer's parser refused.
bool MayHoldSensitiveMember(const std::string& text) {
  // An opening brace or bracket is enough to withhold the body, since a text cut off early may end
  // before a key can be recognised.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) return true;
  for (const std::string& key : HUpdaterCurl::sensitiveKeySet)
    if (text.find('"' + key + '"') != std::string::npos) return true;
  return false;
}

}  // namespace

std::string HUpdaterCurl::GetMaskedBody(const std::string& text) {
  // Two parsers have to accept the text before it is shown as JSON. Plain text that neither looks
  // like JSON nor names a sensitive key is returned unchanged.
  HVellum::Value root;
  if (!root.Parse(text))
    return MayHoldSensitiveMember(text) ? "**UNREADABLE BODY LENGTH:" + std::to_string(text.size()) + "**" : text;
  // The last argument turns exceptions off, so a text that does not parse gives a discarded value,
  // tested below.
  nlohmann::ordered_json tree = nlohmann::ordered_json::parse(text, nullptr, false);
  // What one reader takes and the other does not is not shown at all.
  if (tree.is_discarded()) return "**UNREADABLE BODY LENGTH:" + std::to_string(text.size()) + "**";
  MaskTree(tree);
  HVellum::Value masked;
  // Invalid UTF-8 is replaced here, because dump would throw on it by default.
  if (!masked.Parse(tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)))
    return "**UNREADABLE BODY LENGTH:" + std::to_string(text.size()) + "**";
  return masked.ToStyledString();
}

std::string HUpdaterCurl::GetMaskedUrl(const std::string& url) {
  size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  for (const std::string& pair : StringSplit(url.substr(query + 1), "&")) {
    // The first pair follows the "?" directly; later ones need their separator back, because
    // StringSplit removed it.
    if (out.back() != '?') out += "&";
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    if (eq != std::string::npos && sensitiveKeySet.count(key) && eq + 1 < pair.size())
      out += key + "=**MASKED LENGTH:" + std::to_string(pair.size() - eq - 1) + "**";
    else
      out += pair;
  }
  return out;
}

std::string HUpdaterCurl::GetMaskedHeader() const {
  HVellum::Value probe;
  // The header may already be JSON; otherwise its lines are first turned into an object so that
  // the same masking by key applies.
  if (probe.Parse(m_header)) return GetMaskedBody(m_header);
  return GetMaskedBody(GetHeaderJsonString(m_header));
}

std::string HUpdaterCurl::GetHeaderJsonString(const std::string& text) {
  HVellum::Value obj;
  for (const std::string& line : StringSplit(text, "\n")) {
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A line without a colon is a name with no value.
    std::string key = line.substr(0, colon);
    // The value begins two characters after the colon, past ": ". In "Name: v" the colon is at 4
    // and the value at 6. For "Name:" position 6 lies beyond the size of 5, where substr would
    // throw, so the value is taken as empty.
    std::string value = colon == std::string::npos || colon + 2 > line.size() ? "" : line.substr(colon + 2);
    obj.AddJsonValue(key.c_str(), value);
  }
  return obj.ToString();
}

// Empty pieces inside the text are kept but one at the end is dropped: "a,,b," gives "a", "" and
// "b". An empty separator gives the whole text as one piece, since searching for it would not
// advance.
std::vector<std::string> HUpdaterCurl::StringSplit(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    pieces.push_back(text.substr(start, at - start));
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// Zero is the accepting result, so this must not be used as a boolean: 200 gives 0 and 404 gives
// -10000.
int HUpdaterCurl::isRequestSuccess(int code) { return code == 200 || code == 429 || code == -1 ? 0 : -10000; }


namespace {

const char kUserAgent[] = "ZQcurlHttp/0.1.2";
const char kClientCaRelative[] = "/../ClientUpdater/keystore/cacerts/cacerts.pem";
const char kAgentCaFile[] = "/usr/local/krxserver/upgrade/keystore/cacerts/cacerts.pem";

// Shared by the whole process: switching the side changes the CA file for every HUpdaterCurl
// object, not just one.
std::atomic<bool> g_agentSide{false};
std::atomic<HUpdaterCurl::HandleFactory> g_factory{nullptr};

CURL* NewHandle() {
  static std::once_flag once;
  // libcurl's global set-up has to run once before the first handle is made, and call_once holds
  // back other threads until it is done. A test factory gets the same set-up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  HUpdaterCurl::HandleFactory f = g_factory.load();
  return f ? f() : curl_easy_init();
}

// One list element per header line, so each goes out as its own CR LF line.
// libcurl drops "Name:" with nothing behind it; "Name;" sends it empty.
curl_slist* HeaderList(const std::string& text) {
  curl_slist* list = nullptr;
  for (std::string line : HUpdaterCurl::StringSplit(text, "\n")) {
    // Header text with CR LF line ends would otherwise leave a stray CR in the header.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == std::string::npos)
      line = line.substr(0, colon) + ";";
    // The list stores its own copy of the line, so the loop variable may go. A failed append
    // leaves the old list intact, and the caller frees what is returned.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) break;
    list = grown;
  }
  return list;
}

// The URL's port, or the scheme's default when it names none.
std::string UrlPort(const std::string& url) {
  std::string port = "443";
  CURLU* u = curl_url();
  char* part = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part)
    port = part;
  curl_free(part);
  curl_url_cleanup(u);
  return port;
}

const char* VerifyResult(CURL* handle) {
  long result = 0;
  curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result);
  // libcurl reports zero when the certificate check passed; other values are error codes.
  return result != 0 ? "bad" : "fine";
}

// libcurl calls this repeatedly during a transfer, and a non-zero return aborts it. The flag
// therefore means "keep running": clearing it from another thread ends the transfer.
int AbortWhenCleared(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 0 : 1;
}

}  // namespace

void HUpdaterCurl::SetAgentSide(bool agent) { g_agentSide = agent; }

std::string HUpdaterCurl::CaFilePath() {
  // Never relative to the working directory: whoever chooses that would choose the CAs.
  if (g_agentSide) return zeno::SystemPath(kAgentCaFile);
  // The path steps from the tool's directory to its neighbour: for "/opt/x/bin" the file is sought
  // under "/opt/x/ClientUpdater".
  return zeno::InstallDir() + kClientCaRelative;
}

void HUpdaterCurl::SetHandleFactoryForTest(HandleFactory factory) { g_factory = factory; }

// libcurl takes a return value other than the number of bytes offered as a write error and stops
// the transfer, which is how a null argument ends it.
size_t HUpdaterCurl::WriteCallback(char* data, size_t size, size_t count, void* response) {
  if (!data || !response) return 0;
  static_cast<HCurlResponse*>(response)->body.append(data, size * count);
  return size * count;
}

namespace {
// A portal or server answer collected in memory, up to the answer bound.
struct BoundedBody {
  // Borrowed from Request, so the sink must not outlive that call.
  HCurlResponse* response;
  bool tooLarge;
};

size_t WriteBoundedBody(char* data, size_t size, size_t count, void* user) {
  BoundedBody* sink = static_cast<BoundedBody*>(user);
  size_t n = size * count;
  // Checked before appending, so the body does not grow past the bound even by part of a block.
  if (sink->response->body.size() + n > static_cast<size_t>(HUpdaterCurl::kMaxAnswerBytes)) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  return HUpdaterCurl::WriteCallback(data, size, count, sink->response);
}

// The running count of a download and its bound. The file belongs to DownloadFile, which opens and
// closes it.
struct BoundedFile {
  FILE* file;
  int64_t written;
  int64_t max;
  bool tooLarge;
};

size_t WriteBounded(char* data, size_t size, size_t count, void* user) {
  BoundedFile* sink = static_cast<BoundedFile*>(user);
  size_t n = size * count;
  if (sink->written + static_cast<int64_t>(n) > sink->max) {
    // libcurl would report just a write error, the same as for a full disk; this flag tells the
    // two apart afterwards.
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->written += static_cast<int64_t>(n);
  // On a full disk fwrite returns less than n, and libcurl then ends the transfer.
  return fwrite(data, 1, n, sink->file);
}
}  // namespace

size_t HUpdaterCurl::GetUrlHCurlResponse(char* data, size_t size, size_t count, void* file) {
  return fwrite(data, 1, size * count, static_cast<FILE*>(file));
}

void HUpdaterCurl::SetCurlCert(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_CAINFO, CaFilePath().c_str());
}

void HUpdaterCurl::SetBind(CURL* handle) {
  // An unset address is no IP address, so no binding happens then. The test also keeps interface
  // names away from CURLOPT_INTERFACE, which would accept them.
  if (!HWire::IsIPAddress(m_bindIp)) return;
  curl_easy_setopt(handle, CURLOPT_INTERFACE, m_bindIp.c_str());
  ZENO_LOG_INFO("post bind on %s", m_bindIp.c_str());
}

void HUpdaterCurl::SetAbort(CURL* handle) {
  if (!m_runFlag) return;
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, AbortWhenCleared);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, m_runFlag);
  // libcurl leaves the progress callback uncalled unless this is switched to 0. The flag's address
  // was handed over above, so the flag must live until the transfer ends.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

void HUpdaterCurl::SetCurlBasic(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  // Set for all methods alike; Request later switches to GET or replaces the verb with PUT.
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects, where followed, are held to https too, so they cannot lead to an unencrypted
  // address.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  SetCurlCert(handle);
  SetBind(handle);
}

bool HUpdaterCurl::IsHttpsUrl(const std::string& url) {
  if (url.size() <= 8) return false;
  std::string scheme = url.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

// The shared path of Post, Put and Get. A null body means GET, and "POST" requires a body because
// it is dereferenced at once. Transport failures come back as code -1, most with a message in
// m_lastError, while an HTTP error status is an ordinary answer.
HCurlResponse HUpdaterCurl::Request(const char* method, const std::string& url, const std::string* body) {
  HCurlResponse response;
  const std::string shownUrl = GetMaskedUrl(url);
  const bool post = std::strcmp(method, "POST") == 0;
  if (post)
    ZENO_LOG_INFO("POST %s->%s start", GetMaskedBody(*body).c_str(), shownUrl.c_str());
  else if (body)
    ZENO_LOG_INFO("PUT from %s start, data=%s", shownUrl.c_str(), GetMaskedBody(*body).c_str());
  else
    ZENO_LOG_INFO("Get from %s start", shownUrl.c_str());

  // Every request carries the access token or a signature, or takes a policy.
  if (!IsHttpsUrl(url)) {
    ZENO_LOG_ERROR("request url should be https %s", shownUrl.c_str());
    m_lastError = "Request failed: url is not https: " + shownUrl;
    response.code = -1;
    return response;
  }
  CURL* handle = NewHandle();
  if (!handle) {
    ZENO_LOG_ERROR("%s curl init failed", method);
    response.code = -1;
    return response;
  }
  SetCurlBasic(handle);
  if (!post) ZENO_LOG_INFO("%s headers: \n%s", body ? "Get" : "Set", GetMaskedHeader().c_str());
  curl_slist* headers = HeaderList(m_header);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (body) {
    // The body options below make libcurl send a POST; this changes just the verb and leaves the
    // handling of the body alone.
    if (!post) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl does not copy the body here, so the caller's string must stay unchanged until the
    // transfer is over.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
    // With the size given, libcurl does not look for a terminating NUL, so a body containing one
    // is sent whole.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    // Undoes the POST that SetCurlBasic switched on.
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  // Answers are small texts: one past the bound is refused before it is parsed.
  BoundedBody sink{&response, false};
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBoundedBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  char errorBuf[CURL_ERROR_SIZE > 4096 ? CURL_ERROR_SIZE : 4096];
  // The buffer is printed after a failure, and libcurl may leave it without a message, so it
  // starts out empty.
  std::memset(errorBuf, 0, sizeof errorBuf);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuf);
  SetAbort(handle);

  CURLcode res = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  const char* shown = post ? "POST" : body ? "PUT" : "GET";
  // Has to be tested before the general failure branch: a transfer stopped by the sink arrives as
  // a plain write error. The other condition covers a stated length over the bound.
  if (sink.tooLarge || res == CURLE_FILESIZE_EXCEEDED) {
    ZENO_LOG_ERROR("%s(%s) refused: the answer is larger than %lld bytes", shown, shownUrl.c_str(),
                   static_cast<long long>(kMaxAnswerBytes));
    m_lastError = std::string("Request failed: [") + shown + "] the answer is larger than " +
                  std::to_string(kMaxAnswerBytes) + " bytes";
    // Overwrites the part already received, so a truncated answer does not reach the caller's
    // parser.
    response.body = m_lastError;
    response.code = -1;
  } else if (res == CURLE_OK) {
    // A finished transfer counts as success in the log whatever its status; a 404 arrives here
    // with its body and is left for the caller to judge.
    response.code = static_cast<int32_t>(status);
    if (post)
      ZENO_LOG_INFO("POST (%s) success, body: %s, ret code=%d", shownUrl.c_str(), GetMaskedBody(response.body).c_str(),
                    response.code);
    else if (body)
      ZENO_LOG_INFO("PUT(%s) success, body: %s, ret code=%d", shownUrl.c_str(), GetMaskedBody(response.body).c_str(),
                    response.code);
    else
      ZENO_LOG_INFO("Get(%s) success, ret code=%d", shownUrl.c_str(), response.code);
  } else {
    const char* why = curl_easy_strerror(res);
    ZENO_LOG_ERROR("%s(%s) failed for %s, ret: %d, code: %ld, errorBuf: %s", shown, shownUrl.c_str(), why,
                   static_cast<int>(res), status, errorBuf);
    m_lastError = std::string("Request failed: [") + shown + "] curl: " + why + "; errorBuf:" + errorBuf;
    // With code -1 the body holds this message instead of an answer, so callers must look at the
    // code first.
    response.body = std::string(shown) + " failed for: " + errorBuf + " .";
    response.code = -1;
    if (post) {
      char* caInfo = nullptr;
      curl_easy_getinfo(handle, CURLINFO_CAINFO, &caInfo);
      ZENO_LOG_ERROR("CURLINFO_CAINFO is:%s", caInfo ? caInfo : "");
      ZENO_LOG_ERROR("CURLINFO_SSL_VERIFYRESULT :%s", VerifyResult(handle));
    }
  }
  // The handle still refers to the header list, so the handle goes first.
  curl_easy_cleanup(handle);
  curl_slist_free_all(headers);
  return response;
}

HCurlResponse HUpdaterCurl::Post(const std::string& url, const std::string& body) {
  return Request("POST", url, &body);
}

HCurlResponse HUpdaterCurl::Get(const std::string& url) { return Request("GET", url, nullptr); }

HCurlResponse HUpdaterCurl::Put(const std::string& url, const std::string& body) {
  return Request("PUT", url, &body);
}

int64_t HUpdaterCurl::DeadlineLeftMs() const {
  // The results have three meanings: -1 for no deadline, 0 for one that has passed, and otherwise
  // the milliseconds left. The steady clock keeps changes of the system time from moving the
  // deadline.
  if (m_deadlineSeconds <= 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
  // Rounded up, so a deadline not yet reached never reads as passed.
  return left.count() > 0 ? left.count() + 1 : 0;
}

// Gives 0 when the transfer completed and the file was written, whatever the HTTP status. A 404
// page would be stored in the file too, so the caller has to check httpCode, which is set only for
// a completed transfer.
int HUpdaterCurl::DownloadFile(const std::string& url, const std::string& path, int& httpCode) {
  if (!IsHttpsUrl(url)) {
    ZENO_LOG_ERROR("download url should be https %s", url.c_str());
    m_lastError = "Download failed: url is not https: " + url;
    return -10000;
  }
  ZENO_LOG_INFO("download from %s", url.c_str());
  // Both flags describe the latest download, so a reused object must not carry them over from the
  // one before.
  m_sizeRefused = false;
  m_timedOut = false;
  int64_t leftMs = DeadlineLeftMs();
  // Zero must be turned away here: passed on as CURLOPT_TIMEOUT_MS it would mean no limit at all.
  if (leftMs == 0) {
    m_timedOut = true;
    m_lastError = "Download failed: not complete within " + std::to_string(m_deadlineSeconds) +
                  " s (the time was spent before this download began)";
    ZENO_LOG_ERROR("download from %s not begun: its deadline of %lld s has passed", url.c_str(),
                   static_cast<long long>(m_deadlineSeconds));
    return -10000;
  }
  CURL* handle = NewHandle();
  if (!handle) {
    ZENO_LOG_ERROR("curl_easy_init failed");
    return -10000;
  }
  curl_slist* headers = nullptr;
  if (!m_header.empty()) {
    ZENO_LOG_INFO("curl set headers, headers length=%d", static_cast<int>(m_header.size()));
    headers = HeaderList(m_header);
  } else {
    headers = HeaderList("Content-Type: application/json\ncharsets: utf-8");
  }
  curl_slist* resolve = nullptr;
  if (!m_urlIp.empty()) {
    // The URL's own port: an entry for another port would never match.
    std::string entry = HUpdaterBasic::GetDomain(url) + ":" + UrlPort(url) + ":" + m_urlIp;
    ZENO_LOG_INFO("Set domain=%s", entry.c_str());
    // The entry reads "host:8443:address" for a URL on port 8443. The URL keeps its host name, so
    // the certificate is still checked against that name. The list has to live until the transfer
    // is over.
    resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);
  }
  // Opening for writing empties a file already at this path, so a download starts from the
  // beginning and does not resume.
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    ZENO_LOG_ERROR("fopen %s failed,errno:%d", path.c_str(), errno);
    // The handle and lists exist by now, so this early return has to release them itself.
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    return -10000;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  ZENO_LOG_INFO("Certificates check enabled for downloading");
  SetCurlCert(handle);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 300L);
  // A slow server must not hold the pass (and its lock) for hours.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs > 0 ? leftMs : 0));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 30L);
  // Together with the limit above, a transfer slower than 30 bytes per second for this many
  // seconds is given up as stalled.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_lowSpeedSeconds));
  SetBind(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A stated length past the bound ends the transfer before it starts; the
  // sink ends one without a stated length once it passes the bound.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxDownloadBytes));
  BoundedFile sink{file, 0, m_maxDownloadBytes, false};
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBounded);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  SetAbort(handle);

  CURLcode res = curl_easy_perform(handle);
  int ret = 0;
  // libcurl says "timed out" alike for its whole-transfer limit, a stall and
  // a connection not made in time; only the first is the deadline.
  if (res == CURLE_OPERATION_TIMEDOUT && DeadlinePassed()) {
    // Lets the caller tell a spent deadline from other failures; it also has the partial file
    // removed below.
    m_timedOut = true;
    curl_off_t got = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &got);
    m_lastError = "Download failed: not complete within " + std::to_string(m_deadlineSeconds) + " s (" +
                  std::to_string(static_cast<long long>(got)) + " bytes came)";
    ZENO_LOG_ERROR("download from %s ended at its deadline of %lld s: %s", url.c_str(),
                   static_cast<long long>(m_deadlineSeconds), curl_easy_strerror(res));
    ret = -10000;
  } else if (res == CURLE_FILESIZE_EXCEEDED || sink.tooLarge) {
    // Set for both ways of exceeding the bound, the stated length and the count kept by the sink.
    m_sizeRefused = true;
    m_lastError = "Download failed: the package is larger than " + std::to_string(m_maxDownloadBytes) + " bytes";
    ZENO_LOG_ERROR("download from %s refused: larger than %lld bytes", url.c_str(),
                   static_cast<long long>(m_maxDownloadBytes));
    ret = -10000;
  } else if (res != CURLE_OK) {
    m_lastError = std::string("Download failed: curl errStr:") + curl_easy_strerror(res);
    ZENO_LOG_ERROR("curl_easy_perform() failed: %s", curl_easy_strerror(res));
    ZENO_LOG_ERROR("CURLINFO_SSL_VERIFYRESULT is:%s", VerifyResult(handle));
    ret = -10000;
  } else {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    httpCode = static_cast<int>(status);
    ZENO_LOG_INFO("httpCode=%d", httpCode);
  }
  // Released after VerifyResult and the other queries above, which still need the handle.
  curl_easy_cleanup(handle);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // A file that cannot be written out whole is no completed download.
  if (fclose(file) != 0 && ret == 0) {
    // Recorded only when the transfer itself succeeded, so an earlier and more telling error is
    // not overwritten.
    m_lastError = "Download failed: writing " + path + " failed";
    ZENO_LOG_ERROR("closing %s failed,errno:%d", path.c_str(), errno);
    ret = -10000;
  }
  // What came of a refused transfer is not kept.
  if (m_sizeRefused || m_timedOut) unlink(path.c_str());
  // Reported only now, since closing the file can still turn a finished transfer into a failure.
  if (ret == 0) ZENO_LOG_INFO("download succeed, path: %s", path.c_str());
  return ret;
}

namespace {

// A host name (letters, digits, "-", "_", "." and not beginning with "-") or
// an IP address; anything else could reach nslookup as an option or a command.
bool IsHostText(const std::string& text) {
  // 253 characters is the longest a DNS name can be in text form.
  if (text.empty() || text.size() > 253) return false;
  if (HWire::IsIPAddress(text)) return true;
  if (text[0] == '-' || text[0] == '.') return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r\n\v\f", at)) != std::string::npos) {
    size_t end = line.find_first_of(" \t\r\n\v\f", at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // For the last word end is npos; the next search then starts past the text, finds nothing and
    // ends the loop.
    at = end;
  }
  return words;
}

bool PingOnce(const std::string& address) {
  tagIcmpResult result;
  // Init and Destroy enclose a single ping, so no state of the ping library is held between two
  // addresses.
  HWire::Init();
  int ret = HWire::Ping(address, &result);
  HWire::Destroy();
  return ret == 0;
}

}  // namespace

// Collects the answers from nslookup's text. After "Server: S", the line "Address: S#53" names the
// DNS server itself and is skipped, while a later "Address: A" adds A. Address lines before the
// first "Server:" are ignored, and the set drops duplicates.
void HUpdaterCurl::ParseNslookupOutput(const std::string& output, std::set<std::string>& addresses) {
  std::string server;
  bool haveServer = false;
  std::vector<std::string> pieces;
  // Read as a 1024-byte line buffer would: a longer line comes in pieces.
  for (size_t start = 0; start < output.size();) {
    size_t nl = output.find('\n', start);
    size_t end = nl == std::string::npos ? output.size() : nl + 1;
    // 1023 leaves room for the NUL of such a buffer: a line of 2500 bytes comes as 1023, 1023 and
    // 454.
    for (size_t at = start; at < end; at += 1023) pieces.push_back(output.substr(at, std::min<size_t>(1023, end - at)));
    start = end;
  }
  for (const std::string& piece : pieces) {
    ZENO_LOG_INFO("buffer:%s", piece.c_str());
    std::vector<std::string> words = Words(piece);
    if (words.size() < 2) continue;
    const std::string& label = words[0];
    if (label == "Server:") {
      server = words[1];
      haveServer = true;
      ZENO_LOG_INFO("dns Ip:%s", server.c_str());
    } else if (label == "Address:" && haveServer) {
      for (size_t i = 1; i < words.size(); ++i) {
        // Only the server's own line, its address and "#" and a port, is skipped.
        const std::string& w = words[i];
        if (w.compare(0, server.size() + 1, server + "#") == 0) continue;
        ZENO_LOG_INFO("dns resolve result:%s", w.c_str());
        addresses.insert(w);
        // At most one address is taken from a line.
        break;
      }
    }
  }
}

int HUpdaterCurl::ParseDomainByDNS(const std::string& domain, const std::string& dnsServer,
                                   std::set<std::string>& addresses) {
  if (domain.empty()) {
    ZENO_LOG_ERROR("domain empty");
    return -10000;
  }
  if (!IsHostText(domain) || (!dnsServer.empty() && !IsHostText(dnsServer))) {
    ZENO_LOG_ERROR("refused to resolve: domain or dns server is not a host name or an IP address");
    return -10000;
  }
  ZENO_LOG_INFO("Parse domain:%s, dnsIp:%s", domain.c_str(), dnsServer.c_str());
  std::vector<std::string> argv = {"nslookup", domain};
  // Without a server argument, nslookup asks the system's default one.
  if (!dnsServer.empty()) argv.push_back(dnsServer);
  std::string output;
  int status = zeno::RunProgram(argv, &output);
  // A non-zero exit of nslookup is no failure here, so 0 can come back with no address added;
  // callers have to look at the set as well.
  if (status < 0 && output.empty()) {
    ZENO_LOG_ERROR("popen fail");
    return -10000;
  }
  ParseNslookupOutput(output, addresses);
  return 0;
}

bool HUpdaterCurl::TestDomainConnection(const std::string& domain) {
  ZENO_LOG_INFO("testing domain:%s", domain.c_str());
  std::set<std::string> addresses;
  if (ParseDomainByDNS(domain, "", addresses) != 0 || addresses.empty()) {
    ZENO_LOG_ERROR("ParseDomainByDNS failed");
    return false;
  }
  // One reply is enough; addresses are tried in the set's text order until then.
  for (const std::string& address : addresses)
    if (PingOnce(address)) return true;
  return false;
}

bool HUpdaterCurl::TestIpConnection(const std::string& address) { return PingOnce(address); }
