/*
 * Builds outgoing RTP packets inside the buffer of an RtpPacket. BuildPacket first sizes the
 * extension block with CalcExtHeaderLen, then writes a new header or rewrites a forwarded one in
 * place, and finally appends the payload pieces and the trailer. Sizing and filling must agree,
 * since the payload starts right after the computed length. The sender keeps two running numbers,
 * one for each header written and one for the end-to-end element, and no lock guards them. The
 * free functions at the end renumber or copy finished packets without using a sender.
 */
#include "rtp/rtp_sender.h"

#include <cstring>

#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

namespace {
constexpr uint32_t kExtStart = kRtpHeaderLen;   // 0xBEDE header
constexpr uint32_t kElemStart = kRtpHeaderLen + 4;
constexpr uint32_t kBweElemLen = 12;
}  // namespace

RtpSender::RtpSender(uint32_t streamId) : m_streamId(streamId) {}

int32_t RtpSender::SetRtpParams(const TarnRtpParams& params)
{
    m_payloadType = params.pt;
    m_enableBwe = (params.enableBwe == 1);
    m_bweId = params.bweId;
    m_enableRef = (params.enableRef == 1);
    m_bigSeqMode = (params.enableBigSeq == 1);
    // The number is raised before each write, so the first packet carries initSeq + 1: with
    // initSeq 100 the wire shows 101.
    m_seqNum = SeqType(params.initSeq);
    if (m_bigSeqMode) {
        m_seqNum.SetHighSeqNum(params.initHighSeq);
    }
    // Copied after the high half is set, so both counters start alike and in the same mode.
    m_e2eSeqNum = m_seqNum;
    m_enableRtm = (params.enableRtm != 0);
    m_rtmId = params.rtmId;
    TARN_LOG(kTraceDebug,
             "pt %d, enableRef %d, refId %u, enableBwe %d, bweId %u, initSeq %u, enableBigSeq %d, enableE2ESn:%d, "
             "snId:%u",
             params.pt, params.enableRef, params.refId, params.enableBwe, params.bweId, params.initSeq,
             params.enableBigSeq, params.enableE2ESN, params.e2eSnID);
    return 0;
}

// Can be called in mid-stream: the counters change mode but are not restarted. These parameters,
// not those of SetRtpParams, decide which optional elements CalcExtHeaderLen counts, apart from
// BWE, RTM and the reference switch.
int32_t RtpSender::SetRtpExtHeadParams(const QueltoRTPExtHeadParams& params)
{
    m_extParams = params;
    m_bigSeqMode = (params.enableBigSeq != 0);
    if (m_bigSeqMode) {
        // A counter already in big mode keeps its high half; resetting it would make the numbers
        // jump back.
        if (!m_seqNum.IsBigSeqNumMode()) {
            m_seqNum.SetHighSeqNum(0);
        }
        if (!m_e2eSeqNum.IsBigSeqNumMode()) {
            m_e2eSeqNum.SetHighSeqNum(0);
        }
    } else {
        m_seqNum.SetHighToNomal();
        m_e2eSeqNum.SetHighToNomal();
    }
    return 0;
}

void RtpSender::SetCodecType(uint32_t type)
{
    // Types other than 1, 2 and 3 are stored as 4.
    m_codecType = (type == 1 || type == 2 || type == 3) ? type : 4;
}

// Six fixed bytes plus two for each reference, rounded up to a multiple of 4 because the block
// length is counted in words. One reference gives 8 bytes, two or three give 12.
uint32_t RtpSender::VideoInfoLen(uint32_t refCount)
{
    uint32_t n = refCount > kMaxWireRefs ? kMaxWireRefs : refCount;
    return (6 + 2 * n + 3) & ~3u;
}

uint32_t RtpSender::E2ELen() const
{
#if defined(TARN_BUILD_CARRIER)
    // The longer form has room for the high half of the number; this build uses it whatever the
    // big sequence setting is.
    return 8;
#else
    return m_extParams.enableBigSeq ? 8 : 4;
#endif
}

