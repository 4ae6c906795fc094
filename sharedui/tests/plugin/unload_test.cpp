// Unloading the plug-in while its windows are up, through the viewer host
// alone: the windows and workers it leaves behind outlive the unload entry, so
// its code must stay mapped; they are hidden and their timers stopped, and a
// later load, another session, starts without them. The program opens the library through the host
// only, so nothing else keeps it loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "KRXViewerHost.h"

// Each load makes its session's windows anew and the earlier ones go; the
// address checker holds freed memory back (256 MB by default), which would read
// as growth here. A small hold-back keeps the growth bound meaningful.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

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
std::string Login(const std::string& user = "pat", int useSmartBall = 1, int sessionType = 1)
{
  return std::string(R"({"role":0,"sessionType":)") + std::to_string(sessionType) +
         R"(,"useSmartBall":)" + std::to_string(useSmartBall) +
         R"(,"isFullScreen":true,"isMultiScreenDisplay":false,)"
         R"("ClientUserInfo":{"userName":")" + user + R"(","pxUrl":"https://127.0.0.1:1","companyId":"c1","tenantId":"t1",)"
         R"("desktopSid":"desk-)" + user + R"(","tokenV2":"tok","sharedSpaceId":"","languageType":2},)"
         R"("screenInfo":{"count":1,"majorId":0,"screenRect":{"x":0,"y":0,"w":1920,"h":1080},)"
         R"("details":[{"screenId":0,"x":0,"y":0,"w":1920,"h":1080}]}})";
}
std::string g_login = Login();

krxviewer::ViewerHost* g_host = nullptr;
int g_plugin = -1;
int SessionWindow(HContext*, HMessage* m)
{
  if (m->type == 0x3783) g_host->DeliverText(g_plugin, {0, 0x300b, 0, 0x370b, 0x3703}, g_login);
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

// The good-network face of a ball, as it paints itself: its green disc.
int FacePixels(QWidget* ball)
{
  const QImage image = ball->grab().toImage();
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > 150 && c.green() > c.red() + 40 && c.green() > c.blue() + 40) ++n;
    }
  return n;
}

