// The Quelto connection's statistics, bitrate notices and active bandwidth
// detection.
#include <algorithm>
#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "frame/TransportConnCallback.h"
#include "queltoAdapter/QueltoAdapter.h"
#include "queltoAdapter/QueltoAudioStream.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "queltoAdapter/QueltoConnection.h"
#include "queltoAdapter/QueltoVideoStream.h"

namespace streamCarrier {

namespace {

// Stream kinds as the base stream's GetStreamType reports them. Grouping, the search for the
// command stream and TypeTransform all compare against these values, so they must keep matching
// what the streams return.
constexpr QueltoStreamType kStatVideo = 0;
constexpr QueltoStreamType kStatAudio = 1;
constexpr QueltoStreamType kStatCmd = 2;

// Gives the current time for detection. m_lastDetectTime is set from and compared with this clock,
// so a caller of ActiveDetect must pass a time taken from here.
int64_t DetectNowMs() { return StreamCarrierCommon::GetSysMSTime(); }

// Sums one stream into its group. Bitrates are added as well as bytes and packets, so two streams
// sending at 300 and 500 give a group sendBitrate of 800 and a streamCount of 2.
void AddGroup(ConnStreamGroupSendStats& g, uint64_t bytes, uint32_t packets, uint32_t bitrate, uint32_t available)
{
    g.totalBytes += bytes;
    g.totalPackets += packets;
    g.sendBitrate += bitrate;
    g.availableBitrate += available;
    g.streamCount += 1;
}

void AddGroup(ConnStreamGroupRecvStats& g, uint64_t bytes, uint32_t packets, uint32_t bitrate)
{
    g.totalBytes += bytes;
    g.totalPackets += packets;
    g.recvBitrate += bitrate;
    g.streamCount += 1;
}

// Carries over bytes and packets but not bitrates or streamCount. Those two describe streams at
// the moment they are read, so adding them from the history would count streams that are not in
// the table.
template <typename G>
void AddTotals(G& to, const G& from)
{
    to.totalBytes += from.totalBytes;
    to.totalPackets += from.totalPackets;
}

// The group of a stream of one direction; null for video types other than 0 and 1.
template <typename Stats, typename G>
G* GroupOf(Stats& out, const std::shared_ptr<QueltoStreamBase>& s, bool history)
{
    switch (s->GetStreamType()) {
        case kStatVideo: {
            // A stream that reports the video kind but is not a QueltoVideoStream gets type 0 and
            // so falls into video0.
            auto v = std::dynamic_pointer_cast<QueltoVideoStream>(s);
            const uint32_t type = v != nullptr ? static_cast<uint32_t>(v->GetVideoStreamType()) : 0;
            if (type == 0) {
                return &out.video0;
            }
            // The history keeps every other video type with the second group.
            return (type == 1 || history) ? &out.video1 : nullptr;
        }
        case kStatAudio:
            return &out.audio;
        case kStatCmd:
            return &out.cmd;
        default:
            return nullptr;
    }
}

}  // namespace

// Adds one stream to its group in two steps: the reported kind picks the group, then the concrete
// class decides which statistics record to read. A stream without a group is left out. Live video
// of type 2 is such a case, while with history set the same stream counts into video1. Nothing in
// out is reset here, so repeated calls build up a sum.
void QueltoConnection::AddSendGroup(TransportSendConnectionStatistics& out,
                                    const std::shared_ptr<QueltoStreamBase>& s, bool history)
{
    ConnStreamGroupSendStats* g = GroupOf<TransportSendConnectionStatistics, ConnStreamGroupSendStats>(out, s, history);
    if (g == nullptr) {
        return;
    }
    if (auto v = std::dynamic_pointer_cast<QueltoVideoStream>(s)) {
        // Value-initialised because the result of the call is ignored: a call that fills in
        // nothing adds zeros, though the stream still counts in streamCount.
        TransportVideoUpStreamStatistics st{};
        (void)v->GetUpStatistics(st, false);
        AddGroup(*g, st.sentBytes, st.totalPacketCount, st.totalBitrate, st.expectBitrate);
    } else if (auto a = std::dynamic_pointer_cast<QueltoAudioStream>(s)) {
        AudioUpStreamStatistics st{};
        (void)a->GetUpStatistics(st, false);
        AddGroup(*g, st.sentBytes, st.totalPktNum, st.sendBitrate, st.estBitrate);
    } else if (auto c = std::dynamic_pointer_cast<QueltoCmdStream>(s)) {
        TransportCmdUpStreamStatistics st{};
        (void)c->GetUpStatistics(st, false);
        AddGroup(*g, st.totalSendByte, st.totalSendPacketNum, st.sendNetworkBitrate, st.availableEncBitrate);
    }
}

// The receive counterpart of AddSendGroup, with the same grouping and the same adding onto
// whatever out already holds. Receive groups have no available bitrate, so the shorter AddGroup
// overload is used.
void QueltoConnection::AddRecvGroup(TransportRecvConnectionStatistics& out,
                                    const std::shared_ptr<QueltoStreamBase>& s, bool history)
{
    ConnStreamGroupRecvStats* g = GroupOf<TransportRecvConnectionStatistics, ConnStreamGroupRecvStats>(out, s, history);
    if (g == nullptr) {
        return;
    }
    if (auto v = std::dynamic_pointer_cast<QueltoVideoStream>(s)) {
        TransportVideoDownStreamStatistics st{};
        (void)v->GetDownStatistics(st, true);
        AddGroup(*g, st.recvBytes, st.totalRecvPacketCount, st.recvBitrate);
    } else if (auto a = std::dynamic_pointer_cast<QueltoAudioStream>(s)) {
        AudioDownStreamStatistics st{};
        (void)a->GetDownStatistics(st, true);
        AddGroup(*g, st.receivedBytes, st.totalPktNum, st.recvBitrate);
    } else if (auto c = std::dynamic_pointer_cast<QueltoCmdStream>(s)) {
        TransportCmdDownStreamStatistics st{};
        (void)c->GetDownStatistics(st, true);
        AddGroup(*g, st.totalRecvByte, st.totalRecvPacketNum, st.recvCmdBitrate);
    }
}

// Refreshes the snapshot that the statistics getters read. They do not ask the engine themselves,
// so their connection figures are as old as the last call here. Without an engine connection the
// previous snapshot stays in place.
void QueltoConnection::UpdateConnStats()
{
    if (!m_inited.load() || m_handle == nullptr) {
        return;
    }
    // Held alone while the engine fills m_connStats in place, so that GetConnStats cannot copy a
    // half-written record.
    WriteLockScoped lk(m_statsLock);
    (void)QueltoAdapter::ConnGetStatistics(m_handle, &m_connStats);
    // Reading and clearing in one atomic step makes each snapshot cover the time since the
    // previous call. With a separate load and store, an overrun counted between the two would be
    // wiped. Slots 0 and 1 hold the up thread's count and maximum, slots 2 and 3 those of the down
    // thread.
    m_overrunSnapshot[0].store(m_upOverrunCount.exchange(0));
    m_overrunSnapshot[1].store(m_upOverrunMax.exchange(0));
    m_overrunSnapshot[2].store(m_downOverrunCount.exchange(0));
    m_overrunSnapshot[3].store(m_downOverrunMax.exchange(0));
    TRANS_LOGD(m_extLogInfo) << "#QUICK-conn:" << " bitrate send:" << m_connStats.sendBitrate
                             << " recv:" << m_connStats.recvBitrate << " esBW:" << m_connStats.estimateBW
                             << " lostRate:" << m_connStats.lostRate << " rtt:" << m_connStats.rtt
                             << " jitter:" << m_connStats.jitter << " sCnt:" << m_overrunSnapshot[0].load()
                             << " sMax:" << m_overrunSnapshot[1].load() << " rCnt:" << m_overrunSnapshot[2].load()
                             << " rMax:" << m_overrunSnapshot[3].load();
}

void QueltoConnection::GetConnStats(QueltoConnStatistic* stats)
{
    if (stats == nullptr) {
        return;
    }
    // The whole record is copied under the read lock, so the caller gets fields that belong to one
    // refresh and can use them without holding the lock.
    ReadLockScoped lk(m_statsLock);
    *stats = m_connStats;
}

// Combines three sources: the last engine snapshot, the streams now in the send table and the
// history. There is no check for an engine connection, unlike in GetDownStatistics, so this still
// answers from the last snapshot. The groups are added to and not cleared, so out should arrive
// fresh.
int QueltoConnection::GetUpStatistics(TransportSendConnectionStatistics& out)
{
    QueltoConnStatistic conn{};
    GetConnStats(&conn);
    out.rtt = conn.rtt;
    out.sendBitrate = conn.sendBitrate;
    out.estimatedBandwidth = conn.estimateBW;
    out.streamCount = static_cast<uint32_t>(m_sendStreams.Size());
    // The received totals come from this connection's own counters and not from the engine
    // snapshot, so they are current even between two refreshes.
    out.totalRecvBytes = m_totalRecvBytes.load();
    out.totalRecvPackets = m_totalRecvPackets.load();
    out.sleepOverrunCount = m_overrunSnapshot[0].load();
    out.sleepOverrunMax = m_overrunSnapshot[1].load();
    for (const auto& s : m_sendStreams.GetAll()) {
        AddSendGroup(out, s);
    }
    // The history brings in bytes and packets from streams folded in earlier: 500 live audio bytes
    // and 300 in the history give 800. A stream must be in the table or in the history, not in
    // both, or its traffic is counted twice.
    std::lock_guard<std::mutex> lk(m_historyMutex);
    AddTotals(out.video0, m_sendHistory.video0);
    AddTotals(out.video1, m_sendHistory.video1);
    AddTotals(out.audio, m_sendHistory.audio);
    AddTotals(out.cmd, m_sendHistory.cmd);
    return 0;
}

// Works like GetUpStatistics on the receive table and receive history, but leaves out untouched
// when it returns -2. As there, the groups are added onto what out already holds.
int QueltoConnection::GetDownStatistics(TransportRecvConnectionStatistics& out)
{
    if (!m_inited.load() || m_handle == nullptr) {
        return -2;
    }
    QueltoConnStatistic conn{};
    GetConnStats(&conn);
    out.lostRate = conn.lostRate;
    out.rtt = conn.rtt;
    out.recvBitrate = conn.recvBitrate;
    out.estimatedBandwidth = conn.estimateBW;
    // The local shared pointer keeps the callback alive while the raw pointer below is in use,
    // even if the member is replaced meanwhile. With no callback, or one of another class, the
    // cast gives null and the sent totals stay as the caller passed them.
    const std::shared_ptr<IStreamCarrierConnectionCallback> callback = std::atomic_load(&m_connCallback);
    if (auto* cb = dynamic_cast<TransportConnCallback*>(callback.get())) {
        out.totalSendBytes = cb->SentBytes();
        out.totalSendPackets = cb->SentPackets();
    }
    out.streamCount = static_cast<uint32_t>(m_recvStreams.Size());
    out.sleepOverrunCount = m_overrunSnapshot[2].load();
    out.sleepOverrunMax = m_overrunSnapshot[3].load();
    for (const auto& s : m_recvStreams.GetAll()) {
        AddRecvGroup(out, s);
    }
    std::lock_guard<std::mutex> lk(m_historyMutex);
    AddTotals(out.video0, m_recvHistory.video0);
    AddTotals(out.video1, m_recvHistory.video1);
    AddTotals(out.audio, m_recvHistory.audio);
    AddTotals(out.cmd, m_recvHistory.cmd);
    return 0;
}

// Folds a stream's byte and packet totals into the send history. The stream is read into a scratch
// record first, so its statistics call runs without m_historyMutex held. Each call adds the full
// totals again, so a stream may be folded in once.
void QueltoConnection::UpdateHistorySendStats(const std::shared_ptr<QueltoStreamBase>& stream)
{
    TransportSendConnectionStatistics one;
    AddSendGroup(one, stream, true);
    std::lock_guard<std::mutex> lk(m_historyMutex);
    AddTotals(m_sendHistory.video0, one.video0);
    AddTotals(m_sendHistory.video1, one.video1);
    AddTotals(m_sendHistory.audio, one.audio);
    AddTotals(m_sendHistory.cmd, one.cmd);
}

// Does for the receive history what UpdateHistorySendStats does for the send side, with the same
// rule of one call per stream.
void QueltoConnection::UpdateHistoryRecvStats(const std::shared_ptr<QueltoStreamBase>& stream)
{
    TransportRecvConnectionStatistics one;
    AddRecvGroup(one, stream, true);
    std::lock_guard<std::mutex> lk(m_historyMutex);
    AddTotals(m_recvHistory.video0, one.video0);
    AddTotals(m_recvHistory.video1, one.video1);
    AddTotals(m_recvHistory.audio, one.audio);
    AddTotals(m_recvHistory.cmd, one.cmd);
}

// Both copies are made under one lock, so the pair belongs to the same moment. A null pointer
// skips that direction.
void QueltoConnection::GetHistoryStatistics(TransportSendConnectionStatistics* send,
                                            TransportRecvConnectionStatistics* recv)
{
    std::lock_guard<std::mutex> lk(m_historyMutex);
    if (send != nullptr) {
        *send = m_sendHistory;
    }
    if (recv != nullptr) {
        *recv = m_recvHistory;
    }
}

// Replaces the history and does not add to it, so totals gathered before the call are lost for
// each direction given. Called with values from GetHistoryStatistics of another connection, it
// lets the totals go on from there.
void QueltoConnection::SetHistoryStatistics(const TransportSendConnectionStatistics* send,
                                            const TransportRecvConnectionStatistics* recv)
{
    std::lock_guard<std::mutex> lk(m_historyMutex);
    if (send != nullptr) {
        m_sendHistory = *send;
    }
    if (recv != nullptr) {
        m_recvHistory = *recv;
    }
}

// ---- host updates and bitrate-range notices ----

int QueltoConnection::UpdateAllStream(TransportUpdateType type, TransportUpdateMsg& msg)
{
    switch (static_cast<uint32_t>(type)) {
        case TRANSPORT_UPDATE_EXPECT_BANDWIDTH:
            // The value is just kept. HandleQueltoActiveDetect reads it on its next run, so
            // nothing reaches the engine from this call.
            m_expectBandwidth.store(msg.value);
            TRANS_LOGI(m_extLogInfo) << "CCActiveDetect expectBandwidth:" << msg.value;
            return 0;
        case TRANSPORT_UPDATE_FAST_EXPECT_BANDWIDTH:
            // The value is stored before the flag, so a detection run that sees m_fastPending set
            // also finds the bandwidth belonging to it.
            m_fastExpectBandwidth.store(msg.value);
            m_fastPending.store(true);
            TRANS_LOGI(m_extLogInfo) << "CCFastActiveDetect fastExpectBandwidth:" << msg.value;
            return 0;
        case TRANSPORT_UPDATE_ALL_STREAM_BITRATE:
        case TRANSPORT_UPDATE_STREAM_BITRATE:
            return SendAllUpStreamBitrateNotify(type, msg);
        default:
            // A refused request is no success.
            TRANS_LOGW(m_extLogInfo) << "#Quick-cmd:is only support RevorEridere";
            return -1;
    }
}

// Finds the range for one stream in three steps: an entry in the message, else the range
// remembered from an earlier message, else the stream's own limits. If a message gives SSRC 7 the
// range 100 to 500 and the next one does not mention it, the second call still yields 100 to 500.
void QueltoConnection::GetStreamBitrateRange(const TransportUpdateMsg& msg, InternalCmdNotifyBitrate& out,
                                             const std::shared_ptr<QueltoStreamBase>& stream)
{
    const uint32_t ssrc = stream->GetSSRC();
    // Bounds the loop whatever count the host passes: with a count of 12, the first 10 entries are
    // looked at.
    const uint32_t count = std::min<uint32_t>(msg.count, 10);
    std::lock_guard<std::mutex> lk(m_rangeMutex);
    for (uint32_t i = 0; i < count; ++i) {
        if (msg.entries[i].ssrc == ssrc) {
            out = msg.entries[i];
            // Remembered per SSRC so that later messages without this stream keep its range. A
            // newer entry for the same SSRC overwrites it.
            m_bitrateRanges[ssrc] = StreamBitrateRange{ssrc, out.minBitrate, out.maxBitrate};
            TRANS_LOGI(m_extLogInfo) << "stream change bitrate ssrc:" << ssrc << ", min:" << out.minBitrate
                                     << ", max:" << out.maxBitrate;
            return;
        }
    }
    auto it = m_bitrateRanges.find(ssrc);
    if (it != m_bitrateRanges.end()) {
        out.ssrc = ssrc;
        out.minBitrate = it->second.minBitrate;
        out.maxBitrate = it->second.maxBitrate;
        return;
    }
    out.ssrc = ssrc;
    stream->GetStreamMinMaxBitrate(out.minBitrate, out.maxBitrate);
}

// Picks the command stream that carries internal notices. A stream of class 1 wins at once. One of
// class 0 is kept as a fallback, the last one found if there are several, while the search goes
// on. Other classes are passed over, and the result is null when neither is present.
std::shared_ptr<QueltoStreamBase> QueltoConnection::GetInternalCmdStream()
{
    std::shared_ptr<QueltoStreamBase> chosen;
    for (const auto& s : m_sendStreams.GetAll()) {
        if (s->GetStreamType() != kStatCmd) {
            continue;
        }
        auto cmd = std::dynamic_pointer_cast<QueltoCmdStream>(s);
        if (cmd == nullptr) {
            continue;
        }
        const int32_t cls = cmd->GetStreamType();
        if (cls == 1) {
            return s;
        }
        if (cls == 0) {
            chosen = s;
        }
    }
    return chosen;
}

// Collects one range per send stream, then hands the list to the internal command stream as a
// single notice. For TRANSPORT_UPDATE_STREAM_BITRATE the ranges come from the message by way of
// GetStreamBitrateRange; otherwise msg is not read and each stream's own limits are used. Ranges
// from the message are remembered even when no command stream is found and the result is -1.
int32_t QueltoConnection::SendAllUpStreamBitrateNotify(TransportUpdateType type, TransportUpdateMsg& msg)
{
    std::vector<InternalCmdNotifyBitrate> list;
    for (const auto& s : m_sendStreams.GetAll()) {
        InternalCmdNotifyBitrate entry;
        if (type == TRANSPORT_UPDATE_STREAM_BITRATE) {
            GetStreamBitrateRange(msg, entry, s);
        } else {
            entry.ssrc = s->GetSSRC();
            s->GetStreamMinMaxBitrate(entry.minBitrate, entry.maxBitrate);
        }
        list.push_back(entry);
    }
    if (list.empty()) {
        TRANS_LOGW(m_extLogInfo) << "no stream updata minBitrate and maxBitrate";
        return -1;
    }
    // Casting a null pointer gives null, so the one check below covers both a missing stream and
    // one of another class.
    auto cmd = std::dynamic_pointer_cast<QueltoCmdStream>(GetInternalCmdStream());
    if (cmd == nullptr) {
        TRANS_LOGW(m_extLogInfo) << "#Quick-cmd:is not internal cmd stream";
        return -1;
    }
    for (const auto& e : list) {
        TRANS_LOGD(m_extLogInfo) << "UpdateAllStream stream ssrc: " << e.ssrc << ", minBitrate: " << e.minBitrate
                                 << ", maxBitrate: " << e.maxBitrate;
    }
    (void)cmd->SendAllUpStreamBitrateNotify(list);
    return 0;
}

// Sends the range of a single stream, and only in scene 0; any other scene is refused with -1
// before a command stream is looked for. Unlike the notice for all streams, the command stream's
// result is returned to the caller.
int32_t QueltoConnection::SendInternalBitrateNotify(uint32_t ssrc, uint32_t minBitrate, uint32_t maxBitrate)
{
    if (m_scene != 0) {
        TRANS_LOGW(m_extLogInfo) << "meeting is not support send min max bitrate";
        return -1;
    }
    auto cmd = std::dynamic_pointer_cast<QueltoCmdStream>(GetInternalCmdStream());
    if (cmd == nullptr) {
        TRANS_LOGW(m_extLogInfo) << "#Quick-cmd:is not internal cmd stream";
        return -1;
    }
    return cmd->SendInternalBitrateNotify(ssrc, minBitrate, maxBitrate);
}

uint32_t QueltoConnection::GetAllStreamBitrate()
{
    uint32_t sum = 0;
    for (const auto& s : m_sendStreams.GetAll()) {
        // Both start at zero, so a stream that reports nothing adds nothing. Only the stream
        // bitrate goes into the sum; the encoder bitrate is just logged.
        uint32_t enc = 0;
        uint32_t stream = 0;
        s->GetStreamBitrate(enc, stream);
        TRANS_LOGI(m_extLogInfo) << "ssrc:" << s->GetSSRC() << ", encBitrate: " << enc << ", streamBitrate:" << stream;
        sum += stream;
    }
    return sum;
}

// Takes over the bandwidth figures that detection works with. The four stores are independent, so
// a reader on another thread can see some new values beside old ones.
void QueltoConnection::SetQueltoBitrateInfo(QueltoBitrateInfo* info)
{
    if (info == nullptr) {
        return;
    }
    m_ccTotalBitrate.store(info->ccTotalBW);
    m_usedEncBitrate.store(info->usedEncBW);
    m_usableEncBitrate.store(info->usableEncBW);
    m_noticeSendBitrate.store(info->sendBR);
}

// Raises two events in a fixed order from one record: first the connection's remaining bitrate,
// then the bitrates of the video streams that have notices. The second event is sent even when no
// stream has any, with a count of 0.
void QueltoConnection::NotifyConnectionRemainBitrate(uint32_t remainBitrate)
{
    TRANS_LOGD(m_extLogInfo) << "remainbitrate is " << remainBitrate;
    std::shared_ptr<IStreamCarrierConnectionEventCallback> cb;
    {
        // The callback is copied under the lock and called outside it. Were m_eventMutex held
        // during the call, a host that came back to it on the same thread would block on itself.
        std::lock_guard<std::mutex> lk(m_eventMutex);
        cb = m_eventCallback;
    }
    if (cb == nullptr) {
        return;
    }
    ConnRemainBitrateEvent record;
    record.remainBitrate = remainBitrate;
    cb->OnConnectionEvent(TRANSPORT_CONN_EVENT_REMAIN_BITRATE, &record);
    uint32_t count = 0;
    const auto streams = m_sendStreams.GetAll();
    for (const auto& s : streams) {
        if (s->GetStreamType() != kStatVideo) {
            continue;
        }
        const std::list<uint32_t> notices = s->GetNotifyBitrateEvents();
        if (notices.empty()) {
            continue;
        }
        // Checked before writing, so the indexes stay within 0 to 7. A ninth video stream with
        // notices ends the loop, and the event goes out with the first eight.
        if (count >= kMaxRemainEntries) {
            TRANS_LOGE(m_extLogInfo) << "stream num more than index: " << streams.size();
            break;
        }
        record.ssrc[count] = s->GetSSRC();
        // Of several notices for a stream the last in its list is reported.
        record.bitrate[count] = notices.back();
        TRANS_LOGD(m_extLogInfo) << "#bitrate ssrc:" << s->GetSSRC() << " index:" << count
                                 << " bitrate:" << notices.back();
        ++count;
    }
    record.count = count;
    cb->OnConnectionEvent(TRANSPORT_CONN_EVENT_STREAM_BITRATE, &record);
}

// Maps a stream kind to the host's stream type. Every value other than command and audio becomes
// video, including kinds not known here.
uint32_t QueltoConnection::TypeTransform(QueltoStreamType kind)
{
    if (kind == kStatCmd) {
        return TRANSPORT_STREAM_CMD;
    }
    if (kind == kStatAudio) {
        return TRANSPORT_STREAM_AUDIO;
    }
    return TRANSPORT_STREAM_VIDEO;
}

// Turns the peer's pause and resume lists into changes for the host. m_streamStatus holds the last
// state per SSRC, so a stream named as paused in two notices in a row is entered for the first one
// and skipped for the second. The pause list is handled first, so an SSRC in both lists ends as
// resumed.
void QueltoConnection::NotifyStreamStatus(const StreamStatusData& data)
{
    std::string text = "sfu notify pause:";
    ConnStreamStatusEvent record;
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lk(m_statusMutex);
        for (uint32_t ssrc : data.pauseSsrcs) {
            TransportStreamStatus& st = m_streamStatus[ssrc];
            st.ssrc = ssrc;
            if (st.paused == 1) {
                continue;
            }
            // The state is not yet changed at this point. A pause for an SSRC without a receive
            // stream therefore leaves it unpaused, and a later pause, once the stream exists, is
            // still taken as a change.
            auto stream = m_recvStreams.GetValueIfExist(ssrc);
            if (stream == nullptr) {
                continue;
            }
            st.streamType = TypeTransform(stream->GetStreamType());
            st.paused = 1;
            if (n >= kMaxStatusEntries) {
                TRANS_LOGW(m_extLogInfo) << "streams is more";
                break;
            }
            record.entries[n++] = st;
            text += std::to_string(ssrc) + ",";
        }
        text += "resume:";
        // The index n runs on from the pause loop, so both lists share the 30 entries: after 20
        // pauses there is room for 10 resumes.
        for (uint32_t ssrc : data.resumeSsrcs) {
            TransportStreamStatus& st = m_streamStatus[ssrc];
            st.ssrc = ssrc;
            if (st.paused != 1) {
                continue;
            }
            auto stream = m_recvStreams.GetValueIfExist(ssrc);
            if (stream == nullptr) {
                continue;
            }
            st.streamType = TypeTransform(stream->GetStreamType());
            st.paused = 0;
            if (n >= kMaxStatusEntries) {
                TRANS_LOGW(m_extLogInfo) << "streams is more";
                break;
            }
            record.entries[n++] = st;
            text += std::to_string(ssrc) + ",";
        }
    }
    TRANS_LOGI(m_extLogInfo) << "stream status: " << text;
    std::shared_ptr<IStreamCarrierConnectionEventCallback> cb;
    {
        // Taken after m_statusMutex is released, so the host's callback runs with neither lock
        // held.
        std::lock_guard<std::mutex> lk(m_eventMutex);
        cb = m_eventCallback;
    }
    if (cb != nullptr) {
        cb->OnConnectionEvent(TRANSPORT_CONN_EVENT_STREAM_STATUS, &record);
    }
}

