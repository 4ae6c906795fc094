// Identification windows, delay analysis and send rate; the delay-adapt pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "rtp_test_util.h"
#include "zidiri/ZNA_ZidIRI_Base.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

namespace {

const uint32_t kSsrc = 0x11223344;

uint32_t g_now = 0;
uint32_t Clock()
{
    return g_now;
}

struct Nmi {
    std::unique_ptr<ZNA_ZIDIRI_NMI_STRU> n{new ZNA_ZIDIRI_NMI_STRU()};
    Nmi() { ZNA_ZidIRI_NMI_Init(n.get(), &Clock); }
    uint32_t Put(uint16_t seq, uint32_t ts = 0, uint32_t arrival = 0, uint32_t ssrc = kSsrc)
    {
        Bytes b = Rtp(seq, ts, ssrc, 20);
        return ZNA_ZidIRI_NMI_RecvPut(n.get(), b.data(), static_cast<uint32_t>(b.size()), arrival);
    }
    // The first packet only starts the stream: the first window begins at the
    // next multiple of 50 after it (w is one).
    void StartWindowAt(uint16_t w) { Put(static_cast<uint16_t>(w - 50)); }
    ZNA_ZIDIRI_NMI_STATS_STRU Get(int32_t* kind, uint16_t* seq = nullptr)
    {
        ZNA_ZIDIRI_NMI_STATS_STRU s;
        uint16_t q = 0;
        memset(&s, 0, sizeof(s));
        ZNA_ZidIRI_NMI_GetNetInfo(n.get(), &s, &q, kind);
        if (seq != nullptr) {
            *seq = q;
        }
        return s;
    }
};

struct WindowCase {
    const char* name;
    std::vector<std::pair<int, int>> ranges;  // arriving offsets [from, to] in the window
    std::vector<std::array<uint32_t, 3>> pairs;  // {pair, count, rate}
};

}  // namespace

TEST(EngineNmi, WindowRunsAndLossRuns)
{
    const std::vector<WindowCase> cases = {
        {"full", {{0, 49}}, {{19, 1, 1000}}},
        {"gap of two", {{0, 9}, {12, 49}}, {{19, 2, 960}, {1, 1, 40}}},
        {"start gap", {{5, 49}}, {{19, 1, 900}, {4, 1, 100}}},
        {"end gap and short runs", {{0, 2}, {4, 44}}, {{12, 1, 60}, {0, 1, 20}, {19, 1, 820}, {4, 1, 100}}},
        {"long loss", {{0, 9}, {30, 49}}, {{19, 2, 600}, {9, 1, 400}}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Nmi nmi;
        const uint16_t w = 1000;
        nmi.StartWindowAt(w);
        for (const auto& r : c.ranges) {
            for (int s = r.first; s <= r.second; ++s) {
                ASSERT_EQ(0u, nmi.Put(static_cast<uint16_t>(w + s)));
            }
        }
        int32_t kind = 5;
        nmi.Get(&kind);
        EXPECT_EQ(-1, kind);  // windows close only when a later packet comes
        nmi.Put(w + 50);
        uint16_t seq = 0;
        ZNA_ZIDIRI_NMI_STATS_STRU s = nmi.Get(&kind, &seq);
        ASSERT_EQ(0, kind);
        EXPECT_EQ(w + 49, seq);
        uint32_t seen = 0;
        for (const auto& p : c.pairs) {
            EXPECT_EQ(p[1], s.astPair[p[0]].ulCount) << "pair " << p[0];
            EXPECT_EQ(p[2], s.astPair[p[0]].ulRate) << "pair " << p[0];
            seen |= 1u << p[0];
        }
        for (uint32_t i = 0; i < 20; ++i) {
            if ((seen & (1u << i)) == 0) {
                EXPECT_EQ(0u, s.astPair[i].ulCount) << "pair " << i;
            }
        }
        nmi.Get(&kind);
        EXPECT_EQ(-1, kind);
    }
}

TEST(EngineNmi, OrderDuplicatesAndBounds)
{
    Nmi nmi;
    const uint16_t w = 65500;  // the window wraps
    nmi.StartWindowAt(w);
    std::vector<int> order;
    for (int s = 0; s < 50; ++s) {
        order.push_back(s);
    }
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    for (int s : order) {
        nmi.Put(static_cast<uint16_t>(w + s));
    }
    nmi.Put(static_cast<uint16_t>(w + 3));           // duplicate: uses a slot, not linked
    EXPECT_EQ(0u, nmi.Put(static_cast<uint16_t>(w - 1)));  // before the window: nothing
    EXPECT_EQ(51u, nmi.n->ulNodeCount);
    for (int i = 0; i < 18; ++i) {
        nmi.Put(static_cast<uint16_t>(w + 5));
    }
    EXPECT_EQ(3u, nmi.Put(static_cast<uint16_t>(w + 6)));  // 69 held: the window is full
    nmi.Put(static_cast<uint16_t>(w + 50));
    int32_t kind = 0;
    ZNA_ZIDIRI_NMI_STATS_STRU s = nmi.Get(&kind);
    ASSERT_EQ(0, kind);
    EXPECT_EQ(1u, s.astPair[19].ulCount);
    EXPECT_EQ(1000u, s.astPair[19].ulRate);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(0u, s.astPair[i].ulCount);
    }
    // A new SSRC starts over.
    EXPECT_EQ(0u, nmi.Put(7, 0, 0, kSsrc + 1));
    EXPECT_EQ(50u, nmi.n->usRecvWinStart);  // the next multiple of 50 after 7
    EXPECT_EQ(kSsrc + 1, nmi.n->ulSSRC);
}

