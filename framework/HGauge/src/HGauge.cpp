/*
 * Turns raw metric values into one-line JSON records by looking up each event's type and name in a
 * schema. Two tables, one keyed by number and one by text, are built from constant rows at load
 * time and can be extended by registration; one mutex guards both. A lookup copies the type and
 * name out under the lock, and formatting then runs without it. The record builders first copy the
 * data into a zero-terminated buffer, then add the fixed fields and put the formatted value under
 * "args". The two Fmt entry points check the lengths before handing over to the builders, which
 * take dataLen as given.
 */
#include "HGauge.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "HClock.h"
#include "HJournal.h"
#include "HVellum.h"
#include "zorvic.h"

namespace {

// Holds only plain integers and literal pointers, so the table needs no run-time construction and
// is ready when BuildNumericTable reads it during load.
struct BuiltInRow {
  int32_t id;
  // Must be a type name that FormatValue has a branch for; with another name no member is added to
  // the value.
  const char* type;
  const char* name;
  const char* privacy;
};

// Event id = module id << 16 | event number.
const BuiltInRow kNumericRows[] = {
    // 0x110a, server side: system faults
    {0x110a0000, "string", "processName", "0"},
    {0x110a0001, "uint64_t", "blueScreenTime", "0"},
    // 0x120b, client side: display
    {0x120b0000, "int", "displayDataCopyDelay", "0"},
    {0x120b0001, "int", "displayFPS", "0"},
    {0x120b0002, "int", "displayDecodingDelay", "0"},
    {0x120b0003, "int", "displayRenderingDelay", "0"},
    {0x120b0004, "int", "displayScheduleDelay", "0"},
    {0x120b0005, "string", "displayResolution", "0"},
    {0x120b0006, "enum", "displayOriginalFormat", "0"},
    {0x120b0007, "enum", "displayDecodingFormat", "0"},
    {0x120b0008, "enum", "displayDecoderType", "0"},
    {0x120b0009, "int", "displayBITRate", "0"},
    {0x120b000a, "int", "displayNumberOfVideoDecoders", "0"},
    {0x120b000b, "int", "displayEndToEndDelay", "0"},
    {0x120b000c, "json", "screenClientInfo", "0"},
    // 0x120a, server side: display
    {0x120a0000, "int", "displayOSRenderingDelay", "0"},
    {0x120a0001, "int", "displayFPS", "0"},
    {0x120a0002, "int", "displayDataCopyDelay", "0"},
    {0x120a0003, "int", "displayEncodingDelay", "0"},
    {0x120a0004, "int", "displayFlowControl", "0"},
    {0x120a0005, "string", "displayResolution", "0"},
    {0x120a0006, "enum", "displayOriginalFormat", "0"},
    {0x120a0007, "enum", "displayDecodingFormat", "0"},
    {0x120a0008, "enum", "displayEncoderType", "0"},
    {0x120a0009, "int", "displayBITRate", "0"},
    {0x120a000a, "int", "displayNumberOfVideoEncoders", "0"},
    {0x120a000b, "int", "displayEnableFullScreenVideo", "0"},
    {0x120a000c, "int", "displayEnable10Bits", "0"},
    {0x120a000d, "int", "displayEnableYuv444", "0"},
    {0x120a000e, "int", "displayEnableColorType", "0"},
    {0x120a000f, "int", "displayEnableChangeResolution", "0"},
    {0x120a0010, "int", "displayEnableAdaptive", "0"},
    {0x120a0011, "string", "enumDisplayDevicesBlock", "0"},
    // 0x130b, client side: input
    {0x130b0000, "int", "inputSamplingRate", "0"},
    {0x130b0001, "int", "inputSamplingInterval", "0"},
    {0x130b0002, "int", "inputSendingInterval", "0"},
    {0x130b0003, "int", "inputRtt", "0"},
    // 0x130a, server side: input
    {0x130a0000, "int", "inputDelayToOS", "0"},
    {0x130a0001, "int", "inputResponseRate", "0"},
    {0x130a0002, "int", "inputResponseInterval", "0"},
    // 0x140b, client side: audio
    {0x140b0000, "int", "audioLatency", "0"},
    // 0x150b, client side: disk redirection
    {0x150b0000, "string", "fdRedirdiskInfo", "0"},
    // 0x150a, server side: disk redirection
    {0x150a0000, "string", "fdRedirdiskInfo", "0"},
    // 0x160b, client side: clipboard
    {0x160b0000, "string", "clipboardCopyType", "0"},
    {0x160b0001, "int", "clipboardCopySize", "0"},
    // 0x160a, server side: clipboard
    {0x160a0000, "string", "clipboardCopyType", "0"},
    {0x160a0001, "int", "clipboardCopySize", "0"},
    // 0x170b, client side: printers
    {0x170b0000, "string", "printerList", "1"},
    {0x170b0001, "string", "printerTaskList", "0"},
    // 0x170a, server side: printers
    {0x170a0000, "string", "printerList", "0"},
    // 0x1b0b, client side: camera
    {0x1b0b0000, "string", "cameraList", "1"},
    {0x1b0b0001, "string", "cameraResolutList", "0"},
    {0x1b0b0002, "string", "cameraStateList", "0"},
    {0x1b0b0003, "string", "cameraStreamFormat", "0"},
    {0x1b0b0004, "int", "cameraFPS", "0"},
    // 0x1b0a, server side: camera
    {0x1b0a0000, "int", "cameraFPS", "0"},
    // 0x200a, server side: connection
    {0x200a0000, "string", "preconnectBegin", "0"},
    {0x200a0001, "string", "preconnectEnd", "0"},
    {0x200a0002, "string", "sessionChange", "0"},
    {0x200a0003, "bool", "displayFirstFrameOrReconnect", "0"},
    {0x200a0004, "json", "clientDisconnectType", "0"},
    // 0x220b, client side: serial ports
    {0x220b0000, "string", "serialOpen", "0"},
    {0x220b0001, "string", "serialList", "0"},
    // 0x220a, server side: serial ports
    {0x220a0000, "string", "serialMap", "0"},
    // 0x230b, client side: TWAIN scanners
    {0x230b0000, "string", "twainOperationType", "0"},
    {0x230b0001, "string", "twainOperationResult", "0"},
    // 0x230a, server side: TWAIN scanners
    {0x230a0000, "string", "twainOperationType", "0"},
    {0x230a0001, "string", "twainOperationResult", "0"},
    // 0x240b, client side: PC/SC smart cards
    {0x240b0000, "string", "pcscApiName", "0"},
    // 0x240a, server side: PC/SC smart cards
    {0x240a0000, "string", "pcscApiName", "0"},
    {0x240a0001, "string", "pcscHookProcess", "1"},
    // 0x260b, client side: bypass
    {0x260b0000, "string", "bypassAPPInfo", "0"},
    {0x260b0001, "string", "bypassActivate", "0"},
    {0x260b0002, "string", "bypassUIMessages", "0"},
    // 0x260a, server side: bypass
    {0x260a0000, "string", "bypassAPPInfo", "0"},
    {0x260a0001, "string", "bypassUIMessages", "0"},
    // 0x270b, client side: file sharing
    {0x270b0000, "uint64_t", "fileshareStartTime", "0"},
    {0x270b0001, "uint64_t", "fileshareEndTime", "0"},
    {0x270b0002, "uint64_t", "fileshareFileSize", "0"},
    // 0x270a, server side: file sharing
    {0x270a0000, "uint64_t", "fileshareStartTime", "0"},
    {0x270a0001, "uint64_t", "fileshareEndTime", "0"},
    {0x270a0002, "uint64_t", "fileshareFileSize", "0"},
    // 0x280b, client side: USB
    {0x280b0000, "string", "usbList", "1"},
    {0x280b0001, "string", "usbInfo", "1"},
    // 0x280a, server side: USB
    {0x280a0000, "int", "usbNumber", "0"},
    {0x280a0001, "string", "usbIRPPackage", "0"},
    // 0x2f0b, client side: metrics (system and resource usage)
    {0x2f0b0000, "string", "OS", "0"},
    {0x2f0b0001, "json", "cpuUage", "0"},
    {0x2f0b0002, "double", "diskUage", "0"},
    {0x2f0b0003, "double", "memoryUage", "0"},
    {0x2f0b0004, "string", "connect", "0"},
    {0x2f0b0005, "string", "disconnect", "0"},
    {0x2f0b0006, "string", "topNcpu", "1"},
    {0x2f0b0007, "string", "topNmemory", "1"},
    {0x2f0b0008, "string", "topNhandle", "1"},
    {0x2f0b0009, "int", "gpuUsage", "0"},
    {0x2f0b000a, "int", "clientRtt", "0"},
    {0x2f0b000b, "string", "clientVersion", "0"},
    {0x2f0b000c, "json", "clientAudioStallRate", "0"},
    {0x2f0b000d, "int", "metricsNum", "0"},
    // 0x2f0a, server side: metrics (system and resource usage)
    {0x2f0a0000, "string", "OS", "0"},
    {0x2f0a0001, "json", "cpuUage", "0"},
    {0x2f0a0002, "double", "diskUage", "0"},
    {0x2f0a0003, "double", "memoryUage", "0"},
    {0x2f0a0004, "string", "connect", "0"},
    {0x2f0a0005, "string", "disconnect", "0"},
    {0x2f0a0006, "string", "osEvent", "1"},
    {0x2f0a0007, "string", "topNcpu", "1"},
    {0x2f0a0008, "string", "topNmemory", "1"},
    {0x2f0a0009, "string", "topNhandle", "1"},
    {0x2f0a000a, "int", "gpuUsage", "0"},
    {0x2f0a000b, "string", "agentVersion", "0"},
    {0x2f0a000c, "json", "serverDisconnectType", "0"},
    {0x2f0a000d, "int", "metricsNum", "0"},
    {0x2f0a000e, "string", "updateTmvStatus", "0"},
    // 0x310b, client side: API redirection
    {0x310b0000, "string", "apiRedirApiType", "0"},
    {0x310b0001, "string", "apiRedirBlockTime", "0"},
    // 0x310a, server side: API redirection
    {0x310a0000, "string", "apiRedirApiType", "0"},
    {0x310a0001, "string", "apiRedirHandshake", "0"},
    // 0x360b, client side: real-time streaming
    {0x360b0000, "int", "zephClientSupport", "0"},
    {0x360b0001, "int", "zephClientErrorCode", "0"},
    // 0x360a, server side: real-time streaming
    {0x360a0000, "int", "zephEnable", "0"},
    {0x360a0001, "int", "zephSendIndex", "0"},
    {0x360a0002, "int", "zephAckIndex", "0"},
    {0x360a0003, "int", "zephVideoRtt", "0"},
    {0x360a0004, "int", "zephVideoSendDelta", "0"},
    {0x360a0005, "int", "zephServerErrorCode", "0"},
};

// One past the last row, computed from the array size, so adding a row needs no change here.
const BuiltInRow* const kNumericEnd = kNumericRows + sizeof(kNumericRows) / sizeof(kNumericRows[0]);

struct BuiltInTextRow {
  // Compared by content once it is a std::string in the map, so a sender may pass its own copy of
  // the text.
  const char* key;
  const char* type;
  const char* name;
  const char* privacy;
};

const BuiltInTextRow kTextRows[] = {
    {"qel_user_connect", "json", "vmConnect", "0"},
    {"qel_user_login", "json", "vmLogin", "0"},
    {"qel_user_heart", "json", "heartBeat", "0"},
    {"HEVENT_MSG_PROCESS_SLOW", "json", "msgProcessSlow", "0"},
    {"HGAUGE_USB_DRIVER_ERROR", "string", "driverError", "0"},
    {"HEVENT_MSG_TRANS_CHANGE", "json", "msgTransChange", "0"},
    {"HEVENT_RECORD_PROCESS_INFO", "json", "processInfo", "0"},
};

// emplace keeps the first row when an id occurs twice, so a repeated id further down the table
// would have no effect.
std::map<int32_t, HGaugeRow> BuildNumericTable() {
  std::map<int32_t, HGaugeRow> m;
  for (const BuiltInRow* r = kNumericRows; r != kNumericEnd; ++r) m.emplace(r->id, HGaugeRow{r->type, r->name, r->privacy});
  return m;
}

std::map<std::string, HGaugeRow> BuildTextTable() {
  std::map<std::string, HGaugeRow> m;
  for (const BuiltInTextRow& r : kTextRows) m.emplace(r.key, HGaugeRow{r.type, r.name, r.privacy});
  return m;
}

// Filled when the library is loaded, numeric table first.
std::map<int32_t, HGaugeRow> g_metricsMsgMap = BuildNumericTable();
std::map<std::string, HGaugeRow> g_metricsMsgStringMap = BuildTextTable();
// Guards both maps. The lookups and registrations take it, while the references from GetMetricsMap
// and GetMetricsStringMap bypass it.
std::mutex g_schemaMutex;

// Largest accepted data length, inclusive: 65536 bytes pass both Fmt checks and 65537 bytes do
// not.
constexpr uint32_t kMaxDataLen = 65536;
// Width a typed row reads; 0 for the text types.
size_t WidthOf(const std::string& type) {
  // An enum is read as four bytes just like an int; the two differ only in how FormatValue writes
  // them.
  if (type == "int" || type == "enum") return 4;
  if (type == "uint64_t" || type == "int64_t" || type == "double") return 8;
  if (type == "bool") return 1;
  return 0;
}

// Known length of the value bytes, or unknown for the public ToString.
constexpr size_t kUnknownLen = static_cast<size_t>(-1);

// Selects the reading by type name and returns an object with one member called name, or an empty
// text on failure. For "string" and "json" the bytes must end in a zero, because they are read as
// C strings whatever dataLen says; the record builders ensure this through WorkingCopy.
std::string FormatValue(const std::string& type, const std::string& name, const void* data, size_t dataLen) {
  if (!data) return std::string();
  const size_t width = WidthOf(type);
  // Only data that is too short is refused: an "int" with 3 bytes yields an empty text, while one
  // with 8 bytes uses the first 4. With kUnknownLen there is nothing to compare, so the caller
  // must supply the full width.
  if (width != 0 && dataLen != kUnknownLen && dataLen < width) {
    HJLOG(HLOG_ERROR, "data length %d is shorter than type %s", static_cast<int>(dataLen), type.c_str());
    return std::string();
  }
  const char* bytes = static_cast<const char*>(data);
  HVellum::Value obj;
  const char* key = name.c_str();
  if (type == "string") {
    // The text ends at the first zero byte, so bytes after an embedded zero are not written.
    obj.AddJsonValue(key, std::string(bytes));
  } else if (type == "int") {
    int32_t v = 0;
    // Copying into a local avoids reading through a cast pointer, as the caller's data need not be
    // aligned for the type.
    if (memcpy_s(&v, sizeof v, bytes, 4) != 0) return std::string();
    obj.AddJsonValue(key, static_cast<int>(v));
  } else if (type == "uint64_t") {
    uint64_t v = 0;
    if (memcpy_s(&v, sizeof v, bytes, 8) != 0) return std::string();
    obj.AddJsonValue(key, v);
  } else if (type == "int64_t") {
    int64_t v = 0;
    if (memcpy_s(&v, sizeof v, bytes, 8) != 0) return std::string();
    obj.AddJsonValue(key, v);
  } else if (type == "double") {
    double v = 0;
    if (memcpy_s(&v, sizeof v, bytes, 8) != 0) return std::string();
    obj.AddJsonValue(key, v);
  } else if (type == "bool") {
    unsigned char v = 0;
    if (memcpy_s(&v, sizeof v, bytes, 1) != 0) return std::string();
    // A nonzero byte counts as true, so 2 is written the same way as 1.
    obj.AddJsonValue(key, v != 0);
  } else if (type == "enum") {
    int32_t v = 0;
    if (memcpy_s(&v, sizeof v, bytes, 4) != 0) return std::string();
    // The number is passed on as decimal text, so the value 3 is added as the string "3", where an
    // "int" row would add the number 3.
    obj.AddJsonValue(key, std::to_string(v));
  } else if (type == "json") {
    // The data is already JSON and is returned unchanged; the row's name does not appear in the
    // result.
    return std::string(bytes);
  }
  return obj.ToString();
}

// Copies type and name out while the lock is held, so a caller keeps no reference into the map.
// For an unknown id it returns false and leaves both outputs untouched.
bool LookupNumeric(int eventId, std::string& type, std::string& name) {
  std::lock_guard<std::mutex> lock(g_schemaMutex);
  auto it = g_metricsMsgMap.find(eventId);
  // The maps are also reachable through the public getters, so the row size is checked before
  // elements 0 and 1 are read.
  if (it == g_metricsMsgMap.end() || it->second.size() < 2) return false;
  type = it->second[0];
  name = it->second[1];
  return true;
}

bool LookupText(const char* eventName, std::string& type, std::string& name) {
  // Must come before find, which would build a std::string from the pointer; doing that from null
  // is undefined.
  if (!eventName) return false;
  std::lock_guard<std::mutex> lock(g_schemaMutex);
  auto it = g_metricsMsgStringMap.find(eventName);
  if (it == g_metricsMsgStringMap.end() || it->second.size() < 2) return false;
  type = it->second[0];
  name = it->second[1];
  return true;
}

// Cuts "id;type;name;private"; false when a token is missing.
bool CutRow(char* msg, char* tokens[4]) {
  // Carries the position from one strtok_s call to the next, so cutting keeps no global state and
  // separate threads can cut their own texts.
  char* context = nullptr;
  for (int i = 0; i < 4; ++i) {
    // Only the first call passes the text; the later ones pass null to continue. A run of
    // semicolons counts as one separator, so "7;int;;0" has three tokens and fails, and an empty
    // field cannot be expressed.
    tokens[i] = strtok_s(i == 0 ? msg : nullptr, ";", &context);
    if (!tokens[i]) return false;
  }
  return true;
}

// Decimal reading that stops at the first non-digit; an id outside the
// 32-bit range is no valid id.
int32_t ReadId(const char* text) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good id.
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  // The result 0 doubles as the error value: text without leading digits gives 0 too, and
  // registration refuses it. Ids must be decimal: "302710784" is 0x120b0000, whereas "0x120b0000"
  // stops at the x and reads as 0.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

// The data bytes with a terminating zero; false when they cannot be copied.
bool WorkingCopy(const char* data, int32_t dataLen, std::unique_ptr<char[]>& out) {
  // Empty data counts as a failure, so the builders produce no record for a length of 0.
  if (dataLen <= 0 || !data) return false;
  // One byte more than the data, all zeroed, so 3 data bytes become a 4-byte buffer ending in
  // zero. The addition is done in size_t, where the largest int32_t length cannot overflow, and
  // nothrow turns a failed allocation into the null checked next.
  out.reset(new (std::nothrow) char[static_cast<size_t>(dataLen) + 1]());
  if (!out) return false;
  return memcpy_s(out.get(), static_cast<size_t>(dataLen), data, static_cast<size_t>(dataLen)) == 0;
}

// The search stops at width, so a field filled to its last byte without a terminator is not read
// past its end.
std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

// Leaves "args" out when the value is empty or does not parse, so bad data costs the record its
// value but not its other fields. The parse matters most for "json" rows, whose text comes
// straight from the data.
void AddArgs(HVellum::Value& record, const std::string& valueText) {
  if (valueText.empty()) return;
  HVellum::Value args;
  if (args.Parse(valueText)) record.Add("args", args);
}

uint64_t Now() { return static_cast<uint64_t>(HClock::GetCurrentTick()); }

}  // namespace

