/*
 * Counts audio and video packets as they are sent or received, and turns the counts into rates,
 * loss and gap figures. The Analyze methods run once per packet and add to counters under the
 * object's mutex; the Get methods copy the results into the caller's record and add round trips
 * from the connection. Audio ends its period at a read, while video closes its window on the first
 * packet a second or more after the window began, so a video read resets nothing. Jitter comes
 * from the measure-delay groups, which have a mutex of their own.
 */
#include "packet/RtcPacketStatistics.h"

#include <algorithm>
#include <vector>

#include "common/StreamCarrierCommon.h"
#include "packet/RtcPacketConnection.h"

namespace {

uint64_t NowMs()
{
    return static_cast<uint64_t>(StreamCarrierCommon::GetCurTime());
}

}  // namespace

// Feeds one packet to the group with this id and opens the group at the back of the list when the
// id is not there. The list therefore runs from the group opened first to the one opened last.
void RtcMeasureDelayGroups::OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs,
                                              uint32_t groupId)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = std::find_if(m_groups.begin(), m_groups.end(),
                           [groupId](const RtcMeasureDelayInfo& g) { return g.groupId == groupId; });
    if (it == m_groups.end()) {
        m_groups.emplace_back();
        it = std::prev(m_groups.end());
    }
    (void)it->CalcJitterValue(header, recvTimeMs, groupId);
    // Trimmed after the packet is counted, so a third id pushes out the front group. With groups 4
    // and 5 held, a packet of group 6 leaves 5 and 6, and Report moves on from 4 to 5.
    if (m_groups.size() > 2) {
        m_groups.pop_front();
    }
}

void RtcMeasureDelayGroups::Report(uint32_t& jitter, uint32_t& groupId, uint32_t& netJitter)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    // The defaults go in first so that the caller gets defined values when no group exists yet.
    jitter = 0;
    groupId = RTP_NO_MEASURE_DELAY_GROUP;
    netJitter = 0;
    if (!m_groups.empty()) {
        const RtcMeasureDelayInfo& front = m_groups.front();
        jitter = front.curJitter;
        groupId = front.groupId;
        netJitter = front.netAnalysis != nullptr ? front.netAnalysis->GetCurNetJitter() : 0;
    }
}

RtcPacketAudioStatistics::RtcPacketAudioStatistics(std::shared_ptr<RtcPacketConnection> connection,
                                                   const ExtLogInfo& info)
    : m_connection(std::move(connection))
{
    m_extLogInfo = info;
    TRANS_LOGI(m_extLogInfo) << "new AudioStatistics Instance";
}

RtcPacketAudioStatistics::~RtcPacketAudioStatistics() = default;

// Updates the send side for one packet. Sends at 1000, 1020 and 1140 ms give gaps of 0, 20 and
// 120, hence an average of 140 / 3 = 46, a maximum of 120 and one late send.
void RtcPacketAudioStatistics::SendPacketAnalyze(uint32_t len)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_up.sendCount += 1;
    const uint64_t now = NowMs();
    // Zero marks that nothing has been sent yet, so the first packet has no gap. A read does not
    // clear m_prevSendTime, so the first gap of a new period reaches back to the last packet of
    // the one before.
    const uint64_t gap = m_prevSendTime == 0 ? 0 : now - m_prevSendTime;
    if (gap > 100) {
        m_up.lateSendCount += 1;
    }
    m_totalSendInterval += gap;
    m_up.avgSendInterval = static_cast<uint32_t>(m_totalSendInterval / m_up.sendCount);
    m_up.maxSendInterval = std::max<uint32_t>(m_up.maxSendInterval, static_cast<uint32_t>(gap));
    m_lastSendTime = now;
    m_prevSendTime = now;
    m_periodSendBytes += len;
    m_up.sendBytes += len;
    m_periodSendPackets += 1;
    m_up.totalSendPackets += 1;
    if (m_periodStart == 0) {
        m_periodStart = now;
    }
}

