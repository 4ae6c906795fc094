/*
 * Extends the base receive statistics with RTCP report values, reception gaps and a run-length
 * picture of audio loss. IncomingPacket feeds each packet to the base class, to the audio blocks
 * and to the highest-number tracking, while ProcessEvent refreshes the report values that
 * GetRtcpStatistics returns. Audio numbers are gathered in blocks of 50, a closed block becomes
 * the short table, and 20 blocks build the long one; GetAudioNetInfo hands these out. m_statLock
 * guards the gap and sequence state, and m_audioLock the audio tables.
 */
#include "statistics/net_analysis.h"

#include <string>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "zorvic.h"

namespace tarn {

namespace {
// Sequence numbers per audio block, lost ones included.
constexpr int32_t kAudioBlock = 50;
// Blocks that make up the long table, which therefore spans 1000 numbers.
constexpr int32_t kLongBlocks = 20;
// Number of times a finished long table is handed out before it is cleared.
constexpr int32_t kLongReports = 4;
}  // namespace

// Starting m_lastRtcpUpdate at the creation time delays the first report by over a second. Members
// are initialised in declaration order, so m_createTime has to be declared ahead of it.
NetAnalysis::NetAnalysis(const TarnPacketId& id, QueltoStreamType type)
    : NetStatistics(id), m_type(type), m_createTime(SteadyMS()), m_lastRtcpUpdate(m_createTime)
{
    m_useRtpSeq = true;
    // For other stream types both tables stay null, and the audio methods return early on that.
    if (m_type == kAudioStream) {
        m_audioNetInfoShort = std::make_shared<AudioNetInfo>();
        m_audioNetInfoLong = std::make_shared<AudioNetInfo>();
    }
}

NetAnalysis::~NetAnalysis() = default;

// A silence of more than 200 between two calls counts as a gap with its full length: from 1000 to
// 1250 adds one gap of 250. Zero in m_lastDatagramTime means nothing has arrived yet.
void NetAnalysis::RecvPacket(uint64_t now)
{
    CriticalSectionScoped guard(m_statLock);
    if (m_lastDatagramTime != 0 && now - m_lastDatagramTime > 200) {
        uint64_t gap = now - m_lastDatagramTime;
        ++m_gapCount;
        m_gapTime += gap;
        TARN_LOG_ID(kTraceError, m_id, "not recv packet time:%lld ", static_cast<long long>(gap));
    }
    m_lastDatagramTime = now;
}

void NetAnalysis::IncomingPacket(uint32_t arrival, const RTPHeader& header, bool& retransmitted)
{
    NetStatistics::IncomingPacket(arrival, header, retransmitted);
    // Done before m_statLock is taken, so m_audioLock is not acquired inside it.
    if (m_type == kAudioStream) {
        AudioUpdateNetInfo(header.seqNum);
    }
    CriticalSectionScoped guard(m_statLock);
    InOrderPacket(header.seqNum);
}

// Moves m_inOrderSeq forward and counts 16-bit wraps for the extended highest number. The caller
// holds m_statLock. The first packet decides whether big or 16-bit numbers are in use, until
// Reinit.
void NetAnalysis::InOrderPacket(const SeqType& seq)
{
    if (!m_inOrderSeq.IsValid()) {
        m_inOrderSeq = seq;
        m_bigSeqMode = seq.IsBigSeqNumMode();
        return;
    }
    if (m_bigSeqMode) {
        if (m_inOrderSeq < seq) {
            m_inOrderSeq = seq;
        }
        return;
    }
    uint16_t l = m_inOrderSeq.LowSeqNum();
    uint16_t n = seq.LowSeqNum();
    bool advance = false;
    if (n > l) {
        // A higher number advances unless it is a late one from before a wrap: with 5 as the
        // highest, 65530 is ignored.
        advance = !(n >= 0xFF01 && l <= 0xFE);
    } else {
        // A lower number advances in two cases: just past a wrap, such as 3 after 65530, or more
        // than 256 behind. After 1000, 700 is accepted but 800 is taken as late. A repeat changes
        // nothing.
        advance = (l > 0xFF00 && n < 0xFF) || (static_cast<int32_t>(n) < static_cast<int32_t>(l) - 256);
    }
    if (advance) {
        // Advancing to a smaller number is counted as one wrap.
        if (seq.SeqNum() < m_inOrderSeq.SeqNum()) {
            ++m_wrapCount;
        }
        m_inOrderSeq = seq;
    }
}

// The base class runs first, so the report is built on its updated figures.
void NetAnalysis::ProcessEvent(uint64_t now)
{
    NetStatistics::ProcessEvent(now);
    UpdateRtcpStatistics(now);
}

// Counts holes whose age at m_subStart lies strictly between the jitter and the jitter plus the
// window. With jitter 40 and a window of 1000, ages 41 to 1039 count; a younger hole may still be
// filled by a late packet. m_statLock is taken before m_lostLock, and other code holding both must
// keep that order.
void NetAnalysis::GetJitterPacketLostCountWithParams(uint32_t& lost, uint32_t& lostNotRetransmitted)
{
    uint32_t jitter = GetCurrentJitter();
    CriticalSectionScoped guard(m_statLock);
    CriticalSectionScoped lostGuard(m_lostLock);
    lost = 0;
    lostNotRetransmitted = 0;
    for (const auto& kv : m_lostMap) {
        int64_t t = SystemU32Dif(m_subStart, kv.second.gapArrival);
        if (static_cast<int64_t>(jitter) < t && t < static_cast<int64_t>(jitter) + m_lossWindowDuration) {
            ++lost;
            if (!kv.second.retransArrived) {
                ++lostNotRetransmitted;
            }
        }
    }
}

// Rebuilds the report values once more than 1000 ms have passed since the last rebuild.
void NetAnalysis::UpdateRtcpStatistics(uint64_t now)
{
    if (now - m_lastRtcpUpdate <= 1000) {
        return;
    }
    m_lastRtcpUpdate = now;
    uint32_t received = GetJitterPacketRecvCount();
    // Without received packets the whole report returns to zero, including the cumulative loss.
    // Leaving here also ensures that total below is at least 1.
    if (received == 0) {
        m_lossPercent = 0;
        m_cumulativeLost = 0;
        m_extendedHighest = 0;
        m_reportJitter = 0;
        if (m_inOrderSeq.IsValid()) {
#if defined(TARN_BUILD_CARRIER)
            TARN_LOG_ID(kTraceDebug, m_id, "Reset statistics, period %d, dataChannel %d", m_periodState,
                        m_dataChannel ? 1 : 0);
#else
            TARN_LOG_ID(kTraceWarn, m_id, "Reset statistics, period %d, dataChannel %d", m_periodState,
                        m_dataChannel ? 1 : 0);
#endif
        }
        return;
    }
    uint32_t lost = 0;
    uint32_t lostNotRe = 0;
    GetJitterPacketLostCountWithParams(lost, lostNotRe);
    uint64_t total = static_cast<uint64_t>(received) + lost;
    // Both steps round up, so a single loss never shows as 0 percent. With 99 received and 1 lost,
    // fraction is (255 + 99) / 100 = 3 and the percentage (300 + 254) / 255 = 2.
    uint64_t fraction = (255ull * lost + total - 1) / total;
    m_lossPercent = static_cast<uint8_t>((fraction * 100 + 254) / 255);
    m_reportJitter = GetCurrentJitter();
    m_periodState = 1;
    // Only losses not made good by a retransmission add up here, while the percentage above
    // includes the repaired ones.
    m_cumulativeLost += lostNotRe;
    // Taken this late because the loss count above locks m_statLock itself.
    CriticalSectionScoped guard(m_statLock);
    if (!m_inOrderSeq.IsValid()) {
        m_extendedHighest = 0;
    } else if (m_bigSeqMode) {
        m_extendedHighest = static_cast<uint32_t>(m_inOrderSeq.SeqNum());
    } else {
        // Each wrap adds 65536, so number 10 after two wraps gives 131082.
        m_extendedHighest = static_cast<uint32_t>(m_inOrderSeq.SeqNum()) + static_cast<uint32_t>(m_wrapCount) * 65536u;
    }
}

// Returns the values of the last UpdateRtcpStatistics without computing new ones. The percentage
// is scaled to 255 and rounded down: 2 percent gives 5.
void NetAnalysis::GetRtcpStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extendedHighestSeq,
                                    uint32_t& jitter) const
{
    fractionLost = static_cast<uint8_t>(static_cast<uint32_t>(m_lossPercent) * 255 / 100);
    cumulativeLost = m_cumulativeLost;
    extendedHighestSeq = m_extendedHighest;
    jitter = m_reportJitter;
}

