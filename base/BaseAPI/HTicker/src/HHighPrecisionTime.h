// Elapsed-time measurement; it measures nothing on this platform.
#ifndef HHIGH_PRECISION_TIME_H
#define HHIGH_PRECISION_TIME_H

#include <stdint.h>

struct HHighPrecisionTimePrivate;

class HHighPrecisionTime {
public:
  HHighPrecisionTime();
  ~HHighPrecisionTime();
  void Start();
  void Stop();
  int64_t GetElapsedMilliseconds();

  // Copying is disabled because the object owns d: the constructor allocates it and the destructor
  // deletes it, so a copy would delete it twice.
  HHighPrecisionTime(const HHighPrecisionTime&) = delete;
  HHighPrecisionTime& operator=(const HHighPrecisionTime&) = delete;

private:
  HHighPrecisionTimePrivate* d;
};

#endif
