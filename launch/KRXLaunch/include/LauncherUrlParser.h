// The launcher's reader of a launch link, and the string helpers its starters use.
#ifndef KRX_LAUNCHER_URL_PARSER_H
#define KRX_LAUNCHER_URL_PARSER_H

#include <map>
#include <string>
#include <vector>

std::string ReplacePercentAmp(const std::string& text);
std::vector<std::string> SplitString(const std::string& text, char delimiter);

class LauncherUrlParser {
public:
  explicit LauncherUrlParser(const std::string& url);
  virtual ~LauncherUrlParser() = default;

  bool parseUrl();
  bool isValid() const { return m_isValid; }
  std::string OriUrl() const { return m_url; }
  // These three throw std::out_of_range when the key is missing; the caller decides.
  std::string PxUrl() const { return m_params.at("pxUrl"); }
  std::string PxRawToken() const { return m_params.at("token"); }
  std::string GetAgentVersion() const { return m_params.at("agentVersion"); }
  int sessionType() const;
  const std::map<std::string, std::string>& Params() const { return m_params; }
  // Where the reading stopped: the pair (counted from 1, 0 when none) that has not
  // exactly one '=', with the number of pairs, its length and its '=' count.
  struct BrokenPair {
    int index = 0;
    int count = 0;
    size_t length = 0;
    long equals = 0;
  };
  const BrokenPair& Broken() const { return m_broken; }

private:
  std::string m_url;
  std::map<std::string, std::string> m_params;
  bool m_isValid = false;
  BrokenPair m_broken;
};

class HDataParse {
public:
  // 0 compares without regard to ASCII letter case; any other value compares exactly.
  enum CaseSensitivity { CaseInsensitive = 0, CaseSensitive = 1 };

  virtual ~HDataParse() = default;
  virtual int ParseData(const std::string& data, const std::string& delimiter,
                        std::vector<std::string>& out);

  std::vector<std::string> StringSplit(const std::string& text, const std::string& delimiter);
  bool StartsWith(const std::string& text, const std::string& prefix) const;
  bool EndsWith(const std::string& text, const std::string& suffix) const;
  bool Compare(const std::string& a, const std::string& b, int sensitivity) const;
  bool Contains(const std::string& text, const std::string& part, int sensitivity) const;
};

#endif
