/*
 * Turns a launch link into a map of keys and values, once, in the constructor. The whole link is
 * percent-decoded, then cut at each '&', and a single piece without exactly one '=' makes it
 * invalid. A missing agentVersion is filled with a default.
 */
#include "UrlParser.h"

#include <QByteArray>
#include <QStringList>

#include "HJournal.h"

namespace {
QString PercentDecode(const QString& text) {
  return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toLatin1()));
}
const char* const kDefaultAgentVersion = "1.8.10007.0";
}  // namespace

UrlParser::UrlParser(const QString& link) : m_oriUrl(link) { m_isValid = parseUrl(); }

QString UrlParser::Value(const QString& key) const {
  auto it = m_params.find(key);
  return it == m_params.end() ? QString() : it->second;
}

int UrlParser::sessionType() const {
  bool ok = false;
  int v = Value("sessionType").toInt(&ok, 10);
  // A missing or non-decimal value reads as 0, the same as a real 0.
  return ok ? v : 0;
}

bool UrlParser::parseUrl() {
  if (m_oriUrl.isEmpty()) {
    HJLOG(HLOG_ERROR, "Url is empty");
    return false;
  }
  const QString decoded = PercentDecode(m_oriUrl);
  for (const QString& piece : decoded.split('&', Qt::SkipEmptyParts)) {
    if (piece.count('=') != 1) {
      // The piece may hold a credential: only its key, or its length, is logged.
      QString shown = piece.contains('=') ? piece.left(piece.indexOf('='))
                                          : QString("(%1 characters)").arg(piece.size());
      HJLOG(HLOG_ERROR, "count of = in %s is not 1.", shown.toUtf8().constData());
      return false;
    }
    int eq = piece.indexOf('=');
    // When a key is repeated, the last value wins.
    m_params[piece.left(eq)] = piece.mid(eq + 1);
  }
  auto enc = m_params.find("encode");
  if (enc != m_params.end() && enc->second == "1") {
    // A second decoding lets values carry separators: "a%2526b" is "a%26b" after the first pass
    // and "a&b" after this one.
    for (auto& p : m_params) {
      QString v = PercentDecode(p.second);
      int nul = v.indexOf(QChar(0));
      p.second = nul < 0 ? v : v.left(nul);
    }
  }
  if (m_params.find("agentVersion") == m_params.end()) {
    HJLOG(HLOG_ERROR, "The login url is invalid, agentVersion not found.Use default version %s",
          kDefaultAgentVersion);
    m_params["agentVersion"] = kDefaultAgentVersion;
  }
  return true;
}
