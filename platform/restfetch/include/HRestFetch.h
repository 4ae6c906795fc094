// HTTPS requests with a header block and a text body; the answer comes back
// parsed as JSON. One object per request: set the headers, then Get or Post.
#ifndef HRESTFETCH_H
#define HRESTFETCH_H

#include <string>

#include "HVellum.h"

#define HRESTFETCH_API __attribute__((visibility("default")))

class HRESTFETCH_API HRestFetch {
public:
  // The status reported when no HTTP answer arrived (refused connection,
  // certificate not trusted, time-out, cut-off answer, a URL that is not https).
  static constexpr int TRANSPORT_FAILURE = -1;

  HRestFetch();
  ~HRestFetch();
  HRestFetch(const HRestFetch&) = delete;
  HRestFetch& operator=(const HRestFetch&) = delete;

  // Lines "Name:value" joined by "\n"; each line is sent as one header, as it
  // stands. A line with nothing after the colon is sent as an empty header.
  void SetHeaders(const std::string& block);

  // The answer parsed as JSON (null when the body is not JSON); status is the
  // HTTP status, or TRANSPORT_FAILURE. Redirects are not followed: their status
  // and body are the answer. The flag is accepted and has no effect.
  HVellum::Value Get(const std::string& url, const std::string& body, bool flag, int& status);
  HVellum::Value Post(const std::string& url, const std::string& body, bool flag, int& status);

private:
  HVellum::Value Perform(const char* method, const std::string& url, const std::string& body, int& status);
  std::string m_headers;
};

#endif
