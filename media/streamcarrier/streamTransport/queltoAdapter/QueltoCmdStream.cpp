/*
 * Carries one command stream over the engine's real-time message channel, in either direction.
 * Sends wrap a user body or a bitrate notice through RtcCmdProtocol into one shared build buffer
 * and hand it to the engine while the build lock is held. On receipt, the engine's callback finds
 * the stream by id; ordered external commands pass a sequence check that may hold them back, and
 * the other messages go straight on to be parsed and dispatched. User bodies reach the down-stream
 * callback, while control elements reach the connection's internal callback. The receive state has
 * no lock of its own and relies on callbacks for one stream not overlapping.
 */
#include "queltoAdapter/QueltoCmdStream.h"

#include <algorithm>
#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "queltoAdapter/QueltoContext.h"
#include "utils/RtcCheckCallbackTimer.h"

namespace streamCarrier {

namespace {

constexpr uint8_t kCmdPayloadType = 115;
constexpr uint8_t kCmdRtmType = 10;
constexpr uint32_t kBuildRoom = QueltoCmdStream::kMaxBody + 512;  // header and entries above the body
// Element types TryOutputCmdData dispatches on: 2, 9 and 10 carry their values in the element
// itself and go to the connection, while 8 and 21 only mark that the message body is a user
// command to deliver.
constexpr uint8_t kTypeBandwidthReport = 2;
constexpr uint8_t kTypeInternalUser = 8;
constexpr uint8_t kTypeUserBitrate = 9;
constexpr uint8_t kTypeStartStop = 10;
constexpr uint8_t kTypeDstUid = 21;

}  // namespace

// The subtraction wraps modulo 65536 and the signed cast picks the shorter direction: 2 against
// 65534 gives 4, and 65534 against 2 gives -4. Numbers exactly 32768 apart give -32768 either way
// round, so the sign is only meaningful for smaller distances.
int32_t SeqU16Diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// The internal callback is a plain pointer and the protocol a reference; the stream owns neither,
// so both must outlive it. The internal callback may be null, which is why it is tested before
// each use.
QueltoCmdStream::QueltoCmdStream(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection direction,
                                 std::shared_ptr<IStreamCarrierCmdDownStreamCallback> downCallback,
                                 IInternalCmdStreamCallback* internalCallback, const ExtLogInfo& log,
                                 RtcCmdProtocol& cmdProtocol)
    : QueltoStreamBase(conn, ssrc, direction, 2, log, static_cast<TransportScene>(0)),
      m_downCallback(std::move(downCallback)),
      m_internalCallback(internalCallback),
      m_cmdProtocol(cmdProtocol)
{
    m_statsObject = &m_stats;
}

QueltoCmdStream::~QueltoCmdStream() = default;

// Only stores the values. The delivery mode is read again on each send, so a change applies from
// the next command on: 1 means ordered, 0 means the engine may drop.
void QueltoCmdStream::SetParams(const TransportCmdUpParam& param)
{
    m_deliveryMode = param.deliveryMode;
    m_inOutType = param.inOutType;
    m_content = param.content;
}

// With the check off, commands are delivered in arrival order and nothing new is put in the
// reorder store.
void QueltoCmdStream::SetNeedVerifySeq(bool need)
{
    m_needVerifySeq = need;
    TRANS_LOGI(m_extLogInfo) << "cmd stream set need verify seq " << (need ? "true" : "false");
}

// Mode 1 gives 2, 0 or 1 for inOutType 1, 0 or anything else; mode 0 gives 3 for inOutType 1 and
// otherwise 1. Unknown delivery modes fall back to 1 as well.
int32_t QueltoCmdStream::GetStreamType() const
{
    if (m_deliveryMode == 1) {
        return m_inOutType == 1 ? 2 : (m_inOutType == 0 ? 0 : 1);
    }
    if (m_deliveryMode == 0) {
        return m_inOutType == 1 ? 3 : 1;
    }
    return 1;
}

// Returns -2 when the stream is not ready and -1 for a zero ssrc. Results of the engine calls are
// discarded, so 0 says only that these checks passed.
int32_t QueltoCmdStream::CreateUpStream()
{
    if (!IsInitValid()) {
        return -2;
    }
    if (m_ssrc == 0) {
        TRANS_LOGE(m_extLogInfo) << "create cmd up stream failed, ssrc: " << m_ssrc;
        return -1;
    }
    const uint32_t p = m_upParam.priority;
    TRANS_LOGI(m_extLogInfo) << "#Quick-cmd:create up stream ssrc:" << m_ssrc << ", content:" << m_content
                             << ", inOutType:" << m_inOutType << ", enableDrop: " << m_deliveryMode
                             << ", priority:" << p << ", minBitrate:" << m_minBitrate
                             << ", maxBitrate:" << m_maxBitrate << ", streamUid:" << m_streamUid.load();
    TRANS_LOGI(m_extLogInfo) << "#Quick-priority cmd-up ssrc-id:" << m_ssrc << "-" << m_streamId
                             << " priority:" << p;
    // Only the low 8 bits of the priority reach the engine: 257 would arrive as 1. The last field
    // is 1 for a sending stream and 2 in CreateDownStream.
    QueltoStreamAttrParams attr{2, static_cast<uint8_t>(p & 0xFF), m_ssrc, m_ssrc, 1};
    (void)QueltoStreamCreateAdaptor(__FUNCTION__, __LINE__, m_streamId, &attr);
    QueltoStreamBitrateParams bitrate{m_minBitrate, m_maxBitrate};
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, 0, &bitrate);
    QueltoRTPExtHeadParams ext{0, 1, 0, 0};
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, 3, &ext);
    return 0;
}

