/*
 * Packs outgoing media packets into RED packets, which repeat recent earlier payloads ahead of the
 * current one. Loss reports and bandwidth changes lead to CalcRedRate, which sets the number of
 * copies in m_redNum and the bitrate left for the encoder. InputPacket takes the newest m_redNum +
 * 1 packets from its history, AllocateRedPacket spreads them over as many pool buffers as the size
 * limit demands, and BuildRedPack fills each buffer before delivery. The bandwidth and report
 * paths hold m_lock for writing, the rate getter for reading.
 */
#include "fec/fec_enc_red.h"

#include <cstring>

#include "base/tarn_log.h"
#include "rtp/rtp_defines.h"

namespace tarn {

namespace {
// Ten redundant copies, the cap on m_redNum, plus the current packet. Raising that cap alone gains
// nothing, because InputPacket limits its selection to the history size.
constexpr uint32_t kRedHistory = 11;
// 131071, the most a 17-bit offset field can hold; a larger offset would spill into the sign bit
// of the block header.
constexpr uint32_t kMaxOffset = (1u << 17) - 1;
}  // namespace

std::unique_ptr<FecEncBase> FecEncBase::CreateRed(uint32_t poolOwnerId, const TarnPacketId& packetId)
{
    return std::unique_ptr<FecEncBase>(new FecEncRed(poolOwnerId, packetId));
}

FecEncRed::FecEncRed(uint32_t poolOwnerId, const TarnPacketId& packetId) : FecEncBase(poolOwnerId, packetId)
{
    m_fecType = kFecTypeRed;
    m_redSeq = SeqType(0);
}

// BuildRedPack increments before use, so the first RED packet carries seq + 1. A value above 16
// bits is logged and then cut: 65541 becomes 5.
void FecEncRed::SetInitSeq(uint32_t seq)
{
    if (seq > 0xffff) {
        TARN_LOG_ID(kTraceError, m_packetId, "initSeq %u not match RED", seq);
    }
    m_redSeq = SeqType(static_cast<uint16_t>(seq));
    TARN_LOG_ID(kTraceInfo, m_packetId, "initSeq %llu", static_cast<unsigned long long>(m_redSeq.SeqNum()));
}

void FecEncRed::SetHeaderLen(uint32_t len)
{
    m_headerLen = len;
    // What exceeds the fixed 12-byte RTP header is charged to every copy in the bitrate sums: 52
    // gives 40, and 12 or less gives 0.
    m_extHeaderLen = len < 13 ? 0 : len - 12;
    TARN_LOG_ID(kTraceInfo, m_packetId, "m_headerLen %u, m_extHeaderLen %u", m_headerLen, m_extHeaderLen);
}

#if defined(TARN_BUILD_CARRIER)
uint32_t FecEncRed::GetNeedRedrate() const
{
    ReadLockScoped guard(m_lock);
    uint32_t d = m_needRedDepth > m_minRedRate / 100 ? m_needRedDepth : m_minRedRate / 100;
    return (d < m_maxRedDepth ? d : m_maxRedDepth) * 100;
}

void FecEncRed::SetMaxDivideLength(uint32_t len)
{
    m_maxDivideLength = len;
    m_maxPayloadLen = static_cast<uint16_t>(len + 98);
    TARN_LOG_ID(kTraceInfo, m_packetId, "m_maxPayloadLen %u, m_divideMaxLength %u",
                static_cast<uint32_t>(m_maxPayloadLen), len);
}
#else
uint32_t FecEncRed::GetRedrate() const
{
    ReadLockScoped guard(m_lock);
    // Reports two levels above the needed depth, capped by m_maxRedDepth: with a need of 1, no
    // minimum and a maximum of 5 the result is 300.
    uint32_t d = (m_needRedDepth > m_minRedRate / 100 ? m_needRedDepth : m_minRedRate / 100) + 2;
    return (d < m_maxRedDepth ? d : m_maxRedDepth) * 100;
}

void FecEncRed::SetMaxRtpLength(uint32_t len)
{
    // BuildRedPack writes a 12-byte RTP header itself, so a limit of 1400 leaves 1388 bytes for
    // blocks. A limit of 12 or less leaves 0, and AllocateRedPacket then fails with -6.
    m_maxPayloadLen = static_cast<uint16_t>(len > 12 ? len - 12 : 0);
    TARN_LOG_ID(kTraceInfo, m_packetId, "m_maxPayloadLen %u", static_cast<uint32_t>(m_maxPayloadLen));
}
#endif

void FecEncRed::SetBandWidth(uint32_t kbps, uint32_t& encoderKbps)
{
    uint32_t bw = kbps * 1000;
    WriteLockScoped guard(m_lock);
    if (bw != m_bandwidth) {
        uint32_t old = m_bandwidth;
        m_bandwidth = bw;
        CalcRedRate();
#if !defined(TARN_BUILD_CARRIER)
        TARN_LOG_ID(kTraceInfo, m_packetId, "bandWidth from %u change to %u", old, bw);
#else
        (void)old;
#endif
    }
    // Written even when the bandwidth is unchanged, so the caller gets the result of the latest
    // calculation.
    encoderKbps = m_encBitrate / 1000;
}

void FecEncRed::UpdataNetInfo(const AudioNetInfo& info)
{
    WriteLockScoped guard(m_lock);
    m_netInfo = info;
    uint32_t loss = 0;
    for (int i = 0; i < 10; ++i) {
        // The burst counters and m_lossSum accumulate over all reports, whereas m_netInfo keeps
        // the latest report and m_lossRing the last 20 loss values.
        m_burstCnt[i] += info.items[i].count;
        m_burstTotal += info.items[i].count;
        loss += info.items[i].value;
    }
    m_lossSum += loss;
    m_reportCnt += 1;
    m_lossRing[m_lossRingIndex] = loss;
    m_lossRingIndex = (m_lossRingIndex + 1) % 20;
    CalcRedRate();
}

// Entry L - 1 adds 20 * min(L, d) * count to R[d], so going from d - 1 to d gains 20 for each
// counted burst of at least d. The result is the deepest d whose gain exceeds 39, which takes two
// such bursts. With counts of 3 at L = 1 and 2 at L = 3, the latter with a nonzero value, R is
// 100, 140, 180, 180 and the rate is 300.
uint32_t FecEncRed::CalculateMatchingRate() const
{
    uint64_t R[11] = {};
    for (uint32_t d = 1; d <= 10; ++d) {
        uint64_t r = 0;
        for (uint32_t L = 1; L <= d; ++L) {
            r += 20ull * L * m_netInfo.items[L - 1].count;
        }
        if (d <= 9) {
            for (uint32_t L = d + 1; L <= 10; ++L) {
                if (m_netInfo.items[L - 1].value != 0) {
                    r += 20ull * d * m_netInfo.items[L - 1].count;
                }
            }
        }
        R[d] = r;
    }
    uint32_t rate = R[1] > 39 ? 100 : 0;
    for (uint32_t d = 2; d <= 10; ++d) {
        if (R[d] > R[d - 1] && R[d] - R[d - 1] > 39) {
            rate = d * 100;
        }
    }
    return rate;
}

// Returns the depth that covers most bursts seen so far, or 0 while loss is light or no more than
// 10 bursts have been counted. It gives a floor that a single good report cannot lower.
uint32_t FecEncRed::CalculateLongRedundancy() const
{
    bool heavy = false;
    if (m_reportCnt < 20) {
        // With fewer than 11 reports the average counts as 0, so a few early bad reports do not
        // look like lasting loss.
        uint32_t avg = m_reportCnt >= 11 ? m_lossSum / m_reportCnt : 0;
        heavy = avg >= m_lossThreshold;
    } else {
        uint32_t avg = m_lossSum / m_reportCnt;
        uint32_t over = 0, sum = 0;
        for (uint32_t v : m_lossRing) {
            if (v >= m_lossThreshold) {
                ++over;
                sum += v;
            }
        }
        // Heavy means either at least five of the last 20 reports over the threshold with a large
        // enough sum, or one of them over it while the long-term average is too.
        heavy = (over > 4 && sum > 20 * m_lossThreshold) || (over >= 1 && avg >= m_lossThreshold);
    }
    if (!heavy || m_burstTotal <= 10) {
        return 0;
    }
    uint64_t covered = 0;
    for (uint32_t L = 1; L <= 10; ++L) {
        covered += m_burstCnt[L - 1];
        // Coverage is in thousandths. With m_coverThreshold at 950 the target is 800, and counts
        // of 6, 3 and 3 out of 12 give 500, 750 and 1000, so the depth is 3.
        if (covered * 1000 / m_burstTotal >= m_coverThreshold - 150) {
            return L;
        }
    }
    return 11;
}

// Smooths the matching rate, derives the depth from it and then splits the bandwidth. The caller
// must hold m_lock for writing, since this method does not take it. A bandwidth change advances
// the smoothing just as a report does.
void FecEncRed::CalcRedRate()
{
    int32_t M = static_cast<int32_t>(CalculateMatchingRate());
    if (m_needRedDepth == 0) {
        m_needRedDepth = static_cast<uint32_t>(M / 100);
        m_matchRate = M;
    } else {
        // A rate far above M falls by a fixed 20 per call; otherwise it closes a fifth of the gap.
        // From 100 towards 300 it goes 140, 172, and the second step lifts a depth of 1 to 3.
        if (m_matchRate > M + 100) {
            m_matchRate -= 20;
        } else {
            m_matchRate -= (m_matchRate - M) / 5;
        }
        // The margins give hysteresis: a depth of 2 drops to 1 once m_matchRate is 110 or less,
        // and is replaced by M / 100 once it reaches 270.
        if (static_cast<int32_t>(m_needRedDepth * 100) >= m_matchRate + 90) {
            m_needRedDepth -= 1;
        }
        if (m_matchRate >= static_cast<int32_t>(m_needRedDepth * 100) + 70) {
            m_needRedDepth = static_cast<uint32_t>(M / 100);
        }
    }
    uint32_t longDepth = CalculateLongRedundancy();
    if (longDepth > m_needRedDepth) {
        m_needRedDepth = longDepth;
    }
    if (m_needRedDepth > m_maxRedDepth) {
        m_needRedDepth = m_maxRedDepth;
    }
    // Without redundancy the encoder gets what the headers leave. At 64000 bit/s, 50 frames per
    // second and 40 extra header bytes, headers take 20800 and 43200 remain.
    if (m_needRedDepth == 0 && m_minRedRate < 100) {
        m_redNum = 0;
        uint64_t hdr = static_cast<uint64_t>(m_extHeaderLen + 12) * m_frameRate * 8;
        uint32_t rest = m_bandwidth > hdr ? static_cast<uint32_t>(m_bandwidth - hdr) : 0;
        m_encBitrate = rest > m_minBitrate ? rest : m_minBitrate;
        TARN_LOG_ID(kTraceInfo, m_packetId, "redNum is 0, m_encBitrate:%u bit/s, bandwidth:%u bit/s, m_frameRate:%u",
                    m_encBitrate, m_bandwidth, m_frameRate);
    } else {
        CalcEncBitRateAndRedDepth(m_bandwidth);
    }
    m_redRate = m_redNum * 100u;
}

// Divides the bandwidth equally between the primary and its copies. If that puts the encoder below
// m_minBitrate, copies are given up first and the encoder keeps its minimum.
void FecEncRed::CalcEncBitRateAndRedDepth(uint32_t bandwidth)
{
    uint32_t H = m_frameRate * 96;
    if (H > bandwidth || m_minBitrate > bandwidth) {
        m_redNum = 0;
        m_encBitrate = m_minBitrate;
        return;
    }
    uint32_t redNum = m_needRedDepth * 100 > m_minRedRate ? m_needRedDepth : m_minRedRate / 100;
    // Each copy and the primary is charged 5 bytes of block header plus the extra header, and the
    // RTP header counts once per frame. For 100000 bit/s, 50 frames, 40 extra bytes and two copies
    // the cost is 58800, leaving 13733 bit/s per share.
    uint64_t cost = static_cast<uint64_t>(m_frameRate) * ((m_extHeaderLen + 5) * (redNum + 1) + 12) * 8;
    uint32_t payload = bandwidth > cost ? static_cast<uint32_t>(bandwidth - cost) : 0;
    m_encBitrate = payload / (redNum + 1);
    if (m_encBitrate < m_minBitrate) {
        m_encBitrate = m_minBitrate;
        // The quotient counts shares including the primary, hence the later decrement. Continuing
        // that example with a minimum of 16000, a share costs 34000, 95200 / 34000 is 2, and one
        // copy remains.
        uint32_t per = m_minBitrate + (m_extHeaderLen * 8 + 40) * m_frameRate;
        redNum = per != 0 ? (bandwidth - H) / per : 0;
        if (redNum != 0) {
            redNum -= 1;
        }
    }
    m_redNum = static_cast<uint8_t>(redNum > 10 ? 10 : redNum);
    TARN_LOG_ID(kTraceInfo, m_packetId,
                "needRedDepth:%u, redNum:%u, payloadBitRate:%u bit/s, m_encBitrate:%u bit/s, bandwidth:%u bit/s, "
                "m_frameRate:%u, extHeaderLen:%u, rtpHeadBitrate:%u",
                m_needRedDepth, static_cast<uint32_t>(m_redNum), payload, m_encBitrate, bandwidth, m_frameRate,
                m_extHeaderLen, H);
}

// Fills red and blocks in parallel, oldest packet first, so the last entry of each block list
// becomes that buffer's primary. On failure red still holds the buffers acquired so far, and the
// caller must release them.
int32_t FecEncRed::AllocateRedPacket(const std::vector<BufferWrapper<RtpPacket>*>& pkts,
                                     std::vector<BufferWrapper<RtpPacket>*>& red,
                                     std::vector<std::vector<BufferWrapper<RtpPacket>*>>& blocks)
{
    uint32_t remaining = 0;
    for (BufferWrapper<RtpPacket>* w : pkts) {
        uint32_t len = w->GetElement()->length;
        uint32_t d = len > 12 ? len - 12 : 0;
        // remaining starts at 0, so the first packet opens a buffer. Later ones open another when
        // not even the 4-byte primary header fits with the payload.
        if (d + 4 > remaining) {
            BufferWrapper<RtpPacket>* r = m_pool != nullptr ? m_pool->AcquireBuffer(m_poolOwnerId) : nullptr;
            if (r == nullptr) {
                TARN_LOG_ID(kTraceError, m_packetId, "AcquireBuffer failed");
                return -4;
            }
            *r->GetElement() = RtpPacket();
            r->IncReference();
            red.push_back(r);
            blocks.emplace_back();
            remaining = m_maxPayloadLen;
        }
        uint32_t cost;
        // A block that may be followed by others needs a 5-byte header, the final one at most 4.
        // With 595 bytes left, a payload of 591 still fits as the final block and brings remaining
        // to 0.
        if (remaining < d + 5) {
            if (remaining < d + 4) {
                TARN_LOG_ID(kTraceError, m_packetId, "remainLen %u, redPayloadLlen %u", remaining, d);
                return -6;
            }
            cost = d + 4;
        } else {
            cost = d + 5;
        }
        remaining -= cost;
        blocks.back().push_back(w);
    }
    if (red.size() != blocks.size()) {
        TARN_LOG_ID(kTraceError, m_packetId, "redPackets size %d, rtpPackets size %d", static_cast<int32_t>(red.size()),
                    static_cast<int32_t>(blocks.size()));
        return -6;
    }
    return 0;
}

// Expects at least one block, the primary last, with lengths of 12 or more as InputPacket ensures.
// It may shorten blocks.
int32_t FecEncRed::BuildRedPack(BufferWrapper<RtpPacket>& redW, std::vector<BufferWrapper<RtpPacket>*>& blocks)
{
    RtpPacket* primary = blocks.back()->GetElement();
    // A redundant block whose offset does not fit 17 bits goes, with every
    // older one, so the blocks left stay consecutive and the primary still
    // goes out.
    for (size_t i = blocks.size() - 1; i-- > 0;) {
        RtpPacket* b = blocks[i]->GetElement();
        int32_t diff = SystemU32Dif(primary->timestamp, b->timestamp);
        uint32_t off = diff < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(diff)) : static_cast<uint32_t>(diff);
        if (off > kMaxOffset) {
            TARN_LOG_ID(kTraceWarn, m_packetId, "assemble fail: prePacket ts %u, lastTs %u", b->timestamp,
                        primary->timestamp);
            blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
        }
    }
    RtpPacket* red = redW.GetElement();
    ++m_redSeq;
    // Once the two sequence numbers differ, the receiver can no longer infer the media number from
    // the RTP header. The flag stays set, so later packets carry it too.
    if (m_redSeq.LowSeqNum() != primary->seqNum.LowSeqNum()) {
        m_seqPresent = true;
    }
    uint8_t* d = red->data;
    d[0] = 0x80;
    d[1] = kFecPayloadType;
    AssignUWord16ToBuffer(d + 2, m_redSeq.LowSeqNum());
    AssignUWord32ToBuffer(d + 4, primary->timestamp);
    AssignUWord32ToBuffer(d + 8, primary->ssrc);
    uint32_t pos = 12;
    uint32_t dataLen = 0;
    for (BufferWrapper<RtpPacket>* w : blocks) {
        dataLen += w->GetElement()->length - 12;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        RtpPacket* b = blocks[i]->GetElement();
        uint8_t pt = b->data[1] & 0x7f;
        uint32_t P = (b->data[0] >> 5) & 1;
        uint32_t X = (b->data[0] >> 4) & 1;
        uint32_t len = b->length - 12;
        if (i + 1 < blocks.size()) {
            int32_t diff = SystemU32Dif(primary->timestamp, b->timestamp);
            uint32_t sign = diff > 0 ? 1 : 0;
            uint32_t off = diff < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(diff)) : static_cast<uint32_t>(diff);
            // From the top: padding bit, extension bit, an unused bit, sign, 17 bits of offset and
            // 11 of length. Offset 960 with the sign set and length 100 gives 0x101E0064.
            uint32_t word = (P << 31) | (X << 30) | (sign << 28) | (off << 11) | (len & 0x7ff);
            d[pos] = static_cast<uint8_t>(0x80 | pt);
            AssignUWord32ToBuffer(d + pos + 1, word);
            pos += 5;
        } else {
            // A clear top bit marks the last block header. It has no length, since the primary
            // takes the rest of the packet.
            d[pos] = pt;
            d[pos + 1] = static_cast<uint8_t>((P << 7) | (X << 6) | (m_seqPresent ? 0x20 : 0));
            pos += 2;
            if (m_seqPresent) {
                AssignUWord16ToBuffer(d + pos, b->seqNum.LowSeqNum());
                pos += 2;
            }
        }
    }
    if (pos + dataLen > kRtpPacketCapacity) {
        TARN_LOG_ID(kTraceError, m_packetId, "assemble fail: memcpy_s fail");
        // Takes back the increment so that a packet that is not sent leaves no gap in the RED
        // sequence.
        m_redSeq = m_redSeq - 1;
        return -1;
    }
    for (BufferWrapper<RtpPacket>* w : blocks) {
        RtpPacket* b = w->GetElement();
        // Copying starts after the fixed header, so extension bytes travel with the payload; the P
        // and X bits kept in the block header tell how to read them.
        std::memcpy(d + pos, b->data + 12, b->length - 12);
        pos += b->length - 12;
    }
    red->length = pos;
    red->seqNum = m_redSeq;
    red->timestamp = primary->timestamp;
    red->ssrc = primary->ssrc;
    red->payloadType = kFecPayloadType;
    red->payload = d + 12;
    red->payloadLen = pos - 12;
    red->redFlag = 1;
    red->redPrimarySeq = primary->seqNum;
    return 0;
}

