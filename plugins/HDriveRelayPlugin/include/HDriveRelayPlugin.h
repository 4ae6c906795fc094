// The disk redirection plug-in: entries, handlers and the disk client object
// that carries the disk library's units to and from the desktop.
#ifndef HDRIVE_RELAY_PLUGIN_H
#define HDRIVE_RELAY_PLUGIN_H

#include <functional>
#include <mutex>

#include "HDriveClientMgr.h"
#include "HModBus.h"

#define HDRIVE_RELAY_API __attribute__((visibility("default")))

extern "C" {
HDRIVE_RELAY_API int HDriveRelayModuleLoad(HContext* ctx);
HDRIVE_RELAY_API int HDriveRelayModuleUnload(HContext* ctx);
}

using FdSendFunc = std::function<int(const FdMsg*)>;
using FdDiskSendFunc = std::function<int(int, const char*, unsigned)>;

class HFdClientApp {
public:
  HFdClientApp();
  ~HFdClientApp();
  HFdClientApp(const HFdClientApp&) = delete;
  HFdClientApp& operator=(const HFdClientApp&) = delete;

  void Init(FdSendFunc send, FdDiskSendFunc metric);
  bool Start();
  void Stop();
  void Release();
  int HandleMsg(const FdMsg* unit);
  void SetListener(const HListener& listener);
  // The library's channel write: length when the unit went out, else 0.
  int ChannelWrite(char* data, int length);

private:
  std::mutex m_mutex;  // the send functions are read by the library's threads
  FdSendFunc m_send;
  FdDiskSendFunc m_metric;
  HDriveClientMgr* m_mgr;
  bool m_started = false;
};

int MessageArrival(HContext* ctx, HMessage* msg);
int OnConnect(HContext* ctx, HMessage* msg);
int OnDisconnect(HContext* ctx, HMessage* msg);
int OnHandleData(HContext* ctx, HMessage* msg);
int SendFdMsgData(const HContext* ctx, const FdMsg* unit);
int SendFdDiskMsgData(const HContext* ctx, int unused, const char* data, unsigned length);

constexpr uint32_t kDiskMetricsEvent = 0x150B0000u;

#endif
