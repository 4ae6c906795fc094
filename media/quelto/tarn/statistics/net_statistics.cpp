/*
 * Turns each arriving packet into loss, relative delay, jitter and bitrate figures, and filters
 * NACK requests by what is known to be missing. On the packet path IncomingPacket updates the lost
 * map, a ring of short time slots and the jitter estimate. On the timer path ProcessEvent closes a
 * period, shifts the histories back by one and computes a new element 0 from the ring and the map.
 * m_statLock guards the figures and m_lostLock the map; where both are held, m_statLock is taken
 * first. The NACK filter takes only m_lostLock and reads jitter and reordering through atomics.
 */
#include "statistics/net_statistics.h"

#include <algorithm>
#include <cstdlib>

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

namespace {
int32_t Prev(int32_t i, int32_t n)
{
    // Adding n first keeps the dividend from going negative: Prev(0, 300) is 299, where a plain -1
    // % 300 would give -1.
    return (i + n - 1) % n;
}
}  // namespace

// ---- OutOfOrderJitter ----

void OutOfOrderJitter::IncomingPkt(uint32_t arrival, const RTPHeader& header, bool retransmitted)
{
    // A resent packet is expected to arrive behind the newest one, so it says nothing about
    // reordering in the network.
    if (retransmitted) {
        return;
    }
    // The comparison uses the RTP number even when the lost map runs on transport numbers. An
    // equal number is not lower, so it falls through and refreshes the newest packet.
    if (m_newestSeq.IsValid() && header.seqNum < m_newestSeq) {
        m_lastOooTime.store(arrival, std::memory_order_relaxed);
        m_oooSeen.store(true, std::memory_order_relaxed);
        return;
    }
    m_newestSeq = header.seqNum;
    m_newestArrival = arrival;
    m_newestSend = header.bweSendTime;
}

bool OutOfOrderJitter::InOooStatus(uint32_t now) const
{
    // Without the flag, the initial time 0 would read as a reordering at time 0 whenever the clock
    // is still below the window length.
    if (!m_oooSeen.load(std::memory_order_relaxed)) {
        return false;
    }
    // The signed difference keeps this right across a clock wrap. With the last reordering at
    // 10000, the state holds up to 14999 and ends at 15000.
    return SystemU32Dif(now, m_lastOooTime.load(std::memory_order_relaxed) + m_window) < 0;
}

void OutOfOrderJitter::Reset()
{
    // An invalid number makes the next packet the newest whatever its own number is.
    m_newestSeq = SeqType();
    m_newestArrival = 0;
    m_newestSend = 0;
}

// ---- NetStatistics ----

NetStatistics::NetStatistics(const TarnPacketId& id) : m_ooo(false), m_id(id)
{
    // m_order has to stay a permutation of all spread indexes, because each update takes one index
    // out and puts the same one back.
    for (int32_t i = 0; i < kSpreadValues; ++i) {
        m_order[i] = i;
    }
}

NetStatistics::~NetStatistics() = default;

uint64_t NetStatistics::NowMs() const
{
    return m_now ? m_now() : SteadyMS();
}

// Leaves m_subStart alone; IncomingFirstPacket sets it right after this call, before a slot can be
// closed.
void NetStatistics::ClearWindow()
{
    for (WindowSlot& s : m_window) {
        s = WindowSlot();
    }
    m_writeIndex = 0;
    m_subPackets = 0;
    m_subDelaySum = 0;
}

void NetStatistics::ClearJitterState()
{
    m_jitLastSend = 0;
    m_jitLastArrival = 0;
    // Zero marks the estimator as not started, which makes UpdateNetJitter take its next packet as
    // the new baseline.
    m_decayTime = 0;
    m_decayMax = 0;
    m_jitAverage = 0;
    m_currentJitter.store(0, std::memory_order_relaxed);
    std::fill(std::begin(m_transit), std::end(m_transit), 0);
    m_transitIndex = 0;
    std::fill(std::begin(m_spread), std::end(m_spread), 0);
    m_spreadIndex = 0;
    for (int32_t i = 0; i < kSpreadValues; ++i) {
        m_order[i] = i;
    }
}

