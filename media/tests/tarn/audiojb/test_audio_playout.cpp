// The audio jitter configuration, target-delay algorithm, PCM processing and
// the PCM output controller with its module, fed by a stand-in jitter buffer
// and decoded by libopus.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "audio_fixture.h"
#include "audiojb/audio_jitter_algorithm.h"
#include "audiojb/audio_pcm_process.h"
#include "playout_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using namespace audiotest;

namespace {

// Builds a 48 kHz play-out configuration with 20-ms packets. The RTP clock can differ from the
// play-out rate: with rtp 16000 the same packet is 960 samples but 320 RTP ticks.
std::shared_ptr<AudioJitterConfig> Config48(uint32_t ch = 1, uint32_t rtp = 48000)
{
    auto cfg = std::make_shared<AudioJitterConfig>();
    cfg->InitJbConfig(48000, ch);
    cfg->SetFreq(48000, rtp);
    cfg->WrPackeTime(20);
    return cfg;
}

}  // namespace

TEST(TARN_SUITE(AudioJitterConfig), ExactConversions)
{
    auto cfg = Config48(1, 16000);
    EXPECT_EQ(cfg->RdPackTimeLen(), 960u);
    EXPECT_EQ(cfg->RdRtpPackTimeLen(), 320u);
    EXPECT_EQ(cfg->PlayValConvToRtpVal(960), 320);
    int32_t ms = -1;
    cfg->SampleConvTotime(320, ms);
    EXPECT_EQ(ms, 20);
    // The stored position is in RTP ticks while the change is given in play-out samples, so each
    // change is divided by 48000 / 16000 = 3: 1000 + 960 / 3 = 1320, then 1320 - 240 / 3 = 1240.
    cfg->WrNewlyUsedTs(1000);
    cfg->ModifyNewlyUsedTs(960);
    EXPECT_EQ(cfg->RdNewlyUsedTs(), 1320u);
    cfg->ModifyNewlyUsedTs(-240);
    EXPECT_EQ(cfg->RdNewlyUsedTs(), 1240u);
    // Stereo counts both channels; 44.1 kHz truncates per millisecond first.
    auto st = Config48(2);
    EXPECT_EQ(st->TimeConvToSample(5), 480u);
    EXPECT_EQ(st->TimeConvToSample(2.5f), 240u);
    // The inverse conversion divides by the channels too: 960 / (48 * 2) = 10 ms.
    st->WrPackeTimeLen(960);
    EXPECT_EQ(st->RdPackTime(), 10u);
    AudioJitterConfig c44;
    c44.InitJbConfig(44100, 1);
    // 44100 / 1000 truncates to 44 samples per ms, and 44 * 20 = 880, where exact arithmetic would
    // give 882.
    EXPECT_EQ(c44.TimeConvToSample(20), 880u);
    // An RTP clock below 1 kHz leaves the output alone.
    cfg->SetFreq(48000, 500);
    // A value no earlier conversion produced, so an untouched output can be told from a recomputed
    // one.
    ms = 77;
    cfg->SampleConvTotime(320, ms);
    EXPECT_EQ(ms, 77);
}

namespace {

// Drives the algorithm with a synthetic packet stream. cfg and est must stay declared before algo,
// because members are initialised in declaration order and algo is built from both.
struct AlgoRig {
    std::shared_ptr<AudioJitterConfig> cfg = Config48();
    std::shared_ptr<AudioJitterDelayEstimate> est = std::make_shared<AudioJitterDelayEstimate>();
    AudioJitterAlgorithm algo{cfg, est};
    int32_t decision = 0;
    TargetDelayParams last;
    uint32_t ts = 0;
    uint64_t now = 1000;

    AlgoRig()
    {
        algo.InitJbAlgorithm(AUDIO_JB_PLC_ENABLE);
        est->SetPacketLen(20);
    }
    // Next 20-ms packet arriving with net ms of extra delay over the first;
    // bufMs of audio waits between it and the play-out position.
    void Arrive(int32_t net, int32_t bufMs)
    {
        // At 48 ticks per ms, the third packet (ts 1920) with net 7 arrives at 1000 + 40 + 7 =
        // 1047.
        const uint64_t at = 1000 + static_cast<uint64_t>(ts / 48) + static_cast<uint64_t>(net);
        // The 960 is one packet's own length, so bufMs 0 puts the play-out mark exactly one packet
        // behind the arrival. For the first packets the subtraction wraps below zero, which is
        // well defined for uint32_t.
        cfg->WrNewlyUsedTs(ts - 960 - static_cast<uint32_t>(bufMs * 48));
        algo.Update(at, ts, 0, decision, last);
        ts += 960;
    }
};

}  // namespace

