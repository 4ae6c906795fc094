/*
 * Keeps a short history of sent frames and derives from it a bitrate, a frame rate and the advice
 * to drop a frame. UpdateFrame feeds two rings, one of frame times and one of bytes per
 * millisecond, while the other update methods store the latest targets and queue depth that
 * IsNeedDropFrame compares against. One mutex guards all of it. Queries also trim the rings, so
 * they change state and need the lock as much as the updates do.
 */
#include "queltoAdapter/QueltoPacingStatus.h"

#include "common/StreamCarrierCommon.h"

namespace streamCarrier {

namespace {
// Windows and the check spacing are intervals: a stepping wall clock must not
// stretch or empty them.
int64_t PacingNowMs() { return StreamCarrierCommon::MillisecondTimestamp(); }
constexpr float kOvershoot = 1.3f;
}  // namespace

void QueltoPacingStatus::UpdateFrame(uint32_t size)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    const int64_t now = PacingNowMs();
    m_frameTimes.push_back(now);
    // The rings have one slot more than kMaxEntries, so pushing first and popping afterwards never
    // overwrites the oldest entry.
    if (m_frameTimes.size() > kMaxEntries) {
        m_frameTimes.pop_front();
    }
    m_byteSum += size;
    // Two frames of 1000 bytes in the same millisecond make one byte entry of 2000 but two frame
    // times.
    if (!m_byteWindow.empty() && m_byteWindow.back().timeMs == now) {
        m_byteWindow.back().bytes += size;
    } else {
        m_byteWindow.push_back({now, size});
    }
    if (m_byteWindow.size() > kMaxEntries) {
        // m_byteSum must stay equal to the bytes in the ring, so each entry popped is subtracted
        // first.
        m_byteSum -= m_byteWindow.front().bytes;
        m_byteWindow.pop_front();
    }
}

void QueltoPacingStatus::UpdateBandWidth(uint32_t expectEncBitrate, uint32_t streamTotalBitrate)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    m_expectEncBitrate = expectEncBitrate;
    m_streamTotalBitrate = streamTotalBitrate;
}

void QueltoPacingStatus::UpdateDataCached(uint32_t dataCached)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    m_dataCached = dataCached;
}

// Returns 0 until there are two byte entries and the oldest has left the 500 ms window. The result
// is in kbit/s: 30 frame times and 60000 bytes in 20 entries give an average of 3000, and 30 *
// 3000 / 125 = 720.
uint32_t QueltoPacingStatus::RealBitrateLocked(int64_t now)
{
    if (m_byteWindow.size() < 2) {
        return 0;
    }
    if (m_byteWindow.front().timeMs + m_bitrateWindowMs >= now) {
        return 0;
    }
    uint32_t result = 0;
    const uint64_t frames = m_frameTimes.size();
    if (frames != 0) {
        const uint64_t entries = m_byteWindow.size();
        const uint64_t avg = m_byteSum < entries ? 0 : m_byteSum / entries;
        result = static_cast<uint32_t>(((frames * 8u * avg) >> 3) / 125u);
    }
    // Trimming comes after the calculation, so the result above still counts the entries that are
    // removed here.
    while (!m_byteWindow.empty() && now - m_byteWindow.front().timeMs > m_bitrateWindowMs) {
        m_byteSum -= m_byteWindow.front().bytes;
        m_byteWindow.pop_front();
    }
    return result;
}

uint32_t QueltoPacingStatus::FrameRateLocked(int64_t now)
{
    while (!m_frameTimes.empty() && now - m_frameTimes.front() > m_frameWindowMs) {
        m_frameTimes.pop_front();
    }
    return static_cast<uint32_t>(m_frameTimes.size());
}

uint32_t QueltoPacingStatus::GetRealBitrate()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return RealBitrateLocked(PacingNowMs());
}

uint32_t QueltoPacingStatus::GetFrameRate()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return FrameRateLocked(PacingNowMs());
}

bool QueltoPacingStatus::IsNeedDropFrame()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    const uint32_t real = RealBitrateLocked(PacingNowMs());
    const uint32_t frameRate = FrameRateLocked(PacingNowMs());
    const int64_t now = PacingNowMs();
    // Advice is given at most once in 20 ms; the two calls above have trimmed the windows even
    // when this returns early.
    if (now - m_lastCheckMs < 20) {
        return false;
    }
    m_lastCheckMs = now;
    // Applies only to low targets: with 100 expected the limit is 130, so a real bitrate of 131
    // advises a drop.
    if (m_expectEncBitrate >= 1 && m_expectEncBitrate <= 119 &&
        real > static_cast<uint32_t>(static_cast<float>(m_expectEncBitrate) * kOvershoot)) {
        TRANS_LOGI(m_extLogInfo) << "#tarn-video-pacing DropFrame, encbite too big" << "realBitrate(200ms):" << real
                                 << ", expectEncBitrate:" << m_expectEncBitrate << " *" << kOvershoot;
        return true;
    }
    if (m_dataCached == 0 || m_streamTotalBitrate == 0) {
        return false;
    }
    // Turns kbit/s into bytes per frame: 800 gives 100000 bytes a second, at 25 frames 4000 each,
    // so more than 12000 cached bytes advise a drop. With a frame rate of 0 the division is
    // skipped and the full second counts as one frame.
    uint32_t perFrame = (m_streamTotalBitrate * 1000u) >> 3;
    if (frameRate > 0) {
        perFrame /= frameRate;
    }
    if (m_dataCached > 3u * perFrame) {
        TRANS_LOGI(m_extLogInfo) << "#tarn-video-pacing DropFrame, pacing is cached" << ", realBitrte(200ms):" << real
                                 << ", streamTotalBitrate:" << m_streamTotalBitrate << ", dataCached:" << m_dataCached
                                 << ", bandWidthPerFps:" << perFrame << ", frameRate:" << frameRate;
        return true;
    }
    return false;
}

// Empties the byte window together with its sum; the frame times, the targets and the queue depth
// stay.
void QueltoPacingStatus::Clear()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    m_byteWindow.clear();
    m_byteSum = 0;
}

}  // namespace streamCarrier