// Reading restarts the largest jump and the gap figures, so two readers would each see only part
// of them. The other values are left alone.
int32_t NetAnalysis::GetRecvStatistics(TarnReceiveStatistic& stat)
{
    CriticalSectionScoped guard(m_statLock);
    stat.recvBits = m_totalBits;
    stat.recvPackets = m_totalPackets;
    stat.recvBitrate = m_curBitrate[0];
    stat.packetRate = m_packetRate;
    stat.lostRate = m_lostRate[0];
    stat.jitter = m_delayRange[0];
    stat.lostPktCnt = m_cumulativeLost;
    stat.maxContLostPktCnt = m_largestJump;
    stat.recvGapCount = m_gapCount;
    stat.recvGapTime = m_gapTime;
    m_largestJump = 0;
    m_gapCount = 0;
    m_gapTime = 0;
    return 0;
}

// The result has the form that DetectLoss::SetNetInfo takes.
NetInfo NetAnalysis::GetNetInfo(uint64_t now) const
{
    NetInfo info;
    info.outOfOrder = m_ooo.InOooStatus(static_cast<uint32_t>(now));
    info.jitter = GetCurrentJitter();
    return info;
}

// Collects numbers until one reaches the end of the block, then evaluates it. A block starting at
// 100 closes at 149 or above, and the next starts at 150.
void NetAnalysis::AudioUpdateNetInfo(const SeqType& seq)
{
    if (!m_audioNetInfoShort || !m_audioNetInfoLong) {
        return;
    }
    WriteLockScoped guard(m_audioLock);
    if (!m_audioStartSeq.IsValid()) {
        m_audioStartSeq = seq;
    }
    m_audioBlock.insert(seq);
    TARN_LOG_ID(kTraceDebug, m_id, "m_audioStartSeq:%llu, seq:%llu", U(m_audioStartSeq.SeqNum()), U(seq.SeqNum()));
    if (seq - m_audioStartSeq < kAudioBlock - 1) {
        return;
    }
    // The table must be empty first, as the run counters are only ever incremented. On failure the
    // block is kept and the next packet past its end tries again.
    int32_t ret = memset_s(m_audioNetInfoShort.get(), sizeof(AudioNetInfo), 0, sizeof(AudioNetInfo));
    if (ret != 0) {
        TARN_LOG_ID(kTraceError, m_id, "m_audioNetInfoShort memset_s failed! ret:%d", ret);
        return;
    }
    AudioStatNetInfo();
    m_shortReady = true;
    for (int32_t i = 0; i < 20; ++i) {
        m_audioNetInfoLong->items[i].count += m_audioNetInfoShort->items[i].count;
        m_audioNetInfoLong->items[i].value += m_audioNetInfoShort->items[i].value;
    }
    ++m_blockCounter;
    // Values were summed over the blocks and become averages here, while the counts remain sums.
    if (m_blockCounter >= kLongBlocks) {
        for (auto& item : m_audioNetInfoLong->items) {
            item.value /= kLongBlocks;
        }
        m_longReady = true;
        m_blockCounter = 0;
    }
    m_audioBlock.clear();
    m_audioStartSeq = m_audioStartSeq + kAudioBlock;
}

