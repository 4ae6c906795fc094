// The connection half of the exported function interface: checks, converts
// and forwards to the media connection.
#include <new>

#include "base/tarn_log.h"
#include "connection/tarn_connection.h"
#include "quelto_api.h"

#ifndef QUELTO_BUILD_TIME
// The two standard macros and the blank literal between them join into one string at compile time,
// giving the moment this source file was compiled. The guard lets the build pass its own text
// instead. The value is only used in the line logged when a connection is created.
#define QUELTO_BUILD_TIME __DATE__ " " __TIME__
#endif

// C linkage keeps the function names unmangled, so they can be looked up by plain name, and
// default visibility keeps them exported even when the library is built with hidden symbols.
#define QUELTO_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarn {

// Adapts the plain function pointer of the C interface to the callback class the connection calls.
// The handle owns the object, while the connection is only given its address, so it has to stay
// alive for as long as the connection may send.
class ConnectionOutputImpl : public ConnectionOutputCallback {
public:
    // The type is taken from the member of the public struct, so a change to the callback's
    // signature there carries over here without an edit. A null pointer is accepted and kept.
    explicit ConnectionOutputImpl(decltype(QueltoConnPktOutCallback::onPacketOut) fn) : m_fn(fn) {}
    int32_t SendPacket(uint32_t connectionId, QueltoPacketInfo& packet) override
    {
        // Without a function the packet counts as not sent and the connection gets -1. Otherwise
        // the callback's own result goes back unchanged, and the callback works on the
        // connection's packet object rather than on a copy.
        return m_fn != nullptr ? m_fn(connectionId, &packet) : -1;
    }
    int32_t PreSendProcess(uint32_t, QueltoPacketInfo&) override { return 0; }
    ~ConnectionOutputImpl() override = default;

private:
    decltype(QueltoConnPktOutCallback::onPacketOut) m_fn;
};

// The counterpart for events. Of the notifications in the interface only the bandwidth one is
// passed on; the pacing and connect ones are accepted and end here.
class ConnectionNotifyImpl : public ConnectionNotifyCallback {
public:
    explicit ConnectionNotifyImpl(decltype(QueltoConnEventCallback::onBitrate) fn) : m_fn(fn) {}
    void NotifyBandwidth(uint32_t connectionId, QueltoBitrateInfo& info) override
    {
        // A caller may register a struct whose bitrate function is null, in which case the report
        // is dropped without an error.
        if (m_fn != nullptr) {
            m_fn(connectionId, &info);
        }
    }
    int32_t NotifyPacingStatus(uint32_t, uint32_t) override { return 0; }
    void NotifyPacingClearStatus(uint32_t) override {}
    void NotifyConnectSuccess(uint32_t) override {}
    ~ConnectionNotifyImpl() override = default;

private:
    decltype(QueltoConnEventCallback::onBitrate) m_fn;
};

}  // namespace tarn

// Owns all three objects. The two adapters stay null until the matching register call and are
// replaced when it is called again. The connection holds bare pointers to them, which sets the
// order in both the delete and the register functions.
struct QueltoConnHandle {
    tarn::TarnConnection* connection;
    tarn::ConnectionNotifyImpl* notify;
    tarn::ConnectionOutputImpl* output;
};

// The connection of a handle, for the stream half of the interface.
tarn::TarnConnection* QueltoConnectionOf(const QueltoConnHandle* handle)
{
    return handle != nullptr ? handle->connection : nullptr;
}

namespace {

// The highest key the set and get calls let through, inclusive: 10 goes on to the switch, 11 is
// refused with a log line.
constexpr uint32_t kMaxConnKey = 10;

// The handle's connection for a parameter call, or null with its lines.
tarn::TarnConnection* GetConnection(QueltoConnHandle* handle, uint32_t key)
{
    if (handle == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connHandle is null");
        return nullptr;
    }
    if (key > kMaxConnKey) {
        TARN_LOG(tarn::kTraceError, "invalid params: key %u", key);
        return nullptr;
    }
    // This may itself be null, and no line is logged here in that case. Callers therefore test the
    // result once for all three causes and add their own line.
    return handle->connection;
}

}  // namespace

