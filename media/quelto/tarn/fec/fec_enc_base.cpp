/*
 * Plans how many FEC packets protect each group of media packets, and gathers the packets until a
 * group is ready for InputFrame. Network reports become a mean loss, which with the group size
 * selects a redundancy rate in percent from a table; holds keep that rate from falling at once.
 * CalcFecInfo or UpdateFecInfo sets the group size and FEC count, and for packets of the encoder's
 * own source this must come before InputPacket, which otherwise lets them go. Members change
 * without a lock here; only the held loss, shared by the whole process, has a mutex.
 */
#include "fec/fec_enc_base.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

// The row is the number of data packets less one, the column the loss in whole percent, and an
// entry counts FEC packets for that many data packets.
const int16_t FecEncBase::m_vexmarChkTab[kFecChkRows][kFecChkCols] = {
#include "fec/fec_chk_table.inc"
};

namespace {

// Rounds up, so 7 over 3 gives 3. A zero divisor gives 0 instead of a fault, and a + b - 1 has to
// stay within 32 bits.
uint32_t CeilDiv(uint32_t a, uint32_t b)
{
    return b == 0 ? 0 : (a + b - 1) / b;
}

// The loss held for HeldLoss and the time it was taken over. Until used is set, the other two
// values mean nothing.
struct HeldLossRecord {
    std::mutex mutex;
    bool used = false;
    float loss = 0.0f;
    uint64_t time = 0;
};

// One record serves every encoder in the process, so a loss seen by one can raise the rate of
// another. The local static is built on first use, which C++ makes thread-safe.
HeldLossRecord& HeldLossState()
{
    static HeldLossRecord record;
    return record;
}

}  // namespace

FecEncBase::FecEncBase(uint32_t poolOwnerId, const TarnPacketId& packetId)
    : m_poolOwnerId(poolOwnerId), m_packetId(packetId)
{
}

FecEncBase::~FecEncBase()
{
    // A group still open at destruction holds a reference on each of its packets, which has to be
    // given back.
    ClearGroupMaterial();
}

uint64_t FecEncBase::Now() const
{
    return m_now != nullptr ? m_now() : SteadyMS();
}

// Gives back the references InputPacket took. List and count are emptied together, because
// InputPacket compares the count with the planned group size.
void FecEncBase::ClearGroupMaterial()
{
    for (BufferWrapper<RtpPacket>* w : m_groupMaterial) {
        w->DecReference();
    }
    m_groupMaterial.clear();
    m_groupPktCnt = 0;
}

void FecEncBase::SetHeaderLen(uint32_t len)
{
    m_headerLen = len;
    TARN_LOG_ID(kTraceInfo, m_packetId, "m_headerLen %u", len);
}

void FecEncBase::SetPacketSource(uint32_t src)
{
    m_packetSource = src;
    TARN_LOG_ID(kTraceInfo, m_packetId, "packetSource %d", static_cast<int32_t>(src));
}

void FecEncBase::EnableE2ESn(bool b)
{
    m_enableE2ESn = b;
    TARN_LOG_ID(kTraceInfo, m_packetId, "enableE2ESn:%d", b ? 1 : 0);
}

#if defined(TARN_BUILD_CARRIER)
void FecEncBase::SetMaxDivideLength(uint32_t len)
{
    if (len != m_maxDivideLength) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "maxDivideLen: %u,oid:%u.", len, m_poolOwnerId);
    }
    // This is the length before any FEC header room; CalcFecInfo takes that room off the same
    // member.
    m_maxDivideLength = len;
}
#endif

int32_t FecEncBase::SetMinRedRate(uint32_t r)
{
    // A refused value leaves the earlier minimum in force.
    if (r > MinRedRateLimit()) {
        TARN_LOG_ID(kTraceError, m_packetId, "error value: %u", r);
        return -1;
    }
    m_minRedRate = r;
    return 0;
}

