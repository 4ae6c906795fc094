// One media flow of a connection: its identity, parameters and the
// components it owns. The base holds the defaults of every stream
// operation; the send and receive kinds override them.
#ifndef TARN_STREAM_TARN_STREAM_H
#define TARN_STREAM_TARN_STREAM_H

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <memory_resource>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_time.h"
#include "base/tarn_types.h"
#include "fec/fec_enc_base.h"
#include "fec/fec_receiver.h"
#include "frame/frame_build.h"
#include "frame/frame_divide.h"
#include "frame/tarn_frame_info.h"
#include "jitterbuffer/jb_defines.h"
#include "packet/packet_partition.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "quelto_api.h"
#include "rtcp/rtcp_defines.h"
#include "rtp/rtp_defines.h"
#include "stream/stream_adapters.h"

namespace tarn {

class NackResponse;
class RtpSender;
class RtpReceiver;
class RtcpProcessXr;
class JitterBuffer;
class DetectLoss;
class PacketBuffer;
class VsyncHelper;
class NetAnalysis;

constexpr uint32_t kStreamDirUndefined = 0;
constexpr uint32_t kStreamDirSend = 1;
constexpr uint32_t kStreamDirRecv = 2;
constexpr uint32_t kAudioEncodeBufferSize = 4800;
constexpr uint32_t kMaxStreamSlots = 64;

// A received report block about one of our send streams, with the round
// trip the connection derived from it.
struct RTCPRptBlockRecv {
    bool valid = false;
    uint32_t rtt = 0;  // ms, 0 when not derived
    uint32_t extHighestSeq = 0;
    uint32_t jitter = 0;  // ms, as the peer's receiver reports it
    uint8_t fractionLost = 0;
    uint32_t cumulativeLost = 0;
};

// Send rates of the last full window, kbps (packet and frame rate per second).
struct StreamSendRates {
    uint32_t sendBitrate = 0;
    uint32_t sendPayloadRate = 0;
    uint32_t packetRate = 0;
    uint32_t frameRate = 0;
    uint32_t rtpBitrate = 0;
    uint32_t rtpHeadBitrate = 0;
    uint32_t fecBitrate = 0;
    uint32_t fecHeadBitrate = 0;
    uint32_t arqBitrate = 0;
    uint32_t arqHeadBitrate = 0;
};

// Values the share and border formulas of a stream start from.
struct StreamRateInputs {
    float headRatio = 0.0f;     // H
    float rtpHeadRatio = 0.0f;  // G
    float redundancy = 0.0f;    // R
    float residualLoss = 0.0f;  // N
    uint32_t headBitrate = 0;
};

// The split of a share (the stream carrier's CalcBitrate).
struct StreamBitrateSplit {
    uint32_t encoder = 0;
    uint32_t redundancy = 0;
    uint32_t retransmission = 0;
    uint32_t headRate = 0;
    uint32_t buffer = 0;
};

// Kinds of counted packets.
constexpr uint32_t kCountMedia = 0;
constexpr uint32_t kCountArq = 1;
constexpr uint32_t kCountFec = 2;

// Codec settings a stream gets: codec type, end-to-end encryption, bitrate
// (only logged).
struct TarnCodecParams {
    uint32_t codecType = 1;
    bool enableE2EE = false;
    uint32_t bitrate = 0;
};
using TarnCodecType = uint32_t;

// What the connection and the function interface use of a stream.
class TarnStream {
public:
    virtual uint32_t GetStreamID() = 0;
    virtual int32_t SetRtpParams(TarnRtpParams& params) = 0;
    virtual int32_t SetCodecParams(TarnCodecParams& params) = 0;
    virtual bool IsSendStream() = 0;
    virtual int32_t SetBitrateParams(QueltoStreamBitrateParams& params) = 0;
    virtual int32_t GetBitrateParams(QueltoStreamBitrateParams& params) = 0;
    virtual int32_t SetRTPExtHeadParams(QueltoRTPExtHeadParams& params) = 0;
    virtual int32_t GetRTPExtHeadParams(QueltoRTPExtHeadParams& params) = 0;
    virtual int32_t SetExpectDelayParams(uint32_t ms) = 0;
    virtual int32_t GetExpectDelayParams(uint32_t& ms) = 0;
    virtual int32_t SetJitterBufferParams(QueltoJitterBufferParams& params) = 0;
    virtual int32_t GetJitterBufferParams(QueltoJitterBufferParams& params) = 0;
    virtual int32_t SetErrorCorrectionParams(QueltoErrorCorrectionParams& params) = 0;
    virtual int32_t GetErrorCorrectionParams(QueltoErrorCorrectionParams& params) = 0;
    virtual int32_t SetMinRedRate(uint32_t rate) = 0;
    virtual int32_t GetMinRedRate(uint32_t& rate) = 0;
    virtual int32_t SetEnableOverSend(uint8_t on) = 0;
    virtual int32_t GetEnableOverSend(uint8_t& on) = 0;
    virtual int32_t SetSendBandwidth(uint32_t kbps) = 0;
    virtual int32_t InputFrame(TarnFrameInfo& frame) = 0;
    virtual int32_t InputPacket(TarnPacketInfo& packet, bool& processNow) = 0;
    virtual void SendFir() = 0;
    virtual void RegisterDataOutputCallback(StreamOutputCallback* callback) = 0;
    virtual void RegisterEventCallback(StreamEventEnabled& enabled, QueltoStreamEvents& events) = 0;
    virtual int32_t GetSendStatistics(QueltoStreamSendStats& stats) = 0;
    virtual int32_t GetReceiveStatistics(QueltoStreamRecvStats& stats) = 0;
    virtual int32_t GetFrame(TarnFrameInfo& frame) = 0;
    virtual void ConvertVideoFrameInfo2Tarn(const QueltoVideoDataInfo& in, TarnFrameInfo& out) = 0;
    virtual void ConvertAudioFrameInfo2Tarn(const QueltoAudioDataInfo& in, TarnFrameInfo& out) = 0;
    virtual void ConvertRealTimeDataInfo2Tarn(const QueltoRealTimeDataInfo& in, TarnFrameInfo& out) = 0;
    virtual int32_t SetDisplayLatency(uint32_t ms) = 0;
    virtual int32_t EnableDisplayVsync(QueltoDisplayVsyncInfo& info) = 0;
    virtual int32_t GetDisplayLatency(uint32_t& ms) = 0;
    virtual int32_t GetDisplayVsyncInfo(QueltoDisplayVsyncInfo& info) = 0;
    virtual int32_t OnVsync() = 0;
    virtual ~TarnStream() = default;
};

struct TarnRemoteReceiveInfo {
    uint32_t rtt = 0;     // ms
    uint32_t jitter = 0;  // ms
    uint32_t lostRate = 0;  // percent
};

class TarnStreamImpl : public TarnStream,
                       public PacketDeliverCallback,
                       public FecEventProcessCallback,
                       public JbEventProcessCallback {
public:
    // Factories of the loss-recovery components; tests put their own in.
    using FecEncFactory = std::unique_ptr<FecEncBase> (*)(uint32_t fecType, uint32_t streamId,
                                                          const TarnPacketId& packetId);
    using FecRecvFactory = std::unique_ptr<FecReceiver> (*)(uint32_t fecType, uint32_t streamId,
                                                            const TarnPacketId& packetId);
    static void SetFecFactories(FecEncFactory enc, FecRecvFactory recv);

    // Tests put a maker of their own stream kinds in (null restores the built-in ones).
    using StreamFactory = TarnStreamImpl* (*)(uint32_t streamId, const TarnPacketId& packetId,
                                               BufferPool<RtpPacket>* pool, const QueltoStreamAttrParams& attr,
                                               QueltoAckType ackType);
    static void SetStreamFactoryForTest(StreamFactory factory);
    // Direction 1 a send stream, 2 a receive stream, other values undefined.
    static TarnStreamImpl* CreateStream(uint32_t streamId, const TarnPacketId& packetId,
                                        BufferPool<RtpPacket>* pool, const QueltoStreamAttrParams& attr,
                                        QueltoAckType ackType);

    // ---- TarnStream ----
    uint32_t GetStreamID() override { return m_streamId; }
    int32_t SetRtpParams(TarnRtpParams& params) override;
    int32_t SetCodecParams(TarnCodecParams& params) override;
#if defined(TARN_BUILD_CARRIER)
    // One class serves every direction in this build.
    TarnStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                   const QueltoStreamAttrParams& attr, QueltoAckType ackType);
    bool IsSendStream() override { return m_direction == kStreamDirSend; }
#else
    bool IsSendStream() override { return false; }
#endif
    int32_t SetBitrateParams(QueltoStreamBitrateParams& params) override;
    int32_t GetBitrateParams(QueltoStreamBitrateParams& params) override;
#if defined(TARN_BUILD_CARRIER)
    int32_t SetRTPExtHeadParams(QueltoRTPExtHeadParams& params) override;
    int32_t GetRTPExtHeadParams(QueltoRTPExtHeadParams& params) override;
#else
    int32_t SetRTPExtHeadParams(QueltoRTPExtHeadParams&) override { return -1; }
    int32_t GetRTPExtHeadParams(QueltoRTPExtHeadParams&) override { return -1; }
#endif
    int32_t SetExpectDelayParams(uint32_t ms) override;
    int32_t GetExpectDelayParams(uint32_t& ms) override;
    int32_t SetJitterBufferParams(QueltoJitterBufferParams& params) override;
    int32_t GetJitterBufferParams(QueltoJitterBufferParams& params) override;
    int32_t SetErrorCorrectionParams(QueltoErrorCorrectionParams& params) override;
    int32_t GetErrorCorrectionParams(QueltoErrorCorrectionParams& params) override;
    int32_t SetMinRedRate(uint32_t rate) override;
    int32_t GetMinRedRate(uint32_t& rate) override;
    int32_t SetEnableOverSend(uint8_t) override { return -1; }
    int32_t GetEnableOverSend(uint8_t&) override { return -1; }
    int32_t SetSendBandwidth(uint32_t kbps) override;
    // The send path (send streams only; the others refuse with -1).
    int32_t InputFrame(TarnFrameInfo& frame) override;
    int32_t InputPacket(TarnPacketInfo& packet, bool& processNow) override;
    void SendFir() override;
    void RegisterDataOutputCallback(StreamOutputCallback* callback) override;
    void RegisterEventCallback(StreamEventEnabled& enabled, QueltoStreamEvents& events) override;
    int32_t GetSendStatistics(QueltoStreamSendStats& stats) override;
    int32_t GetReceiveStatistics(QueltoStreamRecvStats& stats) override;
    int32_t GetFrame(TarnFrameInfo& frame) override;
    void ConvertVideoFrameInfo2Tarn(const QueltoVideoDataInfo& in, TarnFrameInfo& out) override;
    void ConvertAudioFrameInfo2Tarn(const QueltoAudioDataInfo& in, TarnFrameInfo& out) override;
    void ConvertRealTimeDataInfo2Tarn(const QueltoRealTimeDataInfo& in, TarnFrameInfo& out) override;
    int32_t SetDisplayLatency(uint32_t ms) override;
    int32_t EnableDisplayVsync(QueltoDisplayVsyncInfo& info) override;
    int32_t GetDisplayLatency(uint32_t& ms) override;
    int32_t GetDisplayVsyncInfo(QueltoDisplayVsyncInfo& info) override;
    int32_t OnVsync() override;
    ~TarnStreamImpl() override;

