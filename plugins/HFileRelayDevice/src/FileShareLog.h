// Log lines of the device library carry its module tag.
#ifndef FILE_SHARE_LOG_H
#define FILE_SHARE_LOG_H

#include "HJournal.h"

#define FS_LOG(level, ...)                                                                                 \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HFileRelayDevice] ", "", (level), \
                               __VA_ARGS__)
#define FS_LOGE(...) FS_LOG(HLOG_ERROR, __VA_ARGS__)
#define FS_LOGI(...) FS_LOG(HLOG_INFO, __VA_ARGS__)
#define FS_LOGD(...) FS_LOG(HLOG_DEBUG, __VA_ARGS__)

#endif