// Returns the redundancy in percent for k data packets at a loss in percent. It also records the
// rate in m_tableRate, which InputPacket reads to decide whether to gather packets, so a mere
// query has to restore that member, as OpenGroupFecFits does. With k of 0 nothing is recorded.
uint32_t FecEncBase::CalcVexmarRedRate(uint32_t k, float loss)
{
    if (k == 0) {
        return m_minRedRate;
    }
    if (loss < 0.001f) {
        // The minimum is a planned rate like any other: recorded here, or the
        // packets of a stream without loss reports never form a group and
        // the minimum protects nothing until the first loss is seen.
        m_tableRate = m_minRedRate;
        return m_minRedRate;
    }
    float fecLoss = loss;
    // With retransmission on, FEC needs to cover only the loss left after the n transmissions that
    // fit the delay budget. For a round trip of 100, no m_upDelay and a target of 300, base is 70,
    // q is 2 and n is 3; a loss of 10 percent then shrinks to 0.1.
    if (m_arqEnabled == 1 && m_codecType != 3) {
        uint64_t base = static_cast<uint64_t>(m_rtt * 0.5 + 20);
        uint32_t n = 1;
        // A round trip of 0 would divide by zero below, so n stays 1 and the loss is used as
        // measured.
        if (m_rtt != 0) {
            base += m_upDelay;
            if (m_targetDelay > base) {
                // Saturates: a wrap would fall back to one transmission just
                // when the budget holds the most retransmissions.
                uint64_t q = (m_targetDelay - base) / m_rtt;
                n = 1 + static_cast<uint32_t>(q > 255 ? 255 : q);
            }
        }
        fecLoss = static_cast<float>(std::pow(static_cast<double>(loss) / 100.0, static_cast<double>(n)) * 100.0);
    }
    // The fraction is cut off, so 4.9 reads column 4, and losses beyond the table use its last
    // column.
    uint32_t column = static_cast<uint32_t>(fecLoss);
    if (column > kFecChkCols - 1) {
        column = kFecChkCols - 1;
    }
    uint32_t row = (k < kFecChkRows ? k : kFecChkRows) - 1;
    // Turns the packet count into a percentage. An entry of 2 for 6 packets gives 33, and callers
    // rounding 33 * 6 / 100 up get 2 again. Groups larger than the table use the percentage of its
    // last row.
    uint32_t rate = static_cast<uint32_t>(m_vexmarChkTab[row][column]) * 100 / (row + 1);
    if (rate < m_minRedRate) {
        rate = m_minRedRate;
    }
    m_tableRate = rate;
    TARN_LOG_ID(kTraceDebug, m_packetId, "pktNum %u, rtt %u, smooth_lossRate %.4f, fec_lostrate %.4f, redRate %u", k,
                m_rtt, static_cast<double>(loss), static_cast<double>(fecLoss), rate);
    return rate;
}

void FecEncBase::UpdateNetworkStatus(const NetworkStatus& s)
{
    if (m_lossSampleCnt < 10) {
        m_lossSamples[m_lossSampleCnt] = s.loss;
        ++m_lossSampleCnt;
        float n = static_cast<float>(m_lossSampleCnt);
        // Running mean until ten samples exist: a loss of 4 followed by 10 gives (1 * 4 + 10) / 2
        // = 7.
        m_adjustLoss = ((n - 1.0f) * m_adjustLoss + s.loss) / n;
    } else {
        float sum = 0.0f;
        // Drops the oldest sample and sums the window afresh, so rounding errors do not pile up
        // from report to report.
        for (int i = 0; i < 9; ++i) {
            m_lossSamples[i] = m_lossSamples[i + 1];
            sum += m_lossSamples[i];
        }
        m_lossSamples[9] = s.loss;
        sum += s.loss;
        m_adjustLoss = sum / 10.0f;
    }
    m_rtt = s.rtt;
    m_lastStatus = s;
    if (IsBlockFec()) {
        if (!m_groupSizeHistory.empty()) {
            uint32_t sum = 0;
            for (uint16_t v : m_groupSizeHistory) {
                sum += v;
            }
            // Uses the average size of recently closed groups, since no frame is at hand here.
            // Recorded groups hold at least one packet, so the average cannot be 0.
            m_redRate = CalcVexmarRedRate(sum / static_cast<uint32_t>(m_groupSizeHistory.size()), m_adjustLoss);
        } else if (m_adjustLoss < 0.001f) {
            m_redRate = 0;
        }
    }
    SmoothRedRate(s.rtt, s.time);
}

