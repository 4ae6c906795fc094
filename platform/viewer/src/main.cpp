// KRXViewer stand-in: started with the launch link as its only argument.
//
// Environment:
//   KRX_VIEWER_PLUGINS  plug-ins to host, "path[:stem[:moduleId]]" joined by ";"
//                       (stem defaults to the one the file name suggests, the
//                       module id, decimal or 0x-hex, to 0)
//   KRX_VIEWER_RUN_MS   how long the plug-ins stay connected, with the Qt event
//                       loop running (default 0); with KRX_VIEWER_UNTIL, the most
//                       the run waits (default 10000)
//   KRX_VIEWER_UNTIL    windows, joined by ";", whose showing ends the run: each
//                       "Name" (a visible top-level window of that object name) or
//                       "Name/Child" (with a descendant named Child); the run ends
//                       once all are there and every click is made, and fails
//                       when the time runs out first
//   KRX_VIEWER_RECORD   file to which a line per event is appended (start, load,
//                       every send's header; never a body or the link)
//   KRX_VIEWER_SNAPSHOT folder into which every visible top-level window is saved
//                       as <objectName>.png before the plug-ins are unloaded
//   KRX_VIEWER_DESKTOPS the user's desktop list (a "vms" JSON file), with which the
//                       viewer answers the floating ball's desktop-list request
//   KRX_VIEWER_CLICK    object names of buttons, joined by ";", that the viewer
//                       clicks in order once each is there, as a user would
//   KRX_VIEWER_SCREEN   PNG file for a grab of the whole screen, taken with the
//                       window pictures (on a real display, what the user sees)
//
// Without KRX_VIEWER_PLUGINS the shared UI plug-in is taken from the bundle's
// plug-in folder (<bundle>/Contents/PlugIns, beside the program's folder) when
// it is there; the viewer then plays the access gateway and the session window
// for it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "HUiPortal.h"
#include "KRXViewerHost.h"
#include "LaunchSummary.h"
#include "SessionWindow.h"

namespace {

struct PluginSpec {
  std::string path;
  std::string stem;
  uint32_t moduleId = 0;
};

std::vector<std::string> Split(const std::string& text, char sep)
{
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) {
      return out;
    }
    start = pos + 1;
  }
}

bool ParseSpecs(const char* env, std::vector<PluginSpec>* specs)
{
  if (env == nullptr || *env == '\0') {
    return true;
  }
  for (const std::string& entry : Split(env, ';')) {
    if (entry.empty()) {
      continue;
    }
    std::vector<std::string> parts = Split(entry, ':');
    if (parts.size() > 3 || parts[0].empty()) {
      return false;
    }
    PluginSpec plugin;
    plugin.path = parts[0];
    plugin.stem = parts.size() > 1 && !parts[1].empty() ? parts[1] : krxviewer::PluginStemFromPath(plugin.path);
    if (parts.size() > 2) {
      char* end = nullptr;
      unsigned long v = strtoul(parts[2].c_str(), &end, 0);
      if (end == parts[2].c_str() || *end != '\0' || v > 0xFFFFFFFFul) {
        return false;
      }
      plugin.moduleId = static_cast<uint32_t>(v);
    }
    specs->push_back(plugin);
  }
  return true;
}

const char* PathName(krxviewer::SendPath p)
{
  switch (p) {
    case krxviewer::SendPath::Plain: return "plain";
    case krxviewer::SendPath::Peers: return "peers";
    case krxviewer::SendPath::Gateway: return "gateway";
    case krxviewer::SendPath::SpeChannel: return "channel";
  }
  return "?";
}

const char kUsage[] =
    "usage: KRXViewer <launch link>\n"
    "The session viewer's stand-in: prints what the link carries, hosts the plug-ins\n"
    "and plays the session window for the shared UI plug-in.\n"
    "Environment:\n"
    "  KRX_VIEWER_PLUGINS   path[:stem[:moduleId]];... plug-ins to host (default: the\n"
    "                       shared UI plug-in of the bundle, when there is one)\n"
    "  KRX_VIEWER_RUN_MS    how long the plug-ins stay connected (default 0); with\n"
    "                       KRX_VIEWER_UNTIL the most the run waits (default 10000)\n"
    "  KRX_VIEWER_UNTIL     Name[/Child];... windows whose showing (after every click)\n"
    "                       ends the run; not shown in time: exit status 1\n"
    "  KRX_VIEWER_RECORD    file to which a line per event is appended\n"
    "  KRX_VIEWER_SNAPSHOT  folder for a picture of each visible window\n"
    "  KRX_VIEWER_DESKTOPS  desktop-list file (\"vms\" JSON) for the ball's request\n"
    "  KRX_VIEWER_CLICK     name;name... buttons clicked in order once shown\n"
    "  KRX_VIEWER_SCREEN    PNG file for a grab of the whole screen\n";

