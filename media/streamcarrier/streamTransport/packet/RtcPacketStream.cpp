/*
 * Sends host payloads as RTP packets under one SSRC and hands received payloads to the host's
 * callback. A send encodes the payload, checks the size against the connection's limit, takes a
 * sequence number and passes the packet to the connection. For incoming packets, arrival figures
 * come in through RecvNetAnalyze and OnCalcJitterValue, and the payload through OnReceiveDataOut.
 * An audio or video stream has one statistics object that both directions feed; a command stream
 * has none.
 */
#include "packet/RtcPacketStream.h"

#include "common/StreamCarrierCommon.h"
#include "packet/RtcPacketConnection.h"
#include "utils/RtcCheckCallbackTimer.h"

// Converting the weak pointer throws std::bad_weak_ptr if the connection has already gone. Once
// built, the stream keeps the connection alive. The media type registered for the SSRC decides
// which statistics object is made, and the null checks in the methods below rest on that choice.
RtcPacketStream::RtcPacketStream(uint32_t& ssrc, std::weak_ptr<RtcPacketConnection> connection, uint16_t firstSeqNum,
                                 const ExtLogInfo& info)
    : m_ssrc(ssrc), m_seqNum(firstSeqNum), m_connection(std::shared_ptr<RtcPacketConnection>(connection))
{
    m_extLogInfo = info;
    const TransportStreamType type = m_connection->GetMediaType(ssrc);
    const char* name = "video Stream";
    if (type == TRANSPORT_STREAM_AUDIO) {
        m_audioStatistics = std::make_shared<RtcPacketAudioStatistics>(m_connection, info);
        name = "audio Stream";
    } else if (type == TRANSPORT_STREAM_VIDEO) {
        m_videoStatistics = std::make_shared<RtcPacketVideoStatistics>(m_connection, info);
    } else if (type == TRANSPORT_STREAM_CMD) {
        name = "cmd Stream";
    }
    TRANS_LOGI(m_extLogInfo) << "Quick-packet create stream for ssrc " << m_ssrc << ", " << name;
}

RtcPacketStream::~RtcPacketStream()
{
    TRANS_LOGI(m_extLogInfo) << "Quick-packet remove stream for ssrc " << m_ssrc;
}

// Writes the number into bytes 2 and 3, where an RTP header holds it in network order: 0x1234
// becomes 0x12, 0x34. Call it last before sending, so that a packet that failed to encode or was
// too long uses up no number.
void RtcPacketStream::TakeSequence(uint8_t* packet)
{
    // The connection numbers every sender of the SSRC (a stream re-created
    // under it, the heartbeats) from one SRTP index space.
    const uint16_t seq = m_connection->TakeSendSequence(m_ssrc);
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    m_seqNum = static_cast<uint16_t>(seq + 1);
}

// Common path of audio and video. Returns -1 for a deleted stream, a null payload, a failed encode
// or an oversized packet; once the packet is handed over, the result is that of SendRtpData.
int32_t RtcPacketStream::SendPacketData(uint8_t* data, uint32_t& len)
{
    if (m_deleted.load(std::memory_order_acquire)) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet send on deleted stream, ssrc " << m_ssrc;
        return -1;
    }
    if (m_connection == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet packet connection is nullptr, return ....";
        return 0;
    }
    // Taken before encoding, so the send duration reported for video covers the encoding as well
    // as the send call.
    const uint64_t start = static_cast<uint64_t>(StreamCarrierCommon::GetCurTime());
    RTPHeader header;
    header.ssrc = m_ssrc;
    // Provisional: TakeSequence overwrites it in the encoded packet.
    header.sequenceNumber = m_seqNum;
    header.timestamp = static_cast<uint32_t>(start);
    RtpParser parser(data, len);
    uint8_t* packet = nullptr;
    uint32_t packetLen = 0;
    // The extension has to be added before Encode builds the packet. The null test comes first, so
    // neither step runs without data.
    if (data == nullptr || parser.EncodeMesureDelayGroupIdExtend(m_measureGroupId, m_measureGroupTime) != 0 ||
        parser.Encode(&header, RTC_PACKET_MEDIA_PT, &packet, &packetLen) != 0) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet SendPacketData:Encode fail ssrc " << m_ssrc << ", outlen " << len;
        return -1;
    }
    // The limit applies to the encoded packet, which includes the RTP header and the extension,
    // not to the payload length.
    if (packetLen > m_connection->MaxPlainPacket()) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet SendPacketData:packet too long ssrc " << m_ssrc << ", outlen "
                                 << packetLen;
        return -1;
    }
    TakeSequence(packet);
    const int32_t ret = m_connection->SendRtpData(m_ssrc, TRANSPORT_SOCK_PACKET_RTP, packet, packetLen);
    // Counts the encoded length, whatever SendRtpData returned.
    if (m_videoStatistics != nullptr) {
        const uint64_t now = static_cast<uint64_t>(StreamCarrierCommon::GetCurTime());
        m_videoStatistics->SendNetAnalyze(packetLen, static_cast<uint32_t>(now - start));
    } else if (m_audioStatistics != nullptr) {
        m_audioStatistics->SendPacketAnalyze(packetLen);
    }
    return ret;
}

