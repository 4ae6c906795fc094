// Redundancy control of the FEC encoder base: the binomial table against an
// exact computation, the rate rule with its retransmission adjustment, the
// smoothing timeline and the per-frame planning.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fec/fec_enc_base.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

std::atomic<uint64_t> g_now{100000};
uint64_t TestNow()
{
    return g_now.load();
}

// Scheme stand-in that records each group it is handed.
class RecordingEnc : public FecEncBase {
public:
    explicit RecordingEnc(uint32_t fecType = kFecTypeVexmar1) : FecEncBase(0, TarnPacketId())
    {
        SetFecType(fecType, 0);
        if (fecType == kFecTypeVexmar2) {
            m_maxGroupDataCnt = 512;
        }
        SetNowFunction(&TestNow);
    }
    uint32_t GetMaxGroupDataCnt() const override { return m_maxGroupDataCnt; }
    uint32_t GetMaxGroupCnt() const override { return 0; }
    uint16_t GetMaxFixedFecHeadLen(uint16_t extLen) const override { return static_cast<uint16_t>(extLen + 17); }
    int32_t InputFrame(const FecPacketList& group, const GroupInfo& info) override
    {
        EXPECT_EQ(info.first, 3u);
        groups.emplace_back(group.size(), m_fecNum);
        return 0;
    }
    void SetRtt(uint32_t r) { m_rtt = r; }
    uint32_t Rate() const { return m_redRate; }
    void SetAdjustLoss(float l) { m_adjustLoss = l; }
    std::vector<std::pair<size_t, uint32_t>> groups;
};

// The table is plain arithmetic: the thread-checked build leaves it out.
#if !defined(TARN_TSAN_TESTS)
// P(X > m) <= 1/1000 for X ~ B(k + m, c/100), decided exactly. The tail's
// terms C(n, j) c^j (100 - c)^(n - j) are taken each from the one before.
bool Meets(uint32_t k, uint32_t m, uint32_t c)
{
    const uint32_t n = k + m;
    const uint32_t d = 100 - c;
    mpz_class term, a, b;
    mpz_bin_uiui(term.get_mpz_t(), n, m + 1);
    mpz_ui_pow_ui(a.get_mpz_t(), c, m + 1);
    mpz_ui_pow_ui(b.get_mpz_t(), d, n - m - 1);
    term *= a * b;
    mpz_class tail = 0;
    for (uint32_t j = m + 1; j <= n; ++j) {
        tail += term;
        if (j < n) {
            term *= static_cast<unsigned long>(n - j) * c;
            mpz_divexact_ui(term.get_mpz_t(), term.get_mpz_t(), static_cast<unsigned long>(j + 1) * d);
        }
    }
    mpz_class total;
    mpz_ui_pow_ui(total.get_mpz_t(), 100, n);
    return tail * 1000 <= total;
}
#endif

}  // namespace

#if !defined(TARN_TSAN_TESTS)
TEST(TARN_SUITE(FecRedundancy), TableMatchesExactBinomialRule)
{
    for (uint32_t k = 1; k <= kFecChkRows; ++k) {
        for (uint32_t col = 0; col < kFecChkCols; ++col) {
            uint32_t m = static_cast<uint32_t>(FecEncBase::m_vexmarChkTab[k - 1][col]);
            // Smallest m: it meets the bound and m - 1 does not.
            ASSERT_TRUE(Meets(k, m, col + 1)) << "k " << k << " col " << col;
            if (m > 0) {
                ASSERT_FALSE(Meets(k, m - 1, col + 1)) << "k " << k << " col " << col;
            }
        }
    }
    struct Row {
        uint32_t k;
        int16_t c0, c9, c19, c39;
    };
    for (const Row& r : {Row{1, 1, 2, 4, 7}, Row{6, 2, 5, 8, 15}, Row{12, 2, 7, 11, 23}, Row{128, 6, 28, 54, 125},
                         Row{320, 10, 57, 113, 275}}) {
        const int16_t* row = FecEncBase::m_vexmarChkTab[r.k - 1];
        EXPECT_EQ(row[0], r.c0);
        EXPECT_EQ(row[9], r.c9);
        EXPECT_EQ(row[19], r.c19);
        EXPECT_EQ(row[39], r.c39);
    }
}
#endif

