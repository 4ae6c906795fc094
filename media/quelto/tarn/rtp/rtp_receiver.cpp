/*
 * Reads RTP packets of a receive stream into an RTPHeader and from there into an RtpPacket. The
 * fixed fields, CSRC list, padding and extension block are checked in that order, and then the
 * elements of the block are handed one by one to the static Parse...Header readers. InputPacket
 * joins the two halves: it parses, copies the bytes and moves the pointers over to the copy. The
 * only state kept is the settings from SetRtpParams, whose element ids steer the parsing. Nothing
 * here clears the element fields of an RTPHeader, so each packet needs a fresh one.
 */
#include "rtp/rtp_receiver.h"

#include <cstring>

#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

// Ids are stored whether or not their feature is enabled, because the parser matches on ids alone
// and never looks at the enable flags. The ids not set here keep the defaults of
// RtpHeaderParseInfo.
int32_t RtpReceiver::SetRtpParams(const TarnRtpParams& params)
{
    m_enableBwe = (params.enableBwe == 1);
    m_ids.bweId = params.bweId;
    m_enableRtm = (params.enableRtm != 0);
    m_ids.rtmId = params.rtmId;
    TARN_LOG(kTraceDebug,
             "enableRef %d, refId %u, enableBwe %d, bweId %u, enableBigSeq %d, bigSeqExtId %uenableE2ESN %d, "
             "e2eSnID %u",
             params.enableRef, params.refId, params.enableBwe, params.bweId, params.enableBigSeq, params.bigSeqExtId,
             params.enableE2ESN, params.e2eSnID);
    return 0;
}

int32_t RtpReceiver::ParseRtpHeader(const uint8_t* data, uint32_t length, RTPHeader& header) const
{
    return ParseRtpHeader(data, length, header, m_ids);
}

int32_t RtpReceiver::ParseBweHeader(const uint8_t* elem, RTPHeader& header, uint16_t length)
{
    // The length counts the leading id/length byte. A BWE element has one fixed size, so any other
    // length is refused before the fields are touched.
    if (length != 12) {
        TARN_LOG(kTraceError, " ParseBweHeader blockLen:%u", length);
        return -7;
    }
    header.bwePresent = 1;
    header.tempId = (elem[1] >> 4) & 0x03;
    // Bit 0 says that a transport number follows. Without it, transportSeq keeps the RTP sequence
    // number that ParseRtpHeader stored there beforehand.
    if (elem[1] & 0x01) {
        header.transportSeq = SeqType(BufferToUWord16(elem + 2));
    }
    header.bweSendTime = BufferToUWord32(elem + 4);
#if defined(TARN_BUILD_CARRIER)
    // Marks the time as read from the element, so that a later parse into the same header does not
    // replace it with the value derived from the timestamp.
    header.bweTimeFromElement = 1;
#endif
    return 0;
}

int32_t RtpReceiver::ParseBigSeqHeader(const uint8_t* elem, RTPHeader& header, uint16_t length)
{
    if (length != 4) {
        TARN_LOG(kTraceError, " ParseBigSeqHeader blockLen:%u", length);
        return -2;
    }
    // The low half came from the fixed header, so this must run after header.seqNum was assigned;
    // otherwise that assignment would drop the high half.
    header.seqNum.SetHighSeqNum(BufferToUWord16(elem + 1));
    // Remembers the high half as an offset from the packet start, not as a pointer, so it stays
    // valid when the bytes are copied to another buffer.
    header.bigSeqPos = static_cast<uint32_t>((elem + 1) - header.packet);
    return 0;
}

int32_t RtpReceiver::ParseE2ESnHeader(const uint8_t* elem, RTPHeader& header, uint16_t length)
{
    if (length != 4 && length != 8) {
        TARN_LOG(kTraceError, " ParseE2ESnHeader blockLen:%u", length);
        return -3;
    }
    header.partCount = elem[1] >> 4;
    header.partID = elem[1] & 0x0F;
    // An index outside the part count means the element carries no usable number, and e2eSeqNum
    // stays untouched. BuildFecPacket sends such a pair on purpose: count 1, index 2.
    if (header.partID < header.partCount) {
        header.e2eSeqNum = SeqType(BufferToUWord16(elem + 2));
        // The high half is taken only if the RTP number is already in big mode. The big sequence
        // element must therefore come earlier in the block, which is the order the sender writes.
        if (header.seqNum.IsBigSeqNumMode() && length == 8) {
            header.e2eSeqNum.SetHighSeqNum(BufferToUWord16(elem + 4));
        }
    }
    return 0;
}

