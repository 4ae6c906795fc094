// The sending object and the engine's codec hooks.
#include "znaa_zidiri_up_impl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "zidiri/AdaptZidIRI.h"
#include "zidiri/ZNA_ZidIRI_String.h"

// Turns encoded frames into RTP packets and sends them, and takes in RTCP from the far end.
// InputFrame packs a frame into a pooled packet and notifies the user; a later SendFrame drains
// the pool through the engine to the user's callback and then sends RTCP. Incoming RTCP updates
// the session, whose round-trip time sets the engine's network delay. The state goes from 0 to 1
// with Init and to 2 with Start, then back by Stop and UnInit. Where locks nest here, the order is
// m_apiLock, m_sendLock, m_callbackLock. The two free functions are hooks through which the engine
// reaches the user's codec object.
int32_t ZidIRISetSendCodec(void* user, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec)
{
    if (user == nullptr || codec == nullptr) {
        // A missing argument gives -3, which keeps it apart from -1, the codec object's own
        // refusal.
        return -3;
    }
    auto* cb = static_cast<ZidIRICodecEventCallback*>(user);
    const int32_t rc = cb->SetSendCodec(codec);
    if (rc != 0) {
        ZIDIRI_LOG(1, "ZidIRISetSendCodec failed %d", rc);
        return -1;
    }
    ZIDIRI_LOG(2, " ZidIRISetSendCodec %s %d %d %d %d %d %d %d", codec->name, static_cast<int>(codec->sampleRate),
               static_cast<int>(codec->bitRate), static_cast<int>(codec->packetSize),
               static_cast<int>(codec->payloadType), static_cast<int>(codec->lossHint),
               static_cast<int>(codec->channels), static_cast<int>(codec->fec));
    return 0;
}

// Serves as the engine's hook and is also called directly by Start, SetZidIRIParams and
// SetRedundancyPT. Those callers clear the structure first, so a field the codec object leaves
// alone reads as 0. A null user gives -3, so they fail cleanly when no codec object was given to
// Init.
int32_t ZidIRIGetSendCodec(void* user, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec)
{
    if (user == nullptr || codec == nullptr) {
        return -3;
    }
    auto* cb = static_cast<ZidIRICodecEventCallback*>(user);
    const int32_t rc = cb->GetCurrentCodec(codec);
    if (rc != 0) {
        ZIDIRI_LOG(1, "ZidIRIGetSendCodec GetCurrentCodec failed %d", rc);
        return -1;
    }
    return 0;
}

// Returns null when memory runs out. The new object is in state 0 and needs Init before anything
// can be sent.
ZnaaZidIRIUp* ZnaaZidIRIUp::Create()
{
    return new (std::nothrow) ZnaaZidIRIUpImpl();
}

ZnaaZidIRIUpImpl::ZnaaZidIRIUpImpl()
{
    memset(&m_sendStats, 0, sizeof(m_sendStats));
}

ZnaaZidIRIUpImpl::~ZnaaZidIRIUpImpl()
{
    // UnInit does the ordered shutdown from state 1 or 2. In state 0 it refuses, and the Release
    // below then finds null pointers and has just the dump to stop.
    UnInit();
    Release();
}

// Each pointer is tested and then cleared, so this can run twice or after an Init that got only
// part of the way. The engine goes before the session that was given its pointer in Init.
void ZnaaZidIRIUpImpl::Release()
{
    if (m_engine != nullptr) {
        ZNA_AdaptZidIRI_Delete(m_engine);
        m_engine = nullptr;
    }
    if (m_session != nullptr) {
        ZNA_RtpRtcp_DeleteSession(m_session);
        m_session = nullptr;
    }
    if (m_pool != nullptr) {
        ZNA_PacketPool_Destroy(m_pool);
        m_pool = nullptr;
    }
    m_dump.RtpDumpStop();
}

