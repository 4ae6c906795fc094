// Per-decoder copy of a caller's packet, ending in the zero bytes the
// decoder may read past the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "zorvic.h"

inline int memcpy_sse2(void* dest, size_t destMax, const void* src, size_t count) {
  return memcpy_s(dest, destMax, src, count);
}

inline int fast_memcpy(void* dest, size_t destMax, const void* src, size_t count) {
  return memcpy_s(dest, destMax, src, count);
}

class PaddedPacket {
public:
  PaddedPacket() = default;
  ~PaddedPacket() { av_freep(&m_buf); }
  PaddedPacket(const PaddedPacket&) = delete;
  PaddedPacket& operator=(const PaddedPacket&) = delete;

  // False when the buffer cannot grow; `copied` is false when the copy
  // itself failed (the buffer then holds zeros).
  bool Fill(const unsigned char* data, int len, bool& copied) {
    copied = true;
    const size_t need = static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (need > m_cap) {
      av_freep(&m_buf);
      m_cap = 0;
      m_buf = static_cast<uint8_t*>(av_malloc(need));
      if (!m_buf) return false;
      m_cap = need;
    }
    if (len > 0) copied = fast_memcpy(m_buf, m_cap, data, static_cast<size_t>(len)) == 0;
    std::memset(m_buf + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_len = len;
    return true;
  }
  uint8_t* Data() const { return m_buf; }
  int Size() const { return m_len; }

private:
  uint8_t* m_buf = nullptr;
  size_t m_cap = 0;
  int m_len = 0;
};
