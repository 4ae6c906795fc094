/*
 * Keeps the link as given beside its decoded parameters, so the raw text can be handed on while
 * lookups read the map. A key that is absent reads as an empty string.
 */
#ifndef KRXCLIENT_URL_PARSER_H
#define KRXCLIENT_URL_PARSER_H

#include <QString>
#include <map>

// The bootstrap's own reader of a launch link.
class UrlParser {
public:
  explicit UrlParser(const QString& link);
  virtual ~UrlParser() = default;

  bool isValid() const { return m_isValid; }
  QString GetAgentVersion() const { return Value("agentVersion"); }
  QString pxHost() const { return Value("pxUrl"); }
  int sessionType() const;
  QString oriUrl() const { return m_oriUrl; }
  QString Value(const QString& key) const;

private:
  bool parseUrl();
  QString m_oriUrl;
  std::map<QString, QString> m_params;
  bool m_isValid = false;
};

#endif