// Passes a peer's bandwidth report to the send stream it names, with the value unchanged. A report
// for an SSRC not in the send table, such as one for a deleted stream, is dropped with a warning.
void QueltoConnection::OnPeerBandwidthReport(uint32_t ssrc, uint16_t bandwidth)
{
    auto s = m_sendStreams.GetValueIfExist(ssrc);
    if (s == nullptr) {
        TRANS_LOGW(m_extLogInfo) << "peer bandwidth report for no send stream, ssrc:" << ssrc;
        return;
    }
    s->PeerBitrateReport(ssrc, bandwidth);
}

void QueltoConnection::OnRemoteReportUserBitrate(uint64_t streamUid, uint32_t ssrc, uint32_t bitrate)
{
    auto s = m_sendStreams.GetValueIfExist(ssrc);
    // Only video streams going up take this report; others are ignored without a log line. The
    // null test must come first because the next two call through the pointer.
    if (s == nullptr || s->GetStreamDirection() != QUELTO_STREAM_DIRECTION_UP || s->GetStreamType() != kStatVideo) {
        return;
    }
    if (auto v = std::dynamic_pointer_cast<QueltoVideoStream>(s)) {
        v->NotifyRemoteUserBitrate(streamUid, ssrc, bitrate);
    }
}

// ---- active bandwidth detection ----