int ZnaaZidIRIUpImpl::Init(unsigned ssrc, ZidIRICodecEventCallback* codec)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state != 0) {
        return ZNAA_BAD_STATE;
    }
    // All ones asks for a random number, built from the low 16 bits of two draws: 0x1234 and
    // 0xABCD give 0x1234ABCD.
    if (ssrc == 0xFFFFFFFFu) {
        ssrc = ((ZidIRI_OS_GetRandom() & 0xFFFFu) << 16) | (ZidIRI_OS_GetRandom() & 0xFFFFu);
    }
    memset(&m_sendStats, 0, sizeof(m_sendStats));
    // If the session fails, the engine is not tried. Release then frees whichever of the two
    // exists, and the state stays 0, so Init can be called again.
    if (ZNA_RtpRtcp_CreateSession(&m_session, ssrc) != 0 || ZNA_AdaptZidIRI_Create(&m_engine) != 0) {
        ZIDIRI_LOG(1, "ZnaaZidIRIUpImpl Init: session or engine not created");
        Release();
        return ZNAA_FAIL;
    }
    m_codecCb = codec;
    // The codec object travels as the hooks' user pointer, so it must stay alive as long as the
    // engine can call them. A null one is accepted here, but Start then fails.
    ZNA_AdaptZidIRI_RegisterCallback(m_engine, &ZidIRISetSendCodec, &ZidIRIGetSendCodec, codec);
    ZNA_RtpRtcp_SetEngine(m_session, m_engine);
    ZNA_RtpRtcp_SetNetStat(m_session, &m_sendStats);
    ZNA_RtpRtcp_EnableExtension(m_session, 1);
    if (ZNA_PacketPool_Init(&m_pool, ZNAA_SEND_POOL_PACKETS) != 0) {
        ZIDIRI_LOG(1, "ZnaaZidIRIUpImpl Init: packet pool not created");
        Release();
        return ZNAA_FAIL;
    }
    char name[32];
    snprintf(name, sizeof(name), "audio_encode_%u", ssrc);
    m_dump.RtpDumpStart(name);
    m_rttSeen = false;
    m_inputLoss = 0;
    // Set last, so that methods which test the state find session, engine and pool in place.
    m_state = 1;
    return ZNAA_OK;
}

// Accepted in state 1, that is after Init and before Start or after Stop; a running stream cannot
// have its numbering moved.
int ZnaaZidIRIUpImpl::SetFirstSequence(uint16_t seq)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state != 1 || m_session == nullptr) {
        return ZNAA_BAD_STATE;
    }
    return ZNA_RtpRtcp_SetFirstSequence(m_session, seq) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

// Takes no lock and works in any state. PackFrame and SendRtpSchedule each read the flag once at
// their beginning, so a change applies from their next call and not halfway through one.
int ZnaaZidIRIUpImpl::SetNumbersProtected(bool on)
{
    m_numbersProtected.store(on);
    return ZNAA_OK;
}

int ZnaaZidIRIUpImpl::UnInit()
{
    // Stop takes m_apiLock itself and the mutex is not recursive, so it has to run before the lock
    // below.
    if (m_state == 2) {
        Stop();
    }
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state != 1) {
        return ZNAA_BAD_STATE;
    }
    Release();
    m_state = 0;
    return ZNAA_OK;
}

int ZnaaZidIRIUpImpl::Start()
{
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state != 1) {
        return ZNAA_BAD_STATE;
    }
    if (m_codecCb == nullptr) {
        return ZNAA_FAIL;
    }
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
    memset(&codec, 0, sizeof(codec));
    // The codec must answer before the stream can start, because its packet size goes into the
    // reset of the session's send statistics.
    if (ZidIRIGetSendCodec(m_codecCb, &codec) != 0) {
        return ZNAA_FAIL;
    }
    ZNA_RtpRtcp_ResetSendStatistics(m_session, codec.packetSize);
    ZNA_RtpRtcp_ResetRecvStatistics(m_session);
    ZNA_Netstat_ResetSendStatistics(&m_sendStats);
    // Held while the remembered frame and packet are dropped and the state changes, since the
    // packing and sending paths use them under this lock.
    std::lock_guard<std::mutex> send(m_sendLock);
    // A start takes a new number first.
    m_lastFrame.have = false;
    // Without this, a first packet that happened to carry the old number would be replaced by
    // bytes saved before the restart.
    m_haveLastSent = false;
    m_state = 2;
    return ZNAA_OK;
}

// Taking m_sendLock waits for a SendFrame or a PackFrame in progress. SendFrame tests the state
// under the same lock, so it hands out nothing more once this has returned.
int ZnaaZidIRIUpImpl::Stop()
{
    std::lock_guard<std::mutex> api(m_apiLock);
    std::lock_guard<std::mutex> send(m_sendLock);
    if (m_state != 2) {
        return ZNAA_BAD_STATE;
    }
    m_state = 1;
    return ZNAA_OK;
}

