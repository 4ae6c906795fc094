// A QUIC adapter for the connection tests: it records every call, has a
// settable header length and refusals, and joins the datagram paths of two
// connections in process (a datagram one side's queue gives up arrives at
// the other side as received).
#ifndef TARN_TESTS_CONN_TEST_ADAPTER_H
#define TARN_TESTS_CONN_TEST_ADAPTER_H

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/tarn_lock.h"
#include "connection/lock_order.h"
#include "connection/tarn_connection.h"
#include "quicglue/foundation_adapter.h"

namespace conntest {

class TestAdapter : public tarn::FoundationAdapter {
public:
    struct Call {
        std::string name;
        uint64_t value;
        bool underConnLock;  // the calling thread held the connection lock
    };

    explicit TestAdapter(uint32_t headLen, bool connect)
#if !defined(TARN_BUILD_CARRIER)
        : tarn::FoundationAdapter(0, 0, 3, nullptr, 0),
#else
        :
#endif
          m_headLen(headLen), m_connect(connect)
    {
    }
    ~TestAdapter() override;

    // ---- configuration and views ----
    void Refuse(const std::string& op) { std::lock_guard<std::mutex> g(m_mu); m_refused.insert(op); }
    void SetHeadLen(uint32_t len) { m_headLen.store(len); }
    void Join(TestAdapter* peer) { m_peer.store(peer); }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_calls;
    }
    size_t Count(const std::string& op)
    {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        for (const auto& c : m_calls) {
            n += c.name == op ? 1 : 0;
        }
        return n;
    }
    bool AnyUnderConnLock()
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (const auto& c : m_calls) {
            if (c.underConnLock) {
                return true;
            }
        }
        return false;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_calls.clear();
    }
    uint64_t Delivered() const { return m_delivered.load(); }
    // Runs of Process; with hold on, Process pulls nothing from the connection.
    uint64_t Processed() const { return m_processed.load(); }
    void Hold(bool on) { m_hold.store(on); }
    // Datagrams for which the filter answers true are lost on the way to the
    // peer (set before the turns start; called on the processing thread).
    void SetDropFilter(std::function<bool(const uint8_t*, uint32_t)> drop) { m_drop = std::move(drop); }
    // Hands a datagram to this side's receiver, as the QUIC side would.
    int32_t Deliver(const uint8_t* data, uint32_t length);
    // Bytes waiting on the reliable streams, handed out by ReadReliableData.
    void AddReliable(uint32_t ssrc, const std::string& bytes)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_reliable[ssrc] += bytes;
    }

    // ---- the adapter's operations ----
    void RegDataReceiver(tarn::DataReciver* receiver) override;
    void RegDataSource(tarn::DataSource* source) override;
    void RegBWListener(tarn::BWListener* listener) override;
    void RegQosListener(tarn::QosListener* listener) override;
    int32_t CreateConnection() override { return 0; }
    int32_t DestroyConnection() override;
    int32_t CreateStream(uint32_t ssrc, uint8_t priority) override;
    int32_t DestroyStream(uint32_t ssrc) override;
#if defined(TARN_BUILD_CARRIER)
    int32_t RecvPkt(const uint8_t* data, uint32_t length, uint8_t* buf1, uint32_t buf2) override;
#else
    int32_t RecvPkt(const uint8_t* data, uint32_t length) override;
    void RegisterAllCB() override {}
#endif
    int32_t Process(uint32_t& idle) override;
    int32_t SetCcParams(const QueltoCcParams& params) override;
    int32_t SetAckSendMode(QueltoAckSendMode mode) override;
    int32_t SetEnableTS4OWD(uint8_t enable) override;
    int32_t SetMaxPacketSize(uint32_t size) override;
    int32_t SetMaxStreamsNum(uint32_t num) override;
    int32_t WriteData(uint32_t ssrc, const uint8_t* data, uint32_t length) override;
    int32_t ReadReliableData(uint32_t ssrc, uint8_t* buffer, uint32_t length) override;
    int32_t StreamFlush(uint32_t ssrc) override;
    uint32_t GetFoundHeadLen() override { return m_headLen.load(); }
    void SetDgFlag(int flag) override;
    void SetStreamFlag(uint32_t ssrc, int flag) override;
    int32_t UpdateLogLevel(uint32_t level) override;
    int32_t UpdateScene(uint32_t scene) override;
    int32_t PerceptToTargetrate(uint32_t kbps) override;
    bool IsConnected() override { return m_connected.load(); }
#if defined(TARN_BUILD_CARRIER)
    int32_t OnPacketSend(uint8_t*, uint16_t, const tarn::ExtInfo&) override { return 0; }
    int32_t OnDgWrite(uint8_t*, uint32_t, uint32_t& written, int& more, uint32_t&) override
    {
        written = 0;
        more = 0;
        return 0;
    }
    int32_t OnDgRead(const uint8_t*, uint32_t, const tarn::ExtInfo&) override { return 0; }
    int32_t OnStreamWrite(uint32_t, int& more) override
    {
        more = 0;
        return 0;
    }
    int32_t OnStreamRead(uint32_t) override { return 0; }
    int32_t OnBWChange(uint32_t, uint32_t) override { return 0; }
    int32_t OnQosChange(float, uint32_t, int) override { return 0; }
    void OnConnectionDestroyed() override {}
#endif

    // Reports of the QUIC side, handed to the listeners under the adapter's lock.
    void ReportBandwidth(uint32_t bwe, uint32_t ccBwe);
    void ReportQos(float loss, uint32_t rtt);

private:
    int32_t Record(const std::string& op, uint64_t value);

    std::atomic<uint32_t> m_headLen;
    bool m_connect;
    std::atomic<bool> m_connected{false};
    std::atomic<TestAdapter*> m_peer{nullptr};
    std::atomic<uint64_t> m_delivered{0};
    std::atomic<uint64_t> m_processed{0};
    std::atomic<bool> m_hold{false};
    std::function<bool(const uint8_t*, uint32_t)> m_drop;
    tarn::DataReciver* m_receiver = nullptr;
    tarn::DataSource* m_source = nullptr;
    tarn::BWListener* m_bw = nullptr;
    tarn::QosListener* m_qos = nullptr;
    tarn::CriticalSection m_section;  // the adapter's own recursive lock
    std::map<uint32_t, std::string> m_reliable;
    std::mutex m_mu;                  // the record
    std::vector<Call> m_calls;
    std::set<std::string> m_refused;
};

// Puts the test adapter into every connection made while it lives and keeps
// the adapters it made, newest last.
class TestAdapterScope {
public:
    explicit TestAdapterScope(uint32_t headLen = 21, bool connect = true);
    ~TestAdapterScope();
    TestAdapter* Last();
    TestAdapter* At(size_t i);
    size_t Made();
    // Adapters destroyed so far.
    static std::vector<TestAdapter*>& Destroyed();
    // The calls the last destroyed adapter saw, in order.
    static std::vector<std::string>& LastCalls();

private:
    static tarn::FoundationAdapter* Make(uint32_t connectionId, const QueltoInitParams& params, uint32_t logLevel);
};

}  // namespace conntest

#endif
