/*
 * Turns the text of a launch link into a key/value map and fills the viewer's login, user and app
 * records from it. Parse has to come first: it cuts the link into pairs and stores them in
 * argsMap, which the builders and getters then read. A builder stops at its first fatal problem
 * and returns false, so a refused record can be partly filled. Many fields are written only when
 * their key has a value, so the caller should hand in zeroed records. A text that does not fit its
 * field is reported, not cut.
 */
#include "HGrammar.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "HJournal.h"
#include "zorvic.h"

namespace {

const char* const kCredentialKeys[] = {
    "token", "accept_token", "randomKey", "loginTicket", "addressTicket", "loginInfoTicket",
    // The random id pairs with the random key, so it stays out of the log as well.
    "randomId",
};

constexpr int32_t kOverridePort = 8447;
// Equals the length of gwInfo in HLoginInfo; raising it alone would let ParseWhenFindGwIps write
// past that array.
constexpr size_t kMaxGateways = 16;

// The match is exact and case-sensitive. ParseStringKeyAndValue logs the value of a key this does
// not recognise, so a new secret key must be listed above before links carry it.
bool IsCredentialKey(const std::string& key) {
  for (const char* k : kCredentialKeys) {
    if (key == k) return true;
  }
  return false;
}

// Decimal reading as the standard conversion does it (leading blanks, a sign,
// digits up to the first other character), but a text without digits or out of
// the 32-bit range gives false instead of an exception.
bool ToInt32(const std::string& text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  size_t digits = 0;
  long long v = 0;
  // Text after the digits is ignored, so "443x" reads as 443.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (text[i] - '0');
    // Stops long before v could overflow, however many digits follow. One more than INT_MAX is let
    // through because the sign is applied later: "-2147483648" is valid once negated, while the
    // same digits without the minus fail the range check below.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  // Blank text or a lone sign ends here. On each failure path out keeps its old value.
  if (digits == 0) return false;
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A number of the link; one that does not convert gives the default and a warning.
int32_t NumberOf(const char* key, const std::string& text, int32_t fallback) {
  int32_t v = 0;
  if (ToInt32(text, v)) return v;
  HJLOG(HLOG_WARN, "%s is not a decimal number, %d used", key, fallback);
  return fallback;
}

int Len(const std::string& s) { return static_cast<int>(s.size()); }

// Bounded copy: the value's length as count; a missing value clears the field.
int BoundedCopy(char* field, size_t width, const std::string& value) {
  // The terminator needs a byte too, so a 64-byte field takes at most 63 characters. Because the
  // count is the full length of the value, a longer one gives a nonzero result instead of a
  // shortened string.
  return strncpy_s(field, width, value.c_str(), value.size());
}

int WholeCopy(char* field, size_t width, const std::string& value) {
  return strcpy_s(field, width, value.c_str());
}

// The address bytes of a gateway entry, without a terminator. The field is
// cleared first so that a shorter address never reads back with stale bytes.
int CopyGatewayAddress(HAddrInfo& entry, const std::string& address) {
  memset_s(entry.ip, sizeof(entry.ip), 0, sizeof(entry.ip));
  // Exactly 64 bytes are accepted and then leave no room for a NUL, while 65 make memcpy_s fail.
  return memcpy_s(entry.ip, sizeof(entry.ip), address.data(), address.size());
}

// An absent key and an empty value both come back as an empty string. Where the difference
// matters, ask the map's count, as ParseLoginInfoGateWays does for gwIps.
std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// An empty value counts as missing, so "useGw=" is treated like a link that never names the key.
bool Missing(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty();
}

// The size test comes first because the subtraction is unsigned and would wrap if n were larger
// than the text.
std::string Tail(const std::string& s, size_t n) { return n >= s.size() ? s : s.substr(s.size() - n); }

}  // namespace

// A link without useGw is still a success, but adds nothing to argsMap. After a failure the pairs
// read before the bad piece stay in the map, and HGrammarLoginSummary goes on to use them.
bool HGrammar::Parse(const std::string& link) {
  if (link.empty()) {
    HJLOG(HLOG_ERROR, "argument is empty");
    return false;
  }
  // Reading starts where the text useGw first occurs, and whatever stands before it is skipped,
  // pairs included. From "open?tenantId=7&useGw=0&vmPort=443" the map gets useGw and vmPort, but
  // not tenantId.
  size_t pos = link.find("useGw");
  if (pos == std::string::npos) {
    parsed = true;
    return true;
  }
  // A trailing '&' moves pos to the end and finishes normally. A doubled '&' gives an empty piece,
  // which has no '=' and fails the parse.
  while (pos < link.size()) {
    size_t amp = link.find('&', pos);
    std::string piece = link.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::vector<std::string> keyValue;
    if (!ParseStringKeyAndValue(piece, keyValue)) return false;
    // insert never replaces, so the first value of a repeated key wins.
    if (keyValue.size() >= 2) argsMap.insert(std::make_pair(keyValue[0], keyValue[1]));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  parsed = true;
  return true;
}

bool HGrammar::ParseStringKeyAndValue(const std::string& piece, std::vector<std::string>& keyValue) {
  // Only the first '=' separates, so a value may hold more of them: "token=ab==" gives the key
  // "token" and the value "ab==". Values are stored as they stand, without percent-decoding.
  size_t eq = piece.find('=');
  if (eq == std::string::npos) {
    // The piece may be the tail of a credential cut at an '&': report its length only.
    HJLOG(HLOG_ERROR, "count of '=' in piece of length %d less than 1", Len(piece));
    return false;
  }
  std::string key = piece.substr(0, eq);
  std::string value = piece.substr(eq + 1);
  keyValue.push_back(key);
  keyValue.push_back(value);
  if (!IsCredentialKey(key)) HJLOG(HLOG_INFO, "key: value: %s, %s", key.c_str(), value.c_str());
  return true;
}

bool HGrammar::BuildLoginInfo(HLoginInfo& loginInfo) { return ParseLoginInfo(loginInfo); }

bool HGrammar::BuildUserInfo(HUserInfo& userInfo) { return ParseUserInfo(userInfo); }

bool HGrammar::BuildAppLaunchData(HAppLaunchData& appLaunchData) { return ParseAppLaunchData(appLaunchData); }

// The steps run in a fixed order and, apart from the random key, a failing one ends the build. A
// step can succeed without writing anything: an absent transactionId or randomId is no error.
bool HGrammar::ParseLoginInfo(HLoginInfo& loginInfo) {
  if (!ParseLoginInfoGateWayInfo(loginInfo)) {
    HJLOG(HLOG_ERROR, "Failed to parse gateway information.");
    return false;
  }
  if (!ParseLoginInfoSessionType(loginInfo)) {
    HJLOG(HLOG_ERROR, "Failed to parse session type.");
    return false;
  }
  if (!ParseLoginInfoTransactionIdInfo(loginInfo)) {
    HJLOG(HLOG_ERROR, "Failed to parse transactionId.");
    return false;
  }
  if (!ParseLoginInfoRandomIdInfo(loginInfo)) {
    HJLOG(HLOG_ERROR, "Failed to parse randomId.");
    return false;
  }
  // A missing or unusable random key does not end the build; the viewer learns of it from
  // hasRandomKey.
  if (!ParseLoginInfoRandomKeyInfo(loginInfo)) HJLOG(HLOG_INFO, "No randomKey parsed");
  if (!ParseLoginInfoCertInfo(loginInfo)) {
    HJLOG(HLOG_ERROR, "Failed to parse cert.");
    return false;
  }
  if (!ParseLoginInfoUserInfo(loginInfo)) {
    HJLOG(HLOG_ERROR, "Failed to parse UserInfo.");
    return false;
  }
  return true;
}

bool HGrammar::ParseLoginInfoGateWayInfo(HLoginInfo& loginInfo) {
  std::string serverIp;
  std::string serverPort;
  // Without a useGw value both texts stay empty and loginInfo.useGw keeps what the caller's record
  // held. The empty port then makes this method fail further down.
  if (!Missing(argsMap, "useGw")) {
    std::string useGw = Lookup(argsMap, "useGw");
    loginInfo.useGw = NumberOf("useGw", useGw, 0);
    // The choice is made on the text: exactly "1" takes the gateway pair, any other value takes
    // the vm pair.
    if (useGw == "1") {
      serverIp = Lookup(argsMap, "gwIp");
      serverPort = Lookup(argsMap, "gwPort");
    } else {
      serverIp = Lookup(argsMap, "vmIp");
      serverPort = Lookup(argsMap, "vmPort");
    }
  }
  // Must follow the assignment of loginInfo.useGw above, which decides whether gateway entries are
  // filled at all.
  if (!ParseLoginInfoGateWays(loginInfo, serverIp, serverPort)) {
    HJLOG(HLOG_ERROR, "Failed to parse gateways.");
    return false;
  }
  // With useGw=1 this stores the gateway's address in vmInfo, not the desktop's. An empty address
  // just clears the field; it is the port that is mandatory.
  if (BoundedCopy(loginInfo.vmInfo.ip, sizeof(loginInfo.vmInfo.ip), serverIp) != 0) {
    HJLOG(HLOG_ERROR, "vmInfo.ip copy failed, %d -> %d", Len(serverIp), (int)sizeof(loginInfo.vmInfo.ip));
    return false;
  }
  if (serverPort.empty()) {
    HJLOG(HLOG_ERROR, "The serverPort is empty.");
    return false;
  }
  // A port that is present but not numeric becomes 0 with a warning and does not fail the build.
  loginInfo.vmInfo.port = NumberOf("serverPort", serverPort, 0);
  return true;
}

bool HGrammar::ParseLoginInfoGateWays(HLoginInfo& loginInfo, const std::string& serverIp,
                                      const std::string& serverPort) {
  if (loginInfo.useGw == 0) {
    HJLOG(HLOG_INFO, "Connect not by gw");
    return true;
  }
  HJLOG(HLOG_INFO, "connect by gw");
  std::string farmId = Lookup(argsMap, "farmId");
  // An absent farmId clears the field and passes; more than 31 characters end the build.
  if (BoundedCopy(loginInfo.farmId, sizeof(loginInfo.farmId), farmId) != 0) {
    HJLOG(HLOG_ERROR, "farmId copy failed, %d -> %d", Len(farmId), (int)sizeof(loginInfo.farmId));
    return false;
  }
  std::string ticket = Lookup(argsMap, "addressTicket");
  if (BoundedCopy(loginInfo.addressTicket, sizeof(loginInfo.addressTicket), ticket) != 0) {
    HJLOG(HLOG_ERROR, "addreessTicket copy failed, %d -> %d", Len(ticket), (int)sizeof(loginInfo.addressTicket));
    return false;
  }
  // Tests presence, not content: a gwIps key with an empty value goes to the list parser and is
  // refused there, instead of falling back to the single server address.
  if (argsMap.count("gwIps") != 0) return ParseWhenFindGwIps(loginInfo, false);
  return ParseWhenNotFindGwIps(loginInfo, serverIp, serverPort, false);
}

bool HGrammar::ParseWhenFindGwIps(HLoginInfo& loginInfo, bool overridePort) {
  std::string list = Lookup(argsMap, "gwIps");
  if (list.empty() || list == "undefined") {
    HJLOG(HLOG_ERROR, "gwIps is empty.");
    return false;
  }
  size_t pos = 0;
  int32_t count = 0;
  // Entries after the sixteenth are ignored without an error.
  while (static_cast<size_t>(count) < kMaxGateways) {
    size_t bar = list.find('|', pos);
    HJLOG(HLOG_INFO, "gwIP: %s, position: %d", list.c_str(), bar == std::string::npos ? -1 : (int)bar);
    std::string entry;
    size_t next;
    if (bar == std::string::npos) {
      entry = list.substr(pos);
      next = list.size();
    } else {
      entry = list.substr(pos, bar - pos);
      next = bar + 1;
    }
    HJLOG(HLOG_INFO, "gwAddress: %s", entry.c_str());
    std::string address;
    std::string portText;
    int32_t port = 0;
    if (!entry.empty() && entry[0] == '[') {
      // Looks for the bracket and colon together, since the address itself contains colons. In
      // "[fe80::2]:8443" end is 8, so the address is the 7 characters from 1 and the port text
      // starts at 10.
      size_t end = entry.find("]:");
      HJLOG(HLOG_INFO, "endPosition: %d", end == std::string::npos ? -1 : (int)end);
      if (end == std::string::npos) {
        address = entry.substr(1);
        portText = entry.substr(1);
      } else {
        address = entry.substr(1, end - 1);
        portText = entry.substr(end + 2);
      }
      port = NumberOf("gwIps", portText, 0);
      HJLOG(HLOG_INFO, "gwIpInfo: %s, port: %d", address.c_str(), port);
    } else {
      // The first colon ends the address, which is why an IPv6 address has to come in brackets.
      size_t colon = entry.find(':');
      if (colon == std::string::npos) {
        address = entry;
        portText = entry;
      } else {
        address = entry.substr(0, colon);
        portText = entry.substr(colon + 1);
      }
      port = NumberOf("gwIps", portText, 0);
    }
    HAddrInfo& gw = loginInfo.gwInfo[count];
    gw.port = port;
    if (CopyGatewayAddress(gw, address) != 0) {
      HJLOG(HLOG_ERROR, "[ParseLoginInfoGateWays] memcpy_s fail");
      return false;
    }
    // Runs after the port has been parsed, so the override wins over the port in the list.
    if (overridePort) {
      HJLOG(HLOG_INFO, "set gwport[%d] to %d", count, kOverridePort);
      gw.port = kOverridePort;
    }
    // The precision of 64 keeps the log call inside the field when the address fills it without a
    // NUL.
    HJLOG(HLOG_INFO, "gwinfo[%d] ip: %.64s, port: %d", count, gw.ip, gw.port);
    ++count;
    // After the last entry, or a closing '|', next equals the list size, so a trailing bar adds no
    // empty gateway.
    if (next >= list.size()) break;
    pos = next;
  }
  // Stored only once the whole list is through. If a copy fails midway, the entries before it are
  // already written but gwCount keeps its old value.
  loginInfo.gwCount = count;
  HJLOG(HLOG_INFO, "loginInfo.gwCount = %d", count);
  return true;
}

bool HGrammar::ParseWhenNotFindGwIps(HLoginInfo& loginInfo, const std::string& serverIp,
                                     const std::string& serverPort, bool overridePort) {
  HJLOG(HLOG_INFO, "Can not find gwIps");
  // Both texts come from the pair chosen by useGw in ParseLoginInfoGateWayInfo; together they form
  // the only gateway entry.
  if (serverIp.empty() || serverPort.empty()) {
    HJLOG(HLOG_ERROR, "Server ip or port is empty.");
    return false;
  }
  loginInfo.gwCount = 1;
  HAddrInfo& gw = loginInfo.gwInfo[0];
  if (CopyGatewayAddress(gw, serverIp) != 0) {
    HJLOG(HLOG_ERROR, "[ParseLoginInfoGateWays] memcpy_s fail");
    return false;
  }
  gw.port = NumberOf("serverPort", serverPort, 0);
  if (overridePort) {
    HJLOG(HLOG_INFO, "set gwport to %d", kOverridePort);
    gw.port = kOverridePort;
  }
  HJLOG(HLOG_INFO, "gwinfo[0] ip: %.64s, port: %d", gw.ip, gw.port);
  return true;
}

bool HGrammar::ParseLoginInfoCertInfo(HLoginInfo& loginInfo) {
  // The suffix takes 17 characters, so userFileDir may have up to 242 before the path outgrows the
  // 260-byte certify field.
  std::string store = Lookup(argsMap, "userFileDir") + "/keystore/cacerts";
  std::string tenantId = Lookup(argsMap, "tenantId");
  // A tenantId that does not fit is logged and the build goes on, unlike the certificate path
  // below, which is fatal.
  if (BoundedCopy(loginInfo.tenantId, sizeof(loginInfo.tenantId), tenantId) != 0) {
    HJLOG(HLOG_ERROR, "tenantId copy failed, %d -> %d", Len(tenantId), (int)sizeof(loginInfo.tenantId));
  }
  if (BoundedCopy(loginInfo.certify, sizeof(loginInfo.certify), store) != 0) {
    HJLOG(HLOG_ERROR, "certify copy failed, %d -> %d", Len(store), (int)sizeof(loginInfo.certify));
    return false;
  }
  return true;
}

bool HGrammar::ParseLoginInfoUserInfo(HLoginInfo& loginInfo) {
  std::string ticket = Lookup(argsMap, "loginTicket");
  if (BoundedCopy(loginInfo.loginTicket, sizeof(loginInfo.loginTicket), ticket) != 0) {
    HJLOG(HLOG_ERROR, "loginTicket copy failed, %d -> %d", Len(ticket), (int)sizeof(loginInfo.loginTicket));
    return false;
  }
  // The lower-case key is preferred and the camel-case one is used when it is absent or empty. A
  // name over 63 characters is only logged here, whereas ParseUser refuses names over 127.
  std::string userName = Missing(argsMap, "username") ? Lookup(argsMap, "userName") : Lookup(argsMap, "username");
  if (!userName.empty() && BoundedCopy(loginInfo.userName, sizeof(loginInfo.userName), userName) != 0) {
    HJLOG(HLOG_ERROR, "userName copy failed, %d -> %d", Len(userName), (int)sizeof(loginInfo.userName));
  }
  // A sharedSpaceId with any content gives role 2, otherwise 1. HGrammarLoginSummary reads the 2
  // as a shared space.
  loginInfo.roleType = Missing(argsMap, "sharedSpaceId") ? 1 : 2;
  HJLOG(HLOG_INFO, "loginInfo.roleType: %d", loginInfo.roleType);
  return true;
}

bool HGrammar::ParseLoginInfoSessionType(HLoginInfo& loginInfo) {
  loginInfo.sessionType = Missing(argsMap, "sessionType") ? 0 : NumberOf("sessionType", Lookup(argsMap, "sessionType"), 0);
  HJLOG(HLOG_INFO, "SessionType:%d", loginInfo.sessionType);
  // For type 0, which also stands for a missing or non-numeric value, userId is not touched. Other
  // types take it from userSid, or from userName when there is no userSid; with neither, the field
  // stays as it was.
  if (loginInfo.sessionType == 0) return true;
  if (!Missing(argsMap, "userSid")) {
    std::string sid = Lookup(argsMap, "userSid");
    if (BoundedCopy(loginInfo.userId, sizeof(loginInfo.userId), sid) != 0) {
      HJLOG(HLOG_ERROR, "userId copy failed, %d -> %d", Len(sid), (int)sizeof(loginInfo.userId));
      return false;
    }
  } else if (!Missing(argsMap, "userName")) {
    std::string name = Lookup(argsMap, "userName");
    if (BoundedCopy(loginInfo.userId, sizeof(loginInfo.userId), name) != 0) {
      HJLOG(HLOG_ERROR, "userId copy from userName failed, %d -> %d", Len(name), (int)sizeof(loginInfo.userId));
      return false;
    }
  }
  return true;
}

bool HGrammar::ParseLoginInfoTransactionIdInfo(HLoginInfo& loginInfo) {
  if (Missing(argsMap, "transactionId")) return true;
  std::string id = Lookup(argsMap, "transactionId");
  const int width = (int)sizeof(loginInfo.transactionId);
  // 31 characters is the longest id that fits with its terminator; 32 are refused here before the
  // copy is tried.
  if (Len(id) >= width) {
    HJLOG(HLOG_ERROR, "transactionId copy %d >= %d", Len(id), width);
    return false;
  }
  if (BoundedCopy(loginInfo.transactionId, sizeof(loginInfo.transactionId), id) != 0) {
    HJLOG(HLOG_ERROR, "transactionId copy failed, %d -> %d", Len(id), width);
    return false;
  }
  return true;
}

bool HGrammar::ParseLoginInfoRandomIdInfo(HLoginInfo& loginInfo) {
  if (Missing(argsMap, "randomId")) return true;
  std::string id = Lookup(argsMap, "randomId");
  const int width = (int)sizeof(loginInfo.randomId);
  // Up to 127 characters pass. Both this message and the debug line below give the length only,
  // never the id.
  if (Len(id) >= width) {
    HJLOG(HLOG_ERROR, "randomId copy %d >= %d", Len(id), width);
    return false;
  }
  if (BoundedCopy(loginInfo.randomId, sizeof(loginInfo.randomId), id) != 0) {
    HJLOG(HLOG_ERROR, "randomId copy failed, %d -> %d", Len(id), width);
    return false;
  }
  HJLOG(HLOG_DEBUG, "parameter analyze, randomId length: %d", Len(id));
  return true;
}

bool HGrammar::ParseLoginInfoRandomKeyInfo(HLoginInfo& loginInfo) {
  // Cleared before anything can return, so the flag is 1 only when a complete key was copied in
  // this call.
  loginInfo.hasRandomKey = 0;
  if (Missing(argsMap, "randomKey")) return false;
  std::string key = Lookup(argsMap, "randomKey");
  const int width = (int)sizeof(loginInfo.randomKey);
  // The limit is 1023 characters. A longer key is dropped as a whole and the login continues
  // without it.
  if (Len(key) >= width) {
    HJLOG(HLOG_ERROR, "randomKey copy of length %d is not valid", Len(key));
    return false;
  }
  int rc = BoundedCopy(loginInfo.randomKey, sizeof(loginInfo.randomKey), key);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "strncpy_s error code: %d, randomKey copy failed, %d -> %d", rc, Len(key), width);
    return false;
  }
  loginInfo.hasRandomKey = 1;
  HJLOG(HLOG_INFO, "Random key parse success");
  return true;
}