    // ---- operations of the stream kinds ----
#if defined(TARN_BUILD_CARRIER)
    virtual void SetUpDelay(uint32_t ms);
    virtual void SetJitterBufferDelayMode(bool smooth);
    bool GetJitterBufferDelayMode() const { return m_delaySmooth; }

    // ---- operations of this build's single stream class ----
    int32_t SetSendSsrc(uint32_t ssrc);
    int32_t SetReceiveSsrc(uint32_t ssrc);
    int32_t SetSendTimeoutParams(QueltoSteamSendTimeoutParams& params);
    int32_t GetSendTimeoutParams(QueltoSteamSendTimeoutParams& params);
    // How long a queued packet may still wait to be sent (ms at the stream's
    // share): the send time-out when the stream set one; otherwise the latency
    // budget of live video, and one second for the other kinds.
    uint32_t QueueBudgetMs() const;
    static constexpr uint32_t kVideoQueueBudgetMs = 300;
    void SetFrameRate(uint32_t fps) { m_frameRate = fps; }
    int32_t SetPacingClear(uint32_t a, uint32_t b);
    int32_t SetStreamSyncParams(QueltoStreamSyncParam& params);
    bool IsErrorCorrectionConfigured() const { return m_ecConfigured; }
#else
    virtual void SetUpDelay(uint32_t ms) { (void)ms; }
    virtual void SetJitterBufferDelayMode(bool smooth) { (void)smooth; }
#endif
    // ---- the receive path (receive streams; the others refuse with -1) ----
    // First step of every received packet: the header, and the caller's
    // packet-information answer in `action`.
    virtual int32_t InputRtpParseHeader(const uint8_t* data, uint32_t length, RTPHeader& header,
                                        QueltoStreamAction& action);
    virtual int32_t InputRtpPacket(const uint8_t* data, uint32_t length, RTPHeader& header);
    // A parsed packet (also one the FEC receiver rebuilt); the stream's
    // reference is released when asked.
    int32_t InputRtpPacket(BufferWrapper<RtpPacket>* packet, bool release);
    int32_t DeliverRawPacket(RawPacket& raw) override;
    int32_t DeliverFecPacket(BufferWrapper<RtpPacket>& packet, bool isFec) override;
    int32_t DeliverRedPacket(BufferWrapper<RtpPacket>& packet) override;
    BufferWrapper<RtpPacket>* AllocateArqPacket() override;
    int32_t DeliverArqPacket(BufferWrapper<RtpPacket>& packet) override;
    void ForwardRawPacket(RawPacket& raw, ExtE2EInfo e2e);
    void ForwardPacket(RTPHeader& header, TarnPacketInfo info);
    // Packet mode: the caller's RTP packet, read without copying.
    static int32_t ParseRtpHeader4Sfu(const uint8_t* data, uint32_t length, RTPHeader& header);
    static int32_t ParseExtendHeader4Sfu(const uint8_t* data, uint32_t length, RTPHeader& header);
    void UpdatePartCount(uint32_t minPackets, uint64_t nowMs);
    uint16_t GetLastPartitionCount() const { return m_lastPartitionCount; }
    void SetLastPartitionCount(uint16_t n) { m_lastPartitionCount = n; }
    // The retransmission store's side; without one nothing is kept.
    virtual int32_t EnqueueNackPacket(BufferWrapper<RtpPacket>& packet, bool& out);
    // The feedback operations below are what received RTCP calls; they lock
    // the stream's process lock themselves (the turn runs beside them).
    virtual void ProcessRtcpNack(const std::vector<SeqType>& list);
    // The receiver's output position: the clear point to send back (valid
    // only with a retransmission store).
    virtual bool ProcessRtcpOrsr(const SeqType& workSn, const SeqType& rtpSn, SeqType& clearPoint);
    SeqType GetLastClearSn() const { return m_lastClearSn; }
    // A rate-limited key-frame request to the caller (video only).
    void NotifyIdrRequest() { NotifyIdrRequest(SteadyMS()); }
    void NotifyIdrRequest(uint64_t nowMs);
    NackResponse* GetNackStore() const { return m_nackStore.get(); }
    // Send-side feedback: tail acknowledgement, LTR requests and loss
    // analysis, key-frame requests, audio network summaries.
    virtual void ProcessRtcpMaxsn(uint32_t value);
    virtual bool ProcessRtcpRpsi(TarnLtrfFeedback& feedback);
    virtual void ProcessRtcpXrLossRle(RtcpPacketXRLossRLEItem& item);
    void SetLtrFeedback(uint16_t lossTimes) { SetLtrFeedback(lossTimes, SteadyMS()); }
    void SetLtrFeedback(uint16_t lossTimes, uint64_t nowMs);
    virtual void ProcessRtcpIdrRequest(RtcpPacketPSFBFIRItem& item);
    virtual void ProcessRtcpAudioNetInfo(AudioNetInfo& info);
    SeqType GetMaxAckedSeq() const { return m_maxAckedSeq; }
    bool GetUseLtrf() const { return m_useLtrf; }
    float GetAvgLossRate() const { return m_avgLossRate; }
    // Tests set what the LTR switch reads.
    void SetLtrInputsForTest(uint32_t meanRtt, uint32_t encBitrate, float avgLoss)
    {
        m_meanRtt = meanRtt;
        m_encBitrate = encBitrate;
        m_avgLossRate = avgLoss;
    }
    void DeliverNullPacket(uint64_t nowMs);
    void StatFrameRate(uint64_t nowMs);
    void NeedKeyFrame() override;
    void OnRecoverdPackets(FecPacketList& packets) override;
    void OnBuildFrame(SeqType rtpSeq, SeqType workSeq, uint32_t ts) override;
    void OnOutputFrame(SeqType rtpSeq, SeqType workSeq) override;
    void OnReinitJb() override;
    virtual int32_t OnReinit() { return -1; }
    BufferWrapper<RtpPacket>* AllocateFecPacket(bool reset, uint32_t& headerLength) override;

