/*
 * Keeps one process-wide model of the shared session, fills it from JSON texts and single setters,
 * and hands out values under one recursive mutex. Login comes first: ParseLoginInfo sets the role,
 * user, monitors and language, and SetSharedSpaceInfo then branches on that role. Monitor data
 * flows from ParseScreenInfoLocked into the screen, shared space and collaboration records, and
 * from there into the leftmost corner that UpdateShowRect measures from. Participant lists are
 * replaced whole, and FindHimSelf and FindPublisher refresh their cached entries from the current
 * list. ResetSession restores the starting state and moves the serial by which UpdateJoinerListOf
 * turns away answers to an earlier session.
 */
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HSharedUIInfo"

#include "HSharedUIInfo.h"

#include <climits>
#include <map>
#include <cstdlib>
#include <cstring>

#include <QFile>
#include <QLocale>

#include "HSharedLog.h"
#include "HVellum.h"
#include "zorvic.h"

using HVellum::Value;
using Lock = std::lock_guard<std::recursive_mutex>;

// Both are static, yet LoadLanguageFile and Text reach them only under the instance's mutex. The
// suffix also names the element below the document's root in which Text looks.
QDomDocument HSharedUIInfo::m_document;
QString HSharedUIInfo::m_languageSuffix;

namespace {

// Holds a 64-bit value at the int limits instead of letting the cast wrap: 4294967297 gives
// 2147483647, where a plain narrowing would typically give 1.
int ClampInt(int64_t v)
{
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int32_t ReadInt(const Value& v) { return ClampInt(v.JsonValueToNumber()); }

// Plain range tests accept a negative char too, which isxdigit may not be given without a cast to
// unsigned char.
bool IsHex(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Logs once which of the expected members a JSON object lacks; names only.
void LogMissing(const char* what, const Value& object, std::initializer_list<const char*> keys)
{
  std::string missing;
  for (const char* key : keys) {
    if (object[key].IsEmpty()) {
      missing += missing.empty() ? "" : ", ";
      missing += key;
    }
  }
  // A gap is only reported. The callers go on and store whatever the absent members read as.
  if (!missing.empty()) {
    HSLOG(HLOG_WARN, "%s lacks: %s", what, missing.c_str());
  }
}

bool ParseOrLog(const char* what, const std::string& json, Value& out)
{
  if (!out.Parse(json)) {
    // Logs the byte count and not the text, since these bodies can carry a login token or a space
    // password.
    HSLOG(HLOG_WARN, "%s is not JSON (%zu bytes)", what, json.size());
    return false;
  }
  return true;
}

// Shared by the screen info and the collaboration info, whose detail entries use the same member
// names, so a renamed member changes both readers.
void ReadDetail(const Value& e, tagHSharedScreenDetail& d)
{
  d.screenId = ReadInt(e["screenId"]);
  d.x = ReadInt(e["x"]);
  d.y = ReadInt(e["y"]);
  d.w = ReadInt(e["w"]);
  d.h = ReadInt(e["h"]);
  // A real scale factor is read as its integer part, as the viewer's peers do.
  d.scaleW = static_cast<double>(e["scaleW"].JsonValueToNumber());
  d.scaleH = static_cast<double>(e["scaleH"].JsonValueToNumber());
}

// The leading decimal number of text from pos on; 0 when there is none.
int LeadingNumber(const std::string& text, size_t pos, bool* found)
{
  int64_t v = 0;
  size_t i = pos;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i] - '0');
    // Capping in every round keeps v * 10 + 9 well inside int64_t however long the run of digits
    // is. The loop still walks the whole run.
    if (v > INT_MAX) v = INT_MAX;
    ++i;
  }
  *found = i > pos;
  // v is at most INT_MAX here, so the cast loses nothing. A result of 0 is ambiguous by itself:
  // found tells a written "0" from a missing number.
  return static_cast<int>(v);
}

}  // namespace

// The static local makes the first call build the object exactly once, even with several threads.
// The types are registered before the object exists, because queued signals look up their argument
// types by name, and the reference spelling counts as a name of its own. The instance is never
// deleted.
HSharedUIInfo* HSharedUIInfo::GetInstance()
{
  static HSharedUIInfo* instance = [] {
    qRegisterMetaType<_HJoiner>("HJoiner");
    qRegisterMetaType<_HJoiner>("HJoiner&");
    qRegisterMetaType<HInputMode>("HInputMode");
    return new HSharedUIInfo();
  }();
  return instance;
}

HSharedUIInfo::HSharedUIInfo() : QObject(nullptr)
{
  // Until a login arrives this user stands as the publisher at end point 1, although m_role is
  // HROLE_NONE and m_endPoint is 0. ResetSession repeats these two lines and must stay in step
  // with them.
  m_himSelf.role = HROLE_PUBLISHER;
  m_himSelf.endPoint = 1;
}

HSharedUIInfo::~HSharedUIInfo() = default;

