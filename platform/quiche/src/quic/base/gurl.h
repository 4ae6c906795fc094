// A URL split into scheme, host, port and the rest, with a validity flag.
// Hosts are lower-cased; IPv6 literals keep their brackets.
#pragma once

#include <string>
#include <string_view>

namespace url {
constexpr int PORT_UNSPECIFIED = -1;
constexpr int PORT_INVALID = -2;
// Default port of a scheme, PORT_UNSPECIFIED for one without.
int DefaultPortForScheme(std::string_view scheme);
}  // namespace url

class GURL {
 public:
  GURL() = default;
  explicit GURL(std::string_view text);

  bool is_valid() const { return valid_; }
  bool is_empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  bool SchemeIs(std::string_view scheme) const { return scheme_ == scheme; }
  bool SchemeIsHTTPOrHTTPS() const { return scheme_ == "http" || scheme_ == "https"; }
  const std::string& host() const { return host_; }
  // The host without IPv6 brackets.
  std::string HostNoBrackets() const;
  bool has_host() const { return !host_.empty(); }
  bool has_port() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  // The written port, PORT_UNSPECIFIED or PORT_INVALID.
  int IntPort() const { return int_port_; }
  // The written port, else the scheme's default (443 for https).
  int EffectiveIntPort() const;
  const std::string& username() const { return username_; }
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  const std::string& ref() const { return ref_; }

 private:
  bool Parse(std::string_view text);

  bool valid_ = false;
  std::string text_, scheme_, username_, password_, host_, port_, path_, query_, ref_;
  int int_port_ = url::PORT_UNSPECIFIED;
};
