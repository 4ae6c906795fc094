/*
 * Stores the latest send and receive statistics as whole copies under a read-write lock, and lets
 * the derived class accumulate after each store.
 */
#include "queltoAdapter/QueltoStatsBase.h"

#include <cstring>

namespace streamCarrier {

QueltoStatsBase::QueltoStatsBase()
{
    // Zeroed so that a getter called before the first store returns zeros.
    std::memset(&m_recvStats, 0, sizeof(m_recvStats));
    std::memset(&m_sendStats, 0, sizeof(m_sendStats));
}

void QueltoStatsBase::SetQueltoSendStats(QueltoStreamSendStats& stats)
{
    WriteLockScoped lk(m_lock);
    m_sendStats = stats;
    Accumulate();
}

void QueltoStatsBase::SetQueltoRecvStats(QueltoStreamRecvStats& stats)
{
    WriteLockScoped lk(m_lock);
    m_recvStats = stats;
    Accumulate();
}

void QueltoStatsBase::GetQueltoSendStats(QueltoStreamSendStats& stats)
{
    ReadLockScoped lk(m_lock);
    stats = m_sendStats;
}

void QueltoStatsBase::GetQueltoRecvStats(QueltoStreamRecvStats& stats)
{
    ReadLockScoped lk(m_lock);
    stats = m_recvStats;
}

}  // namespace streamCarrier