// The values here mirror the member initialisers in the class and the constructor's body. A new
// member that belongs to a session needs a line here as well, or it survives into the next
// session.
void HSharedUIInfo::ResetSession()
{
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Raised under the same lock as the clearing, so UpdateJoinerListOf sees either the old session
  // whole or the new one. The counter is unsigned, so running over its end is well defined.
  ++m_sessionSerial;
  m_isRemoteAssistance = false;
  m_isSynergy = false;
  m_isMultiScreenDisplay = false;
  m_isShareAppTrayInstalled = false;
  m_isSupportWindowed = true;
  m_endPoint = 0;
  m_role = HROLE_NONE;
  m_sessionType = 1;
  m_useSmartBall = 1;
  m_isAnonymous = false;
  m_isAnonymousInputCtlEnable = false;
  m_isQorSupport = false;
  m_enableShareSpace = false;
  m_isFullScreen = false;
  // Only the pointer is dropped; the image is not this object's to delete.
  m_backgroundImage = nullptr;
  m_userInfo = _HSharedUserInfo();
  m_qoeInfo = _HSharedQoeInfo();
  m_ecdKey.clear();
  m_agentVersion.clear();
  m_screenInfo = tagHSharedScreenInfo();
  m_himSelf = _HJoiner();
  m_himSelf.role = HROLE_PUBLISHER;
  m_himSelf.endPoint = 1;
  m_publisher = _HJoiner();
  m_joinerList.clear();
  m_sharedSpaceInfo = _HSharedSpaceInfo();
  m_collaborationInfo = _HCollaborationInfo();
  // The edges are inclusive, so 0 to 1919 and 0 to 1079 describe 1920 by 1080 pixels.
  m_showLeft = 0;
  m_showTop = 0;
  m_showRight = 1919;
  m_showBottom = 1079;
  m_leftmostScreenPos = QPoint(0, 0);
}

// ---- class-level helpers ----

bool HSharedUIInfo::CheckDataValid(const char* body, int len)
{
  if (body == nullptr) {
    return false;
  }
  // A negative length has to be refused before the cast to size_t below, which would turn it into
  // a huge count.
  if (len < 0) {
    HSLOG(HLOG_ERROR, "bodyLen: %d, len: %d", 0, len);
    return false;
  }
  // The viewer's own text bodies may end with a NUL right after the counted bytes.
  const size_t found = strnlen(body, static_cast<size_t>(len) + 1);
  // A result of len + 1 means that no NUL was met in len + 1 bytes. With len 3, "abc" gives 3 and
  // passes, while "abcd" gives 4 and is refused. The buffer must therefore be readable up to its
  // NUL or for len + 1 bytes, whichever comes first.
  if (found > static_cast<size_t>(len)) {
    HSLOG(HLOG_ERROR, "bodyLen: %d, len: %d", static_cast<int>(found), len);
    return false;
  }
  return true;
}

// Makes a single pass and never looks at its own output again, so "%2541" becomes "%41" and not
// "A". A cut-off escape such as the end of "a%4" is copied through, and a plus sign stays a plus
// sign.
std::string HSharedUIInfo::DecodeUrl(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Only a complete escape decodes; anything else stays as written.
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      // sscanf_s needs a terminated string, hence the third char. Both digits have passed IsHex,
      // so the conversion has a valid number to read.
      const char pair[3] = {text[i + 1], text[i + 2], '\0'};
      unsigned int value = 0;
      const int rc = sscanf_s(pair, "%x", &value);
      if (rc < 0) {
        HSLOG(HLOG_WARN, "format string fail, rc: %d", rc);
      }
      out.push_back(static_cast<char>(value & 0xFF));
      i += 3;
    } else {
      out.push_back(text[i]);
      i += 1;
    }
  }
  return out;
}

// Two passes undo text that was escaped twice: "%253A" becomes "%3A" and then ":". Text escaped
// once also comes out right, unless its decoded form itself contains something that reads as an
// escape.
std::string HSharedUIInfo::UrlFormat(const std::string& text) { return DecodeUrl(DecodeUrl(text)); }

// The factors treat value as bytes per second: times 8 for bits, then divided by 1000 or 1000000,
// which gives the 125 and 125000. So 124 yields 992 Bit/s, 125 yields 1 Kbit/s, 124999 yields
// 999.992 Kbit/s and 125000 yields 1 Mbit/s.
double HSharedUIInfo::TrafficValueConvert(int value, std::string& unit)
{
  if (value <= 124) {
    unit = "Bit/s";
    return static_cast<double>(value) * 8.0;
  }
  if (value <= 124999) {
    unit = "Kbit/s";
    return static_cast<double>(value) / 125.0;
  }
  unit = "Mbit/s";
  return static_cast<double>(value) / 125000.0;
}

// objectId and anonymous are left out, so RemoveJoiner still matches an entry that differs only in
// those.
bool HSharedUIInfo::CompareJoiner(const _HJoiner& a, const _HJoiner& b)
{
  return a.role == b.role && a.endPoint == b.endPoint && a.username == b.username && a.connectId == b.connectId;
}

// ---- conversions ----

HRoles HSharedUIInfo::RoleTransforms(int role)
{
  // Any other number becomes HROLE_NONE, so a role from outside never enters the model as an enum
  // value without a name.
  return (role == HROLE_PUBLISHER || role == HROLE_SUBSCRIBER) ? static_cast<HRoles>(role) : HROLE_NONE;
}

