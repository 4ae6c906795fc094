/*
 * Holds the table that turns protocol status codes into readable text, and the linear search over
 * it. The mapping is one-way: 0x3000 and 0x3003 share one description, so a code cannot be
 * recovered from its text.
 */
#include "HFileShareMsg.h"

// The first row doubles as the answer for unknown codes, so it must stay in front. Code 0 marks
// the end and therefore cannot have a description of its own.
const fsCmdInfo fsCmdInfoArray[] = {
    {0x100, L"undefined error"},
    {0x101, L"task succeeded"},
    {0x102, L"task failed"},
    {0x103, L"memory allocation failed"},
    {0x1000, L"null pointer"},
    {0x1001, L"wrong message type"},
    {0x1002, L"command too long"},
    {0x2000, L"message too long"},
    {0x2001, L"message type error"},
    {0x2002, L"wrong message type handled, message invalid"},
    {0x3000, L"client restarted"},
    {0x3001, L"client received an erroneous message"},
    {0x3002, L"client received an invalid message"},
    {0x3003, L"client restarted"},
    {0x3004, L"client task invalid (file deleted or the like)"},
    {0x4000, L"receive error"},
    {0x4001, L"local side receive error"},
    {0x4002, L"client thread receive error"},
    {0x4003, L"task thread receive error"},
    {0x4004, L"task thread send error"},
    {0x4005, L"message send failed"},
    {0x5000, L"task id not found"},
    {0x5001, L"task id generation error"},
    {0x5002, L"the task cannot be created"},
    {0x7000, L"path argument wrong, not a path"},
    {0x7001, L"path does not exist"},
    {0x7002, L"cannot open the file"},
    {0x7003, L"no read permission on the file"},
    {0x7004, L"file type not allowed to be sent"},
    {0x7005, L"file size over the limit"},
    {0x7006, L"file path too long"},
    {0x7007, L"file read failed"},
    {0x8000, L"client reports: file send task succeeded"},
    {0x8001, L"file created, but under another name"},
    {0x8002, L"client reports: file send task failed"},
    {0x8003, L"not in use"},
    {0x8004, L"not in use"},
    {0x8100, L"client path does not exist"},
    {0x8101, L"client file path too long"},
    {0x8102, L"not a file path name"},
    {0x8103, L"client cannot create the file"},
    {0x8104, L"not enough space on the client"},
    {0x8105, L"client failed to write the file"},
    {0, nullptr},
};

const wchar_t* findCmdInfo(uint32_t code)
{
  // Equals the number of rows before the end marker and has to grow with the table, or rows added
  // at the end are not reached. A search for 0x8104 stops at index 41; 0x6000 matches no row and
  // gets "undefined error".
  constexpr int kRows = 43;
  for (int i = 0; i < kRows && fsCmdInfoArray[i].code != 0; ++i) {
    if (fsCmdInfoArray[i].code == code) {
      return fsCmdInfoArray[i].description;
    }
  }
  return fsCmdInfoArray[0].description;
}