TEST(TARN_SUITE(FecRedundancy), RateRule)
{
    RecordingEnc enc;
    struct Case {
        uint32_t k;
        float loss;
        uint32_t rate;
    };
    const Case cases[] = {
        {6, 0.5f, 2 * 100 / 6},     // column 0
        {6, 39.9f, 15 * 100 / 6},   // column 39
        {6, 75.0f, 15 * 100 / 6},   // clamped to column 39
        // The column is the integer part of the loss: 10 % reads column 10.
        {400, 10.0f, static_cast<uint32_t>(FecEncBase::m_vexmarChkTab[319][10]) * 100 / 320},
        {6, 10.0f, 83},
        {1, 10.0f, 300},
        {1, 9.99f, 200},
        {6, 0.0005f, 0},  // below the loss floor: the minimum rate
        {0, 10.0f, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enc.CalcVexmarRedRate(c.k, c.loss), c.rate) << c.k << " " << c.loss;
    }
    enc.SetAdjustLoss(10.0f);
    ASSERT_EQ(enc.UpdateFecInfo(6), 0);
    EXPECT_EQ(enc.GetFecNum(), 5u);
    EXPECT_EQ(enc.GetPktNum(), 6u);
}

TEST(TARN_SUITE(FecRedundancy), NackAdjustment)
{
    RecordingEnc enc;
    enc.SetFecType(kFecTypeVexmar1, 1);
    enc.SetTargetDelay(200);
    enc.SetUpDelay(5);
    enc.SetRtt(100);
    // n = 1 + 125 / 100 = 2: 10 % becomes 1 %, column 1.
    EXPECT_EQ(enc.CalcVexmarRedRate(6, 10.0f), static_cast<uint32_t>(FecEncBase::m_vexmarChkTab[5][1]) * 100 / 6);
    // Codec type 3 never takes the adjustment.
    enc.SetCodecType(3);
    EXPECT_EQ(enc.CalcVexmarRedRate(6, 10.0f), 83u);
    enc.SetCodecType(2);
    // A quotient of 256 saturates at 255: the loss shrinks to nothing rather
    // than wrapping back to one transmission.
    enc.SetRtt(1);
    enc.SetUpDelay(0);
    enc.SetTargetDelay(20 + 256);
    EXPECT_EQ(enc.CalcVexmarRedRate(6, 90.0f), static_cast<uint32_t>(FecEncBase::m_vexmarChkTab[5][0]) * 100 / 6);
}

TEST(TARN_SUITE(FecRedundancy), SmoothingTimeline)
{
    struct Step {
        uint64_t at;
        uint32_t rtt;
        uint32_t expect;
    };
    // Drive the smoothing directly, as UpdateNetworkStatus does after its
    // fresh computation.
    for (uint32_t rtt : {150u, 50u}) {
        RecordingEnc enc;
        g_now = 0;
        enc.SetFecInfo(50, true, false);
        uint32_t mid = rtt >= 100 ? 35 : 20;
        for (const Step& s : {Step{1000, rtt, 50}, Step{5999, rtt, 50}, Step{6000, rtt, mid}, Step{11999, rtt, mid},
                              Step{12000, rtt, 20}, Step{12500, rtt, 20}}) {
            enc.UpdateFecInfo(0);  // leaves m_redRate at the minimum, 0
            // Any computation giving 20: k = 10 at 0.5 % has 2 * 100 / 10 = 20.
            enc.SetAdjustLoss(0.5f);
            enc.UpdateFecInfo(10);
            ASSERT_EQ(enc.Rate(), 20u);
            enc.SmoothRedRate(s.rtt, s.at);
            EXPECT_EQ(enc.Rate(), s.expect) << "t " << s.at << " rtt " << rtt;
        }
    }
    // Later tests in this process read the clock as it started.
    g_now = 100000;
}

TEST(TARN_SUITE(FecRedundancy), LossAveraging)
{
    RecordingEnc enc;
    for (int i = 0; i < 10; ++i) {
        enc.UpdateNetworkStatus(NetworkStatus{10.0f, 50, static_cast<uint64_t>(i)});
    }
    EXPECT_FLOAT_EQ(enc.GetAdjustLoss(), 10.0f);
    enc.UpdateNetworkStatus(NetworkStatus{20.0f, 50, 11});
    EXPECT_FLOAT_EQ(enc.GetAdjustLoss(), 11.0f);
    // No group yet and no loss: no redundancy.
    RecordingEnc idle;
    idle.UpdateNetworkStatus(NetworkStatus{0.0f, 50, 1});
    EXPECT_EQ(idle.Rate(), 0u);
}

