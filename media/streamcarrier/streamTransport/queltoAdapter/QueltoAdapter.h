// The one way the stream carrier reaches the media connection engine: static
// forwarders over a table of the engine's plain functions.
#ifndef QUELTO_ADAPTER_H
#define QUELTO_ADAPTER_H

#include <cstdint>

#include "quelto_api.h"

#if !defined(TARN_BUILD_CARRIER)
#error "the stream carrier uses the carrier layouts of the engine's records (TARN_BUILD_CARRIER=1)"
#endif

// The engine functions behind the forwarders, one entry per function.
struct QueltoApiTable {
    // Each entry takes its type from the engine's own declaration, so a changed prototype in
    // quelto_api.h changes the entry with it. A replacement function put into a test table must
    // then match the new signature, or the build stops instead of a call going out with the wrong
    // arguments.
    decltype(&QueltoConnCreate) ConnCreate;
    decltype(&QueltoConnDelete) ConnDelete;
    decltype(&QueltoConnSetParams) ConnSetParams;
    decltype(&QueltoConnGetParams) ConnGetParams;
    decltype(&QueltoSetSyncStreams) SetSyncStreams;
    decltype(&QueltoGetSyncStatus) GetSyncStatus;
    decltype(&QueltoConnRecvPacket) ConnRecvPacket;
    decltype(&QueltoConnRegPktOutCallback) ConnRegPktOutCallback;
    decltype(&QueltoConnRegEventCallback) ConnRegEventCallback;
    decltype(&QueltoConnProcess) ConnProcess;
    decltype(&QueltoConnGetStatistics) ConnGetStatistics;
    decltype(&QueltoGetVersion) GetVersion;
    decltype(&QueltoStreamCreate) StreamCreate;
    decltype(&QueltoStreamDelete) StreamDelete;
    decltype(&QueltoStreamSetParams) StreamSetParams;
    decltype(&QueltoStreamGetParams) StreamGetParams;
    decltype(&QueltoStreamInputVideoData) StreamInputVideoData;
    decltype(&QueltoStreamInputAudioData) StreamInputAudioData;
    decltype(&QueltoStreamInputRealTimeData) StreamInputRealTimeData;
    decltype(&QueltoStreamInputFlowData) StreamInputFlowData;
    decltype(&QueltoStreamRegDataOutCallback) StreamRegDataOutCallback;
    decltype(&QueltoStreamGetAudioData) StreamGetAudioData;
    decltype(&QueltoStreamRequestVideoFir) StreamRequestVideoFir;
    decltype(&QueltoStreamRegEventsCallback) StreamRegEventsCallback;
    decltype(&QueltoStreamGetSendStats) StreamGetSendStats;
    decltype(&QueltoStreamGetRecvStats) StreamGetRecvStats;
    // These three close the table, while the class below lists their forwarders right after
    // ConnRecvPacket. A table filled by position has to follow the order here. The forwarders for
    // the first two have the same signature, so swapping such entries could go unnoticed by the
    // compiler.
    decltype(&QueltoConnGetAcceptedPackets) ConnGetAcceptedPackets;
    decltype(&QueltoConnGetNextPacketNumber) ConnGetNextPacketNumber;
    decltype(&QueltoConnSetStartPacketNumber) ConnSetStartPacketNumber;
};

// The engine's own functions.
const QueltoApiTable& QueltoEngineApiTable();
// Tests only (not exported): routes every forwarder through `table`, which
// must outlive its use; nullptr restores the engine's table.
void QueltoAdapterSetTableForTest(const QueltoApiTable* table);

// The forwarders are static and the class declares no data members, so an object of it carries no
// state. Callers need no instance, and creating or destroying one changes nothing about which
// table the calls go through.
class QueltoAdapter {
public:
    QueltoAdapter() {}
    ~QueltoAdapter() {}
    // Has an empty body, so no forwarder depends on it having been called first.
    void Initialize() {}

