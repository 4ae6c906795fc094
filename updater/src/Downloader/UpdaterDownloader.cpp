/*
 * Fetches a package to a local path by one of three routes: straight from the download host,
 * through the portal, or at addresses looked up on a given DNS server. Each route sets up the
 * HUpdaterCurl it is handed, calls DownloadFile, and returns 0 only for a completed transfer with
 * status 200, otherwise -10000. No route resets the client on return, so bindings and headers
 * carry over to a later route using the same client.
 */
#include "UpdaterDownloader.h"

#include <vector>

#include "HUpdaterBasic.h"
#include "HWireKit.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"

namespace {
// The bound attempts are part of these six: 1 to 3 use the bound settings, 4 to 6 go without them.
constexpr int kDirectAttempts = 6;
constexpr int kBoundAttempts = 3;
// At kPortalWaitMs per wait, 90 attempts allow up to 900 seconds of waiting, transfers not
// counted, unless a deadline shortens it.
constexpr int kPortalAttempts = 90;
constexpr int kRetryWaitMs = 1000;
constexpr int kPortalWaitMs = 10000;
constexpr int kInterfaceResolveTimeoutMs = 60000;

// A wait between attempts never outlasts the downloads' deadline.
void Pause(const HUpdaterCurl& client, int ms) {
  // Without a deadline this is -1 and the full wait stands; with 400 ms left, a 1000 ms wait
  // becomes 400.
  int64_t left = client.DeadlineLeftMs();
  zeno::SleepMs(left >= 0 && left < ms ? static_cast<int>(left) : ms);
}
}  // namespace

// Derives the interface and its DNS servers from one MAC address, then resolves the URL's domain
// through that interface. When no server yields an address, the client keeps its settings and the
// download still goes ahead.
void UpdaterDownloader::BindToManagementNetwork(HUpdaterCurl& client, const std::string& url) {
  std::string mac = HUpdaterBasic::GetManagerNicMacAddress();
  std::string domain = HUpdaterBasic::GetDomain(url);
  std::vector<std::string> servers = HUpdaterBasic::GetNameServer(mac);
  std::string bind = HWire::GetInterfaceName(mac);
  ZENO_LOG_INFO("download url is %s", url.c_str());
  ZENO_LOG_INFO("domain name is %s", domain.c_str());
  ZENO_LOG_INFO("manager nic mac address is %s", mac.c_str());
  ZENO_LOG_INFO("bind Interface is %s", bind.c_str());
  for (const std::string& server : servers) {
    ZENO_LOG_INFO("get dns server: %s", server.c_str());
    std::vector<std::string> found = HWire::ParseDomainByInterface(bind, domain, server, kInterfaceResolveTimeoutMs);
    if (found.empty()) continue;
    ZENO_LOG_INFO("resolve a ip for domain %s: %s", domain.c_str(), found.front().c_str());
    ZENO_LOG_INFO("try bind ip for download");
    // The value bound is an interface name, despite the setter's name. It is set together with the
    // address found through that interface.
    client.SetBindIp(bind);
    client.SetUrlIp(found.front());
    break;
  }
}

int UpdaterDownloader::DownloadDirectly(HUpdaterCurl& client, VersionInfo& info, const std::string& path,
                                        const std::string& url) {
  // Returns before the client or info is touched, so any earlier error text survives.
  if (m_engine.m_downloadHostUnreachable) return -10000;
  if (m_engine.m_endpointType == ENDPOINT_CLIENT) {
    if (!info.downloadIp.empty()) client.SetUrlIp(info.downloadIp);
  } else {
    BindToManagementNetwork(client, url);
  }
  int lastCode = 0;
  for (int attempt = 1; attempt <= kDirectAttempts; ++attempt) {
    // From attempt 4 both the interface and the fixed address are dropped, so a bad one cannot use
    // up every attempt.
    if (attempt == kBoundAttempts + 1) {
      client.SetBindIp("");
      client.SetUrlIp("");
    }
    int code = 0;
    if (client.DownloadFile(url, path, code) == 0 && code == 200) return 0;
    lastCode = code;
    // A package past the size bound stays past it, and the deadline stays
    // passed; a stall or a refused connection is worth the next attempt.
    if (client.GaveUp()) break;
    if (attempt <= kBoundAttempts)
      ZENO_LOG_ERROR("download from %s to %s fail by bind ip, return code=%d, retry download", url.c_str(),
                     path.c_str(), code);
    else
      ZENO_LOG_ERROR("download from %s to %s fail, return code=%d, retry download", url.c_str(), path.c_str(), code);
    Pause(client, kRetryWaitMs);
  }
  ZENO_LOG_ERROR("curl last error:%s", client.LastError().c_str());
  // Replaces the earlier text, whereas the DNS route appends to it.
  info.errorMsg = client.LastError();
  // A whole transfer that answered another status leaves no curl error.
  if (info.errorMsg.empty()) info.errorMsg = "Download failed: http code=" + std::to_string(lastCode);
  return -10000;
}

