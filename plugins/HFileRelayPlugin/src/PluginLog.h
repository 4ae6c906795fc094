// Log lines of the plug-in carry its module tag.
#ifndef HFILE_RELAY_PLUGIN_LOG_H
#define HFILE_RELAY_PLUGIN_LOG_H

#include "HJournal.h"

#define PLUGIN_TAG " [HFileRelayPlugin] "
#define PLUGIN_LOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, PLUGIN_TAG, "", (level), __VA_ARGS__)
#define PLUGIN_LOGE(...) PLUGIN_LOG(HLOG_ERROR, __VA_ARGS__)
#define PLUGIN_LOGI(...) PLUGIN_LOG(HLOG_INFO, __VA_ARGS__)
#define PLUGIN_LOGD(...) PLUGIN_LOG(HLOG_DEBUG, __VA_ARGS__)

#endif
