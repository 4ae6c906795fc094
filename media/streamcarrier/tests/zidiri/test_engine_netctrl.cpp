// Net control: parameter checks, controller choice, the bandwidth step, the
// codec and redundancy choice, the delay feed and block processing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

namespace {

// Drives net control function by function on a bare state structure, with recording codec hooks
// standing where an encoder would be. Table tests give each case a fresh Nc, so no averages,
// counters or cached codec carry over from one case to the next. They seed state through SetParams
// or by writing fields directly, call one entry point, and compare its return code, the resulting
// fields and the codec changes recorded in hooks.sets. Where a choice is not visible in the state,
// the captured log is checked instead.
const ZidIRIParam kP16 = {1, 30000, 10000, 120000, 640, 320, 2, 10, 950, 50};

// Init comes before the registration, so that the callbacks are set on an initialised state. The
// registered pointer refers to the hooks member itself: a test can switch refuse or failGet later
// and have it take effect, but an Nc must stay where it was built.
struct Nc {
    std::unique_ptr<ZNA_ZIDIRI_NETCTRL_STRU> nc{new ZNA_ZIDIRI_NETCTRL_STRU()};
    CodecHooks hooks;
    explicit Nc(const CodecHooks& h = CodecHooks()) : hooks(h)
    {
        ZNA_ZidIRI_NetCtrl_Init(nc.get());
        ZNA_ZidIRI_NetCtrl_RegisterCallback(nc.get(), &CodecHooks::Set, &CodecHooks::Get, &hooks);
    }
    ZNA_ZIDIRI_NETCTRL_STRU* operator->() { return nc.get(); }
    // Fills the first loss class alone and leaves the rest of the report zero. The loss goes in
    // twice, as that class's value and as the separate overall figure.
    void Report(int32_t loss, uint32_t class0 = 0)
    {
        ZNA_ZIDIRI_NET_REPORT_STRU r;
        memset(&r, 0, sizeof(r));
        r.astLoss[0].ulCount = class0;
        r.astLoss[0].ulValue = static_cast<uint32_t>(loss);
        ZNA_ZidIRI_NetCtrl_PutNetModelInfo(nc.get(), &r, loss);
    }
};

}  // namespace

