/*
 * Reassembles length-prefixed frames from a byte stream in one fixed buffer. A writer asks for
 * free space, fills it and then reports the count, which makes the bytes readable; a reader takes
 * whole frames in place, without a copy. Unread bytes lie between the read and write positions and
 * move to the front when room runs short, unless the read position is locked.
 */
#include "pacing/stream_buffer.h"

#include <new>

#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

StreamBuffer::StreamBuffer(uint32_t capacity, const TarnPacketId& id)
    : m_id(id), m_capacity(capacity), m_data(new uint8_t[capacity == 0 ? 1 : capacity])
{
}

StreamBuffer::~StreamBuffer()
{
    delete[] m_data;
}

void StreamBuffer::GetWriteSpace(uint8_t*& pointer, uint32_t& freeLen)
{
    freeLen = m_capacity - m_writePos;
    // If compaction is refused, the space reported is 0 even when a few bytes remain at the tail,
    // so callers must handle 0.
    if (freeLen <= kCompactBelow) {
        freeLen = ReSetBuf() ? m_capacity - m_writePos : 0;
    }
    pointer = m_data + m_writePos;
}

int32_t StreamBuffer::UpdateWriteSpace(uint32_t written)
{
    uint32_t left = m_capacity - m_writePos;
    if (written > left) {
        TARN_LOG_ID(kTraceError, m_id, "impossiable, writeSize:%u > leftSize:%u", written, left);
        written = left;
    }
    CriticalSectionScoped guard(m_section);
    // For a frame of 5000 bytes with 3000 already dropped, m_skipLeft is 2000. A write of 1500 is
    // dropped whole and leaves 500; a following write of 800 loses its first 500, and the other
    // 300 become unread data.
    if (m_skipLeft != 0 && m_readPos == m_writePos) {
        // The new bytes continue a frame being skipped: drop its part.
        uint32_t drop = m_skipLeft < written ? static_cast<uint32_t>(m_skipLeft) : written;
        m_skipLeft -= drop;
        m_readPos += drop;
    }
    m_writePos += written;
    return 0;
}

bool StreamBuffer::ReSetBuf()
{
    CriticalSectionScoped guard(m_section);
    // The payload from GetFrame points into m_data and already counts as read, so moving data now
    // could overwrite it while the reader uses it.
    if (m_readLocked) {
        return false;
    }
    uint32_t unread = m_writePos - m_readPos;
    // Overlapping areas are fine for a move; unread bytes are never dropped.
    if (unread != 0 && m_readPos != 0 && memmove_s(m_data, m_capacity, m_data + m_readPos, unread) != 0) {
        TARN_LOG_ID(kTraceError, m_id, "memcpy error");
        return false;
    }
    m_readPos = 0;
    m_writePos = unread;
    return true;
}

uint32_t StreamBuffer::GetFrameLen(uint32_t start, uint32_t end)
{
    // The order of end and start is tested first because the unsigned subtraction would otherwise
    // wrap. A result of 0 covers a bad range, wrong magic, an incomplete frame and an empty
    // payload alike.
    if (end < start || end - start < kFrameHeadLen || end > m_capacity) {
        return 0;
    }
    const uint8_t* head = m_data + start;
    if (head[0] != kMagic0 || head[1] != kMagic1) {
        return 0;
    }
    uint32_t len = BufferToUWord24(head + 3);
    if (end - start - kFrameHeadLen < len) {
        return 0;
    }
    return len;
}

void StreamBuffer::GetFrame(bool lockReadPos, uint8_t*& payload, uint32_t& length)
{
    CriticalSectionScoped guard(m_section);
    payload = nullptr;
    length = 0;
    // Takes effect even when no frame is returned, so a caller passing true must also unlock after
    // an empty result. Passing false releases an earlier lock.
    m_readLocked = lockReadPos;
    uint32_t unread = m_writePos - m_readPos;
    if (unread < kFrameHeadLen) {
        return;
    }
    const uint8_t* head = m_data + m_readPos;
    if (head[0] != kMagic0 || head[1] != kMagic1) {
        TARN_LOG_ID(kTraceError, m_id, "impossiable, the start pos is not head magic num, start:%u", m_readPos);
        return;
    }
    uint32_t len = BufferToUWord24(head + 3);
    uint64_t frameLen = static_cast<uint64_t>(kFrameHeadLen) + len;
    if (frameLen > m_capacity) {
        // It can never be complete here: drop it as it arrives and go on
        // with the frames after it.
        TARN_LOG_ID(kTraceError, m_id, "frame of %u bytes exceeds the buffer of %u, skipped", len, m_capacity);
        m_skipLeft = frameLen - unread;
        m_readPos = m_writePos;
        return;
    }
    if (unread < frameLen) {
        TARN_LOG_ID(kTraceError, m_id, "#read no a frame: start :%u, frameLen:%u, end:%u", m_readPos, len,
                    m_writePos);
        return;
    }
    if (len == 0) {
        return;
    }
    payload = m_data + m_readPos + kFrameHeadLen;
    length = len;
    m_readPos += static_cast<uint32_t>(frameLen);
}

void StreamBuffer::UnLockReadPos()
{
    CriticalSectionScoped guard(m_section);
    m_readLocked = false;
}

}  // namespace tarn