// Uses the same checks and return codes as CreateUpStream, then registers the data callback and
// passes the jitter buffer settings instead of a bitrate range.
int32_t QueltoCmdStream::CreateDownStream()
{
    if (!IsInitValid()) {
        return -2;
    }
    if (m_ssrc == 0) {
        TRANS_LOGE(m_extLogInfo) << "create cmd down stream failed, ssrc: " << m_ssrc;
        return -1;
    }
    const uint32_t p = m_upParam.priority;
    TRANS_LOGI(m_extLogInfo) << "#Quick-cmd:create down stream ssrc:" << m_ssrc << ", content:" << m_content
                             << ", inOutType:" << m_inOutType
                             << ", enableDrop: " << (m_deliveryMode == 0 ? "true" : "false") << ", priority:" << p
                             << ", minBitrate:" << m_minBitrate << ", maxBitrate:" << m_maxBitrate
                             << ", streamUid:" << m_streamUid.load();
    TRANS_LOGI(m_extLogInfo) << "#Quick-priority cmd-down ssrc-id:" << m_ssrc << "-" << m_streamId
                             << " priority:" << p;
    QueltoStreamAttrParams attr{2, static_cast<uint8_t>(p & 0xFF), m_ssrc, m_ssrc, 2};
    (void)QueltoStreamCreateAdaptor(__FUNCTION__, __LINE__, m_streamId, &attr);
    QueltoStreamDataOutCallback out;
    // Zeroing first leaves every callback slot but the one set below null instead of holding stack
    // garbage.
    std::memset(&out, 0, sizeof(out));
    out.onRealTimeData = &OnCmdDataOutCallback;
    (void)QueltoStreamRegDataOutCallbackAdaptor(__FUNCTION__, __LINE__, &out);
    QueltoJitterBufferParams jb;
    std::memset(&jb, 0, sizeof(jb));
    // The delay settings are read from m_jbDelay at this moment; SetJbDelayParams in this class
    // does not pass later values to the engine.
    ConvertJitterBufferPolicy(m_jbDelay, jb);
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, 4, &jb);
    return 0;
}

// Callers build this before taking the build lock, so a send that has to wait carries the time at
// which it began. The timestamp keeps only the low 32 bits of the system time and therefore wraps.
QueltoRealTimeDataInfo QueltoCmdStream::MakeInfo(bool droppable) const
{
    QueltoRealTimeDataInfo info;
    std::memset(&info, 0, sizeof(info));
    info.timestamp = static_cast<uint32_t>(StreamCarrierCommon::RtcGetSystemTimestamp());
    info.enableDrop = droppable ? 1 : 0;
    info.payloadType = kCmdPayloadType;
    info.rtmType = kCmdRtmType;
    return info;
}

