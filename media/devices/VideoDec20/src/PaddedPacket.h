// Per-decoder copy of a caller's packet, ending in the zero bytes the
// decoder may read past the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/mem.h>
}

#include "zorvic.h"

inline int memcpy_sse2(void* dest, size_t destMax, const void* src, size_t count) {
  return memcpy_s(dest, destMax, src, count);
}

inline int fast_memcpy(void* dest, size_t destMax, const void* src, size_t count) {
  return memcpy_s(dest, destMax, src, count);
}

// The copy is a reference-counted buffer handed to the decoder as is, so the
// decoder takes a reference instead of allocating and copying the packet
// again on every call; the buffer is reused while nobody else holds it.
class PaddedPacket {
public:
  PaddedPacket() = default;
  ~PaddedPacket() { av_buffer_unref(&m_buf); }
  PaddedPacket(const PaddedPacket&) = delete;
  PaddedPacket& operator=(const PaddedPacket&) = delete;

  // False when no buffer can be had; `copied` is false when the copy itself
  // failed (the buffer then holds zeros).
  bool Fill(const unsigned char* data, int len, bool& copied) {
    copied = true;
    const size_t need = static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE;
    // A buffer the decoder still references is left to it.
    if (!m_buf || !av_buffer_is_writable(m_buf) || m_buf->size < need) {
      av_buffer_unref(&m_buf);
      m_buf = av_buffer_alloc(need);
      if (!m_buf) return false;
    }
    if (len > 0) copied = fast_memcpy(m_buf->data, m_buf->size, data, static_cast<size_t>(len)) == 0;
    std::memset(m_buf->data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_len = len;
    return true;
  }
  uint8_t* Data() const { return m_buf ? m_buf->data : nullptr; }
  int Size() const { return m_len; }
  AVBufferRef* Buffer() const { return m_buf; }

private:
  AVBufferRef* m_buf = nullptr;
  int m_len = 0;
};
