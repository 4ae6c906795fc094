// Snapshot holder of a stream's last engine statistics; each stream kind
// derives its statistics class from it.
#ifndef QUELTO_STATS_BASE_H
#define QUELTO_STATS_BASE_H

#include <cstdint>

#include "common/TransportLog.h"
#include "quelto_api.h"
#include "utils/TransportRWLock.h"

namespace streamCarrier {

class QueltoStatsBase : public TransportExtLog {
public:
    QueltoStatsBase();
    virtual ~QueltoStatsBase() = default;
    // Called with the write lock held, right after a new snapshot came in.
    virtual void Accumulate() = 0;
    virtual void CalculatePeriodFromLastCall(int64_t nowMs) = 0;

    void SetQueltoSendStats(QueltoStreamSendStats& stats);
    void SetQueltoRecvStats(QueltoStreamRecvStats& stats);
    void GetQueltoSendStats(QueltoStreamSendStats& stats);
    void GetQueltoRecvStats(QueltoStreamRecvStats& stats);

protected:
    QueltoStreamRecvStats m_recvStats;
    QueltoStreamSendStats m_sendStats;
    TransportRWLock m_lock;
};

}  // namespace streamCarrier

#endif
