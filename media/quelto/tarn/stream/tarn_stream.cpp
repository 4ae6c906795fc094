/*
 * Sets up one media stream and carries its settings to the parts that use them: RTP sender or
 * receiver, buffers, frame splitter or builder, FEC coder and retransmission store. Codec,
 * bitrate, target delay and size values are also kept in members, so an FEC encoder created later
 * starts with them. RTP parameters belong before error correction, whose checks read the extension
 * flags, and error correction is refused once the stream has started. m_processLock covers objects
 * shared with the turn and the receive path, m_sendPathLock the calls into the encoder.
 * TARN_BUILD_CARRIER selects one class for all directions instead of three subclasses.
 */
#include "stream/tarn_stream.h"

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "jitterbuffer/jitter_buffer.h"
#include "nack/nack_response.h"
#include "packet/packet_buffer.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "statistics/detect_loss.h"
#include "statistics/net_analysis.h"
#include "statistics/rtcp_process_xr.h"
#include "zorvic.h"

namespace tarn {

namespace {

// Null is the normal answer for "no FEC" here. UpdateFecEnc tells it from a failed creation by
// looking at the requested type, so a replacement factory has to keep to the same meaning.
std::unique_ptr<FecEncBase> DefaultFecEnc(uint32_t fecType, uint32_t streamId, const TarnPacketId& packetId)
{
    if (fecType == kFecTypeNone) {
        return nullptr;
    }
    return FecEncBase::Create(fecType, streamId, packetId);
}

// Receive-side twin of DefaultFecEnc: null with kFecTypeNone is expected, and null with another
// type makes UpdateFecReceiver return -1.
std::unique_ptr<FecReceiver> DefaultFecRecv(uint32_t fecType, uint32_t streamId, const TarnPacketId& packetId)
{
    if (fecType == kFecTypeNone) {
        return nullptr;
    }
    return FecReceiver::Create(fecType, streamId, packetId);
}

// Both pointers start at the defaults and are not meant to hold null, because the update functions
// call whatever they load without checking it.
std::atomic<TarnStreamImpl::FecEncFactory> g_fecEncFactory{&DefaultFecEnc};
std::atomic<TarnStreamImpl::FecRecvFactory> g_fecRecvFactory{&DefaultFecRecv};

}  // namespace

void TarnStreamImpl::SetFecFactories(FecEncFactory enc, FecRecvFactory recv)
{
    // A null argument restores the default instead of being stored, which keeps the loaded pointer
    // callable.
    g_fecEncFactory.store(enc != nullptr ? enc : &DefaultFecEnc);
    g_fecRecvFactory.store(recv != nullptr ? recv : &DefaultFecRecv);
}

namespace {
// Unlike the FEC factories, null is a valid value here and means that CreateStream makes its own
// choice.
std::atomic<TarnStreamImpl::StreamFactory> g_streamFactory{nullptr};
}  // namespace

void TarnStreamImpl::SetStreamFactoryForTest(StreamFactory factory)
{
    g_streamFactory.store(factory);
}

// A registered factory is asked first, and if it returns null the normal choice below still
// applies. The objects are made with nothrow new, so a failed allocation of the object comes back
// as null and the caller has to check for it.
TarnStreamImpl* TarnStreamImpl::CreateStream(uint32_t streamId, const TarnPacketId& packetId,
                                             BufferPool<RtpPacket>* pool, const QueltoStreamAttrParams& attr,
                                             QueltoAckType ackType)
{
    // Loaded once, so the pointer that is tested is also the one that is called, even if the
    // factory is changed meanwhile.
    const StreamFactory factory = g_streamFactory.load();
    if (factory != nullptr) {
        TarnStreamImpl* s = factory(streamId, packetId, pool, attr, ackType);
        if (s != nullptr) {
            return s;
        }
    }
#if defined(TARN_BUILD_CARRIER)
    // One class serves every direction in this build; its constructor creates the parts that the
    // direction needs.
    return new (std::nothrow) TarnStreamImpl(streamId, packetId, pool, attr, ackType);
#else
    if (attr.direction == kStreamDirSend) {
        return new (std::nothrow) TarnSendStreamImpl(streamId, packetId, pool, attr, ackType);
    }
    if (attr.direction == kStreamDirRecv) {
        return new (std::nothrow) TarnRecvStreamImpl(streamId, packetId, pool, attr, ackType);
    }
    // Every direction other than send and receive ends up here, not just kStreamDirUndefined.
    return new (std::nothrow) TarnUndefineStreamImpl(streamId, packetId, pool, attr, ackType);
#endif
}

// Outside the carrier build this only stores the attributes, and the subclass constructors call
// InitKind and create the parts. m_createTimeMs is the zero point for the elapsed times logged
// later.
TarnStreamImpl::TarnStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                               const QueltoStreamAttrParams& attr, QueltoAckType ackType)
    : m_streamId(streamId),
      m_packetId(packetId),
      m_attr(attr),
      m_streamType(static_cast<QueltoStreamType>(attr.streamType)),
      m_direction(attr.direction),
      m_priority(attr.priority),
      m_ackType(ackType),
      m_pool(pool),
      m_createTimeMs(SteadyMS())
{
#if defined(TARN_BUILD_CARRIER)
    // Has to come first: it fills m_sendSsrc, which the RTP sender is given just below.
    InitKind();
    if (m_direction == kStreamDirSend) {
        m_rtpSender.reset(new RtpSender(m_streamId));
        m_rtpSender->SetLocalSsrc(m_sendSsrc);
        // Only stream type 1 gets this buffer. EncodeAudioFrame takes a missing buffer as the sign
        // that there is nothing to encode.
        if (m_streamType == 1) {
            m_audioEncodeBuffer.reset(new uint8_t[kAudioEncodeBufferSize]);
        }
    } else if (m_direction == kStreamDirRecv) {
        m_rtpReceiver.reset(new RtpReceiver());
        m_packetBuffer = std::make_shared<PacketBuffer>();
        // A higher stream type is left without a jitter buffer, which is why later code tests the
        // pointer before using it.
        if (m_streamType <= 2) {
            m_jitterBuffer = std::make_shared<JitterBuffer>(m_packetId, m_streamType);
            m_jitterBuffer->RegisterJbEventCallback(this);
        }
        InitReceiveKind();
    }
#endif
}

