#include "packet/RtcPacketConnection.h"

#include <cstring>
#include <sstream>

#include "common/StreamCarrierCommon.h"
#include "packet/RtcPacketStream.h"
#include "utils/RtcCheckCallbackTimer.h"

namespace {

const char* const g_dropText[RTC_DROP_REASONS] = {
    "Quick-packet failed find stream for ssrc : ", "stream is deleted, ssrc ", "len is invalid, len is ",
    "Quick-packet no receive srtp session, ssrc ", "unprotect audio rtp faild! ret -1,ssrc ",
    "refused as replay, ssrc "};

uint16_t PacketReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t PacketReadU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

RtcPacketConnection::RtcPacketConnection(IStreamCarrierInner& inner, const ExtLogInfo& info)
    : RtcConnectionBase(inner, info)
{
}

RtcPacketConnection::~RtcPacketConnection() = default;

void RtcPacketConnection::SetEnableSrtp(bool enable)
{
    TRANS_LOGI(m_extLogInfo) << "EnableSrtp :" << enable;
    SetSrtpSwitch(enable);
}

void RtcPacketConnection::SetLocalCryptoEnypty(const TransportCrypto& crypto)
{
    (void)SetLocalCrypto(crypto);
}

void RtcPacketConnection::SetRemoteCryptoEnypty(const TransportCrypto& crypto)
{
    SetRemoteCrypto(crypto);
}

void RtcPacketConnection::SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer)
{
    std::unique_lock<std::shared_mutex> lk(m_mapMutex);
    m_checkCallbackTimer = std::move(timer);
}

int32_t RtcPacketConnection::InitAndStart(const StreamCarrierInitCommonParam& param)
{
    ssrcRanges = param.ssrcRanges;
    // With SRTP on nothing may leave unprotected for want of a session.
    if (SrtpEnabled() && !CreateConnectionSrtp()) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet create connection srtp failed, start refused";
        return -1;
    }
    return 0;
}

std::shared_ptr<IPacketVideoStream> RtcPacketConnection::CreateVideoStream(const streamCarrier::TransportStreamUpParam& up,
                                                                           const streamCarrier::TransportStreamDownParam& down,
                                                                           bool isSend)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    return CreateStream(isSend ? up.ssrc : down.ssrc, isSend, TRANSPORT_STREAM_VIDEO,
                        isSend ? up.streamUid : down.streamUid);
}

std::shared_ptr<IPacketAudioStream> RtcPacketConnection::CreateAudioStream(const streamCarrier::TransportStreamUpParam& up,
                                                                           const streamCarrier::TransportStreamDownParam& down,
                                                                           bool isSend)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    return CreateStream(isSend ? up.ssrc : down.ssrc, isSend, TRANSPORT_STREAM_AUDIO,
                        isSend ? up.streamUid : down.streamUid);
}

std::shared_ptr<IPacketCmdStream> RtcPacketConnection::CreateCmdStream(const streamCarrier::TransportStreamUpParam& up,
                                                                       const streamCarrier::TransportStreamDownParam& down,
                                                                       bool isSend)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    return CreateStream(isSend ? up.ssrc : down.ssrc, isSend, TRANSPORT_STREAM_CMD,
                        isSend ? up.streamUid : down.streamUid);
}

std::shared_ptr<RtcPacketStream> RtcPacketConnection::CreateStream(uint32_t ssrc, bool isSend,
                                                                   const TransportStreamType& type,
                                                                   uint64_t streamUid)
{
    std::shared_ptr<RtcPacketConnection> self = shared_from_this();
    auto stream = std::make_shared<RtcPacketStream>(ssrc, std::weak_ptr<RtcPacketConnection>(self), PeekSendSequence(ssrc),
                                                    m_extLogInfo);
    {
        std::lock_guard<std::mutex> lk(m_streamMutex);
        m_streamMap[ssrc] = stream;
    }
    // Sessions are made outside the map lock; the receive path only ever
    // sees a finished one.
    bool needSession;
    {
        std::shared_lock<std::shared_mutex> lk(m_mapMutex);
        needSession = isSend ? m_sendSrtpMap.count(ssrc) == 0 : m_recvSrtpMap.count(ssrc) == 0;
    }
    std::shared_ptr<MediaSrtp> session = needSession ? CreateRtpSrtp(isSend) : nullptr;
    bool registerMeasurement = false;
    std::shared_ptr<RtcCheckCallbackTimer> timer;
    {
        std::unique_lock<std::shared_mutex> lk(m_mapMutex);
        auto& sessions = isSend ? m_sendSrtpMap : m_recvSrtpMap;
        if (needSession && sessions.count(ssrc) == 0) {
            sessions[ssrc] = session;
        }
        // A stream re-created after its deletion registers its measurement
        // stream again: the deletion removed it, the sessions outlived it.
        auto& measured = isSend ? m_localMeasured : m_remoteMeasured;
        if (type != TRANSPORT_STREAM_CMD && !measured[ssrc]) {
            measured[ssrc] = true;
            registerMeasurement = true;
        }
        timer = m_checkCallbackTimer;
    }
    if (registerMeasurement) {
        if (isSend) {
            const int64_t uid = static_cast<int64_t>(streamUid);
            Inner().AddMeasurementLocalStream(type, ssrc, uid);
        } else {
            Inner().AddMeasurementRemoteStream(type, ssrc);
        }
    }
    stream->SetCheckCallbackTimer(timer);
    {
        std::unique_lock<std::shared_mutex> lk(m_mapMutex);
        m_streamAlive[ssrc] = 1;
    }
    return stream;
}