// Lets a rise through at once but delays a fall. With 50 held and 20 fresh, the rate stays 50 for
// the first 6 seconds, is then 35 if the round trip is 100 or more and otherwise 20, and from 12
// seconds on 20 becomes the new held rate.
void FecEncBase::SmoothRedRate(uint32_t rtt, uint64_t now)
{
    uint32_t fresh = m_redRate;
    if (m_holdRate > fresh) {
        uint64_t age = now - m_holdTime;
        if (age <= 5999) {
            m_redRate = m_holdRate;
        } else if (age < 12000) {
            m_redRate = rtt >= 100 ? (m_holdRate + fresh) / 2 : fresh;
        } else {
            m_holdRate = fresh;
            m_holdTime = now;
        }
    } else {
        m_holdRate = fresh;
        m_holdTime = now;
    }
    // The same steps on a second hold, which SetFecInfo moves only when asked to reset the
    // smoothing. The result does not change m_redRate.
    uint32_t calRedRate = fresh;
    if (m_calHoldRate > fresh) {
        uint64_t age = now - m_calHoldTime;
        if (age <= 5999) {
            calRedRate = m_calHoldRate;
        } else if (age < 12000) {
            calRedRate = rtt >= 100 ? (m_calHoldRate + fresh) / 2 : fresh;
        } else {
            m_calHoldRate = fresh;
            m_calHoldTime = now;
        }
    } else {
        m_calHoldRate = fresh;
        m_calHoldTime = now;
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "Smooth: rtt %u, m_redRate %u, calRedRate %u", rtt, m_redRate, calRedRate);
}

void FecEncBase::SetFecInfo(uint32_t rate, bool resetSmoothing, bool ignored)
{
    (void)ignored;
    uint32_t r = rate > 100 ? 100 : rate;
    uint64_t now = Now();
    if (resetSmoothing) {
        m_calHoldRate = r;
        m_calHoldTime = now;
    }
    m_redRate = r;
    // The hold has to follow the new rate, or the next network report could bring back an older,
    // higher one.
    m_holdRate = r;
    m_holdTime = now;
    // With a rate but no FEC count yet, a group of 6 is planned so that packets can be gathered
    // before the first frame plan. The table's rate then replaces the caller's: 33 percent of 6
    // gives 2 FEC packets.
    if (m_redRate != 0 && m_fecNum == 0 && m_fecType != kFecTypeRed) {
        m_redRate = CalcVexmarRedRate(6, m_adjustLoss);
        m_pktNum = m_framePktLeft = 6;
        uint32_t fec = CeilDiv(6 * m_redRate, 100);
        m_fecNum = fec < m_maxGroupDataCnt ? fec : m_maxGroupDataCnt;
        TARN_LOG_ID(kTraceInfo, m_packetId, "#FEC update fec Info: dataNum:%d, fecNum:%d, red:%d", 6,
                    static_cast<int32_t>(m_fecNum), static_cast<int32_t>(m_redRate));
    }
}

// Plans one group of dataNum packets without a frame. For kFecTypeRed the plan is left as it is
// and the call still reports success.
int32_t FecEncBase::UpdateFecInfo(uint32_t dataNum)
{
    if (m_fecType == kFecTypeRed) {
        return 0;
    }
    m_redRate = CalcVexmarRedRate(dataNum, m_adjustLoss);
    m_pktNum = m_framePktLeft = dataNum;
    uint32_t fec = CeilDiv(dataNum * m_redRate, 100);
    m_fecNum = fec < m_maxGroupDataCnt ? fec : m_maxGroupDataCnt;
    TARN_LOG_ID(kTraceInfo, m_packetId, "#FEC update fec Info: dataNum:%d, fecNum:%d, red:%d",
                static_cast<int32_t>(dataNum), static_cast<int32_t>(m_fecNum), static_cast<int32_t>(m_redRate));
    return 0;
}

// Keeps a loss peak for 6 seconds, lets it sink towards the current loss until 12 seconds, then
// takes the current one. A loss at or above the held one takes over at once and restarts the time.
float FecEncBase::HeldLoss(float current, uint64_t now)
{
    HeldLossRecord& rec = HeldLossState();
    std::lock_guard<std::mutex> guard(rec.mutex);
    if (!rec.used) {
        rec.used = true;
        rec.time = now;
        rec.loss = current;
        return current;
    }
    uint64_t age = now - rec.time;
    if (rec.loss > current && age <= 6000) {
        return rec.loss;
    }
    if (rec.loss > current && age <= 12000) {
        // With 10 held, 4 current and an age of 9 seconds, the factor is 0.5 and the result 7. The
        // lowered value is stored while the time stays, so further calls in this span each take
        // off another part.
        rec.loss -= (static_cast<float>(age) / 6000.0f - 1.0f) * (rec.loss - current);
        return rec.loss;
    }
    rec.loss = current;
    rec.time = now;
    return current;
}