// The SSRCs are seen from this side: local is the one sent under, remote the one received.
// m_sendSsrc also identifies the stream when bitrate bounds are reported to the connection.
void TarnStreamImpl::InitKind()
{
    m_xr.reset(new RtcpProcessXr(m_packetId));
    m_sendSsrc = m_attr.localSsrc;
    m_recvSsrc = m_attr.remoteSsrc;
}

TarnStreamImpl::~TarnStreamImpl()
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "time %u, pktSize %u", static_cast<uint32_t>(SteadyMS() - m_createTimeMs),
                m_maxPacketSize);
}

void TarnStreamImpl::GetRtcpUniqueTagInfo(QueltoStreamInfo& info) const
{
    info.packetId = m_packetId;
    info.recvSsrc = m_recvSsrc;
    // The send queue keeps a stream's NACK compounds under its send SSRC.
    info.value = m_sendSsrc;
}

// Passes the RTP settings to whichever parts exist. The struct is also written to: for stream type
// 2 initSeq becomes 0 in the caller's copy, so the sender, m_initSeq and the FEC encoder all start
// from 0 whatever was asked for.
int32_t TarnStreamImpl::SetRtpParams(TarnRtpParams& params)
{
    if (m_streamType == 2) {
        params.initSeq = 0;
    }
    TARN_LOG_ID(kTraceInfo, m_packetId,
                "pt %d, enableRef %d, refId %u, enableBwe %d, bweId %u, initSeq %u, maxDivideLen %u, enableBigSeq %d, "
                "bigSeqExtId %u, enableE2eSn:%d, e2eSnId:%d",
                params.pt, params.enableRef, params.refId, params.enableBwe, params.bweId, params.initSeq,
                params.maxDivLen, params.enableBigSeq, params.bigSeqExtId, params.enableE2ESN, params.e2eSnID);
    m_enableE2ESeq = params.enableE2ESN != 0;
    const bool big = params.enableBigSeq == 1;
    // The packet buffer and the jitter buffer are given the same setting, so that both treat
    // sequence numbers alike.
    if (m_packetBuffer != nullptr) {
        m_packetBuffer->EnableBigSeqNum(big);
    }
    if (m_jitterBuffer != nullptr) {
        m_jitterBuffer->EnableBigSeqNum(big);
    }
    // Recording this for type 1 alone is enough for ParamAdapted: it consults the flag only for
    // RED, and RED on another stream type is already refused by the test before.
    if (m_streamType == 1) {
        m_enableBigSeqExt = big;
    }
    m_enableBweExt = params.enableBwe == 1;
    if (m_rtpSender != nullptr) {
        m_rtpSender->SetRtpParams(params);
    }
    if (m_rtpReceiver != nullptr) {
        m_rtpReceiver->SetRtpParams(params);
    }
    // Created at most once and kept: a later call that turns end-to-end numbers off does not
    // remove it here. Send streams do not get one.
    if (m_enableE2ESeq && !IsSendStream() && m_partition == nullptr) {
        m_partition.reset(new PacketPartition(m_packetId, m_streamId, m_pool));
    }
    m_initSeq = params.initSeq;
    // Must follow the sender's SetRtpParams, since the header length worked out inside depends on
    // the extensions just configured.
    SetMaxPacketSize(params.maxDivLen);
    if (m_fecEnc != nullptr) {
        CriticalSectionScoped send(m_sendPathLock);  // the turn's updates reach it too
        m_fecEnc->EnableE2ESn(m_enableE2ESeq);
        m_fecEnc->SetInitSeq(params.initSeq);
    }
    return 0;
}

// Besides storing the limit, this refreshes the RTP header length and gives both to the FEC
// encoder. Calling it again with the same size is therefore useful after the extensions have
// changed. Without a sender m_rtpHeaderLen keeps its previous value.
int32_t TarnStreamImpl::SetMaxPacketSize(uint32_t size)
{
    m_maxPacketSize = size;
    if (m_rtpSender != nullptr) {
        // The fixed RTP header takes 12 bytes, and the extensions come on top: with 16 bytes of
        // extensions the length is 28.
        m_rtpHeaderLen = 12 + GetRtpSendExtLen(false);
        TARN_LOG_ID(kTraceInfo, m_packetId, "MaxSize:%u   RtpHeaderLen:%u", m_maxPacketSize, m_rtpHeaderLen);
    }
    if (m_fecEnc != nullptr) {
        CriticalSectionScoped send(m_sendPathLock);  // the turn's updates reach it too
        m_fecEnc->SetMaxRtpLength(size);
        m_fecEnc->SetHeaderLen(m_rtpHeaderLen);
    }
    return 0;
}

// Measures the extensions against a blank packet, so the answer reflects the sender's
// configuration and not the content of a particular packet. The flags and size outputs are
// dropped, and a stream without a sender reports 0.
uint32_t TarnStreamImpl::GetRtpSendExtLen(bool shortExt) const
{
    if (m_rtpSender == nullptr) {
        return 0;
    }
    RawPacket blank;
    uint8_t flags = 0;
    uint32_t size = 0;
    return m_rtpSender->CalcExtHeaderLen(blank, flags, size, shortExt);
}

