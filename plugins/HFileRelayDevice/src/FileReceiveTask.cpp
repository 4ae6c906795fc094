/*
 * Receives one file from the desktop and stores it in Downloads under the user's home. Start reads
 * the announced size and path from the first unit, creates a new file and replies with its local
 * path. Work then appends data units until the announced size is reached, sending progress on the
 * way. The work state ties the steps together: FreeResource keeps the file only when that state is
 * TASK_SUCCEEDED.
 */
#include "FileReceiveTask.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "FileShareLog.h"
#include "KrxChannel.h"
#include "zorvic.h"

namespace {

// Multiplies the block size by the blocks open to ordinary users, leaving out those reserved for
// root: 4096 times 1000 gives 4096000 bytes. errno is copied at once because later calls may
// change it.
bool RealFreeSpace(const char* path, uint64_t* freeSpace)
{
  struct statfs st;
  if (statfs(path, &st) != 0) {
    const int err = errno;
    FS_LOGE("statfs failed error : %d, %s", err, strerror(err));
    return false;
  }
  *freeSpace = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
  return true;
}

// Atomic, so the probe can be replaced while another thread is querying.
std::atomic<FreeSpaceProbe> g_probe{&RealFreeSpace};

}  // namespace

// Passing null brings back the statfs probe.
void SetFreeSpaceProbe(FreeSpaceProbe probe)
{
  g_probe.store(probe != nullptr ? probe : &RealFreeSpace);
}

bool QueryDiskSpace(const char* path, uint64_t* freeSpace)
{
  if (path == nullptr || freeSpace == nullptr) {
    FS_LOGE("absolutePath is NULL or pFreeSpace is NULL");
    return false;
  }
  if (!g_probe.load()(path, freeSpace)) {
    return false;
  }
  FS_LOGI("current free space is %lld", static_cast<long long>(*freeSpace));
  return true;
}

FileReceiveTask::FileReceiveTask(KrxChannel* channel, uint16_t taskId) : TaskBase(channel, taskId) {}

FileReceiveTask::~FileReceiveTask()
{
  // Named with its class since a destructor does not dispatch to a derived override. An unfinished
  // file is removed here along with its task.
  FileReceiveTask::FreeResource();
}

// Sets both states together; TASK_FAILED is also what lets FreeResource delete the partial file.
void FileReceiveTask::Fail(uint16_t errorState)
{
  m_task_work_state = TASK_FAILED;
  m_task_error_state = errorState;
}

bool FileReceiveTask::Work(HFileShareMsg* unit)
{
  if (unit == nullptr) {
    FS_LOGE("msg is nullptr");
    return false;
  }
  // A unit of another type is refused without touching the task's state.
  if (unit->type != FS_MSG_FILE_DATA) {
    FS_LOGE("A ERROR Msg");
    return false;
  }
  return ProcessFileDataMsg(unit);
}

bool FileReceiveTask::Start(HFileShareMsg* unit)
{
  FS_LOGI("FileReceiveTask Start");
  // A failed timing report is only logged; the receive goes on.
  if (!SendToMetricsFsTime("begin")) {
    FS_LOGE("SendToMetricsFsTime failed!!!");
  }
  if (!InitResource(unit)) {
    return false;
  }
  FS_LOGI("FileReceiveTask Success. SavePath:%s, FileSize:0x%x", m_full_path.c_str(), m_file_size);
  return true;
}

// Can run repeatedly: the descriptor becomes -1 once closed, and the path is cleared once the file
// is unlinked.
bool FileReceiveTask::FreeResource()
{
  FS_LOGI("FreeResource(), m_task_work_state:0x%x, m_task_error_state:0x%x", m_task_work_state,
          m_task_error_state);
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  // A file that was not completed does not stay behind; a finished one does.
  if (m_task_work_state != TASK_SUCCEEDED && !m_full_path.empty()) {
    unlink(m_full_path.c_str());
    m_full_path.clear();
  }
  return true;
}

bool FileReceiveTask::SendToMetricsFsTime(const std::string& flag)
{
  FS_LOGI("FileReceiveTask::SendToMetricsFsTime flag: %s", flag.c_str());
  if (m_channel == nullptr) {
    FS_LOGE("FileReceiveTask::SendToMetricsFsTime  m_channel is nullptr!");
    return false;
  }
  return m_channel->SendToMetricsFsTime(flag);
}

