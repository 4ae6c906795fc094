// Engine, connection and settings of the QUIC client layer.
#include "quicglue/ped_client.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lsquic_app_log.h"
#include "zorvic.h"

// Starts, drives and tears down one lsquic client engine per PedContext, and holds the packet
// buffer pool and the option parser. PedInit zeroes the context, then runs ClientProgInit,
// ClientProgSetParams, ClientProgPrep and ClientProgConnect in that order, because settings must
// be complete before the engine is created from them. After that PedRecvPacket feeds packets in,
// PedSendPacket lets the engine work, and PedCloseConn cleans up. The setters compare a request
// with ctx->params, which records what is in force, and generally call the kit only on a change.
struct PbaBuf {
    PbaBuf* next;
};

void PedLog(unsigned level, const char* fmt, ...)
{
    // Tested first so that a disabled level costs no formatting.
    if (!lsquic_app_log_enabled(level)) {
        return;
    }
    // Longer messages are cut to 1023 characters by vsnprintf.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    // The finished line goes through "%s" so that a percent sign in it is not read as a format
    // again.
    lsquic_app_log(level, "%s", line);
}

namespace {

#if !defined(TARN_BUILD_CARRIER)
PedBeforePrepHook g_beforePrepHook = nullptr;
#endif

// Finished packets leave through the kit's send hook.
int sport_packets_out(void*, const lsquic_out_spec*, unsigned)
{
    // lsquic takes the result as the number of packets sent. Each call therefore reports one
    // packet as gone, although nothing is transmitted here.
    return 1;
}

ssl_ctx_st* no_cert(void*, const sockaddr*, const char*)
{
    return nullptr;
}

// The same function serves as both release and return, since a buffer goes back to the pool in
// either case.
const lsquic_packout_mem_if kPbaMemIf = {PbaAllocate, PbaRelease, PbaRelease};

int32_t SetOpt(PedContext* ctx, int opt, const char* text)
{
#if defined(TARN_BUILD_CARRIER)
    return client_prog_set_opt(ctx, opt, text);
#else
    return ClientProgSetOpt(ctx, opt, text);
#endif
}

#if defined(TARN_BUILD_CARRIER)
std::mutex& InitSection()
{
    // A function-local static is built on first use, and C++ guarantees that concurrent first
    // calls build it once. All contexts share this one lock.
    static std::mutex section;
    return section;
}

uint32_t ByteSwap(uint32_t v)
{
    // Reverses the four bytes: 0x11223344 becomes 0x44332211.
    return __builtin_bswap32(v);
}
#endif

}  // namespace

#if !defined(TARN_BUILD_CARRIER)
void PedSetBeforePrepHook(PedBeforePrepHook hook)
{
    g_beforePrepHook = hook;
}
#endif

// ---- packet-out buffer pool ----

void PbaInit(PbaPool* pool, uint32_t limit)
{
    pool->outstanding = 0;
    pool->freeList = nullptr;
    pool->limit = limit;
}

void* PbaAllocate(void* p, void*, lsquic_conn_ctx_t*, unsigned short size, char)
{
    PbaPool* pool = static_cast<PbaPool*>(p);
    // Counts buffers now in use, not those waiting in the free list. A limit of 0 means no limit,
    // and that is what ClientProgInit passes.
    if (pool->limit != 0 && pool->outstanding >= pool->limit) {
        PedLog(kPedLogDebug, "# outstanding packout bufs reached the limit of %u, returning NULL",
               pool->limit);
        return nullptr;
    }
    const uint32_t sz = static_cast<uint16_t>(size);
    uint8_t* raw = nullptr;
    // Small requests all get blocks of one fixed size, so any free block fits any small request.
    // This needs kPbaBufSize to cover the threshold plus the header. Larger requests get a block
    // of their own size and are never pooled.
    if (sz <= kPbaSizeThresh) {
        if (pool->freeList != nullptr) {
            raw = reinterpret_cast<uint8_t*>(pool->freeList);
            pool->freeList = pool->freeList->next;
        } else {
            raw = static_cast<uint8_t*>(malloc(kPbaBufSize));
        }
    } else {
        raw = static_cast<uint8_t*>(malloc(sz + kPbaHeaderLen));
        PedLog(kPedLogDebug, "size is over PBA_SIZE_THRESH");
    }
    if (raw == nullptr) {
        return nullptr;
    }
    // The requested size is kept in front of the buffer, since release is not told it and must
    // know which kind of block it gets. The header area must be at least eight bytes long to hold
    // it.
    uint64_t header = sz;
    memcpy(raw, &header, sizeof(header));
    ++pool->outstanding;
    return raw + kPbaHeaderLen;
}