TEST(EngineNetCtrl, ParameterCorrectionsAndRefusals)
{
    struct Case {
        const char* name;
        CodecHooks codec;
        ZidIRIParam p;
        uint32_t rc;
        int32_t maxRedDepth, lossThreshold, lossCoverage, maxPacketSamples;
        size_t sets;
    };
    auto with = [](auto change) {
        ZidIRIParam p = kP16;
        change(p);
        return p;
    };
    // Corrected sets return 0 and keep their other values: a maxRedDepth of 11 becomes 6, a
    // lossThreshold of 5 becomes 50. Refused sets return 4 or 6 and show maxRedDepth 6 instead of
    // the requested 10, which tells that the new values were not taken over. The last case is
    // accepted but pulls the encoder from 64000 into the range.
    const std::vector<Case> cases = {
        {"as given", CodecHooks(), kP16, 0, 10, 50, 950, 640, 0},
        {"maxRedDepth 11", CodecHooks(), with([](ZidIRIParam& p) { p.maxRedDepth = 11; }), 0, 6, 50, 950, 640, 0},
        {"lossThreshold 5", CodecHooks(), with([](ZidIRIParam& p) { p.lossThreshold = 5; }), 0, 10, 50, 950, 640, 0},
        {"lossCoverage 700", CodecHooks(), with([](ZidIRIParam& p) { p.lossCoverage = 700; }), 0, 10, 50, 950, 640, 0},
        {"60 ms maximum", CodecHooks(), with([](ZidIRIParam& p) { p.maxPacketSamples = 960; }), 0, 10, 50, 950, 640, 0},
        {"30 ms minimum", CodecHooks(), with([](ZidIRIParam& p) { p.minPacketSamples = 480; }), 4, 6, 50, 950, 640, 0},
        {"bandwidth below the top rate", CodecHooks(), with([](ZidIRIParam& p) { p.bandwidth = 20000; }), 4, 6, 50, 950,
         640, 0},
        {"not opus", CodecHooks(16000, 30000, 320, "pcma"), kP16, 6, 6, 50, 950, 640, 0},
        {"8 kHz", CodecHooks(8000, 30000, 160), kP16, 6, 6, 50, 950, 640, 0},
        {"rate above the range", CodecHooks(16000, 64000, 640), kP16, 0, 10, 50, 950, 640, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nc n(c.codec);
        EXPECT_EQ(c.rc, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &c.p));
        EXPECT_EQ(c.maxRedDepth, n->stParam.maxRedDepth);
        EXPECT_EQ(c.lossThreshold, n->stParam.lossThreshold);
        EXPECT_EQ(c.lossCoverage, n->stParam.lossCoverage);
        EXPECT_EQ(c.maxPacketSamples, n->stParam.maxPacketSamples);
        ASSERT_EQ(c.sets, n.hooks.sets.size());
        if (c.sets != 0) {
            EXPECT_EQ(30000u, n.hooks.sets[0].bitRate);  // the upper rate
            EXPECT_EQ(320u, n.hooks.sets[0].packetSize);
        }
    }
    {
        Nc n;
        // With autoEnable 0 the range correction still happens, while the zero get count shows
        // that the codec is not even asked.
        ZidIRIParam off = kP16;
        off.autoEnable = 0;
        off.maxRedDepth = 11;
        EXPECT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &off));
        EXPECT_EQ(0, n->stParam.autoEnable);
        EXPECT_EQ(6, n->stParam.maxRedDepth);
        EXPECT_EQ(0, n.hooks.gets);
    }
    {
        // 64000 lies above the upper rate, so SetParams has to call the set hook and meets its
        // refusal, code 9. A failing get hook gives 10 instead.
        Nc n(CodecHooks(16000, 64000, 640));
        n.hooks.refuse = true;
        EXPECT_EQ(9u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &kP16));
        EXPECT_EQ(64000u, n->stCodec.bitRate);  // the cache keeps what the encoder has
        Nc g;
        g.hooks.failGet = true;
        EXPECT_EQ(10u, ZNA_ZidIRI_NetCtrl_SetParams(g.nc.get(), &kP16));
    }
    {
        Nc n;
        ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &kP16));
        EXPECT_EQ(1, n->iLowerIdx);  // 10000
        EXPECT_EQ(9, n->iUpperIdx);  // 30000
        EXPECT_EQ(2, n->iCurRed);
    }
}

TEST(EngineNetCtrl, ControllerChoice)
{
    LogCapture log;
    struct Case {
        int32_t bandwidth;
        uint8_t peer;
        const char* line;
    };
    // The bandwidths sit on both sides of each limit: for peer 31, 140000 is high and 139999
    // middle, 56000 still middle and 55999 low. Peer 30 gets the second middle controller, and
    // peer 29 none of the four.
    const std::vector<Case> cases = {
        {140000, 31, "NetCtrl_HIGHMode,last"}, {139999, 31, "NetCtrl_MIDMode,last"},
        {56000, 31, "NetCtrl_MIDMode,last"},   {55999, 31, "NetCtrl_LOWMode,last"},
        {100000, 30, "NetCtrl_MIDMode2,last"}, {140000, 29, nullptr},
    };
    const char* all[] = {"NetCtrl_HIGHMode,last", "NetCtrl_MIDMode,last", "NetCtrl_MIDMode2,last",
                         "NetCtrl_LOWMode,last"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bandwidth) + " peer " + std::to_string(c.peer));
        log.Clear();
        Nc n;
        ZidIRIParam p = kP16;
        p.bandwidth = c.bandwidth;
        ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &p));
        ZNA_ZidIRICrl_SetNetDelay(n.nc.get(), 30, c.peer);
        for (int i = 0; i < 5; ++i) {
            n.Report(30);
            ZNA_ZidIRI_NetCtrl_Apply(n.nc.get(), c.peer, static_cast<uint16_t>(10 + i), 0);
        }
        for (const char* line : all) {
            // One line in five rounds is expected from the chosen controller and none from the
            // others. The null test has to come first, since a string must not be compared with a
            // null pointer.
            EXPECT_EQ(c.line != nullptr && std::string(line) == c.line ? 1u : 0u, log.Count(line)) << line;
        }
    }
}

