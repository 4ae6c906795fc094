// The plug-in through the viewer host and through its exported entries.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QObject>
#include <QThread>

#include "HSharedMsgTypes.h"
#include "KRXViewerHost.h"
#include "LogCapture.h"

namespace {

using EntryFunc = int (*)(HContext*);

// Opens a plug-in file and looks up its two entries, so a test can call them directly without the
// viewer host. If the open or a lookup fails, the entry pointer concerned stays null, so check
// both before calling.
struct Library {
  // RTLD_NOW resolves undefined functions here, so a missing one gives a null handle at once
  // instead of failing at the first call. RTLD_LOCAL keeps the plug-in's names out of the lookups
  // of libraries loaded later.
  explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
  {
    if (handle) {
      load = reinterpret_cast<EntryFunc>(dlsym(handle, "HSessionBarModuleLoad"));
      unload = reinterpret_cast<EntryFunc>(dlsym(handle, "HSessionBarModuleUnload"));
    }
  }
  // Stays open: the controller outlives the unload by design.
  void* handle;
  EntryFunc load = nullptr;
  EntryFunc unload = nullptr;
};

Library& Probe()
{
  // A function-local static: the probe build is opened on the first call, and later calls share
  // the same handle.
  static Library lib(SHAREDUI_PROBE_PLUGIN);
  return lib;
}

// Runs a shell command and returns what it wrote to standard output; callers that also want
// standard error add 2>&1. The status is the raw value from pclose, so exit code 2 needs
// WEXITSTATUS to be read. If popen fails, the text is empty and the caller's status keeps its
// preset value.
std::string RunCommand(const std::string& command, int* status = nullptr)
{
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  const int rc = pclose(p);
  if (status) {
    *status = rc;
  }
  return out;
}

// A host with the probe plug-in loaded. LoadPlugin is called in the constructor body because rc,
// error and handle are declared after host: by then their initialisers have run and cannot
// overwrite the results. Tests check handle >= 0 before using the host.
struct Loaded {
  krxviewer::HostOptions Options()
  {
    krxviewer::HostOptions o;
    // Load and unload then run on the test's own thread, which the thread check on the controller
    // below depends on.
    o.entriesOnCallingThread = true;
    return o;
  }
  Loaded() : host(Options()) { handle = host.LoadPlugin(SHAREDUI_PROBE_PLUGIN, "HSessionBar", 0x370B, &rc, &error); }
  krxviewer::ViewerHost host;
  int rc = 0;
  std::string error;
  krxviewer::ViewerHost::Handle handle = -1;
};

}  // namespace

// Compares the whole set of exported names, so one extra export fails the test just as a missing
// one does.
TEST(SharedUIExports, OnlyTheEntriesAndTheBoundsCheckedFunctions)
{
  const std::string out = RunCommand(std::string("nm -D --defined-only ") + SHAREDUI_PLUGIN);
  std::set<std::string> names;
  char type = 0;
  char name[512];
  const char* p = out.c_str();
  int used = 0;
  // Each nm line is address, type letter, name. %*s skips the address without counting it, and %n
  // is not counted either, so 2 means a full match. The width 511 leaves room in name for the
  // closing zero, and used then moves p to the next line.
  while (sscanf(p, "%*s %c %511s%n", &type, name, &used) == 2) {
    names.insert(name);
    p += used;
  }
  EXPECT_EQ(names, (std::set<std::string>{"HSessionBarModuleLoad", "HSessionBarModuleUnload", "memcpy_s",
                                          "memset_s", "sscanf_s"}))
      << out;
  // dlsym on a handle also searches the library's dependencies, so the lookups below show that the
  // names resolve, while the nm list above shows that this library defines them.
  void* lib = dlopen(SHAREDUI_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* sym : {"HSessionBarModuleLoad", "HSessionBarModuleUnload", "memcpy_s", "memset_s", "sscanf_s"}) {
    EXPECT_NE(dlsym(lib, sym), nullptr) << sym;
  }
  // The mangled name of HSharedUIController::MessageArrival(HMessage*): an internal method must
  // not be reachable by name.
  EXPECT_EQ(dlsym(lib, "_ZN19HSharedUIController14MessageArrivalEP8HMessage"), nullptr);
}

