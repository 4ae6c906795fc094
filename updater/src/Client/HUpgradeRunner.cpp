/*
 * Runs one update pass from the command line: main registers and parses the options, initialises
 * the engine singleton and hands over to MainTask. MainTask fetches the task, checks versions,
 * waits for the user's consent and then downloads, installs and reports. Each of its early returns
 * ends the pass before the download.
 */
#include <cstdio>
#include "HUpgradeRunner.h"

#include "HJournal.h"
#include "HZenoUpdate.h"

int MainTask() {
  HZenoUpdate* engine = HZenoUpdate::GetInstance();
  if (engine->GetUpdateTaskInfo() != 0) {
    HJLOG(HLOG_ERROR, "get version info failed");
    return -10000;
  }
  engine->CheckVersionInfo();
  if (!engine->IsNeedUpdate()) {
    HJLOG(HLOG_INFO, "not update task");
    engine->ResetVersionInfo();
    return 0;
  }
  // Just -9997 ends the pass here; with any other result it goes on.
  if (engine->LoopCheckPxWhenQvtConnectFailed() == -9997) {
    HJLOG(HLOG_INFO, "LoopCheckPxWhenQvtConnectFailed, failed maybe PX logout");
    return -9997;
  }
  HJLOG(HLOG_INFO, "Has updater task need update");
  if (!engine->DoesUserCommitUpdaterNow(WAIT_FOR_DOWNLOAD)) {
    HJLOG(HLOG_INFO, "user set updater later");
    return 0;
  }
  if (!engine->HasPropertyPrivileges()) {
    HJLOG(HLOG_INFO, "Not have property privileges");
    return -10000;
  }
  // The order is fixed: install needs the download, and the last call clears up after both. From
  // here on the result is 0.
  engine->DownLoadPackage();
  engine->InstallPackage();
  engine->ReportUpdateFinishAndClearEverything();
  return 0;
}

int main(int argc, char** argv) {
  CmdInterpreter cmd(100);
  // Has to come before ParseCmd, which knows only registered names.
  SetInterpreter(cmd);
  if (cmd.ParseCmd(argc, argv) != 0) {
    HJLOG(HLOG_ERROR, "Fail to parse cmd");
    return -1;
  }
  std::string portal = cmd.GetCmdValue("-PxIp");
  std::string token = cmd.GetCmdValue("-token");
  std::string rawToken = cmd.GetCmdValue("-rawToken");
  // An option given without a value reads as empty and so counts as missing.
  if (portal.empty() || token.empty()) {
    HJLOG(HLOG_ERROR, "please set -PxIp and -token");
    return -1;
  }
  std::string language = cmd.GetCmdValue("-language");
  HZenoUpdate* engine = HZenoUpdate::GetInstance();
  if (engine->InitClientUpdater(portal, token, rawToken, language) != 0) {
    // Not a failure: the pass that holds the lock does the work.
    if (engine->m_anotherPassRunning) {
      HJLOG(HLOG_INFO, "another update pass is running");
      HJournal::GetInstance()->StopSystem();
      return 0;
    }
    if (!engine->m_initFailure.empty()) fprintf(stderr, "HUpgradeRunner: %s\n", engine->m_initFailure.c_str());
    return -1;
  }
  // The two switches have to reach the engine before MainTask starts the pass.
  if (cmd.IsSetCmd("-userCommit")) engine->SetUserCommit();
  if (cmd.IsSetCmd("-requirePrivileges")) engine->SetRequirePrivileges();
  int result = MainTask();
  HJLOG(HLOG_INFO, "Stop HJournal");
  HJournal::GetInstance()->StopSystem();
  // The system passes on only the low eight bits of the exit status: -10000 is seen as 240 and
  // -9997 as 243.
  return result;
}
