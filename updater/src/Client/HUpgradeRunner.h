// The updater tool: one update pass of the client.
#ifndef HUPGRADE_RUNNER_H
#define HUPGRADE_RUNNER_H

#include "CmdInterpreter.h"

// The tool's option table; the refused second "-userCommit" is part of it.
int SetInterpreter(CmdInterpreter& cmd);
// One pass: 0, -9997 (the portal ended the wait) or -10000.
int MainTask();

#endif