int HSharedUIInfo::RoleTransforms(HRoles role)
{
  return (role == HROLE_PUBLISHER || role == HROLE_SUBSCRIBER) ? static_cast<int>(role) : 0;
}

// The match is exact and case-sensitive, and empty or unknown text falls to HMEETING_KRX. The
// reverse conversion has the same default, so unknown text comes back as "KRX" after a round trip.
HMeetingType HSharedUIInfo::MeetingTypeTransforms(const std::string& text)
{
  if (text == "OV_CLOUD") return HMEETING_OV_CLOUD;
  if (text == "THIRD_PART") return HMEETING_THIRD_PART;
  return HMEETING_KRX;
}

std::string HSharedUIInfo::MeetingTypeTransforms(const HMeetingType& type)
{
  switch (type) {
    case HMEETING_OV_CLOUD: return "OV_CLOUD";
    case HMEETING_THIRD_PART: return "THIRD_PART";
    default: return "KRX";
  }
}

// Reads the form with a numeric role and names like "endPoint". UpdateJoinerList reads another
// form, with a role in words and names like "endpoint_id", so the two texts cannot be swapped.
_HJoiner HSharedUIInfo::JoinerTransforms(const std::string& json)
{
  Value root;
  ParseOrLog("joiner", json, root);
  _HJoiner j;
  j.role = RoleTransforms(ReadInt(root["role"]));
  j.endPoint = ReadInt(root["endPoint"]);
  j.username = root["username"].JsonValueToString();
  j.objectId = root["objectId"].JsonValueToString();
  j.connectId = root["connectId"].JsonValueToString();
  j.anonymous = root["anonymous"].JsonValueToBool();
  return j;
}

// ---- scalar members ----

#define LOCKED_GET(type, name, member) \
  type HSharedUIInfo::name() { Lock lock(m_mutex); return member; }
#define LOCKED_SET(name, type, member) \
  void HSharedUIInfo::name(type value) { Lock lock(m_mutex); member = value; }

// Each macro line expands to a complete locked method. The lock covers one call only, so two
// getters in a row may straddle a change; take a whole record, such as UserInfo(), when its fields
// must agree. For BackgroundImage the copy is of the pointer, not of the picture.
LOCKED_GET(bool, IsRemoteAssistance, m_isRemoteAssistance)
LOCKED_SET(SetIsRemoteAssistance, bool, m_isRemoteAssistance)
LOCKED_GET(bool, IsSynergy, m_isSynergy)
LOCKED_SET(SetIsSynergy, bool, m_isSynergy)
bool HSharedUIInfo::IsSupportSynergy() { return false; }
LOCKED_GET(bool, IsMultiScreenDisplay, m_isMultiScreenDisplay)
LOCKED_SET(SetMultiScreenDisplay, bool, m_isMultiScreenDisplay)
LOCKED_GET(bool, IsShareAppTrayInstalled, m_isShareAppTrayInstalled)
LOCKED_SET(SetShareAppTrayInstalled, bool, m_isShareAppTrayInstalled)
LOCKED_GET(bool, IsSupportWindowed, m_isSupportWindowed)
LOCKED_SET(SetIsSupportWindowed, bool, m_isSupportWindowed)
LOCKED_GET(uint8_t, EndPoint, m_endPoint)
LOCKED_SET(SetEndPoint, uint8_t, m_endPoint)
LOCKED_GET(HRoles, Role, m_role)
LOCKED_GET(int, SessionType, m_sessionType)
LOCKED_GET(int, UseSmartBall, m_useSmartBall)
LOCKED_SET(SetUseSmartBall, int, m_useSmartBall)
LOCKED_GET(bool, IsAnonymous, m_isAnonymous)
LOCKED_GET(bool, IsAnonymousInputCtlEnable, m_isAnonymousInputCtlEnable)
LOCKED_GET(bool, IsQorSupport, m_isQorSupport)
LOCKED_GET(bool, IsEnableShareSpace, m_enableShareSpace)
LOCKED_GET(bool, IsFullScreen, m_isFullScreen)
LOCKED_SET(SetIsFullScreen, bool, m_isFullScreen)
LOCKED_GET(QImage*, BackgroundImage, m_backgroundImage)
LOCKED_GET(QPoint, LeftmostScreenPos, m_leftmostScreenPos)

LOCKED_GET(std::string, PxUrl, m_userInfo.pxUrl)
LOCKED_GET(std::string, CompanyId, m_userInfo.companyId)
LOCKED_GET(std::string, UserName, m_userInfo.userName)
LOCKED_GET(std::string, DesktopSid, m_userInfo.desktopSid)
LOCKED_GET(std::string, TokenV2, m_userInfo.tokenV2)
LOCKED_GET(std::string, TenantId, m_userInfo.tenantId)
LOCKED_GET(std::string, EcdKey, m_ecdKey)
LOCKED_GET(std::string, AgentVersion, m_agentVersion)

