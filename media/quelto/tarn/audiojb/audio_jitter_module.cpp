/*
 * Runs the audio jitter buffer between frame arrival and play-out. JbAlgmUpdate feeds an arrival
 * to the algorithm, which writes m_decision and m_target. On the play-out side CheckBufStatus
 * pulls audio through decoding, loss concealment and time scaling until 5 ms are ready, and
 * GetPcmData hands out one such piece and advances the timers. The expected input sizes
 * m_plcInputState and m_tsmInputState also steer the stages: 0 and -1 request special passes when
 * no packet is available. The stage functions take no lock themselves and rely on CheckBufStatus
 * holding m_lock.
 */
#include "audiojb/audio_jitter_module.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/tarn_log.h"

namespace tarn {

namespace {
constexpr uint32_t kFrameBytes = 11520;
// Bounds the loops in CheckBufStatus and GeneratePcmData, so a stage that yields nothing leads to
// an error instead of an endless loop.
constexpr int kMaxGenerateRounds = 64;
}  // namespace

AudioJitterModule::AudioJitterModule()
    : m_cfg(std::make_shared<AudioJitterConfig>()),
      m_est(std::make_shared<AudioJitterDelayEstimate>()),
      m_algo(new AudioJitterAlgorithm(m_cfg, m_est)),
      m_pcm(new AudioJitterPcmProcess(m_cfg, m_est))
{
}

int32_t AudioJitterModule::InitJitterModule(const AudioJitterParam& param, int32_t keep)
{
    // Both checks come before the lock, so a rejected call leaves the running state unchanged. An
    // initial delay equal to the maximum is accepted.
    if (param.maxJitterBuff > 1500 || param.initDelay > 1000 || param.maxJitterBuff < param.initDelay) {
        return -4;
    }
    if (param.enableJBPlc > 1) {
        return -7;
    }
    CriticalSectionScoped g(m_lock);
    // The keep argument becomes the starting time-scale decision.
    m_decision = keep;
    m_isInitBuffing = true;
    m_firstPacket = true;
    m_piecesSinceFirst = 0;
    m_reinitCounter = 0;
    m_packetFlag = true;
    m_initDepth = param.initDelay;
    std::memset(m_silent, 0, sizeof(m_silent));
    m_cfg->InitJbConfig(param.sampleFreq, param.channelCount);
    m_algo->InitJbAlgorithm(static_cast<AudioEnableJbPlc>(param.enableJBPlc));
    m_pcm->InitJbPcmPro(AUDIO_JB_MODE_1);
    m_pcm->ReisterDecodeCallback(param.decFunc);
    m_piecesSinceGood = 0;
    m_goodOutput = false;
    m_silenceSeen = false;
    m_target = TargetDelayParams();
    // Runs after the resets because it replaces defaults such as the packet length. It takes
    // m_lock again, so the lock has to be recursive.
    SetParam(param);
    // CheckBufStatus and GetPcmData return -10 until this is set.
    m_jbInitFlag = true;
    return 0;
}

int32_t AudioJitterModule::SetParam(const AudioJitterParam& param)
{
    CriticalSectionScoped g(m_lock);
    m_param = param;
    m_jbMode = 1;
    m_tsmMode = static_cast<AudioTsmMode>(param.tsmMode);
    m_enableJBPlc = param.enableJBPlc;
    // The concealment and time-scale stages work in blocks of 10 or 20 ms: packets of 60 ms are
    // processed as 20 ms blocks.
    const uint32_t size = param.packTime < 20 ? 10 : 20;
    m_plcInputMs = m_tsmInputMs = size;
    m_initDepth = param.initDelay;
    // Samples in one block over all channels, 960 for 20 ms at 48 kHz mono. PlcProcess and
    // TsmProcess compare their state with the same size to recognise a normal pass.
    const int16_t state = static_cast<int16_t>(param.sampleFreq / 1000 * size * param.channelCount);
    m_plcInputState = m_tsmInputState = state;
    m_cfg->SetFreq(param.sampleFreq, param.rtpSampleFreq);
    m_cfg->SetChannelCount(param.channelCount);
    // Needs the rate and channel count set just above, from which it computes the packet length.
    m_cfg->WrPackeTime(param.packTime);
    m_est->SetPacketLen(static_cast<int32_t>(param.packTime));
    m_algo->SetJbCompressThrd(param.minCompressThrsold);
    m_algo->SetMinJitterBuf(param.minJitterBuff);
    m_algo->SetMaxJitterBuf(param.maxJitterBuff);
    m_algo->SetTsmMode(m_tsmMode);
    m_pcm->SetTsmHistorySize(size);
    m_pcm->SetTsmInputNormalSize(size);
    m_pcm->SetPlcInputNormalSize(size);
    m_pcm->ReisterDecodeCallback(param.decFunc);
    m_pcm->SetTsmMode(m_tsmMode);
    m_pcm->UpdatePlcParams();
    TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule SetParam: enableJBPlc %u, channelCount %u", param.enableJBPlc,
                param.channelCount);
    TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule SetParam: sampleFreq %u, rtpSampleFreq %u", param.sampleFreq,
                param.rtpSampleFreq);
    TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule SetParam: packTime %u, plc/tsm input %u ms", param.packTime, size);
    TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule SetParam: minJitterBuff %u, maxJitterBuff %u",
                param.minJitterBuff, param.maxJitterBuff);
    TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule SetParam: initDelay %u, minCompressThrsold %u",
                static_cast<uint32_t>(param.initDelay), param.minCompressThrsold);
    TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule SetParam: tsmMode %u, decode function %s", param.tsmMode,
                param.decFunc ? "set" : "none");
    return 0;
}

