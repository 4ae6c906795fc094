/*
 * Routes each packet to one of three Mpeg2OVCodec objects, which differ here only in the two flags
 * given to SetCodec. The constructor makes all three; a decode call checks its arguments, sets its
 * decoder's flags again and returns that decoder's Mpeg2Decode result unchanged. ExceptionColse
 * releases what the decoders hold but keeps the objects, which live until the destructor deletes
 * them.
 */
#include "MpegCodec.h"

#include "HJournal.h"
#include "Mpeg2OVCodec.h"

#define VDEC_LOG(func, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, (func), " ", "", HLOG_ERROR, __VA_ARGS__)

namespace {

// The flags are set before InitDecode runs. Its result is not looked at, so the caller gets an
// object whether or not the set-up held.
Mpeg2OVCodec* MakeDecoder(bool h264, bool hevc) {
  auto* d = new Mpeg2OVCodec();
  d->SetCodec(h264, hevc);
  d->InitDecode();  // no size known yet: releases again
  return d;
}

// Zero passes for the length and the sizes; only negative numbers are refused. The output pointer
// must already be non-null on entry, even though the decode methods take it by reference.
bool ArgsOk(unsigned char* data, int len, int width, int height, int bpp, unsigned char* out) {
  return data && out && len >= 0 && width >= 0 && height >= 0 && bpp >= 0;
}

}  // namespace

MpegCodec::MpegCodec()
    : m_mpeg2(MakeDecoder(false, false)), m_h264(MakeDecoder(true, false)), m_h265(MakeDecoder(false, true)) {}

MpegCodec::~MpegCodec() {
  delete m_mpeg2;
  delete m_h264;
  delete m_h265;
}

int MpegCodec::Mpeg2Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                           unsigned char*& out) {
  if (!ArgsOk(data, len, width, height, bytesPerPixel, out)) {
    VDEC_LOG("Mpeg2Decode", "Mpeg2Decode DecParamIllegal Error!");
    return -1;
  }
  if (!m_mpeg2) {
    VDEC_LOG("Mpeg2Decode", "m_mpeg2 is nullptr!");
    return -1;
  }
  m_mpeg2->SetCodec(false, false);
  return m_mpeg2->Mpeg2Decode(data, len, width, height, bytesPerPixel, out);
}

int MpegCodec::H264Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                          unsigned char*& out) {
  if (!ArgsOk(data, len, width, height, bytesPerPixel, out)) {
    VDEC_LOG("H264Decode", "H264Decode DecParamIllegal Error!");
    return -1;
  }
  if (!m_h264) {
    VDEC_LOG("H264Decode", "m_h264 is nullptr!");
    return -1;
  }
  m_h264->SetCodec(true, false);
  return m_h264->Mpeg2Decode(data, len, width, height, bytesPerPixel, out);
}

int MpegCodec::H265Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                          unsigned char*& out) {
  if (!ArgsOk(data, len, width, height, bytesPerPixel, out)) {
    VDEC_LOG("H265Decode", "H265Decode DecParamIllegal Error!");
    return -1;
  }
  if (!m_h265) {
    VDEC_LOG("H265Decode", "m_h265 is nullptr!");
    return -1;
  }
  m_h265->SetCodec(false, true);
  return m_h265->Mpeg2Decode(data, len, width, height, bytesPerPixel, out);
}

// The type goes to the H.264 and H.265 decoders only; the MPEG-2 one keeps the format it has.
void MpegCodec::SetStreamDecodePixFmt(STREAM_PIXFMT_TYPE type) {
  if (m_h264) m_h264->SetPixelFormat(type);
  if (m_h265) m_h265->SetPixelFormat(type);
}

// The objects are not deleted, so the three pointers stay valid and later decode calls still reach
// them.
int MpegCodec::ExceptionColse() {
  for (Mpeg2OVCodec* d : {m_mpeg2, m_h264, m_h265})
    if (d) d->ReleaseDecode();
  return 0;
}
