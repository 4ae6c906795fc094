// The PCM output controller and its jitter module, pulled like a receive
// stream pulls them, with libopus decoding behind a stand-in jitter buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <random>

#include "audio_fixture.h"
#include "playout_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using namespace audiotest;

namespace {

struct Rig {
    ScopedOpusDecoder dec;
    AudioPcmOutputController c;
    FakeJitterBuffer jb{c};
    std::vector<std::vector<uint8_t>> packets;
    uint64_t now = 10000;
    uint32_t next = 0;  // next packet to arrive

    explicit Rig(uint32_t ch = 1, size_t frames = 200) : dec(static_cast<int>(ch))
    {
        TarnPacketId id;
        id.connectionId = 1;
        id.streamId = 0;
        c.SetUserId(id);
        EXPECT_EQ(c.SetParams(PlayoutParams(ch)), 0);
        std::vector<int16_t> v = Voiced(960 * frames, 180, 48000, 6000);
        if (ch == 2) {
            std::vector<int16_t> st(2 * v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                st[2 * i] = v[i];
                st[2 * i + 1] = static_cast<int16_t>(v[i] / 2);
            }
            v.swap(st);
        }
        packets = OpusPackets(v, static_cast<int>(ch));
    }
    uint32_t Ts(uint32_t i) const { return 1000000u + 960u * i; }
    void ArriveNext()
    {
        jb.Arrive(Ts(next), packets[next], now);
        ++next;
    }
};

}  // namespace

TEST(TARN_SUITE(AudioPcmOutputController), PullSizesAndRefusals)
{
    Rig r;
    tarntest::LogCapture cap;
    TarnFrameInfo info;
    ASSERT_EQ(Pull(r.c, 10, nullptr, &info), 0);
    EXPECT_EQ(info.length, 960u);
    EXPECT_EQ(info.sampleRate, 48000u);
    EXPECT_EQ(info.channels, 1u);
    EXPECT_EQ(info.sampleWidth, 2u);
    EXPECT_EQ(info.mediaKind, static_cast<uint32_t>(kMediaKindAudio));
    EXPECT_EQ(Pull(r.c, 7), -1);
    EXPECT_EQ(cap.Count("Get tempFrame length not multiples of 5"), 1u);
    EXPECT_EQ(Pull(r.c, 4), -1);
    EXPECT_EQ(cap.Count("Get tempFrame length is too small or data is nullptr"), 1u);
    std::vector<uint8_t> small(100);
    info = TarnFrameInfo();
    info.data = small.data();
    info.capacity = 100;
    info.durationMs = 10;
    EXPECT_EQ(r.c.GetOutputFrame(info), -1);
    EXPECT_EQ(cap.Count("Get tempFrame len is beyound than buf size"), 1u);
}

TEST(TARN_SUITE(AudioPcmOutputController), SilenceUntilTheFirstEventThenDecodingFromTheThirdPull)
{
    Rig r;
    std::vector<int16_t> out;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(Pull(r.c, 5, &out), 0);
    }
    EXPECT_EQ(r.jb.requests, 0);
    for (int i = 0; i < 4; ++i) {
        r.ArriveNext();
    }
    ASSERT_EQ(Pull(r.c, 5, &out), 0);
    ASSERT_EQ(Pull(r.c, 5, &out), 0);
    EXPECT_EQ(r.jb.requests, 0);  // initDelay 10: buffering ends with the second pull
    ASSERT_EQ(Pull(r.c, 5, &out), 0);
    EXPECT_GT(r.jb.delivered, 0);
    for (int16_t s : out) {
        ASSERT_EQ(s, 0);
    }
}

