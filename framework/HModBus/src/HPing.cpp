// Reachability ping whose outcome only goes to the log.
#include <string>

#include "HHostFacts.h"
#include "HJournal.h"
#include "HModBus.h"
#include "zorvic.h"

namespace {

// The address must reach ping as its one target argument: nothing that the
// runner would split, and nothing that ping would take for an option.
bool IsSingleTarget(const char* address)
{
  if (address[0] == '\0' || address[0] == '-') {
    return false;
  }
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(address); *p; ++p) {
    if (*p == ' ' || *p < 0x20 || *p == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" void CheckNetworkConnectedIPTask(const char* address)
{
  if (address == nullptr) {
    return;
  }
  // The runner appends its count arguments in place, so the buffer keeps its full size.
  char command[HNET_MIN_BUFFER] = {0};
  if (sprintf_s(command, sizeof(command), "ping %s", address) < 0) {
    return;
  }
  HJLOG(HLOG_INFO, "ping qor:cmd=%s", command);
  if (!IsSingleTarget(address)) {
    HJLOG(HLOG_INFO, "ping failed");
    return;
  }
  std::string output;
  if (HKrxUtils::ExecuteSystemCmd(command, "r", output)) {
    HJLOG(HLOG_INFO, "%s", output.c_str());
  } else {
    HJLOG(HLOG_INFO, "ping failed");
  }
}