TEST(TARN_SUITE(FecPlanning), PolynomialPacketCount)
{
    RecordingEnc enc;
    EXPECT_EQ(enc.CalcPktNum(1200, 5.0f, 1100, 52), 5u);   // 4.83
    EXPECT_EQ(enc.CalcPktNum(1200, 20.0f, 1100, 52), 6u);  // 5.64
    EXPECT_EQ(enc.CalcPktNum(1200, 0.0f, 1100, 52), 2u);
    EXPECT_EQ(enc.CalcPktNum(50000, 5.0f, 1000, 52), 50u);

    std::vector<uint8_t> frame(1200, 7);
    TarnFrameInfo fi;
    fi.data = frame.data();
    fi.length = 1200;
    enc.SetAdjustLoss(5.0f);
    enc.SetMaxDivideLength(1100 + 17);
    FrameFecInfo info;
    info.fixedFecHeadLen = 17;
    ASSERT_EQ(enc.CalcFecInfo(fi, info), 0);
    EXPECT_TRUE(info.headRoomTaken);
    EXPECT_EQ(info.nalDivLen, 240u);
    EXPECT_EQ(info.groupDataNum, 5u);
    EXPECT_EQ(enc.GetFramePktLeft(), 5u);

    enc.SetAdjustLoss(20.0f);
    enc.SetMaxDivideLength(1100 + 17);
    FrameFecInfo info2;
    info2.fixedFecHeadLen = 17;
    ASSERT_EQ(enc.CalcFecInfo(fi, info2), 0);
    EXPECT_EQ(info2.nalDivLen, 200u);
    EXPECT_EQ(info2.groupDataNum, 6u);
    EXPECT_EQ(info2.groupFecNum, static_cast<uint16_t>((FecEncBase::m_vexmarChkTab[5][19] * 100 / 6 * 6 + 99) / 100));

    FrameFecInfo bad;
    TarnFrameInfo empty;
    EXPECT_EQ(enc.CalcFecInfo(empty, bad), -1);
    enc.SetMaxDivideLength(0);
    EXPECT_EQ(enc.CalcFecInfo(fi, bad), -1);
}

TEST(TARN_SUITE(FecPlanning), GroupsAndMinimumRate)
{
    // 300 packets over groups of at most 128: three groups of 100.
    RecordingEnc enc;
    enc.SetAdjustLoss(1.0f);
    std::vector<uint8_t> frame(300000, 1);
    TarnFrameInfo fi;
    fi.data = frame.data();
    fi.length = 300000;
    enc.SetMaxDivideLength(1000 + 17);
    FrameFecInfo info;
    info.fixedFecHeadLen = 17;
    ASSERT_EQ(enc.CalcFecInfo(fi, info), 0);
    EXPECT_EQ(enc.GetGroupCnt(), 3u);
    EXPECT_EQ(info.groupDataNum, 100u);

    // At a high minimum rate a large frame's groups keep as many FEC packets
    // as the block scheme builds (none above that), not none at all.
    for (uint32_t minRed : {150u, 700u}) {
        SCOPED_TRACE(minRed);
        ASSERT_EQ(enc.SetMinRedRate(minRed), 0);
        FrameFecInfo high;
        high.fixedFecHeadLen = 17;
        high.headRoomTaken = true;
        ASSERT_EQ(enc.CalcFecInfo(fi, high), 0);
        EXPECT_EQ(high.groupDataNum, 100u);
        EXPECT_EQ(high.groupFecNum, enc.GetMaxGroupDataCnt());
    }
    ASSERT_EQ(enc.SetMinRedRate(0), 0);

    EXPECT_EQ(enc.SetMinRedRate(701), -1);
    EXPECT_EQ(enc.GetMinRedrate(), 0u);
    EXPECT_EQ(enc.SetMinRedRate(700), 0);
    EXPECT_EQ(enc.GetMinRedrate(), 700u);
}

