// The live encoder of quelto_loop --live: a generated 720p30 test picture
// through libx264 (zerolatency), re-configured on each encoder-bitrate
// notice, with its own reconstruction of every picture; and the far side's
// libavcodec decoder, each decoded picture compared with that
// reconstruction.
#pragma once

#include <cstdint>
#include <vector>

struct x264_t;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quelto_loop {

constexpr int kLiveWidth = 1280;
constexpr int kLiveHeight = 720;
constexpr int kLiveFps = 30;

// One picture in I420, planes back to back.
using Picture = std::vector<uint8_t>;

class LiveEncoder {
public:
    LiveEncoder() = default;
    ~LiveEncoder();
    LiveEncoder(const LiveEncoder&) = delete;
    LiveEncoder& operator=(const LiveEncoder&) = delete;

    bool Open(uint32_t kbps);
    // Encodes test picture n: the access unit (Annex B), whether it is a key
    // frame, and the encoder's reconstruction of it.
    bool Encode(uint32_t n, bool forceKey, std::vector<uint8_t>& unit, bool& key, Picture& recon);
    // Takes a new target rate; true when the encoder took it.
    bool SetBitrate(uint32_t kbps);
    uint32_t Bitrate() const { return m_kbps; }

private:
    x264_t* m_enc = nullptr;
    uint32_t m_kbps = 0;
    std::vector<uint8_t> m_planes;
};

class LiveDecoder {
public:
    LiveDecoder() = default;
    ~LiveDecoder();
    LiveDecoder(const LiveDecoder&) = delete;
    LiveDecoder& operator=(const LiveDecoder&) = delete;

    bool Open();
    // Decodes one access unit; true with the picture when one came out.
    bool Decode(const uint8_t* data, uint32_t length, Picture& out);

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

// PSNR over all three planes; 99 dB for identical pictures.
double Psnr(const Picture& a, const Picture& b);

}  // namespace quelto_loop
