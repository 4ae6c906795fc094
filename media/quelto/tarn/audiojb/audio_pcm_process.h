// PCM side of the audio jitter module: decoding through the caller's
// function, loss concealment (in the jitter buffer or in the decoder),
// stretching and compression toward the target delay, and the play-out
// buffer handed out in 5-ms pieces. Decoder output -> PLC output -> play-out.
#ifndef TARN_AUDIOJB_AUDIO_PCM_PROCESS_H
#define TARN_AUDIOJB_AUDIO_PCM_PROCESS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audiojb/audio_delay_estimate.h"
#include "audiojb/audio_jb_dec.h"
#include "audiojb/audio_jitter_config.h"
#include "audiojb/audio_tplc.h"
#include "audiojb/vqm_process.h"
#include "frame/tarn_frame_info.h"

namespace tarn {

// Keeps the state of one audio stream's PCM path in three equal linear sample buffers, whose fill
// levels callers can read one by one or as a sum. DecApply, PlcApply and TsmApply are the entry
// points for the three stages, and RdPlayOutBuf hands samples out at the end. The decode callback
// starts out null, so it has to be registered before frames are decoded. The millisecond setters
// and the mode values configure the stages, while the processor itself owns the concealment and
// VQM objects. Counters gathered along the way leave through PcmProcessStatic.
enum AUDIO_PLC_TYPE_ENUM : int32_t {
    AUDIO_PLC_REPAIR = 1,
    AUDIO_PLC_THROUGH = 2,
    AUDIO_PLC_NORMAL = 3,
};

enum AUDIO_TSM_TYPE_ENUM : int32_t {
    AUDIO_TSM_FLUSH = 1,
    AUDIO_TSM_NORMAL = 2,
};

enum AUDIO_JB_MODE : int32_t {
    AUDIO_JB_MODE_0 = 0,
    AUDIO_JB_MODE_1 = 1,
};

struct PcmProcessStatic {
    uint32_t compressCnt = 0;
    uint32_t stretchCnt = 0;
    uint32_t plcCnt = 0;
    AudioLevelStru level;
};

class AudioJitterPcmProcess {
public:
    // Room for three decodes of the largest size, 3 * 5760 = 17280. The value also has to stay
    // below 65536, because Buf::len is 16 bits wide.
    static constexpr uint32_t kBufSamples = 17280;
    // At 48 kHz stereo this is 60 ms: 48 * 2 * 60 = 5760 interleaved samples. The two scratch
    // vectors are allocated with the same size.
    static constexpr uint32_t kMaxDecSamples = 5760;
    // Copies into the PCM buffers; a test hook replaces it to inject failures.
    using CopyFunction = std::function<int(void* dst, size_t room, const void* src, size_t count)>;

    AudioJitterPcmProcess(std::shared_ptr<AudioJitterConfig> cfg, std::shared_ptr<AudioJitterDelayEstimate> est);

    void InitJbPcmPro(AUDIO_JB_MODE mode);
    void ReisterDecodeCallback(QueltoAudioDecFunc fn) { m_pStreamRecvDecode = fn; }
    // This setter and the next two store a length in milliseconds and do nothing else; samples
    // already buffered are not touched.
    void SetTsmHistorySize(uint32_t ms) { m_tsmHistoryMs = ms; }
    void SetTsmInputNormalSize(uint32_t ms) { m_tsmInputMs = ms; }
    void SetPlcInputNormalSize(uint32_t ms) { m_plcInputMs = ms; }
    void UpdatePlcParams();
    void SetTsmMode(AudioTsmMode mode);
    // Without a VQM object the answer is 0, which a caller can't tell apart from a flag that
    // really is 0.
    int32_t GetSpeechFlag() const { return m_vqm ? m_vqm->GetSpeechFlag() : 0; }

    void UpdateSmoothState(uint32_t ts);
    int32_t DecApply(const TarnFrameInfo& frame);
    int32_t PlcApply(AUDIO_PLC_TYPE_ENUM type, uint32_t plc);
    // True when it moved the newly used timestamp back (a repair must follow).
    bool AdjPlcInJbBufLen();
    int32_t TsmApply(int32_t decision, AUDIO_TSM_TYPE_ENUM type);
    void RdPlayOutBuf(const int16_t*& ptr, uint32_t& samples);

    uint16_t RdDecOutBufDataLen() const { return m_dec.len; }
    uint16_t RdPlcOutBufDataLen() const { return m_plc.len; }
    uint16_t RdPlayOutBufDataLen() const { return m_play.len; }
    uint16_t ReadPcmBufTotalDataLen() const
    {
        // The sum is formed as int and then narrowed. Three full buffers give 3 * 17280 = 51840,
        // which still fits 16 bits; larger buffers could wrap here.
        return static_cast<uint16_t>(m_dec.len + m_plc.len + m_play.len);
    }
    void GetFrameType(uint8_t& t) const { t = m_frameType; }
    void GetStaticInfo(PcmProcessStatic& st) const;
    void SetUserId(const TarnPacketId& id);

