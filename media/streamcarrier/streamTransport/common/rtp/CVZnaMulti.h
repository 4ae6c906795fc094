/* RTCP functions exported by the stream carrier library for outside callers:
 * a splitter of received compound RTCP into single-stream compound packets,
 * composers of TMMBR and TMMBN requests, stampers of counters into RTP
 * header extensions of the one-byte form, and byte-order helpers.
 * Plain C; all multi-byte wire fields are big-endian. */
#ifndef CV_ZNA_MULTI_H
#define CV_ZNA_MULTI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZNA_EXPORT __attribute__((visibility("default")))

#define ZNA_RTCP_MAX_LEN 1500
#define ZNA_RTCP_UNIT_CAPACITY 30
#define ZNA_RTCP_MAX_PACKETS 100
#define ZNA_TMMBR_MAX_ENTRIES 25
/* Room a composer needs: RR, SDES "ZNA" and 25 entries. */
#define ZNA_COMPOSE_MAX_LEN (8 + 16 + 12 + 8 * ZNA_TMMBR_MAX_ENTRIES)
/* Room buildSDES needs for a CNAME of up to 255 characters. */
#define ZNA_SDES_MAX_LEN 268

/* One parsed unit: a complete RTCP packet rebuilt for one source. */
typedef struct RTCP_BLOCK {
    uint8_t packetType; /* 200 SR, 201 RR, 202 SDES, 205 RTPFB, 206 PSFB, 207 ARQ */
    uint8_t fmt;        /* feedback format */
    uint32_t ssrc;      /* the source the unit belongs to */
    uint32_t bitrate;   /* kbit/s, TMMBR and TMMBN units */
    uint16_t dataLen;
    uint8_t data[ZNA_RTCP_MAX_LEN];
} RTCP_BLOCK;

/* One single-stream output packet. */
typedef struct RtcpPacket {
    uint32_t ssrc;
    uint16_t length;
    uint8_t data[ZNA_RTCP_MAX_LEN + 2];
} RtcpPacket;

typedef struct RTCP_TMMBR_INFO {
    uint32_t ssrc;
    uint32_t bitrate; /* kbit/s */
} RTCP_TMMBR_INFO;

typedef struct RTCP_TMMBN_INFO {
    uint32_t ssrc;
    uint32_t bitrate; /* kbit/s */
} RTCP_TMMBN_INFO;

typedef struct RtcpFbTmmbrInfo {
    uint8_t tmmbrCount;
    uint8_t tmmbnCount;
    RTCP_TMMBR_INFO tmmbr[ZNA_TMMBR_MAX_ENTRIES];
    RTCP_TMMBN_INFO tmmbn[ZNA_TMMBR_MAX_ENTRIES];
} RtcpFbTmmbrInfo;

/* Working area of the splitter, supplied by the caller (about 420 KB) and
 * cleared on every call. */
typedef struct RtcpBlockData {
    RTCP_BLOCK srBlocks[ZNA_RTCP_UNIT_CAPACITY];
    RTCP_BLOCK rrBlocks[ZNA_RTCP_UNIT_CAPACITY];
    RTCP_BLOCK fbBlocks[ZNA_RTCP_UNIT_CAPACITY]; /* RTPFB formats 1, 20, 21 */
    RTCP_BLOCK psfbBlocks[ZNA_RTCP_UNIT_CAPACITY];
    RTCP_BLOCK arqBlocks[ZNA_RTCP_UNIT_CAPACITY];
    RTCP_BLOCK tmmbrBlocks[ZNA_RTCP_UNIT_CAPACITY]; /* RTPFB formats 3 and 4 */
    RtcpPacket packets[ZNA_RTCP_MAX_PACKETS];
} RtcpBlockData;

ZNA_EXPORT uint32_t MVhtonl(uint32_t value);
ZNA_EXPORT uint32_t MVntohl(uint32_t value);
ZNA_EXPORT uint16_t MVhtons(uint16_t value);
ZNA_EXPORT uint16_t MVntohs(uint16_t value);
/* 0 on a little-endian host, 1 on a big-endian one. */
ZNA_EXPORT int MVcheckCPUendian(void);
ZNA_EXPORT void assignUWord16ToBuf(uint8_t* buf, uint16_t value);
ZNA_EXPORT void assignUWord32ToBuf(uint8_t* buf, uint32_t value);
ZNA_EXPORT uint16_t getRandom(void);

/* Stampers: for each element of a one-byte-form (0xBE 0xDE) extension whose
 * id matches and which has at least 11 data bytes: bit 0 of data byte 0 set,
 * the sequence counter in data bytes 1-2 (then incremented), the byte counter
 * plus the payload length in data bytes 7-10. The buffer must hold the fixed
 * header, CSRC list and extension that the packet's own fields describe.
 * The video and data counter pairs are process-wide and start at random
 * values; one thread at a time. */
ZNA_EXPORT int ZNA_ProcessVideoRtpHeader(uint8_t* rtp, uint32_t payloadLen, uint8_t id);
ZNA_EXPORT int ZNA_ProcessDataRtpHeader(uint8_t* rtp, uint32_t payloadLen, uint8_t id);
ZNA_EXPORT int ZNA_ProcessRtpHeader(uint8_t* rtp, uint32_t payloadLen, uint8_t id, uint16_t* seqCounter,
                                    uint32_t* byteCounter);

/* Reads 4 bytes of the part. */
ZNA_EXPORT bool CheckPacketHeader(uint8_t firstByte, uint8_t* type, const uint8_t* part);

