/*
 * Wraps one engine object, sending or receiving, behind a read-write lock. Creating and deleting
 * the engine take the write side, while feeding frames, feeding packets and the periodic turns
 * take the read side, so an engine cannot vanish in the middle of a call. On the sending side
 * frames go in through SendUpFrame and leave on ProcessUpFrame's turns, and the engine's bitrate
 * choices return through SetSendCodec. On the receiving side packets go in through RecvDownFrame,
 * and OnDownStreamRecvData passes the engine's output to the host callbacks. A process-wide
 * counter follows engine creation and deletion.
 */
#include "zidiri/src/ZidiriStreamAdapter.h"

#include <atomic>
#include <cstring>

#include "packet/ZNA_Packet.h"
#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_ZidIRI_String.h"
#include "zorvic.h"

namespace streamCarrier {

namespace {

constexpr uint32_t kRtcpMinLength = 8;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRedundancyPayloadType = 127;

std::atomic<int32_t> g_liveEngines{0};

void ZidiriLogSink(uint32_t level, const char*, const char* text) { ZidiriPrint(level, text); }

}  // namespace

void ZidiriPrint(uint32_t level, const char* text)
{
    if (text == nullptr) {
        return;
    }
    // Level 1 goes to the error log and level 2 to the info log; text of another level is dropped
    // without a trace.
    if (level == 1) {
        TRANS_LOGE(ExtLogInfo()) << text;
    } else if (level == 2) {
        TRANS_LOGI(ExtLogInfo()) << text;
    }
}

ZidiriStreamAdapter::ZidiriStreamAdapter() = default;

ZidiriStreamAdapter::~ZidiriStreamAdapter()
{
    TRANS_LOGI(m_extLogInfo) << "enter";
    // The stream's UnInit normally released the engine already.
    (void)DeleteStream();
}

int32_t ZidiriStreamAdapter::LiveEngineCount() { return g_liveEngines.load(); }

// Builds and starts the sending engine under the write lock, so no frame or packet can reach it
// half configured. Returns -1 when the adapter already has an engine or none could be created.
int32_t ZidiriStreamAdapter::CreateUpStream(uint32_t ssrc, const ZidiriStreamParam& param)
{
    WriteLockScoped lk(m_lock);
    (void)ZidIRI_Log_SetLogCallback(&ZidiriLogSink);
    // An adapter holds at most one engine, whatever its direction. To reuse it, DeleteStream has
    // to come first.
    if (m_up != nullptr || m_down != nullptr) {
        return -1;
    }
    m_up = ZnaaZidIRIUp::Create();
    if (m_up == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "create upZidIRI error";
        return -1;
    }
    g_liveEngines.fetch_add(1);
    m_isUp = true;
    ZNA_RtpSetStreamSync(param.streamSync ? 1 : 0);
    m_ssrc = ssrc;
    (void)m_up->Init(ssrc, this);
    // A negative firstSequence skips the call and leaves the choice to the engine. A value that is
    // not accepted is only logged, and the stream is still created.
    if (param.firstSequence >= 0 && m_up->SetFirstSequence(static_cast<uint16_t>(param.firstSequence)) != ZNAA_OK) {
        TRANS_LOGE(m_extLogInfo) << "up stream " << ssrc << ": first sequence " << param.firstSequence << " not set";
    }
    // The carrier sends these packets only SRTP-protected, one packet an index.
    (void)m_up->SetNumbersProtected(true);
    (void)m_up->RegisterSendDataCallback(param.sendDataCallback);
    (void)m_up->EnableRTCP(true);
    (void)m_up->EnableRtpExtension(true);
    (void)m_up->Start();
    // The sample rate and voice mode must be stored before the next calls: InitEncodeParam derives
    // the bitrate and packet size from the rate, and SetAutoRedundantInfo picks its limits and
    // redundancy depth from both.
    m_sampleRate = param.sampleRate;
    m_voiceMode = static_cast<int32_t>(param.voiceMode);
    InitEncodeParam();
    m_streamId = param.streamId;
    SetAutoRedundantInfo();
    (void)m_up->SetRedundancyPT(kRedundancyPayloadType);
    (void)m_up->SetRedundancyPTMode(ZNA_ZIDIRI_RED_MODE_ALWAYS);
    m_encBitrateCallback = param.encBitrateCallback;
    // Arms the one-time report that ProcessUpFrame makes on its first turn.
    m_startBitrateDue = true;
    TRANS_LOGI(m_extLogInfo) << " ssrc " << ssrc << " voiceMode " << m_voiceMode;
    return 0;
}

// Fills the codec record that GetCurrentCodec hands to the engine and from which ProcessUpFrame
// takes the starting bitrate. Needs m_sampleRate to be set.
void ZidiriStreamAdapter::InitEncodeParam()
{
    std::memset(&m_codec, 0, sizeof(m_codec));
    (void)strncpy_s(m_codec.name, sizeof(m_codec.name), "opus", 30);
    m_codec.payloadType = 112;
    m_codec.sampleRate = m_sampleRate;
    m_codec.channels = 1;
    m_codec.fec = 0;
    m_codec.bitRate = m_sampleRate == 48000 ? 64000 : 30000;
    // Samples in 20 ms, a fiftieth of a second: 320 at 16000 Hz and 960 at 48000 Hz. Both equal
    // the minPacketSamples that SetAutoRedundantInfo sets for the same rate.
    m_codec.packetSize = m_sampleRate / 50;
}

// Called with the write side held (or before the engine is shared).
void ZidiriStreamAdapter::SetAutoRedundantInfo()
{
    if (m_up == nullptr) {
        return;
    }
    ZidIRIParam p;
    std::memset(&p, 0, sizeof(p));
    // Starts from the engine's present values, so fields not assigned below keep them. At 16000 Hz
    // that holds for lossCoverage and lossThreshold, and at a rate other than the two listed for
    // the whole set of limits.
    const int ret = m_up->GetZidIRIParams(p);
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "up GetAudioUpParams err, ret=" << ret;
        return;
    }
    // Field by field: the stream's bitrate is the engine's codec ceiling, its
    // upper bound the engine's total bandwidth.
    if (m_sampleRate == 16000) {
        p.maxBitRate = 30000;
        p.minBitRate = 10000;
        p.bandwidth = 120000;
        p.maxPacketSamples = 640;
        p.minPacketSamples = 320;
        p.maxRedDepth = 10;
    } else if (m_sampleRate == 48000) {
        p.maxBitRate = 64000;
        p.minBitRate = 32000;
        p.bandwidth = 280000;
        p.maxPacketSamples = 2880;
        p.minPacketSamples = 960;
        p.maxRedDepth = 10;
        p.lossCoverage = 950;
        p.lossThreshold = 40;
    }
    p.autoEnable = 1;
    // Redundancy starts at depth 3 for a non-zero voice mode and 2 otherwise, below the
    // maxRedDepth of 10 that both listed rates set.
    p.redDepth = m_voiceMode != 0 ? 3 : 2;
    TRANS_LOGI(m_extLogInfo) << "sampleRate=" << m_sampleRate << " voiceMode " << m_voiceMode << " redDepth "
                             << p.redDepth;
    (void)m_up->SetZidIRIParams(p);
}

