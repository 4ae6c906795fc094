/*
 * Receives what the media engine and the adaptive engine emit for one connection and hands it to
 * the component behind m_inner or to the Quelto connection. Media payloads leave through
 * OnPacketOut(), which can then time each video frame; adaptive packets are copied, protected with
 * the connection's SRTP object and sent on the audio sockets. Incoming adaptive packets are
 * unprotected in place. Frame timing sits in tables keyed by SSRC and then RTP timestamp under
 * m_frameMutex, while m_captureMutex guards the two captures, so neither lock is held across a
 * send.
 */
#include "frame/TransportConnCallback.h"

#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "frame/RtcFrameConnection.h"
#include "queltoAdapter/QueltoVideoStream.h"
#include "utils/srtp/RtcSrtpLibWarp.h"

namespace streamCarrier {

namespace {

// The result is signed because the callers compare it with signed millisecond limits: a time
// slightly ahead of the reference has to read as a small negative number, not as a huge wait.
int32_t SignedDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(StreamCarrierCommon::SystemU32Dif(a, b)); }

// Protected copies of the adaptive engine's packets: the largest datagram
// plus the room protection appends.
constexpr uint32_t kZidiriScratch = 1500 + RTC_SRTP_BUFFER_ROOM;

}  // namespace

TransportConnCallback::TransportConnCallback(IStreamCarrierInner& inner, RtcFrameConnection& connection,
                                             bool checkSendTime, const ExtLogInfo& log)
    : m_logInfo(log), m_inner(inner), m_connection(connection), m_checkSendTime(checkSendTime)
{
    // The log macros below read m_extLogInfo, so it is set before the first line is written.
    m_extLogInfo = log;
    TRANS_LOGI(m_extLogInfo) << "TransportConnCallback";
    (void)GetQueltoStartTimestamp();
    // Starting from the current media clock puts the first purge at least 5000 ms after
    // construction.
    m_lastPurge = GetVideoTimestamp();
    // The adaptive engine's audio, apart from the media engine's own
    // "audio_send" and "audio_recv" captures.
    (void)m_sendCapture.RtpDumpStart((connection.CaptureLabel() + "_zidiri_audio_send").c_str());
    (void)m_recvCapture.RtpDumpStart((connection.CaptureLabel() + "_zidiri_audio_recv").c_str());
}

TransportConnCallback::~TransportConnCallback()
{
    TRANS_LOGI(m_extLogInfo) << "~TransportConnCallback";
    // A purge 5000 ms ahead reports and removes every frame still in flight.
    ClearSendInfo(GetVideoTimestamp() + static_cast<uint32_t>(kPurgeMs));
    // OnUpStreamProcessedData() and OnUnProtectSrtpFrame() write the captures under this lock, so
    // a stop cannot fall in the middle of a write.
    std::lock_guard<std::mutex> lk(m_captureMutex);
    (void)m_sendCapture.RtpDumpStop();
    (void)m_recvCapture.RtpDumpStop();
}

// Adds up the inner tables, one per SSRC; an SSRC whose frames were all purged keeps an empty
// table and adds 0.
size_t TransportConnCallback::FramesInFlight()
{
    std::lock_guard<std::mutex> lk(m_frameMutex);
    size_t n = 0;
    for (const auto& kv : m_frameTable) {
        n += kv.second.size();
    }
    return n;
}

// Counts the attempt first, then sends, so m_sentPackets and m_sentBytes include payloads that
// failed; m_failedSends tells how many did. Only an accepted payload reaches the frame check,
// which keeps failed sends out of the timing figures.
int TransportConnCallback::OnPacketOut(unsigned connectionId, QueltoPacketInfo* packet)
{
    (void)connectionId;
    if (packet == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "send data is nullptr";
        return -1;
    }
    m_sentPackets.fetch_add(1);
    m_sentBytes.fetch_add(packet->length);
    if (!m_inner.SendProtectedData(packet->data, packet->length, packet)) {
        m_failedSends.fetch_add(1);
        return -1;
    }
    if (m_checkSendTime) {
        TimeRequiredForSendingEachFrame(packet, GetVideoTimestamp());
    }
    return 0;
}

