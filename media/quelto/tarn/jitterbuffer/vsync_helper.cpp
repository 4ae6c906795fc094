/*
 * Decides whether a video frame may go out now, given the last vsync, the display latency and the
 * number of frames already sent in the period. OnVsync opens a new window and clears the count,
 * CanOut tests a frame against that window, and Out counts a frame that was sent, so the caller
 * has to follow a granted CanOut with Out. Latency reports go through a sliding histogram, and the
 * resulting latency shifts the next window. Times are in microseconds, and m_lock guards the
 * window, the counters and the samples.
 */
#include "jitterbuffer/vsync_helper.h"

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

VsyncHelper::VsyncHelper(const TarnPacketId& id, uint32_t framesPerPeriod, uint32_t vsyncPeriodUs)
    : m_id(id), m_framesPerPeriod(framesPerPeriod), m_vsyncPeriod(vsyncPeriodUs)
{
    TARN_LOG_ID(kTraceInfo, m_id, "#vsync framesPerPeroid:%u, vsyncPeroid:%u", framesPerPeriod, vsyncPeriodUs);
}

uint64_t VsyncHelper::NowUs() const
{
    return m_now ? m_now() : SteadyUS();
}

void VsyncHelper::UpdateVsyncInfo(uint32_t framesPerPeriod, uint32_t vsyncPeriodUs)
{
    // The open window keeps its old end until the next vsync, while the new frame limit applies
    // from the next CanOut.
    CriticalSectionScoped guard(m_lock);
    m_framesPerPeriod = framesPerPeriod;
    m_vsyncPeriod = vsyncPeriodUs;
    TARN_LOG_ID(kTraceInfo, m_id, "#vsync framesPerPeroid:%u, vsyncPeroid:%u", framesPerPeriod, vsyncPeriodUs);
}

uint32_t VsyncHelper::GetLantencyIndex(uint32_t latencyUs)
{
    // Millisecond bucket, rounded up once the rest reaches 100 us: 2099 gives 2 and 2100 gives 3.
    // Results stay within 1 to 10, which leaves 0 free to mean no samples. The sum is 64-bit so a
    // huge latency cannot wrap.
    uint64_t v = static_cast<uint64_t>(latencyUs) + 900;
    if (v > 10999) {
        return 10;
    }
    if (v < 1000) {
        return 1;
    }
    return static_cast<uint32_t>(v / 1000);
}

uint32_t VsyncHelper::ProperBucket() const
{
    uint32_t n = static_cast<uint32_t>(m_samples.size());
    // Finds the first bucket whose running count exceeds 85 % of the samples: with 60 samples the
    // bound is 51, so the bucket of the 52nd smallest wins. This relies on the map's ascending
    // keys and on the caller holding m_lock.
    uint32_t bound = n * 85 / 100;
    uint32_t sum = 0;
    for (const auto& b : m_latencyHist) {
        sum += b.second;
        if (sum > bound) {
            return b.first;
        }
    }
    return 0;
}

void VsyncHelper::UpdateModifyLatency(uint32_t latencyUs)
{
    CriticalSectionScoped guard(m_lock);
    // Just the position within a period matters: 20000 us with a period of 16667 gives 3333,
    // bucket 4. A zero period must skip the modulo, which would divide by zero.
    uint32_t l = m_vsyncPeriod != 0 ? latencyUs % m_vsyncPeriod : latencyUs;
    if (m_warmup < kWarmupReports) {
        ++m_warmup;
        return;
    }
    m_samples.push_back(l);
    if (m_samples.size() > kMaxSamples) {
        uint32_t old = m_samples.front();
        m_samples.pop_front();
        auto it = m_latencyHist.find(GetLantencyIndex(old));
        // Bucket counts must add up to m_samples.size(), so the oldest sample leaves its bucket as
        // it leaves the list.
        if (it != m_latencyHist.end() && --it->second == 0) {
            m_latencyHist.erase(it);
        }
    }
    ++m_latencyHist[GetLantencyIndex(l)];
    uint32_t result = ProperBucket();
    m_latency = result * 1000;
    TARN_LOG_ID(kTraceDebug, m_id, "#vsync update latency:%u, vsyncP:%u, result:%u", latencyUs, m_vsyncPeriod,
                result);
}

uint32_t VsyncHelper::GetLatencyProperMax()
{
    CriticalSectionScoped guard(m_lock);
    if (m_latencyHist.empty()) {
        return 0;
    }
    if (m_samples.empty()) {
        return m_latency;
    }
    return ProperBucket();
}

