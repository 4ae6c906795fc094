/*
 * Splits a compound RTCP packet into separate packets by SSRC, stamps running counters into an RTP
 * header extension and composes small RTCP feedback packets. For splitting, each part is
 * classified and parsed into units held in the caller's RtcpBlockData; report units then seed
 * packets, SDES and BYE are appended, and feedback units join the packet with their SSRC. TMMBR
 * and TMMBN units skip that matching and go out last, one packet each. Parsers add to counters
 * passed in, so several parts of one type accumulate. For composing, buildRR sets the length and
 * the other builders append at it.
 */
#include "common/rtp/CVZnaMulti.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/TransportLog.h"
#include "zorvic.h"

namespace {

const ExtLogInfo g_znaLogInfo{};

constexpr uint8_t RTCP_SR = 200;
constexpr uint8_t RTCP_RR = 201;
constexpr uint8_t RTCP_SDES = 202;
constexpr uint8_t RTCP_BYE = 203;
constexpr uint8_t RTCP_APP = 204;
constexpr uint8_t RTCP_RTPFB = 205;
constexpr uint8_t RTCP_PSFB = 206;
// CheckPacketHeader also gives this type to parts that start with byte 1 and the letters ARQ
// instead of the RTCP version bit.
constexpr uint8_t RTCP_ARQ = 207;

uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ReadU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Length of a part from its length word, in the 16 bits the parsers report.
uint16_t PartLength(const uint8_t* part)
{
    // The length word counts 32-bit words minus one, so 6 means 28 bytes. A word of 0x3FFF gives
    // 65536, which becomes 0 in 16 bits; the main loop checks for that value.
    return static_cast<uint16_t>(4u * (static_cast<uint32_t>(ReadU16(part + 2)) + 1u));
}

// The length check every parser makes first.
bool PartFits(const uint8_t* part, uint32_t bytesLeft, uint16_t* outLen)
{
    // outLen is written only when the part fits, so after a failure the caller still has its old
    // value there.
    const uint16_t pktLen = PartLength(part);
    if (pktLen > bytesLeft) {
        TRANS_LOGW(g_znaLogInfo) << "pktLen(%u) beyond maxPktLen(%u) ! " << pktLen << " " << bytesLeft;
        return false;
    }
    if (outLen != nullptr) {
        *outLen = pktLen;
    }
    return true;
}

// Part length without its padding; false when the padding count is not
// smaller than the part.
bool ValidLength(const uint8_t* part, uint16_t pktLen, uint32_t* validLen)
{
    // With the padding bit set, the last byte of the part tells how many bytes to cut: 24 bytes
    // ending in 4 leave 20. A part of length 0 fails too, because a padding of 0 is not smaller
    // than it.
    uint32_t padding = (part[0] & 0x20) != 0 && pktLen > 0 ? part[pktLen - 1] : 0;
    if (padding >= pktLen) {
        TRANS_LOGW(g_znaLogInfo) << "vallidPktlen(%u) beyond pktLen(%u) ! " << padding << " " << pktLen;
        return false;
    }
    *validLen = pktLen - padding;
    return true;
}

// Resets the length but leaves old bytes in data, so readers must stop at dataLen. It has to run
// before UnitHeader and UnitAppend.
void SetUnit(RTCP_BLOCK* unit, uint8_t type, uint8_t fmt, uint32_t ssrc, uint32_t bitrate)
{
    unit->packetType = type;
    unit->fmt = fmt;
    unit->ssrc = ssrc;
    unit->bitrate = bitrate;
    unit->dataLen = 0;
}

// Appends bytes to a unit; false (unit unchanged) when they do not fit.
bool UnitAppend(RTCP_BLOCK* unit, const uint8_t* data, uint32_t len)
{
    // Comparing with the room left, rather than adding the two lengths, keeps a large len from
    // wrapping the sum.
    if (len > sizeof(unit->data) - unit->dataLen) {
        return false;
    }
    if (len > 0 && memcpy_s(unit->data + unit->dataLen, sizeof(unit->data) - unit->dataLen, data, len) != 0) {
        TRANS_LOGW(g_znaLogInfo) << "memcpy_s failed: unit " << unit->dataLen << " + " << len;
        return false;
    }
    unit->dataLen = static_cast<uint16_t>(unit->dataLen + len);
    return true;
}

// Writes a header with a new count/format and length word, no padding bit.
void UnitHeader(RTCP_BLOCK* unit, const uint8_t* part, uint8_t countOrFmt, uint16_t lengthWord)
{
    // The mask 0xC0 keeps the version and clears the padding bit, since rebuilt units carry no
    // padding. Setting dataLen to 4 makes the next UnitAppend continue right behind the header.
    unit->data[0] = static_cast<uint8_t>((part[0] & 0xC0) | (countOrFmt & 0x1F));
    unit->data[1] = part[1];
    assignUWord16ToBuf(unit->data + 2, lengthWord);
    unit->dataLen = 4;
}

// SR and RR: header (28 or 8 bytes) and one unit per report block. Only the
// first part of a compound adds the header-only unit 0; the report blocks of
// every part follow the units already parsed.
int ParseReportPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter, uint32_t capacity,
                      uint32_t bytesLeft, uint32_t headerLen)
{
    uint16_t pktLen = 0;
    if (part == nullptr || units == nullptr || counter == nullptr || !PartFits(part, bytesLeft, &pktLen)) {
        return 1;
    }
    if (outLen != nullptr) {
        *outLen = pktLen;
    }
    if (pktLen < headerLen) {
        TRANS_LOGW(g_znaLogInfo) << "pktLen(%u) beyond maxPktLen(%u) ! " << pktLen << " " << headerLen;
        return 1;
    }
    const uint8_t type = part[1];
    // Unit 0 is a report without blocks, under SSRC 0. It keeps index 0 occupied, which lets
    // AttachUnits use 0 for no match and the main function drop packet 0.
    if (*counter == 0 && capacity > 0) {
        RTCP_BLOCK* unit = &units[0];
        SetUnit(unit, type, 0, 0, 0);
        UnitHeader(unit, part, 0, static_cast<uint16_t>(headerLen / 4 - 1));
        (void)UnitAppend(unit, part + 4, headerLen - 4);
        ++*counter;
    }
    const uint32_t count = part[0] & 0x1F;
    if (count == 0) {
        return 0;
    }
    // An SR with two blocks needs 28 + 48 = 76 bytes. Bytes behind the last block, such as a
    // profile extension, are allowed and ignored.
    const uint32_t validLen = headerLen + 24u * count;
    if (validLen > pktLen) {
        return 0;  // the count disagrees with the length: no per-block units
    }
    // Each block becomes a complete report of its own with count 1: 52 bytes and length word 12
    // for an SR, 32 bytes and length word 7 for an RR. The unit is filed under the SSRC the block
    // reports on, not the sender's, and feedback is later matched against that. Blocks beyond the
    // capacity are dropped.
    for (uint32_t i = 0; i < count && *counter < capacity; ++i) {
        const uint8_t* block = part + headerLen + 24u * i;
        RTCP_BLOCK* unit = &units[*counter];
        SetUnit(unit, type, 0, ReadU32(block), 0);
        UnitHeader(unit, part, 1, static_cast<uint16_t>((headerLen + 24) / 4 - 1));
        (void)UnitAppend(unit, part + 4, headerLen - 4);
        (void)UnitAppend(unit, block, 24);
        ++*counter;
    }
    return 0;
}