// Files one sent packet under its frame, creating the entry on the frame's first packet. Packets
// with a streamType other than 0, or without an RTP header pointer, are left out of the timing.
void TransportConnCallback::TimeRequiredForSendingEachFrame(const QueltoPacketInfo* info, uint32_t now)
{
    if (info == nullptr || info->streamType != 0 || info->rtpPacket == nullptr) {
        return;
    }
    const uint8_t* rtp = info->rtpPacket;
    // RTP header fields in network order: the marker is the top bit of byte 1, the sequence number
    // is bytes 2 and 3, the timestamp bytes 4 to 7. Bytes 0x12 0x34 at offset 2 give sequence
    // 0x1234.
    const bool marker = (rtp[1] & 0x80) != 0;
    const uint16_t sequence = static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
    const uint32_t timestamp = static_cast<uint32_t>(rtp[4]) << 24 | static_cast<uint32_t>(rtp[5]) << 16 |
                               static_cast<uint32_t>(rtp[6]) << 8 | rtp[7];
    const uint32_t ssrc = info->ssrc;
    // Both calls lock m_frameMutex themselves, and std::mutex is not recursive, so they have to
    // come before the lock below.
    CheckSendTime(now, ssrc, timestamp, sequence);
    ClearSendInfo(now);

    std::lock_guard<std::mutex> lk(m_frameMutex);
    auto& frames = m_frameTable[ssrc];
    auto it = frames.find(timestamp);
    if (it != frames.end()) {
        SendInfo& f = it->second;
        f.lastSend = now;
        // Separates new packets from repeats. With highestSeq 100, a packet 98 adds to totalBytes
        // only; with highestSeq 65530, a packet 3 is taken as new because the 16-bit number has
        // wrapped.
        const bool isNew = sequence > f.highestSeq || (sequence <= 254 && f.highestSeq > 65280);
        if (isNew) {
            f.highestSeq = sequence;
            f.newBytes += info->length;
        }
        f.totalBytes += info->length;
        f.packetsSent += 1;
        // Only the first marker packet sets the time; sending it again does not lengthen the
        // frame's marker cost.
        if (marker && f.markerSend == 0) {
            f.markerSend = now;
        }
        return;
    }
    SendInfo f;
    f.firstSend = now;
    f.lastSend = now;
    f.markerSend = marker ? now : 0;
    f.ssrc = ssrc;
    f.timestamp = timestamp;
    f.firstSeq = sequence;
    f.highestSeq = sequence;
    f.packetsSent = 1;
    f.totalBytes = info->length;
    f.newBytes = info->length;
    // True whenever this SSRC's table is empty, so also for the first frame after a purge has
    // removed all the others. PrintTimeout() reports such a frame whatever its cost.
    f.first = frames.empty();
    frames.emplace(timestamp, f);
}

// Warns when one SSRC was silent for more than 600 ms between two packets: a gap of 600 passes,
// 601 is logged. A stored time of 0 means no packet yet, so the first one is never measured.
void TransportConnCallback::CheckSendTime(uint32_t now, uint32_t ssrc, uint32_t timestamp, uint16_t sequence)
{
    std::lock_guard<std::mutex> lk(m_frameMutex);
    uint32_t& last = m_lastSendTime[ssrc];
    if (last != 0) {
        const int32_t interval = SignedDiff(now, last);
        if (interval > kSendGapMs) {
            TRANS_LOGW(m_extLogInfo) << "send time interval is bigger than 600" << " ssrc:" << ssrc
                                     << " ts:" << timestamp << " sn:" << sequence << " interval:" << interval;
        }
    }
    last = now;
}

// Drops frames that have had no packet for 5000 ms, and scans at most once per 5000 ms. With
// purges at 10000 and 15000, a frame last sent at 10001 is only 4999 ms old at the second one and
// stays until the next.
void TransportConnCallback::ClearSendInfo(uint32_t now)
{
    std::vector<SendInfo> timedOut;
    {
        std::lock_guard<std::mutex> lk(m_frameMutex);
        if (SignedDiff(now, m_lastPurge) < kPurgeMs) {
            return;
        }
        for (auto& kv : m_frameTable) {
            auto& frames = kv.second;
            for (auto it = frames.begin(); it != frames.end();) {
                if (SignedDiff(now, it->second.lastSend) >= kPurgeMs) {
                    timedOut.push_back(it->second);
                    it = frames.erase(it);
                } else {
                    ++it;
                }
            }
        }
        m_lastPurge = now;
    }
    // The frames were copied out so that the log lines are written after m_frameMutex is released
    // and do not hold up senders.
    for (const SendInfo& f : timedOut) {
        PrintTimeout(f);
    }
}

