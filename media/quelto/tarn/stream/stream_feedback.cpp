// The receive stream's side of RTCP feedback: which numbers to ask for
// again, where the output stands, the sender's clear points, the LTR loss
// lists and marks, audio network summaries. It acts for direction 2 only.
#include <cstring>

#include "base/tarn_log.h"
#include "fec/fec_receiver.h"
#include "jitterbuffer/jitter_buffer.h"
#include "packet/packet_buffer.h"
#include "statistics/detect_loss.h"
#include "statistics/net_analysis.h"
#include "statistics/rtcp_process_xr.h"
#include "stream/tarn_stream.h"
#include "zorvic.h"

namespace tarn {

namespace {

constexpr uint32_t kOrsrMinAdvance = 29;
constexpr uint64_t kOrsrMinGapMs = 499;
#if defined(TARN_BUILD_CARRIER)
constexpr uint64_t kMinPresentationNackLen = 2000;
#else
constexpr int32_t kMinRateForLossRule = 10;
#endif


}  // namespace

// Returns -1 when so many numbers are missing that the list should be dropped, 0 to go on.
int32_t TarnStreamImpl::CheckLostSnSize(uint32_t size)
{
#if defined(TARN_BUILD_CARRIER)
    if (m_streamType == 2) {
        return 0;
    }
    // The cast makes the product 64 bits wide. A delay of 400 and a bitrate of 50000 give 2500,
    // which is over the floor of 2000; a list of exactly 2500 is already refused.
    const uint64_t byDelay = static_cast<uint64_t>(m_expectDelay) * m_maxBitrate / 8000;
    const uint64_t limit = byDelay > kMinPresentationNackLen ? byDelay : kMinPresentationNackLen;
    if (size >= limit) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "lost too many packets, size:%u, maxPresentationNackLen:%u", size,
                    static_cast<uint32_t>(limit));
        return -1;
    }
    return 0;
#else
    // 1.5 times the packet rate, in integers: the highest rate of the last
    // seconds, not the last one alone. A squeeze of the link lowers the rate
    // of the seconds it loses packets in, and set against that rate a gap
    // the sender can still repair passed for a stream beyond repair: the
    // whole list was dropped, and with it every frame still waiting.
    const int32_t rate = m_lossRulePktSnRate.load();
    // At a rate of 100, 149 missing numbers pass (298 < 300) and 150 do not. Rates of 10 or less
    // and stream types other than 0 are not limited.
    if (rate > kMinRateForLossRule && m_streamType == 0 && 2ull * size >= 3ull * static_cast<uint32_t>(rate)) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "lost too many packets, size: %u, m_recvPktSnRate: %u", size,
                    static_cast<uint32_t>(rate));
        return -1;
    }
    return 0;
#endif
}

// Runs under the m_processLock held by CheckRtcpNack, which has also checked m_packetBuffer.
// tooMany is set only for an oversized list; false without it means that an analyser is missing.
bool TarnStreamImpl::GetNackSnToRed(std::vector<SeqType>& list, uint64_t nowMs, bool& tooMany)
{
    if (m_detectLoss == nullptr || m_netAnalysis == nullptr) {
        return false;
    }
    m_detectLoss->SetNetInfo(m_netAnalysis->GetNetInfo(nowMs));
    if (CheckLostSnSize(m_detectLoss->GetLostSnMapSize()) != 0) {
        m_packetBuffer->ClearLostSet();
        tooMany = true;
        return false;
    }
    SeqType lastOut;
    {
        // Only the copy is made under m_framePosLock. It is taken while m_processLock is held, so
        // code that needs both must keep this order or risk a deadlock.
        CriticalSectionScoped guard(m_framePosLock);
        lastOut = m_lastOutRtp;
    }
#if defined(TARN_BUILD_CARRIER)
    list = m_detectLoss->GetNackSeqNum(lastOut);
#else
    list = m_detectLoss->GetNackSeqNum(lastOut, nowMs);
#endif
    return true;
}