// Received runs use items 10 to 19: a run of 3 raises item 12. Runs of ten or more share item 19,
// so their lengths are summed in recvLong for the later value.
void NetAnalysis::AudioSavePacketStat(uint32_t run, int32_t& recvLong)
{
    if (run >= 1 && run <= 9) {
        ++m_audioNetInfoShort->items[9 + run].count;
    } else if (run >= 10) {
        ++m_audioNetInfoShort->items[19].count;
        recvLong += static_cast<int32_t>(run);
    }
}

// Loss runs use items 0 to 9 in the same way: 3 lost in a row raise item 2, ten or more item 9.
void NetAnalysis::CountLossRun(uint32_t len, int32_t& lossLong)
{
    if (len >= 1 && len <= 9) {
        ++m_audioNetInfoShort->items[len - 1].count;
    } else if (len >= 10) {
        ++m_audioNetInfoShort->items[9].count;
        lossLong += static_cast<int32_t>(len);
    }
}

// Walks the block from newest to oldest and turns it into runs. With start 100 and 100, 101 and
// 104 to 149 received, it finds a received run of 46, a loss run of 2 and a received run of 2. The
// caller holds m_audioLock.
void NetAnalysis::AudioStatNetInfo()
{
    if (!m_audioNetInfoShort || m_audioBlock.empty()) {
        return;
    }
    int32_t lossLong = 0;
    int32_t recvLong = 0;
    SeqType blockEnd = m_audioStartSeq + (kAudioBlock - 1);
    SeqType largest = *m_audioBlock.rbegin();
    if (largest < blockEnd) {
        int32_t d = blockEnd - largest;
        TARN_LOG_ID(kTraceDebug, m_id, "startSeq+49:%llu,  curSeq:%llu, difSn:%d", U(blockEnd.SeqNum()),
                    U(largest.SeqNum()), d);
        CountLossRun(static_cast<uint32_t>(d), lossLong);
    }
    // The newest packet already counts as a run of one.
    uint32_t run = 1;
    auto it = m_audioBlock.rbegin();
    SeqType x = *it;
    for (++it; it != m_audioBlock.rend(); ++it) {
        SeqType y = *it;
        int32_t g = x - y;
        if (g == 1) {
            ++run;
        } else if (g > 1) {
            AudioSavePacketStat(run, recvLong);
            TARN_LOG_ID(kTraceDebug, m_id, "netSeq:%llu,  curSeq:%llu, difSn:%d", U(y.SeqNum()), U(x.SeqNum()), g);
            // A distance of g between neighbours means g - 1 missing numbers.
            CountLossRun(static_cast<uint32_t>(g - 1), lossLong);
            run = 1;
        }
        x = y;
    }
    // The oldest run has no hole behind it to close it inside the loop.
    AudioSavePacketStat(run, recvLong);
    SeqType smallest = *m_audioBlock.begin();
    // Numbers missing at the start of the block: start 100 and smallest 103 give a loss run of 3.
    if (m_audioStartSeq < smallest) {
        int32_t d = smallest - m_audioStartSeq;
        TARN_LOG_ID(kTraceDebug, m_id, "startSeq:%llu,  curSeq:%llu, difSn:%d", U(m_audioStartSeq.SeqNum()),
                    U(smallest.SeqNum()), d);
        CountLossRun(static_cast<uint32_t>(d), lossLong);
    }
    AudioCalNetInfo(recvLong, lossLong);
}