int32_t RtpReceiver::ParseMetaDataHeader(const uint8_t* elem, RTPHeader& header, uint16_t length)
{
    if (length != 4) {
        TARN_LOG(kTraceError, " ParseMetaDataHeader blockLen:%u", length);
        return -4;
    }
    header.metadata = BufferToUWord24(elem + 1);
    return 0;
}

int32_t RtpReceiver::ParseVideoInfoHeader(const uint8_t* elem, RTPHeader& header, uint16_t length)
{
    if (length < 8) {
        TARN_LOG(kTraceError, " ParseVideoInfoHeader blockLen:%u", length);
        return -5;
    }
    uint8_t b1 = elem[1];
    // The flags are only set, never cleared. A marker already found in the fixed header thus
    // survives an element that lacks the bit.
    if (b1 & 0x80) {
        header.firstOfFrame = 1;
        header.startOfFrame = 1;
    }
    if (b1 & 0x40) {
        header.marker = 1;
    }
    header.ltrFlag = (b1 & 0x08) ? 1 : 0;
    header.frameTypeCode = (b1 >> 4) & 0x03;
    header.frameId = BufferToUWord16(elem + 2);
    uint8_t tempId = elem[4] >> 4;
    // Values from 3 up are logged and treated as 0, and the rest of the element is still used.
    if (tempId >= 3) {
        TARN_LOG(kTraceError, "invalid tempId %u", tempId);
        tempId = 0;
    }
    header.tempId = tempId;
    header.layerId = elem[4] & 0x0F;
    uint32_t count = elem[5];
    if (count > kMaxRefFrames) {
        count = kMaxRefFrames;
    }
    // Keep only the references the element really holds.
    uint32_t held = (static_cast<uint32_t>(length) - 6) / 2;
    if (count > held) {
        count = held;
    }
    for (uint32_t i = 0; i < count; ++i) {
        header.refs[i] = BufferToUWord16(elem + 6 + 2 * i);
    }
    // Stores the reduced count, not the one on the wire, so that readers of refs never go past the
    // entries filled here.
    header.refCount = static_cast<uint8_t>(count);
    return 0;
}

int32_t RtpReceiver::ParseAudioInfoHeader(const uint8_t* elem, RTPHeader& header, uint16_t length)
{
    if (length < 4) {
        TARN_LOG(kTraceError, " ParseAudioInfoHeader blockLen:%u", length);
        return -6;
    }
    header.vad = (elem[1] >> 7) & 0x01;
    header.audioLevel = elem[1] & 0x7F;
    // Audio elements carry just one byte of the frame id, so it wraps after 255, unlike the 16-bit
    // id in video elements.
    header.frameId = elem[2];
    if (elem[3] & 0x80) {
        header.firstOfFrame = 1;
        header.startOfFrame = 1;
    }
    if (elem[3] & 0x40) {
        header.marker = 1;
    }
    header.layerId = (elem[3] >> 3) & 0x07;
    return 0;
}

int32_t RtpReceiver::ParseRtmHeader(const uint8_t* elem, RTPHeader& header, uint16_t length)
{
    // There is no length check before this read because an element is at least 2 bytes long:
    // ParseElements adds 2 to the length nibble and checks the result against the block.
    uint8_t b1 = elem[1];
    if (b1 & 0x80) {
        header.firstOfFrame = 1;
        header.startOfFrame = 1;
    }
    if (b1 & 0x40) {
        header.marker = 1;
    }
    header.rtmFlag = (b1 & 0x20) ? 1 : 0;
    header.rtmHasValue2 = (b1 & 0x10) ? 1 : 0;
    header.rtmType = b1 & 0x0F;
    if (length >= 4) {
        header.rtmValue1 = BufferToUWord16(elem + 2);
        // The first value doubles as the frame id. A shorter element leaves both as they were.
        header.frameId = header.rtmValue1;
    }
    // The flag alone is not enough: the second value is read only when the element is long enough
    // to hold its two bytes.
    if (header.rtmHasValue2 && length >= 6) {
        header.rtmValue2 = BufferToUWord16(elem + 4);
    }
    return 0;
}

