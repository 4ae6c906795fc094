#include "LaunchSummary.h"

namespace krxviewer {

void PrintLaunchSummary(const std::string& link, FILE* out)
{
  fprintf(out, "launch link: %zu bytes\n", link.size());
}

}  // namespace krxviewer