// Sending streams get a frame splitter and receiving ones a frame builder. Either is rebuilt only
// if it is missing or if the E2EE switch or the codec differs from the stored value, so repeating
// the same parameters keeps the existing object. The comparisons need the old m_enableE2EE and
// m_codecType, so these are updated last, in SetDetailedCodecParams.
int32_t TarnStreamImpl::SetCodecParams(TarnCodecParams& params)
{
    // With E2EE on, the codec becomes 1 unless the stream type is 2 or the codec is 3. For stream
    // type 0 and codecType 2 the result is 1 with E2EE and 2 without it.
    const TarnCodecType codec =
        (m_streamType == 2 || params.codecType == 3 || !params.enableE2EE) ? params.codecType : 1;
    const bool e2ee = params.enableE2EE;
    if (m_direction == kStreamDirSend) {
        if (m_frameDivide == nullptr || e2ee != m_enableE2EE || codec != m_codecType) {
            TARN_LOG_ID(kTraceInfo, m_packetId, "Create Divide, enableE2EE %d-%d, codecType %d-%d", m_enableE2EE,
                        e2ee, m_codecType, codec);
            std::unique_ptr<FrameDivide> divide = FrameDivide::Create(e2ee, codec, m_packetId);
            m_frameDivide = std::move(divide);
            // If Create returned null the member stays null, and the next call tries again even
            // with unchanged parameters.
            if (m_frameDivide != nullptr) {
                m_frameDivide->RegisterDeliverCallback(this);
            }
        }
    } else if (m_frameDivide != nullptr) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "Ops! Delete Divide, direction %d, enableDivide %d", m_direction, 1);
        m_frameDivide.reset();
    }
    if (m_direction == kStreamDirRecv) {
        if (m_frameBuild == nullptr || e2ee != m_enableE2EE || codec != m_codecType) {
            TARN_LOG_ID(kTraceInfo, m_packetId, "Create Build, enableE2EE %d-%d, codecType %d-%d", m_enableE2EE, e2ee,
                        m_codecType, codec);
            m_frameBuild = FrameBuild::Create(e2ee, codec);
        }
    } else if (m_frameBuild != nullptr) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "Ops! Delete Build, direction %d, enableBuild %d", m_direction, 1);
        m_frameBuild.reset();
    }
    SetDetailedCodecParams(e2ee, codec);
    TARN_LOG_ID(kTraceInfo, m_packetId, "time %u, codecType %d, enableE2EE %d, bitRate %u",
                static_cast<uint32_t>(SteadyMS() - m_createTimeMs), m_codecType, m_enableE2EE, params.bitrate);
    return 0;
}

// Hands the resolved codec and E2EE setting to the existing parts and then stores them. An FEC
// encoder created later reads the codec from m_codecType, so it does not depend on this call
// coming after it.
void TarnStreamImpl::SetDetailedCodecParams(bool enableE2EE, TarnCodecType codecType)
{
    if (m_rtpSender != nullptr) {
        m_rtpSender->EnableE2EE(enableE2EE);
        m_rtpSender->SetCodecType(codecType);
    }
    // Registered on every call, so the jitter buffer follows when SetCodecParams has just replaced
    // the builder.
    if (m_jitterBuffer != nullptr && m_frameBuild != nullptr) {
        m_jitterBuffer->RegisterFrameBuild(m_frameBuild);
    }
    if (m_fecEnc != nullptr) {
        CriticalSectionScoped send(m_sendPathLock);  // the turn's updates reach it too
        m_fecEnc->SetCodecType(codecType);
    }
    m_enableE2EE = enableE2EE;
    m_codecType = codecType;
}

// Bounds in the wrong order are refused before anything is changed: minimum 500 with maximum 300
// returns -1, while 300 and 300 is accepted as a fixed rate.
int32_t TarnStreamImpl::SetBitrateParams(QueltoStreamBitrateParams& params)
{
    if (params.maxBitrate < params.minBitrate) {
        TARN_LOG_ID(kTraceError, m_packetId, "The minBitrate(%u) can't be greater than maxBitrate(%u)",
                    params.minBitrate, params.maxBitrate);
        return -1;
    }
    bool changed = false;
    {
        // The turn's rate path reads the bounds under the send-path lock; the
        // share below takes it again after the distribution's own lock.
        CriticalSectionScoped send(m_sendPathLock);
        changed = params.minBitrate != m_minBitrate || params.maxBitrate != m_maxBitrate;
        m_minBitrate = params.minBitrate;
        m_maxBitrate = params.maxBitrate;
    }
    // Runs with the send-path lock released. Holding it would take the two locks in the opposite
    // order to the distribution and could deadlock. Unchanged bounds do not trigger a new share.
    if (changed && m_connection != nullptr) {
        // The border of the stream's share; its estimate comes with the rate
        // accounting, until then the bounds themselves.
        m_connection->OnStreamBandwidthBorderChanged(m_sendSsrc, params.minBitrate, params.maxBitrate);
    }
    CriticalSectionScoped send(m_sendPathLock);  // the turn's updates reach the encoder too
    if (m_fecEnc != nullptr) {
        m_fecEnc->SetMinBitrate(m_minBitrate);
    }
    TARN_LOG_ID(kTraceInfo, m_packetId, "Set stream params: minBitrate %u maxBitrate %u, encBr %u", m_minBitrate,
                m_maxBitrate, m_sendBandwidth);
    return 0;
}

int32_t TarnStreamImpl::GetBitrateParams(QueltoStreamBitrateParams& params)
{
    params.minBitrate = m_minBitrate;
    params.maxBitrate = m_maxBitrate;
    return 0;
}

