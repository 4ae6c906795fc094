// Once-a-second time synchronisation with the next hop, the wrap rules of the
// 32-bit 100 us times and the outlier filter of the per-node clock offsets.
#ifndef MEASUREMENT_TIME_SYNC_H
#define MEASUREMENT_TIME_SYNC_H

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/TransportLog.h"
#include "common/measurement/RtcMeasurement/MeasurementDefine.h"
#include "utils/RtcTimer.h"

// Adjusts two 32-bit times held in 64 bits so that end - start is their wrap distance.
void OverTurn(long long& start, long long& end);
long long CalDelay(unsigned int start, unsigned int end);
bool IsOverTurn(const TimeSyncInfo& a, const TimeSyncInfo& b);
// Local clock minus remote clock of one exchange, 100 us units.
int GetRealTimeOffset(const TimeSyncInfo& info);

class MeasurementGrubbs {
public:
    static double GetGrubbs(unsigned int n);
    static double CalculationAverage(const std::list<TimeSyncInfo>& list);
    static double CalculationStandard(const std::list<TimeSyncInfo>& list);
    static void GrubbsFilter(std::list<TimeSyncInfo>& list);
    static void FilterByMaxDiff(std::list<TimeSyncInfo>& list, const double& maxDiff);
    static void UpdateMaxDiff(std::list<TimeSyncInfo>& list, double& maxDiff);
    static bool IsNoiseValue(const TimeSyncInfo& info, double maxDiff);
};

class MeasurementTimeSync : public TransportExtLog {
public:
    static constexpr size_t kMaxSamples = 60;

    MeasurementTimeSync(MeasurementSendFunc send, const ExtLogInfo& info);
    ~MeasurementTimeSync();
    MeasurementTimeSync(const MeasurementTimeSync&) = delete;
    MeasurementTimeSync& operator=(const MeasurementTimeSync&) = delete;

    void SetStreamInfo(unsigned int ssrc, long long uid);
    bool NeedUpdateData() const;
    void Start();
    void Stop();
    void TimerProc();
    void RecvData(const unsigned char* data, unsigned int length);
    void RecvTimeSyncRequest(const unsigned char* data, unsigned int length);
    void RecvTimeSyncAck(const unsigned char* data, unsigned int length);
    static bool IsReqHeader(const unsigned char* data, unsigned int length);
    static bool IsAckHeader(const unsigned char* data, unsigned int length);
    TimeSyncInfo GetLastTimeInfo();

    size_t SampleCountForTest();

private:
    void Send(const unsigned char* data, uint32_t length);

    std::atomic<uint32_t> m_ssrc{0};
    std::atomic<long long> m_uid{0};
    std::atomic<uint16_t> m_seq{0};
    std::mutex m_mutex;  // sample list
    std::list<TimeSyncInfo> m_samples;
    std::mutex m_timerMutex;  // timer handle and send function
    std::unique_ptr<RtcTimer> m_timer;
    std::atomic<bool> m_started{false};
    MeasurementSendFunc m_send;
};

#endif
