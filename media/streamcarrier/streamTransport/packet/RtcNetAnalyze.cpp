/*
 * Keeps receive statistics for one RTP stream and turns them into the figures of an RTCP receiver
 * report. RecvPutRtpInfo takes each packet, sorts out late ones, and updates the sequence state,
 * the jitter and a short delay history, from which CalJitterChangedValue derives an adjustment.
 * GetRtcpStatistics computes loss either from sequence numbers or from the packet window, and both
 * ways end in FinishReport, which opens the next interval. Reading a report therefore changes
 * state, and a second call right after it covers an empty interval.
 */
#include "packet/RtcNetAnalyze.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/StreamCarrierCommon.h"

namespace {
constexpr uint64_t kMinWindowMs = 30000;
// Just under 5000 ms at 90 timestamp ticks per millisecond; larger differences are kept out of the
// jitter.
constexpr uint32_t kMaxJitterDiff = 449999;

float FloatBits(uint32_t bits)
{
    // Copying the bytes avoids the undefined behaviour of reading an integer through a float
    // pointer.
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

bool TopBit(uint32_t v)
{
    return (v & 0x80000000u) != 0;
}
}  // namespace

// Signed distance from b to a across the 16-bit wrap: a = 2, b = 65534 gives -65532 + 65536 = 4. A
// distance of exactly 32768 keeps its sign either way.
int32_t Video_ZidIRI_Base_SystemU16Dif(uint16_t a, uint16_t b)
{
    int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    if (d > 32768) {
        return d - 65536;
    }
    if (d < -32768) {
        return d + 65536;
    }
    return d;
}

RtcNetAnalyze::RtcNetAnalyze() : m_lostMap(new std::map<uint16_t, LostRecord>()) {}

RtcNetAnalyze::~RtcNetAnalyze()
{
    DeInit();
}

void RtcNetAnalyze::Init()
{
    m_firstPacket = true;
}

void RtcNetAnalyze::DeInit()
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    delete m_lostMap;
    // The destructor calls this again after an explicit DeInit; the null pointer makes the second
    // delete a no-op and tells GetJitterPacketLostCount that the map is gone.
    m_lostMap = nullptr;
    m_extendedLoss = false;
    m_reportCount = 0;
}

void RtcNetAnalyze::RecvFirstPacket(uint16_t seq, uint32_t ts, uint32_t recv)
{
    m_highestSeq = seq;
    m_baseSeq = seq;
    // The first packet is the base and is not counted, to match the expected number: 100, 101, 102
    // gives 102 - 100 = 2 expected and 2 received.
    m_recvCount = 0;
    m_lastRecv = recv;
    m_baseRecv = recv;
    m_baseTs = ts;
    m_firstPacket = false;
}

// Tells whether seq moves the stream forward. With the highest at 10, 65530 is an old packet; with
// it at 65530, 10 is a wrap. With it at 1000, 744 to 1000 are late or duplicate, while 743 and
// below count as a restart.
bool RtcNetAnalyze::InOrderPacket(uint16_t seq) const
{
    const uint16_t h = m_highestSeq;
    if (seq > h) {
        return !(seq >= 65281 && h <= 254);  // a packet from before a wrap
    }
    if (h >= 65281 && seq <= 254) {
        return true;  // wrap
    }
    return static_cast<int32_t>(seq) < static_cast<int32_t>(h) - 256;  // restart
}

