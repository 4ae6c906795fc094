/*
 * Collects traffic counters for a connection and timing figures for single streams.
 * SimpleIOStatistics adds up bytes, packets and delays as they are reported, and UpdateStatistics
 * turns them into bitrates and averages once a period has passed, so those getters show the last
 * closed period while the totals are current. InnerStats keeps one record per stream slot, each
 * under its own lock. UpdateIn times frames on entry and UpdateSendDelay times packets on sending,
 * and both close their period themselves when a call finds it older than one second. GetStats
 * hands out the send figures and restarts the gap counters.
 */
#include "statistics/io_statistics.h"

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

SimpleIOStatistics::SimpleIOStatistics(const std::string& name, const TarnPacketId& id) : m_name(name), m_id(id) {}

// m_sendCount stays the sum of the RTCP and RTP counts, because each call raises it and exactly
// one of the other two.
void SimpleIOStatistics::UpdateSendBytes(uint32_t bytes, bool isRtcp)
{
    CriticalSectionScoped guard(m_lock);
    ++m_sendCount;
    if (isRtcp) {
        ++m_rtcpCount;
    } else {
        ++m_rtpCount;
    }
    ++m_periodSendCount;
    m_periodSendBytes += bytes;
    m_totalSendBytes += bytes;
}

void SimpleIOStatistics::UpdateRecvBytes(uint32_t bytes)
{
    CriticalSectionScoped guard(m_lock);
    ++m_recvCount;
    ++m_periodRecvCount;
    m_periodRecvBytes += bytes;
    m_totalRecvBytes += bytes;
}

// Delays have their own sample count because a sent packet need not report one. Values are
// microseconds.
void SimpleIOStatistics::UpdateSendDelay(uint64_t us)
{
    CriticalSectionScoped guard(m_lock);
    m_sendDelaySum += us;
    ++m_periodSendDelayCount;
    if (us > m_maxSendDelay) {
        m_maxSendDelay = us;
    }
}

// Keeps no sample count: the average is later taken over the packets counted by UpdateRecvBytes.
void SimpleIOStatistics::UpdateRecvDelay(uint64_t us)
{
    CriticalSectionScoped guard(m_lock);
    m_recvDelaySum += us;
    if (us > m_maxRecvDelay) {
        m_maxRecvDelay = us;
    }
}

// Meant to be called repeatedly; a call does nothing until m_interval has passed since the last
// closed period. nowMs must not run backwards, as the difference is unsigned.
void SimpleIOStatistics::UpdateStatistics(uint64_t nowMs, bool log)
{
    CriticalSectionScoped guard(m_lock);
    // Zero marks a clock not yet started. The first call only sets the start, and traffic counted
    // before it goes into the first period.
    if (m_lastUpdateTime == 0) {
        m_lastUpdateTime = nowMs;
        return;
    }
    if (nowMs - m_lastUpdateTime < m_interval) {
        return;
    }
    uint64_t elapsed = nowMs - m_lastUpdateTime;
    m_lastUpdateTime = nowMs;
    // Bits per millisecond equal kbit/s: 125000 bytes in 1000 ms give 1000. The bytes are widened
    // before the multiplication so that it can't overflow 32 bits, and elapsed is at least
    // m_interval, so never zero.
    m_sendBR = static_cast<uint32_t>(static_cast<uint64_t>(m_periodSendBytes) * 8 / elapsed);
    m_recvBR = static_cast<uint32_t>(static_cast<uint64_t>(m_periodRecvBytes) * 8 / elapsed);
    m_periodSendBytes = 0;
    m_periodRecvBytes = 0;
    // Only packets that reported a delay take part in its average.
    if (m_periodSendDelayCount > 0) {
        m_avgSendDelay = m_sendDelaySum / m_periodSendDelayCount;
    }
    // With no packets in the period the previous average stays, as it does on the send side.
    if (m_periodRecvCount > 0) {
        m_avgRecvDelay = m_recvDelaySum / m_periodRecvCount;
    }
    // Copied because the counters are cleared before the log line uses them.
    uint32_t periodSend = m_periodSendCount;
    uint32_t periodRecv = m_periodRecvCount;
    m_sendDelaySum = 0;
    m_recvDelaySum = 0;
    m_periodSendCount = 0;
    m_periodRecvCount = 0;
    m_periodSendDelayCount = 0;
    // The name decides which delays are logged: "io" shows the send side, any other name the
    // receive side.
    bool sendSide = m_name == "io";
    uint64_t avg = sendSide ? m_avgSendDelay : m_avgRecvDelay;
    uint64_t mx = sendSide ? m_maxSendDelay : m_maxRecvDelay;
#if defined(TARN_BUILD_CARRIER)
    (void)log;
    TARN_LOG_ID(kTraceInfo, m_id,
                "%s, sendBR:%u kbps recvBR:%u kbps sendCount:%llu rtcp:%llu rtp:%llu periodSendCount:%u "
                "recvCount:%llu periodRecvCount:%u delayInQuic:%lluus maxDelay:%lluus",
                m_name.c_str(), m_sendBR, m_recvBR, U(m_sendCount), U(m_rtcpCount), U(m_rtpCount), periodSend,
                U(m_recvCount), periodRecv, U(avg), U(mx));
#else
    (void)periodSend;
    (void)periodRecv;
    if (log) {
        TARN_LOG_ID(kTraceInfo, m_id,
                    "%s, sendBR:%u kbps, recvBR:%u kbps, sendCount:%llu, sendRtcpCount:%llu, recvCount:%llu, "
                    "delayInQuic: %lluus, maxDelay:%lluus",
                    m_name.c_str(), m_sendBR, m_recvBR, U(m_sendCount), U(m_rtcpCount), U(m_recvCount), U(avg), U(mx));
    }
#endif
    // Cleared only after logging. GetMaxSendDelay therefore covers the running period, unlike the
    // averages.
    m_maxSendDelay = 0;
    m_maxRecvDelay = 0;
}