void PbaRelease(void* p, void*, void* buf, char)
{
    if (buf == nullptr) {
        return;
    }
    PbaPool* pool = static_cast<PbaPool*>(p);
    uint8_t* raw = static_cast<uint8_t*>(buf) - kPbaHeaderLen;
    uint64_t header;
    memcpy(&header, raw, sizeof(header));
    // Has to use the same threshold as PbaAllocate; a size exactly at the threshold is pooled on
    // both sides.
    if (header > kPbaSizeThresh) {
        free(raw);
    } else {
        // The free-list link overlays the start of the block, where the size was stored, so the
        // size has to be read before this point.
        PbaBuf* b = reinterpret_cast<PbaBuf*>(raw);
        b->next = pool->freeList;
        pool->freeList = b;
    }
    // Keeps the unsigned counter from wrapping below zero.
    if (pool->outstanding > 0) {
        --pool->outstanding;
    }
}

void PbaCleanup(PbaPool* pool)
{
    // Buffers still in use are only reported. The loop below frees just the ones that came back to
    // the free list.
    if (pool->outstanding != 0) {
        PedLog(kPedLogWarn, "%u packout bufs outstanding at deinit", pool->outstanding);
    }
    uint32_t freed = 0;
    while (pool->freeList != nullptr) {
        PbaBuf* b = pool->freeList;
        // The link lies inside the block, so it is read before the block is freed.
        pool->freeList = b->next;
        free(b);
        ++freed;
    }
    PedLog(kPedLogInfo, "pba deinitialized, freed %u packout bufs", freed);
}

// ---- side records ----

void TurnStructExtInfo2Tarn(const ExtInfo& quic, tarn::ExtInfo& out)
{
#if defined(TARN_BUILD_CARRIER)
    // In this build kind and value are not taken from the kit's record; the receiver sees 0 for
    // both.
    out.kind = 0;
    out.tag = quic.tag;
    out.delay = quic.delay;
    out.timestamp = quic.timestamp;
    out.value = 0;
#else
    out.kind = quic.kind;
    out.tag = quic.tag;
    out.delay = quic.delay;
    out.timestamp = quic.timestamp;
    out.value = quic.value;
#endif
}

void TurnStructExtInfo2Quic(const tarn::ExtInfo& in, ExtInfo& quic)
{
#if defined(TARN_BUILD_CARRIER)
    // The kit's header copy stays the kit's.
    quic.tag = in.tag;
    quic.delay = in.delay;
    quic.timestamp = in.timestamp;
#else
    quic.kind = in.kind;
    quic.tag = in.tag;
    quic.delay = in.delay;
    quic.timestamp = in.timestamp;
    quic.value = in.value;
#endif
}

// ---- options ----

long long stringToLongInt(const char* text)
{
    // The whole text must be a decimal number: "1250" gives 1250, while null, "", "12k" and
    // out-of-range values give -1. A text of "-1" gives the same result, so callers cannot tell it
    // from an error.
    if (text == nullptr) {
        return -1;
    }
    char* end = nullptr;
    // strtoll sets errno on failure but does not clear it on success, so a stale ERANGE would be
    // taken for an overflow.
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0') {
        PedLog(kPedLogDebug, "string to long int error");
        return -1;
    }
    if (errno == ERANGE) {
        PedLog(kPedLogDebug, "string to long int error,maybe out of range or ERANGE");
        return -1;
    }
    return v;
}

