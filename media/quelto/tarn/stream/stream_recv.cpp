// The receive side of the stream base: it acts for direction 2 only, so the
// stream carrier's single class and the receive stream share one copy.
#include "base/tarn_log.h"
#include "stream/tarn_stream.h"

namespace tarn {

bool TarnStreamImpl::CheckMaxSn()
{
    ReadLockScoped guard(m_tailLock);
    return m_tailFlag != 0;
}

SeqType TarnStreamImpl::GetMaxReceivedSn()
{
    ReadLockScoped guard(m_tailLock);
    return m_tailLastSeq;
}

void TarnStreamImpl::SetTailAck(bool on)
{
    WriteLockScoped guard(m_tailLock);
    m_tailFlag = on ? 1 : 0;
}

void TarnStreamImpl::GetRtcpStatistics(RtcpPacketReportBlockItem& block)
{
    block.ssrc = m_recvSsrc;
}

uint32_t TarnStreamImpl::GetRecvPacketRate() const
{
    const int32_t r = m_recvPktSnRate.load();
    return r > 0 ? static_cast<uint32_t>(r) : 0;
}

void TarnStreamImpl::NotifyIdrRequest(uint64_t nowMs)
{
    if (m_attr.streamType != 0) {
        return;
    }
    const uint64_t twice = 2ull * (static_cast<uint64_t>(m_upDelay) + m_rtt);
    const uint64_t interval = twice > 200 ? twice : 200;
    if (m_hasIdrRequest && nowMs - m_lastIdrRequest < interval) {
        return;
    }
    m_hasIdrRequest = true;
    m_lastIdrRequest = nowMs;
    if (m_events != nullptr) {
        m_events->NotifyIdrRequest(m_packetId.streamId);
        TARN_LOG_ID(kTraceInfo, m_packetId, "Idr request");
    }
}

}  // namespace tarn
