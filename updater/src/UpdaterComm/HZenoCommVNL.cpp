// The desktop controller: its addresses, the signed headers of its two
// requests, the update result over the heartbeat and the installation state.
#include <cstring>
#include <sstream>

#include "HCipherKit.h"
#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HUpdaterCurl.h"
#include "HWireKit.h"
#include "HZenoBlk.h"
#include "HZenoComm.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "zorvic.h"

namespace {

// Signs request bodies with the engine's key and sends the desktop controller two messages, the
// update result over the heartbeat and a start or end state. Every signature takes one path: the
// protected key is decrypted into a stack buffer, used for one HMAC and zeroed again. A key that
// cannot be had gives an empty signature, the header builders pass that on as an empty header, and
// the senders then post nothing. Addresses come from the identity keyfile, one preferred address
// first and the whole list as the fallback. A sender walks them in turn and stops at the first
// that accepts.
const char kSdkAlgorithm[] = "SDK-HMAC-SHA256";
// The names and their order must match the header lines written in SdkCanonicalRequest. The same
// text goes into the signed request and into the Authorization header, so a header added to one
// place has to be added to the others.
const char kSignedHeaders[] = "content-type;x-project-id;x-sdk-date";
const char kVnlHeartBeatPort[] = ":8183/services/deskLogin/registerDesktop";
const char kVnlStatePath[] = ":8183/v2/access/desktops/";
const int kEncryptedKeyMax = 1000;

// A plain global without a lock, so it is to be set while no signature is being made.
KeyBufferHook g_keyHook = nullptr;

void Watch(const unsigned char* buffer, size_t size, bool zeroed) {
  if (g_keyHook) g_keyHook(buffer, size, zeroed);
}

// Decrypts the protected key text; the two callers differ only in their log lines.
int DecryptKey(const std::string& keyText, unsigned char* out, unsigned size, const char* who) {
  // Each of the three ways out below calls FinalizeServerBLK once, and a new early return has to
  // do the same.
  HZenoBlk::InitServerBlk();
  unsigned char encrypted[kEncryptedKeyMax];
  memset(encrypted, 0, sizeof encrypted);
  int length = HBase64::Decode(keyText.c_str(), encrypted, sizeof encrypted);
  if (memset_s(out, size, 0, size) != 0) {
    ZENO_LOG_ERROR("memset failed");
    HZenoBlk::FinalizeServerBLK();
    return -10000;
  }
  // One byte stays free, so the key always ends in a NUL.
  unsigned int outLen = size > 0 ? size - 1 : 0;
  // A decoded length of zero or less skips the decryption and takes the same failure branch as a
  // refused key. With the 1024-byte buffer of HmacWithPlainKey, outLen offers 1023 bytes, and the
  // zeroed last byte ends the text.
  int rc = length > 0 ? QRD_DecryptData(encrypted, static_cast<unsigned int>(length), out, &outLen) : -1;
  // Wiped before rc is looked at, so that success and failure both leave no encrypted copy on the
  // stack.
  memset_s(encrypted, sizeof encrypted, 0, sizeof encrypted);
  if (rc != 0) {
    ZENO_LOG_ERROR("QRD_DecryptData failed to use DecodeForKey%s", who);
    // A failed decryption may have written part of its output; callers are promised a zeroed
    // buffer along with -10000.
    memset_s(out, size, 0, size);
    HZenoBlk::FinalizeServerBLK();
    return -10000;
  }
  HZenoBlk::FinalizeServerBLK();
  return 0;
}

// HMAC-SHA256 of data with the engine's plain key; empty when the key cannot be had.
std::string HmacWithPlainKey(const std::string& data, const std::string& keyText, bool zeno) {
  unsigned char key[kPlainKeyBufferSize];
  memset(key, 0, sizeof key);
  // The flag changes only the wording of the log: both calls decrypt alike, so the same key text
  // and data give the same MAC.
  int rc = zeno ? GetZenoPlainSK(keyText, key, sizeof key) : GetPlainSK(keyText, key, sizeof key);
  if (rc != 0) {
    ZENO_LOG_INFO("get plain sk failed");
    memset_s(key, sizeof key, 0, sizeof key);
    return std::string();
  }
  const char* k = reinterpret_cast<const char*>(key);
  // The key counts up to its first NUL, which is why the buffer must be zeroed beforehand and keep
  // its last byte free.
  std::string mac = HSha256::EncodeToHex(data.data(), data.size(), k, strnlen(k, sizeof key));
  Watch(key, sizeof key, false);
  if (memset_s(key, sizeof key, 0, sizeof key) != 0) ZENO_LOG_ERROR("memset failed");
  Watch(key, sizeof key, true);
  return mac;
}

// Splits at any white space, which also drops a trailing carriage return. The set removes
// duplicates and sorts, so "b a b" gives a, then b, and the order in the keyfile does not decide
// which address is tried first.
std::set<std::string> SplitAddresses(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string piece;
  while (in >> piece) out.insert(piece);
  return out;
}

// One value of the identity keyfile's [Identity] section; false when the read failed.
bool IdentityValue(const std::string& path, const char* key, std::string& value) {
  char buf[1024];
  memset(buf, 0, sizeof buf);
  int rc = IniGetString(zenokeys::kIdentitySection, key, "", buf, sizeof buf, path.c_str());
  value = buf;
  // A keyfile with CRLF line ends leaves a carriage return on the value, and the IP address test
  // would then refuse it.
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return rc == 0;
}

}  // namespace

