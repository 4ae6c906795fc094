// The one object through which a media connection uses QUIC: it owns the
// connection's QUIC client context, serialises every call into it and turns
// the kit's callbacks into calls on the connection's listeners.
#ifndef TARN_QUICGLUE_FOUNDATION_ADAPTER_H
#define TARN_QUICGLUE_FOUNDATION_ADAPTER_H

#include <cstdint>
#include <vector>

#include "base/tarn_lock.h"
#include "quicglue/ped_client.h"
#include "statistics/tarn_stat_records.h"

namespace tarn {

// Defines the adapter twice, chosen by TARN_BUILD_CARRIER, above four small listener interfaces
// that both builds share. In the carrier build the client layer calls the adapter through
// QuicListener's virtual methods; in the other build it calls the static OnS functions, which get
// the adapter as an untyped first argument. Either way the adapter holds the PedContext by value
// and the registered listeners as plain pointers that start out null. The two adapter classes
// differ in some signatures, so code compiled for both builds has to follow each one.
class DataReciver {
public:
    virtual int32_t SendPkt(uint8_t* data, uint32_t length, const ExtInfo& ext) = 0;
    virtual int32_t RecvDataGram(uint8_t* data, uint32_t length, uint64_t first, uint64_t second) = 0;
    virtual int32_t RecvFlow(uint32_t ssrc) = 0;

protected:
    // Protected and non-virtual, so nobody can delete an implementer through this interface. The
    // adapter keeps a plain pointer, and the lifetime stays with whoever owns the implementing
    // object.
    ~DataReciver() = default;
};

class DataSource {
public:
    // The more output is a uint32_t here but an int in the carrier's OnDgWrite. A reference cannot
    // bind across the two types, so an adapter between them needs a local variable and a copy
    // back.
    virtual int32_t GetDataGram(uint8_t* buffer, uint32_t capacity, uint32_t& written, uint32_t& more,
                                ExtInfo& ext) = 0;
    virtual int32_t GetData(uint32_t ssrc, uint32_t& more) = 0;

protected:
    ~DataSource() = default;
};

class BWListener {
public:
    virtual int32_t OnBWChange(uint32_t bwe, uint32_t ccBwe) = 0;

protected:
    ~BWListener() = default;
};

class QosListener {
public:
    // The media build's QoS callback delivers factor with the other values, taken from the
    // context's bwFactor. The carrier's QuicListener::OnQosChange has no such argument, so an
    // adapter there has to get the value in another way.
    virtual int32_t OnQosChange(float loss, uint32_t rtt, int lossPresent, float factor) = 0;

protected:
    ~QosListener() = default;
};

#if defined(TARN_BUILD_CARRIER)

// What the QUIC layer calls on its adapter.
class QuicListener {
public:
    // The data pointer is the kit's const payload with the const cast away, so treat the bytes as
    // read-only. The return value goes no further: echo_client_on_send reports 0 to the kit
    // whatever comes back.
    virtual int32_t OnPacketSend(uint8_t* data, uint16_t length, const ExtInfo& ext) = 0;
    // On entry written is 0 and more is 1, so an implementation that touches neither sends nothing
    // and stays armed. A written value of 0 or above capacity makes the callback answer -1.
    // Setting more to 0 stops further datagram requests until PedSetDgFlag arms them again.
    virtual int32_t OnDgWrite(uint8_t* buffer, uint32_t capacity, uint32_t& written, int& more,
                              uint32_t& tag) = 0;
    virtual int32_t OnDgRead(const uint8_t* data, uint32_t length, const ExtInfo& ext) = 0;
    // Here too more starts at 1, and setting it to 0 ends the write requests for this stream until
    // PedSetStreamFlag. The returned value is only logged.
    virtual int32_t OnStreamWrite(uint32_t ssrc, int& more) = 0;
    virtual int32_t OnStreamRead(uint32_t ssrc) = 0;
    virtual int32_t OnBWChange(uint32_t bwe, uint32_t ccBwe) = 0;
    virtual int32_t OnQosChange(float loss, uint32_t rtt, int lossPresent) = 0;
    // Public and virtual, unlike the listener destructors above, so an adapter can be deleted
    // through this base.
    virtual ~QuicListener() = default;
};

class FoundationAdapter : public QuicListener {
public:
    virtual void RegDataReceiver(DataReciver* receiver) = 0;
    virtual void RegDataSource(DataSource* source) = 0;
    virtual void RegQosListener(QosListener* listener) = 0;
    virtual void RegBWListener(BWListener* listener) = 0;
    virtual int32_t CreateConnection() = 0;
    virtual int32_t DestroyConnection() = 0;
    virtual int32_t CreateStream(uint32_t ssrc, uint8_t priority) = 0;
    virtual int32_t DestroyStream(uint32_t ssrc) = 0;
    // The last two arguments exist in this build alone; the media library's RecvPkt takes just the
    // data and its length.
    virtual int32_t RecvPkt(const uint8_t* data, uint32_t length, uint8_t* buf1, uint32_t buf2) = 0;
    virtual int32_t Process(uint32_t& idle) = 0;
    virtual int32_t SetCcParams(const QueltoCcParams& params) = 0;
    virtual int32_t SetAckSendMode(QueltoAckSendMode mode) = 0;
    virtual int32_t SetEnableTS4OWD(uint8_t enable) = 0;
    virtual int32_t SetMaxPacketSize(uint32_t size) = 0;
    virtual int32_t SetMaxStreamsNum(uint32_t num) = 0;
    virtual int32_t WriteData(uint32_t ssrc, const uint8_t* data, uint32_t length) = 0;
    virtual int32_t ReadReliableData(uint32_t ssrc, uint8_t* buffer, uint32_t length) = 0;
    virtual int32_t StreamFlush(uint32_t ssrc) = 0;
    virtual uint32_t GetFoundHeadLen() = 0;
    virtual void SetDgFlag(int flag) = 0;
    virtual void SetStreamFlag(uint32_t ssrc, int flag) = 0;
    virtual int32_t UpdateLogLevel(uint32_t level) = 0;
    virtual int32_t UpdateScene(uint32_t scene) = 0;
    virtual int32_t PerceptToTargetrate(uint32_t kbps) = 0;