// Adds one numeric row from text such as "301;int;queueDepth;0", which maps id 301 to type int and
// name queueDepth. The buffer must be writable, since cutting puts zeros over the separators, even
// when the call then fails.
int HGauge::RegisterMetricsDataType(char* msg) {
  if (!msg) {
    HJLOG(HLOG_ERROR, "msg is null");
    return -9999;
  }
  char* tok[4];
  if (!CutRow(msg, tok)) {
    HJLOG(HLOG_ERROR, "strtok_s parse failed");
    return -9999;
  }
  int32_t id = ReadId(tok[0]);
  std::lock_guard<std::mutex> lock(g_schemaMutex);
  // The check and the emplace below share one lock, so two threads registering the same id cannot
  // both succeed. Existing rows, built-in ones included, are not replaced.
  if (id == 0 || g_metricsMsgMap.count(id) != 0) {
    HJLOG(HLOG_ERROR, "msg id invalid or has existed");
    return -9999;
  }
  HJLOG(HLOG_INFO, "parse msg success, id = %s, type : %s, name : %s, private : %s", tok[0], tok[1], tok[2], tok[3]);
  // The tokens point into msg; the row stores them as strings of its own, so the caller may reuse
  // the buffer afterwards.
  g_metricsMsgMap.emplace(id, HGaugeRow{tok[1], tok[2], tok[3]});
  return 0;
}