// Called with m_buildMutex held.
int32_t QueltoCmdStream::SendBuilt(uint32_t builtLength, const QueltoRealTimeDataInfo& info)
{
    // The engine reads straight from the shared buffer, so the lock must stay held across this
    // call; otherwise another send could overwrite the message while it is being taken over.
    return QueltoStreamInputRealTimeDataAdaptor(m_buildBuffer.data(), builtLength, &info);
}

// Common path of all user commands. A null body, an empty one or one above kMaxBody is refused
// with -1 before anything is built: 131072 bytes pass, 131073 do not. Otherwise the engine's own
// result is returned.
int32_t QueltoCmdStream::SendCmdData(const TransportCmdDataInfo& in)
{
    if (in.data == nullptr || in.length == 0 || in.length > kMaxBody) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-cmd:SendCmddata failed dataLen:" << in.length << ", ssrc:" << m_ssrc;
        return -1;
    }
    TRANS_LOGD(m_extLogInfo) << "#Quick-cmd:SendCmdData dataLen:" << in.length << ", ssrc:" << m_ssrc
                             << ", external:" << (in.isExternal ? "true" : "false");
    const QueltoRealTimeDataInfo info = MakeInfo(!in.isOrdered);
    const uint64_t dst = in.noDstUid ? 0 : in.dstUid;
    CmdMsgInfo message;
    message.payload = in.data;
    message.payloadLen = in.length;
    std::lock_guard<std::mutex> lk(m_buildMutex);
    // The buffer is allocated on the first send and then kept, so a stream that only receives
    // never pays for its 131584 bytes.
    if (m_buildBuffer.size() < kBuildRoom) {
        m_buildBuffer.resize(kBuildRoom);
    }
    // The sequence number is read and advanced under the build lock, so that
    // concurrent sends number their commands in the order they go out.
    const int built =
        in.isExternal
            ? m_cmdProtocol.BuildExternalUserCmd(m_buildBuffer.data(), kBuildRoom, dst, message, m_externalSendSeq.load())
            : m_cmdProtocol.BuildInternalUserCmd(m_buildBuffer.data(), kBuildRoom, dst, message);
    // A failed build leaves the counters and the sequence number untouched.
    if (built < 0) {
        return -1;
    }
    // Counted once built, whether or not the engine then accepts the message. The byte count here
    // covers the body alone, while the bitrate notices below add their full built length.
    if (in.isExternal) {
        m_externalSentCount.fetch_add(1);
    } else {
        m_internalSentCount.fetch_add(1);
    }
    m_sentBytes.fetch_add(in.length);
    const int32_t ret = SendBuilt(static_cast<uint32_t>(built), info);
    // The number advances only after the engine took the command. A refused send leaves its number
    // for the next command, so the receiver does not wait for one that never left. After 65535 it
    // wraps to 0.
    if (ret == 0 && in.isExternal) {
        m_externalSendSeq.fetch_add(1);
    }
    return ret;
}

// Any delivery mode other than 1 makes the command unordered, which SendCmdData turns into
// permission to drop it.
int32_t QueltoCmdStream::SendExternalCmd(bool noDstUid, uint64_t dstUid, uint8_t* data, uint32_t length)
{
    TransportCmdDataInfo info;
    info.isExternal = true;
    info.isOrdered = m_deliveryMode == 1;
    info.noDstUid = noDstUid;
    info.dstUid = dstUid;
    info.data = data;
    info.length = length;
    return SendCmdData(info);
}

// Internal commands are built without a sequence number from this stream, and the receiver passes
// them around the reorder store.
int32_t QueltoCmdStream::SendInternalCmd(bool noDstUid, uint64_t dstUid, uint8_t* data, uint32_t length)
{
    TransportCmdDataInfo info;
    info.isExternal = false;
    info.isOrdered = m_deliveryMode == 1;
    info.noDstUid = noDstUid;
    info.dstUid = dstUid;
    info.data = data;
    info.length = length;
    return SendCmdData(info);
}

// Modes 0 and 1 override the caller's ordering flag; in any other mode the caller's choice stands.
// The copy is needed because the input is const.
int32_t QueltoCmdStream::SendData(const TransportCmdDataInfo& info)
{
    TransportCmdDataInfo copy = info;
    if (m_deliveryMode == 0 || m_deliveryMode == 1) {
        copy.isOrdered = m_deliveryMode == 1;
    }
    return SendCmdData(copy);
}

