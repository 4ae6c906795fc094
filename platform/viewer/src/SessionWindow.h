// The viewer's session window and access gateway as a shared UI plug-in sees
// them: the gateway's support message after the load, and the login
// information in answer to the plug-in's pre-login request.
#ifndef KRX_VIEWER_SESSION_WINDOW_H
#define KRX_VIEWER_SESSION_WINDOW_H

#include <cstdint>
#include <string>

#include "KRXViewerHost.h"

namespace krxviewer {

inline constexpr const char* kSharedUIStem = "HSessionBar";
inline constexpr uint32_t kSharedUIModule = 0x370B;

// <bundle>/Contents/PlugIns/libHSessionBarPlugin.so beside the folder of the
// program (as started, argv0), or empty when there is none.
std::string BundledSharedUIPlugin(const char* argv0);

// The login-information JSON the session window hands over for a launch link:
// portal, token, user, desktop, language, session type and the monitor layout
// of the screen (x, y, w, h).
std::string LoginInfoJson(const std::string& link, int x, int y, int w, int h);

class SessionWindow {
public:
  SessionWindow(ViewerHost& host, const std::string& link) : m_host(host), m_link(link) {}
  // GUI thread, after the plug-in's load: takes the screen's layout, attaches
  // the session window's component and delivers the gateway's support message.
  void Start(ViewerHost::Handle plugin);

private:
  static int Arrival(HContext* context, HMessage* msg);

  ViewerHost& m_host;
  std::string m_link;
  std::string m_loginInfo;
  ViewerHost::Handle m_plugin = -1;
};

}  // namespace krxviewer

#endif