int32_t RtcPacketStream::SendVideoData(uint8_t* data, uint32_t& len)
{
    return SendPacketData(data, len);
}

int32_t RtcPacketStream::SendAudioData(uint8_t* data, uint32_t& len)
{
    return SendPacketData(data, len);
}

// Differs from SendPacketData in the payload type, in having no measure-delay extension and in
// keeping no statistics. Unless the command is a broadcast, the target user travels in a header
// extension.
int32_t RtcPacketStream::SendCmdData(bool broadcast, uint64_t userUid, uint8_t* data, uint32_t len)
{
    if (m_deleted.load(std::memory_order_acquire)) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet send on deleted stream, ssrc " << m_ssrc;
        return -1;
    }
    if (m_connection == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet packet connection is nullptr, return ....";
        return 0;
    }
    RTPHeader header;
    header.ssrc = m_ssrc;
    header.sequenceNumber = m_seqNum;
    header.timestamp = static_cast<uint32_t>(StreamCarrierCommon::GetCurTime());
    RtpParser parser(data, len);
    int ret = 0;
    if (broadcast) {
        TRANS_LOGI(m_extLogInfo) << "broadcast, userUid is 0";
    } else {
        // What peers read: the low 32 bits in network order, then four zero bytes.
        const uint32_t low = static_cast<uint32_t>(userUid);
        // A userUid of 0x0000000112345678 gives 12 34 56 78 00 00 00 00; its upper 32 bits are not
        // sent.
        const uint8_t uid[8] = {static_cast<uint8_t>(low >> 24), static_cast<uint8_t>(low >> 16),
                                static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low), 0, 0, 0, 0};
        ret = parser.EncodExtend(RTP_EXT_ID_COMMAND, uid, sizeof(uid));
    }
    uint8_t* packet = nullptr;
    uint32_t packetLen = 0;
    if (data == nullptr || ret != 0 || parser.Encode(&header, RTC_PACKET_CMD_PT, &packet, &packetLen) != 0) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet SendPacketCmdData:Encode fail ssrc " << m_ssrc << ", outlen "
                                 << len;
        return -1;
    }
    if (packetLen > m_connection->MaxPlainPacket()) {
        TRANS_LOGE(m_extLogInfo) << "Quick-packet SendPacketCmdData:packet too long ssrc " << m_ssrc << ", outlen "
                                 << packetLen;
        return -1;
    }
    TakeSequence(packet);
    return m_connection->SendRtpData(m_ssrc, TRANSPORT_SOCK_PACKET_RTP, packet, packetLen);
}

// A stream has one callback slot, shared by the three typed register methods, so the last callback
// set wins and null clears it. The lock makes this call wait for a running delivery, so after it
// returns the stream no longer uses the previous callback. Do not call it from inside the
// callback: the mutex is not recursive.
void RtcPacketStream::RegisterDataCallBack(MediaPacketDataCallBack* callback)
{
    std::lock_guard<std::mutex> lk(m_callbackMutex);
    m_dataCallBack = callback;
}

