// Module-bus types shared with the session viewer and every plug-in, and the
// send functions, platform message names, network message header and heartbeat
// maps of libHModBus. Every function is exported under its plain name.
#ifndef HMODBUS_H
#define HMODBUS_H

#include <stddef.h>
#include <stdint.h>

#define HMODBUS_API __attribute__((visibility("default")))

// Framework return codes.
#define HMODBUS_OK 0
#define HMODBUS_ERR_PARAM (-9999)
#define HMODBUS_ERR_FAIL (-10000)

// Send modes handed to the viewer's plain send callback.
#define HMSG_MODE_NORMAL 0
#define HMSG_MODE_ASYNC 1
#define HMSG_MODE_SYNC 100

// Platform message types the device plug-ins act on.
#define HMSG_PLATFORM_CONNECT 129
#define HMSG_PLATFORM_DISCONNECT 130

// Module id = (feature << 8) | side; side 0x0B is the client, 0x0A the server.
#define HMODULE_ID(feature, side) ((uint32_t)(((feature) << 8) | (side)))
#define HMODULE_SIDE_CLIENT 0x0B
#define HMODULE_SIDE_SERVER 0x0A

// The modules that occur in this system.
#define HMODULE_PLATFORM 0x110B
#define HMODULE_DISPLAY 0x120B
#define HMODULE_INPUT_CLIENT 0x130B
#define HMODULE_INPUT 0x130A
#define HMODULE_AUDIO_PERMISSION 0x140B
#define HMODULE_DISK_CLIENT 0x150B
#define HMODULE_DISK 0x150A
#define HMODULE_AUDIT_0x160A 0x160A
#define HMODULE_AUDIT_0x170A 0x170A
#define HMODULE_CAMERA 0x1B0A
#define HMODULE_CAMERA_CLIENT 0x1B0B
#define HMODULE_LOG_UPLOAD 0x1D0B
#define HMODULE_SIGNON_CLIENT 0x1F0B
#define HMODULE_SIGNON 0x1F0A
#define HMODULE_FILE_RELAY_CLIENT 0x270B
#define HMODULE_FILE_RELAY 0x270A
#define HMODULE_USB 0x280A
#define HMODULE_USB_CLIENT 0x280B
#define HMODULE_SEAMLESS_APP_CLIENT 0x2A0B
#define HMODULE_SEAMLESS_APP 0x2A0A
#define HMODULE_TOP_MENU 0x2D0B
#define HMODULE_METRICS 0x2F0B
#define HMODULE_SESSION_WINDOW 0x300B
#define HMODULE_NET_SERVER 0x330A
#define HMODULE_SHARED_UI 0x370B
#define HMODULE_AUDIT_COLLECTOR 0x380A

// One message on the bus: a 24-byte header followed directly by the body.
// All fields little-endian. Text bodies count their closing NUL in length
// (the audit message is the one exception).
typedef struct HMessage {
  uint32_t srcEndpoint;
  uint32_t srcModule;
  uint32_t dstEndpoint;
  uint32_t dstModule;
  int32_t type;
  uint32_t length;
  uint8_t data[0];  // the body; zero-length so that HMessage can head a larger record
} HMessage;

#define HMESSAGE_HEADER_SIZE 24
#define HMESSAGE_MAX_BODY 65536

// Endpoint in the low 32 bits, module id in the high 32 bits: stored
// little-endian it is byte for byte an {endpoint, module} header pair.
typedef uint64_t HAddress;
#define HADDRESS(endpoint, module) ((HAddress)(uint32_t)(endpoint) | ((HAddress)(uint32_t)(module) << 32))
#define HADDRESS_ENDPOINT(address) ((uint32_t)((address) & 0xFFFFFFFFu))
#define HADDRESS_MODULE(address) ((uint32_t)((address) >> 32))

struct HContext;

typedef int (*HSendMsgFunc)(void* hostHandle, HMessage* message, int mode);
typedef int (*HMessageArrivalFunc)(struct HContext* context, HMessage* message);
typedef int (*HSendMsgExtFunc)(void* hostHandle, HMessage* message, const void* extension);
typedef int (*HSendQorMsgFunc)(void* hostHandle, HMessage* message);
typedef int (*HSendMsgSpeChannelFunc)(void* hostHandle, HMessage* message, uint64_t channel);