// Droppable only in delivery mode 0. It shares the build buffer with user commands, hence the same
// lock and sizing, and counts as an internal command.
int32_t QueltoCmdStream::SendInternalBitrateNotify(uint32_t ssrc, uint32_t minBitrate, uint32_t maxBitrate)
{
    const QueltoRealTimeDataInfo info = MakeInfo(m_deliveryMode == 0);
    std::lock_guard<std::mutex> lk(m_buildMutex);
    if (m_buildBuffer.size() < kBuildRoom) {
        m_buildBuffer.resize(kBuildRoom);
    }
    const int built = m_cmdProtocol.BuildInternalBitrateNotify(m_buildBuffer.data(), kBuildRoom, ssrc, minBitrate,
                                                               maxBitrate);
    if (built < 0) {
        return -1;
    }
    m_internalSentCount.fetch_add(1);
    m_sentBytes.fetch_add(static_cast<uint32_t>(built));
    return SendBuilt(static_cast<uint32_t>(built), info);
}

// Packs the whole list into a single message, so it adds one to the internal count however many
// streams it names.
int32_t QueltoCmdStream::SendAllUpStreamBitrateNotify(const std::vector<InternalCmdNotifyBitrate>& streams)
{
    const QueltoRealTimeDataInfo info = MakeInfo(m_deliveryMode == 0);
    std::lock_guard<std::mutex> lk(m_buildMutex);
    if (m_buildBuffer.size() < kBuildRoom) {
        m_buildBuffer.resize(kBuildRoom);
    }
    const int built = m_cmdProtocol.BuildUpAllStreamsBitrateNotify(m_buildBuffer.data(), kBuildRoom, streams);
    if (built < 0) {
        return -1;
    }
    m_internalSentCount.fetch_add(1);
    m_sentBytes.fetch_add(static_cast<uint32_t>(built));
    return SendBuilt(static_cast<uint32_t>(built), info);
}

// Delivers held commands while the next one is the successor of the last
// delivered; a held command that delivers nothing stops the walk.
void QueltoCmdStream::DrainStore()
{
    while (!m_reorderStore.empty()) {
        // Recomputed each round, because a delivery moves m_lastExternalSeq. With 7 delivered and
        // 8, 9 and 11 held, the walk outputs 8 and 9 and stops at the missing 10. The cast makes
        // 65535 continue with 0.
        const uint16_t next = static_cast<uint16_t>(m_lastExternalSeq + 1);
        auto it = m_reorderStore.find(next);
        if (it == m_reorderStore.end()) {
            return;
        }
        // The bytes are moved out before the entry is erased, since TryOutputCmdData still needs
        // them. The entry is gone even if it delivers nothing.
        std::vector<uint8_t> msg = std::move(it->second);
        m_reorderStore.erase(it);
        (void)TryOutputCmdData(msg.data(), static_cast<uint32_t>(msg.size()));
        if (m_lastExternalSeq != next) {
            return;
        }
    }
}

