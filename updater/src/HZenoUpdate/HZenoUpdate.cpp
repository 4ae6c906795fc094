/*
 * Provides the process-wide engine, ends its refresh thread and pass lock on destruction, puts the
 * task fields back to their starting values, and runs the remount of the root file system.
 */
#include "HZenoUpdate.h"

#include "HZenoLog.h"
#include "KrxMacHost.h"

HZenoUpdate* HZenoUpdate::GetInstance() {
  static HZenoUpdate instance;
  return &instance;
}

HZenoUpdate::HZenoUpdate() = default;
// The refresh thread never outlives the engine.
HZenoUpdate::~HZenoUpdate() {
  StopPxTokenThread();
  UnlockPass();
}

int HZenoUpdate::ResetVersionInfo() {
  ZENO_LOG_INFO("clean m_versionInfoLists");
  m_versionInfoLists.clear();
  m_updateStatus = NO_STATUS;
  m_taskId.clear();
  m_zenoPostTimes = 0;
  m_snapshotAlready = false;
  m_allowWin7Upgrade = false;
  m_alreadyPickTimeTimeout = false;
  m_jsonfileActiveFlag = true;
  m_snapshotTiming = "BeforeUpdater";
  // Only tells the refresh thread to end; joining it is left to StopPxTokenThread.
  m_tokenThreadRunning = false;
  return SaveVersionInfo(false);
}

int HZenoUpdate::CloseWriteProtect() {
  const char* argv[] = {"mount", "-o", "remount", "rw", "/", nullptr};
  int ret = krx_macos::RunSystemCommand(argv);
  ZENO_LOG_INFO("remount command return:%d", ret);
  return 0;
}