// Stays silent for a frame whose marker packet left within 150 ms of its first packet, unless the
// frame was the first in its table. First send 1000 and marker 1200 give a cost of 200 and a
// report; marker 1150 gives none.
void TransportConnCallback::PrintTimeout(const SendInfo& info)
{
    const int32_t markCost = SignedDiff(info.markerSend, info.firstSend);
    if (markCost <= kMarkerCostMs && !info.first) {
        return;
    }
    TRANS_LOGW(m_extLogInfo) << "send frame timeout" << " ssrc:" << info.ssrc << " ts:" << info.timestamp
                             << " first:" << info.first
                             << " pacingDelay:" << SignedDiff(info.firstSend, info.timestamp)
                             << " cost:" << SignedDiff(info.lastSend, info.firstSend) << " markCost:" << markCost
                             << " minSn:" << info.firstSeq << " maxSn:" << info.highestSeq
                             << " totalLen:" << info.totalBytes << " frameLen:" << info.newBytes
                             << " pktCnt:" << (StreamCarrierCommon::SystemU16Dif(info.highestSeq, info.firstSeq) + 1)
                             << " sendCnt:" << info.packetsSent;
}

// Protects one adaptive packet and sends it, returning the protected length. It refuses to send
// when SRTP is off or absent, so no packet leaves here unprotected.
int TransportConnCallback::OnUpStreamProcessedData(PacketData packet)
{
    std::shared_ptr<MediaSrtp> srtp = m_connection.PacketSrtp();
    if (!m_connection.SrtpEnabled() || srtp == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "zidiri packet not use srtp ,must check it ";
        return -1;
    }
    // The 1500-byte limit is what kZidiriScratch is sized for; a larger packet would overrun the
    // copy below.
    if (packet.data == nullptr || packet.len == 0 || packet.len > 1500) {
        TRANS_LOGE(m_extLogInfo) << "zidiri packet refused, len:" << packet.len;
        return -1;
    }
    const MEDIA_PACK_TYPE kind = packet.isRtcp == 1 ? MEDIA_PACK_RTCP : MEDIA_PACK_RTP;
    alignas(4) uint8_t buffer[kZidiriScratch];
    // Protection works in place and lengthens the data, so it runs on a copy and the engine's own
    // buffer keeps its size and content.
    std::memcpy(buffer, packet.data, packet.len);
    int32_t length = static_cast<int32_t>(packet.len);
    const int32_t ret = srtp->Protect(kind, buffer, &length);
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "zidiri failed protect empty packet data , ret = " << ret;
        return -1;
    }
    // 12 bytes is the fixed RTP header, whose last four hold the SSRC; a shorter packet has no
    // SSRC to note.
    if (kind == MEDIA_PACK_RTP && packet.len >= 12) {
        // Spent once protected, whether or not it leaves.
        const uint8_t* p = packet.data;
        m_connection.NoteAdaptiveSequence(static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
                                              static_cast<uint32_t>(p[10]) << 8 | p[11],
                                          static_cast<uint16_t>(p[2] << 8 | p[3]));
    }
    {
        std::lock_guard<std::mutex> lk(m_captureMutex);
        (void)m_sendCapture.RtpDumpDumpPacket(buffer, static_cast<unsigned short>(length), kind == MEDIA_PACK_RTCP, 0);
    }
    m_sentPackets.fetch_add(1);
    const TransportSockType sock = kind == MEDIA_PACK_RTCP ? TRANSPORT_SOCK_AUDIO_RTCP : TRANSPORT_SOCK_AUDIO_RTP;
    if (!m_inner.SendRawData(sock, buffer, static_cast<uint32_t>(length))) {
        m_failedSends.fetch_add(1);
        return -1;
    }
    return length;
}

int TransportConnCallback::OnDownStreamProcessedData(PacketData packet) { return OnUpStreamProcessedData(packet); }

