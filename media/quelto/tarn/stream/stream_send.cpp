// The send path of a stream: caller frames cut into RTP packets, caller RTP
// packets forwarded (split when the FEC groups need more packets), the FEC,
// RED and resent packets the loss-recovery parts hand back, and the periodic
// tail probe. Only send streams take this path; the others refuse.
#include <algorithm>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "nack/nack_response.h"
#include "rtp/rtp_defines.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "statistics/rtcp_process_xr.h"
#include "statistics/tarn_stat_records.h"
#include "stream/tarn_stream.h"
#include "zorvic.h"

namespace tarn {

namespace {

constexpr uint32_t kPacketDataArea = 1450;
constexpr uint64_t kTailSilenceMs = 100;
constexpr uint64_t kTailProbeGapMs = 30;
// Compared with >=, so a frame is reported when it took more than 2000 microseconds.
constexpr uint64_t kFrameTimeWarnUs = 2001;
// Compared with <, so the part count is looked at again after more than one full second.
constexpr uint64_t kPartCountPeriodMs = 1001;
constexpr uint64_t kNullPacketGapMs = 30;
constexpr uint32_t kMaxPaddingLen = 254;
#if defined(TARN_BUILD_CARRIER)
constexpr uint32_t kMaxMetadataValue = 0xFFFFFF;
#endif
constexpr uint64_t kMinIdrIntervalMs = 200;
// Bounds both the accepted chunk length and the local copy in ProcessRtcpXrLossRle; the two must
// stay equal.
constexpr uint32_t kXrChunkLimit = 300;
constexpr uint32_t kLtrBadRttMs = 140;
constexpr float kLtrBadLoss = 0.35f;
// Compared with >=, so the switch to long-term references needs an encoder bitrate above 120.
constexpr uint32_t kLtrMinEncBitrate = 121;
constexpr uint64_t kSendLtrHoldMs = 60000;



// What a pooled packet carries beyond its bytes, back to a fresh packet's.
void ClearPacketMeta(RtpPacket& p)
{
    // The data bytes themselves are left as they are, so length and the payload fields must be
    // reset or a reused packet would seem to carry its former content.
    p.length = 0;
    p.mediaKind = 0;
    p.time = 0;
    p.payload = nullptr;
    p.payloadLen = 0;
    p.trailer = nullptr;
    p.trailerLen = 0;
    p.extLen = 0;
    p.csrcLen = 0;
    p.bweFlag = 0;
    p.marker = 0;
    // RTP payload types have 7 bits, so 255 cannot be mistaken for a real one.
    p.payloadType = 255;
    p.metadata = 0;
    p.tempId = 0;
    p.layerId = 0;
    p.frameId = 0;
    p.refCount = 0;
    p.refs.Clear();
    p.frameTypeCode = 0;
    p.seqNum = SeqType();
    p.retransKey = SeqType();
    p.e2eSeqNum = SeqType();
    p.timestamp = 0;
    p.refFrameId = 0;
    p.bigSeqPos = 0;
    p.ssrc = 0;
    p.bweSendTime = 0;
    p.streamSlot = -1;
    p.streamNalType = 0;
    p.firstOfFrame = 0;
    p.startOfFrame = 0;
    p.fecFlag = 0;
    p.fwdFecFlag = 0;
    p.keyFrame = 0;
    p.ltrf[0] = p.ltrf[1] = p.ltrf[2] = p.ltrf[3] = 0;
    p.connectionId = -1;
    p.streamId = -1;
    p.multiPart = 0;
    // A packet that was not split counts as one part, with index 0.
    p.partCount = 1;
    p.partIndex = 0;
    p.passValue = 0;
    p.audioLevel = 0;
    p.vad = 0;
    p.recovered = 0;
    p.frameInputTime = 0;
    p.frameType = 0;
    p.rtmFlag = 0;
    p.rtmType = 0;
    p.rtmValue1 = 0;
    p.rtmHasValue2 = 0;
    p.rtmValue2 = 0;
    p.fecIndex = 0;
    p.fecK = 0;
    p.fecM = 0;
    p.redFlag = 0;
    p.redPrimarySeq = SeqType();
    p.retransFlag = 0;
    p.nackFlag = 0;
    p.overSendMark = 0;
    p.queuedFlag = 0;
    p.sentOnce = 0;
    p.firstMb = 0;
    p.ltrRefValue = 0;
    p.retransCount = 0;
    p.recvTimeUs = 0;
    p.sendTimeMs = 0;
    p.lastResendTimeMs = 0;
    p.kindByte = 0;
    p.outputFlag = 0;
    p.workSeqNum = SeqType();
}

}  // namespace

// Common gate of the send path. It passes only for a send stream whose RTP sender exists, so the
// callers may use m_rtpSender without a check of their own. The name passed in is there for the
// log.
bool TarnStreamImpl::SendPathReady(const char* what) const
{
    if (m_direction != kStreamDirSend || m_rtpSender == nullptr) {
        TARN_LOG_ID(kTraceDebug, m_packetId, "%s refused, direction %u", what, m_direction);
        return false;
    }
    return true;
}

// One word written per packet and read by the turn: an atomic does what a
// reader-writer lock would, without a lock per packet.
uint64_t TarnStreamImpl::GetLastMediaSendTime()
{
    return m_lastMediaSendTime.load(std::memory_order_relaxed);
}

void TarnStreamImpl::SetLastMediaSendTime(uint64_t ms)
{
    m_lastMediaSendTime.store(ms, std::memory_order_relaxed);
}

// ---- caller records to frames ----

void TarnStreamImpl::ForgetFrameIds()
{
    // The order ring is not wiped. Its entries count only within the range given by oldest and
    // count, so resetting those two empties it.
    m_frameIdMap.clear();
    m_frameIdOldest = 0;
    m_frameIdCount = 0;
}

// Remembers which stream id a caller's frame id became, for at most kFrameIdKeep frames. The map
// answers lookups, and the ring records the order of arrival so that the oldest entry can be
// dropped without a search.
void TarnStreamImpl::RememberFrameId(uint32_t callerId, uint32_t id)
{
    if (m_frameIdCount == kFrameIdKeep) {
        // The oldest goes, unless a later frame took its caller id since.
        const std::pair<uint32_t, uint32_t>& old = m_frameIdOrder[m_frameIdOldest];
        auto it = m_frameIdMap.find(old.first);
        if (it != m_frameIdMap.end() && it->second == old.second) {
            m_frameIdMap.erase(it);
        }
        m_frameIdOldest = (m_frameIdOldest + 1) % kFrameIdKeep;
        --m_frameIdCount;
    }
    m_frameIdMap[callerId] = id;
    // Oldest plus count names the slot after the newest entry. When the ring was full, the step
    // above moved oldest on and lowered the count, so this is the slot just freed.
    m_frameIdOrder[(m_frameIdOldest + m_frameIdCount) % kFrameIdKeep] = {callerId, id};
    ++m_frameIdCount;
}

// Gives the frame an id of its own from a running counter and translates the caller's references
// into such ids. The caller may number frames as it likes, even reuse ids, while the receiver sees
// steadily rising ones.
void TarnStreamImpl::ConvertVideoFrameInfo2Tarn(const QueltoVideoDataInfo& in, TarnFrameInfo& out)
{
    out.timestamp = in.timestamp;
    out.payloadType = in.payloadType;
    out.metadata = in.metaData;
    out.trailer = in.paddingData;
    // A length without a pointer would make later steps reserve and copy padding that is not
    // there.
    out.trailerLen = in.paddingData != nullptr ? in.paddingLen : 0;
    out.video.layerId = in.layerId;
    out.video.tempId = in.temporalId;
    const uint32_t id = ++m_videoFrameCounter;
    out.video.frameId = id;
    out.video.refList.Clear();
    if (in.frameType == 0) {
        out.video.frameType = 1;
        // Frames before a key frame may no longer be referenced, so their ids go. A later frame
        // that names one of them is then handled as having an unknown reference. The key frame
        // names itself as its single reference.
        ForgetFrameIds();
        RememberFrameId(in.frameId, id);
        m_keyWireId = id;
        m_haveKeyWireId = true;
        out.video.refCount = 1;
        out.video.refList.Push(id);
        out.video.refFrameId = id;
        return;
    }
    // The frame is remembered before its references are looked up, so a reference to its own
    // caller id resolves to its own new id.
    RememberFrameId(in.frameId, id);
    if (in.frameType == 1) {
        out.video.frameType = 3;
    } else if (in.frameType == 2) {
        // As packet mode maps it, so the receiver hands the caller's kind 2 back.
        out.video.frameType = 5;
    }
    // The wire holds kMaxWireRefs references. A frame that names more keeps
    // its first ones and repeats its first reference in the last place: a
    // receiver that reads only the first still finds it there, ours then ties
    // the frame to every frame since the key frame.
    const bool overflow = in.refCount > kMaxWireRefs;
    // On overflow one place is kept free for the repeated first reference, so the list ends with
    // exactly kMaxWireRefs entries.
    const uint32_t count = overflow ? kMaxWireRefs - 1 : std::min<uint32_t>(in.refCount, QUELTO_MAX_REFS);
    out.video.ltrFlag = in.refs[0].ltrFlag;
    if (in.refCount == 1 && in.refs[0].frameId == in.frameId && m_haveKeyWireId &&
        id - m_keyWireId < kKeyNamedFrames) {
        // An intra picture that is not a key frame names the key frame while
        // every receiver still holds it, so a peer that knows no "stands alone"
        // decodes it too; later it names itself.
        out.video.refList.Push(m_keyWireId);
        out.video.refCount = 1;
        out.video.refFrameId = m_keyWireId;
        return;
    }
    bool unknown = false;
    for (uint32_t i = 0; i < count; ++i) {
        // A reference we hold no id for is named as the frame itself, which no
        // receiver holds, so the frame is not decoded without it.
        auto it = m_frameIdMap.find(in.refs[i].frameId);
        unknown = unknown || it == m_frameIdMap.end();
        out.video.refList.Push(it != m_frameIdMap.end() ? it->second : id);
    }
    // If frame 8 names one unknown reference, the loop leaves the list as {8}. The push makes it
    // {8, 8}, which the receiver does not take for a picture that stands alone. With several
    // references the list is already longer than one and needs no repeat.
    if (overflow || (unknown && out.video.refList.Size() == 1)) {
        // Named once, the frame itself would mean "stands alone" (an intra
        // picture that is not a key frame names itself).
        out.video.refList.Push(out.video.refList[0]);
    }
    out.video.refCount = static_cast<uint8_t>(out.video.refList.Size());
    out.video.refFrameId = out.video.refList[0];
}

void TarnStreamImpl::ConvertAudioFrameInfo2Tarn(const QueltoAudioDataInfo& in, TarnFrameInfo& out)
{
    out.timestamp = in.timestamp;
    out.payloadType = in.payloadType;
    out.metadata = in.metaData;
    out.trailer = in.paddingData;
    out.trailerLen = in.paddingData != nullptr ? in.paddingLen : 0;
#if !defined(TARN_BUILD_CARRIER)
    out.audio.audioFrameType = in.audioFrameType;
#endif
    out.audio.audioLevel = in.audioLevel;
    out.audio.voiceActivity = in.audioFlag;
}

// Prepares a real-time data message. The running number and the timestamp both come from stream
// state, so messages must be converted in the order they are to be sent.
void TarnStreamImpl::ConvertRealTimeDataInfo2Tarn(const QueltoRealTimeDataInfo& in, TarnFrameInfo& out)
{
    out.payloadType = in.payloadType;
    out.rtd.rtmType = in.rtmType;
    out.rtd.rtmFlag = static_cast<int32_t>(in.enableDrop);
    out.rtd.rtmValue1 = ++m_rtdFrameId;
    // Timestamps never go back: the receiver orders messages by them.
    out.timestamp = in.timestamp > m_lastRtdTs ? in.timestamp : m_lastRtdTs + 1;
    m_lastRtdTs = out.timestamp;
}

// ---- frame mode ----

int32_t TarnStreamImpl::InputFrame(TarnFrameInfo& frame)
{
    if (!SendPathReady("InputFrame")) {
        return -1;
    }
#if defined(TARN_BUILD_CARRIER)
    // The metadata count names trailing bytes of the frame and travels in a
    // 24-bit element: a larger count would make the receiver cut outside it.
    if (frame.metadata > frame.length || frame.metadata > kMaxMetadataValue) {
        TARN_LOG_ID(kTraceError, m_packetId, "metadata length:%u outside frame length:%u or 24 bits", frame.metadata,
                    frame.length);
        return -1;
    }
#endif
    if (m_streamType == 1) {
        // Counted before encoding, so a frame that fails to encode is still part of the caller's
        // frame rate that StatFrameRate hands to the encoder.
        ++m_audioFramesCounted;
        if (EncodeAudioFrame(frame) != 0) {
            return -1;
        }
    }
    if (CheckFrameType(frame) != 0) {
        return -1;
    }
    if (m_frameDivide == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "frameDivide not created");
        return -1;
    }
    NalInfo nal;
    if (m_frameDivide->GetNalInfo(frame, nal) != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "GetNalInfo error");
        return -1;
    }
    // RTP padding counts itself in one byte: 254 bytes are the most it carries.
    if (frame.trailerLen > kMaxPaddingLen) {
        TARN_LOG_ID(kTraceError, m_packetId, "paddingLen:%u above %u", frame.trailerLen, kMaxPaddingLen);
        return -1;
    }
    // Padding goes on every packet with its count byte; metadata is one element.
    const uint32_t padding =
        (frame.trailerLen != 0 ? frame.trailerLen + 1u : 0u) + (frame.metadata != 0 ? 4u : 0u);
    // Without room beyond the padding no payload byte would fit in a packet. The check also comes
    // before the subtraction below.
    if (m_maxPacketSize <= padding) {
        TARN_LOG_ID(kTraceError, m_packetId, "maxDivLen:%u < paddingLen:%u", m_maxPacketSize, padding);
        return -1;
    }
    const uint32_t growth = m_streamType == 0 ? FrameDivide::RefExtraLen(frame.video.refCount) : 0;
    const uint32_t fixed = padding + m_rtpHeaderLen + growth;
    // What is left for payload after padding, headers and the reference list. With a limit of
    // 1200, padding 15, header 40 and growth 4, it is 1141. If the fixed part takes up the limit,
    // the length becomes 0 instead of wrapping to a huge unsigned value.
    uint32_t divLen = m_maxPacketSize > fixed ? m_maxPacketSize - fixed : 0;
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
        // The turn's rate and loss updates reach the encoder under this lock.
        CriticalSectionScoped send(m_sendPathLock);
        enc->SetMaxDivideLength(divLen);
        FrameFecInfo fec;
        fec.fixedFecHeadLen = enc->GetMaxFixedFecHeadLen(static_cast<uint16_t>(GetRtpSendExtLen(true)));
        const int32_t r = enc->CalcFecInfo(frame, fec);
        // A failed plan ends the frame here, before any of it is cut, so the receiver does not get
        // part of a frame.
        if (r != 0) {
            return r;
        }
        // FEC packets are as long as the group's longest packet plus their
        // own headers. When FEC is planned, cut the frame as planned: short
        // of that room, or they would not fit the datagram, and into the
        // packet count the groups close on.
        if ((fec.headRoomTaken || fec.groupFecNum != 0) && fec.nalDivLen != 0) {
            // The plan can shorten the pieces but not lengthen them, as divLen is already the most
            // that fits in a packet.
            divLen = std::min(divLen, fec.nalDivLen);
        }
    }
    ++m_inputFrameCount;
    // The send-path lock taken for the plan is released by now. DeliverRawPacket takes it for one
    // packet at a time, so the turn can get in between the packets of a long frame.
    const int32_t result = m_frameDivide->Divide(frame, nal, divLen);
    const uint64_t now = SteadyUS();
    // A frame stamped later than this clock reading counts as no time spent, instead of wrapping
    // to a very large value that would then stick as the maximum.
    const uint64_t spent = now > frame.frameInputTime ? now - frame.frameInputTime : 0;
    m_maxFrameTimeUs = std::max(m_maxFrameTimeUs, spent);
    if (spent >= kFrameTimeWarnUs) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "FrameProcessTime:%llu maxFrameTime:%llu us", U(spent),
                    U(m_maxFrameTimeUs));
    }
    return result;
}

