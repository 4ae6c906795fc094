// Records the host hands to the viewer launcher.
#ifndef KRX_VIEWER_LAUNCHER_TYPES_H
#define KRX_VIEWER_LAUNCHER_TYPES_H

#include <string>

#define KRXVIEWERLAUNCHER_API __attribute__((visibility("default")))

// 1 Chinese, 2 English; any other value (0: automatic) follows the system locale.
typedef int LanguageType;

namespace KRXViewerLauncherSpace {

struct PxLoginInfo {
  std::string pxUrl;  // scheme, host and port of the portal, no trailing slash
  std::string token;
  std::string companyId;
};

}  // namespace KRXViewerLauncherSpace

#endif
