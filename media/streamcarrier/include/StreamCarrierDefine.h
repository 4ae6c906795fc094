// Records shared between the stream carrier and its host.
#ifndef STREAM_CARRIER_DEFINE_H
#define STREAM_CARRIER_DEFINE_H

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

// Usage scene of a session; 2 is the cloud-game scene.
using TransportScene = uint32_t;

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
    int32_t mediaType = 0;  // 0 audio, 1 video, 2, or 4 for any other kind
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

// Sync correction handed to the media library's output controller.
#ifndef QUELTO_STREAM_SYNC_PARAM_DECLARED
#define QUELTO_STREAM_SYNC_PARAM_DECLARED
struct QueltoStreamSyncParam {
    float offset;     // ms added to the receive render delay
    uint32_t extra;
};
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

// One network interface the sockets may use.
struct MediaNicParam {
    char name[128] = {};
    int32_t type = 2;
    uint8_t isMain = 0;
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

#endif
