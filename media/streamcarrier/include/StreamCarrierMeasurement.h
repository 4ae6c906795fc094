// Records of the measurement module that the host's start record carries and
// the connections hand to the component.
#ifndef STREAM_CARRIER_MEASUREMENT_H
#define STREAM_CARRIER_MEASUREMENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StreamCarrierDefine.h"

// Measurement settings; the module works only when enable is exactly "on".
struct MeasurementConfigs {
    std::string enable;
    int32_t samplingMethod = 0;  // 0 whole frames, 1 single packets
    int32_t etpPeriod = 0;       // report period, s
    int32_t samplingRate = 0;    // percent; 255 = default share
    int32_t samplingType = 0;    // 0 random, 1 fixed positions
    int32_t etpRepeatCount = 0;
    int32_t enableQln = 0;
};

// One node of an end-to-end delay report, in path order.
struct EntrunkData {
    char nodeId[40] = {};  // 8-4-4-4-12 lower-case hexadecimal
    int32_t use_qln = 0;
    int32_t delay = 0;        // 100 us units
    int32_t delayJitter = 0;
    int32_t lossRate = 0;
    int32_t clockOffset = 0;  // this node's clock minus the next one's, 100 us units
    bool clockOffsetTrusted = false;
    int32_t nodeType = 0;     // 0 sending client, 1 relay, 2 this receiver
    int32_t processTime[5] = {};
};

// One end-to-end delay report of a remote stream and report period.
struct EventEntrunkData {
    uint32_t ssrc = 0;
    char streamKey[64] = {};  // "<ssrc>-<report stream tag>"
    TransportStreamType mediaType = TRANSPORT_STREAM_AUDIO;
    int32_t reserved1 = 0;
    char streamId[32] = {};   // stream uid in decimal
    uint32_t reportTime = 0;
    int32_t reportPeriod = 0;
    int32_t reserved2 = 0;
    int32_t e2eDelay = 0;     // 100 us units
    int32_t p2pDelay = 0;
    int32_t entryCount = 0;
    float micInMos = -2.0f;
    float vqeUpMos = -2.0f;
    float reservedMos1 = -2.0f;
    float vqeDownInMos = -2.0f;
    float reservedMos2 = -2.0f;
    float speakerMos = -2.0f;
    std::vector<EntrunkData> entries;
};

// The host's receiver of end-to-end delay reports. The record is valid only
// during the call.
class IMeasurementEventSink {
public:
    virtual void OnEntrunkData(EventEntrunkData& data) = 0;

protected:
    ~IMeasurementEventSink() = default;
};

struct MeasurementInitParam {
    std::string reportStreamTag;
    std::string localNodeId;
    std::shared_ptr<IMeasurementEventSink> eventSink;
};

// Quality sample of one stream handed to the measurement module.
struct ETPMeanDelay {
    uint32_t ssrc = 0;
    uint8_t loss = 0;
    uint16_t processTime[5] = {};
    int32_t delayJitter = 0;
    int64_t arrivalTime = 0;  // system ms, set by the module
    uint8_t micScore = 0xEC;  // quality scores x 10, 0xEC = none
    uint8_t vpUpScore = 0xEC;
    uint8_t vpDownScore = 0xEC;
    uint8_t speakerScore = 0xEC;
    uint32_t connBandwidth = 0;
    uint32_t expectedBandwidth = 0;
    uint32_t sendBandwidth = 0;
};

#endif