// Turns the counts into thousandths of the block. One loss run of 2 gives 1 * 2 * 1000 / 50 = 40.
void NetAnalysis::AudioCalNetInfo(int32_t longReceived, int32_t longLost)
{
    if (longReceived < 0 || longLost < 0) {
        return;
    }
    AudioNetInfo& info = *m_audioNetInfoShort;
    for (uint32_t k = 0; k < 9; ++k) {
        info.items[k].value = info.items[k].count * (k + 1) * 1000 / kAudioBlock;
        info.items[10 + k].value = info.items[10 + k].count * (k + 1) * 1000 / kAudioBlock;
    }
    // Long runs differ in length, so their summed lengths are used; 20 is 1000 / 50, and 46
    // packets give 920.
    info.items[19].value = static_cast<uint32_t>(longReceived) * 20;
    info.items[9].value = static_cast<uint32_t>(longLost) * 20;
}

void NetAnalysis::PrintNetInfo(AudioNetInfoType type, const AudioNetInfo& info)
{
    // Saves building both strings when they wouldn't be logged.
    if (!LogTrace::CanLog(kTraceInfo)) {
        return;
    }
    std::string loss = type == kAudioNetInfoLong ? "long loss: " : "short loss: ";
    std::string good = type == kAudioNetInfoLong ? " | long good: " : " | short good: ";
    char buf[64];
    for (int32_t i = 0; i < 10; ++i) {
        // The label is the run length, with 10 standing for ten or more.
        snprintf(buf, sizeof(buf), "%d-(%u, %u) ", i + 1, info.items[i].count, info.items[i].value);
        loss += buf;
        snprintf(buf, sizeof(buf), "%d-(%u, %u) ", i + 1, info.items[10 + i].count, info.items[10 + i].value);
        good += buf;
    }
    TARN_LOG_ID(kTraceInfo, m_id, "%s | %s", loss.c_str(), good.c_str());
}

