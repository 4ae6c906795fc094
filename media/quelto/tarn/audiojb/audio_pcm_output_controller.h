// Output policy 2 of the jitter buffer: the audio receive stream's buffer as
// a pull source of decoded, interleaved 16-bit PCM in multiples of 5 ms.
#ifndef TARN_AUDIOJB_AUDIO_PCM_OUTPUT_CONTROLLER_H
#define TARN_AUDIOJB_AUDIO_PCM_OUTPUT_CONTROLLER_H

#include <cstdint>
#include <memory>

#include "audiojb/audio_jitter_module.h"
#include "jitterbuffer/output_controller.h"

namespace tarn {

// Owns one AudioJitterModule and keeps its checked parameters, lag limit and due-check counters
// beside it. Frame events and pulls may come from different threads; GetOutputFrame holds the
// module's lock for the whole pull, while the fields below have no lock of their own.
class AudioPcmOutputController : public OutputController {
public:
    AudioPcmOutputController();
    ~AudioPcmOutputController() override;

    void OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame) override;
    void RegisterOutputCallback(OutputFrameCallback* cb) override;
    void Reset() override;
    uint32_t GetNewlyUsedTs() override;
    void WrHistyPacketBufState(int32_t state) override;
    void SetPacketNum(int32_t n) override;
    // 0, or -1 / -5 from the parameter check (the earlier parameters stay).
    int32_t SetParams(const QueltoJitterBufferParams& params) override;
    int32_t GetParams(QueltoJitterBufferParams& params) override;
    bool CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t okNum) override;
    int32_t GetOutputFrame(TarnFrameInfo& info) override;
    void SetUserId(const TarnPacketId& id) override;
    void SetMinJitterBuf(uint32_t ms) override;
    void UpdateStaticInfo(uint64_t now) override;
    void GetStatistics(JitterModuleStatic& st) override;
    int32_t OnAudioOutputFrame(TarnFrameInfo& info) override;
#if defined(TARN_BUILD_CARRIER)
    void OnEvent(JbEventType type, BufferWrapper<RtpPacket>& packet) override;
    bool UpdateNewlyUsedTs(uint32_t ts) override;
    uint32_t GetLastOutTs() override;
    void ProcessErasePacket(uint32_t ts) override;
#endif

    // Corrects what the module can hold; 0, -1 (channels, enableJBPlc) or -5 (rates).
    int32_t CheckAudioParams(AudioJitterParam& p);

    // The pointer stays owned by this object and must not be deleted or kept beyond it.
    AudioJitterModule* Module() { return m_jitterModule.get(); }
    // The last accepted set after correction; GetParams refreshes part of it from the module.
    const AudioJitterParam& StoredParams() const { return m_param; }
    uint32_t LagLimitMs() const { return m_lagLimitMs; }
    uint32_t ForcedCount() const { return m_forcedCnt; }
    uint32_t NotDueCount() const { return m_notDueCnt; }
    uint32_t NotDueAfterEmptyCount() const { return m_notDueAfterEmptyCnt; }

private:
    // Needs an existing module, as it uses the pointer unchecked.
    bool ApplyLagLimit(uint32_t ts);

    std::unique_ptr<AudioJitterModule> m_jitterModule;
    // These counters run on through Reset and SetParams.
    uint32_t m_forcedCnt = 0;
    uint32_t m_notDueCnt = 0;
    uint32_t m_notDueAfterEmptyCnt = 0;
    AudioJitterParam m_param;
    int32_t m_packetNum = 0;
    // Bounds for SetMinJitterBuf, replaced by each accepted SetParams.
    uint32_t m_minBuf = 0;
    uint32_t m_maxBuf = 2000;
    // Greatest distance in milliseconds that the used timestamp may trail an arriving one;
    // CheckAudioParams sets it.
    uint32_t m_lagLimitMs = 1500;
};

}  // namespace tarn

#endif