TEST(TARN_SUITE(AudioPcmOutputController), ParameterCorrectionsAndRefusals)
{
    struct Case {
        const char* what;
        void (*change)(QueltoJitterBufferParams&);
        int32_t result;
        uint32_t maxBuf, minBuf, initDelay, rate;
    };
    const Case cases[] = {
        {"max 5000", [](QueltoJitterBufferParams& p) { p.maxDepth = 5000; }, 0, 1500, 30, 10, 48000},
        {"min above max", [](QueltoJitterBufferParams& p) { p.minDepth = 1200; }, 0, 1000, 30, 10, 48000},
        {"initDelay 1500", [](QueltoJitterBufferParams& p) { p.initDelay = 1500; }, 0, 1000, 30, 30, 48000},
        {"initDelay above max",
         [](QueltoJitterBufferParams& p) {
             p.maxDepth = 500;
             p.initDelay = 800;
         },
         0, 500, 30, 500, 48000},
        {"rate 16000", [](QueltoJitterBufferParams& p) { p.sampleFreq = 16000; }, 0, 1000, 30, 10, 16000},
        {"rate 7999", [](QueltoJitterBufferParams& p) { p.sampleFreq = 7999; }, -5, 1000, 30, 10, 48000},
        {"rate 96000", [](QueltoJitterBufferParams& p) { p.sampleFreq = 96000; }, -5, 1000, 30, 10, 48000},
        {"rtp 4000", [](QueltoJitterBufferParams& p) { p.rtpSampleFreq = 4000; }, -5, 1000, 30, 10, 48000},
        {"rtp 0", [](QueltoJitterBufferParams& p) { p.rtpSampleFreq = 0; }, 0, 1000, 30, 10, 48000},
        {"3 channels", [](QueltoJitterBufferParams& p) { p.channelCount = 3; }, -1, 1000, 30, 10, 48000},
        {"enableJBPlc 2", [](QueltoJitterBufferParams& p) { p.enableJBPlc = 2; }, -1, 1000, 30, 10, 48000},
    };
    for (const Case& c : cases) {
        AudioPcmOutputController ctl;
        ASSERT_EQ(ctl.SetParams(PlayoutParams()), 0);
        tarntest::LogCapture cap;
        QueltoJitterBufferParams p = PlayoutParams();
        c.change(p);
        EXPECT_EQ(ctl.SetParams(p), c.result) << c.what;
        const AudioJitterParam& s = ctl.StoredParams();
        EXPECT_EQ(s.maxJitterBuff, c.maxBuf) << c.what;
        EXPECT_EQ(s.minJitterBuff, c.minBuf) << c.what;
        EXPECT_EQ(s.initDelay, c.initDelay) << c.what;
        EXPECT_EQ(s.sampleFreq, c.rate) << c.what;
        EXPECT_EQ(ctl.Module()->Config().GetFrequency(), c.rate) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(cap.Count("check audio params error"), 1u) << c.what;
        }
        // Whatever was accepted, a Reset now takes it.
        ctl.Reset();
        EXPECT_EQ(cap.Count("AudioPcmOutputController AudioJitterCreate Reset done!!!"), 1u) << c.what;
        EXPECT_TRUE(ctl.Module()->IsInitBuffering()) << c.what;
    }
#if defined(TARN_BUILD_CARRIER)
    AudioPcmOutputController ctl;
    QueltoJitterBufferParams p = PlayoutParams();
    p.maxDepth = 800;
    ASSERT_EQ(ctl.SetParams(p), 0);
    EXPECT_EQ(ctl.LagLimitMs(), 800u);
#else
    AudioPcmOutputController ctl;
    QueltoJitterBufferParams p = PlayoutParams();
    p.maxDepth = 800;
    ASSERT_EQ(ctl.SetParams(p), 0);
    EXPECT_EQ(ctl.LagLimitMs(), 1500u);
    p.maxDepth = 2500;
    ASSERT_EQ(ctl.SetParams(p), 0);
    EXPECT_EQ(ctl.LagLimitMs(), 2500u);
    EXPECT_EQ(ctl.StoredParams().maxJitterBuff, 1500u);
#endif
}

