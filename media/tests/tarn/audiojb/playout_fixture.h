// A stand-in for the jitter buffer as the audio controller sees it (frames
// handed out in order when the controller finds them due, frame-complete
// events at their arrival times) and libopus as the caller's decoder.
#ifndef TARN_TESTS_AUDIOJB_PLAYOUT_FIXTURE_H
#define TARN_TESTS_AUDIOJB_PLAYOUT_FIXTURE_H

#include <opus.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "audiojb/audio_pcm_output_controller.h"
#include "opus_fixture.h"

namespace audiotest {

// One libopus decoder per test; the decode function reaches it through here.
struct OpusDecoderSlot {
    // Function-local statics let this header define the shared state without a separate source
    // file; each accessor returns a reference, so callers assign through it.
    static OpusDecoder*& Get()
    {
        static OpusDecoder* d = nullptr;
        return d;
    }
    static int& Channels()
    {
        static int c = 1;
        return c;
    }
    static int& Calls()
    {
        static int n = 0;
        return n;
    }
    static int& Concealments()
    {
        static int n = 0;
        return n;
    }
};

inline int32_t OpusDecodeFn(int32_t, AudioJbDecStru* d)
{
    OpusDecoder* dec = OpusDecoderSlot::Get();
    const int ch = OpusDecoderSlot::Channels();
    // Counted before the null check, so Calls() includes failed calls as well as concealments.
    ++OpusDecoderSlot::Calls();
    if (dec == nullptr || d == nullptr) {
        return -1;
    }
    // Converts bytes to samples per channel, the unit libopus expects: 3840 bytes in stereo give
    // 3840 / 2 / 2 = 960.
    int room = static_cast<int>(d->outputRoom / 2 / static_cast<uint32_t>(ch));
    int n;
    if (d->mode == tarn::AUDIO_JB_DEC_PLC || d->payload == nullptr) {
        ++OpusDecoderSlot::Concealments();
        // A null packet asks libopus to conceal, and the frame size then sets how much it makes
        // up, here at most 960 samples or 20 ms.
        n = opus_decode(dec, nullptr, 0, d->output, std::min(room, 960), 0);
    } else {
        n = opus_decode(dec, d->payload, static_cast<opus_int32>(d->payloadLen), d->output, std::min(room, 5760 / ch),
                        0);
    }
    if (n < 0) {
        return n;
    }
    // libopus returns samples per channel, while this field counts them across channels: 960 in
    // stereo is stored as 1920.
    d->outputSamples = static_cast<uint32_t>(n * ch);
    return 0;
}

// Fills the shared slot and zeroes its counters, so only one may be alive at a time. Its channel
// count must match the one given to PlayoutParams.
struct ScopedOpusDecoder {
    explicit ScopedOpusDecoder(int ch = 1)
    {
        int err = 0;
        OpusDecoderSlot::Get() = opus_decoder_create(48000, ch, &err);
        OpusDecoderSlot::Channels() = ch;
        OpusDecoderSlot::Calls() = 0;
        OpusDecoderSlot::Concealments() = 0;
    }
    ~ScopedOpusDecoder()
    {
        opus_decoder_destroy(OpusDecoderSlot::Get());
        // With the slot cleared, a late decode call returns -1 instead of using a freed decoder.
        OpusDecoderSlot::Get() = nullptr;
    }
};

class FakeJitterBuffer : public tarn::OutputFrameCallback {
public:
    // The controller receives this object's address, so this object must outlive the last pull,
    // and the controller must outlive this object.
    explicit FakeJitterBuffer(tarn::AudioPcmOutputController& c) : m_c(c) { c.RegisterOutputCallback(this); }

