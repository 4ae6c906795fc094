// File-share protocol units: a 6-byte little-endian header {type, task id,
// body length} and at most 4090 body bytes.
#ifndef HFILE_SHARE_MSG_H
#define HFILE_SHARE_MSG_H

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t FS_MSG_HEAD_SIZE = 6;
constexpr uint32_t FS_MSG_MAX_BODY = 4090;
constexpr uint32_t MSG_MAX_SIZE = 4096;

#pragma pack(push, 1)
struct HFileShareMsg {
  uint16_t type;
  uint16_t taskId;
  uint16_t length;
  uint8_t body[FS_MSG_MAX_BODY];
};
#pragma pack(pop)
static_assert(sizeof(HFileShareMsg) == MSG_MAX_SIZE, "a unit is at most 4096 bytes");

enum FsMsgType : uint16_t {
  FS_MSG_VERSION = 0,
  FS_MSG_ERROR = 1,
  FS_MSG_TASK_FAILURE = 2,  // this side: the task failed; server: abort it
  FS_MSG_TASK_SUCCESS = 3,
  FS_MSG_FLOW_CONTROL = 4,
  FS_MSG_CREATE_TASK = 5,
  FS_MSG_FILE_INFO = 6,
  FS_MSG_FILE_DATA = 7,
  FS_MSG_PROGRESS = 8,
  FS_MSG_DELETE_TASK = 10,
  FS_MSG_SAVE_PATH = 12,
};

constexpr uint8_t FS_PROTOCOL_VERSION = 1;

// Status codes carried in error, failure, success and file-info units.
enum FsStatus : uint32_t {
  FS_UNDEFINED_ERROR = 0x100,
  FS_CLIENT_RECV_ERROR_MSG = 0x3001,
  FS_TASK_THREAD_SEND_ERROR = 0x4004,
  FS_TASK_ID_NOT_FOUND = 0x5000,
  FS_CLIENT_SEND_SUCCESS = 0x8000,
  FS_CLIENT_PATH_NOT_EXIST = 0x8100,
  FS_CLIENT_CREATE_FILE_FAILED = 0x8103,
  FS_CLIENT_NO_SPACE = 0x8104,
  FS_CLIENT_WRITE_FAILED = 0x8105,
};

struct fsCmdInfo {
  uint32_t code;
  const wchar_t* description;
};

// Ends with a row whose code is 0.
extern const fsCmdInfo fsCmdInfoArray[];
// The description of code; that of 0x100 for a code not in the table.
const wchar_t* findCmdInfo(uint32_t code);

// Writes a unit into out (at least 6 + length bytes); returns its size.
inline uint32_t PutFsUnit(uint8_t* out, uint16_t type, uint16_t taskId, const void* body, uint16_t length)
{
  const uint16_t head[3] = {type, taskId, length};
  std::memcpy(out, head, FS_MSG_HEAD_SIZE);
  if (length > 0) {
    std::memcpy(out + FS_MSG_HEAD_SIZE, body, length);
  }
  return FS_MSG_HEAD_SIZE + length;
}

#endif