// The engine calls this to announce a bitrate. It is only passed on to the host: m_codec keeps the
// starting values, so GetCurrentCodec does not reflect the change.
int32_t ZidiriStreamAdapter::SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec)
{
    if (codec == nullptr) {
        return -1;
    }
    // Integer division drops the remainder, so 30500 bit/s is reported as 30 kbit/s. The same
    // number serves as encoder and stream rate.
    const uint32_t kbps = codec->bitRate / 1000;
    if (m_encBitrateCallback != nullptr) {
        m_encBitrateCallback(m_streamId, kbps, kbps);
    }
    return 0;
}

// Copies out the record made by InitEncodeParam; the engine gets its own copy, not a pointer into
// the adapter.
int32_t ZidiriStreamAdapter::GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec)
{
    if (codec == nullptr) {
        return -1;
    }
    (void)memcpy_s(codec, sizeof(*codec), &m_codec, sizeof(m_codec));
    return 0;
}

// Translates the host's frame description into the engine's and queues it with InputFrame; sending
// is left to ProcessUpFrame. Only the pointers to audio and metadata are placed in the engine's
// record, so both buffers must stay valid at least until this call returns.
int32_t ZidiriStreamAdapter::SendUpFrame(const TransportAudioUpFrameInfo& info)
{
    ReadLockScoped lk(m_lock);
    if (m_up == nullptr) {
        TRANS_LOGE(m_extLogInfo) << " null point";
        return -1;
    }
    EncodedFrame f;
    std::memset(&f, 0, sizeof(f));
    f.marker = info.zidiriMarker;
    f.payloadType = static_cast<uint8_t>(info.zidiriPayloadType);
    f.newSequence = info.zidiriNewSequence;
    f.timestampOffset = info.zidiriTimestamp;
    f.data = info.data;
    f.length = info.dataSize;
    f.syncTime = info.syncTimestamp;
    f.extByteA = info.zidiriExtension;
    f.extByteB = info.audioLevel;
    f.captureTime = info.zidiriCaptureTime;
    f.metadata = info.metaData;
    f.metadataLength = info.metaDataSize;
    return m_up->InputFrame(f);
}