LOCKED_GET(_HSharedUserInfo, UserInfo, m_userInfo)
LOCKED_SET(SetUserInfo, const _HSharedUserInfo&, m_userInfo)
LOCKED_GET(tagHSharedScreenInfo, ScreenInfo, m_screenInfo)
LOCKED_GET(_HSharedSpaceInfo, SharedSpaceInfo, m_sharedSpaceInfo)
LOCKED_GET(_HCollaborationInfo, CollaborationInfo, m_collaborationInfo)
LOCKED_SET(SetCollaborationInfo, const _HCollaborationInfo&, m_collaborationInfo)
LOCKED_GET(_HSharedQoeInfo, QoeInfo, m_qoeInfo)
LOCKED_SET(SetE2eRtt, int, m_qoeInfo.e2eRtt)
LOCKED_SET(SetFps, int, m_qoeInfo.fps)
LOCKED_SET(SetVmScreenRate, const std::string&, m_qoeInfo.vmScreenRate)
LOCKED_SET(SetColor, const std::string&, m_qoeInfo.color)
LOCKED_SET(SetSharedSpaceName, const std::string&, m_sharedSpaceInfo.shareSpaceName)
LOCKED_SET(SetSharedSpaceId, const std::string&, m_sharedSpaceInfo.shareSpaceId)
LOCKED_GET(std::list<_HJoiner>, JoinerList, m_joinerList)
LOCKED_GET(_HJoiner, HimSelf, m_himSelf)
LOCKED_GET(_HJoiner, Publisher, m_publisher)
LOCKED_GET(HLanguageType, CurrentLanguageType, m_languageType)

void HSharedUIInfo::SetRole(int role)
{
  // Changes m_role alone; the role inside m_himSelf is brought up to date by ParseLoginInfo or
  // FindHimSelf.
  Lock lock(m_mutex);
  m_role = RoleTransforms(role);
}

void HSharedUIInfo::SetIsAnonymous(bool value)
{
  Lock lock(m_mutex);
  m_isAnonymous = value;
  HSLOG(HLOG_INFO, "m_isAnonymous: %d", value);
}

void HSharedUIInfo::SetAnonymousInputCtlEnable(bool value)
{
  Lock lock(m_mutex);
  m_isAnonymousInputCtlEnable = value;
  HSLOG(HLOG_INFO, "m_isAnonymousInputCtlEnable: %d", value);
}

void HSharedUIInfo::SetIsQorSupport(bool value)
{
  Lock lock(m_mutex);
  m_isQorSupport = value;
  HSLOG(HLOG_INFO, "isQorSupport: %d", value);
}

void HSharedUIInfo::SetEcdKey(const std::string& key)
{
  Lock lock(m_mutex);
  m_ecdKey = key;
  // Only the length goes to the log, never the key itself.
  HSLOG(HLOG_INFO, "EcdHeKey Size: %d", static_cast<int>(key.size()));
}

void HSharedUIInfo::SetBandWidth(int up, int down)
{
  // Both directions change under one lock, so QoeInfo cannot return a new upward value with an old
  // downward one.
  Lock lock(m_mutex);
  m_qoeInfo.upBandWidth = up;
  m_qoeInfo.downBandWidth = down;
}

// ---- monitors and the show rectangle ----

void HSharedUIInfo::UpdateScreenLeftmostPos()
{
  Lock lock(m_mutex);
  const int n = m_screenInfo.count;
  if (n <= 0) {
    // No monitors: the origin, so that no offset taken from it can overflow.
    m_leftmostScreenPos = QPoint(0, 0);
    return;
  }
  // The count comes from JSON and may be larger than the array, so the loop is held to the slots
  // that exist.
  const int used = n < kHSharedMaxScreens ? n : kHSharedMaxScreens;
  int x = INT_MAX;
  int y = INT_MAX;
  for (int i = 0; i < used; ++i) {
    x = std::min(x, m_screenInfo.details[i].x);
    y = std::min(y, m_screenInfo.details[i].y);
  }
  // The smallest x and the smallest y are found separately, so the point may lie on no monitor:
  // with monitors at (-1920, 200) and (0, 0) it is (-1920, 0).
  m_leftmostScreenPos = QPoint(x, y);
}

QRect HSharedUIInfo::ShowRect()
{
  Lock lock(m_mutex);
  // QRect built from two points counts both corners as inside, which is why the stored right and
  // bottom edges carry a -1.
  return QRect(QPoint(m_showLeft, m_showTop), QPoint(m_showRight, m_showBottom));
}

void HSharedUIInfo::SetShowRect(int x, int y, int w, int h)
{
  Lock lock(m_mutex);
  // Widened before the absolute value is taken, because the absolute value of INT_MIN does not fit
  // in an int.
  const int64_t left = std::llabs(static_cast<int64_t>(x));
  const int64_t top = std::llabs(static_cast<int64_t>(y));
  m_showLeft = ClampInt(left);
  m_showTop = ClampInt(top);
  // The sum is made in 64 bits and clamped afterwards. For x -1920 and w 1920, left is 1920 and
  // right is 3839. A width of 0 puts right one below left, which QRect regards as empty.
  m_showRight = ClampInt(left + w - 1);
  m_showBottom = ClampInt(top + h - 1);
}