namespace {

// Walks the elements of one extension block. The high nibble of the first byte is the id and the
// low nibble is the whole length minus 2, so 0xCA would be id 12 with 12 bytes. Unknown ids are
// skipped by their length. The first reader that fails ends the walk, but what earlier elements
// stored stays in the header.
int32_t ParseElements(const uint8_t* block, uint32_t blockLen, RTPHeader& header, const RtpHeaderParseInfo& ids)
{
    uint32_t pos = 0;
    while (pos < blockLen) {
        const uint8_t* elem = block + pos;
        uint32_t id = elem[0] >> 4;
        uint32_t len = (elem[0] & 0x0F) + 2u;
        // Compares with what is left instead of adding to pos. A cut-off last element ends the
        // walk without an error.
        if (len > blockLen - pos) {
            break;
        }
        uint16_t l16 = static_cast<uint16_t>(len);
        int32_t ret = 0;
        // The comparisons run in a fixed order, so if two ids were configured alike, the earlier
        // branch would take the element.
        if (id == ids.bweId) {
            ret = RtpReceiver::ParseBweHeader(elem, header, l16);
        } else if (id == ids.bigSeqId) {
            ret = RtpReceiver::ParseBigSeqHeader(elem, header, l16);
        } else if (id == ids.e2eId) {
            ret = RtpReceiver::ParseE2ESnHeader(elem, header, l16);
        } else if (id == ids.metadataId) {
            ret = RtpReceiver::ParseMetaDataHeader(elem, header, l16);
        } else if (id == ids.videoInfoId) {
            ret = RtpReceiver::ParseVideoInfoHeader(elem, header, l16);
        } else if (id == ids.audioInfoId) {
            ret = RtpReceiver::ParseAudioInfoHeader(elem, header, l16);
        } else if (id == ids.rtmId) {
            ret = RtpReceiver::ParseRtmHeader(elem, header, l16);
        }
        if (ret != 0) {
            return ret;
        }
        // The length is never below 2, so the loop moves forward even over zero bytes.
        pos += len;
    }
    return 0;
}

}  // namespace