TEST(SharedUIEntries, LoadAndUnloadOnTheGuiThreadSetAndClearTheSlots)
{
  Loaded l;
  ASSERT_GE(l.handle, 0) << l.error;
  EXPECT_EQ(l.rc, 0);
  HContext* ctx = l.host.Context(l.handle);
  ASSERT_NE(ctx->privateData, nullptr);
  ASSERT_NE(ctx->messageArrival, nullptr);
  auto* controller = static_cast<QObject*>(ctx->privateData);
  EXPECT_STREQ(controller->metaObject()->className(), "HSharedUIController");
  // A QObject belongs to the thread that created it, so this shows that the load entry built the
  // controller on the calling thread.
  EXPECT_EQ(controller->thread(), QThread::currentThread());
  EXPECT_EQ(l.host.UnloadPlugin(l.handle), 0);
}

TEST(SharedUIEntries, FailuresGiveMinus10000WithTheirLogLines)
{
  Library& lib = Probe();
  ASSERT_TRUE(lib.load && lib.unload);
  LogCapture log;
  EXPECT_EQ(lib.load(nullptr), HMODBUS_ERR_FAIL);
  EXPECT_EQ(lib.unload(nullptr), HMODBUS_ERR_FAIL);
  EXPECT_TRUE(log.Has("Invalid context ptr", HLOG_ERROR)) << log.All();

  // A zeroed context made by hand, with no host behind it, so the entries' own checks are what is
  // tested.
  auto* ctx = static_cast<HContext*>(calloc(1, sizeof(HContext)));
  ASSERT_EQ(lib.load(ctx), 0);
  // Kept in a local because unload clears the slot in the context; the call after the unload below
  // needs the old pointer.
  HMessageArrivalFunc arrival = ctx->messageArrival;
  ASSERT_NE(arrival, nullptr);
  // A null context is a failure, but a null message with a good context returns 0 and only logs a
  // warning.
  EXPECT_EQ(arrival(nullptr, nullptr), HMODBUS_ERR_FAIL);
  EXPECT_EQ(arrival(ctx, nullptr), 0);
  EXPECT_TRUE(log.Has("Invalid msg.", HLOG_WARN)) << log.All();

  EXPECT_EQ(lib.unload(ctx), 0);
  EXPECT_EQ(ctx->privateData, nullptr);
  EXPECT_EQ(ctx->messageArrival, nullptr);
  // The destination and the type are ones a loaded controller handles, so the failure expected
  // here comes from the missing controller and not from the message.
  HMessage msg = {};
  msg.dstModule = 0x370b;
  msg.type = HMSG_SHAREDUI_START_SHARED;
  EXPECT_EQ(arrival(ctx, &msg), HMODBUS_ERR_FAIL);
  EXPECT_TRUE(log.Has("Invalid sharedUIController ptr", HLOG_ERROR)) << log.All();
  EXPECT_FALSE(log.Contains("probe DealStartSharedMsg"));
  free(ctx);
}