void FecEncRed::InputPacket(BufferWrapper<RtpPacket>& packet, bool last)
{
    (void)last;
    RtpPacket* in = packet.GetElement();
    if (in->length < 12 || in->length > kRtpPacketCapacity) {
        TARN_LOG_ID(kTraceError, m_packetId, "invalid packet length %u", in->length);
        return;
    }
    // The history needs its own reference, because the packet will be repeated in later RED
    // packets after this call returns.
    packet.IncReference();
    m_groupMaterial.push_back(&packet);
    while (m_groupMaterial.size() > kRedHistory) {
        m_groupMaterial.front()->DecReference();
        m_groupMaterial.pop_front();
    }
    uint32_t n = static_cast<uint32_t>(m_groupMaterial.size());
    // Early in a stream the history is shorter than m_redNum + 1, and the packet goes out with the
    // copies that exist.
    if (n > static_cast<uint32_t>(m_redNum) + 1) {
        n = m_redNum + 1u;
    }
    std::vector<BufferWrapper<RtpPacket>*> pkts;
    auto it = m_groupMaterial.end();
    std::advance(it, -static_cast<std::ptrdiff_t>(n));
    for (; it != m_groupMaterial.end(); ++it) {
        pkts.push_back(*it);
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "redNum %u, packetNum %u, payloadSn %llu - %llu will RED, last rtp: ts %u, length %u",
                static_cast<uint32_t>(m_redNum), n,
                static_cast<unsigned long long>(pkts.front()->GetElement()->seqNum.SeqNum()),
                static_cast<unsigned long long>(in->seqNum.SeqNum()), in->timestamp, in->length);
    std::vector<BufferWrapper<RtpPacket>*> red;
    std::vector<std::vector<BufferWrapper<RtpPacket>*>> blocks;
    int32_t rc = AllocateRedPacket(pkts, red, blocks);
    // If allocation failed, none of the buffers is delivered, but the packet stays in the history
    // and can still travel as a copy later.
    if (rc == 0) {
        for (size_t i = 0; i < red.size(); ++i) {
            if (BuildRedPack(*red[i], blocks[i]) == 0 && m_deliver != nullptr) {
                m_deliver->DeliverRedPacket(*red[i]);
            }
        }
    }
    // Releases the reference AllocateRedPacket took, on success and failure alike; otherwise the
    // buffers would not return to the pool.
    for (BufferWrapper<RtpPacket>* r : red) {
        r->DecReference();
    }
}

}  // namespace tarn
