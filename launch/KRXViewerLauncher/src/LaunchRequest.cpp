/*
 * Sends the launcher's requests to the portal and returns the parsed answers, with the outcome of
 * the fetch in status. The login data given to the constructor serves all of them.
 * RequestExtendInfo has to run first, because it stores the tenant id and user name that the
 * headers of the other three requests carry. Each call uses a fetch object of its own, so no
 * headers are carried over from one request to the next.
 */
#include "LaunchRequest.h"

#include "HClock.h"
#include "HRestFetch.h"
#include "LaunchUtils.h"
#include "KrxLinkText.h"
#include "ViewerLauncherLog.h"

namespace PxLaunchInterface {
// MakeUrl joins its parts without adding a slash, so these paths bring their own leading one.
const char* const EXTENDS_INFO_URI = "/v2/access/client/extends-info";
const char* const AUTH_CONFIG_URI = "/v2/access/share-spaces/config/auth-config";
const char* const PRE_JOIN_INFO_URI = "/v2/access/share-spaces/pre-join-info";
const char* const OPS_INFO_URI = "/v2/access/ops-info";
}  // namespace PxLaunchInterface

// The tenant id and user name are not part of the login data. SaveExtendInfo fills them from the
// extends-info answer.
LaunchRequest::LaunchRequest(const KRXViewerLauncherSpace::PxLoginInfo& loginInfo, const std::string& macAddress)
    : m_pxUrl(loginInfo.pxUrl), m_token(loginInfo.token), m_companyId(loginInfo.companyId),
      m_macAddress(macAddress) {}

HVellum::Value LaunchRequest::RequestExtendInfo(int& status) {
  HRestFetch fetch;
  fetch.SetHeaders(ExtendsInfoHeaders());
  HVellum::Value answer =
      fetch.Get(LaunchUtils::MakeUrl(m_pxUrl, PxLaunchInterface::EXTENDS_INFO_URI, ""), "", false, status);
  // Stored before the answer is returned, so the caller can go straight on to the requests that
  // need these two values. A missing field is logged here, and the caller still gets the answer as
  // it came.
  SaveExtendInfo(answer);
  return answer;
}

HVellum::Value LaunchRequest::RequestAuthConfig(int& status, const std::string& invitationCode) {
  KVL_LOG(HLOG_INFO, "RequestAuthConfig");
  // Encoded so that the code stays one value: "a&b" is sent as "a%26b" and cannot start a second
  // query parameter.
  std::string query = "?invitation_code=" + LaunchUtils::EncodeQueryValue(invitationCode);
  // The query carries the invitation code: only the address without it is logged.
  KVL_LOG(HLOG_INFO, "auth config url=%s, invitation code length=%d",
          krxlink::LogEscaped(LaunchUtils::MakeUrl(m_pxUrl, PxLaunchInterface::AUTH_CONFIG_URI, "")).c_str(),
          static_cast<int>(invitationCode.size()));
  HRestFetch fetch;
  fetch.SetHeaders(AuthConfigHeaders());
  return fetch.Get(LaunchUtils::MakeUrl(m_pxUrl, PxLaunchInterface::AUTH_CONFIG_URI, query), "", false, status);
}

HVellum::Value LaunchRequest::RequestSharePreJoinInfo(int& status, std::string invitationCode, bool needPassword,
                                                      std::string password) {
  KVL_LOG(HLOG_INFO, "RequestSharePreJoinInfo");
  HVellum::Value body;
  body.AddJsonValue("invitation_code", invitationCode);
  // The password field is left out altogether when no password is needed or none was entered,
  // instead of being sent as an empty text.
  if (needPassword && !password.empty()) body.AddJsonValue("share_space_passwd", password);
  HRestFetch fetch;
  fetch.SetHeaders(ShareInfoHeaders());
  return fetch.Post(LaunchUtils::MakeUrl(m_pxUrl, PxLaunchInterface::PRE_JOIN_INFO_URI, ""), body.ToString(), false,
                    status);
}

HVellum::Value LaunchRequest::RequestOpsInfo(int& status) {
  HVellum::Value body;
  body.AddJsonValue("mac_address", m_macAddress);
  HRestFetch fetch;
  fetch.SetHeaders(OpsInfoHeaders());
  return fetch.Post(LaunchUtils::MakeUrl(m_pxUrl, PxLaunchInterface::OPS_INFO_URI, ""), body.ToString(), false,
                    status);
}

std::string LaunchRequest::ExtendsInfoHeaders() {
  // All headers travel in one string, with a line feed between two headers and none after the
  // last. The request id can be negative, since it is a signed 32-bit number.
  return "Content-Type:application/json\nX-Request-Id:" +
         std::to_string(LaunchUtils::RequestId(HClock::GetCurrentTick())) + "\nX-Access-Token:" + m_token +
         "\nX-Endpoint:nimbrelWindows";
}

std::string LaunchRequest::AuthConfigHeaders() {
  return "Content-Type:application/json\ncharsets: utf-8\nX-Nimbrel-Id:" + m_companyId +
         "\nX-Project-Id:" + m_tenantId + "\nX-Username:" + m_userName + "\nX-Access-Token:" + m_token;
}

// Pre-join-info takes the same headers as auth-config, so a change to AuthConfigHeaders reaches
// both requests.
std::string LaunchRequest::ShareInfoHeaders() { return AuthConfigHeaders(); }

std::string LaunchRequest::OpsInfoHeaders() {
  return "Content-Type:application/json\nX-Auth-Token:" + m_token + "\nX-Nimbrel-Id:" + m_companyId +
         "\nX-Project-Id:" + m_tenantId + "\nX-Username:" + m_userName + "\nX-Access-Token:" + m_token;
}

// Without a text tenant_id both stored values stay as they were and the result is -10000; 0 means
// that both were taken from this answer.
int LaunchRequest::SaveExtendInfo(HVellum::Value extendInfo) {
  if (!extendInfo["tenant_id"].IsString()) {
    KVL_LOG(HLOG_ERROR, "tenant_id missed");
    return -10000;
  }
  m_tenantId = extendInfo["tenant_id"].JsonValueToString();
  if (!extendInfo["username"].IsString()) {
    KVL_LOG(HLOG_ERROR, "username missed");
    return -10000;
  }
  m_userName = extendInfo["username"].JsonValueToString();
  return 0;
}
