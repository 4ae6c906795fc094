// Records of the measurement module that the host's start record carries and
// the connections hand to the component.
#ifndef STREAM_CARRIER_MEASUREMENT_H
#define STREAM_CARRIER_MEASUREMENT_H

#include <cstdint>
#include <memory>
#include <string>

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

// One end-to-end delay report; the measurement module defines it.
struct EventEntrunkData;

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