int ZnaaZidIRIUpImpl::SetLogParams(char* path, int level, bool enable)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    // Applied before the path is tested: a call with a null path still switches logging on or off,
    // then returns ZNAA_BAD_ARG without touching path or level.
    ZidIRI_Log_SetLogStatus(enable ? 1u : 0u);
    if (path == nullptr) {
        return ZNAA_BAD_ARG;
    }
    ZidIRI_Log_SetPath(path);
    ZidIRI_Log_SetLevel(static_cast<uint32_t>(level));
    uint32_t real = 0;
    ZidIRI_Log_GetLevel(&real);
    ZIDIRI_LOG(2, "setlogLevel %x realLogLevel %x", static_cast<unsigned>(level), real);
    return ZNAA_OK;
}

void ZnaaZidIRIUpImpl::CountInputLoss()
{
    m_inputLoss++;
    // Logs the first ten losses, then one in 200 (200, 400 and so on), so a user who keeps feeding
    // a stopped object does not flood the log.
    if (m_inputLoss <= 10 || m_inputLoss % 200 == 0) {
        ZIDIRI_LOG(1, "lossCount %u", m_inputLoss);
    }
}

// A frame that comes while the stream is not running, or with no callback set, is counted as lost.
// An empty frame may have null data. The frame is packed and queued here; the engine and the
// network callback come later, in SendFrame.
int ZnaaZidIRIUpImpl::InputFrame(const EncodedFrame& frame)
{
    if (m_state != 2 || m_sendCb == nullptr) {
        CountInputLoss();
        return ZNAA_BAD_STATE;
    }
    if (frame.length > 0 && frame.data == nullptr) {
        return ZNAA_BAD_ARG;
    }
    {
        // The session and the engine are shared with the sending thread.
        std::lock_guard<std::mutex> send(m_sendLock);
        const int rc = PackFrame(frame);
        if (rc != ZNAA_OK) {
            return rc;
        }
    }
    // m_sendLock is already released here. The notification runs under m_callbackLock, so the user
    // must not call SendFrame or RegisterSendDataCallback from inside it: both would lock this
    // non-recursive mutex again. Waking a sending thread is the fitting use.
    std::lock_guard<std::mutex> cb(m_callbackLock);
    SendDataCallback* user = m_sendCb;
    if (user != nullptr) {
        user->NotifySendFrame();
    }
    return ZNAA_OK;
}

// Compares everything that goes into the packet except newSequence, which is the question being
// decided. Sizes are compared before bytes, so memcmp stays inside both buffers.
bool ZnaaZidIRIUpImpl::SameAsLastFrame(const EncodedFrame& f) const
{
    const LastFrame& l = m_lastFrame;
    const bool hasMetadata = f.metadata != nullptr;
    // Metadata bytes are compared up to ZNA_RTP_SEI_MAX, the part KeepLastFrame stores, but the
    // full length must match too. Metadata one byte over the limit and two bytes over therefore
    // count as different even if the kept bytes agree.
    const uint32_t metadataBytes = hasMetadata ? (f.metadataLength > ZNA_RTP_SEI_MAX ? ZNA_RTP_SEI_MAX : f.metadataLength) : 0;
    return l.have && l.marker == f.marker && l.payloadType == f.payloadType && l.timestampOffset == f.timestampOffset &&
           l.syncTime == f.syncTime && l.extByteA == f.extByteA && l.extByteB == f.extByteB &&
           l.captureTime == f.captureTime && l.payload.size() == f.length &&
           (f.length == 0 || memcmp(l.payload.data(), f.data, f.length) == 0) && l.hasMetadata == hasMetadata &&
           l.metadataLength == (hasMetadata ? f.metadataLength : 0) && l.metadata.size() == metadataBytes &&
           (metadataBytes == 0 || memcmp(l.metadata.data(), f.metadata, metadataBytes) == 0);
}