// Takes one piece of a frame to the common send step with an empty end-to-end record. The result
// is 0 even if the packet was dropped, so the rest of the frame still goes on; a drop shows up in
// the log.
int32_t TarnStreamImpl::DeliverRawPacket(RawPacket& raw)
{
    ExtE2EInfo e2e;
    // An idle-group flush must not close a group between two packets, and the
    // turn's probes and rate updates read the sequence numbers and the encoder.
    CriticalSectionScoped guard(m_sendPathLock);
    ForwardRawPacket(raw, e2e);
    return 0;
}

// Builds one RTP packet, sends it and feeds it to the FEC encoder. Frame mode and packet mode meet
// here, and both callers hold the send-path lock, because the packet number is given out and the
// encoder's group grows in the same step. A packet that cannot be built is dropped with a log
// line.
void TarnStreamImpl::ForwardRawPacket(RawPacket& raw, ExtE2EInfo e2e)
{
    if (!SendPathReady("ForwardRawPacket")) {
        return;
    }
    BufferWrapper<RtpPacket>* w = m_pool != nullptr ? m_pool->AcquireBuffer(m_streamId) : nullptr;
    if (w == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "AcquireBuffer failed");
        return;
    }
    w->IncReference();  // the stream's own reference, given up below
    RtpPacket& p = *w->GetElement();
    ClearPacketMeta(p);
    if (raw.forwarding != 0 && raw.fwdPacket != nullptr) {
        // The caller's header is reused in place; the writer renumbers it.
        if (memcpy_s(p.data, kPacketDataArea, reinterpret_cast<const uint8_t*>(raw.fwdPacket), raw.fwdHeaderLen) !=
            0) {
            TARN_LOG_ID(kTraceError, m_packetId, "InputPacket memcpy_s failed.");
            w->DecReference();
            return;
        }
    }
    p.mediaKind = GetFrameType();
    p.streamId = static_cast<int32_t>(m_streamId);
    p.streamSlot = static_cast<int32_t>(m_streamId);
    p.connectionId = static_cast<int32_t>(m_packetId.connectionId);
    const int32_t built = m_rtpSender->BuildPacket(raw, p, e2e);
    if (built == -1 || built == -2) {
        // A packet missing part of its payload would corrupt the frame.
        TARN_LOG_ID(kTraceError, m_packetId, "BuildPacket failed %d, sn:%llu", built, U(p.seqNum.SeqNum()));
        w->DecReference();
        return;
    }
    const uint64_t now = SteadyMS();
    // The times are set after the packet is built, so they mark the moment of sending and not the
    // wait for a buffer.
    p.time = now;
    p.sendTimeMs = now;
    p.firstOfFrame = raw.first;
    p.keyFrame = raw.keyFrame;
    // The retransmission store reads the long-term reference mark.
    p.ltrf[0] = raw.ltrf[0];
    p.ltrf[1] = raw.ltrf[1];
    p.ltrf[2] = raw.ltrf[2];
    p.fecFlag = 0;
    p.frameType = static_cast<uint32_t>(m_streamType);
    p.frameInputTime = raw.frameInputTime;
    // On a RED stream DeliverRedPacket counts the packets as media. Counting the primary here as
    // well would enter the same payload twice.
    if (m_fecType != kFecTypeRed) {
        UpdateSendStatistics(p, kCountMedia, now);
    }
    if (m_connection != nullptr) {
        if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
            // A RED stream's primary packet reaches the wire only inside RED packets.
            (void)m_connection->SendRtpPacket(*w, m_fecType != kFecTypeRed);
            // A forwarded packet may have been cut into several parts, and the encoder is told
            // false at the last one. With three parts, partID 2 gives 2 + 1 >= 3. In frame mode
            // forwarding is 0, so the encoder is told true for each packet.
            const bool lastPart = raw.forwarding != 0 && e2e.partID + 1u >= e2e.partCount;
            enc->InputPacket(*w, !lastPart);
        } else {
            (void)m_connection->SendRtpPacket(*w, true);
        }
    }
    // Ends this method's hold on the packet. If the connection or the encoder needs it for longer,
    // it has to have its own reference by now.
    w->DecReference();
    // Restarts the silence that the tail probe waits for. Types other than 0 and 2 have no tail
    // probe, so they have no use for the time.
    if (m_streamType == 0 || m_streamType == 2) {
        SetLastMediaSendTime(now);
    }
}