// The value is kept even when there is no encoder yet; UpdateFecEnc then passes it on as the
// target delay.
int32_t TarnStreamImpl::SetExpectDelayParams(uint32_t ms)
{
    m_expectDelay = ms;
    TARN_LOG_ID(kTraceInfo, m_packetId, "Set stream params: expectDelay %u", ms);
    if (m_fecEnc != nullptr) {
        CriticalSectionScoped send(m_sendPathLock);  // the turn's updates reach it too
        m_fecEnc->SetTargetDelay(ms);
    }
    return 0;
}

int32_t TarnStreamImpl::GetExpectDelayParams(uint32_t& ms)
{
    ms = m_expectDelay;
    return 0;
}

// Tells whether an FEC scheme can be combined with the header extensions and the stream type. RED
// needs stream type 1 with neither the bandwidth nor the big sequence extension, and
// kFecTypeVexmar2 excludes only the bandwidth one. Other schemes pass: RED on type 1 with both
// flags off gives true, RED on type 0 gives false.
bool TarnStreamImpl::ParamAdapted(bool bweExt, bool bigSeq, uint32_t fecType, QueltoStreamType streamType) const
{
    if (fecType == kFecTypeVexmar2 && bweExt) {
        TARN_LOG_ID(kTraceError, m_packetId, "bweExt not match vexmar_v2, streamType %d", streamType);
        return false;
    }
    if (fecType == kFecTypeRed && bweExt) {
        TARN_LOG_ID(kTraceError, m_packetId, "bweExt not match red, streamType %d", streamType);
        return false;
    }
    if (fecType == kFecTypeRed && streamType != 1) {
        TARN_LOG_ID(kTraceError, m_packetId, "streamType %d not match red", streamType);
        return false;
    }
    if (fecType == kFecTypeRed && bigSeq) {
        TARN_LOG_ID(kTraceError, m_packetId, "bigSnExt not match red, streamType %d", streamType);
        return false;
    }
    return true;
}

// Brings the encoder in line with the requested scheme. The same scheme keeps its encoder and at
// most changes the ARQ setting, a different one gets a new encoder that replaces the old, and
// kFecTypeNone removes it. A combination refused by ParamAdapted or a failed creation returns -1.
int32_t TarnStreamImpl::UpdateFecEnc(QueltoErrorCorrectionParams& params)
{
    // Streams of undefined direction pass too, as they may add FEC to packets they forward. A
    // receive stream has nothing to encode, which counts as success.
    if (m_direction != kStreamDirUndefined && m_direction != kStreamDirSend) {
        return 0;
    }
    if (!ParamAdapted(m_enableBweExt, m_enableBigSeqExt, params.fecType, m_streamType)) {
        return -1;
    }
    if (m_fecEnc != nullptr && params.fecType == m_fecType) {
        // The same scheme stays, but its plan must know whether lost
        // packets will be sent again: with retransmission off it would
        // otherwise size every group for the loss left after repeats.
        CriticalSectionScoped send(m_sendPathLock);
        if (m_fecEnc->GetArqEnabled() != params.enableArq) {
            m_fecEnc->SetFecType(params.fecType, params.enableArq);
        }
        return 0;
    }
    int32_t result = 0;
    std::shared_ptr<FecEncBase> enc = g_fecEncFactory.load()(params.fecType, m_streamId, m_packetId);
    // The settings given earlier, before this encoder existed, are replayed from the members here.
    // A new setting that the encoder must know from the start needs a line in this block as well
    // as in its setter.
    if (enc != nullptr) {
        enc->RegisterDeliverCallback(this);
        enc->RegisterPacketPool(m_pool);
        enc->SetCodecType(m_codecType);
        // Streams that do not send their own frames forward packets.
        enc->SetPacketSource(m_direction == kStreamDirSend ? 0 : 1);
        enc->EnableE2ESn(m_enableE2ESeq);
        if (m_enableE2ESeq) {
            enc->UpdateFecInfo(6);
        }
        enc->SetStreamType(static_cast<uint32_t>(m_streamType));
        enc->SetHeaderLen(m_rtpHeaderLen);
        enc->SetMaxRtpLength(m_maxPacketSize);
        enc->SetMinBitrate(m_minBitrate);
        enc->SetTargetDelay(m_expectDelay);
        // Set up whole before the turn can see it.
        enc->SetFecType(params.fecType, params.enableArq);
        enc->SetFecInfo(0, true, false);
        (void)enc->SetMinRedRate(m_minRedRate);
        std::atomic_store(&m_fecEnc, enc);
        m_fecType = params.fecType;
        TARN_LOG_ID(kTraceInfo, m_packetId, "Create FecEnc, fecType %u", m_fecType.load());
    } else if (params.fecType != kFecTypeNone) {
        result = -1;
    }
    if (params.fecType == kFecTypeNone) {
        // Whoever still holds the old encoder finishes with it; it goes with the last copy.
        std::atomic_store(&m_fecEnc, std::shared_ptr<FecEncBase>());
        m_fecType = kFecTypeNone;
    } else if (enc == nullptr && m_fecEnc != nullptr) {
        CriticalSectionScoped send(m_sendPathLock);
        m_fecEnc->SetFecType(params.fecType, params.enableArq);
        m_fecEnc->SetFecInfo(0, true, false);
        (void)m_fecEnc->SetMinRedRate(m_minRedRate);
    }
    return result;
}