// One unit per 8-byte FCI entry: the 12-byte header (length word 4) and the entry.
void FciEntryUnit(const uint8_t* part, const uint8_t* entry, RTCP_BLOCK* unit, uint8_t fmt, uint32_t ssrc,
                  uint32_t bitrate)
{
    SetUnit(unit, part[1], fmt, ssrc, bitrate);
    UnitHeader(unit, part, fmt, 4);
    (void)UnitAppend(unit, part + 4, 8);
    (void)UnitAppend(unit, entry, 8);
}

// Decodes mantissa times 2^exponent in bits per second and returns units of 1024. Exponent 3 with
// mantissa 128000 is 1024000, so the result is 1000. The shift is done in 64 bits because a 17-bit
// mantissa moved up by as many as 31 places overflows 32 bits; larger results are capped.
uint32_t TmmbrBitrate(const uint8_t* entry)
{
    const uint32_t word = ReadU32(entry + 4);
    const uint32_t exponent = (word >> 26) % 32;
    const uint64_t mantissa = (word >> 9) & 0x1FFFF;
    const uint64_t kbps = (mantissa << exponent) / 1024;
    return kbps > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
}

// A usable length is 12 bytes of header plus whole 8-byte entries, hence the remainder 4. A
// validLen of 28 gives entries at offsets 12 and 20; any other remainder yields no units.
void ParseFciEntries(const uint8_t* part, uint32_t validLen, RTCP_BLOCK* units, uint32_t* counter,
                     uint32_t capacity, uint8_t fmt)
{
    if (part == nullptr || units == nullptr || counter == nullptr || validLen < 12 || validLen % 8 != 4) {
        return;
    }
    const uint32_t sender = ReadU32(part + 4);
    for (uint32_t off = 12; off + 8 <= validLen && *counter < capacity; off += 8) {
        const uint8_t* entry = part + off;
        // Format 3 units are filed under the SSRC that sent the packet, format 4 units under the
        // SSRC named in the entry.
        const uint32_t ssrc = fmt == 3 ? sender : ReadU32(entry);
        FciEntryUnit(part, entry, &units[*counter], fmt, ssrc, TmmbrBitrate(entry));
        ++*counter;
    }
}

// All or nothing: when the bytes do not fit, the packet stays as it was, so it never ends in half
// a part.
bool AppendToPacket(RtcpPacket* packet, const uint8_t* data, uint32_t len)
{
    if (packet->length + len > ZNA_RTCP_MAX_LEN) {
        return false;
    }
    if (len > 0 &&
        memcpy_s(packet->data + packet->length, sizeof(packet->data) - packet->length, data, len) != 0) {
        TRANS_LOGW(g_znaLogInfo) << "memcpy_s failed: packet " << packet->length << " + " << len;
        return false;
    }
    packet->length = static_cast<uint16_t>(packet->length + len);
    return true;
}

