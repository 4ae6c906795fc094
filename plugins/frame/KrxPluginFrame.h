// What every feature plug-in and the display plug-in share: their message
// types, the two-field instance record kept in the context's private slot, and
// the metrics record that is turned into JSON and written to the metrics log.
#ifndef KRX_PLUGIN_FRAME_H
#define KRX_PLUGIN_FRAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "HGauge.h"
#include "HJournal.h"
#include "HModBus.h"
#include "zorvic.h"

// Feature message types: the feature number sits in the high byte.
#define HMSG_FILESHARE_COMMON 0x2701
#define HMSG_REMOTE_APP_COMMON 0x2A00
#define HMSG_REMOTE_APP_0x2A06 0x2A06
#define HMSG_SIGNON_COMMON 0x1F00
#define HMSG_DISK_COMMON 0x157A
#define HMSG_USB_COMMON 0x2800
#define HMSG_SESSION_WINDOW_0x3001 0x3001
#define HMSG_SESSION_WINDOW_0x3084 0x3084
#define HMSG_METRICS_DATA 0x2F01

// The record four plug-ins keep in the private slot: a state flag (1 after
// load, its later meaning per plug-in) and the feature object.
template <class Feature>
struct KrxPluginRecord {
  uint8_t state;
  Feature* feature;
};

namespace krxframe {

constexpr size_t kMetricsBufferSize = 4096;
constexpr size_t kMetricsBodyHeader = sizeof(HGaugeData);

// Fills buffer (zeroed first) with a metrics message from srcModule to the
// metrics module carrying an HGaugeData body. Returns the copy's result code
// (0 on success); the record is unusable otherwise.
inline int BuildMetricsRecord(void* buffer, size_t size, uint32_t srcModule, int32_t terminalId, int32_t eventId,
                              const void* data, int32_t dataLen)
{
  const size_t need = HMESSAGE_HEADER_SIZE + kMetricsBodyHeader;
  if (buffer == nullptr || size < need || dataLen < 0) {
    return 22;
  }
  std::memset(buffer, 0, size);
  HMessage* msg = static_cast<HMessage*>(buffer);
  msg->srcEndpoint = 0;
  msg->srcModule = srcModule;
  msg->dstEndpoint = 0;
  msg->dstModule = HMODULE_METRICS;
  msg->type = HMSG_METRICS_DATA;
  msg->length = static_cast<uint32_t>(kMetricsBodyHeader + static_cast<size_t>(dataLen));
  HGaugeData* body = reinterpret_cast<HGaugeData*>(static_cast<uint8_t*>(buffer) + HMESSAGE_HEADER_SIZE);
  body->terminalId = terminalId;
  body->eventId = eventId;
  body->dataLen = dataLen;
  if (dataLen == 0) {
    return 0;
  }
  return memcpy_s(body->data, size - need, data, static_cast<size_t>(dataLen));
}

// Turns a built record into the metrics text and writes it. An empty text is
// logged under moduleTag as "send metrics data failed" and gives false.
inline bool WriteMetricsRecord(const HMessage* record, const char* moduleTag, std::string* textOut = nullptr)
{
  const std::string text = HGauge::FmtMetricsMsgToString(record);
  if (text.empty()) {
    HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, moduleTag, "", HLOG_ERROR,
                                 "send metrics data failed");
    return false;
  }
  HJournal::GetInstance()->Metrics("%s", text.c_str());
  if (textOut != nullptr) {
    *textOut = text;
  }
  return true;
}

}  // namespace krxframe

#endif