TEST(EngineNetCtrl, FiftyPacketCheckpoints)
{
    Nc n;
    ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &kP16));
    ZNA_ZidIRI_NetCtrl_SetSendInfo(n.nc.get(), 5000, 199);
    n.Report(20);
    // The next checkpoint is the last number of the sender's current block of 50: for 180 that is
    // 180 + 50 - 30 - 1 = 199. A report at 173 merely sets it, so nothing has been accumulated
    // yet.
    EXPECT_EQ(0u, ZNA_ZidIRI_NetCtrl_Apply(n.nc.get(), 27, 173, 180));
    EXPECT_EQ(199, n->usCheckpoint);
    EXPECT_EQ(173, n->usLastAppSeq);
    EXPECT_EQ(0, n->iBwAcc);
    // Seeded by hand so that the step below can be seen taking one off.
    n->iBlockPenalty = 2;
    EXPECT_EQ(0u, ZNA_ZidIRI_NetCtrl_Apply(n.nc.get(), 27, 199, 210));
    // After the step the stored number lies one block behind the report, 199 - 50 = 149.
    EXPECT_EQ(149, n->usLastAppSeq);
    EXPECT_EQ(5000, n->iBwAcc);      // the step ran: first block
    EXPECT_EQ(249, n->usCheckpoint); // 210 + 50 - 10 - 1
    EXPECT_EQ(1, n->iBlockPenalty);
    // Nothing sent for the next checkpoint: 6, and the step waits for the following one.
    EXPECT_EQ(6u, ZNA_ZidIRI_NetCtrl_Apply(n.nc.get(), 27, 249, 240));
    // For 240 the plain formula gives 240 + 50 - 40 - 1 = 249, the checkpoint just handled, so the
    // next one lies another 50 further on.
    EXPECT_EQ(299, n->usCheckpoint);  // 240 mod 50 is 40: 340 - 40 - 1
}

TEST(EngineNetCtrl, BandwidthStep)
{
    struct Case {
        const char* name;
        int32_t f, m, l, cur, cnt, lastOut, hope;
        int8_t out;
        int32_t cntAfter;
    };
    // The two small rises differ just in the count. At 3 the step down is held back, the result is
    // 0 and the count drops to 2; at 0 the same input gives -1.
    const std::vector<Case> cases = {
        {"big rate rise, medium loss fall", 12000, 10000, 100, 70, 0, 0, 0, 2, 2},
        {"both small", 10000, 10000, 50, 50, 3, 0, 0, 0, 3},
        {"small rise of both: -1 held by a count of 3", 10100, 10000, 50, 60, 3, 0, 0, 0, 2},
        {"small rise of both at count 0", 10100, 10000, 50, 60, 0, 0, 0, -1, 0},
        {"no loss", 9000, 10000, 50, 0, 2, 0, 0, 1, 3},
        {"rate and loss fall together", 7000, 10000, 140, 41, 6, 0, 0, 1, 6},
        {"rising step missed the expected rate", 10000, 10000, 50, 50, 2, 1, 20000, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nc n;
        // The checkpoint must match the number passed to SetSendInfo, because the step looks up
        // the rate sent for it. The Nc at the end of this test has no such entry and gets 6.
        n->usCheckpoint = 99;
        ZNA_ZidIRI_NetCtrl_SetSendInfo(n.nc.get(), static_cast<uint32_t>(c.f), 99);
        n->iBwAcc = c.m;
        n->iLossAcc = c.l;
        n->iCurLoss = c.cur;
        n->iCtrlCnt = c.cnt;
        n->cLastOut = static_cast<int8_t>(c.lastOut);
        n->iHopeBW = c.hope;
        // No case expects 9, so a result that was never written cannot pass.
        int8_t out = 9;
        ASSERT_EQ(0u, ZNA_NetAT_NetCtrl_BandWidthCtrl(n.nc.get(), 0, &out));
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(c.cntAfter, n->iCtrlCnt);
        // A zero step keeps the averages open: the block's rate joins the sum, 10000 + 10000 =
        // 20000 in the second case.
        if (c.out == 0) {
            EXPECT_EQ(1, n->iAccSteps);
            EXPECT_EQ(c.m + c.f, n->iBwAcc);
        }
    }
    Nc n;
    n->usCheckpoint = 99;
    int8_t out = 0;
    EXPECT_EQ(6u, ZNA_NetAT_NetCtrl_BandWidthCtrl(n.nc.get(), 0, &out));
}

TEST(EngineNetCtrl, SendRateUAgainstTheBandwidth)
{
    // 16 kHz opus at 30000 bit/s, 20 ms, depth 2: u = 16000 + 3 x 30000 = 106000.
    // Above u (and below w = u + 9000) the step is held; at u it goes on and the depth falls to the target.
    for (int32_t bandwidth : {106001, 106000}) {
        Nc n;
        ZidIRIParam p = kP16;
        // A redDepth of 0 gives a target of 0, while the current depth is set to 2 by hand below.
        // The rate is thus worked out for three copies of each frame, and the fall to 0 is visible
        // once the step goes on.
        p.redDepth = 0;
        p.bandwidth = bandwidth;
        ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &p));
        n->iCurRed = 2;
        n->iCurLoss = 10;
        EXPECT_EQ(0u, ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed(n.nc.get(), 1));
        EXPECT_EQ(bandwidth == 106001 ? 2 : 0, n->iCurRed) << bandwidth;
    }
}