// Attaches units to the packet of their SSRC among packets 1 onward (the
// last match wins) or, when allowed, makes a new packet of each.
void AttachUnits(RtcpPacket* packets, uint32_t* packetCount, uint32_t packetCapacity, const RTCP_BLOCK* units,
                 uint32_t unitCount, uint8_t* attached, int allowNew)
{
    if (packets == nullptr || packetCount == nullptr || units == nullptr) {
        return;
    }
    // packetCount is read again for each unit, so a packet created here is found by later units
    // with the same SSRC, which then join it.
    for (uint32_t u = 0; u < unitCount; ++u) {
        if (attached != nullptr && attached[u] != 0) {
            continue;
        }
        const RTCP_BLOCK& unit = units[u];
        uint32_t match = 0;
        for (uint32_t p = 1; p < *packetCount; ++p) {
            if (packets[p].ssrc == unit.ssrc) {
                match = p;
            }
        }
        // Packet 0 is never searched, so 0 can stand for no match. A unit that matches but does
        // not fit keeps its flag at 0 and gets no new packet here, though a later pass may still
        // place it.
        if (match != 0) {
            if (AppendToPacket(&packets[match], unit.data, unit.dataLen) && attached != nullptr) {
                attached[u] = 1;
            }
            continue;
        }
        if (allowNew == 0 || *packetCount >= packetCapacity) {
            continue;
        }
        // The slot is filled first and counted only when the append worked, so a failed attempt
        // leaves it free for the next unit.
        RtcpPacket& packet = packets[*packetCount];
        packet.ssrc = unit.ssrc;
        packet.length = 0;
        if (AppendToPacket(&packet, unit.data, unit.dataLen)) {
            ++*packetCount;
            if (attached != nullptr) {
                attached[u] = 1;
            }
        }
    }
}

struct StreamCounters {
    bool started = false;
    uint16_t seq = 0;
    uint32_t bytes = 0;
};

// The first call picks random starting values for the sequence number and the 32-bit byte count;
// later calls continue from there.
int StampWith(StreamCounters& c, uint8_t* rtp, uint32_t payloadLen, uint8_t id)
{
    if (!c.started) {
        c.seq = getRandom();
        c.bytes = (static_cast<uint32_t>(getRandom()) << 16) | getRandom();
        c.started = true;
    }
    return ZNA_ProcessRtpHeader(rtp, payloadLen, id, &c.seq, &c.bytes);
}

// Appends a feedback packet of the given format and entries.
template <typename Entry>
void BuildFeedback(uint8_t* buf, uint32_t* len, uint32_t ssrc, const Entry* entries, uint32_t count, uint8_t fmt)
{
    if (buf == nullptr || len == nullptr || (entries == nullptr && count > 0)) {
        return;
    }
    // Writing starts at the current length, without a check of the buffer size. The caller must
    // have 12 + 8 * count bytes free behind it.
    uint8_t* p = buf + *len;
    const uint32_t size = 12 + 8 * count;
    p[0] = static_cast<uint8_t>(0x80 | fmt);
    p[1] = RTCP_RTPFB;
    // Two entries make 28 bytes, so the length word is 6.
    assignUWord16ToBuf(p + 2, static_cast<uint16_t>(size / 4 - 1));
    assignUWord32ToBuf(p + 4, ssrc);
    assignUWord32ToBuf(p + 8, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t b = entries[i].bitrate * 1024u;  // 32-bit, as the paired parser expects
        uint32_t exponent = 0;
        // Finds the smallest exponent at which the value fits a 17-bit mantissa. A bitrate of 1000
        // gives b = 1024000; 131071 << 2 is too small and 131071 << 3 is enough, so the exponent
        // is 3 and the mantissa 128000. Fifteen is enough for any 32-bit value, because shifting
        // it right by 15 leaves 17 bits.
        while (exponent < 15 && b > (131071u << exponent)) {
            ++exponent;
        }
        uint32_t mantissa = b >> exponent;
        if (mantissa > 0x1FFFF) {
            mantissa = 0x1FFFF;
        }
        assignUWord32ToBuf(p + 12 + 8 * i, entries[i].ssrc);
        assignUWord32ToBuf(p + 16 + 8 * i, (exponent << 26) | (mantissa << 9));
    }
    *len += size;
}

template <typename Entry>
int ComposeStream(uint32_t ssrc, const Entry* entries, uint32_t count, uint8_t* buf, uint32_t* outLen, uint8_t fmt)
{
    if (count > ZNA_TMMBR_MAX_ENTRIES || buf == nullptr || outLen == nullptr || (entries == nullptr && count > 0)) {
        return 1;
    }
    uint32_t len = 0;
    // buildRR has to be first because it sets len to 8 instead of adding to it. The SDES with its
    // three-letter name adds 16 bytes and the feedback 12 + 8 * count, so two entries give 52
    // bytes in all.
    buildRR(buf, &len, ssrc);
    buildSDES(buf, &len, ssrc, "ZNA");
    BuildFeedback(buf, &len, ssrc, entries, count, fmt);
    *outLen = len;
    return 0;
}

}  // namespace

