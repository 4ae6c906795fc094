/*
 * Reports a driver failure as a text-keyed record, with the driver name carried in the serviceName
 * field.
 */
#include "HGaugeRecord.h"
#include "HJournal.h"

int HGauge::SendUsbDriverErrorMetrics(const std::string& driverName) {
  if (driverName.empty()) {
    HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " ", "", HLOG_ERROR, "SendStringDataToMetric failed");
    return -10000;
  }
  // The length passed below leaves out the terminator: 19 bytes.
  static const char kText[] = "Init drivers error.";
  return HGaugeWriteStringRecord(__FILE__, __FUNCTION__, "HGAUGE_USB_DRIVER_ERROR", driverName.c_str(), kText,
                                 static_cast<int>(sizeof(kText) - 1), HGAUGE_HEADER_INDEX_0);
}
