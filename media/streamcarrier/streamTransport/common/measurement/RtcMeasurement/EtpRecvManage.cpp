/*
 * Decodes the delay and quality reports of the joiner and sfu hops and combines them with local
 * costs into one end-to-end record per report. ParseEtpData drops repeats, then fills per-packet
 * members from the head, the joiner chunk and the sfu chunks; only a fully walked packet reaches
 * ReportData. There the hops become entries in the order joiner, sfu, player, and the result goes
 * to the sink. Clock samples are kept from packet to packet by hop position. Quality records and
 * decoder samples have a mutex each; the parse state has none, so packets must come in one at a
 * time.
 */
#include "common/measurement/RtcMeasurement/EtpRecvManage.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "common/measurement/RtcMeasurement/EtpSendManage.h"
#include "common/measurement/RtcMeasurement/MeasurementTimeSync.h"

using namespace measurement;

namespace {

// Delays, offsets and process times come from peers' reports: their sums
// saturate instead of overflowing (a figure out of range is then refused as
// such rather than wrapping into a plausible one).
int32_t SatAdd(int64_t a, int64_t b)
{
    // Summing in 64 bits holds the exact result for 32-bit inputs; 2147483647 + 1 comes back as
    // 2147483647.
    const int64_t sum = a + b;
    return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum);
}

constexpr size_t kMaxNetQosRecords = 3;
constexpr size_t kMaxNodeSamples = 60;
constexpr int32_t kE2eUpperLimit = 100000;
constexpr unsigned int kQlnLogEvery = 60;

// Overlay node chunks, counted for logging only.
// Atomic, as several components' receive threads may count at once.
std::atomic<unsigned int> g_qlnJoinerChunks{0};
std::atomic<unsigned int> g_qlnSfuChunks{0};
std::atomic<unsigned int> g_qlnKestrinChunks{0};

// Readers that give 0 for a field that does not lie inside the block.
uint8_t At8(const uint8_t* p, uint32_t len, uint32_t off) { return off < len ? p[off] : 0; }
uint16_t At16(const uint8_t* p, uint32_t len, uint32_t off) { return off + 2 <= len ? GetBe16(p + off) : 0; }
uint32_t At32(const uint8_t* p, uint32_t len, uint32_t off) { return off + 4 <= len ? GetBe32(p + off) : 0; }

// The byte is a signed number of tenths: 45 gives 4.5 and 0xFF gives -0.1.
float Score(uint8_t raw) { return static_cast<float>(static_cast<int8_t>(raw)) / 10.0f; }

uint32_t RoundTripMs(const ETPCommonBlock& c)
{
    // This is (t3 - t0) minus (t2 - t1), so the two clocks need not agree, and unsigned arithmetic
    // keeps it right when a counter wraps. For t0 to t3 of 1000, 5000, 5020 and 1320 it is 320 -
    // 20 = 300 units, or 30 ms.
    uint32_t units = c.t3 + c.t1 - c.t0 - c.t2;
    return static_cast<uint32_t>(static_cast<double>(units) * 0.1);
}

}  // namespace