// False means over the limit, with the buffer's lost set cleared; an empty list is a normal result
// and gives true.
bool TarnStreamImpl::GetLostPacketSn(std::vector<SeqType>& candidates)
{
    candidates = m_packetBuffer->GetLostPacketSeqNum();
    if (candidates.empty()) {
        return true;
    }
    if (CheckLostSnSize(static_cast<uint32_t>(candidates.size())) != 0) {
        m_packetBuffer->ClearLostSet();
        candidates.clear();
        return false;
    }
    return true;
}

// Fills list and returns true only when there are numbers to ask for; otherwise list is left as it
// was. RED streams take the numbers from m_detectLoss, the others pass the packet buffer's
// candidates through m_netAnalysis.
bool TarnStreamImpl::CheckRtcpNack(std::list<SeqType>& list, uint64_t nowMs)
{
    if (m_direction != kStreamDirRecv || m_jitterBuffer == nullptr || m_packetBuffer == nullptr) {
        return false;
    }
    std::vector<SeqType> found;
    bool tooMany = false;
    {
        // The receive path and the turn's periodic work use the same analyser.
        CriticalSectionScoped guard(m_processLock);
        if (m_fecType == kFecTypeRed) {
            (void)GetNackSnToRed(found, nowMs, tooMany);
        } else {
            std::vector<SeqType> candidates;
            tooMany = !GetLostPacketSn(candidates);
            if (!tooMany && !candidates.empty() && m_netAnalysis != nullptr) {
                found = m_netAnalysis->GetNackSeqNum(candidates);
            }
        }
    }
    if (!found.empty()) {
        list.assign(found.begin(), found.end());
        ++m_nackCount;
        return true;
    }
    // The list was given up as too long, so a key frame is requested in place of single packets.
    // m_processLock is already released here.
    if (tooMany) {
        NeedKeyFrame();
    }
    return false;
}

bool TarnStreamImpl::CheckOrsr(uint64_t nowMs, std::pair<SeqType, SeqType>& seqs)
{
    if (m_direction != kStreamDirRecv || m_jitterBuffer == nullptr) {
        return false;
    }
    CriticalSectionScoped guard(m_framePosLock);
    // Type 1 is reported from the last built frame, other types from the last one put out.
    const SeqType work = m_streamType == 1 ? m_lastBuiltWork : m_lastOutWork;
    const SeqType rtp = m_streamType == 1 ? m_lastBuiltRtp : m_lastOutRtp;
    if (!work.IsValid() || !rtp.IsValid()) {
        return false;
    }
    // Zero in either field means no report yet. After a report at 1000, number 1029 within 499 ms
    // is held back, while reaching 1030 or waiting 500 ms is enough for the next.
    if (m_lastOrsrSeq != 0 && m_lastOrsrTime != 0 && work.SeqNum() - m_lastOrsrSeq <= kOrsrMinAdvance &&
        nowMs - m_lastOrsrTime <= kOrsrMinGapMs) {
        return false;
    }
    m_lastOrsrTime = nowMs;
    m_lastOrsrSeq = work.SeqNum();
    seqs = {work, rtp};
    return true;
}

void TarnStreamImpl::ProcessRtcpOrsn(const SeqType& clearPoint)
{
    if (m_direction != kStreamDirRecv || !clearPoint.IsValid() || m_packetBuffer == nullptr) {
        return;
    }
    CriticalSectionScoped guard(m_processLock);
    // The clear point never moves back, though a repeat of the same point passes. One lock covers
    // the whole update, so the packet buffer, the loss detector and the FEC receiver move on
    // together.
    if (m_clearPoint.IsValid() && clearPoint < m_clearPoint) {
        return;
    }
    m_clearPoint = clearPoint;
    m_packetBuffer->SetClear2SeqNum(clearPoint);
    if (m_detectLoss != nullptr) {
        m_detectLoss->SetClear2SeqNum(clearPoint);
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "SetClear2SeqNum:%llu", U(clearPoint.SeqNum()));
    if (m_fecReceiver != nullptr) {
        m_fecReceiver->SetClear2SeqNum(clearPoint);
    }
}