// A new receiver takes the old one's place only after it has been created, so a failed creation
// returns -1 and leaves the previous receiver working.
int32_t TarnStreamImpl::UpdateFecReceiver(QueltoErrorCorrectionParams& params)
{
    if (!ParamAdapted(m_enableBweExt, m_enableBigSeqExt, params.fecType, m_streamType)) {
        return -1;
    }
    int32_t result = 0;
    if (m_fecReceiver == nullptr || params.fecType != m_fecType) {
        std::unique_ptr<FecReceiver> recv = g_fecRecvFactory.load()(params.fecType, m_streamId, m_packetId);
        if (recv != nullptr) {
            recv->RegisterPacketPool(m_pool);
            m_fecReceiver = std::move(recv);
            m_fecReceiver->RegisterEventCallback(this);
            m_fecReceiver->RegisterPacketBuffer(m_packetBuffer);
            m_fecType = params.fecType;
            TARN_LOG_ID(kTraceInfo, m_packetId, "Create FecDec, fecType %u", m_fecType.load());
        } else if (params.fecType != kFecTypeNone) {
            result = -1;
        }
    }
    // The default factory returns null for this type, so the block above changes nothing and the
    // old receiver is dropped here.
    if (params.fecType == kFecTypeNone) {
        m_fecReceiver.reset();
        m_fecType = kFecTypeNone;
    }
    // The detector is made anew by each call that ends with RED in force, even if the receiver was
    // kept, so what the previous one had gathered is gone.
    if (m_fecType == kFecTypeRed) {
        m_detectLoss = std::make_shared<DetectLoss>(m_packetId, m_streamType);
        m_detectLoss->EnableFirstPktDet(true);
    }
    return result;
}

// Refused after the start, with nothing changed. The encoder is handled first, then the
// retransmission store, and last, for streams that do not send, the FEC receiver, whose result is
// then the one returned.
int32_t TarnStreamImpl::SetErrorCorrectionParams(QueltoErrorCorrectionParams& params)
{
    if (m_started.load()) {
        TARN_LOG_ID(kTraceError, m_packetId, "stream started, fecType %u refused", params.fecType);
        return -1;
    }
    // The FEC receiver, the loss detector and the retransmission store are
    // replaced here while the turn and the receive path use them under this lock.
    CriticalSectionScoped turn(m_processLock);
    // UpdateFecEnc may take m_sendPathLock while m_processLock is held, so the order is process
    // lock first. Code that already holds the send-path lock must not go on to take the process
    // lock.
    int32_t result = UpdateFecEnc(params);
    const bool send = IsSendStream();
    // The store exists only for a send stream with retransmission on, and its presence doubles as
    // the ARQ flag. It is kept across repeated calls, so packets already stored survive a change
    // of the FEC type alone.
    if (send && params.enableArq != 0 && m_nackStore == nullptr) {
        m_nackStore.reset(new NackResponse(m_packetId));
        m_nackStore->RegisterDeliverCallback(this);
        m_nackStore->SetParams(m_mainStream);
        m_nackStore->SetStreamType(static_cast<uint32_t>(m_streamType));
        TARN_LOG_ID(kTraceInfo, m_packetId, "Create NackResponse");
    }
    if (m_nackStore != nullptr && (!send || params.enableArq == 0)) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "Ops! Delete NackResponse, direction %d, enableArq %d, %d", m_direction,
                    params.enableArq, 1);
        m_nackStore.reset();
    }
    if (!send) {
        result = UpdateFecReceiver(params);
    }
    if (m_jitterBuffer != nullptr) {
        m_jitterBuffer->EnableForceStruc(true);
    }
#if defined(TARN_BUILD_CARRIER)
    m_ecConfigured = true;
#endif
    TARN_LOG_ID(kTraceInfo, m_packetId, "time %llu, res %d, fecType %d, enableArq %d",
                static_cast<unsigned long long>(SteadyMS() - m_createTimeMs), result, params.fecType,
                params.enableArq);
    return result;
}

// There is no separate ARQ member: the answer is whether the retransmission store exists, so a
// stream without one reports 0.
int32_t TarnStreamImpl::GetErrorCorrectionParams(QueltoErrorCorrectionParams& params)
{
    params.fecType = m_fecType;
    params.enableArq = m_nackStore != nullptr ? 1 : 0;
    return 0;
}

// Without an encoder the rate is simply stored, and UpdateFecEnc applies it when one is created.
int32_t TarnStreamImpl::SetMinRedRate(uint32_t rate)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "minRedRate %u", rate);
    CriticalSectionScoped send(m_sendPathLock);  // the turn's updates reach the encoder too
    if (m_fecEnc != nullptr && m_fecEnc->SetMinRedRate(rate) != 0) {
        // Kept only when the encoder takes it, so the getter reports the rate in force.
        return -1;
    }
    m_minRedRate = rate;
    return 0;
}

int32_t TarnStreamImpl::GetMinRedRate(uint32_t& rate)
{
    rate = m_minRedRate;
    return 0;
}

// The jitter buffer keeps its own registration, so both have to be changed together. The stream
// does not own a pointer passed in directly, so it must stay valid until it is replaced.
void TarnStreamImpl::RegisterDataOutputCallback(StreamOutputCallback* callback)
{
    m_output = callback;
    if (m_jitterBuffer != nullptr) {
        m_jitterBuffer->RegisterDataOutputCallback(callback);
    }
}

// The order protects the receivers of the pointer: the new output is registered first, and the old
// one, held in a local, is destroyed only on return, when neither m_output nor the jitter buffer
// refers to it. Passing null removes the output.
void TarnStreamImpl::ReplaceDataOutput(std::unique_ptr<StreamOutputCallback> fresh)
{
    RegisterDataOutputCallback(fresh.get());
    std::unique_ptr<StreamOutputCallback> old = std::move(m_ownedOutput);
    m_ownedOutput = std::move(fresh);
}