uint32_t SimpleIOStatistics::GetSendBR() const
{
    CriticalSectionScoped guard(m_lock);
    return m_sendBR;
}
uint32_t SimpleIOStatistics::GetRecvBR() const
{
    CriticalSectionScoped guard(m_lock);
    return m_recvBR;
}
uint64_t SimpleIOStatistics::GetSendCount() const
{
    CriticalSectionScoped guard(m_lock);
    return m_sendCount;
}
uint64_t SimpleIOStatistics::GetSendBytes() const
{
    CriticalSectionScoped guard(m_lock);
    return m_totalSendBytes;
}
uint32_t SimpleIOStatistics::GetSendDelay() const
{
    CriticalSectionScoped guard(m_lock);
    return static_cast<uint32_t>(m_avgSendDelay);
}
uint32_t SimpleIOStatistics::GetRecvDelay() const
{
    CriticalSectionScoped guard(m_lock);
    return static_cast<uint32_t>(m_avgRecvDelay);
}
uint64_t SimpleIOStatistics::GetRecvCount() const
{
    CriticalSectionScoped guard(m_lock);
    return m_recvCount;
}
uint64_t SimpleIOStatistics::GetRecvBytes() const
{
    CriticalSectionScoped guard(m_lock);
    return m_totalRecvBytes;
}
uint64_t SimpleIOStatistics::GetMaxSendDelay() const
{
    CriticalSectionScoped guard(m_lock);
    return m_maxSendDelay;
}

// Answers whether RTP packets were counted since the last call that returned true. It consumes the
// change, so a second caller would miss it. RTCP alone gives false.
bool SimpleIOStatistics::HadRtpSend()
{
    CriticalSectionScoped guard(m_lock);
    if (static_cast<uint32_t>(m_rtpCount) != static_cast<uint32_t>(m_lastRtpCount)) {
        m_lastRtpCount = m_rtpCount;
        return true;
    }
    return false;
}

InnerStats::InnerStats(const TarnPacketId& id) : m_id(id) {}
InnerStats::~InnerStats() = default;

// A clock set through SetNowFunction replaces the steady clock; both count microseconds.
uint64_t InnerStats::Now() const
{
    return m_now ? m_now() : SteadyUS();
}

// Has to pass before m_locks or m_records is indexed, since both have kSlotCount elements.
bool InnerStats::CheckId(uint32_t streamId) const
{
    if (streamId >= kSlotCount) {
        TARN_LOG_ID(kTraceError, m_id, "invalid stream id %u", streamId);
        return false;
    }
    return true;
}

