/*
 * Builds requests with certificate checking and turns Qt's asynchronous GET into a blocking call.
 * HttpGet starts the request, runs a local event loop until the reply finishes, then judges the
 * transport error, the status and the length in that order; the first check that fails supplies
 * the error text.
 */
#include "Net.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

QNetworkRequest MakeRequest(const QUrl& url) {
  QNetworkRequest request(url);
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setProtocol(QSsl::TlsV1_2OrLater);
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  QByteArray extra = qgetenv("KRX_CA_FILE");
  if (!extra.isEmpty()) {
    auto cas = ssl.caCertificates();
    cas += QSslCertificate::fromPath(QString::fromLocal8Bit(extra));
    ssl.setCaCertificates(cas);
  }
  request.setSslConfiguration(ssl);
  return request;
}

HttpResult HttpGet(QNetworkAccessManager& manager, const QUrl& url) {
  HttpResult result;
  QNetworkReply* reply = manager.get(MakeRequest(url));
  if (reply == nullptr) {
    result.error = "QNetworkReply reply is null.";
    return result;
  }
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A reply that has already finished will not signal again, so entering the loop then would wait
  // forever.
  if (!reply->isFinished()) loop.exec();
  result.body = reply->readAll();
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  if (reply->error() != QNetworkReply::NoError) {
    result.error = reply->errorString();
  } else if (status < 200 || status > 299) {
    // A redirect is not followed, and its body is no answer.
    result.error = QString("HTTP status %1").arg(status);
  } else if (announced.isValid() && announced.toLongLong() != result.body.size()) {
    // With 1000 bytes announced and 900 received, the answer is refused as "short answer: 900 of
    // 1000 bytes".
    result.error = QString("short answer: %1 of %2 bytes").arg(result.body.size()).arg(announced.toLongLong());
  } else {
    result.ok = true;
  }
  reply->deleteLater();
  return result;
}
