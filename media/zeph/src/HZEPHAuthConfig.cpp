// The configuration record: the policy and desktop-controller readers, the
// app-key restoring, the user ids, export, import and logging.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "HClock.h"
#include "HHostFacts.h"
#include "HJournal.h"
#include "HVellum.h"
#include "HZEPHMediaTransEngine.h"
#include "zorvic.h"

// Fills the adapter's configuration record from two JSON texts and moves it in and out as raw
// bytes. ConstructParams reads the policy and then builds the user ids, in that order because the
// ids start with the prefix the policy sets; ConstructFromVNL adds the room, the tokens and the
// time. In all three steps a text that does not fit its field wipes the whole record, including
// what the other source had put there. ConfigAuthInfo copies the record out, and SaveAuthInfo
// replaces it only after its texts have been checked.
const char* const g_resourceTag = "CDeskshh";
const char* const g_userIdPrefix = "room";

namespace {

// The built-in pair; an installation whose policy producer uses another pair
// names it in KRX_ZEPH_ALPHABETS.
const char* const kDictA = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char* const kDictB = "nGEHePplMjcm2k1gOofQv4YR8FwrXiKuALy0t9Ds3B6VUaSzT5xqNhdCbIZJ7W";
// Ten digits and twice 26 letters. The two alphabets pair up by position, so both need the same
// length.
constexpr size_t kDictLength = 62;

// Accepts exactly 62 different bytes, none of them NUL. A repeated character would give one input
// two meanings, and NUL is what Encryption uses for a character without a partner.
bool ValidAlphabet(const std::string& s) {
  if (s.size() != kDictLength) return false;
  bool seen[256] = {};
  for (unsigned char c : s) {
    if (c == 0 || seen[c]) return false;
    seen[c] = true;
  }
  return true;
}

// Texts that held secrets are cleared before their memory goes back.
void Wipe(std::string& s) {
  // The overwrite has to come before clear(), after which size() is 0 and there would be nothing
  // left to overwrite.
  if (!s.empty()) memset_s(&s[0], s.size(), 0, s.size());
  s.clear();
}

// Returns 0 on success and nonzero when the text and its NUL do not fit, so a 16-byte field takes
// at most 15 characters. Callers add the results up and test the sum once.
int CopyText(char* field, size_t size, const std::string& text) { return strcpy_s(field, size, text.c_str()); }

// A base-10 signed 64-bit number and nothing else.
bool ParseInt64(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  // Digits are checked by hand because strtoll alone would also accept leading blanks.
  for (size_t k = i; k < text.size(); k++)
    if (text[k] < '0' || text[k] > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number. With it cleared, 9223372036854775808, one above the largest value, is refused.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || !end || *end) return false;
  *out = v;
  return true;
}

}  // namespace

// Takes the first two lines of the named file as dictA and dictB. The pair is replaced as a whole:
// if either line is missing or invalid, both built-in alphabets stay, since mixing two pairs would
// restore wrong keys.
ZephAlphabets LoadZephAlphabets() {
  ZephAlphabets d{kDictA, kDictB};
  const char* path = getenv("KRX_ZEPH_ALPHABETS");
  if (!path || !*path) return d;
  std::ifstream in(path);
  std::string a, b;
  if (!in || !std::getline(in, a) || !std::getline(in, b)) {
    HJLOG(HLOG_ERROR, "[ZEPH]Alphabet File Unreadable, Built-in Pair Used");
    return d;
  }
  // getline leaves the carriage return of a CRLF file in place; as a 63rd character it would fail
  // the length check.
  if (!a.empty() && a.back() == '\r') a.pop_back();
  if (!b.empty() && b.back() == '\r') b.pop_back();
  if (!ValidAlphabet(a) || !ValidAlphabet(b)) {
    HJLOG(HLOG_ERROR, "[ZEPH]Alphabet File Invalid, Built-in Pair Used");
    return d;
  }
  d.dictA = a;
  d.dictB = b;
  return d;
}

int HZEPHMediaTransEngine::ConstructParams(const std::string& policy) {
  if (ParseJson(policy) == 0) return ConstructUniqueUserId();
  HJLOG(HLOG_WARN, "[ZEPH]Can Not Construct Params");
  return -10000;
}