    void OnOutputFrame(uint32_t) override {}
    int32_t OnAudioOutputFrame(tarn::TarnFrameInfo& info) override
    {
        ++requests;
        // The signed difference survives timestamp wrap: with used at 0xFFFFFFF0, a frame at 0x10
        // is 32 ahead and is kept. Before the first delivery nothing has been played, so m_started
        // holds the check back.
        const uint32_t used = m_c.GetNewlyUsedTs();
        // Frames at or before what was played are too late.
        while (m_started && !m_frames.empty() && static_cast<int32_t>(m_frames.front().ts - used) <= 0) {
            m_frames.pop_front();
            ++dropped;
        }
        if (m_frames.empty()) {
            m_c.WrHistyPacketBufState(0);
            return -1;
        }
        auto mf = std::make_shared<tarn::MediaFrame>();
        mf->timestamp = m_frames.front().ts;
        // The probe carries only the timestamp. When the controller says the frame is not due, it
        // stays at the front for the next request.
        if (!m_c.CheckOutputFrame({mf}, 0)) {
            return -1;
        }
        const Frame& f = m_frames.front();
        // Returns before the pop, so a frame that does not fit is not lost.
        if (f.payload.size() > info.capacity) {
            return -2;
        }
        std::memcpy(info.data, f.payload.data(), f.payload.size());
        info.length = static_cast<uint32_t>(f.payload.size());
        info.timestamp = f.ts;
        info.payloadType = 111;
        info.audio.voiceActivity = 1;
        // f refers to the front element, so the pop must follow the last use of it.
        m_frames.pop_front();
        m_started = true;
        ++delivered;
        m_c.SetPacketNum(static_cast<int32_t>(m_frames.size()));
        return 0;
    }

    // A frame completes at nowMs.
    void Arrive(uint32_t ts, const std::vector<uint8_t>& payload, uint64_t nowMs)
    {
        auto it = m_frames.begin();
        // Keeps the queue in timestamp order even when frames arrive out of order: 1920 lands
        // between 960 and 2880. An equal timestamp goes in ahead of the one already held.
        while (it != m_frames.end() && static_cast<int32_t>(it->ts - ts) < 0) {
            ++it;
        }
        m_frames.insert(it, Frame{ts, payload});
        // The count is updated before the event, so it already includes this frame when the
        // controller handles it.
        m_c.SetPacketNum(static_cast<int32_t>(m_frames.size()));
        auto mf = std::make_shared<tarn::MediaFrame>();
        mf->timestamp = ts;
        mf->completeTime = nowMs;
        m_c.OnEvent(tarn::kJbEventFrameComplete, mf);
    }
    size_t Held() const { return m_frames.size(); }

    int requests = 0;
    int delivered = 0;
    int dropped = 0;

private:
    struct Frame {
        uint32_t ts;
        std::vector<uint8_t> payload;
    };
    tarn::AudioPcmOutputController& m_c;
    std::deque<Frame> m_frames;
    bool m_started = false;
};

inline QueltoJitterBufferParams PlayoutParams(uint32_t ch = 1, QueltoAudioDecFunc fn = OpusDecodeFn)
{
    QueltoJitterBufferParams p;
    // Fields not set below stay zero.
    std::memset(&p, 0, sizeof(p));
    p.policy = 3;
    p.minDepth = 30;
    p.maxDepth = 1000;
    p.sampleFreq = 48000;
    p.rtpSampleFreq = 48000;
    p.channelCount = ch;
    p.packTime = 20;
    p.enableJBPlc = 1;
    p.decFunc = fn;
    p.minCompressThrsold = 20;
    p.initDelay = 10;
    p.tsmMode = 0;
    return p;
}

// Pulls ms of audio; the samples are appended to out when given.
inline int32_t Pull(tarn::AudioPcmOutputController& c, uint32_t ms, std::vector<int16_t>* out = nullptr,
                    tarn::TarnFrameInfo* infoOut = nullptr)
{
    // Room for 5760 16-bit samples: 120 ms of 48 kHz mono, or 60 ms of stereo.
    std::vector<uint8_t> buf(11520);
    tarn::TarnFrameInfo info;
    info.data = buf.data();
    info.capacity = static_cast<uint32_t>(buf.size());
    info.durationMs = ms;
    int32_t r = c.GetOutputFrame(info);
    if (r == 0 && out != nullptr) {
        const int16_t* s = reinterpret_cast<const int16_t*>(buf.data());
        // length is in bytes, so 1920 bytes append 960 samples.
        out->insert(out->end(), s, s + info.length / 2);
    }
    if (infoOut != nullptr) {
        *infoOut = info;
        // buf is freed on return, so the caller's copy must not keep a pointer into it. The other
        // fields are handed over even when the pull failed.
        infoOut->data = nullptr;
    }
    return r;
}

}  // namespace audiotest

#endif
