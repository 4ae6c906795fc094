// The portal's shared-space REST service over HTTPS: every request is one
// synchronous transfer on a fresh handle, bounded by 3 s, whose result the
// caller judges with IsRequestSuccess.
#ifndef HSHARED_REQUEST_H
#define HSHARED_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HSharedUITypes.h"

typedef void CURL;

struct tagHResponse {
  int32_t curlCode;      // libcurl's result of the transfer, 0 when it completed
  int32_t httpCode;      // 0 when no answer came
  char errorStr[1024];   // libcurl's error text, ";" and the code's description
  char body[25600];      // at most 25599 bytes, NUL-terminated
};

class HSharedVNL {
public:
  static constexpr const char* ACCESS_SHARE_SPACE = "/v2/access/share-spaces";
  static constexpr const char* ACCESS_UPDATE_TOKEN = "/v2/access/auth";
};

class HSharedRequest {
public:
  static HSharedRequest* GetInstance();
  HSharedRequest(const HSharedRequest&) = default;
  HSharedRequest& operator=(const HSharedRequest&) = default;

  tagHResponse KeepAliveToken();
  tagHResponse CreateSharedSpace();
  tagHResponse DeleteSharedSpace();
  tagHResponse GetSharedSpaceInfo();
  tagHResponse UpdateSharedSpaceInfo(bool entryLock);
  tagHResponse QuerySharedJoiner();
  tagHResponse QuerySharedUserConfig();
  tagHResponse QuerySharedSubscribeInfo();
  tagHResponse SetSharedUserConfig(const std::string& json);
  tagHResponse RemoveSharedSpaceMember(const _HJoiner& joiner);
  tagHResponse GetSharedMeetingInfo();
  tagHResponse NotifySharedSpaceAction(const std::string& action, const std::string& reason);
  tagHResponse NotifySharedSpaceAction(const std::string& action, const _HJoiner& joiner, const std::string& reason);

  // True exactly for a completed transfer answered with 200; otherwise logs why.
  bool IsRequestSuccess(const tagHResponse& response);

  // The header lines, one entry each; empty (and logged, by name) when a value
  // holds CR or LF, which would split or add headers.
  std::vector<std::string> SharedSpaceRequestHeader(bool withShareSpaceId);
  tagHResponse GetRequest(const std::vector<std::string>& headers, const std::string& url);
  tagHResponse PostRequest(const std::vector<std::string>& headers, const std::string& url, const std::string& body);
  tagHResponse PutRequest(const std::vector<std::string>& headers, const std::string& url, const std::string& body);
  tagHResponse DeleteRequest(const std::vector<std::string>& headers, const std::string& url);
  void InitCurlConfig(CURL* curl, tagHResponse& response);
  static size_t ResponseCallback(void* data, size_t size, size_t count, void* record);

  // A response body fit for the log: without the space's access code.
  static std::string LoggableBody(const char* body);
  // RFC 3986 percent-encoding of a path segment or query value.
  static std::string Escape(const std::string& text);

  const std::string& CertPath() const { return m_certPath; }

private:
  HSharedRequest();
  static std::string InitCertPath();
  enum class Method { Get, Post, Put, Delete };
  tagHResponse Transfer(Method method, const std::vector<std::string>& headers, const std::string& url,
                        const std::string* body);
  std::string SpaceUrl(const std::string& tail = std::string());

  std::string m_certPath;
};

#endif