uint32_t QueltoConnection::CheckActiveDetectBW(uint32_t bandwidth)
{
    // Leaves 40 percent of headroom above the expected bandwidth, limited by the frame parameters:
    // 1000 gives 1400, or 1200 if maxBandwidth is 1200. Multiplying before dividing matters, as 14
    // / 10 alone is 1 in integers.
    return std::min<uint32_t>(bandwidth * 14 / 10, m_frameParam.maxBandwidth);
}

// Aims at twice the current total, held to cap and then raised to at least 1000. A total of 800
// with a cap of 1400 gives 1400, and a total of 300 gives 600 and so 1000. The floor comes last,
// so the result can lie above a cap under 1000. A cap below the total gives 0.
uint32_t QueltoConnection::GetExpectBandwidth(uint32_t cap)
{
    const uint32_t total = m_ccTotalBitrate.load();
    if (cap < total) {
        return 0;
    }
    uint32_t target = std::min<uint32_t>(2 * total, cap);
    if (target <= 1000) {
        target = 1000;
    }
    return target;
}

// Decides whether a detection is due and with what target. A pending fast request goes first;
// otherwise the target grows from the current total. m_lastDetectTime moves only when ActiveDetect
// really sets a target, so a declined attempt does not start a new waiting time.
void QueltoConnection::HandleQueltoActiveDetect()
{
    const int64_t now = DetectNowMs();
    if (now < m_lastDetectTime.load() + 1000) {
        return;
    }
    const uint32_t cap = CheckActiveDetectBW(m_expectBandwidth.load());
    // A fast request skips the longer wait and the comparison of total and cap, but not the
    // one-second spacing above or the conditions in ActiveDetect. It gets one attempt: the request
    // is cleared whether or not a target was set.
    if (m_fastPending.load()) {
        const uint32_t fast = m_fastExpectBandwidth.load();
        ActiveDetect(CheckActiveDetectBW(fast), now);
        // The fast value replaces the regular expectation only where one is already set. A zero
        // stays zero, so a fast request does not switch regular detection on.
        if (m_expectBandwidth.load() != 0) {
            m_expectBandwidth.store(fast);
        }
        m_fastExpectBandwidth.store(0);
        m_fastPending.store(false);
        return;
    }
    const uint32_t total = m_ccTotalBitrate.load();
    // The total already exceeds what is wanted, so there is nothing to detect. An expected
    // bandwidth of 0 gives a cap of 0, and any positive total stops here.
    if (total > cap) {
        return;
    }
    const uint32_t target = GetExpectBandwidth(cap);
    const uint32_t last = m_lastExpectBandwidth.load();
    // A new target is tried after one second if the total has passed 70 percent of the last one,
    // otherwise after five. With a last target of 1000, a total of 800 is above 700 and a
    // different target waits 1000 ms, while a total of 600 waits 5000 ms. An unchanged target also
    // waits the full five seconds.
    const int64_t wait = (total > last * 7 / 10 && last != target) ? 1000 : 5000;
    if (now >= m_lastDetectTime.load() + wait) {
        ActiveDetect(target, now);
    }
}

