/*
 * Sends the launcher's log lines to HJournal through a macro, so file, line and function are the
 * caller's.
 */
#ifndef KRX_VIEWER_LAUNCHER_LOG_H
#define KRX_VIEWER_LAUNCHER_LOG_H

#include "HJournal.h"

#define KVL_LOG(level, ...)                                                                            \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [KRXViewerLauncher] ", "", (level), \
                               __VA_ARGS__)

#endif
