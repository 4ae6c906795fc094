// Command messages of frame mode: an RTP packet whose two-byte-element header
// extension (profile 0x1000) carries type-length-value entries, followed by the
// command's bytes. The same entries, without the RTP header, form the padding
// and metadata blocks of audio and video frames.
#ifndef RTC_CMD_PROTOCOL_H
#define RTC_CMD_PROTOCOL_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "StreamCarrierConnection.h"  // InternalCmdNotifyBitrate

namespace streamCarrier {

constexpr uint32_t kCmdTlvMaxValue = 259;
constexpr uint32_t kCmdMaxStartStopSsrcs = 16;

// Structured views of an entry's value; every view is byte-packed, so a field
// sits at the value byte its wire layout gives it.
union CmdValueUnion {
    uint8_t data[kCmdTlvMaxValue];
    // synchronisation timestamp, user ids, key info, notify sequence
    struct __attribute__((packed)) {
        uint64_t value;
    } u64;
    struct __attribute__((packed)) {
        uint16_t bitrate;
        uint32_t ssrc;
    } bitrateReport;
    struct __attribute__((packed)) {
        uint32_t ssrc;
        uint32_t minBitrate;
        uint32_t maxBitrate;
    } bitrateNotify;
    struct __attribute__((packed)) {
        uint32_t bitrate;
        uint32_t ssrc;
        uint64_t userId;
    } userBitrateReport;
    // Parsed form; on the wire the SSRCs follow the counts back to back.
    struct __attribute__((packed)) {
        uint8_t pauseLen;
        uint8_t resumeLen;
        uint32_t pauseSsrc[kCmdMaxStartStopSsrcs];   // value byte 2
        uint32_t resumeSsrc[kCmdMaxStartStopSsrcs];  // value byte 66
    } startStop;
};
static_assert(sizeof(CmdValueUnion) == kCmdTlvMaxValue, "value size");

struct QueltoCmdTlv {
    uint8_t type = 0;    // never 0 on the wire
    uint8_t length = 0;  // value bytes used
    CmdValueUnion value{};
};

struct CmdMsgInfo {
    uint8_t kind = 0;  // RTP payload type, 7 bits
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::list<QueltoCmdTlv> entries;  // wire order
    uint8_t* payload = nullptr;       // not owned; after Parse it points into the packet
    uint32_t payloadLen = 0;
};

enum RtcCmdKind : uint8_t {
    CMD_KIND_AUDIO_PADDING = 0,
    CMD_KIND_VIDEO_PADDING = 1,
    CMD_KIND_AUDIO_METADATA = 10,
    CMD_KIND_VIDEO_METADATA = 11,
    CMD_KIND_EXTERNAL = 99,   // 'c'
    CMD_KIND_INTERNAL = 104,  // 'h'
};

// Byte-order switcher of one (kind, type): host to network when building,
// network to host when parsing.
using CmdSwitchFunc = int (*)(CmdValueUnion&);

int DoNothing(CmdValueUnion& v);
int StreamSyncTimestampNAndH(CmdValueUnion& v);
int PaddingAudioStreamUidNAndH(CmdValueUnion& v);
int PaddingVideoStreamKeyInfo(CmdValueUnion& v);
int PaddingVideoStreamUserData(CmdValueUnion& v);
int InternCmdBitrateReportSwitchNAndH(CmdValueUnion& v);
int InternCmdBitrateNotifySwitchNAndH(CmdValueUnion& v);
int InternCmdSeqNumSwitchNAndH(CmdValueUnion& v);
int InternCmdUserBitrateReportSwitch(CmdValueUnion& v);
int InternCmdStartStopNotifySwitch(CmdValueUnion& v);  // wire form to parsed form
int ExternCmdDstUidSwitchNAndH(CmdValueUnion& v);

// kind -> (type -> switcher); built at load time, only read afterwards.
extern const std::map<uint8_t, std::map<uint8_t, CmdSwitchFunc>> g_cmdhtonFunMap;

class RtcCmdProtocol {
public:
    int Init(unsigned ssrc);

    // Packet length, or -1 (nothing written past capacity).
    int Build(unsigned char* out, unsigned capacity, CmdMsgInfo& message);
    // The TLV area without padding: bytes written, or -1.
    int BuildTlv(unsigned char* out, unsigned capacity, unsigned char kind, std::list<QueltoCmdTlv>& entries);
    // 0 or -1; entries are appended to message.entries.
    int Parse(unsigned char* packet, unsigned length, CmdMsgInfo& message);
    // length, or -1 with unparsed set to the bytes not consumed.
    int ParseTlv(unsigned char* area, unsigned length, unsigned char kind, std::list<QueltoCmdTlv>& entries,
                 unsigned& unparsed);
    // The three header fields only: 0, or -1 below 12 bytes.
    int Parse(unsigned char* packet, unsigned length, unsigned char& kind, unsigned short& sequence, unsigned& ssrc);

    // One entry; out must hold 2 + 259 bytes. Entry length + 2, or -1.
    int BuildBigEndianBufFromTlv(signed char kind, unsigned char* out, QueltoCmdTlv& entry);
    // in must hold the entry's two header bytes and its value. Bytes consumed, or -1.
    int ParseBigEndianBufToTlv(signed char kind, unsigned char* in, QueltoCmdTlv& entry);

    int BuildExternalUserCmd(unsigned char* out, unsigned capacity, unsigned long long destinationUserId,
                             CmdMsgInfo& message, unsigned short sequence);
    int BuildInternalUserCmd(unsigned char* out, unsigned capacity, unsigned long long value, CmdMsgInfo& message);
    int BuildInternalBitrateNotify(unsigned char* out, unsigned capacity, unsigned ssrc, unsigned minBitrate,
                                   unsigned maxBitrate);
    int BuildUpAllStreamsBitrateNotify(unsigned char* out, unsigned capacity,
                                       const std::vector<InternalCmdNotifyBitrate>& streams);

    // ms since the start time; the first call sets it and returns 0.
    uint32_t GetTsFromStartTime();

private:
    // Wire bytes of one entry into out: their count, or -1 (nothing written
    // when they would not fit into room). size gets the entry's wire size.
    int EncodeEntry(unsigned char kind, const QueltoCmdTlv& entry, unsigned char* out, unsigned room,
                    unsigned& size);
    // reported: the failing entry's own check already logged the error line.
    int WalkTlv(const unsigned char* area, unsigned length, unsigned char kind, std::list<QueltoCmdTlv>& entries,
                unsigned& consumed, bool& reported);

    std::atomic<uint32_t> m_ssrc{0};
    std::atomic<int64_t> m_startTime{0};
    std::atomic<uint64_t> m_notifySeq{0};
};

}  // namespace streamCarrier

#endif