    // ---- what the connection's RTCP schedule asks a receive stream ----
    // Other directions answer that nothing is to be reported.
    // The missing numbers to ask for; a list too long to repair asks for a
    // key frame instead.
    virtual bool CheckRtcpNack(std::list<SeqType>& list, uint64_t nowMs);
    // -1 when a missing list of this size is beyond repair by retransmission.
    int32_t CheckLostSnSize(uint32_t size);
    // (working, RTP) sequence of the output position when an ORSR is due.
    virtual bool CheckOrsr(uint64_t nowMs, std::pair<SeqType, SeqType>& seqs);
    virtual bool IsNeedSendRpsi(uint32_t& mark);
    virtual bool IsNeedSendXrLossRLE(RtcpPacketXRLossRLEItem& item);
    // Non-zero when the stream has audio network information to report.
    virtual int32_t GetAudioNetInfo(AudioNetInfo& info);
    // The sender's clear point; an older one than the stream's is ignored.
    virtual void ProcessRtcpOrsn(const SeqType& clearPoint);
    virtual bool ProcessRtcpRpsiAck(uint32_t pictureId);
    // Every parsed packet: after the first LTR-marked one, the loss bit list.
    void HandleForLtrfPack(bool ltrFlag, const RTPHeader& header, uint64_t nowMs);
    bool GetLtrSeen() const { return m_ltrSeen; }
    // The tail flag of the receive path (a MaxSn report is due).
    virtual bool CheckMaxSn();
    virtual SeqType GetMaxReceivedSn();
    virtual void SetTailAck(bool on);
    virtual void GetRtcpStatistics(RtcpPacketReportBlockItem& block);
    // Received packets per second of the last full second, 0 until measured.
    virtual uint32_t GetRecvPacketRate() const;
    uint64_t GetLastNackTime() const { return m_lastNackTime; }
    void SetLastNackTime(uint64_t ms) { m_lastNackTime = ms; }
    void ProcessEvent(uint32_t mask) { ProcessEvent(mask, SteadyMS()); }
    virtual void ProcessEvent(uint32_t mask, uint64_t nowMs);
    virtual void TailPacketStateReInit();
    // Receive-path steps, visible for tests.
    void ProcessPB();
    SeqType SearchClearSnBySn(const SeqType& first);
    SeqType SearchClearSnByTime(const SeqType& start, const SeqType& end);
    void UpdateAudioMinJitBuf(uint64_t nowMs);
    // Minimum audio jitter-buffer depth (ms) for a loss rate (percent).
    static uint32_t AudioMinDepthForLoss(int32_t rate);
    uint32_t GetAudioMinDepth() const { return m_audioMinDepth; }
    SeqType GetClearPoint() const { return m_clearPoint; }
    PacketBuffer* GetPacketBuffer() const { return m_packetBuffer.get(); }
    JitterBuffer* GetJitterBuffer() const { return m_jitterBuffer.get(); }
    NetAnalysis* GetNetAnalysis() const { return m_netAnalysis.get(); }
    bool GetTailFlag();
    uint32_t GetFirCount() const { return m_firCount; }
    // Tail probe state, for the connection's view and tests.
    bool GetUnackedTail() const { return m_unackedTail; }
    uint64_t GetLastTailProbeTime() const { return m_lastTailProbe; }
    uint64_t GetLastMediaSendTime();
    void SetLastMediaSendTime(uint64_t ms);
    void SetMaxAckedSeq(const SeqType& seq) { m_maxAckedSeq = seq; }
    RtpSender* GetRtpSender() const { return m_rtpSender.get(); }
    uint64_t GetMaxFrameTime() const { return m_maxFrameTimeUs; }
    const std::pmr::unordered_map<uint32_t, uint32_t>& GetFrameIdMap() const { return m_frameIdMap; }

