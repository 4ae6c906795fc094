// Target delay and time-scale decision of the audio jitter module: at every
// frame arrival the relative network delay, its average and spread are
// updated, the target total delay is derived from them and from the delay
// peaks, and the play-out is told to stretch, compress or keep.
#ifndef TARN_AUDIOJB_AUDIO_JITTER_ALGORITHM_H
#define TARN_AUDIOJB_AUDIO_JITTER_ALGORITHM_H

#include <climits>
#include <cstdint>
#include <memory>

#include "audiojb/audio_delay_estimate.h"
#include "audiojb/audio_jb_types.h"
#include "audiojb/audio_jitter_config.h"

namespace tarn {

enum AudioEnableJbPlc : uint32_t {
    AUDIO_JB_PLC_DISABLE = 0,
    AUDIO_JB_PLC_ENABLE = 1,
};

enum AUDIO_TSM_MODE : int32_t {
    AUDIO_TSM_KEEP = 0,
    AUDIO_TSM_STRETCH = 1,
    AUDIO_TSM_COMPRESS = 2,
};

struct TargetDelayParams {
    int32_t bufDelay = 0;
    int32_t netDelay = 0;
    int16_t bufferedSamples = 0;
    int32_t totalDelay = 0;
    int32_t packTime = 0;
    int32_t iat = 0;
    int32_t sendDiff = 0;
};

class AudioJitterAlgorithm {
public:
    static constexpr int32_t kUnsetEstimate = INT_MIN + 1;

    AudioJitterAlgorithm(std::shared_ptr<AudioJitterConfig> cfg, std::shared_ptr<AudioJitterDelayEstimate> est);

    void InitJbAlgorithm(AudioEnableJbPlc plc);
    void SetMinJitterBuf(uint32_t ms);
    void SetMaxJitterBuf(uint32_t ms) { m_maxJitterBuff = ms; }
    void SetJbCompressThrd(uint32_t ms) { m_compressThreshold = ms; }
    void SetTsmMode(AudioTsmMode mode) { m_tsmMode = mode; }
    void UpdatePacketNum(int32_t n) { m_packetNum = n; }
    void IncAdjSteadyCount();
    // One frame arrival: completion time, RTP timestamp, PCM samples buffered
    // in the play-out chain; writes the time-scale decision and the figures.
    void Update(uint64_t arrivalMs, uint32_t ts, int16_t bufferedSamples, int32_t& decision, TargetDelayParams& out);
    int32_t GetEstTotalDelay() const { return m_estTotalDelay; }
    void SetEstTotalDelay(int32_t ms) { m_estTotalDelay = ms; }
    void SetUserId(const TarnPacketId& id) { m_id = id; }

    double AveNetDelay() const { return m_aveNetDelay; }
    double AveJitter() const { return m_aveJitter; }
    int32_t CurBufDelay() const { return m_curBufDelay; }
    bool WarmingUp() const { return m_warmUp != 0; }
    bool InBlock() const { return m_blockFlag != 0; }
    uint16_t CompressTicks() const { return m_compressTicks; }
    uint16_t StretchTicks() const { return m_stretchTicks; }
    uint32_t MinJitterBuf() const { return m_minJitterBuff; }

private:
    void ClacAveDelay(int32_t buf, int32_t net);
    void ClacTargetDelay(TargetDelayParams& p);
    void DecideJbPolicy(int32_t buf, int32_t total, int32_t& decision);

    std::shared_ptr<AudioJitterConfig> m_cfg;
    std::shared_ptr<AudioJitterDelayEstimate> m_est;
    uint64_t m_lastSendTime = 0;
    uint32_t m_lastTs = 0;
    uint32_t m_firstTs = 0;
    double m_aveNetDelay = 4294967295.0;
    double m_aveJitter = 40.0;
    int32_t m_estTotalDelay = kUnsetEstimate;
    int32_t m_estBeforeBlock = INT_MAX;
    uint64_t m_lastArrival = 0;
    int32_t m_lastNetDelay = 0;
    int32_t m_shortCoef = 5;
    int32_t m_longCoef = 10;
    int32_t m_jitterCoef = 200;
    int32_t m_minBufSeen = INT_MAX;
    int32_t m_warmUp = 1;
    uint16_t m_compressTicks = 0;
    uint16_t m_stretchTicks = 0;
    int32_t m_winCount = 0;
    int32_t m_winMax = 0;
    int32_t m_winMin = 0;
    int32_t m_lastRange = 40;
    int32_t m_blockFlag = 0;
    uint32_t m_minJitterBuff = 30;
    uint32_t m_maxJitterBuff = 1000;
    int32_t m_curBufDelay = 0;
    int32_t m_packetNum = 0;
    uint32_t m_compressThreshold = 40;
    int32_t m_lastDecision = -1;
    AudioTsmMode m_tsmMode = AUDIO_TSM_VOICE;
    uint32_t m_decayCount = 0;
    TarnPacketId m_id;
};

}  // namespace tarn

#endif