int32_t RtcNetAnalyze::CalculateJitter(uint16_t /*seq*/, uint32_t /*len*/, uint32_t ts, uint32_t recv)
{
    // Unsigned arithmetic lets both clocks wrap; the result is the change in transit time in
    // timestamp ticks.
    int32_t d = static_cast<int32_t>(90u * (recv - m_lastRecv) + (m_lastTs - ts));
    uint32_t absD = static_cast<uint32_t>(std::abs(static_cast<int64_t>(d)));
    if (absD <= kMaxJitterDiff) {
        // Running mean with gain 1/16, kept with four fraction bits and 8 added for rounding. From
        // 0, a packet 10 ms late has absD 900 and raises m_jitterQ4 by 14408 >> 4 = 900, or 56
        // whole ticks.
        int32_t diff = static_cast<int32_t>(16 * absD + 8) - static_cast<int32_t>(m_jitterQ4);
        m_jitterQ4 = static_cast<uint32_t>(static_cast<int32_t>(m_jitterQ4) + (diff >> 4));
    }
    if ((recv <= 0x7FFFFFFEu && TopBit(m_lastRecv)) || (ts <= 0x7FFFFFFEu && TopBit(m_lastTs))) {
        m_lastRecv = recv;
        m_baseTs = ts;
        m_lastTs = ts;
    }
    int32_t r = static_cast<int32_t>((recv - m_baseRecv) + (m_baseTs - ts));
    int32_t sample = r / 90;
    // The previous value weighs 0.9 and the new sample about 0.1: 100 followed by a sample of 200
    // gives 110.
    float smoothed = FloatBits(0x3F666666u) * static_cast<float>(m_delayHistory[0]) +
                     FloatBits(0x3DCCCCD0u) * static_cast<float>(sample);
    if (r < -2789) {
        m_baseRecv = recv;
        m_baseTs = ts;
    }
    // Shifts from the old end so that no entry is overwritten before it is copied; index 0 is the
    // newest.
    for (size_t i = m_delayHistory.size() - 1; i > 0; --i) {
        m_delayHistory[i] = m_delayHistory[i - 1];
    }
    m_delayHistory[0] = static_cast<int32_t>(smoothed);
    return m_delayHistory[0];
}

int32_t RtcNetAnalyze::RecvPutRtpInfo(uint16_t seq, uint32_t len, uint32_t ts, uint32_t recv)
{
    if (m_firstPacket) {
        RecvFirstPacket(seq, ts, recv);
        return 0;
    }
    if (!InOrderPacket(seq)) {
        // Late and duplicate packets were received all the same: counting them keeps
        // reordering from showing as loss in the report.
        ++m_recvCount;
        return 0;
    }
    // An accepted packet with a lower number is a wrap or a restart; either one adds a cycle, so
    // the extended number still rises.
    if (seq < m_highestSeq) {
        ++m_cycles;
    }
    m_highestSeq = seq;
    ++m_recvCount;
    // Packets sharing a timestamp belong to one frame, so only the first is measured. FinishReport
    // zeroes m_recvCount, so the first packet of each new interval is passed over as well.
    if (ts == m_lastTs || m_recvCount < 2) {
        return 0;
    }
    CalculateJitter(seq, len, ts, recv);
    m_jitterChange = CalJitterChangedValue();
    if (m_jitterChange < 0) {
        m_jitterRising = true;
    }
    // When CalculateJitter has just handled a clock wrap, m_lastTs already equals ts and the step
    // count stays as it is.
    if (ts != m_lastTs) {
        if (recv - m_lastRecv > 1079) {
            // A step above 1079 restarts the count. The third shorter step in a row turns a
            // non-negative change into -10.
            m_smallStepCount = 0;
        } else if (++m_smallStepCount >= 3) {
            m_smallStepCount = 0;
            if (m_jitterChange >= 0) {
                m_jitterChange = -10;
                m_jitterRising = true;
            }
        }
        m_lastTs = ts;
        m_lastRecv = recv;
    }
    return 0;
}

void RtcNetAnalyze::Rollover30s()
{
    uint64_t now = static_cast<uint64_t>(StreamCarrierCommon::GetCurTime());
    if (now - m_minWindowStart > kMinWindowMs) {
        // 0xFFFF marks a window without samples, which is published as 0.
        m_prevMinDelay = m_minDelay == 0xFFFF ? 0 : m_minDelay;
        m_minDelay = 0xFFFF;
        m_minWindowStart = now;
    }
}

