/*
 * Splits URL text into its parts in one left-to-right parse, run by the constructor, which stores
 * the outcome in valid_. The scheme is cut off first and decides whether the rest is kept whole as
 * a path or divided into authority, path, query and fragment. A failed parse can leave earlier
 * parts filled in, so callers need to check validity before using them.
 */
#include "quic/base/gurl.h"

#include <cctype>

namespace url {

int DefaultPortForScheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return PORT_UNSPECIFIED;
}

}  // namespace url

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHostChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c >= 0x80;
}

}  // namespace

GURL::GURL(std::string_view text) : text_(text) { valid_ = Parse(text); }

bool GURL::Parse(std::string_view s) {
  // Surrounding spaces are dropped; anything else odd makes the URL invalid.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return false;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = s[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  scheme_ = Lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  const bool standard = url::DefaultPortForScheme(scheme_) != url::PORT_UNSPECIFIED || scheme_ == "file" ||
                        rest.substr(0, 2) == "//";
  // Without an authority the remainder stays whole, '?' and '#' included: "mailto:a@b" gets the
  // path "a@b" and an empty host.
  if (!standard) {
    path_ = std::string(rest);
    return true;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  // The last '@' ends the user part, so an earlier one stays inside it: "a@b@host" gives the user
  // "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    const size_t c = user.find(':');
    username_ = std::string(user.substr(0, c));
    if (c != std::string_view::npos) password_ = std::string(user.substr(c + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal contains colons of its own, so the port is looked for only after the closing
  // bracket. "[::1]:80" gives the host "[::1]" and the port "80".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (size_t i = 1; i < close; ++i) {
      const unsigned char c = host[i];
      if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else {
    const size_t c = host.rfind(':');
    if (c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    for (unsigned char ch : host)
      if (!IsHostChar(ch)) return false;
  }
  host_ = Lower(host);
  if (host_.empty() && scheme_ != "file") return false;
  // An empty port, as in "host:", is accepted and counts as no port.
  if (!port.empty()) {
    // Five digits at most keep v within 99999, so the int cannot overflow before the range check.
    // Leading zeros count as digits: "00080" passes as 80, while "000080" is refused.
    if (port.size() > 5) return false;
    int v = 0;
    for (unsigned char ch : port) {
      if (!std::isdigit(ch)) return false;
      v = v * 10 + (ch - '0');
    }
    if (v > 65535) return false;
    port_ = std::string(port);
    int_port_ = v;
  }
  // The fragment goes first because a '?' after '#' belongs to it: "/a#b?c" has the path "/a", the
  // fragment "b?c" and no query.
  const size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    ref_ = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  const size_t q = tail.find('?');
  if (q != std::string_view::npos) {
    query_ = std::string(tail.substr(q + 1));
    tail = tail.substr(0, q);
  }
  path_ = tail.empty() ? "/" : std::string(tail);
  // Done after the split, so backslashes in the query and fragment are left alone.
  for (char& c : path_)
    if (c == '\\') c = '/';
  return true;
}

std::string GURL::HostNoBrackets() const {
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') return host_.substr(1, host_.size() - 2);
  return host_;
}

int GURL::EffectiveIntPort() const {
  if (!valid_) return url::PORT_INVALID;
  if (int_port_ != url::PORT_UNSPECIFIED) return int_port_;
  return url::DefaultPortForScheme(scheme_);
}
