#ifndef URL_STARTUP_EVENT_FILTER_H
#define URL_STARTUP_EVENT_FILTER_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

// Receives the link as a file-open event and starts the program it is for.
class UrlStartupEventFilter : public QObject {
  Q_OBJECT
public:
  static UrlStartupEventFilter* instance();
  bool eventFilter(QObject* object, QEvent* event) override;

  void LaunchQel(const QUrl& url);
  QString getBundleName();
  // True once the launcher runs; false when it could not be forked or executed.
  bool StartKRXLaunch(const QByteArray& link);
  // A link given as text (the program's argument): decoded and handed on, or refused
  // with a log line and a failure status.
  void OpenLinkText(const QByteArray& text);
  // No link came, neither as the argument nor as an event: says so, ends with 2.
  [[noreturn]] void NoLinkGiven();

signals:
  void StartExitSignal();

private slots:
  void HandleExitSignal();

private:
  UrlStartupEventFilter();
  ~UrlStartupEventFilter() override;
  [[noreturn]] void ExitWithFailure();
  void RefuseControlCharacters(const QString& decodedLink);
  void HandToLauncher(QString decodedLink);
  void LaunchQelLink(const QString& decodedLink);
};

// The link as the helper passes it on: percent-decoded, read as UTF-8.
QString DecodeLink(const QUrl& url);
// The same for a link's own text; false when the decoded bytes are not UTF-8.
bool DecodeLinkText(const QByteArray& text, QString* decoded);

#endif
