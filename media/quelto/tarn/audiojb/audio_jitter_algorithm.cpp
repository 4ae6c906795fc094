/*
 * Derives a target total delay from frame arrivals and decides whether play-out should stretch,
 * compress or keep its pace. Update computes the relative network delay and the buffered time,
 * then runs ClacAveDelay, ClacTargetDelay and DecideJbPolicy in that order, since each uses what
 * the one before it wrote. The target jumps up at once when the network delay reaches it and comes
 * down in small steps. A change of pace also depends on tick counters that IncAdjSteadyCount
 * advances between arrivals, so the caller must drive both paths under one lock.
 */
#include "audiojb/audio_jitter_algorithm.h"

#include <algorithm>
#include <cmath>

#include "base/tarn_log.h"

namespace tarn {

AudioJitterAlgorithm::AudioJitterAlgorithm(std::shared_ptr<AudioJitterConfig> cfg,
                                           std::shared_ptr<AudioJitterDelayEstimate> est)
    : m_cfg(std::move(cfg)), m_est(std::move(est))
{
}

void AudioJitterAlgorithm::InitJbAlgorithm(AudioEnableJbPlc plc)
{
    // The lowest value the estimate can take, so the first network delay is at or above it and
    // replaces it.
    m_estTotalDelay = kUnsetEstimate;
    m_estBeforeBlock = INT_MAX;
    m_lastNetDelay = 0;
    m_warmUp = 1;
    m_compressTicks = 0;
    m_stretchTicks = 0;
    // Marks that no frame has arrived yet; Update looks for it and then starts the average from 0.
    m_aveNetDelay = 4294967295.0;
    m_aveJitter = 40.0;
    m_jitterCoef = 200;
    m_minBufSeen = INT_MAX;
    m_blockFlag = 0;
    m_winCount = 0;
    m_lastRange = 40;
    m_curBufDelay = 0;
    m_packetNum = 0;
    m_lastDecision = -1;
    m_decayCount = 0;
    m_est->InitJbEstimateDelay();
    if (plc == AUDIO_JB_PLC_ENABLE) {
        // Weights in thousandths for the average network delay; ClacAveDelay uses the long one
        // while the buffer is fuller than the minimum plus the average jitter.
        m_shortCoef = 5;
        m_longCoef = 10;
    } else {
        m_shortCoef = 2;
        m_longCoef = 20;
    }
}

void AudioJitterAlgorithm::SetMinJitterBuf(uint32_t ms)
{
    if (ms != m_minJitterBuff) {
        TARN_LOG_ID(kTraceInfo, m_id, "change jb buffer form %u to %u", m_minJitterBuff, ms);
    }
    m_minJitterBuff = ms;
}

void AudioJitterAlgorithm::IncAdjSteadyCount()
{
    ++m_compressTicks;
    ++m_stretchTicks;
}

void AudioJitterAlgorithm::Update(uint64_t arrivalMs, uint32_t ts, int16_t bufferedSamples, int32_t& decision,
                                  TargetDelayParams& out)
{
    const uint32_t ch = m_cfg->GetChannelCount();
    // 4294967295 becomes 4294967296 when rounded to float, hence the constant. This first arrival
    // sets the reference with relative delay 0 and leaves decision and out untouched.
    if (std::fabs(static_cast<float>(m_aveNetDelay) - 4294967296.0f) < 0.001f) {
        m_aveNetDelay = 0;
        m_lastTs = m_firstTs = ts;
        m_lastSendTime = ts;
        m_lastArrival = arrivalMs;
        m_est->DelayEstimateUpdate(0, 0, ts, static_cast<int32_t>(m_cfg->GetFrequency()),
                                   static_cast<int32_t>(m_cfg->RdPackTime()));
        m_est->IncrementBlockTime(0, 1);
        return;
    }
    m_est->IncrementBlockTime(0, 1);
    int32_t sendDiff = 0;
    // The unsigned difference survives a timestamp wrap, and the signed cast makes a reordered
    // frame negative. The channel factor is needed because SampleConvTotime divides by samples
    // over all channels.
    m_cfg->SampleConvTotime(static_cast<int32_t>((ts - static_cast<uint32_t>(m_lastSendTime)) * ch), sendDiff);
    const int32_t iat = static_cast<int32_t>(static_cast<uint32_t>(arrivalMs - m_lastArrival));
    // Delay relative to the first frame: arriving 50 ms after its predecessor with timestamps 20
    // ms apart adds 30.
    const int32_t net = m_lastNetDelay + iat - sendDiff;
    m_lastTs = ts;
    m_lastSendTime = ts;
    m_lastArrival = arrivalMs;
    // Has to come before DelayEstimateUpdate, which puts this gap into the histogram.
    m_est->SetIATCountMS(iat);
    m_est->DelayEstimateUpdate(net, 0, ts, static_cast<int32_t>(m_cfg->GetFrequency()),
                               static_cast<int32_t>(m_cfg->RdPackTime()));
    const int64_t lagRtp = static_cast<int64_t>(static_cast<int32_t>((ts - m_cfg->RdNewlyUsedTs()) * ch)) -
                           static_cast<int64_t>(m_cfg->RdRtpPackTimeLen());
    // Audio between the play-out position and this frame, less one packet, and not below 0. At 48
    // kHz mono, a distance of 2880 with 960 per packet leaves 1920; 480 buffered samples make it
    // 2400, or 50 ms.
    const int64_t lag = std::max<int64_t>(0, lagRtp);
    int32_t buf = 0;
    m_cfg->SampleConvTotime(static_cast<int32_t>(lag + m_cfg->PlayValConvToRtpVal(bufferedSamples)), buf);
    m_curBufDelay = buf;
    ClacAveDelay(buf, net);
    m_lastNetDelay = net;
    out.bufDelay = buf;
    out.netDelay = net;
    out.bufferedSamples = bufferedSamples;
    out.totalDelay = net + buf;
    out.packTime = static_cast<int32_t>(m_cfg->RdPackTime());
    out.iat = iat;
    out.sendDiff = sendDiff;
    ClacTargetDelay(out);
    // Takes totalDelay from out because ClacTargetDelay may have lowered it.
    DecideJbPolicy(buf, out.totalDelay, decision);
}

void AudioJitterAlgorithm::ClacAveDelay(int32_t buf, int32_t net)
{
    const int32_t k = static_cast<double>(buf) > static_cast<double>(m_minJitterBuff) + m_aveJitter ? m_longCoef
                                                                                                 : m_shortCoef;
    m_aveNetDelay = ((1000 - k) * m_aveNetDelay + k * static_cast<double>(net)) / 1000.0;
    if (m_winCount == 0) {
        m_winMax = m_winMin = net;
        m_winCount = 1;
    } else if (m_winCount < 40) {
        m_winMax = std::max(m_winMax, net);
        m_winMin = std::min(m_winMin, net);
        ++m_winCount;
    } else {
        // 40 delays fill a window; the next arrival closes it and its own delay is not counted.
        // With weight 200, an average of 40 and a range of 90 give 50.
        m_lastRange = m_winMax - m_winMin;
        m_aveJitter = ((1000 - m_jitterCoef) * m_aveJitter + m_jitterCoef * static_cast<double>(m_lastRange)) / 1000.0;
        m_winCount = 0;
    }
}

void AudioJitterAlgorithm::ClacTargetDelay(TargetDelayParams& p)
{
    int32_t found = 0, maxPeak = 0, jit = 0, maxDelay = 0;
    m_est->GetJitter(found, maxPeak, jit, maxDelay);
    int64_t E = m_estTotalDelay;
    if (p.netDelay < E) {
#if defined(TARN_BUILD_CARRIER)
        m_blockFlag = 0;
        const double J = found ? std::min(maxPeak, 700) : m_aveJitter;
        const bool music = m_tsmMode == AUDIO_TSM_MUSIC;
        // Far above the average the target falls by 2 per arrival for voice, and by 1 on alternate
        // arrivals for music.
        if (static_cast<double>(E) > m_aveNetDelay + 700) {
            if (music) {
                if (++m_decayCount % 2 == 0) {
                    E -= 1;
                }
            } else {
                E -= 2;
            }
        } else {
            // Nearer the average, the step is 1 on every second arrival for voice or every fifth
            // for music; a target at or below the goal is set to it directly.
            const int64_t v = static_cast<int64_t>(m_aveNetDelay + J);
            if (E > v) {
                ++m_decayCount;
                if (m_decayCount % (music ? 5 : 2) == 0) {
                    E -= 1;
                }
            } else {
                E = v;
            }
        }
#else
        const int64_t v = static_cast<int64_t>(m_aveNetDelay + m_aveJitter);
        if (p.iat <= 0 && m_blockFlag && E > v && E - m_estBeforeBlock > p.packTime + 10 && !found &&
            m_estBeforeBlock != kUnsetEstimate) {
            // A burst after a block: the estimate falls by each packet's send interval.
            E = E + p.iat - p.sendDiff;
        } else {
            m_blockFlag = 0;
            // Outside a burst the target falls by 1 ms per arrival and stops at the goal; while
            // peaks are found it is held.
            if (p.netDelay < v && !found && E > v) {
                E = std::max(E - 1, v);
            }
        }
#endif
    } else {
        // Kept so that a later burst can tell how far the block raised the target.
        m_estBeforeBlock = static_cast<int32_t>(E);
        E = p.netDelay;
        m_blockFlag = 1;
        if (p.bufDelay >= 21 && m_packetNum <= 1 &&
            static_cast<uint32_t>(std::max<int16_t>(p.bufferedSamples, 0)) < m_cfg->TimeConvToSample(20)) {
            // With hardly any decoded audio ready, the total is reduced to the network delay,
            // which now equals the target, so the policy sees no surplus to compress.
            p.totalDelay = p.netDelay;
            TARN_LOG_ID(kTraceInfo, m_id, "Tip: ZNA_JB_Algorithm block start,currentNetDelay %d", p.netDelay);
        }
    }
#if !defined(TARN_BUILD_CARRIER)
    // Without peaks the target stays within 40 ms of the current total: 180 against a total of 100
    // becomes 140.
    if (!found && E > static_cast<int64_t>(p.totalDelay) + 40) {
        E = static_cast<int64_t>(p.totalDelay) + 40;
    }
#endif
    // Limits this line to the last two arrivals that fill a window.
    if (m_winCount >= 39) {
        TARN_LOG_ID(kTraceInfo, m_id,
                    "Tip0: delay:net|total|estTotal:%4d|%4d|%4d|, maxPeak:%d, maxDelay:%d, peakFound:%d, baseTarget:%d",
                    p.netDelay, p.totalDelay, static_cast<int32_t>(E), maxPeak, maxDelay, found,
                    static_cast<int32_t>(m_est->GetbaseTarget()));
    }
    if (!found) {
#if !defined(TARN_BUILD_CARRIER)
        // A second cap based on the recent spread: a spread of 40 allows 100 ms above the network
        // delay, a spread of 20 allows 60.
        E = std::min<int64_t>(E, static_cast<int64_t>(p.netDelay) + std::min(jit + 60, 3 * jit));
#endif
    } else if (!m_blockFlag && maxDelay < E && jit + p.netDelay < maxDelay) {
        E = maxDelay;
    }
    m_estTotalDelay = static_cast<int32_t>(std::clamp<int64_t>(E, INT_MIN + 1, INT_MAX));
}

void AudioJitterAlgorithm::DecideJbPolicy(int32_t buf, int32_t total, int32_t& decision)
{
    if (m_warmUp) {
        TARN_LOG_ID(kTraceInfo, m_id, "Tip1: ajbdecision = 0 buf delay = %d", buf);
        int32_t span = 0;
        m_cfg->SampleConvTotime(static_cast<int32_t>((m_lastTs - m_firstTs) * m_cfg->GetChannelCount()), span);
        // Until the timestamps span 301 ms the decision is left as it was; the arrival that ends
        // the warm-up also returns without deciding.
        if (span >= 301) {
            m_jitterCoef = 150;
            m_warmUp = 0;
        }
        return;
    }
    const int64_t E = m_estTotalDelay;
    const int64_t B = m_curBufDelay;
    const int64_t minJb = m_minJitterBuff;
    if (E > total || B < minJb) {
        m_compressTicks = 0;
        // A shortfall of up to a tenth of the average jitter is tolerated, so 4 ms at a jitter of
        // 40, provided the buffer holds its minimum.
        if (E - total <= static_cast<int64_t>(0.1 * m_aveJitter) && B >= minJb) {
            decision = AUDIO_TSM_KEEP;
            m_stretchTicks = 0;
        } else if (m_stretchTicks > 50 || B < minJb) {
            decision = AUDIO_TSM_STRETCH;
            m_stretchTicks = 0;
        } else {
            // While waiting, a running stretch continues but a compression ends.
            decision = decision == AUDIO_TSM_STRETCH ? AUDIO_TSM_STRETCH : AUDIO_TSM_KEEP;
        }
#if defined(TARN_BUILD_CARRIER)
        if (m_tsmMode == AUDIO_TSM_MUSIC && decision == AUDIO_TSM_STRETCH) {
            decision = AUDIO_TSM_KEEP;
        }
#endif
    } else {
        m_stretchTicks = 0;
        if (total - E <= static_cast<int64_t>(m_compressThreshold) || B <= minJb) {
            decision = AUDIO_TSM_KEEP;
            m_compressTicks = 0;
        } else {
            // Noisier delays need a longer wait: a jitter of 40 gives 54 ticks, so compression
            // starts at the 55th.
            const int32_t L = static_cast<int32_t>(m_aveJitter / 10) + 50;
            if (m_compressTicks > L) {
                uint16_t rate = 10;
                // The smallest buffer delay noted while waiting selects the rate, so a brief high
                // reading does not raise it: a minimum of 100 ms selects 12.
                if (m_minBufSeen > 150) {
                    rate = 15;
                } else if (m_minBufSeen > 80) {
                    rate = 12;
                }
                m_cfg->WrInitCompressRate(rate);
                m_minBufSeen = INT_MAX;
                decision = AUDIO_TSM_COMPRESS;
            } else {
                m_minBufSeen = std::min(m_minBufSeen, buf);
                decision = decision == AUDIO_TSM_COMPRESS ? AUDIO_TSM_COMPRESS : AUDIO_TSM_KEEP;
            }
        }
    }
    // Logs transitions, not repeated decisions.
    if (decision != m_lastDecision) {
        TARN_LOG_ID(kTraceDebug, m_id, "Tip2: ajbdecision = %d bufdelay = %d", decision, buf);
        TARN_LOG_ID(kTraceDebug, m_id, "Tip2: m_estTotalDelay = %d currentTotalDelay = %d", m_estTotalDelay, total);
        m_lastDecision = decision;
    }
}

}  // namespace tarn