// Makes its own copy of payload and metadata, because the caller's buffers need not outlive
// InputFrame. A field added to EncodedFrame that reaches the packet has to be added here and in
// SameAsLastFrame.
void ZnaaZidIRIUpImpl::KeepLastFrame(const EncodedFrame& f)
{
    LastFrame& l = m_lastFrame;
    l.have = true;
    l.marker = f.marker;
    l.payloadType = f.payloadType;
    l.timestampOffset = f.timestampOffset;
    l.syncTime = f.syncTime;
    l.extByteA = f.extByteA;
    l.extByteB = f.extByteB;
    l.captureTime = f.captureTime;
    // Null data gives an empty range whatever the length says.
    l.payload.assign(f.data, f.data + (f.data != nullptr ? f.length : 0));
    l.hasMetadata = f.metadata != nullptr;
    l.metadataLength = l.hasMetadata ? f.metadataLength : 0;
    const uint32_t metadataBytes = f.metadataLength > ZNA_RTP_SEI_MAX ? ZNA_RTP_SEI_MAX : f.metadataLength;
    l.metadata.assign(f.metadata, f.metadata + (l.hasMetadata ? metadataBytes : 0));
}

// Runs under m_sendLock. Takes an empty packet from the pool, fills in the RTP description, has
// the session write the packet and queues it. With protected numbers, an identical frame with
// newSequence 0 keeps that setting, while one with other content is switched to a new number.
int ZnaaZidIRIUpImpl::PackFrame(const EncodedFrame& input)
{
    // A copy, so that newSequence can be changed without touching the caller's frame.
    EncodedFrame frame = input;
    const bool numbersProtected = m_numbersProtected.load();
    if (numbersProtected && frame.newSequence == 0 && m_lastFrame.have && !SameAsLastFrame(frame)) {
        // Other content under a protected number would reuse its key
        // stream; the receiver releases a number once, so it takes the next.
        frame.newSequence = 1;
        m_renumbered++;
        if (m_renumbered <= 10 || m_renumbered % 200 == 0) {
            ZIDIRI_LOG(2, "frame without a new sequence number but with other content numbered on (%u)", m_renumbered);
        }
    }
    _ZNA_RTPPACKET_STRU* pk = nullptr;
    if (ZNA_PacketPool_GetEmptyPack(m_pool, &pk) != 0 || pk == nullptr) {
        ZIDIRI_LOG(1, "NetSend Packetpool is full!");
        return ZNAA_FAIL;
    }
    pk->ulIsRtcp = 0;
    ZNA_RTP_INFO_STRU& info = pk->unParse.stRtp;
    memset(&info, 0, sizeof(info));
    info.ucMarker = frame.marker;
    info.ucPayloadType = frame.payloadType;
    info.ulNewSeq = frame.newSequence;
    info.ulTsOffset = frame.timestampOffset;
    info.pucPayload = const_cast<uint8_t*>(frame.data);
    info.ulPayloadLen = frame.length;
    // Keeps the low 32 bits of syncTime, so 0x100000005 becomes 5; the extension field below
    // carries all 64.
    info.ulFrameValue = static_cast<uint32_t>(frame.syncTime);
    info.stExtInfo.ullExt15 = frame.syncTime;
    info.stExtInfo.ucExt20 = frame.extByteA;
    info.stExtInfo.ucExt16 = frame.extByteB;
    info.stExtInfo.ullExt17 = frame.captureTime;
    info.pucSei = const_cast<uint8_t*>(frame.metadata);
    info.ulSeiLen = frame.metadata != nullptr ? frame.metadataLength : 0;
    if (ZNA_RtpRtcp_PackRtpPacket(m_session, pk->aucData, pk, nullptr, 0, 0) != 0) {
        // Too large for one packet (or otherwise refused): nothing is queued.
        ZNA_PacketPool_RecyclePack(pk);
        // The packet is back in the pool and m_lastFrame still describes the last frame that was
        // packed, so the next comparison is not made against a refused one.
        return ZNAA_COPY_FAIL;
    }
    // The packet stays queued after this call returns, while the metadata belongs to the caller,
    // so the pointer must not go along.
    info.pucSei = nullptr;
    if (numbersProtected) {
        KeepLastFrame(frame);
    }
    pk->ulTime = ZidIRI_OS_TimeGetTime();
    // Dumped before the engine has worked on it, so the dump shows the packet as the session wrote
    // it, without added redundancy.
    m_dump.RtpDumpDumpPacket(pk->aucData, static_cast<unsigned short>(pk->ulPacketLen), false, 0);
    ZNA_PacketPool_PutPack(m_pool, pk);
    return ZNAA_OK;
}

