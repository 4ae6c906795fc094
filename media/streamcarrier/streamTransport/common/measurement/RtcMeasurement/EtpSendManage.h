// Builds one ETP report per report period for one local stream.
#ifndef ETP_SEND_MANAGE_H
#define ETP_SEND_MANAGE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/TransportLog.h"
#include "common/measurement/RtcMeasurement/MeasurementDefine.h"
#include "utils/RtcTimer.h"

// Averages the samples that arrived within the last 2500 ms; scores and
// bandwidths come from the newest of them.
ETPMeanDelay GetAverageData(std::vector<ETPMeanDelay>& samples);
// Hexadecimal text (hyphens skipped) to bytes, at most size of them.
void GetDeviceId(const std::string& text, char* out, size_t size);

class EtpSendManage : public TransportExtLog {
public:
    EtpSendManage(long long uid, unsigned int ssrc, const std::string& localNodeId, const MeasurementConfigs& configs,
                  EtpPushFunc push, TimeInfoFunc timeInfo, const ExtLogInfo& info);
    ~EtpSendManage();
    EtpSendManage(const EtpSendManage&) = delete;
    EtpSendManage& operator=(const EtpSendManage&) = delete;

    void Start();
    void Stop();
    void DealTimer();
    void SetEtpEncData(const ETPMeanDelay& sample);
    uint8_t GetEtpGroupNum() const { return m_groupNum.load(std::memory_order_relaxed); }

    bool TimerRunningForTest();
    const uint8_t* PacketForTest() const { return m_packet; }

private:
    void UpdateEtpData();
    void SetEtpHead();
    void SetEtpChunk();
    void SetCommonBlock(uint8_t* p);
    void SetQosBlock(uint8_t* p);
    void SetSegProcessDlyBlock(uint8_t* p);
    void SetAudioMosBlock(uint8_t* p);

    unsigned int m_ssrc;
    long long m_uid;
    std::string m_localNodeId;
    MeasurementConfigs m_configs;
    std::atomic<uint8_t> m_groupNum{0};
    uint8_t m_packet[measurement::kEtpPacketLen] = {};
    std::mutex m_dataMutex;
    std::vector<ETPMeanDelay> m_samples;
    ETPMeanDelay m_avg;
    std::mutex m_timerMutex;
    std::unique_ptr<RtcTimer> m_timer;
    std::atomic<bool> m_running{false};
    EtpPushFunc m_push;
    TimeInfoFunc m_timeInfo;
};

#endif