extern "C" {

// This and the next three helpers swap bytes whatever the host's order is, so they yield network
// order on little-endian hosts, for which MVcheckCPUendian returns 0.
uint32_t MVhtonl(uint32_t value)
{
    return __builtin_bswap32(value);
}

uint32_t MVntohl(uint32_t value)
{
    return __builtin_bswap32(value);
}

uint16_t MVhtons(uint16_t value)
{
    return __builtin_bswap16(value);
}

uint16_t MVntohs(uint16_t value)
{
    return __builtin_bswap16(value);
}

int MVcheckCPUendian(void)
{
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 0 : 1;
}

// Writes byte by byte, high byte first, so neither the alignment of buf nor the host's byte order
// matters.
void assignUWord16ToBuf(uint8_t* buf, uint16_t value)
{
    buf[0] = static_cast<uint8_t>(value >> 8);
    buf[1] = static_cast<uint8_t>(value);
}

void assignUWord32ToBuf(uint8_t* buf, uint32_t value)
{
    buf[0] = static_cast<uint8_t>(value >> 24);
    buf[1] = static_cast<uint8_t>(value >> 16);
    buf[2] = static_cast<uint8_t>(value >> 8);
    buf[3] = static_cast<uint8_t>(value);
}

uint16_t getRandom(void)
{
    return static_cast<uint16_t>(std::rand() & 0xFFFF);
}

// Walks the one-byte header extension elements and stamps those with the given id. The return
// value depends on the path: -1 for null arguments, the first byte when there is no extension, the
// CSRC count when the extension is empty or of another profile, otherwise the size of the last
// element walked. No buffer length is taken, so the caller must pass a complete header including
// its extension.
int ZNA_ProcessRtpHeader(uint8_t* rtp, uint32_t payloadLen, uint8_t id, uint16_t* seqCounter, uint32_t* byteCounter)
{
    if (rtp == nullptr || seqCounter == nullptr || byteCounter == nullptr) {
        return -1;
    }
    if ((rtp[0] & 0x10) == 0) {
        return rtp[0];
    }
    const uint32_t csrcCount = rtp[0] & 0x0F;
    const uint8_t* ext = rtp + 12 + 4 * csrcCount;
    // The word at offset 2 counts the 32-bit words that follow the 4-byte extension header.
    const uint32_t extLen = 4u * ReadU16(ext + 2);
    if (ReadU16(ext) != 0xBEDE || extLen == 0) {
        return static_cast<int>(csrcCount);
    }
    uint8_t* elements = rtp + 12 + 4 * csrcCount + 4;
    int lastSize = 0;
    uint32_t pos = 0;
    while (pos < extLen) {
        const uint8_t head = elements[pos];
        if (head == 0) {  // padding
            ++pos;
            continue;
        }
        const uint8_t elementId = head >> 4;
        // Id 15 is reserved in this extension format and ends the walk.
        if (elementId == 15) {
            break;
        }
        // The low four bits hold the data length minus one: 0x5A is id 5 with 11 data bytes, the
        // least the stamping below accepts.
        const uint32_t dataLen = (head & 0x0F) + 1u;
        if (pos + 1 + dataLen > extLen) {
            break;
        }
        uint8_t* data = elements + pos + 1;
        lastSize = static_cast<int>(1 + dataLen);
        // Eleven bytes are needed because the byte count ends at data[10]. The sequence number is
        // written before it is raised, whereas the byte count already includes this packet. Bytes
        // 3 to 6 stay untouched, and both counters wrap at their own width.
        if (elementId == id && dataLen >= 11) {
            data[0] |= 0x01;
            assignUWord16ToBuf(data + 1, *seqCounter);
            ++*seqCounter;
            *byteCounter += payloadLen;
            assignUWord32ToBuf(data + 7, *byteCounter);
        }
        pos += 1 + dataLen;
    }
    return lastSize;
}

int ZNA_ProcessVideoRtpHeader(uint8_t* rtp, uint32_t payloadLen, uint8_t id)
{
    // One set of counters serves every call of this function, whatever the packet's SSRC. The data
    // variant below has its own, so the two number independently.
    static StreamCounters video;
    return StampWith(video, rtp, payloadLen, id);
}

int ZNA_ProcessDataRtpHeader(uint8_t* rtp, uint32_t payloadLen, uint8_t id)
{
    static StreamCounters data;
    return StampWith(data, rtp, payloadLen, id);
}

// Reads up to four bytes of the part; the main loop makes sure they are there. Only the top
// version bit is tested, so the lower one may have either value.
bool CheckPacketHeader(uint8_t firstByte, uint8_t* type, const uint8_t* part)
{
    if (type == nullptr || part == nullptr) {
        return false;
    }
    if ((firstByte & 0x80) != 0) {
        *type = part[1];
        return true;
    }
    if (firstByte == 1 && part[1] == 'A' && part[2] == 'R' && part[3] == 'Q') {
        *type = RTCP_ARQ;
        return true;
    }
    TRANS_LOGW(g_znaLogInfo) << "RFC Version error too !";
    return false;
}

// The 28 bytes are the 4-byte header, the sender's SSRC and 20 bytes of sender information.
int ZNA_ParseSRPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter, uint32_t capacity,
                      uint32_t bytesLeft)
{
    return ParseReportPacket(part, outLen, units, counter, capacity, bytesLeft, 28);
}

int ZNA_ParseRRPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter, uint32_t capacity,
                      uint32_t bytesLeft)
{
    return ParseReportPacket(part, outLen, units, counter, capacity, bytesLeft, 8);
}

int ZNA_ParseSDESPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                        uint32_t capacity, uint32_t bytesLeft)
{
    uint16_t pktLen = 0;
    if (part == nullptr || !PartFits(part, bytesLeft, &pktLen)) {
        return 1;
    }
    if (outLen != nullptr) {
        *outLen = pktLen;
    }
    if (capacity == 0 || units == nullptr || counter == nullptr) {
        TRANS_LOGW(g_znaLogInfo) << "rtcpDataLen(%u) is 0 ! " << capacity;
        return 1;
    }
    // The part is kept whole, with all its chunks, and filed under no SSRC because it is later
    // added to every report packet. The main function passes a capacity of 1, so the first SDES
    // that is stored stays and later ones are skipped.
    if (*counter < capacity) {
        SetUnit(&units[*counter], RTCP_SDES, 0, 0, 0);
        if (UnitAppend(&units[*counter], part, pktLen)) {
            ++*counter;
        }
    }
    return 0;
}