// The caller passes ssrc and measureGroupId in through the record and gets the other fields back.
// Reading ends the period: its counters return to zero, while totalSendPackets keeps running.
void RtcPacketAudioStatistics::GetUpPacketStatistics(AudioUpPacketStatistics& record)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    // Saved before the struct copy below, which would overwrite both with the values held in m_up.
    const uint32_t ssrc = record.ssrc;
    const uint32_t groupId = record.measureGroupId;
    const uint64_t now = NowMs();
    const uint32_t elapsed = static_cast<uint32_t>(now - m_periodStart);
    if (elapsed != 0) {
        // Bits per millisecond equal kilobits per second: 5000 bytes and 50 packets in 1000 ms
        // give 40 and 50.
        m_up.sendBitrate = m_periodSendBytes * 8 / elapsed;
        m_up.sendPacketRate = m_periodSendPackets * 1000 / elapsed;
    } else {
        m_up.sendBitrate = 0;
        m_up.sendPacketRate = 0;
    }
    m_periodStart = now;
    record = m_up;
    record.ssrc = ssrc;
    record.measureGroupId = groupId;
    // Across the four calls in these two classes, the first flag is true for video and the second
    // for the up direction.
    record.rttList = m_connection->GetCycleRtts(false, true);
    record.rtt = static_cast<uint32_t>(m_connection->GetRtt(ssrc));
    m_up.sendBitrate = 0;
    m_up.sendBytes = 0;
    m_up.sendPacketRate = 0;
    m_up.sendCount = 0;
    m_up.avgSendInterval = 0;
    m_up.lateSendCount = 0;
    m_up.maxSendInterval = 0;
    m_periodSendBytes = 0;
    m_periodSendPackets = 0;
    m_totalSendInterval = 0;
}

// Updates the receive side for one packet. Every arrival counts as received, a duplicate included,
// while the expected count grows only when the highest sequence number moves up.
void RtcPacketAudioStatistics::RecvPacketAnalyze(uint16_t seq, uint32_t len)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    const uint64_t now = NowMs();
    if (m_periodStart == 0) {
        m_periodStart = now;
    }
    m_periodRecvBytes += len;
    m_down.totalRecvBytes += len;
    m_down.recvPackets += 1;
    m_down.totalRecvPackets += 1;
    // Loss is expected minus received over the extended sequence numbers, so
    // a wrap is no gap and a late packet fills the gap it left.
    if (!m_seqStarted) {
        m_seqStarted = true;
        m_baseSeq = seq;
        m_maxSeq = seq;
    } else {
        // The 16-bit difference handles the wrap. From a base and maximum of 65534, sequence 1
        // gives a delta of 3, so the maximum becomes 65537 and 4 packets are expected with 2
        // received. When 65535 then arrives, its delta of 65534 is in the upper half, so the
        // maximum stays and the loss falls to 1.
        const uint16_t delta = static_cast<uint16_t>(seq - static_cast<uint16_t>(m_maxSeq));
        if (delta != 0 && delta < 0x8000) {
            m_maxSeq += delta;
        }
    }
    m_received += 1;
    const uint64_t expected = static_cast<uint64_t>(m_maxSeq) - m_baseSeq + 1;
    // Duplicates can push received above expected; the comparison keeps the unsigned subtraction
    // from wrapping.
    const uint64_t totalLost = expected > m_received ? expected - m_received : 0;
    // Counts since the last read. A packet that fills a gap from an earlier period raises only the
    // received side, so it lowers this period's loss, at the least to 0.
    const uint64_t periodExpected = expected - m_expectedPrior;
    const uint64_t periodReceived = m_received - m_receivedPrior;
    m_down.totalLostPackets = static_cast<uint32_t>(totalLost);
    m_down.lostPackets = periodExpected > periodReceived ? static_cast<uint32_t>(periodExpected - periodReceived) : 0;
    m_arrivals.push_back(now);
    if (m_arrivals.size() > kMaxArrivals) {
        m_arrivals.pop_front();
    }
}