int32_t SetEngineOption(lsquic_engine_settings* s, const char* text)
{
    if (s == nullptr || text == nullptr) {
        return -1;
    }
    const char* eq = strchr(text, '=');
    if (eq == nullptr) {
        return -1;
    }
    // The key is not null-terminated, so its length is compared as well as its bytes. For
    // "cc_algo=1" the length is 7 and the value starts at "1"; without the length test a mere
    // prefix of a key would match.
    const size_t klen = static_cast<size_t>(eq - text);
    const char* val = eq + 1;
    auto key = [&](const char* k) { return strlen(k) == klen && strncmp(text, k, klen) == 0; };
    if (key("cfcw")) {
        s->es_cfcw = static_cast<unsigned>(stringToLongInt(val));
    } else if (key("sfcw")) {
        s->es_sfcw = static_cast<unsigned>(stringToLongInt(val));
    } else if (key("max_cfcw")) {
        s->es_max_cfcw = static_cast<unsigned>(stringToLongInt(val));
    } else if (key("max_sfcw")) {
        s->es_max_sfcw = static_cast<unsigned>(stringToLongInt(val));
    } else if (key("scid_len")) {
        s->es_scid_len = static_cast<unsigned>(stringToLongInt(val));
    } else if (key("cc_algo")) {
        const long long v = stringToLongInt(val);
        s->es_cc_algo = static_cast<unsigned>(v);
        PedLog(kPedLogError, "client es_cc_algo %lld", v);
    } else if (key("base_plpmtu")) {
        s->es_base_plpmtu = static_cast<unsigned short>(stringToLongInt(val));
    } else if (key("pace_packets")) {
        s->es_pace_packets = static_cast<int>(stringToLongInt(val));
    } else if (key("delayed_acks")) {
        s->es_delayed_acks = static_cast<int>(stringToLongInt(val));
    } else if (key("init_max_data")) {
        s->es_init_max_data = static_cast<uint64_t>(stringToLongInt(val));
    } else if (key("max_udp_payload_size_rx")) {
        s->es_max_udp_payload_size_rx = static_cast<unsigned short>(stringToLongInt(val));
    } else if (key("init_max_stream_data_bidi_local")) {
        s->es_init_max_stream_data_bidi_local = static_cast<uint64_t>(stringToLongInt(val));
    } else if (key("init_max_stream_data_bidi_remote")) {
        s->es_init_max_stream_data_bidi_remote = static_cast<uint64_t>(stringToLongInt(val));
    } else {
        // An unknown key is rejected with -1 and leaves the settings as they were.
        return -1;
    }
    return 0;
}

#if defined(TARN_BUILD_CARRIER)
int32_t client_prog_set_opt(PedContext* ctx, int opt, const char* text)
#else
int32_t ClientProgSetOpt(PedContext* ctx, int opt, const char* text)
#endif
{
    // 'L' sets one level for all log modules, 'l' takes lsquic's per-module list, and 'o' takes a
    // key=value engine setting. An unknown letter returns 1, which differs from the -1 of a bad
    // setting.
    switch (opt) {
        case 'L':
            return lsquic_set_log_level(text);
        case 'l':
            return lsquic_logger_lopt(text);
        case 'o':
            return SetEngineOption(&ctx->settings, text);
        default:
            return 1;
    }
}

// ---- engine ----

int32_t ClientProgInit(PedContext* ctx, const lsquic_stream_if* streamIf, void* streamIfCtx,
                       const ClientProgInitParams& init, void* handler)
{
    memset_s(&ctx->pool, sizeof(ctx->pool), 0, sizeof(ctx->pool));
    memset_s(&ctx->settings, sizeof(ctx->settings), 0, sizeof(ctx->settings));
    memset_s(&ctx->api, sizeof(ctx->api), 0, sizeof(ctx->api));
    ctx->engineFlags = init.engineFlags;
    // Fills in lsquic's defaults; the 0 selects client mode. This must precede
    // ClientProgSetParams, or the defaults would overwrite its values.
    lsquic_engine_init_settings(&ctx->settings, 0);
    // The api holds a pointer, not a copy, so options set later still count up to the creation of
    // the engine.
    ctx->api.ea_settings = &ctx->settings;
    ctx->api.ea_stream_if = streamIf;
    ctx->api.ea_stream_if_ctx = streamIfCtx;
    ctx->api.ea_packets_out = sport_packets_out;
    ctx->api.ea_packets_out_ctx = ctx;
    ctx->api.ea_pmi = &kPbaMemIf;
    ctx->api.ea_pmi_ctx = &ctx->pool;
    PbaInit(&ctx->pool, 0);
    // The flag records that the global init succeeded, so that ClientProgCleanup undoes it once,
    // and only in that case.
    if (lsquic_global_init(LSQUIC_GLOBAL_CLIENT) == 0) {
        ctx->globalInited = 1;
    }
    lsquic_log_to_fstream(stderr, LLTS_HHMMSSMS);
    lsquic_logger_lopt("=notice");
    ctx->api.ea_scid = init.scid;
    ctx->api.ea_dcid = init.dcid;
    ctx->api.ea_conn_id = init.connId;
    // Four bytes, the size of the 32-bit connection ids set above.
    ctx->api.ea_cid_len = 4;
    // This pointer comes back through lsquic_conn_handler, and it is how the callbacks find their
    // context.
    ctx->api.ea_handler = handler;
    return 0;
}