// Checks and reports the length only, so units and counter may be null. The main function collects
// the BYE bytes itself.
int ZNA_ParseBYEPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                       uint32_t capacity, uint32_t bytesLeft)
{
    (void)units;
    (void)counter;
    (void)capacity;
    if (part == nullptr || !PartFits(part, bytesLeft, outLen)) {
        return 1;
    }
    return 0;
}

int ZNA_ParseAPPPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                       uint32_t capacity, uint32_t bytesLeft)
{
    return ZNA_ParseBYEPacket(part, outLen, units, counter, capacity, bytesLeft);
}

void ParseFBtmmbrPacket(const uint8_t* part, uint32_t validLen, RTCP_BLOCK* units, uint32_t* counter,
                        uint32_t capacity)
{
    ParseFciEntries(part, validLen, units, counter, capacity, 3);
}

void ParseFBtmmbnPacket(const uint8_t* part, uint32_t validLen, RTCP_BLOCK* units, uint32_t* counter,
                        uint32_t capacity)
{
    ParseFciEntries(part, validLen, units, counter, capacity, 4);
}

int ZNA_ParseFBPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter, uint32_t capacity,
                      uint32_t bytesLeft)
{
    uint16_t pktLen = 0;
    uint32_t validLen = 0;
    if (part == nullptr || units == nullptr || counter == nullptr || !PartFits(part, bytesLeft, &pktLen) ||
        !ValidLength(part, pktLen, &validLen)) {
        return 1;
    }
    if (outLen != nullptr) {
        *outLen = pktLen;
    }
    if (validLen < 12) {
        return 0;  // no room for the two SSRCs: nothing to use
    }
    const uint8_t fmt = part[0] & 0x1F;
    // These formats are copied whole with any padding, because the original header with its
    // padding bit and length goes along. Formats 3 and 4 are split into entries instead. Other
    // formats add no unit but still return 0, so the caller can step over them.
    if (fmt == 1 || fmt == 20 || fmt == 21) {
        if (*counter < capacity) {
            SetUnit(&units[*counter], RTCP_RTPFB, fmt, ReadU32(part + 4), 0);
            if (UnitAppend(&units[*counter], part, pktLen)) {
                ++*counter;
            }
        }
    } else if (fmt == 3) {
        ParseFBtmmbrPacket(part, validLen, units, counter, capacity);
    } else if (fmt == 4) {
        ParseFBtmmbnPacket(part, validLen, units, counter, capacity);
    }
    return 0;
}

// Parses into a scratch array first, because the units must then be sorted by format into two
// lists. Both target arrays need ZNA_RTCP_UNIT_CAPACITY elements whatever capacity says, since
// that constant limits the copying.
int ZNA_ParseRTPFBPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* tmmbrUnits, uint32_t* tmmbrCounter,
                         RTCP_BLOCK* fbUnits, uint32_t* fbCounter, uint32_t* addedCounter, uint32_t bytesLeft,
                         uint32_t capacity)
{
    if (part == nullptr || tmmbrUnits == nullptr || tmmbrCounter == nullptr || fbUnits == nullptr ||
        fbCounter == nullptr) {
        return 1;
    }
    RTCP_BLOCK* scratch = new (std::nothrow) RTCP_BLOCK[capacity > 0 ? capacity : 1];
    if (scratch == nullptr) {
        TRANS_LOGE(g_znaLogInfo) << "ZNA_ParseRtcpToSingleStreamForMirel mediaNew failed.";
        // Without memory the part's content is skipped, but its length is still reported so that
        // the main loop can move on to the next part.
        return PartFits(part, bytesLeft, outLen) ? 0 : 1;
    }
    uint32_t parsed = 0;
    const int ret = ZNA_ParseFBPacket(part, outLen, scratch, &parsed, capacity, bytesLeft);
    // A failed parse leaves parsed at 0, so nothing is copied. Units for which a list has no room
    // are dropped but still count in addedCounter.
    for (uint32_t i = 0; i < parsed; ++i) {
        const RTCP_BLOCK& unit = scratch[i];
        if (unit.fmt == 3 || unit.fmt == 4) {
            if (*tmmbrCounter < ZNA_RTCP_UNIT_CAPACITY) {
                tmmbrUnits[(*tmmbrCounter)++] = unit;
            }
        } else if (*fbCounter < ZNA_RTCP_UNIT_CAPACITY) {
            fbUnits[(*fbCounter)++] = unit;
        }
    }
    if (addedCounter != nullptr) {
        *addedCounter += parsed;
    }
    delete[] scratch;
    return ret;
}

int ZNA_ParsePSFBPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                        uint32_t capacity, uint32_t bytesLeft)
{
    uint16_t pktLen = 0;
    uint32_t validLen = 0;
    if (part == nullptr || units == nullptr || counter == nullptr || !PartFits(part, bytesLeft, &pktLen) ||
        !ValidLength(part, pktLen, &validLen)) {
        return 1;
    }
    if (outLen != nullptr) {
        *outLen = pktLen;
    }
    if (validLen < 12) {
        return 0;
    }
    const uint8_t fmt = part[0] & 0x1F;
    if (fmt == 3) {
        // The length word counts whole 32-bit words, so a length that is no multiple of 4 could
        // not be expressed. A validLen of 16 gives length word 3.
        if (*counter < capacity && validLen % 4 == 0) {
            RTCP_BLOCK* unit = &units[*counter];
            SetUnit(unit, RTCP_PSFB, fmt, ReadU32(part + 8), 0);
            // Without the padding the header says so too.
            UnitHeader(unit, part, fmt, static_cast<uint16_t>(validLen / 4 - 1));
            if (UnitAppend(unit, part + 4, validLen - 4)) {
                ++*counter;
            }
        }
    } else if (fmt == 4 && validLen % 8 == 4) {
        // Each 8-byte entry becomes its own 20-byte packet under the SSRC at the start of the
        // entry, so one request naming several streams is split among them.
        for (uint32_t off = 12; off + 8 <= validLen && *counter < capacity; off += 8) {
            FciEntryUnit(part, part + off, &units[*counter], fmt, ReadU32(part + off), 0);
            ++*counter;
        }
    }
    return 0;
}