// Sends a packet made by the FEC encoder. The header is written here into the room
// AllocateFecPacket kept free, and the packet is counted apart from media. Without a connection
// the result is -1, though the packet has already been numbered and counted.
int32_t TarnStreamImpl::DeliverFecPacket(BufferWrapper<RtpPacket>& packet, bool isFec)
{
    if (!SendPathReady("DeliverFecPacket")) {
        return -1;
    }
    RtpPacket& p = *packet.GetElement();
    const uint64_t now = SteadyMS();
    p.time = now;
    p.sendTimeMs = now;
    p.fecFlag = 1;
    p.connectionId = static_cast<int32_t>(m_packetId.connectionId);
    p.frameType = static_cast<uint32_t>(m_streamType);
    (void)m_rtpSender->BuildFecPacket(p, isFec);
    UpdateSendStatistics(p, kCountFec, now);
    p.streamId = static_cast<int32_t>(m_streamId);
    p.streamSlot = static_cast<int32_t>(m_streamId);
    const int32_t r = m_connection != nullptr ? m_connection->SendRtpPacket(packet, true) : -1;
    // FEC packets restart the tail silence too, because the stream is still sending.
    if (m_streamType == 0 || m_streamType == 2) {
        SetLastMediaSendTime(now);
    }
    return r;
}

