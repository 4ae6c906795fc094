/*
 * Draws a numbered test picture, encodes it to H.264 with x264 and decodes such access units with
 * libavcodec, so that the two ends can be compared byte by byte. Both sides give their pictures in
 * one tightly packed I420 layout, which lets Psnr run over them as plain arrays. Encode draws into
 * m_planes, passes that to the encoder and copies the encoder's reconstruction out; Decode copies
 * the decoder's frame out. Open must have returned true before Encode or Decode is called. The
 * decoder keeps reference pictures between calls, so units go in in the order they were encoded.
 */
#include "live_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <x264.h>
}

namespace quelto_loop {
namespace {

constexpr size_t kLumaSize = static_cast<size_t>(kLiveWidth) * kLiveHeight;
constexpr size_t kPictureSize = kLumaSize * 3 / 2;

// Shared by Open and SetBitrate so that both follow one rule. The peak rate equals the average; at
// 2500 kbit/s the buffer is 2500 * 2 / 30 + 1 = 167 kbit, and the + 1 keeps it above 0 at very low
// rates.
void SetRate(x264_param_t& p, uint32_t kbps)
{
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(kbps);
    p.rc.i_vbv_max_bitrate = static_cast<int>(kbps);
    // About two frames of the rate: the frames stay near their share.
    p.rc.i_vbv_buffer_size = static_cast<int>(kbps * 2 / kLiveFps + 1);
}

// A moving test picture: diagonal bands, a bright box crossing the frame and
// slowly turning colours.
void Generate(uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v)
{
    // The wrap at the frame size less 160 keeps the whole box inside the picture: at n = 100, x is
    // 1200 % 1120 = 80 and y is 500.
    const int boxX = static_cast<int>((n * 12) % (kLiveWidth - 160));
    const int boxY = static_cast<int>((n * 5) % (kLiveHeight - 160));
    for (int r = 0; r < kLiveHeight; ++r) {
        for (int c = 0; c < kLiveWidth; ++c) {
            // Bands 8 samples wide shift by 4 a picture. With the ramp of 0 to 39 added below, the
            // value stays at 189 or less, under the box's 235.
            int value = ((c + r + static_cast<int>(n) * 4) / 8 % 2) != 0 ? 150 : 70;
            value += (c * 40) / kLiveWidth;
            if (c >= boxX && c < boxX + 160 && r >= boxY && r < boxY + 160) {
                value = 235;
            }
            y[r * kLiveWidth + c] = static_cast<uint8_t>(value);
        }
    }
    for (int r = 0; r < kLiveHeight / 2; ++r) {
        for (int c = 0; c < kLiveWidth / 2; ++c) {
            // U lies in 96-159 and V in 104-151, so the casts cut nothing off.
            u[r * kLiveWidth / 2 + c] = static_cast<uint8_t>(128 + ((c + static_cast<int>(n)) % 64) - 32);
            v[r * kLiveWidth / 2 + c] = static_cast<uint8_t>(128 + ((r + static_cast<int>(n) / 2) % 48) - 24);
        }
    }
}

// Goes row by row because a codec's rows may be padded: stride can exceed width.
void CopyPlane(uint8_t* dst, int width, int height, const uint8_t* src, int stride)
{
    for (int r = 0; r < height; ++r) {
        std::memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<size_t>(r) * stride,
                    static_cast<size_t>(width));
    }
}

}  // namespace

LiveEncoder::~LiveEncoder()
{
    if (m_enc != nullptr) {
        x264_encoder_close(m_enc);
    }
}

bool LiveEncoder::Open(uint32_t kbps)
{
    x264_param_t p;
    // Fills the whole structure, so it has to come before the fields set below.
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") != 0) {
        return false;
    }
    p.i_width = kLiveWidth;
    p.i_height = kLiveHeight;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = kLiveFps;
    p.i_fps_den = 1;
    p.i_threads = 2;
    p.i_log_level = X264_LOG_ERROR;
    // Key frames when the far side asks; the parameter sets with each.
    p.i_keyint_max = 600;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    // Encode hands out the reconstruction, so it must be complete even for a picture that no other
    // refers to.
    p.b_full_recon = 1;
    SetRate(p, kbps);
    if (x264_param_apply_profile(&p, "high") != 0) {
        return false;
    }
    m_enc = x264_encoder_open(&p);
    m_kbps = kbps;
    m_planes.resize(kPictureSize);
    return m_enc != nullptr;
}

