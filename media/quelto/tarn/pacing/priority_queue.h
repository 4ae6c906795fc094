// Send queue of one media connection: per-stream packet queues for the
// datagram streams, one queue for connection-level RTCP, per-stream frame
// queues for the reliable streams, and the per-stream figures the connection
// reads back. The subclasses decide which datagram goes next.
#ifndef TARN_PACING_PRIORITY_QUEUE_H
#define TARN_PACING_PRIORITY_QUEUE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "pacing/packet_queue.h"
#include "pacing/pacing_types.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "statistics/tarn_stat_records.h"

namespace tarn {

// Buffered-time and NACK-rate bookkeeping of one datagram stream.
struct PQTimeStatic {
    uint32_t streamType = 0;
    uint8_t sampleCountdown = 10;
    uint64_t bufferedTimeSum = 0;  // ms
    uint32_t sampleCount = 0;
    uint64_t avgBufferedTime = 0;  // ms
    uint32_t nackBytes = 0;
    uint32_t nackBitrate = 0;  // kbps
};

class PriorityQueue {
public:
    typedef BufferWrapper<RtpPacket> PacketBuf;
    // Steady clock in ms; tests replace it.
    typedef uint64_t (*NowMsFunc)();

#if defined(TARN_BUILD_CARRIER)
    static constexpr uint32_t kDefaultRRSize = 1500;
#else
    static constexpr uint32_t kDefaultRRSize = 1450;
#endif
    static constexpr uint32_t kStatisticsPeriodMs = 500;
    static constexpr uint16_t kNoPriority = 256;

    static PriorityQueue* Create(uint32_t id, QueltoSendScheduling mode);

    virtual ~PriorityQueue();
    // The next datagram, or null; the caller owns the returned reference.
    // isRtcp is set for RTCP-queue packets (and NACK packets in this
    // library's build); the caller initialises it to false.
    virtual PacketBuf* DequeuePacket(bool& isRtcp) = 0;

    void AddStream(uint32_t ssrc, QueltoStreamType type, uint8_t priority);
    void EraseStream(uint32_t ssrc);

    // 0 when queued (the queue holds one reference), -1 when the packet's
    // SSRC has no queue (nothing is kept).
    int32_t EnqueuePacket(PacketBuf& packet, bool isRtcp);

    // 0 when queued: the frame then belongs to the queue, which deletes it
    // with its data once written or cleared. -1 when the SSRC has no
    // reliable queue: the frame stays the caller's.
    int32_t EnqueueFrame(uint32_t ssrc, StreamFrame& frame);
    StreamFrame* GetFrameAddrToSend(uint32_t ssrc);
    // 0, or -1 when the stream has no frame.
    int32_t DequeueFrame(uint32_t ssrc, uint32_t usedLen);

    void ClearQueue(uint32_t ssrc, bool isDatagram, bool partial, uint32_t timestamp);

    bool HaveDataGram();
    std::vector<uint32_t> HaveStreamDataList();
    uint64_t GetStreamByteSize(uint32_t ssrc);
    SeqType GetStreamMaxSendSn(uint32_t ssrc);
    // connection: the RTCP bitrate; otherwise the stream's NACK bitrate
    // (kbps). The stream carrier's build keeps no rates and answers 0.
    uint32_t GetRtcpBr(uint32_t ssrc, bool connection);
    void SetRRSize(uint32_t size);
#if !defined(TARN_BUILD_CARRIER)
    void EnableOverSendingStream(uint32_t ssrc);
    void DisableOverSendingStream(uint32_t ssrc);
#endif

    void GetBufferedTime(uint64_t nowMs, std::map<uint32_t, uint64_t>& out);
    void UpdateStatistics(uint64_t nowMs, std::map<uint32_t, uint64_t>& out);

    static bool IsDataGram(QueltoStreamType type) { return type < 3; }
    bool InDataGramMap(uint32_t ssrc);
    bool InStreamMap(uint32_t ssrc);

