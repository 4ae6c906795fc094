/*
 * Estimates how far the local clock is from the next hop's by exchanging timestamped requests and
 * acks, and supplies wrap arithmetic and outlier filtering for such times. Each timer tick sends a
 * request with the local send time; the peer echoes it with its own clock, and the returning ack
 * completes a sample of four times that GetLastTimeInfo averages. Requests need nonzero ids from
 * SetStreamInfo, and incoming packets are ignored until Start has succeeded. One mutex guards the
 * timer and send function, another the samples. The Grubbs functions keep no state and work on
 * lists their callers own.
 */
#include "common/measurement/RtcMeasurement/MeasurementTimeSync.h"

#include <cmath>
#include <cstdlib>

#include "common/StreamCarrierCommon.h"

namespace {

constexpr long long kHalfRange = 2147483648LL;  // 2^31
constexpr long long kFullRange = 4294967296LL;  // 2^32
constexpr double kNoiseBeforeLearning = 3000.0;  // 300 ms round trip
constexpr double kSettledDeviation = 200.0;      // 20 ms
constexpr int kMaxGrubbsPasses = 9;
constexpr size_t kLearnAfter = 30;

// One-sided 5 % critical values of Grubbs' test for n = 3 .. 100.
const double kGrubbsTable[98] = {
    1.153, 1.463, 1.672, 1.822, 1.938, 2.032, 2.110, 2.176, 2.234, 2.285,
    2.331, 2.372, 2.409, 2.443, 2.475, 2.504, 2.531, 2.557, 2.580, 2.603,
    2.624, 2.644, 2.663, 2.681, 2.698, 2.714, 2.730, 2.745, 2.760, 2.773,
    2.787, 2.799, 2.812, 2.824, 2.835, 2.846, 2.857, 2.866, 2.878, 2.887,
    2.897, 2.906, 2.915, 2.924, 2.933, 2.941, 2.949, 2.956, 2.965, 2.972,
    2.980, 2.987, 2.994, 3.001, 3.007, 3.014, 3.021, 3.025, 3.033, 3.039,
    3.045, 3.051, 3.057, 3.062, 3.068, 3.073, 3.079, 3.084, 3.089, 3.094,
    3.099, 3.104, 3.109, 3.114, 3.118, 3.123, 3.127, 3.132, 3.136, 3.141,
    3.145, 3.149, 3.153, 3.157, 3.161, 3.165, 3.169, 3.173, 3.177, 3.181,
    3.185, 3.188, 3.192, 3.196, 3.199, 3.203, 3.206, 3.207};

// True when the plain difference is 2^31 or more, the same point at which OverTurn takes one of
// two times as wrapped.
bool Apart(uint32_t a, uint32_t b)
{
    long long d = static_cast<long long>(a) - static_cast<long long>(b);
    return std::llabs(d) > kHalfRange - 1;
}

}  // namespace

namespace measurement {

// The tick count is cut to 32 bits, so it wraps after 4294967296 ticks of 100 us, about 4.97 days.
// Differences between two such times therefore have to go through OverTurn or CalDelay.
uint32_t Now100Us()
{
    return static_cast<uint32_t>(streamCarrier::TransportSystemUs() / 100);
}

int64_t NowSystemMs()
{
    return StreamCarrierCommon::GetCurTime();
}

}  // namespace measurement