#if defined(TARN_BUILD_CARRIER)
// Empties both stores without changing the configuration. The retransmission store can be cleared
// in place, while the encoder is replaced by a new one with the same FEC type and ARQ setting.
int32_t TarnStreamImpl::ClearLossRecoveryStores()
{
    if (m_nackStore != nullptr) {
        m_nackStore->Clear();
    }
    if (m_fecEnc == nullptr) {
        return 0;
    }
    // A fresh encoder of the same kind holds no open group.
    QueltoErrorCorrectionParams params{m_fecType, m_nackStore != nullptr ? 1u : 0u};
    // The old encoder has to go first. With it still in place UpdateFecEnc would see the same
    // scheme, return early and keep the open group.
    std::atomic_store(&m_fecEnc, std::shared_ptr<FecEncBase>());
    TARN_LOG_ID(kTraceInfo, m_packetId, "clear fec and nack store, fecType %u", m_fecType.load());
    return UpdateFecEnc(params);
}
#endif

// The switches are stored before the new adapter, so a path that picks up the adapter finds its
// switches already in place.
void TarnStreamImpl::RegisterEventCallback(StreamEventEnabled& enabled, QueltoStreamEvents& events)
{
    m_eventEnabled.keyFrameRequest.store(enabled.keyFrameRequest);
    m_eventEnabled.ltr.store(enabled.ltr);
    m_eventEnabled.nackRequest.store(enabled.nackRequest);
    m_eventEnabled.bitrate.store(enabled.bitrate);
    m_eventEnabled.packetInfo.store(enabled.packetInfo);
    // A path still holding the previous adapter finishes its call on it.
    std::atomic_store(&m_events, std::shared_ptr<StreamNotifyCallback>(new StreamEventImpl(events)));
#if defined(TARN_BUILD_CARRIER)
    // A new registration hears the current encoder rate at the next split.
    m_pendingBitrateNotice = true;
#endif
}

// Lets the registered callback encode into the stream's own buffer. Having no buffer or no
// callback is not an error and returns 0. After the call only frame.length decides: zero means
// that nothing was produced and gives -1.
int32_t TarnStreamImpl::EncodeAudioFrame(TarnFrameInfo& frame)
{
    // The local copy keeps the adapter alive through the call, even if another registration
    // replaces it.
    const std::shared_ptr<StreamNotifyCallback> events = Events();
    if (m_audioEncodeBuffer == nullptr || events == nullptr) {
        return 0;
    }
    AudioStreamEncStru exchange;
    (void)memset_s(&exchange, sizeof(exchange), 0, sizeof(exchange));
    // The same buffer serves every frame, so whatever is written there must be used before the
    // next call overwrites it.
    exchange.outBuf = m_audioEncodeBuffer.get();
    exchange.outLen = 0;
    exchange.outCapacity = kAudioEncodeBufferSize;
    events->EncodeAudioFrame(m_packetId.streamId, exchange, frame);
    return frame.length == 0 ? -1 : 0;
}

namespace {
// Moves the stored timestamp forward only; 0 stands for "none yet". A failed exchange reloads cur
// and the condition is tested again, so a newer value from another thread is not overwritten. With
// 3000 stored and ts 6000, if someone else puts 9000 in first, the loop ends and 9000 stays.
void TakeNewest(std::atomic<uint32_t>& newest, uint32_t ts)
{
    uint32_t cur = newest.load();
    while (cur == 0 || SystemU32Dif(ts, cur) > 0) {
        if (newest.compare_exchange_weak(cur, ts)) {
            break;
        }
    }
}
}  // namespace

// Tags the frame with the media kind of its stream and returns -1 for an unsupported type. Types 0
// and 1 also advance m_newestInputTs, which SetClearPqFlag reads; type 2 fills in the frame's
// dependency instead.
int32_t TarnStreamImpl::CheckFrameType(TarnFrameInfo& frame)
{
    switch (m_streamType) {
        case 0:
            frame.mediaKind = kMediaKindVideo;
            TakeNewest(m_newestInputTs, frame.timestamp);
            // One frame with the flag is enough: nothing in this function switches it off again.
            if (frame.video.ltrFlag != 0 && !m_enableLtrf) {
                m_enableLtrf = true;
                TARN_LOG_ID(kTraceInfo, m_packetId, "enable Ltrf %d", 1);
            }
            TARN_LOG_ID(kTraceDebug, m_packetId, "frame ts %u length %u frameType %d streamtype %u , fId:%u, refFId:%u",
                        frame.timestamp, frame.length, frame.video.frameType, static_cast<uint32_t>(m_streamType),
                        frame.video.frameId, frame.video.refFrameId);
            return 0;
        case 1:
            frame.mediaKind = kMediaKindAudio;
            TakeNewest(m_newestInputTs, frame.timestamp);
            TARN_LOG_ID(kTraceDebug, m_packetId,
                        "frame ts %u length %u audioFrameType %d streamtype %u , audioLevel:%u", frame.timestamp,
                        frame.length, frame.audio.audioFrameType, static_cast<uint32_t>(m_streamType),
                        frame.audio.audioLevel);
            return 0;
        case 2: {
            frame.mediaKind = kMediaKindRtd;
            SeqType lastClear;
            {
                // Written by received feedback under this lock.
                CriticalSectionScoped guard(m_processLock);
                lastClear = m_lastClearFrameId;
            }
            // Once the frame depended on is at or below the last cleared id, it is no longer used
            // as a reference.
            if (m_rtdDependId.IsValid() && lastClear.IsValid() && m_rtdDependId <= lastClear) {
                m_rtdDependId = SeqType();
            }
            // Without a valid reference the frame names itself. Say frame 10 has rtmFlag 0: it
            // gets 10 and becomes the reference. Frame 11 with the flag set then gets 10. After
            // feedback has cleared up to 10, frame 12 gets 12.
            frame.rtd.rtmValue2 =
                m_rtdDependId.IsValid() ? m_rtdDependId.LowSeqNum() : frame.rtd.rtmValue1;
            // Done after rtmValue2 is filled in, so a frame points to the earlier reference and
            // not to itself. Frames with the flag set never become a reference.
            if (frame.rtd.rtmFlag == 0) {
                m_rtdDependId = SeqType(frame.rtd.rtmValue1);
            }
            TARN_LOG_ID(kTraceDebug, m_packetId,
                        "frame ts %u length %u rtmType %d streamtype %u , mediaFrameID:%u, enable drop:%u",
                        frame.timestamp, frame.length, frame.rtd.rtmType, static_cast<uint32_t>(m_streamType),
                        frame.rtd.rtmValue1, static_cast<uint32_t>(frame.rtd.rtmFlag));
            return 0;
        }
        default:
            TARN_LOG_ID(kTraceError, m_packetId, "stream type is not support");
            return -1;
    }
}

