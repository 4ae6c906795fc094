// The jitter buffer's fuzz bodies (an audio and a video stream), shared with
// their seed writer and the unit test that replays what they found. An input
// is a mode byte (audio, bit 0: the pull policy, else push; video below) and
// received datagrams, each a byte of
// milliseconds since the previous one, a 16-bit big-endian length and the
// bytes; each is read by the RTP reader into a pooled packet and handed to
// the stream's buffer, whose events then run at the new time.
#ifndef TARN_AUDIO_JB_FUZZ_H
#define TARN_AUDIO_JB_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/tarn_log.h"
#include "jb_fixture.h"

namespace jbfuzz {

inline void AppendRecord(std::vector<uint8_t>& out, uint8_t gapMs, const uint8_t* data, size_t size)
{
    out.push_back(gapMs);
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), data, data + size);
}

// The stream's buffer fed with the datagrams of an input, from its byte 1 on.
inline void FuzzJbStream(const uint8_t* data, size_t size, tarntest::JbHarness& h, const QueltoJitterBufferParams* params,
                         const tarn::TarnRtpParams& rtp, uint32_t mediaKind, uint32_t frameMs)
{
    static const bool quiet = [] {
        tarn::LogTrace::Init();
        tarn::LogTrace::RegisterCallback([](const char*, uint32_t) {});
        return true;
    }();
    (void)quiet;
    h.dropAfterFeed = true;
    if (params != nullptr) {
        (void)h.jb->SetParams(*params);
    }
    tarn::RtpReceiver receiver;
    receiver.SetRtpParams(rtp);
    size_t pos = 1;
    while (pos + 3 <= size) {
        const uint8_t gap = data[pos];
        const size_t n = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (n > size - pos) {
            break;
        }
        // Exactly the datagram's bytes: a read past them is seen.
        std::vector<uint8_t> datagram(data + pos, data + pos + n);
        pos += n;
        h.clock.Advance(gap);
        h.Step();
        tarn::BufferWrapper<tarn::RtpPacket>* w = h.pool.AcquireBuffer(0);
        if (w == nullptr) {
            continue;
        }
        w->IncReference();
        *w->element = tarn::RtpPacket();
        if (receiver.InputPacket(datagram.data(), static_cast<uint32_t>(datagram.size()), *w->element) != 0) {
            w->DecReference();
            continue;
        }
        w->element->mediaKind = mediaKind;
        h.Feed(w);
        tarn::TarnFrameInfo frame;
        (void)h.jb->GetFrame(frame);
    }
    for (int i = 0; i < 10; ++i) {
        h.clock.Advance(frameMs);
        h.Step();
    }
}

inline void FuzzAudioJb(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return;
    }
    tarntest::JbHarness h(tarn::kJbStreamAudio);
    QueltoJitterBufferParams params;
    std::memset(&params, 0, sizeof(params));
    params.policy = (data[0] & 1) != 0 ? tarn::kJbPolicyPull : tarn::kJbPolicyPush;
    params.minDepth = 30;
    params.maxDepth = 500;
    params.sampleFreq = 48000;
    params.rtpSampleFreq = 48000;
    params.channelCount = 1;
    params.packTime = 20;
    params.outputFrameInterval = 20;
    tarn::TarnRtpParams rtp;
    rtp.pt = 96;
    rtp.enableRef = 1;
    rtp.initHighSeq = 3;
    FuzzJbStream(data, size, h, &params, rtp, tarn::kMediaKindAudio, 20);
}

// A video stream's frame assembly: the mode byte's bits 0-1 pick the output
// policy (the default, push, pull, packets), bit 2 the 32-bit sequence numbers.
inline void FuzzVideoJb(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return;
    }
    const bool big = (data[0] & 4) != 0;
    tarntest::JbHarness h(tarn::kJbStreamVideo, big);
    QueltoJitterBufferParams params;
    std::memset(&params, 0, sizeof(params));
    const uint32_t policies[] = {0, tarn::kJbPolicyPush, tarn::kJbPolicyPull, tarn::kJbPolicyPacket};
    params.policy = policies[data[0] & 3];
    params.minDepth = 0;
    params.maxDepth = 500;
    params.rtpSampleFreq = 90000;
    params.outputFrameInterval = 16;
    tarn::TarnRtpParams rtp;
    rtp.pt = 96;
    rtp.enableRef = 1;
    rtp.initHighSeq = 3;
    rtp.enableBigSeq = big ? 1 : 0;
    FuzzJbStream(data, size, h, (data[0] & 3) != 0 ? &params : nullptr, rtp, tarn::kMediaKindVideo, 16);
}

}  // namespace jbfuzz

#endif