// A load in the same viewer process is another session: what the earlier one
// had up (its toolbar, its ball, their timers, its space) does not come back;
// only the new session's login and messages create or show anything.
TEST(SharedUIUnload, ASecondSessionStartsClean)
{
  QPointer<QWidget> ballA, toolbarA;
  std::vector<QPointer<QTimer>> timersA;
  {
    // A: a shared desktop, with its toolbar up.
    g_login = Login("pat");
    Session a;
    ASSERT_GE(a.handle, 0) << a.error;
    a.Start();
    ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
    ballA = Visible("HSmartBall");
    // The platform reports the shared desktop started: the toolbar and its animation come up.
    a.host.DeliverText(a.handle, {0, 0x110a, 0, 0x370b, 0x3716}, R"({"type":"start","result":true})");
    ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") != nullptr; }));
    toolbarA = Visible("HSharedUI");
    for (QTimer* timer : toolbarA->findChildren<QTimer*>()) timersA.emplace_back(timer);
    EXPECT_EQ(a.host.UnloadPlugin(a.handle), 0);
  }
  EXPECT_TRUE(StillMapped());
  QCoreApplication::processEvents();
  EXPECT_EQ(VisibleWindows(), 0);
  // Kept alive, hidden, their timers stopped: a second of events shows nothing again.
  ASSERT_FALSE(ballA.isNull());
  ASSERT_FALSE(toolbarA.isNull());
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 1000) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(VisibleWindows(), 0);
  for (QTimer* timer : toolbarA->findChildren<QTimer*>()) EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();

  {
    // B: another user and desktop, no sharing. Its own ball, and nothing of A's.
    g_login = Login("bob");
    Session b;
    ASSERT_GE(b.handle, 0) << b.error;
    EXPECT_TRUE(toolbarA.isNull());
    EXPECT_TRUE(ballA.isNull());
    for (const auto& timer : timersA) EXPECT_TRUE(timer.isNull());
    EXPECT_EQ(VisibleWindows(), 0);  // nothing before B's own messages
    b.Start();
    ASSERT_TRUE(WaitUntil([&b] { return b.AskedForLogin(); }));
    ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
    ASSERT_TRUE(b.host.WaitIdle());
    QCoreApplication::processEvents();
    EXPECT_EQ(CountVisible("HSmartBall"), 1);
    EXPECT_EQ(Visible("HSharedUI"), nullptr);
    EXPECT_EQ(VisibleWindows(), 1);
    EXPECT_GT(FacePixels(Visible("HSmartBall")), 1000);
    EXPECT_EQ(b.host.UnloadPlugin(b.handle), 0);
  }

  struct Row {
    const char* name;
    int useSmartBall;
    int sessionType;
  } rows[] = {{"no ball asked for", 0, 1}, {"remote applications", 1, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_login = Login("pat", row.useSmartBall, row.sessionType);
    Session s;
    ASSERT_GE(s.handle, 0) << s.error;
    s.Start();
    ASSERT_TRUE(WaitUntil([&s] { return s.AskedForLogin(); }));
    ASSERT_TRUE(s.host.WaitIdle());
    QCoreApplication::processEvents();
    // Neither asks for a window of its own now: a remote-application ball waits for its window.
    EXPECT_EQ(VisibleWindows(), 0);
    if (row.sessionType == 2) {
      // The viewer reports its application window: the session's ball appears in it.
      QWidget window;
      window.setObjectName("KRXViewerWindow");
      window.resize(800, 600);
      window.show();
      const std::string info = R"({"type":0,"handle":)" + std::to_string(reinterpret_cast<uintptr_t>(&window)) +
                               R"(,"isValidAppRect":true,"windowFlag":0,"rect":{"x":0,"y":0,"w":800,"h":600}})";
      s.host.DeliverText(s.handle, {0, 0x300b, 0, 0x370b, 0x371a}, info);
      ASSERT_TRUE(WaitUntil([&window] {
        auto* ball = window.findChild<QWidget*>("HSmartBall");
        return ball != nullptr && ball->isVisible();
      }));
      EXPECT_GT(FacePixels(window.findChild<QWidget*>("HSmartBall")), 1000);
      EXPECT_EQ(Visible("HSharedUI"), nullptr);
      EXPECT_EQ(s.host.UnloadPlugin(s.handle), 0);
      QCoreApplication::processEvents();
      window.hide();
    } else {
      EXPECT_EQ(s.host.UnloadPlugin(s.handle), 0);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(VisibleWindows(), 0);
  }
}

// What an earlier session's last messages left queued for the windows' thread
// (the worker hands it over, the unload comes before the event loop runs it)
// belongs to that session: a load that follows at once shows none of it.
TEST(SharedUIUnload, WorkQueuedByTheEarlierSessionStaysInIt)
{
  struct Row {
    const char* name;
    uint32_t type;
    const char* body;
    bool loopBetween;  // the event loop runs between the unload and the next load
  } rows[] = {
      {"shared desktop started", 0x3716, R"({"type":"start","result":true})", false},
      {"settings asked for", 0x370f, "{}", false},
      {"shared desktop started, then a pause", 0x3716, R"({"type":"start","result":true})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      g_login = Login("pat");
      Session a;
      ASSERT_GE(a.handle, 0) << a.error;
      a.Start();
      ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
      ASSERT_TRUE(a.host.WaitIdle());
      a.host.DeliverText(a.handle, {0, 0x110a, 0, 0x370b, row.type}, row.body);
      ASSERT_TRUE(a.host.WaitIdle());  // handled; what it asks of the windows waits for the event loop
      EXPECT_EQ(a.host.UnloadPlugin(a.handle), 0);
    }
    if (row.loopBetween) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      EXPECT_EQ(VisibleWindows(), 0);  // nothing comes up after the unload either
    }
    g_login = Login("bob", 0);
    Session b;
    ASSERT_GE(b.handle, 0) << b.error;
    b.Start();
    ASSERT_TRUE(WaitUntil([&b] { return b.AskedForLogin(); }));
    ASSERT_TRUE(b.host.WaitIdle());
    // Everything queued so far, A's left-overs among it, runs now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(VisibleWindows(), 0);  // B asked for no ball and shares nothing
    EXPECT_EQ(b.host.UnloadPlugin(b.handle), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(VisibleWindows(), 0);
  }
}