// Shifts types 0 to 2 up to 1 to 3, which leaves 0 free for an unsupported type.
uint32_t TarnStreamImpl::GetFrameType() const
{
    return (m_streamType >= 0 && m_streamType <= 2) ? static_cast<uint32_t>(m_streamType) + 1 : 0;
}

// Switching on also notes the newest input timestamp of that moment; switching off leaves the old
// one in place. Both are written under one lock, so GetClearPqFlag returns a flag and a timestamp
// that belong together.
void TarnStreamImpl::SetClearPqFlag(bool on)
{
    CriticalSectionScoped guard(m_clearPqLock);
    m_clearPqFlag = on;
    if (on) {
        m_clearPqTs = m_newestInputTs.load();
    }
}

std::pair<bool, uint32_t> TarnStreamImpl::GetClearPqFlag()
{
    CriticalSectionScoped guard(m_clearPqLock);
    return {m_clearPqFlag, m_clearPqTs};
}

#if defined(TARN_BUILD_CARRIER)

// Accepted only by a send stream that has not started; otherwise -1 and nothing changes. The flags
// are kept for the getter, and m_enableBigSeqExt is also what ParamAdapted checks when an FEC
// scheme is chosen.
int32_t TarnStreamImpl::SetRTPExtHeadParams(QueltoRTPExtHeadParams& params)
{
    if (m_direction != kStreamDirSend || m_rtpSender == nullptr || m_started.load()) {
        return -1;
    }
    m_enableBigSeqExt = params.enableBigSeq != 0;
    m_enableE2ESnExt = params.enableE2ESeq != 0;
    m_enableAudioInfoExt = params.enableAudioInfo != 0;
    m_enableVideoInfoExt = params.enableVideoInfo != 0;
    // The turn reads the sender's sequence numbers under this lock (the tail probe).
    CriticalSectionScoped turn(m_processLock);
    return m_rtpSender->SetRtpExtHeadParams(params);
}

int32_t TarnStreamImpl::GetRTPExtHeadParams(QueltoRTPExtHeadParams& params)
{
    if (m_direction != kStreamDirSend) {
        return -1;
    }
    params.enableBigSeq = m_enableBigSeqExt ? 1 : 0;
    params.enableE2ESeq = m_enableE2ESnExt ? 1 : 0;
    params.enableAudioInfo = m_enableAudioInfoExt ? 1 : 0;
    params.enableVideoInfo = m_enableVideoInfoExt ? 1 : 0;
    return 0;
}

void TarnStreamImpl::SetUpDelay(uint32_t ms)
{
    if (m_direction != kStreamDirSend) {
        return;
    }
    m_upDelay = ms;
    // Works on a copied pointer, so the encoder lives through the call even if UpdateFecEnc swaps
    // it meanwhile.
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {  // the turn's call
        CriticalSectionScoped send(m_sendPathLock);
        enc->SetUpDelay(ms);
    }
}

// Has an effect on receive streams only. Without a jitter buffer the mode is just remembered.
void TarnStreamImpl::SetJitterBufferDelayMode(bool smooth)
{
    if (m_direction != kStreamDirRecv) {
        return;
    }
    m_delaySmooth = smooth;
    if (m_jitterBuffer != nullptr) {
        m_jitterBuffer->SetDelayMode(smooth ? kDelaySmooth : kDelayLow);
    }
}

int32_t TarnStreamImpl::SetSendSsrc(uint32_t ssrc)
{
    (void)ssrc;
    return 0;
}

int32_t TarnStreamImpl::SetReceiveSsrc(uint32_t ssrc)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "enter rtpSsrc 0x%x, id %u", ssrc, m_streamId);
    // The connection is told first, so during this call the stream still reports the previous
    // remote SSRC.
    if (m_connection != nullptr) {
        m_connection->OnSetRemoteSsrc(m_streamId, ssrc);
    }
    m_recvSsrc = ssrc;
    return 0;
}

int32_t TarnStreamImpl::SetSendTimeoutParams(QueltoSteamSendTimeoutParams& params)
{
    m_sendTimeoutMaxInterval = params.maxInterval;
    TARN_LOG_ID(kTraceInfo, m_packetId, "Set stream params: send timeout maxInterval:%u", params.maxInterval);
    return 0;
}

int32_t TarnStreamImpl::GetSendTimeoutParams(QueltoSteamSendTimeoutParams& params)
{
    params.maxInterval = m_sendTimeoutMaxInterval;
    return 0;
}

// How long, in milliseconds, frames may wait in the queue. A non-zero interval set by the host
// wins, and 0 selects the default: 300 gives 300, while 0 on an audio stream gives 1000.
uint32_t TarnStreamImpl::QueueBudgetMs() const
{
    if (m_sendTimeoutMaxInterval != 0) {
        return m_sendTimeoutMaxInterval;
    }
    // Frames a fixed-GOP host made for a rate that is gone would otherwise
    // wait seconds behind each other: past this they are dropped at the next
    // key frame instead.
    return m_streamType == 0 ? kVideoQueueBudgetMs : 1000;
}

int32_t TarnStreamImpl::SetPacingClear(uint32_t a, uint32_t b)
{
    if (m_connection != nullptr) {
        m_connection->OnPacingClear(m_streamId, a, b);
    }
    return 0;
}

