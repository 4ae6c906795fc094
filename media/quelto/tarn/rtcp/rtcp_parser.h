// Iterating parser of received RTCP compounds: each call returns the next
// packet or item, with its values in one current-item record.
#ifndef TARN_RTCP_RTCP_PARSER_H
#define TARN_RTCP_RTCP_PARSER_H

#include <cstdint>

#include "rtcp/rtcp_defines.h"
#include "rtcp/rtcp_packet_info.h"

namespace tarn {

// A packet that has items gives its own code first and then one code per item. RPSI and RPSI-ACK
// use one code for both, so there a caller cannot tell packet from item by the code.
enum RTCPPacketTypes : int32_t {
    kRtcpNotValidCode = 0,
    kRtcpRrCode = 1,
    kRtcpSrCode = 2,
    kRtcpReportBlockItemCode = 3,
    kRtcpExtendedRbCode = 4,
    kRtcpSdesCode = 5,
    kRtcpSdesChunkCode = 6,
    kRtcpRtpfbNackCode = 8,
    kRtcpRtpfbNackItemCode = 9,
    kRtcpPsfbPliCode = 11,
    kRtcpPsfbRpsiCode = 12,
    kRtcpPsfbRpsiAckCode = 13,
    kRtcpPsfbSliCode = 14,
    kRtcpRtpfbTmmbrCode = 16,
    kRtcpRtpfbTmmbnCode = 18,
    kRtcpPsfbFirCode = 20,
    kRtcpPsfbFirItemCode = 21,
    kRtcpRtpfbFmt5Code = 22,
    kRtcpXrCode = 24,
    kRtcpAppCode = 25,
    kRtcpAppItemCode = 26,
    kRtcpOrsrCode = 28,
    kRtcpOrsrItemCode = 29,
    kRtcpOrsnCode = 30,
    kRtcpOrsnItemCode = 31,
    kRtcpMaxSnCode = 32,
    kRtcpMaxSnItemCode = 33,
    kRtcpAudioNetInfoCode = 35,
    kRtcpAudioNetInfoItemCode = 36,
};

struct RTCPCommonHeader {
    uint8_t version = 0;
    uint8_t padding = 0;
    // The meaning depends on packetType: number of report blocks, number of SDES chunks, feedback
    // format or APP subtype.
    uint8_t countOrFmt = 0;
    uint8_t packetType = 0;
    // Covers header and padding, so adding it to a packet's start gives the next packet.
    uint16_t lengthInBytes = 0;
};

bool RTCPParseCommonHeader(const uint8_t* first, const uint8_t* end, uint16_t& paddingLen, uint32_t totalLength,
                           RTCPCommonHeader& header);

// The current item; each step overwrites the fields of its kind.
struct RTCPPacket {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    uint8_t count = 0;
    // SR
    uint32_t ntpSec = 0;
    uint32_t ntpFrac = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    uint32_t firstBlockSsrc = 0;
    // report block
    RtcpPacketReportBlockItem block;
    // extended report block
    uint32_t extSsrc = 0;
    uint8_t ext8a = 0;
    uint16_t ext16a = 0;
    uint16_t ext16b = 0;
    uint8_t ext8b = 0;
    // SDES CNAME
    uint32_t chunkSsrc = 0;
    char cname[256] = {};
    uint8_t cnameLen = 0;
    // NACK
    uint16_t pid = 0;
    uint16_t blp = 0;
    // RPSI, RPSI-ACK
    uint32_t value = 0;
    // FIR
    RtcpPacketPSFBFIRItem fir;
    // XR
    uint8_t xrBlockValid = 0;
    RtcpPacketXRLossRLEItem xr;
    // APP
    uint8_t appSubtype = 0;
    char appName[4] = {};
    // Points into the buffer given to the parser, not to a copy, so it is good only while that
    // buffer lives and is unchanged.
    const uint8_t* appData = nullptr;
    uint16_t appDataLen = 0;
    // ORSR, ORSN, MaxSn
    uint8_t fmt = 0;
    RtcpOrsrItem orsr;
    MaxsnInfo maxSn;
    // AudioNetInfo
    AudioNetInfo audio;
};

class RTCPParserV2 {
public:
    RTCPParserV2(const uint8_t* data, uint32_t length, bool anyFirstType);

    bool IsValid() const { return m_valid; }
    int32_t Begin();
    int32_t Iterate();
    // The code the latest Begin() or Iterate() returned, or kRtcpNotValidCode before the first.
    int32_t PacketType() const { return m_lastType; }
    // Refers to the one record that the next step rewrites; copy what has to last.
    const RTCPPacket& Packet() const { return m_packet; }
    uint32_t LengthLeft() const;
    void EndCurrentBlock();
    // Offset of the current packet's end from the start of the data.
    uint32_t CurrentPacketEndOffset() const { return static_cast<uint32_t>(m_packetEnd - m_begin); }
    // Together with the end offset this marks the raw bytes of the current packet, for the kinds
    // whose body the parser does not read.
    uint32_t CurrentPacketStartOffset() const { return static_cast<uint32_t>(m_packetStart - m_begin); }

private:
    // kTopLevel means the cursor is at a packet header; the other states mean it is inside a
    // packet and name the item layout to read there.
    enum State {
        kTopLevel,
        kReportBlocks,
        kSdesChunks,
        kNackItems,
        kRpsiItems,
        kRpsiAckItems,
        kFirItems,
        kOrsrItems,
        kMaxSnItems,
        kAppData,
        kAudioData,
    };
    void Validate();
    int32_t IterateTopLevel();
    int32_t NextItem();
    // The exits of Iterate() pass through here, which keeps PacketType() equal to the returned
    // code.
    int32_t Done(int32_t code)
    {
        m_lastType = code;
        return code;
    }
    int32_t ParseSdesChunk();
    int32_t ParseFeedback(const RTCPCommonHeader& h);
    void ParseXr();
    // Bound for item reads: leaving out the padding keeps pad bytes from being taken for another
    // item.
    const uint8_t* ItemEnd() const { return m_packetEnd - m_paddingLen; }

    const uint8_t* m_begin;
    const uint8_t* m_end;
    bool m_anyFirst;
    bool m_valid = false;
    const uint8_t* m_cursor;
    const uint8_t* m_packetStart;
    const uint8_t* m_packetEnd;
    State m_state = kTopLevel;
    // Used for report blocks and SDES chunks only; the other item states run until the bytes are
    // used up.
    uint32_t m_itemsLeft = 0;
    uint32_t m_extBlocksLeft = 0;
    // Belongs to the current packet and is replaced with each header read.
    uint16_t m_paddingLen = 0;
    uint32_t m_totalLength;
    int32_t m_lastType = kRtcpNotValidCode;
    uint8_t m_fbFmt = 0;
    RTCPPacket m_packet;
};

// Walks the packets of a compound by their common headers only.
class RTCPPacketIterator {
public:
    RTCPPacketIterator(const uint8_t* data, uint32_t length) : m_begin(data), m_end(data + length), m_pos(data) {}
    const RTCPCommonHeader* Begin()
    {
        // Starts over from the first packet, so one iterator can make several passes.
        m_pos = m_begin;
        return Iterate();
    }
    // Returns a pointer to m_header, which the next step overwrites, or null at the end and on a
    // bad header.
    const RTCPCommonHeader* Iterate();
    const RTCPCommonHeader* Current() const { return m_valid ? &m_header : nullptr; }

private:
    const uint8_t* m_begin;
    const uint8_t* m_end;
    const uint8_t* m_pos;
    RTCPCommonHeader m_header;
    bool m_valid = false;
};

}  // namespace tarn

#endif
