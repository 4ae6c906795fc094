// Records of the RTP writer and reader: stream settings, one outgoing
// fragment, the end-to-end state of a packet and a parsed header.
#ifndef TARN_RTP_RTP_DEFINES_H
#define TARN_RTP_RTP_DEFINES_H

#include <cstdint>

#include "base/tarn_reflist.h"
#include "base/tarn_types.h"
#include "rtp/quelto_rtp_ext_head_params.h"

namespace tarn {

// Holds the constants and plain records that pass between the code that writes RTP packets and the
// code that reads them. On the way out, TarnRtpParams carries the stream's switches and element
// ids, and RawPacket describes one fragment by pointing at its payload pieces. On the way in,
// RtpHeaderParseInfo names the ids to look for and RTPHeader takes the result. The records refer
// to packet bytes through raw pointers and free nothing, so the buffers must outlive them.
constexpr uint32_t kRtpHeaderLen = 12;
constexpr uint32_t kRtpMaxPacketLen = 1500;
constexpr uint32_t kRtpMaxPayloadRoom = 1488;  // 1500 less the fixed header
constexpr uint8_t kFecPayloadType = 125;
// Marks the one-byte element form of RTP header extensions: a 4-bit id and a 4-bit length stored
// as size less one. Usable ids are therefore 1 to 14, and the ids below must stay in that range.
constexpr uint16_t kOneByteExtProfile = 0xBEDE;
// The video-info element's length nibble limits it to 16 bytes: 5 references.
constexpr uint32_t kMaxWireRefs = 5;

// Fixed element ids.
constexpr uint8_t kBigSeqExtId = 9;
constexpr uint8_t kE2EExtId = 6;
constexpr uint8_t kMetadataExtId = 3;
constexpr uint8_t kVideoInfoExtId = 4;
constexpr uint8_t kAudioInfoExtId = 2;
constexpr uint8_t kDefaultBweExtId = 1;
constexpr uint8_t kDefaultRtmExtId = 11;

// Element flags passed between the writer's operations.
enum RtpExtFlag : uint8_t {
    // Each flag is a single bit, so a set fits in one uint8_t: big sequence plus end-to-end is
    // 0x02 | 0x04 = 0x06. A new flag needs a bit of its own.
    kExtFlagBigSeq = 0x02,
    kExtFlagE2E = 0x04,
    kExtFlagMetadata = 0x08,
    kExtFlagVideoInfo = 0x10,
    kExtFlagAudioInfo = 0x40,
    kExtFlagRtm = 0x80,
};

struct TarnRtpParams {
    uint8_t pt = 0;
    uint32_t enableRef = 0;
    uint8_t refId = 0;
    uint32_t enableBwe = 0;
    uint8_t bweId = kDefaultBweExtId;
    uint16_t initSeq = 0;
    uint16_t initHighSeq = 0;
    uint32_t maxDivLen = 0;
    uint8_t enableBigSeq = 0;
    uint8_t bigSeqExtId = kBigSeqExtId;
    uint32_t enableE2ESN = 0;
    uint8_t e2eSnID = kE2EExtId;
    uint32_t enableRtm = 0;
    uint8_t rtmId = kDefaultRtmExtId;
};

struct RawPayloadPiece {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
};

// Only a pointer to this type is used below, so a forward declaration is enough.
struct RtpPacket;

struct RawPacket {
    static constexpr uint32_t kMaxPieces = 8;

    RawPayloadPiece pieces[kMaxPieces];
    uint32_t pieceCount = 0;
    uint32_t mediaKind = 0;
    // An RTP payload type has 7 bits, 0 to 127, so the default of 255 cannot be mistaken for a
    // real one.
    uint8_t payloadType = 255;
    const uint8_t* trailer = nullptr;
    uint32_t trailerLen = 0;
    uint32_t metadata = 0;
    uint32_t timestamp = 0;
    uint32_t refFrameId = 0;
    uint8_t marker = 0;
    uint8_t first = 0;
    uint8_t fecFlag = 0;
    uint8_t layerId = 0;
    uint8_t keyFrame = 0;
    uint8_t tempId = 0;
    uint32_t frameId = 0;
    uint8_t refCount = 0;
    RefIdList refs;
    uint8_t frameTypeCode = 0;
    uint32_t streamNalType = 0;
    uint8_t ltrf[3] = {};
    uint64_t frameInputTime = 0;
    uint8_t rtmFlag = 0;
    uint8_t rtmType = 0;
    uint16_t rtmValue1 = 0;
    uint16_t rtmValue2 = 0;
    // Starts at 1 while the field in RTPHeader starts at 0, so an outgoing fragment claims a
    // second value unless the caller clears this.
    uint8_t rtmHasValue2 = 1;
    uint8_t audioLevel = 0;
    uint8_t vad = 0;
    uint32_t audioFrameType = 0;
    const RtpPacket* fwdPacket = nullptr;
    uint32_t fwdHeaderLen = 0;
    uint8_t forwarding = 0;