void NetStatistics::IncomingPacket(uint32_t arrival, const RTPHeader& header, bool& retransmitted)
{
    // Held for the whole packet, so the timer path cannot close a period between two of the steps
    // below.
    CriticalSectionScoped guard(m_statLock);
    SeqType seq = PacketSeq(header);
    uint64_t bits = 8ull * header.packetLength;
    m_totalBits += bits;
    ++m_totalPackets;
    if (!m_rateStarted) {
        m_rateStarted = true;
        m_rateStart = arrival;
    }
    ++m_rateCount;
    uint32_t rateElapsed = arrival - m_rateStart;
    // The rate is refreshed after at least a second and scaled to its true length: 60 packets in
    // 1200 ms give 50 per second.
    if (rateElapsed >= 1000) {
        m_packetRate = static_cast<uint32_t>(static_cast<uint64_t>(m_rateCount) * 1000 / rateElapsed);
        m_rateCount = 0;
        m_rateStart = arrival;
    }
    ++m_periodPackets;
    m_periodBits += bits;

    // All three together mean that no packet has come since construction or Reinit.
    if (m_newestSend == 0 && m_newestArrival == 0 && !m_lastPacketSn.IsValid()) {
        IncomingFirstPacket(arrival, header, seq);
        // A first packet normally just sets the baseline and enters neither ring nor jitter. With
        // first-packet detection on and a number other than 1 it goes on, so that the numbers
        // before it can count as lost.
        if (!(m_firstPktDet && seq.SeqNum() != 1)) {
            return;
        }
    }
    if (m_dataChannel) {
        // Stays set once a packet has arrived in data-channel mode; IsNeedUpdate then accepts a
        // period with a single packet.
        m_dataSeen = true;
    }
    // Must run before UpdateWindowParams, which moves m_lastPacketSn and m_newestArrival, the
    // values this step measures the gap against. It can also set retransmitted, and the later
    // steps depend on that result.
    UpdateLostPacketMap(header, seq, retransmitted);
    UpdateWindowParams(arrival, header, seq, retransmitted);
    m_ooo.IncomingPkt(arrival, header, retransmitted);
    UpdateNetJitter(arrival, header.bweSendTime, retransmitted);
    PrintLog(arrival, header, seq);
}

void NetStatistics::IncomingFirstPacket(uint32_t arrival, const RTPHeader& header, const SeqType& seq)
{
    ClearWindow();
    m_newestSend = header.bweSendTime;
    m_newestArrival = arrival;
    if (m_firstPktDet && seq.SeqNum() > 1) {
        // Puts the baseline at number 0. A first packet numbered 4 then shows a distance of 4, and
        // 1, 2 and 3 are entered as lost.
        m_lastPacketSn = seq - static_cast<int64_t>(seq.SeqNum());
    } else {
        m_lastPacketSn = seq;
    }
    m_subStart = arrival;
    // The first period runs from the first packet, so arrival and the time given to ProcessEvent
    // have to come from the same clock.
    m_lastUpdateTime = arrival;
    m_lossWindowDuration = 0;
}

