/*
 * Builds a fixed-layout report for one local stream on a repeating timer and hands time-stamped
 * copies of it to a push callback. SetEtpEncData keeps the two latest samples; a timer tick
 * averages them, writes the head and then the chunk into m_packet, pushes the copies and advances
 * the group number. m_dataMutex guards the samples and m_timerMutex the timer's creation and
 * removal, while the packet and the average are used by the tick without a lock. Start may be
 * called repeatedly, and Stop waits for a running tick before it resets the group number.
 */
#include "common/measurement/RtcMeasurement/EtpSendManage.h"

#include <cctype>
#include <cstdint>


using namespace measurement;

namespace {

// A sample exactly 2500 ms old still counts; one of 2501 ms is skipped.
constexpr int64_t kSampleMaxAgeMs = 2500;
constexpr int64_t kReportDelayMs = 2000;
// Spacing between the copies of one report. With a repeat count of 3, a report built at time T is
// due at T+2000, T+2030 and T+2060.
constexpr int64_t kRepeatStepMs = 30;

// A character that is not hexadecimal counts as 0 and is not rejected. The cast to unsigned char
// is needed because tolower is undefined for negative values other than EOF.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

}  // namespace

// The caller must hold the lock that protects samples. Division truncates, so losses of 3 and 4
// average to 3. When no sample is fresh enough, a default ETPMeanDelay is returned.
ETPMeanDelay GetAverageData(std::vector<ETPMeanDelay>& samples)
{
    ETPMeanDelay avg;
    int64_t now = NowSystemMs();
    int64_t loss = 0;
    int64_t jitter = 0;
    int64_t pt[5] = {};
    int64_t count = 0;
    const ETPMeanDelay* last = nullptr;
    for (const auto& s : samples) {
        if (now - s.arrivalTime > kSampleMaxAgeMs) {
            continue;
        }
        loss += s.loss;
        jitter += s.delayJitter;
        for (int i = 0; i < 5; ++i) {
            pt[i] += s.processTime[i];
        }
        ++count;
        // Samples are appended in arrival order, so the last fresh one met is the newest.
        last = &s;
    }
    if (count == 0) {
        return avg;
    }
    avg.ssrc = last->ssrc;
    avg.loss = static_cast<uint8_t>(loss / count);
    avg.delayJitter = static_cast<int32_t>(jitter / count);
    for (int i = 0; i < 5; ++i) {
        avg.processTime[i] = static_cast<uint16_t>(pt[i] / count);
    }
    avg.arrivalTime = last->arrivalTime;
    avg.micScore = last->micScore;
    avg.vpUpScore = last->vpUpScore;
    avg.vpDownScore = last->vpDownScore;
    avg.speakerScore = last->speakerScore;
    avg.connBandwidth = last->connBandwidth;
    avg.expectedBandwidth = last->expectedBandwidth;
    avg.sendBandwidth = last->sendBandwidth;
    return avg;
}

// Two digits make one byte: "a1-2" writes 0xa1, skips the hyphen and drops the unpaired 2. No
// terminator is written and bytes beyond the text stay untouched, so the caller clears the buffer
// first.
void GetDeviceId(const std::string& text, char* out, size_t size)
{
    if (out == nullptr) {
        return;
    }
    size_t written = 0;
    int high = -1;
    for (char c : text) {
        if (written >= size) {
            break;
        }
        if (c == '-') {
            continue;
        }
        if (high < 0) {
            high = HexValue(c);
        } else {
            out[written++] = static_cast<char>((high << 4) | HexValue(c));
            high = -1;
        }
    }
}

EtpSendManage::EtpSendManage(long long uid, unsigned int ssrc, const std::string& localNodeId,
                             const MeasurementConfigs& configs, EtpPushFunc push, TimeInfoFunc timeInfo,
                             const ExtLogInfo& info)
    : m_ssrc(ssrc),
      m_uid(uid),
      m_localNodeId(localNodeId),
      m_configs(configs),
      m_push(std::move(push)),
      m_timeInfo(std::move(timeInfo))
{
    m_extLogInfo = info;
    TRANS_LOGI(m_extLogInfo) << "enter";
}