// The data handed over points into the pooled packet, which the callers recycle straight
// afterwards, so the user has to send or copy it before returning. Pass lockCallback as false when
// the calling thread already holds m_callbackLock.
void ZnaaZidIRIUpImpl::HandOut(const _ZNA_RTPPACKET_STRU* pk, uint32_t isRtcp, bool lockCallback)
{
    const PacketData d = {pk->aucData, pk->ulPacketLen, isRtcp};
    if (lockCallback) {
        std::lock_guard<std::mutex> cb(m_callbackLock);
        SendDataCallback* user = m_sendCb;
        if (user != nullptr) {
            user->OnUpStreamProcessedData(d);
        }
    } else if (SendDataCallback* user = m_sendCb; user != nullptr) {
        user->OnUpStreamProcessedData(d);
    }
}

// Runs under m_sendLock and empties the queue. With protected numbers, say frame A goes out as
// 100: its packed bytes are saved, and if A is queued again under 100 the saved bytes are sent. A
// packet numbered 101 goes through the engine and replaces them.
void ZnaaZidIRIUpImpl::SendRtpSchedule(bool lockCallback)
{
    _ZNA_RTPPACKET_STRU* pk = nullptr;
    const bool numbersProtected = m_numbersProtected.load();
    while (ZNA_PacketPool_GetPack(m_pool, &pk) == 0 && pk != nullptr) {
        const uint16_t seq = pk->unParse.stRtp.usSeq;
        if (numbersProtected && m_haveLastSent && seq == m_lastSentSeq) {
            // An identical frame again under the number: the very bytes that
            // number protected, not a new redundancy packing of them.
            memcpy(pk->aucData, m_lastSent.data(), m_lastSent.size());
            pk->ulPacketLen = static_cast<uint32_t>(m_lastSent.size());
        } else {
            const uint32_t rc = ZNA_AdaptZidIRI_Pack(m_engine, pk);
            if (rc != 0) {
                // An engine error is logged and the packet still goes out as it stands in the
                // buffer.
                ZIDIRI_LOG(1, "ZNA_AdaptZidIRI_Pack Error 0x%x", rc);
            }
            if (numbersProtected) {
                // Saved after the engine has packed it, so a repeat carries the same redundancy
                // too.
                m_lastSent.assign(pk->aucData, pk->aucData + pk->ulPacketLen);
                m_lastSentSeq = seq;
                m_haveLastSent = true;
            }
        }
        ZNA_NetStat_UpdateSendStatistics(&m_sendStats, pk);
        HandOut(pk, 0, lockCallback);
        ZNA_PacketPool_RecyclePack(pk);
        pk = nullptr;
    }
}

// The packet is filled, handed out and recycled here without entering the queue, so it cannot be
// taken for RTP by SendRtpSchedule. Results 0 and 8 both count as something to send; with others
// nothing goes out.
void ZnaaZidIRIUpImpl::SendRtcpSchedule()
{
    _ZNA_RTPPACKET_STRU* pk = nullptr;
    if (ZNA_PacketPool_GetEmptyPack(m_pool, &pk) != 0 || pk == nullptr) {
        ZIDIRI_LOG(1, "m_rtpSendPktPool is full!");
        return;
    }
    const uint32_t rc = ZNA_RtpRtcp_RTCPCtrl(m_session, pk);
    if (rc == 0 || rc == 8) {
        m_dump.RtpDumpDumpPacket(pk->aucData, static_cast<unsigned short>(pk->ulPacketLen), true, 0);
        HandOut(pk, 1, true);
    }
    ZNA_PacketPool_RecyclePack(pk);
}

int ZnaaZidIRIUpImpl::SendFrame()
{
    std::lock_guard<std::mutex> send(m_sendLock);
    if (m_state != 2) {
        return ZNAA_BAD_STATE;
    }
    // RTP goes first: draining the queue returns its packets to the pool, from which the RTCP step
    // then takes one.
    SendRtpSchedule(true);
    SendRtcpSchedule();
    return ZNAA_OK;
}

// Sends the queued RTP without RTCP and without locking m_callbackLock, so it can be called from
// within NotifySendFrame, where that lock is already held.
int ZnaaZidIRIUpImpl::SendRtpScheduleTest()
{
    std::lock_guard<std::mutex> send(m_sendLock);
    if (m_state != 2) {
        return ZNAA_BAD_STATE;
    }
    SendRtpSchedule(false);
    return ZNAA_OK;
}