void NetStatistics::UpdateLostPacketMap(const RTPHeader& header, const SeqType& seq, bool& retransmitted)
{
    CriticalSectionScoped guard(m_lostLock);
    int32_t n = seq - m_lastPacketSn;
    if (n == 0) {
        TARN_LOG_ID(kTraceWarn, m_id, "Ops! The interval of seq is 0. packetNetSn:%llu, isStream %d",
                    U(seq.SeqNum()), m_useRtpSeq ? 1 : 0);
        return;
    }
    if (n < 0) {
        // A late number that is not in the map was either never counted as missing or has already
        // been removed, so there is nothing to correct.
        auto it = m_lostMap.find(seq);
        if (it == m_lostMap.end()) {
            return;
        }
        // Compares send times to tell late from resent. If a packet sent at 1000 revealed the gap,
        // one sent at 990 gives -10 and is an original, while one sent at 1080 gives 80 and is a
        // resend.
        int32_t t = SystemU32Dif(header.bweSendTime, it->second.revealSend);
        if (t < 1) {
            // A first transmission that came late: not a loss after all.
            if (m_periodLost > 0) {
                --m_periodLost;
                m_lostMap.erase(it);
            } else if (m_statLost[1] > 0) {
                --m_statLost[1];
                m_lostMap.erase(it);
            }
        } else {
            retransmitted = true;
            TARN_LOG_ID(kTraceDebug, m_id, "NACK packetSN:%llu, lastSN:%llu, delay time:%d", U(seq.SeqNum()),
                        U(m_lastPacketSn.SeqNum()), t);
            // The entry stays in the map, so a number recovered by a resend still counts as a
            // network loss in GetJitterPacketLostCount.
            it->second.retransArrived = true;
        }
        return;
    }
    if (n > 1) {
        // A gap of exactly 100000 numbers is still filled. Beyond that neither the map nor the
        // loss count changes, but UpdateWindowParams still moves on to the new number.
        if (n - 1 > kMaxGapFill) {
            // Bounded like the packet store: a far jump is not filled.
            TARN_LOG_ID(kTraceError, m_id, "seqInterval over 100000!!!!");
            return;
        }
        m_periodLost += static_cast<uint32_t>(n - 1);
        if (m_useRtpSeq) {
            TARN_LOG_ID(kTraceDebug, m_id, "lost packets begin:%llu, last:%llu, lostSize:%lld",
                        U((m_lastPacketSn + 1).SeqNum()), U((seq - 1).SeqNum()), static_cast<long long>(n - 1));
        }
        SeqType s = m_lastPacketSn + 1;
        for (int32_t i = 1; i < n; ++i, ++s) {
            // An entry that is already there keeps its request count and its times.
            if (m_lostMap.find(s) != m_lostMap.end()) {
                continue;
            }
            LostEntry e;
            e.seq = s;
            // The age of a loss runs from the newest packet before the gap, not from the packet
            // that revealed it; the NACK wait and the loss window both measure from here.
            e.gapArrival = m_newestArrival;
            e.revealSend = header.bweSendTime;
            m_lostMap.emplace(s, e);
        }
    }
}

void NetStatistics::UpdateWindowParams(uint32_t arrival, const RTPHeader& header, const SeqType& seq,
                                       bool retransmitted)
{
    uint32_t send = header.bweSendTime;
    // The change in path delay against the newest packet: arriving 30 ms after it but sent 20 ms
    // after it gives 10. Summed in m_accumDelay, this is delay relative to the start, not an
    // absolute one-way delay.
    int64_t d = static_cast<int64_t>(SystemU32Dif(arrival, m_newestArrival)) -
                static_cast<int64_t>(SystemU32Dif(send, m_newestSend));
    int64_t rel = m_accumDelay + d;
    int32_t jump = seq - m_lastPacketSn;
    // A late packet gets its own relative delay in rel but leaves the baseline where it is; moving
    // it back would measure the next gap from an older packet.
    if (jump >= 0) {
        if (SystemU32Dif(send, m_newestSend) >= 0) {
            m_largestJump = std::max<uint32_t>(m_largestJump, static_cast<uint32_t>(jump));
        }
        m_newestArrival = arrival;
        m_newestSend = send;
        m_lastPacketSn = seq;
        m_accumDelay += d;
        rel = m_accumDelay;
    }
    // A resend carries the wait for its request, which would distort the delay average. Leaving it
    // out here also keeps it out of the received count behind the loss rate.
    if (!retransmitted) {
        ++m_subPackets;
        m_subDelaySum += rel;
    }
    uint32_t age = arrival - m_subStart;
    // Slots are closed by arrivals, so each lasts at least 50 ms and longer after a pause. The
    // test is signed, so an arrival before m_subStart closes nothing.
    if (SystemU32Dif(arrival, m_subStart) >= 50) {
        WindowSlot& slot = m_window[m_writeIndex];
        slot.packets = m_subPackets;
        slot.duration = age;
        slot.delaySum = m_subDelaySum;
        m_writeIndex = (m_writeIndex + 1) % kWindowSlots;
        m_subPackets = 0;
        m_subDelaySum = 0;
        m_subStart = arrival;
    }
}