// Sends a RED packet, which is how the media of a RED stream reaches the wire. It is counted as
// media for that reason, and it goes out through the call meant for packets that are not to be
// resent.
int32_t TarnStreamImpl::DeliverRedPacket(BufferWrapper<RtpPacket>& packet)
{
    if (!SendPathReady("DeliverRedPacket")) {
        return -1;
    }
    RtpPacket& p = *packet.GetElement();
    const uint64_t now = SteadyMS();
    p.time = now;
    p.sendTimeMs = now;
    p.connectionId = static_cast<int32_t>(m_packetId.connectionId);
    p.frameType = static_cast<uint32_t>(m_streamType);
    p.streamId = static_cast<int32_t>(m_streamId);
    p.streamSlot = static_cast<int32_t>(m_streamId);
    const int32_t r = m_connection != nullptr ? m_connection->SendNoRetranPacket(packet) : -1;
    UpdateSendStatistics(p, kCountMedia, now);
    return r;
}

// Sends a stored packet again. It is marked and counted as a resend, and it takes the
// no-retransmission call so that a resend does not enter the store as a new packet.
int32_t TarnStreamImpl::DeliverArqPacket(BufferWrapper<RtpPacket>& packet)
{
    if (!SendPathReady("DeliverArqPacket")) {
        return -1;
    }
    RtpPacket& p = *packet.GetElement();
    const uint64_t now = SteadyMS();
    p.streamId = static_cast<int32_t>(m_streamId);
    p.streamSlot = static_cast<int32_t>(m_streamId);
    p.frameType = static_cast<uint32_t>(m_streamType);
    p.retransFlag = 1;
    UpdateSendStatistics(p, kCountArq, now);
    const int32_t r = m_connection != nullptr ? m_connection->SendNoRetranPacket(packet) : -1;
    // A resent last packet (the tail probe's) is no media activity.
    if ((m_streamType == 0 || m_streamType == 2) && p.seqNum < m_rtpSender->GetLastSeqNum()) {
        SetLastMediaSendTime(now);
    }
    return r;
}

// Hands the retransmission store an empty packet with one reference that the store must give up.
// Null means no pool or no free buffer.
BufferWrapper<RtpPacket>* TarnStreamImpl::AllocateArqPacket()
{
    if (m_pool == nullptr) {
        return nullptr;
    }
    BufferWrapper<RtpPacket>* w = m_pool->AcquireBuffer(m_streamId);
    if (w == nullptr) {
        return nullptr;
    }
    w->IncReference();  // the store's reference
    ClearPacketMeta(*w->GetElement());
    return w;
}

// Gives the FEC encoder a packet whose payload pointer already lies behind the room for the RTP
// header and its extension. The encoder can write at once, and DeliverFecPacket fills in the
// header later. headerLength stays 0 when null is returned.
BufferWrapper<RtpPacket>* TarnStreamImpl::AllocateFecPacket(bool reset, uint32_t& headerLength)
{
    headerLength = 0;
    if (m_pool == nullptr || m_rtpSender == nullptr) {
        return nullptr;
    }
    BufferWrapper<RtpPacket>* w = m_pool->AcquireBuffer(m_streamId);
    if (w == nullptr) {
        return nullptr;  // the encoder skips this FEC packet
    }
    w->IncReference();  // the encoder's reference
    RtpPacket& p = *w->GetElement();
    ClearPacketMeta(p);
    headerLength = GetRtpSendExtLen(reset) + kRtpHeaderLen;
    p.payload = p.data + headerLength;
    return w;
}

int32_t TarnStreamImpl::EnqueueNackPacket(BufferWrapper<RtpPacket>& packet, bool& out)
{
    out = false;
    if (m_nackStore == nullptr) {
        return 0;
    }
    RtpPacket& p = *packet.GetElement();
    // The store looks packets up by work number, which must be of the kind the receiver asks with:
    // the end-to-end number if the stream uses them, else the RTP number.
    p.workSeqNum = m_enableE2ESeq ? p.e2eSeqNum : p.seqNum;
    return m_nackStore->InputPacket(packet, out);
}

// Resends what the receiver asked for. The tail probe also comes through here with a list of one,
// so it counts as a request too. If the store cannot serve the list, a key frame is asked for
// instead, since the receiver would go on waiting for packets that will not come.
void TarnStreamImpl::ProcessRtcpNack(const std::vector<SeqType>& list)
{
    if (m_nackStore == nullptr) {
        return;
    }
    CriticalSectionScoped guard(m_processLock);
    // The time LTR use began, not a frame timestamp: the store waits 2 s
    // after it before dropping anything.
    const int32_t r = m_nackStore->ResendArqPacket(list, m_avgLossRate, m_useLtrf, m_enbleUseLtrTime);
    ++m_nackCount;
    if (r != 0) {
        NotifyIdrRequest();
    }
}