// Works like the numeric form, but the first token is kept as text: "7" here is the key "7" and
// has nothing to do with the numeric id 7. The type is not checked against the names FormatValue
// handles.
int HGauge::RegisterMetricsStringDataType(char* msg) {
  if (!msg) {
    HJLOG(HLOG_ERROR, "msg is null");
    return -9999;
  }
  char* tok[4];
  if (!CutRow(msg, tok)) {
    HJLOG(HLOG_ERROR, "strtok_s parse failed");
    return -9999;
  }
  std::lock_guard<std::mutex> lock(g_schemaMutex);
  if (g_metricsMsgStringMap.count(tok[0]) != 0) {
    HJLOG(HLOG_ERROR, "msg id invalid or has existed");
    return -9999;
  }
  HJLOG(HLOG_INFO, "parse msg success, id = %s, type : %s, name : %s, private : %s", tok[0], tok[1], tok[2], tok[3]);
  g_metricsMsgStringMap.emplace(tok[0], HGaugeRow{tok[1], tok[2], tok[3]});
  return 0;
}

std::map<int32_t, HGaugeRow>& HGauge::GetMetricsMap() { return g_metricsMsgMap; }

std::map<std::string, HGaugeRow>& HGauge::GetMetricsStringMap() { return g_metricsMsgStringMap; }

