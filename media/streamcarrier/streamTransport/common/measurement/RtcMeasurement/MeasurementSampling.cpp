/*
 * Decides which outgoing packets carry an SMP header, fills that header in, and on the receiving
 * side turns the times in arriving headers into mean transit costs per group. When sending,
 * Sampling picks a fixed or random choice, per packet or per frame, and takes the group number
 * from the stream's EtpSendManage. When receiving, RecvSmpPkt stores samples by group, and
 * EtpRecvManage fetches their means through a callback to GetTransTimeCost. The sending half has
 * no lock, so its calls must be serialized by the caller, while the receiving half guards its
 * samples with a mutex.
 */
#include "common/measurement/RtcMeasurement/MeasurementSampling.h"

#include "common/StreamCarrierCommon.h"
#include "common/measurement/RtcMeasurement/MeasurementTimeSync.h"

using namespace measurement;

namespace {

// An entry is dropped at an age of 10001 ms or more, so one aged exactly 10000 ms is still kept.
constexpr uint64_t kFrameKeepMs = 10001;
constexpr int64_t kLogEveryPackets = 5000;

}  // namespace

MeasurementSendManage::MeasurementSendManage(long long uid, unsigned int ssrc, TransportStreamType type,
                                             const std::string& localNodeId, const MeasurementConfigs& configs,
                                             EtpPushFunc push, TimeInfoFunc timeInfo, const ExtLogInfo& info)
    : m_uid(uid), m_configs(configs), m_rng(std::random_device{}())
{
    (void)type;
    m_extLogInfo = info;
    m_etp = std::make_unique<EtpSendManage>(uid, ssrc, localNodeId, configs, std::move(push), std::move(timeInfo), info);
    TRANS_LOGI(m_extLogInfo) << "enter";
    for (bool& f : m_mask) {
        f = true;
    }
    // Overwrites the mask just filled, so that the first ten choices already follow the configured
    // rate. It needs m_configs and m_rng, both initialized before the constructor body runs.
    UpdateRandoms();
}

MeasurementSendManage::~MeasurementSendManage()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    m_frames.clear();
    m_sampledCount = 0;
    m_packetCount = 0;
    m_frameCount = 0;
    m_etp.reset();
}

// Returns how many of every ten slots to sample, from 0 to 10. Integer division drops the
// remainder: 35 gives 3 and 5 gives 0. The special value 255 gives 5 and is tested first, since
// the division would yield 25, capped to 10.
uint32_t MeasurementSendManage::GetSamplingRate() const
{
    if (m_configs.samplingRate == 255) {
        return 5;
    }
    if (m_configs.samplingRate <= 0) {
        return 0;
    }
    uint32_t k = static_cast<uint32_t>(m_configs.samplingRate) / 10;
    return k > 10 ? 10 : k;
}

void MeasurementSendManage::PrintSamplingLog()
{
    TRANS_LOGI(m_extLogInfo) << "streamId=" << m_uid << ", total send packet=" << m_packetCount
                             << ", total send frame=" << m_frameCount << ", sampling count=" << m_sampledCount;
}

uint32_t MeasurementSendManage::Sampling(unsigned int frameKey, SmpHeader& header)
{
    // The count is tested before it is incremented, so the first packet logs, then the 5001st. The
    // increment must come before the choice below, because FixedStepSampling reads the updated
    // count.
    if (m_packetCount++ % kLogEveryPackets == 0) {
        PrintSamplingLog();
    }
    // Runs for every packet, sampled or not, so reporting does not wait for the first sampled one.
    m_etp->Start();
    uint32_t group = GetSamplingBlockNum(frameKey);
    if (group == kNotSampled) {
        // The header is left untouched here. A sampled packet returns 0, not its group, which
        // travels only in header.groupNum.
        return kNotSampled;
    }
    GetSamplingHeader(static_cast<unsigned char>(group), header);
    return 0;
}

void MeasurementSendManage::GetSamplingHeader(unsigned char group, SmpHeader& header)
{
    header.magic = kMagic;
    header.kind = kKindSmp;
    // Counted in 4-byte words: 28 / 4 = 7. RecvSmpPkt multiplies by four again.
    header.length = kSmpHeaderLen / 4;
    // Flags are OR-ed in, so bits the caller has set survive; the caller must therefore initialize
    // flags beforehand. The reserved bytes are not written here either.
    header.flags = static_cast<uint8_t>(header.flags | 0x01 | (m_configs.enableQln == 1 ? 0x20 : 0));
    PutBe64(header.streamUid, static_cast<uint64_t>(m_uid));
    header.groupNum = group;
    header.period = static_cast<uint8_t>(m_configs.etpPeriod);
    uint32_t now = Now100Us();
    // Both times start out equal. The receiver measures the whole path from sendTime and the last
    // hop from forwardTime, so the two costs differ only if forwardTime is rewritten on the way.
    PutBe32(header.sendTime, now);
    PutBe32(header.forwardTime, now);
    header.check[0] = 0;
    // Must follow the fields it covers. By the rule given at GetCheckSum, a length of 28 covers
    // the first 14 bytes, magic to period, which leaves out the check bytes and both times.
    header.check[1] = GetCheckSum(reinterpret_cast<const unsigned char*>(&header), kSmpHeaderLen);
}