void NetStatistics::UpdateNetJitter(uint32_t arrival, uint32_t send, bool retransmitted)
{
    if (m_decayTime == 0) {
        ClearJitterState();
        m_decayTime = arrival;
        m_jitLastArrival = arrival;
        m_jitLastSend = send;
    }
    if (retransmitted) {
        return;
    }
    UpdateNetDelayAndJitter(arrival, send);
    // The order is descending, so index 4 is the fifth greatest of the 100 spreads: the four
    // greatest are ignored, and the value stays 0 until five non-zero spreads exist.
    uint32_t s = m_spread[m_order[4]];
    m_decayMax = std::max(m_decayMax, s);
    // The new value weighs one tenth: a spread of 100 on an average of 50 gives 55.
    m_jitAverage = static_cast<uint32_t>((static_cast<uint64_t>(s) + 9ull * m_jitAverage) / 10);
    // The peak rises at once but falls slowly, by a tenth of its distance to the average after
    // more than a second or when the spread index reaches 0 or 50. A peak of 200 over an average
    // of 100 drops to 190.
    if (SystemU32Dif(arrival, m_decayTime) > 1000 || m_spreadIndex % 50 == 0) {
        m_decayTime = arrival;
        if (m_jitAverage < m_decayMax) {
            m_decayMax -= (m_decayMax - m_jitAverage) / 10;
        }
    }
    // Only the published value is capped; m_decayMax keeps the full peak for the decay.
    m_currentJitter.store(std::min(m_decayMax, kMaxJitter), std::memory_order_relaxed);
}

void NetStatistics::UpdateNetDelayAndJitter(uint32_t arrival, uint32_t send)
{
    // The gaps are taken against the previous packet that was not resent, in arrival order, not
    // against the highest number. The 64-bit type is needed because the difference of two signed
    // 32-bit gaps may not fit in 32 bits.
    int64_t diff = static_cast<int64_t>(SystemU32Dif(arrival, m_jitLastArrival)) -
                   static_cast<int64_t>(SystemU32Dif(send, m_jitLastSend));
    uint64_t mag = static_cast<uint64_t>(diff < 0 ? -diff : diff);
    m_transit[m_transitIndex] = static_cast<uint32_t>(std::min<uint64_t>(mag, 0xFFFFFFFFull));
    m_transitIndex = (m_transitIndex + 1) % kTransitSamples;
    int32_t maxPos = 0;
    for (int32_t i = 1; i < kTransitSamples; ++i) {
        if (m_transit[i] > m_transit[maxPos]) {
            maxPos = i;
        }
    }
    uint32_t spread = m_transit[maxPos];
    // One spike enters one spread value only.
    m_transit[maxPos] = m_transit[0];

    // Keep the order array descending: take out the entry being replaced,
    // put the new one just after the last greater value.
    int32_t replaced = m_spreadIndex;
    // Closes up the other 99 indexes in their order and leaves the last place free for the shift
    // below.
    int32_t* end = std::remove(std::begin(m_order), std::end(m_order), replaced);
    (void)end;
    m_spread[replaced] = spread;
    int32_t pos = 0;
    for (int32_t i = kSpreadValues - 2; i >= 0; --i) {
        if (m_spread[m_order[i]] > spread) {
            pos = i + 1;
            break;
        }
    }
    // Shifts the smaller and equal values down by one. Placing 60 among 90, 70 and 40 gives
    // position 2, and 40 moves to position 3.
    for (int32_t i = kSpreadValues - 1; i > pos; --i) {
        m_order[i] = m_order[i - 1];
    }
    m_order[pos] = replaced;
    m_spreadIndex = (m_spreadIndex + 1) % kSpreadValues;
    m_jitLastArrival = arrival;
    m_jitLastSend = send;
}

