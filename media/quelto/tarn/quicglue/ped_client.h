// QUIC client layer of one media connection: one client engine with one
// connection of the QUIC kit, its settings, the kit callbacks and the table
// of reliable streams (stream id = SSRC).
#ifndef TARN_QUICGLUE_PED_CLIENT_H
#define TARN_QUICGLUE_PED_CLIENT_H

#include <cstddef>
#include <cstdint>

#include "lsquic.h"
#include "statistics/tarn_stat_records.h"

#if __has_include("quelto_api.h")
#include "quelto_api.h"  // takes over the interface types below
#endif

namespace tarn {

#ifndef TARN_QUELTO_CC_PARAMS_DEFINED
#define TARN_QUELTO_CC_PARAMS_DEFINED
// Congestion settings of a connection (kbps).
struct QueltoCcParams {
    uint32_t curBandwidth = 0;
    uint32_t maxBandwidth = 0;
    uint32_t minBandwidth = 0;
    uint32_t ccType = 0;
    uint32_t enablePacing = 0;
};
using QueltoAckSendMode = uint8_t;
using QueltoLogLevel = uint32_t;  // 1 error, 2 warning, 3 info, 4 debug
using QueltoScenes = uint32_t;
#else
using ::QueltoCcParams;
using ::QueltoAckSendMode;
using ::QueltoLogLevel;
using ::QueltoScenes;
#endif

#if defined(TARN_BUILD_CARRIER)
// The carrier build gives the owner pointer a real type; the other build leaves it void, and the
// callback types further down then receive it as void*.
class FoundationAdapter;
using PedOwner = FoundationAdapter;
#else
using PedOwner = void;
#endif

}  // namespace tarn

// Kit log levels the layer writes at.
enum PedLogLevel : unsigned {
    // Numbered like syslog severities, so a lower number is more severe. QueltoLogLevel above runs
    // on a different scale (1 is error there, 3 here), so a level needs mapping between the two.
    kPedLogError = 3,
    kPedLogWarn = 4,
    kPedLogNotice = 5,
    kPedLogInfo = 6,
    kPedLogDebug = 7,
};

using PedLogSink = void (*)(const char* text, size_t len);

// Packet-out buffer pool.
struct PbaBuf;
// PbaBuf stays incomplete here, so code that sees just this header can hold freeList but not
// follow it.
struct PbaPool {
    uint32_t outstanding;
    uint32_t limit;  // 0: unlimited
    PbaBuf* freeList;
};

// The three sizes belong together: 4088 payload bytes plus the 8-byte header fill one 4096-byte
// buffer exactly. Raising the threshold alone would let a packet run past the buffer's end.
constexpr uint32_t kPbaSizeThresh = 4088;
constexpr uint32_t kPbaBufSize = 4096;
constexpr uint32_t kPbaHeaderLen = 8;

// Unlike QueltoCcParams, this struct has no default values. Value-initialise it or set each field,
// since a plain local variable starts with indeterminate contents.
struct PedParams {
    uint32_t ccType;
    uint32_t enablePacing;
    // Three states in one byte: zero means "leave as it is", so a zeroed PedParams does not switch
    // timestamps off; that takes 0xFF.
    uint8_t enableTimestamp;  // 1 on, 0xFF off, 0 unchanged
    uint32_t maxPacketSize;
    uint32_t curBandwidth;
    uint32_t maxBandwidth;
    uint32_t minBandwidth;
    uint32_t maxStreamNum;
    uint32_t logLevel;
    uint32_t scene;
};

// Sizes both stream arrays of PedContext, so a valid index runs from 0 to 199.
constexpr uint32_t kPedMaxStreams = 200;

#if defined(TARN_BUILD_CARRIER)
// Packet protection of the connection: traffic secrets in both directions.
struct PedSecurityParams {
    // Plain pointers with separate lengths: the struct copies and frees nothing, so the bytes must
    // stay valid for as long as someone reads them through it.
    const char* method = nullptr;
    const uint8_t* sendSecret = nullptr;
    uint32_t sendSecretLen = 0;
    const uint8_t* recvSecret = nullptr;
    uint32_t recvSecretLen = 0;
    int disableEncryption = 0;
};
#endif