std::string HGauge::ToString(int eventId, const void* data) {
  std::string type, name;
  if (!LookupNumeric(eventId, type, name)) return std::string();
  // No length is known here, so the caller must provide enough bytes for the row's type, and a
  // terminating zero for text rows.
  return FormatValue(type, name, data, kUnknownLen);
}

std::string HGauge::ToString(const char* eventName, const void* data) {
  std::string type, name;
  if (!LookupText(eventName, type, name)) return std::string();
  return FormatValue(type, name, data, kUnknownLen);
}

// Builds the record for a numeric event. data must be followed by at least dataLen readable bytes,
// which this method cannot verify; FmtMetricsMsgToString compares that length with the message
// header first.
std::string HGauge::GetBaseMetricsString(const HGaugeData* data) {
  if (!data) return std::string();
  std::unique_ptr<char[]> copy;
  if (!WorkingCopy(data->data, data->dataLen, copy)) {
    HJLOG(HLOG_ERROR, "memcpy error");
    return std::string();
  }
  HVellum::Value record;
  // The id goes out as decimal text but the module as a number: 0x120b0001 gives eventId
  // "302710785" and moduleId 4619.
  record.AddJsonValue("eventId", std::to_string(data->eventId));
  record.AddJsonValue("timestamp", Now());
  // The cast to unsigned comes before the shift so that a negative id does not drag sign bits
  // along: -1 gives 65535.
  record.AddJsonValue("moduleId", static_cast<unsigned int>(static_cast<uint32_t>(data->eventId) >> 16));
  record.AddJsonValue("terminalId", std::to_string(data->terminalId));
  std::string type, name;
  // An id without a schema row still produces a record, only without "args".
  if (LookupNumeric(data->eventId, type, name))
    AddArgs(record, FormatValue(type, name, copy.get(), static_cast<size_t>(data->dataLen)));
  return record.ToString();
}

