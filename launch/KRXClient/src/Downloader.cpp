/*
 * Fetches a URL into memory and only then writes the body to the download folder, so a failed or
 * empty reply leaves an earlier file of that name untouched. The success flag is cleared at the
 * start of each request and set only after a full write and flush.
 */
#include "Downloader.h"

#include <QDir>

#include "HJournal.h"
#include "Net.h"

QString DownloadDir() { return QDir::currentPath() + "/../krxclient/downloads"; }

void Downloader::setFullName(const QString& fileName) {
  QString dir = DownloadDir();
  if (!QDir(dir).exists()) QDir().mkpath(dir);
  m_fullName = dir + "/" + fileName;
  m_file.setFileName(m_fullName);
}

void Downloader::downloadRequest(const QString& url, const QString& fileName) {
  m_success = false;
  setFullName(fileName);
  HttpResult r = HttpGet(m_manager, QUrl(url, QUrl::TolerantMode));
  if (!r.ok) {
    HJLOG(HLOG_ERROR, "Reply error: %s", r.error.toUtf8().constData());
    return;
  }
  if (r.body.isEmpty()) {
    HJLOG(HLOG_ERROR, "reply bytes is empty, fileName: %s", fileName.toUtf8().constData());
    return;
  }
  if (!m_file.isOpen() && !m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    HJLOG(HLOG_ERROR, "Open file failed, %s", m_file.errorString().toUtf8().constData());
    return;
  }
  qint64 written = m_file.write(r.body);
  bool flushed = m_file.flush();
  // Disk trouble after opening removes the file, so no partial package stays under the final name.
  if (written != r.body.size() || !flushed) {
    HJLOG(HLOG_ERROR, "Write failed, %s", m_file.errorString().toUtf8().constData());
    m_file.close();
    m_file.remove();
    return;
  }
  m_file.close();
  m_success = true;
}