// Computes the block size and records in flags which elements FillRtpExtHeader has to write. Bits
// are only added, so the caller passes flags as 0. BWE has no bit, as both methods test
// m_enableBwe themselves. BWE, big sequence and an 8-byte end-to-end element give 12 + 4 + 8 = 24,
// plus 4 for the block header, 28 in all.
uint32_t RtpSender::CalcExtHeaderLen(const RawPacket& raw, uint8_t& flags, uint32_t& size, bool shortExt) const
{
    uint32_t s = 0;
    if (m_enableBwe) {
        s += kBweElemLen;
    }
    if (m_extParams.enableBigSeq) {
        s += 4;
        flags |= kExtFlagBigSeq;
    }
    // The short form stops after BWE and the big sequence element.
    if (!shortExt) {
        if (m_extParams.enableE2ESeq) {
            s += E2ELen();
            flags |= kExtFlagE2E;
        }
        if (raw.metadata != 0) {
            s += 4;
            flags |= kExtFlagMetadata;
        }
        if (m_enableRef) {
            // Video and audio information exclude each other, and video wins if both are enabled.
            if (m_extParams.enableVideoInfo) {
                s += VideoInfoLen(raw.refCount);
                flags |= kExtFlagVideoInfo;
            } else if (m_extParams.enableAudioInfo) {
                s += 4;
                flags |= kExtFlagAudioInfo;
            }
        }
        if (m_enableRtm) {
            s += raw.rtmHasValue2 ? 8 : 4;
            flags |= kExtFlagRtm;
        }
    }
    // Without elements there is no block header either, and FillRtpHeader then leaves the
    // extension bit unset.
    size = (s == 0) ? 0 : s + 4;
    return size;
}

