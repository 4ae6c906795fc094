// Missing sequence numbers of a redundancy-coded receive stream and when
// each is due to be asked for again.
#ifndef TARN_STATISTICS_DETECT_LOSS_H
#define TARN_STATISTICS_DETECT_LOSS_H

#include <cstdint>
#include <map>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "statistics/tarn_stat_records.h"

namespace tarn {

#ifndef TARN_NET_INFO_DEFINED
#define TARN_NET_INFO_DEFINED
// The macro around it keeps the struct from being defined twice where another header provides it
// under the same guard.
struct NetInfo {
    bool outOfOrder = false;
    uint32_t jitter = 0;  // ms
};
#endif

// InputPacket feeds it and GetNackSeqNum queries it; both take m_lock, and the private helpers
// rely on their caller for locking.
class DetectLoss {
public:
    // A larger forward jump restarts tracking at the new number instead of filling the map with
    // the whole range.
    static constexpr int32_t kMaxSeqInterval = 100000;
    // Upper limit of one GetNackSeqNum result.
    static constexpr size_t kMaxNackNumbers = 21;

    DetectLoss(const TarnPacketId& id, QueltoStreamType type);
    ~DetectLoss();

    void InputPacket(const SeqType& seq, uint32_t arrival);
#if defined(TARN_BUILD_CARRIER)
    std::vector<SeqType> GetNackSeqNum(const SeqType& lastOut);
#else
    std::vector<SeqType> GetNackSeqNum(const SeqType& lastOut, uint64_t now);
#endif
    void SetNetInfo(const NetInfo& info);
    void SetClear2SeqNum(const SeqType& seq);
    // When on, the first packet may start the tracking, measured from number 0.
    void EnableFirstPktDet(bool on) { m_firstPktDet = on; }
    uint32_t GetLostSnMapSize();

private:
    struct LostEntry {
        // Times CollectDue found the entry due; above zero, the waiting time no longer matters.
        uint32_t requestCount = 0;
        SeqType seq;
        // Arrival of the packet that revealed the hole, not of the missing one.
        uint32_t arrival = 0;
    };
    void UpdateRedLostSeqNum(const SeqType& seq);
    void ClearOldSeqNumOfMap(const SeqType& clearPoint);
    bool InsertAudioNackSn(std::vector<SeqType>& out, const SeqType& lastOut, const SeqType& seq);
    std::vector<SeqType> CollectDue(const SeqType& lastOut, uint64_t now, bool onlyAfterLastOut);

    // Highest number accepted so far, invalid until tracking starts.
    SeqType m_newest;
    SeqType m_clearPoint;  // guarded by m_lock: set from the receive path too
    uint32_t m_lastArrival = 0;
    QueltoStreamType m_type;
    bool m_firstPktDet = false;
    NetInfo m_netInfo;  // guarded by m_lock
    TarnPacketId m_id;
    CriticalSection m_lock;
    std::map<SeqType, LostEntry> m_lostSeqNumMap;
};

}  // namespace tarn

#endif
