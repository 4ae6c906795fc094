// Shared by the two sender units: builds a text-keyed record, formats it and
// writes it to the metrics log; failures are logged under the caller's name.
#ifndef HGAUGE_RECORD_H
#define HGAUGE_RECORD_H

#include "HGauge.h"

int HGaugeWriteStringRecord(const char* srcFile, const char* function, const char* eventName,
                            const char* serviceName, const char* data, int dataLen, HGaugeHeaderIndexType type);

#endif