// Writes the elements one after another, with pos always at the next free byte. It expects zeroed
// bytes and an already raised m_seqNum, both provided by FillRtpHeader. A new element needs the
// same length here and in CalcExtHeaderLen, or the payload would overlap the block or leave a gap.
void RtpSender::FillRtpExtHeader(const RawPacket& raw, uint8_t flags, RtpPacket& packet, ExtE2EInfo& e2e)
{
    uint8_t* d = packet.data;
    d[0] |= 0x10;
    AssignUWord16ToBuffer(d + kExtStart, kOneByteExtProfile);
    uint32_t pos = kElemStart;

    if (m_enableBwe) {
        // The low nibble holds the length minus 2, here 10, and the reader adds the 2 again.
        d[pos] = static_cast<uint8_t>((m_bweId << 4) | (kBweElemLen - 2));
        // Bit 0 announces a transport number to the reader. That number and the send time stay
        // zero in this method.
        d[pos + 1] = static_cast<uint8_t>((raw.tempId << 4) | 0x03);
        packet.bweFlag = 1;
        pos += kBweElemLen;
    }
    if (flags & kExtFlagBigSeq) {
        d[pos] = static_cast<uint8_t>((kBigSeqExtId << 4) | 2);
        AssignUWord16ToBuffer(d + pos + 1, m_seqNum.HighSeqNum());
        // Kept so that RebuildPacket and ModifySeqNum can patch the high half later. Offset 0 lies
        // in the fixed header and therefore serves as "no such element".
        packet.bigSeqPos = pos + 1;
        pos += 4;
    }
    if (flags & kExtFlagE2E) {
        uint32_t len = E2ELen();
        // A number assigned by the caller is used as it is. Otherwise the next one is drawn and
        // handed back through e2e, but assigned is not set here, so that is up to the caller if
        // several parts are to share the number.
        if (!e2e.assigned) {
            ++m_e2eSeqNum;
            e2e.e2eSeqNum = m_e2eSeqNum;
        }
        d[pos] = static_cast<uint8_t>((kE2EExtId << 4) | (len - 2));
        d[pos + 1] = static_cast<uint8_t>((e2e.partCount << 4) | (e2e.partID & 0x0F));
        AssignUWord16ToBuffer(d + pos + 2, e2e.e2eSeqNum.LowSeqNum());
        if (len == 8) {
            AssignUWord16ToBuffer(d + pos + 4, e2e.e2eSeqNum.HighSeqNum());
        }
        packet.e2eSeqNum = e2e.e2eSeqNum;
        packet.partCount = e2e.partCount;
        packet.partIndex = e2e.partID;
        packet.multiPart = e2e.partCount > 1 ? 1 : 0;
        pos += len;
    }
    if (flags & kExtFlagMetadata) {
        d[pos] = static_cast<uint8_t>((kMetadataExtId << 4) | 2);
        AssignUWord24ToBuffer(d + pos + 1, raw.metadata);
        // Only 24 bits fit the element, and the packet keeps the same reduced value that the peer
        // will read.
        packet.metadata = raw.metadata & 0xFFFFFFu;
        pos += 4;
    }
    if (flags & kExtFlagVideoInfo) {
        // VideoInfoLen applies the same limit, so the length stays equal to what CalcExtHeaderLen
        // counted from the full reference count.
        uint32_t n = raw.refCount > kMaxWireRefs ? kMaxWireRefs : raw.refCount;
        uint32_t len = VideoInfoLen(n);
        d[pos] = static_cast<uint8_t>((kVideoInfoExtId << 4) | (len - 2));
        d[pos + 1] = static_cast<uint8_t>((raw.first ? 0x80 : 0) | (raw.marker ? 0x40 : 0) |
                                          ((raw.frameTypeCode & 0x03) << 4) | (raw.ltrf[1] ? 0x08 : 0));
        AssignUWord16ToBuffer(d + pos + 2, static_cast<uint16_t>(raw.frameId));
        d[pos + 4] = static_cast<uint8_t>(((raw.tempId & 0x0F) << 4) | (raw.layerId & 0x0F));
        d[pos + 5] = static_cast<uint8_t>(n);
        for (uint32_t i = 0; i < n; ++i) {
            AssignUWord16ToBuffer(d + pos + 6 + 2 * i, static_cast<uint16_t>(raw.refs[i]));
        }
        packet.tempId = raw.tempId;
        packet.layerId = raw.layerId;
        packet.frameId = raw.frameId;
        packet.refCount = raw.refCount;
        packet.refs.AssignFrom(raw.refs, raw.refCount);
        pos += len;
    }
    if (flags & kExtFlagRtm) {
        uint8_t has2 = raw.rtmHasValue2 ? 1 : 0;
        // With a second value the nibble is 4 + 2 = 6, which means 8 bytes; without it the nibble
        // is 2 and the element has 4 bytes.
        d[pos] = static_cast<uint8_t>((m_rtmId << 4) | (has2 << 2) | 2);
        d[pos + 1] = static_cast<uint8_t>((raw.first ? 0x80 : 0) | (raw.marker ? 0x40 : 0) |
                                          (raw.rtmFlag ? 0x20 : 0) | (has2 ? 0x10 : 0));
        AssignUWord16ToBuffer(d + pos + 2, raw.rtmValue1);
        if (has2) {
            AssignUWord16ToBuffer(d + pos + 4, raw.rtmValue2);
        }
        pos += has2 ? 8 : 4;
    }
    if (flags & kExtFlagAudioInfo) {
        d[pos] = static_cast<uint8_t>((kAudioInfoExtId << 4) | 2);
        d[pos + 1] = static_cast<uint8_t>((raw.vad ? 0x80 : 0) | (raw.audioLevel & 0x7F));
        // Only the low byte of the frame id is sent: frame 300 goes out as 44.
        d[pos + 2] = static_cast<uint8_t>(raw.frameId & 0xFF);
        d[pos + 3] = static_cast<uint8_t>(((raw.layerId & 0x07) << 3) | (raw.first ? 0x80 : 0) |
                                          (raw.marker ? 0x40 : 0));
        pos += 4;
    }
    // Written last, when the total is known. Each element length is a multiple of 4, so the
    // division leaves no remainder: 24 bytes of elements give 6 words.
    AssignUWord16ToBuffer(d + kExtStart + 2, static_cast<uint16_t>((pos - kElemStart) / 4));
}