// A loss-free stream shows no loss in any window, wherever its sequence
// numbers start and across the 16-bit wrap; the windows are the sender's
// (multiples of 50, then 50 at a time), so reports name the sender's windows.
TEST(EngineNmi, CleanStreamFromAnyStartReportsNoLoss)
{
    for (uint16_t first : {uint16_t{7}, uint16_t{49}, uint16_t{50}, uint16_t{12345}, uint16_t{65530}}) {
        Nmi nmi;
        uint32_t windows = 0;
        for (uint32_t i = 0; i < 400; ++i) {
            const uint16_t seq = static_cast<uint16_t>(first + i);
            ASSERT_EQ(0u, nmi.Put(seq, i * 320, i * 20)) << first;
            int32_t kind = -1;
            uint16_t at = 0;
            ZNA_ZIDIRI_NMI_STATS_STRU s = nmi.Get(&kind, &at);
            if (kind < 0) {
                continue;
            }
            ++windows;
            for (int p = 0; p < 10; ++p) {
                EXPECT_EQ(0u, s.astPair[p].ulCount) << "start " << first << " window ending " << at << " loss pair " << p;
            }
            EXPECT_EQ(1u, s.astPair[19].ulCount) << first;
            EXPECT_EQ(1000u, s.astPair[19].ulRate) << first;
        }
        EXPECT_GE(windows, 6u) << first;
        if (first != 65530) {
            EXPECT_EQ(0u, (nmi.n->usRecvWinStart) % 50u) << first;
        }
    }
}