uint16_t RtcNetAnalyze::GetMinJitterValuePrevious30Second()
{
    // Rolls over here too, so that the value moves on even when no packets arrive.
    Rollover30s();
    return m_prevMinDelay;
}

// Combines the curvature of the middle samples with the latest step and the change over the whole
// history. A steady climb 0, 10, 20, 30, 40 has no curvature and gives 5 + 20 = 25; a flat history
// gives 0.
float RtcNetAnalyze::TrendValue() const
{
    const float c = static_cast<float>(m_delayHistory[0]);
    const float d1 = static_cast<float>(m_delayHistory[1]);
    const float d2 = static_cast<float>(m_delayHistory[2]);
    const float d3 = static_cast<float>(m_delayHistory[3]);
    const float d4 = static_cast<float>(m_delayHistory[4]);
    return 0.25f * (d1 - 2.0f * d2 + d3) + 0.5f * (c - d1) + 0.5f * (c - d4);
}

int32_t RtcNetAnalyze::GetJitterTrend_PID() const
{
    float x = std::min(500.0f, std::max(-300.0f, TrendValue()));
    return static_cast<int32_t>(x);
}

int32_t RtcNetAnalyze::CalJitterChangedValue()
{
    // The rollover must come first so that the current delay goes into the window it belongs to.
    Rollover30s();
    const int32_t c = m_delayHistory[0];
    if (c < 0) {
        // A negative delay cast to uint16_t would turn into a large value and be lost to the
        // minimum.
        m_minDelay = 0;
    } else {
        m_minDelay = std::min<uint16_t>(m_minDelay, static_cast<uint16_t>(c));
    }
    const int32_t x = static_cast<int32_t>(TrendValue());
    const int32_t m = m_prevMinDelay;
    const int32_t low = m_lowDelayMode ? 400 : 150;
    const int32_t high = m_lowDelayMode ? 1000 : 400;
    // The delay is judged against the previous window's minimum. With a minimum of 20 in normal
    // mode, a delay below 170 returns 30; a delay of 200 with trend 120 returns -50.
    if (c < m + low) {
        return 30;
    }
    if (c < m + high) {
        if (x > 200) {
            return -70;
        }
        if (x > 100) {
            return -50;
        }
        return x > 0 ? -30 : -10;
    }
    // Same steps as the middle band, except that a trend of exactly 0, 100 or 200 already takes
    // the stronger one.
    if (x < 0) {
        return -10;
    }
    if (x < 100) {
        return -30;
    }
    return x < 200 ? -50 : -70;
}

// Must run after the loss is computed, since it moves m_baseSeq and clears m_recvCount. Output
// pointers may be null.
void RtcNetAnalyze::FinishReport(uint32_t* cumulativeLost, uint32_t* extHighestSeq, uint32_t* jitter)
{
    m_baseSeq = m_highestSeq;
    m_prevRecvCount = m_recvCount;
    m_recvCount = 0;
    if (cumulativeLost != nullptr) {
        *cumulativeLost = m_cumulativeLost;
    }
    // One cycle and a highest number of 3 give 65536 + 3 = 65539.
    if (extHighestSeq != nullptr) {
        *extHighestSeq = (static_cast<uint32_t>(m_cycles) << 16) | m_highestSeq;
    }
    // Both modes report timestamp ticks: the window value is scaled by 90, the running mean drops
    // its four fraction bits.
    if (jitter != nullptr) {
        *jitter = m_extendedMode ? m_windowJitter * 90 : (m_jitterQ4 >> 4);
    }
    if (m_reportCount < 2) {
        ++m_reportCount;
    }
}

