/*
 * Runs the client side of the file-share protocol on its own thread. It announces the protocol
 * version, then reads one unit at a time from the channel, acknowledges the received volume, and
 * either handles the unit itself or passes it to the task manager. A failed read or
 * acknowledgement ends the session; the tasks are then freed, the channel is closed and the exit
 * is signalled to Stop. To end it from outside, close the channel before calling Stop, because the
 * thread may be blocked in a read.
 */
#include "SecureChannelServer.h"

#include <cstdlib>
#include <cstring>

#include "FileShareLog.h"
#include "KrxChannel.h"
#include "TaskBase.h"
#include "zorvic.h"

namespace {
// Counts body bytes only, without headers, and has to be exceeded: two bodies of 1024 give 2048
// and no acknowledgement, one more byte gives 2049 and sends that count.
constexpr uint32_t kFlowControlEvery = 2048;
constexpr uint32_t kStatusUnitSize = FS_MSG_HEAD_SIZE + 4;
}  // namespace

SecureChannelServer::SecureChannelServer(KrxChannel* channel)
    : HThread("SecureChannelServer"), m_channel(channel), m_taskManager(channel)
{
}

SecureChannelServer::~SecureChannelServer()
{
  FS_LOGI("SecureChannelServer::FreeResource()");
  // The thread must be gone before the tasks it works on.
  release();
  // run() frees the tasks when it ends; this call also covers a server whose thread was never
  // started.
  m_taskManager.FreeResource();
}

void SecureChannelServer::run()
{
  FS_LOGI("SecureChannelServer run");
  {
    std::lock_guard<std::mutex> lock(m_exitMutex);
    m_exited = false;
  }
  // A Stop that came before the thread got here still counts.
  m_running = !m_stopAsked;
  FS_LOGI("SecureChannelServer::InitResource()");
  // SendVersionMsg clears m_running when it fails, so this makes one attempt after the delay and
  // does not retry. A failure skips the receive loop as well, but the cleanup below still runs.
  while (m_running) {
    msleep(FS_VERSION_DELAY_MS);
    if (SendVersionMsg()) {
      break;
    }
  }
  HFileShareMsg unit;
  while (m_running) {
    // A closed channel also makes this fail, so an ordinary shutdown takes the same path. WriteX
    // does not look at the closed flag, so the error unit is still handed to the send function.
    if (!ReceiveMsg(&unit)) {
      FS_LOGE("Receive Channel Error");
      SendErrorMsg(FS_CLIENT_RECV_ERROR_MSG);
      break;
    }
    m_flowCount += unit.length;
    if (m_flowCount > kFlowControlEvery) {
      // Acknowledge before the unit is handled.
      const uint32_t count = m_flowCount;
      m_flowCount = 0;
      if (!SendFlowControlMsg(count)) {
        SendErrorMsg(FS_CLIENT_RECV_ERROR_MSG);
        break;
      }
    }
    switch (unit.type) {
      case FS_MSG_VERSION:
        FS_LOGI("receive version msg");
        FS_LOGI("receive version: %d", unit.length > 0 ? unit.body[0] : 0);
        SendVersionMsg();
        break;
      case FS_MSG_ERROR: {
        uint32_t status = 0;
        if (unit.length >= 4) {
          std::memcpy(&status, unit.body, 4);
        }
        FS_LOGI("receive error msg. statu(0x%x)", status);
        break;
      }
      case FS_MSG_TASK_FAILURE:
      case FS_MSG_CREATE_TASK:
      case FS_MSG_FILE_DATA:
      case FS_MSG_DELETE_TASK:
        // The next read overwrites this unit, so a task must copy whatever it wants to keep.
        m_taskManager.Work(&unit);
        break;
      case FS_MSG_SAVE_PATH:
        FS_LOGI("receive filepath msg");
        SendFileDownloadPath();
        break;
      default:
        FS_LOGE("Receive A unknow msg");
        break;
    }
  }
  FS_LOGI("SecureChannelServer::FreeResource()");
  m_taskManager.FreeResource();
  // Nobody reads any more: later arrivals must be dropped, not wait for a
  // reader (the viewer's delivery thread would hang, the disconnect with it).
  m_channel->CloseChannel();
  m_running = false;
  {
    std::lock_guard<std::mutex> lock(m_exitMutex);
    m_exited = true;
  }
  m_exitCv.notify_all();
}

bool SecureChannelServer::Stop()
{
  m_stopAsked = true;
  m_running = false;
  {
    std::unique_lock<std::mutex> lock(m_exitMutex);
    // The timeout only decides whether the line below is logged; release() then joins without a
    // limit.
    if (!m_exitCv.wait_for(lock, std::chrono::seconds(10), [&] { return m_exited; })) {
      // Still joined below: the objects it uses must outlive the thread.
      FS_LOGE("SecureChannelServer Stop Time Out");
    }
  }
  release();
  FS_LOGI("SecureChannelServer Stop Finish");
  return true;
}

