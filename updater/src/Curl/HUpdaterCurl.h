// The update engine's HTTPS client: requests and downloads over libcurl, one
// handle per transfer; the log forms of headers and bodies; name resolution
// through nslookup and reachability by ping.
#ifndef HUPDATER_CURL_H
#define HUPDATER_CURL_H

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "HZenoExport.h"

// What a request gives: the HTTP status of a completed transfer, or -1 when
// the transfer failed or no handle could be made; the body as received.
struct HZENO_API HCurlResponse {
  int32_t code = -1;
  std::string body;
};

class HZENO_API HUpdaterCurl {
public:
  // Keys whose values never reach a log; a masked value shows only its length.
  static const std::set<std::string> sensitiveKeySet;

  void SetHeader(const std::string& header);
  void SetBindIp(const std::string& address);
  void SetUrlIp(const std::string& address);
  // While set, a transfer is aborted as soon as the flag reads false.
  void SetRunFlag(const std::atomic<bool>* flag) { m_runFlag = flag; }

  HCurlResponse Post(const std::string& url, const std::string& body);
  HCurlResponse Get(const std::string& url);
  HCurlResponse Put(const std::string& url, const std::string& body);
  // 0 after a completed transfer, whatever its status (httpCode receives it);
  // -10000 on every failure.
  int DownloadFile(const std::string& url, const std::string& path, int& httpCode);

  void SetCurlBasic(CURL* handle);
  static void SetCurlCert(CURL* handle);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* response);
  static size_t GetUrlHCurlResponse(char* data, size_t size, size_t count, void* file);

  // The CA file: the client's lies beside the installation (its tool directory
  // + "/../ClientUpdater/..."), the desktop agent's at a fixed system path.
  static void SetAgentSide(bool agent);
  static std::string CaFilePath();

  static std::string GetMaskedBody(const std::string& text);
  std::string GetMaskedHeader() const;
  // The URL with the values of sensitive query keys shown as their length.
  static std::string GetMaskedUrl(const std::string& url);
  static std::string GetHeaderJsonString(const std::string& text);
  static std::vector<std::string> StringSplit(const std::string& text, const std::string& separator);
  static int isRequestSuccess(int code);
  // "https://" (any letter case) and something after it.
  static bool IsHttpsUrl(const std::string& url);

  // Resolves domain with nslookup, at dnsServer when it is not empty; the
  // addresses found go into the set. 0 when nslookup ran, -10000 otherwise.
  static int ParseDomainByDNS(const std::string& domain, const std::string& dnsServer,
                              std::set<std::string>& addresses);
  // Reads an nslookup output as ParseDomainByDNS does.
  static void ParseNslookupOutput(const std::string& output, std::set<std::string>& addresses);
  static bool TestDomainConnection(const std::string& domain);
  static bool TestIpConnection(const std::string& address);

  // Tests replace how handles are made (null restores curl_easy_init).
  using HandleFactory = CURL* (*)();
  static void SetHandleFactoryForTest(HandleFactory factory);

  // Bytes one download may bring; a transfer past it is ended and its file removed.
  void SetMaxDownloadBytes(int64_t bytes) { m_maxDownloadBytes = bytes > 0 ? bytes : kDefaultMaxDownloadBytes; }
  // Whether the last download was ended for its size.
  bool SizeRefused() const { return m_sizeRefused; }
  // The time by which downloads must be in (seconds is the allowance it
  // stands for, shown in the failure text); seconds 0 sets no deadline.
  void SetDownloadDeadline(std::chrono::steady_clock::time_point deadline, int64_t seconds) {
    m_deadline = deadline;
    m_deadlineSeconds = seconds > 0 ? seconds : 0;
  }
  bool DeadlinePassed() const {
    return m_deadlineSeconds > 0 && std::chrono::steady_clock::now() >= m_deadline;
  }
  // Milliseconds left to the deadline (-1: none set).
  int64_t DeadlineLeftMs() const;
  // A transfer slower than 30 bytes a second for this long is a failed
  // attempt, like a refused or timed-out connection; the next one may do better.
  void SetLowSpeedSeconds(int64_t seconds) { m_lowSpeedSeconds = seconds > 0 ? seconds : 60; }
  // Whether the last download was ended for its size or by the deadline: no
  // other way would do better, so none is tried.
  bool GaveUp() const { return m_sizeRefused || m_timedOut; }
  static constexpr int64_t kDefaultMaxDownloadBytes = int64_t(2) << 30;
  // The most bytes a portal or server answer may hold.
  static constexpr int64_t kMaxAnswerBytes = int64_t(4) << 20;

  const std::string& LastError() const { return m_lastError; }
  void AppendLastError(const std::string& text) { m_lastError += text; }
  const std::string& Header() const { return m_header; }

private:
  HCurlResponse Request(const char* method, const std::string& url, const std::string* body);
  void SetBind(CURL* handle);
  void SetAbort(CURL* handle);

  std::string m_lastError;
  std::string m_header = "Content-Type: application/json\ncharsets: utf-8\n";
  std::string m_bindIp;
  std::string m_urlIp;
  const std::atomic<bool>* m_runFlag = nullptr;
  int64_t m_maxDownloadBytes = kDefaultMaxDownloadBytes;
  bool m_sizeRefused = false;
  std::chrono::steady_clock::time_point m_deadline{};
  int64_t m_deadlineSeconds = 0;
  int64_t m_lowSpeedSeconds = 60;
  bool m_timedOut = false;
};

#endif
