/*
 * Runs the URL helper: it takes one link, as the first argument or as a file-open event, and
 * leaves it to UrlStartupEventFilter to start the right program. Options are answered first, then
 * crash capture and the log file are set up, then the Qt application starts. Work on a link waits
 * for the event loop. A handled link ends the process through exit() inside the filter, so
 * app.exec() does not normally return.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "HCrashGuard.h"
#include "HJournal.h"
#include "KrxLinkText.h"
#include "KrxRoot.h"
#include "UrlStartupEventFilter.h"

static const char* const KRX_VERSION = "24.6.4.0";
static const char* const KRXCLIENT_DUMP_PATH = "/var/log/NimbrelLog/";
static std::string g_logDirPath;
static const int kLinkEventWaitMs = 3000;
static const char* const kUsage =
    "usage: UrlSchemeHelper [LINK]\n"
    "Hands an ovcloud://, ovcloud2:// or ovqel: link on to the program it is for.\n"
    "Without a link it waits a short while for one from the system, then ends with 2.\n";

// Points stdout and stderr at a new log file, whose name holds the process id and the time so that
// runs do not share one. The folder is worked out on the first call and kept in g_logDirPath.
void configLogFile() {
  if (g_logDirPath.empty()) {
    const char* home = getenv("HOME");
    g_logDirPath = std::string(home ? home : "") + "/Library/Logs/Nimbrel/clientlog/";
  }
  QDir().mkpath(QString::fromStdString(g_logDirPath));
  std::string file = g_logDirPath + "/" + "krxhelper-" + std::to_string(getpid()) + "-" +
                     QDateTime::currentDateTime().toString("yyyyMMddhhmmss").toStdString() + ".log";
  // A trial open: freopen closes the old stream even when it fails, so a file that cannot be
  // opened must be noticed before stdout is touched.
  FILE* f = fopen(file.c_str(), "a+");
  if (f == nullptr) return;
  fclose(f);
  if (freopen(file.c_str(), "a+", stdout) == nullptr) return;
  if (freopen(file.c_str(), "a+", stderr) == nullptr) return;
  // Line buffering gets each finished line into the file at once, rather than when a buffer fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

long long getLogFileSize() {
  long long total = 0;
  DIR* dir = opendir(g_logDirPath.c_str());
  if (!dir) return 0;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (stat((g_logDirPath + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  closedir(dir);
  return total;
}

int main(int argc, char* argv[]) {
  // No link begins with '-': such an argument is an option, never handed on.
  if (argc > 1 && argv[1][0] == '-') {
    // Answered before configLogFile runs, so the usage text reaches the terminal and not the log
    // file. Asking for help ends with 0, an unknown option with 2.
    bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    if (!help) fprintf(stderr, "UrlSchemeHelper: unknown option %s\n", krxlink::LogEscaped(argv[1]).c_str());
    fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  HCrashGuard::CaptureException(KrxSystemPath(KRXCLIENT_DUMP_PATH).c_str());
  configLogFile();
  const std::string tilde(38, '~');
  HJLOG(HLOG_INFO, "%s", tilde.c_str());
  HJLOG(HLOG_INFO, "Start Client Helper(Mac OS X): pid:%d", static_cast<int>(getpid()));
  HJLOG(HLOG_INFO, "System: %s", "Tallisk Client Helper");
  HJLOG(HLOG_INFO, "Version: %s", KRX_VERSION);
  HJLOG(HLOG_INFO, "Build: %s %s", __DATE__, __TIME__);
  HJLOG(HLOG_INFO, "%s", tilde.c_str());

  QApplication app(argc, argv);
  QCoreApplication::setApplicationName("NimbrelClientHelper");
  // Installed before the event loop runs, so that a link event arriving at its start is not
  // missed.
  app.installEventFilter(UrlStartupEventFilter::instance());
  // This platform has no file-open events: a desktop entry for the schemes passes the
  // link as the first argument.
  if (argc > 1) {
    QByteArray link(argv[1]);
    // A zero timer fires once app.exec() is running. The lambda holds its own copy of the link, as
    // the local one is gone by then.
    QTimer::singleShot(0, &app, [link] { UrlStartupEventFilter::instance()->OpenLinkText(link); });
  } else {
    // A link event, where the system sends one, comes as the event loop starts:
    // a helper started without one gives up after a short wait, never hangs.
    QTimer::singleShot(kLinkEventWaitMs, &app, [] { UrlStartupEventFilter::instance()->NoLinkGiven(); });
  }
  return app.exec();
}