int32_t ClientProgSetParams(PedContext* ctx, uint32_t logLevel, PedLogSink sink)
{
    // Datagrams are off in lsquic's defaults and have to be enabled before the engine is created.
    ctx->settings.es_datagrams = 1;
    ctx->api.ea_alpn = "echo";
    ctx->params.logLevel = logLevel;
    static const char* const kNames[] = {"EMERG", "ERROR", "WARN", "INFO", "DEBUG"};
    char buf[35];
    // Levels 0 to 4 index the table and anything higher falls back to INFO: 4 gives DEBUG, 7 gives
    // INFO.
    const char* name = logLevel < 5 ? kNames[logLevel] : "INFO";
    if (strcpy_s(buf, sizeof(buf), name) == 0) {
        SetOpt(ctx, 'L', buf);
    }
    // Without a sink the log stays on stderr, as set up in ClientProgInit.
    if (sink != nullptr) {
        set_log_callback(sink, 5);
    }
    // Must agree with the ccType of 1 that PedInit records, because PedSetCCParams compares
    // against the record to decide whether to switch.
    SetOpt(ctx, 'o', "cc_algo=1");
    if (sprintf_s(buf, sizeof(buf), "base_plpmtu=%d", 1250) < 0) {
        PedLog(kPedLogDebug, "sprintf fail");
    } else {
        SetOpt(ctx, 'o', buf);
    }
    return 0;
}

int32_t ClientProgPrep(PedContext* ctx)
{
    char err[100] = {0};
    // The kit writes its reason into err, which is logged before the start is given up.
    if (lsquic_engine_check_settings(&ctx->settings, ctx->engineFlags, err, sizeof(err)) != 0) {
        PedLog(kPedLogError, "Error in settings: %s", err);
        return -1;
    }
    // With no memory interface set, lsquic uses its own packet buffer allocator, so this overrides
    // the pool entered in ClientProgInit.
    ctx->api.ea_pmi = nullptr;
    ctx->api.ea_pmi_ctx = nullptr;
    if (ctx->engineFlags & 1u) {
        PedLog(kPedLogWarn, "Not a single service specified.  Use -c option.");
    }
    ctx->api.ea_lookup_cert = no_cert;
    ctx->engine = lsquic_engine_new(ctx->engineFlags, &ctx->api);
    return ctx->engine != nullptr ? 0 : -1;
}

int32_t ClientProgConnect(PedContext* ctx)
{
    if (ctx->engine == nullptr) {
        return -1;
    }
#if defined(TARN_BUILD_CARRIER)
    const PedSecurityParams none{};
    // A missing security structure is replaced by an empty one. Its secret lengths are zero, so
    // the connection then starts without packet protection.
    const PedSecurityParams& sec = ctx->security != nullptr ? *ctx->security : none;
    // Packs both lengths into one argument, send in the low 32 bits and receive in the high ones:
    // two 32-byte secrets give 0x0000002000000020.
    const uint64_t lens = static_cast<uint64_t>(sec.sendSecretLen) |
                          (static_cast<uint64_t>(sec.recvSecretLen) << 32);
    // Without secrets the connection runs without packet protection.
    const bool plain = sec.disableEncryption != 0 || (sec.sendSecretLen == 0 && sec.recvSecretLen == 0);
    lsquic_conn_t* c = lsquic_engine_connect(ctx->engine, LSQVER_I001, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                             sec.method, sec.sendSecret, sec.recvSecret, lens,
                                             plain ? 1 : 0);
#else
    lsquic_conn_t* c = lsquic_engine_connect(ctx->engine, LSQVER_I001, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0, nullptr, 0, nullptr, 0);
#endif
    // Only success is reported from the returned pointer; ctx->conn itself is filled by
    // echo_client_on_new_conn.
    return c != nullptr ? 0 : -1;
}

