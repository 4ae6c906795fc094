/*
 * Log macros for the print device; being macros, they record the caller's own file, line and
 * function.
 */
#ifndef HPRINT_RELAY_LOG_H
#define HPRINT_RELAY_LOG_H

#include "HJournal.h"

#define PRINT_LOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HPrintRelayDevice] ", "", (level), __VA_ARGS__)
#define PRINT_LOGE(...) PRINT_LOG(HLOG_ERROR, __VA_ARGS__)
#define PRINT_LOGI(...) PRINT_LOG(HLOG_INFO, __VA_ARGS__)

#endif
