// Writes one file pushed from the desktop into the user's download folder.
#ifndef FILE_RECEIVE_TASK_H
#define FILE_RECEIVE_TASK_H

#include <cstdint>
#include <string>

#include "TaskBase.h"

// Free bytes available to the user on the file system holding path.
bool QueryDiskSpace(const char* path, uint64_t* freeSpace);

// Test seam: replaces the free-space answer (null restores the real one).
using FreeSpaceProbe = bool (*)(const char* path, uint64_t* freeSpace);
void SetFreeSpaceProbe(FreeSpaceProbe probe);

class FileReceiveTask : public TaskBase {
public:
  FileReceiveTask(KrxChannel* channel, uint16_t taskId);
  ~FileReceiveTask() override;

  bool Work(HFileShareMsg* unit) override;
  bool Start(HFileShareMsg* unit) override;
  bool FreeResource() override;

  bool SendToMetricsFsTime(const std::string& flag);
  const std::string& FullPath() const { return m_full_path; }

private:
  bool InitResource(HFileShareMsg* unit);
  bool GetFileNameAndSavePath(const std::string& desktopPath);
  bool CreateReceiveFile();
  bool ModifyPermission(const std::string& path);
  bool ProcessFileDataMsg(HFileShareMsg* unit);
  bool SendFileInfoMsg(uint32_t status, const std::string& path);
  bool SendProgressMsg(uint32_t count);
  void Fail(uint16_t errorState);

  int m_fd = -1;
  std::string m_save_dir;
  std::string m_full_path;
  std::string m_file_name;
  std::string m_home_dir;
  uint32_t m_file_size = 0;
  uint32_t m_written = 0;
  uint32_t m_last_progress = 0;
};

#endif