void RtcPacketConnection::DeleteMeasurementStream(uint32_t ssrc)
{
    bool local = false;
    bool remote = false;
    {
        std::unique_lock<std::shared_mutex> lk(m_mapMutex);
        auto l = m_localMeasured.find(ssrc);
        if (l != m_localMeasured.end() && l->second) {
            l->second = false;
            local = true;
        }
        auto r = m_remoteMeasured.find(ssrc);
        if (r != m_remoteMeasured.end() && r->second) {
            r->second = false;
            remote = true;
        }
    }
    if (local) {
        Inner().DeleteMeasurementLocalStream(ssrc);
    }
    if (remote) {
        Inner().DeleteMeasurementRemoteStream(ssrc);
    }
}

void RtcPacketConnection::DeleteStream(uint32_t ssrc)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    {
        std::unique_lock<std::shared_mutex> lk(m_mapMutex);
        auto it = m_streamAlive.find(ssrc);
        if (it == m_streamAlive.end()) {
            lk.unlock();
            TRANS_LOGI(m_extLogInfo) << "delete stream not found, ssrc = " << ssrc;
            return;
        }
        it->second = 0;
    }
    TRANS_LOGI(m_extLogInfo) << "find stream ssrc: " << ssrc;
    std::shared_ptr<RtcPacketStream> stream;
    {
        std::lock_guard<std::mutex> lk(m_streamMutex);
        auto it = m_streamMap.find(ssrc);
        if (it != m_streamMap.end()) {
            stream = it->second;
            m_streamMap.erase(it);
        }
    }
    if (stream == nullptr) {
        return;
    }
    DeleteMeasurementStream(ssrc);
    stream->MarkDeleted();
    // Waits for a delivery running in the host's callback.
    stream->RegisterDataCallBack(nullptr);
    TRANS_LOGI(m_extLogInfo) << "Wait Transport";
    Inner().WaitRecvThread();
    {
        std::unique_lock<std::shared_mutex> lk(m_mapMutex);
        auto it = m_streamAlive.find(ssrc);
        // A stream created again meanwhile keeps its flag.
        if (it != m_streamAlive.end() && it->second == 0) {
            m_streamAlive.erase(it);
        }
    }
    stream.reset();
    TRANS_LOGI(m_extLogInfo) << "end";
}

std::shared_ptr<MediaSrtp> RtcPacketConnection::GetMediaSrtp(MEDIA_PACK_TYPE type, bool isSend, unsigned ssrc)
{
    (void)type;
    {
        std::shared_lock<std::shared_mutex> lk(m_mapMutex);
        const auto& sessions = isSend ? m_sendSrtpMap : m_recvSrtpMap;
        auto it = sessions.find(ssrc);
        if (it != sessions.end() && it->second != nullptr) {
            return it->second;
        }
    }
    if (isSend) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet find srtp session failed for upstream ssrc :" << ssrc;
    } else {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet find srtp session failed for downstream ssrc :" << ssrc;
    }
    return nullptr;
}

void RtcPacketConnection::SetReqNum(unsigned ssrc, unsigned short sequence, bool flag)
{
    (void)flag;
    std::unique_lock<std::shared_mutex> lk(m_mapMutex);
    m_reqNumMap[ssrc] = sequence;
}