bool FileReceiveTask::InitResource(HFileShareMsg* unit)
{
  if (unit == nullptr) {
    FS_LOGE("msg is nullptr");
    Fail(FS_UNDEFINED_ERROR);
    return false;
  }
  // The stated length is capped so that the reads below stay inside the body.
  const uint32_t bodyLength = unit->length > FS_MSG_MAX_BODY ? FS_MSG_MAX_BODY : unit->length;
  if (bodyLength < 4) {
    // No size to read.
    Fail(FS_UNDEFINED_ERROR);
    return false;
  }
  // The body starts with a four-byte size in host byte order, followed by the desktop path. memcpy
  // avoids an unaligned read.
  std::memcpy(&m_file_size, unit->body, 4);
  const char* text = reinterpret_cast<const char*>(unit->body) + 4;
  const void* nul = std::memchr(text, '\0', bodyLength - 4);
  // The path ends at the first NUL, or at the end of the body if there is none: a 20-byte body
  // without a NUL gives 16 characters.
  const size_t textLength = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : bodyLength - 4;
  if (!GetFileNameAndSavePath(std::string(text, textLength))) {
    Fail(FS_CLIENT_PATH_NOT_EXIST);
    return false;
  }
  // CreateReceiveFile has already recorded its own error by the time it returns false.
  if (!CreateReceiveFile()) {
    return false;
  }
  if (m_file_size == 0) {
    // The success state must be set before FreeResource, which would otherwise delete the empty
    // file and clear the path that the reply below sends.
    m_task_work_state = TASK_SUCCEEDED;
    FS_LOGI("A Zero Size File. Success");
    FreeResource();
  }
  SendFileInfoMsg(FS_CLIENT_SEND_SUCCESS, m_full_path);
  return true;
}

// Takes the name after the last backslash, so C:\docs\a.txt gives a.txt, and makes the download
// folder if it is not there.
bool FileReceiveTask::GetFileNameAndSavePath(const std::string& desktopPath)
{
  const size_t slash = desktopPath.rfind('\\');
  if (slash == std::string::npos) {
    FS_LOGE("not windows path");
    return false;
  }
  m_file_name = desktopPath.substr(slash + 1);
  // The name must not lead out of the download folder.
  if (m_file_name.find('/') != std::string::npos) {
    FS_LOGE("not windows path");
    return false;
  }
  const char* home = getenv("HOME");
  if (home == nullptr) {
    FS_LOGE("homeDir is nullptr");
    return false;
  }
  m_home_dir = home;
  m_save_dir = m_home_dir + "/Downloads";
  if (access(m_save_dir.c_str(), F_OK) == 0) {
    return true;
  }
  if (mkdir(m_save_dir.c_str(), 0700) != 0) {
    FS_LOGE("mkdir %s failed, error : %s", m_save_dir.c_str(), strerror(errno));
    return false;
  }
  return ModifyPermission(m_save_dir);
}

bool FileReceiveTask::CreateReceiveFile()
{
  FS_LOGI("CreateReceiveFile()");
  // Splits at the last dot so the number goes before the extension: report.tar.gz is retried as
  // report.tar(1).gz.
  const size_t dot = m_file_name.rfind('.');
  const std::string base = dot == std::string::npos ? m_file_name : m_file_name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : m_file_name.substr(dot);
  std::string candidate = m_save_dir + "/" + m_file_name;
  // Exclusive create, never through a link: a name that is taken by anything,
  // a planted link included, moves on to the next "(n)" name.
  for (unsigned n = 1;; ++n) {
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as a taken name.
    if (lstat(candidate.c_str(), &st) != 0) {
      m_fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (m_fd >= 0) {
        break;
      }
      // EEXIST means the name was taken between the lstat and the open, so the loop tries the next
      // number.
      if (errno != EEXIST) {
        FS_LOGE("failed to create file %s, error : %s", candidate.c_str(), strerror(errno));
        Fail(FS_CLIENT_CREATE_FILE_FAILED);
        return false;
      }
    }
    candidate = m_save_dir + "/" + base + "(" + std::to_string(n) + ")" + extension;
  }
  m_full_path = candidate;
  if (!ModifyPermission(m_full_path)) {
    Fail(FS_CLIENT_CREATE_FILE_FAILED);
    return false;
  }
  if (m_file_size != 0) {
    uint64_t freeSpace = 0;
    // The query uses the new file's own path, so it measures the file system that will hold the
    // data. On failure the file stays until FreeResource removes it.
    if (!QueryDiskSpace(m_full_path.c_str(), &freeSpace) || freeSpace < m_file_size) {
      Fail(FS_CLIENT_NO_SPACE);
      return false;
    }
    FS_LOGI("CreateReceiveFile() success");
  } else {
    // An empty file needs no writes, so its descriptor is closed straight away.
    close(m_fd);
    m_fd = -1;
  }
  return true;
}

// Changes nothing on disk: it only rejects an empty path.
bool FileReceiveTask::ModifyPermission(const std::string& path)
{
  // The file is created by and for the process's own user: no owner change.
  if (path.empty()) {
    FS_LOGE("path.size() is zero");
    return false;
  }
  return true;
}