void RtcPacketStream::RegisterVideoDataCallBack(MediaPacketDataCallBack* callback)
{
    RegisterDataCallBack(callback);
}

void RtcPacketStream::RegisterAudioDataCallBack(MediaPacketDataCallBack* callback)
{
    RegisterDataCallBack(callback);
}

void RtcPacketStream::RegisterCmdDataCallBack(MediaPacketDataCallBack* callback)
{
    RegisterDataCallBack(callback);
}

// Holds the mutex through the callback, so deliveries on one stream run one at a time. The
// callback's own result is dropped, so 0 means handed over, not accepted.
int32_t RtcPacketStream::OnReceiveDataOut(uint8_t* data, uint32_t& len)
{
    std::lock_guard<std::mutex> lk(m_callbackMutex);
    if (m_dataCallBack == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "data callback is null, please set callback firstly";
        return -1;
    }
    // A local object, so it lives until the callback has returned.
    FunctionCheckTrace watch(m_checkCallbackTimer, "OnReceiveDataOut");
    (void)m_dataCallBack->OnMediaPacketData(data, len);
    return 0;
}

void RtcPacketStream::SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer)
{
    // OnReceiveDataOut reads the timer under this mutex, so replacing it needs the same lock.
    std::lock_guard<std::mutex> lk(m_callbackMutex);
    m_checkCallbackTimer = std::move(timer);
}

// Audio is given no timestamps because RecvPacketAnalyze reads its own clock on arrival. On a
// stream without statistics this does nothing.
void RtcPacketStream::RecvNetAnalyze(uint16_t seq, uint32_t len, uint32_t tsMs, uint32_t recvTimeMs)
{
    if (m_videoStatistics != nullptr) {
        m_videoStatistics->RecvNetAnalyze(seq, len, tsMs, recvTimeMs);
    }
    if (m_audioStatistics != nullptr) {
        m_audioStatistics->RecvPacketAnalyze(seq, len);
    }
}

void RtcPacketStream::OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs,
                                        uint32_t groupId)
{
    if (m_videoStatistics != nullptr) {
        m_videoStatistics->OnCalcJitterValue(header, recvTimeMs, groupId);
    }
    if (m_audioStatistics != nullptr) {
        m_audioStatistics->OnCalcJitterValue(header, recvTimeMs, groupId);
    }
}

void RtcPacketStream::GetVideoUpPacketStatistics(TransportVideoUpPacketStatistics& statistics)
{
    // On a stream that is not video, the record stays as the caller passed it.
    if (m_videoStatistics == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "videoPacketStatistics is null, please set firstly";
        return;
    }
    // Set before the call, since the statistics object reads both from the record and restores
    // them after its struct copy.
    statistics.ssrc = m_ssrc;
    statistics.measureGroupId = m_measureGroupId;
    m_videoStatistics->GetVideoUpPacketStatistics(statistics);
}

void RtcPacketStream::GetVideoDownPacketStatistics(TransportVideoDownPacketStatistics& statistics)
{
    if (m_videoStatistics == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "videoPacketStatistics is null, please set firstly";
        return;
    }
    statistics.ssrc = m_ssrc;
    m_videoStatistics->GetVideoDownPacketStatistics(statistics);
}

void RtcPacketStream::GetAudioUpPacketStatistics(AudioUpPacketStatistics& statistics)
{
    if (m_audioStatistics == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "audioPacketStatistics is null, please set firstly";
        return;
    }
    statistics.ssrc = m_ssrc;
    statistics.measureGroupId = m_measureGroupId;
    m_audioStatistics->GetUpPacketStatistics(statistics);
}

void RtcPacketStream::GetAudioDownPacketStatistics(AudioDownPacketStatistics& statistics)
{
    if (m_audioStatistics == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "audioPacketStatistics is null, please set firstly";
        return;
    }
    // The down record needs the SSRC alone; its group id is filled from the reported measure-delay
    // group.
    statistics.ssrc = m_ssrc;
    m_audioStatistics->GetDownPacketStatistics(statistics);
}
