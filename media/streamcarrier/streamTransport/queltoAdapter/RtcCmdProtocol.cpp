/*
 * Encodes and decodes command packets: a 12-byte RTP header, a 4-byte extension header,
 * type-length-value entries padded to four bytes, then a payload. The command builders assemble a
 * message for Build, which writes the headers and sends the entries through BuildTlv to
 * EncodeEntry. Parse and ParseTlv go the other way, through WalkTlv and ParseBigEndianBufToTlv.
 * Both directions pick a byte-order function by kind and type from one table, filled at load time
 * from g_cmdhtonFunMap. The object's shared state is three atomics: the SSRC, the start time and
 * the notify counter. Init sets the SSRC that the command builders stamp into the header.
 */
#include "queltoAdapter/RtcCmdProtocol.h"

#include <endian.h>

#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"
#include "zorvic.h"

namespace streamCarrier {

namespace {

constexpr unsigned kCmdHeaderLen = 12;
constexpr unsigned kCmdExtHeaderLen = 16;

void Put16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void Put32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const unsigned char* p)
{
    // Each byte is widened to uint32_t before its shift, because a promoted int could not hold a
    // first byte of 0x80 or more shifted by 24. Bytes 00 00 01 02 give 258.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Filled from g_cmdhtonFunMap right after it (same translation unit, so in
// order): one row of 256 types per kind, for the per-entry lookups.
struct SwitchRows {
    // A kind can be known while the slot of a given type in its row is null; FindSwitcher reports
    // the two cases separately.
    bool known[6] = {};
    CmdSwitchFunc rows[6][256] = {};
};
// Declared early because FindSwitcher needs the table, while the table can only be filled once the
// map further down is constructed.
const SwitchRows& Rows();

// Maps the sparse kind values onto rows 0 to 5, for example 104 onto row 5. A further kind needs a
// case here, a larger first dimension in SwitchRows and an entry in g_cmdhtonFunMap, otherwise it
// stays unknown.
int KindRow(unsigned char kind)
{
    switch (kind) {
        case CMD_KIND_AUDIO_PADDING:
            return 0;
        case CMD_KIND_VIDEO_PADDING:
            return 1;
        case CMD_KIND_AUDIO_METADATA:
            return 2;
        case CMD_KIND_VIDEO_METADATA:
            return 3;
        case CMD_KIND_EXTERNAL:
            return 4;
        case CMD_KIND_INTERNAL:
            return 5;
        default:
            return -1;
    }
}

// A null result has two meanings, told apart by kindKnown. False means the kind is refused, when
// building as well as when parsing. True means the type has no switcher: EncodeEntry then copies
// the value bytes unchanged, and ParseBigEndianBufToTlv accepts the entry without copying its
// value.
CmdSwitchFunc FindSwitcher(unsigned char kind, unsigned char type, bool& kindKnown)
{
    const int row = KindRow(kind);
    // The row test has to come first, since -1 must not be used as an index.
    kindKnown = row >= 0 && Rows().known[row];
    return kindKnown ? Rows().rows[row][type] : nullptr;
}

// The two bytes are set in wire order, because type 1 maps to DoNothing for the internal and
// external kinds that carry this entry.
QueltoCmdTlv VersionEntry()
{
    QueltoCmdTlv e;
    e.type = 1;
    e.length = 2;
    e.value.data[0] = 0x01;
    e.value.data[1] = 0x00;
    return e;
}

// Keeps v in host order. EncodeEntry makes it big-endian when the kind and type map to a 64-bit
// switcher, as type 7 does for internal and type 21 for external commands.
QueltoCmdTlv U64Entry(uint8_t type, uint64_t v)
{
    QueltoCmdTlv e;
    e.type = type;
    e.length = 8;
    e.value.u64.value = v;
    return e;
}

QueltoCmdTlv NotifyEntry(uint32_t ssrc, uint32_t minBitrate, uint32_t maxBitrate)
{
    QueltoCmdTlv e;
    e.type = 3;
    // Three packed 32-bit fields, 3 * 4 bytes.
    e.length = 12;
    e.value.bitrateNotify.ssrc = ssrc;
    e.value.bitrateNotify.minBitrate = minBitrate;
    e.value.bitrateNotify.maxBitrate = maxBitrate;
    return e;
}

}  // namespace

int DoNothing(CmdValueUnion&) { return 0; }

// htobe64 is its own inverse: it swaps on a little-endian host and does nothing on a big-endian
// one, so one function serves building and parsing. The other fixed-layout switchers rely on the
// same property.
int StreamSyncTimestampNAndH(CmdValueUnion& v)
{
    v.u64.value = htobe64(v.u64.value);
    return 0;
}
int PaddingAudioStreamUidNAndH(CmdValueUnion& v) { return StreamSyncTimestampNAndH(v); }
int PaddingVideoStreamKeyInfo(CmdValueUnion& v) { return StreamSyncTimestampNAndH(v); }
int PaddingVideoStreamUserData(CmdValueUnion&) { return 0; }
int InternCmdSeqNumSwitchNAndH(CmdValueUnion& v) { return StreamSyncTimestampNAndH(v); }
int ExternCmdDstUidSwitchNAndH(CmdValueUnion& v) { return StreamSyncTimestampNAndH(v); }

// Each field is swapped at its own width: the bitrate fills bytes 0 and 1, the SSRC bytes 2 to 5.
// A bitrate of 300, 0x012C, goes out as 01 2C.
int InternCmdBitrateReportSwitchNAndH(CmdValueUnion& v)
{
    v.bitrateReport.bitrate = htobe16(v.bitrateReport.bitrate);
    v.bitrateReport.ssrc = htobe32(v.bitrateReport.ssrc);
    return 0;
}

int InternCmdBitrateNotifySwitchNAndH(CmdValueUnion& v)
{
    v.bitrateNotify.ssrc = htobe32(v.bitrateNotify.ssrc);
    v.bitrateNotify.minBitrate = htobe32(v.bitrateNotify.minBitrate);
    v.bitrateNotify.maxBitrate = htobe32(v.bitrateNotify.maxBitrate);
    return 0;
}

// The fields span 16 bytes, the widest reach among the switchers that EncodeEntry calls, which is
// why 16 bytes suffice for its working copy. A switcher that touches more needs a larger copy
// there.
int InternCmdUserBitrateReportSwitch(CmdValueUnion& v)
{
    v.userBitrateReport.bitrate = htobe32(v.userBitrateReport.bitrate);
    v.userBitrateReport.ssrc = htobe32(v.userBitrateReport.ssrc);
    v.userBitrateReport.userId = htobe64(v.userBitrateReport.userId);
    return 0;
}

// Works in one direction only, unlike the other switchers: it spreads the packed wire SSRCs into
// two fixed arrays and turns them to host order. Run on the parsed form it would misplace the
// resume list, so EncodeEntry has its own packing branch. The caller must first check that the
// counts fit the value's length, as ParseBigEndianBufToTlv does.
int InternCmdStartStopNotifySwitch(CmdValueUnion& v)
{
    const unsigned pauseLen = v.data[0];
    const unsigned resumeLen = v.data[1];
    TRANS_LOGI(ExtLogInfo()) << "#Quick-cmd:StartStopNotifySwitch  pauseLen: " << pauseLen
                             << ", resumeLen: " << resumeLen;
    // The counts are raw bytes and can be as high as 255, while each array has 16 slots, so this
    // must precede the writes.
    if (pauseLen > kCmdMaxStartStopSsrcs || resumeLen > kCmdMaxStartStopSsrcs) {
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:StartStopNotifySwitch failed pauseLen: " << pauseLen
                                 << ", resumeLen: " << resumeLen;
        return -1;
    }
    // Both layouts share the same bytes, so the reads need an untouched copy. With one pause and
    // one resume SSRC, the resume SSRC sits at wire byte 6 but belongs at byte 66 of the parsed
    // form, and the clearing below wipes both places.
    const CmdValueUnion wire = v;
    // Slots past the counts read as zero, not as leftovers of the wire form.
    std::memset(v.data + 2, 0, 4 * 2 * kCmdMaxStartStopSsrcs);
    for (unsigned i = 0; i < pauseLen; ++i) {
        v.startStop.pauseSsrc[i] = Get32(wire.data + 2 + 4 * i);
        TRANS_LOGI(ExtLogInfo()) << "#Quick-cmd:StartStopNotifySwitch  pause ssrc: " << v.startStop.pauseSsrc[i];
    }
    for (unsigned j = 0; j < resumeLen; ++j) {
        v.startStop.resumeSsrc[j] = Get32(wire.data + 2 + 4 * (pauseLen + j));
        TRANS_LOGI(ExtLogInfo()) << "#Quick-cmd:StartStopNotifySwitch resume ssrc: " << v.startStop.resumeSsrc[j];
    }
    return 0;
}

// Type numbers are scoped by kind: type 1 swaps eight bytes under the metadata kinds and changes
// nothing under the internal and external ones. The map must stay defined ahead of g_switchRows,
// which is built from it.
const std::map<uint8_t, std::map<uint8_t, CmdSwitchFunc>> g_cmdhtonFunMap = {
    {CMD_KIND_AUDIO_PADDING, {{8, &StreamSyncTimestampNAndH}, {17, &PaddingAudioStreamUidNAndH}, {128, &DoNothing}}},
    {CMD_KIND_VIDEO_PADDING,
     {{1, &PaddingVideoStreamKeyInfo}, {8, &StreamSyncTimestampNAndH}, {128, &PaddingVideoStreamUserData}}},
    {CMD_KIND_AUDIO_METADATA, {{1, &StreamSyncTimestampNAndH}}},
    {CMD_KIND_VIDEO_METADATA, {{1, &StreamSyncTimestampNAndH}}},
    {CMD_KIND_INTERNAL,
     {{1, &DoNothing},
      {2, &InternCmdBitrateReportSwitchNAndH},
      {3, &InternCmdBitrateNotifySwitchNAndH},
      {7, &InternCmdSeqNumSwitchNAndH},
      {9, &InternCmdUserBitrateReportSwitch},
      {10, &InternCmdStartStopNotifySwitch}}},
    {CMD_KIND_EXTERNAL, {{1, &DoNothing}, {21, &ExternCmdDstUidSwitchNAndH}}},
};

namespace {

const SwitchRows g_switchRows = [] {
    SwitchRows r;
    for (const auto& kind : g_cmdhtonFunMap) {
        const int row = KindRow(kind.first);
        // A kind without a row has no place in the table; it is skipped here and lookups treat it
        // as unknown.
        if (row < 0) {
            continue;
        }
        r.known[row] = true;
        for (const auto& type : kind.second) {
            r.rows[row][type.first] = type.second;
        }
    }
    return r;
}();

const SwitchRows& Rows() { return g_switchRows; }

}  // namespace

// Clearing the start time makes the next timestamp 0 again, and notify sequence numbers restart at
// 0.
int RtcCmdProtocol::Init(unsigned ssrc)
{
    m_ssrc.store(ssrc);
    m_startTime.store(0);
    m_notifySeq.store(0);
    return 0;
}

uint32_t RtcCmdProtocol::GetTsFromStartTime()
{
    const int64_t now = StreamCarrierCommon::RtcGetSystemTimestamp();
    int64_t start = 0;
    // Zero marks an unset start. The exchange lets one caller store its time even when several
    // arrive together; the others fail it and get the stored start loaded into their local
    // variable, ready for the subtraction.
    if (m_startTime.compare_exchange_strong(start, now)) {
        return 0;
    }
    // The cast keeps the low 32 bits, so the value wraps after about 49.7 days.
    return static_cast<uint32_t>(now - start);
}

int RtcCmdProtocol::EncodeEntry(unsigned char kind, const QueltoCmdTlv& entry, unsigned char* out, unsigned room,
                                unsigned& size)
{
    // Set ahead of the checks so that BuildTlv can log the wanted length for a refused entry too.
    // The two extra bytes are the type and the length.
    size = entry.length + 2u;
    bool kindKnown = false;
    CmdSwitchFunc sw = FindSwitcher(kind, entry.type, kindKnown);
    // Type 0 cannot be represented on the wire: WalkTlv skips zero bytes as padding and would take
    // the length byte for the next type.
    if (!kindKnown || entry.type == 0) {
        return -1;
    }
    if (sw == &InternCmdStartStopNotifySwitch) {
        // The parsed form is packed back: counts, then the SSRCs back to back.
        const unsigned pauseLen = entry.value.startStop.pauseLen;
        const unsigned resumeLen = entry.value.startStop.resumeLen;
        if (pauseLen > kCmdMaxStartStopSsrcs || resumeLen > kCmdMaxStartStopSsrcs) {
            TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:StartStopNotifySwitch failed pauseLen: " << pauseLen
                                     << ", resumeLen: " << resumeLen;
            return -1;
        }
        // The length comes from the counts, and entry.length is ignored. Three pause SSRCs and one
        // resume SSRC give 2 + 4 * 4 = 18, an entry of 20 bytes. The maximum, 16 of each, gives
        // 130 and still fits the single length byte.
        const unsigned length = 2 + 4 * (pauseLen + resumeLen);
        size = length + 2;
        if (size > room) {
            return -1;
        }
        out[0] = entry.type;
        out[1] = static_cast<unsigned char>(length);
        out[2] = static_cast<unsigned char>(pauseLen);
        out[3] = static_cast<unsigned char>(resumeLen);
        for (unsigned i = 0; i < pauseLen; ++i) {
            Put32(out + 4 + 4 * i, entry.value.startStop.pauseSsrc[i]);
        }
        for (unsigned j = 0; j < resumeLen; ++j) {
            // The resume list begins where the pause list ended, at out + 16 after three pause
            // SSRCs, with no gap for unused slots.
            Put32(out + 4 + 4 * (pauseLen + j), entry.value.startStop.resumeSsrc[j]);
        }
        return static_cast<int>(length + 2);
    }
    if (size > room) {
        return -1;
    }
    out[0] = entry.type;
    out[1] = entry.length;
    // No field of these values is swapped, so the bytes go out directly and the working copy is
    // not needed.
    if (sw == nullptr || sw == &DoNothing || sw == &PaddingVideoStreamUserData) {
        std::memcpy(out + 2, entry.value.data, entry.length);
        return entry.length + 2;
    }
    // The caller's entry keeps its host-order value (building the same list
    // twice gives the same bytes): the switchers work on a copy of the fields
    // they touch, at most 16 bytes.
    CmdValueUnion value;
    std::memset(value.data, 0, 16);
    std::memcpy(value.data, entry.value.data, entry.length < 16 ? entry.length : 16);
    if (sw(value) != 0) {
        return -1;
    }
    // Bytes past the working copy come from the entry itself, because value was only filled up to
    // 16. A length of 20 takes 16 bytes from the copy and 4 from the entry.
    const unsigned head = entry.length < 16 ? entry.length : 16;
    std::memcpy(out + 2, value.data, head);
    std::memcpy(out + 2 + head, entry.value.data + head, entry.length - head);
    return entry.length + 2;
}

int RtcCmdProtocol::BuildBigEndianBufFromTlv(signed char kind, unsigned char* out, QueltoCmdTlv& entry)
{
    if (out == nullptr) {
        return -1;
    }
    unsigned size = 0;
    return EncodeEntry(static_cast<unsigned char>(kind), entry, out, 2 + kCmdTlvMaxValue, size);
}

int RtcCmdProtocol::BuildTlv(unsigned char* out, unsigned capacity, unsigned char kind,
                             std::list<QueltoCmdTlv>& entries)
{
    if (out == nullptr) {
        return -1;
    }
    unsigned total = 0;
    for (const QueltoCmdTlv& e : entries) {
        unsigned size = 0;
        // The remaining room cannot wrap below zero, since each accepted entry was checked against
        // it. When a later entry fails, the earlier ones have already been written to out.
        const int n = EncodeEntry(kind, e, out + total, capacity - total, size);
        const unsigned want = total + size;
        if (n < 0) {
            TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:BuildTlv fail, tlvLen: " << (e.length + 2u)
                                     << ", wantLen:" << want << ", bufMaxLen:" << capacity;
            return -1;
        }
        total = want;
    }
    return static_cast<int>(total);
}

// The extension length is filled in last, once the entries have been encoded. A version entry of 4
// bytes and a 64-bit entry of 10 make 14, padded to 16: the length field holds 4 and the payload
// starts at byte 32. A failure can leave partial bytes in out, so its content counts only with a
// positive result.
int RtcCmdProtocol::Build(unsigned char* out, unsigned capacity, CmdMsgInfo& message)
{
    if (out == nullptr || capacity < kCmdExtHeaderLen) {
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:Build dataLen:" << capacity;
        return -1;
    }
    std::memset(out, 0, kCmdExtHeaderLen);
    // RTP version 2 with the extension bit set and no contributing sources.
    out[0] = 0x90;
    // The top bit of this byte is the RTP marker, which the mask leaves clear.
    out[1] = message.kind & 0x7F;
    Put16(out + 2, message.sequence);
    Put32(out + 4, message.timestamp);
    Put32(out + 8, message.ssrc);
    out[12] = 0x10;
    out[13] = 0x00;
    const int tlv = BuildTlv(out + kCmdExtHeaderLen, capacity - kCmdExtHeaderLen, message.kind, message.entries);
    if (tlv < 0) {
        return -1;
    }
    // The extension length counts 32-bit words, so the area is rounded up to a multiple of four,
    // and the word count must fit in 16 bits. The zero fill is what WalkTlv skips as padding.
    const unsigned padded = (static_cast<unsigned>(tlv) + 3u) & ~3u;
    if (padded / 4 > 0xFFFFu || padded > capacity - kCmdExtHeaderLen) {
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:BuildTlv fail, tlvLen: " << tlv << ", wantLen:" << padded
                                 << ", bufMaxLen:" << (capacity - kCmdExtHeaderLen);
        return -1;
    }
    std::memset(out + kCmdExtHeaderLen + tlv, 0, padded - static_cast<unsigned>(tlv));
    Put16(out + 14, static_cast<uint16_t>(padded / 4));
    const unsigned head = kCmdExtHeaderLen + padded;
    // A null payload overrides whatever payloadLen says.
    const unsigned payloadLen = message.payload != nullptr ? message.payloadLen : 0;
    if (payloadLen > 0) {
        // head is at most capacity after the padding check, so the subtraction cannot wrap.
        if (payloadLen > capacity - head ||
            memcpy_s(out + head, capacity - head, message.payload, payloadLen) != 0) {
            TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:Build memcpy_s fail";
            return -1;
        }
    }
    // The result is an int whose negative values mean failure, so larger packets cannot be
    // reported.
    if (static_cast<uint64_t>(head) + payloadLen > 0x7FFFFFFFu) {
        return -1;
    }
    return static_cast<int>(head + payloadLen);
}

int RtcCmdProtocol::ParseBigEndianBufToTlv(signed char kind, unsigned char* in, QueltoCmdTlv& entry)
{
    if (in == nullptr) {
        return -1;
    }
    bool kindKnown = false;
    CmdSwitchFunc sw = FindSwitcher(static_cast<unsigned char>(kind), in[0], kindKnown);
    if (!kindKnown) {
        return -1;
    }
    entry.type = in[0];
    entry.length = in[1];
    if (sw != nullptr) {
        int rc = memcpy_s(entry.value.data, sizeof(entry.value.data), in + 2, entry.length);
        if (rc != 0) {
            TRANS_LOGW(ExtLogInfo()) << "memcpy_s failed: " << rc;
            return -1;
        }
        // The length test comes first so that the counts are read only when the value contains
        // them. One pause and two resume SSRCs need 2 + 4 * 3 = 14 bytes; a longer value passes
        // and its extra bytes are ignored.
        if (sw == &InternCmdStartStopNotifySwitch &&
            (entry.length < 2 || entry.length < 2u + 4u * (static_cast<unsigned>(in[2]) + in[3]))) {
            // Counts that name more SSRCs than the value holds.
            TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:StartStopNotifySwitch failed length: "
                                     << static_cast<unsigned>(entry.length);
            return -1;
        }
        if (sw(entry.value) != 0) {
            return -1;
        }
    }
    return entry.length + 2;
}

// Moves entry by entry and succeeds only when it lands exactly on length. On failure consumed is
// the offset of the entry that stopped it, and entries parsed earlier stay in the list.
int RtcCmdProtocol::WalkTlv(const unsigned char* area, unsigned length, unsigned char kind,
                            std::list<QueltoCmdTlv>& entries, unsigned& consumed, bool& reported)
{
    // Type 1 is just a probe; only kindKnown is used, to decide who logs a failure.
    bool kindKnown = false;
    (void)FindSwitcher(kind, 1, kindKnown);
    reported = false;
    unsigned p = 0;
    while (p < length) {
        if (area[p] == 0) {
            ++p;  // padding
            continue;
        }
        if (length - p < 2) {
            break;  // a type byte without its length
        }
        const unsigned valueLen = area[p + 1];
        // Two bytes are known to remain here, so the subtraction cannot wrap.
        if (valueLen > length - p - 2) {
            consumed = p;
            return -1;
        }
        // Filled in place; taken back out when it does not parse.
        entries.emplace_back();
        const int n =
            ParseBigEndianBufToTlv(static_cast<signed char>(kind), const_cast<unsigned char*>(area + p), entries.back());
        if (n < 1) {
            entries.pop_back();
            consumed = p;
            reported = kindKnown;  // the entry's own check logged why
            return -1;
        }
        p += static_cast<unsigned>(n);
    }
    consumed = p;
    return p == length ? 0 : -1;
}

int RtcCmdProtocol::ParseTlv(unsigned char* area, unsigned length, unsigned char kind,
                             std::list<QueltoCmdTlv>& entries, unsigned& unparsed)
{
    // Success returns length as an int, hence the upper limit.
    if (area == nullptr || length > 0x7FFFFFFFu) {
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:ParseTlv no area, len:" << length;
        return -1;
    }
    unsigned consumed = 0;
    bool reported = false;
    if (WalkTlv(area, length, kind, entries, consumed, reported) != 0) {
        unparsed = length - consumed;
        if (reported) {
            return -1;
        }
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:ParseTlv fail, kind:" << static_cast<unsigned>(kind)
                                 << " len:" << length << " unparsed:" << unparsed;
        return -1;
    }
    return static_cast<int>(length);
}

int RtcCmdProtocol::Parse(unsigned char* packet, unsigned length, unsigned char& kind, unsigned short& sequence,
                          unsigned& ssrc)
{
    if (packet == nullptr || length < kCmdHeaderLen) {
        return -1;
    }
    kind = packet[1] & 0x7F;
    sequence = Get16(packet + 2);
    ssrc = Get32(packet + 8);
    return 0;
}

// The header fields and payload of message are set only on success, but entries grows during the
// walk, so a failed parse can leave earlier entries in it. The packet buffer must outlive any use
// of message.payload.
int RtcCmdProtocol::Parse(unsigned char* packet, unsigned length, CmdMsgInfo& message)
{
    if (packet == nullptr || length < kCmdHeaderLen) {
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:Parse short packet, len:" << length;
        return -1;
    }
    const unsigned char kind = packet[1] & 0x7F;
    const bool extension = (packet[0] & 0x10) != 0;
    // Only the external kind may come without an extension: its payload then starts at byte 12 and
    // message.entries is left alone. Other kinds go on to the extension checks even when the bit
    // is clear.
    if (!extension && kind == CMD_KIND_EXTERNAL) {
        message.kind = kind;
        message.sequence = Get16(packet + 2);
        message.timestamp = Get32(packet + 4);
        message.ssrc = Get32(packet + 8);
        message.payloadLen = length - kCmdHeaderLen;
        message.payload = message.payloadLen > 0 ? packet + kCmdHeaderLen : nullptr;
        return 0;
    }
    // The minimum length is tested first: it makes bytes 12 to 15 readable and keeps the
    // subtraction from wrapping.
    if (length < kCmdExtHeaderLen || packet[12] != 0x10 || packet[13] != 0x00 ||
        4u * Get16(packet + 14) > length - kCmdExtHeaderLen) {
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:Parse bad extension, len:" << length;
        return -1;
    }
    const unsigned extLen = 4u * Get16(packet + 14);
    unsigned consumed = 0;
    bool reported = false;
    if (WalkTlv(packet + kCmdExtHeaderLen, extLen, kind, message.entries, consumed, reported) != 0) {
        if (reported) {
            return -1;
        }
        TRANS_LOGE(ExtLogInfo()) << "#Quick-cmd:Parse tlv fail, kind:" << static_cast<unsigned>(kind)
                                 << " extLen:" << extLen << " at:" << consumed;
        return -1;
    }
    message.kind = kind;
    message.sequence = Get16(packet + 2);
    message.timestamp = Get32(packet + 4);
    message.ssrc = Get32(packet + 8);
    const unsigned head = kCmdExtHeaderLen + extLen;
    message.payloadLen = length - head;
    message.payload = message.payloadLen > 0 ? packet + head : nullptr;
    return 0;
}

// message is both input and output: its payload pointer and length go into the packet, and on
// success the whole message is replaced by what was built. On failure it keeps its old content.
int RtcCmdProtocol::BuildExternalUserCmd(unsigned char* out, unsigned capacity, unsigned long long destinationUserId,
                                         CmdMsgInfo& message, unsigned short sequence)
{
    CmdMsgInfo m;
    m.kind = CMD_KIND_EXTERNAL;
    m.sequence = sequence;
    m.timestamp = GetTsFromStartTime();
    m.ssrc = m_ssrc.load();
    m.entries = {VersionEntry(), U64Entry(21, destinationUserId)};
    m.payload = message.payload;
    m.payloadLen = message.payloadLen;
    const int n = Build(out, capacity, m);
    if (n > 0) {
        message = m;
    }
    return n;
}

// The internal kind has no switcher for type 8, so EncodeEntry copies the value as it stands and
// the byte order has to be fixed here: 0x0102 goes out as 02 01 followed by six zeros. The RTP
// sequence stays 0, and message is replaced only on success.
int RtcCmdProtocol::BuildInternalUserCmd(unsigned char* out, unsigned capacity, unsigned long long value,
                                         CmdMsgInfo& message)
{
    CmdMsgInfo m;
    m.kind = CMD_KIND_INTERNAL;
    m.timestamp = GetTsFromStartTime();
    m.ssrc = m_ssrc.load();
    QueltoCmdTlv user;
    user.type = 8;
    user.length = 8;
    for (int i = 0; i < 8; ++i) {
        user.value.data[i] = static_cast<uint8_t>(value >> (8 * i));  // little-endian on the wire
    }
    m.entries = {VersionEntry(), user};
    m.payload = message.payload;
    m.payloadLen = message.payloadLen;
    const int n = Build(out, capacity, m);
    if (n > 0) {
        message = m;
    }
    return n;
}

int RtcCmdProtocol::BuildInternalBitrateNotify(unsigned char* out, unsigned capacity, unsigned ssrc,
                                               unsigned minBitrate, unsigned maxBitrate)
{
    CmdMsgInfo m;
    m.kind = CMD_KIND_INTERNAL;
    m.timestamp = GetTsFromStartTime();
    m.ssrc = m_ssrc.load();
    // fetch_add returns the old value, so the first notify after Init carries 0, and a number is
    // used up even if Build fails. The entries take 4 + 10 + 14 = 28 bytes, a packet of 44.
    m.entries = {VersionEntry(), U64Entry(7, m_notifySeq.fetch_add(1)), NotifyEntry(ssrc, minBitrate, maxBitrate)};
    return Build(out, capacity, m);
}

// All streams share one packet and one sequence number. Two streams need 4 + 10 + 2 * 14 = 42
// bytes of entries, padded to 44, so the packet is 60 bytes. An empty list returns before a number
// is taken.
int RtcCmdProtocol::BuildUpAllStreamsBitrateNotify(unsigned char* out, unsigned capacity,
                                                   const std::vector<InternalCmdNotifyBitrate>& streams)
{
    if (streams.empty()) {
        TRANS_LOGW(ExtLogInfo()) << "#Quick-cmd:streams is empty and not notify sfu";
        return -1;
    }
    CmdMsgInfo m;
    m.kind = CMD_KIND_INTERNAL;
    m.timestamp = GetTsFromStartTime();
    m.ssrc = m_ssrc.load();
    m.entries = {VersionEntry(), U64Entry(7, m_notifySeq.fetch_add(1))};
    for (const InternalCmdNotifyBitrate& s : streams) {
        m.entries.push_back(NotifyEntry(s.ssrc, s.minBitrate, s.maxBitrate));
    }
    return Build(out, capacity, m);
}

}  // namespace streamCarrier
