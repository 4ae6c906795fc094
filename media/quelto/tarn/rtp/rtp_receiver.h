// RTP reader of one receive stream: parses the header and the own
// extension elements and fills a pooled packet.
#ifndef TARN_RTP_RTP_RECEIVER_H
#define TARN_RTP_RTP_RECEIVER_H

#include <cstdint>

#include "packetbuffer/rtp_packet.h"
#include "rtp/rtp_defines.h"

namespace tarn {

// Parse results.
enum RtpParseResult : int32_t {
    kRtpParseOk = 0,
    // Also the result when no byte is left after the CSRC list.
    kRtpParseCsrcTooLong = -1,
    kRtpParsePaddingNoRoom = -2,
    kRtpParsePaddingTooLarge = -3,
    // Covers a null buffer as well. It shares its value with kRtpParseExtTooShort, so the two can
    // be told apart only in the log.
    kRtpParseTooShort = -4,
    // An extension block that does not fit the packet.
    kRtpParseExtTooShort = -4,
    kRtpParseExtTooManyWords = -5,
    // Any result other than kRtpParseOk makes InputPacket drop the packet.
    kRtpParseExtBeyondPacket = -6,
};

class RtpReceiver {
public:
    RtpReceiver() = default;

    // Call before parsing with the member overloads, which use the ids stored here.
    int32_t SetRtpParams(const TarnRtpParams& params);
    bool IsEnableBweExt() const { return m_enableBwe; }

    int32_t ParseRtpHeader(const uint8_t* data, uint32_t length, RTPHeader& header) const;
    // Needs no receiver object: the caller brings the ids.
    static int32_t ParseRtpHeader(const uint8_t* data, uint32_t length, RTPHeader& header,
                                  const RtpHeaderParseInfo& ids);

    // With copyData false, packet.data must already hold the bytes that header was parsed from.
    int32_t InputPacket(const RTPHeader& header, RtpPacket& packet, bool copyData) const;
    int32_t InputPacket(const uint8_t* data, uint32_t length, RtpPacket& packet) const;

    static void ConvertRtpHeader2Packet(const RTPHeader& header, RtpPacket& packet);
    static void FillRtmAudioInfo(const RTPHeader& header, RtpPacket& packet);
    static void ConvertVideoFrameInfo2RefTS(RtpPacket& packet);

    // Element readers: 0, or the element's error code.
    static int32_t ParseBweHeader(const uint8_t* elem, RTPHeader& header, uint16_t length);
    // These codes overlap with RtpParseResult in value but are only logged by ParseRtpHeader,
    // never returned by it.
    static int32_t ParseBigSeqHeader(const uint8_t* elem, RTPHeader& header, uint16_t length);
    static int32_t ParseE2ESnHeader(const uint8_t* elem, RTPHeader& header, uint16_t length);
    static int32_t ParseMetaDataHeader(const uint8_t* elem, RTPHeader& header, uint16_t length);
    static int32_t ParseVideoInfoHeader(const uint8_t* elem, RTPHeader& header, uint16_t length);
    static int32_t ParseAudioInfoHeader(const uint8_t* elem, RTPHeader& header, uint16_t length);
    // The caller guarantees at least 2 readable bytes at elem.
    static int32_t ParseRtmHeader(const uint8_t* elem, RTPHeader& header, uint16_t length);

    static uint32_t FindSsrc(const uint8_t* data, uint32_t length);

    const RtpHeaderParseInfo& GetParseInfo() const { return m_ids; }

private:
    bool m_enableBwe = false;
    bool m_enableRtm = false;
    // Parsing goes by these ids alone, not by the flags above.
    RtpHeaderParseInfo m_ids;
};

}  // namespace tarn

#endif