    // Registers a new data-out adapter, keeps it, then destroys the previous one.
    void ReplaceDataOutput(std::unique_ptr<StreamOutputCallback> fresh);
#if defined(TARN_BUILD_CARRIER)
    // Drops what the FEC encoder and the retransmission store hold.
    int32_t ClearLossRecoveryStores();
#endif

    // Taken by the connection around every caller's call on this stream.
    CriticalSection& ApiLock() { return m_apiLock; }

    // ---- non-virtual operations of the base ----
    void RegisterConnectionProcessCallback(ConnectionProcessCallback* callback) { m_connection = callback; }
    const QueltoStreamAttrParams& GetAttr() const { return m_attr; }
    uint32_t GetReceiveSsrc() const { return m_recvSsrc; }
    uint32_t GetSendSsrc() const { return m_sendSsrc; }
    void GetRtcpUniqueTagInfo(QueltoStreamInfo& info) const;
    int32_t SetMaxPacketSize(uint32_t size);
    void SetDetailedCodecParams(bool enableE2EE, TarnCodecType codecType);
    bool ParamAdapted(bool bweExt, bool bigSeq, uint32_t fecType, QueltoStreamType streamType) const;
    int32_t UpdateFecEnc(QueltoErrorCorrectionParams& params);
    int32_t UpdateFecReceiver(QueltoErrorCorrectionParams& params);
    int32_t EncodeAudioFrame(TarnFrameInfo& frame);
    int32_t CheckFrameType(TarnFrameInfo& frame);
    uint32_t GetFrameType() const;
    void SetClearPqFlag(bool on);
    std::pair<bool, uint32_t> GetClearPqFlag();
    uint32_t GetRtpSendExtLen(bool shortExt) const;