// Sorts its own copy, so the caller's queue keeps its order. Gaps over 100 ms are late: times of
// 0, 20 and 150 give gaps of 20 and 130, so the average is 75, the maximum 130 and the late count
// 1.
void RtcPacketAudioStatistics::AnalyzeIntervals(std::deque<uint64_t> arrivals, uint64_t now, uint32_t& avg,
                                                uint32_t& max, uint32_t& late)
{
    avg = 0;
    max = 0;
    late = 0;
    if (arrivals.empty()) {
        avg = 2000;
        max = 2000;
        late = 1;
        return;
    }
    // One arrival has no neighbour, so the time from it up to now is used as the gap.
    if (arrivals.size() == 1) {
        const uint32_t x = static_cast<uint32_t>(now - arrivals.front());
        avg = x;
        max = x;
        late = x > 100 ? 1 : 0;
        return;
    }
    std::sort(arrivals.begin(), arrivals.end());
    uint64_t sum = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        const uint64_t d = arrivals[i] - arrivals[i - 1];
        sum += d;
        max = std::max<uint32_t>(max, static_cast<uint32_t>(d));
        if (d > 100) {
            ++late;
        }
    }
    avg = static_cast<uint32_t>(sum / (arrivals.size() - 1));
}

// Works out rates and intervals straight into the record, then ends the period. The totals for
// bytes, packets and loss carry on across reads.
void RtcPacketAudioStatistics::GetDownPacketStatistics(AudioDownPacketStatistics& record)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    const uint32_t ssrc = record.ssrc;
    record = m_down;
    record.ssrc = ssrc;
    const uint64_t now = NowMs();
    uint64_t elapsed = now - m_periodStart;
    if (elapsed == 0) {
        elapsed = 1;
    }
    record.recvBitrate = static_cast<uint32_t>(m_periodRecvBytes * 8ULL / elapsed);
    record.recvPacketRate = static_cast<uint32_t>(m_down.recvPackets * 1000ULL / elapsed);
    const uint64_t both = static_cast<uint64_t>(m_down.recvPackets) + m_down.lostPackets;
    // The lost share of received plus lost: 95 received and 5 lost give 5.
    record.lossPercent = both == 0 ? 0 : static_cast<uint32_t>(m_down.lostPackets * 100ULL / both);
    AnalyzeIntervals(m_arrivals, now, record.avgRecvInterval, record.maxRecvInterval, record.lateRecvCount);
    m_periodStart = now;
    record.rttList = m_connection->GetCycleRtts(false, false);
    m_groups.Report(record.measureJitter, record.measureGroupId, record.netJitter);
    m_arrivals.clear();
    m_periodRecvBytes = 0;
    m_down.recvPackets = 0;
    m_down.lostPackets = 0;
    // Moves the loss baseline up to this read. The sequence state itself stays, so a gap that
    // spans two periods is still noticed.
    m_expectedPrior = m_seqStarted ? static_cast<uint64_t>(m_maxSeq) - m_baseSeq + 1 : 0;
    m_receivedPrior = m_received;
}

void RtcPacketAudioStatistics::OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs,
                                                 uint32_t groupId)
{
    m_groups.OnCalcJitterValue(header, recvTimeMs, groupId);
}

RtcPacketVideoStatistics::RtcPacketVideoStatistics(std::shared_ptr<RtcPacketConnection> connection,
                                                   const ExtLogInfo& info)
    : m_connection(std::move(connection)), m_extLogInfo(info)
{
    // Without a start time the first packet would measure its window from zero and close it at
    // once.
    m_windowStart = NowMs();
}

RtcPacketVideoStatistics::~RtcPacketVideoStatistics() = default;