void NetStatistics::PrintLog(uint32_t arrival, const RTPHeader& header, const SeqType& seq)
{
    // Leaves early so that the gaps are not worked out for each packet while debug logging is off.
    if (!LogTrace::CanLog(kTraceDebug)) {
        return;
    }
    int32_t sendGap = SystemU32Dif(header.bweSendTime, m_newestSend);
    int32_t arrivalGap = SystemU32Dif(arrival, m_newestArrival);
    int64_t snGap = seq - m_lastPacketSn;
    if (snGap > 64 || sendGap > 5000) {
        TARN_LOG_ID(kTraceDebug, m_id, "Ops! sendTime_interval:%d, netSnInterval:%lld, packetNetSn:%llu, m_lastPacketSn %llu!",
                    sendGap, static_cast<long long>(snGap), U(seq.SeqNum()), U(m_lastPacketSn.SeqNum()));
        return;
    }
    if (sendGap >= 0 && arrivalGap - sendGap > 200) {
        TARN_LOG_ID(kTraceDebug, m_id, "recv block, ssrc 0x%x, arrivalInterval %d, sendInterval %d, ts %u, seq %d",
                    header.ssrc, arrivalGap, sendGap, header.timestamp, static_cast<int32_t>(seq.SeqNum()));
    }
    if (sendGap > 350) {
        TARN_LOG_ID(kTraceDebug, m_id, "send block, ssrc 0x%x, arrivalInterval %d, sendInterval %d, ts %u, seq %d",
                    header.ssrc, arrivalGap, sendGap, header.timestamp, static_cast<int32_t>(seq.SeqNum()));
    }
}

void NetStatistics::ProcessEvent(uint64_t now)
{
    // IsNeedUpdate releases m_statLock before UpdateNetStatistics takes it again, so packets that
    // slip in between still belong to the closing period.
    if (IsNeedUpdate(now)) {
        UpdateNetStatistics();
    }
}

// Not a pure query: a true result also starts the next period, so the caller has to follow it with
// UpdateNetStatistics. Up to 500 ms the answer is no, from 1001 ms it is yes once a packet has
// come, and in between the packet count decides.
bool NetStatistics::IsNeedUpdate(uint64_t now)
{
    CriticalSectionScoped guard(m_statLock);
    int32_t elapsed = SystemU32Dif(static_cast<uint32_t>(now), m_lastUpdateTime);
    if (elapsed < 501) {
        return false;
    }
    if (m_newestSend == 0 && m_newestArrival == 0 && !m_lastPacketSn.IsValid()) {
        return false;
    }
    bool update = false;
    if (elapsed >= 1001) {
#if defined(TARN_BUILD_CARRIER)
        TARN_LOG_ID(kTraceDebug, m_id, "time %d, data %d", elapsed, m_dataChannel ? 1 : 0);
#else
        TARN_LOG_ID(kTraceWarn, m_id, "time %d, data %d", elapsed, m_dataChannel ? 1 : 0);
#endif
        update = true;
    } else if (m_dataSeen) {
        update = m_periodPackets >= 1;
    } else {
        // Closing early needs more than half of the last count, for example 21 packets after a
        // period of 40, so that a thin sample does not replace a good one.
        update = m_periodPackets > m_statPackets[0] / 2;
    }
    if (update) {
        // Keeps the true length of the period, which the bitrate is later divided by.
        m_updateInterval = static_cast<uint32_t>(elapsed);
        m_lastUpdateTime = static_cast<uint32_t>(now);
    }
    return update;
}

void NetStatistics::MoveNetStatisticsBack()
{
    // Runs from the old end so that each value is copied before it is overwritten. Element 0 keeps
    // its value, so a figure that cannot be computed this period carries over from the last one.
    for (int32_t k = kHistory - 2; k >= 0; --k) {
        m_delayRange[k + 1] = m_delayRange[k];
        m_delay[k + 1] = m_delay[k];
        m_statPackets[k + 1] = m_statPackets[k];
        m_statLost[k + 1] = m_statLost[k];
        m_statBits[k + 1] = m_statBits[k];
        m_statInterval[k + 1] = m_statInterval[k];
        m_lostRate[k + 1] = m_lostRate[k];
        m_longTermLossRate[k + 1] = m_longTermLossRate[k];
        m_sendBR[k + 1] = m_sendBR[k];
        m_curBitrate[k + 1] = m_curBitrate[k];
    }
}