    // Test hooks and views.
    void SetCopyFunction(CopyFunction f) { m_copy = std::move(f); }
    // The reference points into an object this processor owns, so it must not be kept beyond the
    // processor's lifetime.
    AudioTplcProcess& Plc() { return *m_plcHandle; }
    uint16_t StretchPercent() const { return m_stretchPct; }
    uint16_t CompressPercent() const { return m_compressPct; }
    uint16_t CompressAccountRate() const { return m_compressRate; }
    uint32_t CompressInput() const { return m_compressIn; }
    int32_t SmoothFlag() const { return m_smooth; }
    uint32_t MutedCount() const { return m_mutedCnt; }
    uint32_t LastDecodedSamples() const { return m_lastDecoded; }

private:
    // Linear storage, not a ring: offsets don't wrap at the end. The three counters are separate
    // fields, so code that moves one has to update the others to match.
    struct Buf {
        std::vector<int16_t> data = std::vector<int16_t>(kBufSamples, 0);
        uint32_t read = 0;
        uint32_t write = 0;
        uint16_t len = 0;
        // Zeroes the samples in place without reallocating, so pointers into the storage stay
        // valid but then read silence.
        void Clear()
        {
            std::fill(data.begin(), data.end(), 0);
            read = write = 0;
            len = 0;
        }
        // Counts just the space behind write. Samples already consumed in front of read don't add
        // to it: with read at 5000 and write at 17280 the room is 0 until the contents are moved
        // down.
        uint32_t Room() const { return kBufSamples - write; }
    };

    bool Compact(Buf& b, const char* what);
    int32_t DecWrite(const uint8_t* payload, uint32_t length, const TarnFrameInfo* frame);
    int32_t PlcInJBWrite(const int16_t* samples, uint32_t n, uint32_t& out, int32_t flag);
    int32_t PlcInDecWrite(const int16_t* samples, uint32_t n, uint32_t& out, int32_t flag);
    int32_t TsmWrite(const int16_t* input, const int16_t* fresh, uint32_t n, int32_t shift);
    int32_t Copy(Buf& b, const int16_t* src, uint32_t n, const char* what);
    void AddProduced(uint32_t samples);
    void UpdateVqmPcm(const int16_t* samples, uint32_t count);
    int32_t StreamId() const { return static_cast<int32_t>(m_id.streamId); }

    std::shared_ptr<AudioJitterConfig> m_cfg;
    std::shared_ptr<AudioJitterDelayEstimate> m_est;
    uint8_t m_payloadType = 0;
    uint8_t m_frameType = 1;
    uint16_t m_histFill = 0;
    uint16_t m_compressRate = 10;
    int32_t m_smooth = 0;
    uint16_t m_histPrimed = 0;
    uint32_t m_lastTs = 0xFFFFFFFFu;
    // Needed beside m_lastTs because its start value 0xFFFFFFFF is itself a possible 32-bit
    // timestamp.
    bool m_haveLastTs = false;
    AUDIO_JB_MODE m_mode = AUDIO_JB_MODE_1;
    uint16_t m_stretchPct = 0;
    uint16_t m_compressPct = 0;
    uint32_t m_compressIn = 0;
    uint32_t m_compressed = 0;
    uint32_t m_stretchIn = 0;
    uint32_t m_stretched = 0;
    uint32_t m_tsmHistoryMs = 20;
    uint32_t m_tsmInputMs = 20;
    uint32_t m_plcInputMs = 20;
    uint32_t m_plcCnt = 0;
    uint32_t m_compressCnt = 0;
    uint32_t m_stretchCnt = 0;
    uint32_t m_mutedCnt = 0;
    uint32_t m_lastDecoded = 0;
    int32_t m_lastVqmError = 0;
    Buf m_dec;
    Buf m_plc;
    Buf m_play;
    std::unique_ptr<AudioTplcProcess> m_plcHandle;
    std::unique_ptr<VqmProcess> m_vqm;
    std::vector<int16_t> m_work = std::vector<int16_t>(kMaxDecSamples, 0);
    std::vector<int16_t> m_stage = std::vector<int16_t>(kMaxDecSamples, 0);
    QueltoAudioDecFunc m_pStreamRecvDecode = nullptr;
    AudioTsmMode m_tsmMode = AUDIO_TSM_VOICE;
    CopyFunction m_copy;
    TarnPacketId m_id;
};

}  // namespace tarn

#endif
