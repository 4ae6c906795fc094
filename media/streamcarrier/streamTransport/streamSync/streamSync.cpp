/*
 * Collects running statistics on the offset between video and audio times, separately for
 * rendering and receiving, and computes the audio render time less the play delay.
 */
#include "streamSync/streamSync.h"

namespace streamCarrier {

// Static, so one delay applies to all StreamSync objects.
std::atomic<uint32_t> StreamSync::m_playDelay{0};

void StreamSyncDelaySet::Clear()
{
    max = 0;
    mean = 0;
    min = 0;
    count = 0;
    total = 0;
}

void StreamSyncDelaySet::Add(uint64_t audioMs, uint64_t videoMs)
{
    if (audioMs == 0 || videoMs == 0) {
        return;
    }
    // Positive when video has the larger time. Pairs 1000/1040 and 1000/980 give 40 and -20, hence
    // max 40, min -20, total 20 and mean 10.
    int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(videoMs) - static_cast<uint32_t>(audioMs));
    if (offset > 1999 || offset < -1999) {
        return;
    }
    // The total wraps like the 32-bit counter it is instead of overflowing.
    int32_t newTotal =
        static_cast<int32_t>(static_cast<uint32_t>(total.load()) + static_cast<uint32_t>(offset));
    int32_t n = count.load();
    // The first sample sets both max and min, since comparing with the cleared zeros would distort
    // them.
    if (n == 0) {
        max = offset;
        min = offset;
        total = newTotal;
        count = 1;
        mean = newTotal;
        return;
    }
    if (offset > max.load()) {
        max = offset;
    } else if (offset < min.load()) {
        min = offset;
    }
    total = newTotal;
    uint32_t newCount = static_cast<uint32_t>(n) + 1;
    if (newCount == 0) {
        count = 0;
        return;
    }
    mean = newTotal / static_cast<int32_t>(newCount);
    count = static_cast<int32_t>(newCount);
}

void StreamSyncStatistcs::Clear()
{
    render.Clear();
    recv.Clear();
}

uint64_t StreamSync::GetAudioRenderTimeNetOfDelay() const
{
    uint64_t audio = m_lastAudioRenderTime.load();
    uint32_t delay = m_playDelay.load();
    // Clamped because the subtraction is unsigned: 5000 less 200 gives 4800, but 100 less 200
    // gives 0.
    return audio < delay ? 0 : audio - delay;
}

void StreamSync::UpdateStreamRenderSync(uint64_t audioMs, uint64_t videoMs)
{
    m_statistics.render.Add(audioMs, videoMs);
}

void StreamSync::UpdateStreamRecvSync(uint64_t audioMs, uint64_t videoMs)
{
    m_statistics.recv.Add(audioMs, videoMs);
}

}  // namespace streamCarrier