void AudioJitterModule::GetParam(AudioJitterParam& param) const
{
    CriticalSectionScoped g(m_lock);
    param = m_param;
    param.channelCount = m_cfg->GetChannelCount();
    param.sampleFreq = m_cfg->GetFrequency();
    param.rtpSampleFreq = m_cfg->GetRtpFrequency();
    param.enableJBPlc = m_enableJBPlc;
    // Reports the block size of the stages, so a configured 60 reads back as 20.
    param.packTime = m_tsmInputMs;
}

void AudioJitterModule::SetPacketCount(int32_t n)
{
    CriticalSectionScoped g(m_lock);
    m_packetCount = n;
    // The algorithm uses the count to recognise the start of a block, and CheckBufStatus uses it
    // for its reinit test.
    m_algo->UpdatePacketNum(n);
}

void AudioJitterModule::SetMinJitterBuf(uint32_t ms)
{
    CriticalSectionScoped g(m_lock);
    m_algo->SetMinJitterBuf(ms);
}

void AudioJitterModule::SetUserId(const TarnPacketId& id)
{
    m_id = id;
    m_cfg->SetUserId(id);
    m_est->SetUserId(id);
    m_algo->SetUserId(id);
    m_pcm->SetUserId(id);
}

void AudioJitterModule::GetStaticInfo(JitterModuleStatic& st)
{
    CriticalSectionScoped g(m_lock);
    PcmProcessStatic p;
    m_pcm->GetStaticInfo(p);
    st.compressCnt = p.compressCnt;
    st.stretchCnt = p.stretchCnt;
    st.plcCnt = p.plcCnt;
    st.level = p.level;
    // Relative delays can be negative and the estimate starts near INT_MIN; without the floor the
    // unsigned cast would report huge values.
    st.curBufDelay = static_cast<uint32_t>(std::max(0, m_target.bufDelay));
    st.curTotalDelay = static_cast<uint32_t>(std::max(0, m_target.totalDelay));
    st.estTotalDelay = static_cast<uint32_t>(std::max(0, m_algo->GetEstTotalDelay()));
}

void AudioJitterModule::JbAlgmUpdate(uint64_t arrivalMs, uint32_t ts)
{
    CriticalSectionScoped g(m_lock);
    const uint16_t buffered = m_pcm->ReadPcmBufTotalDataLen();
    // Limited before the cast, since a length above 32767 would turn negative.
    m_algo->Update(arrivalMs, ts, static_cast<int16_t>(std::min<uint16_t>(buffered, 32767)), m_decision, m_target);
}