// Unprotects in place and shortens length to the plain size. On -1 length keeps its old value, and
// the data must not be used as plain media.
int TransportConnCallback::OnUnProtectSrtpFrame(MEDIA_PACK_TYPE type, unsigned char* data, unsigned& length)
{
    std::shared_ptr<MediaSrtp> srtp = m_connection.PacketSrtp();
    if (!m_connection.SrtpEnabled() || srtp == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "zidiri packet not use srtp ,must check it ";
        return -1;
    }
    if (data == nullptr || length == 0) {
        return -1;
    }
    {
        // Captured before Unprotect() overwrites the buffer, so the capture holds the packet as it
        // arrived.
        std::lock_guard<std::mutex> lk(m_captureMutex);
        (void)m_recvCapture.RtpDumpDumpPacket(data, static_cast<unsigned short>(length), type == MEDIA_PACK_RTCP, 0);
    }
    int32_t len = static_cast<int32_t>(length);
    const int32_t ret = srtp->Unprotect(type, data, &len);
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "zidiri failed unprotect type " << static_cast<int32_t>(type) << " ret " << ret;
        return -1;
    }
    length = static_cast<unsigned>(len);
    return 0;
}

int TransportConnCallback::OnQuicUnPackOut(QueltoStreamPacketInfo* info)
{
    if (info == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "send data is nullptr";
        return -1;
    }
    m_inner.ParseMeasurementSmpInfo(info->ssrc);
    return 0;
}

// Relays the engine's estimate to the Quelto connection on each call and logs it at most once per
// 3000 ms. A null info is ignored and still returns 0.
int TransportConnCallback::OnBandwidthCallback(unsigned connectionId, QueltoBitrateInfo* info)
{
    (void)connectionId;
    if (info == nullptr) {
        return 0;
    }
    const int64_t now = StreamCarrierCommon::GetSysMSTime();
    if (now - m_lastBandwidthLog.load() >= kBandwidthLogMs) {
        TRANS_LOGI(m_extLogInfo) << "#QUICK-conn-notify:bitrate remain:" << (info->usableEncBW - info->usedEncBW)
                                 << " total:" << info->ccTotalBW << " usedEnc:" << info->usedEncBW
                                 << " usableEnc:" << info->usableEncBW << " send:" << info->sendBR;
        m_lastBandwidthLog.store(now);
    }
    // Clamped at zero: usable 500 and used 700 give 0, where the plain subtraction would go below
    // zero. The log line above prints the unclamped difference.
    const uint32_t remain = info->usableEncBW >= info->usedEncBW ? info->usableEncBW - info->usedEncBW : 0;
    std::shared_ptr<QueltoConnection> conn = m_connection.GetQueltoConnection();
    if (conn != nullptr) {
        conn->NotifyConnectionRemainBitrate(remain);
        conn->SetQueltoBitrateInfo(info);
    } else {
        TRANS_LOGE(m_extLogInfo) << "NotifyConnectionRemainBitrate: quelto connection is nullptr";
        TRANS_LOGE(m_extLogInfo) << "SetQueltoBitrateInfo: quelto connection is nullptr";
    }
    return 0;
}

int TransportConnCallback::AddMeasurementLocalStream(const TransportStreamType& type, unsigned ssrc,
                                                     long long streamUid)
{
    const uint32_t s = ssrc;
    const int64_t uid = streamUid;
    m_inner.AddMeasurementLocalStream(type, s, uid);
    return 0;
}

int TransportConnCallback::DeleteMeasurementLocalStream(unsigned ssrc)
{
    const uint32_t s = ssrc;
    m_inner.DeleteMeasurementLocalStream(s);
    return 0;
}

int TransportConnCallback::AddMeasurementRemoteStream(const TransportStreamType& type, unsigned ssrc)
{
    const uint32_t s = ssrc;
    m_inner.AddMeasurementRemoteStream(type, s);
    return 0;
}

int TransportConnCallback::DeleteMeasurementRemoteStream(unsigned ssrc)
{
    const uint32_t s = ssrc;
    m_inner.DeleteMeasurementRemoteStream(s);
    return 0;
}

int TransportConnCallback::TriggerStatistics()
{
    m_inner.TriggerStatistics();
    return 0;
}

int TransportConnCallback::NotifySendFrame() { return 0; }

// The text is logged as a C string, so it has to end in a null byte. The line carries a default
// ExtLogInfo because this object belongs to no connection.
void LogCallback::OnTransportLog(const char* text, uint32_t length)
{
    (void)length;
    TRANS_LOGI(ExtLogInfo()) << (text != nullptr ? text : "nullptr");
}

}  // namespace streamCarrier