void HSharedUIInfo::UpdateShowRect(int index)
{
  Lock lock(m_mutex);
  // This guards the fixed array and not the number of monitors reported, so an index past the
  // count is accepted as long as a slot exists.
  if (index < 0 || index >= kHSharedMaxScreens) {
    HSLOG(HLOG_WARN, "IndexId(%d) exceeded the maximum(%d) limit.", index, kHSharedMaxScreens);
    return;
  }
  const tagHSharedScreenDetail& d = m_screenInfo.details[index];
  int64_t left = 0;
  int64_t top = 0;
  // Without multi-screen display the rectangle starts at 0, 0 and only takes the monitor's size.
  // With it, the offset is measured from the leftmost corner: monitors at x -1920 and 0 give the
  // second one left 1920 and, at width 1920, right 3839. UpdateScreenLeftmostPos must have run for
  // the current monitors.
  if (m_isMultiScreenDisplay && m_screenInfo.count > 0) {
    left = std::llabs(static_cast<int64_t>(d.x) - m_leftmostScreenPos.x());
    top = std::llabs(static_cast<int64_t>(d.y) - m_leftmostScreenPos.y());
  }
  m_showLeft = ClampInt(left);
  m_showTop = ClampInt(top);
  m_showRight = ClampInt(left + d.w - 1);
  m_showBottom = ClampInt(top + d.h - 1);
}

void HSharedUIInfo::ParseScreenInfo(const std::string& json)
{
  Lock lock(m_mutex);
  ParseScreenInfoLocked(json);
}

// The caller must already hold m_mutex. The text is the enclosing object with a "screenInfo"
// member, which is why ParseLoginInfo can pass its own JSON unchanged.
void HSharedUIInfo::ParseScreenInfoLocked(const std::string& json)
{
  Value root;
  ParseOrLog("screen info", json, root);
  const Value& s = root["screenInfo"];
  LogMissing("screenInfo", s, {"count", "majorId", "screenRect", "details"});
  m_screenInfo.count = ReadInt(s["count"]);
  m_screenInfo.majorId = ReadInt(s["majorId"]);
  const Value& r = s["screenRect"];
  m_screenInfo.screenRect.x = ReadInt(r["x"]);
  m_screenInfo.screenRect.y = ReadInt(r["y"]);
  m_screenInfo.screenRect.w = ReadInt(r["w"]);
  m_screenInfo.screenRect.h = ReadInt(r["h"]);
  const Value& details = s["details"];
  const unsigned int size = details.GetArraySize();
  // Compared as int64_t so that a negative count is not converted to a large unsigned number. A
  // mismatch is only logged, and the received count is kept.
  if (static_cast<int64_t>(size) != m_screenInfo.count) {
    HSLOG(HLOG_WARN, "screenInfo count %d, details %u", m_screenInfo.count, size);
  }
  for (unsigned int i = 0; i < size && i < static_cast<unsigned int>(kHSharedMaxScreens); ++i) {
    ReadDetail(details[i], m_screenInfo.details[i]);
    m_collaborationInfo.screenDetails[i] = m_screenInfo.details[i];
  }
  // Copied only after the details are filled in, so the shared space gets the new monitors. The
  // leftmost corner follows last because it is worked out from the same fresh values.
  m_sharedSpaceInfo.screenInfo = m_screenInfo;
  UpdateScreenLeftmostPos();
}

// ---- shared space and collaboration ----

void HSharedUIInfo::SetSharedSpaceInfo(const std::string& json)
{
  Value root;
  ParseOrLog("shared space info", json, root);
  // Parsing is done before the lock is taken, so other threads do not wait for it. From here on
  // all fields change under one lock.
  Lock lock(m_mutex);
  _HSharedSpaceInfo& s = m_sharedSpaceInfo;
  s.createTime = root["create_time"].JsonValueToNumber();
  s.currentTime = root["current_time"].JsonValueToNumber();
  s.meetingType = MeetingTypeTransforms(root["meeting_support"].JsonValueToString());
  // This user counts as the creator by default; for a subscriber the name in the JSON replaces it
  // further down.
  s.creatorName = m_userInfo.userName;
  s.shareSpaceId = root["share_space_id"].JsonValueToString();
  s.shareSpaceName = root["share_space_name"].JsonValueToString();
  s.internetShareLink = root["internet_share_link"].JsonValueToString();
  s.privateShareLink = root["private_share_link"].JsonValueToString();
  s.invitationCode = root["invitation_code"].JsonValueToString();
  s.shareSpacePasswd = root["share_space_passwd"].JsonValueToString();
  // "share_link" stands in when "internet_share_link" is absent or empty.
  if (root["internet_share_link"].IsEmpty()) {
    s.internetShareLink = root["share_link"].JsonValueToString();
  }
  // Only a subscriber takes the creator and the monitor sizes from this text, so the role must
  // have been set before this call. A later ParseScreenInfo overwrites these sizes.
  if (m_role == HROLE_SUBSCRIBER) {
    s.creatorName = root["creator_name"].JsonValueToString();
    const Value& screen = root["screen_info"];
    s.screenInfo.count = ReadInt(screen["count"]);
    const Value& details = screen["details"];
    const unsigned int size = details.GetArraySize();
    for (unsigned int i = 0; i < size && i < static_cast<unsigned int>(kHSharedMaxScreens); ++i) {
      const std::string res = details[i]["resolution"].JsonValueToString();
      const size_t x = res.find('x');
      bool wFound = false;
      bool hFound = false;
      // "1920x1080" has its x at index 4, so the width is read from 0 and the height from 5.
      // Without an x, one number serves as both: "1080" gives 1080 by 1080.
      if (x == std::string::npos) {
        s.screenInfo.details[i].w = s.screenInfo.details[i].h = LeadingNumber(res, 0, &wFound);
        hFound = wFound;
      } else {
        s.screenInfo.details[i].w = LeadingNumber(res, 0, &wFound);
        s.screenInfo.details[i].h = LeadingNumber(res, x + 1, &hFound);
      }
      // Only a warning: a side with no digits stays stored as 0.
      if (!wFound || !hFound) {
        HSLOG(HLOG_WARN, "screen_info details[%u] resolution is not WxH", i);
      }
    }
  }
  // The publisher's own space decides the meeting type of the collaboration. For a subscriber that
  // field is left as it is here.
  if (m_role == HROLE_PUBLISHER) {
    m_collaborationInfo.meetingType = s.meetingType;
  }
}

