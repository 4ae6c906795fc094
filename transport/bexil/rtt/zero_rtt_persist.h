// 0-RTT resumption data kept across process restarts: per server key the
// last TLS session (PEM text, stored as base64) and seven transport
// parameter values, mirrored in "<storage dir>/local_prefs.json".  Read at
// construction; written at most once per store, from the loop thread.  The
// file holds resumption secrets: it is only ever owner-readable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/base/weak_ptr.h"

namespace bexil {

struct ZeroRttEntry {
  std::string ticket;  // base64 of the PEM text
  std::vector<uint64_t> values;
};

struct ZeroRttData {
  std::string ticket;  // PEM text
  std::vector<uint64_t> values;
};

class ZeroRttPersist {
 public:
  using Table = std::unordered_map<std::string, ZeroRttEntry>;
  static constexpr size_t kMaxFileBytes = 204800;

  explicit ZeroRttPersist(const std::string& storage_dir);
  ~ZeroRttPersist();
  ZeroRttPersist(const ZeroRttPersist&) = delete;
  ZeroRttPersist& operator=(const ZeroRttPersist&) = delete;

  void SaveZeroRttEntry(const std::string& key, const std::string& ticket, const std::vector<uint64_t>& values);
  std::unique_ptr<ZeroRttData> GetZeroRttEntry(const std::string& key) const;

  std::string file_path() const { return storage_dir_ + "/local_prefs.json"; }
  const Table& table() const { return table_; }
  bool write_pending() const { return write_pending_; }

 private:
  Table ReadZeroRttsfromDisk() const;
  void WriteZeroRttsToDisk();

  std::string storage_dir_;
  bool write_pending_ = false;
  Table table_;
  base::WeakPtrFactory<ZeroRttPersist> weak_factory_{this};
};

}  // namespace bexil
