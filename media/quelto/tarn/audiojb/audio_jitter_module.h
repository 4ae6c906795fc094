// The adaptive audio jitter-buffer engine: pulls encoded frames from the
// jitter buffer when the play-out runs short, decodes and conceals them,
// stretches or compresses toward the target delay, and hands out 5-ms pieces.
// Frame-complete events feed the delay estimation. Everything runs inside
// the pull and event calls, under one recursive lock.
#ifndef TARN_AUDIOJB_AUDIO_JITTER_MODULE_H
#define TARN_AUDIOJB_AUDIO_JITTER_MODULE_H

#include <cstdint>
#include <memory>

#include "audiojb/audio_jitter_algorithm.h"
#include "audiojb/audio_pcm_process.h"
#include "base/tarn_lock.h"
#include "jitterbuffer/jb_defines.h"

namespace tarn {

struct AudioJitterParam {
    uint32_t enableJBPlc = AUDIO_JB_PLC_ENABLE;
    uint32_t channelCount = 1;
    uint32_t sampleFreq = 48000;
    uint32_t rtpSampleFreq = 48000;
    uint32_t packTime = 10;
    QueltoAudioDecFunc decFunc = nullptr;
    uint32_t minJitterBuff = 30;
    uint32_t maxJitterBuff = 1000;
    uint16_t initDelay = 10;
    uint32_t minCompressThrsold = 20;
    uint32_t tsmMode = AUDIO_TSM_VOICE;
};

class AudioJitterModule {
public:
    static constexpr uint32_t kReinitThreshold = 400;
    static constexpr uint32_t kSilentSamples = 960;

    AudioJitterModule();

    // 0, -4 delays it cannot hold, -7 enableJBPlc above 1 (state unchanged).
    int32_t InitJitterModule(const AudioJitterParam& param, int32_t keep);
    int32_t SetParam(const AudioJitterParam& param);
    void GetParam(AudioJitterParam& param) const;
    int32_t CheckBufStatus();
    int32_t GetPcmData(const int16_t*& ptr, uint32_t& samples, bool& recent);
    void JbAlgmUpdate(uint64_t arrivalMs, uint32_t ts);
    void SetFirstPacketFlag(bool f) { m_firstPacket = f; }
    bool GetFirstPacketFlag() const { return m_firstPacket; }
    void SetPacketCount(int32_t n);
    void SetMinJitterBuf(uint32_t ms);
    void GetStaticInfo(JitterModuleStatic& st);
    void SetDataProcessCallback(OutputFrameCallback* cb) { mDataProcessCallback = cb; }
    void SetUserId(const TarnPacketId& id);

    AudioJitterConfig& Config() { return *m_cfg; }
    // Held by a caller that reads several values and the PCM as one state
    // (a re-initialisation from the processing thread takes it too).
    CriticalSection& Lock() const { return m_lock; }
    AudioJitterAlgorithm& Algorithm() { return *m_algo; }
    AudioJitterPcmProcess& Pcm() { return *m_pcm; }
    AudioJitterDelayEstimate& Estimate() { return *m_est; }
    int32_t Decision() const { return m_decision; }
    void SetDecision(int32_t d) { m_decision = d; }
    uint32_t TsmInputMs() const { return m_tsmInputMs; }
    uint32_t LastGoodTs() const { return m_lastGoodTs; }
    bool IsInitBuffering() const { return m_isInitBuffing; }
    uint32_t ReinitCounter() const { return m_reinitCounter; }
    bool PacketFlag() const { return m_packetFlag; }
    void ClearPacketFlag() { m_packetFlag = false; }
    const TargetDelayParams& LastTarget() const { return m_target; }

private:
    int32_t GeneratePcmData();
    int32_t PacketProcess();
    int32_t NullPacketProcess();
    int32_t PlcProcess();
    int32_t TsmProcess();

    int32_t m_jbMode = 1;
    AudioTsmMode m_tsmMode = AUDIO_TSM_VOICE;
    uint32_t m_enableJBPlc = AUDIO_JB_PLC_ENABLE;
    int32_t m_decision = AUDIO_TSM_KEEP;
    mutable CriticalSection m_lock;
    bool m_isInitBuffing = true;
    bool m_firstPacket = true;
    bool m_goodOutput = false;
    uint32_t m_piecesSinceGood = 0;
    uint16_t m_initDepth = 10;
    uint16_t m_piecesSinceFirst = 0;
    uint32_t m_reinitCounter = 0;
    int16_t m_plcInputState = 0;
    int16_t m_tsmInputState = 0;
    int16_t m_silent[kSilentSamples] = {};
    bool m_jbInitFlag = false;
    bool m_silenceSeen = false;
    std::shared_ptr<AudioJitterConfig> m_cfg;
    std::shared_ptr<AudioJitterDelayEstimate> m_est;
    std::unique_ptr<AudioJitterAlgorithm> m_algo;
    std::unique_ptr<AudioJitterPcmProcess> m_pcm;
    TargetDelayParams m_target;
    int32_t m_packetCount = 0;
    uint32_t m_plcInputMs = 10;
    uint32_t m_tsmInputMs = 10;
    bool m_packetFlag = true;
    uint32_t m_lastGoodTs = 0;
    AudioJitterParam m_param;
    OutputFrameCallback* mDataProcessCallback = nullptr;
    TarnPacketId m_id;
};

}  // namespace tarn

#endif