// Receiving counterpart of CreateUpStream, with the same rule of one engine per adapter. Here a
// failed Init undoes the creation.
int32_t ZidiriStreamAdapter::CreateDownStream(uint32_t ssrc, const ZidiriStreamParam& param)
{
    WriteLockScoped lk(m_lock);
    (void)ZidIRI_Log_SetLogCallback(&ZidiriLogSink);
    if (m_down != nullptr || m_up != nullptr) {
        return -1;
    }
    m_down = ZnaaZidIRIDown::Create();
    if (m_down == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "create audio downZidIRI error";
        return -1;
    }
    g_liveEngines.fetch_add(1);
    if (m_down->Init(ssrc) < 0) {
        TRANS_LOGE(m_extLogInfo) << "init downZidIRI failed, ssrc = " << ssrc;
        // The engine was not started yet, so deleting it is enough. Clearing the pointer and
        // lowering the count put the adapter back to empty, and a later create call can succeed.
        delete m_down;
        m_down = nullptr;
        g_liveEngines.fetch_sub(1);
        return -1;
    }
    // Set only after Init succeeded; from here DeleteStream takes the receiving path.
    m_isUp = false;
    ZNA_RtpSetStreamSync(param.streamSync ? 1 : 0);
    (void)m_down->RegisterSendDataCallback(param.sendDataCallback);
    (void)m_down->EnableRTCP(true);
    (void)m_down->Start();
    (void)m_down->RegisterRecvDataCallback(this);
    (void)m_down->SetDecFrequency(static_cast<int>(param.sampleRate));
    ZidIRIDownParam dp{1};
    (void)m_down->SetZidIRIParams(dp);
    m_frameOutCallback = param.frameOutCallback;
    m_packetInfoCallback = param.packetInfoCallback;
    m_streamId = param.streamId;
    m_voiceMode = static_cast<int32_t>(param.voiceMode);
    TRANS_LOGI(m_extLogInfo) << " ssrc " << ssrc << " voiceMode " << m_voiceMode;
    return 0;
}

int32_t ZidiriStreamAdapter::RecvDownFrame(uint8_t* data, uint32_t length)
{
    ReadLockScoped lk(m_lock);
    if (m_down == nullptr || data == nullptr) {
        return -1;
    }
    // The last field marks the kind of packet: 0 here for RTP, 1 in RecvDownRtcpFrame for RTCP.
    return m_down->InputFrame(PacketData{data, length, 0});
}

// Routes RTCP by the type in its second byte: receiver reports concern what was sent and go to the
// sending engine, sender reports go to whichever engine exists. Null, short and other packets are
// ignored with 0, unlike RecvDownFrame, which answers null with -1.
int32_t ZidiriStreamAdapter::RecvDownRtcpFrame(uint8_t* data, uint32_t length)
{
    if (data == nullptr) {
        return 0;
    }
    if (length < kRtcpMinLength) {
        TRANS_LOGE(m_extLogInfo) << "RTCP packet len < RTCP_DEFAULT_HEAD_LEN, len=" << length;
        return 0;
    }
    const PacketData pd{data, length, 1};
    const uint8_t pt = data[1];
    ReadLockScoped lk(m_lock);
    if (pt == kRtcpReceiverReport) {
        if (m_up == nullptr) {
            return 0;
        }
        const int32_t ret = m_up->InputFrame(pd);
        if (ret != 0) {
            TRANS_LOGE(m_extLogInfo) << "audio rtcp  input frame error ret=" << ret
                                     << ", rtcpType=" << static_cast<uint32_t>(pt);
        }
        return ret;
    }
    if (pt == kRtcpSenderReport) {
        int32_t ret = 0;
        // The create calls allow one engine per adapter, so only one of these two branches does
        // work. A sending stream whose SSRC is 0 does not get sender reports.
        if (m_ssrc != 0 && m_up != nullptr) {
            ret = m_up->InputFrame(pd);
            if (ret != 0) {
                TRANS_LOGE(m_extLogInfo) << "audio rtcp  input frame error ret=" << ret
                                         << ", rtcpType=" << static_cast<uint32_t>(pt);
            }
        }
        if (m_down != nullptr) {
            return m_down->InputFrame(pd);
        }
        return ret;
    }
    return 0;
}

