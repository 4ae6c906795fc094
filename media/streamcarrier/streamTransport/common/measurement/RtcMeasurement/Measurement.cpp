/*
 * Connects the measurement of local and remote streams with the transport. Streams are kept in two
 * maps keyed by SSRC; an incoming datagram is routed by its first bytes and length to a stream or
 * to the time sync. Report timers push into a queue, and a second timer takes due reports out and
 * sends them through the callback given to Init. Streams copy the configuration when they are
 * added, so Init and SetConfig must run before that for their values to reach them. Separate
 * mutexes guard configuration, streams, queue, queue timer and send callback.
 */
#include "common/measurement/RtcMeasurement/Measurement.h"


using namespace measurement;

namespace {

// A tick sends at most one report, so this also caps the rate at which the queue drains.
constexpr uint32_t kQueueTickMs = 30;
constexpr uint32_t kSendBufLen = 1400;

}  // namespace

std::shared_ptr<IMediaMeasurement> CreateMediaMeasurementModule(const ExtLogInfo& info)
{
    return std::make_shared<Measurement>(info);
}

Measurement::Measurement(const ExtLogInfo& info)
{
    m_extLogInfo = info;
    TRANS_LOGI(m_extLogInfo) << "enter";
    // The callback captures this, so the time sync must be stopped before the object goes away;
    // the destructor does that through Stop.
    m_timeSync = std::make_shared<MeasurementTimeSync>(
        [this](const unsigned char* data, uint32_t length, const QueltoPacketInfo*) { return SendData(data, length); },
        info);
}

Measurement::~Measurement()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    // Runs while m_timeSync is still set, because a report timer reads that pointer without a lock
    // until it has been stopped.
    Stop();
    // These take over the members' contents, so the streams and the time sync are destroyed at the
    // end of the destructor, with m_streamMutex already released.
    std::shared_ptr<MeasurementTimeSync> timeSync;
    std::map<unsigned int, std::shared_ptr<MeasurementSendManage>> locals;
    std::map<unsigned int, std::shared_ptr<MeasurementRecvManage>> remotes;
    {
        std::lock_guard<std::mutex> lk(m_streamMutex);
        locals.swap(m_localStreams);
        remotes.swap(m_remoteStreams);
        timeSync = std::move(m_timeSync);
    }
    {
        std::lock_guard<std::mutex> lk(m_sendMutex);
        m_send = nullptr;
    }
    TRANS_LOGI(m_extLogInfo) << "end";
}

// Stores the parameters and resets the counters but starts nothing; SetConfig does the starting.
// The two locks are taken one after the other, never nested.
void Measurement::Init(TransportMediaRelayMode mode, MeasurementInitParam param, MeasurementSendFunc send)
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    m_relayMode = mode;
    {
        std::lock_guard<std::mutex> lk(m_configMutex);
        m_initParam = std::move(param);
    }
    {
        std::lock_guard<std::mutex> lk(m_sendMutex);
        m_send = std::move(send);
    }
    m_sendEtpCount = 0;
    m_recvCount = 0;
}

void Measurement::SetConfig(const MeasurementConfigs& configs)
{
    // Exactly "on" enables measurement; other text, including "ON" or an empty string, disables
    // it.
    bool enabled = configs.enable == "on";
    {
        std::lock_guard<std::mutex> lk(m_configMutex);
        m_configs = configs;
    }
    // Set before Stop runs, so new packets are turned away while the timers are being shut down.
    m_enabled = enabled;
    TRANS_LOGI(m_extLogInfo) << "enable=" << enabled;
    if (enabled) {
        Start();
    } else {
        Stop();
    }
}

bool Measurement::IsEnable() const
{
    return m_enabled.load(std::memory_order_acquire);
}

// Reads bytes 8 to 11, the place of the SSRC in an RTP header. A shorter packet yields 0, which is
// then looked up like any other SSRC.
unsigned int Measurement::GetSsrc(const unsigned char* data, unsigned int length)
{
    return data != nullptr && length >= 12 ? GetBe32(data + 8) : 0;
}

