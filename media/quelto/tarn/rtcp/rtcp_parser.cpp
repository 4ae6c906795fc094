/*
 * Walks a received RTCP compound packet by packet and hands out one packet or item per call. The
 * top-level step checks the common header, reads the fixed part of the packet, leaves m_cursor at
 * the first item and picks a state; the item step then reads in that state until nothing is left,
 * and the cursor jumps to m_packetEnd for the next packet. Results land in the shared m_packet, so
 * a caller has to use them before it steps on. kRtcpNotValidCode marks the end of the compound as
 * well as data that cannot be read.
 */
#include "rtcp/rtcp_parser.h"

#include <cstring>

#include "base/tarn_log.h"

namespace tarn {

// Header fields may already be written when this returns false, so they count only on true.
// paddingLen is left untouched until version, type and length have passed.
bool RTCPParseCommonHeader(const uint8_t* first, const uint8_t* end, uint16_t& paddingLen, uint32_t totalLength,
                           RTCPCommonHeader& header)
{
    // Order matters: the pointers are compared before they are subtracted, so the later casts to
    // unsigned cannot turn a negative distance into a huge length.
    if (first == nullptr || end == nullptr || end < first || end - first < 4 ||
        static_cast<uint32_t>(end - first) > totalLength) {
        return false;
    }
    uint32_t left = static_cast<uint32_t>(end - first);
    // A first byte of 0xA1 gives version 2, padding set and a count of 1.
    header.version = first[0] >> 6;
    header.padding = (first[0] & 0x20) ? 1 : 0;
    header.countOrFmt = first[0] & 0x1F;
    header.packetType = first[1];
    // A type inside this range that IterateTopLevel() has no case for still passes, so that it can
    // be skipped by its length.
    if (header.version != 2 || header.packetType < 192 || header.packetType > 207) {
        TARN_LOG(kTraceDebug, "Check fail pt:%d ", header.packetType);
        return false;
    }
    // The wire field counts 32-bit words less one: 6 means (6 + 1) * 4 = 28 bytes, header and
    // padding included.
    uint32_t len = (static_cast<uint32_t>(BufferToUWord16(first + 2)) + 1u) * 4u;
    header.lengthInBytes = static_cast<uint16_t>(len);
    if (header.lengthInBytes > left) {
        return false;
    }
    // A field of 0x3FFF means 65536 bytes, which the 16-bit member stores as 0. Accepting it would
    // keep a walker on the same packet forever.
    if (header.lengthInBytes == 0) {
        TARN_LOG(kTraceDebug, "Check fail len is zero");
        return false;
    }
    paddingLen = 0;
    if (header.padding) {
        // The last byte of a padded packet counts the padding, itself included: 4 in a 28-byte
        // packet leaves 24 bytes of content. The count may still reach into a packet's fixed
        // fields, which is why IterateTopLevel() tests the length without padding.
        uint8_t pad = first[header.lengthInBytes - 1];
        if (pad >= header.lengthInBytes) {
            TARN_LOG(kTraceDebug, "Check fail len is abnormal.");
            return false;
        }
        paddingLen = pad;
    }
    return true;
}

// The data is not copied, so the buffer has to outlive the parser. Null data gets a null end as
// well, and Validate() then leaves m_valid false.
RTCPParserV2::RTCPParserV2(const uint8_t* data, uint32_t length, bool anyFirstType)
    : m_begin(data),
      m_end(data != nullptr ? data + length : nullptr),
      m_anyFirst(anyFirstType),
      m_cursor(data),
      m_packetStart(data),
      m_packetEnd(data),
      m_totalLength(length)
{
    Validate();
}

// Looks at the first packet only. Later headers are checked when the walk reaches them, so a valid
// parser can still stop partway through the compound.
void RTCPParserV2::Validate()
{
    if (m_begin == nullptr) {
        TARN_LOG(kTraceWarn, "INVALID, m_rtcpData == nullptr");
        return;
    }
    RTCPCommonHeader h;
    uint16_t pad = 0;
    if (!RTCPParseCommonHeader(m_begin, m_end, pad, m_totalLength, h)) {
        TARN_LOG(kTraceWarn, "INVALID, success == 0");
        return;
    }
    // A standard compound opens with a sender or receiver report; anyFirstType lifts that for
    // reduced-size RTCP, where a lone feedback packet may come first.
    if (!m_anyFirst && h.packetType != kRtcpSR && h.packetType != kRtcpRR) {
        TARN_LOG(kTraceWarn, "INVALID, header.pt:%d != RTCP_PT_SR:%d && != RTCP_PT_RR:%d", h.packetType, 200, 201);
        return;
    }
    m_valid = true;
}

uint32_t RTCPParserV2::LengthLeft() const
{
    const uint8_t* end = m_end - m_paddingLen;
    return end > m_cursor ? static_cast<uint32_t>(end - m_cursor) : 0;
}

// Drops unread items and padding alike by going to m_packetEnd. A caller may use it to leave a
// packet early; the next Iterate() then starts at the following header.
void RTCPParserV2::EndCurrentBlock()
{
    m_cursor = m_packetEnd;
    m_state = kTopLevel;
}

int32_t RTCPParserV2::Begin()
{
    m_cursor = m_begin;
    m_state = kTopLevel;
    return Iterate();
}

int32_t RTCPParserV2::Iterate()
{
    if (!m_valid) {
        return Done(kRtcpNotValidCode);
    }
    // Loops so that used-up and skipped packets stay hidden from the caller. It ends because a
    // packet that passes the header check moves the cursor on by at least 4 bytes.
    while (true) {
        if (m_state != kTopLevel) {
            int32_t r = NextItem();
            // Inside a packet this code stands for no more items or for one cut short. Both give
            // up the rest of this packet, not the compound.
            if (r != kRtcpNotValidCode) {
                return Done(r);
            }
            // The packet has no more items: on to the next packet.
            EndCurrentBlock();
        }
        int32_t r = IterateTopLevel();
        if (r != -1) {
            return Done(r);
        }
        // -1: packet skipped, go on with the next one.
    }
}

// Returns the packet's code, kRtcpNotValidCode at the end of the walk, or -1 for a packet that was
// stepped over. The -1 stays inside Iterate().
int32_t RTCPParserV2::IterateTopLevel()
{
    RTCPCommonHeader h;
    uint16_t pad = 0;
    if (m_cursor >= m_end || !RTCPParseCommonHeader(m_cursor, m_end, pad, m_totalLength, h)) {
        // After a bad header there is no length to find the next packet with, so the walk stops
        // for good. Parking the cursor at m_end makes repeated calls give the same answer until
        // Begin().
        m_cursor = m_end;
        return kRtcpNotValidCode;
    }
    m_packetStart = m_cursor;
    // Has to be set before the length checks below, since their failure path calls
    // EndCurrentBlock(), which moves to this address.
    m_packetEnd = m_cursor + h.lengthInBytes;
    m_paddingLen = pad;
    uint32_t len = h.lengthInBytes - pad;
    const uint8_t* p = m_packetStart;
    // Clears what the previous packet left, so optional parts such as xrBlockValid or
    // firstBlockSsrc read as 0 unless this packet sets them. It runs per packet, not per item.
    m_packet = RTCPPacket();
    m_packet.count = h.countOrFmt;
    switch (h.packetType) {
        case kRtcpSR:
        case kRtcpRR: {
            bool sr = h.packetType == kRtcpSR;
            // An SR has 20 bytes of sender info after the 8 bytes of header and SSRC that an RR
            // has too.
            uint32_t fixed = sr ? 28 : 8;
            if (len < fixed) {
                TARN_LOG(kTraceWarn, "INVALID, length %d < %d", static_cast<int>(len), static_cast<int>(fixed));
                TARN_LOG(kTraceError, "ParseSR Packet fail!");
                EndCurrentBlock();
                return -1;
            }
            m_packet.senderSsrc = BufferToUWord32(p + 4);
            if (sr) {
                m_packet.ntpSec = BufferToUWord32(p + 8);
                m_packet.ntpFrac = BufferToUWord32(p + 12);
                m_packet.rtpTimestamp = BufferToUWord32(p + 16);
                m_packet.packetCount = BufferToUWord32(p + 20);
                m_packet.octetCount = BufferToUWord32(p + 24);
                // Reads ahead to the first report block so its SSRC is known along with the SR
                // code, before any block is stepped to. It goes by length alone, whatever the
                // count says.
                if (len >= 32) {
                    m_packet.firstBlockSsrc = BufferToUWord32(p + 28);
                }
            }
            m_cursor = p + fixed;
            uint32_t count = h.countOrFmt;
            uint32_t rest = len - fixed;
            if (count != 0 && (!sr || len >= 32)) {
                // If the bytes match count plain blocks of 24, they are read as such. Otherwise
                // the count is split, with the odd one going to the plain blocks: a count of 3
                // becomes two of 24 and one extended block of 8, 56 bytes in all. NextItem()
                // checks the length again for each block, so a body that fits neither form ends
                // early.
                if (rest == 24 * count) {
                    m_itemsLeft = count;
                    m_extBlocksLeft = 0;
                } else {
                    m_itemsLeft = count - count / 2;
                    m_extBlocksLeft = count / 2;
                }
                m_state = kReportBlocks;
            } else {
                // The counters must be zeroed, as they may hold a remainder from a packet the
                // caller left early. With both at 0 the next step moves straight to the next
                // packet.
                m_itemsLeft = 0;
                m_extBlocksLeft = 0;
                m_state = kReportBlocks;
            }
            return sr ? kRtcpSrCode : kRtcpRrCode;
        }
        case kRtcpSDES:
            if (len < 8) {
                TARN_LOG(kTraceWarn, "INVALID, length %d < 8", static_cast<int>(len));
                TARN_LOG(kTraceError, "ParseSDES Packet fail!");
                EndCurrentBlock();
                return -1;
            }
            m_cursor = p + 4;
            m_itemsLeft = h.countOrFmt;
            m_state = kSdesChunks;
            return kRtcpSdesCode;
        case kRtcpRTPFB:
        case kRtcpPSFB:
            if (len < 12) {
                TARN_LOG(kTraceWarn, "INVALID, length %d < 12", static_cast<int>(len));
                TARN_LOG(kTraceError, "ParseFBCommon Packet fail!");
                EndCurrentBlock();
                return -1;
            }
            return ParseFeedback(h);
        case kRtcpAPP:
            if (len < 12) {
                TARN_LOG(kTraceWarn, "INVALID, length %d < 12", static_cast<int>(len));
                TARN_LOG(kTraceError, "ParseAPP Packet fail!");
                EndCurrentBlock();
                return -1;
            }
            // An APP packet carries its subtype in the five bits that hold the count elsewhere.
            m_packet.appSubtype = h.countOrFmt;
            m_packet.senderSsrc = BufferToUWord32(p + 4);
            std::memcpy(m_packet.appName, p + 8, 4);
            m_cursor = p + 12;
            m_state = kAppData;
            return kRtcpAppCode;
        case kRtcpXR:
            if (len < 8) {
                TARN_LOG(kTraceWarn, "INVALID, length %d < 8", static_cast<int>(len));
                TARN_LOG(kTraceError, "Parse XR Packet fail!");
                EndCurrentBlock();
                return -1;
            }
            m_packet.senderSsrc = BufferToUWord32(p + 4);
            m_cursor = p + 8;
            // Must run before EndCurrentBlock(), since it reads at m_cursor. The XR code is
            // returned even if the block was rejected, so a caller has to look at xrBlockValid.
            ParseXr();
            EndCurrentBlock();
            return kRtcpXrCode;
        default:
            EndCurrentBlock();
            return -1;
    }
}

// Reads the first block of the packet only, and only a loss RLE block, type 1, whose second byte
// is 0.
void RTCPParserV2::ParseXr()
{
    const uint8_t* end = ItemEnd();
    uint32_t left = end > m_cursor ? static_cast<uint32_t>(end - m_cursor) : 0;
    if (left < 4) {
        TARN_LOG(kTraceWarn, "INVALID, length %d < 4", static_cast<int>(left));
        return;
    }
    const uint8_t* b = m_cursor;
    if (b[0] != 1 || b[1] != 0) {
        TARN_LOG(kTraceWarn, "INVALID, blockType %d", b[0]);
        return;
    }
    uint16_t blockLen = BufferToUWord16(b + 2);
    if ((blockLen & 0x3FFF) == 0x3FFF) {
        TARN_LOG(kTraceWarn, "INVALID, blockLength %d ", blockLen);
        return;
    }
    // 12 bytes are the 4-byte block header plus source SSRC and the two sequence numbers; the log
    // shows the count without that block header.
    if (left < 12) {
        TARN_LOG(kTraceWarn, "INVALID, length %d < 8", static_cast<int>(left - 4));
        return;
    }
    m_packet.xr.sourceSsrc = BufferToUWord32(b + 4);
    m_packet.xr.beginSeq = BufferToUWord16(b + 8);
    m_packet.xr.endSeq = BufferToUWord16(b + 10);
    // Taken from the packet's remaining content, not from blockLen: 20 bytes left give 8 chunk
    // bytes, four 16-bit chunks.
    uint32_t chunkBytes = left - 12;
    if (chunkBytes > 1492) {
        chunkBytes = 1492;
    }
    std::memcpy(m_packet.xr.chunks, b + 12, chunkBytes);
    m_packet.xr.numChunkBytes = static_cast<uint16_t>(chunkBytes);
    // Set last, so each early return above leaves it at the 0 that IterateTopLevel() put there.
    m_packet.xrBlockValid = 1;
}

// Needs at least 12 bytes of content, which the caller has checked. Formats with items choose a
// state for NextItem(); the others end the packet at once and give the caller only the code, the
// SSRCs and the packet's offsets.
int32_t RTCPParserV2::ParseFeedback(const RTCPCommonHeader& h)
{
    const uint8_t* p = m_packetStart;
    m_packet.senderSsrc = BufferToUWord32(p + 4);
    m_packet.mediaSsrc = BufferToUWord32(p + 8);
    m_cursor = p + 12;
    // Kept for NextItem(), because formats 20, 21 and 23 share the kOrsrItems state and differ in
    // layout or returned code.
    m_fbFmt = h.countOrFmt;
    m_packet.fmt = h.countOrFmt;
    if (h.packetType == kRtcpRTPFB) {
        switch (h.countOrFmt) {
            case 1:
                m_state = kNackItems;
                return kRtcpRtpfbNackCode;
            case 3:
                EndCurrentBlock();
                return kRtcpRtpfbTmmbrCode;
            case 4:
                EndCurrentBlock();
                return kRtcpRtpfbTmmbnCode;
            case 5:
                EndCurrentBlock();
                return kRtcpRtpfbFmt5Code;
            case 6:
                m_state = kAudioData;
                return kRtcpAudioNetInfoCode;
            case 20:
            case 23:
                m_state = kOrsrItems;
                return kRtcpOrsrCode;
            case 21:
                m_state = kOrsrItems;
                return kRtcpOrsnCode;
            case 22:
                m_state = kMaxSnItems;
                return kRtcpMaxSnCode;
            default:
                break;
        }
    } else {
        switch (h.countOrFmt) {
            case 1:
                EndCurrentBlock();
                return kRtcpPsfbPliCode;
            case 2:
                EndCurrentBlock();
                return kRtcpPsfbSliCode;
            case 3:
                // The packet and its items return the same code here. On the first return value is
                // still 0 from the reset, and the first item follows on the next step.
                m_state = kRpsiItems;
                return kRtcpPsfbRpsiCode;
            case 4:
                m_state = kFirItems;
                return kRtcpPsfbFirCode;
            case 6:
                m_state = kRpsiAckItems;
                return kRtcpPsfbRpsiAckCode;
            default:
                break;
        }
    }
    TARN_LOG(kTraceWarn, "INVALID, header.ic %d", h.countOrFmt);
    TARN_LOG(kTraceError, "ParseFBCommon Packet fail!");
    EndCurrentBlock();
    return -1;
}

// Gives the next chunk that has a CNAME; chunks without one are consumed in the same call. A
// malformed item found before the CNAME ends the whole SDES packet, later chunks included.
int32_t RTCPParserV2::ParseSdesChunk()
{
    const uint8_t* end = ItemEnd();
    while (m_itemsLeft > 0) {
        // The difference is signed, so a cursor that the rounding below moved past the end stops
        // here too.
        if (end - m_cursor < 4) {
            return kRtcpNotValidCode;
        }
        const uint8_t* chunk = m_cursor;
        uint32_t ssrc = BufferToUWord32(chunk);
        const uint8_t* q = chunk + 4;
        bool found = false;
        while (q < end && *q != 0) {
            if (end - q < 2) {
                return kRtcpNotValidCode;
            }
            uint8_t type = q[0];
            uint8_t n = q[1];
            if (q + 2 + n > end) {
                return kRtcpNotValidCode;
            }
            if (type == 1) {
                // An item may end exactly at the end of the content, but a CNAME needs at least
                // one byte after it, the place of the closing zero.
                if (q + 2 + n >= end) {
                    return kRtcpNotValidCode;  // must end before the packet end
                }
                for (uint32_t i = 0; i < n; ++i) {
                    uint8_t c = q[2 + i];
                    // Accepts 0x20 to 0x7B without percent sign and backslash. One other byte
                    // rejects the name before anything is copied.
                    if (c < 0x20 || c > 0x7B || c == '%' || c == '\\') {
                        return kRtcpNotValidCode;
                    }
                }
                m_packet.chunkSsrc = ssrc;
                // n comes from one byte, so at most 255 characters and the terminator fill the 256
                // bytes of cname exactly.
                std::memcpy(m_packet.cname, q + 2, n);
                m_packet.cname[n] = '\0';
                m_packet.cnameLen = n;
                found = true;
            }
            q += 2 + n;
            if (found) {
                break;
            }
        }
        if (found) {
            // Remaining items of this chunk are not read; move to its end.
            while (q < end && *q != 0) {
                // A broken item after the CNAME does not undo the result: the cursor goes to the
                // end and the name is still returned.
                if (end - q < 2 || q + 2 + q[1] > end) {
                    q = end;
                    break;
                }
                q += 2 + q[1];
            }
        }
        // Past the zero type byte, then to the next 4-byte boundary of the chunk.
        if (q < end) {
            ++q;
        }
        uint32_t off = static_cast<uint32_t>(q - chunk);
        // Counted from the start of the chunk: a 6-byte CNAME ends at 12, the zero byte makes 13,
        // and the next chunk starts at 16.
        off = (off + 3) & ~3u;
        m_cursor = chunk + off;
        --m_itemsLeft;
        if (found) {
            return kRtcpSdesChunkCode;
        }
    }
    return kRtcpNotValidCode;
}

// Reads one item at m_cursor in the layout of the current state. An item that does not fit before
// ItemEnd() returns kRtcpNotValidCode, on which Iterate() leaves the packet.
int32_t RTCPParserV2::NextItem()
{
    const uint8_t* end = ItemEnd();
    auto left = [&]() -> uint32_t { return end > m_cursor ? static_cast<uint32_t>(end - m_cursor) : 0; };
    switch (m_state) {
        case kReportBlocks:
            if (m_itemsLeft > 0) {
                if (left() < 24) {
                    return kRtcpNotValidCode;
                }
                const uint8_t* b = m_cursor;
                RtcpPacketReportBlockItem& rb = m_packet.block;
                rb.ssrc = BufferToUWord32(b);
                rb.fractionLost = b[4];
                rb.cumulativeLost = BufferToUWord24(b + 5);
                rb.extHighestSeqNum = BufferToUWord32(b + 8);
                rb.jitter = BufferToUWord32(b + 12);
                rb.lastSR = BufferToUWord32(b + 16);
                rb.delayLastSR = BufferToUWord32(b + 20);
                m_cursor += 24;
                --m_itemsLeft;
                return kRtcpReportBlockItemCode;
            }
            if (m_extBlocksLeft > 0) {
                if (left() < 8) {
                    return kRtcpNotValidCode;
                }
                const uint8_t* b = m_cursor;
                m_packet.extSsrc = BufferToUWord32(b);
                m_packet.ext8a = b[4];
                // The middle two bytes split 4 to 12 bits: 0x3A 0x5C gives ext16a 3 and ext16b
                // 0xA5C.
                m_packet.ext16a = static_cast<uint16_t>(b[5] >> 4);
                m_packet.ext16b = static_cast<uint16_t>(((b[5] & 0x0F) << 8) | b[6]);
                m_packet.ext8b = b[7];
                m_cursor += 8;
                --m_extBlocksLeft;
                return kRtcpExtendedRbCode;
            }
            return kRtcpNotValidCode;
        case kSdesChunks:
            return ParseSdesChunk();
        case kNackItems:
            if (left() < 4) {
                return kRtcpNotValidCode;
            }
            // pid is a lost packet and bit i of blp stands for pid + i + 1: pid 100 with 0x0005
            // names 100, 101 and 103.
            m_packet.pid = BufferToUWord16(m_cursor);
            m_packet.blp = BufferToUWord16(m_cursor + 2);
            m_cursor += 4;
            TARN_LOG(kTraceDebug, "RecRTCP_Nack_Log:packetID[%d] bitMask[0x%x]", m_packet.pid, m_packet.blp);
            return kRtcpRtpfbNackItemCode;
        case kRpsiItems:
            if (left() < 4) {
                return kRtcpNotValidCode;
            }
            m_packet.value = BufferToUWord32(m_cursor);
            m_cursor += 4;
            return kRtcpPsfbRpsiCode;
        case kRpsiAckItems:
            // The upper limit is met on the first item, so a body over 32 bytes yields no value at
            // all.
            if (left() < 4 || left() > 32) {
                return kRtcpNotValidCode;
            }
            m_packet.value = BufferToUWord32(m_cursor);
            m_cursor += 4;
            return kRtcpPsfbRpsiAckCode;
        case kFirItems:
            if (left() < 8) {
                return kRtcpNotValidCode;
            }
            m_packet.fir.ssrc = BufferToUWord32(m_cursor);
            // Three reserved bytes follow the sequence number, hence the step of 8.
            m_packet.fir.seqNum = m_cursor[4];
            m_cursor += 8;
            return kRtcpPsfbFirItemCode;
        case kMaxSnItems:
            if (left() < 8) {
                return kRtcpNotValidCode;
            }
            m_packet.maxSn.ssrc = BufferToUWord32(m_cursor);
            m_packet.maxSn.seqNum = BufferToUWord32(m_cursor + 4);
            m_cursor += 8;
            return kRtcpMaxSnItemCode;
        case kOrsrItems: {
            if (left() < 8) {
                return kRtcpNotValidCode;
            }
            bool withSecond = (m_fbFmt == 23);
            RtcpOrsrItem& it = m_packet.orsr;
            // Items of one packet share this record; without the reset a mode 3 item would show
            // the values of the one before.
            it = RtcpOrsrItem();
            const uint8_t* q = m_cursor;
            it.ssrc = BufferToUWord32(q);
            uint16_t km = BufferToUWord16(q + 4);
            // The low two bits are the mode, the rest the key: 0x0015 is key 5, mode 1.
            it.key = static_cast<uint16_t>(km >> 2);
            uint32_t mode = km & 0x03;
            it.hasSecond = withSecond ? 1 : 0;
            uint32_t need;
            if (mode == 1) {
                // Sizes are rounded up to 4 bytes: 6 + 4 becomes 12, and 6 + 4 + 4 becomes 16. The
                // 16-bit form below takes 8, or 12 with a second value.
                need = withSecond ? 16 : 12;
                if (left() < need) {
                    return kRtcpNotValidCode;
                }
                it.bigSeq = 1;
                it.valid = 1;
                it.first = BufferToUWord32(q + 6);
                if (withSecond) {
                    it.second = BufferToUWord32(q + 10);
                }
            } else if (mode == 3) {
                // No values follow, so valid stays 0, and the 8 bytes were already checked above.
                need = 8;
            } else {
                need = withSecond ? 12 : 8;
                if (left() < need) {
                    return kRtcpNotValidCode;
                }
                it.valid = 1;
                it.first = BufferToUWord16(q + 6);
                if (withSecond) {
                    it.second = BufferToUWord16(q + 8);
                }
            }
            m_cursor += need;
            return m_fbFmt == 21 ? kRtcpOrsnItemCode : kRtcpOrsrItemCode;
        }
        case kAudioData: {
            if (left() < 4) {
                return kRtcpNotValidCode;
            }
            m_packet.audio = AudioNetInfo();
            // Takes the whole body as one item, so the next step finds nothing left. The cursor
            // moves before the kind test, as a skipped word would otherwise be read again without
            // end.
            while (left() >= 4) {
                uint32_t w = BufferToUWord32(m_cursor);
                m_cursor += 4;
                uint32_t kind = w >> 30;
                uint32_t idx = ((w >> 26) & 0x0F) % 10;
                if (kind > 1) {
                    continue;
                }
                // Kind 0 fills slots 0 to 9 and kind 1 slots 10 to 19; a later word for the same
                // slot wins. 0x480C012C is kind 1, index 2, so slot 12 gets count 48 and value
                // 300.
                AudioNetInfo::Item& item = m_packet.audio.items[idx + 10 * kind];
                item.count = (w >> 14) & 0xFFF;
                item.value = w & 0x3FFF;
            }
            return kRtcpAudioNetInfoItemCode;
        }
        case kAppData: {
            uint32_t n = left();
            if (n == 0) {
                return kRtcpNotValidCode;
            }
            // Longer data is cut, not rejected, and the cursor still goes to the end so the
            // remainder is not returned as a second item.
            if (n > 1500) {
                n = 1500;
            }
            m_packet.appData = m_cursor;
            m_packet.appDataLen = static_cast<uint16_t>(n);
            m_cursor = end;
            return kRtcpAppItemCode;
        }
        default:
            return kRtcpNotValidCode;
    }
}

const RTCPCommonHeader* RTCPPacketIterator::Iterate()
{
    // Cleared first, so Current() gives null after a failed step. m_pos stays put on failure, and
    // a repeated call fails the same way.
    m_valid = false;
    if (m_pos == nullptr || m_pos >= m_end) {
        return nullptr;
    }
    uint16_t pad = 0;
    if (!RTCPParseCommonHeader(m_pos, m_end, pad, static_cast<uint32_t>(m_end - m_begin), m_header)) {
        return nullptr;
    }
    m_pos += m_header.lengthInBytes;
    m_valid = true;
    return &m_header;
}

}  // namespace tarn