int ZNA_ParseARQPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter, uint32_t capacity,
                       uint32_t bytesLeft)
{
    uint16_t pktLen = 0;
    if (part == nullptr || units == nullptr || counter == nullptr || !PartFits(part, bytesLeft, &pktLen)) {
        return 1;
    }
    if (outLen != nullptr) {
        *outLen = pktLen;
    }
    // The SSRC lies at bytes 12 to 15, so shorter parts add no unit. They still return 0 and are
    // stepped over.
    if (pktLen >= 16 && *counter < capacity) {
        SetUnit(&units[*counter], RTCP_ARQ, 0, ReadU32(part + 12), 0);
        if (UnitAppend(&units[*counter], part, pktLen)) {
            ++*counter;
        }
    }
    return 0;
}

// Packet i is made from unit i, so indexes carry over and packet 0 is the report without blocks.
// Clearing covers all capacity elements, which removes the packets of the previous pass.
void ZNA_CopyPacketData(uint32_t count, RtcpPacket* packets, const RTCP_BLOCK* units, uint32_t capacity)
{
    if (packets == nullptr || units == nullptr || capacity == 0) {
        return;
    }
    if (memset_s(packets, sizeof(RtcpPacket) * capacity, 0, sizeof(RtcpPacket) * capacity) != 0) {
        TRANS_LOGW(g_znaLogInfo) << "memset_s failed:";
    }
    for (uint32_t i = 0; i < count && i < capacity; ++i) {
        packets[i].ssrc = units[i].ssrc;
        packets[i].length = 0;
        (void)AppendToPacket(&packets[i], units[i].data, units[i].dataLen);
    }
}

// Runs before the feedback is attached, so a packet holds its report, then SDES, BYE and feedback.
// An addition that does not fit is left out and the packet stays.
void ZNA_HandleSrRrPacket(RtcpPacket* packets, uint32_t packetCount, const RTCP_BLOCK* sdes, int sdesPresent,
                          const RTCP_BLOCK* bye)
{
    if (packets == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < packetCount; ++i) {
        if (sdesPresent != 0 && sdes != nullptr) {
            (void)AppendToPacket(&packets[i], sdes->data, sdes->dataLen);
        }
        if (bye != nullptr && bye->dataLen > 0) {
            (void)AppendToPacket(&packets[i], bye->data, bye->dataLen);
        }
    }
}

// The attached array needs one flag per unit and must be kept between passes, as set flags are
// what stops a unit from going out twice.
void ZNA_HandleFeedbackPacket(RtcpPacket* packets, uint32_t* packetCount, uint32_t packetCapacity,
                              const RTCP_BLOCK* units, uint32_t unitCount, uint8_t* attached, int allowNew)
{
    AttachUnits(packets, packetCount, packetCapacity, units, unitCount, attached, allowNew);
}

void ZNA_HandlePsfbPacket(RtcpPacket* packets, uint32_t* packetCount, uint32_t packetCapacity,
                          const RTCP_BLOCK* units, uint32_t unitCount, uint8_t* attached, int allowNew)
{
    AttachUnits(packets, packetCount, packetCapacity, units, unitCount, attached, allowNew);
}

void ZNA_HandleArqPacket(RtcpPacket* packets, uint32_t* packetCount, uint32_t packetCapacity, const RTCP_BLOCK* units,
                         uint32_t unitCount, uint8_t* attached, int allowNew)
{
    AttachUnits(packets, packetCount, packetCapacity, units, unitCount, attached, allowNew);
}

void ZNA_ProcessTMMBRPacket(const RTCP_BLOCK* units, uint32_t unitCount, RtcpPacket* out, uint32_t* outCount,
                            uint32_t outCapacity, RtcpFbTmmbrInfo* tmmbrInfo)
{
    if (units == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < unitCount; ++i) {
        const RTCP_BLOCK& unit = units[i];
        // Entries are added behind the counts already in tmmbrInfo, so the caller has to set those
        // before the first call. The table and the output packets fill independently: when one is
        // full, the other still takes units.
        if (tmmbrInfo != nullptr) {
            if (unit.fmt == 3 && tmmbrInfo->tmmbrCount < ZNA_TMMBR_MAX_ENTRIES) {
                tmmbrInfo->tmmbr[tmmbrInfo->tmmbrCount].ssrc = unit.ssrc;
                tmmbrInfo->tmmbr[tmmbrInfo->tmmbrCount].bitrate = unit.bitrate;
                ++tmmbrInfo->tmmbrCount;
            } else if (unit.fmt == 4 && tmmbrInfo->tmmbnCount < ZNA_TMMBR_MAX_ENTRIES) {
                tmmbrInfo->tmmbn[tmmbrInfo->tmmbnCount].ssrc = unit.ssrc;
                tmmbrInfo->tmmbn[tmmbrInfo->tmmbnCount].bitrate = unit.bitrate;
                ++tmmbrInfo->tmmbnCount;
            }
        }
        if (out != nullptr && outCount != nullptr && *outCount < outCapacity) {
            RtcpPacket& packet = out[*outCount];
            packet.ssrc = unit.ssrc;
            packet.length = 0;
            if (AppendToPacket(&packet, unit.data, unit.dataLen)) {
                ++*outCount;
            }
        }
    }
}