void FecEncBase::ResetHeldLoss()
{
    HeldLossRecord& rec = HeldLossState();
    std::lock_guard<std::mutex> guard(rec.mutex);
    rec.used = false;
    rec.loss = 0.0f;
    rec.time = 0;
}

// Suggests how many packets a frame is split into. The result may be fewer than divLen allows,
// because CalcFecInfo caps the piece length and counts again. divLen must not be 0.
uint32_t FecEncBase::CalcPktNum(uint32_t len, float loss, uint32_t divLen, uint32_t headerLen) const
{
    uint32_t def = CeilDiv(len, divLen);
    if (loss < 0.001f || m_codecType == 0 || m_codecType == 3) {
        return def;
    }
    float result;
    if (len <= 40000) {
        static const float kSmall[15] = {0.9999097f,      0.0048169419f,   -3.3632182e-15f, 0.064360961f,
                                         -0.025521498f,   -5.8198742e-07f, 8.456777e-18f,   2.4468749e-05f,
                                         -1.1430185e-05f, -1.2251485e-17f, 1.6781417e-17f,  1.4040418e-17f,
                                         -0.00096495694f, -0.00029596087f, 0.00020559211f};
        static const float kLarge[15] = {11.239997f,      0.0017143229f,   -0.013838613f,   0.40305066f,
                                         -0.04315105f,    -5.7203273e-09f, -1.7191797e-07f, 9.9918925e-06f,
                                         -6.3658545e-06f, 6.0718794e-06f,  0.00024533205f,  -8.588113e-05f,
                                         -0.007208275f,   -0.0051008873f,  0.0016054095f};
        // Coefficients and the terms below are bound by index: constant, four linear terms, then
        // the products. Changing the order of one side alone changes the result.
        const float* c = len <= 3999 ? kSmall : kLarge;
        float L = static_cast<float>(len);
        float D = static_cast<float>(divLen);
        float x = loss;
        float H = static_cast<float>(headerLen);
        float p = c[0];
        p += c[1] * L;
        p += c[2] * D;
        p += c[3] * x;
        p += c[4] * H;
        p += c[5] * L * L;
        p += c[6] * L * D;
        p += c[7] * L * x;
        p += c[8] * L * H;
        p += c[9] * D * D;
        p += c[10] * D * x;
        p += c[11] * D * H;
        p += c[12] * x * x;
        p += c[13] * x * H;
        p += c[14] * H * H;
        result = std::round(p);
    } else {
        result = static_cast<float>(def);
    }
    if (result < 1.0f || result > static_cast<float>(len)) {
        return 1;
    }
    return static_cast<uint32_t>(result);
}