// Type 1 chooses by counting and type 0 at random; method 0 decides per frame and method 1 per
// packet. Any other combination samples nothing.
uint32_t MeasurementSendManage::GetSamplingBlockNum(unsigned int frameKey)
{
    if (m_configs.samplingType == 1) {
        if (m_configs.samplingMethod == 0) {
            return SamplingByFrame(false, frameKey);
        }
        if (m_configs.samplingMethod == 1) {
            return FixedStepSampling(frameKey);
        }
    } else if (m_configs.samplingType == 0) {
        if (m_configs.samplingMethod == 0) {
            return SamplingByFrame(true, frameKey);
        }
        if (m_configs.samplingMethod == 1) {
            return RandomSampling(frameKey);
        }
    }
    return kNotSampled;
}

uint32_t MeasurementSendManage::FixedStepSampling(unsigned int frameKey)
{
    (void)frameKey;
    // Sampling has already counted this packet, so the first one sees 1. With a rate of 3, packets
    // 1, 2, 10, 11, 12 and 20 are taken, which is three in each run of ten.
    if (static_cast<uint32_t>(m_packetCount % 10) >= GetSamplingRate()) {
        return kNotSampled;
    }
    ++m_sampledCount;
    return m_etp->GetEtpGroupNum();
}

bool MeasurementSendManage::TakeRandomSlot()
{
    // Read before advancing, because moving past the last slot redraws the whole mask.
    bool chosen = m_mask[m_slot];
    UpdateRandomSamplingIdx();
    return chosen;
}

uint32_t MeasurementSendManage::RandomSampling(unsigned int frameKey)
{
    (void)frameKey;
    if (!TakeRandomSlot()) {
        return kNotSampled;
    }
    ++m_sampledCount;
    return m_etp->GetEtpGroupNum();
}

// The first packet of a frame decides for the whole frame. Later packets reuse the stored decision
// and group, so a frame stays in one group even if the current group number has moved on.
uint32_t MeasurementSendManage::SamplingByFrame(bool random, unsigned int frameKey)
{
    auto it = m_frames.find(frameKey);
    if (it != m_frames.end()) {
        if (!it->second.sampled) {
            return kNotSampled;
        }
        ++m_sampledCount;
        return it->second.groupNum;
    }
    // m_frameCount has not yet been incremented, so with a rate of 3 the new frames counted 0, 1
    // and 2 of each ten are chosen. The random slot advances once per new frame, not per packet.
    bool chosen = random ? TakeRandomSlot() : static_cast<uint32_t>(m_frameCount % 10) < GetSamplingRate();
    ++m_frameCount;
    auto now = static_cast<uint64_t>(GetTickCount());
    // Old entries are purged only when a new frame arrives, so an expired frame can still be
    // matched until then. Once erased, the same key counts as a new frame and is decided afresh.
    UpdateSamplingFrameMap(now);
    uint8_t group = m_etp->GetEtpGroupNum();
    m_frames.emplace(frameKey, MediaSamplingFrame{now, group, chosen});
    if (!chosen) {
        return kNotSampled;
    }
    ++m_sampledCount;
    return group;
}

void MeasurementSendManage::UpdateSamplingFrameMap(uint64_t now)
{
    for (auto it = m_frames.begin(); it != m_frames.end();) {
        // The subtraction is unsigned, so an entry stamped later than now would get a huge age and
        // be erased.
        if (now - it->second.firstSeen >= kFrameKeepMs) {
            it = m_frames.erase(it);
        } else {
            ++it;
        }
    }
}

void MeasurementSendManage::UpdateRandomSamplingIdx()
{
    // Redrawing only after all ten slots are used gives exactly the configured number of samples
    // in each run of ten.
    if (++m_slot >= 10) {
        m_slot = 0;
        UpdateRandoms();
    }
}

void MeasurementSendManage::UpdateRandoms()
{
    // 255 is named separately because it is not below 100 yet stands for 5 in 10. Rates from 100
    // to 254 take the other branch and sample everything.
    if (m_configs.samplingRate == 255 || m_configs.samplingRate < 100) {
        for (bool& f : m_mask) {
            f = false;
        }
        std::vector<int> idxs;
        GetRandomIdxs(idxs);
        for (int i : idxs) {
            m_mask[i] = true;
        }
    } else {
        for (bool& f : m_mask) {
            f = true;
        }
    }
}

