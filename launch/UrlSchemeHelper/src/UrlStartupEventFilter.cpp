#include "UrlStartupEventFilter.h"

#include <QCoreApplication>
#include <QFileOpenEvent>
#include <QProcess>
#include <QTextCodec>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "HJournal.h"
#include "KrxExecReport.h"
#include "KrxLinkText.h"
#include "KrxPlist.h"
#include "KrxRoot.h"

UrlStartupEventFilter* UrlStartupEventFilter::instance() {
  static UrlStartupEventFilter* filter = new UrlStartupEventFilter;
  return filter;
}

UrlStartupEventFilter::UrlStartupEventFilter() {
  connect(this, &UrlStartupEventFilter::StartExitSignal, this, &UrlStartupEventFilter::HandleExitSignal);
}

UrlStartupEventFilter::~UrlStartupEventFilter() {
  disconnect(this, &UrlStartupEventFilter::StartExitSignal, this, &UrlStartupEventFilter::HandleExitSignal);
}

void UrlStartupEventFilter::HandleExitSignal() {
  HJLOG(HLOG_INFO, "Start client success,now exit helper.");
  fflush(stdout);
  fflush(stderr);
  exit(0);
}

// A start that failed is not reported as success: no success line, and a failure status.
void UrlStartupEventFilter::ExitWithFailure() {
  HJLOG(HLOG_ERROR, "Start client failed, now exit helper.");
  fflush(stdout);
  fflush(stderr);
  exit(1);
}

QString DecodeLink(const QUrl& url) {
  return QString::fromUtf8(QByteArray::fromPercentEncoding(url.toString().toLatin1()));
}

bool DecodeLinkText(const QByteArray& text, QString* decoded) {
  // The argument's own bytes: a byte that is not UTF-8 before decoding must not
  // pass as a replacement character either.
  QByteArray bytes = QByteArray::fromPercentEncoding(text);
  QTextCodec::ConverterState state;
  *decoded = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  return state.invalidChars == 0 && state.remainingChars == 0;
}

bool UrlStartupEventFilter::eventFilter(QObject* object, QEvent* event) {
  if (event->type() != QEvent::FileOpen) return QObject::eventFilter(object, event);
  QUrl url = static_cast<QFileOpenEvent*>(event)->url();
  if (url.scheme() == QLatin1String("ovqel")) {
    LaunchQel(url);
    return true;
  }
  if (url.isEmpty()) return false;
  QString link = DecodeLink(url);
  RefuseControlCharacters(link);
  HandToLauncher(link);
  return true;
}

// A decoded NUL would cut the argument the started program gets, and a line
// break would make lines of its own in the logs down the chain: such a link is
// refused, its key named.
void UrlStartupEventFilter::RefuseControlCharacters(const QString& decodedLink) {
  krxlink::ControlCharacter control = krxlink::FindControlCharacter(decodedLink.toStdString());
  if (!control.found) return;
  HJLOG(HLOG_ERROR, "The link holds a control character in %s, nothing is started.",
        krxlink::DescribeControlCharacter(control).c_str());
  ExitWithFailure();
}

void UrlStartupEventFilter::HandToLauncher(QString link) {
  if (link.startsWith(QLatin1String("ovcloud2://"))) link.replace(QLatin1String("ovcloud2://"), QLatin1String("ovcloud://"));
  if (!StartKRXLaunch(link.toUtf8())) ExitWithFailure();
  emit StartExitSignal();
}

// The link as the desktop entry passes it. Launch links carry their pairs where a
// URL's host would be ("ovcloud://useGw=0&..."), which a URL reader refuses, so the
// text itself is decoded, never a URL made of it.
void UrlStartupEventFilter::OpenLinkText(const QByteArray& text) {
  QString link;
  if (text.trimmed().isEmpty()) {
    HJLOG(HLOG_ERROR, "The link is empty, nothing is started.");
    ExitWithFailure();
  }
  if (!DecodeLinkText(text, &link)) {
    HJLOG(HLOG_ERROR, "The link (%d bytes) is not UTF-8 once percent-decoded, nothing is started.",
          static_cast<int>(text.size()));
    ExitWithFailure();
  }
  RefuseControlCharacters(link);
  if (text.startsWith("ovqel:")) {
    LaunchQelLink(link);
    return;
  }
  HandToLauncher(link);
}

void UrlStartupEventFilter::LaunchQel(const QUrl& url) {
  QString link = DecodeLink(url);
  RefuseControlCharacters(link);
  LaunchQelLink(link);
}

void UrlStartupEventFilter::NoLinkGiven() {
  HJLOG(HLOG_ERROR, "No link was given, nothing is started.");
  fflush(stdout);
  fflush(stderr);
  exit(2);
}

void UrlStartupEventFilter::LaunchQelLink(const QString& link) {
  std::string bundle = KrxSystemPath("/Applications/" + getBundleName().toStdString() + ".app");
  QString program = QString::fromStdString(KrxBundleExecutable(bundle));
  // Started detached: the main application keeps running after the helper exits.
  bool started = QProcess::startDetached(program, QStringList() << link);
  HJLOG(HLOG_INFO, "Start client with url, ret = %d", started ? 1 : 0);
  if (!started) ExitWithFailure();
  emit StartExitSignal();
}

QString UrlStartupEventFilter::getBundleName() {
  QString name = QStringLiteral("Nimbrel");
  QString plist = QCoreApplication::applicationDirPath() + "/../../../../Info.plist";
  QString value = QString::fromStdString(KrxPlistString(plist.toStdString(), "CFBundleExecutable"));
  // A name with a path separator would leave the Applications folder.
  if (!value.isEmpty() && !value.contains('/')) {
    name = value;
  } else {
    HJLOG(HLOG_INFO, "Bundle name is null , use %s", name.toUtf8().constData());
  }
  HJLOG(HLOG_INFO, "Plist path:%s, bundle name:%s", krxlink::LogEscaped(plist.toStdString()).c_str(),
        krxlink::LogEscaped(name.toStdString()).c_str());
  return name;
}

bool UrlStartupEventFilter::StartKRXLaunch(const QByteArray& link) {
  std::string launcher = KrxSystemPath("/Applications/" + getBundleName().toStdString() + ".app" +
                                       "/Contents/Applications/KRXViewer.app" + "/Contents/MacOS/KRXLaunch");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    HJLOG(HLOG_ERROR, "fork fail, errno=%d: %s", errno, strerror(errno));
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    HJLOG(HLOG_ERROR, "fork fail, errno=%d: %s", err, strerror(err));
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec; the parent reports a failure.
    close(fds[0]);
    execl(launcher.c_str(), "KRXLaunch", link.constData(), static_cast<char*>(nullptr));
    KrxReportExecFailure(fds[1]);
    _exit(127);
  }
  close(fds[1]);
  if (KrxAwaitExec(fds[0]) != 0) {
    HJLOG(HLOG_ERROR, "KRXLaunch execl fail!");
    return false;
  }
  HJLOG(HLOG_INFO, "Parent Process Start OK!");
  return true;
}