// Works out how far the retransmission store may be emptied after the receiver reported its
// position. The encoder's largest group is passed as a reserve, so packets a receiver may still
// need for a rebuild are kept. Where both locks are needed, the process lock is taken before the
// send-path lock, as in SendProcessEvent.
bool TarnStreamImpl::ProcessRtcpOrsr(const SeqType& workSn, const SeqType& rtpSn, SeqType& clearPoint)
{
    if (m_nackStore == nullptr) {
        return false;
    }
    CriticalSectionScoped guard(m_processLock);
    uint32_t reserve = 0;
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
        CriticalSectionScoped send(m_sendPathLock);
        reserve = enc->GetMaxGroupCnt();
    }
    clearPoint = m_nackStore->GetExpiredRtpSn(workSn, true, reserve, rtpSn);
    m_lastClearSn = clearPoint;
    if (m_streamType == 2) {
        m_lastClearFrameId = m_nackStore->GetLastClearFrameId();
    }
    return true;
}

uint32_t TarnStreamImpl::GetNackSize()
{
    return m_nackStore != nullptr ? m_nackStore->GetPacketMapSize() : 0;
}

// ---- packet mode ----

int32_t TarnStreamImpl::ParseRtpHeader4Sfu(const uint8_t* data, uint32_t length, RTPHeader& header)
{
    if (data == nullptr || length < kRtpHeaderLen) {
        return -1;
    }
    const uint32_t csrcCount = data[0] & 0x0F;
    header.payloadType = data[1] & 0x7F;
    header.marker = (data[1] & 0x80) != 0 ? 1 : 0;
    header.seqNum = SeqType(BufferToUWord16(data + 2));
    header.timestamp = BufferToUWord32(data + 4);
    header.ssrc = BufferToUWord32(data + 8);
    header.packet = data;
    header.packetLength = length;
    uint32_t remain = length - kRtpHeaderLen;
    uint32_t pos = kRtpHeaderLen;
    if (csrcCount != 0) {
        // Each contributing source takes 4 bytes, so a count of 2 moves the payload start on by 8.
        // The list may not use up what remains; at least one byte must follow it.
        const uint32_t csrcLen = 4 * csrcCount;
        if (csrcLen >= remain) {
            return -1;
        }
        remain -= csrcLen;
        pos += csrcLen;
        header.csrcCount = csrcCount;
        header.csrcLength = csrcLen;
    }
    if ((data[0] & 0x20) != 0) {
        if (remain < 2) {
            return -2;
        }
        // The last byte gives the padding length and counts itself. A value of 5 shortens the
        // payload by 5 and leaves a trailer of 4 bytes, without the count byte.
        const uint32_t pad = data[length - 1];
        // A count of 0 would cut nothing and leave a trailer of -1 bytes.
        if (pad >= remain || pad == 0) {
            TARN_LOG(kTraceError, "invalid paddingLen %d, length %d", static_cast<int32_t>(pad),
                     static_cast<int32_t>(remain));
            return -3;
        }
        remain -= pad;
        header.trailer = data + length - pad;
        header.trailerLength = pad - 1;
    }
    header.payload = data + pos;
    header.payloadLength = remain;
    if ((data[0] & 0x10) != 0) {
        return ParseExtendHeader4Sfu(data + pos, remain, header);
    }
    return 0;
}

// Steps over the extension block so that payload points at the media, then reads the audio and
// video elements out of it. Other elements are skipped by their length, so a caller may send kinds
// this code does not know.
int32_t TarnStreamImpl::ParseExtendHeader4Sfu(const uint8_t* data, uint32_t length, RTPHeader& header)
{
    if (length < 4) {
        return -4;
    }
    const uint32_t words = BufferToUWord16(data + 2);
    if (words > 1500) {
        return -5;
    }
    // The length field counts 32-bit words after the 4-byte block header, so 3 words make a block
    // of 16 bytes.
    const uint32_t block = 4 * words + 4;
    if (length < block) {
        return -6;
    }
    header.extLength = block;
    header.payload = data + block;
    header.payloadLength = length - block;
    if (BufferToUWord16(data) != kOneByteExtProfile) {
        return -9;
    }
    uint32_t pos = 4;
    while (pos < block) {
        const uint8_t b = data[pos];
        if (b == 0) {
            ++pos;  // a padding byte between elements
            continue;
        }
        const uint8_t id = b >> 4;
        // The low four bits hold the data length less one, and the header byte comes on top. The
        // byte 0x32 means id 3 with 3 data bytes, 4 bytes in all.
        const uint32_t len = (b & 0x0F) + 2u;
        // An element that runs past the block ends the scan without an error. What was read before
        // it stays valid, and the payload position does not depend on it.
        if (pos + len > block) {
            break;
        }
        if (id == kAudioInfoExtId) {
            if (RtpReceiver::ParseAudioInfoHeader(data + pos, header, static_cast<uint16_t>(len)) != 0) {
                return -8;
            }
        } else if (id == kVideoInfoExtId) {
            if (RtpReceiver::ParseVideoInfoHeader(data + pos, header, static_cast<uint16_t>(len)) != 0) {
                return -7;
            }
        }
        pos += len;
    }
    return 0;
}

// Takes a ready RTP packet from the caller and forwards it, cut into parts if the FEC groups need
// more packets. The header layout is compared first with what this stream would write. processNow
// tells the caller that the marker bit was set, which is where a frame normally ends.
int32_t TarnStreamImpl::InputPacket(TarnPacketInfo& packet, bool& processNow)
{
    processNow = false;
    if (!SendPathReady("InputPacket")) {
        return -1;
    }
    RTPHeader header;
    const int32_t r = ParseRtpHeader4Sfu(packet.data, packet.length, header);
    if (r != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "ParseRtpHeader4Sfu failed, ret %d", r);
        return -1;
    }
    if (m_partition == nullptr) {
        m_partition.reset(new PacketPartition(m_packetId, m_streamId, m_pool));
    }
    // The writer keeps the caller's header and puts the payload after the
    // stream's own header length: a different layout would corrupt the packet.
    RawPacket probe;
    // A trial record, filled in just to learn which extension the sender would write for this
    // packet. It is not sent.
    m_partition->RawPktInfoInit(probe, header, packet);
    uint8_t flags = 0;
    uint32_t extLen = 0;
    (void)m_rtpSender->CalcExtHeaderLen(probe, flags, extLen, false);
    if (probe.fwdHeaderLen != kRtpHeaderLen + extLen) {
        TARN_LOG_ID(kTraceError, m_packetId, "forwarded header %u does not match the stream's %u",
                    probe.fwdHeaderLen, kRtpHeaderLen + extLen);
        return -1;
    }
    // Long-term references are switched on by the first video packet that carries the mark, as
    // packet mode has no other sign that the caller uses them. Without the switch, the RTCP
    // handlers for that feedback do nothing.
    if (m_streamType == 0 && packet.video.ltrFlag != 0 && !m_enableLtrf) {
        m_enableLtrf = true;
        TARN_LOG_ID(kTraceInfo, m_packetId, "sfu enable Ltrf %d", 1);
    }
    processNow = header.marker != 0;
    ForwardPacket(header, packet);
    return 0;
}

