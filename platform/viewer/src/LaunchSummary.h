// What the viewer prints about the launch link it was started with.
#ifndef KRX_VIEWER_LAUNCH_SUMMARY_H
#define KRX_VIEWER_LAUNCH_SUMMARY_H

#include <cstdio>
#include <string>

namespace krxviewer {

// Writes the summary to out: the link's length, then what it asks for
// (addresses, session type, user, desktop). The link carries credentials: they
// are shown only as their lengths.
void PrintLaunchSummary(const std::string& link, FILE* out);

}  // namespace krxviewer

#endif