// Returns the header length in bytes, or 0 when this is not an SMP header with data behind it. The
// length byte counts 4-byte words, so 5 gives 20. The result is not compared with length; the
// caller has to do that.
unsigned int Measurement::CheckSmpHeader(const unsigned char* data, unsigned int length)
{
    if (data == nullptr || length <= kSmpHeaderLen || data[0] != kMagic || data[1] != kKindSmp) {
        return 0;
    }
    return 4u * data[2];
}

unsigned int Measurement::CheckEtpHeader(const unsigned char* data, unsigned int length)
{
    if (data == nullptr || length <= kEtpHeadLen || data[0] != kMagic || data[1] != kKindEtp) {
        return 0;
    }
    return 4u * data[2];
}

uint32_t Measurement::MeasurementSendPkt(const unsigned char* data, const unsigned int& length, SmpHeader& header)
{
    if (data == nullptr || length > kMaxMediaPacketLen || !IsEnable()) {
        return kNotSampled;
    }
    auto stream = GetSendBlock(GetSsrc(data, length));
    if (!stream) {
        return kNotSampled;
    }
    // Bytes 4 to 7 hold the RTP timestamp, which the packets of one video frame share, so they get
    // the same key.
    unsigned int frameKey = length >= 8 ? GetBe32(data + 4) : 0;
    return stream->Sampling(frameKey, header);
}

// Tries SMP first, then short datagrams, then ETP, and gives the rest to the time sync.
// headerLength is written only for an SMP header, so the caller must initialise it. Datagrams with
// an SMP header are not counted in m_recvCount.
void Measurement::MeasurementRecvPkt(const unsigned char* data, const unsigned int& length,
                                     unsigned int& headerLength)
{
    if (data == nullptr || !IsEnable()) {
        return;
    }
    if (length > kSmpHeaderLen && data[0] == kMagic && data[1] == kKindSmp && data[2] != 0) {
        ParseSmpHeader(data, length);
        // A header that claims more than the datagram holds leaves no inner
        // packet: the caller must not strip past the end.
        headerLength = 4u * data[2];
        if (headerLength > length) {
            TRANS_LOGI(m_extLogInfo) << "length error, smpLen=" << headerLength;
            headerLength = length;
        }
        return;
    }
    ++m_recvCount;
    // A report is longer than its 24-byte head, so anything under 25 bytes goes to the time sync.
    // Past this point the type bytes and the SSRC can be read without going beyond the data.
    if (length < 25) {
        if (m_timeSync) {
            m_timeSync->RecvData(data, length);
        }
        return;
    }
    if (data[0] == kMagic && data[1] == kKindEtp && data[2] != 0) {
        // The same offset at which EtpSendManage::SetEtpHead stores the SSRC.
        unsigned int ssrc = length >= 16 ? GetBe32(data + 12) : 0;
        auto stream = GetRecvBlock(ssrc);
        if (stream) {
            stream->RecvEtpPkt(data, length);
        }
        return;
    }
    if (m_timeSync) {
        m_timeSync->RecvData(data, length);
    }
}

// In frame relay mode the header is stashed until a caller supplies the SSRC. Otherwise the SSRC
// comes from the packet behind the header: a length byte of 5 puts that packet at offset 20 and
// its SSRC at 28 to 31, so 32 bytes are needed.
void Measurement::ParseSmpHeader(const unsigned char* data, unsigned int length)
{
    if (m_relayMode.load() == TRANSPORT_RELAY_MODE_FRAME) {
        // Replaces a stashed header that nobody has collected; only the latest one is kept.
        m_smpStash.assign(data, data + length);
        m_smpStashed = true;
        return;
    }
    unsigned int inner = 4u * data[2];
    // length >= inner is tested first because the unsigned subtraction would otherwise wrap to a
    // huge value and pass the second test.
    unsigned int ssrc = length >= inner && length - inner >= 12 ? GetBe32(data + inner + 8) : 0;
    auto stream = GetRecvBlock(ssrc);
    if (stream) {
        stream->RecvSmpPkt(data, length);
    }
}