void TarnStreamImpl::ForwardPacket(RTPHeader& header, TarnPacketInfo info)
{
    CriticalSectionScoped send(m_sendPathLock);  // as DeliverRawPacket
    uint32_t minPackets = 1;
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
        minPackets = enc->CalcMinPktNum(info, false);
    } else {
        TARN_LOG_ID(kTraceDebug, m_packetId, " no fecEnc can not get minPktNum");
    }
    // The refresh comes before the count is read, so a new count already applies to this packet.
    UpdatePartCount(minPackets, SteadyMS());
    uint32_t parts = m_lastPartitionCount;
    const uint32_t overhead = header.packetLength - header.payloadLength;
    // With 40 bytes of overhead and 4 parts, a payload of 300 gives 75 per part, below 80, so it
    // goes out whole. A payload of 400 gives 100 per part and is cut.
    if (parts > 1 && header.payloadLength / parts < 2 * overhead) {
        parts = 1;  // no part carries less than twice its header
    }
    m_forwardParts.clear();
    m_partition->Divide(header, parts, info, m_forwardParts);
    const StreamSendRates rates = GetSendRates();
    TARN_LOG_ID(kTraceDebug, m_packetId,
                "in rtp sn:%llu, e2eSn:%llu, dividedTo:%d, actulSize:%d, len:%d, getMinPkt:%d, frameR:%d, "
                "pktRate:%d, header refTs:%u",
                U(header.seqNum.SeqNum()), U(header.e2eSeqNum.SeqNum()), static_cast<int32_t>(parts),
                static_cast<int32_t>(m_forwardParts.size()), static_cast<int32_t>(header.payloadLength),
                static_cast<int32_t>(minPackets), static_cast<int32_t>(rates.frameRate),
                static_cast<int32_t>(rates.packetRate), header.timestamp);
    // The count comes from what Divide produced and not from what was asked for. The receiver
    // waits for partCount parts, so a wrong number would leave the packet incomplete. The parts
    // share one end-to-end number, by which they belong together.
    const uint32_t n = static_cast<uint32_t>(m_forwardParts.size());
    for (uint32_t i = 0; i < n; ++i) {
        ExtE2EInfo e2e;
        e2e.assigned = 1;
        e2e.e2eSeqNum = header.e2eSeqNum;
        e2e.partCount = static_cast<uint8_t>(n);
        e2e.partID = static_cast<uint8_t>(i);
        ForwardRawPacket(m_forwardParts[i], e2e);
    }
}

// Chooses into how many parts a forwarded packet is cut so that a frame yields at least the
// packets FEC needs. At 300 packets and 30 frames per second with count 2, the caller sends 300 /
// 2 = 150, or 5 per frame. If FEC needs 8, the new count is 8 / 5 rounded up, which is 2.
void TarnStreamImpl::UpdatePartCount(uint32_t minPackets, uint64_t nowMs)
{
    if (nowMs - m_lastPartCountUpdate < kPartCountPeriodMs) {
        return;
    }
    const StreamSendRates rates = GetSendRates();
    // The rates and the count are divisors below. The update time is left alone in this case, so
    // the next packet tries again instead of waiting another period.
    if (rates.frameRate == 0 || rates.packetRate == 0 || m_lastPartitionCount == 0) {
        return;
    }
    m_lastPartCountUpdate = nowMs;
    const uint32_t count = m_lastPartitionCount;
    // The measured rate includes the parts made here. Dividing by the current count gives back the
    // caller's own rate; otherwise a split would look like more packets per frame and undo itself.
    const uint32_t perSecond = (rates.packetRate + count - 1) / count;
    const uint32_t estimate = (perSecond + rates.frameRate - 1) / rates.frameRate;
    if (minPackets != 0 && estimate >= 1) {
        m_lastPartitionCount = static_cast<uint16_t>((minPackets + estimate - 1) / estimate);
        if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
            (void)enc->UpdateFecInfo(std::min(estimate * m_lastPartitionCount, enc->GetMaxGroupDataCnt()));
        }
        TARN_LOG_ID(kTraceInfo, m_packetId, "estimatePKT:%d, minPkt:%d, m_lastPartitionCount:%d, pR:%u, fR:%u",
                    static_cast<int32_t>(estimate), static_cast<int32_t>(minPackets),
                    static_cast<int32_t>(m_lastPartitionCount), rates.packetRate, rates.frameRate);
    } else {
        TARN_LOG_ID(kTraceError, m_packetId, "Transpond pktNumAframe is 0, pkRate:%d, count:%d, fR:%d, minPkt:%d",
                    static_cast<int32_t>(rates.packetRate), static_cast<int32_t>(count),
                    static_cast<int32_t>(rates.frameRate), static_cast<int32_t>(minPackets));
    }
}

// ---- periodic work ----

void TarnStreamImpl::SendProcessEvent(uint32_t mask, uint64_t nowMs)
{
    (void)mask;
    if (m_direction != kStreamDirSend || m_rtpSender == nullptr) {
        return;
    }
    if (m_streamType == 0 || m_streamType == 2) {
        // The probe waits for more than 100 ms without media and repeats no sooner than after
        // another 30 ms. Losing the last packet of a burst leaves no gap for the receiver to
        // notice, so the sender has to act.
        if (GetLastMediaSendTime() + kTailSilenceMs < nowMs && m_lastTailProbe + kTailProbeGapMs < nowMs) {
            CriticalSectionScoped guard(m_processLock);
            CriticalSectionScoped send(m_sendPathLock);  // the send path numbers the packets
            if (m_connection != nullptr) {
                const SeqType last = m_rtpSender->GetLastSeqNum();
                const SeqType maxSent = m_connection->GetMaxSendSn(m_sendSsrc);
                // Compares the last number given out with the highest one sent. If they differ,
                // packets are still queued in the connection and the missing acknowledgement says
                // nothing about loss yet.
                if (maxSent.IsValid() == last.IsValid() && (!last.IsValid() || maxSent == last)) {
                    m_unackedTail = !m_maxAckedSeq.IsValid() || m_maxAckedSeq < last;
                    if (m_unackedTail && last.IsValid()) {
                        // Sends the last packet again through the normal resend path, which enters
                        // the process lock a second time on this thread. On the receive side,
                        // ProcessLastRecvSn sees the repeated number and makes the tail due at
                        // once.
                        ProcessRtcpNack(std::vector<SeqType>{last});
                        m_lastTailProbe = nowMs;
                    }
                } else {
                    m_unackedTail = false;  // packets of the stream are still queued
                }
            }
        }
    }
    if (m_streamType == 2) {
        DeliverNullPacket(nowMs);
    }
    // The frame rate is measured for RED audio streams, over at least a second, as the encoder of
    // such a stream is told it.
    if (m_streamType == 1 && m_fecType == kFecTypeRed && nowMs - m_lastFrameRateTime >= 1000) {
        StatFrameRate(nowMs);
    }
}

