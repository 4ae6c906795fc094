#ifndef KRXCLIENT_HVERSION_H
#define KRXCLIENT_HVERSION_H

#include <QString>
#include <cstdint>

// A dotted version number of up to four parts.
class HVersion {
public:
  explicit HVersion(const QString& text);
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t patch = 0;
  uint32_t build = 0;
};

#endif
