// Checks made before a download starts.
#include "HZenoUpdate.h"

// Older installations on this platform kept no other configuration path and
// no backup files, so neither asks for a restart.
bool HZenoUpdate::NeedRestartToCompatibleWithOldConfigPath() { return false; }

bool HZenoUpdate::NeedRestartToCleanBackUpFiles() { return false; }