void RtpSender::FillRtpHeader(const RawPacket& raw, uint8_t flags, uint32_t extLen, RtpPacket& packet,
                              ExtE2EInfo& e2e)
{
    uint8_t* d = packet.data;
    // Reused buffers keep old bytes; unwritten element bytes must read as zero.
    std::memset(d, 0, kRtpHeaderLen + extLen);
    // Version 2 with no padding, extension or CSRC entries; the padding and extension bits are
    // added only when needed.
    d[0] = 0x80;
    packet.trailer = nullptr;
    packet.trailerLen = 0;
    // The trailer pointer still refers to the memory of raw. BuildPacket copies the bytes behind
    // the payload and then redirects the pointer. FEC packets never get a trailer.
    if (raw.trailer != nullptr && raw.trailerLen != 0 && !raw.fecFlag) {
        d[0] = 0xA0;
        packet.trailer = const_cast<uint8_t*>(raw.trailer);
        packet.trailerLen = raw.trailerLen;
    }
    d[1] = static_cast<uint8_t>((raw.payloadType & 0x7F) | (raw.marker ? 0x80 : 0));
    // Must come before the extension is filled, since the big sequence element takes its high half
    // from the same number.
    ++m_seqNum;
    AssignUWord16ToBuffer(d + 2, m_seqNum.LowSeqNum());
    AssignUWord32ToBuffer(d + 4, raw.timestamp);
    AssignUWord32ToBuffer(d + 8, m_localSsrc);

    packet.seqNum = m_seqNum;
    packet.timestamp = raw.timestamp;
    packet.ssrc = m_localSsrc;
    packet.marker = raw.marker ? 1 : 0;
    packet.extLen = extLen;
    packet.refFrameId = raw.refFrameId;
    packet.streamNalType = raw.streamNalType;
    packet.rtmValue1 = raw.rtmValue1;
    packet.payloadType = raw.payloadType;
    // Cleared before the extension is written, which sets them again if the elements exist. A
    // stale bigSeqPos from an earlier use would make a later renumbering overwrite unrelated
    // bytes.
    packet.bweFlag = 0;
    packet.bigSeqPos = 0;
    packet.csrcLen = 0;
    if (extLen != 0) {
        FillRtpExtHeader(raw, flags, packet, e2e);
    }
}