void NetStatistics::UpdateNetStatistics()
{
    CriticalSectionScoped guard(m_statLock);
    MoveNetStatisticsBack();
    // Loss has to come before the rates, because the send rate is scaled up by the new loss rate.
    UpdateNetDelalyAndJitter();
    UpdateNetLossRate();
    UpdateNetSendAndRecvRate();
    // No earlier packet count means a first update, so its figures fill the history and later
    // averages do not mix in zeros. Loss is copied as 20 at most, to limit the weight of a bad
    // start.
    if (m_statPackets[1] == 0) {
        for (int32_t k = 1; k < kHistory; ++k) {
            m_delayRange[k] = m_delayRange[0];
            m_delay[k] = m_delay[0];
            m_statPackets[k] = m_statPackets[0];
            m_statLost[k] = m_statLost[0];
            m_statBits[k] = m_statBits[0];
            m_statInterval[k] = m_statInterval[0];
            m_curBitrate[k] = m_curBitrate[0];
            m_sendBR[k] = m_sendBR[0];
            m_lostRate[k] = std::min<uint32_t>(m_lostRate[0], 20);
        }
    }
    m_periodPackets = 0;
    m_periodBits = 0;
    m_periodLost = 0;
    if (m_useRtpSeq) {
        TARN_LOG_ID(kTraceInfo, m_id,
                    "lostRate:%2d, longTermLossRate:%2d, delay:%d, sendBR:%4d, curBitrate:%4d, currentJitter:%u",
                    m_lostRate[0], m_longTermLossRate[0], m_delay[0], m_sendBR[0], m_curBitrate[0],
                    GetCurrentJitter());
    }
}

void NetStatistics::UpdateNetDelalyAndJitter()
{
    if (m_periodPackets > 0) {
        uint64_t packets = 0;
        uint64_t duration = 0;
        int64_t sum = 0;
        uint64_t jitter3 = 3ull * GetCurrentJitter();
        int32_t idx = Prev(m_writeIndex, kWindowSlots);
        for (int32_t n = 0; n < 201; ++n) {
            packets += m_window[idx].packets;
            duration += m_window[idx].duration;
            sum += m_window[idx].delaySum;
            // Going back from the newest closed slot, stops at 500 ms with 30 packets, provided
            // the span exceeds three times the jitter, or past 10 seconds. A jitter of 400 asks
            // for more than 1200 ms.
            if ((duration >= 500 && packets >= 30 && duration > jitter3) || duration > 10000) {
                break;
            }
            idx = Prev(idx, kWindowSlots);
        }
        if (packets > 0) {
            // The cast keeps the division signed; a relative delay, and so the sum, can be
            // negative.
            m_delay[0] = static_cast<int32_t>(sum / static_cast<int64_t>(packets));
        }
    }
    int32_t mx = m_delay[0];
    int32_t mn = m_delay[0];
    // The range covers the current delay and the five before it.
    for (int32_t k = 1; k <= 5; ++k) {
        mx = std::max(mx, m_delay[k]);
        mn = std::min(mn, m_delay[k]);
    }
    m_delayRange[0] = static_cast<uint32_t>(mx - mn);
}

bool NetStatistics::WalkLossWindow(uint32_t& packets, uint32_t& duration)
{
    uint32_t jitter = GetCurrentJitter();
    int32_t idx = Prev(m_writeIndex, kWindowSlots);
    uint64_t skipped = 0;
    int32_t n = 0;
    // Packets of the newest jitter span may still be on their way, so they are skipped. With a
    // jitter of 120 and slots of 50 ms, three slots go, 150 ms in all.
    while (skipped < jitter && n < kWindowSlots - 1) {
        skipped += m_window[idx].duration;
        idx = Prev(idx, kWindowSlots);
        ++n;
    }
    packets = 0;
    duration = 0;
    if (skipped < jitter) {
        return false;
    }
    for (int32_t k = 0; k < 200; ++k) {
        packets += m_window[idx].packets;
        duration += m_window[idx].duration;
        if ((duration >= 500 && packets >= 50) || duration > 5000) {
            break;
        }
        idx = Prev(idx, kWindowSlots);
    }
    return true;
}

