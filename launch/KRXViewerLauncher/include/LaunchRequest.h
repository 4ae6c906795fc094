// The four portal requests that collect a collaboration space's launch parameters.
#ifndef KRX_LAUNCH_REQUEST_H
#define KRX_LAUNCH_REQUEST_H

#include <string>

#include "HVellum.h"
#include "KRXViewerLauncherTypes.h"

namespace PxLaunchInterface {
extern const char* const EXTENDS_INFO_URI;
extern const char* const AUTH_CONFIG_URI;
extern const char* const PRE_JOIN_INFO_URI;
extern const char* const OPS_INFO_URI;
}  // namespace PxLaunchInterface

class KRXVIEWERLAUNCHER_API LaunchRequest {
public:
  LaunchRequest(const KRXViewerLauncherSpace::PxLoginInfo& loginInfo, const std::string& macAddress);

  // Each returns the answer and sets status to the HTTP status (or the
  // transport's failure value); the status is not judged here.
  HVellum::Value RequestExtendInfo(int& status);
  HVellum::Value RequestAuthConfig(int& status, const std::string& invitationCode);
  HVellum::Value RequestSharePreJoinInfo(int& status, std::string invitationCode, bool needPassword,
                                         std::string password);
  HVellum::Value RequestOpsInfo(int& status);

  std::string ExtendsInfoHeaders();
  std::string AuthConfigHeaders();
  std::string ShareInfoHeaders();
  std::string OpsInfoHeaders();

  // Keeps the tenant id and user name of an extends-info answer; -10000 when one is missing.
  int SaveExtendInfo(HVellum::Value extendInfo);

private:
  std::string m_pxUrl;
  std::string m_token;
  std::string m_companyId;
  std::string m_tenantId;
  std::string m_userName;
  std::string m_macAddress;
};

#endif