// Works on a header and extension block that are already in packet.data, and patches only what
// belongs to this stream or this part. Elements keep their place and length, and unknown ones pass
// through unchanged.
void RtpSender::RewriteForwardedHeader(const RawPacket& raw, uint32_t extLen, RtpPacket& packet, ExtE2EInfo& e2e)
{
    uint8_t* d = packet.data;
    packet.trailer = nullptr;
    packet.trailerLen = 0;
    if (raw.trailer != nullptr && raw.trailerLen != 0 && !raw.fecFlag) {
        d[0] |= 0x20;
        packet.trailer = const_cast<uint8_t*>(raw.trailer);
        packet.trailerLen = raw.trailerLen;
    } else {
        d[0] &= static_cast<uint8_t>(~0x20);
    }
    // The marker bit in the bytes is only cleared, never set, so a part that does not end the
    // frame loses the marker it inherited.
    if (!raw.marker) {
        d[1] &= 0x7F;
        packet.marker = 0;
    } else {
        packet.marker = 1;
    }
    ++m_seqNum;
    AssignUWord16ToBuffer(d + 2, m_seqNum.LowSeqNum());
    AssignUWord32ToBuffer(d + 4, raw.timestamp);
    AssignUWord32ToBuffer(d + 8, m_localSsrc);
    packet.ssrc = m_localSsrc;
    packet.seqNum = m_seqNum;
    packet.timestamp = raw.timestamp;
    packet.streamNalType = raw.streamNalType;
    packet.payloadType = raw.payloadType;
    packet.extLen = extLen;
    packet.bigSeqPos = 0;

    if (extLen >= 4 && (d[0] & 0x10) && BufferToUWord16(d + kExtStart) == kOneByteExtProfile) {
        uint32_t end = kElemStart + 4u * BufferToUWord16(d + kExtStart + 2);
        // The word count comes from the forwarded bytes, while extLen is what this sender
        // reserved. The smaller end wins, so the walk does not run into the payload.
        if (end > kRtpHeaderLen + extLen) {
            end = kRtpHeaderLen + extLen;
        }
        uint32_t pos = kElemStart;
        while (pos < end) {
            uint8_t id = d[pos] >> 4;
            uint32_t len = (d[pos] & 0x0F) + 2u;
            if (pos + len > end) {
                break;
            }
            // BWE is recognised only as the first element, the position at which FillRtpExtHeader
            // writes it.
            if (m_enableBwe && id == m_bweId && pos == kElemStart) {
                packet.bweFlag = 1;
            } else if (id == kBigSeqExtId && len == 4) {
                AssignUWord16ToBuffer(d + pos + 1, m_seqNum.HighSeqNum());
                packet.bigSeqPos = pos + 1;
            } else if (id == kE2EExtId && (len == 4 || len == 8)) {
                // The part fields are replaced, but the end-to-end number is read from the element
                // and kept, so it stays the same across the forwarding hop while the RTP number
                // changes.
                d[pos + 1] = static_cast<uint8_t>((e2e.partCount << 4) | (e2e.partID & 0x0F));
                SeqType e2eNum(BufferToUWord16(d + pos + 2));
                if (m_e2eSeqNum.IsBigSeqNumMode()) {
                    // A 4-byte element has no high half, so 0 is used to bring the number into big
                    // mode.
                    e2eNum.SetHighSeqNum(len == 8 ? BufferToUWord16(d + pos + 4) : 0);
                }
                e2e.e2eSeqNum = e2eNum;
            } else if (id == kVideoInfoExtId && len >= 8) {
                // As with the marker in the fixed header, the bits are only removed from parts
                // that are not the first or the last of the frame.
                if (!raw.first) {
                    d[pos + 1] &= static_cast<uint8_t>(~0x80);
                }
                if (!raw.marker) {
                    d[pos + 1] &= static_cast<uint8_t>(~0x40);
                }
            } else if (id == kAudioInfoExtId && len >= 4) {
                if (!raw.first) {
                    d[pos + 3] &= static_cast<uint8_t>(~0x80);
                }
                if (!raw.marker) {
                    d[pos + 3] &= static_cast<uint8_t>(~0x40);
                }
            }
            pos += len;
        }
    }
    packet.e2eSeqNum = e2e.e2eSeqNum;
    packet.partCount = e2e.partCount;
    packet.partIndex = e2e.partID;
    packet.multiPart = e2e.partCount > 1 ? 1 : 0;
    packet.refCount = raw.refCount;
    packet.refs.AssignFrom(raw.refs, raw.refCount);
    packet.tempId = raw.tempId;
    packet.layerId = raw.layerId;
    packet.frameId = raw.frameId;
}