// Takes the far end's RTCP. RTP is refused with ZNAA_FAIL, and isRtcp values other than 0 and 1
// are ignored with ZNAA_OK. A parse error is logged but does not fail the call.
int ZnaaZidIRIUpImpl::InputFrame(const PacketData& packet)
{
    std::lock_guard<std::mutex> send(m_sendLock);
    if (m_state != 2) {
        ZIDIRI_LOG(1, "ZnaaZidIRIUpImpl InputFrame status error, lost up rtcp!");
        return ZNAA_BAD_STATE;
    }
    if (packet.isRtcp == 0) {
        ZIDIRI_LOG(1, "ZnaaZidIRIUpImpl receive RTP,something wrong!");
        return ZNAA_FAIL;
    }
    if (packet.isRtcp != 1) {
        return ZNAA_OK;
    }
    _ZNA_RTPPACKET_STRU* pk = nullptr;
    if (ZNA_PacketPool_GetEmptyPack(m_pool, &pk) != 0 || pk == nullptr) {
        ZIDIRI_LOG(1, "NetSend Packetpool is full!");
        return ZNAA_FAIL;
    }
    // Tested before the copy, since the packet buffer is fixed in size; the packet goes back to
    // the pool on this path as well.
    if (packet.data == nullptr || packet.len > ZNA_RTP_PACKET_MAX) {
        ZNA_PacketPool_RecyclePack(pk);
        return ZNAA_COPY_FAIL;
    }
    memcpy(pk->aucData, packet.data, packet.len);
    pk->ulPacketLen = packet.len;
    pk->ulIsRtcp = 1;
    pk->ulTime = ZidIRI_OS_TimeGetTime();
    const uint32_t rc = ZNA_RtpRtcp_ParseRtcpPacket(m_session, pk, &pk->unParse.stRtcp);
    if (rc != 0) {
        ZIDIRI_LOG(1, ". InputFrame, RTCP parse Packet failed, err = 0x%x", rc);
    }
    m_dump.RtpDumpDumpPacket(pk->aucData, static_cast<unsigned short>(pk->ulPacketLen), true, 0);
    ZNA_PacketPool_RecyclePack(pk);
    uint32_t rtt = 0;
    ZNA_RtpRtcp_GetRtt(m_session, &rtt);
    // Values of 0 and 1 do not count as a measurement until a larger one has been seen. After that
    // each value is passed on: 0 and 1 do nothing, 80 sets a one-way delay of 40, and a later 1
    // sets 0.
    if (rtt > 1) {
        m_rttSeen = true;
    }
    if (m_rttSeen) {
        const uint32_t err = ZNA_AdaptZidIRI_SetNetDelay(m_engine, static_cast<int32_t>(rtt / 2));
        if (err != 0) {
            ZIDIRI_LOG(1, ". ZNA_RecvPktDistribute, Call ZNA_AdaptZidIRI_SetNetDelay error, err = 0x%x", err);
        }
    }
    return ZNAA_OK;
}

// Waits for a locked call into the old callback to end, so after this returns SendFrame uses the
// new one. Null unregisters, and InputFrame then counts frames as lost.
int ZnaaZidIRIUpImpl::RegisterSendDataCallback(SendDataCallback* cb)
{
    std::lock_guard<std::mutex> g(m_callbackLock);
    m_sendCb = cb;
    ZIDIRI_LOG(2, "set SendDataCallback");
    return ZNAA_OK;
}

int ZnaaZidIRIUpImpl::SetZidIRIParams(const ZidIRIParam& params)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    ZIDIRI_LOG(2, "ZNA_ZIDIRI_PARAMS_STRU(%d,%d,%d,%d,%d,%d,%d,%d,%d,%d)", params.autoEnable, params.maxBitRate,
               params.minBitRate, params.bandwidth, params.maxPacketSamples, params.minPacketSamples, params.redDepth,
               params.maxRedDepth, params.lossCoverage, params.lossThreshold);
    ZidIRIParam p = params;
    // Automatic mode gets a depth of at least 1; the change is made in a copy, so the caller's
    // parameters stay as they were.
    if (p.autoEnable == 1 && p.redDepth < 1) {
        p.redDepth = 1;
    }
    if (ZNA_AdaptZidIRI_SetParams(m_engine, &p) != 0) {
        ZIDIRI_LOG(1, "set params fail");
        return ZNAA_FAIL;
    }
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
    memset(&codec, 0, sizeof(codec));
    if (ZidIRIGetSendCodec(m_codecCb, &codec) != 0) {
        ZIDIRI_LOG(1, "get sendCodec fail");
        return ZNAA_FAIL;
    }
    ZNA_RtpRtcp_SetSendFrequency(m_session, codec.sampleRate);
    ZIDIRI_LOG(2, "freq %u", codec.sampleRate);
    // With a fixed, non-zero depth the engine is told the packet duration in milliseconds: 960
    // samples at 48000 Hz give 20. A rate of 0 is left out because it is the divisor.
    if (p.autoEnable == 0 && p.redDepth != 0 && codec.sampleRate != 0) {
        ZNA_AdaptZidIRI_SetPacketDelay(m_engine, codec.packetSize * 1000u / codec.sampleRate);
    }
    return ZNAA_OK;
}