bool SecureChannelServer::SendVersionMsg()
{
  if (!m_running) {
    return false;
  }
  uint8_t unit[FS_MSG_HEAD_SIZE + 1];
  const uint8_t version = FS_PROTOCOL_VERSION;
  PutFsUnit(unit, FS_MSG_VERSION, 0, &version, 1);
  const uint32_t ret = m_channel->WriteX(unit, sizeof unit);
  if (ret == sizeof unit) {
    FS_LOGI("send a version message success. ret %d", static_cast<int>(ret));
    return true;
  }
  FS_LOGE("SecureChannel, VDI_CHANNEL_DISCONNECT. [ret: %d]", static_cast<int>(ret));
  // Ends the receive loop too when the failed send was the reply to a version unit, where run()
  // ignores the result.
  m_running = false;
  return false;
}

bool SecureChannelServer::ReceiveMsg(HFileShareMsg* unit)
{
  uint8_t head[FS_MSG_HEAD_SIZE];
  const uint32_t ret = m_channel->ReadX(head, FS_MSG_HEAD_SIZE);
  if (ret != FS_MSG_HEAD_SIZE) {
    FS_LOGE("ReceiveError. ret(%d), headSize(%d)", static_cast<int>(ret), static_cast<int>(FS_MSG_HEAD_SIZE));
    return false;
  }
  uint16_t fields[3];
  std::memcpy(fields, head, FS_MSG_HEAD_SIZE);
  // Checked before the body is read, because body holds 4090 bytes; a length of 4091 makes run()
  // end the session.
  if (fields[2] > FS_MSG_MAX_BODY) {
    FS_LOGE("Error Messgae. size(%d), MSG_MAX_SIZE(%d)", fields[2], static_cast<int>(MSG_MAX_SIZE));
    return false;
  }
  unit->type = fields[0];
  unit->taskId = fields[1];
  unit->length = fields[2];
  if (unit->length == 0) {
    return true;
  }
  uint32_t haveRead = 0;
  // ReadX delivers the whole request or 0, so one pass completes the body; 0 means that the
  // channel was closed or the copy failed.
  while (haveRead < unit->length) {
    const uint32_t got = m_channel->ReadX(unit->body + haveRead, unit->length - haveRead);
    if (got < 1) {
      FS_LOGE("Receive Msg Error. retVal %d, msgSize %d, haveRead %d", static_cast<int>(got), unit->length,
              static_cast<int>(haveRead));
      return false;
    }
    haveRead += got;
    if (haveRead < unit->length) {
      msleep(100);
    }
  }
  return true;
}

bool SecureChannelServer::SendErrorMsg(uint32_t status)
{
  const uint32_t ret = WriteStatusUnit(m_channel, FS_MSG_ERROR, 0, status);
  if (ret == kStatusUnitSize) {
    FS_LOGI("Send a error Msg statu(0x%x)", status);
    return true;
  }
  FS_LOGE("Send a error Msg error. ret(%d), size(%d)", static_cast<int>(ret), static_cast<int>(kStatusUnitSize));
  return false;
}

bool SecureChannelServer::SendFlowControlMsg(uint32_t count)
{
  if (count == 0) {
    return true;
  }
  const uint32_t ret = WriteStatusUnit(m_channel, FS_MSG_FLOW_CONTROL, 0, count);
  if (ret == kStatusUnitSize) {
    return true;
  }
  FS_LOGE("Send flow control Msg error. ret(%d), size(%d)", static_cast<int>(ret),
          static_cast<int>(kStatusUnitSize));
  return false;
}

bool SecureChannelServer::SendFileDownloadPath()
{
  uint8_t unit[MSG_MAX_SIZE] = {};
  uint32_t length = 0;
  if (!GetClientSavePath(unit + FS_MSG_HEAD_SIZE, FS_MSG_MAX_BODY, &length)) {
    FS_LOGE("failed to get save path");
    return false;
  }
  // The path is already in place behind the header, whose length field is known only now. With
  // HOME=/home/user the body is the 20 bytes of /home/user/Downloads, without a terminator, and
  // the unit takes 26 bytes.
  const uint16_t head[3] = {FS_MSG_SAVE_PATH, 0, static_cast<uint16_t>(length)};
  const int rc = memcpy_s(unit, MSG_MAX_SIZE, head, FS_MSG_HEAD_SIZE);
  if (rc != 0) {
    FS_LOGE("memcpy_s failed");
  }
  const uint32_t size = FS_MSG_HEAD_SIZE + length;
  const uint32_t ret = m_channel->WriteX(unit, size);
  if (ret != size) {
    FS_LOGE("WriteX failed. [ret: %d]", static_cast<int>(ret));
    return false;
  }
  FS_LOGI("SendFileDownloadPath End");
  return true;
}

bool SecureChannelServer::GetClientSavePath(uint8_t* buffer, uint32_t size, uint32_t* length)
{
  if (buffer == nullptr || length == nullptr) {
    FS_LOGE("path is nullptr");
    return false;
  }
  const char* home = getenv("HOME");
  if (home == nullptr) {
    FS_LOGE("homeDir is nullptr");
    return false;
  }
  const std::string path = std::string(home) + "/Downloads";
  // A path of exactly 4090 bytes still fits, because no terminator is written.
  if (path.size() > size) {
    FS_LOGE("save path too long. size(%d)", static_cast<int>(path.size()));
    return false;
  }
  const int rc = memcpy_s(buffer, size, path.data(), path.size());
  if (rc != 0) {
    FS_LOGE("memcpy_s failed. rc = %d", rc);
    return false;
  }
  *length = static_cast<uint32_t>(path.size());
  return true;
}