void HSharedUIInfo::SetCollaborationInfo(const std::string& json)
{
  Value root;
  ParseOrLog("collaboration info", json, root);
  Lock lock(m_mutex);
  _HCollaborationInfo& c = m_collaborationInfo;
  c.isRemoteCtlEnable = root["isRemoteCtlEnable"].JsonValueToBool();
  c.sharedScreenId = ReadInt(root["sharedScreenId"]);
  c.inputMode = static_cast<HInputMode>(ReadInt(root["inputMode"]));
  c.mediaType = static_cast<HMediaType>(ReadInt(root["mediaType"]));
  c.meetingType = static_cast<HMeetingType>(ReadInt(root["meetingType"]));
  c.operatorEndPoint = ReadInt(root["operatorEndPoint"]);
  c.operatorUsername = root["operatorUsername"].JsonValueToString();
  // Takes the details only. They go into the collaboration record, while m_screenInfo and the
  // leftmost corner stay untouched.
  const Value& details = root["screenInfo"]["details"];
  const unsigned int size = details.GetArraySize();
  for (unsigned int i = 0; i < size && i < static_cast<unsigned int>(kHSharedMaxScreens); ++i) {
    ReadDetail(details[i], c.screenDetails[i]);
  }
}

// ---- participants ----

void HSharedUIInfo::UpdateJoinerList(const std::string& json)
{
  Value root;
  ParseOrLog("joiner list", json, root);
  std::list<_HJoiner> list;
  const Value& joiners = root["joiner_list"];
  const unsigned int size = joiners.GetArraySize();
  for (unsigned int i = 0; i < size; ++i) {
    const Value& e = joiners[i];
    _HJoiner j;
    // Any text other than exactly "PUBLISHER", an empty one included, makes the entry a
    // subscriber.
    j.role = e["role"].JsonValueToString() == "PUBLISHER" ? HROLE_PUBLISHER : HROLE_SUBSCRIBER;
    j.username = e["username"].JsonValueToString();
    j.objectId = e["object_id"].JsonValueToString();
    j.connectId = e["connect_id"].JsonValueToString();
    j.anonymous = e["anonymous"].JsonValueToBool();
    // An entry without an end point gets 1, the number UpdatePublisher also uses for the
    // publisher.
    j.endPoint = e["endpoint_id"].IsEmpty() ? 1 : ReadInt(e["endpoint_id"]);
    list.push_back(std::move(j));
  }
  Lock lock(m_mutex);
  // The list is built aside and swapped in, so readers see the old list or the new one, never a
  // half-filled one. The old entries are freed after this lock is released, since list was
  // declared before it.
  m_joinerList.swap(list);
}

unsigned HSharedUIInfo::SessionSerial()
{
  Lock lock(m_mutex);
  return m_sessionSerial;
}

bool HSharedUIInfo::UpdateJoinerListOf(unsigned sessionSerial, const std::string& json)
{
  // The lock stays held from the comparison through the update, so ResetSession cannot slip in
  // between. UpdateJoinerList locks again, which works only because the mutex is recursive.
  Lock lock(m_mutex);
  if (sessionSerial != m_sessionSerial) return false;
  UpdateJoinerList(json);
  return true;
}

void HSharedUIInfo::RemoveJoiner(const _HJoiner& joiner)
{
  Lock lock(m_mutex);
  for (auto it = m_joinerList.begin(); it != m_joinerList.end(); ++it) {
    if (CompareJoiner(*it, joiner)) {
      // Leaves at once, since erasing invalidates the iterator; a second equal entry would stay in
      // the list.
      m_joinerList.erase(it);
      return;
    }
  }
}

