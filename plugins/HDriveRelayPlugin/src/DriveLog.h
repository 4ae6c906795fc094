/*
 * Logs the disk plug-in's errors under one tag with the caller's position.
 */
#ifndef HDRIVE_RELAY_LOG_H
#define HDRIVE_RELAY_LOG_H

#include "HJournal.h"

#define DRIVE_TAG " [HDriveRelayPlugin] "
#define DRIVE_LOGE(...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, DRIVE_TAG, "", HLOG_ERROR, __VA_ARGS__)

#endif
