// Kit callbacks of the QUIC client layer and its table of reliable streams.
#include <cstdlib>
#include <cstring>

#include "quicglue/ped_client.h"
#if defined(TARN_BUILD_CARRIER)
#include "quicglue/foundation_adapter.h"
#endif

namespace {

// Turns lsquic's connection and stream events into calls on the adapter, and keeps the table that
// maps stream ids to kit handles. A callback finds its PedContext through the connection's handler
// pointer, then calls the context's adapter directly or, in the media build, a global function
// pointer with that adapter as first argument. The table is the pair of arrays streamIds and
// streamHandles: PedCreateStream books an id, the new-stream callback fills in the handle, and the
// other stream calls need both. A write callback that is told there is no more data disarms
// itself, and PedSetDgFlag or PedSetStreamFlag arms it again.
struct PedConnCtx {
    lsquic_conn_t* conn;
    PedStreamIfCtx* ifCtx;
};

// One per stream, allocated in echo_client_on_new_stream and freed in echo_client_on_close. The
// kit carries the pointer in between.
struct PedStreamCtx {
    lsquic_stream_t* stream;
    PedStreamIfCtx* ifCtx;
};

#if !defined(TARN_BUILD_CARRIER)
// Shared by every connection in the process; the adapter passed as first argument tells the
// receiver which one is meant. Each use tests for null, so an unset hook means the event is
// dropped.
PedPacketSendFn g_clientSendPacketCallback = nullptr;
PedDgWriteFn g_dgInputCallback = nullptr;
PedDgReadFn g_dgOutputCallback = nullptr;
PedStreamWriteFn g_streamInCallback = nullptr;
PedStreamReadFn g_streamOutCallback = nullptr;
PedBandwidthFn g_bandWidthCallback = nullptr;
PedQosFn g_qosCallback = nullptr;
PedConnDestroyedFn g_connDestroyedCallback = nullptr;
#endif

// The handler is the pointer PedInit put into the engine's api as ea_handler, namely the
// PedContext itself. A null connection yields null, which callers must test for.
PedContext* CtxOf(lsquic_conn_t* conn)
{
    return conn != nullptr ? static_cast<PedContext*>(lsquic_conn_handler(conn)) : nullptr;
}

PedContext* CtxOf(lsquic_stream_t* s)
{
    return CtxOf(lsquic_stream_conn(s));
}

// Index of a bound id among the first N entries, or -1.
int FindStream(PedContext* ctx, uint64_t id, bool needHandle)
{
    // Entries at or beyond maxStreamNum are not searched. An id of 0 marks a free slot, so 0
    // cannot serve as a stream id.
    const uint32_t n = ctx->params.maxStreamNum;
    for (uint32_t i = 0; i < n && i < kPedMaxStreams; ++i) {
        if (ctx->streamIds[i] == id) {
            // The id is booked but the kit has not opened the stream, or has already closed it.
            // Callers that need a handle see this the same way as an unknown id.
            if (needHandle && ctx->streamHandles[i] == nullptr) {
                return -1;
            }
            return static_cast<int>(i);
        }
    }
    return -1;
}

lsquic_conn_ctx_t* echo_client_on_new_conn(void* ifCtx, lsquic_conn_t* conn)
{
    PedContext* ctx = CtxOf(conn);
    if (ctx != nullptr) {
        // This is the only place that stores the connection. PedInit tests ctx->conn after
        // connecting, so the start counts as failed if this callback has not run by then.
        ctx->conn = conn;
    }
    PedConnCtx* cc = static_cast<PedConnCtx*>(malloc(sizeof(PedConnCtx)));
    if (cc != nullptr) {
        cc->conn = conn;
        cc->ifCtx = static_cast<PedStreamIfCtx*>(ifCtx);
    }
    if (ifCtx != nullptr) {
        static_cast<PedStreamIfCtx*>(ifCtx)->connCtx = cc;
    }
    // Datagram writing starts out armed; the first write callback that reports no more data
    // switches it off.
    lsquic_conn_want_datagram_write(conn, 1);
    return reinterpret_cast<lsquic_conn_ctx_t*>(cc);
}

void echo_client_on_conn_closed(lsquic_conn_t* conn)
{
    PedLog(kPedLogNotice, "Connection closed");
    PedConnCtx* cc = reinterpret_cast<PedConnCtx*>(lsquic_conn_get_ctx(conn));
    if (cc != nullptr && cc->ifCtx != nullptr) {
        // The shared interface context still points at the record freed below, so the link is cut
        // first.
        cc->ifCtx->connCtx = nullptr;
    }
    free(cc);
    // Clears the kit's copy of the pointer that was just freed.
    lsquic_conn_set_ctx(conn, nullptr);
    PedContext* ctx = CtxOf(conn);
    if (ctx == nullptr) {
        return;
    }
    ctx->conn = nullptr;
    // Walks the full table, not just the first maxStreamNum entries. Only the handles go: the ids
    // and usedStreams stay, so later stream calls find the id without a handle and give up instead
    // of using a dead stream.
    for (uint32_t i = 0; i < kPedMaxStreams; ++i) {
        ctx->streamHandles[i] = nullptr;
    }
#if defined(TARN_BUILD_CARRIER)
    // Told last, when the connection and the handles are already cleared, so an adapter that calls
    // back into this layer meets the closed state.
    if (ctx->adapter != nullptr) {
        ctx->adapter->OnConnectionDestroyed();
    }
#else
    if (g_connDestroyedCallback != nullptr) {
        g_connDestroyedCallback(ctx->adapter);
    }
#endif
}

lsquic_stream_ctx_t* echo_client_on_new_stream(void* ifCtx, lsquic_stream_t* s)
{
    PedStreamCtx* sc = static_cast<PedStreamCtx*>(calloc(1, sizeof(PedStreamCtx)));
    if (sc != nullptr) {
        sc->stream = s;
        sc->ifCtx = static_cast<PedStreamIfCtx*>(ifCtx);
    }
    PedContext* ctx = CtxOf(s);
    if (ctx != nullptr) {
        // The lookup must not ask for a handle, since this is the moment the handle is first
        // stored. It finds the id because PedCreateStream books the slot before it asks the kit
        // for the stream.
        const int i = FindStream(ctx, lsquic_stream_id(s), false);
        if (i >= 0) {
            ctx->streamHandles[i] = s;
        }
    }
    lsquic_stream_wantread(s, 1);
    lsquic_stream_wantwrite(s, 1);
    return reinterpret_cast<lsquic_stream_ctx_t*>(sc);
}

void echo_client_on_read(lsquic_stream_t* s, lsquic_stream_ctx_t*)
{
    PedContext* ctx = CtxOf(s);
    int r = -1;
#if defined(TARN_BUILD_CARRIER)
    if (ctx != nullptr && ctx->adapter != nullptr) {
        // The adapter knows streams by 32-bit SSRC, so the kit's 64-bit stream id is narrowed
        // here.
        r = ctx->adapter->OnStreamRead(static_cast<uint32_t>(lsquic_stream_id(s)));
    }
    PedLog(kPedLogDebug, "echo_client_on_read return:%d", r);
#else
    if (ctx != nullptr && g_streamOutCallback != nullptr) {
        r = g_streamOutCallback(ctx->adapter, lsquic_stream_id(s));
    }
    PedLog(kPedLogDebug, "EchoClientOnRead return:%d", r);
#endif
}

void echo_client_on_write(lsquic_stream_t* s, lsquic_stream_ctx_t*)
{
    PedContext* ctx = CtxOf(s);
    int r = -1;
#if defined(TARN_BUILD_CARRIER)
    // Starting at 1 keeps the stream armed when the adapter leaves the value alone. Without an
    // adapter it becomes 0, because otherwise the kit would keep asking a stream that nobody can
    // fill.
    int more = 1;
    if (ctx != nullptr && ctx->adapter != nullptr) {
        r = ctx->adapter->OnStreamWrite(static_cast<uint32_t>(lsquic_stream_id(s)), more);
    } else {
        more = 0;
    }
    PedLog(kPedLogDebug, "echo_client_on_write return:%d", r);
#else
    uint32_t more = 1;
    if (ctx != nullptr && g_streamInCallback != nullptr) {
        r = g_streamInCallback(ctx->adapter, lsquic_stream_id(s), &more);
    } else {
        more = 0;
    }
    PedLog(kPedLogDebug, "EchoClientOnWrite return:%d", r);
#endif
    if (more == 0) {
        lsquic_stream_wantwrite(s, 0);
    }
}

void echo_client_on_close(lsquic_stream_t* s, lsquic_stream_ctx_t* sctx)
{
#if defined(TARN_BUILD_CARRIER)
    PedLog(kPedLogNotice, "%s called", "echo_client_on_close");
#else
    PedLog(kPedLogNotice, "%s called", "EchoClientOnClose");
#endif
    PedContext* ctx = CtxOf(s);
    if (ctx != nullptr) {
        // Searches by handle, so it also works when the slot's id was already cleared. It does not
        // touch the id or usedStreams; giving the slot back is PedCloseStream's part.
        for (uint32_t i = 0; i < kPedMaxStreams; ++i) {
            if (ctx->streamHandles[i] == s) {
                ctx->streamHandles[i] = nullptr;
            }
        }
    }
    free(sctx);
}

// Reads two bytes in network order: 0x12 0x34 gives 0x1234, or 4660.
uint32_t Be16(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

uint32_t Be32(const uint8_t* p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
    // shifted into the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

#if defined(TARN_BUILD_CARRIER)
ssize_t duck_client_on_dg_write(lsquic_conn_t* conn, void* buf, size_t sz, uint32_t* tag)
{
    PedContext* ctx = CtxOf(conn);
    if (ctx == nullptr || ctx->adapter == nullptr) {
        lsquic_conn_want_datagram_write(conn, 0);
        return -1;
    }
    // The limit is still 0 while PedInit is connecting, and the unsigned subtraction would then
    // wrap. Once set it lies between 400 and 1450; the default 1250 gives a minimum datagram size
    // of 1216.
    if (ctx->params.maxPacketSize != 0) {
        lsquic_conn_set_min_datagram_size(conn, ctx->params.maxPacketSize - 34);
    }
    uint32_t written = 0;
    int more = 1;
    uint32_t t = 0;
    ctx->adapter->OnDgWrite(static_cast<uint8_t*>(buf), static_cast<uint32_t>(sz), written, more, t);
    if (tag != nullptr) {
        *tag = t;
    }
    if (more == 0) {
        lsquic_conn_want_datagram_write(conn, 0);
    }
    // Nothing written, or more than the kit's buffer holds, counts as no datagram. The disarming
    // above has already taken effect by then, whatever the result.
    if (written < 1 || written > sz) {
        return -1;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    // The log line reads bytes 2 to 7, so shorter datagrams are sent without it.
    if (written >= 8) {
        PedLog(kPedLogDebug, "duck_client_on_dg_write rtpSN %u timestamp %u", Be16(b + 2), Be32(b + 4));
    }
    return static_cast<ssize_t>(written);
}
#else
ssize_t duck_client_on_dg_write(lsquic_conn_t* conn, void* buf, size_t sz, ExtInfo* side)
{
    PedContext* ctx = CtxOf(conn);
    if (ctx == nullptr || g_dgInputCallback == nullptr) {
        lsquic_conn_want_datagram_write(conn, 0);
        return -1;
    }
    if (ctx->params.maxPacketSize != 0) {
        // Uses the header length that matches the timestamp setting: with a limit of 1250 the
        // minimum is 1238 without timestamps and 1229 with them.
        lsquic_conn_set_min_datagram_size(conn, ctx->params.maxPacketSize - GetPedHeaderLen(ctx));
    }
    SDgWriteParams params{static_cast<uint8_t*>(buf), static_cast<uint32_t>(sz), 0, 1};
    tarn::ExtInfo copy;
    if (side != nullptr) {
        TurnStructExtInfo2Tarn(*side, copy);
    }
    g_dgInputCallback(ctx->adapter, &params, &copy);
    // The record makes a round trip: converted for the callback, possibly changed there, then
    // written back so that the kit sees the changes.
    if (side != nullptr) {
        TurnStructExtInfo2Quic(copy, *side);
    }
    if (params.more == 0) {
        lsquic_conn_want_datagram_write(conn, 0);
    }
    if (params.written == 0 || params.written > sz) {
        return -1;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    if (params.written >= 8) {
        PedLog(kPedLogDebug, "DuckClientOnDgWrite rtpSN %u timestamp %u", Be16(b + 2), Be32(b + 4));
    }
    return static_cast<ssize_t>(params.written);
}
#endif

void duck_client_on_datagram(lsquic_conn_t* conn, const void* buf, size_t sz, const ExtInfo* info)
{
    // An empty datagram ends the whole connection. The test comes before the context lookup, so it
    // applies even when no context is attached.
    if (sz == 0) {
        PedLog(kPedLogNotice, "client unexpected request received, abort connection");
        lsquic_conn_abort(conn);
        return;
    }
    PedContext* ctx = CtxOf(conn);
    if (ctx == nullptr) {
        return;
    }
    tarn::ExtInfo copy;
    if (info != nullptr) {
        TurnStructExtInfo2Tarn(*info, copy);
    }
#if defined(TARN_BUILD_CARRIER)
    if (ctx->adapter != nullptr) {
        ctx->adapter->OnDgRead(static_cast<const uint8_t*>(buf), static_cast<uint32_t>(sz), copy);
    }
#else
    if (g_dgOutputCallback != nullptr) {
        g_dgOutputCallback(ctx->adapter, const_cast<uint8_t*>(static_cast<const uint8_t*>(buf)),
                           static_cast<uint32_t>(sz), &copy);
    }
#endif
}

void duck_client_on_conn_bwe(lsquic_conn_t* conn, uint64_t bwe, uint64_t ccBwe)
{
    PedContext* ctx = CtxOf(conn);
    if (ctx == nullptr) {
        return;
    }
    // Taken from the raw estimates, before the cap below. With bwe 3000, ccBwe 2000 and a maximum
    // of 2500 the factor is 1.5, while the reported values are 2500 and 2000. A zero ccBwe gives
    // 1.0 instead of a division by zero.
    ctx->bwFactor = ccBwe != 0 ? static_cast<float>(static_cast<double>(bwe) / static_cast<double>(ccBwe))
                               : 1.0f;
    const uint64_t m = ctx->params.maxBandwidth;
    const uint64_t a = (m != 0 && m < bwe) ? m : bwe;
    const uint64_t b = (m != 0 && m < ccBwe) ? m : ccBwe;
    // Saturates instead of truncating, since a value of exactly 2 to the power 32 would otherwise
    // arrive as 0.
    const uint32_t a32 = a > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(a);
    const uint32_t b32 = b > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(b);
#if defined(TARN_BUILD_CARRIER)
    if (ctx->adapter != nullptr) {
        ctx->adapter->OnBWChange(a32, b32);
    }
    PedLog(kPedLogDebug, "duck_client_on_conn_bwe conn_bwe %llu kbps cc_bwe %llu kbps",
           static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
#else
    if (g_bandWidthCallback != nullptr) {
        g_bandWidthCallback(ctx->adapter, a32, b32);
    }
    PedLog(kPedLogDebug, "DuckClientOnConnBwe bwe %llu kbps", static_cast<unsigned long long>(a));
#endif
}

// kind 0: only the RTT; kind 1: a loss value comes with it.
void DuckClientOnConnQos(lsquic_conn_t* conn, uint32_t rtt, uint32_t kind, float value)
{
    PedContext* ctx = CtxOf(conn);
    if (ctx == nullptr) {
        return;
    }
    // A loss of 0 with present at 0 means not measured; with present at 1 it is a real zero. Any
    // kind other than 1 is treated as carrying no loss.
    const int present = kind == 1 ? 1 : 0;
    const float loss = present ? value : 0.0f;
#if defined(TARN_BUILD_CARRIER)
    if (ctx->adapter != nullptr) {
        ctx->adapter->OnQosChange(loss, rtt, present);
    }
#else
    if (g_qosCallback != nullptr) {
        // The factor comes from the latest bandwidth report, or is the 1.0 set by PedInit if there
        // has been none.
        g_qosCallback(ctx->adapter, loss, rtt, present, ctx->bwFactor);
    }
#endif
}

int echo_client_on_send(lsquic_conn_t* conn, const unsigned char* payload, unsigned short len,
                        const ExtInfo* side)
{
    PedContext* ctx = CtxOf(conn);
    if (ctx == nullptr) {
        return 0;
    }
    tarn::ExtInfo copy;
    if (side != nullptr) {
        TurnStructExtInfo2Tarn(*side, copy);
    }
#if defined(TARN_BUILD_CARRIER)
    if (ctx->adapter != nullptr) {
        ctx->adapter->OnPacketSend(const_cast<uint8_t*>(payload), static_cast<uint16_t>(len), copy);
    }
#else
    if (g_clientSendPacketCallback != nullptr) {
        g_clientSendPacketCallback(ctx->adapter, const_cast<uint8_t*>(payload), len, &copy);
    }
#endif
    return 0;
}

}  // namespace

// The entries are positional and must follow the member order of the kit's structure. The
// datagram-write entry has a different signature in each build.
const lsquic_stream_if client_echo_stream_if = {
    echo_client_on_new_conn, echo_client_on_conn_closed, echo_client_on_new_stream,
    echo_client_on_read,     echo_client_on_write,       echo_client_on_close,
    duck_client_on_dg_write, duck_client_on_datagram,    duck_client_on_conn_bwe,
    DuckClientOnConnQos,     echo_client_on_send,
};

#if !defined(TARN_BUILD_CARRIER)
// The last registration wins for the whole process, and passing null switches the event off.
int32_t PedOnPacketSend(PedPacketSendFn fn) { g_clientSendPacketCallback = fn; return 0; }
int32_t PedOnDgWrite(PedDgWriteFn fn) { g_dgInputCallback = fn; return 0; }
int32_t PedOnDgRead(PedDgReadFn fn) { g_dgOutputCallback = fn; return 0; }
int32_t PedOnStreamWrite(PedStreamWriteFn fn) { g_streamInCallback = fn; return 0; }
int32_t PedOnStreamRead(PedStreamReadFn fn) { g_streamOutCallback = fn; return 0; }
int32_t PedOnNotifyBandwidth(PedBandwidthFn fn) { g_bandWidthCallback = fn; return 0; }
int32_t PedOnNotifyQos(PedQosFn fn) { g_qosCallback = fn; return 0; }
int32_t PedOnNotifyConnDestroyed(PedConnDestroyedFn fn) { g_connDestroyedCallback = fn; return 0; }
#endif

// ---- stream table ----

int32_t PedCreateStream(PedContext* ctx, uint64_t id)
{
    const int32_t n = static_cast<int32_t>(ctx->params.maxStreamNum);
    if (ctx->usedStreams >= n) {
        return static_cast<int32_t>(static_cast<uint32_t>(-1));
    }
    if (n <= 0) {
        return 0;
    }
    // A second booking of the same id is refused, which keeps the id lookup unambiguous. An id of
    // 0 is also refused here as long as a slot in range is free, because it matches that slot.
    if (FindStream(ctx, id, false) >= 0) {
        return -1;
    }
    for (int32_t i = 0; i < n && i < static_cast<int32_t>(kPedMaxStreams); ++i) {
        // Takes the lowest free slot: with ids 7, 0, 9 the new one goes into slot 1. Both the slot
        // index and the table size are passed to the kit along with the id.
        if (ctx->streamIds[i] == 0) {
            ctx->streamIds[i] = id;
            ctx->streamHandles[i] = nullptr;
            ++ctx->usedStreams;
            // Without a connection the id is still booked and the call succeeds, but no handle
            // appears, so write, read and flush treat the stream as not open.
            if (ctx->conn != nullptr) {
                lsquic_conn_make_stream(ctx->conn, id, static_cast<unsigned>(i), static_cast<unsigned>(n));
            }
            return 0;
        }
    }
    return 0;
}

int32_t PedCloseStream(PedContext* ctx, uint64_t id)
{
    const int i = FindStream(ctx, id, true);
    if (i < 0) {
        return -1;
    }
    // The index is kept in a local because closing can run echo_client_on_close, which clears the
    // handle in the table. The slot is released whatever the kit returns.
    const int r = lsquic_stream_close(ctx->streamHandles[i]);
    ctx->streamIds[i] = 0;
    ctx->streamHandles[i] = nullptr;
    --ctx->usedStreams;
    return r;
}

int32_t PedSetStreamPriority(PedContext* ctx, uint64_t id, uint32_t priority)
{
    const int i = FindStream(ctx, id, true);
    if (i < 0) {
        return -1;
    }
    // Only the low eight bits reach the kit, so 256 would arrive as 0.
    return lsquic_stream_set_priority(ctx->streamHandles[i], priority & 0xFF);
}

int32_t PedStreamInputFrame(PedContext* ctx, uint64_t id, const uint8_t* data, uint32_t len)
{
    // An unknown or unopened stream yields 0, not -1, so the caller sees it as no bytes taken.
    // PedStreamOutputFrame answers in the same way, while flush, close and priority return -1.
    const int i = FindStream(ctx, id, true);
    if (i < 0) {
        return 0;
    }
    return static_cast<int32_t>(lsquic_stream_write(ctx->streamHandles[i], data, len));
}

int32_t PedStreamOutputFrame(PedContext* ctx, uint64_t id, uint8_t* buf, uint32_t len)
{
    const int i = FindStream(ctx, id, true);
    if (i < 0) {
        return 0;
    }
    return static_cast<int32_t>(lsquic_stream_read(ctx->streamHandles[i], buf, len));
}

int32_t PedStreamFlush(PedContext* ctx, uint64_t id)
{
    const int i = FindStream(ctx, id, true);
    if (i < 0) {
        return -1;
    }
    return lsquic_stream_flush(ctx->streamHandles[i]);
}

void PedSetDgFlag(PedContext* ctx, int flag)
{
    // A zero flag changes nothing, so this can arm datagram writing but not stop it; stopping is
    // done in the write callback when more is 0.
    if (flag == 0 || ctx->conn == nullptr) {
        return;
    }
    lsquic_conn_want_datagram_write(ctx->conn, flag);
    PedLog(kPedLogDebug, "PedSetDgFlag wantWrite %d", flag);
}

void PedSetStreamFlag(PedContext* ctx, uint64_t id, int flag)
{
    if (flag == 0) {
        return;
    }
    const int i = FindStream(ctx, id, true);
    if (i < 0) {
        return;
    }
    // Any nonzero flag arms the stream with a plain 1; the value itself is only logged.
    lsquic_stream_wantwrite(ctx->streamHandles[i], 1);
    PedLog(kPedLogDebug, "PedSetStreamFlag wantWrite %d sendSSRC %lu", flag, static_cast<unsigned long>(id));
}