TEST(EngineNetCtrl, RedundancyNeed)
{
    struct Case {
        const char* name;
        uint32_t c0, c2;
        int32_t target, score, targetAfter, scoreAfter;
    };
    // A rise is taken at once, from 0 to 100 in the first case, while a fall is gradual: in the
    // last, 150 + (100 - 150) / 5 = 140. The target moves by a single depth per call, so even a
    // score of 300 takes it from 1 to 2.
    const std::vector<Case> cases = {
        {"five single losses from no redundancy", 5, 0, 0, 0, 1, 100},
        {"quiet report, score falls to 110", 0, 0, 2, 130, 1, 110},
        {"runs of three keep rising", 0, 2, 1, 300, 2, 300},
        {"score moves a fifth of the way", 5, 0, 1, 150, 1, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nc n;
        n->stLastReport.astLoss[0].ulCount = c.c0;
        n->stLastReport.astLoss[0].ulValue = c.c0 != 0 ? 100 : 0;
        n->stLastReport.astLoss[2].ulCount = c.c2;
        n->stLastReport.astLoss[2].ulValue = c.c2 != 0 ? 120 : 0;
        n->iTargetRed = c.target;
        n->iRedScore = c.score;
        ZNA_ZIDIRI_Redundancy_Control(n.nc.get());
        EXPECT_EQ(c.targetAfter, n->iTargetRed);
        EXPECT_EQ(c.scoreAfter, n->iRedScore);
    }
}

TEST(EngineNetCtrl, DelayFeedUsesTheMeanBeforeTheSample)
{
    struct Case {
        int32_t second;
        uint8_t peer;
        int32_t rate;  // 0: no change
    };
    // Steps 5, 3 and 1 take the rate that many indexes below the affordable top (index 10 here).
    const std::vector<Case> cases = {
        {1600, 30, 20000}, {1599, 31, 25000}, {301, 30, 30000}, {300, 30, 0}, {1600, 29, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        Nc n;
        ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &kP16));
        // SetParams has just set the depth to 2 from kP16; the rates in the table hold for a depth
        // of 0.
        n->iCurRed = 0;
        ZNA_ZidIRICrl_SetNetDelay(n.nc.get(), 100, c.peer);
        ZNA_ZidIRICrl_SetNetDelay(n.nc.get(), c.second, c.peer);
        if (c.rate == 0) {
            EXPECT_TRUE(n.hooks.sets.empty());
            continue;
        }
        ASSERT_EQ(1u, n.hooks.sets.size());
        EXPECT_EQ(static_cast<uint32_t>(c.rate), n.hooks.sets[0].bitRate);
        EXPECT_EQ(1, n->ucDelayDriven);
        EXPECT_EQ((100 + c.second) / 2, n->iDelayMean);
    }
}