// Works only for a stream that has a jitter buffer, so a send stream gets -1.
int32_t TarnStreamImpl::SetStreamSyncParams(QueltoStreamSyncParam& params)
{
    if (m_jitterBuffer == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "JitterBuffer is null");
        return -1;
    }
    m_jitterBuffer->SetStreamSyncParams(params);
    return 0;
}

#else  // the media library's build: three stream kinds

// The base constructor does not call InitKind in this build, so it is done here, before the sender
// asks for m_sendSsrc.
TarnSendStreamImpl::TarnSendStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                                       const QueltoStreamAttrParams& attr, QueltoAckType ackType)
    : TarnStreamImpl(streamId, packetId, pool, attr, ackType)
{
    InitKind();
    m_rtpSender.reset(new RtpSender(m_streamId));
    m_rtpSender->SetLocalSsrc(m_sendSsrc);
    if (m_streamType == 1) {
        m_audioEncodeBuffer.reset(new uint8_t[kAudioEncodeBufferSize]);
    }
}

TarnSendStreamImpl::~TarnSendStreamImpl() = default;

// The flags are stored for the getter and for the check in ParamAdapted, while the sender itself
// applies the extensions. After the start the call returns -1 and leaves everything as it was.
int32_t TarnSendStreamImpl::SetRTPExtHeadParams(QueltoRTPExtHeadParams& params)
{
    if (m_started.load()) {
        TARN_LOG_ID(kTraceError, m_packetId, "stream started, extension change refused");
        return -1;
    }
    m_enableBigSeqExt = params.enableBigSeq != 0;
    m_enableE2ESnExt = params.enableE2ESeq != 0;
    m_enableAudioInfoExt = params.enableAudioInfo != 0;
    m_enableVideoInfoExt = params.enableVideoInfo != 0;
    int32_t r;
    {
        // The turn reads the sender's sequence numbers under this lock (the tail probe).
        CriticalSectionScoped turn(m_processLock);
        r = m_rtpSender->SetRtpExtHeadParams(params);
    }
    // The size is unchanged, but the header length has to be worked out again and given to the FEC
    // encoder: extensions growing from 8 to 16 bytes move it from 20 to 28. This happens after the
    // process lock is released, as it may take the send-path lock.
    SetMaxPacketSize(m_maxPacketSize);
    return r;
}

int32_t TarnSendStreamImpl::GetRTPExtHeadParams(QueltoRTPExtHeadParams& params)
{
    params.enableBigSeq = m_enableBigSeqExt ? 1 : 0;
    params.enableE2ESeq = m_enableE2ESnExt ? 1 : 0;
    params.enableAudioInfo = m_enableAudioInfoExt ? 1 : 0;
    params.enableVideoInfo = m_enableVideoInfoExt ? 1 : 0;
    return 0;
}

int32_t TarnSendStreamImpl::SetEnableOverSend(uint8_t on)
{
    m_overSend = on;
    return 0;
}

int32_t TarnSendStreamImpl::GetEnableOverSend(uint8_t& on)
{
    on = m_overSend;
    return 0;
}

// Needs no direction check, since CreateStream makes this class for send streams. The copied
// pointer keeps the encoder alive during the call.
void TarnSendStreamImpl::SetUpDelay(uint32_t ms)
{
    m_upDelay = ms;
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {  // the turn's call
        CriticalSectionScoped send(m_sendPathLock);
        enc->SetUpDelay(ms);
    }
}

// Creates the receiving parts in the subclass. The jitter buffer is given a plain pointer to this
// stream for its events, which the destructor has to take back.
TarnRecvStreamImpl::TarnRecvStreamImpl(uint32_t streamId, const TarnPacketId& packetId, BufferPool<RtpPacket>* pool,
                                       const QueltoStreamAttrParams& attr, QueltoAckType ackType)
    : TarnStreamImpl(streamId, packetId, pool, attr, ackType)
{
    InitKind();
    m_rtpReceiver.reset(new RtpReceiver());
    m_packetBuffer = std::make_shared<PacketBuffer>();
    if (m_streamType >= 0 && m_streamType <= 2) {
        m_jitterBuffer = std::make_shared<JitterBuffer>(m_packetId, m_streamType);
        m_jitterBuffer->RegisterJbEventCallback(this);
    }
    InitReceiveKind();
}

// The jitter buffer is held by a shared pointer and can outlive the stream if someone else has a
// copy. Clearing both callbacks keeps it from calling into a destroyed stream or output.
TarnRecvStreamImpl::~TarnRecvStreamImpl()
{
    if (m_jitterBuffer != nullptr) {
        m_jitterBuffer->RegisterJbEventCallback(nullptr);
        m_jitterBuffer->RegisterDataOutputCallback(nullptr);
    }
}

void TarnRecvStreamImpl::SetJitterBufferDelayMode(bool smooth)
{
    m_delaySmooth = smooth;
    if (m_jitterBuffer != nullptr) {
        m_jitterBuffer->SetDelayMode(smooth ? kDelaySmooth : kDelayLow);
    }
}

// Gets only the SSRCs and the XR handler. With no RTP sender, receiver or jitter buffer, the
// shared setters skip those parts through their null checks, and GetRtpSendExtLen returns 0.
TarnUndefineStreamImpl::TarnUndefineStreamImpl(uint32_t streamId, const TarnPacketId& packetId,
                                               BufferPool<RtpPacket>* pool, const QueltoStreamAttrParams& attr,
                                               QueltoAckType ackType)
    : TarnStreamImpl(streamId, packetId, pool, attr, ackType)
{
    InitKind();
}

TarnUndefineStreamImpl::~TarnUndefineStreamImpl() = default;

#endif

}  // namespace tarn
