// Receive dispatch and send paths of the transport component.
#include <algorithm>
#include <cstring>

#include "RtcTransportComponent.h"
#include "common/RtcConnectionBase.h"
#include "common/StreamCarrierCommon.h"
#include "common/measurement/RtcMeasurement/Measurement.h"
#include "packet/RtcPacketConnection.h"
#include "quelto_api.h"
#include "zorvic.h"
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
#include "frame/RtcFrameConnection.h"
#endif

namespace streamCarrier {

namespace {

// Sorts received datagrams and builds outgoing ones for the component. ProcessPacket picks the
// frame or packet path by relay mode, and both test in the same order: heartbeat, then
// measurement, then media for the connection. In this dispatch a datagram reaches MarkPeerAlive
// only after the connection accepted it, while RefuseDatagram counts refusals by reason. The send
// paths let SendMeasurement put a header in front of the payload before m_socketManager sends it.
// ApplySocketSetup works from the stored create and common parameters, so those must be filled
// first; it installs the sink that feeds ProcessPacket.
constexpr uint32_t kSendBufferLen = 1500;
// Bytes of SmpHeader put in front of a payload. SendMeasurement returns this value and its callers
// add it to the length they send, so header copy, payload offset and sent length must stay in
// step. With a 1500-byte buffer, the largest payload that can carry the header is 1472 bytes.
constexpr uint32_t kSmpLen = 28;
constexpr int32_t kInvalidMedia = -100001;

// Network byte order: 00 00 04 D2 gives 1234. The casts come before the shifts because a uint8_t
// promotes to signed int, where a shift by 24 could reach the sign bit. The caller must have
// checked that four bytes are there.
uint32_t ReadU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Both ends belong to the range, so an unset 0..0 range still matches SSRC 0, and a range whose
// begin exceeds its end matches nothing.
bool InRange(uint32_t v, uint32_t begin, uint32_t end)
{
    return v >= begin && v <= end;
}

// True for counts 1 to 9 and then for 2001, 4002 and so on, so a flood of bad datagrams cannot
// flood the log.
bool RateLimitedCount(uint32_t count)
{
    return count <= 9 || count % 2001 == 0;
}

// The top bit of an RTP header's second byte is the marker, so it is masked off first: 0xE4 and
// 0x64 both give payload type 100.
bool SampledPayloadType(uint8_t secondByte)
{
    switch (secondByte & 0x7F) {
        case 100:
        case 112:
        case 122:
        case 125:
        case 127:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- receive ----

void RtcTransportComponent::ProcessPacket(const char* data, uint32_t length)
{
    ++m_recvCount;
    const int64_t now = StreamCarrierCommon::GetSysMSTime();
    if (now - m_lastRecvLogTime > 2000) {
        TRANS_LOGD(m_extLogInfo) << "receive pkt num:" << m_recvCount << " mode:" << m_relayMode.load();
        m_lastRecvLogTime = now;
    }
    if (m_recvCount % 5000 == 0) {
        TRANS_LOGI(m_extLogInfo) << "alread receive pkt num: " << m_recvCount;
    }
    // Arrival alone proves nothing (anyone may reach the port): the peer is
    // marked alive below, once a datagram has authenticated.
    // The socket manager's receive buffer: this thread owns it for the call.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    // Every mode other than frame takes the packet path, which also needs the arrival time; it is
    // read here, before any parsing delays it.
    if (m_relayMode != TRANSPORT_RELAY_MODE_FRAME) {
        ProcessPacketData(bytes, length, static_cast<uint64_t>(StreamCarrierCommon::GetCurTime()));
    } else {
        ProcessFrameData(bytes, length);
    }
}

// Ends a run of replays, stamps the receive time and tells both heartbeats that the peer was
// heard. Call it only for authenticated datagrams, or forged traffic would keep a dead session
// looking alive.
void RtcTransportComponent::MarkPeerAlive()
{
    m_replayRun = 0;
    m_lastRecvTime = StreamCarrierCommon::GetSysMSTime();
    RecvAudioVideoPacketAsHeartbeat();
}

void RtcTransportComponent::RefuseDatagram(RtcRefusalReason reason, const char* text, uint64_t value)
{
    // Indexed by the reason's value, so the order must follow RtcRefusalReason.
    static const char* const kReasonText[RTC_REFUSE_REASONS] = {"parse", "unprotect", "replay"};
    uint64_t total = 0;
    // The counter is stepped on each call, and its result decides whether this one gets a log
    // line.
    if (m_refusals.Count(reason, total)) {
        TRANS_LOGW(m_extLogInfo) << text << value << ", refused (" << kReasonText[reason] << "): " << total;
    }
    // Only the peer's own address can tell of its restart: replays a
    // stranger sends prove nothing.
    if (reason != RTC_REFUSE_REPLAY || !m_socketManager.ReceivingFromPeer()) {
        return;
    }
    // A run of replays with nothing authentic between them: most likely the
    // peer restarted with the keys and SSRCs of its first run.
    constexpr uint32_t kReplayRunReport = 20;
    // The order of the two tests matters: exchange runs only once the run has reached 20, so
    // shorter runs leave the flag unset. The 20th replay in a row finds it false and reports; the
    // 21st finds it true and stays quiet. One accepted datagram sets the run back to 0 through
    // MarkPeerAlive.
    if (++m_replayRun >= kReplayRunReport && !m_replayReported.exchange(true)) {
        TRANS_LOGW(m_extLogInfo) << "datagrams from the peer are refused as replays (" << m_replayRun
                                 << " in a row): it restarted with the same keys and SSRCs?";
        // The callback is optional. The flag is already set at this point, so the report counts as
        // made even without one.
        if (m_commonParam.statusCb) {
            m_commonParam.statusCb->OnStatus(kStatusPeerReplays, 1, TransportStatusInfo{});
        }
    }
}

// Prefers the frame connection and falls back to the packet connection. The result may be null, so
// callers must test it.
std::shared_ptr<RtcConnectionBase> RtcTransportComponent::HeartbeatConn() const
{
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    if (std::shared_ptr<RtcFrameConnection> conn = FrameConn()) {
        return conn;
    }
#endif
    return PacketConn();
}

void RtcTransportComponent::ProcessFrameData(uint8_t* data, const uint32_t& length)
{
    // 12 bytes is the fixed RTP header. The heartbeat path reads the SSRC at bytes 8 to 11 without
    // a length check of its own, so shorter input must stop here.
    if (data == nullptr || length < 12 || length > 2000) {
        RefuseDatagram(RTC_REFUSE_PARSE, "recv data error, len = ", length);
        return;
    }
    if (IsHeartbeatPkt(data, length)) {
        // The flag tells the connection whether the socket manager has already authenticated this
        // datagram, in which case it arrives as plain text.
        ProcessHeartbeatPacket(data, length, true, m_socketManager.DeliveringAuthenticated());
        return;
    }
    // Becomes the start of the media when a measurement header precedes it, and stays 0 otherwise.
    uint32_t offset = 0;
    if (ProcessMeasurementPacket(data, length, offset)) {
        return;
    }
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    // The local reference keeps the connection alive through OnRecvPacket, even if the component
    // lets go of its own meanwhile.
    std::shared_ptr<RtcFrameConnection> conn = FrameConn();
    if (!conn) {
        TRANS_LOGE(m_extLogInfo) << "frameTransport is null";
        return;
    }
    // The header may cover the whole datagram. Without this test the unsigned length - offset
    // below would be 0 or wrap to a huge value.
    if (offset >= length) {
        return;
    }
    // Media the engine's protection took proves the peer alive, as an
    // authenticated heartbeat does; garbage and replays never do.
    bool accepted = false;
    const int ret = conn->OnRecvPacket(data + offset, length - offset, nullptr, 0, &accepted);
    if (accepted) {
        MarkPeerAlive();
    }
    // Counted apart from the refusals, and independent of accepted, which alone decides whether
    // the peer is marked alive.
    if (ret == kInvalidMedia) {
        ++m_invalidMediaCount;
        if (RateLimitedCount(m_invalidMediaCount)) {
            TRANS_LOGE(m_extLogInfo) << "Must check packet , invaild data num:" << m_invalidMediaCount;
        }
    }
#else
    TRANS_LOGE(m_extLogInfo) << "frameTransport is null";
#endif
}

void RtcTransportComponent::ProcessPacketData(uint8_t* data, const uint32_t& length, uint64_t recvTimeMs)
{
    // Looked up before any length check, so datagrams that arrive without a connection are logged
    // but not counted as refused.
    std::shared_ptr<RtcPacketConnection> conn = PacketConn();
    if (!conn) {
        TRANS_LOGE(m_extLogInfo) << "packet connection is nullptr, return ...";
        return;
    }
    if (length == 0) {
        RefuseDatagram(RTC_REFUSE_PARSE, "recv datalen is 0 ,return ...", length);
        return;
    }
    // The upper limit is lower than on the frame path: a 1600-byte datagram is refused here but
    // would pass ProcessFrameData.
    if (data == nullptr || length < 12 || length > 1500) {
        uint64_t total = 0;
        (void)m_refusals.Count(RTC_REFUSE_PARSE, total);  // counted, no line
        return;
    }
    if (IsHeartbeatPkt(data, length)) {
        ProcessHeartbeatPacket(data, length, true, m_socketManager.DeliveringAuthenticated());
        return;
    }
    uint32_t offset = 0;
    if (ProcessMeasurementPacket(data, length, offset)) {
        return;
    }
    // The media packet behind a sampling header must still hold an RTP header.
    if (offset > length || length - offset < 12) {
        return;
    }
    // The SSRC sits at byte 8 of the RTP header, counted from the media start and not from the
    // start of the datagram.
    uint32_t ssrc = ReadU32(data + offset + 8);
    uint32_t mediaLength = length - offset;
    // The result of ReceiveFromPeer is not used, so a replay is recognised by this drop counter
    // having moved across the call.
    const uint64_t replaysBefore = conn->DroppedPackets(RTC_DROP_REPLAY);
    bool authenticated = false;
    (void)conn->ReceiveFromPeer(ssrc, data + offset, mediaLength, recvTimeMs, authenticated);
    if (authenticated) {
        MarkPeerAlive();
    } else if (conn->DroppedPackets(RTC_DROP_REPLAY) != replaysBefore) {
        // The connection has logged it; counted here for the restarted-peer report.
        RefuseDatagram(RTC_REFUSE_REPLAY, "media replay, ssrc ", ssrc);
    }
}

bool RtcTransportComponent::IsHeartbeatPkt(uint8_t* data, uint32_t length)
{
    if (length < 12 || length > 2000) {
        TRANS_LOGE(m_extLogInfo) << "len = " << length;
        return false;
    }
    // 0xFF opens a measurement datagram, whose second byte must not be read as a payload type. An
    // RTP version 2 header cannot start with 0xFF, since its top two bits are 10.
    if (data[0] == 0xFF) {
        return false;
    }
    return (data[1] & 0x7F) == RTC_HEARTBEAT_PAYLOAD_TYPE;
}

void RtcTransportComponent::ProcessHeartbeatPacket(uint8_t* data, const uint32_t& length, bool isHeartbeat,
                                                   bool plain)
{
    // Relies on the callers' check for at least 12 bytes. The SSRC can be read before unprotecting
    // because SRTP leaves the RTP header in clear.
    const uint32_t ssrc = ReadU32(data + 8);
    const TransportSsrcRanges& r = m_commonParam.ssrcRanges;
    RtcHeartbeat* heartbeat = nullptr;
    // An SSRC from either direction's range is taken. Audio is tested first, so it wins if the
    // ranges overlap.
    if (InRange(ssrc, r.audioRecvSsrcBegin, r.audioRecvSsrcEnd) ||
        InRange(ssrc, r.audioSendSsrcBegin, r.audioSendSsrcEnd)) {
        heartbeat = &m_audioHeartbeat;
    } else if (InRange(ssrc, m_videoRecvSsrcBegin, m_videoRecvSsrcEnd) ||
               InRange(ssrc, m_videoSendSsrcBegin, m_videoSendSsrcEnd)) {
        heartbeat = &m_videoHeartbeat;
    }
    if (heartbeat == nullptr) {
        // Serves the log line only: 3 for the first SSRC of a command range, 4 for anything else.
        // Both are refused, as command streams have no heartbeat object here.
        const int mType = (ssrc == m_cmdRecvSsrcBegin || ssrc == m_cmdSendSsrcBegin) ? 3 : 4;
        uint64_t total = 0;
        if (m_refusals.Count(RTC_REFUSE_PARSE, total)) {
            TRANS_LOGE(m_extLogInfo) << "recv heartbeat, mType:" << mType << " len:" << length << ", ssrc: " << ssrc
                                     << ", refused (parse): " << total;
        }
        return;
    }
    std::shared_ptr<RtcConnectionBase> conn = HeartbeatConn();
    if (!conn) {
        RefuseDatagram(RTC_REFUSE_PARSE, "heartbeat without a connection, ssrc ", ssrc);
        return;
    }
    // A working copy, since the caller's length is const and the connection is given a length it
    // may change.
    uint32_t plainLength = length;
    // The connection unprotects in place and takes the round trip of an answer.
    switch (conn->AcceptHeartbeat(ssrc, data, plainLength, plain)) {
        // The only outcome that goes on to the counting and liveness steps below; the others are
        // counted under their reason and end the call.
        case RTC_HEARTBEAT_ACCEPTED:
            break;
        case RTC_HEARTBEAT_REPLAY:
            RefuseDatagram(RTC_REFUSE_REPLAY, "heartbeat replay, ssrc ", ssrc);
            return;
        case RTC_HEARTBEAT_UNPROTECT:
            RefuseDatagram(RTC_REFUSE_UNPROTECT, "heartbeat unprotect failed, ssrc ", ssrc);
            return;
        default:
            RefuseDatagram(RTC_REFUSE_PARSE, "heartbeat of no session, ssrc ", ssrc);
            return;
    }
    if (m_relayMode != TRANSPORT_RELAY_MODE_FRAME) {
        // The RTP sequence number, high byte first: 0x01 0x2C is 300.
        TRANS_LOGD(m_extLogInfo) << "Recv heartbeat seqno: " << ((static_cast<uint32_t>(data[2]) << 8) | data[3]);
    }
    // These steps must stay behind the acceptance above, so that a replayed or forged heartbeat
    // neither counts nor keeps the session alive.
    SetRecvPktCount(ssrc, 0, isHeartbeat);
    MarkPeerAlive();
    // MarkPeerAlive has just called this with false on both heartbeats; true goes only to the kind
    // this SSRC belongs to.
    heartbeat->OnHeartbeatRsp(true);
}

// Uses the same ranges and order as ProcessHeartbeatPacket, so the two must change together. A
// command stream is matched by the first SSRC of its range alone: with a begin of 500, SSRC 501 is
// TRANSPORT_STREAM_OTHER.
TransportStreamType RtcTransportComponent::GetMediaType(const uint32_t& ssrc)
{
    const TransportSsrcRanges& r = m_commonParam.ssrcRanges;
    if (InRange(ssrc, r.audioRecvSsrcBegin, r.audioRecvSsrcEnd) ||
        InRange(ssrc, r.audioSendSsrcBegin, r.audioSendSsrcEnd)) {
        return TRANSPORT_STREAM_AUDIO;
    }
    if (InRange(ssrc, m_videoRecvSsrcBegin, m_videoRecvSsrcEnd) ||
        InRange(ssrc, m_videoSendSsrcBegin, m_videoSendSsrcEnd)) {
        return TRANSPORT_STREAM_VIDEO;
    }
    if (ssrc == m_cmdRecvSsrcBegin || ssrc == m_cmdSendSsrcBegin) {
        return TRANSPORT_STREAM_CMD;
    }
    return TRANSPORT_STREAM_OTHER;
}

void RtcTransportComponent::SetRecvPktCount(uint32_t ssrc, uint8_t unused, bool isHeartbeat)
{
    (void)unused;
    const TransportStreamType kind = GetMediaType(ssrc);
    // Main video is the first SSRC of the receive range. With a range of 100 to 110, 100 is main
    // and 101 is other, as is any SSRC of the send range.
    const bool mainVideo = ssrc == m_videoRecvSsrcBegin;
    // Heartbeats are counted in total and by kind and return here, so they do not reach the
    // per-SSRC lists.
    if (isHeartbeat) {
        ++m_heartbeatPackets;
        if (kind == TRANSPORT_STREAM_AUDIO) {
            ++m_pktCountInfo.audioHeartbeats;
        } else if (kind == TRANSPORT_STREAM_VIDEO) {
            ++(mainVideo ? m_pktCountInfo.mainVideoHeartbeats : m_pktCountInfo.otherVideoHeartbeats);
        }
        return;
    }
    std::vector<RTCStreamPktInfo>* list = nullptr;
    switch (kind) {
        case TRANSPORT_STREAM_AUDIO:
            ++m_audioPackets;
            list = &m_pktCountInfo.audio;
            break;
        case TRANSPORT_STREAM_VIDEO:
            ++(mainVideo ? m_mainVideoPackets : m_otherVideoPackets);
            list = mainVideo ? &m_pktCountInfo.mainVideo : &m_pktCountInfo.otherVideo;
            break;
        // Command packets have a total but no per-SSRC list, hence the return.
        case TRANSPORT_STREAM_CMD:
            ++m_cmdPackets;
            return;
        default:
            return;
    }
    for (RTCStreamPktInfo& info : *list) {
        if (info.ssrc == ssrc) {
            ++info.count;
            return;
        }
    }
    // A new entry starts with count 1 by its default, which already covers this packet.
    RTCStreamPktInfo info;
    info.ssrc = ssrc;
    list->push_back(info);
}

void RtcTransportComponent::DeleteMediaStreamRecvPktCountInfoBySsrc(std::vector<RTCStreamPktInfo>& list,
                                                                     uint32_t ssrc)
{
    TRANS_LOGI(m_extLogInfo) << "DeleteMediaStreamRecvPktCountInfoBySsrc, ssrc=" << ssrc;
    list.erase(std::remove_if(list.begin(), list.end(), [ssrc](const RTCStreamPktInfo& i) { return i.ssrc == ssrc; }),
               list.end());
}

void RtcTransportComponent::RecvAudioVideoPacketAsHeartbeat()
{
    // false marks these as traffic standing in for a heartbeat, unlike the true that
    // ProcessHeartbeatPacket passes for a real one.
    m_audioHeartbeat.OnHeartbeatRsp(false);
    m_videoHeartbeat.OnHeartbeatRsp(false);
}

void RtcTransportComponent::CountInvalidMeasurement()
{
    ++m_invalidMeasurementCount;
    if (RateLimitedCount(m_invalidMeasurementCount)) {
        TRANS_LOGE(m_extLogInfo) << "Must check packet , invaild data num:" << m_invalidMeasurementCount;
    }
}

// True means the datagram is used up. False means the caller goes on with media at mediaOffset,
// which is 0 when there was no measurement header.
bool RtcTransportComponent::ProcessMeasurementPacket(uint8_t* data, const uint32_t& length, uint32_t& mediaOffset)
{
    mediaOffset = 0;
    if (length < 2 || data[0] != 0xFF) {
        return false;
    }
    std::shared_ptr<IMediaMeasurement> module = std::atomic_load(&m_measurement);
    switch (data[1]) {
        case 0xAB: {
            // Only the module can tell how long the header is. Without it the media behind cannot
            // be found, so the whole datagram is dropped and counted.
            if (!module) {
                CountInvalidMeasurement();
                return true;
            }
            unsigned int offset = 0;
            module->MeasurementRecvPkt(data, length, offset);
            // The module has reported where its header ends; false sends the caller on to the
            // media from there.
            mediaOffset = offset;
            return false;
        }
        // These kinds carry no media for the caller, so the offset is discarded and the datagram
        // ends here.
        case 0xAC:
        case 0xEF:
        case 0xFE: {
            if (!module) {
                CountInvalidMeasurement();
                return true;
            }
            unsigned int offset = 0;
            module->MeasurementRecvPkt(data, length, offset);
            return true;
        }
        // An unknown second byte is not claimed: the datagram goes on whole, with offset 0, for
        // the connection to judge.
        default:
            return false;
    }
}

// ---- send ----

uint32_t RtcTransportComponent::SendMeasurement(uint8_t* dst, uint32_t dstLength, const uint8_t* data,
                                                uint32_t length, const uint8_t* rtp)
{
    // A result of 0 from this method means dst must not be sent and the caller sends its data as
    // it is. Otherwise dst holds the header followed by the payload.
    std::shared_ptr<IMediaMeasurement> module = std::atomic_load(&m_measurement);
    if (data == nullptr || dst == nullptr || !module) {
        return 0;
    }
    // In frame mode the payload type is read from the RTP packet, if the caller supplied one. The
    // bytes copied to dst still come from data.
    const uint8_t* examined = (rtp != nullptr && m_relayMode == TRANSPORT_RELAY_MODE_FRAME) ? rtp : data;
    if (length < 2 || !SampledPayloadType(examined[1])) {
        return 0;
    }
    SmpHeader header;
    std::memset(&header, 0, sizeof(header));
    const unsigned int len = length;
    if (module->MeasurementSendPkt(examined, len, header) == static_cast<uint32_t>(-1)) {
        return 0;
    }
    // Summed in 64 bits so that a huge length cannot wrap: 4294967290 + 28 would become 22 in 32
    // bits and pass. With a 1500-byte buffer, 1473 bytes of payload go out without the header.
    if (static_cast<uint64_t>(length) + kSmpLen > dstLength) {
        return 0;
    }
    if (memcpy_s(dst, dstLength, &header, kSmpLen) != 0 ||
        memcpy_s(dst + kSmpLen, dstLength - kSmpLen, data, length) != 0) {
        return 0;
    }
    return kSmpLen;
}

bool RtcTransportComponent::SendProtectedData(const uint8_t* data, uint32_t length, const QueltoPacketInfo* info)
{
    // Nothing is sent while a restart is under way; the caller gets false and the data is not
    // queued here.
    if (m_restarting || data == nullptr) {
        return false;
    }
    uint8_t buffer[kSendBufferLen];
    const uint8_t* rtp = nullptr;
    MediaDataType kind = 2;
    if (info != nullptr) {
        // An SSRC of 0 leaves rtp null, and SendMeasurement then looks at data itself.
        if (info->ssrc != 0) {
            rtp = info->rtpPacket;
        }
        if (info->streamType == 0) {
            kind = 1;
        }
    }
    int ret;
    if (SendMeasurement(buffer, kSendBufferLen, data, length, rtp) != 0) {
        ret = m_socketManager.SendRtp(buffer, static_cast<int32_t>(length + kSmpLen), kind);
    } else {
        // No measurement header was made, so the caller's bytes go out unchanged.
        ret = m_socketManager.SendRtp(data, static_cast<int32_t>(length), kind);
    }
    return ret > 0;
}

void RtcTransportComponent::SetSocketUnsendDataLen()
{
    if (m_commonParam.reportUnsentDataLen == 0) {
        return;
    }
    int unsent = m_socketManager.GetSocketUnsendDataLength();
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    // Only one connection gets the figure: the packet connection is asked only when there is no
    // frame connection.
    if (std::shared_ptr<RtcFrameConnection> conn = FrameConn()) {
        conn->SetSocketUnsendDataLen(unsent);
        return;
    }
#endif
    if (std::shared_ptr<RtcPacketConnection> conn = PacketConn()) {
        conn->SetSocketUnsendDataLen(unsent);
    }
}

bool RtcTransportComponent::SendRawData(const TransportSockType& kind, const uint8_t* data, uint32_t length)
{
    if (m_restarting) {
        return false;
    }
    SetSocketUnsendDataLen();
    // Marks the kinds that may carry a measurement header. Only the RTP kinds set it; RTCP and
    // heartbeats go out as they are.
    bool offered = false;
    MediaDataType dataKind = 2;
    switch (kind) {
        case TRANSPORT_SOCK_AUDIO_RTP:
            offered = true;
            break;
        case TRANSPORT_SOCK_AUDIO_RTCP:
            break;
        case TRANSPORT_SOCK_VIDEO_RTP:
            offered = true;
            dataKind = 1;
            break;
        case TRANSPORT_SOCK_VIDEO_RTCP:
            dataKind = 1;
            break;
        case TRANSPORT_SOCK_CMD_RTP:
        case TRANSPORT_SOCK_PACKET_RTP:
            offered = true;
            break;
        case TRANSPORT_SOCK_CMD_RTCP:
            break;
        case TRANSPORT_SOCK_HEARTBEAT:
            dataKind = 0;
            break;
        default:
            return false;
    }
    if (data == nullptr) {
        return false;
    }
    int ret;
    uint8_t buffer[kSendBufferLen];
    if (offered && SendMeasurement(buffer, kSendBufferLen, data, length, nullptr) != 0) {
        ret = m_socketManager.SendRtp(buffer, static_cast<int32_t>(length + kSmpLen), dataKind);
    } else {
        ret = m_socketManager.SendRtp(data, static_cast<int32_t>(length), dataKind);
    }
    // This result also starts a quick heartbeat round. The datagram itself is not sent again, and
    // the caller still gets false.
    if (ret == -2) {
        TRANS_LOGW(m_extLogInfo) << "sendrtp failed, QuickSendHeartBeat";
        QuickSendHeartBeat();
    }
    return ret > 0;
}

// ---- measurement forwarders ----

void RtcTransportComponent::AddMeasurementLocalStream(const TransportStreamType& kind, const uint32_t& ssrc,
                                                      const int64_t& value)
{
    // Without a module the forwarders do nothing. The atomic load gives each call its own
    // reference, so the module outlives the call even if the component replaces it on another
    // thread.
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        const unsigned int s = ssrc;
        const long long v = value;
        m->AddLocalStream(kind, s, v);
    }
}

void RtcTransportComponent::DeleteMeasurementLocalStream(const uint32_t& ssrc)
{
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        const unsigned int s = ssrc;
        m->DeleteLocalStream(s);
    }
}

void RtcTransportComponent::AddMeasurementRemoteStream(const TransportStreamType& kind, const uint32_t& ssrc)
{
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        const unsigned int s = ssrc;
        m->AddRemoteStream(kind, s);
    }
}

void RtcTransportComponent::DeleteMeasurementRemoteStream(const uint32_t& ssrc)
{
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        const unsigned int s = ssrc;
        m->DeleteRemoteStream(s);
    }
}