TEST(TARN_SUITE(AudioJitterAlgorithm), SecondArrivalStartsABlock)
{
    AlgoRig r;
    r.Arrive(0, 0);
    EXPECT_EQ(r.algo.GetEstTotalDelay(), AudioJitterAlgorithm::kUnsetEstimate);
    // The first arrival only serves as the reference and leaves the estimate unset; this one is
    // measured against it, giving a delay of 7.
    r.Arrive(7, 0);
    EXPECT_EQ(r.last.netDelay, 7);
    EXPECT_EQ(r.algo.GetEstTotalDelay(), 7);
    EXPECT_TRUE(r.algo.InBlock());
    // Warm-up lasts until 301 ms of RTP time.
    for (int i = 0; i < 14; ++i) {
        r.Arrive(7, 0);
    }
    EXPECT_TRUE(r.algo.WarmingUp());  // 15 intervals: 300 ms
    // The seventeenth packet brings the RTP time to 320 ms, the first multiple of 20 past the
    // limit.
    r.Arrive(7, 0);
    EXPECT_FALSE(r.algo.WarmingUp());
}

TEST(TARN_SUITE(AudioJitterAlgorithm), NoPeakCapFollowsTheDelaySpread)
{
    // The target is capped at net + min(jit + 60, 3 jit): jit 20 gives net + 60,
    // jit 40 (the first record's range, still in the list) net + 100.
#if defined(TARN_BUILD_CARRIER)
    GTEST_SKIP() << "the StreamCarrier build has no such cap";
#endif
    struct Case {
        int arrivals;
        int32_t jit;
        int32_t cap;
    };
    // The delay list holds at most 50 records, so 60 arrivals push the first record out and 6 keep
    // it. The caps follow as min(80, 60) = 60 and min(100, 120) = 100.
    for (const Case c : {Case{60, 20, 60}, Case{6, 40, 100}}) {
        AlgoRig r;
        for (int i = 0; i < c.arrivals; ++i) {
            r.Arrive(i % 2 ? 20 : 0, 100);
        }
        int32_t found, maxPeak, jit, maxDelay;
        r.est->GetJitter(found, maxPeak, jit, maxDelay);
        // A detected peak would take the estimate out of the no-peak case, so both asserts check
        // the setup before the cap is judged.
        ASSERT_EQ(found, 0);
        ASSERT_EQ(jit, c.jit);
        // Starts far above both caps, so the next arrival has to pull the target down and the
        // result shows the cap itself. That arrival has net 0, which leaves only the spread term.
        r.algo.SetEstTotalDelay(500);
        r.Arrive(0, 100);  // total 100: the total + 40 cap would allow 140
        EXPECT_EQ(r.algo.GetEstTotalDelay(), c.cap) << "jit " << c.jit;
    }
}

TEST(TARN_SUITE(AudioJitterAlgorithm), CompressionThresholdAndTicks)
{
    // 20 ms over the target never compresses; 21 ms does once the ticks
    // pass trunc(averaged jitter / 10) + 50 without a reset.
    for (int32_t excess : {20, 21}) {
        AlgoRig r;
        // Lowered from 30, the minimum that the stretch test relies on, so that 20 or 21 ms of
        // buffering does not count as too little and ask for stretching.
        r.algo.SetMinJitterBuf(10);
        r.algo.SetJbCompressThrd(20);
        r.algo.UpdatePacketNum(5);
        for (int i = 0; i < 20; ++i) {
            r.Arrive(0, excess);  // past the warm-up, target 0
        }
        ASSERT_FALSE(r.algo.WarmingUp());
        ASSERT_EQ(r.algo.GetEstTotalDelay(), 0);
        int firstCompress = -1;
        int32_t limit = 0;
        for (int ticks = 0; ticks < 200 && firstCompress < 0; ++ticks) {
            // The tick is counted before the packet is judged, so the decision in round ticks is
            // made with ticks + 1 on the counter.
            r.algo.IncAdjSteadyCount();
            r.Arrive(0, excess);
            limit = static_cast<int32_t>(r.algo.AveJitter() / 10) + 50;  // the averaged jitter moves meanwhile
            if (r.decision == AUDIO_TSM_COMPRESS) {
                firstCompress = ticks + 1;
            }
        }
        if (excess == 20) {
            EXPECT_EQ(firstCompress, -1);
        } else {
            // The count must exceed the limit, not just reach it: an averaged jitter below 10
            // gives a limit of 50 and a first compression at tick 51.
            EXPECT_EQ(firstCompress, limit + 1);
            EXPECT_EQ(r.cfg->RdInitCompressRate(), 10);  // smallest buffering seen 21 ms
        }
    }
}

