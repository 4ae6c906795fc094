// Per-stream SMP sampling on the sending side and collection of the sampled
// transit times on the receiving side.
#ifndef MEASUREMENT_SAMPLING_H
#define MEASUREMENT_SAMPLING_H

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/TransportLog.h"
#include "common/measurement/RtcMeasurement/EtpRecvManage.h"
#include "common/measurement/RtcMeasurement/EtpSendManage.h"

// The sampling decision for one frame, made at its first packet and reused for the rest.
struct MediaSamplingFrame {
    // Set once and not refreshed by later packets, so the keeping time runs from the first packet.
    uint64_t firstSeen = 0;  // monotonic ms
    uint8_t groupNum = 0;
    bool sampled = false;
};

class MeasurementSendManage : public TransportExtLog {
public:
    MeasurementSendManage(long long uid, unsigned int ssrc, TransportStreamType type, const std::string& localNodeId,
                          const MeasurementConfigs& configs, EtpPushFunc push, TimeInfoFunc timeInfo,
                          const ExtLogInfo& info);
    ~MeasurementSendManage();
    MeasurementSendManage(const MeasurementSendManage&) = delete;
    MeasurementSendManage& operator=(const MeasurementSendManage&) = delete;

    uint32_t Sampling(unsigned int frameKey, SmpHeader& header);
    // Not a plain query: a call may use up a random slot, add a frame entry and raise the sample
    // count. It does not advance m_packetCount, which only Sampling does.
    uint32_t GetSamplingBlockNum(unsigned int frameKey);
    void GetSamplingHeader(unsigned char group, SmpHeader& header);
    uint32_t GetSamplingRate() const;
    void SetEtpEncData(const ETPMeanDelay& sample) { m_etp->SetEtpEncData(sample); }
    void StopEtpTimer() { m_etp->Stop(); }
    void PrintSamplingLog();

    EtpSendManage& Etp() { return *m_etp; }
    // Reads the map without a lock, so it must not run alongside Sampling.
    size_t FrameMapSize() const { return m_frames.size(); }

private:
    uint32_t SamplingByFrame(bool random, unsigned int frameKey);
    uint32_t RandomSampling(unsigned int frameKey);
    uint32_t FixedStepSampling(unsigned int frameKey);
    bool TakeRandomSlot();
    void UpdateRandoms();
    void GetRandomIdxs(std::vector<int>& idxs);
    void UpdateRandomSamplingIdx();
    void UpdateSamplingFrameMap(uint64_t now);
    int GetRandInt(int a, int b);

    long long m_uid;
    MeasurementConfigs m_configs;
    // Index of the next mask entry to use, from 0 to 9.
    uint32_t m_slot = 0;
    // One flag per slot in a run of ten. It has no initializer, so the constructor must fill it
    // before the first choice.
    bool m_mask[10];
    uint32_t m_sampledCount = 0;
    int64_t m_packetCount = 0;
    int64_t m_frameCount = 0;
    std::unordered_map<uint32_t, MediaSamplingFrame> m_frames;
    std::mt19937 m_rng;  // private: the process-wide generator is left alone
    std::unique_ptr<EtpSendManage> m_etp;
};

class MeasurementRecvManage : public TransportExtLog {
public:
    // Together the two limits cap a stream at 5 * 500 = 2500 stored samples.
    static constexpr size_t kMaxGroups = 5;
    static constexpr size_t kMaxGroupSamples = 500;

    MeasurementRecvManage(TransportStreamType type, const MeasurementInitParam& param,
                          const MeasurementConfigs& configs, const ExtLogInfo& info);
    ~MeasurementRecvManage();
    MeasurementRecvManage(const MeasurementRecvManage&) = delete;
    MeasurementRecvManage& operator=(const MeasurementRecvManage&) = delete;

    void RecvSmpPkt(const unsigned char* data, unsigned int length);
    MeasurementSendCost GetTransTimeCost(unsigned char group);
    // Called without m_mutex on purpose: the ETP side can call back into GetTransTimeCost, which
    // locks that non-recursive mutex.
    void RecvEtpPkt(const unsigned char* data, unsigned int length) { m_etp->ParseEtpData(data, length); }
    void SetEtpDecData(const ETPMeanDelay& sample) { m_etp->SetEtpDecData(sample); }
    void PrintNetQosInfo() { m_etp->PrintNetQosInfo(); }

    EtpRecvManage& Etp() { return *m_etp; }
    std::map<int, size_t> GroupSizesForTest();

private:
    std::mutex m_mutex;
    // The ordering matters: RecvSmpPkt takes the first key as the smallest group and the last as
    // the largest.
    std::map<int, std::list<TimeSyncInfo>> m_groups;
    // Declared last so that it is destroyed first; its callback uses m_mutex and m_groups, which
    // must still exist then.
    std::unique_ptr<EtpRecvManage> m_etp;
};

#endif
