// The update engine's HTTPS client: its header text, bind and pinned
// addresses, and the log forms of headers and bodies.
#ifndef HUPDATER_CURL_H
#define HUPDATER_CURL_H

#include <set>
#include <string>
#include <vector>

#include "HZenoExport.h"

class HZENO_API HUpdaterCurl {
public:
  // Keys whose values never reach a log; a masked value shows only its length.
  static const std::set<std::string> sensitiveKeySet;

  void SetHeader(const std::string& header);
  void SetBindIp(const std::string& address);
  void SetUrlIp(const std::string& address);

  static std::string GetMaskedBody(const std::string& text);
  std::string GetMaskedHeader() const;
  static std::string GetHeaderJsonString(const std::string& text);
  static std::vector<std::string> StringSplit(const std::string& text, const std::string& separator);
  static int isRequestSuccess(int code);

  const std::string& LastError() const { return m_lastError; }
  const std::string& Header() const { return m_header; }

private:
  std::string m_lastError;
  std::string m_header = "Content-Type: application/json\ncharsets: utf-8\n";
  std::string m_bindIp;
  std::string m_urlIp;
};

#endif
