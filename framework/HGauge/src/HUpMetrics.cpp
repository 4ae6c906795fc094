/*
 * Sends viewer events to the metrics log as text-keyed records. Each event function here collects
 * its fields in a JSON value and passes it through SendValue and SendStringDataToMetric to
 * HGaugeWriteStringRecord. That function lays the text out behind a fixed header, has HGauge
 * format the block and writes the result as one metrics entry. A failed step is logged and comes
 * back to the caller as -10000.
 */
#include <cstring>
#include <memory>

#include "HClock.h"
#include "HGaugeRecord.h"
#include "HJournal.h"
#include "HVellum.h"
#include "zorvic.h"

namespace {

constexpr int kFail = -10000;

// The message is the same for each failure, so the line passed by the caller is what tells the
// failing step apart.
void LogFailure(const char* srcFile, int line, const char* function) {
  HJournal::GetInstance()->Log(srcFile, line, function, " ", "", HLOG_ERROR, "SendStringDataToMetric failed");
}

// A text and its terminator must fit the field.
bool CopyText(char* field, size_t width, const char* text) {
  // Null is refused but an empty text is accepted, which lets senders pass "" as the service name.
  if (!text) return false;
  // The count includes the terminator, so a 32-byte field takes at most 31 characters; longer text
  // fails instead of being cut.
  return memcpy_s(field, width, text, strlen(text) + 1) == 0;
}

int SendValue(const char* eventName, const char* serviceName, const HVellum::Value& value, HGaugeHeaderIndexType type) {
  const std::string text = value.ToString();
  return SendStringDataToMetric(eventName, serviceName, text.c_str(), static_cast<int>(text.size()), type);
}

uint64_t MetricsNow() { return static_cast<uint64_t>(HClock::GetCurrentTick()); }

const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

// Returns 0 only after the record was handed to the journal. The block lives just for this call,
// since the formatted text is a separate string.
int HGaugeWriteStringRecord(const char* srcFile, const char* function, const char* eventName,
                            const char* serviceName, const char* data, int dataLen, HGaugeHeaderIndexType type) {
  if (dataLen < 0) {
    LogFailure(srcFile, __LINE__, function);
    return kFail;
  }
  // Header plus data, so 10 data bytes need 406. No room for a terminator is required because
  // formatting makes its own terminated copy.
  const size_t size = sizeof(HGaugeDataString) + static_cast<size_t>(dataLen);
  // Zeroed memory leaves the fields not set below, such as terminalId and userName, as 0 or empty
  // text.
  std::unique_ptr<char[]> block(new (std::nothrow) char[size]());
  if (!block) {
    LogFailure(srcFile, __LINE__, function);
    return kFail;
  }
  HGaugeDataString* record = reinterpret_cast<HGaugeDataString*>(block.get());
  record->type = type;
  if (!CopyText(record->eventName, sizeof(record->eventName), eventName) ||
      !CopyText(record->serviceName, sizeof(record->serviceName), serviceName)) {
    LogFailure(srcFile, __LINE__, function);
    return kFail;
  }
  record->dataLen = dataLen;
  if (memcpy_s(record->data, static_cast<size_t>(dataLen), data, static_cast<size_t>(dataLen)) != 0) {
    LogFailure(srcFile, __LINE__, function);
    return kFail;
  }
  const std::string text = HGauge::StringFmtMetricsMsgToString(record);
  // Formatting reports its failures as an empty text, including a data length of 0 or above 65536.
  if (text.empty()) {
    LogFailure(srcFile, __LINE__, function);
    return kFail;
  }
  // The text goes in as an argument, so a percent sign in the data is not taken as a format
  // directive.
  HJournal::GetInstance()->Metrics("%s", text.c_str());
  return 0;
}

int SendStringDataToMetric(const char* eventName, const char* serviceName, const char* data, int dataLen,
                           HGaugeHeaderIndexType type) {
  return HGaugeWriteStringRecord(__FILE__, __FUNCTION__, eventName, serviceName, data, dataLen, type);
}

int SendCrateInsToMetric() {
  // Read once, so startTime and endTime are equal and agree with the usedTime of 0.
  const uint64_t now = MetricsNow();
  HVellum::Value v;
  v.AddJsonValue("stepName", std::string("KRXViewerLaunched"));
  v.AddJsonValue("source", std::string("krxviewer"));
  v.AddJsonValue("isSuccess", 1);
  v.AddJsonValue("startTime", now);
  v.AddJsonValue("endTime", now);
  v.AddJsonValue("resultMsg", std::string("ok"));
  v.AddJsonValue("usedTime", 0);
  return SendValue("qel_user_connect", "krxviewer", v, HGAUGE_HEADER_INDEX_2);
}

int SendConnectQorToMetric(uint64_t startTime, int isSuccess) {
  const uint64_t end = MetricsNow();
  HVellum::Value v;
  v.AddJsonValue("stepName", std::string("FirstPack"));
  v.AddJsonValue("source", std::string("krxviewer"));
  v.AddJsonValue("isSuccess", isSuccess);
  v.AddJsonValue("startTime", startTime);
  v.AddJsonValue("endTime", end);
  // Unsigned subtraction: 1000 to 1250 gives 250, but a startTime later than end would wrap to a
  // huge number. It must therefore come from the same clock as MetricsNow.
  v.AddJsonValue("usedTime", static_cast<uint64_t>(end - startTime));
  if (isSuccess == 0) v.AddJsonValue("errorMsg", std::string("timeout"));
  return SendValue("qel_user_connect", "krxviewer", v, HGAUGE_HEADER_INDEX_2);
}

int SendConnectQorToCommonMetric(const std::string& first, const std::string& second, bool success) {
  HVellum::Value v;
  v.AddJsonValue("optName", std::string("尝试连接qor"));
  v.AddJsonValue("optType", std::string("自动流程"));
  v.AddJsonValue("optPosition", std::string("KRXVIEWER"));
  v.AddJsonValue("optState", std::string(success ? "success" : "fail"));
  v.AddJsonValue("optDesc", first + ":" + second);
  return SendValue("qel_user_operation", "KRXVIEWER", v, HGAUGE_HEADER_INDEX_2);
}

int SendModuleProcessTimeoutMetric(const char* moduleName, const char* name, const HMessage* msg, uint32_t cost) {
  if (!msg) {
    HJLOG(HLOG_ERROR, "Message NULL");
    return kFail;
  }
  // Header fields: source module at byte 4, destination module at 12, type at 16.
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(msg);
  uint32_t srcModule = 0, dstModule = 0;
  int32_t msgType = 0;
  // Copied bytewise, so the message needs no particular alignment.
  memcpy(&srcModule, raw + 4, 4);
  memcpy(&dstModule, raw + 12, 4);
  memcpy(&msgType, raw + 16, 4);
  HVellum::Value v;
  // Text turns null into "", because building a std::string from null is undefined.
  v.AddJsonValue("moduleName", std::string(Text(moduleName)));
  v.AddJsonValue("name", std::string(Text(name)));
  v.AddJsonValue("msgSrcModuleId", static_cast<int>(srcModule));
  v.AddJsonValue("msgDstModuleId", static_cast<int>(dstModule));
  v.AddJsonValue("msgType", static_cast<int>(msgType));
  v.AddJsonValue("cost", static_cast<unsigned int>(cost));
  return SendValue("HEVENT_MSG_PROCESS_SLOW", "", v, HGAUGE_HEADER_INDEX_0);
}

int SendTransChangeToMetrics(const char* reason, int errorCode) {
  HVellum::Value v;
  v.AddJsonValue("transChangeReason", std::string(Text(reason)));
  v.AddJsonValue("errorCode", errorCode);
  return SendValue("HEVENT_MSG_TRANS_CHANGE", "", v, HGAUGE_HEADER_INDEX_3);
}