TEST(EngineNetCtrl, BlockProcessing)
{
    LogCapture log;
    struct Case {
        uint8_t peer;
        int32_t blockTime;
        const char* cout;
    };
    // The limits depend on the peer version: 61 is already the strongest step for peer 27, whereas
    // 139 is still no step for peer 29.
    const std::vector<Case> cases = {
        {27, 61, "cout -3"}, {27, 40, "cout -2"}, {27, 23, "cout  0"}, {27, 30, "cout -1"},
        {29, 152, "cout -3"}, {29, 145, "cout -2"}, {29, 139, "cout  0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.peer) + "/" + std::to_string(c.blockTime));
        log.Clear();
        Nc n;
        ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &kP16));
        n->ucPeerVersion = c.peer;
        ZNA_ZidIRI_NetCtrl_BlockProc(n.nc.get(), c.blockTime, 1000);
        char want[64];
        // The text must match the log to the space: the time is padded to five columns, and the
        // zero step has a second blank where the others have a minus sign.
        snprintf(want, sizeof(want), "blocktime %5d,%s", c.blockTime, c.cout);
        EXPECT_TRUE(log.Contains(want)) << want;
        EXPECT_EQ(std::string(c.cout) != "cout  0" ? 1 : 0, n->ucBlockFlag);
    }
    Nc n;
    ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_SetParams(n.nc.get(), &kP16));
    n->ucPeerVersion = 27;
    // The last argument rises by 100 per call, so the five blocks span 400. After the fifth the
    // penalty stands at 10 and the block count has started over.
    for (uint32_t i = 0; i < 5; ++i) {
        ZNA_ZidIRI_NetCtrl_BlockProc(n.nc.get(), 61, 1000 + i * 100);
    }
    EXPECT_EQ(10, n->iBlockPenalty);  // five blocks within half a second of each other
    EXPECT_EQ(0, n->iBlockCnt);
}