TEST(TARN_SUITE(AudioJitterAlgorithm), TooLittleBufferingStretches)
{
    AlgoRig r;
    for (int i = 0; i < 20; ++i) {
        r.Arrive(0, 10);  // below minJitterBuff 30
    }
    EXPECT_EQ(r.decision, AUDIO_TSM_STRETCH);
}

// ---------------------------------------------------------------- PCM processing

namespace {

// The sample count FakeDecode reports. It is a global because the callback's parameters carry no
// test setting; set it before each DecApply.
int32_t g_fakeDecodeCount = 0;
int32_t FakeDecode(int32_t, AudioJbDecStru* d)
{
    d->outputSamples = static_cast<uint32_t>(g_fakeDecodeCount);
    // The reported count may be larger than the buffer, but writing stops at outputRoom, compared
    // here with the byte offset i * 2. An oversized count can thus be reported without an overrun.
    for (uint32_t i = 0; i < d->outputSamples && i * 2 < d->outputRoom; ++i) {
        d->output[i] = 1000;
    }
    // Success is returned even for a bad count, so a rejection by DecApply must come from
    // outputSamples.
    return 0;
}

// Runs voice samples through the decode, PLC and TSM stages. Without a registered decode callback,
// DecApply takes the frame as raw 16-bit PCM.
struct PcmRig {
    std::shared_ptr<AudioJitterConfig> cfg;
    std::shared_ptr<AudioJitterDelayEstimate> est = std::make_shared<AudioJitterDelayEstimate>();
    std::unique_ptr<AudioJitterPcmProcess> pcm;
    std::vector<int16_t> voice = Voiced(48000 * 4, 170, 48000, 8000);
    size_t pos = 0;

    explicit PcmRig(uint32_t sizeMs = 20)
    {
        cfg = Config48();
        pcm.reset(new AudioJitterPcmProcess(cfg, est));
        pcm->InitJbPcmPro(AUDIO_JB_MODE_1);
        pcm->SetTsmHistorySize(sizeMs);
        pcm->SetTsmInputNormalSize(sizeMs);
        pcm->SetPlcInputNormalSize(sizeMs);
        pcm->UpdatePlcParams();
    }
    // One raw-PCM packet through decoding and the PLC stage.
    void Feed(uint32_t n = 960)
    {
        TarnFrameInfo f;
        f.mediaKind = kMediaKindAudio;
        f.data = reinterpret_cast<uint8_t*>(voice.data() + pos);
        f.length = n * 2;
        // Keeps pos below size - 2n, so the next read of n samples ends inside voice. The frame
        // points straight into that vector.
        pos = (pos + n) % (voice.size() - 2 * n);
        ASSERT_EQ(pcm->DecApply(f), 0);
        // Moves whole 20-ms pieces on; a shorter remainder waits in the decoder buffer for the
        // next Feed.
        while (pcm->RdDecOutBufDataLen() >= cfg->TimeConvToSample(20)) {
            ASSERT_EQ(pcm->PlcApply(AUDIO_PLC_NORMAL, 1), 0);
        }
    }
    // Fill the PLC stage and prime the TSM history.
    void Prime()
    {
        Feed();
        Feed();
        ASSERT_EQ(pcm->TsmApply(0, AUDIO_TSM_NORMAL), 0);
    }
    // One TSM step; the play-out growth.
    int32_t Step(int32_t decision, int32_t* result = nullptr)
    {
        Feed();
        const int32_t before = pcm->RdPlayOutBufDataLen();
        int32_t r = pcm->TsmApply(decision, AUDIO_TSM_NORMAL);
        if (result) {
            *result = r;
        }
        // Measured as a difference, and before draining, because up to 239 samples can remain from
        // the previous step. The loop below then makes room for the next one.
        const int32_t grown = pcm->RdPlayOutBufDataLen() - before;
        const int16_t* p;
        uint32_t n;
        while (pcm->RdPlayOutBufDataLen() >= 240) {
            pcm->RdPlayOutBuf(p, n);
        }
        return grown;
    }
};

}  // namespace