// Returns 0, -1 for a failed copy, -2 when a piece does not fit, or -3 when only the trailer was
// dropped. Even on an error the lengths describe what was really written, and the sequence number
// has been used up.
int32_t RtpSender::BuildPacket(RawPacket& raw, RtpPacket& packet, ExtE2EInfo& e2e)
{
    m_lastLtrFlag = raw.ltrf[2];
    uint8_t flags = 0;
    uint32_t extLen = 0;
    CalcExtHeaderLen(raw, flags, extLen, false);
    if (raw.forwarding && raw.fwdPacket != nullptr) {
        RewriteForwardedHeader(raw, extLen, packet, e2e);
    } else {
        FillRtpHeader(raw, flags, extLen, packet, e2e);
    }

    int32_t ret = 0;
    uint8_t* payload = packet.data + kRtpHeaderLen + extLen;
    // The extension takes its bytes from the payload room, so a larger block leaves less space for
    // pieces.
    uint32_t room = kRtpMaxPayloadRoom - extLen;
    uint32_t copied = 0;
    for (uint32_t i = 0; i < raw.pieceCount; ++i) {
        const RawPayloadPiece& piece = raw.pieces[i];
        // copied never exceeds room, so the subtraction cannot wrap, whereas adding piece.len to
        // copied could. Pieces are taken whole or not at all.
        if (piece.len > room - copied) {
            TARN_LOG(kTraceWarn, "remainLen not enough. remainLen:%u, dataLen:%u", room - copied, piece.len);
            ret = -2;
            break;
        }
        if (piece.len == 0) {
            continue;
        }
        if (memcpy_s(payload + copied, room - copied, piece.data, piece.len) != 0) {
            TARN_LOG(kTraceError, "BuildPacket memcpy_s failed.");
            ret = -1;
            break;
        }
        copied += piece.len;
    }
    packet.payload = payload;
    packet.payloadLen = copied;
    packet.length = kRtpHeaderLen + extLen + copied;

    if (packet.trailer != nullptr && packet.trailerLen != 0) {
        // The extra byte is the padding count at the very end, which includes itself. A 4-byte
        // trailer gets count 5 and adds 5 to the length. The limit of 254 keeps the count within
        // one byte.
        uint32_t need = packet.trailerLen + 1;
        uint8_t* at = packet.data + packet.length;
        if (packet.trailerLen <= 254 && packet.length + need <= kRtpMaxPacketLen &&
            memcpy_s(at, kRtpMaxPacketLen - packet.length, packet.trailer, packet.trailerLen) == 0) {
            at[packet.trailerLen] = static_cast<uint8_t>(packet.trailerLen + 1);
            packet.trailer = at;
            packet.length += need;
        } else {
            // Without its count byte the peer would cut payload as padding.
            TARN_LOG(kTraceWarn, "trailer does not fit. length:%u, trailerLen:%u", packet.length, packet.trailerLen);
            packet.data[0] &= static_cast<uint8_t>(~0x20);
            packet.trailer = nullptr;
            packet.trailerLen = 0;
            // An earlier payload error is the more serious one and is not overwritten.
            if (ret == 0) {
                ret = -3;
            }
        }
    }
    return ret;
}

int32_t RtpSender::BuildFecPacket(RtpPacket& packet, bool shortExt)
{
    RawPacket raw;
    raw.payloadType = kFecPayloadType;
    raw.marker = packet.marker;
    raw.timestamp = packet.timestamp;
    raw.refFrameId = packet.refFrameId;
    raw.fecFlag = packet.fecFlag;
    raw.ltrf[0] = packet.ltrf[0];
    raw.ltrf[1] = packet.ltrf[1];
    raw.ltrf[2] = packet.ltrf[2];
    // Makes the RTM element, if enabled and not dropped by the short form, take its 8-byte size.
    raw.rtmHasValue2 = 1;

    ExtE2EInfo e2e;
    // A preassigned number keeps m_e2eSeqNum from advancing, so FEC packets leave no gaps in the
    // end-to-end numbering of the media.
    e2e.assigned = 1;
    e2e.e2eSeqNum = SeqType(1);
    if (m_bigSeqMode) {
        e2e.e2eSeqNum.SetHighSeqNum(0);
    }
    e2e.partCount = 1;
    // An index not below the count of 1 tells ParseE2ESnHeader to ignore the number.
    e2e.partID = 2;

    uint8_t flags = 0;
    uint32_t extLen = 0;
    CalcExtHeaderLen(raw, flags, extLen, shortExt);
    uint32_t oldLen = packet.length;
    FillRtpHeader(raw, flags, extLen, packet, e2e);
    packet.payload = packet.data + kRtpHeaderLen + extLen;
    // A packet shorter than its headers gets an empty payload instead of a wrapped length, and the
    // total is raised to cover the headers.
    packet.payloadLen = oldLen > kRtpHeaderLen + extLen ? oldLen - kRtpHeaderLen - extLen : 0;
    packet.length = oldLen > kRtpHeaderLen + extLen ? oldLen : kRtpHeaderLen + extLen;
    packet.fecFlag = 1;
    return 0;
}