void SetKeyBufferHookForTest(KeyBufferHook hook) { g_keyHook = hook; }

int GetPlainSK(const std::string& keyText, unsigned char* out, unsigned size) {
  return DecryptKey(keyText, out, size, "");
}

int GetZenoPlainSK(const std::string& keyText, unsigned char* out, unsigned size) {
  return DecryptKey(keyText, out, size, " for ZENO");
}

std::string SdkCanonicalRequest(const std::string& body, const std::string& uri, const std::string& tenantId,
                                const std::string& date) {
  // Every newline counts, because the whole text is hashed: an empty line follows the URI and
  // another closes the header lines. Only the hash of the body goes in, so the body signed must be
  // byte for byte the body posted.
  std::string text = "POST\n";
  text += uri + "\n\n";
  text += "content-type:application/json\n";
  text += "x-project-id:" + tenantId + "\n";
  text += "x-sdk-date:" + date + "\n\n";
  text += std::string(kSignedHeaders) + "\n";
  text += HSha256::EncodeToHex(body.data(), body.size());
  return text;
}

std::string SdkStringToSign(const std::string& date, const std::string& canonicalRequest) {
  // The date appears here and in the canonical request; both must be the value sent as x-sdk-date.
  return std::string(kSdkAlgorithm) + "\n" + date + "\n" +
         HSha256::EncodeToHex(canonicalRequest.data(), canonicalRequest.size());
}

std::string SignHeader(const std::string& body, const std::string& uri, const std::string& date,
                       const HZenoUpdate& engine) {
  std::string toSign = SdkStringToSign(date, SdkCanonicalRequest(body, uri, engine.m_tenantId, date));
  return HmacWithPlainKey(toSign, engine.m_secretKey, false);
}

std::string SkEncrypt(const std::string& body, const HZenoUpdate& engine) {
  return HmacWithPlainKey(body, engine.m_secretKey, true);
}

std::string HZenoUpdate::SetVNLHeader(const std::string& body, const std::string& uri) {
  // The clock is read once and the value used for both the signature and the x-sdk-date line. Two
  // readings could fall in different seconds and the signature would no longer match.
  std::string date = HUpdaterBasic::GetCurrentCloudStyledUtcTime();
  std::string signature = SignHeader(body, uri, date, *this);
  // A request that cannot be signed is not sent.
  if (signature.empty()) return std::string();
  return "content-Type: application/json\n"
         "charsets: utf-8\n"
         "X-Project-Id: " + m_tenantId + "\n"
         "X-Src-Service: KRXDesktopUpdater\n"
         "X-Dest-Service: QELDesktopsController\n"
         "x-sdk-date: " + date + "\n"
         "Authorization: " + kSdkAlgorithm + " Access=" + m_sidList + ", SignedHeaders=" + kSignedHeaders +
         ", Signature=" + signature;
}

std::string HZenoUpdate::SetVNLHeartBeatHeader(const std::string& body) {
  // The heartbeat signs the body alone, with no URI or date, so its header does not depend on the
  // address or the time of sending.
  std::string signature = HmacWithPlainKey(body, m_secretKey, false);
  if (signature.empty()) return std::string();
  return "content-Type: application/json\n"
         "charsets: utf-8\n"
         "x-tenant-id: " + m_tenantId + "\n"
         "headersignature: " + signature;
}

std::set<std::string> HZenoUpdate::GetVnlIp() {
  std::string value;
  // The value is used only when it is a single IP address; a failed read, an empty value or a list
  // of several falls through to GetAllQorIps.
  if (IdentityValue(m_identityKeyfilePath, zenokeys::kDesktopControllersKey, value) && HWire::IsIPAddress(value))
    return {value};
  ZENO_LOG_ERROR("Failed to get VNL IP from %s: ListOfDesktopControllers", m_identityKeyfilePath.c_str());
  return GetAllQorIps();
}

std::set<std::string> HZenoUpdate::GetAllQorIps() {
  std::string value;
  if (!IdentityValue(m_identityKeyfilePath, zenokeys::kVnlIpsKey, value)) {
    ZENO_LOG_ERROR("Failed to get ZENO IP from %s", m_identityKeyfilePath.c_str());
    // With an empty set the callers have nothing to walk and report a failed post.
    return {};
  }
  return SplitAddresses(value);
}

