/*
 * Builds the launch link from the portal's answers. The Parse methods turn an answer into a run of
 * "&key=value" items, and LaunchParams joins these runs behind the link's fixed start. Values pass
 * a check on their way in, and the key of a refused one waits in m_refused until LaunchParams
 * reads and clears the list. So parse first, then call LaunchParams: a refusal from a parse made
 * after it would block the next link instead.
 */
#include "LaunchParamParser.h"

#include "LaunchUtils.h"
#include "ViewerLauncherLog.h"

namespace {
// Written when the extends-info answer names no user domain.
const char* const DEFAULT_DOMAIN = "localdomain";

std::string Text(const HVellum::Value& answer, const char* key) { return answer[key].JsonValueToString(); }
}  // namespace

// Values are written as they stand, with no percent-encoding, which is why the check comes first.
// With key "farmId", the value "VNL" appends "&farmId=VNL", while "A&B" leaves piece unchanged and
// adds "farmId" to m_refused.
void LaunchParamParser::Item(std::string& piece, const char* key, const std::string& value) {
  if (!LaunchUtils::IsSafeLinkValue(value)) {
    m_refused.push_back(key);
    return;
  }
  piece += "&";
  piece += key;
  piece += "=";
  piece += value;
}

std::string LaunchParamParser::ParseExtendsInfo(const HVellum::Value& answer) {
  std::string piece;
  Item(piece, "tenantId", Text(answer, "tenant_id"));
  Item(piece, "OpsSwDisable", answer["OpsSwDisable"].IsEmpty() ? "0" : Text(answer, "OpsSwDisable"));
  Item(piece, "farmId", answer["farmId"].IsEmpty() ? "VNL" : Text(answer, "farmId"));
  Item(piece, "domain", answer["user_domain"].IsEmpty() ? DEFAULT_DOMAIN : Text(answer, "user_domain"));
  Item(piece, "username", Text(answer, "username"));
  return piece;
}

std::string LaunchParamParser::ParseSharePreJoinInfo(const HVellum::Value& answer) {
  KVL_LOG(HLOG_INFO, "ParseSharePreJoinInfo");
  std::string piece;
  if (Text(answer, "link_type") == "GW") {
    piece += "&useGw=1";
    // GetGwIps checks its own addresses and reports into the same m_refused, so a bad gateway
    // entry also stops the link.
    piece += GetGwIps(answer, &m_refused);
  }
  Item(piece, "sharedSpaceId", Text(answer, "share_space_id"));
  Item(piece, "addressTicket", Text(answer, "address_ticket"));
  Item(piece, "transactionId", Text(answer, "transaction_id"));
  Item(piece, "vmsid", Text(answer, "desktop_sid"));
  Item(piece, "agentVersion", Text(answer, "agent_version"));
  Item(piece, "vmName", Text(answer, "desktop_name"));
  piece += "&sessionType=0";
  // The double quotes are part of the value: an os_type of Linux gives &vmOsType="Linux".
  Item(piece, "vmOsType", "\"" + Text(answer, "os_type") + "\"");
  return piece;
}

std::string LaunchParamParser::ParseOpsInfo(const HVellum::Value& answer) {
  std::string piece;
  Item(piece, "accept_token", Text(answer, "accept_token"));
  Item(piece, "access_id", Text(answer, "access_id"));
  Item(piece, "endpoint_ip", Text(answer, "endpoint_ip"));
  Item(piece, "elb_ip", Text(answer, "elb_ip"));
  return piece;
}

std::string LaunchParamParser::ParseParamAlreadyExist(const HVellum::Value& ownValues) {
  std::string piece = "&uiStyle=1&encode=1";
  Item(piece, "proxySupported", ownValues["proxySupported"].IsEmpty() ? "0" : Text(ownValues, "proxySupported"));
  Item(piece, "token", Text(ownValues, "token"));
  Item(piece, "companyId", Text(ownValues, "companyId"));
  Item(piece, "pxUrl", Text(ownValues, "pxUrl"));
  return piece;
}

void LaunchParamParser::SetParamsAlreadyExist(const std::string& piece) { m_paramsAlreadyExist = piece; }

std::string LaunchParamParser::LaunchParams(const std::string& extends, const std::string& share,
                                            const std::string& ops) {
  // One refused value drops the whole link rather than sending it on with an item lacking. The
  // list is cleared here so that the next launch starts afresh.
  if (!m_refused.empty()) {
    std::string keys;
    for (const auto& k : m_refused) keys += (keys.empty() ? "" : ",") + k;
    m_refused.clear();
    KVL_LOG(HLOG_ERROR, "launch link not written: the value of %s holds \"&\" or a control character",
            keys.c_str());
    return std::string();
  }
  std::string link = "ovcloud://localhost/";
  if (!m_paramsAlreadyExist.empty()) link += m_paramsAlreadyExist.substr(1);
  return link + extends + share + ops;
}
