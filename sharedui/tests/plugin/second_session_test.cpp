// Two sessions in one viewer process on an X server of the test's own, judged by
// what reaches the screen: the server's own picture of its root window, where
// only the windows the current session asked for may be drawn.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include "KRXViewerHost.h"

namespace {

bool WaitUntil(const std::function<bool()>& done, int ms = 10000)
{
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

QWidget* Visible(const char* name)
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == name && w->isVisible()) return w;
  return nullptr;
}

std::string Login(const std::string& user, int useSmartBall)
{
  return std::string(R"({"role":0,"sessionType":1,"useSmartBall":)") + std::to_string(useSmartBall) +
         R"(,"isFullScreen":true,"isMultiScreenDisplay":false,)"
         R"("ClientUserInfo":{"userName":")" + user + R"(","pxUrl":"https://127.0.0.1:1","companyId":"c1","tenantId":"t1",)"
         R"("desktopSid":"desk-)" + user + R"(","tokenV2":"tok","sharedSpaceId":"","languageType":2},)"
         R"("screenInfo":{"count":1,"majorId":0,"screenRect":{"x":0,"y":0,"w":1280,"h":800},)"
         R"("details":[{"screenId":0,"x":0,"y":0,"w":1280,"h":800}]}})";
}
std::string g_login;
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
  explicit Session(const std::string& login) : host(Options())
  {
    g_login = login;
    handle = host.LoadPlugin(SHAREDUI_PLUGIN, "HSessionBar", 0x370b, nullptr, &error);
    g_host = &host;
    g_plugin = handle;
    host.Context(host.AttachComponent("session window", 0x300b))->messageArrival = SessionWindow;
  }
  // The gateway's support message: the plug-in asks for its login.
  bool Start()
  {
    host.DeliverText(handle, {0, 0x370a, 0, 0x370b, 0x3701}, R"({"qorIsSupportShare":true,"roleType":0,"clientId":1})");
    if (!WaitUntil([this] { return !host.SentTo(0x300b).empty(); })) return false;
    if (!host.WaitIdle()) return false;
    QCoreApplication::processEvents();
    return true;
  }
  krxviewer::ViewerHost host;
  std::string error;
  int handle = -1;
};

QImage Screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32); }

// Where the screen is not the bare black root, and whether the ball's green face is on it.
struct Drawn {
  QRect bounds;
  int face = 0;
};
Drawn WhatIsDrawn(const QImage& shot)
{
  Drawn d;
  for (int y = 0; y < shot.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb c = line[x];
      if ((c & 0xffffff) == 0) continue;
      d.bounds |= QRect(x, y, 1, 1);
      if (qGreen(c) > 150 && qGreen(c) > qRed(c) + 40 && qGreen(c) > qBlue(c) + 40) ++d.face;
    }
  }
  return d;
}

}  // namespace

TEST(SharedUISecondSession, OnlyTheNewSessionsWindowsReachTheScreen)
{
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  {
    SCOPED_TRACE("A: a shared desktop, its ball and its toolbar");
    Session a(Login("pat", 1));
    ASSERT_GE(a.handle, 0) << a.error;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
    a.host.DeliverText(a.handle, {0, 0x110a, 0, 0x370b, 0x3716}, R"({"type":"start","result":true})");
    ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") != nullptr; }));
    const QRect toolbar = Visible("HSharedUI")->frameGeometry();
    // The toolbar is on the screen.
    ASSERT_TRUE(WaitUntil([&toolbar] { return WhatIsDrawn(Screen().copy(toolbar)).bounds.isValid(); }));
    ASSERT_EQ(a.host.UnloadPlugin(a.handle), 0);
    ASSERT_TRUE(WaitUntil([] { return !WhatIsDrawn(Screen()).bounds.isValid(); })) << "the unload leaves windows on screen";
  }
  {
    SCOPED_TRACE("B: another user, no sharing: its own ball and nothing else");
    Session b(Login("bob", 1));
    ASSERT_GE(b.handle, 0) << b.error;
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(WaitUntil([] { return Visible("HSmartBall") != nullptr; }));
    QWidget* ball = Visible("HSmartBall");
    Drawn d;
    ASSERT_TRUE(WaitUntil([&d] { return (d = WhatIsDrawn(Screen())).face > 1000; })) << "B's ball never reached the screen";
    EXPECT_TRUE(ball->frameGeometry().contains(d.bounds))
        << "drawn " << d.bounds.x() << "," << d.bounds.y() << " " << d.bounds.width() << "x" << d.bounds.height();
    EXPECT_EQ(Visible("HSharedUI"), nullptr);
    ASSERT_EQ(b.host.UnloadPlugin(b.handle), 0);
    ASSERT_TRUE(WaitUntil([] { return !WhatIsDrawn(Screen()).bounds.isValid(); }));
  }
  {
    SCOPED_TRACE("A again without a ball: nothing on screen");
    Session c(Login("pat", 0));
    ASSERT_GE(c.handle, 0) << c.error;
    ASSERT_TRUE(c.Start());
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    EXPECT_FALSE(WhatIsDrawn(Screen()).bounds.isValid());
    ASSERT_EQ(c.host.UnloadPlugin(c.handle), 0);
  }
}

// An X server of the program's own on a free display, with a black root, before
// the application connects to it; the test listing needs neither.
int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execl(XVFB_PROGRAM, XVFB_PROGRAM, "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-br", "-nolisten",
          "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string display;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  close(fds[0]);
  int rc = 1;
  if (!display.empty()) {
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Kept to the end of the process, as in the other programs of this folder.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    rc = RUN_ALL_TESTS();
  } else {
    fprintf(stderr, "%s did not start\n", XVFB_PROGRAM);
  }
  // Ended without the application's clean-up, which would only see its server go.
  fflush(stdout);
  fflush(stderr);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  _exit(rc);
}