int32_t FecEncBase::CalcFecInfo(const TarnFrameInfo& frame, FrameFecInfo& info)
{
    if (frame.data == nullptr || frame.length == 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "No data");
        return -1;
    }
    if (m_maxDivideLength == 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "MTU %u is illegal", m_maxDivideLength);
        return -1;
    }
    if ((m_minRedRate != 0 || m_adjustLoss >= 0.001f) && !info.headRoomTaken) {
        // A length at or below the header room leaves nothing to divide.
        if (m_maxDivideLength <= info.fixedFecHeadLen) {
            TARN_LOG_ID(kTraceError, m_packetId, "MTU %u is illegal", m_maxDivideLength);
            return -1;
        }
        // The member itself shrinks, and the flag in info keeps a second call with the same info
        // from taking the room twice.
        m_maxDivideLength -= info.fixedFecHeadLen;
        info.headRoomTaken = true;
    }
    uint32_t n = CalcPktNum(frame.length, m_adjustLoss, m_maxDivideLength, m_headerLen);
    uint32_t div = CeilDiv(frame.length, n);
    // The cap decides when the suggestion is too low: 3000 bytes in 2 packets would be 1500 each,
    // but a limit of 1200 holds, and the count below becomes 3.
    info.nalDivLen = div < m_maxDivideLength ? div : m_maxDivideLength;
    uint32_t count = CeilDiv(frame.length, info.nalDivLen);
    if (count != 1) {
        TARN_LOG_ID(kTraceDebug, m_packetId,
                    "ts %u, lenth %u, framePktNum %u, nalDivLen %u, m_adjustLoss %.3f, mtu %u, headerlen %u",
                    frame.timestamp, frame.length, count, info.nalDivLen, static_cast<double>(m_adjustLoss),
                    m_maxDivideLength, m_headerLen);
    }
    uint32_t P = m_codecType == 3 ? 3 : count;
    if (IsBlockFec()) {
        // Splits the packets into groups of nearly equal size instead of leaving a small rest: 13
        // packets with a limit of 10 make 2 groups, planned at 7 and closing with 7 and 6.
        uint32_t groups = CeilDiv(P, m_maxGroupDataCnt);
        m_groupCnt = static_cast<uint8_t>(groups);
        info.groupDataNum = static_cast<uint16_t>(CeilDiv(P, groups));
        float loss = m_codecType == 3 ? HeldLoss(m_adjustLoss, Now()) : m_adjustLoss;
        uint32_t rate = CalcVexmarRedRate(info.groupDataNum, loss);
        // The block scheme builds nothing for more FEC packets than a group
        // may hold data packets: a large frame at a high rate keeps that many.
        info.groupFecNum = static_cast<uint16_t>(std::min<uint32_t>(CeilDiv(rate * info.groupDataNum, 100),
                                                                     m_maxGroupDataCnt));
        if (rate != 0 || m_holdRate != 0) {
            TARN_LOG_ID(kTraceDebug, m_packetId,
                        "fecinfo ts %u, packetNum %u, totalpkttmp %u, fecNum %u, loss %.2f, rtt %u, redRate %u,"
                        "m_targetDelay %llu, m_upDelay %llu",
                        frame.timestamp, static_cast<uint32_t>(info.groupDataNum), P,
                        static_cast<uint32_t>(info.groupFecNum), static_cast<double>(loss), m_rtt, rate,
                        static_cast<unsigned long long>(m_targetDelay), static_cast<unsigned long long>(m_upDelay));
        }
    }
    // Reached when FEC is planned although the check above saw neither a minimum rate nor loss, as
    // the held loss can cause. The room comes off the piece length, which stays at least 1 so that
    // the subtraction cannot wrap.
    if (info.groupFecNum != 0 && !info.headRoomTaken) {
        info.nalDivLen = info.nalDivLen > info.fixedFecHeadLen ? info.nalDivLen - info.fixedFecHeadLen : 1;
    }
    // InputPacket counts this down to find the frame's last packet, while m_pktNum is the size at
    // which a group closes.
    m_framePktLeft = P;
    m_pktNum = info.groupDataNum;
    m_fecNum = info.groupFecNum;
    return 0;
}

uint8_t FecEncBase::CalcMinPktNum(const TarnFrameInfo& frame, bool halve) const
{
    uint8_t n;
    if (m_redRate == 0 || m_adjustLoss < 0.001f || m_codecType == 0 || m_codecType == 3) {
        n = 1;
    } else if (m_streamType2) {
        n = 6;
    } else if (m_redRate >= 100) {
        n = 12;
    } else if (m_redRate >= 30 && frame.length > 1500) {
        n = 8;
    } else {
        n = 6;
    }
    // Halving turns 12 into 6 but 1 into 0, so a caller that asks for it has to expect zero.
    return halve ? static_cast<uint8_t>(n >> 1) : n;
}

bool FecEncBase::OpenGroupFecFits(uint32_t k)
{
    // Only a question: the planned rate stays what the message's own plan set.
    const uint32_t planned = m_tableRate;
    const bool fits = CeilDiv(CalcVexmarRedRate(k, m_adjustLoss) * k, 100) <= m_maxGroupDataCnt;
    m_tableRate = planned;
    return fits;
}