/* Part parsers: 0 and the part's length in *outLen, or 1 on a length error. */
ZNA_EXPORT int ZNA_ParseSRPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                 uint32_t capacity, uint32_t bytesLeft);
ZNA_EXPORT int ZNA_ParseRRPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                 uint32_t capacity, uint32_t bytesLeft);
ZNA_EXPORT int ZNA_ParseSDESPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                   uint32_t capacity, uint32_t bytesLeft);
ZNA_EXPORT int ZNA_ParseBYEPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                  uint32_t capacity, uint32_t bytesLeft);
ZNA_EXPORT int ZNA_ParseAPPPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                  uint32_t capacity, uint32_t bytesLeft);
ZNA_EXPORT int ZNA_ParseFBPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                 uint32_t capacity, uint32_t bytesLeft);
ZNA_EXPORT int ZNA_ParsePSFBPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                   uint32_t capacity, uint32_t bytesLeft);
ZNA_EXPORT int ZNA_ParseARQPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* units, uint32_t* counter,
                                  uint32_t capacity, uint32_t bytesLeft);
/* TMMBR/TMMBN entries of a parsed RTPFB part (called by ZNA_ParseFBPacket). */
ZNA_EXPORT void ParseFBtmmbrPacket(const uint8_t* part, uint32_t validLen, RTCP_BLOCK* units, uint32_t* counter,
                                   uint32_t capacity);
ZNA_EXPORT void ParseFBtmmbnPacket(const uint8_t* part, uint32_t validLen, RTCP_BLOCK* units, uint32_t* counter,
                                   uint32_t capacity);
ZNA_EXPORT int ZNA_ParseRTPFBPacket(const uint8_t* part, uint16_t* outLen, RTCP_BLOCK* tmmbrUnits,
                                    uint32_t* tmmbrCounter, RTCP_BLOCK* fbUnits, uint32_t* fbCounter,
                                    uint32_t* addedCounter, uint32_t bytesLeft, uint32_t capacity);

ZNA_EXPORT void ZNA_CopyPacketData(uint32_t count, RtcpPacket* packets, const RTCP_BLOCK* units, uint32_t capacity);

/* Output assembly. The packet arrays hold packetCapacity packets; a unit
 * whose SSRC matches none of packets 1 onward becomes a new packet only when
 * allowNew is set and there is room. attached (may be null) marks the units
 * placed, and units already marked are skipped. */
ZNA_EXPORT void ZNA_HandleSrRrPacket(RtcpPacket* packets, uint32_t packetCount, const RTCP_BLOCK* sdes, int sdesPresent,
                                     const RTCP_BLOCK* bye);
ZNA_EXPORT void ZNA_HandleFeedbackPacket(RtcpPacket* packets, uint32_t* packetCount, uint32_t packetCapacity,
                                         const RTCP_BLOCK* units, uint32_t unitCount, uint8_t* attached, int allowNew);
ZNA_EXPORT void ZNA_HandlePsfbPacket(RtcpPacket* packets, uint32_t* packetCount, uint32_t packetCapacity,
                                     const RTCP_BLOCK* units, uint32_t unitCount, uint8_t* attached, int allowNew);
ZNA_EXPORT void ZNA_HandleArqPacket(RtcpPacket* packets, uint32_t* packetCount, uint32_t packetCapacity,
                                    const RTCP_BLOCK* units, uint32_t unitCount, uint8_t* attached, int allowNew);
ZNA_EXPORT void ZNA_ProcessTMMBRPacket(const RTCP_BLOCK* units, uint32_t unitCount, RtcpPacket* out, uint32_t* outCount,
                                       uint32_t outCapacity, RtcpFbTmmbrInfo* tmmbrInfo);

/* The splitter: 0 with *outCount packets in out, or 1 (no working area, or a
 * part whose length comes to 0: nothing produced). */
ZNA_EXPORT int ZNA_ParseRtcpToSingleStreamForMirel(const uint8_t* rtcp, uint32_t len, RtcpPacket* out,
                                                   uint8_t* outCount, uint32_t outCapacity,
                                                   RtcpFbTmmbrInfo* tmmbrInfo, RtcpBlockData* rtcpBlockData);

/* Composers, appending at *len (buildRR writes at buf and sets *len). */
ZNA_EXPORT void buildRR(uint8_t* buf, uint32_t* outLen, uint32_t ssrc);
ZNA_EXPORT void buildSDES(uint8_t* buf, uint32_t* len, uint32_t ssrc, const char* cname);
ZNA_EXPORT void buildTMMBR(uint8_t* buf, uint32_t* len, uint32_t ssrc, const RTCP_TMMBR_INFO* entries,
                           uint32_t count);
ZNA_EXPORT void buildTMMBN(uint8_t* buf, uint32_t* len, uint32_t ssrc, const RTCP_TMMBN_INFO* entries,
                           uint32_t count);
/* RR + SDES (CNAME "ZNA") + TMMBR or TMMBN into buf (ZNA_COMPOSE_MAX_LEN
 * bytes); 1 and nothing written for more than 25 entries, else 0. */
ZNA_EXPORT int ZNA_ComposeTMMBRStream(uint32_t ssrc, const RTCP_TMMBR_INFO* entries, uint32_t count, uint8_t* buf,
                                      uint32_t* outLen);
ZNA_EXPORT int ZNA_ComposeTMMBNStream(uint32_t ssrc, const RTCP_TMMBN_INFO* entries, uint32_t count, uint8_t* buf,
                                      uint32_t* outLen);

#ifdef __cplusplus
}
#endif

#endif