TEST(TARN_SUITE(FecPlanning), HeldLossSharedAcrossThreads)
{
    FecEncBase::ResetHeldLoss();
    EXPECT_FLOAT_EQ(FecEncBase::HeldLoss(30.0f, 1000), 30.0f);
    EXPECT_FLOAT_EQ(FecEncBase::HeldLoss(10.0f, 7000), 30.0f);  // held up to 6000 ms
    // 9000 ms after: 30 - (9000/6000 - 1) * 20 = 20.
    EXPECT_FLOAT_EQ(FecEncBase::HeldLoss(10.0f, 10000), 20.0f);
    EXPECT_FLOAT_EQ(FecEncBase::HeldLoss(25.0f, 10001), 25.0f);  // a rise is taken at once

    FecEncBase::ResetHeldLoss();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                float v = FecEncBase::HeldLoss(static_cast<float>(t), static_cast<uint64_t>(i));
                if (v < 0.0f || v > 3.0f) {
                    ++bad;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST(TARN_SUITE(FecPlanning), PacketsCloseGroups)
{
    BufferPool<RtpPacket> pool;
    RecordingEnc enc;
    enc.SetAdjustLoss(10.0f);
    ASSERT_EQ(enc.UpdateFecInfo(6), 0);
    std::vector<BufferWrapper<RtpPacket>*> pkts;
    for (int i = 0; i < 6; ++i) {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        pkts.push_back(w);
        enc.InputPacket(*w, i == 5);
        EXPECT_EQ(w->GetReference(), i == 5 ? 1 : 2);
    }
    ASSERT_EQ(enc.groups.size(), 1u);
    EXPECT_EQ(enc.groups[0].first, 6u);
    EXPECT_EQ(enc.groups[0].second, 5u);
    EXPECT_EQ(enc.GetGroupSizeHistory().size(), 1u);
    EXPECT_EQ(enc.GetGroupMaterialSize(), 0u);
    for (auto* w : pkts) {
        w->DecReference();
    }
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);

    // Stream type 2: a partial group closes from the timer.
    RecordingEnc opera;
    opera.SetStreamType(2);
    opera.SetAdjustLoss(10.0f);
    ASSERT_EQ(opera.UpdateFecInfo(6), 0);
    for (int i = 0; i < 3; ++i) {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        opera.InputPacket(*w, false);
        w->DecReference();
    }
    EXPECT_NE(opera.GetLastProcTime(), 0u);
    EXPECT_TRUE(opera.groups.empty());
    opera.InputNullPacket();
    ASSERT_EQ(opera.groups.size(), 1u);
    EXPECT_EQ(opera.groups[0].first, 3u);
    EXPECT_EQ(opera.GetLastProcTime(), 0u);
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

// Set up as a send stream sets up its encoder, before any loss report: with a
// minimum rate the first frame's packets close a protected group as the
// frame's last packet goes in; without one nothing is built.
TEST(TARN_SUITE(FecPlanning), MinimumRateProtectsTheFirstFrame)
{
    for (uint32_t minRate : {50u, 0u}) {
        SCOPED_TRACE(minRate);
        BufferPool<RtpPacket> pool;
        RecordingEnc enc;
        enc.SetFecInfo(0, true, false);
        ASSERT_EQ(enc.SetMinRedRate(minRate), 0);
        std::vector<uint8_t> frame(5000, 7);
        TarnFrameInfo fi;
        fi.data = frame.data();
        fi.length = static_cast<uint32_t>(frame.size());
        enc.SetMaxDivideLength(1200);
        FrameFecInfo plan;
        plan.fixedFecHeadLen = 17;
        ASSERT_EQ(enc.CalcFecInfo(fi, plan), 0);
        ASSERT_GT(plan.nalDivLen, 0u);
        const uint32_t count = (fi.length + plan.nalDivLen - 1) / plan.nalDivLen;
        for (uint32_t i = 0; i < count; ++i) {
            BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
            w->IncReference();
            enc.InputPacket(*w, i + 1 < count);
            w->DecReference();
        }
        if (minRate == 0) {
            EXPECT_TRUE(enc.groups.empty());
        } else {
            ASSERT_EQ(enc.groups.size(), 1u);
            EXPECT_EQ(enc.groups[0].first, count);
            EXPECT_GE(enc.groups[0].second * 100, count * minRate);
        }
        EXPECT_EQ(enc.GetGroupMaterialSize(), 0u);
        EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    }
}

// Messages queued while the sender stalled go in as one burst before the timer
// closes their group. Every group must stay within the FEC count the scheme
// builds (it builds nothing above it) and keep the stream's minimum rate, or a
// lost message of the ordered stream is never restored.
TEST(TARN_SUITE(FecPlanning), MessageBurstKeepsItsRedundancy)
{
    for (uint32_t burst : {1u, 25u, 28u, 130u}) {
        SCOPED_TRACE(burst);
        BufferPool<RtpPacket> pool;
        RecordingEnc opera;
        opera.SetStreamType(2);
        ASSERT_EQ(opera.SetMinRedRate(500), 0);
        opera.SetAdjustLoss(4.0f);
        ASSERT_EQ(opera.UpdateFecInfo(1), 0);
        for (uint32_t i = 0; i < burst; ++i) {
            BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
            w->IncReference();
            opera.InputPacket(*w, false);
            w->DecReference();
        }
        opera.InputNullPacket();
        size_t total = 0;
        for (const auto& [k, m] : opera.groups) {
            total += k;
            EXPECT_LE(m, opera.GetMaxGroupDataCnt()) << "group of " << k;
            EXPECT_GE(m * 100, k * 500) << "group of " << k;
        }
        EXPECT_EQ(total, burst);
        EXPECT_EQ(opera.GetGroupMaterialSize(), 0u);
        EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    }
}
