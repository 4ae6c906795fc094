/*
 * Forwards every media engine call through a table of function pointers, so that the whole engine
 * can be replaced in tests. Each adapter method fetches the current table through Api(), calls one
 * entry and hands back its result unchanged; handles, pointers and lengths are not checked on the
 * way. The table pointer is the only state shared here, and it is read anew on each call. A swap
 * therefore also affects handles made through the earlier table, so tables should be changed while
 * no connection or stream exists.
 */
#include "queltoAdapter/QueltoAdapter.h"

#include <atomic>

namespace {

// The initialisers are matched by position, so their order must follow the member order of
// QueltoApiTable; that is why three connection calls stand at the end, after the stream calls.
// Swapping two entries of the same signature would still compile and send calls to the wrong
// function, and leaving out trailing ones would leave null pointers.
const QueltoApiTable kEngineTable = {
    &QueltoConnCreate,
    &QueltoConnDelete,
    &QueltoConnSetParams,
    &QueltoConnGetParams,
    &QueltoSetSyncStreams,
    &QueltoGetSyncStatus,
    &QueltoConnRecvPacket,
    &QueltoConnRegPktOutCallback,
    &QueltoConnRegEventCallback,
    &QueltoConnProcess,
    &QueltoConnGetStatistics,
    &QueltoGetVersion,
    &QueltoStreamCreate,
    &QueltoStreamDelete,
    &QueltoStreamSetParams,
    &QueltoStreamGetParams,
    &QueltoStreamInputVideoData,
    &QueltoStreamInputAudioData,
    &QueltoStreamInputRealTimeData,
    &QueltoStreamInputFlowData,
    &QueltoStreamRegDataOutCallback,
    &QueltoStreamGetAudioData,
    &QueltoStreamRequestVideoFir,
    &QueltoStreamRegEventsCallback,
    &QueltoStreamGetSendStats,
    &QueltoStreamGetRecvStats,
    &QueltoConnGetAcceptedPackets,
    &QueltoConnGetNextPacketNumber,
    &QueltoConnSetStartPacketNumber,
};

// Initialised with a constant address, so it is set before dynamic initialisation starts, and
// static constructors elsewhere already find a table.
std::atomic<const QueltoApiTable*> g_apiTable{&kEngineTable};

// The acquire load pairs with the release store in the setter: a thread that sees a new table
// pointer also sees the entries written before it was installed. The dereference needs no null
// test because the setter never stores null.
inline const QueltoApiTable& Api() { return *g_apiTable.load(std::memory_order_acquire); }

}  // namespace

// Returns the engine's own table even while another one is installed, so a test can copy it,
// replace a few entries and install the copy.
const QueltoApiTable& QueltoEngineApiTable() { return kEngineTable; }

// Only the pointer is kept, so the table must outlive its installation and any call still running
// through it.
void QueltoAdapterSetTableForTest(const QueltoApiTable* table)
{
    // Null restores the engine table. Null entries inside a given table are not caught: if only
    // ConnCreate is filled, a later ConnDelete calls through a null pointer.
    g_apiTable.store(table != nullptr ? table : &kEngineTable, std::memory_order_release);
}

