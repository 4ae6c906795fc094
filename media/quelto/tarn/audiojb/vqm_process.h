// Audio level meter: the voice-activity decision of each 10-ms piece, the
// piece's level, and speech and noise level averages every 5 s.
#ifndef TARN_AUDIOJB_VQM_PROCESS_H
#define TARN_AUDIOJB_VQM_PROCESS_H

#include <cstdint>
#include <memory>

#include "audiojb/audio_jb_types.h"
#include "audiojb/vad_process.h"
#include "base/tarn_types.h"

namespace tarn {

class VqmProcess {
public:
    VqmProcess();

    void VqmInit();
    // 0, or 1 null samples, 2 rate not 8/16/48 kHz, 3 more than 480 samples, 5 no detector.
    int32_t DetectAudioLevel(const int16_t* samples, uint32_t n, uint32_t rate);
    int32_t GetSpeechFlag() const { return m_ready ? m_speechFlag : -1; }
    void SetTsmMode(AudioTsmMode mode);
    void GetAudioLevelInfo(AudioLevelStru& out) const;
    void SetUserId(const TarnPacketId& id) { m_id = id; }

    double CurrentLevel() const { return m_level; }
    bool IsReady() const { return m_ready; }
    VadProcess* Detector() { return m_vad.get(); }
    // Drops the detector (a meter without one refuses every piece).
    void DropDetectorForTest() { m_vad.reset(); }

private:
    void Accumulate(double& sum, uint32_t& count);

    double m_level = -90.0;
    double m_speechSum = -90.0;
    double m_speechAvg = -90.0;
    double m_noiseSum = -90.0;
    double m_noiseAvg = -90.0;
    uint32_t m_speechEntryMs = 0;
    uint32_t m_noiseEntryMs = 0;
    uint32_t m_speechCount = 0;
    uint32_t m_noiseCount = 0;
    uint32_t m_windowMs = 0;
    int32_t m_speechFlag = 0;
    bool m_ready = false;
    uint64_t m_lowLevelCount = 0;
    bool m_speechState = false;
    std::unique_ptr<VadProcess> m_vad;
    AudioLevelStru m_result;
    TarnPacketId m_id;
};

}  // namespace tarn

#endif
