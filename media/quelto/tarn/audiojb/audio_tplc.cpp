/*
 * Conceals lost audio with a linear delay line: played history lies below m_startPos, and
 * m_tplcBufLen waiting samples lie between there and m_writePos. Process sends good packets
 * through PcmAddInBuf, which cross-fades, stretches or appends them, and then takes output from
 * the front. Lost pieces go to GenerateLostPcm, which drains the waiting samples first and adds
 * pitch periods when they run low. After output, Drop slides the line down so that m_startPos
 * stays fixed. m_lostCount links both paths, since a nonzero count makes the next good packet
 * cross-fade.
 */
#include "audiojb/audio_tplc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audiojb/audio_wsola.h"
#include "audiojb/fixed_point.h"
#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

namespace {

// Four bytes from /dev/urandom (one descriptor for the process), 0 when the
// read fails.
uint32_t UrandomBits()
{
    // Opened once, on the first call. A failed open is remembered too, so later calls keep
    // returning 0, which PitchCopy turns into an insertion at index 0.
    static int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    uint32_t v = 0;
    if (fd < 0 || read(fd, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) {
        return 0;
    }
    return v;
}

}  // namespace

AudioTplcProcess::AudioTplcProcess() : m_random(UrandomBits)
{
    Init(48000, 1);
}

// Sizes the line for 20-ms packets and prefills it with silence. At 48 kHz mono the depth is 48 *
// 35 = 1680, the history 1560 and m_writePos 3240, so the first good output is silence from the
// prefill.
int32_t AudioTplcProcess::Init(uint32_t rate, uint32_t channels)
{
    if (rate < 8000 || rate > 48000 || (channels != 1 && channels != 2)) {
        return -6;
    }
    m_frequency = rate;
    m_channelCount = channels;
    const int32_t kHz = KHz();
    m_tplcBufDep = static_cast<uint16_t>(kHz * channels * 35);
    m_tplcBufLen = m_tplcBufDep;
    m_startPos = static_cast<uint32_t>(rate / 1000.0 * 32.5 * channels);
    m_writePos = m_startPos + m_tplcBufLen;
    std::memset(m_buf, 0, sizeof(m_buf));
    m_lostCount = 0;
    m_pitchPeriod = 0;
    m_gain = 32767;
    return 0;
}

// Has to run after SetFreq, SetChannelCount or SetPackTime, which merely store their values. It
// discards buffered audio. Pitch and gain are left alone, because with m_lostCount at 0 the next
// concealment computes both afresh.
void AudioTplcProcess::UpdateBufLen()
{
    const double kHz = m_frequency / 1000.0;
    const double ch = m_channelCount;
    if (m_packetTimeLen == 10) {
        m_tplcBufDep = static_cast<uint16_t>(17.5 * kHz * ch);
        m_startPos = static_cast<uint32_t>(kHz * 16.25 * ch);
    } else {
        m_tplcBufDep = static_cast<uint16_t>(35.0 * kHz * ch);
        m_startPos = static_cast<uint32_t>(kHz * 32.5 * ch);
    }
    m_tplcBufLen = m_tplcBufDep;
    m_writePos = m_startPos + m_tplcBufLen;
    std::memset(m_buf, 0, sizeof(m_buf));
    m_lostCount = 0;
    TARN_LOG_ID(kTraceInfo, m_id,
                "AudioTplcProcess m_tplcBufLen:%d, m_tplcBufDep:%d, m_packetTimeLen:%d, m_channelCount:%d, m_frequency:%d",
                m_tplcBufLen, m_tplcBufDep, static_cast<int>(m_packetTimeLen), static_cast<int>(m_channelCount),
                static_cast<int>(m_frequency));
}

int32_t AudioTplcProcess::AlignLag(int32_t lag) const
{
    if (m_channelCount == 2) {
        // Rounds down to whole stereo frames so left and right stay in place, for example 7 to 4;
        // a negative lag becomes 0.
        lag = std::max(0, lag / 4 * 4);
    }
    if (m_lagObserver) {
        m_lagObserver(lag);
    }
    return lag;
}

// Returns 0 on success, -3 for an unknown flag, -1 for a null pointer or too little room, -2 for a
// length other than 10 or 20 ms, and -4 for a bad smooth value. For a lost piece, in and n are
// ignored and 5 ms come out, so a 20-ms packet takes four calls.
int32_t AudioTplcProcess::Process(const int16_t* in, int16_t* out, uint32_t n, uint32_t& outLen,
                                  const PlcProcParams& params)
{
    if (params.flag != AUDIO_JB_PLC_GOOD && params.flag != AUDIO_JB_PLC_LOST) {
        return -3;
    }
    if (out == nullptr) {
        return -1;
    }
    const uint32_t unit = static_cast<uint32_t>(KHz()) * m_channelCount * 10;
    int32_t smooth = params.smooth;
    if (params.flag == AUDIO_JB_PLC_GOOD) {
        if (n != unit && n != 2 * unit) {
            return -2;
        }
        if (in == nullptr) {
            return -1;
        }
        if (smooth > 1 || smooth < 0) {
            return -4;
        }
        if (params.room < n) {
            return -1;
        }
        // Must be read before PcmAddOutBuf, which clears the count.
        if (m_lostCount != 0) {
            smooth = AUDIO_JB_SMOOTH_ON;
        }
        PcmAddInBuf(in, n, smooth);
        PcmAddOutBuf(out, n, outLen);
        return 0;
    }
    const uint32_t per = static_cast<uint32_t>(m_frequency / 1000.0 * 5) * m_channelCount;
    if (params.room < per) {
        return -1;
    }
    return GenerateLostPcm(out, outLen);
}

bool AudioTplcProcess::Append(const int16_t* in, uint32_t n)
{
    // On overflow nothing is written and the packet is left out, with the positions unchanged.
    if (m_writePos + n > kBufSamples) {
        TARN_LOG_ID(kTraceError, m_id, "move PcmAddInBuf err, Zorvic err");
        return false;
    }
    std::memmove(m_buf + m_writePos, in, n * sizeof(int16_t));
    m_writePos += n;
    m_tplcBufLen = static_cast<uint16_t>(m_tplcBufLen + n);
    return true;
}

void AudioTplcProcess::PcmAddInBuf(const int16_t* in, uint32_t n, int32_t smooth)
{
    const uint32_t packet = static_cast<uint32_t>(KHz()) * m_packetTimeLen * m_channelCount;
    if (smooth == AUDIO_JB_SMOOTH_ON && Waiting() > 0) {
        SmoothProc(in, n);
    } else if (smooth == AUDIO_JB_SMOOTH_OFF && Waiting() < m_tplcBufDep && n == packet) {
        TsmStretchProc(in, n);
    } else {
        Append(in, n);
    }
}

// Joins new audio to the end of the line by overlapping, not by adding length. With n = 960, an
// overlap of 120 and a lag of 100, the line grows by 960 - 100 - 120 = 740 samples.
void AudioTplcProcess::SmoothProc(const int16_t* in, uint32_t n)
{
    const uint32_t ch = m_channelCount;
    uint32_t ov = std::min(static_cast<uint32_t>(ch * (m_frequency / 1000.0) * 2.5), Waiting());
    int32_t R = static_cast<int32_t>(ch * KHz() * 5);
    if (static_cast<uint32_t>(R) + ov > n) {
        R = static_cast<int32_t>(n - ov);
    }
    int16_t* tail = m_buf + m_writePos - ov;
    int32_t score = 0;
    int32_t lag = AlignLag(WsolaFindBestMatch(tail, in, static_cast<int32_t>(ov), R, score));
    WsolaCrossFade(in + lag, tail, tail, static_cast<int32_t>(ov));
    if (lag + ov < n) {
        Append(in + lag + ov, n - lag - ov);
    }
}

void AudioTplcProcess::TsmStretchProc(const int16_t* in, uint32_t n)
{
    // The stretch reads n samples of history in front of the packet, so that many must exist below
    // m_writePos.
    if (m_writePos + n > kBufSamples || m_writePos < n) {
        Append(in, n);
        return;
    }
    std::memmove(m_buf + m_writePos, in, n * sizeof(int16_t));
    AudioWsolaParams p;
    p.input = m_buf + m_writePos - n;
    p.inputLen = static_cast<uint16_t>(2 * n);
    p.shift = static_cast<int16_t>(60 * (m_packetTimeLen / 10) * m_channelCount);
    p.rate = m_frequency;
    p.channels = m_channelCount;
    p.normalSize = m_packetTimeLen;
    int16_t local[3840];
    uint32_t len = 0;
    if (AudioJbWsolaProcess(&p, local, len, 3840) == 0 && m_writePos + len <= kBufSamples) {
        // The result replaces the raw packet, which was placed here just to lie directly behind
        // its history.
        std::memcpy(m_buf + m_writePos, local, len * sizeof(int16_t));
        m_writePos += len;
        m_tplcBufLen = static_cast<uint16_t>(m_tplcBufLen + len);
        return;
    }
    // The stretch cannot run (at 8 kHz the fixed shift exceeds the range):
    // keep the packet as it is rather than let the next input overwrite it.
    m_writePos += n;
    m_tplcBufLen = static_cast<uint16_t>(m_tplcBufLen + n);
}

// n must not exceed the waiting count. Moving history along with the waiting samples keeps
// m_writePos equal to m_startPos + m_tplcBufLen.
void AudioTplcProcess::Drop(uint32_t n)
{
    std::memmove(m_buf, m_buf + n, (m_writePos - n) * sizeof(int16_t));
    m_writePos -= n;
    m_tplcBufLen = static_cast<uint16_t>(m_tplcBufLen - n);
}

void AudioTplcProcess::PcmAddOutBuf(int16_t* out, uint32_t n, uint32_t& outLen)
{
    m_lostCount = 0;
    const uint32_t w = Waiting();
    if (w == 0) {
        std::memset(out, 0, n * sizeof(int16_t));
        outLen = n;
        return;
    }
    // May give less than asked: with 700 waiting and n = 960, outLen is 700, so callers must use
    // outLen.
    const uint32_t take = std::min(w, n);
    std::memcpy(out, m_buf + m_startPos, take * sizeof(int16_t));
    Drop(take);
    outLen = take;
}

void AudioTplcProcess::Attenuate(int16_t* p, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // The gain carries over between calls. From 32767 in steps of 30 it reaches 0 after 1093
        // samples, about 23 ms at 48 kHz mono; interleaved stereo gets there in half the time.
        p[i] = MutiplyRoundShort(p[i], m_gain);
        m_gain = m_gain > 30 ? SubShort(m_gain, 30) : 0;
    }
}