TEST(SharedUIDispatch, EachRegisteredTypeReachesItsOwnHandler)
{
  static const struct {
    int type;
    const char* handler;
  } kTable[] = {
      {0x3700, "DealStartSharedMsg"},          {0x3701, "DealQORSupportInfoMsg"},
      {0x3702, "DealSaveSharedUIInfoMsg"},     {0x3703, "DealPreLoginInfoMsg"},
      {0x3704, "DealUpdateShowRectMsg"},       {0x3705, "DealUpdateJoinerListMsg"},
      {0x3706, "DealAddedJoinerMsg"},          {0x3707, "DealRemoveJoinerMsg"},
      {0x3708, "DealCloseSharedSpaceMsg"},     {0x3709, "DealChangeRemoteCtlStateMsg"},
      {0x370a, "DealMouseReleaseEventMsg"},    {0x370b, "DealLowBandWidthMsg"},
      {0x370c, "DealScreenImageResponseMsg"},  {0x370d, "DealNegotiationInfoReqMsg"},
      {0x370e, "DealNegotiationReplyMsg"},     {0x370f, "DealShowUserConfigMsg"},
      {0x3710, "DealSwitchStatusChangeMsg"},   {0x3711, "DealUpdateNetStatusMsg"},
      {0x3712, "DealUpdateFPSMsg"},            {0x3713, "DealUpdateBandWidthMsg"},
      {0x3714, "DealMouseMoveEventMsg"},       {0x3715, "DealJoinerLogoutMsg"},
      {0x3716, "DealSharedIsSuccessMsg"},      {0x3717, "DealSetTokenMsg"},
      {0x3718, "DealSharedEndMsg"},            {0x3719, "DealUpdateQOEInfoMsg"},
      {0x371a, "DealUpdateAppWindowInfoMsg"},  {0x371b, "DealScreenInfoChangeMsg"},
      {0x378b, "DealUpdateColorFormatMsg"},    {0x378f, "DealToggleUIMsg"},
      {0x2d08, "DealUpdateVmListMsg"},         {0x2d85, "DealUiQtFullScreenMsg"},
      {0x1323, "DealSeizePermissionSuccessMsg"}, {0x1411, "DealCurrentSpeakerMsg"},
      {0x00a1, "DealSharedSlaveExitMsg"},      {0x2a06, "DealShareAppTrayInstallMsg"},
      {0x3001, "DealAddRemoteAppMsg"},
  };
  Loaded l;
  ASSERT_GE(l.handle, 0) << l.error;
  LogCapture log;
  std::set<std::string> handlers;
  for (const auto& row : kTable) {
    handlers.insert(row.handler);
    // Marks the end of the log before this delivery, so only the lines it adds are searched for
    // probes.
    const size_t before = log.Records().size();
    EXPECT_EQ(l.host.Deliver(l.handle, {0, 0x370a, 0, 0x370b, row.type}, nullptr, 0), 0);
    const auto records = log.Records();
    std::vector<std::string> probes;
    for (size_t i = before; i < records.size(); ++i) {
      // rfind with position 0 can match only at the start, which makes this a "starts with" test.
      if (records[i].text.rfind("probe ", 0) == 0) {
        probes.push_back(records[i].text);
      }
    }
    char expected[128];
    snprintf(expected, sizeof expected, "probe %s 0x%x", row.handler, row.type);
    // Comparing the whole list demands exactly one probe line: no handler, a second handler or a
    // wrong one all fail. For 0x3700 the line is "probe DealStartSharedMsg 0x3700".
    EXPECT_EQ(probes, std::vector<std::string>{expected}) << std::hex << row.type;
  }
  // Equal to the number of rows, so no two types share a handler. A new row needs this count
  // raised too.
  EXPECT_EQ(handlers.size(), 37u);
}

TEST(SharedUIDispatch, UnregisteredTypesOnlyLog)
{
  Loaded l;
  ASSERT_GE(l.handle, 0) << l.error;
  LogCapture log;
  // 0x371c, 0x378a and 0x3790 sit right beside registered types, so a range that is one too wide
  // would show up here.
  for (int type : {0x3720, 0x371c, 0x378a, 0x3790, HMSG_PLATFORM_CONNECT}) {
    EXPECT_EQ(l.host.Deliver(l.handle, {0, 0x370a, 0, 0x370b, type}, nullptr, 0), 0);
  }
  EXPECT_TRUE(log.Has("Undefined type: 0x370b, 0x3720.", HLOG_WARN)) << log.All();
  EXPECT_TRUE(log.Has("Undefined type: 0x370b, 0x81.", HLOG_WARN));
  EXPECT_FALSE(log.Contains("probe "));
  EXPECT_EQ(l.host.SentCount(), 0u);
}

TEST(SharedUIHost, BodiesAreFollowedByAZeroByte)
{
  krxviewer::ViewerHost host;
  auto h = host.AttachComponent("reader", 0x370b);
  // Static because messageArrival is a plain function pointer: the lambda may not capture, so it
  // can reach only static or global data.
  static std::string seen;
  host.Context(h)->messageArrival = [](HContext*, HMessage* m) {
    // Takes one byte more than the counted length on purpose. For an empty body, seen is a single
    // zero byte.
    seen.assign(reinterpret_cast<const char*>(m->data), m->length + 1);
    return 0;
  };
  for (uint32_t len : {0u, 1u, 7u, 8u, 9u, 63u}) {
    std::string body(len, 'x');
    host.Deliver(h, {0, 0, 0, 0x370b, 1}, body.data(), len);
    ASSERT_EQ(seen.size(), len + 1);
    EXPECT_EQ(seen.back(), '\0') << len;
  }
}

