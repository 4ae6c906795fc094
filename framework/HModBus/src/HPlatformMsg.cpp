// Platform message names, the network message builder and the heartbeat maps.
#include <climits>
#include <cstring>

#include "HJournal.h"
#include "HModBus.h"
#include "zorvic.h"

namespace {

// Pairs a message code with its name; the names are string literals, so a pointer taken from an
// entry stays valid for the whole run.
struct NameEntry {
  int type;
  const char* name;
};

// The codes have gaps, such as 10 to 19 and 156 to 162, so a code cannot serve as an index and the
// table has to be searched.
const NameEntry kPlatformNames[] = {
    {1, "HWTS_CONSOLE_CONNECT"},
    {2, "HWTS_CONSOLE_DISCONNECT"},
    {3, "HWTS_REMOTE_CONNECT"},
    {4, "HWTS_REMOTE_DISCONNECT"},
    {5, "HWTS_SESSION_LOGON"},
    {6, "HWTS_SESSION_LOGOFF"},
    {7, "HWTS_SESSION_LOCK"},
    {8, "HWTS_SESSION_UNLOCK"},
    {9, "HWTS_SESSION_REMOTE_CONTROL"},
    {20, "HMSG_IDT_CONNECT"},
    {21, "HMSG_IDT_DISCONNECT"},
    {22, "HMSG_IDT_RECYCLE_BY_SN"},
    {23, "HMSG_IDT_METRICS_TABLE"},
    {24, "HMSG_IDT_RTT"},
    {25, "HMSG_IDT_CLIENT_TCP_FLUSH"},
    {26, "HMSG_IDT_SERVER_TCP_FLUSH"},
    {50, "HMSG_ZEPH_PACKAGE_AUTH"},
    {51, "HMSG_ZEPH_PACKAGE_SWITCH"},
    {121, "HMSG_PLATFORM_POOL_TRANSMISSION_READY"},
    {122, "HMSG_PLATFORM_QORPOOL_HANDSHAKE"},
    {123, "HMSG_PLATFORM_CLIENT_INFO"},
    {124, "HMSG_PLATFORM_UI_HINT"},
    {125, "HMSG_PLATFORM_AES_GCM"},
    {126, "HMSG_PLATFORM_HEARTBEAT"},
    {127, "HMSG_PLATFORM_VERSION"},
    {128, "HMSG_PLATFORM_BANDWIDTH"},
    {129, "HMSG_PLATFORM_CONNECT"},
    {130, "HMSG_PLATFORM_DISCONNECT"},
    {131, "HMSG_PLATFORM_LOGOUT"},
    {132, "HMSG_PLATFORM_LOCK"},
    {133, "HMSG_PLATFORM_QUIT"},
    {134, "HMSG_PLATFORM_RDP_KICKOUT"},
    {135, "HMSG_PLATFORM_VNC_KICKOUT"},
    {136, "HMSG_PLATFORM_NEGOTIATE"},
    {137, "HMSG_PLATFORM_KRX_KICKOUT"},
    {138, "HMSG_PLATFORM_SERVER_ERROR"},
    {139, "HMSG_PLATFORM_UNLOCK"},
    {140, "HMSG_PLATFORM_SHUTDOWN"},
    {141, "HMSG_PLATFORM_CONTROL_SESSIONCHANGE"},
    {142, "HMSG_PLATFORM_OZKCFG_PLUGIN"},
    {143, "HMSG_PLATFORM_OZK_VC_CFG"},
    {144, "HMSG_PLATFORM_OZK_RECONNECT_CFG"},
    {145, "HMSG_PLATFORM_MAINSERVICE_JUMPER_ENCRYPT"},
    {146, "HMSG_PLATFORM_UPDATEADDRESS_REQUEST"},
    {147, "HMSG_PLATFORM_UPDATEADDRESS_RESPONSE"},
    {148, "HMSG_PLATFORM_REBOOT"},
    {149, "HMSG_PLATFORM_OZK_LOCKSCREEN_POLICY"},
    {150, "HMSG_PLATFORM_ALPHA_DEMO_TEST"},
    {151, "HMSG_PLATFORM_QOR_EMIGRATION"},
    {152, "HMSG_PLATFORM_QOR_EMIGRATION_SUCCESS"},
    {153, "HMSG_PLATFORM_FLASH_DISCONNECT"},
    {154, "HMSG_PLATFORM_OZK_METRICS_CFG"},
    {155, "HMSG_PLATFORM_BADNWIDTH_BROCAST"},
    {163, "HMSG_PLATFORM_NOTIFY_PLUGIN_LOAD"},
    {164, "HMSG_PLATFORM_NOTIFY_CLIENT_OSTYPE"},
};
// Adding or removing an entry breaks the build until this count is changed as well.
static_assert(sizeof(kPlatformNames) / sizeof(kPlatformNames[0]) == 55, "55 platform message names");

// Writes the lowest byte first whatever the host's byte order: 0x150A becomes 0A 15 00 00.
void PutU32(uint8_t* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Fills 24 bytes, six 32-bit fields back to back, without a bounds check; the caller must have
// made sure of the room.
void PutMessageHeader(uint8_t* p, uint32_t srcEp, uint32_t srcMod, uint32_t dstEp, uint32_t dstMod,
                      int32_t type, uint32_t length)
{
  PutU32(p, srcEp);
  PutU32(p + 4, srcMod);
  PutU32(p + 8, dstEp);
  PutU32(p + 12, dstMod);
  PutU32(p + 16, static_cast<uint32_t>(type));
  PutU32(p + 20, length);
}

}  // namespace

extern "C" {

// This map and the one below are inverses of each other, so a pair must be added to both. Data
// type 6 has no heartbeat type.
const std::map<HHeartBeatType, HCommDataType> g_heartBeatType2CommDataType = {
    {HHeartBeatType(0), HCommDataType(5)},
    {HHeartBeatType(1), HCommDataType(7)},
    {HHeartBeatType(2), HCommDataType(8)},
};

const std::map<HCommDataType, HHeartBeatType> g_commDataType2HeartBeatType = {
    {HCommDataType(5), HHeartBeatType(0)},
    {HCommDataType(7), HHeartBeatType(1)},
    {HCommDataType(8), HHeartBeatType(2)},
};

const std::map<HHeartBeatType, HCommDataType>* GetHeartBeatType2CommDataType()
{
  return &g_heartBeatType2CommDataType;
}

const std::map<HCommDataType, HHeartBeatType>* GetCommDataType2HeartBeatType()
{
  return &g_commDataType2HeartBeatType;
}

// Linear search by code. The result is never null, and the caller must not free it.
const char* HPlatformMsg2Str(int type)
{
  for (const NameEntry& e : kPlatformNames) {
    if (e.type == type) {
      return e.name;
    }
  }
  return "Unknown";
}

// Checks the arguments, writes both headers, then checks the total size and copies the body. A
// refusal for size therefore leaves headers and *packetLength already written, while a refused
// argument leaves both untouched. A null body with a positive length still succeeds: the headers
// count it and the body area keeps what it held.
int BuildNetMessage(void* buffer, int bufferLength, int type, int bodyLength, const void* body,
                    int* packetLength, int direction)
{
  if (buffer == nullptr || bufferLength < HNET_MIN_BUFFER || bodyLength < 0) {
    HJLOG(HLOG_ERROR, "invalid buffer or bufferLen=%d,msgLen=%d", bufferLength, bodyLength);
    return HMODBUS_ERR_FAIL;
  }
  uint8_t* p = static_cast<uint8_t*>(buffer);
  const uint32_t len = static_cast<uint32_t>(bodyLength);

  // Direction 1 goes from the platform module at endpoint 1 to the net server at endpoint 0; any
  // other value swaps the two.
  if (direction == 1) {
    PutMessageHeader(p + HNET_HEADER_SIZE, 1, HMODULE_PLATFORM, 0, HMODULE_NET_SERVER, type, len);
  } else {
    PutMessageHeader(p + HNET_HEADER_SIZE, 0, HMODULE_NET_SERVER, 1, HMODULE_PLATFORM, type, len);
  }
  const uint32_t dstModule = (direction == 1) ? HMODULE_NET_SERVER : HMODULE_PLATFORM;
  PutU32(p + 16, dstModule);
  const uint32_t msgSize = len + HMESSAGE_HEADER_SIZE;
  // Only the low 16 bits of the size are stored, lowest byte first; byte 20 keeps the caller's
  // value.
  p[21] = static_cast<uint8_t>(msgSize);
  p[22] = static_cast<uint8_t>(msgSize >> 8);

  // The first eight bytes are loaded as one little-endian word, changed and stored back, so bits
  // outside the four fields below survive.
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) {
    word |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  const uint64_t clearMask = (0xFULL << 4) | (0xFFFFFULL << 12) | (0x3FULL << 34) | (0xFFULL << 48);
  // The fields must be cleared first, or old bits in the buffer would be ORed into the new values.
  word &= ~clearMask;
  word |= 3ULL << 4;
  // A 20-bit field from bit 12: a body of 10 bytes gives 50, which lands as 0x32000.
  word |= (static_cast<uint64_t>(len + 40) & 0xFFFFFULL) << 12;
  word |= 52ULL << 34;
  // Only the low 8 bits of the type fit here, so 126 puts 0x7E into byte 6; the message header
  // carries the full type.
  word |= (static_cast<uint64_t>(static_cast<uint32_t>(type)) & 0xFFULL) << 48;
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(word >> (8 * i));
  }

  // Computed wide so that a huge body length cannot overflow.
  const int64_t packLen = static_cast<int64_t>(bodyLength) + HNET_HEADER_SIZE + HMESSAGE_HEADER_SIZE;
  const int storedLen = packLen > INT_MAX ? INT_MAX : static_cast<int>(packLen);
  if (packetLength != nullptr) {
    *packetLength = storedLen;
  }
  // Checked after *packetLength is set, so the caller learns the length even when it is refused.
  if (packLen > KRX_MSS) {
    HJLOG(HLOG_ERROR, "Invalid msg length, packLen=%d, KRX_MSS=%d", storedLen, KRX_MSS);
    return HMODBUS_ERR_FAIL;
  }
  if (bodyLength > 0 && body != nullptr) {
    const size_t offset = HNET_HEADER_SIZE + HMESSAGE_HEADER_SIZE;
    // The bound is the minimum size that the first check guarantees, so a larger buffer does not
    // allow a larger body.
    if (memcpy_s(p + offset, HNET_MIN_BUFFER - offset, body, len) != ZORVIC_OK) {
      HJLOG(HLOG_ERROR, "memcpy_s failed");
      return HMODBUS_ERR_FAIL;
    }
  }
  return HMODBUS_OK;
}

}  // extern "C"