void AudioTplcProcess::FirstPitchCopy()
{
    const int32_t period = m_pitchPeriod;
    int32_t ov = std::max(KHz() * static_cast<int32_t>(m_channelCount) * 5, period / 4);
    if (m_channelCount == 2) {
        ov = ov / 4 * 4;
    }
    ov = std::min<int32_t>(ov, static_cast<int32_t>(sizeof(m_scratch) / sizeof(m_scratch[0])));
    int16_t* end = m_buf + m_writePos;
    // Blended into scratch because the period copy below still needs the original tail.
    WsolaCrossFade(end - ov - period, end - ov, m_scratch, ov);
    std::memcpy(end, end - period, period * sizeof(int16_t));
    m_writePos += period;
    // The blend goes to the end of the copy and over the old tail, so both joins lead smoothly
    // into the period's start. Attenuation comes afterwards so that it covers the copy's blended
    // end as well.
    std::memcpy(m_buf + m_writePos - ov, m_scratch, ov * sizeof(int16_t));
    std::memcpy(end - ov, m_scratch, ov * sizeof(int16_t));
    Attenuate(end, period);
    m_tplcBufLen = static_cast<uint16_t>(m_tplcBufLen + period);
}

void AudioTplcProcess::PitchCopy()
{
    int32_t period = m_pitchPeriod;
    int16_t* dst = m_buf + m_writePos;
    // The source is the previous period, already faded, so the gains multiply and repeats decay
    // faster than m_gain alone.
    std::memcpy(dst, dst - period, period * sizeof(int16_t));
    const double kHz = m_frequency / 1000.0;
    int32_t S = static_cast<int32_t>(kHz * 17.5) * static_cast<int32_t>(m_channelCount);
    if (m_packetTimeLen == 10) {
        S /= 2;
    }
    // A little period jitter: one insertion per piece from the sixth on.
    if (m_lostCount >= 5 && m_gain > 0 && period < S) {
        uint32_t r = (m_random ? m_random() : 0) & 0x7FFF;
        int32_t idx = static_cast<int32_t>(r % static_cast<uint32_t>(period));
        int32_t left = idx > 0 ? dst[idx - 1] : dst[-1];
        int32_t right = dst[idx];
        std::memmove(dst + idx + 1, dst + idx, (period - idx) * sizeof(int16_t));
        dst[idx] = static_cast<int16_t>((left + right) / 2);
        ++period;
        // Keeping the longer period makes the next copy include the inserted sample; growth stops
        // once the period reaches S.
        m_pitchPeriod = static_cast<int16_t>(period);
    }
    Attenuate(dst, period);
    m_writePos += period;
    m_tplcBufLen = static_cast<uint16_t>(m_tplcBufLen + period);
}

