/*
 * Keeps one bit per packet for a running window of sequence numbers and turns such lists into loss
 * figures. On the receiving side BitListConditions classes each packet, and GenerateLostBitList
 * then marks it or closes the window, keeps the finished list and starts the next. On the
 * analysing side ParseBitMap unpacks a list, CalAvgLossRate enters its figures in a history of the
 * latest lists, and GetOverThrTimes judges that history, so they must run in this order. Both
 * sides share the bit layout written by SetBit.
 */
#include "statistics/rtcp_process_xr.h"

#include <algorithm>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "zorvic.h"

namespace tarn {

namespace {
constexpr uint32_t kMaxRuns = 500;
constexpr uint32_t kShortRun = 50;
}  // namespace

RtcpProcessXr::RtcpProcessXr(const TarnPacketId& id) : m_id(id)
{
    std::fill(std::begin(m_lost), std::end(m_lost), -1);
    std::fill(std::begin(m_packets), std::end(m_packets), -1);
    std::fill(std::begin(m_longest), std::end(m_longest), -1);
    std::fill(std::begin(m_worst), std::end(m_worst), -1);
}

RtcpProcessXr::~RtcpProcessXr()
{
    TARN_LOG_ID(kTraceDebug, m_id, "enter");
}

uint64_t RtcpProcessXr::Now() const
{
    return m_now ? m_now() : SteadyMS();
}

// Each pair of bytes holds 15 packets, highest bit first: seven in the first byte, whose top bit
// stays 0, and eight in the second. Offset 20 gives chunk 1, r 5 and sets 0x02 in list[2]; offset
// 22 gives r 7 and sets 0x80 in list[3].
void RtcpProcessXr::SetBit(uint8_t* list, uint32_t k)
{
    uint32_t chunk = k / 15;
    uint32_t r = k % 15;
    if (2 * chunk + 1 >= kBitListSize) {
        return;  // beyond what one list can describe
    }
    if (r <= 6) {
        list[2 * chunk] |= static_cast<uint8_t>(1u << (6 - r));
    } else {
        list[2 * chunk + 1] |= static_cast<uint8_t>(1u << (14 - r));
    }
}

int32_t RtcpProcessXr::BitListConditions(uint16_t cur, uint32_t sendTime, uint32_t jitter,
                                         const std::pair<uint16_t&, uint16_t&>& range,
                                         std::pair<uint32_t, uint64_t> times) const
{
    uint16_t first = range.first;
    uint16_t last = range.second;
    int32_t f = SystemU16Dif(cur, first);
    int32_t g = SystemU16Dif(cur, last);
    uint64_t age = Now() - times.second;
    int32_t t = SystemU32Dif(times.first, sendTime);
    TARN_LOG_ID(kTraceDebug, m_id,
                "statsTimeDif %llu, netjitter %u, cur %u, start %u, end %u,seqStNoDif %d, seqEdNoDif %d, timedif %d, "
                "fsttime %u, rtpSendTime %u",
                static_cast<unsigned long long>(age), jitter, cur, first, last, f, g, t, times.first, sendTime);
    // In order and within the window's first second: the packet extends it. The packet that opened
    // the window lands here too, with f, g and t all 0.
    if (age < 1000 && f >= 0 && f <= kMaxWindowOffset && g >= 0 && t <= 0) {
        return 1;
    }
    // The case above has taken the newer packets that still fit, so here the window is at least a
    // second old or the offset is over 2248, and it has to be closed.
    if (f >= 0 && g > 0 && t <= 0) {
        return 2;
    }
    // A late packet from behind the newest one still counts, and jitter lengthens the wait: with a
    // jitter of 80 it is taken while the window is younger than 1080 ms.
    if (age < static_cast<uint64_t>(jitter) + 1000 && SystemU16Dif(last, first) <= kMaxWindowOffset && f >= 1 &&
        f <= kMaxWindowOffset && g < 0 && t >= 0) {
        return 3;
    }
    return 0;
}

void RtcpProcessXr::GenerateLostBitList(const SeqType& seq, uint32_t sendTime, uint32_t jitter,
                                        std::pair<uint16_t&, uint16_t&>& range, std::pair<uint32_t&, uint64_t&>& times)
{
    uint16_t cur = seq.LowSeqNum();
    int32_t flag = BitListConditions(cur, sendTime, jitter, range, {times.first, times.second});
    TARN_LOG_ID(kTraceDebug, m_id, "flag %d, seqnum %u", flag, cur);
    uint16_t& first = range.first;
    uint16_t& last = range.second;
    switch (flag) {
        case 3:
            SetBit(m_bitListCur, static_cast<uint32_t>(SystemU16Dif(cur, first)));
            break;
        case 1:
            SetBit(m_bitListCur, cur == first ? 0u : static_cast<uint32_t>(SystemU16Dif(cur, first)));
            last = cur;
            times.first = sendTime;
            break;
        // The finished list and its ends must be copied out before the current list is cleared and
        // range is moved. With a window of 100 to 180 and cur 183, the next one starts at 181 with
        // offset 2 set, so 181 and 182 read as lost until they turn up.
        case 2: {
            m_generated = true;
            m_statsPktStNoLast = first;
            m_statsPktEdNoLast = last;
            if (memcpy_s(m_bitListLast, sizeof(m_bitListLast), m_bitListCur, sizeof(m_bitListCur)) != 0) {
                TARN_LOG_ID(kTraceError, m_id, "memcpy error");
            }
            std::fill(std::begin(m_bitListCur), std::end(m_bitListCur), 0);
            first = static_cast<uint16_t>(last + 1);
            last = cur;
            int32_t off = SystemU16Dif(cur, first);
            if (off >= 0 && off <= kMaxWindowOffset) {
                SetBit(m_bitListCur, static_cast<uint32_t>(off));
            }
            times.second = Now();
            times.first = sendTime;
            TARN_LOG_ID(kTraceInfo, m_id, "m_statsPktStNoLast %u, m_statsPktEdNoLast %u", m_statsPktStNoLast,
                        m_statsPktEdNoLast);
            break;
        }
        default:
            break;
    }
}

// Returns the zero defaults and leaves the history alone when frameRate is 0, the list is null or
// the range is too long. bitList is consumed: ParseBitMap clears the bits it reads.
XrLossResult RtcpProcessXr::AnalyzeLostDistribution(uint16_t begin, uint16_t end, uint8_t* bitList,
                                                    uint32_t frameRate)
{
    XrLossResult result;
    // The 16-bit casts carry the count over a sequence wrap: 65530 to 5 gives 12 packets.
    uint16_t pktNum = static_cast<uint16_t>(static_cast<uint16_t>(end - begin) + 1);
    std::vector<uint8_t> flags(static_cast<size_t>(pktNum) + 8, 0);
    if (frameRate == 0 || bitList == nullptr) {
        return result;
    }
    uint32_t rem = pktNum % 15;
    // A remainder of 1 to 6 adds one byte, 7 or more adds two: 20 packets give 3 bytes, 22 give 4.
    // ParseBitMap also stops at pktNum, so a byte beyond the last packet is not read.
    uint32_t byteCount = 2 * (pktNum / 15) + (rem > 6 ? 2 : (rem >= 1 ? 1 : 0));
    if (byteCount >= kBitListSize) {
        return result;
    }
    uint16_t received = 0;
    uint16_t longest = ParseBitMap(pktNum, static_cast<uint16_t>(byteCount), received, flags, bitList);
    float rate = CalAvgLossRate(pktNum, received, longest, flags, frameRate);
    result.overThresholdCount = GetOverThrTimes(rate);
    result.avgLossRate = rate;
    return result;
}

// A run of zeros is entered as a loss run once a received packet closes it. received is added to,
// not reset, so the caller starts it at 0.
uint16_t RtcpProcessXr::ParseBitMap(uint16_t pktNum, uint16_t byteCount, uint16_t& received,
                                    std::vector<uint8_t>& flags, uint8_t* bitList)
{
    uint32_t read = 0;
    uint32_t run = 0;
    uint32_t runs = 0;
    uint16_t longest = 0;
    uint32_t shortLoss = 0;
    bool stop = false;
    if (flags.size() < pktNum) {
        flags.resize(pktNum, 0);
    }
    for (uint32_t b = 0; b < byteCount && read < pktNum && !stop; ++b) {
        bool even = (b % 2) == 0;
        if (even) {
            bitList[b] &= 0x7F;
        }
        int32_t top = even ? 6 : 7;
        for (int32_t bit = top; bit >= 0 && read < pktNum; --bit) {
            uint8_t v = static_cast<uint8_t>((bitList[b] >> bit) & 1u);
            if (v == 0) {
                ++run;
            } else if (run > 0) {
                longest = std::max<uint16_t>(longest, static_cast<uint16_t>(run));
                // Closed runs of 3 and 60 in a list of 100 packets give a short-run share of 0.03,
                // as the longer one is left out.
                if (run <= kShortRun) {
                    shortLoss += run;
                }
                run = 0;
                ++runs;
            }
            received = static_cast<uint16_t>(received + v);
            flags[read++] = v;
            bitList[b] &= static_cast<uint8_t>(~(1u << bit));
            if (runs >= kMaxRuns) {
                stop = true;
                break;
            }
        }
    }
    if (pktNum != 0) {
        m_avgShortRunLoss = static_cast<float>(shortLoss) / static_cast<float>(pktNum);
    }
    m_lastAnalysisTime = Now();
    return longest;
}

float RtcpProcessXr::CalAvgLossRate(uint16_t pktNum, uint16_t received, uint16_t longestRun,
                                    const std::vector<uint8_t>& flags, uint32_t frameRate)
{
    if (frameRate == 0) {
        TARN_LOG_ID(kTraceError, m_id, "CalAvgLossRate The denominator is zero.");
        return 0.0f;
    }
    // Window length, rounded up: 100 packets at a frame rate of 30 give (100 + 29) / 30 = 4.
    uint32_t w = (static_cast<uint32_t>(pktNum) + frameRate - 1) / frameRate;
    uint32_t worst = 0;
    // Every window, the one ending at the last packet included.
    if (w >= 1 && pktNum >= w && flags.size() >= pktNum) {
        uint32_t zeros = 0;
        for (uint32_t i = 0; i < w; ++i) {
            zeros += flags[i] == 0 ? 1 : 0;
        }
        worst = zeros;
        for (uint32_t s = 1; s + w <= pktNum; ++s) {
            zeros -= flags[s - 1] == 0 ? 1 : 0;
            zeros += flags[s + w - 1] == 0 ? 1 : 0;
            worst = std::max(worst, zeros);
        }
    }
    // Goes from the oldest slot down so that no entry is overwritten before it has been copied;
    // the oldest list drops out.
    for (int32_t i = kHistorySize - 1; i > 0; --i) {
        m_lost[i] = m_lost[i - 1];
        m_packets[i] = m_packets[i - 1];
        m_longest[i] = m_longest[i - 1];
        m_worst[i] = m_worst[i - 1];
    }
    m_lost[0] = static_cast<int16_t>(pktNum - received);
    m_packets[0] = static_cast<int16_t>(pktNum);
    m_longest[0] = static_cast<int16_t>(longestRun);
    m_worst[0] = static_cast<int16_t>(worst);
    int32_t totalLost = 0;
    int32_t total = 0;
    for (int32_t i = 0; i < kHistorySize && m_packets[i] != -1; ++i) {
        totalLost += m_lost[i];
        total += m_packets[i];
    }
    float rate = total > 0 ? static_cast<float>(totalLost) / static_cast<float>(total) : 0.0f;
    TARN_LOG_ID(kTraceInfo, m_id,
                "LTRF avgLossRate: %.4f, totalLossNum:%d, totalNum:%d, pktnum %u, recevedpktnum %u",
                static_cast<double>(rate), totalLost, total, pktNum, received);
    return rate;
}

uint16_t RtcpProcessXr::GetOverThrTimes(float rate) const
{
    // The limit rises with the loss rate: 0.01 gives 3, 0.03 gives 5. Older lists are judged by
    // the present limit too, so the count can change through the rate alone.
    int16_t thr = rate < 0.02f ? 3 : rate < 0.05f ? 5 : rate < 0.1f ? 8 : rate < 0.15f ? 10 : 12;
    uint16_t n = 0;
    for (int32_t i = 0; i < kHistorySize; ++i) {
        if (m_packets[i] == -1) {
            continue;
        }
        if (m_longest[i] > thr || m_worst[i] > thr) {
            ++n;
        }
    }
    return n;
}

}  // namespace tarn