TEST(EngineNetCtrl, CodecDecisions)
{
    struct Case {
        const char* name;
        int32_t bandwidth;
        uint32_t size;
        uint8_t degrade, step, hint;
        uint32_t rc, rate, sizeAfter, loss;
    };
    // At 20 ms the affordable rate is the highest table entry that fits with 16000 of overhead:
    // 40000 allows 23000 (39000 in all), since 25000 would need 41000. Growing packets cuts the
    // overhead; at 40 ms it is 8000, so 30000 fits. The loss used is the larger of the caller's
    // hint and the one for the index, 5 against 30 giving 30. The limit code 31 still comes with a
    // codec change.
    const std::vector<Case> cases = {
        {"degrade at the floor with 60 ms: limit", 10000, 960, 1, 2, 0, 31, 7000, 960, 0},
        {"degrade at the floor grows the packet", 10000, 320, 1, 2, 0, 0, 7000, 640, 0},
        {"degrade two below the affordable rate", 120000, 320, 1, 2, 0, 0, 28000, 320, 0},
        {"emergency", 120000, 320, 1, 255, 0, 0, 7000, 960, 0},
        {"recover at index 4 takes the table hint", 35000, 320, 0, 1, 3, 0, 18000, 320, 25},
        {"recover at index 5", 37000, 320, 0, 1, 3, 0, 20000, 320, 15},
        {"recover at index 6", 40000, 320, 0, 1, 3, 0, 23000, 320, 5},
        {"a larger hint wins", 40000, 320, 0, 1, 30, 0, 23000, 320, 30},
        {"no hint at index 3", 32000, 320, 0, 1, 3, 0, 15000, 320, 0},
        {"recover shrinks a 60 ms packet", 40000, 960, 0, 1, 3, 0, 30000, 640, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nc n(CodecHooks(16000, 30000, c.size));
        // Written straight into the state because SetParams refuses a bandwidth below the top
        // rate, which would rule out the 10000 cases.
        n->stParam.bandwidth = c.bandwidth;
        ZNA_ZIDIRI_CODEC_DECISION_STRU d;
        memset(&d, 0, sizeof(d));
        d.ucDegrade = c.degrade;
        d.ucStep = c.step;
        d.ucLossHint = c.hint;
        d.iMinPacketSize = 320;
        EXPECT_EQ(c.rc, ZNA_ZIDIRI_CODEC_Control(n.nc.get(), 3, &d));
        ASSERT_EQ(1u, n.hooks.sets.size());
        EXPECT_EQ(c.rate, n.hooks.sets[0].bitRate);
        EXPECT_EQ(c.sizeAfter, n.hooks.sets[0].packetSize);
        EXPECT_EQ(c.loss, n.hooks.sets[0].lossHint);
        EXPECT_EQ(1, n.hooks.sets[0].fec);
        EXPECT_EQ(0, memcmp(&n.hooks.sets[0], &n->stCodec, sizeof(n->stCodec)));
    }
    Nc n;
    n->stParam.bandwidth = 120000;
    ZNA_ZIDIRI_CODEC_DECISION_STRU d;
    memset(&d, 0, sizeof(d));
    d.ucDegrade = 1;
    d.ucStep = 2;
    // A refused change must leave the cache as the encoder is, so the rate stays 30000 and fec 0.
    n.hooks.refuse = true;
    EXPECT_EQ(9u, ZNA_ZIDIRI_CODEC_Control(n.nc.get(), 3, &d));
    EXPECT_EQ(30000u, n->stCodec.bitRate);
    EXPECT_EQ(0, n->stCodec.fec);
    // The hook still refuses here, so a result of 0 shows that with a second argument of 0 no
    // refusal is met.
    EXPECT_EQ(0u, ZNA_ZIDIRI_CODEC_Control(n.nc.get(), 0, &d));
    Nc pcma(CodecHooks(16000, 30000, 320, "pcma"));
    // The same codec name that makes SetParams return 6 gives 1 here, whereas 8 kHz gives 6 in
    // both.
    EXPECT_EQ(1u, ZNA_ZIDIRI_CODEC_Control(pcma.nc.get(), 3, &d));
    Nc narrow(CodecHooks(8000, 30000, 160));
    EXPECT_EQ(6u, ZNA_ZIDIRI_CODEC_Control(narrow.nc.get(), 3, &d));
}

TEST(EngineNetCtrl, TableOperations)
{
    // Rates are rounded down to a table entry, and anything under the lowest gives 0. Negative
    // input comes back unchanged. Twice the top rate, 60000, counts as no match, while 59999 still
    // gives 30000.
    EXPECT_EQ(25000, GetMatchBitRate(25000, OPUS16KBitRate));
    EXPECT_EQ(25000, GetMatchBitRate(26000, OPUS16KBitRate));
    EXPECT_EQ(0, GetMatchBitRate(5000, OPUS16KBitRate));
    EXPECT_EQ(-5, GetMatchBitRate(-5, OPUS16KBitRate));
    EXPECT_EQ(30000, GetMatchBitRate(59999, OPUS16KBitRate));
    EXPECT_EQ(0, GetMatchBitRate(60000, OPUS16KBitRate));
    EXPECT_EQ(6, GetBitRateIndex(23000, OPUS16KBitRate));
    // The index lookup needs an exact entry. A miss returns 0, which is also the first entry's
    // index, so a rate should go through GetMatchBitRate beforehand.
    EXPECT_EQ(0, GetBitRateIndex(23001, OPUS16KBitRate));
    Nc n;
    int32_t r1 = 0, r2 = 0, r3 = 0;
    ASSERT_EQ(0u, ZNA_ZidIRI_NetCtrl_Assign_BandWidth(n.nc.get(), 0, OPUS16KBitRate, &r1, &r2, &r3));
    EXPECT_EQ(30000, r1);
    EXPECT_EQ(23000, r2);
    EXPECT_EQ(12000, r3);
    // The assigned bandwidth is the sum of the three rates: 30000 + 23000 + 12000.
    EXPECT_EQ(65000, n->iAssignedBW);
    const int32_t quality[][2] = {{20, 0}, {21, 1}, {100, 1}, {200, 2}, {350, 3}, {600, 4}, {601, 5}};
    for (const auto& q : quality) {
        int32_t out = -1;
        ZNA_ZidIRI_NetCtrl_GetNetQulity(q[0], &out);
        EXPECT_EQ(q[1], out) << q[0];
    }
    // One state serves all rounds, since each call sets the depth outright. Quality 6 lies beyond
    // the grades checked above and brings the depth from 3 back to 0.
    for (int32_t q = 0; q <= 6; ++q) {
        ZNA_ZIDIRI_3GRedundancy_Control(n.nc.get(), q);
        const int32_t want[] = {0, 1, 1, 2, 3, 3, 0};
        EXPECT_EQ(want[q], n->iCurRed) << q;
    }
}