    // ---- rate accounting and bandwidth share ----
    void UpdateSendStatistics(RtpPacket& packet, uint32_t type, uint64_t nowMs);
    void RecordSendInfo(RtpPacket& packet, uint32_t type);
    // Residual loss N from a loss percentage and a redundancy rate (percent).
    static float ResidualLoss(float lossPercent, uint32_t redRate);
    void AdjustLostAndRedrate(float lossPercent, uint32_t redRate, float& residual, float& redundancy) const;
    uint32_t AddArqBitrate(uint32_t x, float loss) const;
    uint32_t CalcHeadRate(float& headRatio) const;
    std::pair<uint32_t, uint32_t> CalcNeedBr(float rtpHeadRatio, float headRatio, float redundancy,
                                             float residualLoss, uint32_t headBitrate) const;
    std::pair<uint32_t, uint32_t> EstimateBWBorder();
    uint32_t AvailBitrate(uint32_t total);
    void DistributeBandwidth(uint32_t total, float lossPercent, uint32_t rtt, uint32_t redRate);
    void DistributeBandwidth(uint32_t total, uint32_t available, uint32_t headBitrate);
    void UpdateQos(float lossPercent, uint32_t rtt, bool lossValid);
    virtual void ProcessRtcpSrRr(RTCPRptBlockRecv& block);
    uint32_t GetAvailableBitrate() const { return m_availableBitrate; }
    uint32_t GetEncBitrate() const { return m_encBitrate; }
    uint32_t GetHeadRate() const { return m_headRate; }
    uint32_t GetStreamBitrate() const { return m_streamBitrate; }
    uint32_t GetBufferBitrate() const { return m_bufferBitrate; }
    uint32_t GetBandwidthBorder() const { return m_bwBorder; }
    uint32_t GetNackBitrate() const { return m_nackBitrate; }
    uint32_t GetRedundancyRate() const { return m_redRate; }
    virtual uint32_t GetNackSize();
    StreamSendRates GetSendRates();
    const NetworkStatus& GetNetworkStatus() const { return m_netStatus; }
    uint32_t GetMeanRtt() const { return m_meanRtt; }
    const RTCPRptBlockRecv& GetLastReport() const { return m_report; }
    uint32_t GetReportMaxRtt() const { return m_reportMaxRtt; }
    uint32_t GetReportMinRtt() const { return m_reportMinRtt; }
    uint32_t GetReportSmoothedRtt() const { return m_reportSmoothedRtt; }
    float GetReportLoss() const { return m_reportLoss; }
    // Tests set the measured rates and the distribution inputs directly.
    void SetSendRatesForTest(const StreamSendRates& rates);
    void SetBandwidthBorderForTest(uint32_t border) { m_bwBorder = border; }
    void SetNackBitrateForTest(uint32_t br) { m_nackBitrate = br; }
    void SetAvailableBitrateForTest(uint32_t kbps) { m_availableBitrate = kbps; }
#if defined(TARN_BUILD_CARRIER)
    StreamBitrateSplit CalcBitrate(uint32_t total, float lossPercent, uint32_t rtt, uint32_t redRate, bool useQueue);
    void SetRemoteRecvInfo(TarnRemoteReceiveInfo& info);
    int32_t SendRemoteBandwidth(uint32_t bitrate);
    void SetHeadLenToFEC();
    bool IsCacheRateChange();
#endif