// Stops at the first part that fails. Parts are skipped, not cleared, when their key is absent, so
// old contents of the record would show through.
bool HGrammar::ParseUserInfo(HUserInfo& userInfo) {
  if (!ParseUser(userInfo)) return false;
  if (!ParseVm(userInfo)) return false;
  if (!ParseDomainAndPx(userInfo)) return false;
  return ParseHasApp(userInfo);
}

bool HGrammar::ParseUser(HUserInfo& userInfo) {
  std::string name = Missing(argsMap, "username") ? Lookup(argsMap, "userName") : Lookup(argsMap, "username");
  if (!name.empty() && BoundedCopy(userInfo.userName, sizeof(userInfo.userName), name) != 0) {
    HJLOG(HLOG_ERROR, "userName copy failed, %d -> %d", Len(name), (int)sizeof(userInfo.userName));
    return false;
  }
  std::string sid = Lookup(argsMap, "userSid");
  if (!sid.empty() && BoundedCopy(userInfo.userSid, sizeof(userInfo.userSid), sid) != 0) {
    HJLOG(HLOG_ERROR, "userSid copy failed, %d -> %d", Len(sid), (int)sizeof(userInfo.userSid));
    return false;
  }
  return true;
}

bool HGrammar::ParseVm(HUserInfo& userInfo) {
  std::string name = Lookup(argsMap, "vmName");
  if (!name.empty() && BoundedCopy(userInfo.vmName, sizeof(userInfo.vmName), name) != 0) {
    HJLOG(HLOG_ERROR, "vmName copy failed, %d -> %d", Len(name), (int)sizeof(userInfo.vmName));
    return false;
  }
  std::string os = Lookup(argsMap, "vmOsType");
  if (!os.empty() && WholeCopy(userInfo.vmOsType, sizeof(userInfo.vmOsType), os) != 0) {
    HJLOG(HLOG_ERROR, "vmOsType copy failed, %d -> %d", Len(os), (int)sizeof(userInfo.vmOsType));
    return false;
  }
  // vmsid is preferred; machineSid serves when it is absent or empty.
  std::string sid = Missing(argsMap, "vmsid") ? Lookup(argsMap, "machineSid") : Lookup(argsMap, "vmsid");
  if (!sid.empty() && BoundedCopy(userInfo.vmSid, sizeof(userInfo.vmSid), sid) != 0) {
    HJLOG(HLOG_ERROR, "vmSid copy failed, %d -> %d", Len(sid), (int)sizeof(userInfo.vmSid));
    return false;
  }
  return true;
}