// Decides whether a message is delivered now, held or dropped. The first external command
// delivered sets the starting number, whatever it is; from then on, ordered ones must follow
// without a gap. Returns 0 in all these cases, a failed parse included.
int32_t QueltoCmdStream::NotifyCmdDataOutCallback(const uint8_t* data, uint32_t length,
                                                  const QueltoRealTimeDataInfo* info)
{
    unsigned char kind = 0;
    unsigned short seq = 0;
    unsigned ssrc = 0;
    if (m_cmdProtocol.Parse(const_cast<uint8_t*>(data), length, kind, seq, ssrc) != 0) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-cmd:parse err!";
        return 0;
    }
    const bool droppable = info != nullptr && info->enableDrop != 0;
    // A command the engine may drop can be missing for good, so waiting for its place could stall
    // the stream; it is passed on at once. Without a known starting number there is nothing to
    // compare with either.
    if (!m_needVerifySeq || !m_externalSeqKnown || kind != CMD_KIND_EXTERNAL || droppable) {
        return TryOutputCmdData(data, length);
    }
    // The cast matters: without it the sum after 65535 would be the int 65536, which no 16-bit
    // number equals.
    if (seq == static_cast<uint16_t>(m_lastExternalSeq + 1)) {
        (void)TryOutputCmdData(data, length);
        DrainStore();
        return 0;
    }
    TRANS_LOGE(m_extLogInfo) << "#Quick-cmd: seq:" << seq << " m_externalCmdSeq:" << m_lastExternalSeq
                             << " ssrc:" << ssrc;
    // With 10 delivered last, a repeated 10 gives 0 and a late 9 gives -1, and both are dropped;
    // 12 gives 2 and is held. If 12 is already in the store, the emplace keeps the first copy.
    if (SeqU16Diff(seq, m_lastExternalSeq) <= 0 || length > kMaxBody + 512) {
        return 0;  // delivered already (or too old to tell), or too long to hold
    }
    (void)m_reorderStore.emplace(seq, std::vector<uint8_t>(data, data + length));
    // Not idle even though the new arrival lies beyond a gap: a droppable command passed on
    // directly may have moved m_lastExternalSeq up to just before a held one.
    DrainStore();
    // The 21st held command ends the wait for the missing one. With 10 delivered, 11 lost and 12
    // to 32 held, all 21 go out and 32 becomes the last delivered; an 11 arriving afterwards is
    // dropped as old.
    if (m_reorderStore.size() > kMaxStored) {
        std::vector<uint16_t> keys;
        keys.reserve(m_reorderStore.size());
        for (const auto& kv : m_reorderStore) {
            keys.push_back(kv.first);
        }
        const uint16_t base = m_lastExternalSeq;
        // The map sorts by plain value, which is wrong across the wrap. Measured from a base of
        // 65533, the numbers 65535, 0 and 1 lie at 2, 3 and 4 and so go out in that order. The
        // fixed copy of the base keeps the comparison consistent.
        std::sort(keys.begin(), keys.end(),
                  [base](uint16_t a, uint16_t b) { return SeqU16Diff(a, base) < SeqU16Diff(b, base); });
        std::map<uint16_t, std::vector<uint8_t>> held;
        // The store is emptied before any delivery, while the local map keeps the bytes alive
        // until the loop is done.
        held.swap(m_reorderStore);
        for (uint16_t k : keys) {
            std::vector<uint8_t>& msg = held[k];
            (void)TryOutputCmdData(msg.data(), static_cast<uint32_t>(msg.size()));
        }
    }
    return 0;
}