    static QueltoConnHandle* ConnCreate(uint32_t connectionId, QueltoInitParams* params);
    static int32_t ConnDelete(QueltoConnHandle* conn);
    // The key decides which record value has to point at. Because value is a void pointer, the
    // compiler can't check the pairing, and the caller must keep key and record type in step.
    static int32_t ConnSetParams(QueltoConnHandle* conn, uint32_t key, void* value);
    static int32_t ConnGetParams(QueltoConnHandle* conn, uint32_t key, void* value);
    static int32_t SetSyncStreams(const QueltoConnHandle* conn, const QueltoSyncParams* params);
    static int32_t GetSyncStatus(const QueltoConnHandle* conn, const QueltoSyncStaus* status);
    static int32_t ConnRecvPacket(QueltoConnHandle* conn, QueltoPacketInfo* packet);
    static int32_t ConnGetAcceptedPackets(QueltoConnHandle* conn, uint64_t* count);
    static int32_t ConnGetNextPacketNumber(QueltoConnHandle* conn, uint64_t* next);
    static int32_t ConnSetStartPacketNumber(QueltoConnHandle* conn, uint64_t first);
    static int32_t ConnRegPktOutCallback(QueltoConnHandle* conn, QueltoConnPktOutCallback* cb);
    static int32_t ConnRegEventCallback(QueltoConnHandle* conn, QueltoConnEventCallback* cb);
    static int32_t ConnProcess(QueltoConnHandle* conn, const QueltoStreamHandle* stream, uint32_t mask, uint32_t* out);
    static int32_t ConnGetStatistics(QueltoConnHandle* conn, QueltoConnStatistic* stats);
    static const char* GetVersion(const QueltoConnHandle* conn);
    static QueltoStreamHandle* StreamCreate(QueltoConnHandle* conn, int32_t userId, QueltoStreamAttrParams* attr);
    // Takes the connection as well as the stream, unlike the other stream calls except
    // StreamCreate, so the caller must still hold the connection handle when it deletes a stream.
    static int32_t StreamDelete(QueltoConnHandle* conn, QueltoStreamHandle* stream);
    // The same key and record pairing as for connections. QueltoAudioStream.cpp, for example, uses
    // key 0 with QueltoStreamBitrateParams, key 4 with QueltoJitterBufferParams and key 9 with a
    // bare uint32_t.
    static int32_t StreamSetParams(const QueltoStreamHandle* stream, uint32_t key, const void* value);
    static int32_t StreamGetParams(const QueltoStreamHandle* stream, uint32_t key, void* value);
    static int32_t StreamInputVideoData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                        const QueltoVideoDataInfo* info);
    static int32_t StreamInputAudioData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                        const QueltoAudioDataInfo* info);
    static int32_t StreamInputRealTimeData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                           const QueltoRealTimeDataInfo* info);
    static int32_t StreamInputFlowData(const QueltoStreamHandle* stream, const uint8_t* data, uint32_t length);
    static int32_t StreamRegDataOutCallback(const QueltoStreamHandle* stream, const QueltoStreamDataOutCallback* cb);
    // The length is passed by pointer because it works both ways: the audio stream stores the
    // wanted byte count in it before the call and takes the size of the delivered PCM from it
    // afterwards.
    static int32_t StreamGetAudioData(const QueltoStreamHandle* stream, uint8_t* buffer, uint32_t* length,
                                      const QueltoAudioOutParams* params, QueltoAudioDataInfo* info);
    static int32_t StreamRequestVideoFir(const QueltoStreamHandle* stream);
    static int32_t StreamRegEventsCallback(const QueltoStreamHandle* stream, const QueltoStreamEvents* events);
    static int32_t StreamGetSendStats(const QueltoStreamHandle* stream, QueltoStreamSendStats* stats);
    static int32_t StreamGetRecvStats(const QueltoStreamHandle* stream, QueltoStreamRecvStats* stats);
};

#endif
