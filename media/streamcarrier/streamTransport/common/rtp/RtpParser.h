// RTP codec of the packet-mode streams: fixed header, one extension of the
// two-byte-header form (profile 0x1000) and the payload; plus the receive
// jitter of one measure-delay group.
#ifndef RTP_PARSER_H
#define RTP_PARSER_H

#include <cstdint>
#include <memory>

#include "packet/JitterEstimate.h"
#include "packet/netStatistics/NetStatistics.h"

constexpr uint32_t RTP_PARSER_MAX_PACKET = 1500;
constexpr uint32_t RTP_PARSER_MAX_PAYLOAD = 1488;
constexpr uint32_t RTP_FIXED_HEADER_LEN = 12;
constexpr uint16_t RTP_EXTENSION_PROFILE = 0x1000;
constexpr uint8_t RTP_EXT_ID_MEASURE_DELAY_GROUP = 30;
constexpr uint8_t RTP_EXT_ID_COMMAND = 21;
constexpr uint8_t RTP_EXT_ID_PEER_COMMAND = 2;
constexpr uint32_t RTP_NO_MEASURE_DELAY_GROUP = 0xFFFF;

// The decoded header. Encoding reads only sequence number, timestamp and SSRC.
struct RTPHeader {
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t numCSRCs = 0;
    uint32_t sequenceNumber32 = 0;
    uint32_t timestampMs = 0;  // timestamp / 90
    uint8_t cmdValue[8] = {};
    uint32_t cmdMark = 0;      // 1: element 2 was seen
    uint32_t cmdDigit1 = 0;
    uint32_t cmdDigit2 = 0;
};

// One per packet, on the caller's stack.
class RtpParser {
public:
    RtpParser(uint8_t* data, uint32_t len);
    ~RtpParser() = default;
    RtpParser(const RtpParser&) = delete;
    RtpParser& operator=(const RtpParser&) = delete;

    int EncodExtend(uint8_t id, const uint8_t* data, uint8_t len);
    int EncodeMesureDelayGroupIdExtend(uint8_t& groupId, uint64_t& lastChangeMs);
    int EncodeExtendEnd();
    uint32_t EncodeHead(const RTPHeader* header, uint8_t markerAndType);
    // *out points into this parser, valid while it lives.
    int Encode(const RTPHeader* header, uint8_t markerAndType, uint8_t** out, uint32_t* outLen);

    // The caller has checked that at least 12 bytes are bound (0 otherwise).
    uint32_t DecodeHead(RTPHeader& header);
    // *payload points into the bound packet.
    int VideoPacketDecode(RTPHeader& header, uint8_t** payload, uint32_t* payloadLen);
    int AudioPacketDecode(RTPHeader& header, uint8_t** payload, uint32_t* payloadLen);
    int CmdPacketDecode(RTPHeader& header, uint8_t** payload, uint32_t* payloadLen);

    int DecodeCmdExtend(RTPHeader& header, uint16_t profile, const uint8_t* elements, uint16_t len);
    int DecodeVideoExtend(uint16_t profile, const uint8_t* elements, uint16_t len, uint32_t& groupId);
    int DecodeAudioExtend(uint16_t profile, const uint8_t* elements, uint16_t len, uint32_t& groupId);

    // Measure-delay group of the decoded packet; RTP_NO_MEASURE_DELAY_GROUP
    // when it carries none.
    uint32_t m_measureDelayGroupId = RTP_NO_MEASURE_DELAY_GROUP;

    uint32_t ExtensionLength() const { return m_extensionLen; }
    uint8_t PaddingLength() const { return m_paddingLen; }

private:
    // Bounds of the bound packet's extension; false when it does not fit.
    bool ExtensionBounds(uint32_t headerLen, uint16_t& profile, uint32_t& elementsLen) const;
    static void ScanGroupId(const uint8_t* elements, uint32_t len, uint32_t& groupId);
    void PadExtension();

    uint8_t m_output[RTP_PARSER_MAX_PACKET];
    uint8_t* m_data;
    uint32_t m_len;
    bool m_hasExtension = false;
    uint8_t m_paddingLen = 0;
    uint8_t m_extension[RTP_PARSER_MAX_PACKET];
    uint32_t m_extensionLen = 0;
};

// Receive statistics of one measure-delay group; guarded by its owner.
struct RtcMeasureDelayInfo {
    std::shared_ptr<streamcarrier::JitterEstimate> jitterEstimate;
    std::shared_ptr<streamcarrier::NetAnalysis> netAnalysis;
    uint32_t lastRtpTimestamp = 0;
    uint32_t lastArrivalMs = 0;
    int32_t accumulatedDiff = 0;
    uint32_t groupId = RTP_NO_MEASURE_DELAY_GROUP;
    uint32_t curJitter = 0;
    uint32_t ssrc = 0;

    uint32_t CalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t arrivalMs, uint32_t group);
};

#endif