void NetStatistics::UpdateNetLossRate()
{
    m_statLost[0] = m_periodLost;
    uint32_t received = 0;
    uint32_t duration = 0;
    if (!WalkLossWindow(received, duration)) {
        // The result is dropped, but the call still removes expired entries; the loss rate stays
        // at its last value.
        GetJitterPacketLostCount();
    } else {
        // Must be set before the count below, which uses it as the length of the window.
        m_lossWindowDuration = duration;
        uint32_t lost = GetJitterPacketLostCount();
        if (received > 0) {
            // Loss is a share of all packets expected: 5 lost and 95 received give 5 percent.
            m_lostRate[0] = static_cast<uint32_t>(static_cast<uint64_t>(lost) * 100 / (received + lost));
        }
    }
    uint32_t last12[12];
    for (int32_t k = 0; k < 12; ++k) {
        last12[k] = m_lostRate[k];
    }
    // Averages the six lowest of the last twelve rates, so a short burst does not raise the
    // long-term figure. The + 5 rounds up: a sum of 13 gives 3.
    std::sort(std::begin(last12), std::end(last12));
    uint32_t sum = 0;
    for (int32_t k = 0; k < 6; ++k) {
        sum += last12[k];
    }
    m_longTermLossRate[0] = (sum + 5) / 6;
}

void NetStatistics::UpdateNetSendAndRecvRate()
{
    // An empty period keeps the last count, so the first-update test in UpdateNetStatistics does
    // not fire again after a pause.
    if (m_periodPackets > 0) {
        m_statPackets[0] = m_periodPackets;
    }
    m_statBits[0] = m_periodBits;
    m_statInterval[0] = m_updateInterval;
    uint64_t bits = m_statBits[0];
    uint64_t ival = m_statInterval[0];
    // Adds older periods until at least 2001 ms are covered. Bits per millisecond equal kbit/s:
    // 1200000 bits over 2400 ms give 500.
    for (int32_t k = 1; k < kHistory && ival < 2001; ++k) {
        bits += m_statBits[k];
        ival += m_statInterval[k];
    }
    if (ival > 0) {
        m_curBitrate[0] = static_cast<uint32_t>(bits / ival);
    }
    // A rate of 100 would make the divisor below zero. The send rate is what must have been sent
    // to receive this much: 500 kbit/s at 20 percent loss gives 625.
    if (m_lostRate[0] >= 100) {
        m_lostRate[0] = 95;
    }
    m_sendBR[0] = static_cast<uint32_t>(static_cast<uint64_t>(m_curBitrate[0]) * 100 / (100 - m_lostRate[0]));
}

uint32_t NetStatistics::GetJitterPacketLostCount()
{
    uint32_t jitter = GetCurrentJitter();
    CriticalSectionScoped guard(m_lostLock);
    uint32_t count = 0;
    for (auto it = m_lostMap.begin(); it != m_lostMap.end();) {
        // Old entries leave the map here, 15 seconds behind the newest arrival.
        if (SystemU32Dif(m_newestArrival, it->second.gapArrival) > 15000) {
            it = m_lostMap.erase(it);
            continue;
        }
        int64_t t = SystemU32Dif(m_subStart, it->second.gapArrival);
        // Selects the span that WalkLossWindow counted as received, so both halves of the loss
        // rate cover the same time. With a jitter of 100 and a duration of 500, a gap 300 ms back
        // counts, while 80 and 600 do not.
        if (static_cast<int64_t>(jitter) < t && t < static_cast<int64_t>(jitter) + m_lossWindowDuration) {
            ++count;
        }
        ++it;
    }
    return count;
}

uint32_t NetStatistics::GetJitterPacketRecvCount()
{
    CriticalSectionScoped guard(m_statLock);
    uint32_t packets = 0;
    uint32_t duration = 0;
    if (!WalkLossWindow(packets, duration)) {
        return 0;
    }
    // Stores the window length, so a GetJitterPacketLostCount call that follows counts losses over
    // the same window.
    m_lossWindowDuration = duration;
    return packets;
}

