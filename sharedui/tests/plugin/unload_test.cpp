// Unloading the plug-in while its windows are up, through the viewer host
// alone: the windows and workers it leaves behind outlive the unload entry, so
// its code must stay mapped; they are hidden and their timers stopped, and a
// later load takes them back. The program opens the library through the host
// only, so nothing else keeps it loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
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

int CountVisible(const char* name)
{
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == name && w->isVisible()) ++n;
  return n;
}

int VisibleWindows()
{
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) ++n;
  return n;
}

long ResidentKiB()
{
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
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

// First in the program: its first load makes the controller the later loads take back.
TEST(SharedUIUnload, TwentyLoadsAndUnloadsShowOneBallAndStayBounded)
{
  long afterFirst = 0;
  const int cycles = 20;
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE(i);
    Session s;
    ASSERT_GE(s.handle, 0) << s.error;
    s.Start();
    // Each load takes part: it asks the session window for its login and shows its ball.
    ASSERT_TRUE(WaitUntil([&s] { return s.AskedForLogin(); }));
    ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
    ASSERT_TRUE(s.host.WaitIdle());
    QCoreApplication::processEvents();
    EXPECT_EQ(CountVisible("HSmartBall"), 1);
    ASSERT_EQ(s.host.UnloadPlugin(s.handle), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(VisibleWindows(), 0);
    if (i == 0) afterFirst = ResidentKiB();
  }
  const long growth = ResidentKiB() - afterFirst;
  printf("resident growth after the first cycle: %ld KiB over %d cycles\n", growth, cycles - 1);
  EXPECT_LT(growth, (cycles - 1) * 512L) << growth << " KiB over " << cycles - 1 << " cycles";
}

TEST(SharedUIUnload, WindowsGoAtTheUnloadAndComeBackWithTheNextLoad)
{
  QPointer<QWidget> ball, toolbar;
  {
    Session s;
    ASSERT_GE(s.handle, 0) << s.error;
    s.Start();
    ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
    ball = Visible("HSmartBall");
    // The platform reports the shared desktop started: the toolbar and its animation come up.
    s.host.DeliverText(s.handle, {0, 0x110a, 0, 0x370b, 0x3716}, R"({"type":"start","result":true})");
    ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") != nullptr; }));
    toolbar = Visible("HSharedUI");
    EXPECT_EQ(s.host.UnloadPlugin(s.handle), 0);
  }
  EXPECT_TRUE(StillMapped());
  QCoreApplication::processEvents();
  EXPECT_EQ(VisibleWindows(), 0);
  // Kept alive, hidden, their timers stopped: a second of events shows nothing again.
  ASSERT_FALSE(ball.isNull());
  ASSERT_FALSE(toolbar.isNull());
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 1000) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(VisibleWindows(), 0);
  for (QTimer* timer : toolbar->findChildren<QTimer*>()) EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();

  // The next load takes the same windows back as they were: the toolbar shown,
  // the ball hidden behind it.
  Session again;
  ASSERT_GE(again.handle, 0) << again.error;
  ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") != nullptr; }));
  EXPECT_EQ(Visible("HSharedUI"), toolbar.data());
  EXPECT_FALSE(ball.isNull());
  EXPECT_EQ(Visible("HSmartBall"), nullptr);
  EXPECT_EQ(again.host.UnloadPlugin(again.handle), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(VisibleWindows(), 0);
}
