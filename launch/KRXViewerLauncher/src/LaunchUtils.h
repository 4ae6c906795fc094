// Small helpers of the launch requests and the link writer.
#ifndef KRX_LAUNCH_UTILS_H
#define KRX_LAUNCH_UTILS_H

#include <cstdint>
#include <string>
#include <vector>

#include "HVellum.h"

namespace LaunchUtils {

std::string MakeUrl(const std::string& base, const std::string& path, const std::string& query);

// Percent-encodes everything but the unreserved characters of a URL.
std::string EncodeQueryValue(const std::string& value);

// The request id sent to the portal: the tick's low 32 bits read as a signed number.
int32_t RequestId(int64_t tick);

// A value can go into the launch link as it stands: it holds no "&" (which
// would start a new pair) and no control character.
bool IsSafeLinkValue(const std::string& value);

}  // namespace LaunchUtils

// Gateway items of a pre-join-info answer. Keys whose value could not be
// written safely are added to refused when it is given.
std::string GetGwIps(const HVellum::Value& answer, std::vector<std::string>* refused = nullptr);
std::string JsonArrayToIpStr(const HVellum::Value& ipArray, std::vector<std::string>* refused = nullptr);

#endif
