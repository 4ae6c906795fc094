/*
 * Takes a launch link to a started client program. The link's agentVersion picks between a newer
 * client beside this program and an older one at a fixed path. An older client that is missing is
 * fetched: the server named in the link tells the download folder, CPU and system choose the
 * package, and the package is unpacked, checked and moved into place. Each step reports failure by
 * false or an empty string, and start() then gives up.
 */
#include "ShellApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSysInfo>

#include "Downloader.h"
#include "HJournal.h"
#include "HVersion.h"
#include "KrxCodeSign.h"
#include "KrxRoot.h"
#include "Net.h"

const char* const AGENT_MIN_VERSION = "21.0.0";
const char* const GET_SYSINFO_PATH = "/services/api/monitor/getServerInfos";

namespace {

QString OlderClientPath() { return QString::fromStdString(KrxSystemPath("/Applications/Tallisk.app")); }

// The buffer is static per thread so that the pointer is still good after the return; each call
// replaces the text of the one before.
const char* U8(const QString& s) {
  static thread_local QByteArray keep;
  keep = s.toUtf8();
  return keep.constData();
}

// The reason for a refusal is logged here, so callers only have to stop.
bool VerifyProgram(const QString& program) {
  std::string why;
  if (KrxVerifyBundle(program.toStdString(), KrxDefaultSignRequirement(), &why)) return true;
  HJLOG(HLOG_ERROR, "Code signature check failed, %s: %s", U8(program), why.c_str());
  return false;
}

// Runs a program with a closed standard input, at most 30 s to start and 30 s to end.
bool RunTool(const QString& program, const QStringList& args, int* exitCode) {
  QProcess p;
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(program, args);
  if (!p.waitForStarted(30000)) {
    HJLOG(HLOG_ERROR, "start process failed: %s", U8(p.errorString()));
    return false;
  }
  if (!p.waitForFinished(30000)) {
    HJLOG(HLOG_ERROR, "wait process timeout: %s", U8(p.errorString()));
    // The short wait after the kill lets the process end before its QProcess object is destroyed.
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  // True means only that the program ended: a crash also comes here, with code -1, so callers must
  // check the code as well.
  return true;
}

}  // namespace

// Both kinds of slash separate parts, and only a whole part equal to ".." is refused: "a/../b"
// fails while "a..b/c" passes.
bool SafeEntryName(const QString& name) {
  if (name.isEmpty() || name.startsWith('/') || name.startsWith('\\')) return false;
  for (const QString& part : name.split(QRegExp("[/\\\\]")))
    if (part == "..") return false;
  return true;
}

// The parser is owned by this object and reads the link at once; start() asks whether that worked
// before it goes on.
ShellApp::ShellApp(const QString& link) : m_parser(new UrlParser(link)) {}
ShellApp::~ShellApp() { delete m_parser; }

bool ShellApp::isKrx2() const {
  QString agent = m_parser->GetAgentVersion();
  if (agent.isEmpty()) return false;
  HVersion have(agent), min(AGENT_MIN_VERSION);
  if (have.major != min.major) return have.major > min.major;
  if (have.minor != min.minor) return have.minor > min.minor;
  return have.patch >= min.patch;
}

QString ShellApp::getProcessNameKRX2() {
  return QCoreApplication::applicationDirPath() + "/../Applications/KRXViewer.app";
}

QString ShellApp::getProcessName() const {
  QString name = isKrx2() ? getProcessNameKRX2() : OlderClientPath();
  HJLOG(HLOG_INFO, "Get process name: %s", U8(name));
  return name;
}

void ShellApp::start() {
  if (!m_parser->isValid()) {
    HJLOG(HLOG_ERROR, "Start login failed!");
    return;
  }
  QString program = getProcessName();
  HJLOG(HLOG_INFO, "Program: %s", U8(program));
  bool krx2 = isKrx2();
  if (QFileInfo::exists(program)) {
    // A fetched client is checked again before every start.
    if (!krx2 && !VerifyProgram(program)) return;
    startProcess(program);
    return;
  }
  // Only the older client can be fetched; when the newer one is absent the run ends here.
  if (krx2) return;
  QString zipPath;
  if (!downloadZipFile(zipPath)) return;
  if (!decompress(zipPath)) return;
  // decompress() places the bundle relative to the working folder, while program comes from
  // OlderClientPath(), so this confirms that the two locations meet.
  if (!QFileInfo::exists(program)) {
    HJLOG(HLOG_ERROR, "The package did not bring the program %s", U8(program));
    return;
  }
  startProcess(program);
}

QString ShellApp::getDownloadUrl() {
  QString px = m_parser->pxHost();
  if (px.isEmpty()) {
    HJLOG(HLOG_ERROR, "Download failed, px url is empty.");
    return QString();
  }
  QNetworkAccessManager manager;
  // The host in the link may come without a scheme, and fromUserInput then supplies one.
  HttpResult r = HttpGet(manager, QUrl::fromUserInput(px + GET_SYSINFO_PATH));
  if (!r.ok) {
    // This text must stay identical to the one HttpGet sets for a null reply.
    if (r.error == "QNetworkReply reply is null.") {
      HJLOG(HLOG_ERROR, "QNetworkReply reply is null.");
    } else {
      HJLOG(HLOG_ERROR, "Replay error: %s", U8(r.error));
    }
    return QString();
  }
  return parseResult(px, r.body);
}

QString ShellApp::parseResult(const QString& pxUrl, const QByteArray& body) const {
  if (pxUrl.isEmpty()) {
    HJLOG(HLOG_ERROR, "Parse download url failed, px url is empty.");
    return QString();
  }
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError) {
    HJLOG(HLOG_ERROR, "Json format failed, [%s]", body.constData());
    return QString();
  }
  if (!doc.isObject() || !doc.object().contains("clientDownloadPath")) {
    HJLOG(HLOG_ERROR, "clientDownloadPath field not found.");
    return QString();
  }
  QString location = doc.object().value("clientDownloadPath").toString();
  // A relative location is appended to the server's own address: "/dl" becomes pxUrl followed by
  // "/dl/". The closing slash matters because downloadZipFile() adds the package name directly
  // behind it.
  if (!location.startsWith("http")) location = pxUrl + location;
  if (!location.endsWith("/")) location += "/";
  HJLOG(HLOG_INFO, "Download url: %s", U8(location));
  return location;
}