// Turns the window's counters into rates and opens a new window at now. The elapsed time must not
// be 0, which both callers ensure by waiting for 1000 ms. 125000 bytes over 1000 ms give a bitrate
// of 1000.
void RtcPacketVideoStatistics::RollWindow(uint64_t now, uint32_t& bitrate, uint32_t& packetRate)
{
    const uint64_t elapsed = now - m_windowStart;
    const uint64_t bits = static_cast<uint64_t>(m_windowBytes) * 8;
    const uint64_t packets = static_cast<uint64_t>(m_windowPackets) * 1000;
    bitrate = bits < elapsed ? 0 : static_cast<uint32_t>(bits / elapsed);
    packetRate = packets < elapsed ? 0 : static_cast<uint32_t>(packets / elapsed);
    m_windowBytes = 0;
    m_windowPackets = 0;
    m_windowStart = now;
}

void RtcPacketVideoStatistics::SendNetAnalyze(uint32_t len, uint32_t sendDurationMs)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_up.sendDuration = sendDurationMs;
    m_windowBytes += len;
    m_windowPackets += 1;
    m_up.totalSendBytes += len;
    m_up.totalSendPackets += 1;
    const uint64_t now = NowMs();
    // A packet closes the window, not a timer, so the last rates stay in m_up while nothing is
    // sent.
    if (now - m_windowStart >= 1000) {
        RollWindow(now, m_up.sendBitrate, m_up.sendPacketRate);
    }
}

void RtcPacketVideoStatistics::RecvNetAnalyze(uint16_t seq, uint32_t len, uint32_t tsMs, uint32_t recvTimeMs)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    const uint64_t now = NowMs();
    // Taken modulo 32 bits to match recvTimeMs, so the delay holds across a wrap provided both
    // times come from the same clock.
    m_down.recvDelay = static_cast<uint32_t>(now) - recvTimeMs;
    (void)m_netAnalyze.RecvPutRtpInfo(seq, len, tsMs, recvTimeMs);
    m_windowBytes += len;
    m_down.totalRecvBytes += len;
    m_windowPackets += 1;
    m_down.totalRecvPackets += 1;
    if (now - m_windowStart >= 1000) {
        RollWindow(now, m_down.recvBitrate, m_down.recvPacketRate);
        uint8_t fraction = 0;
        uint8_t fraction2 = 0;
        uint32_t cumulative = 0;
        uint32_t extHighest = 0;
        uint32_t jitter = 0;
        m_netAnalyze.GetRtcpStatistics(&fraction, &fraction2, &cumulative, &extHighest, &jitter,
                                       ZEPH_ZIDIRI_VIDEO_PROTECTION_NONE);
        // Rounding up keeps a small loss visible: a fraction of 1 gives (100 + 254) / 255 = 1
        // percent.
        m_down.lossPercent = LossPercent(fraction);
    }
}

void RtcPacketVideoStatistics::GetVideoUpPacketStatistics(TransportVideoUpPacketStatistics& record)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    const uint32_t ssrc = record.ssrc;
    const uint32_t groupId = record.measureGroupId;
    record = m_up;
    record.ssrc = ssrc;
    record.measureGroupId = groupId;
    record.rtt = static_cast<uint32_t>(m_connection->GetRtt(ssrc));
    record.rttList = m_connection->GetCycleRtts(true, true);
}

void RtcPacketVideoStatistics::GetVideoDownPacketStatistics(TransportVideoDownPacketStatistics& record)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    const uint32_t ssrc = record.ssrc;
    record = m_down;
    record.ssrc = ssrc;
    record.rttList = m_connection->GetCycleRtts(true, false);
    // The group id is that of the reported group here, whereas the up path hands back the
    // caller's.
    m_groups.Report(record.measureJitter, record.measureGroupId, record.netJitter);
}

void RtcPacketVideoStatistics::OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs,
                                                 uint32_t groupId)
{
    m_groups.OnCalcJitterValue(header, recvTimeMs, groupId);
}