TEST(SharedUIViewerProgram, LoadsThePluginAndLogsItsConnectMessage)
{
  // Each plug-in entry is path:name:module. The link stands in single quotes because the shell
  // would otherwise take its & as the end of the command.
  const std::string command = std::string("env -u DISPLAY -u QT_QPA_PLATFORM KRX_VIEWER_RUN_MS=50 KRX_VIEWER_PLUGINS='") +
                              SHAREDUI_PLUGIN + ":HSessionBar:0x370B' " + VIEWER_PROGRAM +
                              " 'ovcloud://pxUrl=https%3A%2F%2F127.0.0.1&token=t' 2>&1";
  int status = -1;
  const std::string out = RunCommand(command, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("plug-in HSessionBar: loaded"), std::string::npos) << out;
  EXPECT_NE(out.find("Undefined type: 0x370b, 0x81."), std::string::npos) << out;
}

TEST(SharedUIEntries, DeliveriesBeforeAnUnloadArriveOnTheDeliveryThreadNoneAfter)
{
  std::mutex mutex;
  std::vector<std::thread::id> probeThreads;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) {
    if (r.text.rfind("probe DealStartSharedMsg", 0) == 0) {
      // The sink runs on whichever thread writes the log line, hence the lock.
      std::lock_guard<std::mutex> lock(mutex);
      probeThreads.push_back(std::this_thread::get_id());
    }
  });
  {
    // The inner scope destroys the host before the sink is taken away and before the mutex and
    // list it refers to go out of scope.
    Loaded l;
    ASSERT_GE(l.handle, 0) << l.error;
    for (int i = 0; i < 20; ++i) {
      l.host.Post(l.handle, {0, 0x370a, 0, 0x370b, HMSG_SHAREDUI_START_SHARED}, nullptr, 0);
    }
    EXPECT_EQ(l.host.UnloadPlugin(l.handle), 0);
    // Posted after the unload, so it must reach no handler: the count below is 20, not 21.
    l.host.Post(l.handle, {0, 0x370a, 0, 0x370b, HMSG_SHAREDUI_START_SHARED}, nullptr, 0);
    EXPECT_TRUE(l.host.WaitIdle());
  }
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  ASSERT_EQ(probeThreads.size(), 20u);
  for (const auto& id : probeThreads) {
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(SharedUIViewerProgram, UsageOnHelpAndRefusals)
{
  struct Case {
    // Pasted into the shell command as it stands, so any quotes the shell needs are part of the
    // text; the empty string runs the viewer with no arguments.
    const char* args;
    int status;
    const char* text;
  } cases[] = {{"--help", 0, "usage: KRXViewer <launch link>"},
               {"--bogus", 2, "KRXViewer: unknown option --bogus"},
               {"", 2, "usage: KRXViewer"},
               {"'ovcloud://useGw=0' extra", 2, "usage: KRXViewer"}};
  for (const Case& c : cases) {
    int status = -1;
    const std::string out =
        RunCommand(std::string("env -u KRX_VIEWER_PLUGINS ") + VIEWER_PROGRAM + " " + c.args + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.args << "\n" << out;
    EXPECT_EQ(out.find("loaded"), std::string::npos) << out;
  }
  int status = -1;
  const std::string out = RunCommand(std::string("env -u KRX_VIEWER_PLUGINS KRX_VIEWER_DESKTOPS=/nonexistent/d.json ") +
                                         VIEWER_PROGRAM + " 'ovcloud://useGw=0' 2>&1",
                                     &status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_NE(out.find("cannot read the desktop list"), std::string::npos) << out;
}

TEST(SharedUIViewerProgram, BundledPluginAsksForTheLoginAndTakesIt)
{
  char tmpl[] = "/tmp/sharedui_viewerXXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
  // string literal.
  const std::string root = mkdtemp(tmpl);
  const std::string contents = root + "/KRXViewer.app/Contents";
  const std::string record = root + "/record.txt";
  const std::string snapshot = root + "/snapshot";
  RunCommand("mkdir -p '" + contents + "/MacOS' '" + contents + "/PlugIns' && cp '" + SHAREDUI_PROBE_PLUGIN + "' '" +
             contents + "/PlugIns/libHSessionBarPlugin.so'");
  // Started under the bundle's name, as the launcher does; no plug-in list.
  const std::string command = std::string("cd '") + root + "' && env -u DISPLAY -u QT_QPA_PLATFORM -u KRX_VIEWER_PLUGINS " +
                              "KRX_VIEWER_RUN_MS=30000 KRX_VIEWER_UNTIL=HSmbDesktopListWidget/HSmbDesktopWidget KRX_VIEWER_RECORD='" + record +
                              "' KRX_VIEWER_SNAPSHOT='" + snapshot +
                              "' KRX_VIEWER_DESKTOPS='" + VIEWER_DESKTOPS + "' KRX_VIEWER_CLICK=desktopListButton" +
                              " bash -c 'exec -a \"" + contents + "/MacOS/KRXViewer\" \"$0\" \"$1\"' " + VIEWER_PROGRAM +
                              " 'ovcloud://useGw=0&pxUrl=https%3A%2F%2F127.0.0.1&token=tok-SECRET&userName=bob&language=en' 2>&1";
  int status = -1;
  const std::string out = RunCommand(command, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("plug-in HSessionBar: loaded"), std::string::npos) << out;
  // The session window's answer reached the plug-in and was parsed on the GUI thread.
  EXPECT_NE(out.find("QOR Support Info End."), std::string::npos) << out;
  EXPECT_NE(out.find("Pre Login Info End."), std::string::npos) << out;
  // The link's %3A%2F%2F has been decoded to ://, and the token appears only as its length:
  // tok-SECRET has 10 characters.
  EXPECT_NE(out.find("pxUrl: https://127.0.0.1, companyId: , sharedSpaceId: , tokenSize: 10"), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-SECRET"), std::string::npos);
  const std::string sends = RunCommand("grep '^send' '" + record + "'");
  EXPECT_NE(sends.find("from=HSessionBar path=plain mode=0 src=1:0x370B dst=0:0x300B type=0x3783"), std::string::npos)
      << sends;
  EXPECT_EQ(sends.find("from= "), std::string::npos) << sends;
  // The ball's desktop-list button asked, the viewer answered with its file's two desktops.
  EXPECT_NE(out.find("click desktopListButton"), std::string::npos) << out;
  EXPECT_NE(out.find("snapshot HSmbDesktopListWidget: saved"), std::string::npos) << out;
  // Its two cards, read off the picture by an outside reader (dark text on white for it).
  QImage list(QString::fromStdString(snapshot + "/HSmbDesktopListWidget.png"));
  ASSERT_FALSE(list.isNull());
  // One byte per pixel, so the scan below can index a line directly by x.
  list = list.convertToFormat(QImage::Format_Grayscale8);
  list.invertPixels();
  // Only what is drawn: the reader finds nothing in a mostly empty screen.
  QRect drawn;
  // The corner pixel stands for the background; drawn grows to the smallest box holding every
  // pixel that differs from it.
  const uchar ground = list.constScanLine(0)[0];
  for (int y = 0; y < list.height(); ++y)
    for (int x = 0; x < list.width(); ++x)
      if (list.constScanLine(y)[x] != ground) drawn |= QRect(x, y, 1, 1);
  ASSERT_FALSE(drawn.isEmpty());
  ASSERT_TRUE(list.copy(drawn.adjusted(-16, -16, 16, 16)).save(QString::fromStdString(root + "/list.png")));
  // The lone dash sends the recognised text to standard output, and --psm 11 looks for scattered
  // text in no particular order.
  const std::string cards = RunCommand(std::string("OMP_THREAD_LIMIT=1 ") + TESSERACT_PROGRAM + " '" + root +
                                       "/list.png' - --psm 11 2>/dev/null");
  EXPECT_NE(cards.find("Office desktop"), std::string::npos) << cards;
  EXPECT_NE(cards.find("Build machine"), std::string::npos) << cards;
  RunCommand("rm -rf '" + root + "'");

  // Without the file the viewer runs as before.
  const std::string bare = RunCommand(std::string("env -u DISPLAY -u KRX_VIEWER_PLUGINS KRX_VIEWER_RUN_MS=10 ") +
                                      VIEWER_PROGRAM + " 'ovcloud://useGw=0' 2>&1", &status);
  EXPECT_EQ(status, 0) << bare;
  EXPECT_EQ(bare.find("plug-in"), std::string::npos) << bare;
}

namespace {

// An X server of its own on a free display; the display's number, or -1.
struct Xvfb {
  // With -displayfd the server picks a free display itself and writes its number and a newline to
  // the pipe once it is ready, so the read below also waits for the start-up.
  Xvfb()
  {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execl(XVFB_PROGRAM, XVFB_PROGRAM, "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers copied
      // from the test process.
      _exit(127);
    }
    // The parent must close its own write end: otherwise, if the child dies without writing, the
    // read would never see the end of the pipe and would block.
    close(fds[1]);
    std::string text;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') text += c;
    close(fds[0]);
    if (!text.empty()) display = std::stoi(text);
  }
  ~Xvfb()
  {
    // After a failed pipe or fork pid is -1, and kill(-1) would signal every process the user may
    // signal. The wait after the signal reaps the child.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int display = -1;
};

}  // namespace

// The ball on a real X display, as the user sees it: the screen is grabbed
// from the X server and the ball's round face is found on it.
TEST(SharedUIViewerProgram, TheBallShowsOnARealDisplay)
{
  Xvfb x;
  ASSERT_GE(x.display, 0);
  char tmpl[] = "/tmp/sharedui_xvfbXXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string contents = root + "/KRXViewer.app/Contents";
  const std::string screen = root + "/screen.png";
  RunCommand("mkdir -p '" + contents + "/MacOS' '" + contents + "/PlugIns' && cp '" + SHAREDUI_PLUGIN + "' '" +
             contents + "/PlugIns/libHSessionBarPlugin.so'");
  const std::string command = std::string("cd '") + root + "' && env -u QT_QPA_PLATFORM -u KRX_VIEWER_PLUGINS DISPLAY=:" +
                              std::to_string(x.display) + " KRX_VIEWER_RUN_MS=30000 KRX_VIEWER_UNTIL=HSmartBall KRX_VIEWER_SCREEN='" + screen +
                              "' bash -c 'exec -a \"" + contents + "/MacOS/KRXViewer\" \"$0\" \"$1\"' " + VIEWER_PROGRAM +
                              " 'ovcloud://useGw=0&pxUrl=https%3A%2F%2F127.0.0.1&token=t&language=en' 2>&1";
  int status = -1;
  const std::string out = RunCommand(command, &status);
  EXPECT_EQ(status, 0) << out;
  ASSERT_NE(out.find("screen: saved"), std::string::npos) << out;
  const QImage shot(QString::fromStdString(screen));
  // The same size as the server's -screen setting, so the picture covers the whole display.
  ASSERT_EQ(shot.size(), QSize(1280, 800));
  // The good-network face: a disc of the bubble's 60 pixels in the quality panel's green.
  QRect face;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // Green must be bright and lead both red and blue by more than 40, so white and grey fail:
      // (60, 190, 90) counts, (200, 200, 200) does not. The box also grows for green found
      // elsewhere, which would break the upper limit below.
      if (c.green() > 150 && c.green() > c.red() + 40 && c.green() > c.blue() + 40) face |= QRect(x, y, 1, 1);
    }
  // The lower limit leaves room for edge pixels too pale to count; the near-equal width and height
  // stand for roundness.
  EXPECT_GE(face.width(), 50) << face.x() << "," << face.y();
  EXPECT_LE(face.width(), 60);
  EXPECT_NEAR(face.width(), face.height(), 2);
  RunCommand("rm -rf '" + root + "'");
}