    // The kit closed the connection.
    virtual void OnConnectionDestroyed() = 0;
    virtual bool IsConnected() = 0;
    // Received packets the kit's protection took.
    virtual uint64_t AcceptedPackets() { return 0; }
    // The number the connection's next packet gets, and where a new
    // connection starts numbering (before its first packet; 0 or -1).
    virtual uint64_t NextPacketNumber() { return 0; }
    // An adapter that does not override this refuses every start number, and the default
    // NextPacketNumber reports 0 to match. The cast to void only keeps the unused argument from
    // raising a warning.
    virtual int32_t SetStartPacketNumber(uint64_t first)
    {
        (void)first;
        return -1;
    }
};

class LsquicFoundationAdapter : public FoundationAdapter {
public:
    // The secrets are copied; the copies are wiped with the adapter.
    LsquicFoundationAdapter(uint32_t scid, uint32_t dcid, uint32_t logLevel, PedLogSink sink,
                            uint32_t connId, const PedSecurityParams& security);
    ~LsquicFoundationAdapter() override;

    int32_t OnPacketSend(uint8_t* data, uint16_t length, const ExtInfo& ext) override;
    int32_t OnDgWrite(uint8_t* buffer, uint32_t capacity, uint32_t& written, int& more,
                      uint32_t& tag) override;
    int32_t OnDgRead(const uint8_t* data, uint32_t length, const ExtInfo& ext) override;
    int32_t OnStreamWrite(uint32_t ssrc, int& more) override;
    int32_t OnStreamRead(uint32_t ssrc) override;
    int32_t OnBWChange(uint32_t bwe, uint32_t ccBwe) override;
    int32_t OnQosChange(float loss, uint32_t rtt, int lossPresent) override;

    void RegDataReceiver(DataReciver* receiver) override;
    void RegDataSource(DataSource* source) override;
    void RegQosListener(QosListener* listener) override;
    void RegBWListener(BWListener* listener) override;
    int32_t CreateConnection() override;
    int32_t DestroyConnection() override;
    int32_t CreateStream(uint32_t ssrc, uint8_t priority) override;
    int32_t DestroyStream(uint32_t ssrc) override;
    int32_t RecvPkt(const uint8_t* data, uint32_t length, uint8_t* buf1, uint32_t buf2) override;
    int32_t Process(uint32_t& idle) override;
    int32_t SetCcParams(const QueltoCcParams& params) override;
    int32_t SetAckSendMode(QueltoAckSendMode mode) override;
    int32_t SetEnableTS4OWD(uint8_t enable) override;
    int32_t SetMaxPacketSize(uint32_t size) override;
    int32_t SetMaxStreamsNum(uint32_t num) override;
    int32_t WriteData(uint32_t ssrc, const uint8_t* data, uint32_t length) override;
    int32_t ReadReliableData(uint32_t ssrc, uint8_t* buffer, uint32_t length) override;
    int32_t StreamFlush(uint32_t ssrc) override;
    uint32_t GetFoundHeadLen() override;
    void SetDgFlag(int flag) override;
    void SetStreamFlag(uint32_t ssrc, int flag) override;
    int32_t UpdateLogLevel(uint32_t level) override;
    int32_t UpdateScene(uint32_t scene) override;
    int32_t PerceptToTargetrate(uint32_t kbps) override;
    void OnConnectionDestroyed() override;
    bool IsConnected() override;
    uint64_t AcceptedPackets() override;
    uint64_t NextPacketNumber() override;
    int32_t SetStartPacketNumber(uint64_t first) override;