int32_t ClientProgProcessConns(PedContext* ctx)
{
    lsquic_engine_process_conns(ctx->engine);
    int diff = 0;
    // Returns 1 when no tick is scheduled or the next one lies ahead, and 0 when one is already
    // due. A diff of 5000 gives 1; a diff of 0 or -20 gives 0, meaning process again now.
    if (!lsquic_engine_earliest_adv_tick(ctx->engine, &diff) || diff > 0) {
        return 1;
    }
    return 0;
}

int32_t ClientProgRecvPacket(PedContext* ctx, const uint8_t* data, uint32_t len)
{
    PedLog(kPedLogDebug, "echo_client_on_recv");
#if defined(TARN_BUILD_CARRIER)
    len = static_cast<uint16_t>(len);
#endif
    // The connection was started without socket addresses, and none are given here either. The
    // kit's result is not passed on; the caller gets 0.
    lsquic_engine_packet_in(ctx->engine, data, len, nullptr, nullptr, nullptr, 0);
    return 0;
}

int32_t ClientProgCleanup(PedContext* ctx)
{
    // Destroying the engine closes its connection and so runs the close callbacks, which use the
    // context and the adapter. Both must still be alive, and the pool is emptied only afterwards.
    // Each step clears what it released, so a second call does no harm.
    if (ctx->engine != nullptr) {
        lsquic_engine_destroy(ctx->engine);
        ctx->engine = nullptr;
    }
    ctx->conn = nullptr;
    PbaCleanup(&ctx->pool);
    if (ctx->globalInited) {
        lsquic_global_cleanup();
        ctx->globalInited = 0;
    }
    return 0;
}

int32_t ClientProgIsStopped(PedContext*)
{
    return 0;
}

// ---- the layer ----

int32_t PedInit(PedContext* ctx, tarn::PedOwner* adapter, uint32_t scid, uint32_t dcid,
                const PedInitParams& init)
{
#if defined(TARN_BUILD_CARRIER)
    // Starting touches process-wide state, namely lsquic's global init and its logger, so only one
    // context starts at a time.
    std::lock_guard<std::mutex> section(InitSection());
#endif
    // Erases everything, including engine and connection pointers, so a context must be closed
    // with PedCloseConn before it is started again.
    memset_s(ctx, sizeof(*ctx), 0, sizeof(*ctx));
    // Set before the engine starts, since callbacks can run during the connect and look for the
    // adapter.
    ctx->adapter = adapter;
    ctx->bwFactor = 1.0f;
    ctx->streamIfCtx.connCtx = nullptr;
    ClientProgInitParams cp{dcid, scid, init.connId, 0};
#if defined(TARN_BUILD_CARRIER)
    ctx->security = init.security;
    // The kit gets both ids with their bytes reversed, for example 0x000003E9 as 0xE9030000. The
    // log line below prints each id in both forms for comparison.
    cp.scid = ByteSwap(scid);
    cp.dcid = ByteSwap(dcid);
#endif
    ClientProgInit(ctx, &client_echo_stream_if, &ctx->streamIfCtx, cp, ctx);
    ClientProgSetParams(ctx, init.logLevel, init.sink);
#if defined(TARN_BUILD_CARRIER)
    // After the level and the sink are set, so that the line reaches them.
    PedLog(kPedLogWarn, "PedInit scid:%x : %x, dcid:%x : %x", scid, cp.scid, dcid, cp.dcid);
#endif
#if !defined(TARN_BUILD_CARRIER)
    // Runs when all options are set and the engine does not exist yet, the last point at which a
    // change to the settings still takes effect.
    if (g_beforePrepHook != nullptr) {
        g_beforePrepHook(ctx);
    }
#endif
    int32_t result = 0;
    if (ClientProgPrep(ctx) != 0) {
        PedLog(kPedLogError, "client could not prep");
        result = -1;
    } else if (ClientProgConnect(ctx) != 0 || ctx->conn == nullptr) {
        PedLog(kPedLogError, "could not connect");
        result = -1;
    }
    // Filled in after connecting, so callbacks that run during the connect see zeros; the datagram
    // callback tests maxPacketSize for that reason.
    ctx->params.maxStreamNum = 64;
    ctx->params.maxPacketSize = 1250;
    ctx->params.ccType = 1;
    ctx->params.enablePacing = 1;
    PedLog(kPedLogInfo,
           "PedInit ccType %d enablePacing %d maxPacketSize %d curBandwidth %d maxBandwidth %d "
           "maxStreamNum %u",
           1, 1, 1250, static_cast<int>(ctx->params.curBandwidth),
           static_cast<int>(ctx->params.maxBandwidth), ctx->params.maxStreamNum);
    if (result != 0) {
        // Nothing of a failed start stays behind: engine, pool and kit reference go.
        ClientProgCleanup(ctx);
    }
    return result;
}