TEST(TARN_SUITE(AudioPcmOutputController), DueTestAndTheRepairAllowance)
{
    AudioPcmOutputController c;
    ASSERT_EQ(c.SetParams(PlayoutParams()), 0);
    auto frame = [](uint32_t ts) {
        auto f = std::make_shared<MediaFrame>();
        f->timestamp = ts;
        return std::vector<std::shared_ptr<MediaFrame>>{f};
    };
    AudioJitterConfig& cfg = c.Module()->Config();
    cfg.WrNewlyUsedTs(5000);
    EXPECT_TRUE(c.CheckOutputFrame(frame(9999), 0));  // the first frame after a start is taken as it is
    EXPECT_EQ(c.ForcedCount(), 1u);
    c.Module()->ClearPacketFlag();
    cfg.WrPackeTime(20);
    EXPECT_TRUE(c.CheckOutputFrame(frame(5000 + 960), 0));
    EXPECT_FALSE(c.CheckOutputFrame(frame(5000 + 961), 0));
    EXPECT_EQ(c.NotDueCount(), 1u);
    // After an empty period the concealed amount is allowed too, and the
    // play-out position jumps by it when the frame is still further ahead.
    c.WrHistyPacketBufState(0);
    cfg.WrRepairData(960);
    EXPECT_TRUE(c.CheckOutputFrame(frame(5000 + 1920), 0));
    EXPECT_EQ(cfg.RdHistyPacketBufState(), 1u);
    c.WrHistyPacketBufState(0);
    cfg.WrRepairData(960);
    EXPECT_FALSE(c.CheckOutputFrame(frame(5000 + 1921), 0));
    EXPECT_EQ(c.NotDueAfterEmptyCount(), 1u);
    EXPECT_EQ(cfg.RdNewlyUsedTs(), 5960u);
    EXPECT_EQ(cfg.RdRepairData(), 0u);
}

TEST(TARN_SUITE(AudioPcmOutputController), VoiceFieldAndReinitCounterAfterTheLastPacket)
{
    Rig r;
    for (int i = 0; i < 10; ++i) {
        r.ArriveNext();
    }
    tarntest::LogCapture cap;
    std::vector<int32_t> voice;
    int lastDelivered = 0;
    int piecesSince = -1;
    for (int i = 0; i < 520; ++i) {
        TarnFrameInfo info;
        ASSERT_EQ(Pull(r.c, 5, nullptr, &info), 0) << i;
        if (r.jb.delivered != lastDelivered) {
            lastDelivered = r.jb.delivered;
            piecesSince = 1;
            voice.clear();
        } else if (piecesSince > 0) {
            ++piecesSince;
        }
        voice.push_back(info.audio.voiceActivity);
        if (i == 200) {
            r.c.SetPacketNum(20);  // frames held but none due
        }
    }
    ASSERT_EQ(r.jb.delivered, 10);
    for (size_t k = 0; k < 20; ++k) {
        EXPECT_EQ(voice[k], k + 1 >= 8 ? 1 : 0) << "piece " << k + 1;
    }
    // More than 400 pieces without a good packet: the counter restarts and,
    // with 20 frames held, the status says so while audio still comes.
    EXPECT_GE(cap.Count("JB ReInit Counter Beyond Threshold"), 1u);
    EXPECT_GE(cap.Count("CheckBufStatus failed, err = 0xfffffff8"), 1u);
    EXPECT_LT(r.c.Module()->ReinitCounter(), 400u);
    JitterModuleStatic st;
    r.c.GetStatistics(st);
    EXPECT_GT(st.plcCnt, 100u);
}

TEST(TARN_SUITE(AudioPcmOutputController), ForwardsTheBuffersRefusal)
{
    struct Refusing : OutputFrameCallback {
        void OnOutputFrame(uint32_t) override {}
        int32_t OnAudioOutputFrame(TarnFrameInfo&) override { return -2; }
    } cb;
    AudioPcmOutputController c;
    TarnFrameInfo info;
    EXPECT_EQ(c.OnAudioOutputFrame(info), -1);
    c.RegisterOutputCallback(&cb);
    EXPECT_EQ(c.OnAudioOutputFrame(info), -2);
}

namespace {

double Rms(const std::vector<int16_t>& v, size_t from, size_t to, size_t step = 1, size_t off = 0)
{
    double s = 0;
    size_t n = 0;
    for (size_t i = from + off; i < to && i < v.size(); i += step) {
        s += double(v[i]) * v[i];
        ++n;
    }
    return n ? std::sqrt(s / n) : 0;
}

// Zero crossings per second of one channel.
double Frequency(const std::vector<int16_t>& v, size_t ch, size_t from, size_t to)
{
    int crossings = 0;
    for (size_t i = from + ch; i + ch < to && i + ch < v.size(); i += ch) {
        if ((v[i] < 0) != (v[i + ch] < 0)) {
            ++crossings;
        }
    }
    return crossings / 2.0 / (static_cast<double>(to - from) / ch / 48000.0);
}

}  // namespace

