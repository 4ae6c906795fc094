// Speech through both objects over the simulated link: ordering, what is
// recovered against what the link's own trace allows, codec changes through
// the hook, and the quality figure checked by ffmpeg's asdr filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zidiri_audio_path.h"

using namespace zidiripath;

namespace {

// Ten seconds of speech coded once for the whole program.
const std::vector<Bytes>& Frames()
{
    static const std::vector<Bytes> frames = EncodeOpus(MakeSpeech(10 * kRate), 30000);
    return frames;
}

// The frames the receiver can hand out: its own packet arrived, or, once the
// sender's history holds ten packets, one of the depth packets after it did.
size_t PredictedConcealed(const std::vector<bool>& arrived, int depth)
{
    size_t n = 0;
    for (size_t k = 0; k < arrived.size(); ++k) {
        bool ok = arrived[k];
        for (int j = 1; j <= depth && !ok; ++j) {
            ok = k + j < arrived.size() && k + j >= 10 && arrived[k + j];
        }
        n += ok ? 0 : 1;
    }
    return n;
}

void ExpectWellFormed(const PathResult& r)
{
    EXPECT_EQ(0u, r.outOfOrder);
    EXPECT_EQ(r.sent, r.decoderCalls);  // one frame or one concealment per 20 ms slot
    EXPECT_EQ(r.sent, r.playoutSlots);
    EXPECT_EQ(r.sent * kFrame, r.out.size());
    EXPECT_GT(r.rtcpToSender, 0u);
    EXPECT_GT(r.appReportsToSender, 0u);
}

}  // namespace

TEST(ZidiriAudioPath, CleanLinkDecodesBitIdenticalToALossFreeDecode)
{
    ASSERT_FALSE(Frames().empty()) << "espeak-ng or ffmpeg failed";
    PathConfig cfg;
    cfg.depth = 2;
    AudioPath path(cfg);
    const PathResult r = path.Run(Frames());
    ExpectWellFormed(r);
    EXPECT_EQ(0u, r.linkDropped);
    EXPECT_EQ(0u, r.concealed);
    EXPECT_EQ(r.sent, r.released);
    const std::vector<int16_t> ref = DecodeAll(Frames());
    ASSERT_EQ(ref.size(), r.out.size());
    EXPECT_TRUE(ref == r.out);
}

TEST(ZidiriAudioPath, ConcealedFramesMatchTheLinkTrace)
{
    ASSERT_FALSE(Frames().empty());
    struct Case {
        Loss loss;
        double rate;
        int depth;
        int mode;
    };
    const Case cases[] = {
        {Loss::Bernoulli, 0.10, 0, 0},      {Loss::Bernoulli, 0.10, 0, 1},
        {Loss::Bernoulli, 0.10, 1, 1},      {Loss::Bernoulli, 0.20, 2, 1},
        {Loss::Bernoulli, 0.20, 3, 1},      {Loss::GilbertElliott, 0.10, 2, 1},
        {Loss::GilbertElliott, 0.20, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.loss == Loss::Bernoulli ? "bernoulli " : "gilbert ") << c.rate
                                        << " depth " << c.depth << " mode " << c.mode);
        PathConfig cfg;
        cfg.loss = c.loss;
        cfg.lossRate = c.rate;
        cfg.depth = c.depth;
        cfg.redMode = c.mode;
        cfg.jitterMs = 5;  // below the packet spacing: no reordering
        cfg.seed = 11;
        AudioPath path(cfg);
        const PathResult r = path.Run(Frames());
        ExpectWellFormed(r);
        ASSERT_GT(r.linkDropped, 20u);
        EXPECT_EQ(0u, r.late);
        if (c.depth == 0) {
            EXPECT_EQ(r.linkDropped, r.concealed);
        } else {
            EXPECT_EQ(PredictedConcealed(r.arrived, c.depth), r.concealed);
            EXPECT_LT(r.concealed, r.linkDropped);
        }
        EXPECT_EQ(r.sent - r.concealed, r.released);
        for (double h : r.heldMs) {
            ASSERT_LE(h, 200.0);
        }
    }
}

TEST(ZidiriAudioPath, TheSameSeedDropsTheSamePacketsAtEveryDepth)
{
    ASSERT_FALSE(Frames().empty());
    std::vector<bool> first;
    for (int depth : {0, 3}) {
        PathConfig cfg;
        cfg.loss = Loss::GilbertElliott;
        cfg.lossRate = 0.1;
        cfg.depth = depth;
        cfg.redMode = depth == 0 ? 0 : 1;
        cfg.seed = 5;
        AudioPath path(cfg);
        const PathResult r = path.Run(Frames());
        if (first.empty()) {
            first = r.arrived;
        } else {
            EXPECT_TRUE(first == r.arrived);
        }
    }
}

