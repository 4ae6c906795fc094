/*
 * Cuts an RTP payload into several raw packets for sending and puts received parts back together.
 * Divide and NoDividePkt fill raw packets from a parsed header and keep no state. JointPacket
 * collects parts in groups keyed by e2eSeqNum, sorted by part index, and Joint builds one pooled
 * packet when a group is full. Full groups stay, so that repeated parts are recognised, until
 * CleanInvaildPkt removes those below the point set by UpdateOutThreshold. The groups own a
 * reference on each part and are guarded by m_lock.
 */
#include "packet/packet_partition.h"

#include "base/tarn_log.h"
#include "rtp/rtp_sender.h"
#include "zorvic.h"

namespace tarn {

PacketPartition::PacketPartition(const TarnPacketId& id, uint32_t poolIndex, BufferPool<RtpPacket>* pool)
    : m_id(id), m_poolIndex(poolIndex), m_pool(pool)
{
    TARN_LOG_ID(kTraceInfo, m_id, "enter stream %u, connection %u", id.streamId, id.connectionId);
}

PacketPartition::~PacketPartition()
{
    TARN_LOG_ID(kTraceInfo, m_id, "enter");
    CriticalSectionScoped guard(m_lock);
    for (auto& kv : m_groups) {
        DropParts(kv.second);
    }
    m_groups.clear();
}

// The list holds plain pointers, so clearing it or erasing its group without this would lose the
// references for good. Callers hold m_lock.
void PacketPartition::DropParts(PartList& parts)
{
    for (BufferWrapper<RtpPacket>* w : parts) {
        w->DecReference();
    }
    parts.clear();
}

void PacketPartition::RawPktInfoInit(RawPacket& raw, const RTPHeader& header, TarnPacketInfo info)
{
    // The wire bytes start the pooled packet, so its header can be reused.
    raw.fwdPacket = reinterpret_cast<const RtpPacket*>(header.packet);
    // Length of the whole header in front of the payload, including the CSRC list and the
    // extension. fwdPacket above takes no reference, so header.packet must stay alive while raw
    // uses it.
    raw.fwdHeaderLen = kRtpHeaderLen + header.csrcLength + header.extLength;
    raw.marker = header.marker;
    raw.first = header.firstOfFrame;
    raw.payloadType = header.payloadType;
    raw.timestamp = header.timestamp;
    raw.forwarding = 1;
    raw.rtmHasValue2 = 1;

    raw.mediaKind = info.mediaKind;
    raw.metadata = info.metadata;
    raw.frameInputTime = info.frameInputTime;
    raw.rtmFlag = static_cast<uint8_t>(info.rtd.rtmFlag);
    raw.rtmType = info.rtd.rtmType;
    raw.rtmValue1 = info.rtd.rtmValue1;
    raw.rtmValue2 = info.rtd.rtmValue2;
    if (info.mediaKind == kMediaKindAudio) {
        raw.streamNalType = kStreamNalAudioData;
        raw.audioLevel = info.audio.audioLevel;
        raw.vad = info.audio.voiceActivity == 1 ? 1 : 0;
        raw.audioFrameType = info.audio.audioFrameType;
        raw.layerId = info.audio.layerId;
    } else if (info.mediaKind == kMediaKindVideo) {
        // A frame type code of 0 means a key frame; other values are treated as inter frames.
        // Media kinds other than audio and video keep the defaults of these fields.
        raw.streamNalType = header.frameTypeCode == 0 ? kStreamNalKey : kStreamNalInter;
        raw.keyFrame = header.frameTypeCode == 0 ? 1 : 0;
        raw.refFrameId = info.video.refFrameId;
        raw.layerId = info.video.layerId;
        raw.frameId = info.video.frameId;
        raw.tempId = info.video.tempId;
        raw.ltrf[2] = info.video.ltrFlag;
        if (info.video.refCount != 0) {
            raw.refCount = info.video.refCount;
            raw.refs.AssignFrom(info.video.refList, info.video.refCount);
        }
    }
}

void PacketPartition::NoDividePkt(const RTPHeader& header, TarnPacketInfo info, std::vector<RawPacket>& out)
{
    RawPacket raw;
    RawPktInfoInit(raw, header, info);
    raw.AddPiece(header.payload, header.payloadLength);
    out.push_back(raw);
}

void PacketPartition::Divide(const RTPHeader& header, uint32_t count, TarnPacketInfo info,
                             std::vector<RawPacket>& out)
{
    if (count <= 1) {
        NoDividePkt(header, info, out);
        return;
    }
    // The remainder is spread one byte at a time over the first parts: 10 bytes in 3 parts become
    // 4, 3 and 3. With more parts than bytes the last ones are empty: 2 bytes in 3 parts give 1, 1
    // and 0.
    uint32_t base = header.payloadLength / count;
    uint32_t rest = header.payloadLength % count;
    const uint8_t* pos = header.payload;
    for (uint32_t i = 0; i < count; ++i) {
        RawPacket raw;
        RawPktInfoInit(raw, header, info);
        // The init copied both flags from the header. They may stand on one part each, first on
        // the opening part and marker on the closing one, or the receiver would see several frame
        // starts and ends.
        raw.marker = 0;
        raw.first = 0;
        if (i == 0) {
            raw.first = header.firstOfFrame;
        }
        if (i == count - 1) {
            raw.marker = header.marker;
        }
        uint32_t len = rest > 0 ? base + 1 : base;
        raw.AddPiece(pos, len);
        pos += len;
        if (rest > 0) {
            --rest;
        }
        out.push_back(raw);
    }
}

bool PacketPartition::JointPacket(BufferWrapper<RtpPacket>*& in, BufferWrapper<RtpPacket>*& out)
{
    RtpPacket* p = in != nullptr ? in->GetElement() : nullptr;
    // A packet that is not a part of a larger one passes straight through: out is in, and the
    // result is false. A part that is merely stored also returns false but leaves out untouched,
    // so the caller should set out beforehand to tell the two apart.
    if (p == nullptr || !p->multiPart || p->partCount <= 1 || !p->e2eSeqNum.IsValid()) {
        out = in;
        return false;
    }
    CriticalSectionScoped guard(m_lock);
    auto it = m_groups.find(p->e2eSeqNum);
    if (it != m_groups.end()) {
        // A full group has already been handed to Joint. Stopping here keeps a repeated part from
        // joining and delivering the same packet again.
        if (it->second.size() >= p->partCount) {
            TARN_LOG_ID(kTraceWarn, m_id,
                        "insert to pp, pp is compelte, return, sn:%llu, e2eSn:%llu, ts:%u, partID:%d, partCount:%d",
                        U(p->seqNum.SeqNum()), U(p->e2eSeqNum.SeqNum()), p->timestamp, p->partIndex, p->partCount);
            return false;
        }
        if (AddToPartitionList(it->second, *in)) {
            return Joint(it->second, out);
        }
        return false;
    }
    in->IncReference();
    m_groups[p->e2eSeqNum].push_back(in);
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceDebug, m_id, "insert to pp, new sn:%llu, e2eSn:%llu, ts:%u, partID:%d, partCount:%d, len:%u",
                U(p->seqNum.SeqNum()), U(p->e2eSeqNum.SeqNum()), p->timestamp, p->partIndex, p->partCount, p->length);
#else
    TARN_LOG_ID(kTraceInfo, m_id, "insert to pp, new sn:%llu, e2eSn:%llu, ts:%u, partID:%d, partCount:%d, len:%u",
                U(p->seqNum.SeqNum()), U(p->e2eSeqNum.SeqNum()), p->timestamp, p->partIndex, p->partCount, p->length);
#endif
    return false;
}

