// Paces video output to the display: at most a set number of frames per
// vsync period, in a window moved earlier by the display latency.
#ifndef TARN_JITTERBUFFER_VSYNC_HELPER_H
#define TARN_JITTERBUFFER_VSYNC_HELPER_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "quelto_api.h"

namespace tarn {

class VsyncHelper {
public:
    static constexpr uint32_t kWarmupReports = 5;
    static constexpr uint32_t kMaxSamples = 60;
    static constexpr uint32_t kMaxContinuous = 60;

    VsyncHelper(const TarnPacketId& id, uint32_t framesPerPeriod, uint32_t vsyncPeriodUs);

    void UpdateVsyncInfo(uint32_t framesPerPeriod, uint32_t vsyncPeriodUs);
    void UpdateModifyLatency(uint32_t latencyUs);
    static uint32_t GetLantencyIndex(uint32_t latencyUs);
    uint32_t GetLatencyProperMax();
    int32_t GetLatencyBeforeDisplay(uint32_t& out);
    int32_t GetVsyncInfo(QueltoDisplayVsyncInfo& info);
    void OnVsync();
    void UpdatePeroidInfo(bool vsync);
    bool CanOut(uint32_t frameId, bool late, bool unused);
    void Out(uint32_t frameId, bool skip);

    // Test hook: the steady clock in us.
    void SetNowFunction(std::function<uint64_t()> now) { m_now = std::move(now); }
    uint32_t GetContinuousCount();

private:
    uint64_t NowUs() const;
    uint32_t ProperBucket() const;  // the 85 % bucket of the kept samples, 0 if none

    TarnPacketId m_id;
    uint32_t m_latency = 1000;
    uint32_t m_warmup = 0;
    uint32_t m_framesPerPeriod = 0;
    uint32_t m_vsyncPeriod = 0;
    uint64_t m_periodBegin = 0;
    uint64_t m_periodEnd = 0;
    uint32_t m_outInPeriod = 0;
    uint32_t m_lastRefused = 0;
    uint32_t m_lastOut = 0;
    uint32_t m_coutinousCount = 0;
    CriticalSection m_lock;
    uint64_t m_vsyncAtRefusal = 0;
    uint64_t m_lastVsync = 0;
    std::map<uint32_t, uint32_t> m_latencyHist;
    std::list<uint32_t> m_samples;
    std::function<uint64_t()> m_now;
};

}  // namespace tarn

#endif