// Returns 1 for missing arguments or a part length of 0. A part that is malformed in another way
// only ends the walk; what was parsed before it is still output and the result is 0. The contents
// of rtcpBlockData are overwritten as working storage.
int ZNA_ParseRtcpToSingleStreamForMirel(const uint8_t* rtcp, uint32_t len, RtcpPacket* out, uint8_t* outCount,
                                        uint32_t outCapacity, RtcpFbTmmbrInfo* tmmbrInfo, RtcpBlockData* rtcpBlockData)
{
    if (rtcpBlockData == nullptr) {
        TRANS_LOGE(g_znaLogInfo) << "rtcpBlockData is nullptr";
        return 1;
    }
    if (memset_s(rtcpBlockData, sizeof(RtcpBlockData), 0, sizeof(RtcpBlockData)) != 0) {
        TRANS_LOGW(g_znaLogInfo) << "memset_s failed:";
    }
    if (outCount != nullptr) {
        *outCount = 0;
    }
    if (rtcp == nullptr || out == nullptr || outCount == nullptr) {
        return 1;
    }
    // The count is 8 bits wide.
    if (outCapacity > 255) {
        outCapacity = 255;
    }
    RtcpBlockData& w = *rtcpBlockData;
    uint32_t srCount = 0, rrCount = 0, fbCount = 0, psfbCount = 0, arqCount = 0, tmmbrCount = 0, added = 0;
    uint32_t sdesCount = 0, byeParts = 0;
    RTCP_BLOCK sdes;
    RTCP_BLOCK bye;
    SetUnit(&sdes, RTCP_SDES, 0, 0, 0);
    SetUnit(&bye, RTCP_BYE, 0, 0, 0);

    uint32_t offset = 0;
    // The parsers accept no part longer than left, so offset cannot pass len and the unsigned
    // subtraction does not wrap.
    while (len - offset >= 4) {
        const uint8_t* part = rtcp + offset;
        const uint32_t left = len - offset;
        uint8_t type = 0;
        if (!CheckPacketHeader(part[0], &type, part)) {
            break;
        }
        // A length of 0 would leave offset where it is and repeat the same part forever.
        if (PartLength(part) == 0) {
            TRANS_LOGW(g_znaLogInfo) << "ZNA_ParseARQPacket RecvPacketLen : " << 0;
            *outCount = 0;
            return 1;
        }
        uint16_t partLen = 0;
        int ret = 0;
        switch (type) {
            case RTCP_SR:
                ret = ZNA_ParseSRPacket(part, &partLen, w.srBlocks, &srCount, ZNA_RTCP_UNIT_CAPACITY, left);
                break;
            case RTCP_RR:
                ret = ZNA_ParseRRPacket(part, &partLen, w.rrBlocks, &rrCount, ZNA_RTCP_UNIT_CAPACITY, left);
                break;
            case RTCP_SDES:
                ret = ZNA_ParseSDESPacket(part, &partLen, &sdes, &sdesCount, 1, left);
                break;
            case RTCP_BYE:
                ret = ZNA_ParseBYEPacket(part, &partLen, nullptr, nullptr, 0, left);
                // BYE parts are joined in one unit, which is later appended to every report
                // packet.
                if (ret == 0 && UnitAppend(&bye, part, partLen)) {
                    ++byeParts;
                }
                break;
            case RTCP_APP:
                ret = ZNA_ParseAPPPacket(part, &partLen, nullptr, nullptr, 0, left);
                break;
            case RTCP_RTPFB:
                ret = ZNA_ParseRTPFBPacket(part, &partLen, w.tmmbrBlocks, &tmmbrCount, w.fbBlocks, &fbCount, &added,
                                           left, ZNA_RTCP_UNIT_CAPACITY);
                break;
            case RTCP_PSFB:
                ret = ZNA_ParsePSFBPacket(part, &partLen, w.psfbBlocks, &psfbCount, ZNA_RTCP_UNIT_CAPACITY, left);
                break;
            case RTCP_ARQ:
                ret = ZNA_ParseARQPacket(part, &partLen, w.arqBlocks, &arqCount, ZNA_RTCP_UNIT_CAPACITY, left);
                break;
            default:
                if (!PartFits(part, left, &partLen)) {
                    ret = 1;
                }
                break;
        }
        if (ret == 1) {
            TRANS_LOGW(g_znaLogInfo) << "1 == ret !";
            break;
        }
        offset += partLen;
    }
    (void)byeParts;

    // Each feedback unit goes out once: attached to a report packet of its
    // SSRC in either pass, or as a new packet in the last pass.
    uint8_t fbAttached[ZNA_RTCP_UNIT_CAPACITY] = {};
    uint8_t psfbAttached[ZNA_RTCP_UNIT_CAPACITY] = {};
    uint8_t arqAttached[ZNA_RTCP_UNIT_CAPACITY] = {};
    uint32_t produced = 0;
    const RTCP_BLOCK* passes[2] = {w.srBlocks, w.rrBlocks};
    const uint32_t passCounts[2] = {srCount, rrCount};
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t unitCount = passCounts[pass];
        if (unitCount == 0) {
            continue;
        }
        // Feedback without a match in the SR pass waits for the RR pass, where it may find its
        // SSRC, before it gets a packet of its own. Without RR units that pass is skipped, so the
        // SR pass must create the new packets. With neither kind of report both are skipped and
        // only TMMBR and TMMBN units are output.
        const int allowNew = pass == 1 || rrCount == 0 ? 1 : 0;
        ZNA_CopyPacketData(unitCount, w.packets, passes[pass], ZNA_RTCP_MAX_PACKETS);
        // Takes the full unit count although copying stops at ZNA_RTCP_MAX_PACKETS, so that
        // constant must not be smaller than ZNA_RTCP_UNIT_CAPACITY.
        uint32_t packetCount = unitCount;
        ZNA_HandleSrRrPacket(w.packets, packetCount, &sdes, sdesCount > 0 ? 1 : 0, &bye);
        // New packets only while the output can still take them (packet 0 is dropped).
        const uint32_t room = outCapacity > produced ? outCapacity - produced : 0;
        // One slot more than the room, because packet 0 uses an index but is not output. With
        // outCapacity 10 and 4 already produced, the room is 6 and the capacity 7.
        uint32_t capacity = room + 1 < ZNA_RTCP_MAX_PACKETS ? room + 1 : ZNA_RTCP_MAX_PACKETS;
        if (capacity < packetCount) {
            capacity = packetCount;
        }
        ZNA_HandleFeedbackPacket(w.packets, &packetCount, capacity, w.fbBlocks, fbCount, fbAttached, allowNew);
        ZNA_HandlePsfbPacket(w.packets, &packetCount, capacity, w.psfbBlocks, psfbCount, psfbAttached, allowNew);
        ZNA_HandleArqPacket(w.packets, &packetCount, capacity, w.arqBlocks, arqCount, arqAttached, allowNew);
        // Copied out within the pass because the next pass reuses w.packets.
        for (uint32_t i = 1; i < packetCount && produced < outCapacity; ++i) {
            out[produced++] = w.packets[i];
        }
    }
    // Runs last and takes the output slots that are left. tmmbrInfo is filled even when there are
    // none.
    if (tmmbrCount > 0) {
        ZNA_ProcessTMMBRPacket(w.tmmbrBlocks, tmmbrCount, out, &produced, outCapacity, tmmbrInfo);
    }
    *outCount = static_cast<uint8_t>(produced);
    return 0;
}