TEST(TARN_SUITE(AudioPcmProcess), DecoderResultsAndRawPcm)
{
    PcmRig r;
    tarntest::LogCapture cap;
    std::vector<uint8_t> payload(100, 1);
    TarnFrameInfo f;
    f.mediaKind = kMediaKindAudio;
    f.data = payload.data();
    f.length = 100;
    r.pcm->ReisterDecodeCallback(FakeDecode);
    // 5760 samples are 120 ms at 48 kHz, the longest Opus packet, so 5761 is one too many; 0 is
    // the empty result.
    for (int32_t bad : {0, 5761}) {
        g_fakeDecodeCount = bad;
        EXPECT_EQ(r.pcm->DecApply(f), -1) << bad;
        EXPECT_EQ(r.pcm->RdDecOutBufDataLen(), 0u);
    }
    EXPECT_EQ(cap.Count("DecWrite--Decode_Error"), 2u);
    g_fakeDecodeCount = 960;
    EXPECT_EQ(r.pcm->DecApply(f), 0);
    EXPECT_EQ(r.pcm->RdDecOutBufDataLen(), 960u);

    PcmRig raw;
    std::vector<uint8_t> pcm(11522, 0);
    f.data = pcm.data();
    f.length = 1920;
    EXPECT_EQ(raw.pcm->DecApply(f), 0);
    EXPECT_EQ(raw.pcm->RdDecOutBufDataLen(), 960u);
    f.length = 11522;
    // 11522 bytes are 5761 samples. Unlike a decoder error, an oversized raw block returns 0, and
    // only the log and the unchanged buffer length show that it was dropped.
    EXPECT_EQ(raw.pcm->DecApply(f), 0);
    EXPECT_EQ(raw.pcm->RdDecOutBufDataLen(), 960u);
    EXPECT_EQ(cap.Count("inputLength too large: 11522"), 1u);
    EXPECT_EQ(raw.cfg->RdPackTimeLen(), 960u);  // a block that produced nothing changes no length
}

TEST(TARN_SUITE(AudioPcmProcess), StretchShiftsAndTheFifteenPercentCap)
{
    // 20-ms steps stretch by a shift of 120 (20 + 2.5 .. 32.5 + 2.5 ms out),
    // 10-ms steps by 60.
    for (uint32_t size : {20u, 10u}) {
        PcmRig r(size);
        r.Prime();
        const int32_t n = static_cast<int32_t>(48 * size);
        std::vector<int32_t> grown;
        std::vector<uint16_t> pct;
        for (int i = 0; i < 24; ++i) {
            grown.push_back(r.Step(AUDIO_TSM_STRETCH));
            pct.push_back(r.pcm->StretchPercent());
        }
        bool paused = false, resumed = false;
        for (size_t i = 0; i < grown.size(); ++i) {
            // The cap looks at the percentage reached before the step, so a step that starts under
            // 15 may end above it. Unchanged steps then dilute the share until stretching resumes.
            const uint16_t before = i ? pct[i - 1] : 0;
            if (before >= 15) {
                EXPECT_EQ(grown[i], n) << "step " << i;  // passes unchanged
                EXPECT_LE(pct[i], before);
                paused = true;
            } else {
                // For 20 ms, n is 960 and the bounds are 960 + 120 = 1080 and 1560 + 120 = 1680
                // samples; for 10 ms they are 540 and 840.
                EXPECT_GE(grown[i], n + n / 8) << "size " << size << " step " << i;
                EXPECT_LE(grown[i], n * 13 / 8 + n / 8) << "size " << size << " step " << i;
                resumed = resumed || paused;
            }
        }
        EXPECT_TRUE(paused && resumed) << size;
    }
}

TEST(TARN_SUITE(AudioPcmProcess), CompressAccountRestartsWithTheRate)
{
    PcmRig r;
    r.Prime();
    int steps = 0;
    // The step limit ends the loop if the percentage stalls; the assert after it then reports
    // that.
    while (r.pcm->CompressPercent() < 10 && steps < 20) {
        const int32_t g = r.Step(AUDIO_TSM_COMPRESS);
        EXPECT_GE(g, 360);  // 7.5 .. 17.5 ms out of 20
        EXPECT_LE(g, 840);
        ++steps;
        EXPECT_EQ(r.pcm->CompressInput(), 960u * steps);
    }
    ASSERT_GE(r.pcm->CompressPercent(), 10);
    // At the rate the samples pass unchanged.
    EXPECT_EQ(r.Step(AUDIO_TSM_COMPRESS), 960);
    r.cfg->WrInitCompressRate(12);
    EXPECT_LT(r.Step(AUDIO_TSM_COMPRESS), 960);
    EXPECT_EQ(r.pcm->CompressAccountRate(), 12);
    // Only this step's input is counted, so the earlier steps were cleared when the rate changed.
    EXPECT_EQ(r.pcm->CompressInput(), 960u);
}