// Reservoir sampling: picks k distinct slots out of ten, each equally likely. With k = 5 the list
// starts as 0 to 4; for i = 5 a draw of 2 replaces entry 2 with 5, while a draw of 5 changes
// nothing. With k = 0 the list stays empty, and with k = 10 no draw is made.
void MeasurementSendManage::GetRandomIdxs(std::vector<int>& idxs)
{
    int k = static_cast<int>(GetSamplingRate());
    idxs.clear();
    for (int i = 0; i < k; ++i) {
        idxs.push_back(i);
    }
    for (int i = k; i < 10; ++i) {
        int j = GetRandInt(0, i);
        if (j < k) {
            idxs[j] = i;
        }
    }
}

int MeasurementSendManage::GetRandInt(int a, int b)
{
    // std::uniform_int_distribution requires a <= b; both ends are included in the result.
    if (a > b) {
        std::swap(a, b);
    }
    return std::uniform_int_distribution<int>(a, b)(m_rng);
}

MeasurementRecvManage::MeasurementRecvManage(TransportStreamType type, const MeasurementInitParam& param,
                                             const MeasurementConfigs& configs, const ExtLogInfo& info)
{
    m_extLogInfo = info;
    // The callback captures this, so the object must stay at its address while m_etp exists.
    m_etp = std::make_unique<EtpRecvManage>(
        type, param, configs, [this](uint8_t group) { return GetTransTimeCost(group); }, info);
    TRANS_LOGI(m_extLogInfo) << "enter";
}

MeasurementRecvManage::~MeasurementRecvManage()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    std::lock_guard<std::mutex> lk(m_mutex);
    m_groups.clear();
}

// Expects data to point at the SMP header itself. Packets that are too short or carry a zero uid
// are dropped without storing a sample.
void MeasurementRecvManage::RecvSmpPkt(const unsigned char* data, unsigned int length)
{
    if (data == nullptr || length < 12) {
        return;
    }
    uint64_t uid = GetBe64(data + 4);
    if (uid == 0) {
        return;
    }
    // Both times must lie inside the datagram, whatever the header claims.
    uint32_t smpLen = 4u * data[2];
    // The second test is needed because a header claiming 0 words passes the first, while the last
    // time read ends at byte 24.
    if (length < smpLen || length < 24) {
        TRANS_LOGI(m_extLogInfo) << "length error, smpLen=" << smpLen;
        return;
    }
    TimeSyncInfo s;
    s.t0 = GetBe32(data + 16);
    s.t2 = GetBe32(data + 20);
    s.t3 = Now100Us();
    int group = data[12];
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_groups.find(group);
    if (it != m_groups.end()) {
        // A full group drops its oldest sample, so its mean follows the latest 500.
        if (it->second.size() >= kMaxGroupSamples) {
            it->second.pop_front();
        }
        it->second.push_back(s);
        return;
    }
    if (m_groups.size() >= kMaxGroups) {
        int largest = m_groups.rbegin()->first;
        // A number above all held ones replaces the smallest. A lower one is taken as a restart:
        // with 251 to 255 held, an arriving 0 clears all five and begins anew. A late packet of a
        // group no longer held has the same effect.
        if (group > largest) {
            m_groups.erase(m_groups.begin());
        } else {
            m_groups.clear();
            TRANS_LOGI(m_extLogInfo) << "restart blockNum=" << group << ", old blockNum=" << largest
                                     << ", streamId=" << static_cast<long long>(uid);
        }
    }
    m_groups[group].push_back(s);
}

// Returns zeros for an unknown group, which the caller cannot tell from a measured cost of zero.
MeasurementSendCost MeasurementRecvManage::GetTransTimeCost(unsigned char group)
{
    std::list<TimeSyncInfo> samples;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        auto it = m_groups.find(group);
        if (it == m_groups.end()) {
            TRANS_LOGI(m_extLogInfo) << "invalid blockNum=" << static_cast<int>(group);
            return {};
        }
        // Copied so that the averaging runs without the lock and does not hold up RecvSmpPkt.
        samples = it->second;
    }
    if (samples.empty()) {
        TRANS_LOGI(m_extLogInfo) << "no time data, blockNum=" << static_cast<int>(group);
        return {};
    }
    long long sum1 = 0;
    long long sum2 = 0;
    for (const auto& s : samples) {
        // Widened to 64 bits so that the sums cannot overflow; the 32-bit times, in 100 us units,
        // wrap about every five days.
        long long t0 = s.t0;
        long long t3 = s.t3;
        OverTurn(t0, t3);
        sum1 += t3 - t0;
        long long t2 = s.t2;
        // A fresh copy of the arrival time, so that nothing OverTurn did to t3 in the first
        // pairing carries over.
        long long t3b = s.t3;
        OverTurn(t2, t3b);
        sum2 += t3b - t2;
    }
    auto n = static_cast<long long>(samples.size());
    // Integer means in 100 us units: costs of 300 and 401 give 350, or 35 ms. The empty check
    // above keeps n from being zero.
    return {static_cast<int32_t>(sum1 / n), static_cast<int32_t>(sum2 / n)};
}

std::map<int, size_t> MeasurementRecvManage::GroupSizesForTest()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    std::map<int, size_t> out;
    for (const auto& g : m_groups) {
        out[g.first] = g.second.size();
    }
    return out;
}