// The text-keyed counterpart: the event name takes the place of the numeric id, there is no
// moduleId, and the header's text fields are added. As above, the dataLen bytes must really be
// there.
std::string HGauge::GetStringBaseMetricsString(const HGaugeDataString* data) {
  if (!data) return std::string();
  std::unique_ptr<char[]> copy;
  if (!WorkingCopy(data->data, data->dataLen, copy)) {
    HJLOG(HLOG_ERROR, "memcpy error");
    return std::string();
  }
  // Cut to the field width first, so the lookup below gets a terminated key even if the field has
  // no zero of its own.
  const std::string eventName = Field(data->eventName, sizeof(data->eventName));
  HVellum::Value record;
  record.AddJsonValue("eventId", eventName);
  record.AddJsonValue("timestamp", Now());
  record.AddJsonValue("terminalId", std::to_string(data->terminalId));
  record.AddJsonValue("type", std::to_string(data->type));
  record.AddJsonValue("transactionId", Field(data->transactionId, sizeof(data->transactionId)));
  record.AddJsonValue("businessType", Field(data->businessType, sizeof(data->businessType)));
  record.AddJsonValue("serviceName", Field(data->serviceName, sizeof(data->serviceName)));
  record.AddJsonValue("userName", Field(data->userName, sizeof(data->userName)));
  std::string type, name;
  if (LookupText(eventName.c_str(), type, name))
    AddArgs(record, FormatValue(type, name, copy.get(), static_cast<size_t>(data->dataLen)));
  return record.ToString();
}