// The viewer's per-plug-in record. The viewer allocates, fills and frees it;
// a plug-in writes only messageArrival and privateData, in its load and unload
// entries. The unnamed ranges belong to the viewer.
typedef struct HContext {
  uint8_t viewerData0[0x140];
  int32_t terminalId;                     // 0x140
  uint8_t viewerData1[8];
  int32_t uiMode;                         // 0x14C: 2 = no user interface
  uint8_t viewerData2[8];
  void* hostHandle;                       // 0x158
  HSendMsgFunc sendMsg;                   // 0x160
  HMessageArrivalFunc messageArrival;     // 0x168, plug-in
  void* privateData;                      // 0x170, plug-in
  uint8_t viewerData3[592];
  HSendMsgExtFunc sendMsgExt;             // 0x3C8
  HSendQorMsgFunc sendQorMsg;             // 0x3D0
  HSendMsgSpeChannelFunc sendMsgSpeChannel;  // 0x3D8
} HContext;

#define HCONTEXT_MIN_SIZE 992

#ifdef __cplusplus
static_assert(sizeof(HMessage) == 24, "HMessage header is 24 bytes");
static_assert(offsetof(HMessage, type) == 16 && offsetof(HMessage, length) == 20, "HMessage layout");
static_assert(offsetof(HContext, terminalId) == 0x140, "HContext layout");
static_assert(offsetof(HContext, uiMode) == 0x14C, "HContext layout");
static_assert(offsetof(HContext, hostHandle) == 0x158, "HContext layout");
static_assert(offsetof(HContext, sendMsg) == 0x160, "HContext layout");
static_assert(offsetof(HContext, messageArrival) == 0x168, "HContext layout");
static_assert(offsetof(HContext, privateData) == 0x170, "HContext layout");
static_assert(offsetof(HContext, sendMsgExt) == 0x3C8, "HContext layout");
static_assert(offsetof(HContext, sendQorMsg) == 0x3D0, "HContext layout");
static_assert(offsetof(HContext, sendMsgSpeChannel) == 0x3D8, "HContext layout");
static_assert(sizeof(HContext) == HCONTEXT_MIN_SIZE, "HContext is 992 bytes");
#endif

// Network message: 24-byte network header, HMessage header, body.
#define HNET_HEADER_SIZE 24
#define HNET_MIN_BUFFER 4096
#define KRX_MSS 1400

#ifdef __cplusplus
extern "C" {
#endif

// The send functions: -9999 on a refused argument or missing callback (nothing
// is called), else the callback's own result.
HMODBUS_API int HWriteMsg(HContext* context, HMessage* message, int mode);
HMODBUS_API int HSyncMsg(HContext* context, HMessage* message);
HMODBUS_API int HASyncMsg(HContext* context, HMessage* message);
HMODBUS_API int HWriteMsgExt(HContext* context, HMessage* message, const void* extension);
HMODBUS_API int HWriteQorMsg(HContext* context, HMessage* message);
HMODBUS_API int HWriteMsgSpeChannel(HContext* context, HMessage* message, uint64_t channel);

// Name of a platform message type, "Unknown" for any other; static text.
HMODBUS_API const char* HPlatformMsg2Str(int type);

// Builds a network message into buffer (at least 4,096 bytes): 0 or -10000.
// direction 1 goes from the client platform module to the server, any other
// value the other way. The packet length is stored even when the body is too long.
HMODBUS_API int BuildNetMessage(void* buffer, int bufferLength, int type, int bodyLength,
                                const void* body, int* packetLength, int direction);

// Pings address (four echo requests) and logs the output; blocks meanwhile.
HMODBUS_API void CheckNetworkConnectedIPTask(const char* address);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <map>

enum HHeartBeatType : int32_t {};
enum HCommDataType : int32_t {};

extern "C" {
HMODBUS_API extern const std::map<HHeartBeatType, HCommDataType> g_heartBeatType2CommDataType;
HMODBUS_API extern const std::map<HCommDataType, HHeartBeatType> g_commDataType2HeartBeatType;
HMODBUS_API const std::map<HHeartBeatType, HCommDataType>* GetHeartBeatType2CommDataType();
HMODBUS_API const std::map<HCommDataType, HHeartBeatType>* GetCommDataType2HeartBeatType();
}
#endif

#endif