    // ---- views for the connection and for tests ----
    uint32_t GetDirection() const { return m_direction; }
    QueltoStreamType GetStreamType() const { return m_streamType; }
    const TarnPacketId& GetPacketId() const { return m_packetId; }
    uint32_t GetMaxPacketSize() const { return m_maxPacketSize; }
    uint32_t GetRtpHeaderLen() const { return m_rtpHeaderLen; }
    TarnCodecType GetCodecType() const { return m_codecType; }
    bool GetEnableE2EE() const { return m_enableE2EE; }
    bool IsStarted() const { return m_started.load(); }
    void SetStarted(bool started) { m_started.store(started); }
    bool IsInitialised() const { return m_initialised; }
    FecEncBase* GetFecEnc() const { return FecEnc().get(); }
    FecReceiver* GetFecReceiver() const { return m_fecReceiver.get(); }
    bool HasFrameDivide() const { return m_frameDivide != nullptr; }
    bool HasFrameBuild() const { return m_frameBuild != nullptr; }
    bool HasPacketPartition() const { return m_partition != nullptr; }
    bool HasDetectLoss() const { return m_detectLoss != nullptr; }
    bool HasXrProcessor() const { return m_xr != nullptr; }
    StreamNotifyCallback* GetEventAdapter() const { return Events().get(); }
    StreamEventEnabled GetEventEnabled() const
    {
        StreamEventEnabled e;
        e.keyFrameRequest = m_eventEnabled.keyFrameRequest.load();
        e.ltr = m_eventEnabled.ltr.load();
        e.nackRequest = m_eventEnabled.nackRequest.load();
        e.bitrate = m_eventEnabled.bitrate.load();
        e.packetInfo = m_eventEnabled.packetInfo.load();
        return e;
    }
    uint32_t GetSendBandwidth() const { return m_sendBandwidth; }
    uint32_t GetNewestInputTs() const { return m_newestInputTs.load(); }

protected:
#if !defined(TARN_BUILD_CARRIER)
    TarnStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                   const QueltoStreamAttrParams& attr, QueltoAckType ackType);