// Parses the header first for kind, sequence number and ssrc, then the full message, and calls the
// matching callback for each element. m_lastExternalSeq moves only when an external body is handed
// over, which is how DrainStore recognises progress.
int32_t QueltoCmdStream::TryOutputCmdData(const uint8_t* data, uint32_t length)
{
    unsigned char kind = 0;
    unsigned short seq = 0;
    unsigned ssrc = 0;
    if (m_cmdProtocol.Parse(const_cast<uint8_t*>(data), length, kind, seq, ssrc) != 0) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-cmd:parse err!";
        return 0;
    }
    CmdMsgInfo msg;
    // If this second parse fails, elements already in msg are still walked, but the body is
    // withheld and so no user command is delivered.
    const bool whole = m_cmdProtocol.Parse(const_cast<uint8_t*>(data), length, msg) == 0;
    if (!whole) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-cmd:parse err!";
    }
    // Counts the full message, header included. A held command is added when it leaves the store,
    // not when it arrives.
    m_recvBytes += length;
    const uint32_t ts = whole ? msg.timestamp : 0;
    // Limits the info log by the messages' own timestamps, not the local clock. The difference is
    // unsigned, so an older timestamp also logs: 4990 after 5000 gives 4294967286.
    if (ts - m_lastRecvLogTs >= 2001) {
        TRANS_LOGI(m_extLogInfo) << "#Quick-cmd:OnCmdDataOutCallback parse pt:" << static_cast<uint32_t>(kind)
                                 << " seq:" << seq << " ts: " << ts << " ssrc:" << ssrc
                                 << " tlv len:" << msg.entries.size();
        m_lastRecvLogTs = ts;
    } else {
        TRANS_LOGD(m_extLogInfo) << "#Quick-cmd:OnCmdDataOutCallback parse pt:" << static_cast<uint32_t>(kind)
                                 << " seq:" << seq << " ts: " << ts << " ssrc:" << ssrc
                                 << " tlv len:" << msg.entries.size();
    }
    // The body stands behind the entries: it is known only when they all parsed.
    const uint8_t* body = whole ? msg.payload : nullptr;
    const uint32_t bodyLen = whole ? msg.payloadLen : 0;
    for (const QueltoCmdTlv& e : msg.entries) {
        if (kind == CMD_KIND_EXTERNAL) {
            // Incremented per element, so a message with two elements adds two.
            ++m_externalRecvCount;
            if (e.type == kTypeDstUid && m_downCallback && body != nullptr) {
                m_lastExternalSeq = seq;
                m_externalSeqKnown = true;
                FunctionCheckTrace trace(m_checkTimer, "TryOutputCmdData");
                m_downCallback->OnExternalCmd(body, bodyLen);
            }
        } else if (kind == CMD_KIND_INTERNAL) {
            ++m_internalRecvCount;
            if (e.type == kTypeBandwidthReport) {
                // Copies: the packed fields are not aligned for a reference.
                const uint16_t bitrate = e.value.bitrateReport.bitrate;
                const uint32_t ssrc = e.value.bitrateReport.ssrc;
                TRANS_LOGI(m_extLogInfo) << "#Quick-cmd:OnCmdDataOutCallback parse bitrate=" << bitrate
                                         << " ssrc:" << ssrc;
                if (m_internalCallback != nullptr) {
                    FunctionCheckTrace trace(m_checkTimer, "TryOutputCmdData");
                    m_internalCallback->OnPeerBandwidthReport(ssrc, bitrate);
                }
            } else if (e.type == kTypeUserBitrate) {
                const uint32_t ssrc = e.value.userBitrateReport.ssrc;
                const uint64_t userId = e.value.userBitrateReport.userId;
                const uint32_t bitrate = e.value.userBitrateReport.bitrate;
                TRANS_LOGD(m_extLogInfo) << "OnCmdDataOutCallback parse ssrc = " << ssrc << ", userUid : " << userId
                                         << ", bitrate : " << bitrate;
                if (m_internalCallback != nullptr) {
                    m_internalCallback->OnRemoteReportUserBitrate(userId, ssrc, bitrate);
                }
            } else if (e.type == kTypeStartStop) {
                if (m_internalCallback != nullptr) {
                    StreamStatusData status;
                    // The lengths come from the peer's message; capping them keeps the index below
                    // kCmdMaxStartStopSsrcs whatever it claims.
                    const uint32_t pauses = std::min<uint32_t>(e.value.startStop.pauseLen, kCmdMaxStartStopSsrcs);
                    const uint32_t resumes = std::min<uint32_t>(e.value.startStop.resumeLen, kCmdMaxStartStopSsrcs);
                    for (uint32_t i = 0; i < pauses; ++i) {
                        status.pauseSsrcs.push_back(e.value.startStop.pauseSsrc[i]);
                    }
                    for (uint32_t i = 0; i < resumes; ++i) {
                        status.resumeSsrcs.push_back(e.value.startStop.resumeSsrc[i]);
                    }
                    m_internalCallback->NotifyStreamStatus(status);
                }
            } else if (e.type == kTypeInternalUser && m_downCallback && body != nullptr) {
                FunctionCheckTrace trace(m_checkTimer, "TryOutputCmdData");
                m_downCallback->OnInternalCmd(body, bodyLen);
            }
        }
    }
    // A message without elements never enters the loop above. Its body is delivered as an external
    // command, and its number becomes the last one delivered.
    if (whole && msg.entries.empty() && body != nullptr && m_downCallback) {
        m_lastExternalSeq = seq;
        m_externalSeqKnown = true;
        FunctionCheckTrace trace(m_checkTimer, "TryOutputCmdData");
        m_downCallback->OnExternalCmd(body, bodyLen);
    }
    return 0;
}

// The range is stored as well as sent to the engine, because CreateUpStream reads the stored
// values. The caller gets the result of NotifyInternalBitrate, or -2 if the stream is not valid.
int32_t QueltoCmdStream::SetBitrateParams(uint32_t minBitrate, uint32_t maxBitrate)
{
    if (!IsValid()) {
        return -2;
    }
    m_minBitrate = minBitrate;
    m_maxBitrate = maxBitrate;
    QueltoStreamBitrateParams bitrate{minBitrate, maxBitrate};
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, 0, &bitrate);
    return NotifyInternalBitrate(minBitrate, maxBitrate);
}