EtpSendManage::~EtpSendManage()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    Stop();
    std::lock_guard<std::mutex> lk(m_dataMutex);
    m_samples.clear();
}

void EtpSendManage::Start()
{
    // Called for every outgoing packet: the flag spares the lock once running.
    if (m_running.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lk(m_timerMutex);
    if (m_timer) {
        return;
    }
    // Seconds to milliseconds, widened before multiplying so that a huge period is caught by the
    // range check and does not wrap.
    int64_t periodMs = static_cast<int64_t>(m_configs.etpPeriod) * 1000;
    TRANS_LOGI(m_extLogInfo) << "period=" << periodMs;
    // A period the timer cannot run (not positive, or beyond its 32-bit range) sends no reports.
    if (periodMs <= 0 || periodMs > INT32_MAX) {
        TRANS_LOGE(m_extLogInfo) << "NewTimer failed";
        m_running.store(true, std::memory_order_release);  // asked once per start, not per packet
        return;
    }
    auto timer = std::make_unique<RtcTimer>([this] { DealTimer(); }, static_cast<uint32_t>(periodMs), true);
    // m_running stays false here, so the next call tries again, unlike the unusable period above.
    if (timer->GetTimerId() == 0) {
        TRANS_LOGE(m_extLogInfo) << "NewTimer failed";
        return;
    }
    m_timer = std::move(timer);
    m_timer->StartTimer();
    m_running.store(true, std::memory_order_release);
}

void EtpSendManage::Stop()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    // Waiting for the tick under this lock cannot deadlock, because DealTimer does not take
    // m_timerMutex.
    std::lock_guard<std::mutex> lk(m_timerMutex);
    if (m_timer) {
        m_timer->StopTimer();  // waits for a build in progress
        m_timer.reset();
    }
    m_running.store(false, std::memory_order_release);
    // Reset after the timer has stopped, so a late tick cannot advance it; the next run starts
    // from group 0.
    m_groupNum = 0;
}

bool EtpSendManage::TimerRunningForTest()
{
    std::lock_guard<std::mutex> lk(m_timerMutex);
    return m_timer != nullptr;
}

void EtpSendManage::SetEtpEncData(const ETPMeanDelay& sample)
{
    std::lock_guard<std::mutex> lk(m_dataMutex);
    if (m_samples.size() >= 2) {
        m_samples.erase(m_samples.begin());
    }
    m_samples.push_back(sample);
}

void EtpSendManage::SetEtpHead()
{
    // Clears the whole packet, not just the head. The block writers skip some bytes, such as 4 to
    // 19 of the QoS block, and rely on this for zeros.
    if (BoundedClear(m_packet, sizeof(m_packet), sizeof(m_packet)) != 0) {
        TRANS_LOGE(m_extLogInfo) << "memset_s error";
        return;
    }
    uint8_t* p = m_packet;
    p[0] = kMagic;
    p[1] = kKindEtp;
    p[2] = kEtpHeadLen / 4;
    p[3] = static_cast<uint8_t>(0x01 | (m_configs.enableQln == 1 ? 0x20 : 0));
    PutBe64(p + 4, static_cast<uint64_t>(m_uid));
    PutBe32(p + 12, m_ssrc);
    p[16] = m_groupNum.load();
    p[17] = static_cast<uint8_t>(m_configs.etpPeriod);
    p[18] = 0;
    p[19] = 0;
    PutBe16(p + 20, 1);
    p[22] = 0;
    // Computed last because it covers the finished head; this byte is still zero at that moment.
    p[23] = GetCheckSum(p, kEtpHeadLen);
}