void Measurement::ParseMeasurementSmpInfo(unsigned int ssrc)
{
    if (!m_smpStashed) {
        return;
    }
    auto stream = GetRecvBlock(ssrc);
    // The stash is kept when the stream is unknown, so a later call can still deliver it.
    if (!stream) {
        return;
    }
    m_smpStashed = false;
    stream->RecvSmpPkt(m_smpStash.data(), static_cast<unsigned int>(m_smpStash.size()));
}

// Works on the caller's bytes and leaves the stash and its flag alone.
void Measurement::ParseMeasurementSmpInfo(unsigned int ssrc, const unsigned char* data, unsigned int length)
{
    if (data == nullptr) {
        return;
    }
    auto stream = GetRecvBlock(ssrc);
    if (stream) {
        stream->RecvSmpPkt(data, length);
    }
}

// Hands the stashed header out once; later calls return a null pointer and 0 until another header
// is stashed.
std::pair<const unsigned char*, unsigned int> Measurement::GetSmpHeaderInfo()
{
    // The bytes stay valid until the next SMP-headed datagram arrives.
    if (!m_smpStashed) {
        return {nullptr, 0};
    }
    m_smpStashed = false;
    return {m_smpStash.data(), static_cast<unsigned int>(m_smpStash.size())};
}

void Measurement::AddLocalStream(TransportStreamType type, const unsigned int& ssrc, const long long& streamUid)
{
    TRANS_LOGI(m_extLogInfo) << "type=" << type << ", ssrc=" << ssrc << ", streamUid=" << streamUid;
    MeasurementConfigs configs;
    std::string nodeId;
    {
        // Copied out in its own scope, so the configuration and stream mutexes are not held
        // together.
        std::lock_guard<std::mutex> lk(m_configMutex);
        configs = m_configs;
        nodeId = m_initParam.localNodeId;
    }
    std::shared_ptr<MeasurementSendManage> old;  // released after the lock
    std::lock_guard<std::mutex> lk(m_streamMutex);
    // The time sync takes over an audio stream's identity only when it reports that it needs one.
    if (type == TRANSPORT_STREAM_AUDIO && m_timeSync && m_timeSync->NeedUpdateData()) {
        m_timeSync->SetStreamInfo(ssrc, streamUid);
    }
    auto it = m_localStreams.find(ssrc);
    if (it != m_localStreams.end()) {
        TRANS_LOGI(m_extLogInfo) << "erase old ssrc=" << ssrc;
        old = std::move(it->second);
        m_localStreams.erase(it);
    }
    m_localStreams[ssrc] = std::make_shared<MeasurementSendManage>(
        streamUid, ssrc, type, nodeId, configs, [this](const ETPDataInfo& info) { PushSendQueue(info); },
        [this] { return GetLastTimeInfo(); }, m_extLogInfo);
}

void Measurement::DeleteLocalStream(const unsigned int& ssrc)
{
    TRANS_LOGI(m_extLogInfo) << "ssrc=" << ssrc;
    // Declared before the guard and therefore destroyed after it, so the stream is released with
    // the mutex unlocked.
    std::shared_ptr<MeasurementSendManage> gone;
    std::lock_guard<std::mutex> lk(m_streamMutex);
    auto it = m_localStreams.find(ssrc);
    if (it != m_localStreams.end()) {
        gone = std::move(it->second);
        m_localStreams.erase(it);
    }
    // With the last local stream gone, the time sync's stream identity is reset to zeros.
    if (m_localStreams.empty() && m_timeSync) {
        m_timeSync->SetStreamInfo(0, 0);
    }
}