bool PacketPartition::AddToPartitionList(PartList& parts, BufferWrapper<RtpPacket>& part)
{
    RtpPacket* p = part.GetElement();
    // Searches from the back, so a part that arrives in order needs one comparison. With 0, 1 and
    // 3 held, part 2 steps over 3, stops at 1 and goes in between.
    auto pos = parts.end();
    bool replaced = false;
    while (pos != parts.begin()) {
        auto prev = std::prev(pos);
        uint8_t idx = (*prev)->GetElement()->partIndex;
        if (idx == p->partIndex) {
            TARN_LOG_ID(kTraceError, m_id, "same partId, sn:%llu, e2eSn:%llu, partID:%u", U(p->seqNum.SeqNum()),
                        U(p->e2eSeqNum.SeqNum()), p->partIndex);
            // The newer copy takes the old one's place, with its reference taken first in case
            // both are the same packet. The list does not grow, so no index is counted twice and
            // its size tells when the group is full.
            part.IncReference();
            (*prev)->DecReference();
            *prev = &part;
            replaced = true;
            break;
        }
        if (idx < p->partIndex) {
            break;
        }
        pos = prev;
    }
    if (!replaced) {
        part.IncReference();
        parts.insert(pos, &part);
    }
    if (parts.size() >= p->partCount) {
        return true;
    }
    TARN_LOG_ID(kTraceWarn, m_id, "insert to pp, return, sn:%llu, e2eSn:%llu, ts:%u, partID:%u, partCount:%u, size:%d",
                U(p->seqNum.SeqNum()), U(p->e2eSeqNum.SeqNum()), p->timestamp, p->partIndex, p->partCount,
                static_cast<int32_t>(parts.size()));
    return false;
}

