/*
 * Measures delay, jitter, loss and bit rates of an incoming packet stream and derives RTCP-style
 * report figures. IncomingPacket runs for each packet: it records sequence gaps in the lost map,
 * adds to short samples kept in a ring and updates the jitter estimate. ProcessEvent has to be
 * called regularly; when an update is due it condenses the ring and the window counters into
 * histories whose slot 0 is the newest, after which NetAnalysis builds its report. Where both
 * mutexes are held, m_statsMutex is taken before m_lostMutex, which guards the lost map.
 */
#include "packet/netStatistics/NetStatistics.h"

#include <algorithm>
#include <cstdlib>

#include "common/StreamCarrierCommon.h"

namespace streamcarrier {

namespace {

// Cut to 32 bits, so the value wraps after about 49.7 days. Compare such times by subtraction, not
// with less-than.
uint32_t StatsNowMs()
{
    return static_cast<uint32_t>(GetTickCount());
}

// Signed distance from b to a that survives a wrap: 5 against 4294967291 gives 10. It holds while
// the two are less than 2^31 apart.
int32_t Diff32(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

// Moves every value one slot back, running from the end so that each is read before it is
// overwritten. Slot 0 keeps its old value until the caller writes the new one. The array must not
// be empty.
template <typename A>
void ShiftBack(A& a)
{
    for (size_t i = a.size() - 1; i > 0; --i) {
        a[i] = a[i - 1];
    }
}

}  // namespace

NetStatistics::NetStatistics()
{
    ClearAll();
}

NetStatistics::~NetStatistics()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    std::lock_guard<std::mutex> lk(m_lostMutex);
    m_lostMap.clear();
}

// Callers other than the constructor hold m_statsMutex. The lost map is left alone, which is why
// Reinit clears it separately.
void NetStatistics::ClearAll()
{
    m_totalBits = 0;
    m_totalPackets = 0;
    ResetWindowStatistics();
    m_updateTime = 0;
    m_updateSpan = 0;
    m_ringPackets.fill(0);
    m_ringDuration.fill(0);
    m_ringLength2.fill(0);
    m_ringTs2.fill(0);
    m_ringDelaySum.fill(0);
    m_ringVarSum.fill(0);
    m_ringIndex = 0;
    m_sampleCount = 0;
    m_hasTiming = false;
    m_latestTs2 = 0;
    m_latestLen2 = 0;
    m_windowDuration = 0;
    m_jitterLastRecv = m_jitterLastTs = m_jitterDecayTime = 0;
    m_jitterPeak = m_jitterSmoothed = m_jitterCur = 0;
    m_jitterSamples.fill(0);
    m_jitterRanges.fill(0);
    m_jitterSampleIndex = m_jitterRangeIndex = 0;
    m_avgDelay.fill(0);
    m_delayRange.fill(0);
    m_avgVariation.fill(0);
    m_histPackets.fill(0);
    m_histLost.fill(0);
    m_histBits.fill(0);
    m_histSpan.fill(0);
    m_rate2s.fill(0);
    m_peakRate.fill(0);
    m_sendRate.fill(0);
    m_histLossPercent.fill(0);
    m_smoothLoss.fill(0);
    m_burstBits = 0;
    m_burstStart = m_lastArrival = 0;
    m_burstRates.fill(0);
    m_burstStartTimes.fill(0);
    m_burstPackets = 0;
    m_recvRate = 0;
    m_peakRecvRate = 50000;
    m_lossBurstMax = m_lossSum = 0;
    m_lossBurstTime = 0;
    m_abnormalCount = 0;
    m_abnormal = false;
}

// Zeroing the last receive time, timestamp and sequence also makes IncomingPacket treat the next
// packet as the first of a stream.
void NetStatistics::ResetWindowStatistics()
{
    m_lastTs = 0;
    m_lastRecv = 0;
    m_highestSeq = 0;
    m_relDelay = 0;
    m_windowLost = 0;
    m_windowBits = 0;
    m_windowPackets = 0;
    m_sampleStart = 0;
    m_samplePackets = 0;
    m_sampleDelaySum = 0;
    m_sampleVarSum = 0;
}

void NetStatistics::Reinit()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    std::lock_guard<std::mutex> lk(m_statsMutex);
    ClearAll();
    std::lock_guard<std::mutex> lost(m_lostMutex);
    m_lostMap.clear();
}

