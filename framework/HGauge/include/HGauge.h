// Metrics schema and one-line JSON metrics records, and the ready-made
// senders for the viewer's fixed events.
#ifndef HGAUGE_H
#define HGAUGE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#define HGAUGE_API __attribute__((visibility("default")))

struct HMessage;

// The body of a metrics HMessage: little-endian, no gaps, data follows.
struct HGaugeData {
  int32_t terminalId;
  int32_t eventId;  // module id in the high 16 bits, event number in the low
  int32_t dataLen;
  char data[];
};

// A text-keyed record: the fixed fields, then dataLen data bytes.
struct HGaugeDataString {
  int32_t terminalId;
  int32_t type;  // an HGaugeHeaderIndexType value
  char eventName[128];
  char userName[128];
  char transactionId[64];
  char businessType[32];
  char serviceName[32];
  int32_t dataLen;
  char data[];
};

static_assert(sizeof(HGaugeData) == 12, "HGaugeData layout");
static_assert(sizeof(HGaugeDataString) == 396, "HGaugeDataString layout");

// The record type the senders put into HGaugeDataString::type.
enum HGaugeHeaderIndexType : int32_t {
  HGAUGE_HEADER_INDEX_0 = 0,
  HGAUGE_HEADER_INDEX_1 = 1,
  HGAUGE_HEADER_INDEX_2 = 2,
  HGAUGE_HEADER_INDEX_3 = 3,
};

// A schema row: type, name, private.
using HGaugeRow = std::vector<std::string>;

class HGAUGE_API HGauge {
public:
  // "id;type;name;private"; the text is cut in place. 0, or -9999.
  static int RegisterMetricsDataType(char* msg);
  static int RegisterMetricsStringDataType(char* msg);

  // The live tables; read them only while no registration can run.
  static std::map<int32_t, HGaugeRow>& GetMetricsMap();
  static std::map<std::string, HGaugeRow>& GetMetricsStringMap();

  // The JSON text of one member holding the typed value, the data text itself
  // for a "json" row, or an empty text. Typed rows read their fixed width.
  static std::string ToString(int eventId, const void* data);
  static std::string ToString(const char* eventName, const void* data);

  static std::string GetBaseMetricsString(const HGaugeData* data);
  static std::string GetStringBaseMetricsString(const HGaugeDataString* data);
  static std::string FmtMetricsMsgToString(const HMessage* msg);
  static std::string StringFmtMetricsMsgToString(const HGaugeDataString* data);

  static int SendUsbDriverErrorMetrics(const std::string& driverName);
};

// Senders: 0 when the record was written to the metrics log, -10000 otherwise.
extern "C" {
HGAUGE_API int SendStringDataToMetric(const char* eventName, const char* serviceName, const char* data,
                                      int dataLen, HGaugeHeaderIndexType type);
HGAUGE_API int SendCrateInsToMetric();
HGAUGE_API int SendConnectQorToMetric(uint64_t startTime, int isSuccess);
HGAUGE_API int SendConnectQorToCommonMetric(const std::string& first, const std::string& second, bool success);
HGAUGE_API int SendModuleProcessTimeoutMetric(const char* moduleName, const char* name, const HMessage* msg,
                                              uint32_t cost);
HGAUGE_API int SendTransChangeToMetrics(const char* reason, int errorCode);
}

#endif