// Gives an already built packet the next number, this sender's SSRC and its payload type.
// Extension and payload stay as they are, and the mask 0x80 preserves the marker.
int32_t RtpSender::RebuildPacket(RtpPacket& packet)
{
    ++m_seqNum;
    packet.seqNum = m_seqNum;
    AssignUWord16ToBuffer(packet.data + 2, m_seqNum.LowSeqNum());
    // Both bytes of the high half must lie within the packet limit, hence the + 2.
    if (packet.bigSeqPos != 0 && packet.bigSeqPos + 2 <= kRtpMaxPacketLen) {
        AssignUWord16ToBuffer(packet.data + packet.bigSeqPos, m_seqNum.HighSeqNum());
    }
    packet.ssrc = m_localSsrc;
    AssignUWord32ToBuffer(packet.data + 8, m_localSsrc);
    packet.data[1] = static_cast<uint8_t>((packet.data[1] & 0x80) | (m_payloadType & 0x7F));
    return 0;
}

// Sets a number chosen by the caller and does not advance a sender's counter. Both halves are
// changed together, so field and wire bytes agree.
void ModifySeqNum(RtpPacket& packet, const SeqType& seq)
{
    packet.seqNum = seq;
    AssignUWord16ToBuffer(packet.data + 2, seq.LowSeqNum());
    if (packet.bigSeqPos != 0 && packet.bigSeqPos + 2 <= kRtpMaxPacketLen) {
        AssignUWord16ToBuffer(packet.data + packet.bigSeqPos, seq.HighSeqNum());
    }
}

void CopyLtrfInfo(const RtpPacket& src, RtpPacket& dst)
{
    std::memcpy(dst.ltrf, src.ltrf, sizeof(dst.ltrf));
}

void CopyAudioInfo(const RtpPacket& src, RtpPacket& dst)
{
    dst.vad = src.vad;
    dst.audioLevel = src.audioLevel;
    dst.passValue = src.passValue;
}

void CopyRtpPacket(const RtpPacket& src, RtpPacket& dst)
{
    // Source and destination of memcpy must not overlap, so copying a packet onto itself ends
    // here.
    if (&src == &dst) {
        return;
    }
    std::memcpy(dst.data, src.data, kRtpPacketCapacity);
    dst.length = src.length;
    // Pointers into the source buffer are turned into the same offset in the destination; copied
    // as they are, they would dangle once the source is reused.
    dst.payload = src.payload != nullptr ? dst.data + (src.payload - src.data) : nullptr;
    dst.payloadLen = src.payloadLen;
    dst.trailer = nullptr;
    if (src.trailer != nullptr) {
        // A trailer may still lie outside the packet, as after FillRtpHeader. Then both packets
        // share the pointer, and its memory must outlive both.
        bool inside = src.trailer >= src.data && src.trailer < src.data + kRtpPacketCapacity;
        dst.trailer = inside ? dst.data + (src.trailer - src.data) : src.trailer;
    }
    dst.trailerLen = src.trailerLen;
    dst.extLen = src.extLen;
    dst.csrcLen = src.csrcLen;
    dst.bweFlag = src.bweFlag;
    dst.marker = src.marker;
    dst.payloadType = src.payloadType;
    dst.seqNum = src.seqNum;
    dst.retransKey = src.retransKey;
    dst.e2eSeqNum = src.e2eSeqNum;
    dst.timestamp = src.timestamp;
    dst.ssrc = src.ssrc;
    dst.fecFlag = src.fecFlag;
    dst.bweSendTime = src.bweSendTime;
    dst.streamNalType = src.streamNalType;
    dst.firstOfFrame = src.firstOfFrame;
    dst.startOfFrame = src.startOfFrame;
    dst.refFrameId = src.refFrameId;
    dst.bigSeqPos = src.bigSeqPos;
    dst.connectionId = src.connectionId;
    dst.streamId = src.streamId;
    dst.streamSlot = src.streamSlot;
    dst.partCount = src.partCount;
    dst.partIndex = src.partIndex;
    dst.multiPart = src.multiPart;
    dst.recovered = src.recovered;
    dst.time = src.time;
    dst.keyFrame = src.keyFrame;
    dst.frameType = src.frameType;
    dst.metadata = src.metadata;
    dst.refCount = src.refCount;
    dst.frameTypeCode = src.frameTypeCode;
    dst.tempId = src.tempId;
    dst.layerId = src.layerId;
    dst.frameId = src.frameId;
    CopyAudioInfo(src, dst);
    CopyLtrfInfo(src, dst);
}

}  // namespace tarn
