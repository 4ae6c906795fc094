/*
 * Turns the current session state into JSON and writes it to the metrics log. Both record kinds
 * take their values from HSharedUIInfo, build a flat JSON object and pass it to Write, which puts
 * it behind an HGaugeData head, has HGauge render the record and logs the result. The data types
 * sent here are the ones RegisterSharedMetricsEvent describes to HGauge. User names are masked
 * before they enter the JSON.
 */
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/HSharedMetrics"

#include "HSharedMetrics.h"

#include <cstdio>
#include <vector>

#include "HGauge.h"
#include "HHostFacts.h"
#include "HSharedLog.h"
#include "HSharedUIInfo.h"
#include "HVellum.h"
#include "zorvic.h"

namespace {

constexpr size_t kRecordSize = 4096;
constexpr size_t kHeadSize = sizeof(HGaugeData);
constexpr size_t kDataRoom = kRecordSize - kHeadSize;

// Byte length of the UTF-8 character starting at text[at]; a byte that does
// not start a well-formed sequence counts as one character of its own.
size_t CharLength(const std::string& text, size_t at)
{
  // The lead byte gives the expected length: c3 means 2, e6 means 3, f0 means 4. Bytes 80 to c1
  // and f5 to ff cannot start a valid character and stay at 1. The result is never 0, which is
  // what lets the loop in HandleUserNameSensitivity end. The caller must pass at < text.size().
  const unsigned char c = static_cast<unsigned char>(text[at]);
  size_t n = 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
  }
  // A character cut off at the end of the text counts byte by byte.
  if (at + n > text.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// Lists the codes whose object is a user name and so must be masked. A new code that carries a
// name has to be added here, or the default branch lets the name reach the log in full.
bool IsUserNameCode(HSharedMetricsCode code)
{
  switch (code) {
    case HSHARED_METRICS_REMOVE_JOINER:
    case HSHARED_METRICS_SEIZE_INPUT:
    case HSHARED_METRICS_MICROPHONE_OFF:
    case HSHARED_METRICS_MICROPHONE_ON:
    case HSHARED_METRICS_SPEAKER_OFF:
    case HSHARED_METRICS_SPEAKER_ON:
    case HSHARED_METRICS_JOINER_MICROPHONE:
      return true;
    default:
      return false;
  }
}

}  // namespace

HSharedMetrics* HSharedMetrics::GetInstance()
{
  static HSharedMetrics* instance = new HSharedMetrics();
  return instance;
}

void HSharedMetrics::RegisterSharedMetricsEvent()
{
  // The schema splits the text in place, so each goes in its own buffer.
  char event[64];
  // The id is printed in decimal, so 0x370b0000 gives "923467776;json;sharedUI;0".
  snprintf(event, sizeof event, "%d;json;sharedUI;0", m_eventId);
  HGauge::RegisterMetricsDataType(event);
  char qoe[64];
  snprintf(qoe, sizeof qoe, "%d;json;sharedQoe;0", m_qoeId);
  HGauge::RegisterMetricsDataType(qoe);
}

// Collects the start offset of each character, so the cut never falls inside a multi-byte one.
// "Anna" has starts 0, 1, 2, 3 and becomes "**na"; a name of two 3-byte characters has starts 0
// and 3 and keeps its last three bytes behind one "*".
void HSharedMetrics::HandleUserNameSensitivity(std::string& name)
{
  std::vector<size_t> starts;
  for (size_t at = 0; at < name.size(); at += CharLength(name, at)) starts.push_back(at);
  if (starts.size() <= 1) {
    name = "*";
  } else if (starts.size() == 2) {
    name = "*" + name.substr(starts[1]);
  } else {
    name = "**" + name.substr(starts[2]);
  }
}

bool HSharedMetrics::Write(int32_t dataType, const std::string& json, const char* emptyError)
{
  std::vector<char> buffer(kRecordSize, 0);
  HGaugeData* record = reinterpret_cast<HGaugeData*>(buffer.data());
  record->terminalId = HHostFacts::GetCurrentTerminalId();
  record->eventId = dataType;
  record->dataLen = static_cast<int32_t>(json.size() > kDataRoom ? kDataRoom : json.size());
  // JSON longer than kDataRoom makes the checked copy fail, so the record is dropped as a whole
  // and never logged cut short.
  if (memcpy_s(buffer.data() + kHeadSize, kDataRoom, json.data(), json.size()) != 0) {
    HSLOG(HLOG_ERROR, "memcpy error");
    return false;
  }
  const std::string text = HGauge::GetBaseMetricsString(record);
  if (text.empty()) {
    HSLOG(HLOG_ERROR, "%s", emptyError);
    return false;
  }
  // The text goes in as an argument, not as the format, so a percent sign in a user name is
  // printed as it is.
  HJournal::GetInstance()->Metrics("%s", text.c_str());
  return true;
}

void HSharedMetrics::DoSharedMetrics(HSharedMetricsCode code, std::string object)
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  const std::string id = model->SharedSpaceInfo().shareSpaceId;
  const HRoles role = model->Role();
  std::string user = model->UserName();
  HandleUserNameSensitivity(user);
  // object was passed by value, so masking changes only this copy and not the caller's string.
  if (IsUserNameCode(code)) HandleUserNameSensitivity(object);

  HVellum::Value root;
  root.AddJsonValue("id", id);
  root.AddJsonValue("role", static_cast<unsigned int>(role));
  root.AddJsonValue("user", user);
  root.AddJsonValue("code", static_cast<unsigned int>(code));
  root.AddJsonValue("object", object);
  Write(m_eventId, root.ToString(), "shared metrics data error");
}

void HSharedMetrics::DoSharedQoeMetrics()
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  const std::string id = model->SharedSpaceInfo().shareSpaceId;
  const HRoles role = model->Role();
  // A copy of the quality figures, so all fields below come from one reading.
  const _HSharedQoeInfo qoe = model->QoeInfo();

  HVellum::Value root;
  root.AddJsonValue("id", id);
  root.AddJsonValue("role", static_cast<unsigned int>(role));
  root.AddJsonValue("networkRtt", 0);
  root.AddJsonValue("networkLoss", 0);
  root.AddJsonValue("networkjitter", 0);
  root.AddJsonValue("e2eRtt", static_cast<int>(qoe.e2eRtt));
  root.AddJsonValue("color", qoe.color);
  root.AddJsonValue("vmScreenRate", qoe.vmScreenRate);
  root.AddJsonValue("clientScreenRate", std::string());
  root.AddJsonValue("fps", static_cast<int>(qoe.fps));
  root.AddJsonValue("upBandWidth", static_cast<int>(qoe.upBandWidth));
  root.AddJsonValue("downBandWidth", static_cast<int>(qoe.downBandWidth));
  Write(m_qoeId, root.ToString(), "shared qoe metrics data error");
}