int32_t RtpReceiver::ParseRtpHeader(const uint8_t* data, uint32_t length, RTPHeader& header,
                                    const RtpHeaderParseInfo& ids)
{
    if (data == nullptr || length < kRtpHeaderLen) {
        TARN_LOG(kTraceError, "ParseBasicHeader failed, data length %u less than %u", length, kRtpHeaderLen);
        return kRtpParseTooShort;
    }
    // The header keeps pointers into the caller's buffer and owns no bytes. That buffer must
    // outlive the header, or at least last until InputPacket has copied it.
    header.packet = data;
    header.packetLength = length;
    header.marker = (data[1] & 0x80) ? 1 : 0;
    header.payloadType = data[1] & 0x7F;
    header.seqNum = SeqType(BufferToUWord16(data + 2));
    header.transportSeq = header.seqNum;
    header.timestamp = BufferToUWord32(data + 4);
    header.ssrc = BufferToUWord32(data + 8);
    header.csrcCount = data[0] & 0x0F;
    header.csrcLength = 4 * header.csrcCount;
    header.trailer = nullptr;
    header.trailerLength = 0;
    header.fecFlag = (header.payloadType == kFecPayloadType) ? 1 : 0;
#if defined(TARN_BUILD_CARRIER)
    // Gives a send time to packets without a BWE element: a timestamp of 90000 yields 1000. An
    // element parsed further down overwrites it.
    if (!header.bweTimeFromElement) {
        header.bweSendTime = header.timestamp / 90;
    }
#endif

    uint32_t rest = length - kRtpHeaderLen;
    // Equality is refused too, so at least one byte must follow the CSRC list. A packet made of
    // the fixed header alone fails here with 0 >= 0.
    if (header.csrcLength >= rest) {
        TARN_LOG(kTraceError, "invalid length %d, csrcLen %d", static_cast<int>(length),
                 static_cast<int>(header.csrcLength));
        return kRtpParseCsrcTooLong;
    }
    const uint8_t* p = data + kRtpHeaderLen + header.csrcLength;
    rest -= header.csrcLength;

    if (data[0] & 0x20) {
        if (rest < 2) {
            TARN_LOG(kTraceError, "invalid length %d", static_cast<int>(length));
            return kRtpParsePaddingNoRoom;
        }
        // The last byte of the packet counts the padding including itself. With rest 100 and count
        // 5, the payload ends at 95 and the trailer holds the 4 bytes before the count byte.
        // Padding that would use up everything is refused.
        uint32_t count = p[rest - 1];
        if (count >= rest) {
            TARN_LOG(kTraceError, "invalid length %d, paddingLen %d", static_cast<int>(length),
                     static_cast<int>(count));
            return kRtpParsePaddingTooLarge;
        }
        rest -= count;
        header.trailer = p + rest;
        header.trailerLength = count > 0 ? count - 1 : 0;
    }
    header.payload = p;
    header.payloadLength = rest;
    header.extLength = 0;
    // Set before the extension is examined and taken back below if the block does not fit.
    header.parsed = 1;

    if (data[0] & 0x10) {
        int32_t ret = 0;
        uint32_t words = 0;
        if (rest < 4) {
            ret = kRtpParseExtTooShort;
        } else {
            // The size field counts 32-bit words after the 4-byte block header, hence 4 + 4 *
            // words. Padding has already left rest, so the block cannot reach into it.
            words = BufferToUWord16(p + 2);
            if (words > kRtpMaxPacketLen) {
                ret = kRtpParseExtTooManyWords;
            } else if (4 + 4 * words > rest) {
                ret = kRtpParseExtBeyondPacket;
            }
        }
        if (ret != 0) {
            // The block does not fit: refuse the packet rather than hand the
            // extension bytes on as payload.
            TARN_LOG(kTraceError, "ParseExtHeader failed, ret %d, ts %u, sn %llu", ret, header.timestamp,
                     static_cast<unsigned long long>(header.seqNum.SeqNum()));
            header.parsed = 0;
            return ret;
        }
        uint32_t blockLen = 4 * words;
        header.extLength = 4 + blockLen;
        header.payload = p + header.extLength;
        header.payloadLength = rest - header.extLength;
        // A block with another profile is stepped over without being read; payload and extLength
        // already account for it.
        if (BufferToUWord16(p) == kOneByteExtProfile) {
            int32_t eret = ParseElements(p + 4, blockLen, header, ids);
            // A bad element is only logged. The block boundaries are known by now, so the payload
            // is still usable and the packet is accepted.
            if (eret != 0) {
                TARN_LOG(kTraceError, "ParseExtHeader failed, ret %d, ts %u, sn %llu", eret, header.timestamp,
                         static_cast<unsigned long long>(header.seqNum.SeqNum()));
            }
        }
    }
    return kRtpParseOk;
}