int HZenoUpdate::SendUpdaterResultToVnlHeartBeat(UpdateStatus status) {
  // Only ZENO_UPGRADE_SUCCESS becomes "2"; every other status, also one that is not final, is sent
  // as "3" in all three result fields.
  std::string state = status == ZENO_UPGRADE_SUCCESS ? "2" : "3";
  HVellum::Value body;
  body.AddJsonValue("sid", m_sidList);
  body.AddJsonValue("agentVersion", m_agentVersion);
  body.AddJsonValue("requestType", 3);
  body.AddJsonValue("upgradeState", state);
  body.AddJsonValue("tmvResultCode", state);
  body.AddJsonValue("otherResultCode", state);
  body.AddJsonValue("timestamp", HUpdaterBasic::GetCurrentUtcStrTime());
  // Serialised once: this string is both signed and posted, and the one header serves every
  // address in the loop.
  std::string text = body.ToStyledString();

  std::string header = SetVNLHeartBeatHeader(text);
  if (header.empty()) {
    ZENO_LOG_ERROR("the heartbeat could not be signed; nothing is sent");
    ZENO_LOG_ERROR("Post to VNL failed");
    return -10000;
  }
  HUpdaterCurl curl;
  curl.SetHeader(header);
  if (m_endpointType == ENDPOINT_AGENT) curl.SetBindIp(HUpdaterBasic::GetBindIp());
  for (const std::string& address : GetVnlIp()) {
    std::string url = "https://" + address + kVnlHeartBeatPort;
    HCurlResponse r = curl.Post(url, text);
    // HTTP 200 alone is not acceptance. The answer must also be a JSON object whose resultCode is
    // not null and equals 0; otherwise the next address is tried.
    if (r.code != 200) {
      ZENO_LOG_ERROR("post to %s fail code=%d, message=%s", url.c_str(), r.code, r.body.c_str());
      continue;
    }
    HVellum::Value answer;
    if (!answer.Parse(r.body) || !answer.IsObject()) {
      ZENO_LOG_ERROR("response is not valid json %s", r.body.c_str());
      continue;
    }
    if (answer.IsNull("resultCode")) {
      ZENO_LOG_ERROR("result code is null %s", r.body.c_str());
      continue;
    }
    if (answer["resultCode"].JsonValueToNumber() != 0) {
      ZENO_LOG_ERROR("result code is not zero %s", r.body.c_str());
      continue;
    }
    ZENO_LOG_INFO("post to %s success code=%d, message=%s", url.c_str(), r.code, r.body.c_str());
    return 0;
  }
  ZENO_LOG_ERROR("Post to VNL failed");
  return -10000;
}

int HZenoUpdate::SendUpdateStatusToVNL(const std::string& word) {
  // A client endpoint sends nothing and reports success, so callers need not tell the endpoint
  // types apart.
  if (m_endpointType == ENDPOINT_CLIENT) return 0;
  ZENO_LOG_INFO("Post update status %s to VNL", word.c_str());
  std::string code;
  if (word == "start") {
    code = "5";
  } else if (word == "end") {
    code = "6";
  } else {
    ZENO_LOG_ERROR("invalid status %s", word.c_str());
    return -10000;
  }
  HVellum::Value body;
  body.AddJsonValue("state_code", code);
  body.AddEmptySubObject("extend_info");
  std::string text = body.ToStyledString();
  HUpdaterCurl curl;
  curl.SetBindIp(HUpdaterBasic::GetBindIp());
  std::set<std::string> addresses = GetVnlIp();
  if (addresses.empty()) {
    ZENO_LOG_ERROR("Post to VNL failed");
    return -10000;
  }
  // This is the path that gets signed: without host or port, and with a closing slash that the
  // posted URL does not have.
  std::string uri = "/v2/access/desktops/" + m_sidList + "/state/";
  for (const std::string& address : addresses) {
    // The state is signed like every other request and goes over TLS as the heartbeat does.
    std::string url = "https://" + address + kVnlStatePath + m_sidList + "/state";
    // Signed inside the loop, so each address gets a header with a current date even if the one
    // before it was slow to fail.
    std::string header = SetVNLHeader(text, uri);
    if (header.empty()) {
      ZENO_LOG_ERROR("the state request could not be signed; nothing is sent to %s", url.c_str());
      continue;
    }
    curl.SetHeader(header);
    HCurlResponse r = curl.Post(url, text);
    // Unlike the heartbeat, the HTTP code decides alone here; the body is only logged.
    if (r.code == 200) {
      ZENO_LOG_INFO("post to %s success code=%d, message=%s", url.c_str(), r.code, r.body.c_str());
      return 0;
    }
    ZENO_LOG_ERROR("post to %s fail code=%d, message=%s", url.c_str(), r.code, r.body.c_str());
  }
  ZENO_LOG_ERROR("Post to VNL failed");
  return -10000;
}