int UpdaterDownloader::DownloadFromPx(HUpdaterCurl& client, VersionInfo&, const std::string& path,
                                      const std::string& url) {
  if (m_engine.m_endpointType != ENDPOINT_CLIENT) return -10000;
  // An address fixed by an earlier route would otherwise still apply to the portal transfer.
  client.SetUrlIp("");
  client.SetHeader(m_engine.PxHeader());
  for (int attempt = 1; attempt <= kPortalAttempts; ++attempt) {
    int code = 0;
    int rc = client.DownloadFile(url, path, code);
    // Tested before the result, since a 202 can come with a completed transfer; each such answer
    // uses up one attempt.
    if (code == 202 || code == 429) {
      // The portal is still preparing the package, or asks to slow down.
      ZENO_LOG_INFO("Download return code=%d, need retry download", code);
      Pause(client, kPortalWaitMs);
      continue;
    }
    if (rc == 0 && code == 200) return 0;
    ZENO_LOG_ERROR("download from %s to %s fail, return code=%d, retry download", url.c_str(), path.c_str(), code);
    zeno::SleepMs(kRetryWaitMs);
    // Only 202 and 429 are retried; any other failure ends the route.
    break;
  }
  client.AppendLastError("Download failed: private network download retry time reach limit");
  return -10000;
}

int UpdaterDownloader::DownloadFromSpecifiedDns(HUpdaterCurl& client, VersionInfo& info, const std::string& path,
                                                const std::string& url) {
  // dnsIpPort takes precedence; vpnDownloadUrl is used only when it is empty.
  std::string server = info.dnsIpPort.empty() ? info.vpnDownloadUrl : info.dnsIpPort;
  if (server.empty()) {
    ZENO_LOG_INFO("no dns server provided");
    return -10000;
  }
  std::set<std::string> addresses;
  if (ParseDownloadUrlFromDomain(url, server, addresses) != 0 || addresses.empty()) {
    ZENO_LOG_ERROR("ParseDomain fail");
    info.errorMsg += ". Parse Domain Failed";
    return -10000;
  }
  // The set holds the addresses in ascending text order.
  for (const std::string& address : addresses) {
    // The URL stays the same and only the address changes; each address gets one attempt.
    client.SetUrlIp(address);
    int code = 0;
    // An error page is no package: only a whole transfer with 200 counts.
    if (client.DownloadFile(url, path, code) == 0 && code == 200) {
      ZENO_LOG_INFO("download from %s to %s success", address.c_str(), path.c_str());
      return 0;
    }
    if (code != 0) ZENO_LOG_ERROR("download from %s answered %d", address.c_str(), code);
  }
  info.errorMsg += ". try download by Parse domain from" + server + " but failed";
  return -10000;
}

int UpdaterDownloader::ParseDownloadUrlFromDomain(const std::string& url, const std::string& server,
                                                  std::set<std::string>& addresses) {
  if (HUpdaterBasic::ToLowerCase(url.substr(0, 5)) != "https") {
    ZENO_LOG_ERROR("invalid domain %s, not https url", url.c_str());
    return -10000;
  }
  if (server.empty()) {
    ZENO_LOG_ERROR("dns is empty");
    return -10000;
  }
  size_t slash = url.size() > 8 ? url.find('/', 8) : std::string::npos;
  if (slash == std::string::npos) {
    ZENO_LOG_ERROR("invalid domain %s", url.c_str());
    return -10000;
  }
  std::string host = url.substr(8, slash - 8);
  int rc = HUpdaterCurl::ParseDomainByDNS(host, server, addresses);
  // ParseDomainByDNS returns 0 once nslookup ran, even if it found nothing, so the set is checked
  // as well.
  if (rc != 0 || addresses.empty()) {
    ZENO_LOG_ERROR("failed to parse %s, rc:%d", url.c_str(), rc);
    return -10000;
  }
  return 0;
}
