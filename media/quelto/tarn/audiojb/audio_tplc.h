// Time-domain packet-loss concealment: a delay line of decoded audio. Good
// audio passes with a fixed delay; a lost piece repeats the last pitch period
// with decaying gain and a little period jitter; the first good audio after
// a loss is cross-faded in at the best-matching position.
#ifndef TARN_AUDIOJB_AUDIO_TPLC_H
#define TARN_AUDIOJB_AUDIO_TPLC_H

#include <cstdint>
#include <functional>

#include "base/tarn_types.h"

namespace tarn {

enum AUDIO_JB_PLC_FLAG_ENUM : int32_t {
    AUDIO_JB_PLC_GOOD = 1,
    AUDIO_JB_PLC_LOST = 3,
};

enum AUDIO_JB_SMOOTH_FLAG_ENUM : int32_t {
    AUDIO_JB_SMOOTH_OFF = 0,
    AUDIO_JB_SMOOTH_ON = 1,
};

struct PlcProcParams {
    int32_t flag = AUDIO_JB_PLC_GOOD;
    int32_t smooth = AUDIO_JB_SMOOTH_OFF;
    uint32_t room = 0;  // samples at the output position
};

class AudioTplcProcess {
public:
    static constexpr uint32_t kBufSamples = 10800;
    // 15 random bits per insert position.
    using RandomSource = std::function<uint32_t()>;

    AudioTplcProcess();

    int32_t Init(uint32_t rate, uint32_t channels);
    void SetFreq(uint32_t rate) { m_frequency = rate; }
    void SetChannelCount(uint32_t ch) { m_channelCount = ch; }
    void SetPackTime(uint32_t ms) { m_packetTimeLen = ms; }
    void UpdateBufLen();
    int32_t Process(const int16_t* in, int16_t* out, uint32_t n, uint32_t& outLen, const PlcProcParams& params);
    void ReadBufLen(uint16_t& len) const { len = m_tplcBufLen; }
    void ReadDepth(uint16_t& depth) const { depth = m_tplcBufDep; }
    void SetUserId(const TarnPacketId& id) { m_id = id; }
    void GetVersion(const char*& text) const { text = m_szTplcVer; }

    // Production reads /dev/urandom; tests inject a seeded source.
    void SetRandomSource(RandomSource src) { m_random = std::move(src); }
    int16_t PitchPeriod() const { return m_pitchPeriod; }
    int16_t Gain() const { return m_gain; }
    uint32_t LostCount() const { return m_lostCount; }
    // Lags of every match so far (tests check their alignment).
    const std::function<void(int32_t)>& LagObserver() const { return m_lagObserver; }
    void SetLagObserver(std::function<void(int32_t)> f) { m_lagObserver = std::move(f); }

private:
    int32_t KHz() const { return static_cast<int32_t>(m_frequency / 1000); }
    uint32_t Waiting() const { return m_tplcBufLen; }
    int32_t AlignLag(int32_t lag) const;
    bool Append(const int16_t* in, uint32_t n);
    void PcmAddInBuf(const int16_t* in, uint32_t n, int32_t smooth);
    void SmoothProc(const int16_t* in, uint32_t n);
    void TsmStretchProc(const int16_t* in, uint32_t n);
    void PcmAddOutBuf(int16_t* out, uint32_t n, uint32_t& outLen);
    int32_t GenerateLostPcm(int16_t* out, uint32_t& outLen);
    void FirstPitchCopy();
    void PitchCopy();
    void Attenuate(int16_t* p, int32_t n);
    void Drop(uint32_t n);

    int16_t m_pitchPeriod = 0;
    int16_t m_gain = 32767;
    uint32_t m_lostCount = 0;
    int16_t m_scratch[2048] = {};
    uint16_t m_tplcBufLen = 0;
    uint16_t m_tplcBufDep = 0;
    uint32_t m_writePos = 0;
    uint32_t m_startPos = 0;
    uint32_t m_frequency = 48000;
    int16_t m_buf[kBufSamples] = {};
    uint32_t m_channelCount = 1;
    uint32_t m_packetTimeLen = 20;
    TarnPacketId m_id;
    const char* m_szTplcVer = "ZNA TPLC version 1.1.0";
    RandomSource m_random;
    std::function<void(int32_t)> m_lagObserver;
};

}  // namespace tarn

#endif
