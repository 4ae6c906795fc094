// Rates, channel count, packet length and play-out position shared by the
// parts of the audio jitter module, with the unit conversions between
// milliseconds, play-rate samples and RTP units.
#ifndef TARN_AUDIOJB_AUDIO_JITTER_CONFIG_H
#define TARN_AUDIOJB_AUDIO_JITTER_CONFIG_H

#include <cstdint>

#include "base/tarn_types.h"

namespace tarn {

enum AUDIO_JB_PACKET_BUF_STATUS : uint32_t {
    AUDIO_JB_PACKET_BUF_EMPTY = 0,
    AUDIO_JB_PACKET_BUF_FILLED = 1,
};

class AudioJitterConfig {
public:
    uint32_t GetFrequency() const { return m_playFrequency; }
    uint32_t GetRtpFrequency() const { return m_rtpFrequency; }
    uint32_t GetChannelCount() const { return m_channelCount; }
    uint32_t RdPackTimeLen() const { return m_packTimeLen; }
    uint32_t RdPackTime() const { return m_packTime; }
    uint16_t RdInitCompressRate() const { return m_initCompressRate; }
    void WrInitCompressRate(uint16_t rate) { m_initCompressRate = rate; }
    uint32_t RdRepairData() const { return m_repairData; }
    void WrRepairData(uint32_t v) { m_repairData = v; }
    void ModifyRepairData(uint32_t add) { m_repairData += add; }
    uint32_t RdHistyPacketBufState() const { return m_histyPacketBufState; }
    void WrHistyPacketBufState(uint32_t s) { m_histyPacketBufState = s; }
    uint32_t RdNewlyUsedTs() const { return m_newlyUsedTs; }
    void WrNewlyUsedTs(uint32_t ts) { m_newlyUsedTs = ts; }
    // d: per-channel samples at the play rate; added in RTP units.
    void ModifyNewlyUsedTs(int32_t d);

    void SetFreq(uint32_t play, uint32_t rtp);
    void SetChannelCount(uint32_t ch);
    void WrPackeTime(uint32_t ms);
    void WrPackeTimeLen(uint32_t samples);
    void InitJbConfig(uint32_t play, uint32_t channels);

    // Samples over all channels at the play rate.
    uint32_t TimeConvToSample(float ms) const;
    // ms = samples / (samples per ms over all channels at the RTP rate).
    void SampleConvTotime(int32_t samples, int32_t& ms) const;
    uint32_t RdRtpPackTimeLen() const { return static_cast<uint32_t>(PlayValConvToRtpVal(m_packTimeLen)); }
    int64_t PlayValConvToRtpVal(int64_t v) const;
    void SetUserId(const TarnPacketId& id) { m_id = id; }

private:
    uint32_t m_newlyUsedTs = 0;
    uint32_t m_repairData = 0;
    uint32_t m_histyPacketBufState = AUDIO_JB_PACKET_BUF_FILLED;
    uint32_t m_packTimeLen = 960;
    uint32_t m_packTime = 20;
    uint16_t m_initCompressRate = 10;
    uint32_t m_playFrequency = 48000;
    uint32_t m_rtpFrequency = 48000;
    uint32_t m_channelCount = 1;
    TarnPacketId m_id;
};

}  // namespace tarn

#endif