void RtcTransportComponent::ParseMeasurementSmpInfo(uint32_t ssrc)
{
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        m->ParseMeasurementSmpInfo(ssrc);
    }
}

void RtcTransportComponent::ParseMeasurementSmpInfo(uint32_t ssrc, const uint8_t* data, uint32_t length)
{
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        m->ParseMeasurementSmpInfo(ssrc, data, length);
    }
}

void RtcTransportComponent::SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                                    const std::vector<ETPMeanDelay>& remote)
{
    TRANS_LOGD(m_extLogInfo) << "SetMeasurementEventData, local size : " << local.size()
                             << ", remote size : " << remote.size();
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        m->SetEventData(local, remote);
    }
}

void RtcTransportComponent::PrintNetQosInfo(uint32_t ssrc)
{
    if (std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement)) {
        m->PrintNetQosInfo(ssrc);
    }
}

// ---- cloud-game heartbeats ----

bool RtcTransportComponent::ParseHeartBeatPacket(const uint8_t* packet, uint32_t& length)
{
    std::shared_ptr<RtcConnectionBase> conn = HeartbeatConn();
    // A missing connection is counted as a parse refusal too, like a wrong length.
    if (!conn || packet == nullptr || length < 12 || length > 2000) {
        RefuseDatagram(RTC_REFUSE_PARSE, "peer heartbeat refused, len ", length);
        return false;
    }
    // The socket manager's receive buffer: unprotected in place.
    uint32_t len = length;
    switch (conn->CheckHeartbeat(const_cast<uint8_t*>(packet), len, false)) {
        case RTC_HEARTBEAT_ACCEPTED:
            // The caller's length changes only on acceptance. Unlike ProcessHeartbeatPacket, this
            // method neither marks the peer alive nor counts the packet; it only hands back the
            // verdict.
            length = len;
            return true;
        case RTC_HEARTBEAT_REPLAY:
            RefuseDatagram(RTC_REFUSE_REPLAY, "peer heartbeat replay, ssrc ", ReadU32(packet + 8));
            return false;
        case RTC_HEARTBEAT_UNPROTECT:
            RefuseDatagram(RTC_REFUSE_UNPROTECT, "peer heartbeat unprotect failed, ssrc ", ReadU32(packet + 8));
            return false;
        default:
            RefuseDatagram(RTC_REFUSE_PARSE, "peer heartbeat of no session, ssrc ", ReadU32(packet + 8));
            return false;
    }
}