bool PacketPartition::Joint(PartList& parts, BufferWrapper<RtpPacket>*& out)
{
    BufferWrapper<RtpPacket>* joined = m_pool != nullptr ? m_pool->AcquireBuffer(m_poolIndex) : nullptr;
    if (joined == nullptr || parts.empty()) {
        TARN_LOG_ID(kTraceError, m_id, "acquireBuffer failed");
        if (joined != nullptr) {
            m_pool->ReleaseBuffer(joined);
        }
        return false;
    }
    // This reference goes to the caller with a finished packet. From here on a failure gives it up
    // through fail, while the return above, before it is taken, uses ReleaseBuffer.
    joined->IncReference();
    RtpPacket& dst = *joined->GetElement();
    // A pooled packet can still carry fields of its last use. The first part then supplies the
    // header and the start of the payload.
    dst = RtpPacket();
    CopyRtpPacket(*parts.front()->GetElement(), dst);
    // A failed join hands nothing out: the caller would take a half-built
    // packet for a packet passed through.
    auto fail = [&]() {
        joined->DecReference();
        out = nullptr;
        return false;
    };
    if (dst.payload == nullptr) {
        // Finds the payload by counting back from the end: length 120 with 100 payload bytes and
        // no trailer puts it at offset 20.
        dst.payload = dst.data + (dst.length - dst.payloadLen - dst.trailerLen);
    }
    for (auto it = std::next(parts.begin()); it != parts.end(); ++it) {
        const RtpPacket& part = *(*it)->GetElement();
        // Signed, so a length above the capacity gives a negative room and fails, where an
        // unsigned difference would wrap to a huge size. memcpy_s also fails if the part is larger
        // than the room.
        int32_t room = static_cast<int32_t>(kRtpPacketCapacity) - static_cast<int32_t>(dst.length);
        uint8_t* at = dst.payload + dst.payloadLen;
        if (part.payloadLen > 0 &&
            (room < 0 || memcpy_s(at, static_cast<size_t>(room < 0 ? 0 : room), part.payload, part.payloadLen) != 0)) {
            TARN_LOG_ID(kTraceError, m_id, "dst.cap:%d, dst.streamLen:%u, pkt.streamLen:%u", room, dst.payloadLen,
                        part.payloadLen);
            return fail();
        }
        dst.length += part.payloadLen;
        dst.payloadLen += part.payloadLen;
        if (part.recovered) {
            dst.recovered = 1;
        }
    }
    const RtpPacket& last = *parts.back()->GetElement();
    dst.trailer = dst.payload + dst.payloadLen;
    if (last.trailer != nullptr && last.trailerLen > 0) {
        int32_t room = static_cast<int32_t>(kRtpPacketCapacity) - static_cast<int32_t>(dst.length);
        if (room < 0 || memcpy_s(dst.trailer, static_cast<size_t>(room < 0 ? 0 : room), last.trailer, last.trailerLen) != 0) {
            TARN_LOG_ID(kTraceError, m_id, "dst.cap:%d, paddingLen:%u", room, last.trailerLen);
            return fail();
        }
    }
    dst.trailerLen = last.trailerLen;
    dst.marker = last.marker;
    if (dst.marker) {
        // The header bytes came from the first part, where Divide leaves the marker off. Taking
        // them from the last part brings the marker bit into the wire bytes, along with that
        // part's other header fields.
        uint32_t hdr = kRtpHeaderLen + dst.extLen;
        if (hdr > last.length || memcpy_s(dst.data, kRtpPacketCapacity, last.data, hdr) != 0) {
            TARN_LOG_ID(kTraceError, m_id, "extendLength %u", dst.extLen);
            return fail();
        }
    }
    out = joined;
    return true;
}

void PacketPartition::UpdateOutThreshold(const SeqType& seq, const uint32_t& timestamp)
{
    CriticalSectionScoped guard(m_lock);
    if (m_thresholdSeq.IsValid() && m_thresholdSeq.SeqNum() == seq.SeqNum() && m_thresholdTs == timestamp) {
        return;
    }
    // The number is compared with the group keys in CleanInvaildPkt, so it must be an e2eSeqNum.
    // The timestamp plays no part in the cleaning.
    m_thresholdSeq = seq;
    m_thresholdTs = timestamp;
}

void PacketPartition::CleanInvaildPkt()
{
    CriticalSectionScoped guard(m_lock);
    if (m_groups.empty() || !m_thresholdSeq.IsValid()) {
        return;
    }
    // The cap limits how long one call holds the lock; what is left waits for the next call.
    // Stopping at the first group not below the threshold relies on the map's ascending order. The
    // group at the threshold itself is kept.
    for (int32_t n = 0; n < kMaxCleanPerCall && !m_groups.empty(); ++n) {
        auto it = m_groups.begin();
        if (!(it->first < m_thresholdSeq)) {
            break;
        }
        DropParts(it->second);
        m_groups.erase(it);
    }
}

void PacketPartition::Clear()
{
    CriticalSectionScoped guard(m_lock);
    for (auto& kv : m_groups) {
        DropParts(kv.second);
    }
    m_groups.clear();
    // With an invalid threshold CleanInvaildPkt does nothing, so groups of a new run are not
    // measured against the old numbers.
    m_thresholdSeq = SeqType();
    m_thresholdTs = 0;
}

size_t PacketPartition::GroupCount()
{
    CriticalSectionScoped guard(m_lock);
    return m_groups.size();
}

}  // namespace tarn
