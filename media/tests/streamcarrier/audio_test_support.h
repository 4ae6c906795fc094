// The audio stream tests' hosts, Opus frames and fixture: two real engine
// connections, streams made as the connection makes them.
#ifndef SC_AUDIO_TEST_SUPPORT_H
#define SC_AUDIO_TEST_SUPPORT_H
#include <gtest/gtest.h>
#include <opus.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "engine_pair.h"
#include "queltoAdapter/QueltoAudioStream.h"
#include "queltoAdapter/QueltoContext.h"
#include "stream_test_support.h"
#include "streamSync/streamSyncMgr.h"


namespace sctest {

using streamCarrier::QueltoAudioStream;
using streamCarrier::QueltoContext;
using streamCarrier::TransportAudioDownFrameInfo;
using streamCarrier::TransportAudioUpFrameInfo;

using Bytes = std::vector<uint8_t>;

// Plays the host's part for audio streams in the tests and supplies their input. The fixture
// starts a connection pair, Make builds a stream on either side of it, and the shared hosts record
// what the streams call back with. OpusTone and HostMetadata produce payloads to send, while
// DownHost decodes what arrives and keeps the exact bytes for comparison. Recorded vectors are
// guarded by a mutex and handed out as copies, so a test can read them while streams still run.
// Teardown undoes the streams before it stops the pair.
class UpHost : public streamCarrier::IStreamCarrierAudioUpStreamCallback {
public:
    void NotifyBitrate(uint32_t, uint32_t bitrate) override
    {
        std::lock_guard<std::mutex> lk(mu);
        notices.push_back(bitrate);
    }
    std::vector<uint32_t> Notices()
    {
        std::lock_guard<std::mutex> lk(mu);
        return notices;
    }
    std::mutex mu;
    std::vector<uint32_t> notices;
};

// Decodes with libopus and keeps every decode input it was given.
class DownHost : public streamCarrier::IStreamCarrierAudioDownStreamCallback {
public:
    explicit DownHost(int rate = 16000)
    {
        int err = 0;
        dec = opus_decoder_create(rate, 1, &err);
    }
    ~DownHost() { opus_decoder_destroy(dec); }
    int32_t OnAudioFrame(uint32_t, uint8_t*, uint32_t) override { return 0; }
    int32_t OnAudioDecode(uint32_t, AudioJbDecStru* r) override
    {
        // opus_decode counts room in samples, and a mono sample takes two bytes, so 640 bytes of
        // room allow 320 samples.
        const int room = static_cast<int>(r->outputRoom / 2);
        int n = 0;
        // A null payload asks libopus to conceal a lost frame, and it then fills the frame size it
        // is given. The cap of 320 keeps that to 20 ms at the default 16 kHz. Concealed frames are
        // not added to inputs.
        if (r->mode == 1 || r->payloadLen == 0) {
            n = opus_decode(dec, nullptr, 0, r->output, std::min(room, 320), 0);
        } else {
            std::lock_guard<std::mutex> lk(mu);
            inputs.emplace_back(r->payload, r->payload + r->payloadLen);
            n = opus_decode(dec, r->payload, static_cast<opus_int32>(r->payloadLen), r->output, room, 0);
        }
        // A negative result is a libopus error code; outputSamples is then left as it was.
        if (n < 0) {
            return -1;
        }
        r->outputSamples = static_cast<uint32_t>(n);
        return 0;
    }
    void OnFirstAudioPacket(uint32_t, uint32_t) override { firstPackets.fetch_add(1); }
    void OnAudioPacket() override { packets.fetch_add(1); }
    std::vector<Bytes> Inputs()
    {
        std::lock_guard<std::mutex> lk(mu);
        return inputs;
    }