// An empty report: no blocks and length word 1, which is 8 bytes. The length is set rather than
// raised, so anything already in buf is overwritten.
void buildRR(uint8_t* buf, uint32_t* outLen, uint32_t ssrc)
{
    if (buf == nullptr || outLen == nullptr) {
        return;
    }
    buf[0] = 0x80;
    buf[1] = RTCP_RR;
    buf[2] = 0x00;
    buf[3] = 0x01;
    assignUWord32ToBuf(buf + 4, ssrc);
    *outLen = 8;
}

void buildSDES(uint8_t* buf, uint32_t* len, uint32_t ssrc, const char* cname)
{
    if (buf == nullptr || len == nullptr || cname == nullptr) {
        return;
    }
    size_t textLen = std::strlen(cname);
    if (textLen > 255) {
        textLen = 255;
    }
    uint8_t* p = buf + *len;
    // Ten bytes precede the text: header, SSRC, item type and item length. The text is cut at 255
    // because its length has to fit one byte.
    const uint32_t used = 10 + static_cast<uint32_t>(textLen);
    // The item list must end with at least one zero byte, so a full four are added when the size
    // is already a multiple of 4: six characters give 16 used bytes and a size of 20, three give
    // 13 and 16.
    const uint32_t size = used + (4 - used % 4);  // one to four zero bytes
    p[0] = 0x81;
    p[1] = RTCP_SDES;
    assignUWord16ToBuf(p + 2, static_cast<uint16_t>(size / 4 - 1));
    assignUWord32ToBuf(p + 4, ssrc);
    p[8] = 1;  // CNAME
    p[9] = static_cast<uint8_t>(textLen);
    std::memcpy(p + 10, cname, textLen);
    std::memset(p + used, 0, size - used);
    *len += size;
}

// Appends at *len and raises it, so *len must hold the bytes already in buf, or 0 for an empty
// buffer.
void buildTMMBR(uint8_t* buf, uint32_t* len, uint32_t ssrc, const RTCP_TMMBR_INFO* entries, uint32_t count)
{
    BuildFeedback(buf, len, ssrc, entries, count, 3);
}

void buildTMMBN(uint8_t* buf, uint32_t* len, uint32_t ssrc, const RTCP_TMMBN_INFO* entries, uint32_t count)
{
    BuildFeedback(buf, len, ssrc, entries, count, 4);
}

// Needs 36 + 8 * count bytes in buf. When it returns 1, neither buf nor outLen has been written.
int ZNA_ComposeTMMBRStream(uint32_t ssrc, const RTCP_TMMBR_INFO* entries, uint32_t count, uint8_t* buf,
                           uint32_t* outLen)
{
    return ComposeStream(ssrc, entries, count, buf, outLen, 3);
}

int ZNA_ComposeTMMBNStream(uint32_t ssrc, const RTCP_TMMBN_INFO* entries, uint32_t count, uint8_t* buf,
                           uint32_t* outLen)
{
    return ComposeStream(ssrc, entries, count, buf, outLen, 4);
}

}  // extern "C"