// Stamps info with the stream and its entry time, then counts the frame. With enabled at zero or a
// bad id, info is left untouched. inTimeUs must be on the clock of Now and not later than it,
// because the delay is an unsigned difference.
void InnerStats::UpdateIn(uint32_t streamId, uint32_t enabled, uint64_t inTimeUs, ExtInfo& info)
{
    if (enabled == 0 || !CheckId(streamId)) {
        return;
    }
    info.tag = streamId;
    info.value = inTimeUs;
    CriticalSectionScoped guard(m_locks[streamId]);
    // The record is created on first use, so AddARecord need not come first.
    if (!m_records[streamId]) {
        m_records[streamId].reset(new Record());
    }
    Record& r = *m_records[streamId];
    uint64_t now = Now();
    uint64_t d = now - inTimeUs;
    ++r.framesIn;
    r.inDelaySum += d;
    if (d > r.inDelayMax) {
        r.inDelayMax = d;
    }
    // A new record has its period start at 0, so its first frame closes a period at once if the
    // clock is past one second. Later, 31 frames in 1033000 us log a rate of 30. framesIn was just
    // raised, so the average can't divide by zero.
    if (now - r.inPeriodStart > 1000000) {
        TARN_LOG_ID(kTraceInfo, m_id, "streamID %u, frameRate %u, aveDelay %llu us", streamId,
                    static_cast<uint32_t>(static_cast<uint64_t>(r.framesIn) * 1000000 / (now - r.inPeriodStart)),
                    U(r.inDelaySum / r.framesIn));
        r.inPeriodStart = now;
        r.framesIn = 0;
        r.inDelaySum = 0;
        r.inDelayMax = 0;
    }
}

void InnerStats::UpdateSendDelay(uint32_t streamId, uint64_t inTimeUs)
{
    if (!CheckId(streamId)) {
        return;
    }
    CriticalSectionScoped guard(m_locks[streamId]);
    // Unlike UpdateIn this creates nothing: packets of a stream without a record are not counted.
    if (!m_records[streamId]) {
        return;
    }
    Record& r = *m_records[streamId];
    uint64_t now = Now();
    uint64_t d = now - inTimeUs;
    ++r.totalPackets;
    ++r.periodPackets;
    r.sendDelaySum += d;
    if (d > r.sendDelayMax) {
        r.sendDelayMax = d;
    }
    // A pause of more than 200 ms between two sends is a gap and its full length is added. This
    // must run before lastSendTime is overwritten; zero there means nothing was sent yet.
    if (r.lastSendTime != 0 && now - r.lastSendTime > 200000) {
        ++r.gapCount;
        r.gapTime += now - r.lastSendTime;
    }
    r.lastSendTime = now;
    if (now - r.sendPeriodStart > 1000000) {
        // The old start is kept for the rate, which needs the true length of the period and not a
        // nominal second.
        uint64_t oldStart = r.sendPeriodStart;
        r.sendPeriodStart = now;
        r.lastPacketRate = static_cast<uint32_t>(static_cast<uint64_t>(r.periodPackets) * 1000000 / (now - oldStart));
        r.lastAvgDelay = r.sendDelaySum / r.periodPackets;
        r.lastMaxDelay = r.sendDelayMax;
        TARN_LOG_ID(kTraceInfo, m_id, "streamID %u, frameRate %u, delay ave %llu max %llu us", streamId,
                    r.lastPacketRate, U(r.lastAvgDelay), U(r.lastMaxDelay));
        r.periodPackets = 0;
        r.sendDelaySum = 0;
        r.sendDelayMax = 0;
    }
}

// Without a record, pkt and frame keep what the caller put in them. Rate and delays come from the
// last closed period, and frameCount runs since the record was created.
void InnerStats::GetStats(uint32_t streamId, StreamSendPktStatistic& pkt, StreamSendFrameStatistic& frame)
{
    if (!CheckId(streamId)) {
        return;
    }
    CriticalSectionScoped guard(m_locks[streamId]);
    if (!m_records[streamId]) {
        return;
    }
    Record& r = *m_records[streamId];
    frame.frameRate = r.lastPacketRate;
    frame.frameCount = r.totalPackets;
    frame.avgDelayUs = r.lastAvgDelay;
    frame.maxDelayUs = r.lastMaxDelay;
    pkt.gapCount = r.gapCount;
    pkt.gapTimeUs = static_cast<uint32_t>(r.gapTime);
    // Gaps are reported once, so each call covers the time since the one before.
    r.gapCount = 0;
    r.gapTime = 0;
}

// Replaces an existing record, which restarts all its figures from zero.
void InnerStats::AddARecord(uint32_t streamId)
{
    if (!CheckId(streamId)) {
        return;
    }
    CriticalSectionScoped guard(m_locks[streamId]);
    m_records[streamId].reset(new Record());
}

// Sends are ignored from here on, but a later UpdateIn for the same id creates a fresh record.
void InnerStats::DeleteARecord(uint32_t streamId)
{
    if (!CheckId(streamId)) {
        return;
    }
    CriticalSectionScoped guard(m_locks[streamId]);
    m_records[streamId].reset();
}

bool InnerStats::HasRecord(uint32_t streamId)
{
    if (!CheckId(streamId)) {
        return false;
    }
    CriticalSectionScoped guard(m_locks[streamId]);
    return m_records[streamId] != nullptr;
}

}  // namespace tarn