TEST(EngineNmi, TwentyWindowPictureHandedOutThreeTimes)
{
    Nmi nmi;
    const uint16_t w = 100;
    nmi.StartWindowAt(w);
    for (int win = 0; win < 20; ++win) {
        for (int s = 0; s < 50; ++s) {
            if (win % 2 == 1 && s == 10) {
                continue;  // one loss in every second window
            }
            nmi.Put(static_cast<uint16_t>(w + win * 50 + s));
        }
    }
    nmi.Put(static_cast<uint16_t>(w + 1000));
    for (int i = 0; i < 3; ++i) {
        int32_t kind = 0;
        uint16_t seq = 0;
        ZNA_ZIDIRI_NMI_STATS_STRU s = nmi.Get(&kind, &seq);
        ASSERT_EQ(1, kind) << i;
        EXPECT_EQ(w + 999, seq);
        EXPECT_EQ(10u, s.astPair[0].ulCount);
        EXPECT_EQ(10u, s.astPair[0].ulRate);  // (10 windows of 20, 10 of 0) / 20
        EXPECT_EQ(30u, s.astPair[19].ulCount);
    }
    int32_t kind = 0;
    nmi.Get(&kind);
    EXPECT_EQ(-1, kind);
}

TEST(EngineNmi, DelayAnalysis)
{
    struct Case {
        const char* name;
        std::vector<int> extra;  // ms each packet arrives beyond its 20 ms spacing
        bool ready;
        int16_t result;
    };
    const std::vector<Case> cases = {
        {"+3 ms", std::vector<int>(10, 3), true, 30},
        {"+1 ms floors at 24", std::vector<int>(10, 1), true, 24},
        {"one -2 clears", {3, 3, 3, 3, -2, 3, 3, 3, 3, 3}, false, 0},
        {"three on time clears", {0, 0, -1, 3, 3, 3, 3, 3, 3, 3}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nmi nmi;
        nmi.Put(0);  // stream start
        uint32_t arrival = 1000;
        uint32_t ts = 0;
        nmi.Put(1, ts, arrival);
        for (size_t i = 0; i < c.extra.size(); ++i) {
            ts += 320;
            arrival += static_cast<uint32_t>(20 + c.extra[i]);
            nmi.Put(static_cast<uint16_t>(2 + i), ts, arrival);
        }
        EXPECT_EQ(0, nmi.n->ucDelayReady);
        nmi.Put(12, ts + 320, arrival + 20);  // finds ten samples
        EXPECT_EQ(c.ready ? 1 : 0, nmi.n->ucDelayReady);
        EXPECT_EQ(c.result, nmi.n->sDelayResult);
    }
}

TEST(EngineNmi, Version29DelayAnalysis)
{
    Nmi nmi;
    nmi.Put(0);  // the stream start clears the peer version too
    ZNA_ZidIRI_NMI_SetRemoteZidIRI(nmi.n.get(), 29);
    uint32_t arrival = 1000;
    uint32_t ts = 0;
    nmi.Put(1, ts, arrival);
    // Seven packets late by 2, 4, 2, 30, 2, 2, 2 ms: the least excess is 1
    // (e = 21 for 20 ms), so each sample is cut at 21 + 5 = 26.
    const int late[] = {2, 4, 2, 30, 2, 2, 2};
    for (int i = 0; i < 7; ++i) {
        ts += 320;
        arrival += static_cast<uint32_t>(20 + late[i]);
        nmi.Put(static_cast<uint16_t>(2 + i), ts, arrival);
    }
    EXPECT_EQ(1, nmi.n->ucDelayReady);
    EXPECT_EQ(22 + 24 + 22 + 26 + 22 + 22 + 22, nmi.n->sDelayResult);
    // A packet on time breaks the run.
    nmi.n->ucDelayReady = 0;
    for (int i = 0; i < 6; ++i) {
        ts += 320;
        arrival += 25;
        nmi.Put(static_cast<uint16_t>(9 + i), ts, arrival);
    }
    ts += 320;
    arrival += 20;
    nmi.Put(15, ts, arrival);
    EXPECT_EQ(0, nmi.n->ucDelay29Count);
    EXPECT_EQ(0, nmi.n->ucDelayReady);
}

TEST(EngineNmi, DelayExtensionOnTheNextSentPacket)
{
    Nmi nmi;
    nmi.n->ucDelayReady = 1;
    nmi.n->sDelayResult = 30;
    uint8_t buf[ZIDIRI_PACKET_MAX] = {};
    // A packet that already has an extension keeps it alone; the result waits.
    Bytes withExt = {0x90, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x00, 0x00, 0x01, 16, 1, 5, 0, 0xAA};
    memcpy(buf, withExt.data(), withExt.size());
    uint32_t len = static_cast<uint32_t>(withExt.size());
    uint32_t rate = 0;
    uint16_t rseq = 0;
    ZNA_ZidIRI_NMI_SendPut(nmi.n.get(), 5, buf, &len, &rate, &rseq);
    EXPECT_EQ(withExt.size(), len);
    EXPECT_EQ(0, memcmp(buf, withExt.data(), len));
    EXPECT_EQ(1, nmi.n->ucDelayReady);

    Bytes plain = Rtp(6, 0, kSsrc, 3);
    memcpy(buf, plain.data(), plain.size());
    len = static_cast<uint32_t>(plain.size());
    ZNA_ZidIRI_NMI_SendPut(nmi.n.get(), 6, buf, &len, &rate, &rseq);
    ASSERT_EQ(plain.size() + 4, len);
    EXPECT_EQ(0x90, buf[0]);
    const uint8_t ext[] = {0x00, 0x1E, 0x00, 0x00, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(0, memcmp(buf + 12, ext, sizeof(ext)));
    EXPECT_EQ(0, nmi.n->ucDelayReady);
}

TEST(EngineNmi, SendRatePerFiftyPackets)
{
    Nmi nmi;
    g_now = 5000;
    uint8_t buf[ZIDIRI_PACKET_MAX] = {};
    uint32_t rate = 0;
    uint16_t rseq = 0;
    uint32_t len = 100;
    Bytes p = Rtp(0, 0, kSsrc, 88);
    memcpy(buf, p.data(), p.size());
    ZNA_ZidIRI_NMI_SendPut(nmi.n.get(), 1234, buf, &len, &rate, &rseq);  // window starts at 1250
    EXPECT_EQ(1250, nmi.n->usSendWinStart);
    ZNA_ZidIRI_NMI_SendPut(nmi.n.get(), 1240, buf, &len, &rate, &rseq);  // outside: ignored
    EXPECT_EQ(0u, nmi.n->ulSendBytes);
    for (uint16_t s = 1250; s < 1300; ++s) {
        g_now += 20;
        len = 100;
        ZNA_ZidIRI_NMI_SendPut(nmi.n.get(), s, buf, &len, &rate, &rseq);
        if (s < 1299) {
            EXPECT_EQ(0u, rate);
        }
    }
    EXPECT_EQ(5000u, rate);
    EXPECT_EQ(1299, rseq);
    EXPECT_EQ(1300, nmi.n->usSendWinStart);
}

// ---- delay-adapt pool ----

namespace {

struct Da {
    std::unique_ptr<ZNA_ZIDIRI_DA_STRU> da{new ZNA_ZIDIRI_DA_STRU()};
    Da(uint32_t validRed = 0, uint32_t delay = 20)
    {
        g_now = 1000;
        ZNA_ZidIRI_DA_Init(da.get(), &Clock);
        ZNA_ZidIRI_DA_SetPacketDelay(da.get(), delay);
        if (validRed != 0) {
            ZNA_ZidIRI_DA_SetRedPktNum(da.get(), validRed, 0);
        }
        Get();  // first call opens the one-second window
    }
    void Put(uint16_t seq, uint32_t age = 0)
    {
        Bytes b = Rtp(seq, seq * 320u, kSsrc, 10);
        ZNA_ZidIRI_DA_PutPkt(da.get(), b.data(), static_cast<uint32_t>(b.size()), age, g_now);
    }
    int Get()
    {
        uint8_t out[ZIDIRI_PACKET_MAX];
        uint32_t len = 0;
        uint32_t got = 0;
        uint16_t seq = 0;
        ZNA_ZidIRI_DA_GetPkt(da.get(), out, &len, &got, &seq);
        return got != 0 ? seq : -1;
    }
    // Put long enough ago that no gap rule holds it.
    void Release(uint16_t seq)
    {
        Put(seq, 20);
        ASSERT_EQ(seq, Get());
    }
};

}  // namespace

TEST(EngineDa, GapHoldRules)
{
    {
        Da d(0);  // no redundancy seen: a packet after a gap goes at once
        d.Release(10);
        d.Put(12);
        EXPECT_EQ(12, d.Get());
    }
    {
        Da d(2);  // 2 copies of 20 ms: hold up to 40 ms
        d.Release(10);
        d.Put(12);
        EXPECT_EQ(-1, d.Get());
        g_now += 39;
        EXPECT_EQ(-1, d.Get());
        g_now += 1;
        EXPECT_EQ(12, d.Get());
    }
    {
        Da d(2);
        d.Release(10);
        d.Put(12);
        EXPECT_EQ(-1, d.Get());
        d.Put(11, 1);  // the copy fills the gap
        EXPECT_EQ(11, d.Get());
        EXPECT_EQ(12, d.Get());
    }
    {
        Da d(2);
        d.Release(10);
        d.Put(12);
        d.Put(13);
        d.Put(14);
        EXPECT_EQ(-1, d.Get());  // span 2: a copy can still come
        d.Put(15);
        EXPECT_EQ(12, d.Get());  // span 3: it cannot
    }
    {
        Da d(5, 60);  // 300 ms capped at 200
        d.Release(10);
        d.Put(12);
        g_now += 199;
        EXPECT_EQ(-1, d.Get());
        g_now += 1;
        EXPECT_EQ(12, d.Get());
    }
    {
        Da d(2);
        d.Release(10);
        g_now = 1000;
        d.Put(12, 2);  // a copy of age 2 at 1000: due at 960, already waited 40
        EXPECT_EQ(960u, d.da->pTail->ulDueTime);
        EXPECT_EQ(12, d.Get());
    }
}

TEST(EngineDa, HistoryWrapDuplicatesAndWindow)
{
    Da d(0);
    d.Release(65535);
    d.Put(0);
    d.Put(0);
    EXPECT_EQ(1, d.da->iPktQueNum);
    EXPECT_EQ(0, d.Get());
    d.Put(65535);  // already played
    EXPECT_EQ(-1, d.Get());
    for (uint16_t s = 1000; s < 1032; ++s) {
        d.Release(s);
    }
    d.Put(0);  // 32 releases later 0 is still remembered
    EXPECT_EQ(-1, d.Get());
    d.Put(950);  // shortly behind the last one played: too late
    EXPECT_EQ(-1, d.Get());
    d.Release(1032);
    // The 33rd release after it pushed 0 out of the history: accepted again.
    d.Put(0);
    EXPECT_EQ(0, d.Get());

    // The valid count follows the largest count of the last full second.
    Da w(0);
    ZNA_ZidIRI_DA_SetRedPktNum(w.da.get(), 3, 0);
    EXPECT_EQ(3u, w.da->ulValidRedNum);  // the first count is taken at once
    ZNA_ZidIRI_DA_SetRedPktNum(w.da.get(), 1, 0);
    g_now += 1001;
    w.Get();
    EXPECT_EQ(3u, w.da->ulValidRedNum);
    g_now += 1001;
    w.Get();
    EXPECT_EQ(0u, w.da->ulValidRedNum);
}

TEST(EngineDa, FullPoolDropsAndStatisticsMaximum)
{
    LogCapture log;
    Da d(0);
    for (uint16_t s = 0; s < 101; ++s) {
        d.Put(static_cast<uint16_t>(200 - s));  // reverse order walks the whole list
    }
    EXPECT_TRUE(log.Contains("lost by buff full usSN 100 iPktQueNum 100"));
    EXPECT_EQ(100, d.da->iPktQueNum);
    EXPECT_EQ(101, d.Get());
    EXPECT_EQ(99, d.da->iPktQueMaxNum);
    ZNA_ZidIRI_DA_InitPool(d.da.get());
    EXPECT_EQ(0, d.da->iPktQueNum);
    EXPECT_EQ(-1, d.Get());
    d.Put(101);  // the history survives the restart
    EXPECT_EQ(-1, d.Get());
}

TEST(EngineDa, RandomTraceStaysOrderedUniqueAndBounded)
{
    std::mt19937 rng(42);
    for (int round = 0; round < 20; ++round) {
        Da d(3, 20);
        std::vector<std::pair<uint32_t, uint16_t>> arrivals;  // time, seq
        const uint16_t base = static_cast<uint16_t>(rng());
        for (int i = 0; i < 400; ++i) {
            const uint32_t sent = 1000 + static_cast<uint32_t>(i) * 20;
            const uint16_t seq = static_cast<uint16_t>(base + i);
            if (rng() % 10 == 0) {
                continue;  // lost
            }
            const uint32_t at = sent + rng() % 60;  // reordered by up to 3 packets
            arrivals.push_back({at, seq});
            if (rng() % 8 == 0) {
                arrivals.push_back({at + rng() % 40, seq});  // duplicate
            }
        }
        std::stable_sort(arrivals.begin(), arrivals.end());
        std::vector<uint16_t> out;
        std::map<uint16_t, uint32_t> firstArrival;
        size_t next = 0;
        for (uint32_t t = 1000; t < 1000 + 400 * 20 + 400; ++t) {
            g_now = t;
            while (next < arrivals.size() && arrivals[next].first == t) {
                firstArrival.emplace(arrivals[next].second, t);
                ZNA_ZidIRI_DA_SetRedPktNum(d.da.get(), 3, 0);
                d.Put(arrivals[next].second);
                next++;
            }
            for (int s; (s = d.Get()) >= 0;) {
                out.push_back(static_cast<uint16_t>(s));
                EXPECT_LE(t - firstArrival[static_cast<uint16_t>(s)], 200u);
            }
        }
        std::set<uint16_t> unique(out.begin(), out.end());
        EXPECT_EQ(unique.size(), out.size());
        for (size_t i = 1; i < out.size(); ++i) {
            EXPECT_EQ(1, ZNA_ZidIRI_Base_SeqNumberCMP(out[i], out[i - 1])) << i;
        }
        EXPECT_EQ(firstArrival.size() > 0, out.size() > 0);
    }
}

TEST(EngineDa, InOrderInsertionComparesWithTheHeadOnly)
{
    Da d(0);
    for (uint16_t s = 0; s < 50; ++s) {
        d.Put(s);
    }
    EXPECT_EQ(49u, d.da->ullCompares);
}

TEST(EngineBase, SequenceHelpers)
{
    EXPECT_EQ(4, ZNA_ZidIRI_Base_SeqNumberDif(2, 65534));
    EXPECT_EQ(-4, ZNA_ZidIRI_Base_SeqNumberDif(65534, 2));
    EXPECT_EQ(0, ZNA_ZidIRI_Base_SeqNumberDif(7, 7));
    EXPECT_EQ(32768, ZNA_ZidIRI_Base_SeqNumberDif(32768, 0));
    EXPECT_EQ(32768, ZNA_ZidIRI_Base_SeqNumberDif(0, 32768));
    EXPECT_EQ(1, ZNA_ZidIRI_Base_SeqNumberCMP(2, 65534));
    EXPECT_EQ(0, ZNA_ZidIRI_Base_SeqNumberCMP(65534, 2));
    EXPECT_EQ(0, ZNA_ZidIRI_Base_SeqNumberCMP(5, 5));
    EXPECT_EQ(-5, ZNA_ZidIRI_Base_SystemTimeDif(0xFFFFFFFEu, 3));
}