QString ShellApp::getZipFileName() const {
  // The machine's facts can be replaced for tests.
  QString arch = qEnvironmentVariableIsSet("KRX_CPU_ARCH") ? qEnvironmentVariable("KRX_CPU_ARCH")
                                                           : QSysInfo::currentCpuArchitecture();
  QString os = qEnvironmentVariableIsSet("KRX_PRODUCT_TYPE") ? qEnvironmentVariable("KRX_PRODUCT_TYPE")
                                                             : QSysInfo::productType();
  // A pair without a package, such as i386 on a system other than ubuntu, leaves the name empty,
  // and downloadZipFile() stops on that. x86_64 falls back to the general Linux package, and arm
  // does not look at the system at all.
  QString name;
  if (arch == "x86_64") {
    if (os == "uos") name = "com.orvane.lumoraclient_amd64.zip";
    else if (os == "osx") name = "Tallisk_mac.zip";
    else name = "Tallisk_x64lnx.zip";
  } else if (arch == "arm64") {
    if (os == "uos" || os == "kylin") name = "com.orvane.lumoraclient_arm64.zip";
    else if (os == "neokylin") name = "Tallisk_arm64_nkl.zip";
  } else if (arch == "mips64") {
    if (os == "uos" || os == "kylin") name = "com.orvane.lumoraclient_mips64.zip";
    else if (os == "neokylin") name = "Tallisk_mips64_nkl.zip";
  } else if (arch == "i386") {
    if (os == "ubuntu") name = "Tallisk_x86lnx.zip";
  } else if (arch == "arm") {
    name = "Tallisk_armhf_nkl.zip";
  }
  HJLOG(HLOG_INFO, "architecture: %s, os: %s", U8(arch), U8(os));
  HJLOG(HLOG_INFO, "Get zip file name: %s", U8(name));
  return name;
}

bool ShellApp::downloadZipFile(QString& zipPath) {
  HJLOG(HLOG_INFO, "Begin download zip file.");
  QString url = getDownloadUrl();
  QString name = getZipFileName();
  if (url.isEmpty() || name.isEmpty()) {
    HJLOG(HLOG_ERROR, "url or zipFileName is empty, [%s]", U8(name));
    return false;
  }
  Downloader downloader;
  downloader.downloadRequest(url + name, name);
  if (!downloader.downloadSuccessful()) {
    HJLOG(HLOG_INFO, "Download zip file failed!");
    return false;
  }
  // zipPath is written only on success, so callers must not use it after a false result.
  zipPath = downloader.getFullName();
  HJLOG(HLOG_INFO, "Download file success, [%s]", U8(zipPath));
  return true;
}