unsigned short RtcPacketConnection::GetReqNum(unsigned ssrc)
{
    std::shared_lock<std::shared_mutex> lk(m_mapMutex);
    auto it = m_reqNumMap.find(ssrc);
    return it == m_reqNumMap.end() ? 0 : it->second;
}

void RtcPacketConnection::CountDrop(RtcPacketDropReason reason, uint32_t ssrc, uint32_t len)
{
    uint64_t count = 0;
    if (m_dropped.Count(reason, count)) {
        if (reason == RTC_DROP_BAD_LENGTH) {
            TRANS_LOGE(m_extLogInfo) << g_dropText[reason] << len << ", ssrc " << ssrc << ", dropped " << count;
        } else {
            TRANS_LOGE(m_extLogInfo) << g_dropText[reason] << ssrc << ", len " << len << ", dropped " << count;
        }
    }
}

uint64_t RtcPacketConnection::DroppedPackets(RtcPacketDropReason reason) const
{
    return m_dropped.Total(reason);
}

int32_t RtcPacketConnection::OnReceiveDataOut(uint32_t& ssrc, uint8_t* data, uint32_t& len, uint64_t recvTimeMs)
{
    bool authenticated = false;
    return ReceiveFromPeer(ssrc, data, len, recvTimeMs, authenticated);
}

int32_t RtcPacketConnection::ReceiveFromPeer(uint32_t& ssrc, uint8_t* data, uint32_t& len, uint64_t recvTimeMs,
                                             bool& authenticated)
{
    authenticated = false;
    std::shared_ptr<RtcPacketStream> stream;
    {
        std::lock_guard<std::mutex> lk(m_streamMutex);
        auto it = m_streamMap.find(ssrc);
        if (it != m_streamMap.end()) {
            stream = it->second;
        }
    }
    if (stream == nullptr) {
        CountDrop(RTC_DROP_UNKNOWN_SSRC, ssrc, len);
        return -1;
    }
    {
        std::shared_lock<std::shared_mutex> lk(m_mapMutex);
        auto it = m_streamAlive.find(ssrc);
        if (it == m_streamAlive.end() || it->second == 0) {
            lk.unlock();
            CountDrop(RTC_DROP_DELETED_SSRC, ssrc, len);
            return -1;
        }
    }
    if (data == nullptr || len < RTP_FIXED_HEADER_LEN || len > RTP_PARSER_MAX_PACKET) {
        CountDrop(RTC_DROP_BAD_LENGTH, ssrc, len);
        return -1;
    }
    if (SrtpEnabled()) {
        std::shared_ptr<MediaSrtp> srtp;
        {
            std::shared_lock<std::shared_mutex> lk(m_mapMutex);
            auto it = m_recvSrtpMap.find(ssrc);
            if (it != m_recvSrtpMap.end()) {
                srtp = it->second;
            }
        }
        if (srtp == nullptr) {
            CountDrop(RTC_DROP_NO_SESSION, ssrc, len);
            return -1;
        }
        int32_t length = static_cast<int32_t>(len);
        srtp_err_status_t status = srtp_err_status_ok;
        if (srtp->Unprotect(MEDIA_PACK_RTP, data, &length, &status) != 0) {
            const bool replay = status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old;
            CountDrop(replay ? RTC_DROP_REPLAY : RTC_DROP_UNPROTECT, ssrc, len);
            return -1;
        }
        len = static_cast<uint32_t>(length);
    }
    // With SRTP off a packet of a live stream's SSRC is all there is to check.
    authenticated = true;
    // Logged once authentic: a flood of forgeries must not write these lines.
    const uint32_t count = m_recvPktNum.fetch_add(1, std::memory_order_relaxed);
    const uint16_t seq = PacketReadU16(data + 2);
    if (count < 21 || seq % 500 == 0) {
        TRANS_LOGI(m_extLogInfo) << "PacketDelay: recv rtp packet, sn = " << seq << ", ssrc = " << ssrc
                                 << ", m_recvPktNum = " << count;
    }
    RTPHeader header;
    uint8_t* payload = nullptr;
    uint32_t payloadLen = 0;
    CalcJitterValue(stream, ssrc, data, len, recvTimeMs, header, payload, payloadLen);
    const int32_t ret = stream->OnReceiveDataOut(payload, payloadLen);
    stream->RecvNetAnalyze(PacketReadU16(data + 2), len, header.timestampMs, static_cast<uint32_t>(recvTimeMs));
    return ret;
}