int32_t VsyncHelper::GetLatencyBeforeDisplay(uint32_t& out)
{
    CriticalSectionScoped guard(m_lock);
    out = m_latency;
    return 0;
}

int32_t VsyncHelper::GetVsyncInfo(QueltoDisplayVsyncInfo& info)
{
    CriticalSectionScoped guard(m_lock);
    info.enableVsync = 1;
    info.framesPerPeriod = m_framesPerPeriod;
    info.vsyncPeriod = m_vsyncPeriod;
    return 0;
}

void VsyncHelper::OnVsync()
{
    UpdatePeroidInfo(true);
}

void VsyncHelper::UpdatePeroidInfo(bool vsync)
{
    CriticalSectionScoped guard(m_lock);
    // If the limit has been 0 from the start, m_periodBegin stays 0 and CanOut lets frames through
    // unpaced.
    if (m_framesPerPeriod == 0) {
        return;
    }
    if (!vsync) {
        if (m_lastVsync == 0) {
            m_outInPeriod = 0;
        }
        return;
    }
    uint64_t now = NowUs();
    m_outInPeriod = 0;
    m_lastVsync = now;
    // With now 1000000, latency 4000 and period 16667 the window runs from 996000 to 1012667. The
    // guard stops the unsigned subtraction from wrapping early on the clock.
    m_periodBegin = now > m_latency ? now - m_latency : 0;
    m_periodEnd = m_periodBegin + m_vsyncPeriod;
    TARN_LOG_ID(kTraceDebug, m_id, "#vsync onVysnc, now :%llu, begin:%llu, end:%llu",
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(m_periodBegin),
                static_cast<unsigned long long>(m_periodEnd));
}

bool VsyncHelper::CanOut(uint32_t frameId, bool late, bool)
{
    CriticalSectionScoped guard(m_lock);
    if (m_periodBegin == 0 || late) {
        return true;
    }
    uint64_t now = NowUs();
    if (m_outInPeriod >= m_framesPerPeriod) {
        // Bounds a run of delayed frames: after more than kMaxContinuous of them a frame passes
        // even though the period is full.
        if (m_coutinousCount > kMaxContinuous) {
            TARN_LOG_ID(kTraceDebug, m_id, "#vsync %u can out, m_coutinousCount:%u > %u ", frameId, m_coutinousCount,
                        kMaxContinuous);
            return true;
        }
        TARN_LOG_ID(kTraceDebug, m_id, "#vsync %u can not out  outCount:%u, > %u", frameId, m_outInPeriod,
                    m_framesPerPeriod);
        m_lastRefused = frameId;
        m_vsyncAtRefusal = m_lastVsync;
        return false;
    }
    // A frame refused earlier passes once a newer vsync has come, even past the window's end, so
    // it cannot be held back for ever; under the same vsync it is refused again.
    if (frameId == m_lastRefused) {
        if (m_lastVsync != m_vsyncAtRefusal && m_lastVsync < now) {
            ++m_coutinousCount;
            TARN_LOG_ID(kTraceDebug, m_id, "#vsync %u can out, delayed in a new vsync, continus:%u", frameId,
                        m_coutinousCount);
            return true;
        }
        TARN_LOG_ID(kTraceDebug, m_id, "#vsync %u can not out, old vsync, continusCount:%u", frameId,
                    m_coutinousCount);
        return false;
    }
    if (now < m_periodEnd) {
        m_coutinousCount = 0;
        TARN_LOG_ID(kTraceDebug, m_id, "#vsync %u can out", frameId);
        return true;
    }
    m_lastRefused = frameId;
    m_vsyncAtRefusal = m_lastVsync;
    m_coutinousCount = 0;
    TARN_LOG_ID(kTraceDebug, m_id, "#vsync %u can not out  now %llu >= pe %llu", frameId,
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(m_periodEnd));
    return false;
}

void VsyncHelper::Out(uint32_t frameId, bool skip)
{
    if (skip) {
        return;
    }
    CriticalSectionScoped guard(m_lock);
    // Repeated calls for one frame take a single slot of the period.
    if (frameId != m_lastOut) {
        ++m_outInPeriod;
        TARN_LOG_ID(kTraceDebug, m_id, "#vsync out frameID:%u, outFrameCurPeroid:%u", frameId, m_outInPeriod);
        m_lastOut = frameId;
    }
}

uint32_t VsyncHelper::GetContinuousCount()
{
    CriticalSectionScoped guard(m_lock);
    return m_coutinousCount;
}

}  // namespace tarn