// Hands the engine a bandwidth target to detect, if the conditions below allow it. It compares the
// send rate of the last statistics refresh with the newer total from SetQueltoBitrateInfo.
void QueltoConnection::ActiveDetect(uint32_t target, int64_t nowMs)
{
    if (m_handle == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "quelto connection is nullptr";
        return;
    }
    QueltoConnStatistic conn{};
    GetConnStats(&conn);
    const uint32_t total = m_ccTotalBitrate.load();
    // Goes on only when the total is more than a fifth above the send rate and the usable encoder
    // bitrate is still below the target. At a send rate of 1000 the total must exceed 1200, and a
    // usable bitrate of 1400 already meets a target of 1400.
    if (total <= conn.sendBitrate * 12 / 10 || m_usableEncBitrate.load() >= target) {
        return;
    }
    (void)QueltoAdapter::ConnSetParams(m_handle, QUELTO_CONN_PERCEPT_TARGET, &target);
    TRANS_LOGI(m_extLogInfo) << "#Quick-cc  ActiveDetect conn:" << m_connId << " CCActiveDetect success, ccTotalBW:"
                             << " ccTotalBW:" << total << " sendBW:" << m_noticeSendBitrate.load()
                             << " usableEncBW:" << m_usableEncBitrate.load()
                             << " lastExpectBandwidth:" << m_lastExpectBandwidth.load()
                             << " curExpectBandwidth:" << target
                             << " finalExpectedBandwidth:" << m_expectBandwidth.load() * 14 / 10;
    // Recorded only after a target was set. HandleQueltoActiveDetect measures its waiting time
    // from the first value and its 70 percent test from the second.
    m_lastDetectTime.store(nowMs);
    m_lastExpectBandwidth.store(target);
}

}  // namespace streamCarrier