#endif
    // Common part of the kinds' constructors.
    void InitKind();
    // The receive kind's analyser and marks, once its components exist.
    void InitReceiveKind();

    uint32_t m_streamId;
    TarnPacketId m_packetId;
    QueltoStreamAttrParams m_attr;
    QueltoStreamType m_streamType;
    uint32_t m_direction;
    uint32_t m_priority;
    bool m_mainStream = true;
    QueltoAckType m_ackType;
    uint32_t m_sendSsrc = 0;
    uint32_t m_recvSsrc = 0;
    BufferPool<RtpPacket>* m_pool;
    ConnectionProcessCallback* m_connection = nullptr;
    StreamOutputCallback* m_output = nullptr;
    std::unique_ptr<StreamOutputCallback> m_ownedOutput;
    // Replaced by the caller's thread (under the API lock) while the turn,
    // the send and the receive paths use it: those take a copy (Events()).
    std::shared_ptr<StreamNotifyCallback> m_events;
    std::shared_ptr<StreamNotifyCallback> Events() const { return std::atomic_load(&m_events); }
    // Set by the caller's thread, read by the same paths.
    struct EventFlags {
        std::atomic<uint32_t> keyFrameRequest{0};
        std::atomic<uint32_t> ltr{0};
        std::atomic<uint32_t> nackRequest{0};
        std::atomic<uint32_t> bitrate{0};
        std::atomic<uint32_t> packetInfo{0};
    };
    EventFlags m_eventEnabled;
    uint32_t m_maxPacketSize = 1368;
    uint32_t m_rtpHeaderLen = 12;
    TarnCodecType m_codecType = 1;
    bool m_enableE2EE = false;
    bool m_enableE2ESeq = false;
    bool m_enableBweExt = false;
    bool m_enableBigSeqExt = true;
    bool m_enableE2ESnExt = true;
    bool m_enableAudioInfoExt = false;
    bool m_enableVideoInfoExt = true;
    bool m_enableLtrf = false;
    std::atomic<uint32_t> m_fecType{0};  // 0 none, 1 and 2 block FEC, 4 RED
    uint32_t m_minRedRate = 0;
    uint32_t m_minBitrate = 200;
    uint32_t m_maxBitrate = 100000;
    uint32_t m_expectDelay = 120;
    uint32_t m_upDelay = 0;
    uint32_t m_frameRate = 30;
    uint32_t m_rtt = 30;
    uint32_t m_initSeq = 0;
    bool m_firstPacket = true;
    uint32_t m_partCount = 1;
    std::atomic<bool> m_started{false};
    bool m_initialised = false;
    uint32_t m_sendBandwidth = 0;
    std::atomic<uint32_t> m_newestInputTs{0};
    CriticalSection m_clearPqLock;
    bool m_clearPqFlag = false;
    uint32_t m_clearPqTs = 0;
    SeqType m_rtdDependId;
    SeqType m_lastClearFrameId;
    uint64_t m_createTimeMs;

    std::unique_ptr<RtpSender> m_rtpSender;
    std::unique_ptr<RtpReceiver> m_rtpReceiver;
    std::unique_ptr<RtcpProcessXr> m_xr;
    std::unique_ptr<FrameDivide> m_frameDivide;
    std::shared_ptr<FrameBuild> m_frameBuild;
    // Replaced by the caller's thread (under the API lock) while the turn,
    // the feedback and the rate paths use it: those take a copy (FecEnc()).
    std::shared_ptr<FecEncBase> m_fecEnc;
    std::shared_ptr<FecEncBase> FecEnc() const { return std::atomic_load(&m_fecEnc); }
    // Replaced under m_processLock, which every user of it holds.
    std::unique_ptr<FecReceiver> m_fecReceiver;
    std::unique_ptr<NackResponse> m_nackStore;
    SeqType m_lastClearSn;
    // Send-side feedback: long-term reference use as last decided, the
    // range of the last analysed loss list, key-frame request spacing.
    bool m_useLtrf = false;
    uint64_t m_enbleUseLtrTime = 0;  // steady ms
    float m_avgLossRate = 0.0f;
    uint32_t m_ltrFrameTs = 0;
    uint16_t m_lastPktStSnInXr = 0;
    uint16_t m_lastPktEdSnInXr = 0;
    uint64_t m_lastIdrRequest = 0;
    bool m_hasIdrRequest = false;
    std::shared_ptr<DetectLoss> m_detectLoss;
    std::unique_ptr<PacketPartition> m_partition;
    std::shared_ptr<PacketBuffer> m_packetBuffer;
    std::shared_ptr<JitterBuffer> m_jitterBuffer;
    std::unique_ptr<uint8_t[]> m_audioEncodeBuffer;

    // Send path state.
    bool SendPathReady(const char* what) const;
    uint64_t m_lastFrameRateTime = 0;
    // Counted on the sending thread, read and restarted by the processing one.
    std::atomic<uint32_t> m_audioFramesCounted{0};
    uint32_t m_videoFrameCounter = 0;
    // Caller frame ids to ours since the last key frame, at most the newest
    // kFrameIdKeep of them (a frame's references lie within the decoder's
    // picture buffer, far fewer frames back): a stream with one key frame an
    // hour keeps no more. Its nodes come back to the pool. The input path's own.
    static constexpr uint32_t kFrameIdKeep = 256;
    std::pmr::unsynchronized_pool_resource m_frameIdNodes;
    std::pmr::unordered_map<uint32_t, uint32_t> m_frameIdMap{&m_frameIdNodes};
    // The map's entries in the order they came, oldest at m_frameIdOldest.
    std::pair<uint32_t, uint32_t> m_frameIdOrder[kFrameIdKeep] = {};
    uint32_t m_frameIdOldest = 0;
    uint32_t m_frameIdCount = 0;
    // The last key frame's id. A receiver keeps its newest 1000 frames, the key
    // frame among them for fewer frames than that since it.
    static constexpr uint32_t kKeyNamedFrames = 900;
    uint32_t m_keyWireId = 0;
    bool m_haveKeyWireId = false;
    void RememberFrameId(uint32_t callerId, uint32_t id);
    void ForgetFrameIds();
    uint16_t m_rtdFrameId = 0;
    uint32_t m_lastRtdTs = 0;
    bool m_haveRtdTs = false;
    uint64_t m_maxFrameTimeUs = 0;
    std::atomic<uint64_t> m_lastMediaSendTime{0};
    uint64_t m_lastTailProbe = 0;
    SeqType m_maxAckedSeq;
    bool m_unackedTail = false;
    uint64_t m_lastPartCountUpdate = 0;
    uint16_t m_lastPartitionCount = 1;
    uint32_t m_nackCount = 0;
    uint32_t m_firCount = 0;
    uint64_t m_lastNackTime = 0;
    // Receive path: tail state under m_tailLock, packet rate of the last second.
    SeqType m_tailLastSeq;
    uint64_t m_tailLastRecvTime = 0;
    uint8_t m_tailFlag = 0;
    uint8_t m_tailSeen = 0;
    std::atomic<int32_t> m_recvPktSnRate{-1};
    // The highest of the last seconds' packet rates (under m_processLock), -1
    // until measured: the "too many lost" rule's measure, so a dip of the
    // link, which lowers the rate of the very seconds it loses packets in,
    // does not pass for a stream beyond repair.
    static constexpr uint32_t kLossRuleRateSeconds = 5;
    int32_t m_recentPktSnRates[kLossRuleRateSeconds] = {-1, -1, -1, -1, -1};
    uint32_t m_recentPktSnRateNext = 0;
    std::atomic<int32_t> m_lossRulePktSnRate{-1};
    void NoteRecvPacketRate(int32_t rate);
    // Receive path state.
    void ReceiveProcessEvent(uint32_t mask, uint64_t nowMs);
    void SendProcessEvent(uint32_t mask, uint64_t nowMs);
    int32_t ParseRtpPacket(const uint8_t* data, uint32_t length, RTPHeader& header, BufferWrapper<RtpPacket>*& packet);
    // Kind, slot and frame start of a parsed packet, received or recovered.
    void MarkReceivedPacket(RtpPacket& p);
    int32_t RTPToDownModule(BufferWrapper<RtpPacket>* packet, BufferWrapper<RtpPacket>*& out, bool& outOwned,
                            QueltoStreamFrameStatus& status);
    void UpdateWorkSn4JB(RtpPacket& p);
    void ProcessLastRecvSn(const SeqType& seq, uint64_t arrivalMs);
    bool IsRedPacket(const RtpPacket& p) const { return m_fecType == 4 && p.payloadType == 125; }
    std::unique_ptr<NetAnalysis> m_netAnalysis;
    std::shared_ptr<VsyncHelper> m_vsync;
    bool m_recvFirstPacket = true;
    bool m_recvBigSeq = false;
    bool m_e2eSwitchDone = false;
    std::atomic<bool> m_keyFramePending{false};
    uint64_t m_lastPrintTime = 0;
    uint64_t m_lastRateTime = 0;
    uint64_t m_lastPbWork = 0;
    SeqType m_secMinSeq;
    SeqType m_secMaxSeq;
    SeqType m_lastBuiltRtp;
    SeqType m_lastBuiltWork;
    SeqType m_lastOutRtp;
    SeqType m_lastOutWork;
    SeqType m_clearPoint;
    // Receive-side feedback: LTR loss lists, the last RPSI mark, ORSR pacing.
    bool m_ltrSeen = false;
    uint64_t m_ltrStartTime = 0;
    uint16_t m_ltrSeqBegin = 0;
    uint16_t m_ltrSeqEnd = 0;
    uint32_t m_ltrRefTime = 0;
    uint32_t m_lastRpsiMark = 0;
    uint64_t m_lastOrsrTime = 0;
    uint64_t m_lastOrsrSeq = 0;
    bool GetNackSnToRed(std::vector<SeqType>& list, uint64_t nowMs, bool& tooMany);
    bool GetLostPacketSn(std::vector<SeqType>& candidates);
    int32_t m_prevLongLoss = 0;
    int32_t m_lastLostRate = 0;
    uint64_t m_lastLossChange = 0;
    uint32_t m_audioMinDepth = 0;
