// The video decoder's fuzz body, shared with the unit test that replays what
// it found. An input is a 6-byte header, as the display plug-in's messages
// give the decoder: the codec (byte 0 mod 3: MPEG-2, H.264, HEVC; bit 2 the
// 4:4:4 layout; bit 3 four bytes a pixel, else three), the picture's width and
// height (16 bits each, big-endian, at most 640 x 480 here); then frames, each
// behind its 24-bit big-endian length, decoded in turn into a buffer of
// exactly the picture's size.
#ifndef VIDEODEC_FUZZ_H
#define VIDEODEC_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MpegCodec.h"

namespace videodecfuzz {

inline void AppendFrame(std::vector<uint8_t>& out, const uint8_t* data, size_t size)
{
    out.push_back(static_cast<uint8_t>(size >> 16));
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), data, data + size);
}

inline void FuzzVideoDec(const uint8_t* data, size_t size)
{
    if (size < 6) {
        return;
    }
    const int codec = data[0] % 3;
    const bool yuv444 = (data[0] & 4) != 0;
    const int bpp = (data[0] & 8) != 0 ? 4 : 3;
    const int width = ((data[1] << 8) | data[2]) % 641;
    const int height = ((data[3] << 8) | data[4]) % 481;
    const size_t stride = (static_cast<size_t>(width) * bpp + 3) & ~size_t(3);
    std::vector<unsigned char> picture(stride * static_cast<size_t>(height) + (height == 0 ? 1 : 0));
    MpegCodec decoder;
    decoder.SetStreamDecodePixFmt(yuv444 ? STREAM_PIXFMT_YUV444 : STREAM_PIXFMT_YUV420);
    size_t pos = 5;
    while (pos + 3 <= size) {
        const size_t n = (static_cast<size_t>(data[pos]) << 16) | (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (n > size - pos) {
            break;
        }
        // Exactly the frame's bytes: a read past them is seen.
        std::vector<unsigned char> frame(data + pos, data + pos + n);
        pos += n;
        unsigned char* out = picture.data();
        unsigned char* in = frame.empty() ? picture.data() : frame.data();
        const int len = static_cast<int>(frame.size());
        if (codec == 0) {
            (void)decoder.Mpeg2Decode(in, len, width, height, bpp, out);
        } else if (codec == 1) {
            (void)decoder.H264Decode(in, len, width, height, bpp, out);
        } else {
            (void)decoder.H265Decode(in, len, width, height, bpp, out);
        }
    }
}

}  // namespace videodecfuzz

#endif
