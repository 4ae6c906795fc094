#ifndef KRXCLIENT_NET_H
#define KRXCLIENT_NET_H

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// TLS 1.2 or later with the certificate checked against the system's trust
// store, plus the CA certificates of the file that KRX_CA_FILE names.
QNetworkRequest MakeRequest(const QUrl& url);

struct HttpResult {
  bool ok = false;       // a complete 2xx answer
  QString error;         // why not
  QByteArray body;
};

// Sends a GET and waits in a local event loop until the answer is complete.
HttpResult HttpGet(QNetworkAccessManager& manager, const QUrl& url);

#endif