// Context of the kit's stream interface; lives as long as the engine.
struct PedStreamIfCtx {
    void* connCtx;
};

// The members have no initialisers, so a context made without value-initialisation holds
// indeterminate pointers and counts until it is set up.
struct PedContext {
    PbaPool pool;
    lsquic_engine_settings settings;
    lsquic_engine_api api;
    uint32_t engineFlags;
    lsquic_engine_t* engine;
    lsquic_conn_t* conn;
    PedParams params;
    // Ids are 64-bit as in QUIC, although the SSRC used as id has only 32 bits. The array is as
    // long as streamHandles, so one index can serve both.
    uint64_t streamIds[kPedMaxStreams];
    lsquic_stream_t* streamHandles[kPedMaxStreams];
    int32_t usedStreams;
    tarn::PedOwner* adapter;
    // Kept beside the Part's fields.
    PedStreamIfCtx streamIfCtx;
    int globalInited;
    // Below 1 when less was reported than estimated: 800 reported against 1000 estimated gives
    // 0.8.
    float bwFactor;  // reported / estimated of the latest bandwidth report
#if defined(TARN_BUILD_CARRIER)
    // Points at the caller's struct rather than holding a copy, so that struct and its secrets
    // must outlive their use through this context.
    const PedSecurityParams* security;
#endif
};

// The sink type carries text and length but no user pointer, so a sink cannot tell from its
// arguments which connection wrote a line.
struct PedInitParams {
    uint32_t logLevel;
    uint32_t connId;
    PedLogSink sink;
#if defined(TARN_BUILD_CARRIER)
    const PedSecurityParams* security;
#endif
};

// Here dcid comes before scid, while PedInit takes scid first. Both are plain uint32_t, so swapped
// values compile silently.
struct ClientProgInitParams {
    uint32_t dcid;
    uint32_t scid;
    uint32_t connId;
    uint32_t engineFlags;
};

// One outgoing DATAGRAM frame to fill.
struct SDgWriteParams {
    // Passed to the write callback by pointer, so the callee can report back through written and
    // more. What it puts at buffer has to stay within capacity bytes.
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t written;
    uint32_t more;
};

// 13.201
int32_t PedInit(PedContext* ctx, tarn::PedOwner* adapter, uint32_t scid, uint32_t dcid,
                const PedInitParams& init);
int32_t PedRecvPacket(PedContext* ctx, const uint8_t* data, uint32_t len);
int32_t PedSendPacket(PedContext* ctx);
int32_t PedCloseConn(PedContext* ctx);
// Takes the same struct as PedSetparams, by value, so the caller's copy stays unchanged.
int32_t PedSetCCParams(PedContext* ctx, PedParams params);
int32_t PedSetparams(PedContext* ctx, PedParams params);
int32_t PedSetScene(PedContext* ctx, uint32_t scene);
int32_t PedSetAckSendMode(PedContext* ctx, uint8_t mode);
int32_t PedSetLogLevel(PedContext* ctx, uint32_t level);
int32_t PedPerceptToTargetrate(PedContext* ctx, uint32_t rateKbps);
// Returns an unsigned length, so a negative error code as in an int32_t result is not possible
// here.
uint32_t GetPedHeaderLen(PedContext* ctx);

int32_t ClientProgInit(PedContext* ctx, const lsquic_stream_if* streamIf, void* streamIfCtx,
                       const ClientProgInitParams& init, void* handler);
int32_t ClientProgSetParams(PedContext* ctx, uint32_t logLevel, PedLogSink sink);
#if defined(TARN_BUILD_CARRIER)
// The name depends on the build while the parameters stay the same, so a caller compiled for both
// builds needs the same condition around its call.
int32_t client_prog_set_opt(PedContext* ctx, int opt, const char* text);
#else
int32_t ClientProgSetOpt(PedContext* ctx, int opt, const char* text);
#endif
// Works on a bare settings struct and gets no context, so it cannot reach an engine that already
// runs.
int32_t SetEngineOption(lsquic_engine_settings* settings, const char* text);
long long stringToLongInt(const char* text);
int32_t ClientProgPrep(PedContext* ctx);
int32_t ClientProgConnect(PedContext* ctx);
int32_t ClientProgProcessConns(PedContext* ctx);
int32_t ClientProgRecvPacket(PedContext* ctx, const uint8_t* data, uint32_t len);
int32_t ClientProgCleanup(PedContext* ctx);
int32_t ClientProgIsStopped(PedContext* ctx);