// Meant for polling: a finished long table goes first and is returned by four calls, a short one
// by one call. If neither is ready, out stays unchanged. The write lock is needed because reading
// changes the flags and counters.
AudioNetInfoType NetAnalysis::GetAudioNetInfo(AudioNetInfo& out)
{
    if (!m_audioNetInfoShort || !m_audioNetInfoLong) {
        return kAudioNetInfoNone;
    }
    WriteLockScoped guard(m_audioLock);
    if (m_longReady) {
        ++m_longReportCounter;
        int32_t ret = memcpy_s(&out, sizeof(out), m_audioNetInfoLong.get(), sizeof(AudioNetInfo));
        if (ret != 0) {
            TARN_LOG_ID(kTraceError, m_id, "m_audioNetInfoLong memcpy_s failed! ret:%d", ret);
            return kAudioNetInfoNone;
        }
        PrintNetInfo(kAudioNetInfoLong, out);
        if (m_longReportCounter < kLongReports) {
            return kAudioNetInfoLong;
        }
        // Fourth delivery: the long table is emptied so that the next 20 blocks start from zero.
        // out was filled before, so a failed clear is only logged.
        m_longReady = false;
        m_longReportCounter = 0;
        ret = memset_s(m_audioNetInfoLong.get(), sizeof(AudioNetInfo), 0, sizeof(AudioNetInfo));
        if (ret != 0) {
            TARN_LOG_ID(kTraceError, m_id, "m_audioNetInfoLong memset_s failed! ret:%d", ret);
        }
        return kAudioNetInfoLong;
    }
    if (m_shortReady) {
        // Cleared before copying, so each short table is offered once.
        m_shortReady = false;
        int32_t ret = memcpy_s(&out, sizeof(out), m_audioNetInfoShort.get(), sizeof(AudioNetInfo));
        if (ret != 0) {
            TARN_LOG_ID(kTraceError, m_id, "m_audioNetInfoShort memcpy_s failed! ret:%d", ret);
            return kAudioNetInfoNone;
        }
        PrintNetInfo(kAudioNetInfoShort, out);
        ret = memset_s(m_audioNetInfoShort.get(), sizeof(AudioNetInfo), 0, sizeof(AudioNetInfo));
        if (ret != 0) {
            TARN_LOG_ID(kTraceError, m_id, "m_audioNetInfoShort memset_s failed! ret:%d", ret);
        }
        return kAudioNetInfoShort;
    }
    return kAudioNetInfoNone;
}

// Resets the base class, then the report values and sequence state. The next packet again counts
// as the first and sets the numbering mode anew.
void NetAnalysis::Reinit()
{
    NetStatistics::Reinit();
    CriticalSectionScoped guard(m_statLock);
    m_lossPercent = 0;
    m_cumulativeLost = 0;
    m_extendedHighest = 0;
    m_reportJitter = 0;
    m_inOrderSeq = SeqType();
    m_wrapCount = 0;
    m_periodState = 0;
}

}  // namespace tarn
