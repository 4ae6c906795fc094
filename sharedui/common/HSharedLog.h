// Logging of the shared UI plug-in: every line carries the module tag and the
// name of the source it comes from.
#ifndef HSHARED_LOG_H
#define HSHARED_LOG_H

#include "HJournal.h"

#define HSHARED_TAG " [HSharedUI] "

// Each source file defines HSHARED_LOG_SOURCE before including this header.
#define HSLOG(level, ...) \
  HJournal::GetInstance()->Log(HSHARED_LOG_SOURCE, __LINE__, __FUNCTION__, HSHARED_TAG, "", (level), __VA_ARGS__)

#endif