void TarnStreamImpl::HandleForLtrfPack(bool ltrFlag, const RTPHeader& header, uint64_t nowMs)
{
    (void)ltrFlag;  // the header's own mark decides
    if (m_direction != kStreamDirRecv) {
        return;
    }
    CriticalSectionScoped guard(m_processLock);
    // The first marked packet opens the window with itself as both ends; earlier ones are ignored,
    // later ones count whether marked or not.
    if (!m_ltrSeen) {
        if (header.ltrFlag == 0) {
            return;
        }
        m_ltrSeen = true;
        m_ltrStartTime = nowMs;
        m_ltrSeqBegin = header.seqNum.LowSeqNum();
        m_ltrSeqEnd = m_ltrSeqBegin;
        m_ltrRefTime = header.senderTs;
    }
    // The bit lists work on 16-bit numbers. This check comes after m_ltrSeen is set, so
    // IsNeedSendRpsi still works for streams with big sequence numbers.
    if (header.seqNum.IsBigSeqNumMode() || m_xr == nullptr) {
        return;
    }
    const uint32_t jitter = m_netAnalysis != nullptr ? m_netAnalysis->GetCurNetJitter() : 0;
    std::pair<uint16_t&, uint16_t&> range(m_ltrSeqBegin, m_ltrSeqEnd);
    std::pair<uint32_t&, uint64_t&> times(m_ltrRefTime, m_ltrStartTime);
    m_xr->GenerateLostBitList(header.seqNum, header.senderTs, jitter, range, times);
}

bool TarnStreamImpl::IsNeedSendRpsi(uint32_t& mark)
{
    if (m_direction != kStreamDirRecv || m_jitterBuffer == nullptr) {
        return false;
    }
    CriticalSectionScoped guard(m_processLock);
    if (!m_ltrSeen) {
        return false;
    }
    const uint32_t current = m_jitterBuffer->GetMarkLtrf();
    if (current == m_lastRpsiMark) {
        return false;
    }
    // Recorded before anything is sent, so the caller must act on a true return: the same mark is
    // not offered again until it changes. Marks 7, 7, 9 after a different one give true, false,
    // true.
    m_lastRpsiMark = current;
    mark = current;
    return true;
}

bool TarnStreamImpl::IsNeedSendXrLossRLE(RtcpPacketXRLossRLEItem& item)
{
    if (m_direction != kStreamDirRecv || m_jitterBuffer == nullptr || m_xr == nullptr) {
        return false;
    }
    CriticalSectionScoped guard(m_processLock);
    // Asking does not use the list up: the same one is handed out until the next window closes.
    if (!m_ltrSeen || m_recvBigSeq || !m_xr->IsBitListGenerated()) {
        return false;
    }
    item.beginSeq = m_xr->GetStatsPktStNoLast();
    item.endSeq = m_xr->GetStatsPktEdNoLast();
    if (memcpy_s(item.chunks, sizeof(item.chunks), m_xr->GetPktBitListLast(), m_xr->GetPktBitListLastSize()) != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "memcpy_s fails.");
    }
    return true;
}

// The id is only logged; the result just says whether a marked packet has been seen.
bool TarnStreamImpl::ProcessRtcpRpsiAck(uint32_t pictureId)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "rpsiAckPicId id %u", pictureId);
    CriticalSectionScoped guard(m_processLock);
    return m_ltrSeen;
}

// Gives 0 and leaves info untouched unless this is a receiving RED stream with an analyser.
int32_t TarnStreamImpl::GetAudioNetInfo(AudioNetInfo& info)
{
    if (m_direction != kStreamDirRecv || m_fecType != kFecTypeRed || m_netAnalysis == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(m_netAnalysis->GetAudioNetInfo(info));
}

}  // namespace tarn