void RtcNetAnalyze::GetRtcpStatisticsNoExt(uint8_t* fractionLost, uint8_t* fractionLost2, uint32_t* cumulativeLost,
                                           uint32_t* extHighestSeq, uint32_t* jitter,
                                           TagZephZidiriVideoProtectionType /*type*/, uint16_t* highestSeq)
{
    uint16_t expected = static_cast<uint16_t>(Video_ZidIRI_Base_SystemU16Dif(m_highestSeq, m_baseSeq));
    uint8_t fraction = 0;
    if (expected != 0) {
        // More packets than expected (duplicates across a restart) is no loss.
        uint32_t lost = m_recvCount < expected ? expected - m_recvCount : 0;
        // Scaling by 255 lets total loss fit the byte, where 256 would wrap to 0. One packet lost
        // out of 10 gives 25.
        fraction = static_cast<uint8_t>(lost * 255 / expected);
        m_cumulativeLost += lost;
    }
    if (fractionLost != nullptr) {
        *fractionLost = fraction;
    }
    if (fractionLost2 != nullptr) {
        *fractionLost2 = fraction;
    }
    if (highestSeq != nullptr) {
        *highestSeq = m_highestSeq;
    }
    FinishReport(cumulativeLost, extHighestSeq, jitter);
}

void RtcNetAnalyze::GetJitterPacketRecvCount(uint32_t& received)
{
    received = 0;
    // Zero means the window has not been filled yet, so its counters are not read.
    if (m_windowUpdateTime == 0) {
        return;
    }
    for (uint32_t p : m_windowPackets) {
        received += p;
    }
}

// lost counts every entry in the map, unrecovered only those still missing. The lock keeps DeInit
// from deleting the map during the walk.
void RtcNetAnalyze::GetJitterPacketLostCount(uint32_t& lost, uint32_t& unrecovered)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    lost = 0;
    unrecovered = 0;
    if (m_lostMap == nullptr) {
        return;
    }
    for (const auto& e : *m_lostMap) {
        ++lost;
        if (!e.second.recovered) {
            ++unrecovered;
        }
    }
}

void RtcNetAnalyze::GetRtcpStatisticsExt(uint8_t* fractionLost, uint8_t* fractionLost2, uint32_t* cumulativeLost,
                                         uint32_t* extHighestSeq, uint32_t* jitter,
                                         TagZephZidiriVideoProtectionType /*type*/)
{
    uint8_t fraction = 0;
    uint64_t now = static_cast<uint64_t>(GetTickCount());
    // A window not updated for over 1000 ms is stale: the fraction stays 0 and the cumulative loss
    // is unchanged.
    if (m_windowUpdateTime != 0 && now - m_windowUpdateTime <= 1000) {
        uint32_t received = 0;
        uint32_t lost = 0;
        uint32_t unrecovered = 0;
        GetJitterPacketRecvCount(received);
        GetJitterPacketLostCount(lost, unrecovered);
        if (received + lost != 0) {
            // Rounds up so that any loss shows: 1 lost and 999 received gives 1254 / 1000 = 1.
            // Recovered packets count here but not in m_cumulativeLost.
            fraction = static_cast<uint8_t>((lost * 255 + received + lost - 1) / (received + lost));
        }
        m_cumulativeLost += unrecovered;
    }
    if (fractionLost != nullptr) {
        *fractionLost = fraction;
    }
    if (fractionLost2 != nullptr) {
        *fractionLost2 = fraction;
    }
    FinishReport(cumulativeLost, extHighestSeq, jitter);
}

void RtcNetAnalyze::GetRtcpStatistics(uint8_t* fractionLost, uint8_t* fractionLost2, uint32_t* cumulativeLost,
                                      uint32_t* extHighestSeq, uint32_t* jitter, TagZephZidiriVideoProtectionType type)
{
    if (m_extendedMode) {
        GetRtcpStatisticsExt(fractionLost, fractionLost2, cumulativeLost, extHighestSeq, jitter, type);
    } else {
        GetRtcpStatisticsNoExt(fractionLost, fractionLost2, cumulativeLost, extHighestSeq, jitter, type, nullptr);
    }
}