void Measurement::AddRemoteStream(TransportStreamType type, const unsigned int& ssrc)
{
    TRANS_LOGI(m_extLogInfo) << "type=" << type << ", ssrc=" << ssrc;
    MeasurementConfigs configs;
    MeasurementInitParam param;
    {
        std::lock_guard<std::mutex> lk(m_configMutex);
        configs = m_configs;
        param = m_initParam;
    }
    std::shared_ptr<MeasurementRecvManage> old;  // released after the lock
    std::lock_guard<std::mutex> lk(m_streamMutex);
    auto it = m_remoteStreams.find(ssrc);
    if (it != m_remoteStreams.end()) {
        TRANS_LOGI(m_extLogInfo) << "erase old ssrc=" << ssrc;
        old = std::move(it->second);
        m_remoteStreams.erase(it);
    }
    // Adding an SSRC again gives it a new object, so what the old one had collected is not carried
    // over.
    m_remoteStreams[ssrc] = std::make_shared<MeasurementRecvManage>(type, param, configs, m_extLogInfo);
}

void Measurement::DeleteRemoteStream(const unsigned int& ssrc)
{
    TRANS_LOGI(m_extLogInfo) << "ssrc=" << ssrc;
    std::shared_ptr<MeasurementRecvManage> gone;  // released after the lock
    std::lock_guard<std::mutex> lk(m_streamMutex);
    auto it = m_remoteStreams.find(ssrc);
    if (it != m_remoteStreams.end()) {
        gone = std::move(it->second);
        m_remoteStreams.erase(it);
    }
}

// Returns shared ownership, so the caller can use the stream without the lock even if another
// thread removes it meanwhile. Null means the SSRC is unknown.
std::shared_ptr<MeasurementSendManage> Measurement::GetSendBlock(unsigned int ssrc)
{
    std::lock_guard<std::mutex> lk(m_streamMutex);
    auto it = m_localStreams.find(ssrc);
    return it == m_localStreams.end() ? nullptr : it->second;
}

std::shared_ptr<MeasurementRecvManage> Measurement::GetRecvBlock(unsigned int ssrc)
{
    std::lock_guard<std::mutex> lk(m_streamMutex);
    auto it = m_remoteStreams.find(ssrc);
    return it == m_remoteStreams.end() ? nullptr : it->second;
}

// Samples are stamped with one common local time, replacing what the caller put there, because
// GetAverageData judges age against the same clock. A sample whose SSRC has no stream is dropped.
void Measurement::SetEventData(const std::vector<ETPMeanDelay>& encoderSide,
                               const std::vector<ETPMeanDelay>& decoderSide)
{
    if (!IsEnable()) {
        return;
    }
    int64_t now = NowSystemMs();
    for (const auto& e : encoderSide) {
        if (auto stream = GetSendBlock(e.ssrc)) {
            ETPMeanDelay copy = e;
            copy.arrivalTime = now;
            stream->SetEtpEncData(copy);
        }
    }
    for (const auto& d : decoderSide) {
        if (auto stream = GetRecvBlock(d.ssrc)) {
            ETPMeanDelay copy = d;
            copy.arrivalTime = now;
            stream->SetEtpDecData(copy);
        }
    }
}

void Measurement::PrintNetQosInfo(unsigned int ssrc)
{
    if (auto stream = GetRecvBlock(ssrc)) {
        stream->PrintNetQosInfo();
    }
}

TimeSyncInfo Measurement::GetLastTimeInfo()
{
    // Runs on a report timer, which Stop and stream removal wait for while they
    // hold the stream mutex, so it must not take that mutex. The time sync lives
    // from the constructor until the destructor has stopped every report timer.
    return m_timeSync ? m_timeSync->GetLastTimeInfo() : TimeSyncInfo{};
}

void Measurement::UpdateTimeStream(unsigned int ssrc, long long uid)
{
    if (m_timeSync) {
        m_timeSync->SetStreamInfo(ssrc, uid);
    }
}