    OpusDecoder* dec = nullptr;
    std::mutex mu;
    std::vector<Bytes> inputs;
    std::atomic<int> firstPackets{0};
    std::atomic<int> packets{0};
};

// Opus frames (20 ms, 16 kHz mono) of a tone, their sizes varied by the bitrate.
inline std::vector<Bytes> OpusTone(int frames)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<Bytes> out;
    std::vector<int16_t> pcm(320);
    // The bitrate steps from 12000 to 48000 and starts again at frame 7, so neighbouring frames
    // tend to differ in size.
    for (int f = 0; f < frames; ++f) {
        (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(12000 + (f % 7) * 6000));
        for (int i = 0; i < 320; ++i) {
            // Time runs on across frames, so frame 1 starts at 320 / 16000 = 0.02 s and the tone
            // has no phase jump at frame borders.
            const double t = (f * 320 + i) / 16000.0;
            pcm[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        }
        uint8_t buf[1000];
        const int n = opus_encode(enc, pcm.data(), 320, buf, sizeof(buf));
        // A failed encode adds an empty entry, which keeps index f in the result equal to frame f.
        out.emplace_back(buf, buf + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return out;
}

// Host metadata that the receiver can read: one element of type 0x20.
inline Bytes HostMetadata(uint32_t size, uint8_t seed)
{
    // The size has to be 2 to 257: two header bytes are written, and the second holds size - 2 in
    // eight bits. Size 10 gives a length byte of 8 and then seed + 2 to seed + 9.
    Bytes m(size);
    m[0] = 0x20;
    m[1] = static_cast<uint8_t>(size - 2);
    for (uint32_t i = 2; i < size; ++i) {
        m[i] = static_cast<uint8_t>(seed + i);
    }
    return m;
}

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.Start()); }
    void TearDown() override
    {
        // Each stream is shut down before its id leaves the context, and the pair its connections
        // came from stops last.
        for (auto& s : streams) {
            s->UnInit();
            QueltoContext::Instance().DeleteStream(s->GetStreamId());
        }
        streams.clear();
        // The manager is a singleton, so a test that switched sync on would otherwise pass that
        // setting to the next one.
        streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(false);
        pair.Stop();
    }

    std::shared_ptr<QueltoAudioStream> Make(int side, uint32_t ssrc, streamCarrier::QueltoStreamDirection dir,
                                            AudioParameters params, int32_t* rc = nullptr)
    {
        auto s = std::make_shared<QueltoAudioStream>(pair.Conn(side), ssrc, dir, up, down, params, ExtLogInfo(),
                                                     protocol);
        if (dir == streamCarrier::QUELTO_STREAM_DIRECTION_UP) {
            streamCarrier::TransportStreamUpParam p;
            p.ssrc = ssrc;
            p.priority = 11;
            p.minBitrate = 30;
            p.maxBitrate = 256;
            s->SetStreamUpParam(p);
        } else {
            streamCarrier::TransportStreamDownParam p;
            p.ssrc = ssrc;
            p.jbDelay.policy = 3;  // the host pulls
            s->SetDownParam(p);
        }
        // Registration comes first because Init needs the id it returns.
        const int32_t id = QueltoContext::Instance().CreateStream(ssrc, s);
        const int32_t r = s->Init(pair.ConnId(side), id);
        // Init's result goes to the caller instead of being asserted, so a test can expect a
        // failure. The stream is kept either way and TearDown cleans it up.
        if (rc != nullptr) {
            *rc = r;
        }
        streams.push_back(s);
        return s;
    }

    // Declared first and so destroyed last, after the streams and hosts below.
    sctest::EnginePair pair;
    streamCarrier::RtcCmdProtocol protocol;
    std::shared_ptr<UpHost> up = std::make_shared<UpHost>();
    std::shared_ptr<DownHost> down = std::make_shared<DownHost>();
    std::vector<std::shared_ptr<QueltoAudioStream>> streams;
};

// Reads eight bytes, most significant first; six zero bytes followed by 01 02 give 258. The caller
// guarantees that all eight are readable.
inline uint64_t Be64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace sctest

#endif