bool HGrammar::ParseDomainAndPx(HUserInfo& userInfo) {
  std::string domain = Lookup(argsMap, "domain");
  if (!domain.empty() && BoundedCopy(userInfo.domain, sizeof(userInfo.domain), domain) != 0) {
    HJLOG(HLOG_ERROR, "domain copy failed, %d -> %d", Len(domain), (int)sizeof(userInfo.domain));
    return false;
  }
  std::string px = Lookup(argsMap, "pxUrl");
  if (!px.empty() && BoundedCopy(userInfo.pxUrl, sizeof(userInfo.pxUrl), px) != 0) {
    HJLOG(HLOG_ERROR, "pxUrl copy failed, %d -> %d", Len(px), (int)sizeof(userInfo.pxUrl));
    return false;
  }
  return true;
}

bool HGrammar::ParseHasApp(HUserInfo& userInfo) {
  // Any nonzero number means true. A word such as "true" does not convert, so it gives false and a
  // warning. Without the key the flag keeps the caller's value.
  if (!Missing(argsMap, "hasApp")) userInfo.hasApp = NumberOf("hasApp", Lookup(argsMap, "hasApp"), 0) != 0;
  return true;
}

bool HGrammar::ParseAppLaunchData(HAppLaunchData& appLaunchData) {
  std::string token = Lookup(argsMap, "loginInfoTicket");
  // The field holds 31 characters and its terminator. The value is a credential, so a failure logs
  // only the lengths.
  if (!token.empty() && WholeCopy(appLaunchData.appToken, sizeof(appLaunchData.appToken), token) != 0) {
    HJLOG(HLOG_ERROR, "appToken copy failed, %d -> %d", Len(token), (int)sizeof(appLaunchData.appToken));
    return false;
  }
  std::string params = Lookup(argsMap, "appParams");
  if (!params.empty() && WholeCopy(appLaunchData.appParams, sizeof(appLaunchData.appParams), params) != 0) {
    HJLOG(HLOG_ERROR, "appParams copy failed, %d -> %d", Len(params), (int)sizeof(appLaunchData.appParams));
    return false;
  }
  std::string id = Lookup(argsMap, "appId");
  if (!id.empty() && WholeCopy(appLaunchData.appId, sizeof(appLaunchData.appId), id) != 0) {
    HJLOG(HLOG_ERROR, "appId copy failed, %d -> %d", Len(id), (int)sizeof(appLaunchData.appId));
    return false;
  }
  return true;
}

