// The disk redirection library as the plug-in sees it: it runs the disk
// protocol, writes its units through the channel-write function and reports
// metrics through the metric function, both possibly from its own threads.
#ifndef HDRIVE_CLIENT_MGR_H
#define HDRIVE_CLIENT_MGR_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HListener.h"

#define HDRIVE_CLIENT_API __attribute__((visibility("default")))

// One protocol unit: 12-byte header whose third word is the data length n, then n bytes.
struct FdMsg {
  uint32_t word0;
  uint32_t word1;
  uint32_t length;
  uint8_t data[0];
};
static_assert(sizeof(FdMsg) == 12, "FdMsg header is 12 bytes");
constexpr uint32_t kFdMsgHeader = 12;

using FdChannelWriteFunc = std::function<int(char* data, int length)>;
using FdMetricFunc = std::function<int(int unused, const char* data, unsigned length)>;

class HDRIVE_CLIENT_API HDriveClientMgr {
public:
  HDriveClientMgr();
  ~HDriveClientMgr();
  HDriveClientMgr(const HDriveClientMgr&) = delete;
  HDriveClientMgr& operator=(const HDriveClientMgr&) = delete;

  void Init(FdChannelWriteFunc write, FdMetricFunc metric);
  bool Start();
  void SendHandShake();
  int PutMsg(const FdMsg* unit);
  void Stop();
  void Release();
  void SetListener(const HListener& listener);

  // The stand-in's own state (its test accessors reach it).
  struct Impl;
  Impl* d;
};

// Test accessors of the stand-in.
namespace drivestandin {
struct Call {
  std::string name;            // "Init", "Start", "SendHandShake", "PutMsg", "Stop", "Release", "SetListener"
  std::vector<uint8_t> bytes;  // PutMsg: the whole unit; SetListener: the record
};
HDRIVE_CLIENT_API std::vector<Call> Calls();
HDRIVE_CLIENT_API void Clear();
HDRIVE_CLIENT_API void SetStartResult(bool started);
// The handshake unit SendHandShake writes.
HDRIVE_CLIENT_API std::vector<uint8_t> HandShakeUnit();
// The newest live library object writes units (as given, with the length the
// write is told) and reports metrics, alternating, from a thread of its own.
// Returns false when no started object exists.
struct Emission {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> lengths;  // the length told per unit; empty: the unit's size
  std::vector<std::string> metrics;
};
HDRIVE_CLIENT_API bool Emit(const Emission& emission);
// Waits for that thread; the results of the writes and of the metric calls.
HDRIVE_CLIENT_API void WaitEmitted(std::vector<int>* writeResults, std::vector<int>* metricResults);
}  // namespace drivestandin

#endif