void RtcTransportComponent::ResponseHeartBeat(const uint8_t* packet, uint32_t length, bool versionOk)
{
    if (packet == nullptr || length < 12) {
        return;
    }
    // The answer echoes the heartbeat's send time, for the peer's round trip.
    const uint32_t sentAt = ReadU32(packet + 4);
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    if (std::shared_ptr<RtcFrameConnection> conn = FrameConn()) {
        const TransportStreamType kind =
            static_cast<TransportStreamType>(conn->GetStreamTypeFromHeartbeatPacket(packet, length));
        // The frame connection has the last word: for a kind it does not know, no answer is sent
        // and the packet connection is not tried.
        if (kind != TRANSPORT_STREAM_OTHER) {
            conn->AnswerHeartbeat(kind, versionOk, sentAt);
        }
        return;
    }
#endif
    if (std::shared_ptr<RtcPacketConnection> conn = PacketConn()) {
        const uint32_t ssrc = ReadU32(packet + 8);
        const TransportSsrcRanges& r = m_commonParam.ssrcRanges;
        // Only the first SSRC of the audio or video send range is answered: with
        // audioSendSsrcBegin at 1000, a heartbeat from 1001 gets no reply.
        if (ssrc == r.audioSendSsrcBegin) {
            conn->AnswerHeartbeat(TRANSPORT_STREAM_AUDIO, versionOk, sentAt);
        } else if (ssrc == r.videoSendSsrcBegin) {
            conn->AnswerHeartbeat(TRANSPORT_STREAM_VIDEO, versionOk, sentAt);
        }
    }
}