int ZnaaZidIRIUpImpl::GetZidIRIParams(ZidIRIParam& params)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    std::lock_guard<std::mutex> send(m_sendLock);
    return m_engine != nullptr && ZNA_AdaptZidIRI_GetParams(m_engine, &params) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

int ZnaaZidIRIUpImpl::SetRedundancyPT(unsigned char pt)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
    memset(&codec, 0, sizeof(codec));
    if (ZidIRIGetSendCodec(m_codecCb, &codec) != 0) {
        return ZNAA_FAIL;
    }
    // The redundancy type must differ from the codec's own, or a receiver could not tell the two
    // kinds of packet apart by payload type.
    if (pt == codec.payloadType) {
        return ZNAA_BAD_ARG;
    }
    return ZNA_AdaptZidIRI_SetREDPt(m_engine, pt) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

int ZnaaZidIRIUpImpl::GetRedPt(unsigned char* pt)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    return pt != nullptr && ZNA_AdaptZidIRI_GetREDPt(m_engine, pt) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

int ZnaaZidIRIUpImpl::SetRedundancyPTMode(_ZNA_ZIDIRI_RED_MODE mode)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    // The enum is checked as a number, because a cast can put a value outside 0 and 1 into it.
    if (static_cast<int32_t>(mode) < 0 || static_cast<int32_t>(mode) > 1) {
        return ZNAA_BAD_ARG;
    }
    return ZNA_AdaptZidIRI_SetREDMode(m_engine, static_cast<int32_t>(mode)) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

int ZnaaZidIRIUpImpl::GetRemoteRtcpReports(RtcpReceiverReport* out)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    std::lock_guard<std::mutex> send(m_sendLock);
    if (m_state != 2) {
        return ZNAA_BAD_STATE;
    }
    if (out == nullptr) {
        return ZNAA_BAD_ARG;
    }
    // Cleared first, so a failed query does not leave the caller's old values looking like a
    // report.
    memset(out, 0, sizeof(*out));
    return ZNA_RtcpGetParticipantReports(m_session, &out->local, &out->remoteSR, &out->remote) == 0 ? ZNAA_OK
                                                                                                   : ZNAA_FAIL;
}

// Init switches the extension on, so this is needed mainly to turn it off.
int ZnaaZidIRIUpImpl::EnableRtpExtension(bool on)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state == 0) {
        ZIDIRI_LOG(1, "status error!");
        return ZNAA_BAD_STATE;
    }
    if (ZNA_RtpRtcp_EnableExtension(m_session, on ? 1 : 0) != 0) {
        ZIDIRI_LOG(1, "enable fail!");
        return ZNAA_FAIL;
    }
    return ZNAA_OK;
}

int ZnaaZidIRIUpImpl::EnableRTCP(bool on)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    return ZNA_RtpRtcp_EnableRTCP(m_session, on ? 1 : 0) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

// Works from Init on, also while stopped. The session fills the figures and the engine then
// supplies the current redundancy depth; the maximum depth it also returns is not passed on.
int ZnaaZidIRIUpImpl::GetNetStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out)
{
    std::lock_guard<std::mutex> api(m_apiLock);
    std::lock_guard<std::mutex> send(m_sendLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    if (out == nullptr) {
        return ZNAA_BAD_ARG;
    }
    ZNA_RtpRtcpGetStats(m_session, out);
    int32_t maxDepth = 0;
    int32_t depth = 0;
    ZNA_AdaptZidIRI_GetRedParams(m_engine, &maxDepth, &depth);
    out->sRedDph = static_cast<int16_t>(depth);
    return ZNAA_OK;
}