int32_t PedRecvPacket(PedContext* ctx, const uint8_t* data, uint32_t len)
{
    return ClientProgRecvPacket(ctx, data, len);
}

int32_t PedSendPacket(PedContext* ctx)
{
    // The value is a flag and not a time: 1 means nothing is due, 0 means a tick is due already.
    const int32_t idle = ClientProgProcessConns(ctx);
    PedLog(kPedLogDebug, "next advTime %u", static_cast<unsigned>(idle));
    return idle;
}

int32_t PedCloseConn(PedContext* ctx)
{
    return ClientProgCleanup(ctx);
}

int32_t PedSetCCParams(PedContext* ctx, PedParams p)
{
    // Maps the caller's type to the kit's: 4 stays 4, 3 becomes 2, and everything else becomes 1.
    // What ctx->params.ccType records is the mapped number.
    uint32_t type = p.ccType == 4 ? 4 : (p.ccType == 3 ? 2 : 1);
    PedLog(kPedLogError, "setCcType %d prevType %d", static_cast<int>(type),
           static_cast<int>(ctx->params.ccType));
    const bool switched = type != ctx->params.ccType;
    if (switched) {
        ctx->params.ccType = type;
        lsquic_conn_set_cc_type(ctx->conn, static_cast<int>(type));
    }
    // Three zeros mean no bandwidths were given and leave the old ones in force. If any one is
    // nonzero, all three are replaced: with 500, 2000 and 100 in force, a request of 800, 0, 0
    // also sets the maximum and minimum to 0.
    const bool anySet = p.curBandwidth != 0 || p.maxBandwidth != 0 || p.minBandwidth != 0;
    const bool differs = p.curBandwidth != ctx->params.curBandwidth ||
                         p.maxBandwidth != ctx->params.maxBandwidth ||
                         p.minBandwidth != ctx->params.minBandwidth;
    if (anySet && differs) {
        PedLog(kPedLogInfo, "change bw params: cur %u to %u, max %u to %u, min %u to %u",
               ctx->params.curBandwidth, p.curBandwidth, ctx->params.maxBandwidth, p.maxBandwidth,
               ctx->params.minBandwidth, p.minBandwidth);
        ctx->params.curBandwidth = p.curBandwidth;
        ctx->params.maxBandwidth = p.maxBandwidth;
        ctx->params.minBandwidth = p.minBandwidth;
        lsquic_conn_set_bw_params(ctx->conn, p.curBandwidth, p.maxBandwidth, p.minBandwidth);
    } else if (switched && (ctx->params.curBandwidth != 0 || ctx->params.maxBandwidth != 0 ||
                            ctx->params.minBandwidth != 0)) {
        // A controller started by the switch begins at its own defaults; it
        // gets the bandwidths already in force, or the caller's start is lost.
        PedLog(kPedLogInfo, "bw params for the new controller: cur %u, max %u, min %u", ctx->params.curBandwidth,
               ctx->params.maxBandwidth, ctx->params.minBandwidth);
        lsquic_conn_set_bw_params(ctx->conn, ctx->params.curBandwidth, ctx->params.maxBandwidth,
                                  ctx->params.minBandwidth);
    }
    // Reduced to 0 or 1 before the comparison, so a request of 5 does not look like a change when
    // pacing is already on.
    const uint32_t pacing = p.enablePacing != 0 ? 1 : 0;
    if (pacing != ctx->params.enablePacing) {
        ctx->params.enablePacing = pacing;
        lsquic_conn_set_pacer(ctx->conn, static_cast<int>(pacing));
    }
    const uint32_t scene = ctx->params.scene;
    lsquic_conn_update_ext_parasms(ctx->conn, 2, &scene);
    PedLog(kPedLogDebug, "PedSetparams ccType %d enablePacing %u curBandwidth %u maxBandwidth %u",
           static_cast<int>(ctx->params.ccType), ctx->params.enablePacing, ctx->params.curBandwidth,
           ctx->params.maxBandwidth);
    return 0;
}