unsigned char GetCheckSum(const unsigned char* bytes, int length)
{
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    uint32_t sum = 0;
    int count = (length + 1) / 2;
    for (int i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<unsigned char>(~sum & 0xFF);
}

// A gap of at least 2^31 means the smaller value has wrapped, so it gets 2^32 added. Start
// 4294967290 and end 10 become 4294967290 and 4294967306, which are 16 ticks apart. Closer pairs
// stay unchanged.
void OverTurn(long long& start, long long& end)
{
    if (start - end >= kHalfRange) {
        end += kFullRange;
        TRANS_LOGI(ExtLogInfo{}) << "end timestamp=" << end << ", start timestamp=" << start;
    } else if (end - start >= kHalfRange) {
        start += kFullRange;
        TRANS_LOGI(ExtLogInfo{}) << "start timestamp=" << start << ", end timestamp=" << end;
    }
}

// The result is signed: an end that lies before the start gives a negative delay. For start 10 and
// end 4294967290 the start moves to 4294967306 and the result is -16.
long long CalDelay(unsigned int start, unsigned int end)
{
    long long s = start;
    long long e = end;
    OverTurn(s, e);
    return e - s;
}

bool IsOverTurn(const TimeSyncInfo& a, const TimeSyncInfo& b)
{
    return Apart(a.t0, b.t0) || Apart(a.t1, b.t1) || Apart(a.t2, b.t2) || Apart(a.t3, b.t3);
}

// Averages t0 - t1 and t3 - t2, so equal path delays in both directions cancel out. With t0=1000,
// t1=5020, t2=5030 and t3=1050 the result is (2050 - 10050) / 2 = -4000, a local clock 400 ms
// behind. Each pair is unwrapped by itself because only the differences within a pair matter.
int GetRealTimeOffset(const TimeSyncInfo& info)
{
    long long t0 = info.t0;
    long long t1 = info.t1;
    long long t2 = info.t2;
    long long t3 = info.t3;
    OverTurn(t0, t1);
    OverTurn(t2, t3);
    return static_cast<int>(((t0 + t3) - (t1 + t2)) / 2);
}

double MeasurementGrubbs::GetGrubbs(unsigned int n)
{
    if (n < 3 || n > 100) {
        return 0.0;
    }
    return kGrubbsTable[n - 3];
}

double MeasurementGrubbs::CalculationAverage(const std::list<TimeSyncInfo>& list)
{
    if (list.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (const auto& s : list) {
        sum += s.value;
    }
    return sum / static_cast<double>(list.size());
}

double MeasurementGrubbs::CalculationStandard(const std::list<TimeSyncInfo>& list)
{
    if (list.size() < 2) {
        return 0.0;
    }
    double mean = CalculationAverage(list);
    double sq = 0.0;
    for (const auto& s : list) {
        sq += (s.value - mean) * (s.value - mean);
    }
    return std::sqrt(sq / static_cast<double>(list.size() - 1));
}

void MeasurementGrubbs::GrubbsFilter(std::list<TimeSyncInfo>& list)
{
    auto n = static_cast<uint32_t>(list.size());
    if (n < 3) {
        return;
    }
    double mean = CalculationAverage(list);
    double s = CalculationStandard(list);
    if (s == 0.0) {
        return;
    }
    // Samples beyond the table are judged by its last row.
    double g = GetGrubbs(n > 100 ? 100 : n);
    for (auto it = list.begin(); it != list.end();) {
        if (std::fabs(it->value - mean) / s > g) {
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

void MeasurementGrubbs::FilterByMaxDiff(std::list<TimeSyncInfo>& list, const double& maxDiff)
{
    for (auto it = list.begin(); it != list.end();) {
        if (it->value >= maxDiff) {
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

// Learns the limit once: zero means not learned yet, and fewer than 30 samples leave it so.
// Filtering repeats until the spread falls below 20 ms or nine passes are done, then the limit
// becomes 1.5 times the mean of what is left. A mean of 400 gives 600, and samples of 600 or more
// are then removed.
void MeasurementGrubbs::UpdateMaxDiff(std::list<TimeSyncInfo>& list, double& maxDiff)
{
    if (maxDiff != 0.0 || list.size() < kLearnAfter) {
        return;
    }
    for (int i = 0; i < kMaxGrubbsPasses; ++i) {
        GrubbsFilter(list);
        if (CalculationStandard(list) < kSettledDeviation) {
            break;
        }
    }
    maxDiff = list.empty() ? 0.0 : 1.5 * CalculationAverage(list);
    TRANS_LOGI(ExtLogInfo{}) << "maxDiff=" << maxDiff;
    FilterByMaxDiff(list, maxDiff);
}

// Until a limit is learned the fixed 300 ms applies. A value equal to the limit passes here,
// although FilterByMaxDiff removes an equal one.
bool MeasurementGrubbs::IsNoiseValue(const TimeSyncInfo& info, double maxDiff)
{
    double limit = maxDiff == 0.0 ? kNoiseBeforeLearning : maxDiff;
    return info.value == 0.0 || info.value > limit;
}

MeasurementTimeSync::MeasurementTimeSync(MeasurementSendFunc send, const ExtLogInfo& info) : m_send(std::move(send))
{
    m_extLogInfo = info;
    TRANS_LOGI(m_extLogInfo) << "enter";
}

MeasurementTimeSync::~MeasurementTimeSync()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    // Stop has to come first and without the lock held: it takes m_timerMutex itself, and the
    // timer must be gone before the send function is cleared.
    Stop();
    m_ssrc = 0;
    m_uid = 0;
    std::lock_guard<std::mutex> lk(m_timerMutex);
    m_send = nullptr;
}

void MeasurementTimeSync::SetStreamInfo(unsigned int ssrc, long long uid)
{
    TRANS_LOGI(m_extLogInfo) << "ssrc=" << ssrc << ", streamUid=" << uid;
    m_ssrc = ssrc;
    m_uid = uid;
}

// The same test makes TimerProc skip its tick, so no request goes out while this returns true.
bool MeasurementTimeSync::NeedUpdateData() const
{
    return m_ssrc.load() == 0 || m_uid.load() == 0;
}

void MeasurementTimeSync::Start()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    std::lock_guard<std::mutex> lk(m_timerMutex);
    if (m_timer) {
        return;
    }
    auto timer = std::make_unique<RtcTimer>([this] { TimerProc(); }, 1000, true);
    // Id 0 counts as failure. The local timer is then dropped and m_timer stays empty, so a later
    // Start can try again.
    if (timer->GetTimerId() == 0) {
        TRANS_LOGE(m_extLogInfo) << "NewTimer failed";
        return;
    }
    m_timer = std::move(timer);
    // Set before the timer runs, so that an ack to the very first request is not turned away by
    // RecvData.
    m_started = true;
    m_timer->StartTimer();
    TRANS_LOGI(m_extLogInfo) << "start measurement time sync timer";
}

void MeasurementTimeSync::Stop()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    std::unique_ptr<RtcTimer> timer;
    {
        std::lock_guard<std::mutex> lk(m_timerMutex);
        timer = std::move(m_timer);
        m_started = false;
    }
    if (timer) {
        // Stopping waits for a request being sent, so it runs outside the lock that request takes.
        timer->StopTimer();
        timer.reset();
        TRANS_LOGI(m_extLogInfo) << "stop measurement time sync timer";
    }
    m_seq = 0;
    std::lock_guard<std::mutex> lk(m_mutex);
    m_samples.clear();
}

// The function is copied under the lock and called outside it, so a slow send does not block Start
// or Stop.
void MeasurementTimeSync::Send(const unsigned char* data, uint32_t length)
{
    MeasurementSendFunc send;
    {
        std::lock_guard<std::mutex> lk(m_timerMutex);
        send = m_send;
    }
    if (send) {
        send(data, length, nullptr);
    }
}

// Request layout: kind at byte 1, length in 32-bit words at 2, uid at 4, ssrc at 12, local send
// time at 16 and sequence number at 20. RecvTimeSyncRequest relies on these offsets.
void MeasurementTimeSync::TimerProc()
{
    uint32_t ssrc = m_ssrc.load();
    long long uid = m_uid.load();
    if (ssrc == 0 || uid == 0) {
        return;
    }
    uint8_t req[measurement::kSyncReqLen] = {};
    req[0] = measurement::kMagic;
    req[1] = measurement::kKindSyncReq;
    req[2] = measurement::kSyncReqLen / 4;
    measurement::PutBe64(req + 4, static_cast<uint64_t>(uid));
    measurement::PutBe32(req + 12, ssrc);
    measurement::PutBe32(req + 16, measurement::Now100Us());
    measurement::PutBe16(req + 20, m_seq.fetch_add(1));
    TRANS_LOGD(m_extLogInfo) << "send measurement time sync data";
    Send(req, sizeof(req));
}

bool MeasurementTimeSync::IsReqHeader(const unsigned char* data, unsigned int length)
{
    return data != nullptr && length > 23 && data[0] == measurement::kMagic && data[1] == measurement::kKindSyncReq;
}

bool MeasurementTimeSync::IsAckHeader(const unsigned char* data, unsigned int length)
{
    return data != nullptr && length >= measurement::kSyncAckLen && data[0] == measurement::kMagic &&
           data[1] == measurement::kKindSyncAck;
}

void MeasurementTimeSync::RecvData(const unsigned char* data, unsigned int length)
{
    if (!m_started.load() || data == nullptr || length < measurement::kSyncReqLen || data[0] != measurement::kMagic) {
        return;
    }
    if (IsReqHeader(data, length)) {
        RecvTimeSyncRequest(data, length);
    } else if (IsAckHeader(data, length)) {
        RecvTimeSyncAck(data, length);
    }
}

void MeasurementTimeSync::RecvTimeSyncRequest(const unsigned char* data, unsigned int length)
{
    if (!IsReqHeader(data, length)) {
        return;
    }
    uint8_t ack[measurement::kSyncAckLen] = {};
    ack[0] = measurement::kMagic;
    ack[1] = measurement::kKindSyncAck;
    ack[2] = measurement::kSyncAckLen / 4;
    // Bytes 4 to 19 hold uid, ssrc and the requester's send time. Echoing them lets the requester
    // build its sample from the ack alone, without remembering what it sent.
    for (int i = 4; i < 20; ++i) {
        ack[i] = data[i];
    }
    // One clock reading serves as both receive and send time, so the time spent answering counts
    // as zero.
    uint32_t now = measurement::Now100Us();
    measurement::PutBe32(ack + 20, now);
    measurement::PutBe32(ack + 24, now);
    ack[28] = data[20];
    ack[29] = data[21];
    Send(ack, sizeof(ack));
    TRANS_LOGD(m_extLogInfo) << "recv measurement time sync request data";
}

void MeasurementTimeSync::RecvTimeSyncAck(const unsigned char* data, unsigned int length)
{
    if (!IsAckHeader(data, length)) {
        return;
    }
    TRANS_LOGD(m_extLogInfo) << "recv measurement time sync ack data";
    TimeSyncInfo s;
    s.t0 = measurement::GetBe32(data + 16);
    s.t1 = measurement::GetBe32(data + 20);
    s.t2 = measurement::GetBe32(data + 24);
    // Read before the lock is taken, so waiting for the mutex does not lengthen the measured round
    // trip.
    s.t3 = measurement::Now100Us();
    std::lock_guard<std::mutex> lk(m_mutex);
    // Times from both sides of a wrap cannot be averaged: 4294967290 and 10 would give a value
    // near 2^31. The older samples are dropped and collecting starts again with this one.
    if (!m_samples.empty() && IsOverTurn(m_samples.back(), s)) {
        TRANS_LOGI(m_extLogInfo) << "overturn, new localSendTime=" << s.t0 << ", remoteRecvTime=" << s.t1
                                 << ", remoteSendTime=" << s.t2 << ", localRecvTime=" << s.t3;
        m_samples.clear();
    }
    m_samples.push_back(s);
    if (m_samples.size() > kMaxSamples) {
        m_samples.pop_front();
    }
}

// Returns the mean of each of the four times over the stored samples, not the newest sample. An
// empty list gives a default-constructed TimeSyncInfo. The sums are 64 bits wide because a few
// 32-bit times already overflow 32 bits.
TimeSyncInfo MeasurementTimeSync::GetLastTimeInfo()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    TimeSyncInfo avg;
    if (m_samples.empty()) {
        return avg;
    }
    long long s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (const auto& s : m_samples) {
        s0 += s.t0;
        s1 += s.t1;
        s2 += s.t2;
        s3 += s.t3;
    }
    auto n = static_cast<long long>(m_samples.size());
    avg.t0 = static_cast<uint32_t>(s0 / n);
    avg.t1 = static_cast<uint32_t>(s1 / n);
    avg.t2 = static_cast<uint32_t>(s2 / n);
    avg.t3 = static_cast<uint32_t>(s3 / n);
    return avg;
}

size_t MeasurementTimeSync::SampleCountForTest()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_samples.size();
}