// Text that is empty or not JSON leaves the record as it was, while a failed copy wipes it.
// Missing keys take the defaults given at each call.
int HZEPHMediaTransEngine::ParseJson(const std::string& policy) {
  if (policy.empty()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Config Empty");
    return -10000;
  }
  HVellum::Value json;
  if (!json.Parse(policy)) {
    HJLOG(HLOG_ERROR, "[ZEPH]Parse Json Failed");
    return -10000;
  }
  auto text = [&](const char* key, const char* def) {
    std::string v;
    if (!json.Get(key, v)) v = def;
    return v;
  };
  auto number = [&](const char* key, int def) {
    int v = def;
    if (!json.GetJsonValue(key, v)) v = def;
    return v;
  };
  HZEPHAuthInfo& r = m_authInfo;
  int failed = 0;
  // Only the exact text "true" switches this on; "True" or "1" gives 0.
  r.enable = text("ZephEnable", "") == "true" ? 1 : 0;
  failed += CopyText(r.sfuEnv, sizeof r.sfuEnv, text("SfuEnv", ""));
  std::string appName = text("ZephAppName", "");
  failed += CopyText(r.appKey, sizeof r.appKey, appName);
  failed += CopyText(r.domain, sizeof r.domain, text("ZephDomain", ""));
  failed += CopyText(r.resourceTags[0], sizeof r.resourceTags[0], text("AccessResourceType", g_resourceTag));
  failed += CopyText(r.isIntranet, sizeof r.isIntranet, text("IsIntranet", ""));
  int level = number("ZephLogLevel", 4);
  // Out-of-range values are pulled to the nearest limit, not refused: a level of 9 becomes 6, and
  // below a size of 0 becomes 1.
  r.logLevel = level < -1 ? -1 : level > 6 ? 6 : level;
  int size = number("ZephLogSize", 1);
  r.logSize = size < 1 ? 1 : size > 1000 ? 1000 : size;
  if (text("DirectConnectZephEnable", "") == "true") r.directConnect = 1;
  HJLOG(HLOG_INFO, "[ZEPH]Direct Connect%d", r.directConnect);
  m_userIdPrefix = text("UserIdPrefix", g_userIdPrefix);
  int serverType = HGetServerType();
  // The server type only picks the default; a MaxBandwidth in the policy wins over it.
  r.maxBandwidth = number("MaxBandwidth", (serverType == 1 || serverType == 4) ? 50000 : 300000);
  // Keys count from 1 and the array from 0, so ZephRoute1 fills routes[0] and ZephRoute10 fills
  // routes[9].
  for (int i = 0; i < kZephRouteCount; i++)
    failed += CopyText(r.routes[i], sizeof r.routes[i], text(("ZephRoute" + std::to_string(i + 1)).c_str(), ""));
  for (int i = 0; i < kZephSigIpCount; i++)
    failed += CopyText(r.sigServerIps[i], sizeof r.sigServerIps[i],
                       text(("ZephSigIp" + std::to_string(i + 1)).c_str(), ""));
  if (!appName.empty()) {
    ZephAlphabets dict = LoadZephAlphabets();
    // The policy carries the key written in dictB's characters, so the mapping runs from B to A,
    // in place on the copy already in the record.
    Encryption(r.appKey, sizeof r.appKey, dict.dictB, dict.dictA);
  }
  Wipe(appName);
  if (failed != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Parse Json Failed");
    WipeRecord();
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Construct Param From Policy Success");
  return 0;
}

// Replaces each character found at from[i] by to[i]. With from "abc" and to "xyz", "cab!" becomes
// "zxy", because '!' has no partner and turns into the NUL that ends the text. The casts keep
// bytes above 127 from becoming negative indexes.
void HZEPHMediaTransEngine::Encryption(char* text, size_t size, const std::string& from, const std::string& to) {
  if (!text) return;
  char map[256] = {};  // 0: not in the alphabet, which ends the key
  for (size_t i = 0; i < from.size() && i < to.size(); i++) map[static_cast<unsigned char>(from[i])] = to[i];
  for (size_t i = 0; i < size && text[i] != '\0'; i++) text[i] = map[static_cast<unsigned char>(text[i])];
}

// Only fetches the host name and the tick; the ids depend on nothing else but the prefix, so
// ConstructUniqueUserIdFrom gives the same ids for the same arguments.
int HZEPHMediaTransEngine::ConstructUniqueUserId() {
  return ConstructUniqueUserIdFrom(HHostFacts::GetSystemHostname(), HClock::GetCurrentTick());
}

int HZEPHMediaTransEngine::ConstructUniqueUserIdFrom(const std::string& hostName, int64_t tick) {
  // The first step of the minimal-standard generator seeded with the time's
  // last four digits (a zero seed counts as 1); d * 48271 stays below 2^31 - 1.
  int64_t d = tick % 10000;
  // The remainder keeps the sign of the tick in C++, so -1 is moved to 9999.
  if (d < 0) d += 10000;
  int64_t r = d != 0 ? (d * 48271) % 10000 : 8271;
  // Tick 1234567 gives d = 4567, and 4567 * 48271 = 220453657 gives r = 3657. With prefix "room"
  // and host "desktop-long" the server id is "room_desktop-lo_45673657_ser". Neither number is
  // padded with zeros.
  std::string base = m_userIdPrefix + "_" + hostName.substr(0, 10) + "_" + std::to_string(d) + std::to_string(r);
  std::string server = base + "_ser", client = base + "_cli";
  int failed = CopyText(m_authInfo.serverUserId, sizeof m_authInfo.serverUserId, server);
  failed += CopyText(m_authInfo.clientUserId, sizeof m_authInfo.clientUserId, client);
  // The parts after the prefix take up to 24 characters, and a 64-byte field holds 63, so a prefix
  // of up to 39 characters always fits.
  if (failed != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Construct Unique User Id Failed");
    WipeRecord();
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Server User Name:%s, Client User Name:%s", server.c_str(), client.c_str());
  return 0;
}

int HZEPHMediaTransEngine::ConstructFromVNL(const std::string& controller) {
  HVellum::Value json;
  if (!json.Parse(controller)) {
    HJLOG(HLOG_ERROR, "[ZEPH]Parse Json Failed");
    return -10000;
  }
  std::string country, appId, ctime, room, serverToken, clientToken;
  json.Get("country_code", country);
  json.Get("zeph_app_id", appId);
  json.Get("ctime", ctime);
  json.Get("room_id", room);
  json.Get("server_token", serverToken);
  json.Get("client_token", clientToken);
  HZEPHAuthInfo& r = m_authInfo;
  int failed = 0;
  // Only the low 32 bits of the parsed time are kept: 4294967297 is stored as 1.
  int64_t t = 0;
  // The join needs this number: a missing or bad one fails like a bad copy.
  if (ParseInt64(ctime, &t))
    r.ctime = uint64_t(uint32_t(uint64_t(t) & 0xffffffffu));
  else
    failed++;
  failed += CopyText(r.countryCode, sizeof r.countryCode, country);
  failed += CopyText(r.appId, sizeof r.appId, appId);
  failed += CopyText(r.roomId, sizeof r.roomId, room);
  failed += CopyText(r.serverToken, sizeof r.serverToken, serverToken);
  failed += CopyText(r.clientToken, sizeof r.clientToken, clientToken);
  // The local token copies are cleared before the result is tested, so this happens on failure
  // too.
  Wipe(serverToken);
  Wipe(clientToken);
  if (failed != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Construct Param From VNL Failed");
    WipeRecord();
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Construct Param From VNL Success");
  PrintInitParam();
  return 0;
}

int HZEPHMediaTransEngine::ConfigAuthInfo(char* buffer, int size, int* outLength) {
  if (!buffer) {
    if (outLength) *outLength = 0;
    HJLOG(HLOG_ERROR, "[ZEPH]Buffer Empty");
    return -10000;
  }
  // The cast matters: compared with an unsigned sizeof, a negative size would turn into a huge
  // number and pass.
  if (size < int(sizeof(HZEPHAuthInfo))) {
    HJLOG(HLOG_ERROR, "[ZEPH]Buffer Size Small");
    return -10000;
  }
  // The copy carries the restored app key and both tokens, so the caller's buffer holds secrets
  // from here on.
  if (memcpy_s(buffer, size_t(size), &m_authInfo, sizeof m_authInfo) != 0) {
    if (outLength) *outLength = 0;
    HJLOG(HLOG_ERROR, "[ZEPH]memcpy_s Failed");
    return -10000;
  }
  if (outLength) *outLength = int(sizeof(HZEPHAuthInfo));
  return 0;
}

namespace {

// Offsets of the text fields that do not end inside their field; -1 when all do.
int UnterminatedField(const HZEPHAuthInfo& r) {
  struct F {
    const char* p;
    size_t n;
  };
  std::vector<F> fields = {{r.countryCode, sizeof r.countryCode}, {r.appId, sizeof r.appId},
                           {r.roomId, sizeof r.roomId},           {r.appKey, sizeof r.appKey},
                           {r.serverUserId, sizeof r.serverUserId}, {r.clientUserId, sizeof r.clientUserId},
                           {r.serverToken, sizeof r.serverToken}, {r.clientToken, sizeof r.clientToken},
                           {r.sfuEnv, sizeof r.sfuEnv},           {r.domain, sizeof r.domain},
                           {r.isIntranet, sizeof r.isIntranet}};
  // The loop variable is a reference to the array, so sizeof gives the 64 bytes of the field and
  // not the size of a pointer.
  for (auto& f : r.routes) fields.push_back({f, sizeof f});
  for (auto& f : r.sigServerIps) fields.push_back({f, sizeof f});
  for (auto& f : r.resourceTags) fields.push_back({f, sizeof f});
  // The first bad field is reported by its offset in the record: an unterminated appId gives 17.
  for (auto& f : fields)
    if (memchr(f.p, 0, f.n) == nullptr) return int(f.p - reinterpret_cast<const char*>(&r));
  return -1;
}

}  // namespace

int HZEPHMediaTransEngine::SaveAuthInfo(const char* data, int size) {
  if (!data) {
    HJLOG(HLOG_ERROR, "[ZEPH]Auth Info Empty");
    return -10000;
  }
  if (size < int(sizeof(HZEPHAuthInfo))) {
    HJLOG(HLOG_ERROR, "[ZEPH]Auth Info Size Small:%d, %d", size, int(sizeof(HZEPHAuthInfo)));
    return -10000;
  }
  // Every text of the record is read as a NUL-terminated text later; one that
  // runs past its field is refused here, and the record stays as it was.
  HZEPHAuthInfo incoming;
  memcpy(&incoming, data, sizeof incoming);
  int bad = UnterminatedField(incoming);
  // The check copy held tokens and the app key as well. Only the offset in bad is needed after
  // this.
  memset_s(&incoming, sizeof incoming, 0, sizeof incoming);
  if (bad >= 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Auth Info Text Not Terminated:%d", bad);
    return -10000;
  }
  // Exactly one record is installed; bytes beyond it in a larger buffer are ignored.
  if (memcpy_s(&m_authInfo, sizeof m_authInfo, data, sizeof m_authInfo) != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]memcpy_s Failed");
    return -10000;
  }
  PrintInitParam();
  return 0;
}

// The app key and the two tokens are not printed; keep it so when adding fields. The %s fields
// must be NUL-terminated, which the copies and the check in SaveAuthInfo ensure.
void HZEPHMediaTransEngine::PrintInitParam() {
  const HZEPHAuthInfo& r = m_authInfo;
  HJLOG(HLOG_INFO, "[ZEPH]Enable:%d", r.enable);
  HJLOG(HLOG_INFO, "[ZEPH]Country Code:%s", r.countryCode);
  HJLOG(HLOG_INFO, "[ZEPH]AppId:%s", r.appId);
  HJLOG(HLOG_INFO, "[ZEPH]RoomId:%s", r.roomId);
  HJLOG(HLOG_INFO, "[ZEPH]ServerUserId:%s", r.serverUserId);
  HJLOG(HLOG_INFO, "[ZEPH]ClientUserId:%s", r.clientUserId);
  HJLOG(HLOG_INFO, "[ZEPH]SfuEnv:%s", r.sfuEnv);
  HJLOG(HLOG_INFO, "[ZEPH]Domain:%s", r.domain);
  HJLOG(HLOG_INFO, "[ZEPH]IsIntranet:%s", r.isIntranet);
  // The prefix is kept beside the record, so SaveAuthInfo does not change it, and the ids printed
  // above may have been built with another one.
  HJLOG(HLOG_INFO, "[ZEPH]UserIdPrefix:%s", m_userIdPrefix.c_str());
  HJLOG(HLOG_INFO, "[ZEPH]Log Level:%d", r.logLevel);
  HJLOG(HLOG_INFO, "[ZEPH]Log Size:%d", r.logSize);
  HJLOG(HLOG_INFO, "[ZEPH]DirectConnect:%d", r.directConnect);
  HJLOG(HLOG_INFO, "[ZEPH]MaxBandwidth:%d", r.maxBandwidth);
  for (int i = 0; i < kZephRouteCount; i++) HJLOG(HLOG_INFO, "[ZEPH]Route[%d]:%s", i, r.routes[i]);
  for (int i = 0; i < kZephSigIpCount; i++) HJLOG(HLOG_INFO, "[ZEPH]SigServerIp[%d]:%s", i, r.sigServerIps[i]);
  for (int i = 0; i < kZephResourceTagCount; i++)
    HJLOG(HLOG_INFO, "[ZEPH]Resource Tags[%d]:%s", i, r.resourceTags[i]);
}

// Leaves all texts empty and all numbers 0; the user id prefix is untouched.
void HZEPHMediaTransEngine::WipeRecord() { memset_s(&m_authInfo, sizeof m_authInfo, 0, sizeof m_authInfo); }