int32_t PedSetparams(PedContext* ctx, PedParams p)
{
    // Zero means leave as it is, 1 turns timestamps on, and any other value turns them off.
    // GetPedHeaderLen tests for the same 1.
    if (p.enableTimestamp != 0 && p.enableTimestamp != ctx->params.enableTimestamp) {
        ctx->params.enableTimestamp = p.enableTimestamp;
        lsquic_conn_set_enable_timestamp_4dg_frame(ctx->conn, p.enableTimestamp == 1 ? 1 : 0);
    }
    if (p.maxPacketSize != 0 && p.maxPacketSize != ctx->params.maxPacketSize) {
        // Limits the size to 400 through 1450: 1500 becomes 1450 and 300 becomes 400. The second
        // comparison avoids a needless kit call when the limited value is already in force.
        uint32_t size = p.maxPacketSize > 1450 ? 1450 : (p.maxPacketSize < 400 ? 400 : p.maxPacketSize);
        if (size != ctx->params.maxPacketSize) {
            ctx->params.maxPacketSize = size;
            lsquic_conn_set_mtu(ctx->conn, size);
        }
    }
    if (p.maxStreamNum != 0 && p.maxStreamNum != ctx->params.maxStreamNum) {
        const uint32_t capped = p.maxStreamNum > kPedMaxStreams ? kPedMaxStreams : p.maxStreamNum;
        // The number can only grow. FindStream searches just the first maxStreamNum slots, so
        // lowering it would hide streams that sit in higher ones; a request for 32 with 64 in
        // force is ignored.
        if (capped > ctx->params.maxStreamNum) {
            ctx->params.maxStreamNum = capped;
        }
    }
    PedLog(kPedLogDebug, "PedSetparams maxPacketSize %u maxStreamNum %u", ctx->params.maxPacketSize,
           ctx->params.maxStreamNum);
    return 0;
}

int32_t PedSetScene(PedContext* ctx, uint32_t scene)
{
    ctx->params.scene = scene;
    lsquic_conn_update_ext_parasms(ctx->conn, 2, &ctx->params.scene);
    return 0;
}

int32_t PedSetAckSendMode(PedContext* ctx, uint8_t mode)
{
    lsquic_conn_set_ack_send_mode(ctx->conn, mode);
    return 0;
}

int32_t PedSetLogLevel(PedContext* ctx, uint32_t level)
{
    // ClientProgSetParams records the starting level, so asking for the same one does nothing from
    // the first call on.
    if (level == ctx->params.logLevel) {
        return 0;
    }
    ctx->params.logLevel = level;
    static const char* const kNames[] = {"EMERG", "ERROR", "WARN", "INFO", "DEBUG"};
    SetOpt(ctx, 'L', level < 5 ? kNames[level] : "INFO");
    lsquic_conn_update_ext_parasms(ctx->conn, 1, nullptr);
    return 0;
}

int32_t PedPerceptToTargetrate(PedContext* ctx, uint32_t rateKbps)
{
    // Passes the address of a by-value argument, which is valid only until this function returns.
    lsquic_conn_update_ext_parasms(ctx->conn, 3, &rateKbps);
    return 0;
}

uint32_t GetPedHeaderLen(PedContext* ctx)
{
#if defined(TARN_BUILD_CARRIER)
    (void)ctx;
    return 50;
#else
    // The datagram callback subtracts this from the packet size, so turning timestamps on leaves
    // nine bytes less for each datagram.
    return ctx->params.enableTimestamp == 1 ? 21 : 12;
#endif
}