void EtpSendManage::SetCommonBlock(uint8_t* p)
{
    p[0] = kBlockCommon;
    // Block lengths count 4-byte words: 9 words are 36 bytes, made of 4 for the block head, 16 for
    // the id and 16 for the four times.
    p[1] = 9;
    PutBe16(p + 2, 1);
    char id[16] = {};
    GetDeviceId(m_localNodeId, id, sizeof(id));
    if (BoundedCopy(p + 4, 16, id, sizeof(id)) != 0) {
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error";
    }
    TimeSyncInfo t;
    if (m_timeInfo) {
        t = m_timeInfo();
    }
    PutBe32(p + 20, t.t0);
    PutBe32(p + 24, t.t1);
    PutBe32(p + 28, t.t2);
    PutBe32(p + 32, t.t3);
    uint8_t group = m_groupNum.load();
    // Logs one report in 15. Since 255 is a multiple of 15, groups 255 and 0 are both logged, one
    // after the other.
    if (group % 15 == 0) {
        TRANS_LOGI(m_extLogInfo) << "ssrc=" << m_ssrc << ", groupNum=" << static_cast<int>(group)
                                 << ", localSendTime=" << t.t0 << ", remoteRecvTime=" << t.t1
                                 << ", remoteSendTime=" << t.t2 << ", localRecvTime=" << t.t3;
    }
}

void EtpSendManage::SetQosBlock(uint8_t* p)
{
    p[0] = kBlockQos;
    p[1] = 8;
    p[2] = m_avg.loss;
    p[3] = 1;
    PutBe32(p + 20, m_avg.connBandwidth);
    PutBe32(p + 24, m_avg.expectedBandwidth);
    PutBe32(p + 28, m_avg.sendBandwidth);
}

void EtpSendManage::SetSegProcessDlyBlock(uint8_t* p)
{
    p[0] = kBlockSegDelay;
    p[1] = 4;
    PutBe16(p + 2, 1);
    for (int i = 0; i < 5; ++i) {
        PutBe16(p + 4 + 2 * i, m_avg.processTime[i]);
    }
}

void EtpSendManage::SetAudioMosBlock(uint8_t* p)
{
    p[0] = kBlockAudio;
    p[1] = 3;
    PutBe16(p + 2, 1);
    p[4] = m_avg.micScore;
    p[5] = m_avg.vpUpScore;
    p[6] = m_avg.vpDownScore;
    p[7] = m_avg.speakerScore;
}

// Takes one average under the lock, so the blocks after the common one describe the same samples.
// The offsets follow from the block lengths: 32 + 36 = 68, 68 + 32 = 100, 100 + 16 = 116. Changing
// a block's length means moving those behind it.
void EtpSendManage::SetEtpChunk()
{
    uint8_t* c = m_packet + kEtpHeadLen;
    c[0] = 0;
    c[1] = kJoinerChunkWords;
    PutBe16(c + 2, 1);
    PutBe32(c + 4, Now100Us());
    {
        std::lock_guard<std::mutex> lk(m_dataMutex);
        m_avg = GetAverageData(m_samples);
    }
    SetCommonBlock(m_packet + 32);
    SetQosBlock(m_packet + 68);
    SetSegProcessDlyBlock(m_packet + 100);
    SetAudioMosBlock(m_packet + 116);
}

void EtpSendManage::UpdateEtpData()
{
    // Must come first, since it zeroes the packet that SetEtpChunk then fills.
    SetEtpHead();
    SetEtpChunk();
}

void EtpSendManage::DealTimer()
{
    UpdateEtpData();
    ETPDataInfo item;
    if (BoundedClear(&item, sizeof(item), sizeof(item)) != 0) {
        TRANS_LOGE(m_extLogInfo) << "memset_s error";
        return;
    }
    item.dueTime = NowSystemMs() + kReportDelayMs;
    if (BoundedCopy(item.data, sizeof(item.data), m_packet, sizeof(m_packet)) != 0) {
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error";
        return;
    }
    if (m_configs.etpRepeatCount > 0 && m_push) {
        // The copies differ only in due time. They carry the same group number, by which a
        // receiver can recognise repeats.
        for (int i = 0; i < m_configs.etpRepeatCount; ++i) {
            m_push(item);
            item.dueTime += kRepeatStepMs;
        }
    }
    uint8_t group = m_groupNum.load();
    if (group % 15 == 0) {
        TRANS_LOGI(m_extLogInfo) << "ssrc=" << m_ssrc << ", streamId=" << m_uid
                                 << ", groupNum=" << static_cast<int>(group)
                                 << ", lost=" << static_cast<int>(m_avg.loss);
    }
    // Wraps from 255 to 0. The early returns above skip this step, so a report that failed to
    // build does not use up a number.
    m_groupNum = static_cast<uint8_t>(group + 1);
}
