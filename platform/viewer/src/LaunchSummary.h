// What the viewer prints about the launch link it was started with.
#ifndef KRX_VIEWER_LAUNCH_SUMMARY_H
#define KRX_VIEWER_LAUNCH_SUMMARY_H

#include <cstdio>
#include <string>

namespace krxviewer {

// Writes the summary to out. The link carries credentials: nothing of its text
// may be printed.
void PrintLaunchSummary(const std::string& link, FILE* out);

}  // namespace krxviewer

#endif