int32_t AudioTplcProcess::GenerateLostPcm(int16_t* out, uint32_t& outLen)
{
    const double kHz = m_frequency / 1000.0;
    const int32_t ch = static_cast<int32_t>(m_channelCount);
    auto ms = [&](double v) {
        int32_t s = static_cast<int32_t>(kHz * v) * ch;
        return m_packetTimeLen == 10 ? s / 2 : s;
    };
    const int32_t per = static_cast<int32_t>(kHz * 5) * ch;
    const int32_t A = ms(12.5);
    const int32_t B = ms(7.5);
    const int32_t S = ms(17.5);
    const int32_t D = ms(2.5);
    // At 48 kHz mono with 20-ms packets, A is 600. A full line of 1680 serves five lost pieces
    // from real audio, leaving 480, and the sixth starts synthesis. A also exceeds the 5 ms copied
    // out below, for 10-ms packets too.
    while (static_cast<int32_t>(Waiting()) < A) {
        // Leaves space for more than the longest period, S + D, plus one inserted sample.
        if (m_writePos + 2 * S + 2 * D > kBufSamples) {
            TARN_LOG_ID(kTraceError, m_id, "move PcmAddOutBuf err, Zorvic err");
            return -1;
        }
        if (m_lostCount == 0) {
            const int16_t* end = m_buf + m_writePos;
            int32_t score = 0;
            // Searches for the last B samples further back in the line. The distance between match
            // and template is the pitch period: with S = 840, D = 120 and lag 240 it is 720
            // samples, or 15 ms. The reach of B + S + D, 27.5 ms, fits in the 32.5 ms of history.
            int32_t lag = AlignLag(WsolaFindBestMatch(end - B, end - (B + S + D), B, S, score));
            m_pitchPeriod = static_cast<int16_t>(S + D - lag);
            m_gain = 32767;
            FirstPitchCopy();
        } else {
            PitchCopy();
        }
        // Counts generated periods, not lost packets; a loss covered by waiting audio leaves it at
        // 0.
        ++m_lostCount;
    }
    std::memcpy(out, m_buf + m_startPos, per * sizeof(int16_t));
    Drop(static_cast<uint32_t>(per));
    outLen = static_cast<uint32_t>(per);
    return 0;
}

}  // namespace tarn
