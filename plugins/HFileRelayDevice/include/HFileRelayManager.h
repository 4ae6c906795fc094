// The client side of the file-sharing protocol, as the file-sharing plug-in
// drives it: build it on connect, feed it every arrival, stop and release it
// on disconnect.
#ifndef HFILE_RELAY_MANAGER_H
#define HFILE_RELAY_MANAGER_H

#include <cstdint>
#include <functional>
#include <string>

#define HFILE_RELAY_DEVICE_API __attribute__((visibility("default")))

class KrxChannel;
class SecureChannelServer;

class HFILE_RELAY_DEVICE_API HFileRelayManager {
public:
  // One block of protocol bytes to send as one message; true when it was taken.
  using SendFunc = std::function<bool(const uint8_t* data, uint32_t length)>;
  // The decimal size text of a transferred file.
  using SizeMetricFunc = std::function<bool(const char* text, uint32_t length)>;
  // A timing flag, "begin" or "end".
  using TimeMetricFunc = std::function<bool(const std::string& flag)>;
  using FileShareHandler = bool (*)(char* buffer, uint32_t size);

  HFileRelayManager();
  // Stops and releases what is still running: the owner normally calls Stop
  // and Release first.
  ~HFileRelayManager();
  HFileRelayManager(const HFileRelayManager&) = delete;
  HFileRelayManager& operator=(const HFileRelayManager&) = delete;

  bool Init(SendFunc send);
  bool FsMetricsInit(SizeMetricFunc sizeFn, TimeMetricFunc timeFn);
  bool Start();
  // Closes the channel, then waits for the protocol thread to end.
  bool Stop();
  void Release();
  // Hands one arrival to the protocol thread; blocks while the previous one
  // is still being read.
  bool PutMsg(const uint8_t* data, uint32_t length);

  static void SetFileShareHandler(FileShareHandler handler);
  bool GetAndroidPath(std::string& out);

  static FileShareHandler m_handler;

private:
  KrxChannel* m_channel = nullptr;
  SecureChannelServer* m_server = nullptr;
};

#endif