    void SetNowMsFunc(NowMsFunc now) { m_nowMs = now; }
    uint32_t GetRRSize() const { return m_rrSize; }
    QueltoSendScheduling GetSchedulingMode() const { return m_schedulingMode; }

protected:
    struct DataGramStream {
        PacketQueue<PacketBuf*> queue;
        SeqType maxSendSn;  // under the queue's byte section
        PQTimeStatic timeStatic;
        uint32_t rrQuota = 0;
        bool hasQuota = false;
    };
    typedef std::map<uint32_t, std::unique_ptr<DataGramStream>> DataGramMap;
    typedef std::map<uint8_t, std::set<uint32_t>> PrioSets;

    PriorityQueue(uint32_t id, QueltoSendScheduling mode);

    // All of these run under the datagram lock the caller holds.
    int32_t DequeueRtcp(bool& isRtcp, PacketBuf*& packet);
    PacketBuf* GetPackFromQ(bool rtcp, uint32_t ssrc);
    PacketBuf* GetPackFromStream(DataGramStream& stream);
    PacketBuf* GetPack2Clear(uint32_t ssrc, uint32_t timestamp);
    void ClearDataGram(uint32_t ssrc, bool partial, uint32_t timestamp);
    void ClearStream(uint32_t ssrc);
    void UpdateIter(uint32_t ssrc);
    void EraseStreamForSP(uint32_t ssrc);
    void CalcBufferedTime(PacketBuf* packet);
    void CalcBufferedTime(PacketBuf* packet, PQTimeStatic& stat);
    // NACK accounting and the buffered-time sample of a packet of stream.
    PacketBuf* FinishStreamPacket(PacketBuf* packet, DataGramStream& stream, bool& isRtcp);
#if !defined(TARN_BUILD_CARRIER)
    bool IsOverSending(uint32_t ssrc);
#endif

    uint32_t m_id;
    QueltoSendScheduling m_schedulingMode;

    RWLock m_dataGramLock;
    DataGramMap m_dataGramMap;
    uint32_t m_rrSize = kDefaultRRSize;
    DataGramMap::iterator m_rrIter;
    PrioSets m_prioSets;
    uint16_t m_curPriority = kNoPriority;
    std::set<uint32_t>::iterator m_curPos;
    bool m_hasCurPos = false;

    PacketQueue<PacketBuf*> m_rtcpQueue;
#if !defined(TARN_BUILD_CARRIER)
    uint32_t m_rtcpBytes = 0;
    uint32_t m_rtcpBitrate = 0;
    RWLock m_overSendingLock;
    std::unordered_set<uint32_t> m_overSendingSet;
    // Size of the set, so that a dequeue skips the lock while it is empty.
    std::atomic<uint32_t> m_overSendingNum{0};
#endif

    uint64_t m_lastStatisticsTime = 0;
    uint64_t m_lastBufferedTime = 0;

    RWLock m_streamLock;
    std::unordered_map<uint32_t, std::unique_ptr<PacketQueue<StreamFrame*>>> m_streamMap;

    NowMsFunc m_nowMs;
};

// Byte-deficit round robin over the datagram streams in SSRC order.
class PriorityQueueRR : public PriorityQueue {
public:
    explicit PriorityQueueRR(uint32_t id);
    ~PriorityQueueRR() override = default;
    PacketBuf* DequeuePacket(bool& isRtcp) override;

private:
    int32_t GetNextSsrc(uint32_t& ssrc);
    int32_t CanBeSent(DataGramStream& stream);
    uint32_t GetFrontLen(DataGramStream& stream);
};

// The most important priority level with data goes first; streams of one
// level take turns packet by packet.
class PriorityQueueSP : public PriorityQueue {
public:
    explicit PriorityQueueSP(uint32_t id);
    ~PriorityQueueSP() override = default;
    PacketBuf* DequeuePacket(bool& isRtcp) override;

private:
    PacketBuf* GetPackInSamePrioSet(uint8_t priority, std::set<uint32_t>& set, bool hasPosition,
                                    std::set<uint32_t>::iterator position, uint32_t& ssrc,
                                    DataGramStream*& stream);
    void CheckEnableOverSend(PacketBuf* packet, std::set<uint32_t>::iterator position, uint8_t priority);
};

}  // namespace tarn

#endif
