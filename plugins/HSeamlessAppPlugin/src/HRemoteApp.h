// The remote-application feature object and the plug-in's arrival handlers.
#ifndef HREMOTE_APP_H
#define HREMOTE_APP_H

#include <atomic>

#include "HModBus.h"
#include "KrxPluginFrame.h"

using ChannelReadyCallback = void (*)();

class HRemoteApp {
public:
  HRemoteApp() = default;
  explicit HRemoteApp(ChannelReadyCallback callback) : m_callback(callback) {}

  // Sends the support probe to the desktop: 0 when taken, -10000 otherwise.
  int IsServerSupportHRemoteApp(HContext* ctx);
  int SetChannelReadyCallback(ChannelReadyCallback callback);
  ChannelReadyCallback GetChannelReadyCallback() const { return m_callback.load(); }

private:
  // Written by the UI thread's export, read by anyone.
  std::atomic<ChannelReadyCallback> m_callback{nullptr};
};

using RemoteAppRecord = KrxPluginRecord<HRemoteApp>;

// Remote-application message types besides the frame's.
#define HMSG_REMOTEAPP_SHOW_CENTER 0x2A01
#define HMSG_PLATFORM_SHARED_SLAVE_EXIT 161

constexpr uint32_t kShowRemoteAppMinBody = 321;  // portal address (256) + Nimbrel id
constexpr uint32_t kPortalAddressField = 256;

int MessageArrival(HContext* ctx, HMessage* msg);
int OnConnect(HContext* ctx, HMessage* msg);
int OnDisconnect(HContext* ctx, HMessage* msg);
int OnHandleData(HContext* ctx, HMessage* msg);
int TransmitUiMsg(HContext* ctx, HMessage* msg);
int TransmitServerMsg(HContext* ctx, HMessage* msg);
int OnProcessAbnormalExit(HContext* ctx, HMessage* msg);

#endif