// Joins the ends of machineSid and userSid into a name of exactly 50 characters: an "H" and 49
// more. It fails when the two together have fewer than 49 characters, and sbcUniqName is then left
// alone.
bool HGrammar::BuildSbcUniqName(std::string& sbcUniqName) {
  if (Missing(argsMap, "machineSid") || Missing(argsMap, "userSid")) {
    HJLOG(HLOG_ERROR, "Get sbcUniqName not success.");
    return false;
  }
  const std::string m = Lookup(argsMap, "machineSid");
  const std::string u = Lookup(argsMap, "userSid");
  std::string a;
  std::string b;
  if (m.size() <= 40) {
    if (m.size() + u.size() <= 48) {
      HJLOG(HLOG_WARN, "Has not enough length for UniqName.");
      return false;
    }
    a = m;
    // Fills up to 49 characters without the separator. With 40 and 20 characters, b is the last 9
    // of userSid and the joined text has 50.
    b = Tail(u, 49 - m.size());
  } else if (u.size() >= 9) {
    // Both ids are long enough for fixed shares: 40 + 1 + 8 gives 49, so nothing is cut at the
    // end.
    a = Tail(m, 40);
    b = Tail(u, 8);
  } else {
    HJLOG(HLOG_WARN, "userSid is less than 8, resub machineSid.");
    if (m.size() + u.size() <= 48) {
      HJLOG(HLOG_WARN, "Has not enough length for UniqName.");
      return false;
    }
    b = u;
    // A short userSid is used whole and machineSid makes up the rest: with 45 and 8 characters, a
    // takes the last 41.
    a = Tail(m, 49 - u.size());
  }
  std::string r = a + "_" + b;
  if (r.size() <= 48) {
    HJLOG(HLOG_WARN, "Has not enough length for UniqName.");
    return false;
  }
  // When the joined text has 50 characters, this drops the first one of the machineSid part, so
  // the result has the same length in all three cases.
  sbcUniqName = "H" + Tail(r, 49);
  return true;
}