#if defined(TARN_BUILD_CARRIER)
    uint64_t m_lastInputTime = 0;
    uint64_t m_recoverCountStart = 0;
    uint32_t m_inputCount = 0;
    uint32_t m_recoveredCount = 0;
    uint32_t m_recoverRate = 0;
#endif
    uint32_t m_inputFrameCount = 0;
    std::vector<RawPacket> m_forwardParts;

    // Rate accounting: window counters under m_sendStatsLock.
    struct SendWindow {
        uint64_t packets = 0;
        uint64_t bytes = 0;
        uint64_t payload = 0;
        uint64_t mediaPayload = 0;
        uint64_t mediaHeader = 0;
        uint64_t fecPayload = 0;
        uint64_t fecHeader = 0;
        uint64_t arqPayload = 0;
        uint64_t arqHeader = 0;
        uint64_t start = 0;
    };
    SendWindow m_window;
    // The window's distinct frame stamps; keeps its room across windows.
    std::vector<uint16_t> m_frameSet;
    uint64_t m_totalPackets = 0;
    uint64_t m_totalBytes = 0;
    uint64_t m_totalPayload = 0;
    StreamSendRates m_rates;
    uint64_t m_lastQueuePoll = 0;
    uint64_t m_lastQueuedBytes = 0;
    NetworkStatus m_netStatus;
    uint32_t m_meanRtt = 0;
    RTCPRptBlockRecv m_report{false, 30, 0, 0, 0, 0};
    uint64_t m_reportTime = 0;
    uint32_t m_reportMaxRtt = 30;
    uint32_t m_reportMinRtt = 30;
    uint32_t m_reportSmoothedRtt = 30;
    float m_reportLoss = 0.0f;
    uint32_t m_redRate = 0;
    uint32_t m_availableBitrate = 0;
    uint32_t m_bwBorder = 0;
    uint32_t m_nackBitrate = 0;
    uint32_t m_encBitrate = 0;
    uint32_t m_headRate = 0;
    uint32_t m_bufferBitrate = 0;
    uint32_t m_streamBitrate = 0;
#if defined(TARN_BUILD_CARRIER)
    std::atomic<bool> m_pendingBitrateNotice{false};
    uint32_t m_lastCacheKbit = 0;
#endif
    // The FEC encoder's redundancy rate (percent), 0 without one.
    uint32_t FecRedRate() const;
    // G: the measured media header ratio, else a default by type.
    float RtpHeadRatio(bool forBorder) const;
    // F: the stream sends below its minimum (or little audio).
    bool LowRateMode() const;
    void NotifyBitrateChange(uint32_t enc, uint32_t red, uint32_t arq);

    // Locks of the stream kinds (their use is with the send and receive paths).
    CriticalSection m_apiLock;
    CriticalSection m_sendStatsLock;
    CriticalSection m_framePosLock;
    CriticalSection m_vsyncLock;
    mutable CriticalSection m_sendPathLock;
    CriticalSection m_processLock;
    RWLock m_mediaSendTimeLock;
    RWLock m_tailLock;
#if defined(TARN_BUILD_CARRIER)
    bool m_delaySmooth = true;
    bool m_ecConfigured = false;
    uint32_t m_sendTimeoutMaxInterval = 0;
#endif
};

#if !defined(TARN_BUILD_CARRIER)

class TarnSendStreamImpl : public TarnStreamImpl {
public:
    TarnSendStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                       const QueltoStreamAttrParams& attr, QueltoAckType ackType);
    ~TarnSendStreamImpl() override;
    bool IsSendStream() override { return true; }
    int32_t SetRTPExtHeadParams(QueltoRTPExtHeadParams& params) override;
    int32_t GetRTPExtHeadParams(QueltoRTPExtHeadParams& params) override;
#if !defined(TARN_BUILD_CARRIER)
    int32_t SetEnableOverSend(uint8_t on) override;
    int32_t GetEnableOverSend(uint8_t& on) override;
#endif
    void SetUpDelay(uint32_t ms) override;

private:
    uint8_t m_overSend = 0;
};

class TarnRecvStreamImpl : public TarnStreamImpl {
public:
    TarnRecvStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                       const QueltoStreamAttrParams& attr, QueltoAckType ackType);
    ~TarnRecvStreamImpl() override;
    void SetJitterBufferDelayMode(bool smooth) override;
    bool GetJitterBufferDelayMode() const { return m_delaySmooth; }

private:
    bool m_delaySmooth = true;
};

class TarnUndefineStreamImpl : public TarnStreamImpl {
public:
    TarnUndefineStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                           const QueltoStreamAttrParams& attr, QueltoAckType ackType);
    ~TarnUndefineStreamImpl() override;
};

#endif  // !TARN_BUILD_CARRIER

}  // namespace tarn

#endif