void RtcPacketConnection::CalcJitterValue(const std::shared_ptr<RtcPacketStream>& stream, const uint32_t& ssrc,
                                          uint8_t* data, const uint32_t& len, uint64_t recvTimeMs,
                                          RTPHeader& header, uint8_t*& payload, uint32_t& payloadLen)
{
    const TransportStreamType type = GetMediaType(ssrc);
    RtpParser parser(data, len);
    payload = data;
    payloadLen = len;
    if (type == TRANSPORT_STREAM_AUDIO || type == TRANSPORT_STREAM_VIDEO) {
        uint8_t* out = nullptr;
        uint32_t outLen = 0;
        const int ret = type == TRANSPORT_STREAM_AUDIO ? parser.AudioPacketDecode(header, &out, &outLen)
                                                       : parser.VideoPacketDecode(header, &out, &outLen);
        if (ret != 0) {
            // Delivered whole: the host may still read it (a foreign extension profile).
            m_undecoded.fetch_add(1, std::memory_order_relaxed);
            TRANS_LOGE(m_extLogInfo) << (type == TRANSPORT_STREAM_AUDIO ? "Quick-packet AudioPacketDecode"
                                                                        : "Quick-packet VideoPacketDecode")
                                     << " packet fail  outlen:" << outLen;
            if (header.ssrc == 0 && len >= RTP_FIXED_HEADER_LEN) {
                (void)parser.DecodeHead(header);
            }
            return;
        }
        payload = out;
        payloadLen = outLen;
        if (parser.m_measureDelayGroupId != RTP_NO_MEASURE_DELAY_GROUP) {
            streamcarrier::RTPHeader measure = ConverHeader(header);
            measure.length = len;
            measure.length2 = len;
            stream->OnCalcJitterValue(measure, static_cast<uint32_t>(recvTimeMs), parser.m_measureDelayGroupId);
        }
    } else if (type == TRANSPORT_STREAM_CMD) {
        uint8_t* out = nullptr;
        uint32_t outLen = 0;
        if (parser.CmdPacketDecode(header, &out, &outLen) != 0) {
            m_undecoded.fetch_add(1, std::memory_order_relaxed);
            TRANS_LOGE(m_extLogInfo) << "Quick-packet CmdPacketDecode packet fail  outlen:" << outLen
                                     << ", ssrc:" << ssrc;
            return;
        }
        payload = out;
        payloadLen = outLen;
    } else {
        TRANS_LOGE(m_extLogInfo) << "ssrc: " << ssrc;
        payloadLen = 0;
    }
}

streamcarrier::RTPHeader RtcPacketConnection::ConverHeader(const RTPHeader& header)
{
    streamcarrier::RTPHeader out;
    out.seqNum = header.sequenceNumber;
    out.seqNum2 = header.sequenceNumber;
    out.timestamp = header.timestamp;
    out.timestamp2 = header.timestamp;
    out.ssrc = header.ssrc;
    out.timingValid = 1;
    out.reservedId = 255;
    return out;
}

int32_t RtcPacketConnection::SendRtpData(uint32_t ssrc, const TransportSockType& sock, uint8_t* data, uint32_t len)
{
    return SendData(ssrc, sock, data, len, false);
}

int RtcPacketConnection::SendEmptyPacket(const TransportStreamType& type, bool needVersion)
{
    const bool audio = type == TRANSPORT_STREAM_AUDIO;
    const uint32_t ssrc = audio ? ssrcRanges.audioSendSsrcBegin : ssrcRanges.videoSendSsrcBegin;
    return SendHeartbeat(ssrc, needVersion, nullptr, "Quick-packet ");
}

int RtcPacketConnection::AnswerHeartbeat(const TransportStreamType& type, bool needVersion, uint32_t echoTime)
{
    const bool audio = type == TRANSPORT_STREAM_AUDIO;
    const uint32_t ssrc = audio ? ssrcRanges.audioSendSsrcBegin : ssrcRanges.videoSendSsrcBegin;
    return SendHeartbeat(ssrc, needVersion, &echoTime, "Quick-packet ");
}

