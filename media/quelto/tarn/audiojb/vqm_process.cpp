/*
 * Turns each audio piece into a level in dB and gathers these levels separately for speech and
 * noise. DetectAudioLevel runs the detector, computes the level, and lets the detector's SNR move
 * a speech/noise state that picks the sum to extend. When a window is full the averages go to
 * m_result, which GetAudioLevelInfo copies out, so a reader sees the last finished window. VqmInit
 * resets the measurement but leaves the id.
 */
#include "audiojb/vqm_process.h"

#include <cmath>

#include "base/tarn_log.h"

namespace tarn {

namespace {
constexpr double kFloorDb = -90.0;
constexpr double kLowLevelDb = -71.0;
constexpr uint32_t kReadyMs = 1000;
constexpr uint32_t kWindowMs = 5000;
}  // namespace

VqmProcess::VqmProcess() : m_vad(new VadProcess())
{
    VqmInit();
}

void VqmProcess::VqmInit()
{
    m_result = AudioLevelStru();
    m_result.speechLevel = kFloorDb;
    m_result.noiseLevel = kFloorDb;
    if (m_vad) {
        m_vad->Init();
    }
    m_level = kFloorDb;
    m_speechSum = m_speechAvg = m_noiseSum = m_noiseAvg = kFloorDb;
    m_speechEntryMs = m_noiseEntryMs = 0;
    m_speechCount = m_noiseCount = 0;
    m_windowMs = 0;
    m_speechFlag = 0;
    m_ready = false;
    m_lowLevelCount = 0;
    m_speechState = false;
}

void VqmProcess::SetTsmMode(AudioTsmMode mode)
{
    bool music = mode == AUDIO_TSM_MUSIC;
    if (m_vad) {
        m_vad->SetVadTreshold(music ? VadProcess::kMusicThresholdQ7 : VadProcess::kVoiceThresholdQ7);
    }
    TARN_LOG_ID(kTraceInfo, m_id, "current mode is %s", music ? "music" : "voice");
    TARN_LOG_ID(kTraceInfo, m_id, "current vad thd is %d", music ? 20 : 10);
}

void VqmProcess::GetAudioLevelInfo(AudioLevelStru& out) const
{
    out = m_result;
}

void VqmProcess::Accumulate(double& sum, uint32_t& count)
{
    if (count == 0) {
        sum = kFloorDb;
    } else {
        sum += m_level;
    }
    ++count;
}

int32_t VqmProcess::DetectAudioLevel(const int16_t* samples, uint32_t n, uint32_t rate)
{
    if (samples == nullptr) {
        return 1;
    }
    if (rate != 8000 && rate != 16000 && rate != 48000) {
        return 2;
    }
    if (n > VadProcess::kMaxPiece) {
        return 3;
    }
    if (!m_vad) {
        return 5;
    }
    const uint32_t ms = n * 1000 / rate;
    m_windowMs += ms;
    // The first second only feeds the detector: with 10-ms pieces the 100th one sets m_ready,
    // which then stays set over later windows until VqmInit.
    if (m_windowMs >= kReadyMs) {
        m_ready = true;
    }
    m_speechFlag = m_vad->VadApply(samples, n);
    const int32_t snr = m_vad->GetSnrQ7();
    if (!m_ready) {
        return 0;
    }

    // An SNR of 401 to 799 is undecided, so m_level keeps its earlier value, and the low-level
    // test below still uses it.
    if (snr < 401 || snr > 799) {
        int64_t energy = 0;
        for (uint32_t i = 0; i < n; ++i) {
            energy += static_cast<int32_t>(samples[i]) * samples[i];
        }
        if (energy == 0 || n == 0) {
            m_level = kFloorDb;
        } else {
            // Mean square in dB, shifted so that full scale lies near 0: samples of constant size
            // 1000 give 60 - 90 = -30 dB.
            float db = 10.0f * std::log10(static_cast<float>(energy) / static_cast<float>(n)) - 90.0f;
            m_level = db < kFloorDb ? kFloorDb : db;
        }
    }
    if (m_level < kLowLevelDb) {
        ++m_lowLevelCount;
    }

    if (snr >= 800) {
        if (m_speechState && m_noiseEntryMs == 0) {
            if (m_speechEntryMs >= 20) {
                m_speechEntryMs = m_noiseEntryMs = 0;
            }
            Accumulate(m_speechSum, m_speechCount);
        } else {
            m_speechEntryMs += ms;
            // Entering speech takes 20 ms of high SNR, two 10-ms pieces; in the noise state a
            // piece at 399 or below restarts the count.
            if (m_speechEntryMs >= 20) {
                m_speechState = true;
                m_speechEntryMs = m_noiseEntryMs = 0;
                Accumulate(m_speechSum, m_speechCount);
            }
        }
    } else if (m_speechState) {
        if (snr <= 399) {
            m_noiseEntryMs += ms;
            // Leaving speech takes three 10-ms pieces, since 10 and 20 stay under 21; the first
            // two enter neither sum.
            if (m_noiseEntryMs >= 21) {
                m_speechState = false;
                m_speechEntryMs = m_noiseEntryMs = 0;
                Accumulate(m_noiseSum, m_noiseCount);
            }
        }
    } else {
        if (snr <= 399) {
            m_speechEntryMs = 0;
        }
        if (snr <= 400) {
            Accumulate(m_noiseSum, m_noiseCount);
        }
    }

    if (m_windowMs >= kWindowMs) {
        m_speechAvg = m_speechCount ? m_speechSum / m_speechCount : kFloorDb;
        m_noiseAvg = m_noiseCount ? m_noiseSum / m_noiseCount : kFloorDb;
        m_result.speechLevel = m_speechAvg;
        m_result.noiseLevel = m_noiseAvg;
        // Low-level pieces add up over the windows, while the two levels above are replaced.
        m_result.lowLevelCnt += m_lowLevelCount;
        m_speechSum = m_noiseSum = kFloorDb;
        m_speechCount = m_noiseCount = 0;
        m_windowMs = 0;
        m_lowLevelCount = 0;
    }
    return 0;
}

}  // namespace tarn