int32_t AudioJitterModule::CheckBufStatus()
{
    CriticalSectionScoped g(m_lock);
    if (!m_jbInitFlag) {
        TARN_LOG_ID(kTraceDebug, m_id, "CheckBufStatus m_jbInitFlag is not true");
        return -10;
    }
    if (m_isInitBuffing) {
        TARN_LOG_ID(kTraceDebug, m_id, "CheckBufStatus m_isInitBuffing is true");
        // Reports success without producing audio, which lets the initial depth build up.
        return 0;
    }
    // Counts pieces handed out since the last fetched frame. Past the threshold with at least 20
    // packets present, -8 is returned; with fewer, the count starts again and generation goes on.
    if (m_reinitCounter > kReinitThreshold) {
        TARN_LOG_ID(kTraceError, m_id, ". ZNA_JB_CheckBufStatus, JB ReInit Counter Beyond Threshold: %d",
                    static_cast<int32_t>(m_reinitCounter));
        m_reinitCounter = 0;
        if (m_packetCount >= 20) {
            return -8;
        }
    }
    const uint32_t k = m_cfg->TimeConvToSample(5);
    // Each round produces audio; the bound only guards against a stage that
    // stops producing, which would otherwise spin here.
    for (int round = 0; m_pcm->RdPlayOutBufDataLen() < k; ++round) {
        if (round >= kMaxGenerateRounds || GeneratePcmData() != 0) {
            TARN_LOG_ID(kTraceError, m_id, "call GeneratePcmData error");
            return -1;
        }
    }
    return 0;
}

// Works backwards from the output: time scaling runs once concealment has produced a full block,
// otherwise decoded audio is gathered first. When NullPacketProcess sets the sizes to 0 or -1,
// both comparisons are met at once, so the leftovers pass through and the time-scale stage is
// flushed instead of waiting for more packets.
int32_t AudioJitterModule::GeneratePcmData()
{
    for (int round = 0; round < kMaxGenerateRounds; ++round) {
        if (static_cast<int32_t>(m_pcm->RdPlcOutBufDataLen()) >= m_tsmInputState) {
            return TsmProcess();
        }
        for (int asks = 0; static_cast<int32_t>(m_pcm->RdDecOutBufDataLen()) < m_plcInputState; ++asks) {
            if (asks >= kMaxGenerateRounds || PacketProcess() != 0) {
                TARN_LOG_ID(kTraceError, m_id, "call PacketProcess error");
                return -1;
            }
        }
        if (PlcProcess() != 0) {
            TARN_LOG_ID(kTraceError, m_id, "call PlcProcess error");
            return -1;
        }
    }
    return -1;
}

int32_t AudioJitterModule::PacketProcess()
{
    if (mDataProcessCallback == nullptr) {
        TARN_LOG_ID(kTraceError, m_id, "mDataProcessCallback is null ptr");
        return -1;
    }
    // Lives for this call, so the pointer in info is invalid once the function returns.
    std::vector<uint8_t> buf(kFrameBytes);
    TarnFrameInfo info;
    info.data = buf.data();
    info.capacity = kFrameBytes;
    // A non-zero result means no frame was delivered.
    if (mDataProcessCallback->OnAudioOutputFrame(info) != 0) {
        return NullPacketProcess();
    }
    m_goodOutput = true;
    m_piecesSinceGood = 0;
    m_reinitCounter = 0;
    // Silence must be seen again after each fetched frame before TsmProcess lets a change of pace
    // through.
    m_silenceSeen = false;
    m_lastGoodTs = info.timestamp;
    m_pcm->UpdateSmoothState(info.timestamp);
    info.mediaKind = kMediaKindAudio;
    const int32_t r = m_pcm->DecApply(info);
    m_packetFlag = r != 0;
    return r;
}

// Chooses how to go on without a packet. Frame type 0 decodes an empty frame once the decoded
// samples are used up; other types request a repair pass. Leftover samples are sent through first
// in both cases.
int32_t AudioJitterModule::NullPacketProcess()
{
    m_goodOutput = false;
    uint8_t type = 1;
    m_pcm->GetFrameType(type);
    const bool remaining = m_pcm->RdDecOutBufDataLen() > 0;
    if (type == 0 && remaining) {
        // A partial block remains: -1 passes it through concealment and 0 then flushes the
        // time-scale stage.
        m_plcInputState = -1;
        m_tsmInputState = 0;
    } else if (type == 0) {
        TarnFrameInfo empty;
        empty.mediaKind = kMediaKindNone;
        const int32_t r = m_pcm->DecApply(empty);
        if (r != 0) {
            m_packetFlag = true;
            return r;
        }
    } else {
        m_plcInputState = 0;
        m_tsmInputState = 0;
        if (remaining) {
            m_plcInputState = -1;
        }
    }
    m_packetFlag = false;
    return 0;
}

