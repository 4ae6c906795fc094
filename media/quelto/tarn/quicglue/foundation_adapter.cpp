// Foundation adapter between the media connection and the QUIC layer.
#include "quicglue/foundation_adapter.h"

#include <cstring>

#include "zorvic.h"

namespace tarn {

#if defined(TARN_BUILD_CARRIER)
// Binds one media connection to the QUIC kit and passes calls in both directions. Two classes, one
// per build, have their own constructors and kit callbacks, while the members written with this
// macro are compiled for whichever class is built. Registering the data receiver is what starts
// the kit, with the adapter itself as callback context; until that succeeds, guarded operations
// fail with -1. Received packets enter through RecvPkt and surface as datagram or stream callbacks
// to the receiver; for sending, the kit asks the data source for data and gives finished packets
// to the receiver's SendPkt. One section guards the kit context and the connected flag.
#define ADAPTER LsquicFoundationAdapter
#else
#define ADAPTER FoundationAdapter
#endif

namespace {

// Starts a parameter block with zeros, so that a setter fills in just the fields it means to
// change.
PedParams NoParams()
{
    PedParams p;
    memset(&p, 0, sizeof(p));
    return p;
}

}  // namespace

#if defined(TARN_BUILD_CARRIER)
LsquicFoundationAdapter::LsquicFoundationAdapter(uint32_t scid, uint32_t dcid, uint32_t logLevel,
                                                 PedLogSink sink, uint32_t connId,
                                                 const PedSecurityParams& security)
    : m_scid(scid), m_dcid(dcid), m_logLevel(logLevel), m_connId(connId), m_sink(sink)
{
    // The context must be zero before anything else runs, since the later checks of engine and
    // globalInited read it even if PedInit was never called.
    memset(&m_ctx, 0, sizeof(m_ctx));
    // The security strings are copied, so the caller's buffers need not outlive this constructor.
    if (security.sendSecret != nullptr) {
        m_sendSecret.assign(security.sendSecret, security.sendSecret + security.sendSecretLen);
    }
    if (security.recvSecret != nullptr) {
        m_recvSecret.assign(security.recvSecret, security.recvSecret + security.recvSecretLen);
    }
    if (security.method != nullptr) {
        // The extra byte copies the terminating zero, because the kit gets the method as a plain
        // char pointer.
        m_method.assign(security.method, security.method + strlen(security.method) + 1);
    }
    // These pointers lead into the vectors above, so the vectors must not be resized or reassigned
    // while the kit may use m_security. An empty vector becomes a null pointer with length 0.
    m_security.method = m_method.empty() ? nullptr : m_method.data();
    m_security.sendSecret = m_sendSecret.empty() ? nullptr : m_sendSecret.data();
    m_security.sendSecretLen = static_cast<uint32_t>(m_sendSecret.size());
    m_security.recvSecret = m_recvSecret.empty() ? nullptr : m_recvSecret.data();
    m_security.recvSecretLen = static_cast<uint32_t>(m_recvSecret.size());
    m_security.disableEncryption = security.disableEncryption;
    CreateConnection();
}

LsquicFoundationAdapter::~LsquicFoundationAdapter()
{
    {
        CriticalSectionScoped guard(m_section);
        // Either flag alone is enough: a start that got only part of the way may have left global
        // state without an engine.
        if (m_ctx.engine != nullptr || m_ctx.globalInited) {
            PedCloseConn(&m_ctx);
        }
        m_connected = 0;
    }
    // Cleared only after the close, so callbacks raised while closing still reach these objects;
    // they must therefore live until then.
    m_receiver = nullptr;
    m_source = nullptr;
    m_bwListener = nullptr;
    m_qosListener = nullptr;
    if (!m_sendSecret.empty()) {
        // Wiped after the close, as m_security points at these bytes. memset_s is used because a
        // compiler may drop a plain memset on memory that is about to be freed.
        memset_s(m_sendSecret.data(), m_sendSecret.size(), 0, m_sendSecret.size());
    }
    if (!m_recvSecret.empty()) {
        memset_s(m_recvSecret.data(), m_recvSecret.size(), 0, m_recvSecret.size());
    }
}

int32_t LsquicFoundationAdapter::CreateConnection()
{
    // Nothing to register in this build; the kit starts in RegDataReceiver.
    return 0;
}

// ---- what the QUIC layer calls ----

int32_t LsquicFoundationAdapter::OnPacketSend(uint8_t* data, uint16_t length, const ExtInfo& ext)
{
    return m_receiver != nullptr ? m_receiver->SendPkt(data, length, ext) : 0;
}

int32_t LsquicFoundationAdapter::OnDgWrite(uint8_t* buffer, uint32_t capacity, uint32_t& written,
                                           int& more, uint32_t& tag)
{
    // Without a source the kit is told that nothing was written and nothing more is waiting.
    if (m_source == nullptr) {
        written = 0;
        more = 0;
        return -1;
    }
    ExtInfo ext;
    // Starts at 1, so a source that leaves the value alone is taken to have more data. The local
    // also bridges the differing types of the two interfaces.
    uint32_t moreU = 1;
    const int32_t r = m_source->GetDataGram(buffer, capacity, written, moreU, ext);
    more = moreU != 0 ? 1 : 0;
    tag = ext.tag;
    return r;
}

int32_t LsquicFoundationAdapter::OnDgRead(const uint8_t* data, uint32_t length, const ExtInfo& ext)
{
    if (m_receiver == nullptr) {
        return -1;
    }
    return m_receiver->RecvDataGram(const_cast<uint8_t*>(data), length, static_cast<uint64_t>(ext.delay),
                                    static_cast<uint64_t>(ext.timestamp));
}

int32_t LsquicFoundationAdapter::OnStreamWrite(uint32_t ssrc, int& more)
{
    if (m_source == nullptr) {
        more = 0;
        return -1;
    }
    uint32_t moreU = 1;
    const int32_t r = m_source->GetData(ssrc, moreU);
    more = moreU != 0 ? 1 : 0;
    return r;
}

int32_t LsquicFoundationAdapter::OnStreamRead(uint32_t ssrc)
{
    return m_receiver != nullptr ? m_receiver->RecvFlow(ssrc) : -1;
}

int32_t LsquicFoundationAdapter::OnBWChange(uint32_t bwe, uint32_t ccBwe)
{
    return m_bwListener != nullptr ? m_bwListener->OnBWChange(bwe, ccBwe) : 0;
}

int32_t LsquicFoundationAdapter::OnQosChange(float loss, uint32_t rtt, int lossPresent)
{
    // This build's callback carries no factor, so the listener gets a neutral 1.0.
    return m_qosListener != nullptr ? m_qosListener->OnQosChange(loss, rtt, lossPresent, 1.0f) : 0;
}

void LsquicFoundationAdapter::OnConnectionDestroyed()
{
    // Only the flag changes here. The engine stays in m_ctx until DestroyConnection or the
    // destructor closes it.
    m_connected = 0;
}

#else  // the media library's build

FoundationAdapter::FoundationAdapter(uint32_t scid, uint32_t dcid, uint32_t logLevel, PedLogSink sink,
                                     uint32_t connId)
    : m_scid(scid), m_dcid(dcid), m_logLevel(logLevel), m_connId(connId), m_sink(sink)
{
    memset(&m_ctx, 0, sizeof(m_ctx));
    // The callbacks are registered here, before RegDataReceiver can start the kit.
    CreateConnection();
}

FoundationAdapter::~FoundationAdapter()
{
    {
        // An engine the owner did not close goes with the adapter.
        CriticalSectionScoped guard(m_section);
        if (m_ctx.engine != nullptr || m_ctx.globalInited) {
            PedCloseConn(&m_ctx);
        }
        m_connected = 0;
    }
    m_receiver = nullptr;
    m_source = nullptr;
    m_bwListener = nullptr;
    m_qosListener = nullptr;
}

int32_t FoundationAdapter::CreateConnection()
{
    CriticalSectionScoped guard(m_section);
    RegisterAllCB();
    return 0;
}

void FoundationAdapter::RegisterAllCB()
{
    // These registrations name no adapter. The instance arrives as the first argument of each
    // callback, which is the pointer RegDataReceiver gives to PedInit.
    PedOnPacketSend(&FoundationAdapter::OnSPacketSend);
    PedOnDgWrite(&FoundationAdapter::OnSDgWrite);
    PedOnStreamWrite(&FoundationAdapter::OnSStreamWrite);
    PedOnDgRead(&FoundationAdapter::OnSDgRead);
    PedOnStreamRead(&FoundationAdapter::OnSStreamRead);
    PedOnNotifyBandwidth(&FoundationAdapter::OnSBWChange);
    PedOnNotifyQos(&FoundationAdapter::OnSQosChange);
    PedOnNotifyConnDestroyed(&FoundationAdapter::OnConnectionDestroyed);
}

int32_t FoundationAdapter::OnPacketSend(uint8_t* data, uint32_t length, ExtInfo* ext)
{
    // ext is dereferenced without a test, so the kit has to supply one whenever a receiver is set.
    return m_receiver != nullptr ? m_receiver->SendPkt(data, length, *ext) : 0;
}

int32_t FoundationAdapter::OnDgWrite(SDgWriteParams* p, ExtInfo* ext)
{
    if (m_source == nullptr) {
        p->more = 0;
        return -1;
    }
    return m_source->GetDataGram(p->buffer, p->capacity, p->written, p->more, *ext);
}

int32_t FoundationAdapter::OnStreamWrite(uint64_t id, uint32_t* more)
{
    if (m_source == nullptr) {
        *more = 0;
        return -1;
    }
    // The kit's 64-bit id is cut to the 32-bit ssrc: 0x100000005 would arrive as 5, so ids must
    // fit in 32 bits.
    return m_source->GetData(static_cast<uint32_t>(id), *more);
}

int32_t FoundationAdapter::OnDgRead(uint8_t* data, uint32_t length, ExtInfo* ext)
{
    if (m_receiver == nullptr) {
        return -1;
    }
    // Delay and timestamp are widened to the unsigned 64-bit values that the receiver's interface
    // takes.
    return m_receiver->RecvDataGram(data, length, static_cast<uint64_t>(ext->delay),
                                    static_cast<uint64_t>(ext->timestamp));
}

int32_t FoundationAdapter::OnStreamRead(uint64_t id)
{
    // Only the ssrc is passed on; the receiver fetches the bytes itself through ReadReliableData.
    return m_receiver != nullptr ? m_receiver->RecvFlow(static_cast<uint32_t>(id)) : -1;
}

void FoundationAdapter::OnBWChange(uint32_t bwe, uint32_t ccBwe)
{
    if (m_bwListener != nullptr) {
        m_bwListener->OnBWChange(bwe, ccBwe);
    }
}

void FoundationAdapter::OnQosChange(float loss, uint32_t rtt, int lossPresent, float factor)
{
    if (m_qosListener != nullptr) {
        m_qosListener->OnQosChange(loss, rtt, lossPresent, factor);
    }
}

int32_t FoundationAdapter::OnSPacketSend(void* a, uint8_t* data, uint32_t length, ExtInfo* ext)
{
    // The static callbacks turn the context back into the adapter. The cast is valid only because
    // PedInit was given exactly this class's pointer.
    return a != nullptr ? static_cast<FoundationAdapter*>(a)->OnPacketSend(data, length, ext) : 0;
}

int32_t FoundationAdapter::OnSDgWrite(void* a, SDgWriteParams* params, ExtInfo* ext)
{
    return a != nullptr ? static_cast<FoundationAdapter*>(a)->OnDgWrite(params, ext) : 0;
}

int32_t FoundationAdapter::OnSStreamWrite(void* a, uint64_t id, uint32_t* more)
{
    return a != nullptr ? static_cast<FoundationAdapter*>(a)->OnStreamWrite(id, more) : -1;
}

int32_t FoundationAdapter::OnSDgRead(void* a, uint8_t* data, uint32_t length, ExtInfo* ext)
{
    return a != nullptr ? static_cast<FoundationAdapter*>(a)->OnDgRead(data, length, ext) : 0;
}

int32_t FoundationAdapter::OnSStreamRead(void* a, uint64_t id)
{
    return a != nullptr ? static_cast<FoundationAdapter*>(a)->OnStreamRead(id) : -1;
}

void FoundationAdapter::OnSBWChange(void* a, uint32_t bwe, uint32_t ccBwe)
{
    if (a != nullptr) {
        static_cast<FoundationAdapter*>(a)->OnBWChange(bwe, ccBwe);
    }
}

void FoundationAdapter::OnSQosChange(void* a, float loss, uint32_t rtt, int lossPresent, float factor)
{
    if (a != nullptr) {
        static_cast<FoundationAdapter*>(a)->OnQosChange(loss, rtt, lossPresent, factor);
    }
}

void FoundationAdapter::OnConnectionDestroyed(void* a)
{
    if (a != nullptr) {
        FoundationAdapter* self = static_cast<FoundationAdapter*>(a);
        if (self->m_connected == 1) {
            self->m_connected = 0;
        }
    }
}

#endif

// ---- registration ----

void ADAPTER::RegDataSource(DataSource* source)
{
    // May come before or after the kit has started: the write callbacks test for null and answer
    // -1 until a source is set.
    m_source = source;
}

void ADAPTER::RegBWListener(BWListener* listener)
{
    m_bwListener = listener;
}

void ADAPTER::RegQosListener(QosListener* listener)
{
    m_qosListener = listener;
}

void ADAPTER::RegDataReceiver(DataReciver* receiver)
{
    // Stored before PedInit, so a callback raised during the start already finds its receiver.
    m_receiver = receiver;
    CriticalSectionScoped guard(m_section);
    // With an engine in place, a further call only swaps the receiver. After a start that left no
    // engine, calling again makes a new attempt.
    if (m_ctx.engine != nullptr) {
        return;  // built already
    }
    PedInitParams init{};
    init.logLevel = m_logLevel;
    init.connId = m_connId;
    init.sink = m_sink;
#if defined(TARN_BUILD_CARRIER)
    init.security = &m_security;
#endif
    // A result other than 0 leaves the adapter unconnected, and the guarded operations then return
    // -1.
    m_connected = PedInit(&m_ctx, this, m_scid, m_dcid, init) == 0 ? 1 : 0;
}

bool ADAPTER::IsConnected()
{
    CriticalSectionScoped guard(m_section);
    return m_connected == 1;
}

// ---- guarded operations ----

int32_t ADAPTER::DestroyConnection()
{
    CriticalSectionScoped guard(m_section);
    // The result tells whether the connection was still up, not whether anything was closed. After
    // OnConnectionDestroyed it is -1, yet the engine is still closed below.
    const int32_t r = m_connected ? 0 : -1;
    // After a close by the kit the engine, pool and kit reference still go.
    if (m_ctx.engine != nullptr || m_ctx.globalInited) {
        PedCloseConn(&m_ctx);
    }
    m_connected = 0;
    return r;
}

// Declares the guard in the calling function's own scope, so the section stays held until that
// function returns. Wrapping the macro in a block would release it too early. It fits only
// functions that return a number, and one use per scope.
#define TARN_GUARD()                          \
    CriticalSectionScoped guard(m_section);   \
    if (!m_connected) {                       \
        return -1;                            \
    }

int32_t ADAPTER::CreateStream(uint32_t ssrc, uint8_t priority)
{
    TARN_GUARD();
    // The stream comes first because the priority is set by ssrc on an existing stream. The 0
    // returned says only that the connection was up.
    PedCreateStream(&m_ctx, ssrc);
    PedSetStreamPriority(&m_ctx, ssrc, priority);
    return 0;
}

int32_t ADAPTER::DestroyStream(uint32_t ssrc)
{
    TARN_GUARD();
    PedCloseStream(&m_ctx, ssrc);
    return 0;
}

#if defined(TARN_BUILD_CARRIER)
int32_t ADAPTER::RecvPkt(const uint8_t* data, uint32_t length, uint8_t*, uint32_t)
{
    TARN_GUARD();
    // The kit takes a 16-bit length here, so length must not exceed 65535; 65536 would become 0.
    PedRecvPacket(&m_ctx, data, static_cast<uint16_t>(length));
    return 0;
}

uint64_t ADAPTER::AcceptedPackets()
{
    CriticalSectionScoped guard(m_section);
    // The connection can be absent while the engine exists, so both are tested. A result of 0 can
    // mean no connection as well as no packets.
    return m_connected && m_ctx.conn != nullptr ? lsquic_conn_packets_accepted(m_ctx.conn) : 0;
}

uint64_t ADAPTER::NextPacketNumber()
{
    CriticalSectionScoped guard(m_section);
    return m_connected && m_ctx.conn != nullptr ? lsquic_conn_next_packno(m_ctx.conn) : 0;
}

int32_t ADAPTER::SetStartPacketNumber(uint64_t first)
{
    CriticalSectionScoped guard(m_section);
    // Without a connection the number is not kept for later; the caller gets -1 and has to try
    // again.
    return m_connected && m_ctx.conn != nullptr ? lsquic_conn_set_starting_packno(m_ctx.conn, first) : -1;
}

int32_t ADAPTER::Process(uint32_t& idle)
{
    TARN_GUARD();
    // Runs the stream and datagram callbacks inside this call, with the section held.
    lsquic_engine_process_conns(m_ctx.engine);
    int diff = 0;
    // The engine reports 0 when no connection needs a tick; otherwise diff is the time until the
    // next one, in microseconds. A diff of 2500 gives idle 1, while 0 or -40 means a tick is due
    // and gives idle 0.
    idle = (!lsquic_engine_earliest_adv_tick(m_ctx.engine, &diff) || diff > 0) ? 1 : 0;
    return 0;
}
#else
int32_t ADAPTER::RecvPkt(const uint8_t* data, uint32_t length)
{
    TARN_GUARD();
    PedRecvPacket(&m_ctx, data, length);
    return 0;
}

int32_t ADAPTER::Process(uint32_t& idle)
{
    TARN_GUARD();
    // Here the kit's own return value serves as the idle flag. When the guard fails, idle keeps
    // the caller's value.
    idle = static_cast<uint32_t>(PedSendPacket(&m_ctx));
    return 0;
}
#endif

void ADAPTER::SetDgFlag(int flag)
{
    CriticalSectionScoped guard(m_section);
    // With no way to report failure, the request is silently dropped when not connected, so it has
    // to be repeated after a start.
    if (m_connected) {
        PedSetDgFlag(&m_ctx, flag);
    }
}

void ADAPTER::SetStreamFlag(uint32_t ssrc, int flag)
{
    CriticalSectionScoped guard(m_section);
    if (m_connected) {
        PedSetStreamFlag(&m_ctx, ssrc, flag);
    }
}

int32_t ADAPTER::SetCcParams(const QueltoCcParams& params)
{
    TARN_GUARD();
    // Only the congestion control fields are filled in; the rest of the block stays zero.
    PedParams p = NoParams();
    p.ccType = params.ccType;
    p.enablePacing = params.enablePacing;
    p.curBandwidth = params.curBandwidth;
    p.maxBandwidth = params.maxBandwidth;
    p.minBandwidth = params.minBandwidth;
    return PedSetCCParams(&m_ctx, p);
}

int32_t ADAPTER::SetAckSendMode(QueltoAckSendMode mode)
{
    TARN_GUARD();
    // The kit takes a single byte, so only the low 8 bits of the mode are passed on.
    return PedSetAckSendMode(&m_ctx, static_cast<uint8_t>(mode & 0xFF));
}

int32_t ADAPTER::SetEnableTS4OWD(uint8_t enable)
{
    TARN_GUARD();
    PedParams p = NoParams();
    // Off is sent as 0xFF, since a 0 would look like the untouched field in the blocks of the
    // other setters. Values other than 1, such as 2, also mean off.
    p.enableTimestamp = enable == 1 ? 1 : 0xFF;
    return PedSetparams(&m_ctx, p);
}

int32_t ADAPTER::SetMaxPacketSize(uint32_t size)
{
    TARN_GUARD();
    PedParams p = NoParams();
    p.maxPacketSize = size;
    return PedSetparams(&m_ctx, p);
}

int32_t ADAPTER::SetMaxStreamsNum(uint32_t num)
{
    TARN_GUARD();
    PedParams p = NoParams();
    p.maxStreamNum = num;
    return PedSetparams(&m_ctx, p);
}

int32_t ADAPTER::UpdateLogLevel(uint32_t level)
{
    TARN_GUARD();
    return PedSetLogLevel(&m_ctx, level);
}

int32_t ADAPTER::UpdateScene(uint32_t scene)
{
    TARN_GUARD();
    return PedSetScene(&m_ctx, scene);
}

int32_t ADAPTER::PerceptToTargetrate(uint32_t kbps)
{
    TARN_GUARD();
    return PedPerceptToTargetrate(&m_ctx, kbps);
}

// ---- called from inside the kit callbacks, under the section already ----

int32_t ADAPTER::WriteData(uint32_t ssrc, const uint8_t* data, uint32_t length)
{
    // GetData gives the source an ssrc but no buffer, so this is how it delivers stream bytes.
    // There is no connected test here; calling it outside a callback would touch m_ctx unguarded.
    return PedStreamInputFrame(&m_ctx, ssrc, data, length);
}

int32_t ADAPTER::StreamFlush(uint32_t ssrc)
{
    return PedStreamFlush(&m_ctx, ssrc);
}

int32_t ADAPTER::ReadReliableData(uint32_t ssrc, uint8_t* buffer, uint32_t length)
{
    // Counterpart of WriteData for the receiver, which learns from RecvFlow only which ssrc has
    // data.
    return PedStreamOutputFrame(&m_ctx, ssrc, buffer, length);
}

uint32_t ADAPTER::GetFoundHeadLen()
{
    return GetPedHeaderLen(&m_ctx);
}

}  // namespace tarn
