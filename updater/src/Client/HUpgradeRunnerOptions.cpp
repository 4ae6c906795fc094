#include "HUpgradeRunner.h"

int SetInterpreter(CmdInterpreter& cmd) {
  cmd.AddCmdInfo("-PxIp", "-w", "the IP of PX");
  cmd.AddCmdInfo("-token", "-t", "the px token");
  cmd.AddCmdInfo("-rawToken", "", "the px rawToken");
  cmd.AddCmdInfo("-userCommit", "", "user already commit. need not commit again");
  cmd.AddCmdInfo("-language", "", "chinese or english");
  // Refused as a duplicate, as it always has been: its message shows at every start.
  cmd.AddCmdInfo("-userCommit", "", "User already commit.");
  cmd.AddCmdInfo("-requirePrivileges", "", "requrePrivileges already");
  return 0;
}
