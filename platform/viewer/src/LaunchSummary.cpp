/*
 * Writes what HGrammarLoginSummary makes of the launch link to the stream.
 */
#include "LaunchSummary.h"

#include "HGrammarSummary.h"

namespace krxviewer {

void PrintLaunchSummary(const std::string& link, FILE* out)
{
  fputs(HGrammarLoginSummary(link.c_str()).c_str(), out);
}

}  // namespace krxviewer
