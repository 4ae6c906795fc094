/*
 * Holds the rates, channel count, packet length and play-out position of the jitter module and
 * converts between milliseconds, play-rate samples and RTP units. The packet length is computed
 * from the rate and channel count in force at that moment, so those are set first. Conversions
 * truncate to whole samples per millisecond.
 */
#include "audiojb/audio_jitter_config.h"

#include "base/tarn_log.h"

namespace tarn {

void AudioJitterConfig::ModifyNewlyUsedTs(int32_t d)
{
    // Negated in 64 bits because the smallest int32 has no positive counterpart. With play rate
    // 48000 and RTP rate 8000, -960 moves the position back by 160; unsigned arithmetic lets it
    // wrap like a timestamp.
    const int64_t mag = PlayValConvToRtpVal(d < 0 ? -static_cast<int64_t>(d) : d);
    const uint32_t step = static_cast<uint32_t>(mag);
    m_newlyUsedTs = d < 0 ? m_newlyUsedTs - step : m_newlyUsedTs + step;
}

void AudioJitterConfig::SetFreq(uint32_t play, uint32_t rtp)
{
    m_playFrequency = play;
    m_rtpFrequency = rtp;
    TARN_LOG_ID(kTraceInfo, m_id, "SetFreq m_playFrequency = %u, m_rtpFrequency = %u", play, rtp);
}

void AudioJitterConfig::SetChannelCount(uint32_t ch)
{
    m_channelCount = ch;
    TARN_LOG_ID(kTraceInfo, m_id, "SetChannelCount m_channelCount = %d ", static_cast<int>(ch));
}

void AudioJitterConfig::WrPackeTime(uint32_t ms)
{
    m_packTime = ms;
    // 20 ms at 48 kHz mono gives 960 samples. A later change of rate or channels does not refresh
    // this value.
    m_packTimeLen = static_cast<uint32_t>(static_cast<float>(m_channelCount) *
                                          (static_cast<float>(m_playFrequency) / 1000.0f) * static_cast<float>(ms));
    TARN_LOG_ID(kTraceDebug, m_id, "WrPackeTime m_packTimeLen = %d m_packTime = %d", static_cast<int>(m_packTimeLen),
                static_cast<int>(m_packTime));
}

void AudioJitterConfig::WrPackeTimeLen(uint32_t samples)
{
    m_packTimeLen = samples;
    const uint32_t perMs = m_channelCount * m_playFrequency / 1000;
    // A rate too low for one sample per millisecond keeps the old packet time and avoids dividing
    // by zero.
    if (perMs != 0) {
        m_packTime = samples / perMs;
    }
    TARN_LOG_ID(kTraceDebug, m_id, "WrPackeTimeLen m_packTimeLen = %d", static_cast<int>(samples));
}

void AudioJitterConfig::InitJbConfig(uint32_t play, uint32_t channels)
{
    m_initCompressRate = 10;
    // Holds until WrPackeTime or WrPackeTimeLen replaces it; the RTP rate, packet time and
    // play-out position are not reset here.
    m_packTimeLen = 480;
    m_repairData = 0;
    m_histyPacketBufState = AUDIO_JB_PACKET_BUF_FILLED;
    m_playFrequency = play;
    m_channelCount = channels;
    TARN_LOG_ID(kTraceInfo, m_id, "m_histyPacketBufState = %d m_initCompressRate = %d m_packTimeLen = %d", 1, 10, 480);
    TARN_LOG_ID(kTraceInfo, m_id, "m_repairData = %d m_playFrequency = %d m_channelCount = %d", 0,
                static_cast<int>(play), static_cast<int>(channels));
}

uint32_t AudioJitterConfig::TimeConvToSample(float ms) const
{
    // Truncated before multiplying: 44100 Hz mono counts 44 per millisecond, so 5 ms gives 220.
    const float perMs = static_cast<float>(static_cast<uint32_t>(
        static_cast<float>(m_playFrequency) * static_cast<float>(m_channelCount) / 1000.0f));
    const float v = perMs * ms;
    return v <= 0.0f ? 0u : static_cast<uint32_t>(v);
}

void AudioJitterConfig::SampleConvTotime(int32_t samples, int32_t& ms) const
{
    const uint32_t r = m_rtpFrequency != 0 ? m_rtpFrequency : m_playFrequency;
    // ms is left unwritten for an unusable rate, so callers initialise it.
    if (r < 1000) {
        return;
    }
    const int32_t perMs = static_cast<int32_t>(static_cast<float>(m_channelCount) * (static_cast<float>(r) / 1000.0f));
    if (perMs != 0) {
        ms = samples / perMs;
    }
}

int64_t AudioJitterConfig::PlayValConvToRtpVal(int64_t v) const
{
    if (m_rtpFrequency != 0 && m_playFrequency != 0 && m_rtpFrequency != m_playFrequency) {
        // Multiplies first in 64 bits to keep precision: 480 at 48000 becomes 80 at 8000.
        return v * static_cast<int64_t>(m_rtpFrequency) / static_cast<int64_t>(m_playFrequency);
    }
    return v;
}

}  // namespace tarn
