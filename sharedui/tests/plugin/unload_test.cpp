// Unloading the plug-in while its windows are up, through the viewer host
// alone: the windows, timers and workers it leaves behind keep running after
// the unload entry, so its code must stay mapped. The program opens the
// library through the host only, so nothing else keeps it loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include "KRXViewerHost.h"

namespace {

bool WaitUntil(const std::function<bool()>& done, int ms = 8000)
{
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

QWidget* Visible(const char* name)
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == name && w->isVisible()) return w;
  return nullptr;
}

// The session window's part: the login information, with the ball.
const char kLogin[] =
    R"({"role":0,"sessionType":1,"useSmartBall":1,"isFullScreen":true,"isMultiScreenDisplay":false,)"
    R"("ClientUserInfo":{"userName":"pat","pxUrl":"https://127.0.0.1:1","companyId":"c1","tenantId":"t1",)"
    R"("desktopSid":"desk-1","tokenV2":"tok","sharedSpaceId":"","languageType":2},)"
    R"("screenInfo":{"count":1,"majorId":0,"screenRect":{"x":0,"y":0,"w":1920,"h":1080},)"
    R"("details":[{"screenId":0,"x":0,"y":0,"w":1920,"h":1080}]}})";

krxviewer::ViewerHost* g_host = nullptr;
int g_plugin = -1;
int SessionWindow(HContext*, HMessage* m)
{
  if (m->type == 0x3783) g_host->DeliverText(g_plugin, {0, 0x300b, 0, 0x370b, 0x3703}, kLogin);
  return 0;
}

struct Session {
  static krxviewer::HostOptions Options()
  {
    krxviewer::HostOptions o;
    o.entriesOnCallingThread = true;
    return o;
  }
  Session() : host(Options())
  {
    handle = host.LoadPlugin(SHAREDUI_PLUGIN, "HSessionBar", 0x370b, nullptr, &error);
    g_host = &host;
    g_plugin = handle;
    host.Context(host.AttachComponent("session window", 0x300b))->messageArrival = SessionWindow;
  }
  // The gateway's support message: the plug-in asks for its login and shows the ball.
  void Start() { host.DeliverText(handle, {0, 0x370a, 0, 0x370b, 0x3701}, R"({"qorIsSupportShare":true,"roleType":0,"clientId":1})"); }
  bool AskedForLogin() const { return !host.SentTo(0x300b).empty(); }

  krxviewer::ViewerHost host;
  std::string error;
  int handle = -1;
};

bool StillMapped()
{
  void* lib = dlopen(SHAREDUI_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  if (lib != nullptr) dlclose(lib);
  return lib != nullptr;
}

}  // namespace

TEST(SharedUIUnload, WithTheBallAndTheToolbarUpTheEventsGoOn)
{
  {
    Session s;
    ASSERT_GE(s.handle, 0) << s.error;
    s.Start();
    ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
    // The platform reports the shared desktop started: the toolbar and its animation come up.
    s.host.DeliverText(s.handle, {0, 0x110a, 0, 0x370b, 0x3716}, R"({"type":"start","result":true})");
    ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") != nullptr; }));
    EXPECT_EQ(s.host.UnloadPlugin(s.handle), 0);
  }
  EXPECT_TRUE(StillMapped());
  // Two seconds of the windows' timers, animations and repaints after the unload.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 2000) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) w->update();
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Visible("HSharedUI"), nullptr);
}

TEST(SharedUIUnload, FiftyLoadsAndUnloadsInOneProcess)
{
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    Session s;
    ASSERT_GE(s.handle, 0) << s.error;
    s.Start();
    // Each fresh controller takes part: it asks the session window for its login.
    ASSERT_TRUE(WaitUntil([&s] { return s.AskedForLogin(); }));
    ASSERT_TRUE(s.host.WaitIdle());
    QCoreApplication::processEvents();
    ASSERT_EQ(s.host.UnloadPlugin(s.handle), 0);
    QCoreApplication::processEvents();
  }
  EXPECT_NE(Visible("HSmartBall"), nullptr);
}
