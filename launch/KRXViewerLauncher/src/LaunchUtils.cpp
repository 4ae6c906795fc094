/*
 * Supplies the launch requests with URLs, query values and request ids, and the link writer with
 * its value check and gateway items. For the gateway, GetGwIps picks the address list that fits
 * the access type and JsonArrayToIpStr writes it as link items. An unusable list yields an empty
 * string, which adds nothing to the link. A list with unsafe text also puts "gwIps" into the
 * caller's refused list.
 */
#include "LaunchUtils.h"

#include "KrxLinkText.h"
#include "ViewerLauncherLog.h"

namespace LaunchUtils {

std::string MakeUrl(const std::string& base, const std::string& path, const std::string& query) {
  return base + path + query;
}

std::string EncodeQueryValue(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a character of several UTF-8 bytes becomes several escapes: a space gives
  // %20, "é" gives %C3%A9. The unsigned type keeps the table index and the isalnum argument in
  // range.
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int32_t RequestId(int64_t tick) {
  // Masked as an unsigned number first, so high bits are dropped: tick 0x180000000 leaves
  // 0x80000000, which reads as -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(tick) & 0xFFFFFFFFu));
}

bool IsSafeLinkValue(const std::string& value) {
  // Read as unsigned, or UTF-8 bytes from 0x80 up could count as negative and be refused as
  // control characters.
  for (unsigned char c : value)
    if (c == '&' || c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace LaunchUtils

std::string GetGwIps(const HVellum::Value& answer, std::vector<std::string>* refused) {
  KVL_LOG(HLOG_INFO, "GetGwIps");
  const HVellum::Value& address = answer["desktop_access_address"];
  std::string result = answer["access_type"].JsonValueToString() == "INTERNET"
                           ? JsonArrayToIpStr(address["internet_ips"], refused)
                           : JsonArrayToIpStr(address["private_line_ips"], refused);
  KVL_LOG(HLOG_INFO, "result=%s", krxlink::LogEscaped(result).c_str());
  return result;
}

std::string JsonArrayToIpStr(const HVellum::Value& ipArray, std::vector<std::string>* refused) {
  KVL_LOG(HLOG_INFO, "JsonArrayToIpStr, ipArray length=%d", static_cast<int>(ipArray.ToString().size()));
  if (!ipArray.IsArray() || ipArray.GetArraySize() == 0) {
    KVL_LOG(HLOG_ERROR, "ipArray is not array");
    return std::string();
  }
  // Without a usable first entry no gateway items are written at all: the
  // further entries would otherwise run on into the previous item's value.
  const HVellum::Value& first = ipArray[0u];
  if (!first.IsString() || first.JsonValueToString().empty()) {
    KVL_LOG(HLOG_ERROR, "first gateway entry is empty or not a text");
    return std::string();
  }
  std::string s = first.JsonValueToString();
  std::string all = s;
  for (unsigned int i = 1; i < ipArray.GetArraySize(); i++) {
    const HVellum::Value& e = ipArray[i];
    // Entries that are not text are skipped. Two good ones give "gw1:8443|gw2:8443".
    if (e.IsString()) all += "|" + e.JsonValueToString();
  }
  // Checking the joined text also covers the address and port below, which are cut from its first
  // entry.
  if (!LaunchUtils::IsSafeLinkValue(all)) {
    if (refused) refused->push_back("gwIps");
    return std::string();
  }
  // The first colon divides the entry: "gw1:8443" gives gwIp=gw1 and gwPort=8443.
  size_t p = s.find(':');
  std::string ip = p == std::string::npos ? s : s.substr(0, p);
  std::string port = p == std::string::npos ? s : s.substr(p + 1);
  return "&gwIp=" + ip + "&gwPort=" + port + "&gwIps=" + all;
}