bool HGrammar::BuildAgentVersion(char* buf, int32_t bufSize) {
  // The size has to be positive before the cast to size_t below, where a negative number would
  // turn into a huge width.
  if (!buf || bufSize <= 0) {
    HJLOG(HLOG_ERROR, "Get param bufSize(%d) invalid!", bufSize);
    return false;
  }
  if (Missing(argsMap, "agentVersion")) {
    HJLOG(HLOG_ERROR, "Get agentVersion failed!");
    return false;
  }
  std::string v = Lookup(argsMap, "agentVersion");
  // The buffer needs one byte more than the version text; otherwise the call fails and the version
  // is not shortened.
  if (WholeCopy(buf, static_cast<size_t>(bufSize), v) != 0) {
    HJLOG(HLOG_ERROR, "Copy agent version(%s) failed! %d -> %d", v.c_str(), Len(v), bufSize);
    return false;
  }
  return true;
}

bool HGrammar::ParseClientCompanyId(char* companyId, int32_t len) {
  if (!companyId || len <= 0) {
    HJLOG(HLOG_ERROR, "Get param companyId(%d) or len(%d) invalid!", companyId ? 0 : 1, len);
    return false;
  }
  if (Missing(argsMap, "companyId")) {
    HJLOG(HLOG_INFO, "Get companyId failed!");
    return false;
  }
  std::string v = Lookup(argsMap, "companyId");
  // len counts the terminator, so a buffer of 16 takes an id of up to 15 characters.
  if (BoundedCopy(companyId, static_cast<size_t>(len), v) != 0) {
    HJLOG(HLOG_ERROR, "Copy agent companyId(%s) failed! %d -> %d", v.c_str(), Len(v), len);
    return false;
  }
  return true;
}

