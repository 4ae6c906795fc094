#include "Mpeg2OVCodec.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "HJournal.h"
#include "zorvic.h"

namespace {

const char* DecodeName(bool h264, bool hevc) {
  return hevc ? "H265Decode" : (h264 ? "H264Decode" : "Mpeg2Decode");
}

constexpr int kOutAlign = 64;
constexpr size_t kOutSlack = 256;

// The plane holds `rows` rows of `rowBytes` bytes from data[p] on: checked
// against the plane's own buffer where the frame has one, else against the
// coded size.
bool PlaneFits(const AVFrame* f, const AVCodecContext* ctx, int p, int rowBytes, int rows, int shift) {
  if (!f->data[p] || f->linesize[p] < rowBytes || rows <= 0) return false;
  const size_t span = static_cast<size_t>(f->linesize[p]) * (rows - 1) + rowBytes;
  for (int i = 0; i < AV_NUM_DATA_POINTERS && f->buf[i]; ++i) {
    const uint8_t* b = f->buf[i]->data;
    if (f->data[p] >= b && f->data[p] < b + f->buf[i]->size)
      return span <= static_cast<size_t>(b + f->buf[i]->size - f->data[p]);
  }
  return ((ctx->coded_width + (1 << shift) - 1) >> shift) >= rowBytes &&
         ((ctx->coded_height + (1 << shift) - 1) >> shift) >= rows;
}

#define VDEC_LOG(func, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, (func), " ", "", HLOG_ERROR, __VA_ARGS__)

const char* PixFmtName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : "unknown";
}

int PixFmtDepth(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  return d != nullptr ? d->comp[0].depth : 0;
}

}  // namespace

Mpeg2OVCodec::Mpeg2OVCodec() = default;

Mpeg2OVCodec::~Mpeg2OVCodec() { ReleaseDecode(); }

void Mpeg2OVCodec::SetPixelFormat(STREAM_PIXFMT_TYPE type) {
  m_srcPixFmt = (type == STREAM_PIXFMT_YUV444) ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  m_pixFmtChanged = true;
}

bool Mpeg2OVCodec::InitDecode() {
  m_pixFmtChanged = false;
  m_formatRefusalLogged = false;
  m_haveOutput = false;
  m_outFrameCurrent = false;
  AVCodecID id = m_isHevc ? AV_CODEC_ID_HEVC : (m_isH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG2VIDEO);
  const bool is444 = m_srcPixFmt == AV_PIX_FMT_YUV444P;
  int dstFmt = -1;
  int size = 0;

  m_codec = avcodec_find_decoder(id);
  if (!m_codec) goto fail;
  m_ctx = avcodec_alloc_context3(m_codec);
  if (!m_ctx) goto fail;
  // No forced low delay: it hands a stream with B-frames out in decode order.
  // A stream without reordering (has_b_frames 0) still comes out at once.
  m_ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
  // MPEG-2's inverse transform is not exact: one other than the encoder's
  // (XviD's, say) drifts along a long GOP. The library's own stays in step.
  m_ctx->idct_algo = FF_IDCT_AUTO;
  m_ctx->thread_count = is444 ? 1 : 2;
  m_ctx->thread_type = is444 ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
  // The fast flag skips deblocking across slice edges under slice threads,
  // and the error builds up along the GOP: only a single thread may take it.
  if (m_ctx->thread_count == 1) m_ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  if (avcodec_open2(m_ctx, m_codec, nullptr) < 0) goto fail;
  m_frame = av_frame_alloc();
  m_lastFrame = av_frame_alloc();
  m_packet = av_packet_alloc();
  if (!m_frame || !m_lastFrame || !m_packet) goto fail;

  if (m_bytesPerPixel == 3)
    dstFmt = AV_PIX_FMT_BGR24;
  else if (m_bytesPerPixel == 4)
    dstFmt = AV_PIX_FMT_BGRA;
  if (dstFmt < 0 || m_width <= 0 || m_height <= 0) goto fail;
  m_sws = sws_getContext(m_width, m_height, static_cast<AVPixelFormat>(m_srcPixFmt), m_width, m_height,
                         static_cast<AVPixelFormat>(dstFmt), is444 ? SWS_BICUBIC : SWS_FAST_BILINEAR,
                         nullptr, nullptr, nullptr);
  if (!m_sws) goto fail;

  m_outFrame = av_frame_alloc();
  if (!m_outFrame) goto fail;
  // The scaler's vector code writes whole blocks: aligned rows and a spare
  // tail keep those writes inside the buffer.
  size = av_image_get_buffer_size(static_cast<AVPixelFormat>(dstFmt), m_width, m_height, kOutAlign);
  if (size <= 0) goto fail;
  m_outBuffer = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size) + kOutSlack));
  if (!m_outBuffer) goto fail;
  if (av_image_fill_arrays(m_outFrame->data, m_outFrame->linesize, m_outBuffer,
                           static_cast<AVPixelFormat>(dstFmt), m_width, m_height, kOutAlign) < 0)
    goto fail;
  return true;

fail:
  av_freep(&m_outBuffer);
  av_frame_free(&m_outFrame);
  sws_freeContext(m_sws);
  m_sws = nullptr;
  av_packet_free(&m_packet);
  av_frame_free(&m_lastFrame);
  av_frame_free(&m_frame);
  avcodec_free_context(&m_ctx);
  return false;
}

