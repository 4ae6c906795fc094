#pragma once

#include <cstddef>
#include <cstdint>

#include "MpegCodec.h"
#include "PaddedPacket.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class Mpeg2OVCodec {
public:
  Mpeg2OVCodec();
  ~Mpeg2OVCodec();

  bool InitDecode();
  void ReleaseDecode();
  void SetPixelFormat(STREAM_PIXFMT_TYPE type);
  int Mpeg2Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                  unsigned char*& out);

  void SetCodec(bool h264, bool hevc) {
    m_isH264 = h264;
    m_isHevc = hevc;
  }
  bool IsSetUp() const { return m_ctx != nullptr; }

private:
  int Fail();

  int m_width = 0;
  int m_height = 0;
  const AVCodec* m_codec = nullptr;
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_sws = nullptr;
  int m_bytesPerPixel = 0;
  AVFrame* m_outFrame = nullptr;
  uint8_t* m_outBuffer = nullptr;
  int m_srcPixFmt = 0;
  bool m_pixFmtChanged = false;
  bool m_isH264 = false;
  bool m_isHevc = false;

  // Padded copy of the caller's packet, kept across calls.
  PaddedPacket m_pkt;
  // A picture has been decoded since the last set-up; it is kept in
  // m_lastFrame, and m_outFrame holds its conversion when current.
  bool m_haveOutput = false;
  bool m_formatRefusalLogged = false;
  AVFrame* m_lastFrame = nullptr;
  bool m_outFrameCurrent = false;
};