bool HGrammar::ParseClientSharedSpaceId(char* sharedSpaceId, int32_t len) {
  if (!sharedSpaceId || len <= 0) {
    HJLOG(HLOG_ERROR, "Get param sharedSpaceId or len(%d) invalid!", len);
    return false;
  }
  // The same test decides roleType in ParseLoginInfoUserInfo, so an id is available here exactly
  // when that role is 2.
  if (Missing(argsMap, "sharedSpaceId")) {
    HJLOG(HLOG_INFO, "Get sharedSpaceId failed!");
    return false;
  }
  std::string v = Lookup(argsMap, "sharedSpaceId");
  if (BoundedCopy(sharedSpaceId, static_cast<size_t>(len), v) != 0) {
    HJLOG(HLOG_ERROR, "Copy agent sharedSpaceId(%s) failed! %d -> %d", v.c_str(), Len(v), len);
    return false;
  }
  return true;
}

std::string HGrammar::GetVmUniqName() {
  // Each half has its own default, so the name is never empty: with neither key it is
  // "defaultdomain.defaultvm".
  std::string domain = Missing(argsMap, "domain") ? std::string("defaultdomain") : Lookup(argsMap, "domain");
  std::string vm = Missing(argsMap, "vmName") ? std::string("defaultvm") : Lookup(argsMap, "vmName");
  return domain + "." + vm;
}

// Empty when the link has no token. The value is a credential, so callers must keep it out of
// logs.
std::string HGrammar::GetPxToken() { return Lookup(argsMap, "token"); }

bool HGrammar::ParseClientLanguage(LanguageType&) { return false; }

bool HGrammar::ParseClientLimited(bool&) { return false; }

bool HGrammar::ParseShutdownLinkageConfig(uint32_t&) { return false; }