TEST(TARN_SUITE(AudioPcmProcess), FailedCopyKeepsPositionsAndDropsTheSamples)
{
    PcmRig r;
    r.Prime();
    tarntest::LogCapture cap;
    r.Feed();
    // Both levels are read after Feed, which itself fills the PLC stage. TsmApply is called
    // directly because Step would drain the play-out buffer and hide its level.
    const uint16_t play = r.pcm->RdPlayOutBufDataLen();
    const uint16_t plc = r.pcm->RdPlcOutBufDataLen();
    r.pcm->SetCopyFunction([](void*, size_t, const void*, size_t) { return -1; });
    EXPECT_EQ(r.pcm->TsmApply(AUDIO_TSM_KEEP, AUDIO_TSM_NORMAL), -1);
    EXPECT_EQ(r.pcm->RdPlayOutBufDataLen(), play);
    EXPECT_EQ(r.pcm->RdPlcOutBufDataLen(), plc - 960);  // taken from the PLC stage and dropped
    EXPECT_EQ(cap.Count("PlayOutBufWrite err, Zorvic err"), 1u);
    r.pcm->SetCopyFunction([](void* d, size_t room, const void* s, size_t n) {
        std::memcpy(d, s, std::min(room, n));
        return 0;
    });
    int32_t result = -1;
    // Exactly one packet comes out, so the dropped samples do not reappear and the stage works
    // again after a failure.
    EXPECT_EQ(r.Step(AUDIO_TSM_KEEP, &result), 960);
    EXPECT_EQ(result, 0);
}

TEST(TARN_SUITE(AudioPcmProcess), ConcealmentInTheBufferOrInTheDecoder)
{
    // In the buffer: 5 ms per repair from the concealment object.
    PcmRig jb;
    jb.Prime();
    const uint32_t before = jb.pcm->RdPlcOutBufDataLen();
    // The last argument selects who conceals: 1 the buffer's own object, 0 the decoder through its
    // callback.
    ASSERT_EQ(jb.pcm->PlcApply(AUDIO_PLC_REPAIR, 1), 0);
    EXPECT_EQ(jb.pcm->RdPlcOutBufDataLen() - before, 240u);
    // In the decoder: libopus's concealment through the NULL-data call.
    ScopedOpusDecoder dec;
    PcmRig d;
    d.pcm->ReisterDecodeCallback(OpusDecodeFn);
    auto pkts = OpusPackets(Voiced(960 * 5, 170, 48000), 1);
    TarnFrameInfo f;
    f.mediaKind = kMediaKindAudio;
    f.data = pkts[0].data();
    f.length = static_cast<uint32_t>(pkts[0].size());
    ASSERT_EQ(d.pcm->DecApply(f), 0);
    ASSERT_EQ(d.pcm->PlcApply(AUDIO_PLC_NORMAL, 0), 0);
    // Read between the normal step and the repair, so the difference below belongs to the repair
    // alone. With a 48 kHz RTP clock, 960 samples are 960 ticks.
    const uint32_t used = d.cfg->RdNewlyUsedTs();
    ASSERT_EQ(d.pcm->PlcApply(AUDIO_PLC_REPAIR, 0), 0);
    EXPECT_EQ(OpusDecoderSlot::Concealments(), 1);
    // 960 decoded samples plus 960 concealed ones: the decoder fills a whole 20-ms packet, against
    // 5 ms per repair in the buffer.
    EXPECT_EQ(d.pcm->RdPlcOutBufDataLen(), 1920u);
    EXPECT_EQ(d.cfg->RdNewlyUsedTs(), used + 960);  // the concealed time counts as played
    PcmProcessStatic st;
    d.pcm->GetStaticInfo(st);
    EXPECT_EQ(st.plcCnt, 1u);
    uint32_t muted = d.pcm->MutedCount();
    EXPECT_EQ(muted, 0u);
}
