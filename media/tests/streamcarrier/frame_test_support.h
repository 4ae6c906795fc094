// A minimal frame-mode stream over the stream base for the plumbing tests, the
// plain data-out callback that reaches it through the registry, and a table of
// engine functions that records or refuses single calls.
#ifndef SC_FRAME_TEST_SUPPORT_H
#define SC_FRAME_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "queltoAdapter/QueltoAdapter.h"
#include "queltoAdapter/QueltoContext.h"
#include "queltoAdapter/QueltoStatsBase.h"
#include "queltoAdapter/QueltoStreamBase.h"

namespace sctest {

int32_t OnTestRealTimeData(uint32_t userId, const uint8_t* data, uint32_t length, const QueltoRealTimeDataInfo* info);

// Counts the snapshots handed to it.
class TestStats : public streamCarrier::QueltoStatsBase {
public:
    void Accumulate() override { ++accumulated; }
    void CalculatePeriodFromLastCall(int64_t) override {}
    int accumulated = 0;  // under the snapshot's write lock
};

class TestStream : public streamCarrier::QueltoStreamBase {
public:
    TestStream(QueltoConnHandle* conn, uint32_t ssrc, uint32_t remoteSsrc, streamCarrier::QueltoStreamDirection dir,
               QueltoStreamType type = 2)
        : QueltoStreamBase(conn, ssrc, dir, type, ExtLogInfo(), 1), m_remoteSsrc(remoteSsrc)
    {
        m_statsObject = &stats;
    }
    ~TestStream() override { m_statsObject = nullptr; }
    TestStats stats;
    void UnInit() override { (void)QueltoStreamDeleteAdaptor(__PRETTY_FUNCTION__, __LINE__); }
    void PeerBitrateReport(uint32_t, uint32_t) override {}
    void GetStreamBitrate(uint32_t& notified, uint32_t& stream) override { notified = stream = 0; }
    int32_t CreateUpStream() override { return Create(1); }
    int32_t CreateDownStream() override { return Create(2); }

    void SetZidiriModeForTest(uint32_t mode) { m_zidiriMode = mode; }

    int32_t OnRealTimeData(const uint8_t* data, uint32_t length)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_received.emplace_back(data, data + length);
        m_cv.notify_all();
        return 0;
    }
    // Waits until `count` messages arrived or the time is up; a copy of them.
    std::vector<std::vector<uint8_t>> WaitReceived(size_t count, int seconds)
    {
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return m_received.size() >= count; });
        return m_received;
    }

private:
    int32_t Create(uint32_t direction)
    {
        if (!IsInitValid()) {
            return -2;
        }
        QueltoStreamAttrParams attr{static_cast<uint32_t>(m_streamType), 20, m_ssrc, m_remoteSsrc, direction};
        if (QueltoStreamCreateAdaptor(__PRETTY_FUNCTION__, __LINE__, m_streamId, &attr) != 0) {
            return -1;
        }
        // Retransmission on, no FEC.
        QueltoErrorCorrectionParams ec{0, 1};
        if (QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 2, &ec) != 0) {
            return -1;
        }
        if (direction == 2) {
            QueltoStreamDataOutCallback out;
            std::memset(&out, 0, sizeof(out));
            out.onRealTimeData = &OnTestRealTimeData;
            return QueltoStreamRegDataOutCallbackAdaptor(__PRETTY_FUNCTION__, __LINE__, &out);
        }
        return 0;
    }

    uint32_t m_remoteSsrc;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::vector<uint8_t>> m_received;
};

// The registry's plain data-out callback: the stream by its id, then its handler.
inline int32_t OnTestRealTimeData(uint32_t userId, const uint8_t* data, uint32_t length,
                                  const QueltoRealTimeDataInfo*)
{
    std::shared_ptr<TestStream> s =
        std::dynamic_pointer_cast<TestStream>(streamCarrier::QueltoContext::Instance().GetStream(static_cast<int32_t>(userId)));
    return s != nullptr ? s->OnRealTimeData(data, length) : -1;
}

// A stream registered with the context and initialised on the connection.
inline std::shared_ptr<TestStream> MakeStream(QueltoConnHandle* conn, int32_t connId, uint32_t ssrc,
                                              uint32_t remoteSsrc, streamCarrier::QueltoStreamDirection dir,
                                              QueltoStreamType type, int32_t* initResult = nullptr)
{
    auto s = std::make_shared<TestStream>(conn, ssrc, remoteSsrc, dir, type);
    const int32_t id = streamCarrier::QueltoContext::Instance().CreateStream(ssrc, s);
    const int32_t rc = id < 0 ? -1 : s->Init(connId, id);
    if (initResult != nullptr) {
        *initResult = rc;
    }
    return s;
}

inline void DropStream(const std::shared_ptr<TestStream>& s)
{
    if (s != nullptr) {
        s->UnInit();
        streamCarrier::QueltoContext::Instance().DeleteStream(s->GetStreamId());
    }
}

// Installs a table for its lifetime: the engine's, with the entries a test replaces.
class ScopedApiTable {
public:
    ScopedApiTable() : table(QueltoEngineApiTable()) {}
    ~ScopedApiTable() { QueltoAdapterSetTableForTest(nullptr); }
    void Install() { QueltoAdapterSetTableForTest(&table); }
    QueltoApiTable table;
};

}  // namespace sctest

#endif
