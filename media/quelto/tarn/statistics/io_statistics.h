// Send and receive counters of a connection and per-stream send timing.
#ifndef TARN_STATISTICS_IO_STATISTICS_H
#define TARN_STATISTICS_IO_STATISTICS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "statistics/tarn_stat_records.h"

namespace tarn {

// Called from the connection's send, receive and processing paths, which may
// run on different threads: every counter is guarded by one lock.
class SimpleIOStatistics {
public:
    // The name is more than a log label: UpdateStatistics picks the delays to log by it.
    SimpleIOStatistics(const std::string& name, const TarnPacketId& id);

    void UpdateSendBytes(uint32_t bytes, bool isRtcp);
    void UpdateRecvBytes(uint32_t bytes);
    void UpdateSendDelay(uint64_t us);
    void UpdateRecvDelay(uint64_t us);
    // Closes a period when due; the bitrates and average delays change only here.
    void UpdateStatistics(uint64_t nowMs, bool log);

    uint32_t GetSendBR() const;
    uint32_t GetRecvBR() const;
    uint64_t GetSendCount() const;
    uint64_t GetSendBytes() const;
    uint32_t GetSendDelay() const;
    uint32_t GetRecvDelay() const;
    // Changes state: it remembers the count it has reported.
    bool HadRtpSend();

    uint64_t GetRecvCount() const;
    uint64_t GetRecvBytes() const;
    uint64_t GetMaxSendDelay() const;

private:
    // Mutable so that the const getters can lock as well.
    mutable CriticalSection m_lock;
    // Milliseconds, 0 until the first UpdateStatistics call.
    uint64_t m_lastUpdateTime = 0;
    // Shortest period, in milliseconds.
    uint64_t m_interval = 1000;
    // Bitrates in kbit/s of the last closed period.
    uint32_t m_sendBR = 0;
    uint32_t m_recvBR = 0;
    uint64_t m_totalSendBytes = 0;
    uint64_t m_totalRecvBytes = 0;
    // Period values restart at zero with each closed period, while the totals keep growing.
    uint32_t m_periodSendBytes = 0;
    uint32_t m_periodRecvBytes = 0;
    uint64_t m_sendCount = 0;
    uint64_t m_rtcpCount = 0;
    uint64_t m_rtpCount = 0;
    // RTP count at the last HadRtpSend that returned true.
    uint64_t m_lastRtpCount = 0;
    uint64_t m_recvCount = 0;
    uint64_t m_sendDelaySum = 0;
    uint64_t m_recvDelaySum = 0;
    uint32_t m_periodSendCount = 0;
    uint32_t m_periodRecvCount = 0;
    uint32_t m_periodSendDelayCount = 0;  // packets that reported a send delay
    // Delays are in microseconds.
    uint64_t m_avgSendDelay = 0;
    uint64_t m_avgRecvDelay = 0;
    uint64_t m_maxSendDelay = 0;
    uint64_t m_maxRecvDelay = 0;
    std::string m_name;
    TarnPacketId m_id;
};

// Per-stream timing with one lock per slot, so streams don't block each other. It can't be copied.
class InnerStats {
public:
    // Stream ids index the slots directly, so valid ids are 0 to 63.
    static constexpr uint32_t kSlotCount = 64;

    explicit InnerStats(const TarnPacketId& id);
    ~InnerStats();
    InnerStats(const InnerStats&) = delete;
    InnerStats& operator=(const InnerStats&) = delete;

    void UpdateIn(uint32_t streamId, uint32_t enabled, uint64_t inTimeUs, ExtInfo& info);
    void UpdateSendDelay(uint32_t streamId, uint64_t inTimeUs);
    void GetStats(uint32_t streamId, StreamSendPktStatistic& pkt, StreamSendFrameStatistic& frame);
    void AddARecord(uint32_t streamId);
    void DeleteARecord(uint32_t streamId);

    bool HasRecord(uint32_t streamId);
    // Test hook: steady-clock microseconds.
    void SetNowFunction(std::function<uint64_t()> now) { m_now = std::move(now); }

private:
    // All times are in microseconds. The entry side and the send side have separate periods, which
    // close independently.
    struct Record {
        uint32_t framesIn = 0;
        uint64_t inDelaySum = 0;
        uint64_t inDelayMax = 0;
        uint64_t inPeriodStart = 0;
        uint32_t periodPackets = 0;
        uint64_t sendDelaySum = 0;
        uint64_t sendDelayMax = 0;
        uint32_t totalPackets = 0;
        // The last* results stay readable while the next period is being filled.
        uint64_t lastAvgDelay = 0;
        uint32_t lastPacketRate = 0;
        uint64_t lastMaxDelay = 0;
        // Gap count and gap time restart when GetStats reads them.
        uint32_t gapCount = 0;
        uint64_t gapTime = 0;
        // 0 until the first packet is sent, which keeps the first one from counting as a gap.
        uint64_t lastSendTime = 0;
        uint64_t sendPeriodStart = 0;
    };
    bool CheckId(uint32_t streamId) const;
    uint64_t Now() const;

    TarnPacketId m_id;
    // Null while a stream has no record; slot i is guarded by m_locks[i].
    std::unique_ptr<Record> m_records[kSlotCount];
    CriticalSection m_locks[kSlotCount];
    std::function<uint64_t()> m_now;
};

}  // namespace tarn

#endif
