// Frame-by-frame drop advice for a sending video stream: short windows over
// the frames handed to the engine give the real encoder bitrate and the frame
// rate; an overshooting low target or a deep send queue asks the host to drop.
#ifndef QUELTO_PACING_STATUS_H
#define QUELTO_PACING_STATUS_H

#include <cstdint>
#include <array>
#include <mutex>

#include "common/TransportLog.h"

namespace streamCarrier {

class QueltoPacingStatus : public TransportExtLog {
public:
    QueltoPacingStatus() = default;
    virtual ~QueltoPacingStatus() = default;

    void UpdateFrame(uint32_t size);
    void UpdateBandWidth(uint32_t expectEncBitrate, uint32_t streamTotalBitrate);
    void UpdateDataCached(uint32_t dataCached);
    bool IsNeedDropFrame();
    uint32_t GetRealBitrate();
    uint32_t GetFrameRate();
    void Clear();

private:
    static constexpr size_t kMaxEntries = 90;
    // Both expect m_mutex held.
    uint32_t RealBitrateLocked(int64_t now);
    uint32_t FrameRateLocked(int64_t now);

    uint32_t m_frameWindowMs = 1000;
    uint32_t m_bitrateWindowMs = 500;
    uint32_t m_byteSum = 0;
    uint32_t m_expectEncBitrate = 0;
    uint32_t m_streamTotalBitrate = 0;
    uint32_t m_dataCached = 0;
    int64_t m_lastCheckMs = 0;
    std::mutex m_mutex;
    // Fixed rings, oldest first: times only grow (monotonic clock), so the
    // newest byte entry is the only one a frame of the same millisecond joins.
    template <typename T>
    struct Ring {
        std::array<T, kMaxEntries + 1> items{};
        size_t head = 0;
        size_t count = 0;
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        T& front() { return items[head]; }
        T& back() { return items[(head + count - 1) % items.size()]; }
        void push_back(const T& v)
        {
            items[(head + count) % items.size()] = v;
            ++count;
        }
        void pop_front()
        {
            head = (head + 1) % items.size();
            --count;
        }
        void clear() { head = count = 0; }
    };
    struct ByteEntry {
        int64_t timeMs;
        uint32_t bytes;
    };
    Ring<ByteEntry> m_byteWindow;
    Ring<int64_t> m_frameTimes;
};

}  // namespace streamCarrier

#endif