bool RtcTransportComponent::CheckingTheVersionNumber(const uint8_t* packet, uint32_t length)
{
    std::string own = kStreamCarrierVersion;
    std::string peer;
    const bool found = packet != nullptr && RtcConnectionBase::ParseTramsportVersion(packet, length, peer);
    // Versions are compared as text, so any difference counts. The flag is set only when a
    // callback exists, so a mismatch found before one is registered can still be reported later.
    if (found && !m_versionReported && peer != own) {
        if (std::shared_ptr<IStreamCarrierSocketCb> cb = SocketCb()) {
            TRANS_LOGW(m_extLogInfo) << "OnVersionInconsistency local:" << own << ", remote:" << peer;
            m_versionReported = true;
            cb->OnVersionInconsistency(peer, own);
        }
    }
    // Tells whether the packet carried a version, not whether the versions match: a mismatch still
    // returns true.
    return found;
}

// ---- sockets ----

int RtcTransportComponent::CreateMediaSocket()
{
    TRANS_LOGI(m_extLogInfo) << "CreateMediaSocket";
    // Multipath survives only with the overlay enabled, a relay mode other than packet and a
    // connectType other than 1. The stored record itself is cleared, so a later ApplySocketSetup
    // sees the same choice.
    if (!(m_createParam.enableQln != 0 && m_commonParam.relayMode != TRANSPORT_RELAY_MODE_PACKET &&
          m_commonParam.connectType != 1)) {
        m_commonParam.qlnMultipath = 0;
    }
    return ApplySocketSetup();
}

