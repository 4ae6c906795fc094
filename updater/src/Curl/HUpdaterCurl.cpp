#include "HUpdaterCurl.h"

#include "HVellum.h"
#include "HZenoLog.h"

// The portal's ten keys, and the two signing headers of the controller
// requests, which carry credentials just as well.
const std::set<std::string> HUpdaterCurl::sensitiveKeySet = {
    "token_id",  "X-Access-Token", "Authorization", "username",     "user_id",       "nimbrel_id",
    "tenant_id", "X-Project-Id",   "X-Nimbrel-Id",  "X-Username",   "Authentication", "headersignature"};

void HUpdaterCurl::SetHeader(const std::string& header) { m_header = header; }

void HUpdaterCurl::SetBindIp(const std::string& address) { m_bindIp = address; }

void HUpdaterCurl::SetUrlIp(const std::string& address) {
  m_urlIp = address;
  ZENO_LOG_INFO("set url Ip=%s", address.c_str());
}

std::string HUpdaterCurl::GetMaskedBody(const std::string& text) {
  HVellum::Value root;
  if (!root.Parse(text)) return text;
  for (const std::string& key : sensitiveKeySet) {
    std::string value;
    if (!root.Get(key, value) || value.empty()) continue;
    root.Delete(key.c_str());
    root.AddJsonValue(key.c_str(), "**MASKED LENGTH:" + std::to_string(value.size()) + "**");
  }
  return root.ToStyledString();
}

std::string HUpdaterCurl::GetMaskedHeader() const {
  HVellum::Value probe;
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
    std::string value = colon == std::string::npos || colon + 2 > line.size() ? "" : line.substr(colon + 2);
    obj.AddJsonValue(key.c_str(), value);
  }
  return obj.ToString();
}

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

int HUpdaterCurl::isRequestSuccess(int code) { return code == 200 || code == 429 || code == -1 ? 0 : -10000; }