_HJoiner HSharedUIInfo::FindJoiner(int endPoint)
{
  Lock lock(m_mutex);
  for (const _HJoiner& j : m_joinerList) {
    if (j.endPoint == endPoint) {
      return j;
    }
  }
  // No match gives a default-constructed joiner and no other sign of failure, so callers must
  // check its fields. With duplicate end points the first entry wins.
  return _HJoiner();
}

// Looks itself up by end point and copies the entry into the cache that HimSelf returns. If the
// list has no such entry, the last known values are returned unchanged.
_HJoiner HSharedUIInfo::FindHimSelf()
{
  Lock lock(m_mutex);
  for (const _HJoiner& j : m_joinerList) {
    if (j.endPoint == m_himSelf.endPoint) {
      m_himSelf.role = j.role;
      m_himSelf.username = j.username;
      m_himSelf.objectId = j.objectId;
      m_himSelf.connectId = j.connectId;
      m_himSelf.anonymous = j.anonymous;
      break;
    }
  }
  return m_himSelf;
}

// Caches the first publisher in the list for Publisher(). With none listed, the earlier value is
// returned, such as the one UpdatePublisher set.
_HJoiner HSharedUIInfo::FindPublisher()
{
  Lock lock(m_mutex);
  for (const _HJoiner& j : m_joinerList) {
    if (j.role == HROLE_PUBLISHER) {
      m_publisher = j;
      break;
    }
  }
  return m_publisher;
}

// Names this user as the publisher without consulting the list. objectId, connectId and anonymous
// keep their values until FindPublisher finds an entry.
void HSharedUIInfo::UpdatePublisher()
{
  Lock lock(m_mutex);
  m_publisher.role = HROLE_PUBLISHER;
  m_publisher.endPoint = 1;
  m_publisher.username = m_userInfo.userName;
}

// ---- login ----

void HSharedUIInfo::ParseLoginInfo(const std::string& json)
{
  Value root;
  ParseOrLog("login info", json, root);
  // Held to the end, so no reader sees a half-applied login; the methods called below take the
  // same mutex again.
  Lock lock(m_mutex);
  LogMissing("login info", root,
             {"role", "isMultiScreenDisplay", "sessionType", "useSmartBall", "isFullScreen", "background", "TMVInfo",
              "ClientUserInfo", "screenInfo"});
  m_role = RoleTransforms(ReadInt(root["role"]));
  m_isMultiScreenDisplay = root["isMultiScreenDisplay"].JsonValueToBool();
  m_sessionType = ReadInt(root["sessionType"]);
  m_useSmartBall = ReadInt(root["useSmartBall"]);
  m_isFullScreen = root["isFullScreen"].JsonValueToBool();
  // The viewer's own QImage, in this process; it stays the viewer's.
  m_backgroundImage = reinterpret_cast<QImage*>(static_cast<uintptr_t>(root["background"].JsonValueToNumber()));
  m_agentVersion = root["TMVInfo"]["agentVersion"].JsonValueToString();

  const Value& u = root["ClientUserInfo"];
  LogMissing("ClientUserInfo", u,
             {"userName", "tenantId", "pxUrl", "companyId", "sharedSpaceId", "desktopSid", "tokenV2", "domain",
              "enableShareSpace", "languageType"});
  m_userInfo.userName = u["userName"].JsonValueToString();
  m_userInfo.tenantId = u["tenantId"].JsonValueToString();
  // pxUrl is the one field here that goes through the double decoding; the others are stored as
  // received.
  m_userInfo.pxUrl = UrlFormat(u["pxUrl"].JsonValueToString());
  m_userInfo.companyId = u["companyId"].JsonValueToString();
  m_sharedSpaceInfo.shareSpaceId = u["sharedSpaceId"].JsonValueToString();
  m_userInfo.desktopSid = u["desktopSid"].JsonValueToString();
  m_userInfo.tokenV2 = u["tokenV2"].JsonValueToString();
  m_userInfo.domain = u["domain"].JsonValueToString();
  m_enableShareSpace = u["enableShareSpace"].JsonValueToBool();

  ParseScreenInfoLocked(json);

  m_himSelf.role = m_role;
  // The end point is not part of the login text, so SetEndPoint has to be called before this
  // method.
  m_himSelf.endPoint = m_endPoint;
  m_himSelf.username = m_userInfo.userName;
  m_collaborationInfo.operatorUsername = m_userInfo.userName;

  m_languageType = static_cast<HLanguageType>(ReadInt(u["languageType"]));
  // Must run before the load: it turns HLANG_AUTO into a concrete language, which then selects the
  // file.
  TransformLanguageType();
  LoadLanguageFile(m_languageType);

  HSLOG(HLOG_INFO,
        "role: %d, pxUrl: %s, companyId: %s, sharedSpaceId: %s, tokenSize: %d, agentVersion: %s, isVNLSupport: %d, "
        "endPoint: %d, languageType: %d, isMultiScreenDisplay: %d, isFullScreen: %d, isSupportWindowed: %d, "
        "useSmartBall: %d",
        static_cast<int>(m_role), m_userInfo.pxUrl.c_str(), m_userInfo.companyId.c_str(),
        m_sharedSpaceInfo.shareSpaceId.c_str(), static_cast<int>(m_userInfo.tokenV2.size()), m_agentVersion.c_str(),
        m_enableShareSpace, m_endPoint, static_cast<int>(m_languageType), m_isMultiScreenDisplay, m_isFullScreen,
        m_isSupportWindowed, m_useSmartBall);
}