void RtcPacketConnection::OnRecvHeartBeatPacket(const unsigned& ssrc, const unsigned char* data,
                                                const unsigned& length)
{
    if (data == nullptr) {
        return;
    }
    alignas(4) uint8_t buffer[RTP_PARSER_MAX_PACKET + RTC_SRTP_BUFFER_ROOM];
    if (length > RTP_PARSER_MAX_PACKET) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet Get Heart Beat time stamp error!len:" << length;
        return;
    }
    std::memcpy(buffer, data, length);
    uint32_t len = length;
    const RtcHeartbeatVerdict verdict = AcceptHeartbeat(ssrc, buffer, len, false);
    if (verdict != RTC_HEARTBEAT_ACCEPTED) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet unprotect audio rtp faild! ret " << static_cast<int32_t>(verdict)
                                 << ",ssrc " << ssrc;
    }
}

void RtcPacketConnection::OnAcceptedHeartbeat(uint32_t ssrc, const uint8_t* buffer, uint32_t len)
{
    // Only an answer echoes a send time; a peer's own heartbeat gives no round trip.
    if (len >= 2 && (buffer[1] & RTC_HEARTBEAT_ANSWER_BIT) == 0) {
        return;
    }
    if (len < 20) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet Get Heart Beat time stamp error!len:" << len;
        return;
    }
    const uint32_t now = static_cast<uint32_t>(StreamCarrierCommon::GetCurTime());
    const int32_t rtt = static_cast<int32_t>(now - PacketReadU32(buffer + 4));
    auto push = [this, rtt](std::list<int32_t>& list) {
        std::lock_guard<std::mutex> lk(m_rttMutex);
        if (list.size() >= kRttSamples) {
            list.pop_front();
        }
        list.push_back(rtt);
    };
    if (InRange(ssrc, ssrcRanges.videoSendSsrcBegin, ssrcRanges.videoSendSsrcEnd)) {
        m_videoRtt.store(rtt, std::memory_order_relaxed);
        push(m_videoUpRtts);
        push(m_videoDownRtts);
    }
    if (InRange(ssrc, ssrcRanges.audioSendSsrcBegin, ssrcRanges.audioSendSsrcEnd)) {
        m_audioRtt.store(rtt, std::memory_order_relaxed);
        push(m_audioUpRtts);
        push(m_audioDownRtts);
    }
}

int32_t RtcPacketConnection::GetRtt(uint32_t ssrc)
{
    if (InRange(ssrc, ssrcRanges.audioSendSsrcBegin, ssrcRanges.audioSendSsrcEnd)) {
        return m_audioRtt.load(std::memory_order_relaxed);
    }
    if (InRange(ssrc, ssrcRanges.videoSendSsrcBegin, ssrcRanges.videoSendSsrcEnd)) {
        return m_videoRtt.load(std::memory_order_relaxed);
    }
    return 0;
}

std::list<int32_t>& RtcPacketConnection::RttList(bool isVideo, bool isUp)
{
    if (isVideo) {
        return isUp ? m_videoUpRtts : m_videoDownRtts;
    }
    return isUp ? m_audioUpRtts : m_audioDownRtts;
}

std::string RtcPacketConnection::GetCycleRtts(bool isVideo, bool isUp)
{
    std::lock_guard<std::mutex> lk(m_rttMutex);
    std::list<int32_t>& list = RttList(isVideo, isUp);
    std::ostringstream text;
    bool first = true;
    for (int32_t v : list) {
        if (!first) {
            text << ",";
        }
        text << v;
        first = false;
    }
    list.clear();
    return text.str();
}

void RtcPacketConnection::SetCycleRtts(uint32_t rtt, bool isVideo, bool isUp)
{
    std::lock_guard<std::mutex> lk(m_rttMutex);
    std::list<int32_t>& list = RttList(isVideo, isUp);
    list.clear();
    list.push_back(static_cast<int32_t>(rtt));
}

void RtcPacketConnection::SetSocketUnsendDataLen(int& length)
{
    m_socketUnsendDataLen.store(length, std::memory_order_relaxed);
}

int32_t RtcPacketConnection::GetSocketUnsendDataLen()
{
    return m_socketUnsendDataLen.load(std::memory_order_relaxed);
}

void RtcPacketConnection::SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                                  const std::vector<ETPMeanDelay>& remote)
{
    Inner().SetMeasurementEventData(local, remote);
}

// The streams' statistics hold the connection: dropping the table breaks
// that cycle, so that a connection whose host never deleted its streams is
// still freed.
void RtcPacketConnection::UnInit()
{
    std::unordered_map<uint32_t, std::shared_ptr<RtcPacketStream>> streams;
    {
        std::lock_guard<std::mutex> lk(m_streamMutex);
        streams.swap(m_streamMap);
    }
    streams.clear();
}