std::vector<SeqType> NetStatistics::GetNackSeqNum(const std::vector<SeqType>& candidates)
{
    std::vector<SeqType> out;
    CriticalSectionScoped guard(m_lostLock);
    if (candidates.empty() || m_lostMap.empty()) {
        return out;
    }
    uint64_t now = NowMs();
    // The wait is local: the jitter estimate itself stays as measured.
    uint32_t wait = m_ooo.InOooStatus(static_cast<uint32_t>(now)) ? std::min<uint32_t>(GetCurrentJitter(), 300) : 0;
    for (const SeqType& c : candidates) {
        auto it = m_lostMap.find(c);
        // A number the map does not know passes unfiltered.
        if (it == m_lostMap.end()) {
            out.push_back(c);
            continue;
        }
        int32_t age = SystemU32Dif(static_cast<uint32_t>(now), it->second.gapArrival);
        // After recent reordering the first request waits, since the packet may just be late. With
        // a jitter of 120, a number 80 ms old is held back and goes out from 121 ms; later
        // requests for it pass without a wait.
        if (age > static_cast<int32_t>(wait) || it->second.requestCount != 0) {
            ++it->second.requestCount;
            out.push_back(c);
        }
    }
    return out;
}

void NetStatistics::Reinit()
{
    CriticalSectionScoped guard(m_statLock);
    ClearWindow();
    ClearJitterState();
    std::fill(std::begin(m_delayRange), std::end(m_delayRange), 0);
    std::fill(std::begin(m_delay), std::end(m_delay), 0);
    std::fill(std::begin(m_statPackets), std::end(m_statPackets), 0);
    std::fill(std::begin(m_statLost), std::end(m_statLost), 0);
    std::fill(std::begin(m_statBits), std::end(m_statBits), 0);
    std::fill(std::begin(m_statInterval), std::end(m_statInterval), 0);
    std::fill(std::begin(m_lostRate), std::end(m_lostRate), 0);
    std::fill(std::begin(m_longTermLossRate), std::end(m_longTermLossRate), 0);
    std::fill(std::begin(m_sendBR), std::end(m_sendBR), 0);
    std::fill(std::begin(m_curBitrate), std::end(m_curBitrate), 0);
    m_periodPackets = 0;
    m_periodBits = 0;
    m_periodLost = 0;
    // Restores the state that IncomingPacket takes as no packet yet, so the next one sets a new
    // baseline. The totals and the packet-rate counters are kept.
    m_newestSend = 0;
    m_newestArrival = 0;
    m_lastPacketSn = SeqType();
    m_accumDelay = 0;
    m_largestJump = 0;
    m_lossWindowDuration = 0;
    m_ooo.Reset();
    // Same lock order as on the packet path; the reverse order could deadlock with it.
    CriticalSectionScoped lostGuard(m_lostLock);
    m_lostMap.clear();
}

uint32_t NetStatistics::GetPeriodLostCount()
{
    // This counts the period still running, while the getters that read element 0 give the last
    // closed one.
    CriticalSectionScoped guard(m_statLock);
    return m_periodLost;
}
int32_t NetStatistics::GetDelayValue()
{
    CriticalSectionScoped guard(m_statLock);
    return m_delay[0];
}
uint32_t NetStatistics::GetDelayRange()
{
    CriticalSectionScoped guard(m_statLock);
    return m_delayRange[0];
}
uint32_t NetStatistics::GetLostRateValue()
{
    CriticalSectionScoped guard(m_statLock);
    return m_lostRate[0];
}
uint32_t NetStatistics::GetLongTermLossRateValue()
{
    CriticalSectionScoped guard(m_statLock);
    return m_longTermLossRate[0];
}
uint32_t NetStatistics::GetSendBRValue()
{
    CriticalSectionScoped guard(m_statLock);
    return m_sendBR[0];
}
uint32_t NetStatistics::GetCurBitrateValue()
{
    CriticalSectionScoped guard(m_statLock);
    return m_curBitrate[0];
}
uint32_t NetStatistics::GetPacketRate()
{
    // Computed on arrivals only, so it holds its last value while no packets come.
    CriticalSectionScoped guard(m_statLock);
    return m_packetRate;
}
size_t NetStatistics::GetLostMapSize()
{
    CriticalSectionScoped guard(m_lostLock);
    return m_lostMap.size();
}
bool NetStatistics::FindLost(const SeqType& seq, bool& retrans)
{
    CriticalSectionScoped guard(m_lostLock);
    auto it = m_lostMap.find(seq);
    if (it == m_lostMap.end()) {
        // retrans is left untouched when the number is not in the map.
        return false;
    }
    retrans = it->second.retransArrived;
    return true;
}

}  // namespace tarn
