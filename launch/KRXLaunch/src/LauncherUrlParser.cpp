/*
 * Turns a launch link into key and value pairs and offers small string helpers. The constructor
 * runs parseUrl at once, which undoes escaped ampersands, splits the text at '&' and fills
 * m_params, so the outcome is in m_isValid before a caller can ask for a value. HDataParse is
 * independent of that state: ParseData splits by a delimiter of any length, and the other methods
 * compare texts.
 */
#include "LauncherUrlParser.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "KrxLinkText.h"
#include "PrintLog.h"

// The log text in parseUrl spells this number out again, so change both together.
static const char* const kDefaultAgentVersion = "1.8.10007.0";

// Works in one pass and never rereads its output: "a%26b" becomes "a&b", while "%2526" stays as it
// is. Near the end compare sees fewer than three characters and simply doesn't match.
std::string ReplacePercentAmp(const std::string& text) {
  PRINT_LOG("ReplacePercentAmp start");
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "%26") == 0) {
      out += '&';
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// getline yields an empty piece between two delimiters but none after a final one: "a&&b" gives
// "a", "", "b", and "a&" gives only "a".
std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  PRINT_LOG("SplitString length:%d, delimiter:%c", static_cast<int>(text.size()), delimiter);
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

LauncherUrlParser::LauncherUrlParser(const std::string& url) : m_url(url) {
  PRINT_LOG("LauncherUrlParser");
  m_isValid = parseUrl();
}

bool LauncherUrlParser::parseUrl() {
  if (m_url.empty()) {
    PRINT_LOG("Url is empty");
    return false;
  }
  PRINT_LOG("parseUrl");
  try {
    std::string work = ReplacePercentAmp(m_url);
    std::vector<std::string> pieces = SplitString(work, '&');
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string& piece = pieces[i];
      PRINT_LOG("parseUrl for loop");
      if (piece.empty()) {
        PRINT_LOG("paramPair.empty()");
        continue;
      }
      // Exactly one '=' is required, so "k=" is stored with an empty value, while "k" and "k=a=b"
      // end the parse with false. Pairs stored before that point stay in m_params. The position
      // kept in m_broken starts at 1 and counts skipped empty pieces too.
      long equals = std::count(piece.begin(), piece.end(), '=');
      if (equals != 1) {
        m_broken = {static_cast<int>(i + 1), static_cast<int>(pieces.size()), piece.size(), equals};
        return false;
      }
      size_t eq = piece.find('=');
      std::string key = piece.substr(0, eq);
      std::string value = piece.substr(eq + 1);
      PRINT_LOG("ADD key:%s  value length:%d", krxlink::LogEscaped(key).c_str(), static_cast<int>(value.size()));
      // A repeated key keeps its last value.
      m_params[key] = value;
    }
  } catch (const std::exception& e) {
    PRINT_LOG("catch exception: %s", e.what());
  }
  PRINT_LOG("after param parse for loop");
  if (m_params.find("agentVersion") == m_params.end()) {
    PRINT_LOG("The login url is invalid, agentVersion not found.Use default version 1.8.10007.0");
    m_params["agentVersion"] = kDefaultAgentVersion;
  }
  return true;
}

// Zero stands for a missing key and for unreadable or out-of-range text as well as for a real 0.
// stoi reads leading digits only, so "2x" gives 2.
int LauncherUrlParser::sessionType() const {
  auto it = m_params.find("sessionType");
  if (it == m_params.end()) return 0;
  try {
    return std::stoi(it->second);
  } catch (const std::exception& e) {
    PRINT_LOG("out of range:%s, sessionType:%s", e.what(), krxlink::LogEscaped(it->second).c_str());
    return 0;
  }
}

int HDataParse::ParseData(const std::string& data, const std::string& delimiter,
                          std::vector<std::string>& out) {
  // On empty data out keeps its old content; otherwise it is replaced, not appended to.
  if (data.empty()) {
    PRINT_LOG("The data is empty.");
    return 4;
  }
  out = StringSplit(data, delimiter);
  if (out.empty()) {
    PRINT_LOG("The data's length(%d) is error or Incorrect data format.", static_cast<int>(data.size()));
    return -1;
  }
  return 0;
}

std::vector<std::string> HDataParse::StringSplit(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> out;
  if (text.empty()) {
    PRINT_LOG("The data is null.");
    return out;
  }
  // find with an empty delimiter matches at 0 every time, so without this exit the loop below
  // would never end.
  if (delimiter.empty()) return {text};
  // The added delimiter closes the last piece: "a,b" becomes "a,b," and gives "a" and "b". Unlike
  // SplitString, "a," gives "a" and an empty piece.
  std::string work = text + delimiter;
  size_t pos;
  while ((pos = work.find(delimiter)) != std::string::npos) {
    out.push_back(work.substr(0, pos));
    work = work.substr(pos + delimiter.size());
  }
  return out;
}

bool HDataParse::StartsWith(const std::string& text, const std::string& prefix) const {
  if (prefix.empty()) return true;
  if (text.size() < prefix.size()) return false;
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool HDataParse::EndsWith(const std::string& text, const std::string& suffix) const {
  if (suffix.empty()) return true;
  // Must come before the subtraction below, which would wrap around for a suffix longer than the
  // text.
  if (suffix.size() > text.size()) return false;
  return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Changes only the bytes A to Z, whatever the locale, so the length stays the same and UTF-8
// multibyte characters are untouched.
static std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool HDataParse::Compare(const std::string& a, const std::string& b, int sensitivity) const {
  // Valid for both modes, because lowering never changes the length.
  if (a.size() != b.size()) return false;
  if (sensitivity == CaseInsensitive) return AsciiLower(a) == AsciiLower(b);
  return a == b;
}

bool HDataParse::Contains(const std::string& text, const std::string& part, int sensitivity) const {
  std::string mainTemp = sensitivity == CaseInsensitive ? AsciiLower(text) : text;
  std::string subTemp = sensitivity == CaseInsensitive ? AsciiLower(part) : part;
  // The texts can hold the token: only their lengths are logged.
  PRINT_LOG("mainTemp length:%d, subTemp length:%d", static_cast<int>(mainTemp.size()),
            static_cast<int>(subTemp.size()));
  if (subTemp.empty()) return true;
  return mainTemp.find(subTemp) != std::string::npos;
}