// ---- language texts and style sheets ----

void HSharedUIInfo::TransformLanguageType()
{
  Lock lock(m_mutex);
  const QString name = QLocale::system().name();
  HSLOG(HLOG_INFO, "locale language code: %s", name.toUtf8().constData());
  // An explicitly chosen language stands; only HLANG_AUTO is resolved from the system locale.
  if (m_languageType != HLANG_AUTO) {
    return;
  }
  static const struct {
    const char* name;
    HLanguageType type;
  } kLocales[] = {
      {"zh_CN", HLANG_CHINESE}, {"zh_CHN", HLANG_CHINESE}, {"en_US", HLANG_ENGLISH}, {"de_DE", HLANG_GERMAN},
      {"fr_FR", HLANG_FRENCH},  {"pt_BR", HLANG_PORTUGUESE_BR}, {"es_ES", HLANG_SPANISH}, {"ko_KR", HLANG_KOREAN},
      {"C", HLANG_ENGLISH},
  };
  // English is the fallback for locales not in the table. Names are compared whole, so "de_AT"
  // ends up English although "de_DE" gives German.
  m_languageType = HLANG_ENGLISH;
  for (const auto& entry : kLocales) {
    if (name == QLatin1String(entry.name)) {
      m_languageType = entry.type;
      break;
    }
  }
}

bool HSharedUIInfo::LoadLanguageFile(const HLanguageType& type)
{
  Lock lock(m_mutex);
  const QString name = QLocale::system().name();
  switch (type) {
    case HLANG_AUTO: m_languageSuffix = QStringLiteral("auto"); break;
    case HLANG_CHINESE: m_languageSuffix = QStringLiteral("zhCN"); break;
    case HLANG_ENGLISH: m_languageSuffix = QStringLiteral("enUS"); break;
    // Other languages have no suffix of their own here and keep the one from an earlier load. If
    // there is none, the system locale decides below: German on a "de_DE" system gets "enUS".
    default: break;
  }
  if (m_languageSuffix.isEmpty() || m_languageSuffix == QLatin1String("auto")) {
    const bool chinese = name == QLatin1String("zh_CN") || name == QLatin1String("zh_CHN");
    m_languageSuffix = chinese ? QStringLiteral("zhCN") : QStringLiteral("enUS");
  }
  HSLOG(HLOG_INFO, "languageSuffix: %s", m_languageSuffix.toUtf8().constData());
  // The ":/" prefix addresses Qt's compiled-in resources, so for "enUS" the file opened is
  // ":/language/HSharedUI_enUS.xml".
  const QString base = QStringLiteral(":/language/HSharedUI_") + m_languageSuffix;
  QFile file(base + QStringLiteral(".xml"));
  if (!file.open(QIODevice::ReadOnly)) {
    HSLOG(HLOG_ERROR, "Open %s.xml file fail.", base.toUtf8().constData());
    return false;
  }
  // Parsed aside, so that a malformed file leaves the texts as they were.
  QDomDocument document;
  if (!document.setContent(&file)) {
    HSLOG(HLOG_ERROR, "Xml Set Content fail.");
    file.close();
    return false;
  }
  file.close();
  // Assigning a QDomDocument shares its tree instead of copying it, and the tree outlives the
  // local variable.
  m_document = document;
  return true;
}

QString HSharedUIInfo::Text(const QString& key, const QString& section)
{
  Lock lock(m_mutex);
  // Walks from the root to the language, the section and the key. A missing step yields a null
  // element, whose children and text are empty as well, so an unknown key returns an empty string.
  const QDomElement element = m_document.documentElement()
                                  .firstChildElement(m_languageSuffix)
                                  .firstChildElement(section)
                                  .firstChildElement(key);
  return element.text();
}

QString HSharedUIInfo::GetStyleSheet(const QString& path)
{
  // The lock also guards the static map below, which is shared by all callers.
  Lock lock(m_mutex);
  // The built-in sheets never change: each is read once.
  static std::map<QString, QString> builtIn;
  // Only resource paths are remembered. A sheet on disk is read anew on each call, so a changed
  // file takes effect the next time.
  const bool resource = path.startsWith(QLatin1String(":/"));
  if (resource) {
    auto it = builtIn.find(path);
    if (it != builtIn.end()) return it->second;
  }
  QFile file(path);
  // A failure is not remembered, so the next call tries the path again.
  if (!file.open(QIODevice::ReadOnly)) {
    return QString();
  }
  const QByteArray data = file.readAll();
  file.close();
  // The sheet ends at the first NUL byte if there is one; indexOf gives -1 otherwise, and the
  // whole file is used.
  const int nul = data.indexOf('\0');
  QString sheet = QString::fromUtf8(data.constData(), nul < 0 ? data.size() : nul);
  if (resource) builtIn.emplace(path, sheet);
  return sheet;
}