// Keeps a FEC group from staying open when the stream pauses. If the encoder has had no input for
// more than 30 ms, a null packet is put in. A last time of 0 means nothing was processed yet, and
// the comparison with nowMs keeps the subtraction from wrapping.
void TarnStreamImpl::DeliverNullPacket(uint64_t nowMs)
{
    CriticalSectionScoped guard(m_sendPathLock);
    const std::shared_ptr<FecEncBase> enc = FecEnc();
    if (enc == nullptr) {
        return;
    }
    const uint64_t last = enc->GetLastProcTime();
    if (last != 0 && last < nowMs && nowMs - last > kNullPacketGapMs) {
        enc->InputNullPacket();
    }
}

void TarnStreamImpl::StatFrameRate(uint64_t nowMs)
{
    // Frames counted since the last turn; one taken later counts in the next.
    const uint32_t counted = m_audioFramesCounted.exchange(0);
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
        CriticalSectionScoped send(m_sendPathLock);
        enc->SetFrameRate(counted);
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "m_estFrameRate : %d", static_cast<int32_t>(counted));
    m_frameRate = counted;
    m_lastFrameRateTime = nowMs;
}

// ---- statistics ----

int32_t TarnStreamImpl::GetSendStatistics(QueltoStreamSendStats& stats)
{
    if (m_direction != kStreamDirSend) {
        return -1;
    }
    (void)memset_s(&stats, sizeof(stats), 0, sizeof(stats));
    const StreamSendRates r = GetSendRates();
    stats.encBitrate = r.rtpBitrate + r.rtpHeadBitrate;
    stats.fecBitrate = r.fecBitrate;
    stats.arqBitrate = r.arqBitrate;
    stats.packetRate = r.packetRate;
    {
        CriticalSectionScoped send(m_sendPathLock);  // the turn's QoS reports and shares write them
        stats.rtt = m_netStatus.rtt;
        stats.remoteLostRate = static_cast<uint32_t>(m_netStatus.loss);
        stats.availableEncBitrate = m_encBitrate;
        stats.redRate = m_redRate;
        stats.remoteJitter = m_report.jitter;
    }
    StreamSendPktStatistic pkt;
    StreamSendFrameStatistic frame;
    if (m_connection != nullptr) {
        m_connection->GetStreamSendStatistics(m_streamId, pkt, frame);
    }
    stats.sendGapCount = pkt.gapCount;
    stats.sendFrameRate = frame.frameRate;
    stats.sendFrameCnt = frame.frameCount;
    stats.recvKeyRequestCnt = m_firCount;
    stats.recvNackRequestCnt = m_nackCount;
    if (m_nackStore != nullptr) {
        TarnSendStatistic nack;
        m_nackStore->GetStreamNackStatistic(nack);
        stats.nackResponsePktCnt = nack.resent;
        // Requested packets that were not resent, added up over the reasons the store keeps apart.
        stats.nackNotRspCnt = nack.notInStore + nack.beforeKey + nack.tooEarly + nack.dropped + nack.expired;
    }
#if defined(TARN_BUILD_CARRIER)
    stats.pacingSendMaxDelay = static_cast<uint32_t>(frame.maxDelayUs);
    stats.pacingSendAveDelay = static_cast<uint32_t>(frame.avgDelayUs);
    stats.sendGapTime = pkt.gapTimeUs;
    stats.sendPacketCnt = pkt.sendPackets;
    stats.inputFrameCnt = m_inputFrameCount;
    stats.nackDataSize = GetNackSize();
#else
    stats.pacingSendMaxDelay = frame.maxDelayUs;
    stats.pacingSendAveDelay = frame.avgDelayUs;
    stats.sendGapTime = pkt.gapTimeUs;
    stats.inputFrameCnt = 0;
#endif
    return 0;
}

// ---- send-side feedback: tail acknowledgement, long-term reference
// requests and loss analysis with the LTR switch, key-frame requests and
// audio network summaries ----

void TarnStreamImpl::NotifyIdrRequest(uint64_t nowMs)
{
    if (m_attr.streamType != 0) {
        return;
    }
    // The turn, a lagging queue and received RTCP all ask.
    CriticalSectionScoped guard(m_processLock);
#if defined(TARN_BUILD_CARRIER)
    const uint64_t interval = kMinIdrIntervalMs;
#else
    // A new key frame needs time to reach the receiver, and requests sent before that are still
    // about the old loss. With an up delay of 50 and a round trip of 80 the interval is 260 ms;
    // below 100 in sum, the floor of 200 applies.
    const uint64_t interval = std::max<uint64_t>(kMinIdrIntervalMs, 2ull * (m_upDelay + m_netStatus.rtt));
#endif
    // The flag lets the first request through whatever the clock says. The time is noted even if
    // no callback is set, so the spacing does not depend on one.
    if (m_hasIdrRequest && nowMs - m_lastIdrRequest < interval) {
        return;
    }
    m_hasIdrRequest = true;
    m_lastIdrRequest = nowMs;
    if (const std::shared_ptr<StreamNotifyCallback> events = Events()) {
        events->NotifyIdrRequest(m_packetId.streamId);
        TARN_LOG_ID(kTraceInfo, m_packetId, "Idr request");
    }
}

// Records the highest number the receiver has confirmed, against which the tail probe compares the
// last one sent. The low 16 bits are the RTP number; the high 16 count only in big-number mode.
// There 0x00020005 means number 5 with high part 2.
void TarnStreamImpl::ProcessRtcpMaxsn(uint32_t value)
{
    CriticalSectionScoped guard(m_processLock);  // the tail probe reads it
    SeqType s(static_cast<uint16_t>(value & 0xFFFFu));
    if (m_rtpSender != nullptr && m_rtpSender->GetLastSeqNum().IsBigSeqNumMode()) {
        s.SetHighSeqNum(static_cast<uint16_t>(value >> 16));
    }
    // Reports can arrive out of order, so an older one must not lower the mark and make a
    // confirmed tail look open again.
    if (!m_maxAckedSeq.IsValid() || m_maxAckedSeq < s) {
        m_maxAckedSeq = s;
    }
}