TEST(TARN_SUITE(AudioPcmOutputController), TonePlaysOutThroughJitterAndLoss)
{
    // A 1-kHz tone, 20-ms packets with gamma-distributed delays (mean 30 ms)
    // and 3 % loss, pulled 10 ms every 10 ms for 20 s on a virtual clock.
    for (uint32_t ch : {1u, 2u}) {
        ScopedOpusDecoder dec(static_cast<int>(ch));
        AudioPcmOutputController c;
        FakeJitterBuffer jb(c);
        TarnPacketId id;
        id.streamId = 0;
        c.SetUserId(id);
        ASSERT_EQ(c.SetParams(PlayoutParams(ch)), 0);
        const size_t frames = 1000;
        std::vector<int16_t> tone(960 * frames * ch);
        for (size_t i = 0; i < 960 * frames; ++i) {
            const int16_t s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
            for (size_t k = 0; k < ch; ++k) {
                tone[i * ch + k] = s;
            }
        }
        auto packets = OpusPackets(tone, static_cast<int>(ch), 64000);
        std::mt19937 rng(5);
        std::gamma_distribution<double> delay(3.0, 10.0);
        std::bernoulli_distribution lost(0.03);
        std::vector<std::pair<uint64_t, uint32_t>> arrivals;
        for (uint32_t i = 0; i < packets.size(); ++i) {
            if (!lost(rng)) {
                arrivals.push_back({20ull * i + static_cast<uint64_t>(delay(rng)), i});
            }
        }
        std::sort(arrivals.begin(), arrivals.end());
        std::vector<int16_t> out;
        size_t a = 0;
        uint32_t maxBuf = 0;
        for (uint64_t t = 0; t < 20000; t += 10) {
            while (a < arrivals.size() && arrivals[a].first <= t) {
                const uint32_t i = arrivals[a].second;
                jb.Arrive(960 * i + 48000, packets[i], 5000 + arrivals[a].first);
                ++a;
            }
            ASSERT_EQ(Pull(c, 10, &out), 0) << "at " << t << " ms";
            JitterModuleStatic st;
            c.GetStatistics(st);
            maxBuf = std::max(maxBuf, st.curBufDelay);
        }
        ASSERT_EQ(out.size(), 2000u * 480 * ch);
        // Past the start: the level within 1 dB of the direct decode, the pitch kept.
        const size_t from = 48000 * ch, to = out.size() - 48000 * ch;
        const double level = 20 * std::log10(Rms(out, from, to) / Rms(tone, from, to));
        EXPECT_LT(std::fabs(level), 1.0) << ch << " channels";
        for (size_t k = 0; k < ch; ++k) {
            EXPECT_NEAR(Frequency(out, ch, from + k, to), 1000.0, 10.0) << ch << " channels";
        }
        EXPECT_LT(maxBuf, 1000u);
        JitterModuleStatic st;
        c.GetStatistics(st);
        std::printf("%u ch: level %+.2f dB, max buffering %u ms, plc %u, stretch %u, compress %u, late %d\n", ch,
                    level, maxBuf, st.plcCnt, st.stretchCnt, st.compressCnt, jb.dropped);
        EXPECT_GT(st.plcCnt, 0u);
    }
}