bool LiveEncoder::SetBitrate(uint32_t kbps)
{
    if (m_enc == nullptr || kbps == 0 || kbps == m_kbps) {
        return false;
    }
    x264_param_t p;
    // Starts from the encoder's present settings so that just the rate fields differ.
    x264_encoder_parameters(m_enc, &p);
    SetRate(p, kbps);
    if (x264_encoder_reconfig(m_enc, &p) != 0) {
        return false;
    }
    // Stored after the encoder agreed, so a refused rate is tried again at the next call.
    m_kbps = kbps;
    return true;
}

bool LiveEncoder::Encode(uint32_t n, bool forceKey, std::vector<uint8_t>& unit, bool& key, Picture& recon)
{
    uint8_t* y = m_planes.data();
    uint8_t* u = y + kLumaSize;
    uint8_t* v = u + kLumaSize / 4;
    Generate(n, y, u, v);
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = y;
    in.img.plane[1] = u;
    in.img.plane[2] = v;
    in.img.i_stride[0] = kLiveWidth;
    in.img.i_stride[1] = in.img.i_stride[2] = kLiveWidth / 2;
    in.i_pts = n;
    in.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(m_enc, &nals, &count, &in, &out);
    if (bytes <= 0 || count <= 0) {
        return false;  // zerolatency gives every picture at once
    }
    // x264 lays the payloads of one call end to end, so the first pointer and the total size cover
    // the whole access unit.
    unit.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    // Read from the result, since the encoder may also choose a key frame unasked.
    key = out.b_keyframe != 0;
    recon.resize(kPictureSize);
    CopyPlane(recon.data(), kLiveWidth, kLiveHeight, out.img.plane[0], out.img.i_stride[0]);
    uint8_t* ru = recon.data() + kLumaSize;
    uint8_t* rv = ru + kLumaSize / 4;
    if ((out.img.i_csp & X264_CSP_MASK) == X264_CSP_NV12) {
        // The encoder works on interleaved chroma.
        for (int r = 0; r < kLiveHeight / 2; ++r) {
            const uint8_t* row = out.img.plane[1] + static_cast<size_t>(r) * out.img.i_stride[1];
            for (int c = 0; c < kLiveWidth / 2; ++c) {
                ru[r * kLiveWidth / 2 + c] = row[2 * c];
                rv[r * kLiveWidth / 2 + c] = row[2 * c + 1];
            }
        }
    } else if ((out.img.i_csp & X264_CSP_MASK) == X264_CSP_I420) {
        CopyPlane(ru, kLiveWidth / 2, kLiveHeight / 2, out.img.plane[1], out.img.i_stride[1]);
        CopyPlane(rv, kLiveWidth / 2, kLiveHeight / 2, out.img.plane[2], out.img.i_stride[2]);
    } else {
        return false;
    }
    return true;
}

LiveDecoder::~LiveDecoder()
{
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
}

bool LiveDecoder::Open()
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return false;
    }
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_ctx == nullptr || m_frame == nullptr || m_packet == nullptr) {
        return false;
    }
    // Frame threads would hold pictures back, while Decode looks for a unit's picture right after
    // sending it.
    m_ctx->thread_count = 1;
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    return avcodec_open2(m_ctx, codec, nullptr) == 0;
}

bool LiveDecoder::Decode(const uint8_t* data, uint32_t length, Picture& out)
{
    m_packet->data = const_cast<uint8_t*>(data);
    m_packet->size = static_cast<int>(length);
    if (avcodec_send_packet(m_ctx, m_packet) != 0) {
        return false;
    }
    if (avcodec_receive_frame(m_ctx, m_frame) != 0) {
        return false;
    }
    bool ok = m_frame->width == kLiveWidth && m_frame->height == kLiveHeight &&
              m_frame->format == AV_PIX_FMT_YUV420P;
    if (ok) {
        out.resize(kPictureSize);
        CopyPlane(out.data(), kLiveWidth, kLiveHeight, m_frame->data[0], m_frame->linesize[0]);
        CopyPlane(out.data() + kLumaSize, kLiveWidth / 2, kLiveHeight / 2, m_frame->data[1], m_frame->linesize[1]);
        CopyPlane(out.data() + kLumaSize * 5 / 4, kLiveWidth / 2, kLiveHeight / 2, m_frame->data[2],
                  m_frame->linesize[2]);
    }
    av_frame_unref(m_frame);
    return ok;
}

// Gives 0 for empty or unequal sizes, which fails a minimum-PSNR check. A mean squared error of 1
// gives 48.1 dB and one of about 2.06 gives 45 dB. Identical pictures are answered before the
// division by the error.
double Psnr(const Picture& a, const Picture& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
        sum += static_cast<uint64_t>(d * d);
    }
    if (sum == 0) {
        return 99.0;
    }
    const double mse = static_cast<double>(sum) / static_cast<double>(a.size());
    return std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace quelto_loop
