/*
 * Builds and parses single RTP packets whose header extension holds elements of one id byte, one
 * length byte and data, and derives a jitter figure from packet timing. To send, a parser is
 * constructed over the payload, elements are appended to m_extension, and Encode joins header,
 * extension and payload in m_output. To receive, it is constructed over the whole packet, and a
 * packet decoder reads the fixed header, bounds the extension, walks its elements and returns a
 * pointer into the caller's buffer. Both directions share m_hasExtension, so encoding and decoding
 * should not be mixed on one instance.
 */
#include "common/rtp/RtpParser.h"

#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"
#include "zorvic.h"

namespace {

const ExtLogInfo g_rtpLogInfo{};

// Assembling values byte by byte gives network order on any host and needs no alignment: 0x12 0x34
// reads as 0x1234.
uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ReadU32(const uint8_t* p)
{
    // The casts come before the shifts because a top byte of 0x80 or more would overflow a signed
    // int when shifted by 24.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void WriteU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void WriteU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Visits the elements of a two-byte-header extension. Zero bytes are padding
// (they may stand between elements); an element that would run past the end
// ends the walk.
template <typename Visit>
void ForEachElement(const uint8_t* elements, uint32_t len, Visit visit)
{
    uint32_t pos = 0;
    while (pos < len) {
        const uint8_t id = elements[pos];
        // A zero id is a lone padding byte with no length byte after it, so the walk moves on by
        // one, not two.
        if (id == 0) {
            ++pos;
            continue;
        }
        if (pos + 2 > len) {
            return;
        }
        const uint8_t dataLen = elements[pos + 1];
        if (pos + 2 + dataLen > len) {
            return;
        }
        visit(id, elements + pos + 2, dataLen);
        // The length byte counts data only. In 05 02 00 07 00 00 the visitor gets id 5 with two
        // data bytes, pos becomes 4, and the last two zeros are skipped.
        pos += 2 + dataLen;
    }
}

}  // namespace

// Keeps the pointer without copying, so the buffer must outlive the parser and any payload pointer
// a decoder hands out.
RtpParser::RtpParser(uint8_t* data, uint32_t len) : m_data(data), m_len(len)
{
    (void)memset_s(m_output, sizeof(m_output), 0, sizeof(m_output));
    (void)memset_s(m_extension, sizeof(m_extension), 0, sizeof(m_extension));
}

// Appends one element, creating the extension header on first use. The id must not be 0, since the
// reader takes a zero id for padding. Null data is accepted only with a zero len.
int RtpParser::EncodExtend(uint8_t id, const uint8_t* data, uint8_t len)
{
    if (len >= RTP_PARSER_MAX_PACKET - m_extensionLen) {
        TRANS_LOGI(g_rtpLogInfo) << "EncodExtend len =" << m_extensionLen;
        return -1;
    }
    if (!m_hasExtension) {
        (void)memset_s(m_extension, sizeof(m_extension), 0, sizeof(m_extension));
        // Only the profile is written here; the length field in bytes 2-3 stays zero until
        // PadExtension fills it.
        WriteU16(m_extension, RTP_EXTENSION_PROFILE);
        m_extensionLen = 4;
        m_hasExtension = true;
    }
    // The element (two header bytes and its data) must fit whole; a partial
    // one is never left behind.
    if (m_extensionLen + 2 > RTP_PARSER_MAX_PACKET || (len > 0 && data == nullptr) ||
        (len > 0 && memcpy_s(m_extension + m_extensionLen + 2, sizeof(m_extension) - m_extensionLen - 2, data,
                             len) != 0)) {
        TRANS_LOGE(g_rtpLogInfo) << "EncodExtend  extenLen =" << m_extensionLen;
        return -1;
    }
    // The id and length are written and the total advanced only after the data copy succeeded, so
    // a failed append leaves m_extensionLen at the end of the last whole element.
    m_extension[m_extensionLen] = id;
    m_extension[m_extensionLen + 1] = len;
    m_extensionLen += 2u + len;
    return 0;
}

// The caller owns groupId and lastChangeMs and passes the same pair for each packet, so that
// packets sent within one interval carry the same id.
int RtpParser::EncodeMesureDelayGroupIdExtend(uint8_t& groupId, uint64_t& lastChangeMs)
{
    const uint64_t now = static_cast<uint64_t>(StreamCarrierCommon::GetCurTime());
    if (now > lastChangeMs + 2000) {
        ++groupId;  // 255 wraps to 0
        lastChangeMs = now;
    }
    // Sent as a big-endian 16-bit value because ScanGroupId reads it with ReadU16; group 7 travels
    // as 00 07.
    const uint8_t value[2] = {0x00, groupId};
    return EncodExtend(RTP_EXT_ID_MEASURE_DELAY_GROUP, value, sizeof(value));
}

// The length field counts 32-bit words without the 4-byte extension header: one element with 1
// data byte gives 4 + 3 = 7 bytes, padded to 8, so the field is 1. Repeating the call is harmless,
// and elements may still follow the padding because the reader skips zeros.
void RtpParser::PadExtension()
{
    while (m_extensionLen % 4 != 0 && m_extensionLen < RTP_PARSER_MAX_PACKET) {
        m_extension[m_extensionLen++] = 0;
    }
    WriteU16(m_extension + 2, static_cast<uint16_t>((m_extensionLen - 4) / 4));
}

// Fails when no element has been added. Encode pads by itself, so this call is not a precondition
// for it.
int RtpParser::EncodeExtendEnd()
{
    if (!m_hasExtension || m_extensionLen <= 4) {
        return -1;
    }
    PadExtension();
    return 0;
}

uint32_t RtpParser::EncodeHead(const RTPHeader* header, uint8_t markerAndType)
{
    // 0x80 is RTP version 2 with no padding and no CSRCs; 0x90 also sets the extension bit.
    m_output[0] = m_hasExtension ? 0x90 : 0x80;
    // Taken as given, marker in the top bit and payload type in the lower seven;
    // header->payloadType is not consulted.
    m_output[1] = markerAndType;
    WriteU16(m_output + 2, header->sequenceNumber);
    WriteU32(m_output + 4, header->timestamp);
    WriteU32(m_output + 8, header->ssrc);
    return RTP_FIXED_HEADER_LEN;
}

// The returned pointer refers to m_output inside this object, so it is valid only while the parser
// lives and until the next Encode overwrites it.
int RtpParser::Encode(const RTPHeader* header, uint8_t markerAndType, uint8_t** out, uint32_t* outLen)
{
    if (m_data == nullptr || m_len > RTP_PARSER_MAX_PAYLOAD || header == nullptr || out == nullptr ||
        outLen == nullptr) {
        return -1;
    }
    uint32_t pos = EncodeHead(header, markerAndType);
    if (m_hasExtension) {
        PadExtension();
        if (memcpy_s(m_output + pos, sizeof(m_output) - pos, m_extension, m_extensionLen) != 0) {
            return -1;
        }
        pos += m_extensionLen;
    }
    // pos cannot exceed the buffer size here, because the extension copy has already succeeded, so
    // the subtraction does not wrap.
    if (m_len > sizeof(m_output) - pos) {
        return -1;
    }
    if (m_len > 0 && memcpy_s(m_output + pos, sizeof(m_output) - pos, m_data, m_len) != 0) {
        return -1;
    }
    *out = m_output;
    *outLen = pos + m_len;
    return 0;
}

// Returns the header length including CSRCs, or 0 on short input. A first byte of 0x92 means two
// CSRCs and 12 + 8 = 20 bytes. The result may exceed m_len, so callers compare it before using it
// as an offset.
uint32_t RtpParser::DecodeHead(RTPHeader& header)
{
    if (m_data == nullptr || m_len < RTP_FIXED_HEADER_LEN) {
        return 0;
    }
    m_hasExtension = (m_data[0] & 0x10) != 0;
    // With the padding bit set, the packet's last byte holds the padding count, itself included.
    // It is unchecked here; the decoders test it against the remaining length.
    m_paddingLen = (m_data[0] & 0x20) != 0 ? m_data[m_len - 1] : 0;
    header.numCSRCs = m_data[0] & 0x0F;
    header.payloadType = m_data[1] & 0x7F;
    header.sequenceNumber = ReadU16(m_data + 2);
    header.sequenceNumber32 = header.sequenceNumber;
    header.timestamp = ReadU32(m_data + 4);
    // 90 timestamp ticks make one millisecond, so 180000 gives 2000.
    header.timestampMs = header.timestamp / 90;
    header.ssrc = ReadU32(m_data + 8);
    return RTP_FIXED_HEADER_LEN + 4u * header.numCSRCs;
}

// The outputs may already be written when this returns false, so they count only on true.
// elementsLen is 32-bit because 65535 words come to 262140 bytes.
bool RtpParser::ExtensionBounds(uint32_t headerLen, uint16_t& profile, uint32_t& elementsLen) const
{
    if (headerLen + 4 > m_len) {
        return false;
    }
    profile = ReadU16(m_data + headerLen);
    elementsLen = 4u * ReadU16(m_data + headerLen + 2);
    return headerLen + 4 + elementsLen <= m_len;
}

// If several elements match, the last one wins; with none, groupId keeps its earlier value.
void RtpParser::ScanGroupId(const uint8_t* elements, uint32_t len, uint32_t& groupId)
{
    ForEachElement(elements, len, [&groupId](uint8_t id, const uint8_t* data, uint8_t dataLen) {
        if (id == RTP_EXT_ID_MEASURE_DELAY_GROUP && dataLen >= 2) {
            groupId = ReadU16(data);
        }
    });
}

int RtpParser::DecodeVideoExtend(uint16_t profile, const uint8_t* elements, uint16_t len, uint32_t& groupId)
{
    if (profile != RTP_EXTENSION_PROFILE) {
        return -1;
    }
    if (elements != nullptr) {
        ScanGroupId(elements, len, groupId);
    }
    return 0;
}

int RtpParser::DecodeAudioExtend(uint16_t profile, const uint8_t* elements, uint16_t len, uint32_t& groupId)
{
    return DecodeVideoExtend(profile, elements, len, groupId);
}

// An extension with another profile is stepped over without an error. With a 12-byte header and
// one extension word, the payload starts at 12 + 4 + 4 = 20.
int RtpParser::VideoPacketDecode(RTPHeader& header, uint8_t** payload, uint32_t* payloadLen)
{
    if (m_data == nullptr || payload == nullptr || payloadLen == nullptr || m_len < RTP_FIXED_HEADER_LEN ||
        m_len > RTP_PARSER_MAX_PACKET) {
        return -1;
    }
    uint32_t offset = DecodeHead(header);
    if (offset > m_len) {
        return -1;
    }
    if (m_hasExtension) {
        uint16_t profile = 0;
        uint32_t elementsLen = 0;
        if (!ExtensionBounds(offset, profile, elementsLen)) {
            return -1;
        }
        if (profile == RTP_EXTENSION_PROFILE) {
            ScanGroupId(m_data + offset + 4, elementsLen, m_measureDelayGroupId);
        }
        offset += 4 + elementsLen;
    }
    // Padding bytes stay in the payload, but they must lie inside it.
    if (offset + m_paddingLen > m_len) {
        return -1;
    }
    *payload = m_data + offset;
    *payloadLen = m_len - offset;
    return 0;
}

// Unlike the video decoder, this strips padding: 172 bytes without extension and with 4 padding
// bytes give a payload of 156. A result of -1 can still come with valid outputs, when only the
// extension profile is unknown.
int RtpParser::AudioPacketDecode(RTPHeader& header, uint8_t** payload, uint32_t* payloadLen)
{
    if (m_data == nullptr || payload == nullptr || payloadLen == nullptr || m_len < RTP_FIXED_HEADER_LEN ||
        m_len > RTP_PARSER_MAX_PACKET) {
        TRANS_LOGI(g_rtpLogInfo) << "ParseRtp::AudioPacketDecode 0";
        return -1;
    }
    uint32_t offset = DecodeHead(header);
    int ret = 0;
    if (offset > m_len) {
        TRANS_LOGE(g_rtpLogInfo) << "end to end AudioPacketDecode len:" << m_len;
        return -1;
    }
    if (m_hasExtension) {
        uint16_t profile = 0;
        uint32_t elementsLen = 0;
        if (!ExtensionBounds(offset, profile, elementsLen)) {
            TRANS_LOGE(g_rtpLogInfo) << "end to end AudioPacketDecode len:" << m_len;
            return -1;
        }
        if (profile == RTP_EXTENSION_PROFILE) {
            ScanGroupId(m_data + offset + 4, elementsLen, m_measureDelayGroupId);
        } else {
            ret = -1;  // the payload is still reported
        }
        offset += 4 + elementsLen;
    }
    if (offset + m_paddingLen > m_len) {
        TRANS_LOGE(g_rtpLogInfo) << "end to end AudioPacketDecode len:" << m_len;
        return -1;
    }
    *payload = m_data + offset;
    *payloadLen = m_len - offset - m_paddingLen;
    return ret;
}

int RtpParser::DecodeCmdExtend(RTPHeader& header, uint16_t profile, const uint8_t* elements, uint16_t len)
{
    if (profile != RTP_EXTENSION_PROFILE) {
        return -1;
    }
    if (elements == nullptr) {
        return 0;
    }
    ForEachElement(elements, len, [&header](uint8_t id, const uint8_t* data, uint8_t dataLen) {
        if (id == RTP_EXT_ID_COMMAND) {
            // A value longer than cmdValue is refused and logged; a shorter one replaces only the
            // leading bytes.
            if (memcpy_s(header.cmdValue, sizeof(header.cmdValue), data, dataLen) != 0) {
                TRANS_LOGW(g_rtpLogInfo) << "DecodeCmdExtend copy failed, id " << static_cast<uint32_t>(id)
                                         << " len " << static_cast<uint32_t>(dataLen);
            }
        } else if (id == RTP_EXT_ID_PEER_COMMAND) {
            if (dataLen < sizeof(header.cmdValue) + 2) {
                TRANS_LOGW(g_rtpLogInfo) << "DecodeCmdExtend copy failed, id " << static_cast<uint32_t>(id)
                                         << " len " << static_cast<uint32_t>(dataLen);
                // Leaves only the visitor, so the walk goes on with the next element.
                return;
            }
            (void)memcpy_s(header.cmdValue, sizeof(header.cmdValue), data, sizeof(header.cmdValue));
            header.cmdMark = 1;
            // The two characters after the command are ASCII digits, turned into numbers: '7'
            // becomes 7.
            header.cmdDigit1 = static_cast<uint32_t>(data[8] - '0');
            header.cmdDigit2 = static_cast<uint32_t>(data[9] - '0');
        }
    });
    return 0;
}

int RtpParser::CmdPacketDecode(RTPHeader& header, uint8_t** payload, uint32_t* payloadLen)
{
    if (m_data == nullptr || payload == nullptr || payloadLen == nullptr || m_len < RTP_FIXED_HEADER_LEN ||
        m_len > RTP_PARSER_MAX_PACKET) {
        return -1;
    }
    uint32_t offset = DecodeHead(header);
    if (offset > m_len) {
        return -1;
    }
    if (m_hasExtension) {
        uint16_t profile = 0;
        uint32_t elementsLen = 0;
        if (!ExtensionBounds(offset, profile, elementsLen)) {
            // The length field is read for the log only if the extension header itself lies inside
            // the packet.
            TRANS_LOGE(g_rtpLogInfo) << "offset = " << offset + 4 << ", extenLen ="
                                     << (offset + 4 <= m_len ? ReadU16(m_data + offset + 2) : 0);
            return -1;
        }
        (void)DecodeCmdExtend(header, profile, m_data + offset + 4, static_cast<uint16_t>(elementsLen));
        offset += 4 + elementsLen;
    }
    if (offset + m_paddingLen > m_len) {
        return -1;
    }
    *payload = m_data + offset;
    *payloadLen = m_len - offset - m_paddingLen;
    return 0;
}

// Compares the spacing of arrivals with the spacing of RTP timestamps. The first packet only sets
// the baseline; each later one is measured against its predecessor and updates the estimators.
uint32_t RtcMeasureDelayInfo::CalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t arrivalMs,
                                              uint32_t group)
{
    // If the estimators exist but both last values are zero, the baseline is taken again and the
    // estimators keep their history.
    if (jitterEstimate == nullptr || (lastRtpTimestamp == 0 && lastArrivalMs == 0)) {
        if (jitterEstimate == nullptr) {
            jitterEstimate = std::make_shared<streamcarrier::JitterEstimate>();
            netAnalysis = std::make_shared<streamcarrier::NetAnalysis>();
        }
        groupId = group;
        lastArrivalMs = arrivalMs;
        lastRtpTimestamp = header.timestamp;
        ssrc = header.ssrc;
    } else {
        const uint32_t d = StreamCarrierCommon::SystemU32Dif(header.timestamp, lastRtpTimestamp);
        // Positive means later than expected: with d = 20, arrivals at 1000 and 1035 give 15, and
        // a next one at 1047 gives -8. Unsigned arithmetic before the cast keeps this right when
        // the arrival clock wraps.
        const int32_t diff = static_cast<int32_t>(arrivalMs - (lastArrivalMs + d));
        // Running sum of the differences, 15 then 7 in that example, added as unsigned to avoid
        // signed overflow.
        accumulatedDiff = static_cast<int32_t>(static_cast<uint32_t>(accumulatedDiff) + static_cast<uint32_t>(diff));
        jitterEstimate->UpdateBaseJitter(diff);
        jitterEstimate->UpdatePeakJitter(accumulatedDiff, 0);
        lastArrivalMs = arrivalMs;
        lastRtpTimestamp = header.timestamp;
        netAnalysis->IncomingPacket(arrivalMs, header);
    }
    curJitter = static_cast<uint32_t>(jitterEstimate->GetCurJitter());
    return curJitter;
}
