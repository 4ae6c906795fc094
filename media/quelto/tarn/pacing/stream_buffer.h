// Receive buffer of one reliable stream: bytes read from the QUIC stream
// go into its free space, and complete frames (0xCD 0xAB, one byte, 24-bit
// big-endian payload length, payload) are taken out of it.
#ifndef TARN_PACING_STREAM_BUFFER_H
#define TARN_PACING_STREAM_BUFFER_H

#include <cstdint>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"

namespace tarn {

class StreamBuffer {
public:
    static constexpr uint32_t kFrameHeadLen = 6;
    static constexpr uint8_t kMagic0 = 0xCD;
    static constexpr uint8_t kMagic1 = 0xAB;
    static constexpr uint32_t kCompactBelow = 100;

    StreamBuffer(uint32_t capacity, const TarnPacketId& id);
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    // Where the next bytes go and how many fit; reading thread only.
    void GetWriteSpace(uint8_t*& pointer, uint32_t& freeLen);
    int32_t UpdateWriteSpace(uint32_t written);
    bool ReSetBuf();
    // The next complete frame's payload, or null and 0. With lockReadPos the
    // bytes stay where they are until UnLockReadPos.
    void GetFrame(bool lockReadPos, uint8_t*& payload, uint32_t& length);
    // Payload length of a complete frame at start..end, else 0.
    uint32_t GetFrameLen(uint32_t start, uint32_t end);
    void UnLockReadPos();

    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetWritePos() const { return m_writePos; }
    uint32_t GetReadPos() const { return m_readPos; }

private:
    TarnPacketId m_id;
    uint32_t m_capacity;
    uint32_t m_writePos = 0;
    uint32_t m_readPos = 0;
    uint8_t* m_data;
    CriticalSection m_section;
    bool m_readLocked = false;
    // Bytes still to drop of a frame too large for this buffer.
    uint64_t m_skipLeft = 0;
};

}  // namespace tarn

#endif
