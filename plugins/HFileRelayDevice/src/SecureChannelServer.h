// The protocol thread: announces the version, reads units from the channel,
// acknowledges received bytes, answers the save-path request and hands task
// units to the task manager.
#ifndef SECURE_CHANNEL_SERVER_H
#define SECURE_CHANNEL_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "HFileShareMsg.h"
#include "HThread.h"
#include "TaskManager.h"

class KrxChannel;

// Wait before the first version unit; a build for fuzzing sets it lower.
#ifndef FS_VERSION_DELAY_MS
#define FS_VERSION_DELAY_MS 500
#endif

class SecureChannelServer : public HThread {
public:
  explicit SecureChannelServer(KrxChannel* channel);
  ~SecureChannelServer() override;

  void run() override;
  // Ends the thread and joins it; the channel must be closed first so that a
  // blocked read returns.
  bool Stop();

  bool SendVersionMsg();
  bool ReceiveMsg(HFileShareMsg* unit);
  bool SendErrorMsg(uint32_t status);
  bool SendFlowControlMsg(uint32_t count);
  bool SendFileDownloadPath();
  bool GetClientSavePath(uint8_t* buffer, uint32_t size, uint32_t* length);

  TaskManager& Tasks() { return m_taskManager; }

private:
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stopAsked{false};
  bool m_exited = true;
  std::mutex m_exitMutex;
  std::condition_variable m_exitCv;
  KrxChannel* m_channel;
  TaskManager m_taskManager;
  uint32_t m_flowCount = 0;
};

#endif
