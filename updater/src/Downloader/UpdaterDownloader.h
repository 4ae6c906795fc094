// The three ways of fetching one package archive into a file: directly from
// its URL, through the portal, and pinned to each address that the package's
// own DNS server gives. One HUpdaterCurl carries settings from one to the next.
#ifndef UPDATER_DOWNLOADER_H
#define UPDATER_DOWNLOADER_H

#include <set>
#include <string>

#include "HUpdaterCurl.h"
#include "HZenoConfig.h"
#include "HZenoExport.h"
#include "HZenoUpdate.h"

class HZENO_API UpdaterDownloader {
public:
  // The engine gives the side, the unreachable flag and the portal header.
  explicit UpdaterDownloader(const HZenoUpdate& engine = *HZenoUpdate::GetInstance()) : m_engine(engine) {}

  // Each gives 0 for a file downloaded with status 200, -10000 otherwise.
  int DownloadDirectly(HUpdaterCurl& client, VersionInfo& info, const std::string& path, const std::string& url);
  int DownloadFromPx(HUpdaterCurl& client, VersionInfo& info, const std::string& path, const std::string& url);
  int DownloadFromSpecifiedDns(HUpdaterCurl& client, VersionInfo& info, const std::string& path,
                               const std::string& url);
  // 0 when the URL's host resolved at server to at least one address.
  static int ParseDownloadUrlFromDomain(const std::string& url, const std::string& server,
                                        std::set<std::string>& addresses);

private:
  void BindToManagementNetwork(HUpdaterCurl& client, const std::string& url);

  const HZenoUpdate& m_engine;
};

#endif
