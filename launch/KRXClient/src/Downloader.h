/*
 * Holds the state of one download at a time: a request sets the target path, fills the file and
 * records the outcome, which callers read afterwards before they use the full path.
 */
#ifndef KRXCLIENT_DOWNLOADER_H
#define KRXCLIENT_DOWNLOADER_H

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>

// One HTTP download into a file of the download folder.
class Downloader {
public:
  Downloader() = default;
  void downloadRequest(const QString& url, const QString& fileName);
  bool downloadSuccessful() const { return m_success; }
  void setFullName(const QString& fileName);
  QString getFullName() const { return m_fullName; }

private:
  QNetworkReply* m_reply = nullptr;
  QNetworkAccessManager m_manager;
  QFile m_file;
  QString m_fullName;
  bool m_success = false;
};

// W + "/../krxclient/downloads"
QString DownloadDir();

#endif