// Checks the two nested lengths, then formats the body. The memory behind msg must hold the 24
// header bytes plus the body length the header declares.
std::string HGauge::FmtMetricsMsgToString(const HMessage* msg) {
  if (!msg) return std::string();
  // Header: five 32-bit fields, then the body length at byte 20; the body at 24.
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(msg);
  uint32_t bodyLen = 0;
  memcpy(&bodyLen, raw + 20, 4);
  const HGaugeData* body = reinterpret_cast<const HGaugeData*>(raw + 24);
  // Has to precede the next check: it makes dataLen readable and keeps the subtraction bodyLen -
  // 12 from wrapping around to a huge value. With a body of 20 bytes, at most 8 data bytes are
  // accepted.
  if (bodyLen < sizeof(HGaugeData)) {
    HJLOG(HLOG_ERROR, "invalid body length=%u", bodyLen);
    return std::string();
  }
  // As unsigned, a negative length becomes very large, such as 4294967295 for -1, and fails the
  // limit below. A length of 0 passes here but is refused by WorkingCopy.
  const uint32_t dataLen = static_cast<uint32_t>(body->dataLen);
  // The inner length must stay inside the body the header declares.
  if (dataLen >= kMaxDataLen + 1 || dataLen > bodyLen - sizeof(HGaugeData)) {
    HJLOG(HLOG_ERROR, "invalid data length=%d", body->dataLen);
    return std::string();
  }
  return GetBaseMetricsString(body);
}

std::string HGauge::StringFmtMetricsMsgToString(const HGaugeDataString* data) {
  if (!data) return std::string();
  // The sign is tested first, so the cast sees only positive values. No outer length exists to
  // compare with, so the caller answers for the size of the block.
  if (data->dataLen <= 0 || static_cast<uint32_t>(data->dataLen) > kMaxDataLen) {
    HJLOG(HLOG_ERROR, "invalid data length=%d", data->dataLen);
    return std::string();
  }
  return GetStringBaseMetricsString(data);
}
