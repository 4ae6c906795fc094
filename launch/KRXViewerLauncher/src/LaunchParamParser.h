// Turns the portal's answers into key=value pieces and joins them into the launch link.
#ifndef KRX_LAUNCH_PARAM_PARSER_H
#define KRX_LAUNCH_PARAM_PARSER_H

#include <string>
#include <vector>

#include "HVellum.h"

class LaunchParamParser {
public:
  std::string ParseExtendsInfo(const HVellum::Value& answer);
  std::string ParseSharePreJoinInfo(const HVellum::Value& answer);
  std::string ParseOpsInfo(const HVellum::Value& answer);
  std::string ParseParamAlreadyExist(const HVellum::Value& ownValues);
  void SetParamsAlreadyExist(const std::string& piece);
  // The link; empty when a value parsed since the last call could not be
  // written safely (it is logged by key, never by value).
  std::string LaunchParams(const std::string& extends, const std::string& share, const std::string& ops);

private:
  void Item(std::string& piece, const char* key, const std::string& value);
  std::string m_paramsAlreadyExist;
  std::vector<std::string> m_refused;
};

#endif
