// Brings a signed-in user into a collaboration space from an invitation code:
// checks the code (and the space's password) with the portal, builds the
// launch link from the portal's answers and starts the session viewer with it.
#ifndef KRX_VIEWER_LAUNCHER_H
#define KRX_VIEWER_LAUNCHER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "HVellum.h"
#include "KRXViewerLauncherTypes.h"

class LaunchRequest;
class LaunchParamParser;
class CodeInputDialog;

class KRXVIEWERLAUNCHER_API KRXViewerLauncher : public QObject {
  Q_OBJECT

public:
  KRXViewerLauncher(const KRXViewerLauncherSpace::PxLoginInfo& loginInfo, const std::string& invitationCode,
                    const std::string& proxySupported, const std::string& macAddress);
  ~KRXViewerLauncher() override;

  int Init(LanguageType language);
  int Launch();
  void SetInputCtlCallBack(std::function<int(bool)> callback);
  HVellum::Value ParamsAlreadyExist();
  int LaunchKRXViewer();
  int LaunchByParams(const std::string& launchParams);
  int InvitationCodeDialog();
  int PasswordDialog();
  void InitConnect();

signals:
  void InvitationCodeCheckResultSignal(const int32_t& retCode, const QString& data);
  void PasswordCheckResultSignal(const int32_t& retCode, const QString& data);

public slots:
  void CheckInvitationCodeIsCorrectSlot();
  void CheckPasswordIsCorrectSlot();

private:
  std::string m_pxUrl;
  std::string m_token;
  std::string m_companyId;
  std::string m_invitationCode;
  std::string m_proxySupported;
  std::string m_macAddress;
  std::string m_sharePreJoinInfo;
  bool m_needPassword = false;
  std::shared_ptr<LaunchRequest> m_launchRequester;
  std::shared_ptr<LaunchParamParser> m_launchParamParser;
  CodeInputDialog* m_passwordDialog = nullptr;
  CodeInputDialog* m_invitationCodeDialog = nullptr;
};

#endif
