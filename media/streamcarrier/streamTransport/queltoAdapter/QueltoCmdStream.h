// One frame-mode command stream: user commands and the connection's control
// messages as real-time messages of the engine, kept in order on receipt when
// asked to.
#ifndef QUELTO_CMD_STREAM_H
#define QUELTO_CMD_STREAM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StreamCarrierCmdStream.h"
#include "queltoAdapter/QueltoStatsBase.h"
#include "queltoAdapter/QueltoStreamBase.h"
#include "queltoAdapter/RtcCmdProtocol.h"

namespace streamCarrier {

// What the connection takes from a receiving command stream.
class IInternalCmdStreamCallback {
public:
    virtual void OnPeerBandwidthReport(uint32_t ssrc, uint16_t bitrate) = 0;
    virtual void OnRemoteReportUserBitrate(uint64_t userUid, uint32_t ssrc, uint32_t bitrate) = 0;
    // The peer's pause and resume lists (internal element 10).
    virtual void NotifyStreamStatus(const StreamStatusData& data) { (void)data; }

protected:
    ~IInternalCmdStreamCallback() = default;
};

class QueltoCmdStats : public QueltoStatsBase {
public:
    void Accumulate() override {}
    void CalculatePeriodFromLastCall(int64_t) override {}
};

// a - b modulo 65536, in -32768..32767.
int32_t SeqU16Diff(uint16_t a, uint16_t b);

class QueltoCmdStream : public QueltoStreamBase, public IStreamCarrierCmdDownStream, public IStreamCarrierCmdUpStream {
public:
    static constexpr uint32_t kMaxBody = 131072;
    static constexpr size_t kMaxStored = 20;

    QueltoCmdStream(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection direction,
                    std::shared_ptr<IStreamCarrierCmdDownStreamCallback> downCallback,
                    IInternalCmdStreamCallback* internalCallback, const ExtLogInfo& log, RtcCmdProtocol& cmdProtocol);
    ~QueltoCmdStream() override;

    void UnInit() override;
    void PeerBitrateReport(uint32_t, uint32_t) override {}
    void GetStreamBitrate(uint32_t& bitrate, uint32_t& streamBitrate) override;
    int32_t CreateUpStream() override;
    int32_t CreateDownStream() override;
    int32_t SendExternalCmd(bool noDstUid, uint64_t dstUid, uint8_t* data, uint32_t length) override;
    int32_t SendInternalCmd(bool noDstUid, uint64_t dstUid, uint8_t* data, uint32_t length) override;
    int32_t SendData(const TransportCmdDataInfo& info) override;
    int32_t SendInternalBitrateNotify(uint32_t ssrc, uint32_t minBitrate, uint32_t maxBitrate) override;
    int32_t GetUpStatistics(TransportCmdUpStreamStatistics& stats, bool calculatePeriod) override;
    int32_t GetDownStatistics(TransportCmdDownStreamStatistics& stats, bool calculatePeriod) override;
    int32_t SetJbDelayParams(const TransportJbDelayParams& params) override;
    int32_t SetUpStreamHighExtAttribute(TransportStreamHighAttributeType, const TransportStreamHighAttribute&) override;
    int32_t SetDowmStreamHighExtAttribute(TransportStreamHighAttributeType,
                                          const TransportStreamHighAttribute&) override;
    int32_t SetBitrateParams(uint32_t minBitrate, uint32_t maxBitrate) override;
    int32_t SetPriority(uint32_t priority) override;

    void SetParams(const TransportCmdUpParam& param);
    void SetNeedVerifySeq(bool need);
    // The carrier kind from deliveryMode and inOutType, by which the
    // connection picks the stream for its own messages. Hides the base's
    // engine stream type, which stays reachable through QueltoStreamBase.
    int32_t GetStreamType() const;
    int32_t SendAllUpStreamBitrateNotify(const std::vector<InternalCmdNotifyBitrate>& streams);

    // The receive path; calls for one stream must not overlap.
    int32_t NotifyCmdDataOutCallback(const uint8_t* data, uint32_t length, const QueltoRealTimeDataInfo* info);

private:
    int32_t SendCmdData(const TransportCmdDataInfo& info);
    int32_t SendBuilt(uint32_t builtLength, const QueltoRealTimeDataInfo& info);
    int32_t TryOutputCmdData(const uint8_t* data, uint32_t length);
    void DrainStore();
    QueltoRealTimeDataInfo MakeInfo(bool droppable) const;

    std::shared_ptr<IStreamCarrierCmdDownStreamCallback> m_downCallback;
    IInternalCmdStreamCallback* m_internalCallback;
    std::atomic<uint32_t> m_externalSentCount{0};
    uint32_t m_externalRecvCount = 0;
    std::atomic<uint32_t> m_internalSentCount{0};
    uint32_t m_internalRecvCount = 0;
    std::atomic<uint32_t> m_sentBytes{0};
    uint32_t m_recvBytes = 0;
    uint32_t m_lastRecvLogTs = 0;
    QueltoCmdStats m_stats;
    uint32_t m_deliveryMode = 0;
    uint32_t m_inOutType = 0;
    std::string m_content;
    RtcCmdProtocol& m_cmdProtocol;
    std::atomic<uint16_t> m_externalSendSeq{0};
    bool m_needVerifySeq = true;
    bool m_externalSeqKnown = false;
    uint16_t m_lastExternalSeq = 0;
    std::map<uint16_t, std::vector<uint8_t>> m_reorderStore;
    // One build buffer with room for header and entries above the largest
    // body; sends come from several threads.
    std::mutex m_buildMutex;
    std::vector<uint8_t> m_buildBuffer;
};

int32_t OnCmdDataOutCallback(uint32_t streamId, const uint8_t* data, uint32_t length,
                             const QueltoRealTimeDataInfo* info);

}  // namespace streamCarrier

#endif
