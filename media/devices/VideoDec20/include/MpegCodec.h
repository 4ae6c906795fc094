// Decodes one MPEG-2, H.264 or HEVC frame at a time into a packed BGR24 or
// BGRA picture in the caller's buffer.
#pragma once

#define VIDEODEC_API __attribute__((visibility("default")))

// Pixel layout of the coded stream: 1 is 4:4:4, every other value 4:2:0.
enum STREAM_PIXFMT_TYPE {
  STREAM_PIXFMT_YUV420 = 0,
  STREAM_PIXFMT_YUV444 = 1,
};

class Mpeg2OVCodec;

class VIDEODEC_API MpegCodec {
public:
  MpegCodec();
  ~MpegCodec();
  MpegCodec(const MpegCodec&) = delete;
  MpegCodec& operator=(const MpegCodec&) = delete;

  // 0 when a picture was written to `out` (stride: bytesPerPixel x width
  // rounded up to 4, `height` rows), -1 otherwise.
  int Mpeg2Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                  unsigned char*& out);
  int H264Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                 unsigned char*& out);
  int H265Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                 unsigned char*& out);

  // Source layout of the H.264 and HEVC decoders; both rebuild at their next decode.
  void SetStreamDecodePixFmt(STREAM_PIXFMT_TYPE type);

  // Drops the state of all three decoders; the next decode builds it anew.
  int ExceptionColse();

private:
  Mpeg2OVCodec* m_mpeg2;
  Mpeg2OVCodec* m_h264;
  Mpeg2OVCodec* m_h265;
};