TEST(TARN_SUITE(AudioPcmOutputController), PullsMarkedMutedOnlyWhenTheEngineMutedThem)
{
    // Music with the decoder concealing and two packets lost: the carrier
    // build mutes those concealments and marks the pulls that hold them; the
    // media library's build mutes nothing.
    ScopedOpusDecoder dec;
    AudioPcmOutputController c;
    FakeJitterBuffer jb(c);
    TarnPacketId id;
    c.SetUserId(id);
    QueltoJitterBufferParams prm = PlayoutParams();
    prm.tsmMode = 1;
    prm.enableJBPlc = 0;
    ASSERT_EQ(c.SetParams(prm), 0);
    auto packets = OpusPackets(Voiced(960 * 60, 180, 48000, 6000), 1);
    std::vector<uint32_t> muted;
    std::vector<bool> silent;
    uint32_t p = 0;
    for (uint64_t t = 0; t < 1200; t += 10) {
        while (p < packets.size() && 20ull * p <= t) {
            if (p != 30 && p != 31) {
                jb.Arrive(48000 + 960 * p, packets[p], 5000 + 20ull * p);
            }
            ++p;
        }
        std::vector<int16_t> out;
        TarnFrameInfo info;
        ASSERT_EQ(Pull(c, 10, &out, &info), 0) << t;
        muted.push_back(info.audio.muted);
        silent.push_back(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
    }
    const uint32_t marked = static_cast<uint32_t>(std::count(muted.begin(), muted.end(), 1u));
    const uint32_t mutedFrames = c.Module()->Pcm().MutedCount();
#if defined(TARN_BUILD_CARRIER)
    ASSERT_GT(mutedFrames, 0u);
    EXPECT_GE(marked, 1u);
    EXPECT_LE(marked, 2 * mutedFrames);  // a concealed 20 ms spans at most two 10-ms pulls
    for (size_t i = 0; i < muted.size(); ++i) {
        if (muted[i] == 1) {
            EXPECT_TRUE(silent[i]) << i;  // what was marked is what was muted
        }
    }
    // Sound before the loss is never marked.
    const size_t sounding = static_cast<size_t>(std::find(silent.begin() + 10, silent.end(), false) - silent.begin());
    ASSERT_LT(sounding, 50u);
    for (size_t i = sounding; i < 50; ++i) {
        EXPECT_EQ(0u, muted[i]) << i;
    }
#else
    EXPECT_EQ(0u, mutedFrames);
    EXPECT_EQ(0u, marked);
#endif
}

#if defined(TARN_BUILD_CARRIER)
TEST(TARN_SUITE(AudioPcmOutputController), StreamCarrierDifferences)
{
    // Music: the decoder's concealments are muted.
    ScopedOpusDecoder dec;
    auto cfg = std::make_shared<AudioJitterConfig>();
    cfg->InitJbConfig(48000, 1);
    auto est = std::make_shared<AudioJitterDelayEstimate>();
    AudioJitterPcmProcess pcm(cfg, est);
    pcm.InitJbPcmPro(AUDIO_JB_MODE_1);
    pcm.ReisterDecodeCallback(OpusDecodeFn);
    pcm.SetTsmMode(AUDIO_TSM_MUSIC);
    auto pkts = OpusPackets(Voiced(960 * 4, 170, 48000), 1);
    TarnFrameInfo f;
    f.mediaKind = kMediaKindAudio;
    f.data = pkts[0].data();
    f.length = static_cast<uint32_t>(pkts[0].size());
    ASSERT_EQ(pcm.DecApply(f), 0);
    ASSERT_EQ(pcm.PlcApply(AUDIO_PLC_NORMAL, 0), 0);
    ASSERT_EQ(pcm.PlcApply(AUDIO_PLC_REPAIR, 0), 0);
    EXPECT_EQ(pcm.MutedCount(), 1u);
    ASSERT_EQ(pcm.TsmApply(0, AUDIO_TSM_FLUSH), 0);
    const int16_t* p;
    uint32_t n;
    for (int i = 0; i < 4; ++i) {
        pcm.RdPlayOutBuf(p, n);  // the decoded frame
    }
    for (int i = 0; i < 4; ++i) {
        pcm.RdPlayOutBuf(p, n);
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_EQ(p[k], 0);
        }
    }
    // Music never stretches; the erase lowers the estimate to 20 ms per held frame.
    AudioPcmOutputController c;
    QueltoJitterBufferParams prm = PlayoutParams();
    prm.tsmMode = 1;
    ASSERT_EQ(c.SetParams(prm), 0);
    AudioJitterAlgorithm& algo = c.Module()->Algorithm();
    AudioJitterConfig& mc = c.Module()->Config();
    int32_t decision = 0;
    TargetDelayParams last;
    for (uint32_t i = 0; i < 30; ++i) {
        mc.WrNewlyUsedTs(960 * i - 960 - 5 * 48);
        algo.Update(1000 + 20 * i, 960 * i, 0, decision, last);
        EXPECT_NE(decision, AUDIO_TSM_STRETCH);
    }
    c.SetPacketNum(2);
    algo.SetEstTotalDelay(300);
    c.ProcessErasePacket(0);
    EXPECT_EQ(algo.GetEstTotalDelay(), 40);
    EXPECT_EQ(c.GetLastOutTs(), c.Module()->LastGoodTs());
    // The lag limit moves the position to 800 - 800 ... : limit 1000 -> 200 ms behind.
    mc.WrNewlyUsedTs(100000);
    EXPECT_TRUE(c.UpdateNewlyUsedTs(100000 + 48 * 1001));
    EXPECT_EQ(mc.RdNewlyUsedTs(), 100000u + 48 * 1001 - 48 * 200);
}
#endif