void FormatNodeId(char* out, const char* bytes16, unsigned int outSize)
{
    if (out == nullptr || bytes16 == nullptr || outSize == 0) {
        return;
    }
    // Unsigned bytes, so that 0xff prints as ff and is not sign-extended. The text takes 36
    // characters and a terminator; a smaller buffer gets a shortened, terminated text.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes16);
    std::snprintf(out, outSize, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Compares only the group number and, on a difference, replaces the stored packet, so asking twice
// about one packet with a non-zero group gives false and then true.
bool IsSameBuf(unsigned char* stored, unsigned int storedSize, const unsigned char* packet, unsigned int length)
{
    // Unusable input answers true, which makes ParseEtpData drop it. storedSize has to exceed 16
    // because stored[16] is read below.
    if (stored == nullptr || packet == nullptr || length > storedSize || storedSize <= 16) {
        return true;
    }
    // A packet too short to have byte 16 gets group 0, which never matches a stored one.
    uint8_t group = length > 16 ? packet[16] : 0;
    if (group != 0 && group == stored[16]) {
        return true;
    }
    // Cleared first, so a shorter packet leaves no bytes of a longer one behind it.
    if (BoundedClear(stored, storedSize, storedSize) != 0) {
        TRANS_LOGE(ExtLogInfo{}) << "memset_s error";
        return false;
    }
    if (length > 0 && BoundedCopy(stored, storedSize, packet, length) != 0) {
        TRANS_LOGE(ExtLogInfo{}) << "memcpy_s error";
    }
    return false;
}

EtpRecvManage::EtpRecvManage(TransportStreamType type, const MeasurementInitParam& param,
                             const MeasurementConfigs& configs, SendCostFunc costFunc, const ExtLogInfo& info)
    : m_type(type),
      m_configs(configs),
      m_reportStreamTag(param.reportStreamTag),
      m_localNodeId(param.localNodeId),
      m_sink(param.eventSink),
      m_costFunc(std::move(costFunc))
{
    m_extLogInfo = info;
    TRANS_LOGI(m_extLogInfo) << "enter";
}

// A block missing from the next packet then shows its defaults, not the last packet's values.
// m_cost, the clock samples and the decoder samples are left as they are.
void EtpRecvManage::InitPkgData()
{
    m_head = Head{};
    m_joinerHead = ETPChunkHead{};
    m_joinerCommon = ETPCommonBlock{};
    m_joinerQos = ETPQosBlock{};
    m_joinerSeg = ETPSegDelayBlock{};
    m_joinerAudio = ETPAudioBlock{};
    m_sfuChunks.clear();
    m_softCost = 0;
}

void EtpRecvManage::ParseEtpData(const unsigned char* data, unsigned int length)
{
    // The packet is remembered before it is parsed, so a malformed one is not tried again when the
    // same non-zero group number comes next.
    if (IsSameBuf(m_lastPacket, sizeof(m_lastPacket), data, length)) {
        return;
    }
    InitPkgData();
    if (!ParseEtpHead(data, length) || !IsEtpValid()) {
        TRANS_LOGE(m_extLogInfo) << "invalid head data";
        return;
    }
    uint32_t used = 0;
    // Lengths in the packet count 4-byte words, so 6 means 24 bytes. The test against length also
    // keeps length - off from wrapping around.
    uint32_t off = 4u * m_head.length;
    if (off > length || !ParseEtpJoinerBody(data + off, length - off, used)) {
        TRANS_LOGE(m_extLogInfo) << "invalid chunk data";
        return;
    }
    // The count includes the joiner chunk, so 1 means no sfu chunk and nothing to report.
    if (m_head.chunkCount <= 1) {
        TRANS_LOGE(m_extLogInfo) << "invalid sfu data";
        return;
    }
    off += used;
    ParseEtpSfuData(data + off, length - off);
}

bool EtpRecvManage::ParseEtpHead(const uint8_t* p, uint32_t len)
{
    // The fields below reach byte 23, so kEtpHeadLen must not be less than 24.
    if (len < kEtpHeadLen) {
        return false;
    }
    m_head.magic = p[0];
    m_head.kind = p[1];
    m_head.length = p[2];
    m_head.flags = p[3];
    m_head.uid = GetBe64(p + 4);
    m_head.ssrc = GetBe32(p + 12);
    m_head.groupNum = p[16];
    m_head.period = p[17];
    m_head.reserved = p[18];
    m_head.status = p[19];
    m_head.chunkCount = GetBe16(p + 20);
    m_head.check = GetBe16(p + 22);
    return true;
}

bool EtpRecvManage::IsEtpValid() const
{
    // Bit 0x10 of the status refuses the packet: 0x11 fails, 0x01 passes.
    return m_head.chunkCount != 0 && (m_head.status & 0x10) == 0;
}

void EtpRecvManage::ParseChunkJoinerHead(const uint8_t* p)
{
    ParseSfuChunkHead(p, m_joinerHead);
}

bool EtpRecvManage::ParseEtpJoinerBody(const uint8_t* p, uint32_t len, uint32_t& used)
{
    if (len < kEtpChunkHeadLen || p[0] != 0) {
        return false;
    }
    ParseChunkJoinerHead(p);
    // Counts the chunk head too, so a value below kEtpChunkHeadLen would make the body length
    // wrap.
    uint32_t chunkBytes = 4u * m_joinerHead.length;
    // A chunk cut short by the received length is as malformed as a wrong one.
    if (chunkBytes < kEtpChunkHeadLen || chunkBytes > len) {
        return false;
    }
    ParseChunkJoinerBody(p + kEtpChunkHeadLen, chunkBytes - kEtpChunkHeadLen);
    used = chunkBytes;
    return true;
}

void EtpRecvManage::ParseChunkJoinerBody(const uint8_t* p, uint32_t len)
{
    uint32_t pos = 0;
    // pos never passes len, because each blockLen is checked against the rest; the unsigned
    // difference therefore cannot wrap.
    while (len - pos > 2) {
        const uint8_t* b = p + pos;
        uint32_t blockLen = 4u * b[1];
        // A zero length would keep the loop in place for good. A malformed block ends the walk,
        // and the blocks read before it stay in use.
        if (blockLen == 0 || blockLen > len - pos) {
            break;
        }
        switch (b[0]) {
            case kBlockCommon:
                ParseCommonBlock(b, blockLen, m_joinerCommon);
                break;
            case kBlockQos:
                ParseQosBlock(b, blockLen, m_joinerQos);
                break;
            case kBlockSegDelay:
                ParseSegProcessDlyBlock(b, blockLen);
                break;
            case kBlockAudio:
                ParseAudioMosBlock(b, blockLen);
                break;
            default:
                break;
        }
        pos += blockLen;
    }
}

void EtpRecvManage::ParseCommonBlock(const uint8_t* p, uint32_t len, ETPCommonBlock& block)
{
    block.type = p[0];
    block.length = p[1];
    block.version = At16(p, len, 2);
    // The node id is taken whole from bytes 4 to 19 or left at its default. A block of 9 words, 36
    // bytes, holds all four times; At32 gives 0 for those beyond the end.
    if (len >= 20) {
        for (int i = 0; i < 16; ++i) {
            block.nodeId[i] = p[4 + i];
        }
    }
    block.t0 = At32(p, len, 20);
    block.t1 = At32(p, len, 24);
    block.t2 = At32(p, len, 28);
    block.t3 = At32(p, len, 32);
}

void EtpRecvManage::ParseQosBlock(const uint8_t* p, uint32_t len, ETPQosBlock& block)
{
    block.type = p[0];
    block.length = p[1];
    block.loss = At8(p, len, 2);
    block.version = At8(p, len, 3);
    block.meanDelay = At32(p, len, 4);
    block.jitter = At32(p, len, 8);
    for (uint32_t i = 0; i < 4; ++i) {
        block.values[i] = At16(p, len, 12 + 2 * i);
    }
    // Only the 8-word form, 32 bytes, is read for the bandwidths at offsets 20 to 31; with other
    // lengths they keep their defaults.
    if (block.length == 8) {
        block.connEstimateBW = At32(p, len, 20);
        block.streamExpBW = At32(p, len, 24);
        block.realSendBW = At32(p, len, 28);
    }
}

void EtpRecvManage::ParseSegProcessDlyBlock(const uint8_t* p, uint32_t len)
{
    m_joinerSeg.type = p[0];
    m_joinerSeg.length = p[1];
    for (uint32_t i = 0; i < 5; ++i) {
        m_joinerSeg.values[i] = At16(p, len, 2 + 2 * i);
    }
    // Three words end after the five values, at byte 12; a fourth word holds these two.
    if (m_joinerSeg.length > 3) {
        m_joinerSeg.processTime5 = At16(p, len, 12);
        m_joinerSeg.reserved = At16(p, len, 14);
    }
}

void EtpRecvManage::ParseAudioMosBlock(const uint8_t* p, uint32_t len)
{
    m_joinerAudio.type = p[0];
    m_joinerAudio.length = p[1];
    m_joinerAudio.version = At16(p, len, 2);
    for (uint32_t i = 0; i < 4; ++i) {
        // A missing score becomes kNoScore and not the 0 that At8 would give.
        m_joinerAudio.scores[i] = 4 + i < len ? p[4 + i] : kNoScore;
    }
}

void EtpRecvManage::ParseSfuChunkHead(const uint8_t* p, ETPChunkHead& head)
{
    head.type = p[0];
    head.length = p[1];
    head.version = GetBe16(p + 2);
    head.time = GetBe32(p + 4);
}

void EtpRecvManage::ParseSfuSegProcessDlyBlock(const uint8_t* p, uint32_t len, ETPSfuChunk& chunk)
{
    chunk.segType = p[0];
    chunk.segLength = p[1];
    for (uint32_t i = 0; i < 5; ++i) {
        chunk.segValues[i] = At16(p, len, 2 + 2 * i);
    }
}

// Walks blocks as ParseChunkJoinerBody does. On false the caller still keeps the chunk with its
// head, so later hops keep their positions.
bool EtpRecvManage::ParseSfuChunkBody(const uint8_t* p, uint32_t len, ETPSfuChunk& chunk)
{
    if (len < 8) {
        TRANS_LOGE(m_extLogInfo) << "ParseSfuChunkBody failed, len:" << len;
        return false;
    }
    uint32_t pos = 0;
    while (len - pos >= 3) {
        const uint8_t* b = p + pos;
        uint32_t blockLen = 4u * b[1];
        if (blockLen == 0 || blockLen > len - pos) {
            break;
        }
        switch (b[0]) {
            case kBlockSfuSegDelay:
                ParseSfuSegProcessDlyBlock(b, blockLen, chunk);
                break;
            case kBlockQos:
                ParseQosBlock(b, blockLen, chunk.qos);
                break;
            case kBlockCommon:
                ParseCommonBlock(b, blockLen, chunk.common);
                break;
            default:
                break;
        }
        pos += blockLen;
    }
    return true;
}

void EtpRecvManage::ParseEtpSfuData(const uint8_t* p, uint32_t len)
{
    uint32_t expected = m_head.chunkCount - 1u;
    uint32_t seen = 0;
    uint32_t pos = 0;
    // A chunk head takes 8 bytes, hence the test for more than 7 left; c[1] < 2 below refuses
    // chunks too short for it.
    while (seen < expected && len - pos > 7) {
        const uint8_t* c = p + pos;
        uint32_t chunkBytes = 4u * c[1];
        if (c[1] < 2 || chunkBytes > len - pos) {
            break;
        }
        if (c[0] == 1) {
            ETPSfuChunk chunk;
            ParseSfuChunkHead(c, chunk.head);
            ParseSfuChunkBody(c + kEtpChunkHeadLen, chunkBytes - kEtpChunkHeadLen, chunk);
            m_sfuChunks.push_back(chunk);
        } else if (c[0] == 16 || c[0] == 17 || c[0] == 18) {
            PrintQlnChunkNums(c[0]);
        }
        pos += chunkBytes;
        // Chunks of other types count too, because expected comes from the head's count of all
        // chunks.
        ++seen;
    }
    // Fewer chunks than the head announces: the packet was cut short.
    if (seen < expected) {
        TRANS_LOGE(m_extLogInfo) << "invalid sfu data";
        return;
    }
    ReportData();
}

void EtpRecvManage::PrintQlnChunkNums(unsigned int chunkType)
{
    std::atomic<unsigned int>* counter = nullptr;
    const char* text = nullptr;
    switch (chunkType) {
        case 16:
            counter = &g_qlnJoinerChunks;
            text = " times QlnJoiner Chunk";
            break;
        case 17:
            counter = &g_qlnSfuChunks;
            text = "times QlnSfu Chunk";
            break;
        case 18:
            counter = &g_qlnKestrinChunks;
            text = "times QlnKestrin Chunk";
            break;
        default:
            return;
    }
    if (counter->fetch_add(1) + 1 >= kQlnLogEvery) {
        TRANS_LOGI(ExtLogInfo{}) << "Get " << kQlnLogEvery << text;
        counter->store(0);
    }
}

// m_nodeSamples and m_maxDiff grow together, one hop at a time; index 0 is the joiner and k + 1 is
// sfu chunk k. An index that would leave a gap is ignored.
void EtpRecvManage::AddTimeOffset(ETPCommonBlock& block, unsigned int index)
{
    if (index > m_nodeSamples.size()) {
        return;
    }
    if (index == m_nodeSamples.size()) {
        m_nodeSamples.emplace_back();
        m_maxDiff.push_back(0.0);
    }
    long long t0 = block.t0;
    long long t3 = block.t3;
    OverTurn(t0, t3);
    TimeSyncInfo s{block.t0, block.t1, block.t2, block.t3, static_cast<double>(t3 - t0)};
    // Tested against the limit for this hop before it is added; a refused sample is not stored, so
    // the offset keeps resting on the others.
    if (MeasurementGrubbs::IsNoiseValue(s, m_maxDiff[index])) {
        TRANS_LOGI(m_extLogInfo) << "noise t0t3Diff=" << s.value << ", index=" << index;
        return;
    }
    auto& list = m_nodeSamples[index];
    list.push_back(s);
    // Runs before the oldest sample goes, so the list passed here can hold 61 samples, one more
    // than are kept.
    MeasurementGrubbs::UpdateMaxDiff(list, m_maxDiff[index]);
    if (list.size() > kMaxNodeSamples) {
        list.pop_front();
    }
}

int EtpRecvManage::GetTimeOffset(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= m_nodeSamples.size() || m_nodeSamples[index].empty()) {
        return 0;
    }
    long long sum = 0;
    for (const auto& s : m_nodeSamples[index]) {
        sum += GetRealTimeOffset(s);
    }
    // The size is made signed before dividing; an unsigned one would turn a negative sum into a
    // huge value. Offsets of -10 and -20 give -15.
    return static_cast<int>(sum / static_cast<long long>(m_nodeSamples[index].size()));
}

// m_maxDiff starts at 0.0 for a new hop, so its offset is untrusted until UpdateMaxDiff has given
// a limit other than zero.
bool EtpRecvManage::IsOffsetTrusted(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < m_maxDiff.size() && m_maxDiff[index] != 0.0;
}

void EtpRecvManage::ReportData()
{
    if (m_costFunc) {
        m_cost = m_costFunc(m_head.groupNum);
    }
    // Both costs are needed. If either is zero, the packet adds no clock sample, quality record or
    // report.
    if (m_cost.send2Recv == 0 || m_cost.lastHop == 0) {
        return;
    }
    EventEntrunkData record;
    bool ok = GetReportData(record);
    // Runs even when GetReportData refuses the packet, so the quality log does not depend on a
    // usable delay.
    SetNetQosInfo();
    if (m_sink && ok) {
        m_sink->OnEntrunkData(record);
    }
}

void EtpRecvManage::FillJoinerMetaData(std::vector<EntrunkData>& entries)
{
    // Comes before GetTimeOffset below, so that the mean includes this packet's sample if it was
    // accepted.
    AddTimeOffset(m_joinerCommon, 0);
    EntrunkData e;
    FormatNodeId(e.nodeId, reinterpret_cast<const char*>(m_joinerCommon.nodeId), sizeof(e.nodeId));
    e.use_qln = 0;
    e.delay = static_cast<int32_t>(m_joinerQos.meanDelay);
    e.delayJitter = 0;
    e.lossRate = m_joinerQos.loss;
    e.clockOffset = GetTimeOffset(0);
    e.clockOffsetTrusted = IsOffsetTrusted(0);
    e.nodeType = 0;
    // values[0] is left out: values[1] to values[4] become processTime[0] to processTime[3], and
    // the fifth comes from the longer block.
    for (int i = 0; i < 4; ++i) {
        e.processTime[i] = m_joinerSeg.values[i + 1];
    }
    e.processTime[4] = m_joinerSeg.processTime5;
    // m_softCost gathers the joiner's and the player's process times; FillSfuMetaData adds nothing
    // to it.
    for (int v : e.processTime) {
        m_softCost = SatAdd(m_softCost, v);
    }
    TRANS_LOGD(m_extLogInfo) << "send chunk qos block: ssrc " << m_head.ssrc << ", node_id " << e.nodeId
                             << ", use_qln " << e.use_qln << ", delay " << e.delay << ", loss_rate " << e.lossRate
                             << ", process1_time " << e.processTime[0] << ", process2_time " << e.processTime[1]
                             << ", process3_time " << e.processTime[2] << ", process4_time " << e.processTime[3]
                             << ", clock_offset " << e.clockOffset << ", clock_offset_trust " << e.clockOffsetTrusted;
    entries.push_back(e);
}

void EtpRecvManage::FillSfuMetaData(std::vector<EntrunkData>& entries)
{
    for (size_t k = 0; k < m_sfuChunks.size(); ++k) {
        ETPSfuChunk& c = m_sfuChunks[k];
        // Read before this hop is appended, when the last entry is still the hop before it.
        int32_t prevOffset = entries.empty() ? 0 : entries.back().clockOffset;
        AddTimeOffset(c.common, static_cast<unsigned int>(k + 1));
        EntrunkData e;
        FormatNodeId(e.nodeId, reinterpret_cast<const char*>(c.common.nodeId), sizeof(e.nodeId));
        // Takes bits 4 to 6: 0x35 gives 3.
        e.use_qln = (c.segValues[0] >> 4) & 0x7;
        // The previous hop's clock offset corrects the measured mean: -5 and 30 give 25.
        e.delay = SatAdd(prevOffset, static_cast<int32_t>(c.qos.meanDelay));
        e.delayJitter = static_cast<int32_t>(c.qos.jitter);
        e.lossRate = 0;
        e.clockOffset = GetTimeOffset(static_cast<int>(k + 1));
        e.clockOffsetTrusted = IsOffsetTrusted(static_cast<int>(k + 1));
        e.nodeType = 1;
        for (int i = 0; i < 4; ++i) {
            e.processTime[i] = c.segValues[i + 1];
        }
        TRANS_LOGD(m_extLogInfo) << "sfu chunk qos block: delay " << e.delay << " = NetMeanDelay:" << c.qos.meanDelay
                                 << " + clock_offset:" << prevOffset;
        TRANS_LOGD(m_extLogInfo) << "sfu chunk qos block: ssrc " << m_head.ssrc << ", node_id " << e.nodeId
                                 << ", use_qln " << e.use_qln << ", delay_jitter " << e.delayJitter
                                 << ", process1_time " << e.processTime[0] << ", process2_time " << e.processTime[1]
                                 << ", process3_time " << e.processTime[2] << ", process4_time " << e.processTime[3]
                                 << ", clock_offset " << e.clockOffset << ", clock_offset_trust "
                                 << e.clockOffsetTrusted;
        entries.push_back(e);
    }
}

ETPMeanDelay EtpRecvManage::GetAvgDotData()
{
    std::lock_guard<std::mutex> lk(m_decMutex);
    // Also kept in m_decAvg, from which GetReportData takes the two player scores afterwards.
    m_decAvg = GetAverageData(m_decSamples);
    return m_decAvg;
}

void EtpRecvManage::FillPlayerMetaData(std::vector<EntrunkData>& entries)
{
    ETPMeanDelay avg = GetAvgDotData();
    EntrunkData e;
    // Zeroed, so FormatNodeId reads no unset bytes whatever GetDeviceId fills in.
    char id[16] = {};
    GetDeviceId(m_localNodeId, id, sizeof(id));
    FormatNodeId(e.nodeId, id, sizeof(e.nodeId));
    int32_t prevOffset = entries.empty() ? 0 : entries.back().clockOffset;
    e.delay = SatAdd(prevOffset, m_cost.lastHop);
    e.delayJitter = avg.delayJitter;
    e.lossRate = avg.loss;
    // With zero the last hop adds nothing to the sum in GetDelayOffset.
    e.clockOffset = 0;
    e.clockOffsetTrusted = false;
    e.nodeType = 2;
    for (int i = 0; i < 5; ++i) {
        e.processTime[i] = avg.processTime[i];
        m_softCost = SatAdd(m_softCost, avg.processTime[i]);
    }
    TRANS_LOGD(m_extLogInfo) << "Player chunk qos block: node_id " << e.nodeId << ", delay " << e.delay
                             << ", delay_jitter " << e.delayJitter << ", process1_time " << e.processTime[0]
                             << ", process2_time " << e.processTime[1] << ", process3_time " << e.processTime[2]
                             << ", process4_time " << e.processTime[3] << ", process5_time " << e.processTime[4];
    entries.push_back(e);
}

int EtpRecvManage::GetDelayOffset(const std::vector<EntrunkData>& entries)
{
    int sum = 0;
    for (const auto& e : entries) {
        sum = SatAdd(sum, e.clockOffset);
    }
    return sum;
}

bool EtpRecvManage::GetReportData(EventEntrunkData& data)
{
    std::vector<EntrunkData> entries;
    // The order matters: the later steps take the previous hop's offset from the last entry, and
    // entry order is hop order.
    FillJoinerMetaData(entries);
    FillSfuMetaData(entries);
    FillPlayerMetaData(entries);
    int offsetSum = GetDelayOffset(entries);
    // The offsets of all hops correct the raw send-to-receive figure: 500 with offsets of -460, 30
    // and 0 gives 70.
    int32_t e2e = SatAdd(m_cost.send2Recv, offsetSum);
    // A figure above the upper limit is only logged and still reported; zero or less ends here
    // without a report.
    if (e2e <= 0 || e2e > kE2eUpperLimit) {
        TRANS_LOGI(m_extLogInfo) << "invalid e2e = " << e2e << ", send2Recv=" << m_cost.send2Recv
                                 << ", offsetSums=" << offsetSum;
        for (size_t i = 0; i < entries.size(); ++i) {
            TRANS_LOGI(m_extLogInfo) << "i=" << i << ", offset=" << entries[i].clockOffset
                                     << ", trust=" << entries[i].clockOffsetTrusted;
        }
        if (e2e <= 0) {
            return false;
        }
    }
    data.ssrc = m_head.ssrc;
    if (std::snprintf(data.streamKey, sizeof(data.streamKey), "%u-%s", m_head.ssrc, m_reportStreamTag.c_str()) < 0) {
        TRANS_LOGE(m_extLogInfo) << "snprintf_s error";
    }
    data.mediaType = m_type;
    data.reserved1 = 0;
    std::snprintf(data.streamId, sizeof(data.streamId), "%lld", static_cast<long long>(m_head.uid));
    data.reportTime = m_joinerHead.time;
    data.reportPeriod = m_configs.etpPeriod;
    data.reserved2 = 0;
    data.e2eDelay = e2e;
    // Adds the process times at both ends to the end-to-end delay: 70 with 25 gives 95.
    data.p2pDelay = SatAdd(e2e, m_softCost);
    // Must be taken before entries is moved away below.
    data.entryCount = static_cast<int32_t>(entries.size());
    data.micInMos = Score(m_joinerAudio.scores[0]);
    data.vqeUpMos = Score(m_joinerAudio.scores[1]);
    // m_decAvg was renewed by FillPlayerMetaData above, so these scores are no older than the
    // player entry.
    data.vqeDownInMos = Score(m_decAvg.vpDownScore);
    data.speakerMos = Score(m_decAvg.speakerScore);
    data.entries = std::move(entries);
    // Limits the detailed line to group numbers divisible by 15, 0 included.
    if (m_head.groupNum % 15 == 0) {
        TRANS_LOGI(m_extLogInfo) << "ssrc=" << data.ssrc << ", streamId= " << data.streamId
                                 << ", groupNum= " << static_cast<int>(m_head.groupNum) << ", mediaType= " << m_type
                                 << ", send2Recv:" << m_cost.send2Recv << " + offsetSums:" << offsetSum
                                 << "= e2eDelay:" << e2e << ", p2pDelay= " << data.p2pDelay
                                 << ", softCost=" << m_softCost << ", metaNum=" << data.entryCount
                                 << ", micInMos= " << data.micInMos << ", vqeUpMos= " << data.vqeUpMos
                                 << ", vqeDownInMos= " << data.vqeDownInMos << ", speakerMos= " << data.speakerMos
                                 << ", enableQln= " << m_configs.enableQln;
    }
    return true;
}

// Keeps the last three records, so a fourth pushes out the oldest; the lock covers readers on
// other threads.
void EtpRecvManage::SetNetQosInfo()
{
    std::lock_guard<std::mutex> lk(m_qosMutex);
    MeasurementNetQosManage rec;
    rec.ssrc = m_head.ssrc;
    rec.joiner = {RoundTripMs(m_joinerCommon), m_joinerQos.loss, m_joinerQos.connEstimateBW, m_joinerQos.streamExpBW,
                  m_joinerQos.realSendBW};
    for (const auto& c : m_sfuChunks) {
        rec.sfu.push_back(
            {RoundTripMs(c.common), c.qos.loss, c.qos.connEstimateBW, c.qos.streamExpBW, c.qos.realSendBW});
    }
    m_netQos.push_back(rec);
    if (m_netQos.size() > kMaxNetQosRecords) {
        m_netQos.pop_front();
    }
}

void EtpRecvManage::PrintNetQosInfo()
{
    // Held while the lines are logged, so the log sink must not call back into a method that takes
    // m_qosMutex; std::mutex is not recursive.
    std::lock_guard<std::mutex> lk(m_qosMutex);
    auto line = [this](const char* what, uint32_t ssrc, const MeasurementNetQosManage::Node& n) {
        TRANS_LOGI(m_extLogInfo) << what << ssrc << ", connEstimateBW " << n.connEstimateBW << ", streamExpBW "
                                 << n.streamExpBW << ", realSendBW " << n.realSendBW << ", RTT " << n.rtt
                                 << ", lostRate " << n.lostRate;
    };
    for (const auto& rec : m_netQos) {
        line("joiner net qos: ssrc ", rec.ssrc, rec.joiner);
        for (const auto& s : rec.sfu) {
            line("sfu net qos: ssrc ", rec.ssrc, s);
        }
    }
}

std::vector<MeasurementNetQosManage> EtpRecvManage::NetQosForTest()
{
    std::lock_guard<std::mutex> lk(m_qosMutex);
    // Copied under the lock, oldest first, so the caller holds no reference to m_netQos.
    return {m_netQos.begin(), m_netQos.end()};
}

void EtpRecvManage::SetEtpDecData(const ETPMeanDelay& sample)
{
    std::lock_guard<std::mutex> lk(m_decMutex);
    // Makes room first, so at most the two newest samples enter the average.
    if (m_decSamples.size() >= 2) {
        m_decSamples.erase(m_decSamples.begin());
    }
    m_decSamples.push_back(sample);
}
