// Records shared between the stream carrier and its host.
#ifndef STREAM_CARRIER_DEFINE_H
#define STREAM_CARRIER_DEFINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#define STREAMCARRIER_EXPORT __attribute__((visibility("default")))

// Level of one log line, handed to the host's sink with the line.
enum TransportLogLevel : int32_t {
    TRANS_LOG_DEBUG = 0,
    TRANS_LOG_INFO = 1,
    TRANS_LOG_WARN = 2,
    TRANS_LOG_ERROR = 3,
};

// The host's log sink; it is called on the thread that wrote the line.
using TransportLogCallback = void (*)(TransportLogLevel& level, const std::string& line);

// Media kind of a stream.
enum TransportStreamType : int32_t {
    TRANSPORT_STREAM_AUDIO = 0,
    TRANSPORT_STREAM_VIDEO = 1,
    TRANSPORT_STREAM_CMD = 3,
    TRANSPORT_STREAM_OTHER = 4,
};

// Usage scene of a session: 0 to 3, 2 is the cloud-game scene; other values become 1.
using TransportScene = uint32_t;

// How media travels: frame mode over the media connection engine, or packet
// mode with RTP packets the carrier builds itself.
enum TransportMediaRelayMode : uint32_t {
    TRANSPORT_RELAY_MODE_FRAME = 0,
    TRANSPORT_RELAY_MODE_PACKET = 1,
};

// Kind of a raw packet handed to the component for sending; odd values are RTCP.
enum TransportSockType : int32_t {
    TRANSPORT_SOCK_AUDIO_RTP = 0,
    TRANSPORT_SOCK_AUDIO_RTCP = 1,
    TRANSPORT_SOCK_VIDEO_RTP = 2,
    TRANSPORT_SOCK_VIDEO_RTCP = 3,
    TRANSPORT_SOCK_CMD_RTP = 4,
    TRANSPORT_SOCK_CMD_RTCP = 5,
    TRANSPORT_SOCK_PACKET_RTP = 8,
    TRANSPORT_SOCK_HEARTBEAT = 10,
};

// What the heartbeats learn of the session.
struct TransportEnvironment {
    uint32_t scene = 4;
    bool enableService = false;
};

// Detail record of a status report.
struct TransportStatusInfo {
    int32_t reserved = 0;
    int32_t socketConnectType = 0;
};

// Heartbeat answer or time-out of one media kind.
struct TransportHeartbeatEvent {
    int32_t mediaType = 0;  // 0 audio, 1 video, 4 any other kind
    uint8_t flag = 0;
};

class IStreamCarrierStatusCb;

// Heartbeat configuration: the first value is the period in seconds once answered.
struct TransportHeartConfig {
    uint32_t values[8] = {5, 1, 10, 3, 3, 1000, 0, 0};
    uint32_t reserved = 0;
    std::shared_ptr<IStreamCarrierStatusCb> statusCb;
};

// SRTP key of one direction.
struct TransportCrypto {
    uint32_t type = 1;  // 0 authentication only, other values encryption and authentication
    std::string suiteName = "AES128-80";
    uint8_t key[32] = {};
    uint32_t keyLength = 0;
};

// Sync correction handed to the media engine's output controller; the
// engine's header declares the same record under the same guard.
#ifndef QUELTO_STREAM_SYNC_PARAM_DECLARED
#define QUELTO_STREAM_SYNC_PARAM_DECLARED
typedef struct QueltoStreamSyncParam {
    float offset;       // ms added to the receive render delay
    uint32_t maxDelay;  // ms
} QueltoStreamSyncParam;
#endif

// Remote (or local) address set: up to four entries, preferred first.
struct StreamCarrierAddressEntry {
    char host[64] = {};   // numeric address text; empty = no entry
    uint8_t isIpv6 = 0;
    uint16_t port = 0;    // host byte order
};
struct StreamCarrierAddress {
    StreamCarrierAddressEntry addr[4];
    int32_t count = 0;    // never above 4
};

// One local network interface the sockets may use.
struct MediaNicParam {
    char address[128] = {};  // local address text the sockets bind to
    uint32_t type = 2;       // logged only
    uint8_t isMain = 0;      // the sockets bind to the first entry marked main
    uint8_t reserved = 0;
};

// Socket item of a component: its interfaces and the overlay and multipath switches.
struct StreamCarrierItem {
    MediaNicParam nic[2];
    int32_t nicCount = 0;
    uint8_t qlnFlag = 0;
    uint8_t multipathFlag = 0;
};

// Kind of a packet handed to the socket manager (0, 1 or 2; 2 by default).
using MediaDataType = int32_t;

static_assert(sizeof(StreamCarrierAddressEntry) == 68, "address entry layout");
static_assert(offsetof(StreamCarrierAddress, count) == 272 && sizeof(StreamCarrierAddress) == 276,
              "address set layout");
static_assert(offsetof(MediaNicParam, type) == 128 && offsetof(MediaNicParam, isMain) == 132 &&
                  sizeof(MediaNicParam) == 136,
              "interface record layout");

#endif
