// The engine's two faces for one audio stream: the sending object and the
// receiving object, and the callbacks their user implements.
#ifndef ZNAA_ZIDIRI_H
#define ZNAA_ZIDIRI_H

#include <cstdint>

#include "ZidIRIDefine.h"

struct _ZNA_RTPPACKET_STRU;
typedef _ZNA_RTPPACKET_STRU _ZNA_PACKET;

struct PacketData {
    const uint8_t* data;  // not owned
    uint32_t len;
    uint32_t isRtcp;      // 1 RTCP, 0 RTP
};

// One encoded audio frame handed to the sending object.
struct EncodedFrame {
    uint8_t marker;
    uint8_t payloadType;
    uint32_t newSequence;      // non-zero: next sequence number; zero: reuse the last
    uint32_t timestampOffset;  // samples from the stream's timestamp origin (running value)
    const uint8_t* data;       // not owned
    uint32_t length;
    uint64_t syncTime;
    uint8_t extByteA;
    uint8_t extByteB;
    uint64_t captureTime;
    const uint8_t* metadata;
    uint32_t metadataLength;   // at most 501 bytes are used
};

class SendDataCallback {
public:
    virtual ~SendDataCallback() = default;
    virtual int OnDownStreamProcessedData(PacketData data) = 0;
    virtual int OnUpStreamProcessedData(PacketData data) = 0;
    virtual int NotifySendFrame() = 0;
};

// The audio encoder as the engine sees it; both return 0 on success. The
// destructors come after the two operations in this interface's table.
class ZidIRICodecEventCallback {
public:
    virtual int32_t SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec) = 0;
    virtual int32_t GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec) = 0;
    virtual ~ZidIRICodecEventCallback() = default;
};

class DownStreamRecvDataCallback {
public:
    virtual ~DownStreamRecvDataCallback() = default;
    virtual int NetworkPacketRecvSignal() = 0;
    // The RTCP flag is clear; the user copies the whole record.
    virtual int OnDownStreamRecvData(const _ZNA_PACKET* packet) = 0;
};

// The participant reports of the session, as the sending object copies them.
struct RtcpReceiverReport {
    ZNA_RTCP_LOCAL_REPORT_STRU local;
    ZNA_RTCP_REMOTE_SR_STRU remoteSR;
    ZNA_RTCP_REMOTE_REPORT_STRU remote;
};

// Results of the object operations.
#define ZNAA_OK 0
#define ZNAA_FAIL (-1)
#define ZNAA_COPY_FAIL (-2)
#define ZNAA_BAD_ARG (-3)
#define ZNAA_BAD_STATE (-4)

// The sending side of one audio stream. It owns no thread: the user calls
// InputFrame as frames come and SendFrame from its own sending thread.
class ZnaaZidIRIUp {
public:
    static ZnaaZidIRIUp* Create();
    virtual ~ZnaaZidIRIUp() = default;
    virtual int Init(unsigned ssrc, ZidIRICodecEventCallback* codec) = 0;
    virtual int UnInit() = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int SetLogParams(char* path, int level, bool enable) = 0;
    virtual int InputFrame(const EncodedFrame& frame) = 0;
    virtual int InputFrame(const PacketData& packet) = 0;
    virtual int RegisterSendDataCallback(SendDataCallback* cb) = 0;
    virtual int SetZidIRIParams(const ZidIRIParam& params) = 0;
    virtual int GetZidIRIParams(ZidIRIParam& params) = 0;
    virtual int SetRedundancyPT(unsigned char pt) = 0;
    virtual int GetRedPt(unsigned char* pt) = 0;
    virtual int SetRedundancyPTMode(_ZNA_ZIDIRI_RED_MODE mode) = 0;
    virtual int GetRemoteRtcpReports(RtcpReceiverReport* out) = 0;
    virtual int EnableRtpExtension(bool on) = 0;
    virtual int EnableRTCP(bool on) = 0;
    virtual int GetNetStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out) = 0;
    virtual int SendFrame() = 0;
    virtual int SendRtpScheduleTest() = 0;
    // The first RTP packet's sequence number instead of a random one, so a
    // stream made again under an SRTP key goes on after the numbers its
    // predecessor spent. After Init, before the first send.
    virtual int SetFirstSequence(uint16_t seq) = 0;
    // On when every sequence number is an SRTP index that may protect one
    // packet only: a frame that would reuse the last number with other
    // content takes the next one, and an identical repeat leaves as the
    // same bytes again. Off, a frame without a new number reuses the last.
    virtual int SetNumbersProtected(bool on) = 0;
};

// The receiving side of one audio stream: the user queues datagrams with
// InputFrame, processes them with PacketProcess or PacketSchedule and sends
// receiver RTCP with SendFrame, each possibly from its own thread.
class ZnaaZidIRIDown {
public:
    static ZnaaZidIRIDown* Create();
    virtual ~ZnaaZidIRIDown() = default;
    virtual int Init(unsigned ssrc) = 0;
    virtual int UnInit() = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int SetLogParams(char* path, int level, bool enable) = 0;
    virtual int RegisterRecvDataCallback(DownStreamRecvDataCallback* cb) = 0;
    virtual int RegisterSendDataCallback(SendDataCallback* cb) = 0;
    virtual int InputFrame(const PacketData& packet) = 0;
    virtual int SetDecFrequency(int hz) = 0;
    virtual int GetNetStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out) = 0;
    virtual int SetZidIRIParams(const ZidIRIDownParam& params) = 0;
    virtual int EnableRTCP(bool on) = 0;
    virtual int GetRtt() = 0;
    virtual int PacketProcess() = 0;
    virtual int PacketSchedule() = 0;
    virtual int SrtpUnpackErrCnt() = 0;
    virtual int SendFrame() = 0;
};

// The engine's codec hooks; user is the ZidIRICodecEventCallback.
int32_t ZidIRISetSendCodec(void* user, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec);
int32_t ZidIRIGetSendCodec(void* user, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec);

#endif