QueltoConnHandle* QueltoAdapter::ConnCreate(uint32_t connectionId, QueltoInitParams* params)
{
    return Api().ConnCreate(connectionId, params);
}
// Deletion goes through the table installed now, which must be the one that created the handle.
int32_t QueltoAdapter::ConnDelete(QueltoConnHandle* conn) { return Api().ConnDelete(conn); }
// The untyped value is passed on with its key, so nothing here can detect a pointee whose type
// does not fit the key; the caller has to match them.
int32_t QueltoAdapter::ConnSetParams(QueltoConnHandle* conn, uint32_t key, void* value)
{
    return Api().ConnSetParams(conn, key, value);
}
int32_t QueltoAdapter::ConnGetParams(QueltoConnHandle* conn, uint32_t key, void* value)
{
    return Api().ConnGetParams(conn, key, value);
}
int32_t QueltoAdapter::SetSyncStreams(const QueltoConnHandle* conn, const QueltoSyncParams* params)
{
    return Api().SetSyncStreams(conn, params);
}
int32_t QueltoAdapter::GetSyncStatus(const QueltoConnHandle* conn, const QueltoSyncStaus* status)
{
    return Api().GetSyncStatus(conn, status);
}
int32_t QueltoAdapter::ConnRecvPacket(QueltoConnHandle* conn, QueltoPacketInfo* packet)
{
    return Api().ConnRecvPacket(conn, packet);
}
int32_t QueltoAdapter::ConnGetAcceptedPackets(QueltoConnHandle* conn, uint64_t* count)
{
    return Api().ConnGetAcceptedPackets(conn, count);
}
int32_t QueltoAdapter::ConnGetNextPacketNumber(QueltoConnHandle* conn, uint64_t* next)
{
    return Api().ConnGetNextPacketNumber(conn, next);
}
int32_t QueltoAdapter::ConnSetStartPacketNumber(QueltoConnHandle* conn, uint64_t first)
{
    return Api().ConnSetStartPacketNumber(conn, first);
}
// No copy of the callback structure is made here; the engine receives the caller's own pointer.
int32_t QueltoAdapter::ConnRegPktOutCallback(QueltoConnHandle* conn, QueltoConnPktOutCallback* cb)
{
    return Api().ConnRegPktOutCallback(conn, cb);
}
int32_t QueltoAdapter::ConnRegEventCallback(QueltoConnHandle* conn, QueltoConnEventCallback* cb)
{
    return Api().ConnRegEventCallback(conn, cb);
}
int32_t QueltoAdapter::ConnProcess(QueltoConnHandle* conn, const QueltoStreamHandle* stream, uint32_t mask,
                                   uint32_t* out)
{
    return Api().ConnProcess(conn, stream, mask, out);
}
int32_t QueltoAdapter::ConnGetStatistics(QueltoConnHandle* conn, QueltoConnStatistic* stats)
{
    return Api().ConnGetStatistics(conn, stats);
}
const char* QueltoAdapter::GetVersion(const QueltoConnHandle* conn) { return Api().GetVersion(conn); }
QueltoStreamHandle* QueltoAdapter::StreamCreate(QueltoConnHandle* conn, int32_t userId, QueltoStreamAttrParams* attr)
{
    return Api().StreamCreate(conn, userId, attr);
}
// Whether the stream belongs to this connection is not checked here, so the caller must keep the
// pair together.
int32_t QueltoAdapter::StreamDelete(QueltoConnHandle* conn, QueltoStreamHandle* stream)
{
    return Api().StreamDelete(conn, stream);
}
int32_t QueltoAdapter::StreamSetParams(const QueltoStreamHandle* stream, uint32_t key, const void* value)
{
    return Api().StreamSetParams(stream, key, value);
}
int32_t QueltoAdapter::StreamGetParams(const QueltoStreamHandle* stream, uint32_t key, void* value)
{
    return Api().StreamGetParams(stream, key, value);
}
// The data pointer is not const, so the buffer must be writable memory; StreamInputFlowData, by
// contrast, accepts read-only data.
int32_t QueltoAdapter::StreamInputVideoData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                            const QueltoVideoDataInfo* info)
{
    return Api().StreamInputVideoData(stream, data, length, info);
}
int32_t QueltoAdapter::StreamInputAudioData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                            const QueltoAudioDataInfo* info)
{
    return Api().StreamInputAudioData(stream, data, length, info);
}
int32_t QueltoAdapter::StreamInputRealTimeData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                               const QueltoRealTimeDataInfo* info)
{
    return Api().StreamInputRealTimeData(stream, data, length, info);
}
int32_t QueltoAdapter::StreamInputFlowData(const QueltoStreamHandle* stream, const uint8_t* data, uint32_t length)
{
    return Api().StreamInputFlowData(stream, data, length);
}
int32_t QueltoAdapter::StreamRegDataOutCallback(const QueltoStreamHandle* stream,
                                                const QueltoStreamDataOutCallback* cb)
{
    return Api().StreamRegDataOutCallback(stream, cb);
}
// The length goes by pointer, so the engine can both read and change it; set it again before
// reusing the variable for another call.
int32_t QueltoAdapter::StreamGetAudioData(const QueltoStreamHandle* stream, uint8_t* buffer, uint32_t* length,
                                          const QueltoAudioOutParams* params, QueltoAudioDataInfo* info)
{
    return Api().StreamGetAudioData(stream, buffer, length, params, info);
}
int32_t QueltoAdapter::StreamRequestVideoFir(const QueltoStreamHandle* stream)
{
    return Api().StreamRequestVideoFir(stream);
}
int32_t QueltoAdapter::StreamRegEventsCallback(const QueltoStreamHandle* stream, const QueltoStreamEvents* events)
{
    return Api().StreamRegEventsCallback(stream, events);
}
int32_t QueltoAdapter::StreamGetSendStats(const QueltoStreamHandle* stream, QueltoStreamSendStats* stats)
{
    return Api().StreamGetSendStats(stream, stats);
}
int32_t QueltoAdapter::StreamGetRecvStats(const QueltoStreamHandle* stream, QueltoStreamRecvStats* stats)
{
    return Api().StreamGetRecvStats(stream, stats);
}