int32_t QueltoCmdStream::SetJbDelayParams(const TransportJbDelayParams&) { return IsValid() ? 0 : -2; }
// Accepted without effect: the priority the engine gets is the one in m_upParam at creation.
int32_t QueltoCmdStream::SetPriority(uint32_t) { return 0; }
int32_t QueltoCmdStream::SetUpStreamHighExtAttribute(TransportStreamHighAttributeType,
                                                     const TransportStreamHighAttribute&)
{
    return 0;
}
int32_t QueltoCmdStream::SetDowmStreamHighExtAttribute(TransportStreamHighAttributeType,
                                                       const TransportStreamHighAttribute&)
{
    return 0;
}

// Both outputs are set to zero, so callers never read uninitialised values for a command stream.
void QueltoCmdStream::GetStreamBitrate(uint32_t& bitrate, uint32_t& streamBitrate)
{
    bitrate = 0;
    streamBitrate = 0;
}

// Combines the engine's figures with the stream's own send counters. The period flag is ignored,
// so the counters are totals since the last UnInit.
int32_t QueltoCmdStream::GetUpStatistics(TransportCmdUpStreamStatistics& stats, bool)
{
    QueltoStreamSendStats s;
    // Zeroed first, so a query that fills nothing in reports zeros.
    std::memset(&s, 0, sizeof(s));
    GetStreamSendStats(&s);
    QueltoConnStatistic c;
    std::memset(&c, 0, sizeof(c));
    GetConnStats(&c);
    stats.ssrc = m_ssrc;
    stats.availableEncBitrate = s.encBitrate;
    // Media, error correction and retransmission together: 100, 20 and 5 give 125.
    stats.sendNetworkBitrate = s.encBitrate + s.fecBitrate + s.arqBitrate;
    stats.sendPktRate = s.packetRate;
    stats.jitter = s.remoteJitter;
    stats.rtt = s.rtt;
    stats.totalSendPacketNum = s.sendPacketCnt;
    stats.totalSendByte = m_sentBytes.load();
    stats.frameRate = s.sendFrameRate;
    stats.lostRate = s.remoteLostRate;
    stats.pacingAveDelay = s.pacingSendAveDelay;
    stats.nackDataSize = s.nackDataSize;
    stats.redRate = s.redRate;
    stats.keyRequestCnt = s.recvKeyRequestCnt;
    stats.internalCmdSendCounts = m_internalSentCount.load();
    stats.externalCmdSendCounts = m_externalSentCount.load();
    return 0;
}

// Byte and command counts come from the receive path here; the rates, loss and jitter come from
// the engine.
int32_t QueltoCmdStream::GetDownStatistics(TransportCmdDownStreamStatistics& stats, bool)
{
    QueltoStreamRecvStats r;
    std::memset(&r, 0, sizeof(r));
    GetStreamRecvStats(&r);
    stats.ssrc = m_ssrc;
    stats.recvCmdBitrate = r.recvBitrate;
    stats.lostRate = r.lostRate;
    stats.jitter = r.jitter;
    stats.totalRecvByte = m_recvBytes;
    stats.lostPktCnt = r.lostPktCnt;
    stats.recvTotalFrameCnt = r.recvTotalFrameCnt;
    stats.interNum = m_internalRecvCount;
    stats.externNum = m_externalRecvCount;
    return 0;
}

// Deletes the engine stream before clearing the totals. Sequence numbers and held commands are not
// touched.
void QueltoCmdStream::UnInit()
{
    (void)QueltoStreamDeleteAdaptor(__FUNCTION__, __LINE__);
    m_externalSentCount.store(0);
    m_internalSentCount.store(0);
    m_externalRecvCount = 0;
    m_internalRecvCount = 0;
    m_sentBytes.store(0);
    m_recvBytes = 0;
}

// The engine knows the stream only by id. An unknown id, or one belonging to another kind of
// stream, fails the cast and returns -1. The shared pointer keeps the stream alive for the
// duration of the call.
int32_t OnCmdDataOutCallback(uint32_t streamId, const uint8_t* data, uint32_t length,
                             const QueltoRealTimeDataInfo* info)
{
    auto s = std::dynamic_pointer_cast<QueltoCmdStream>(QueltoContext::Instance().GetStream(static_cast<int32_t>(streamId)));
    if (!s) {
        return -1;
    }
    return s->NotifyCmdDataOutCallback(data, length, info);
}

}  // namespace streamCarrier