bool ShellApp::decompress(const QString& zipPath) {
  HJLOG(HLOG_INFO, "Decompress: %s", U8(zipPath));
  if (!QFileInfo::exists(zipPath)) {
    HJLOG(HLOG_ERROR, "Decompress failed, %s: not such file or directory.", U8(zipPath));
    return false;
  }
  QDir dir(QDir::currentPath());
  // cd() needs the folder to exist, which Downloader has ensured by creating it. From a working
  // folder /a/bin the target becomes /a/krxclient/downloads/../../Applications/, that is
  // /a/Applications.
  dir.cd("../krxclient/downloads/");
  QString target = dir.path() + "/../../Applications/";
  QString program = OlderClientPath();
  QString bundleName = QFileInfo(program).fileName();

  // The package is unpacked into a staging folder, checked there, and only then
  // moved into place; a package that fails any step is removed.
  QString staging = DownloadDir() + "/staging";
  // Also used before the staging folder exists and after the package is deleted; removing
  // something absent does no harm.
  auto discard = [&]() {
    QDir(staging).removeRecursively();
    QFile::remove(zipPath);
  };
  int code = 0;
  QProcess list;
  list.setStandardInputFile(QProcess::nullDevice());
  // The -Z1 option prints only the entry names, one to a line, so they can be judged before
  // anything is written to disk. RunTool is not used because the output is needed.
  list.start("unzip", {"-Z1", zipPath});
  // The wait also returns false when unzip could not be started at all.
  if (!list.waitForFinished(30000) || list.exitStatus() != QProcess::NormalExit || list.exitCode() != 0) {
    HJLOG(HLOG_ERROR, "Decompress failed, %s is not a readable package.", U8(zipPath));
    discard();
    return false;
  }
  for (const QString& entry : QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
    if (!SafeEntryName(entry)) {
      HJLOG(HLOG_ERROR, "Decompress failed, the package names a path outside its folder: %s", U8(entry));
      discard();
      return false;
    }
  }
  // Leftovers of an interrupted run would otherwise mix with the files of this package.
  QDir(staging).removeRecursively();
  QDir().mkpath(staging);
  // With -o unzip overwrites without asking, as nobody could answer on the null input.
  if (!RunTool("unzip", {"-o", "-q", zipPath, "-d", staging}, &code)) {
    discard();
    return false;
  }
  // Even status 1, which unzip uses for mere warnings, counts as a failure.
  if (code != 0) {
    HJLOG(HLOG_ERROR, "Decompress failed, unzip exit status %d", code);
    discard();
    return false;
  }
  HJLOG(HLOG_INFO, "Decompress success, delete zipFile...");
  // From here on only the unpacked copy is needed, so a package that cannot be deleted is logged
  // but does not stop the installation.
  if (QFile::remove(zipPath)) {
    HJLOG(HLOG_INFO, "Delete zipFile success.");
  } else {
    HJLOG(HLOG_ERROR, "Delete zipFile failed: %s", U8(QFile(zipPath).errorString()));
  }

  // The bundle must lie at the top level of the package, under the same folder name as in
  // OlderClientPath().
  QString unpacked = staging + "/" + bundleName;
  if (!VerifyProgram(unpacked)) {
    discard();
    return false;
  }
  QDir().mkpath(target);
  QString placed = QDir::cleanPath(target + "/" + bundleName);
  // Renaming does not replace an existing folder, so an installed copy has to go first. This comes
  // after the signature check, so a package that fails it leaves the installed copy alone.
  if (QFileInfo::exists(placed)) QDir(placed).removeRecursively();
  if (!QDir().rename(unpacked, placed)) {
    HJLOG(HLOG_ERROR, "Decompress failed, cannot move the program to %s", U8(placed));
    discard();
    return false;
  }
  QDir(staging).removeRecursively();
  return true;
}

bool ShellApp::startProcess(const QString& program) {
  int code = 0;
  // The -n option asks for a new instance, and what follows --args goes to the client. The link is
  // passed on exactly as received, still encoded. The exit status is that of open, not of the
  // client.
  if (!RunTool("open", {"-n", program, "--args", m_parser->oriUrl()}, &code)) return false;
  if (code != 0) {
    HJLOG(HLOG_ERROR, "start process failed: open exit status %d", code);
    return false;
  }
  HJLOG(HLOG_INFO, "start [%s] success.", U8(program));
  return true;
}
