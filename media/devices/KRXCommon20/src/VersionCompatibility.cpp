/*
 * Picks the protocol version to speak with a peer. A peer at or above the local version gets the
 * local one; a lower version is accepted as it is if some table row lists it. initCompatTable must
 * run before setClientVersionNo, which stores the version, negotiates and logs. All state is
 * static, shared by the whole process and not locked.
 */
#include "VersionCompatibility.h"

#include <algorithm>

#include "HJournal.h"

namespace {
constexpr VersionNo kLocalVersion = 18;

// Both ends are included: Range(1, 3) is 1, 2, 3.
std::list<VersionNo> Range(VersionNo from, VersionNo to) {
  std::list<VersionNo> l;
  for (VersionNo v = from; v <= to; ++v) l.push_back(v);
  return l;
}
}  // namespace

std::map<VersionNo, std::list<VersionNo>> VersionCompatibility::m_compat_table;
VersionNo VersionCompatibility::m_client_version_no = 0;
VersionNo VersionCompatibility::m_compat_version_no = 0;
VersionNo VersionCompatibility::m_clientVersion = 0;

void VersionCompatibility::initCompatTable() {
  m_compat_table.clear();
  m_compat_table[3] = {1, 2};
  m_compat_table[4] = Range(1, 3);
  m_compat_table[5] = Range(1, 4);
  m_compat_table[6] = {5};
  m_compat_table[7] = {5, 6};
  for (VersionNo server = 8; server <= 12; ++server) m_compat_table[server] = Range(1, server - 1);
  m_compat_table[13] = Range(1, 12);
  // The row is assigned anew just above, so repeated set-ups do not pile up further 14s.
  m_compat_table[13].push_back(14);
  for (VersionNo server = 15; server <= 17; ++server) m_compat_table[server] = Range(1, server - 1);
  m_compat_table[18] = Range(1, 13);
}

bool VersionCompatibility::negotiateCompatVersion() {
  // Reset first, so a failed negotiation does not leave an earlier result behind.
  m_compat_version_no = 0;
  if (m_client_version_no >= kLocalVersion) {
    m_compat_version_no = kLocalVersion;
    return true;
  }
  for (auto row = m_compat_table.rbegin(); row != m_compat_table.rend(); ++row) {
    auto it = std::find(row->second.begin(), row->second.end(), m_client_version_no);
    if (it != row->second.end()) {
      // The match equals the client's own version: 20 yields 18 above, 5 yields 5 here, and 0 is
      // in no row and fails.
      m_compat_version_no = *it;
      return true;
    }
  }
  return false;
}

void VersionCompatibility::setClientVersionNo(VersionNo v) {
  m_client_version_no = v;
  negotiateCompatVersion();
  HJournal::GetInstance()->Log(__FILE__, __LINE__, "setClientVersionNo", " ", "", HLOG_INFO,
                               "**server version no =%d, client version no =%d, compatibility version no =%d*",
                               kLocalVersion, v, m_compat_version_no);
}
