/*
 * Sends one blocking HTTPS request per call through a fresh libcurl easy handle. Get and Post
 * differ only in the method name they pass to Perform, which turns the stored header block into a
 * curl list, collects the answer in a string and hands that to HVellum::Value.
 */
#include "HRestFetch.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace {

constexpr long CONNECT_TIMEOUT_MS = 10000;
constexpr long TOTAL_TIMEOUT_MS = 30000;

// libcurl's global set-up has to precede the first easy handle; the constructor comes through
// here, and the flag makes later objects skip it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl delivers a body in pieces, so each is appended. Returning any other count than the one
// received would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// curl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
curl_slist* HeaderList(const std::string& block) {
  curl_slist* list = nullptr;
  size_t start = 0;
  // After a trailing newline start equals the size; that last pass finds an empty line, skips it
  // and ends the loop.
  while (start <= block.size()) {
    size_t nl = block.find('\n', start);
    std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      size_t colon = line.find(':');
      if (colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == std::string::npos)
        line = line.substr(0, colon) + ";";
      list = curl_slist_append(list, line.c_str());
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return list;
}

}  // namespace

HRestFetch::HRestFetch() { GlobalInit(); }

HRestFetch::~HRestFetch() = default;

void HRestFetch::SetHeaders(const std::string& block) { m_headers = block; }

HVellum::Value HRestFetch::Get(const std::string& url, const std::string& body, bool, int& status) {
  return Perform("GET", url, body, status);
}

HVellum::Value HRestFetch::Post(const std::string& url, const std::string& body, bool, int& status) {
  return Perform("POST", url, body, status);
}

HVellum::Value HRestFetch::Perform(const char* method, const std::string& url, const std::string& body,
                                   int& status) {
  // Set first, so that the early return and a failed transfer both report it.
  status = TRANSPORT_FAILURE;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return HVellum::Value("");
  std::string answer;
  curl_slist* headers = HeaderList(m_headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Tokens travel in the headers: only https, with the peer and its name checked.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* caFile = std::getenv("KRX_CA_FILE");
  if (caFile != nullptr && *caFile != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // A GET with a body comes here too: COPYPOSTFIELDS turns the request into a POST, and
  // CUSTOMREQUEST puts the method name back. The size must be set before the copy, or curl would
  // measure the body with strlen and stop at a NUL.
  if (std::string(method) == "POST" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 still counts as CURLE_OK, so its status and body are passed on.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  } else {
    answer.clear();
  }
  // curl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return HVellum::Value(answer);
}