    // Returns the member itself, so the reference dies with the adapter, and access through it
    // does not take m_section.
    PedContext& Context() { return m_ctx; }

private:
    uint32_t m_scid;
    uint32_t m_dcid;
    uint32_t m_logLevel;
    uint32_t m_connId;
    PedLogSink m_sink;
    DataReciver* m_receiver = nullptr;
    DataSource* m_source = nullptr;
    BWListener* m_bwListener = nullptr;
    QosListener* m_qosListener = nullptr;
    // The engine is given addresses inside this object: its settings, its stream interface context
    // and the context itself as handler. The adapter must therefore stay at one address while the
    // engine exists.
    PedContext m_ctx;
    uint8_t m_connected = 0;
    CriticalSection m_section;
    std::vector<uint8_t> m_sendSecret;
    std::vector<uint8_t> m_recvSecret;
    std::vector<char> m_method;
    // PedInit stores just a pointer to the security parameters in the context, and
    // ClientProgConnect reads through it. The structure therefore needs storage that lasts longer
    // than a local variable would.
    PedSecurityParams m_security;
};

#else  // the media library's build

class FoundationAdapter {
public:
    FoundationAdapter(uint32_t scid, uint32_t dcid, uint32_t logLevel, PedLogSink sink, uint32_t connId);
    virtual ~FoundationAdapter();
    // A copy would hold a second PedContext with the same engine and connection pointers, while
    // the kit would go on calling back with the address of the first.
    FoundationAdapter(const FoundationAdapter&) = delete;
    FoundationAdapter& operator=(const FoundationAdapter&) = delete;

    virtual int32_t CreateConnection();
    // The kit callbacks are process-wide pointers, one set for all adapters, so registering
    // replaces whatever was there. They have to be set before PedInit, because the kit can call
    // back while the connection is being started.
    virtual void RegisterAllCB();
    virtual void RegDataReceiver(DataReciver* receiver);
    virtual void RegDataSource(DataSource* source);
    virtual void RegBWListener(BWListener* listener);
    virtual void RegQosListener(QosListener* listener);

    virtual int32_t DestroyConnection();
    virtual int32_t CreateStream(uint32_t ssrc, uint8_t priority);
    virtual int32_t DestroyStream(uint32_t ssrc);
    virtual int32_t RecvPkt(const uint8_t* data, uint32_t length);
    virtual int32_t Process(uint32_t& idle);
    virtual void SetDgFlag(int flag);
    virtual void SetStreamFlag(uint32_t ssrc, int flag);
    virtual int32_t SetCcParams(const QueltoCcParams& params);
    virtual int32_t SetAckSendMode(QueltoAckSendMode mode);
    virtual int32_t SetEnableTS4OWD(uint8_t enable);
    virtual int32_t SetMaxPacketSize(uint32_t size);
    virtual int32_t SetMaxStreamsNum(uint32_t num);
    virtual int32_t UpdateLogLevel(uint32_t level);
    virtual int32_t UpdateScene(uint32_t scene);
    virtual int32_t PerceptToTargetrate(uint32_t kbps);

    virtual int32_t WriteData(uint32_t ssrc, const uint8_t* data, uint32_t length);
    virtual int32_t StreamFlush(uint32_t ssrc);
    virtual int32_t ReadReliableData(uint32_t ssrc, uint8_t* buffer, uint32_t length);
    virtual uint32_t GetFoundHeadLen();

    // Whether the QUIC connection is up: false after a failed start too.
    virtual bool IsConnected();

    virtual int32_t OnPacketSend(uint8_t* data, uint32_t length, ExtInfo* ext);
    virtual int32_t OnDgWrite(SDgWriteParams* params, ExtInfo* ext);
    virtual int32_t OnStreamWrite(uint64_t id, uint32_t* more);
    virtual int32_t OnDgRead(uint8_t* data, uint32_t length, ExtInfo* ext);
    virtual int32_t OnStreamRead(uint64_t id);
    virtual void OnBWChange(uint32_t bwe, uint32_t ccBwe);
    virtual void OnQosChange(float loss, uint32_t rtt, int lossPresent, float factor);

    // The static functions have no object of their own: the client layer passes the context's
    // adapter pointer as the first argument. A void pointer carries no type, so it must be cast
    // back to the very type it was made from.
    static int32_t OnSPacketSend(void* adapter, uint8_t* data, uint32_t length, ExtInfo* ext);
    static int32_t OnSDgWrite(void* adapter, SDgWriteParams* params, ExtInfo* ext);
    static int32_t OnSStreamWrite(void* adapter, uint64_t id, uint32_t* more);
    static int32_t OnSDgRead(void* adapter, uint8_t* data, uint32_t length, ExtInfo* ext);
    static int32_t OnSStreamRead(void* adapter, uint64_t id);
    static void OnSBWChange(void* adapter, uint32_t bwe, uint32_t ccBwe);
    static void OnSQosChange(void* adapter, float loss, uint32_t rtt, int lossPresent, float factor);
    static void OnConnectionDestroyed(void* adapter);

    PedContext& Context() { return m_ctx; }

private:
    uint32_t m_scid;
    uint32_t m_dcid;
    uint32_t m_logLevel;
    uint32_t m_connId;
    PedLogSink m_sink;
    DataReciver* m_receiver = nullptr;
    DataSource* m_source = nullptr;
    BWListener* m_bwListener = nullptr;
    QosListener* m_qosListener = nullptr;
    PedContext m_ctx;
    uint8_t m_connected = 0;
    CriticalSection m_section;
};

#endif

}  // namespace tarn

#endif
