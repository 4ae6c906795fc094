// Parser of the launch link for the session viewer. The viewer compiles
// against this class definition: the order of the virtual operations is its
// table layout, and the inline constructor is the only construction. There is
// no virtual destructor; the owner destroys the object by its own type.
#ifndef HGRAMMAR_H
#define HGRAMMAR_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HLoginInfo.h"

#define HGRAMMAR_API __attribute__((visibility("default")))

class HGRAMMAR_API HGrammar {
public:
  HGrammar() : parsed(false) {}

  // Reads the pairs of the link from its first "useGw" on; the first
  // occurrence of a key wins, also across calls.
  bool Parse(const std::string& link);
  const std::map<std::string, std::string>& GetArgumentsMap() const { return argsMap; }

  virtual bool BuildLoginInfo(HLoginInfo& loginInfo);
  virtual bool BuildUserInfo(HUserInfo& userInfo);
  virtual bool BuildAgentVersion(char* buf, int32_t bufSize);
  virtual bool BuildSbcUniqName(std::string& sbcUniqName);
  virtual bool BuildAppLaunchData(HAppLaunchData& appLaunchData);
  virtual bool ParseClientLanguage(LanguageType& language);
  virtual bool ParseClientLimited(bool& limited);
  virtual bool ParseClientCompanyId(char* companyId, int32_t len);
  virtual bool ParseClientSharedSpaceId(char* sharedSpaceId, int32_t len);
  virtual bool ParseShutdownLinkageConfig(uint32_t& config);
  virtual std::string GetPxToken();
  virtual std::string GetVmUniqName();
  virtual bool ParseLoginInfo(HLoginInfo& loginInfo);
  virtual bool ParseLoginInfoCertInfo(HLoginInfo& loginInfo);
  virtual bool ParseLoginInfoUserInfo(HLoginInfo& loginInfo);
  virtual bool ParseLoginInfoSessionType(HLoginInfo& loginInfo);
  virtual bool ParseLoginInfoGateWayInfo(HLoginInfo& loginInfo);
  virtual bool ParseLoginInfoGateWays(HLoginInfo& loginInfo, const std::string& serverIp,
                                      const std::string& serverPort);
  virtual bool ParseWhenFindGwIps(HLoginInfo& loginInfo, bool overridePort);
  virtual bool ParseWhenNotFindGwIps(HLoginInfo& loginInfo, const std::string& serverIp,
                                     const std::string& serverPort, bool overridePort);
  virtual bool ParseLoginInfoTransactionIdInfo(HLoginInfo& loginInfo);
  virtual bool ParseLoginInfoRandomIdInfo(HLoginInfo& loginInfo);
  virtual bool ParseLoginInfoRandomKeyInfo(HLoginInfo& loginInfo);
  virtual bool ParseUserInfo(HUserInfo& userInfo);
  virtual bool ParseUser(HUserInfo& userInfo);
  virtual bool ParseVm(HUserInfo& userInfo);
  virtual bool ParseDomainAndPx(HUserInfo& userInfo);
  virtual bool ParseHasApp(HUserInfo& userInfo);
  virtual bool ParseAppLaunchData(HAppLaunchData& appLaunchData);
  virtual bool ParseStringKeyAndValue(const std::string& piece, std::vector<std::string>& keyValue);

protected:
  bool parsed;
  std::map<std::string, std::string> argsMap;
};

#endif