    // Stores the pointer, not the bytes, so data must stay valid while the fragment is in use. The
    // ninth call returns false and changes nothing. An empty piece is accepted and still uses a
    // slot.
    bool AddPiece(const uint8_t* data, uint32_t len)
    {
        if (pieceCount >= kMaxPieces) {
            return false;
        }
        pieces[pieceCount].data = data;
        pieces[pieceCount].len = len;
        ++pieceCount;
        return true;
    }
    // Adds up the pieces on each call and leaves out the trailer. Pieces of 100, 1200 and 50 bytes
    // give 1350, and no pieces give 0. The sum is not checked against kRtpMaxPayloadRoom.
    uint32_t PayloadLen() const
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < pieceCount; ++i) {
            n += pieces[i].len;
        }
        return n;
    }
};

struct ExtE2EInfo {
    uint8_t assigned = 0;
    SeqType e2eSeqNum;
    // The defaults of 1 part and part 0 describe a packet that is not split.
    uint8_t partCount = 1;
    uint8_t partID = 0;
};

struct RTPHeader {
    const uint8_t* packet = nullptr;
    uint32_t packetLength = 0;
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    const uint8_t* trailer = nullptr;
    uint32_t trailerLength = 0;
    uint32_t extLength = 0;
    uint32_t csrcLength = 0;
    uint8_t bwePresent = 0;
    uint8_t marker = 0;
    uint8_t payloadType = 255;
    SeqType seqNum;
    uint32_t timestamp = 0;
    uint32_t bigSeqPos = 0;
    uint32_t ssrc = 0;
    uint32_t csrcCount = 0;
    SeqType transportSeq;
    uint32_t bweSendTime = 0;
    uint64_t arrivalTime = 0;
    uint8_t ltrFlag = 0;
    uint8_t fecFlag = 0;
    uint8_t fwdFecFlag = 0;
    SeqType e2eSeqNum;
    uint8_t partCount = 1;
    uint8_t partID = 0;
    uint8_t frameTypeCode = 0;
    uint8_t vad = 0;
    uint32_t metadata = 0;
    uint8_t firstOfFrame = 0;
    uint8_t startOfFrame = 0;
    uint8_t tempId = 0;
    uint8_t layerId = 0;
    uint32_t frameId = 0;
    uint8_t refCount = 0;
    // Sized by kMaxRefFrames, not by the wire limit kMaxWireRefs; refCount goes with it as the
    // number of entries in use.
    uint32_t refs[kMaxRefFrames] = {};
    uint64_t frameInputTime = 0;
    uint8_t rtmFlag = 0;
    uint8_t rtmType = 0;
    uint16_t rtmValue1 = 0;
    uint16_t rtmValue2 = 0;
    uint8_t rtmHasValue2 = 0;
    uint8_t audioLevel = 0;
    uint32_t passValue = 0;
    uint8_t parsed = 0;
    uint64_t recvTimeUs = 0;  // the connection's last receive time
    // Wraps at 32 bits, so compare two values by unsigned difference: from 0xFFFFFFF0 to 0x10 is
    // 0x20.
    uint32_t senderTs = 0;    // low 32 bits of the datagram's QUIC timestamp, 0 without
#if defined(TARN_BUILD_CARRIER)
    // This field changes the struct's layout, so all code sharing an RTPHeader must agree on the
    // macro.
    uint8_t bweTimeFromElement = 0;
#endif
};

// Element ids the reader matches, in this order.
struct RtpHeaderParseInfo {
    // These defaults come from the same constants as the ids in TarnRtpParams. If a stream changes
    // an id there, its reader needs the same value here to match the element.
    uint32_t bweId = kDefaultBweExtId;
    uint32_t videoInfoId = kVideoInfoExtId;
    uint32_t bigSeqId = kBigSeqExtId;
    uint32_t e2eId = kE2EExtId;
    uint32_t metadataId = kMetadataExtId;
    uint32_t audioInfoId = kAudioInfoExtId;
    uint32_t rtmId = kDefaultRtmExtId;
};

}  // namespace tarn

#endif