bool FileReceiveTask::ProcessFileDataMsg(HFileShareMsg* unit)
{
  const uint32_t length = unit->length > FS_MSG_MAX_BODY ? FS_MSG_MAX_BODY : unit->length;
  // Data arriving after the last byte leaves the work state alone, so a completed file is still
  // kept.
  if (m_written >= m_file_size) {
    FS_LOGE("Should Not Be Here. msgType(0x%x) taskId(0x%x) size(0x%x)", unit->type, unit->taskId, m_file_size);
    m_task_error_state = FS_UNDEFINED_ERROR;
    return false;
  }
  // Added in 64 bits so that a file size near the 32-bit limit cannot make the sum wrap.
  if (static_cast<uint64_t>(m_written) + length > m_file_size) {
    // More than was announced: nothing of it is written and the task fails.
    FS_LOGE("Should Not Be Here. msgType(0x%x) taskId(0x%x) size(0x%x)", unit->type, unit->taskId, m_file_size);
    Fail(FS_UNDEFINED_ERROR);
    return false;
  }
  uint32_t done = 0;
  // pwrite may take only part of the data, so the loop resumes where it stopped: if 600 of 1000
  // bytes go out, the next call writes 400 from body offset 600. m_written doubles as the file
  // offset.
  while (done < length) {
    const ssize_t n = pwrite(m_fd, unit->body + done, length - done, static_cast<off_t>(m_written));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      FS_LOGE("error : %s", strerror(errno));
      Fail(FS_CLIENT_WRITE_FAILED);
      return false;
    }
    done += static_cast<uint32_t>(n);
    m_written += static_cast<uint32_t>(n);
  }
  // Limits reports to steps of more than a thousandth of the file, plus one at the end. For
  // 1000000 bytes, a report needs over 1000 new bytes; below 1000 bytes the threshold is 0, so any
  // new data is reported.
  if (m_written == m_file_size || m_written - m_last_progress > m_file_size / 1000) {
    SendProgressMsg(m_written);
    m_last_progress = m_written;
  }
  if (m_written < m_file_size) {
    return true;
  }
  FS_LOGI("Receive File Success. fileSize(0x%x)", m_file_size);
  // The data is flushed before success is recorded. If that fails, the descriptor stays open for
  // FreeResource to close.
  if (fsync(m_fd) != 0) {
    FS_LOGE("fsync failed error : %s", strerror(errno));
    Fail(FS_CLIENT_WRITE_FAILED);
    return false;
  }
  close(m_fd);
  m_fd = -1;
  m_task_work_state = TASK_SUCCEEDED;
  return true;
}

// Builds the unit as head, four-byte status, then the path without a terminator. A path that does
// not fit the room left is not sent at all.
bool FileReceiveTask::SendFileInfoMsg(uint32_t status, const std::string& path)
{
  FS_LOGI("File Info Statu. statu:0x%x", status);
  uint8_t unit[MSG_MAX_SIZE] = {};
  const size_t room = MSG_MAX_SIZE - FS_MSG_HEAD_SIZE - 4;
  const int rc = memcpy_s(unit + FS_MSG_HEAD_SIZE + 4, room, path.data(), path.size());
  if (rc != 0) {
    FS_LOGE("memcpy_s Error. rc = %d", rc);
    return false;
  }
  // The length field counts the status as well as the path: a 30-byte path gives 34.
  const uint16_t head[3] = {FS_MSG_FILE_INFO, m_task_id, static_cast<uint16_t>(path.size() + 4)};
  std::memcpy(unit, head, FS_MSG_HEAD_SIZE);
  std::memcpy(unit + FS_MSG_HEAD_SIZE, &status, 4);
  const uint32_t size = static_cast<uint32_t>(FS_MSG_HEAD_SIZE + 4 + path.size());
  // A missing channel counts as zero bytes written and so takes the error branch.
  const uint32_t ret = m_channel ? m_channel->WriteX(unit, size) : 0;
  if (ret != size) {
    FS_LOGE("Send Msg Error. ret(%d), size(%d)", static_cast<int>(ret), static_cast<int>(size));
    m_task_error_state = FS_TASK_THREAD_SEND_ERROR;
    return false;
  }
  return true;
}

bool FileReceiveTask::SendProgressMsg(uint32_t count)
{
  const uint32_t ret = WriteStatusUnit(m_channel, FS_MSG_PROGRESS, m_task_id, count);
  // Only the error state is set here; the work state is unchanged and ProcessFileDataMsg carries
  // on.
  if (ret != FS_MSG_HEAD_SIZE + 4) {
    FS_LOGE("Send Msg Error. ret(%d), size(%d)", static_cast<int>(ret), 10);
    m_task_error_state = FS_TASK_THREAD_SEND_ERROR;
    return false;
  }
  return true;
}
