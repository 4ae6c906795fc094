#ifndef KRXCLIENT_SHELLAPP_H
#define KRXCLIENT_SHELLAPP_H

#include <QString>

#include "UrlParser.h"

extern const char* const AGENT_MIN_VERSION;
extern const char* const GET_SYSINFO_PATH;

// Names inside a package must stay inside the folder it is unpacked into.
bool SafeEntryName(const QString& name);

// Starts the client program a link is for, fetching an older client first when
// it is not installed.
class ShellApp {
public:
  explicit ShellApp(const QString& link);
  virtual ~ShellApp();

  void start();
  bool isKrx2() const;
  QString getProcessName() const;
  static QString getProcessNameKRX2();
  bool downloadZipFile(QString& zipPath);
  QString getDownloadUrl();
  QString getZipFileName() const;
  QString parseResult(const QString& pxUrl, const QByteArray& body) const;
  bool decompress(const QString& zipPath);
  bool startProcess(const QString& program);

private:
  UrlParser* m_parser;
};

#endif