// Every step of the socket set-up from the stored records; ReInit runs it too.
int RtcTransportComponent::ApplySocketSetup()
{
    StreamCarrierItem item;
    // Clipped to two interfaces: a count of 3 copies the first two and reports 2 in item.nicCount.
    const uint32_t nicCount = std::min<uint32_t>(m_commonParam.nicCount, 2);
    for (uint32_t i = 0; i < nicCount; ++i) {
        item.nic[i] = m_commonParam.nics[i];
    }
    item.nicCount = static_cast<int32_t>(nicCount);
    item.qlnFlag = m_createParam.enableQln;
    item.multipathFlag = m_commonParam.qlnMultipath;

    m_socketManager.m_scene = static_cast<int32_t>(m_createParam.scene);
    m_socketManager.m_enableService = m_createParam.enableService != 0;
    m_socketManager.m_localPort = m_commonParam.localAddress.addr[0].port;
    TRANS_LOGI(m_extLogInfo) << "SetLocalPort port:" << m_socketManager.m_localPort;

    bool anyV6 = false;
    const StreamCarrierAddress& remote = m_commonParam.remoteAddress;
    // The count is held between 0 and 4 before indexing: -1 looks at no address, 7 at the first
    // four. One IPv6 address is enough to set anyV6.
    for (int32_t i = 0; i < std::min(std::max(remote.count, 0), 4); ++i) {
        anyV6 = anyV6 || remote.addr[i].isIpv6 != 0;
    }
    m_socketManager.EnableIPv6(m_commonParam.enableIPv6 != 0 && anyV6 && m_commonParam.connectType != 1);
    m_socketManager.SetConnectType(static_cast<int32_t>(m_commonParam.connectType));
    m_socketManager.SetTCPConnectPort(m_commonParam.tcpConnectPort);
    m_socketManager.SetRemoteAddr(m_commonParam.remoteAddress);
    // Only authenticated peer heartbeats may move the remote address.
    m_socketManager.SetHeartbeatAuthenticated(m_createParam.enableCrypto != 0);

    // The sink holds a bare pointer to the component, so the sockets must stop delivering before
    // the component goes. A negative length is dropped because the cast to unsigned would turn it
    // into a huge one.
    MediaPacketSink sink = [this](uint8_t* packet, int32_t length) {
        if (length >= 0) {
            ProcessPacket(reinterpret_cast<const char*>(packet), static_cast<uint32_t>(length));
        }
    };
    if (m_socketManager.Create(item, sink, SocketCb()) != 0) {
        TRANS_LOGE(m_extLogInfo) << "CreateMediaSocket, create failed";
        // Releases whatever Create had set up before it failed. The SSRC copies further down then
        // keep their former values.
        m_socketManager.Close();
        return -1;
    }
    if (m_commonParam.connectType != 1) {
        m_socketManager.SetVideoSocketOpt();
    }
    m_socketManager.SetRemoteAddrChangeCallback([this](std::string& address, std::string& second, uint16_t port) {
        // The callback is looked up at each change, so one replaced after set-up is honoured.
        if (std::shared_ptr<IStreamCarrierSocketCb> cb = SocketCb()) {
            cb->OnRemoteAddrChange(address, second, port);
        }
    });
    if (m_createParam.scene == 2) {
        // The callback needs a shared owner, and building a second shared_ptr from this would
        // delete the component twice. If StoreWeakSelf has not run, the lock fails and set-up goes
        // on without peer heartbeat answers.
        if (std::shared_ptr<RtcTransportComponent> self = m_weakSelf.lock()) {
            std::shared_ptr<CloudGameServerCallback> cb = self;
            m_socketManager.SetHeartbeatDataCallback(cb);
        } else {
            TRANS_LOGW(m_extLogInfo) << "component not shared: no peer heartbeat answers";
        }
    }
    TRANS_LOGI(m_extLogInfo) << "SetRemoteAddress " << m_socketManager.GetRemoteAddrInfo();

    const TransportSsrcRanges& r = m_commonParam.ssrcRanges;
    // Heartbeat dispatch and GetMediaType read these copies rather than m_commonParam, so changed
    // video or command ranges take effect only when this set-up runs again.
    m_videoRecvSsrcBegin = r.videoRecvSsrcBegin;
    m_videoRecvSsrcEnd = r.videoRecvSsrcEnd;
    m_videoSendSsrcBegin = r.videoSendSsrcBegin;
    m_videoSendSsrcEnd = r.videoSendSsrcEnd;
    TRANS_LOGI(m_extLogInfo) << "video send ssrc begin:" << r.videoSendSsrcBegin << ", end:" << r.videoSendSsrcEnd
                             << ", video recv ssrc begin:" << r.videoRecvSsrcBegin << ", end:" << r.videoRecvSsrcEnd;
    m_cmdRecvSsrcBegin = r.cmdRecvSsrcBegin;
    m_cmdSendSsrcBegin = r.cmdSendSsrcBegin;
    TRANS_LOGI(m_extLogInfo) << "CreateMediaSocket, ok";
    return 0;
}

}  // namespace streamCarrier
