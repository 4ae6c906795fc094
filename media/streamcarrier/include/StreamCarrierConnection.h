// Connection-level records of frame mode: the statistics the host reads from
// a frame connection, the update requests it sends, and the connection events
// it receives.
#ifndef STREAM_CARRIER_CONNECTION_H
#define STREAM_CARRIER_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streamCarrier {

// One stream's bitrate range, as it travels to the peer (kbit/s).
struct InternalCmdNotifyBitrate {
    uint32_t ssrc = 0;
    uint32_t minBitrate = 0;
    uint32_t maxBitrate = 0;
};

// What UpdateAllStream is asked to do; other values are refused.
enum TransportUpdateType : uint32_t {
    TRANSPORT_UPDATE_ALL_STREAM_BITRATE = 1,  // send every send stream's range
    TRANSPORT_UPDATE_EXPECT_BANDWIDTH = 2,    // expected bandwidth for active detection
    TRANSPORT_UPDATE_FAST_EXPECT_BANDWIDTH = 3,
    TRANSPORT_UPDATE_STREAM_BITRATE = 4,  // send every range, taking ranges from the message
};

struct TransportUpdateMsg {
    uint32_t value = 0;  // expected bandwidth (types 2 and 3)
    InternalCmdNotifyBitrate entries[10];
    uint32_t count = 0;  // entries in use
};

struct ConnStreamGroupSendStats {
    uint64_t totalBytes = 0;
    uint32_t totalPackets = 0;
    uint32_t sendBitrate = 0;
    uint32_t availableBitrate = 0;
    uint32_t streamCount = 0;
};

struct ConnStreamGroupRecvStats {
    uint64_t totalBytes = 0;
    uint32_t totalPackets = 0;
    uint32_t recvBitrate = 0;
    uint32_t reserved = 0;
    uint32_t streamCount = 0;
};

struct TransportSendConnectionStatistics {
    uint32_t rtt = 0;
    uint32_t reserved0 = 0;
    uint64_t totalRecvBytes = 0;
    uint32_t totalRecvPackets = 0;
    uint32_t sendBitrate = 0;  // the socket send rate once merged
    uint32_t estimatedBandwidth = 0;
    uint32_t streamCount = 0;
    uint64_t audioHeartPackets = 0;
    uint64_t videoHeartPackets = 0;
    uint64_t socketTotalPackets = 0;
    uint64_t socketQuicPackets = 0;
    uint64_t measurementPackets = 0;
    uint32_t sleepOverrunCount = 0;
    uint32_t sleepOverrunMax = 0;
    ConnStreamGroupSendStats video0;  // videoStreamType 0
    ConnStreamGroupSendStats video1;  // videoStreamType 1
    ConnStreamGroupSendStats audio;
    ConnStreamGroupSendStats cmd;
};

struct TransportRecvConnectionStatistics {
    uint32_t reserved0 = 0;
    uint32_t lostRate = 0;
    uint32_t reserved1 = 0;
    uint32_t rtt = 0;
    uint32_t recvBitrate = 0;  // the socket receive rate once merged
    uint32_t reserved2 = 0;
    uint64_t totalSendBytes = 0;
    uint32_t totalSendPackets = 0;
    uint32_t estimatedBandwidth = 0;
    uint32_t streamCount = 0;
    uint32_t reserved3 = 0;
    uint64_t videoHeartPackets = 0;
    uint64_t audioHeartPackets = 0;
    uint64_t socketTotalPackets = 0;
    uint64_t socketQuicPackets = 0;
    uint64_t measurementPackets = 0;
    uint32_t sleepOverrunCount = 0;
    uint32_t sleepOverrunMax = 0;
    uint32_t ptoCount = 0;
    uint32_t ptoMax = 0;
    ConnStreamGroupRecvStats video0;
    ConnStreamGroupRecvStats video1;
    ConnStreamGroupRecvStats audio;
    ConnStreamGroupRecvStats cmd;
};

// Pause state of one receive stream as the peer told it.
struct TransportStreamStatus {
    uint32_t ssrc = 0;
    uint32_t streamType = 0;  // 0 audio, 1 video, 3 command
    uint8_t paused = 0;
    uint8_t reserved[3] = {};
};

struct StreamStatusData {
    std::vector<uint32_t> pauseSsrcs;
    std::vector<uint32_t> resumeSsrcs;
};

// Event types 1 (remaining bitrate) and 3 (per-stream bitrates).
struct ConnRemainBitrateEvent {
    uint32_t remainBitrate = 0;
    uint32_t count = 0;
    uint32_t ssrc[8] = {};
    uint32_t bitrate[8] = {};
    uint8_t reserved[288] = {};
};

// Event type 2 (stream pause and resume).
struct ConnStreamStatusEvent {
    TransportStreamStatus entries[30];
};

enum TransportConnectionEventType : int32_t {
    TRANSPORT_CONN_EVENT_REMAIN_BITRATE = 1,
    TRANSPORT_CONN_EVENT_STREAM_STATUS = 2,
    TRANSPORT_CONN_EVENT_STREAM_BITRATE = 3,
};

// The host's connection event sink; the record lives for the call only.
class IStreamCarrierConnectionEventCallback {
public:
    virtual void OnConnectionEvent(int32_t type, void* record) = 0;

protected:
    ~IStreamCarrierConnectionEventCallback() = default;
};

static_assert(sizeof(ConnStreamGroupSendStats) == 24 && sizeof(ConnStreamGroupRecvStats) == 24, "group layout");
static_assert(offsetof(TransportSendConnectionStatistics, audioHeartPackets) == 32 &&
                  offsetof(TransportSendConnectionStatistics, video0) == 80,
              "send statistics layout");
static_assert(offsetof(TransportRecvConnectionStatistics, videoHeartPackets) == 48 &&
                  offsetof(TransportRecvConnectionStatistics, video0) == 104,
              "receive statistics layout");
static_assert(sizeof(TransportStreamStatus) == 12 && sizeof(ConnStreamStatusEvent) == 360, "status layout");
static_assert(sizeof(ConnRemainBitrateEvent) == 360, "remain bitrate layout");
static_assert(sizeof(TransportUpdateMsg) == 128, "update message layout");

}  // namespace streamCarrier

#endif