bool Measurement::NeedUpdateTimeData()
{
    return m_timeSync && m_timeSync->NeedUpdateData();
}

bool Measurement::SendData(const unsigned char* data, uint32_t length)
{
    MeasurementSendFunc send;
    {
        std::lock_guard<std::mutex> lk(m_sendMutex);
        // The callback is copied and then called without the lock, so a slow send does not hold up
        // Init, and a callback that comes back here does not deadlock.
        send = m_send;
    }
    if (!send || data == nullptr) {
        return false;
    }
    return send(data, length, nullptr);
}

// Called from the streams' report timers. Items are kept in the order pushed and not sorted by due
// time.
void Measurement::PushSendQueue(const ETPDataInfo& info)
{
    std::lock_guard<std::mutex> lk(m_queueMutex);
    m_queue.push_back(info);
}

// Sends at most one report per tick and looks only at the front, so an item behind waits until the
// front has gone. The item is copied out under the lock and sent after releasing it, which keeps
// the report timers from waiting on the network.
void Measurement::SendQueueProcess()
{
    ETPDataInfo item;
    {
        std::lock_guard<std::mutex> lk(m_queueMutex);
        if (m_queue.empty() || NowSystemMs() < m_queue.front().dueTime) {
            return;
        }
        item = m_queue.front();
        m_queue.pop_front();
    }
    unsigned char buf[kSendBufLen] = {};
    if (BoundedCopy(buf, sizeof(buf), item.data, sizeof(item.data)) != 0) {
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error";
        return;
    }
    // Sends only the packet length, not the larger buffer, and counts the report only if the
    // callback returned true.
    if (SendData(buf, kEtpPacketLen)) {
        ++m_sendEtpCount;
    }
}

void Measurement::ClearSendQueue()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    std::lock_guard<std::mutex> lk(m_queueMutex);
    m_queue.clear();
}

// Can be called again while running: an existing queue timer is kept. If creating the timer fails,
// m_queueTimer stays null and the next call retries. The streams' report timers are not started
// here.
void Measurement::Start()
{
    {
        std::lock_guard<std::mutex> lk(m_queueTimerMutex);
        if (!m_queueTimer) {
            // Drops reports left from an earlier run before the timer can send them. This takes
            // m_queueMutex inside m_queueTimerMutex, so code holding the queue mutex must not ask
            // for the timer mutex.
            ClearSendQueue();
            auto timer = std::make_unique<RtcTimer>([this] { SendQueueProcess(); }, kQueueTickMs, true);
            if (timer->GetTimerId() == 0) {
                TRANS_LOGE(m_extLogInfo) << "NewTimer failed";
            } else {
                m_queueTimer = std::move(timer);
                m_queueTimer->StartTimer();
            }
        }
    }
    if (m_timeSync) {
        m_timeSync->Start();
    }
}

void Measurement::Stop()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    if (m_timeSync) {
        m_timeSync->Stop();
    }
    {
        // The report timers stop before the queue is cleared; in the other order a tick could put
        // a report back into the emptied queue.
        std::lock_guard<std::mutex> lk(m_streamMutex);
        for (auto& s : m_localStreams) {
            s.second->StopEtpTimer();
        }
    }
    ClearSendQueue();
    std::unique_ptr<RtcTimer> timer;
    {
        std::lock_guard<std::mutex> lk(m_queueTimerMutex);
        // Moved out so that the wait in StopTimer happens without m_queueTimerMutex held.
        timer = std::move(m_queueTimer);
    }
    if (timer) {
        timer->StopTimer();  // waits for a report being sent
    }
    TRANS_LOGI(m_extLogInfo) << "end";
}

size_t Measurement::QueueSizeForTest()
{
    std::lock_guard<std::mutex> lk(m_queueMutex);
    return m_queue.size();
}

bool Measurement::QueueTimerForTest()
{
    std::lock_guard<std::mutex> lk(m_queueTimerMutex);
    return m_queueTimer != nullptr;
}