// Passes the receiver's confirmation of a long-term reference frame to the caller, completed with
// the current round trip and loss. False means nothing was passed on, because the feature or its
// event is off or no frame was named.
bool TarnStreamImpl::ProcessRtcpRpsi(TarnLtrfFeedback& feedback)
{
    if (!m_enableLtrf || feedback.frameTimestamp == 0 || m_eventEnabled.ltr == 0) {
        return false;
    }
    CriticalSectionScoped guard(m_processLock);
    feedback.useLtr = m_useLtrf ? 1 : 0;
    feedback.rtt = m_meanRtt;
    feedback.aveLostRate = m_avgLossRate;
    TARN_LOG_ID(kTraceInfo, m_packetId, "frameTs %u, rtt %u, useLtrf %d, lossRate %.2f", feedback.frameTimestamp,
                feedback.rtt, m_useLtrf ? 1 : 0, static_cast<double>(m_avgLossRate));
    if (const std::shared_ptr<StreamNotifyCallback> events = Events()) {
        events->NotifyLtrEvent(m_packetId.streamId, feedback);
    }
    // Kept for SetLtrFeedback, which has no frame of its own to name when it announces a switch.
    m_ltrFrameTs = feedback.frameTimestamp;
    return true;
}

// Takes a loss report from the receiver, has the loss spread analysed, and lets SetLtrFeedback
// decide on long-term references. The average stored here also goes into later resend decisions
// and feedback events.
void TarnStreamImpl::ProcessRtcpXrLossRle(RtcpPacketXRLossRLEItem& item)
{
    if (!m_enableLtrf || m_eventEnabled.ltr == 0) {
        return;
    }
    CriticalSectionScoped guard(m_processLock);
    if (item.numChunkBytes > kXrChunkLimit) {
        TARN_LOG_ID(kTraceError, m_packetId, "BeginSeq %u, EndSeq %u", item.beginSeq, item.endSeq);
        return;
    }
    uint8_t bits[kXrChunkLimit] = {};
    if (memcpy_s(bits, sizeof(bits), item.chunks, kXrChunkLimit) != 0) {
        return;
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "m_lastPktStSnInXr %u, m_lastPktEdSnInXr %u, begin %u, end %u",
                m_lastPktStSnInXr, m_lastPktEdSnInXr, item.beginSeq, item.endSeq);
    // Sharing either end with the previous report is enough to skip this one, so the same losses
    // are not weighed twice.
    if (item.beginSeq == m_lastPktStSnInXr || item.endSeq == m_lastPktEdSnInXr) {
        return;  // analysed already
    }
    if (m_xr == nullptr) {
        return;
    }
    const uint32_t rate = GetSendRates().frameRate;
    // If no frame rate was measured from sent packets, the stream's stored frame rate is used
    // instead.
    const XrLossResult r = m_xr->AnalyzeLostDistribution(item.beginSeq, item.endSeq, bits, rate != 0 ? rate : m_frameRate);
    m_avgLossRate = r.avgLossRate;
    m_lastPktStSnInXr = item.beginSeq;
    m_lastPktEdSnInXr = item.endSeq;
    SetLtrFeedback(r.overThresholdCount);
}

// Switches the use of long-term references on quickly and off slowly. The caller is told when the
// state changes and not on each report. Both switches use the newest frame confirmed through
// ProcessRtcpRpsi.
void TarnStreamImpl::SetLtrFeedback(uint16_t lossTimes, uint64_t nowMs)
{
    CriticalSectionScoped guard(m_processLock);
    TARN_LOG_ID(kTraceInfo, m_packetId,
                "meanrtt %u, losttimes %u, m_avgLossRate %.2f, m_encBitrate %u, m_useLtrf %d, nowtime %llu,"
                "m_enbleUseLtrTime %llu, framets %u",
                m_meanRtt, lossTimes, static_cast<double>(m_avgLossRate), m_encBitrate, m_useLtrf ? 1 : 0,
                static_cast<unsigned long long>(nowMs), static_cast<unsigned long long>(m_enbleUseLtrTime),
                m_ltrFrameTs);
    // Either condition is enough. Two loss bursts count only with a round trip above 140 ms, where
    // resends come late; an average loss of 0.36 counts at any round trip.
    const bool bad = (lossTimes >= 2 && m_meanRtt > kLtrBadRttMs) || m_avgLossRate > kLtrBadLoss;
    TarnLtrfFeedback fb;
    fb.frameTimestamp = m_ltrFrameTs;
    fb.rtt = m_meanRtt;
    fb.aveLostRate = m_avgLossRate;
    if (bad && !m_useLtrf && m_encBitrate >= kLtrMinEncBitrate) {
        m_useLtrf = true;
        m_enbleUseLtrTime = nowMs;
        TARN_LOG_ID(kTraceInfo, m_packetId, "is to use LTRF");
        fb.useLtr = 1;
        if (const std::shared_ptr<StreamNotifyCallback> events = Events()) {
            events->NotifyLtrEvent(m_packetId.streamId, fb);
        }
    } else if (!bad && m_useLtrf && nowMs - m_enbleUseLtrTime > kSendLtrHoldMs) {
        m_useLtrf = false;
        fb.useLtr = 0;
        if (const std::shared_ptr<StreamNotifyCallback> events = Events()) {
            events->NotifyLtrEvent(m_packetId.streamId, fb);
        }
        TARN_LOG_ID(kTraceInfo, m_packetId, "is not to use LTRF");
    }
}

// Handles the receiver's request for a key frame, the far end of SendFir. The request is counted
// even when NotifyIdrRequest holds it back because another one was just made. With the event
// disabled it is neither counted nor passed on.
void TarnStreamImpl::ProcessRtcpIdrRequest(RtcpPacketPSFBFIRItem& item)
{
    TARN_LOG_ID(kTraceDebug, m_packetId, "Rtcp packrt Fir item seqNum %u", item.seqNum);
    if (m_eventEnabled.keyFrameRequest == 0) {
        return;
    }
    CriticalSectionScoped guard(m_processLock);
    ++m_firCount;
    NotifyIdrRequest();
}

// The receiver's audio network summary matters to the RED encoder alone. It is handed over under
// the send-path lock, because packets go through the same encoder under that lock.
void TarnStreamImpl::ProcessRtcpAudioNetInfo(AudioNetInfo& info)
{
    const std::shared_ptr<FecEncBase> enc = FecEnc();
    if (m_fecType == kFecTypeRed && enc != nullptr) {
        CriticalSectionScoped send(m_sendPathLock);
        enc->UpdataNetInfo(info);
    }
}

}  // namespace tarn
