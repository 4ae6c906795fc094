// The send stream's side of the RTCP feedback: tail acknowledgements,
// long-term reference requests and loss analysis with the LTR switch,
// key-frame requests and audio network summaries.
#include <algorithm>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "rtp/rtp_sender.h"
#include "statistics/rtcp_process_xr.h"
#include "stream/tarn_stream.h"
#include "zorvic.h"

namespace tarn {

namespace {

constexpr uint32_t kXrChunkLimit = 300;
constexpr uint32_t kLtrBadRttMs = 140;
constexpr float kLtrBadLoss = 0.35f;
constexpr uint32_t kLtrMinEncBitrate = 121;
constexpr uint64_t kLtrHoldMs = 60000;

}  // namespace

void TarnStreamImpl::ProcessRtcpMaxsn(uint32_t value)
{
    SeqType s(static_cast<uint16_t>(value & 0xFFFFu));
    if (m_rtpSender != nullptr && m_rtpSender->GetLastSeqNum().IsBigSeqNumMode()) {
        s.SetHighSeqNum(static_cast<uint16_t>(value >> 16));
    }
    if (!m_maxAckedSeq.IsValid() || m_maxAckedSeq < s) {
        m_maxAckedSeq = s;
    }
}

bool TarnStreamImpl::ProcessRtcpRpsi(TarnLtrfFeedback& feedback)
{
    if (!m_enableLtrf || feedback.frameTimestamp == 0 || m_eventEnabled.ltr == 0) {
        return false;
    }
    feedback.useLtr = m_useLtrf ? 1 : 0;
    feedback.rtt = m_meanRtt;
    feedback.aveLostRate = m_avgLossRate;
    TARN_LOG_ID(kTraceInfo, m_packetId, "frameTs %u, rtt %u, useLtrf %d, lossRate %.2f", feedback.frameTimestamp,
                feedback.rtt, m_useLtrf ? 1 : 0, static_cast<double>(m_avgLossRate));
    if (m_events != nullptr) {
        m_events->NotifyLtrEvent(m_packetId.streamId, feedback);
    }
    m_ltrFrameTs = feedback.frameTimestamp;
    return true;
}

void TarnStreamImpl::ProcessRtcpXrLossRle(RtcpPacketXRLossRLEItem& item)
{
    if (!m_enableLtrf || m_eventEnabled.ltr == 0) {
        return;
    }
    if (item.numChunkBytes > kXrChunkLimit) {
        TARN_LOG_ID(kTraceError, m_packetId, "BeginSeq %u, EndSeq %u", item.beginSeq, item.endSeq);
        return;
    }
    uint8_t bits[kXrChunkLimit] = {};
    if (memcpy_s(bits, sizeof(bits), item.chunks, kXrChunkLimit) != 0) {
        return;
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "m_lastPktStSnInXr %u, m_lastPktEdSnInXr %u, begin %u, end %u",
                m_lastPktStSnInXr, m_lastPktEdSnInXr, item.beginSeq, item.endSeq);
    if (item.beginSeq == m_lastPktStSnInXr || item.endSeq == m_lastPktEdSnInXr) {
        return;  // analysed already
    }
    if (m_xr == nullptr) {
        return;
    }
    const uint32_t rate = GetSendRates().frameRate;
    const XrLossResult r = m_xr->AnalyzeLostDistribution(item.beginSeq, item.endSeq, bits, rate != 0 ? rate : m_frameRate);
    m_avgLossRate = r.avgLossRate;
    m_lastPktStSnInXr = item.beginSeq;
    m_lastPktEdSnInXr = item.endSeq;
    SetLtrFeedback(r.overThresholdCount);
}

void TarnStreamImpl::SetLtrFeedback(uint16_t lossTimes, uint64_t nowMs)
{
    TARN_LOG_ID(kTraceInfo, m_packetId,
                "meanrtt %u, losttimes %u, m_avgLossRate %.2f, m_encBitrate %u, m_useLtrf %d, nowtime %llu,"
                "m_enbleUseLtrTime %llu, framets %u",
                m_meanRtt, lossTimes, static_cast<double>(m_avgLossRate), m_encBitrate, m_useLtrf ? 1 : 0,
                static_cast<unsigned long long>(nowMs), static_cast<unsigned long long>(m_enbleUseLtrTime),
                m_ltrFrameTs);
    const bool bad = (lossTimes >= 2 && m_meanRtt > kLtrBadRttMs) || m_avgLossRate > kLtrBadLoss;
    TarnLtrfFeedback fb;
    fb.frameTimestamp = m_ltrFrameTs;
    fb.rtt = m_meanRtt;
    fb.aveLostRate = m_avgLossRate;
    if (bad && !m_useLtrf && m_encBitrate >= kLtrMinEncBitrate) {
        m_useLtrf = true;
        m_enbleUseLtrTime = nowMs;
        TARN_LOG_ID(kTraceInfo, m_packetId, "is to use LTRF");
        fb.useLtr = 1;
        if (m_events != nullptr) {
            m_events->NotifyLtrEvent(m_packetId.streamId, fb);
        }
    } else if (!bad && m_useLtrf && nowMs - m_enbleUseLtrTime > kLtrHoldMs) {
        m_useLtrf = false;
        fb.useLtr = 0;
        if (m_events != nullptr) {
            m_events->NotifyLtrEvent(m_packetId.streamId, fb);
        }
        TARN_LOG_ID(kTraceInfo, m_packetId, "is not to use LTRF");
    }
}

void TarnStreamImpl::ProcessRtcpIdrRequest(RtcpPacketPSFBFIRItem& item)
{
    TARN_LOG_ID(kTraceDebug, m_packetId, "Rtcp packrt Fir item seqNum %u", item.seqNum);
    if (m_eventEnabled.keyFrameRequest == 0) {
        return;
    }
    ++m_firCount;
    NotifyIdrRequest();
}

void TarnStreamImpl::ProcessRtcpAudioNetInfo(AudioNetInfo& info)
{
    if (m_fecType == kFecTypeRed && m_fecEnc != nullptr) {
        m_fecEnc->UpdataNetInfo(info);
    }
}

}  // namespace tarn