bool ReadFile(const char* path, std::string* text)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return !in.bad();
}

QAbstractButton* FindButton(const QString& name)
{
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() != name) continue;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b;
  }
  return nullptr;
}

// A visible top-level window of that name, holding a descendant named child when one is given.
bool Shown(const QString& target)
{
  const QString name = target.section('/', 0, 0), child = target.section('/', 1);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Exposed: the window system shows it, so its first paint is on the way.
    if (w->objectName() != name || !w->isVisible() || !w->windowHandle() || !w->windowHandle()->isExposed()) continue;
    if (child.isEmpty() || w->findChild<QObject*>(child) != nullptr) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    if (argc == 2) fprintf(stderr, "KRXViewer: unknown option %s\n", argv[1]);
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string link = argv[1];
  krxviewer::PrintLaunchSummary(link, stdout);
  fflush(stdout);

  FILE* record = nullptr;
  if (const char* path = getenv("KRX_VIEWER_RECORD"); path && *path) {
    record = fopen(path, "a");
    if (record == nullptr) {
      fprintf(stderr, "KRXViewer: cannot open the record file\n");
      return 1;
    }
    fprintf(record, "start linkLength=%zu\n", link.size());
  }

  std::vector<PluginSpec> specs;
  const char* pluginsEnv = getenv("KRX_VIEWER_PLUGINS");
  if (!ParseSpecs(pluginsEnv, &specs)) {
    fprintf(stderr, "KRXViewer: KRX_VIEWER_PLUGINS is not path[:stem[:moduleId]];...\n");
    return 2;
  }
  if (pluginsEnv == nullptr) {
    const std::string bundled = krxviewer::BundledSharedUIPlugin(argv[0]);
    if (!bundled.empty()) specs.push_back({bundled, krxviewer::kSharedUIStem, krxviewer::kSharedUIModule});
  }
  int runMs = 0;
  if (const char* ms = getenv("KRX_VIEWER_RUN_MS"); ms && *ms) {
    runMs = atoi(ms);
  }
  std::string desktops;
  if (const char* path = getenv("KRX_VIEWER_DESKTOPS"); path && *path) {
    if (!ReadFile(path, &desktops)) {
      fprintf(stderr, "KRXViewer: cannot read the desktop list %s\n", path);
      return 2;
    }
  }
  QStringList until;
  if (const char* names = getenv("KRX_VIEWER_UNTIL"); names && *names) {
    until = QString::fromUtf8(names).split(';', Qt::SkipEmptyParts);
    if (runMs <= 0) runMs = 10000;
  }
  QStringList clicks;
  if (const char* names = getenv("KRX_VIEWER_CLICK"); names && *names) {
    clicks = QString::fromUtf8(names).split(';', Qt::SkipEmptyParts);
  }

  // A Qt program like the real viewer: plug-ins are loaded and unloaded on its
  // GUI thread. Without a display it runs on the offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  int qtArgc = 1;
  QApplication app(qtArgc, argv);

  int status = 0;
  {
    krxviewer::HostOptions options;
    options.entriesOnCallingThread = true;
    // Each send goes to the record as it happens, while its sender is known.
    options.onSent = [record](const krxviewer::SentMessage& s) {
      if (record == nullptr) return;
      fprintf(record, "send seq=%llu from=%s path=%s mode=%d src=%u:0x%X dst=%u:0x%X type=0x%X length=%u\n",
              static_cast<unsigned long long>(s.sequence), s.fromName.c_str(), PathName(s.path), s.mode,
              s.header.srcEndpoint, s.header.srcModule, s.header.dstEndpoint, s.header.dstModule,
              static_cast<unsigned>(s.header.type), s.length);
      fflush(record);
    };
    krxviewer::ViewerHost host(options);
    // The session window's part, for a shared UI plug-in: answers its login request.
    krxviewer::SessionWindow window(host, link);
    std::vector<std::pair<krxviewer::ViewerHost::Handle, uint32_t>> loaded;
    for (const PluginSpec& plugin : specs) {
      int rc = 0;
      std::string error;
      auto h = host.LoadPlugin(plugin.path, plugin.stem, plugin.moduleId, &rc, &error);
      printf("plug-in %s: %s\n", plugin.stem.c_str(), h >= 0 ? "loaded" : error.c_str());
      if (record) {
        fprintf(record, "load stem=%s result=%d\n", plugin.stem.c_str(), h >= 0 ? 0 : rc);
      }
      if (h < 0) {
        status = 1;
        continue;
      }
      loaded.emplace_back(h, plugin.moduleId);
    }
    // The session comes up: each plug-in hears from its feature's server side.
    for (auto& [h, id] : loaded) {
      const uint32_t server = (id & ~0xFFu) | HMODULE_SIDE_SERVER;
      host.Deliver(h, {0, server, 0, id, HMSG_PLATFORM_CONNECT}, nullptr, 0);
      if (id == krxviewer::kSharedUIModule) {
        window.Start(h);
        if (!desktops.empty()) HUiPortalRecorder::AnswerDesktopList(&host, h, desktops);
      }
    }
    // The user's clicks, each once its button is there.
    QTimer clicker;
    if (!clicks.isEmpty()) {
      QObject::connect(&clicker, &QTimer::timeout, [&clicks] {
        if (clicks.isEmpty()) return;
        if (QAbstractButton* b = FindButton(clicks.front())) {
          printf("click %s\n", clicks.front().toUtf8().constData());
          clicks.pop_front();
          b->click();
        }
      });
      clicker.start(50);
    }
    QTimer watcher;
    if (!until.isEmpty()) {
      // The run lasts until what it waits for is on screen, not for a fixed time.
      QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!clicks.isEmpty()) return;
        for (const QString& target : until)
          if (!Shown(target)) return;
        watcher.stop();
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible()) w->repaint();
        QCoreApplication::processEvents();
        QCoreApplication::quit();
      });
      watcher.start(20);
    }
    if (runMs > 0) {
      QTimer::singleShot(runMs, &app, &QCoreApplication::quit);
      app.exec();
      if (watcher.isActive()) {
        watcher.stop();
        for (const QString& target : until)
          if (!Shown(target)) fprintf(stderr, "KRXViewer: %s not shown within %d ms\n", target.toUtf8().constData(), runMs);
        status = 1;
      }
    } else {
      QCoreApplication::processEvents();
    }
    if (const char* file = getenv("KRX_VIEWER_SCREEN"); file && *file) {
      QCoreApplication::processEvents();
      QScreen* screen = QGuiApplication::primaryScreen();
      const bool saved = screen != nullptr && screen->grabWindow(0).save(QString::fromLocal8Bit(file), "PNG");
      printf("screen: %s\n", saved ? "saved" : "not saved");
      if (!saved) status = 1;
    }
    if (const char* folder = getenv("KRX_VIEWER_SNAPSHOT"); folder && *folder) {
      QCoreApplication::processEvents();
      QDir().mkpath(folder);
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->objectName().isEmpty()) continue;
        const QString file = QDir(folder).filePath(w->objectName() + ".png");
        const bool saved = w->grab().save(file);
        printf("snapshot %s: %s\n", w->objectName().toUtf8().constData(), saved ? "saved" : "not saved");
      }
    }
    for (auto& [h, id] : loaded) {
      const uint32_t server = (id & ~0xFFu) | HMODULE_SIDE_SERVER;
      host.Deliver(h, {0, server, 0, id, HMSG_PLATFORM_DISCONNECT}, nullptr, 0);
    }
    host.WaitIdle();
    clicker.stop();
    HUiPortalRecorder::AnswerDesktopList(nullptr, -1, std::string());
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
      host.UnloadPlugin(it->first);
    }
    for (const QString& name : clicks) {
      fprintf(stderr, "KRXViewer: no button %s to click\n", name.toUtf8().constData());
      status = 1;
    }
    printf("sends: %zu\n", host.SentCount());
  }
  if (record) {
    fclose(record);
  }
  return status;
}