// Builds the connection first and the handle around it. Every failure returns null with nothing
// left allocated by this function. The adapters start out null, so packets and bitrate reports
// reach the caller only after the two register calls.
QUELTO_EXPORT QueltoConnHandle* QueltoConnCreate(uint32_t connectionId, QueltoInitParams* params)
{
    if (params == nullptr) {
        return nullptr;
    }
#if defined(TARN_BUILD_CARRIER)
    // This build refuses any non-zero quicMode before a connection exists. Logging is therefore
    // set up here by hand, with the caller's callback registered before the line is written, so
    // that the reason can reach the caller.
    if (params->quicMode != 0) {
        tarn::LogTrace::Init();
        tarn::LogTrace::SetLogLevel(3);
        tarn::LogTrace::RegisterCallback(params->logCallback);
        TARN_LOG(tarn::kTraceError, "created Con null, quicMode:%d not support", static_cast<int32_t>(params->quicMode));
        return nullptr;
    }
#endif
    tarn::TarnConnection* conn = tarn::TarnConnection::Create(connectionId, *params);
    if (conn == nullptr) {
        return nullptr;  // the connection logged why
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG(tarn::kTraceInfo, "userConnectionId %u quicMode is %d quicLogLevel:%d", connectionId,
             static_cast<int32_t>(params->quicMode), 3);
#endif
    // Starting values, applied to every new connection before the caller gets the handle. A later
    // set call with QUELTO_CONN_CC_PARAMS goes through the same method.
    QueltoCcParams cc{10000, 100000, 16, 0, 1};
    (void)conn->SetCcParams(cc);
    QueltoConnHandle* handle = new (std::nothrow) QueltoConnHandle{conn, nullptr, nullptr};
    // No handle means nobody could ever delete the connection, so it is released here.
    if (handle == nullptr) {
        delete conn;
        return nullptr;
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG(tarn::kTraceError, "created Con, ver:%s, %s, %s", tarn::QueltoVersionText(), "frame mode",
             QUELTO_BUILD_TIME);
#else
    TARN_LOG(tarn::kTraceError, "created Con, ver:%s  buildTime:%s", tarn::QueltoVersionText(), QUELTO_BUILD_TIME);
#endif
    return handle;
}

// Ends the connection and frees the handle, which must not be used afterwards. Stream handles are
// separate allocations, freed only by QueltoStreamDelete, and that call needs this handle, so
// delete the streams first.
QUELTO_EXPORT int32_t QueltoConnDelete(QueltoConnHandle* handle)
{
    if (handle == nullptr) {
        return -1;
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG(tarn::kTraceInfo, "QueltoConnDelete begin");
#endif
    // The connection goes first because it still holds pointers to the two adapters. Were they
    // freed earlier, anything it sends or reports while shutting down would call into released
    // memory.
    delete handle->connection;
    handle->connection = nullptr;
    delete handle->output;
    handle->output = nullptr;
    delete handle->notify;
    handle->notify = nullptr;
    delete handle;
    return 0;
}

// The key alone decides how the untyped value is read, so the caller must point it at exactly the
// type cast to in that case. Nothing here can detect a mismatch: a one-byte variable passed for
// QUELTO_CONN_MAX_PACKET_SIZE would be read as four bytes. The result is whatever the connection's
// setter returns.
QUELTO_EXPORT int32_t QueltoConnSetParams(QueltoConnHandle* handle, uint32_t key, void* value)
{
    if (value == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: value is null");
        return -1;
    }
    tarn::TarnConnection* c = GetConnection(handle, key);
    if (c == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params or connec is null");
        return -1;
    }
    switch (key) {
        case QUELTO_CONN_LOG_LEVEL:
            return c->SetLogLevel(*static_cast<QueltoLogLevel*>(value));
        case QUELTO_CONN_CC_PARAMS:
            return c->SetCcParams(*static_cast<QueltoCcParams*>(value));
        case QUELTO_CONN_MAX_PACKET_SIZE:
            return c->SetMaxPacketSize(*static_cast<uint32_t*>(value));
        case QUELTO_CONN_MAX_STREAMS:
            return c->SetMaxStreamsNum(*static_cast<uint32_t*>(value));
        case QUELTO_CONN_SEND_SCHEDULING:
            return c->SetSendScheduling(*static_cast<QueltoSendScheduling*>(value));
        case QUELTO_CONN_ENABLE_TS4OWD:
            return c->SetEnableTS4OWD(*static_cast<uint8_t*>(value));
        case QUELTO_CONN_SCENE:
            return c->SetScene(*static_cast<QueltoScenes*>(value));
        case QUELTO_CONN_PERCEPT_TARGET:
            return c->PerceptToTargetrate(*static_cast<uint32_t*>(value));
        case QUELTO_CONN_ACK_TYPE:
            return c->SetAckType(*static_cast<QueltoAckType*>(value));
        default:
            return 0;  // keys 6 and 7
    }
}

// Mirrors the set call, with value as the destination, which must be large enough for the type the
// key selects.
QUELTO_EXPORT int32_t QueltoConnGetParams(QueltoConnHandle* handle, uint32_t key, void* value)
{
    if (value == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: value is null");
        return -1;
    }
    tarn::TarnConnection* c = GetConnection(handle, key);
    if (c == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params or connec is null");
        return -1;
    }
    // Most cases drop the getter's result and report 0, so a 0 shows that the arguments were
    // accepted, not that the getter succeeded. Only the ack type passes its result on.
    switch (key) {
        case QUELTO_CONN_LOG_LEVEL:
            (void)c->GetLogLevel(*static_cast<QueltoLogLevel*>(value));
            return 0;
        case QUELTO_CONN_CC_PARAMS:
            (void)c->GetCcParams(*static_cast<QueltoCcParams*>(value));
            return 0;
        case QUELTO_CONN_MAX_PACKET_SIZE:
            (void)c->GetMaxPacketSize(*static_cast<uint32_t*>(value));
            return 0;
        case QUELTO_CONN_MAX_STREAMS:
            (void)c->GetMaxStreamsNum(*static_cast<uint32_t*>(value));
            return 0;
        case QUELTO_CONN_SEND_SCHEDULING:
            (void)c->GetSendScheduling(*static_cast<QueltoSendScheduling*>(value));
            return 0;
        case QUELTO_CONN_ENABLE_TS4OWD:
            (void)c->GetEnableTS4OWD(*static_cast<uint8_t*>(value));
            return 0;
        case QUELTO_CONN_SCENE:
            (void)c->GetScene(*static_cast<QueltoScenes*>(value));
            return 0;
        case QUELTO_CONN_ACK_TYPE:
            return c->GetAckType(*static_cast<QueltoAckType*>(value));
        default:
            return 0;  // keys 6, 7 and 9 write nothing
    }
}

QUELTO_EXPORT int32_t QueltoSetSyncStreams(const QueltoConnHandle* handle, const QueltoSyncParams* params)
{
    if (handle == nullptr || params == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connHandle or value is null");
        return -1;
    }
    return 0;
}

QUELTO_EXPORT int32_t QueltoGetSyncStatus(const QueltoConnHandle* handle, const QueltoSyncStaus* status)
{
    if (handle == nullptr || status == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connHandle or staus is null");
        return -1;
    }
    return 0;
}

// Hands one received packet to the connection and returns its result. Only the pointers are
// checked here, so judging the length and content is left to the connection.
QUELTO_EXPORT int32_t QueltoConnRecvPacket(QueltoConnHandle* handle, QueltoPacketInfo* packet)
{
    if (handle == nullptr || packet == nullptr || packet->data == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connHandle or packetInfo or data is null");
        return -1;
    }
    if (handle->connection == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connection is null");
        return -1;
    }
    return handle->connection->RecevPacket(*packet);
}

#if defined(TARN_BUILD_CARRIER)
// The packet counter calls exist only in this build. They return -1 without a log line, and on
// failure the output is left untouched.
QUELTO_EXPORT int32_t QueltoConnGetAcceptedPackets(QueltoConnHandle* handle, uint64_t* count)
{
    if (handle == nullptr || count == nullptr || handle->connection == nullptr) {
        return -1;
    }
    *count = handle->connection->AcceptedPackets();
    return 0;
}

QUELTO_EXPORT int32_t QueltoConnGetNextPacketNumber(QueltoConnHandle* handle, uint64_t* next)
{
    if (handle == nullptr || next == nullptr || handle->connection == nullptr) {
        return -1;
    }
    *next = handle->connection->NextPacketNumber();
    return 0;
}

// Returns the connection's own verdict on the number; no range is checked at this level.
QUELTO_EXPORT int32_t QueltoConnSetStartPacketNumber(QueltoConnHandle* handle, uint64_t first)
{
    if (handle == nullptr || handle->connection == nullptr) {
        return -1;
    }
    return handle->connection->SetStartPacketNumber(first);
}
#endif

// Only the function pointer is taken out of the struct, so the caller may discard the struct after
// the call. Calling again replaces the earlier callback.
QUELTO_EXPORT int32_t QueltoConnRegPktOutCallback(QueltoConnHandle* handle, QueltoConnPktOutCallback* cb)
{
    if (handle == nullptr || cb == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connHandle or ConnPktOutCallback is null");
        return -1;
    }
    if (handle->connection == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connection is null");
        return -1;
    }
    // The new adapter is allocated before anything changes, so when memory runs out the earlier
    // callback stays registered and working.
    tarn::ConnectionOutputImpl* fresh = new (std::nothrow) tarn::ConnectionOutputImpl(cb->onPacketOut);
    if (fresh == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connection is null");
        return -1;
    }
    tarn::ConnectionOutputImpl* old = handle->output;
    handle->output = fresh;
    (void)handle->connection->RegisterPacketOutputCallback(fresh);
    // The old adapter is freed only after the connection has been given the new one. The other way
    // round, the connection would for a moment hold a pointer to freed memory.
    delete old;
    return 0;
}

// Follows the same replace order as the packet output callback: allocate, store, register, then
// free the old adapter.
QUELTO_EXPORT int32_t QueltoConnRegEventCallback(QueltoConnHandle* handle, QueltoConnEventCallback* cb)
{
    if (handle == nullptr || cb == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connHandle or ConnEventCallback is null");
        return -1;
    }
    if (handle->connection == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connection is null");
        return -1;
    }
    tarn::ConnectionNotifyImpl* fresh = new (std::nothrow) tarn::ConnectionNotifyImpl(cb->onBitrate);
    if (fresh == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connection is null");
        return -1;
    }
    tarn::ConnectionNotifyImpl* old = handle->notify;
    handle->notify = fresh;
    tarn::ConnectionEventEnabled enabled;
    // Asks for bandwidth events, the only kind the adapter passes on.
    enabled.bandwidthNotify = 1;
    (void)handle->connection->RegisterEventCallback(enabled, fresh);
    delete old;
    return 0;
}

// Runs the connection's pending work for the events selected in mask; an empty mask is refused.
// The stream is not checked here and reaches the connection as given, null included. The
// connection receives idle by reference, so it can write the caller's variable directly.
QUELTO_EXPORT int32_t QueltoConnProcess(QueltoConnHandle* handle, const QueltoStreamHandle* stream, uint32_t mask,
                                        uint32_t* idle)
{
    if (handle == nullptr || mask == 0 || handle->connection == nullptr || idle == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid params");
        return -1;
    }
    return handle->connection->ProcessInternalEvent(stream, mask, *idle);
}

QUELTO_EXPORT int32_t QueltoConnGetStatistics(QueltoConnHandle* handle, QueltoConnStatistic* stats)
{
    if (handle == nullptr || stats == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid params");
        return -1;
    }
    if (handle->connection == nullptr) {
        TARN_LOG(tarn::kTraceError, "invalid params: connection is null");
        return -1;
    }
    // The result is held back until the figures are logged and then returned unchanged, so the
    // caller sees the connection's own code rather than a plain -1.
    const int32_t r = handle->connection->GetStatistics(*stats);
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG(tarn::kTraceDebug, "sendBitrate %u, recvBitrate %u, estimateBW %u, lostRate %u, rtt %u, jitter %u",
             stats->sendBitrate, stats->recvBitrate, stats->estimateBW, stats->lostRate, stats->rtt, stats->jitter);
#endif
    return r;
}

// The handle only acts as a gate: null gives null, while any other handle gives the same
// library-wide text.
QUELTO_EXPORT const char* QueltoGetVersion(const QueltoConnHandle* handle)
{
    if (handle == nullptr) {
        return nullptr;
    }
    return tarn::QueltoVersionText();
}
