// The host's view of the stream carrier: entry points, start records and the
// component interfaces.
#ifndef I_STREAM_CARRIER_H
#define I_STREAM_CARRIER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IStreamCarrierCallback.h"
#include "StreamCarrierDefine.h"
#include "StreamCarrierMeasurement.h"

class IFrameConnection;
class IPacketConnection;
struct QueltoPacketInfo;

namespace streamCarrier {

struct StreamCarrierInfo {
    char version[48];    // NUL-terminated
    char buildTime[24];  // "Mmm dd yyyy hh:mm:ss"
    uint32_t reserved;   // always 0
};
static_assert(offsetof(StreamCarrierInfo, buildTime) == 48 && offsetof(StreamCarrierInfo, reserved) == 72 &&
                  sizeof(StreamCarrierInfo) == 76,
              "info record layout");

}  // namespace streamCarrier

// Record of InitStreamCarrier.
struct StreamCarrierCreateParam {
    uint32_t scene = 4;  // TransportScene; above 3 becomes 1
    uint8_t heartbeat = 1;
    uint8_t enableService = 0;  // only in scene 2
    uint8_t enableMeasurement = 0;
    uint8_t enableCrypto = 1;
    uint8_t enableQln = 1;
    uint8_t enableQuicCrypto = 1;
};
static_assert(offsetof(StreamCarrierCreateParam, heartbeat) == 4 &&
                  offsetof(StreamCarrierCreateParam, enableQuicCrypto) == 9 && sizeof(StreamCarrierCreateParam) == 12,
              "create record layout");

// SSRC ranges of a session, inclusive.
struct TransportSsrcRanges {
    uint32_t audioRecvSsrcBegin = 0;
    uint32_t audioRecvSsrcEnd = 0;
    uint32_t audioSendSsrcBegin = 0;
    uint32_t audioSendSsrcEnd = 0;
    uint32_t videoRecvSsrcBegin = 0;
    uint32_t videoRecvSsrcEnd = 0;
    uint32_t videoSendSsrcBegin = 0;
    uint32_t videoSendSsrcEnd = 0;
    uint32_t cmdRecvSsrcBegin = 0;
    uint32_t cmdRecvSsrcEnd = 0;
    uint32_t cmdSendSsrcBegin = 0;
    uint32_t cmdSendSsrcEnd = 0;
};
static_assert(sizeof(TransportSsrcRanges) == 48 && offsetof(TransportSsrcRanges, cmdSendSsrcEnd) == 44,
              "SSRC range layout");

// Common start record of frame and packet mode.
struct StreamCarrierInitCommonParam {
    uint32_t relayMode = TRANSPORT_RELAY_MODE_FRAME;  // TransportMediaRelayMode
    // Heartbeat configuration: period (s), ..., the fifth is the logged time-out.
    uint32_t heartConfig[9] = {5, 1, 10, 3, 3, 1000, 0, 0, 0};
    std::shared_ptr<IStreamCarrierStatusCb> statusCb;
    uint8_t enableIPv6 = 1;
    MeasurementConfigs measurementConfig;
    TransportCrypto localCrypto;   // key for sending
    TransportCrypto remoteCrypto;  // key for receiving
    TransportSsrcRanges ssrcRanges;
    std::string measurementUser;
    std::string instanceId;  // 32 hexadecimal digits
    std::shared_ptr<IMeasurementEventSink> measurementSink;
    StreamCarrierAddress remoteAddress;
    StreamCarrierAddress localAddress;  // the first entry's port is the local port
    uint16_t tcpConnectPort = 30005;
    uint8_t sfuRescheduleEnable = 0;
    uint8_t reportUnsentDataLen = 1;
    uint32_t statusReportIntervalSec = 2;
    int32_t statusReportMaxCount = 0;
    MediaNicParam nics[2];
    uint32_t nicCount = 0;
    uint8_t qlnMultipath = 0;
    uint32_t connectType = 0;  // 0 UDP, 1 TCP
};

// Frame-mode start record; bandwidths in kbit/s.
struct StreamCarrierInitFrameParam {
    uint32_t sendID = 0;
    uint32_t dcid = 0;
    uint32_t quicMode = 0;  // the only mode the media connection engine accepts
    uint32_t curBandwidth = 0;
    uint32_t maxBandwidth = 0;
    uint32_t minBandwidth = 0;
    uint32_t logLevel = 2;
    uint8_t checkSendTime = 0;
    uint8_t startDownThread = 0;
    uint8_t verifyCmdSeq = 1;
};
static_assert(offsetof(StreamCarrierInitFrameParam, logLevel) == 24 &&
                  offsetof(StreamCarrierInitFrameParam, verifyCmdSeq) == 30 && sizeof(StreamCarrierInitFrameParam) == 32,
              "frame record layout");

// Record of ReInit: new keys, ranges, addresses and interfaces.
struct StreamCarrierReInitParam {
    TransportCrypto localCrypto;
    TransportCrypto remoteCrypto;
    TransportSsrcRanges ssrcRanges;
    StreamCarrierAddress remoteAddress;
    uint32_t sendID = 0;
    uint32_t dcid = 0;
    MediaNicParam nics[2];
    uint32_t nicCount = 0;
};

// Socket-level send counters.
struct TransportSocketUpStatistics {
    uint64_t sendTotal = 0;
    uint64_t quic = 0;
    uint64_t etp = 0;
    uint64_t aHeart = 0;
    uint64_t vHeart = 0;
    uint64_t bytes = 0;
    uint32_t kbps = 0;
};
static_assert(offsetof(TransportSocketUpStatistics, kbps) == 48, "up statistics layout");