void FecEncBase::EncodeOpenGroup()
{
    // The group may hold fewer packets than planned, so size, rate and FEC count are worked out
    // again from what is really there.
    m_pktNum = static_cast<uint32_t>(m_groupMaterial.size());
    uint32_t rate = CalcVexmarRedRate(m_pktNum, m_adjustLoss);
    // The scheme builds nothing for more FEC packets than its limit: a group
    // the timer closes after a burst keeps the most it can carry.
    const uint32_t fec = CeilDiv(rate * m_pktNum, 100);
    m_fecNum = fec < m_maxGroupDataCnt ? fec : m_maxGroupDataCnt;
    InputFrame(m_groupMaterial, GroupInfo(3, false));
    // Comes after InputFrame because the group's references keep the packets alive while they are
    // encoded.
    ClearGroupMaterial();
    TARN_LOG_ID(kTraceDebug, m_packetId, "Operafecinfo, packetNum %u,  fecNum %u, loss %.2f, redRate %u", m_pktNum,
                m_fecNum, static_cast<double>(m_adjustLoss), rate);
}

void FecEncBase::InputPacket(BufferWrapper<RtpPacket>& packet, bool last)
{
    (void)last;
    if (m_packetSource == kPacketSourceSelf) {
        // Without a table rate or a planned size, the packets gathered so far are let go. The new
        // one is still taken if a redundancy rate and a group size are set.
        if (m_tableRate == 0 || m_pktNum == 0) {
            ClearGroupMaterial();
            if (m_redRate == 0 || m_pktNum == 0) {
                return;
            }
        }
    }
    // The list stores bare pointers, so the group takes its own reference, released in
    // ClearGroupMaterial.
    packet.IncReference();
    m_groupMaterial.push_back(&packet);

    if (m_packetSource == kPacketSourceForward) {
        ++m_groupPktCnt;
        // Forwarded packets have no frame plan here: the marker ends the group, or the data limit
        // does for block FEC.
        bool close = packet.GetElement()->marker != 0 || (IsBlockFec() && m_groupPktCnt >= m_maxGroupDataCnt);
        if (!close) {
            return;
        }
        m_pktNum = m_groupPktCnt;
        // Rounds up, so 10 packets at 25 percent get 3 FEC packets.
        m_fecNum = (m_groupPktCnt * m_redRate + 99) / 100;
        TARN_LOG_ID(kTraceDebug, m_packetId, "BuildRtp frame pktNum %u, fecNum %d", m_pktNum,
                    static_cast<int32_t>(m_fecNum));
        InputFrame(m_groupMaterial, GroupInfo(3, false));
        ClearGroupMaterial();
        return;
    }

    if (m_framePktLeft > 0) {
        --m_framePktLeft;
    }
    ++m_groupPktCnt;
    if (m_streamType2) {
        // The time of the group's first packet; 0 means that no group is being timed.
        if (m_lastProcTime == 0) {
            m_lastProcTime = Now();
        }
        // Messages queued during a stall of the sender come in a burst: the
        // group closes before one more would need more FEC packets than the
        // scheme builds, so every group keeps its full rate.
        if (IsBlockFec() && (m_groupPktCnt >= m_maxGroupDataCnt || !OpenGroupFecFits(m_groupPktCnt + 1))) {
            EncodeOpenGroup();
            m_lastProcTime = 0;
        }
        return;
    }
    // A group closes at its planned size or with the frame's last packet, so the last group may be
    // smaller.
    if (m_groupPktCnt < m_pktNum && m_framePktLeft != 0) {
        return;
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "BuildRtp pktNum %u, orgi:%u, fecNum %u", m_groupPktCnt, m_pktNum, m_fecNum);
    if (IsBlockFec()) {
        uint16_t size = static_cast<uint16_t>(m_groupPktCnt);
        if (m_groupSizeHistory.size() <= 119) {
            m_groupSizeHistory.push_back(size);
        } else {
            // Once 120 sizes are stored, the counter picks the slot to overwrite, which bounds the
            // average taken in UpdateNetworkStatus.
            m_groupSizeHistory[m_groupSizeCounter % 120] = size;
        }
        ++m_groupSizeCounter;
    }
    InputFrame(m_groupMaterial, GroupInfo(3, false));
    ClearGroupMaterial();
}

// Closes a partly filled group so that its packets get FEC without waiting for more. Forwarded
// groups are left open, since their marker or limit ends them.
void FecEncBase::InputNullPacket()
{
    m_lastProcTime = 0;
    if (m_packetSource == kPacketSourceSelf && !m_groupMaterial.empty()) {
        EncodeOpenGroup();
    }
}

}  // namespace tarn
