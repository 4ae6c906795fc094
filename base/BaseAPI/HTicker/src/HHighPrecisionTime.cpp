/*
 * Provides a stopwatch whose start and stop do nothing, so the elapsed time reads 0 milliseconds.
 */
#include "HHighPrecisionTime.h"

struct HHighPrecisionTimePrivate {};

HHighPrecisionTime::HHighPrecisionTime() : d(new HHighPrecisionTimePrivate) {}
HHighPrecisionTime::~HHighPrecisionTime() { delete d; }
void HHighPrecisionTime::Start() {}
void HHighPrecisionTime::Stop() {}
int64_t HHighPrecisionTime::GetElapsedMilliseconds() { return 0; }