// Called by the engine with a packet it releases. RTCP is skipped; for RTP the packet info
// callback runs before the frame callback, and either may be unset.
int ZidiriStreamAdapter::OnDownStreamRecvData(const _ZNA_PACKET* packet)
{
    if (packet == nullptr || packet->ulIsRtcp != 0) {
        return 0;
    }
    QueltoStreamPacketInfo info;
    std::memset(&info, 0, sizeof(info));
    info.timestamp = packet->ulTime;
    info.seqNum = packet->unParse.stRtp.usSeq;
    info.ssrc = packet->unParse.stRtp.aulCSRC[0];
    if (m_packetInfoCallback != nullptr) {
        m_packetInfoCallback(m_streamId, &info, nullptr);
    }
    if (m_frameOutCallback != nullptr) {
        // The host gets the packet's audio in the public record, not the
        // engine's own packet layout.
        const ZNA_RTP_INFO_STRU& rtp = packet->unParse.stRtp;
        // The record lives on the stack and its payload field points into the engine's packet, so
        // a host that needs the audio later has to copy it before the callback returns.
        TransportZidiriAudioFrame frame;
        frame.payload = rtp.pucPayload;
        // A null payload is reported with length 0, so the host never sees a length without data.
        frame.payloadLength = rtp.pucPayload != nullptr ? rtp.ulPayloadLen : 0;
        frame.rtpTimestamp = rtp.ulTimestamp;
        frame.sequence = rtp.usSeq;
        frame.payloadType = rtp.ucPayloadType;
        frame.marker = rtp.ucMarker;
        frame.ssrc = rtp.ulSSRC;
        frame.csrc = rtp.ucCsrcCount > 0 ? rtp.aulCSRC[0] : 0;
        frame.releaseTimeMs = packet->ulTime;
        (void)m_frameOutCallback(m_streamId, reinterpret_cast<const uint8_t*>(&frame),
                                 static_cast<uint32_t>(sizeof(frame)), nullptr);
    }
    return 0;
}

int ZidiriStreamAdapter::NetworkPacketRecvSignal() { return 0; }

// One sending turn. The engine sends first, then the starting bitrate is reported once.
void ZidiriStreamAdapter::ProcessUpFrame()
{
    ReadLockScoped lk(m_lock);
    if (m_up != nullptr) {
        (void)m_up->SendFrame();
        // exchange clears the flag and returns its old value in one step, so only one caller can
        // make the report even if turns overlap. The callback runs with the read lock held;
        // deleting this stream from inside it would wait for a write lock that cannot be granted.
        if (m_startBitrateDue.exchange(false) && m_encBitrateCallback != nullptr) {
            const uint32_t kbps = m_codec.bitRate / 1000;
            m_encBitrateCallback(m_streamId, kbps, kbps);
        }
    }
}

void ZidiriStreamAdapter::ProcessDownFrame()
{
    ReadLockScoped lk(m_lock);
    if (m_down != nullptr) {
        (void)m_down->PacketProcess();
    }
}

// Lets the receiving engine send its own RTCP; the audio it releases is handled separately by
// ProcessDownFrame.
void ZidiriStreamAdapter::ProcessDownRtcpFrame()
{
    ReadLockScoped lk(m_lock);
    if (m_down != nullptr) {
        (void)m_down->SendFrame();
    }
}

// m_isUp starts as true, so an adapter that never created an engine goes to DeleteUpStream, finds
// null and returns 0. Repeated calls are harmless for the same reason.
int32_t ZidiriStreamAdapter::DeleteStream() { return m_isUp ? DeleteUpStream() : DeleteDownStream(); }

int32_t ZidiriStreamAdapter::DeleteUpStream()
{
    WriteLockScoped lk(m_lock);
    // The send callback is removed before Stop and UnInit, so the engine has no sender to call
    // while it shuts down. The write lock waits for running turns to finish first.
    if (m_up != nullptr) {
        (void)m_up->RegisterSendDataCallback(nullptr);
        (void)m_up->Stop();
        (void)m_up->UnInit();
        delete m_up;
        m_up = nullptr;
        g_liveEngines.fetch_sub(1);
    }
    return 0;
}

int32_t ZidiriStreamAdapter::DeleteDownStream()
{
    WriteLockScoped lk(m_lock);
    // Both callbacks go first, because the receive callback is this adapter and may be in its
    // destructor by now.
    if (m_down != nullptr) {
        (void)m_down->RegisterSendDataCallback(nullptr);
        (void)m_down->RegisterRecvDataCallback(nullptr);
        (void)m_down->Stop();
        (void)m_down->UnInit();
        delete m_down;
        m_down = nullptr;
        g_liveEngines.fetch_sub(1);
    }
    return 0;
}

// Gives -1 when the adapter has no sending engine; otherwise the result is the engine's own.
int32_t ZidiriStreamAdapter::GetUpZidIriStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out)
{
    ReadLockScoped lk(m_lock);
    return m_up != nullptr ? m_up->GetNetStatistics(out) : -1;
}

int32_t ZidiriStreamAdapter::GetDownZidIriStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out)
{
    ReadLockScoped lk(m_lock);
    return m_down != nullptr ? m_down->GetNetStatistics(out) : -1;
}

}  // namespace streamCarrier