TEST(ZidiriAudioPath, ReportsChangeTheCodecAndARefusedChangeKeepsTheCache)
{
    const std::vector<int16_t> pcm = MakeSpeech(40 * kRate);
    ASSERT_FALSE(pcm.empty());
    PathConfig cfg;
    cfg.autoEnable = 1;
    cfg.depth = 2;
    // Bursts of about three lost packets: more copies than the link can carry
    // at 30 kbit/s, so the rate has to give.
    cfg.loss = Loss::GilbertElliott;
    cfg.burstLength = 3.0;
    cfg.lossSteps = {{10000, 0.15}, {30000, 0.0}};
    cfg.seed = 2;
    AudioPath path(cfg);
    // Changes are refused from the loss step for ten seconds, then taken again.
    const size_t refuseFrom = 500;
    const size_t refuseUntil = 1000;
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU cached;
    memset(&cached, 0, sizeof(cached));
    bool keptWhileRefused = false;
    path.OnFrame([&](size_t i) {
        if (i == refuseFrom) {
            path.RefuseCodecChanges(true);
            cached = path.CachedCodec();
        } else if (i == refuseUntil) {
            const _ZNA_ZIDIRI_CODEC_PARAMS_STRU now = path.CachedCodec();
            keptWhileRefused = memcmp(&cached, &now, sizeof(now)) == 0;
            path.RefuseCodecChanges(false);
        }
    });
    const PathResult r = path.RunLive(pcm);
    EXPECT_EQ(0u, r.outOfOrder);
    EXPECT_GT(r.appReportsToSender, 10u);
    EXPECT_GT(r.refusedSets, 0u);
    EXPECT_TRUE(keptWhileRefused);
    ASSERT_FALSE(r.codecSets.empty());
    for (const CodecSet& c : r.codecSets) {
        EXPECT_GE(c.atMs, refuseUntil * 20);
        EXPECT_GE(c.bitRate, 10000u);
        EXPECT_LE(c.bitRate, 30000u);
    }
    // The hook's last record is what the engine caches.
    const _ZNA_ZIDIRI_CODEC_PARAMS_STRU last = path.CachedCodec();
    EXPECT_EQ(r.codecSets.back().bitRate, last.bitRate);
    EXPECT_EQ(r.codecSets.back().packetSize, last.packetSize);
    // The engine's depth follows the loss.
    int maxDepth = 0;
    for (const auto& d : r.redDepth) {
        maxDepth = std::max(maxDepth, d.second);
    }
    EXPECT_GT(maxDepth, 2);
}

TEST(ZidiriAudioPath, SignalToDistortionAgreesWithFfmpegAsdr)
{
    ASSERT_FALSE(Frames().empty());
    PathConfig cfg;
    cfg.loss = Loss::Bernoulli;
    cfg.lossRate = 0.1;
    cfg.depth = 1;
    cfg.seed = 3;
    AudioPath path(cfg);
    const PathResult r = path.Run(Frames());
    ASSERT_GT(r.concealed, 5u);
    const std::vector<int16_t> ref = DecodeAll(Frames());
    const double ours = SignalToDistortion(ref, r.out);
    ASSERT_TRUE(std::isfinite(ours));

    char tmpl[] = "/tmp/zidiri_asdr_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    auto asdr = [&dir](const std::vector<int16_t>& a, const std::vector<int16_t>& b) -> double {
        if (!WriteWav(dir + "/ref.wav", a) || !WriteWav(dir + "/out.wav", b)) {
            return NAN;
        }
        const std::string cmd = "ffmpeg -nostdin -hide_banner -i '" + dir + "/ref.wav' -i '" + dir +
                                "/out.wav' -lavfi asdr -f null - 2>&1";
        std::string text;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof(buf), p) != nullptr) {
                text += buf;
            }
            pclose(p);
        }
        const size_t at = text.find("SDR ch0:");
        return at == std::string::npos ? NAN : std::atof(text.c_str() + at + 8);
    };
    // The filter's scale first, on an error of known energy: FFmpeg 5.1 prints
    // 20 log10 of the energy ratio, twice the usual figure.
    std::vector<int16_t> scaled(ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        scaled[i] = static_cast<int16_t>(std::lround(ref[i] * 0.9));
    }
    const double knownOurs = SignalToDistortion(ref, scaled);
    const double knownTheirs = asdr(ref, scaled);
    const double theirs = asdr(ref, r.out);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::isfinite(knownTheirs) && std::isfinite(theirs)) << "ffmpeg asdr gave no figure";
    EXPECT_NEAR(20.0, knownOurs, 0.05);
    const double scale = std::round(knownTheirs / knownOurs);
    ASSERT_TRUE(scale == 1.0 || scale == 2.0) << knownTheirs;
    EXPECT_NEAR(ours, theirs / scale, 0.1) << "asdr " << theirs << " (scale " << scale << ")";
}

// Adaptation on a loss-free link: nothing to protect against, so the codec
// keeps its 30 kbit/s for the whole 30 s and no redundancy is added.
TEST(ZidiriAudioPath, CleanLinkKeepsThirtyKbitPerSecondForThirtySeconds)
{
    const std::vector<int16_t> pcm = MakeSpeech(30 * kRate);
    ASSERT_FALSE(pcm.empty());
    PathConfig cfg;
    cfg.autoEnable = 1;
    cfg.depth = 0;
    AudioPath path(cfg);
    const PathResult r = path.RunLive(pcm);
    EXPECT_EQ(0u, r.linkDropped);
    EXPECT_GT(r.appReportsToSender, 25u);
    for (const CodecSet& c : r.codecSets) {
        ADD_FAILURE() << "codec set at " << c.atMs << " ms: " << c.bitRate << " bit/s, " << c.packetSize << " samples";
    }
    const _ZNA_ZIDIRI_CODEC_PARAMS_STRU last = path.CachedCodec();
    EXPECT_EQ(30000u, last.bitRate);
    EXPECT_EQ(kFrame, last.packetSize);
    int maxDepth = 0;
    for (const auto& d : r.redDepth) {
        maxDepth = std::max(maxDepth, d.second);
    }
    EXPECT_LE(maxDepth, 1);
}