void PbaInit(PbaPool* pool, uint32_t limit);
// The parameters follow the kit's packet-out memory interface, which hands its context back
// untyped; that is why pool is void* here and PbaPool* in PbaInit. Keep the signatures of this
// function and PbaRelease in step with the kit.
void* PbaAllocate(void* pool, void* peerCtx, lsquic_conn_ctx_t* connCtx, unsigned short size,
                  char isIpv6);
void PbaRelease(void* pool, void* peerCtx, void* buf, char isIpv6);
void PbaCleanup(PbaPool* pool);

// Two different types share the name ExtInfo: the kit side uses the global one, the rest the one
// in tarn. Qualify the name wherever both are visible.
void TurnStructExtInfo2Tarn(const ExtInfo& quic, tarn::ExtInfo& out);
void TurnStructExtInfo2Quic(const tarn::ExtInfo& in, ExtInfo& quic);

// 13.202
extern const lsquic_stream_if client_echo_stream_if;

#if !defined(TARN_BUILD_CARRIER)
using PedPacketSendFn = int32_t (*)(void* adapter, uint8_t* data, uint32_t len, tarn::ExtInfo* ext);
using PedDgWriteFn = int32_t (*)(void* adapter, SDgWriteParams* params, tarn::ExtInfo* ext);
using PedDgReadFn = int32_t (*)(void* adapter, uint8_t* data, uint32_t len, tarn::ExtInfo* ext);
using PedStreamWriteFn = int32_t (*)(void* adapter, uint64_t id, uint32_t* more);
using PedStreamReadFn = int32_t (*)(void* adapter, uint64_t id);
using PedBandwidthFn = void (*)(void* adapter, uint32_t bwe, uint32_t ccBwe);
using PedQosFn = void (*)(void* adapter, float loss, uint32_t rtt, int lossPresent, float factor);
using PedConnDestroyedFn = void (*)(void* adapter);

// The setters take no context, so a callback cannot be tied to one connection here; the adapter
// argument of each callback is what tells connections apart.
int32_t PedOnPacketSend(PedPacketSendFn fn);
int32_t PedOnDgWrite(PedDgWriteFn fn);
int32_t PedOnDgRead(PedDgReadFn fn);
int32_t PedOnStreamWrite(PedStreamWriteFn fn);
int32_t PedOnStreamRead(PedStreamReadFn fn);
int32_t PedOnNotifyBandwidth(PedBandwidthFn fn);
int32_t PedOnNotifyQos(PedQosFn fn);
int32_t PedOnNotifyConnDestroyed(PedConnDestroyedFn fn);

// Test seam: runs after the settings are applied and before the settings
// check, as an option call of the caller would.
using PedBeforePrepHook = void (*)(PedContext* ctx);
void PedSetBeforePrepHook(PedBeforePrepHook hook);
#endif

int32_t PedCreateStream(PedContext* ctx, uint64_t id);
int32_t PedCloseStream(PedContext* ctx, uint64_t id);
int32_t PedSetStreamPriority(PedContext* ctx, uint64_t id, uint32_t priority);
int32_t PedStreamInputFrame(PedContext* ctx, uint64_t id, const uint8_t* data, uint32_t len);
int32_t PedStreamOutputFrame(PedContext* ctx, uint64_t id, uint8_t* buf, uint32_t len);
int32_t PedStreamFlush(PedContext* ctx, uint64_t id);
// Has no stream id, so the flag concerns the datagrams of the whole connection, while
// PedSetStreamFlag addresses one stream.
void PedSetDgFlag(PedContext* ctx, int flag);
void PedSetStreamFlag(PedContext* ctx, uint64_t id, int flag);

// Log through the kit's logger.
void PedLog(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
