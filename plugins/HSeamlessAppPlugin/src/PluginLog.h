// The plug-in's log lines carry a single space as their module tag.
#ifndef HSEAMLESS_APP_PLUGIN_LOG_H
#define HSEAMLESS_APP_PLUGIN_LOG_H

#include "HJournal.h"

#define RA_LOG(level, ...) HJLOG((level), __VA_ARGS__)
#define RA_LOGE(...) RA_LOG(HLOG_ERROR, __VA_ARGS__)
#define RA_LOGI(...) RA_LOG(HLOG_INFO, __VA_ARGS__)

#endif
