/*
 * Gives every camera plug-in log line the same tag and the caller's file, line and function.
 */
#ifndef HCAM_RELAY_LOG_H
#define HCAM_RELAY_LOG_H

#include "HJournal.h"

#define CAM_LOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HCamRelayPlugin] ", "", (level), __VA_ARGS__)
#define CAM_LOGE(...) CAM_LOG(HLOG_ERROR, __VA_ARGS__)
#define CAM_LOGI(...) CAM_LOG(HLOG_INFO, __VA_ARGS__)

#endif