size_t NetStatistics::LostMapSize()
{
    std::lock_guard<std::mutex> lk(m_lostMutex);
    return m_lostMap.size();
}

bool NetStatistics::LostEntry(uint16_t seq, LostPacket& out)
{
    std::lock_guard<std::mutex> lk(m_lostMutex);
    auto it = m_lostMap.find(seq);
    if (it == m_lostMap.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// Tracks the largest gap and the sum of gaps in a span of about a second. m_lossBurstTime is the
// start of the span, not the last loss, so the first gap more than 1000 ms after that start begins
// a new span.
void NetStatistics::LostPacketStatistic(uint32_t gap)
{
    uint64_t now = static_cast<uint64_t>(GetTickCount());
    if (now - m_lossBurstTime > 1000) {
        m_lossBurstTime = now;
        m_lossBurstMax = 0;
        m_lossSum = 0;
    }
    m_lossBurstMax = std::max(m_lossBurstMax, gap);
    m_lossSum += gap;
}

void NetStatistics::IncomingPacket(uint32_t recv, const RTPHeader& h)
{
    std::lock_guard<std::mutex> lk(m_statsMutex);
    m_totalBits += 8ull * h.length;
    m_windowBits += 8ull * h.length;
    ++m_totalPackets;
    ++m_windowPackets;
    ++m_burstPackets;
    // The base class can follow either of two sequence numbers; NetAnalysis selects seqNum in its
    // constructor.
    const uint16_t seq = m_useSeqNum ? h.seqNum : static_cast<uint16_t>(h.seqNum2);
    const uint32_t ts = h.timestamp2;

    // The first packet only sets the reference points: with no predecessor there is no gap, delay
    // change or jitter to measure. It is already in the totals above.
    if (m_lastRecv == 0 && m_lastTs == 0 && m_highestSeq == 0) {
        TRANS_LOGI(m_extLogInfo) << "Receive first packet";
        m_ringPackets.fill(0);
        m_ringDuration.fill(0);
        m_ringDelaySum.fill(0);
        m_ringVarSum.fill(0);
        m_lastRecv = recv;
        m_lastTs = ts;
        m_highestSeq = seq;
        m_sampleStart = recv;
        // IsNeedUpdate subtracts this from GetTickCount, so recv must be on the same clock.
        m_updateTime = recv;
        m_windowDuration = 0;
        if (h.timingValid != 0) {
            m_hasTiming = true;
            m_latestTs2 = ts;
            m_latestLen2 = h.length2;
            m_ringLength2.fill(h.length2);
            m_ringTs2.fill(ts);
        }
        return;
    }

    // Receive bursts: packets closer than 30 ms within half a second.
    uint32_t gap = recv - m_lastArrival;
    uint32_t span = recv - m_burstStart;
    if (gap <= 29 && span < 500) {
        m_burstBits += 8ull * h.length;
    } else {
        uint32_t previous = m_burstRates[0];
        ShiftBack(m_burstRates);
        ShiftBack(m_burstStartTimes);
        // Bits per millisecond of the burst that just ended, if enough packets came; otherwise the
        // previous rate is repeated. Three 1000-byte packets after the one that opened the burst,
        // then a closing packet 40 ms after that opening, give 24000 / 40 = 600.
        m_burstRates[0] = span > 0 && m_burstPackets >= 4 ? static_cast<uint32_t>(m_burstBits / span) : previous;
        m_burstStartTimes[0] = recv;
        m_burstStart = recv;
        m_burstBits = 0;
        m_burstPackets = 0;
    }
    m_lastArrival = recv;

    // The pair moves forward only, so a reordered packet cannot pull back the end point that
    // CalculateSendBitRate measures from.
    if (h.timingValid != 0 && Diff32(ts, m_latestTs2) > 0) {
        m_latestTs2 = ts;
        m_latestLen2 = h.length2;
    }

    bool late = false;
    {
        std::lock_guard<std::mutex> lost(m_lostMutex);
        int32_t d = StreamCarrierCommon::SystemU16Dif(seq, m_highestSeq);
        // With a highest sequence of 100, the arrival of 104 gives a distance of 4, adds 3 losses
        // and records 101 to 103. The 16-bit loop counter wraps together with the sequence
        // numbers.
        if (d >= 2) {
            m_windowLost += d - 1;
            if (m_useSeqNum) {
                LostPacketStatistic(static_cast<uint32_t>(d - 1));
            }
            for (uint16_t n = static_cast<uint16_t>(m_highestSeq + 1); n != seq; ++n) {
                // An entry that is already there keeps its first loss time and its nack count.
                if (m_lostMap.find(n) == m_lostMap.end()) {
                    LostPacket p;
                    p.seqNum = n;
                    p.highestSeqAtLoss = m_highestSeq;
                    // Dated to the last packet before the gap, not to the packet that revealed it.
                    p.lossRecvTime = m_lastRecv;
                    p.lossTimestamp = ts;
                    m_lostMap.emplace(n, p);
                }
            }
        } else if (d < 0) {
            auto it = m_lostMap.find(seq);
            if (it != m_lostMap.end()) {
                // With valid timing, a timestamp newer than that of the packet that revealed the
                // gap means this one was stamped after the loss, as a resend would be.
                bool isLate = h.timingValid != 0 ? Diff32(ts, it->second.lossTimestamp) > 0
                                                 : Diff32(ts, m_lastTs) < static_cast<int32_t>(m_jitterCur);
                if (isLate) {
                    // A late packet stays in the map as recovered, so CountLost can still count it
                    // as a loss of the network. A merely reordered one is erased and taken out of
                    // the loss count.
                    it->second.recovered = true;
                    late = true;
                } else {
                    m_lostMap.erase(it);
                    if (m_windowLost > 0) {
                        --m_windowLost;
                    } else if (m_histLost[0] != 0) {
                        --m_histLost[0];
                    }
                }
            }
        }
    }

    // The out-of-line test looks at the newest packet as it was before this one.
    const uint32_t prevTs = m_lastTs;
    const uint16_t prevSeq = m_highestSeq;
    UpdateWindowParams(recv, ts, seq, late, h.length2);
    UpdateNetJitter(recv, ts, late);
    // Six packets in a row that each jump over 5000 in timestamp or at least 65 in sequence mark
    // the stream abnormal; a normal packet in between starts the count again. The next update then
    // wipes the statistics.
    if (Diff32(ts, prevTs) > 5000 || StreamCarrierCommon::SystemU16Dif(seq, prevSeq) >= 65) {
        if (++m_abnormalCount >= 6) {
            m_abnormal = true;
        }
    } else {
        m_abnormalCount = 0;
    }
}

// Adds the packet to the current sample and closes the sample once it spans 50 ms. The delay is
// relative: it sums how much longer the arrival gaps were than the timestamp gaps, so 30 ms
// between arrivals against 20 ms between stamps adds 10.
void NetStatistics::UpdateWindowParams(uint32_t recv, uint32_t ts, uint16_t seq, bool late, uint32_t length2)
{
    int32_t v = Diff32(recv, m_lastRecv) - Diff32(ts, m_lastTs);
    int32_t r = m_relDelay + v;
    int32_t bounded = std::min(10, std::max(-10, v));
    // A packet older than the newest is measured against the references but must not move them.
    if (StreamCarrierCommon::SystemU16Dif(seq, m_highestSeq) >= 0) {
        m_lastRecv = recv;
        m_lastTs = ts;
        m_highestSeq = seq;
        m_relDelay = r;
    }
    if (!late) {
        ++m_samplePackets;
        m_sampleDelaySum += r;
        m_sampleVarSum += bounded;
    }
    if (recv - m_sampleStart >= 50) {
        size_t i = m_ringIndex;
        m_ringPackets[i] = m_samplePackets;
        // The real length, since a sample closes on a packet and can run well past 50 ms.
        m_ringDuration[i] = recv - m_sampleStart;
        m_ringDelaySum[i] = m_sampleDelaySum;
        m_ringVarSum[i] = m_sampleVarSum;
        m_ringLength2[i] = length2;
        m_ringTs2[i] = ts;
        // The index names the slot to write next, so the readers step back from it to find the
        // newest sample.
        m_ringIndex = static_cast<uint32_t>((i + 1) % kSamples);
        ++m_sampleCount;
        m_sampleStart = recv;
        m_samplePackets = 0;
        m_sampleDelaySum = 0;
        m_sampleVarSum = 0;
    }
}

void NetStatistics::UpdateNetJitter(uint32_t recv, uint32_t ts, bool late)
{
    // The first call has no earlier packet to compare with, so it sets the reference and produces
    // no sample.
    if (m_jitterDecayTime == 0) {
        m_jitterSamples.fill(0);
        m_jitterRanges.fill(0);
        m_jitterSampleIndex = m_jitterRangeIndex = 0;
        m_jitterPeak = m_jitterSmoothed = m_jitterCur = 0;
        m_jitterLastRecv = recv;
        m_jitterLastTs = ts;
        m_jitterDecayTime = recv;
        return;
    }
    // A recovered packet arrives late because of the loss, not because of jitter, so it is left
    // out.
    if (late) {
        return;
    }
    int64_t sample = static_cast<int64_t>(Diff32(recv, m_jitterLastRecv)) - Diff32(ts, m_jitterLastTs);
    m_jitterSamples[m_jitterSampleIndex % m_jitterSamples.size()] = static_cast<uint32_t>(std::llabs(sample));
    ++m_jitterSampleIndex;
    uint32_t maxV = 0;
    uint32_t minV = 0;
    size_t maxI = 0;
    size_t minI = 0;
    for (size_t i = 0; i < m_jitterSamples.size(); ++i) {
        if (m_jitterSamples[i] > maxV) {
            maxV = m_jitterSamples[i];
            maxI = i;
        }
        if (m_jitterSamples[i] < minV) {
            minV = m_jitterSamples[i];
            minI = i;
        }
    }
    m_jitterRanges[m_jitterRangeIndex % m_jitterRanges.size()] = maxV - minV;
    ++m_jitterRangeIndex;
    m_jitterSamples[maxI] = m_jitterSamples[minI];
    m_jitterLastRecv = recv;
    m_jitterLastTs = ts;

    std::array<uint32_t, 100> sorted = m_jitterRanges;
    // Picks the fifth largest of the 100 ranges, so up to four outliers have no effect: 90, 80,
    // 70, 60, 40 and smaller values give 40. It works on a copy because the ring must keep its
    // order.
    std::nth_element(sorted.begin(), sorted.begin() + 4, sorted.end(), std::greater<uint32_t>());
    uint32_t e = sorted[4];
    // The peak follows a rise at once, while the smoothed value moves a tenth of the way: 50 with
    // a new 100 gives (450 + 100) / 10 = 55.
    m_jitterPeak = std::max(m_jitterPeak, e);
    m_jitterSmoothed = static_cast<uint32_t>((9ull * m_jitterSmoothed + e) / 10);
    if (m_jitterRangeIndex % 50 == 0 || recv - m_jitterDecayTime > 1000) {
        m_jitterDecayTime = recv;
        // The peak falls slowly, by a tenth of its distance to the smoothed value: 100 over 50
        // becomes 95.
        if (m_jitterPeak > m_jitterSmoothed) {
            m_jitterPeak -= (m_jitterPeak - m_jitterSmoothed) / 10;
        }
    }
    m_jitterCur = std::min(m_jitterPeak, kMaxNetJitter);
}

// Decides whether to close the window. It leaves the span in m_updateSpan for UpdateNetStatistics
// and, when it returns true, restarts the clock, so a true result must be followed by the update.
bool NetStatistics::IsNeedUpdate()
{
    std::lock_guard<std::mutex> lk(m_statsMutex);
    if (m_totalPackets == 0) {
        return false;
    }
    uint32_t now = StatsNowMs();
    m_updateSpan = now - m_updateTime;
    if (m_updateSpan == 0) {
        return false;
    }
    // Besides the abnormal case and the one-second limit, a window of 501 ms or more may close
    // early if it already holds over half the packets of the previous one: after a window of 100,
    // 51 are enough.
    bool due = m_abnormal || m_updateSpan > 1000 ||
               (m_updateSpan >= 501 && m_windowPackets > m_histPackets[0] / 2);
    if (due) {
        m_updateTime = now;
    }
    return due;
}

void NetStatistics::ProcessNetState()
{
    // The check releases m_statsMutex before the update locks it again; holding it across both
    // would deadlock.
    if (IsNeedUpdate()) {
        UpdateNetStatistics();
    }
}

void NetStatistics::ProcessEvent()
{
    ProcessNetState();
}

// Starts over but keeps the history of average delays. The clear also resets the abnormal flag and
// the packet total, so IsNeedUpdate stays false until another packet arrives.
void NetStatistics::UpdateNetSTatistics4Abnormal()
{
    std::array<int32_t, kHistory> avgDelay = m_avgDelay;
    ClearAll();
    m_avgDelay = avgDelay;
}

void NetStatistics::MoveNetStatisticsBack()
{
    ShiftBack(m_avgDelay);
    ShiftBack(m_delayRange);
    ShiftBack(m_avgVariation);
    ShiftBack(m_histPackets);
    ShiftBack(m_histLost);
    ShiftBack(m_histBits);
    ShiftBack(m_histSpan);
    ShiftBack(m_rate2s);
    ShiftBack(m_peakRate);
    ShiftBack(m_sendRate);
    ShiftBack(m_histLossPercent);
    ShiftBack(m_smoothLoss);
}

// Averages delay and variation per packet over the newest samples. It stops once they cover 500
// ms, more than three times the jitter and 30 packets, or more than 10 seconds. With no packets it
// returns -1 and leaves both outputs as they were.
int NetStatistics::GetJitterPacketdelay(int& delay, int& variation)
{
    uint64_t packets = 0;
    uint64_t duration = 0;
    int64_t delaySum = 0;
    int64_t varSum = 0;
    size_t available = std::min<size_t>(m_sampleCount, kSamples);
    for (size_t n = 0; n < available && n < 201; ++n) {
        size_t i = (m_ringIndex + kSamples - 1 - n) % kSamples;
        packets += m_ringPackets[i];
        duration += m_ringDuration[i];
        delaySum += m_ringDelaySum[i];
        varSum += m_ringVarSum[i];
        if ((duration >= 500 && 3ull * m_jitterCur.load() < duration && packets >= 30) || duration > 10000) {
            break;
        }
    }
    if (packets == 0) {
        return -1;
    }
    delay = static_cast<int>(delaySum / static_cast<int64_t>(packets));
    variation = static_cast<int>((varSum + static_cast<int64_t>(packets / 2)) / static_cast<int64_t>(packets));
    return 0;
}

// Counts received packets over a stretch of samples and returns its length through duration. The
// stretch ends at 500 ms with 50 packets, or once it passes 5 seconds.
uint32_t NetStatistics::LossWindow(uint32_t& duration)
{
    size_t available = std::min<size_t>(m_sampleCount, kSamples);
    size_t n = 0;
    uint64_t skipped = 0;
    // Leave out the newest jitter-long part: its losses may still arrive.
    while (n < available && skipped < m_jitterCur.load()) {
        skipped += m_ringDuration[(m_ringIndex + kSamples - 1 - n) % kSamples];
        ++n;
    }
    uint64_t d = 0;
    uint32_t packets = 0;
    for (size_t k = 0; n < available && k < 199; ++n, ++k) {
        size_t i = (m_ringIndex + kSamples - 1 - n) % kSamples;
        d += m_ringDuration[i];
        packets += m_ringPackets[i];
        if ((d >= 500 && packets >= 50) || d > 5000) {
            break;
        }
    }
    duration = static_cast<uint32_t>(d);
    return packets;
}

uint32_t NetStatistics::GetJitterPacketRecvCount()
{
    uint32_t duration = 0;
    return LossWindow(duration);
}

// Counts losses whose age at windowStart lies between the jitter and the jitter plus windowLength,
// which matches the stretch LossWindow uses. With a jitter of 100 and a length of 500, an age of
// 300 counts, while 50 is too recent and 700 too old. Entries more than 15 seconds behind the last
// packet are erased on the way.
uint32_t NetStatistics::CountLost(uint32_t windowStart, uint32_t windowLength, bool onlyUnrecovered)
{
    std::lock_guard<std::mutex> lk(m_lostMutex);
    uint32_t lost = 0;
    for (auto it = m_lostMap.begin(); it != m_lostMap.end();) {
        int32_t age = Diff32(windowStart, it->second.lossRecvTime);
        if (Diff32(m_lastRecv, it->second.lossRecvTime) > 15000) {
            it = m_lostMap.erase(it);
            continue;
        }
        if (age > static_cast<int32_t>(m_jitterCur) &&
            age < static_cast<int32_t>(m_jitterCur.load() + windowLength) && (!onlyUnrecovered || !it->second.recovered)) {
            ++lost;
        }
        ++it;
    }
    return lost;
}

uint32_t NetStatistics::GetJitterPacketLostCount()
{
    return CountLost(m_sampleStart, m_windowDuration, false);
}

// Estimates the sender's rate from its own timestamps and byte counter, so losses on the way do
// not lower it. It uses the newest sample at least 1000 ms older than the latest stamp: 250000
// bytes over 1000 ms give 2000. Returns 0 when no sample is that old.
uint32_t NetStatistics::CalculateSendBitRate()
{
    size_t available = std::min<size_t>(m_sampleCount, kSamples);
    for (size_t n = 0; n < available && n < 100; ++n) {
        size_t i = (m_ringIndex + kSamples - 1 - n) % kSamples;
        uint32_t dt = m_latestTs2 - m_ringTs2[i];
        if (Diff32(m_latestTs2, m_ringTs2[i]) >= 1000) {
            return static_cast<uint32_t>(static_cast<uint64_t>(m_latestLen2 - m_ringLength2[i]) * 8 / dt);
        }
    }
    return 0;
}

void NetStatistics::UpdateNetStatistics()
{
    std::lock_guard<std::mutex> lk(m_statsMutex);
    if (m_abnormal || m_windowPackets == 0) {
        UpdateNetSTatistics4Abnormal();
        return;
    }
    // Has to be read before the shift and before slot 0 is filled. An update with no packets
    // returns above, so a zero here means no window has been stored yet.
    const bool firstUpdate = m_histPackets[0] == 0;
    MoveNetStatisticsBack();

    // Seeded with the previous values, which stand if GetJitterPacketdelay finds no packets.
    int delay = m_avgDelay[1];
    int variation = m_avgVariation[1];
    GetJitterPacketdelay(delay, variation);
    m_avgDelay[0] = delay;
    m_avgVariation[0] = variation;
    auto newest = m_avgDelay.begin();
    auto [mn, mx] = std::minmax_element(newest, newest + 6);
    m_delayRange[0] = *mx - *mn;

    uint32_t duration = 0;
    uint32_t packets = LossWindow(duration);
    // GetJitterPacketLostCount reads this, so it must be stored first for both counts to cover the
    // same stretch.
    m_windowDuration = duration;
    uint32_t lost = GetJitterPacketLostCount();
    m_histLossPercent[0] = packets + lost != 0 ? lost * 100 / (packets + lost) : m_histLossPercent[1];
    std::array<uint32_t, 11> recent{};
    std::copy(m_histLossPercent.begin(), m_histLossPercent.begin() + 11, recent.begin());
    std::sort(recent.begin(), recent.end());
    uint32_t six = 0;
    for (size_t i = 0; i < 6; ++i) {
        six += recent[i];
    }
    // Mean of the six lowest of the last eleven loss figures, rounded up, so up to five bad
    // windows do not raise it. A sum of 7 gives (7 + 5) / 6 = 2.
    m_smoothLoss[0] = (six + 5) / 6;

    m_histPackets[0] = m_windowPackets;
    m_histLost[0] = m_windowLost;
    m_histBits[0] = m_windowBits;
    m_histSpan[0] = m_updateSpan;
    m_recvRate = m_updateSpan != 0 ? static_cast<uint32_t>(m_windowBits / m_updateSpan) : 0;
    uint64_t bits = 0;
    uint64_t spans = 0;
    // Takes whole windows back in time until they cover more than 2000 ms.
    for (size_t i = 0; i < kHistory && spans <= 2000; ++i) {
        bits += m_histBits[i];
        spans += m_histSpan[i];
    }
    m_rate2s[0] = spans != 0 ? static_cast<uint32_t>(bits / spans) : 0;
    uint32_t peak = m_rate2s[0];
    uint32_t now = StatsNowMs();
    for (size_t i = 0; i < kBursts; ++i) {
        // The burst times run from newest to oldest, so the first one that is too old ends the
        // search.
        if (now - m_burstStartTimes[i] > 500) {
            break;
        }
        peak = std::max(peak, m_burstRates[i]);
    }
    m_peakRate[0] = peak;
    m_peakRecvRate = peak;
    if (m_hasTiming) {
        uint32_t rate = CalculateSendBitRate();
        m_sendRate[0] = rate != 0 ? rate : m_sendRate[1];
    } else {
        // Capped so that the divisor below stays above zero.
        if (m_histLossPercent[0] >= 100) {
            m_histLossPercent[0] = 95;
        }
        // Without sender timing the send rate is inferred from the loss: 950 received at 5 percent
        // loss gives 950 * 100 / 95 = 1000.
        m_sendRate[0] = m_rate2s[0] * 100 / (100 - m_histLossPercent[0]);
    }
    // Fills the whole history from the first window so that later averages do not mix in zeros.
    // Loss is capped at 20 there, which limits how long a bad start weighs on the figures.
    if (firstUpdate) {
        for (size_t i = 1; i < kHistory; ++i) {
            m_avgDelay[i] = m_avgDelay[0];
            m_delayRange[i] = m_delayRange[0];
            m_avgVariation[i] = m_avgVariation[0];
            m_histPackets[i] = m_histPackets[0];
            m_histLost[i] = std::min(m_histLost[0], 20);
            m_histBits[i] = m_histBits[0];
            m_histSpan[i] = m_histSpan[0];
            m_rate2s[i] = m_rate2s[0];
            m_peakRate[i] = m_peakRate[0];
            m_sendRate[i] = m_sendRate[0];
            m_histLossPercent[i] = std::min<uint32_t>(m_histLossPercent[0], 20);
            m_smoothLoss[i] = std::min<uint32_t>(m_smoothLoss[0], 20);
        }
    }
    m_windowLost = 0;
    m_updateSpan = 0;
    m_windowBits = 0;
    m_windowPackets = 0;
}

// Appends the sequence numbers to request again to out, without clearing it. A number the lost map
// does not know goes out at once. A known one waits until it is older than the jitter, since it
// may just be reordered: lost at 1000 with a jitter of 80, it is first requested at 1081. After
// that it is returned on every call.
void NetStatistics::GetNackSeqNum(const std::vector<uint16_t>& candidates, std::vector<uint16_t>& out)
{
    if (candidates.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lk(m_lostMutex);
    uint32_t now = StatsNowMs();
    for (uint16_t seq : candidates) {
        auto it = m_lostMap.find(seq);
        if (it == m_lostMap.end()) {
            out.push_back(seq);
            continue;
        }
        // The cap is written back, so other readers of the jitter see it until UpdateNetJitter
        // computes a new value.
        m_jitterCur = std::min(m_jitterCur.load(), kMaxNackWait);
        LostPacket& p = it->second;
        if (p.nackCount > 0 || now - p.lossRecvTime > m_jitterCur.load()) {
            ++p.nackCount;
            p.lastNackTime = now;
            out.push_back(seq);
        }
    }
}

NetAnalysis::NetAnalysis()
{
    m_useSeqNum = true;
    m_first = true;
    m_rtcpTime = static_cast<uint64_t>(GetTickCount());
}

void NetAnalysis::Reinit()
{
    NetStatistics::Reinit();
    m_rtcpTime = 0;
    m_first = true;
    m_highestSeq = m_baseSeq = 0;
    m_lastRecv = m_lastTs = 0;
    m_recvCount = 0;
    m_cycles = 0;
    m_jitterQ4 = 0;
    m_lossPercent = 0;
    m_cumulativeLost = m_extHighestSeq = m_rtcpJitter = 0;
    m_reported = 0;
}

// Runs the base statistics first, then keeps separate receive counts and an interarrival jitter
// from the RTP timestamp, for streams without sender timing.
void NetAnalysis::IncomingPacket(uint32_t recv, const RTPHeader& h)
{
    NetStatistics::IncomingPacket(recv, h);
    const uint16_t seq = h.seqNum;
    const uint32_t ts = h.timestamp;
    if (m_first) {
        m_highestSeq = seq;
        m_baseSeq = seq;  // the first report counts from here
        m_lastRecv = recv;
        m_lastTs = ts;
        // The first packet is the base and is not counted, which matches an expected count taken
        // as highest minus base.
        m_recvCount = 0;
        m_first = false;
        return;
    }
    const uint16_t hs = m_highestSeq;
    bool isNew;
    if (seq > hs) {
        isNew = !(seq >= 65281 && hs <= 254);
    } else {
        // A lower number is new after a wrap, or when it is more than 256 behind, which is taken
        // as a restart. With a highest of 1000, 900 is late and 700 is new; with 65300, 10 is new.
        isNew = (hs >= 65281 && seq <= 254) || static_cast<int32_t>(seq) < static_cast<int32_t>(hs) - 256;
    }
    if (!isNew) {
        ++m_recvCount;  // late or duplicate: received, but no newer than the highest
        return;
    }
    if (seq < hs) {
        ++m_cycles;
    }
    m_highestSeq = seq;
    ++m_recvCount;
    // Arrival gap minus timestamp gap in units of a 90 kHz clock: 40 ms between arrivals and 3000
    // between stamps give 3600 - 3000 = 600.
    int32_t d = static_cast<int32_t>(90u * (recv - m_lastRecv) + (m_lastTs - ts));
    uint32_t absD = static_cast<uint32_t>(std::llabs(static_cast<int64_t>(d)));
    // Changes of five seconds or more (450000 / 90 = 5000 ms) are taken as a jump and kept out of
    // the jitter.
    if (absD <= 449999) {
        int32_t diff = static_cast<int32_t>(16 * absD + 8) - static_cast<int32_t>(m_jitterQ4);
        // Running average with a weight of 1/16, stored times 16 to keep fractions. From 0, a
        // change of 600 gives 9608 >> 4 = 600, which stands for 37.5.
        m_jitterQ4 = static_cast<uint32_t>(static_cast<int32_t>(m_jitterQ4) + (diff >> 4));
    }
    bool wrapped = (recv <= 0x7FFFFFFEu && (m_lastRecv & 0x80000000u) != 0) ||
                   (ts <= 0x7FFFFFFEu && (m_lastTs & 0x80000000u) != 0);
    if (wrapped || Diff32(ts, m_lastTs) > 0) {
        m_lastRecv = recv;
        m_lastTs = ts;
    }
}

// The first call fills m_unrecovered, which UpdateRtcpStatistics adds to the cumulative loss; the
// returned count includes recovered packets.
uint32_t NetAnalysis::GetJitterPacketLostCount()
{
    m_unrecovered = CountLost(m_sampleStart, m_windowDuration, true);
    return CountLost(m_sampleStart, m_windowDuration, false);
}

// Refreshes the report at most about once a second. With sender timing it uses the loss window and
// the lost map; otherwise it compares the sequence distance with the packets counted since the
// last report, so there the variable received holds the expected number.
void NetAnalysis::UpdateRtcpStatistics()
{
    uint64_t now = static_cast<uint64_t>(GetTickCount());
    if (now - m_rtcpTime <= 1000) {
        return;
    }
    m_rtcpTime = now;
    uint32_t received = m_hasTiming ? GetJitterPacketRecvCount()
                                    : static_cast<uint16_t>(StreamCarrierCommon::SystemU16Dif(m_highestSeq, m_baseSeq));
    if (received == 0) {
        m_lossPercent = 0;
        m_cumulativeLost = 0;
        m_extHighestSeq = 0;
        m_rtcpJitter = 0;
        return;
    }
    uint32_t e = 0;
    uint32_t addend = 0;
    if (m_hasTiming) {
        uint32_t lost = GetJitterPacketLostCount();
        // Loss as a fraction of 255, rounded up so that one lost packet never shows as none: 1
        // lost and 499 received give (255 + 499) / 500 = 1.
        e = (lost * 255 + received + lost - 1) / (received + lost);
        addend = m_unrecovered;
        m_rtcpJitter = m_jitterCur.load();
    } else {
        uint32_t expected = received;
        // More packets than expected (duplicates across a restart) is no loss.
        uint32_t lost = m_recvCount < expected ? expected - m_recvCount : 0;
        e = lost * 255 / expected;
        addend = lost;
        // Divides by 16 for the stored scale and by 90 for the clock, giving milliseconds: 14400
        // becomes 10.
        m_rtcpJitter = m_jitterQ4 / 1440;
        // The next report counts from here, so base and count must be reset together.
        m_baseSeq = m_highestSeq;
        m_recvCount = 0;
    }
    m_lossPercent = static_cast<uint8_t>((e * 100 + 254) / 255);
    m_cumulativeLost += addend;
    // Wrap count in the upper half, highest number in the lower: one cycle and 5 give 65541.
    m_extHighestSeq = (static_cast<uint32_t>(m_cycles) << 16) | m_highestSeq;
    m_reported = 1;
}

void NetAnalysis::ProcessEvent()
{
    // The base update comes first because it sets the window length that the report's loss count
    // uses.
    NetStatistics::ProcessEvent();
    UpdateRtcpStatistics();
}

void NetAnalysis::GetRtcpStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extHighestSeq,
                                    uint32_t& jitter) const
{
    // Converts the stored percentage back to a fraction of 255, rounding down: 5 percent gives
    // 1275 / 100 = 12.
    fractionLost = static_cast<uint8_t>(m_lossPercent * 255u / 100u);
    cumulativeLost = m_cumulativeLost;
    extHighestSeq = m_extHighestSeq;
    jitter = m_rtcpJitter;
}

}  // namespace streamcarrier
