// Which display protocol version both ends speak, from the peer's announced
// version and the table of versions each server version can serve.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#define KRXCOMMON_API __attribute__((visibility("default")))

typedef int32_t VersionNo;

class KRXCOMMON_API VersionCompatibility {
public:
  // Empties the table and fills it anew; runs before a negotiation.
  static void initCompatTable();
  // True when a compatible version was set into m_compat_version_no.
  static bool negotiateCompatVersion();
  // Records the peer's version and negotiates.
  static void setClientVersionNo(VersionNo v);

  static std::map<VersionNo, std::list<VersionNo>> m_compat_table;
  static VersionNo m_client_version_no;
  static VersionNo m_compat_version_no;  // 0: none
  static VersionNo m_clientVersion;
};