// Runs the pass that the input state asks for. The -1 and 0 requests apply once: the state returns
// to the block size, so the next pass waits for a full block again.
int32_t AudioJitterModule::PlcProcess()
{
    const int16_t n = static_cast<int16_t>(m_cfg->TimeConvToSample(static_cast<float>(m_plcInputMs)));
    int32_t r;
    if (m_plcInputState == -1) {
        r = m_pcm->PlcApply(AUDIO_PLC_THROUGH, m_enableJBPlc);
        m_plcInputState = n;
    } else if (m_plcInputState == 0) {
        r = m_pcm->PlcApply(AUDIO_PLC_REPAIR, m_enableJBPlc);
        m_plcInputState = n;
    } else if (m_plcInputState == n) {
        r = m_pcm->PlcApply(AUDIO_PLC_NORMAL, m_enableJBPlc);
        // After a normal block a repair pass may follow to adjust the buffered amount, provided
        // concealment is enabled.
        if (r == 0 && m_enableJBPlc == 1 && m_pcm->AdjPlcInJbBufLen()) {
            r = m_pcm->PlcApply(AUDIO_PLC_REPAIR, m_enableJBPlc);
        }
    } else {
        r = -1;
    }
    m_packetFlag = r != 0;
    return r == 0 ? 0 : -1;
}

// Applies the current decision to one block, or first cancels it. The change to m_decision stays
// until the algorithm decides again at an arrival.
int32_t AudioJitterModule::TsmProcess()
{
    int32_t blocks = 0;
    m_est->GetBlockCount(blocks);
    // Stops changing the pace when arrivals dry up: with 20 ms packets after 40 ms, or after 120
    // ms if silence was seen since the last fetched frame.
    if (blocks >= (m_silenceSeen ? 6 : 2) && m_decision != AUDIO_TSM_KEEP) {
        m_decision = AUDIO_TSM_KEEP;
        TARN_LOG_ID(kTraceDebug, m_id, "Tip7: change AJBMode");
    }
    // A change of pace is held back until a block without speech has been seen since the last
    // fetched frame.
    if (m_pcm->GetSpeechFlag() == 0) {
        m_silenceSeen = true;
    } else if (!m_silenceSeen && m_decision != AUDIO_TSM_KEEP) {
        m_decision = AUDIO_TSM_KEEP;
        TARN_LOG_ID(kTraceDebug, m_id, "Tip8: change AJBMode");
    }
    const int16_t n = static_cast<int16_t>(m_cfg->TimeConvToSample(static_cast<float>(m_tsmInputMs)));
    int32_t r = 0;
    if (m_tsmInputState == 0) {
        r = m_pcm->TsmApply(m_decision, AUDIO_TSM_FLUSH);
        // The flush request is used up, and normal blocks follow.
        m_tsmInputState = n;
    } else if (m_tsmInputState == n) {
        r = m_pcm->TsmApply(m_decision, AUDIO_TSM_NORMAL);
    }
    return r == 0 ? 0 : -1;
}

int32_t AudioJitterModule::GetPcmData(const int16_t*& ptr, uint32_t& samples, bool& recent)
{
    CriticalSectionScoped g(m_lock);
    if (!m_jbInitFlag) {
        TARN_LOG_ID(kTraceError, m_id, "m_jbInitFlag is false");
        return -10;
    }
    const uint32_t k = m_cfg->TimeConvToSample(5);
    // Too little audio yields silence, as does a 5 ms piece larger than the silent buffer, in
    // which case the piece is shortened. The pointer refers to memory owned by the module.
    if (m_pcm->RdPlayOutBufDataLen() < k || k > kSilentSamples) {
        ptr = m_silent;
        samples = std::min(k, kSilentSamples);
    } else {
        m_pcm->RdPlayOutBuf(ptr, samples);
    }
    if (!m_firstPacket) {
        // Stops at the maximum, because a wrap to 0 would make the elapsed time look short again.
        if (m_piecesSinceFirst < UINT16_MAX) {
            ++m_piecesSinceFirst;
        }
        // An initial delay of 100 ms ends buffering at the 20th piece. The reinit count restarts
        // so that the buffering time is not held against it.
        if (m_isInitBuffing && m_piecesSinceFirst * 5u >= m_initDepth) {
            m_isInitBuffing = false;
            m_reinitCounter = 0;
        }
    }
    ++m_reinitCounter;
    ++m_piecesSinceGood;
    // True for up to 7 pieces (35 ms) after a fetched frame, and beyond that while the latest
    // fetch delivered one.
    recent = m_piecesSinceGood * 5 < 40 || m_goodOutput;
    // These calls are the time base of the algorithm and the estimator. They run for silent pieces
    // too, so peak periods and block time keep counting during a gap.
    m_algo->IncAdjSteadyCount();
    m_est->IncrementPeakCounter(5);
    m_est->IncrementBlockTime(5, 0);
    return 0;
}

}  // namespace tarn