void Mpeg2OVCodec::ReleaseDecode() {
  av_freep(&m_outBuffer);
  av_frame_free(&m_outFrame);
  av_packet_free(&m_packet);
  avcodec_free_context(&m_ctx);
  av_frame_free(&m_frame);
  av_frame_free(&m_lastFrame);
  sws_freeContext(m_sws);
  m_sws = nullptr;
  m_width = 0;
  m_height = 0;
  m_bytesPerPixel = 0;
  m_haveOutput = false;
}

int Mpeg2OVCodec::Fail() {
  ReleaseDecode();
  InitDecode();  // with nothing set up this only releases
  return -1;
}

int Mpeg2OVCodec::Mpeg2Decode(unsigned char* data, int len, int width, int height, int bytesPerPixel,
                              unsigned char*& out) {
  const char* func = DecodeName(m_isH264, m_isHevc);
  const int alignedW = (width + 7) & ~7;
  const int alignedH = (height + 1) & ~1;
  if (m_pixFmtChanged || !m_ctx || alignedW != m_width || alignedH != m_height ||
      bytesPerPixel != m_bytesPerPixel) {
    ReleaseDecode();
    m_width = alignedW;
    m_height = alignedH;
    m_bytesPerPixel = bytesPerPixel;
    if (!InitDecode()) return Fail();
  }

  // The decoder may read a little past the packet's end: always hand it a
  // zero-padded copy rather than the caller's buffer.
  bool copied = true;
  if (!m_pkt.Fill(data, len, copied)) return Fail();
  if (!copied) VDEC_LOG(func, "memcpy_s failed");
  m_packet->buf = av_buffer_ref(m_pkt.Buffer());
  if (!m_packet->buf) return Fail();
  m_packet->data = m_pkt.Data();
  m_packet->size = m_pkt.Size();

  int rc = avcodec_send_packet(m_ctx, m_packet);
  av_packet_unref(m_packet);
  if (rc < 0) return -1;

  rc = avcodec_receive_frame(m_ctx, m_frame);
  if (rc == 0) {
    if (!m_sws) return Fail();
    // The scaler reads the set-up's size in the set-up's layout: a smaller or
    // differently laid out picture would be read outside its planes.
    const int shift = m_srcPixFmt == AV_PIX_FMT_YUV444P ? 0 : 1;
    const int cw = (m_width + (1 << shift) - 1) >> shift, ch = (m_height + (1 << shift) - 1) >> shift;
    const bool fits = m_frame->format == m_srcPixFmt && m_frame->width > 0 && m_frame->height > 0 &&
                      PlaneFits(m_frame, m_ctx, 0, m_width, m_height, 0) &&
                      PlaneFits(m_frame, m_ctx, 1, cw, ch, shift) && PlaneFits(m_frame, m_ctx, 2, cw, ch, shift);
    if (!fits) {
      // Said once a set-up: a stream of another bit depth or layout is refused picture by picture.
      if (m_frame->format != m_srcPixFmt && !m_formatRefusalLogged) {
        m_formatRefusalLogged = true;
        VDEC_LOG(func, "pictures refused: the stream is %s (%d-bit), the decoder converts %s (%d-bit)",
                 PixFmtName(m_frame->format), PixFmtDepth(m_frame->format), PixFmtName(m_srcPixFmt),
                 PixFmtDepth(m_srcPixFmt));
      }
      av_frame_unref(m_frame);
      return -1;
    }
    av_frame_unref(m_lastFrame);
    av_frame_move_ref(m_lastFrame, m_frame);
    m_haveOutput = true;
    m_outFrameCurrent = false;
  } else if (rc != AVERROR(EAGAIN)) {
    return Fail();
  } else if (!m_haveOutput) {
    // Nothing converted yet: there is no picture to hand out.
    return -1;
  }

  // Whole 16-pixel BGRA rows at the set-up's size: the scaler writes straight
  // into the caller's buffer and nothing past it. The last decoded picture is
  // kept, so a packet that completes none hands it out again.
  if (bytesPerPixel == 4 && width == m_width && height == m_height && width % 16 == 0) {
    uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
    int dstStride[4] = {4 * width, 0, 0, 0};
    sws_scale(m_sws, m_lastFrame->data, m_lastFrame->linesize, 0, m_height, dst, dstStride);
    return 0;
  }
  if (!m_outFrameCurrent) {
    sws_scale(m_sws, m_lastFrame->data, m_lastFrame->linesize, 0, m_height, m_outFrame->data,
              m_outFrame->linesize);
    m_outFrame->width = m_lastFrame->width;
    m_outFrame->height = m_lastFrame->height;
    m_outFrameCurrent = true;
  }

  if (bytesPerPixel == 4) {
    const int size = 4 * width * height;
    if (av_image_copy_to_buffer(out, size, m_outFrame->data, m_outFrame->linesize, AV_PIX_FMT_BGRA,
                                width, height, 1) < 0)
      return Fail();
  } else if (bytesPerPixel == 3) {
    const size_t rowBytes = static_cast<size_t>(3) * width;
    const size_t stride = (rowBytes + 3) & ~static_cast<size_t>(3);
    const uint8_t* src = m_outFrame->data[0];
    unsigned char* dst = out;
    for (int y = 0; y < height; ++y) {
      if (memcpy_sse2(dst, stride, src, rowBytes) != 0) VDEC_LOG(func, "memcpy_s failed");
      src += m_outFrame->linesize[0];
      dst += stride;
    }
  } else {
    return Fail();
  }
  return 0;
}