// Payload and trailer pointers are rebuilt from their offsets to the packet start. This holds only
// if packet.data contains the same bytes as header.packet, which InputPacket ensures when it
// copies.
void RtpReceiver::ConvertRtpHeader2Packet(const RTPHeader& header, RtpPacket& packet)
{
    const uint8_t* base = header.packet;
    packet.length = header.packetLength;
    packet.payload = header.payload != nullptr ? packet.data + (header.payload - base) : nullptr;
    packet.payloadLen = header.payloadLength;
    packet.trailer = header.trailer != nullptr ? packet.data + (header.trailer - base) : nullptr;
    packet.trailerLen = header.trailerLength;
    packet.extLen = header.extLength;
    packet.csrcLen = header.csrcLength;
    packet.bweFlag = header.bwePresent;
    packet.marker = header.marker;
    packet.payloadType = header.payloadType;
    packet.seqNum = header.seqNum;
    packet.timestamp = header.timestamp;
    packet.bigSeqPos = header.bigSeqPos;
    packet.ssrc = header.ssrc;
    packet.bweSendTime = header.bweSendTime;
    packet.time = header.arrivalTime;
    packet.ltrf[2] = header.ltrFlag;
    packet.fecFlag = header.fecFlag;
    packet.fwdFecFlag = header.fwdFecFlag;
    packet.e2eSeqNum = header.e2eSeqNum;
    packet.partCount = header.partCount;
    packet.partIndex = header.partID;
    packet.multiPart = header.partCount > 1 ? 1 : 0;
    packet.frameTypeCode = header.frameTypeCode;
    packet.metadata = header.metadata;
    packet.firstOfFrame = header.firstOfFrame;
    packet.startOfFrame = header.startOfFrame;
    packet.tempId = header.tempId;
    packet.layerId = header.layerId;
    packet.frameId = header.frameId;
    packet.refCount = header.refCount;
    // A pooled packet may still hold references of its last use, so the list is emptied before the
    // new ones are pushed.
    packet.refs.Clear();
    for (uint32_t i = 0; i < header.refCount && i < kMaxRefFrames; ++i) {
        packet.refs.Push(header.refs[i]);
    }
    packet.frameInputTime = header.frameInputTime;
}

void RtpReceiver::FillRtmAudioInfo(const RTPHeader& header, RtpPacket& packet)
{
    packet.rtmFlag = header.rtmFlag;
    packet.rtmType = header.rtmType;
    packet.rtmValue1 = header.rtmValue1;
    packet.rtmHasValue2 = header.rtmHasValue2;
    packet.rtmValue2 = header.rtmValue2;
    packet.audioLevel = header.audioLevel;
    packet.vad = header.vad;
    packet.passValue = header.passValue;
}

// Works on fields that ConvertRtpHeader2Packet fills, so it must run after it. Frame type code 0
// is a key frame, which names itself as its reference; other frames use their first reference, or
// 0 if they have none.
void RtpReceiver::ConvertVideoFrameInfo2RefTS(RtpPacket& packet)
{
    if (packet.frameTypeCode != 0) {
        packet.keyFrame = 0;
        packet.streamNalType = 7;
        packet.refFrameId = packet.refCount > 0 ? packet.refs[0] : 0;
    } else {
        packet.keyFrame = 1;
        packet.streamNalType = 6;
        packet.refFrameId = packet.frameId;
    }
}

int32_t RtpReceiver::InputPacket(const RTPHeader& header, RtpPacket& packet, bool copyData) const
{
    if (copyData) {
        // The copy also fails when the packet is larger than kRtpPacketCapacity. Returning here
        // leaves the other packet fields unfilled.
        if (header.packet == nullptr ||
            memcpy_s(packet.data, kRtpPacketCapacity, header.packet, header.packetLength) != 0) {
            TARN_LOG(kTraceError, "InputPacket memcpy_s failed.");
            return -1;
        }
    }
    ConvertRtpHeader2Packet(header, packet);
    FillRtmAudioInfo(header, packet);
    // FEC packets keep whatever keyFrame, streamNalType and refFrameId the packet already had.
    if (!packet.fecFlag) {
        ConvertVideoFrameInfo2RefTS(packet);
    }
    return 0;
}

int32_t RtpReceiver::InputPacket(const uint8_t* data, uint32_t length, RtpPacket& packet) const
{
    RTPHeader header;
    // All parse errors become -1 here; a caller that needs the reason has to call ParseRtpHeader
    // itself.
    if (ParseRtpHeader(data, length, header) != 0) {
        TARN_LOG(kTraceError, "ParseRtpHeader failed.");
        return -1;
    }
    return InputPacket(header, packet, true);
}

// Reads the stream id without a full parse, for example to choose a receiver first. The result 0
// stands for failure but is also a value a packet could carry.
uint32_t RtpReceiver::FindSsrc(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < kRtpHeaderLen) {
        TARN_LOG(kTraceError, "FindSsrc failed.");
        return 0;
    }
    return BufferToUWord32(data + 8);
}

}  // namespace tarn