// Socket-level receive counters.
struct TransportSocketDownStatistics {
    uint64_t recvTotal = 0;
    uint64_t quic = 0;
    uint64_t etp = 0;
    uint64_t aHeart = 0;
    uint64_t vHeart = 0;
    uint64_t bytes = 0;
    uint32_t kbps = 0;
    uint32_t recvPTOCnt = 0;  // receive rounds slower than 20 ms since the last read
    uint32_t recvPTOMax = 0;  // longest such round, ms
};
static_assert(offsetof(TransportSocketDownStatistics, kbps) == 48 &&
                  offsetof(TransportSocketDownStatistics, recvPTOMax) == 56,
              "down statistics layout");

// The host's interface of one transport component (one media session).
class IStreamCarrier {
public:
    virtual ~IStreamCarrier() = default;
    virtual int InitStreamCarrier(const StreamCarrierCreateParam& param) = 0;
    virtual std::shared_ptr<IFrameConnection> CreateFrameTransport() = 0;
    virtual std::shared_ptr<IPacketConnection> CreatePacketTransport() = 0;
    virtual int InitAndStartFrame(std::shared_ptr<IStreamCarrierSocketCb>& socketCb,
                                  const StreamCarrierInitCommonParam& common,
                                  const StreamCarrierInitFrameParam& frame) = 0;
    virtual int InitAndStartPacket(std::shared_ptr<IStreamCarrierSocketCb>& socketCb,
                                   const StreamCarrierInitCommonParam& common) = 0;
    virtual void ExitAllThread() = 0;
    virtual void UnInit() = 0;
    virtual int ReInit(const StreamCarrierReInitParam& param) = 0;
    virtual void SetMpNetworkInterface(const std::vector<MediaNicParam>& nics) = 0;
    virtual void QuickSendHeartBeat() = 0;
    virtual void SetRemoteAddress(const StreamCarrierAddress& address) = 0;
    virtual void setJvm(void* jvm) = 0;

    // The component's own operations, after the slots above so that a host
    // built against the older interface keeps working.
    // The event callback is held by reference: register it before each start
    // (the heartbeats copy it then); UnInit drops it.
    virtual void RegisterCb(IStreamCarrierEventCb& callback) = 0;
    // Folder of the rtpdump captures (written when STREAMCARRIER_RTPDUMP=1).
    virtual void SetLogPath(const std::string& path) = 0;
    virtual TransportEnvironment GetTransportEnvironment() = 0;
    virtual std::shared_ptr<IStreamCarrierSocketCb> GetStreamCarrierSocketCb() = 0;
    // Starts the frame connection's media connection again: 0, or -1 without
    // a frame connection or when its engine refused to start.
    virtual int StartQuelto() = 0;
    // Whether an in-place restart may run now: while at most 5 have run, 5 s
    // after the last one; while fewer than 16 have, 10 s after; then never.
    virtual bool CheckNeedRestart() = 0;
    // Makes the sockets again in place, keeping connections and streams: 0, or
    // -1 when they could not be made (the host may retry).
    virtual int InnerRestart() = 0;
    virtual void StopWatchTimerAndSocketRecv() = 0;
};

// What the connections call on their component; never deleted through it.
class IStreamCarrierInner {
public:
    virtual bool SendProtectedData(const uint8_t* data, uint32_t length, const QueltoPacketInfo* info) = 0;
    virtual bool SendRawData(const TransportSockType& kind, const uint8_t* data, uint32_t length) = 0;
    virtual void AddMeasurementLocalStream(const TransportStreamType& kind, const uint32_t& ssrc,
                                           const int64_t& value) = 0;
    virtual void DeleteMeasurementLocalStream(const uint32_t& ssrc) = 0;
    virtual void AddMeasurementRemoteStream(const TransportStreamType& kind, const uint32_t& ssrc) = 0;
    virtual void DeleteMeasurementRemoteStream(const uint32_t& ssrc) = 0;
    virtual void ParseMeasurementSmpInfo(uint32_t ssrc) = 0;
    virtual void ParseMeasurementSmpInfo(uint32_t ssrc, const uint8_t* data, uint32_t length) = 0;
    virtual void SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                         const std::vector<ETPMeanDelay>& remote) = 0;
    virtual void WaitRecvThread() = 0;
    virtual void PrintNetQosInfo(uint32_t ssrc) = 0;
    virtual void GetSocketDownStatistics(TransportSocketDownStatistics& statistics) = 0;
    virtual void GetSocketUpStatistics(TransportSocketUpStatistics& statistics) = 0;
    virtual void TriggerStatistics() = 0;
    // Media kind of an SSRC, from the session's SSRC ranges.
    virtual TransportStreamType GetMediaType(const uint32_t& ssrc)
    {
        (void)ssrc;
        return TRANSPORT_STREAM_OTHER;
    }

protected:
    ~IStreamCarrierInner() = default;
};

// Exported entry points, under their plain names, so that a host that loads
// the library with dlopen finds them with dlsym("CreateStreamCarrier") and
// so on. The pointer types below are what dlsym's result is cast to.
// Only C++ hosts call them; the plain names are for dlsym, so a C++ return
// type is fine here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
STREAMCARRIER_EXPORT std::shared_ptr<IStreamCarrier> CreateStreamCarrier();
STREAMCARRIER_EXPORT void GetStreamCarrierInfo(streamCarrier::StreamCarrierInfo& info);
STREAMCARRIER_EXPORT void StreamCarrierRegisterLog(void (*sink)(TransportLogLevel&, const std::string&));
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
using CreateStreamCarrierFn = std::shared_ptr<IStreamCarrier> (*)();
using GetStreamCarrierInfoFn = void (*)(streamCarrier::StreamCarrierInfo&);
using StreamCarrierRegisterLogFn = void (*)(void (*)(TransportLogLevel&, const std::string&));

#endif
