// Four threads on one connection for a while: settings, received payloads,
// stream creation and deletion, processing turns. No deadlock (a watchdog
// ends the run), no lock taken out of order, and (in the TSan build) no race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "conn_fixture.h"

using conntest::Sink;
using conntest::TestAdapterScope;

namespace {

// Ends the process when the run has not finished in time.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> l(m_mu);
              if (!m_cv.wait_for(l, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: connection threads still running, deadlock\n");
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

std::atomic<uint64_t> g_out{0};
int32_t CountOut(uint32_t, QueltoPacketInfo*)
{
    g_out.fetch_add(1);
    return 0;
}

}  // namespace

TEST(TARN_SUITE(ConnThreads), SettingsReceiveStreamsAndTurnsTogether)
{
    TestAdapterScope scope;
    QueltoInitParams pa = conntest::MakeInit(&Sink::Write2);
    QueltoConnHandle* a = QueltoConnCreate(1, &pa);
    ASSERT_NE(nullptr, a);
    conntest::TestAdapter* adA = scope.Last();
    QueltoInitParams pb = conntest::MakeInit(&Sink::Write2);
    QueltoConnHandle* b = QueltoConnCreate(2, &pb);
    ASSERT_NE(nullptr, b);
    conntest::TestAdapter* adB = scope.Last();
    adA->Join(adB);
    adB->Join(adA);
    QueltoConnPktOutCallback out{&CountOut};
    ASSERT_EQ(0, QueltoConnRegPktOutCallback(a, &out));
    ASSERT_EQ(0, QueltoConnRegPktOutCallback(b, &out));
    tarn::TarnConnectionImpl* ca = conntest::Impl(a);
    QueltoStreamAttrParams rb{0, 50, 0x900, 0x500, 2};
    ASSERT_NE(nullptr, conntest::Impl(b)->CreateStream(1, rb));

    const uint64_t violationsBefore = tarn::lockorder::Violations();
    tarn::BufferPool<tarn::RtpPacket> pool;
    std::atomic<bool> stop{false};
    {
        Watchdog dog(std::chrono::seconds(60));
        std::thread settings([&] {
            uint32_t i = 0;
            while (!stop.load()) {
                uint32_t level = 1 + (i % 4);
                QueltoConnSetParams(a, 0, &level);
                uint32_t size = 400 + (i * 37) % 1100;
                QueltoConnSetParams(a, 2, &size);
                uint32_t scene = i % 3;
                QueltoConnSetParams(a, 8, &scene);
                ++i;
            }
        });
        std::thread receive([&] {
            std::mt19937 rng(7);
            uint8_t buf[1400];
            while (!stop.load()) {
                const uint32_t len = 1 + rng() % sizeof(buf);
                for (uint32_t k = 0; k < len; ++k) {
                    buf[k] = static_cast<uint8_t>(rng());
                }
                if (len > 12 && (rng() & 1) != 0) {
                    // Half of them carry the SSRC of a receive stream.
                    tarn::AssignUWord32ToBuffer(buf + 8, 0x500);
                }
                QueltoPacketInfo p{};
                p.data = buf;
                p.length = len;
                QueltoConnRecvPacket(a, &p);
            }
        });
        std::thread streams([&] {
            uint32_t i = 0;
            while (!stop.load()) {
                QueltoStreamAttrParams attr{i % 3, static_cast<uint8_t>(i), 0x100 + i % 5, 0x500, 1 + i % 2};
                tarn::TarnStream* s = ca->CreateStream(i, attr);
                if (s != nullptr) {
                    // An RTCP packet for the queue, drained by the turns.
                    tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
                    if (w != nullptr) {
                        w->IncReference();  // the holder's own reference
                        w->GetElement()->data[1] = 201;
                        w->GetElement()->length = 40;
                        ca->SendRtcpPacket(w);
                        w->DecReference();
                    }
                    ca->DeleteStreamInSlot(s->GetStreamID());
                }
                ++i;
            }
        });
        std::thread turns([&] {
            while (!stop.load()) {
                uint32_t idle = 0;
                QueltoConnProcess(a, nullptr, 7, &idle);
                QueltoConnProcess(b, nullptr, 7, &idle);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop.store(true);
        settings.join();
        receive.join();
        streams.join();
        turns.join();
    }
    EXPECT_EQ(violationsBefore, tarn::lockorder::Violations());
    EXPECT_GT(adB->Delivered(), 0u);  // datagrams crossed between the two
    EXPECT_GT(g_out.load(), 0u);
    EXPECT_EQ(0, QueltoConnDelete(a));
    EXPECT_EQ(0, QueltoConnDelete(b));
    tarn::LogTrace::RegisterCallback(nullptr);
}

namespace {

// Every stream function on one handle; true when each gave 0 or -1.
bool OnlyZeroOrMinusOne(QueltoStreamHandle* h)
{
    uint8_t data[64] = {1};
    uint32_t u = 120;
    QueltoVideoDataInfo vi{};
    vi.payloadType = 96;
    QueltoAudioDataInfo ai{};
    QueltoRealTimeDataInfo ri{1, 0, 96, 1};
    QueltoStreamDataOutCallback out{};
    QueltoStreamEvents ev{};
    QueltoAudioOutParams ao{};
    ao.length = 16;
    uint32_t len = 0;
    QueltoStreamSendStats ss;
    QueltoStreamRecvStats rs;
    const int32_t r[] = {
        QueltoStreamSetParams(h, 1, &u),
        QueltoStreamGetParams(h, 1, &u),
        QueltoStreamInputVideoData(h, data, sizeof(data), &vi),
        QueltoStreamInputAudioData(h, data, sizeof(data), &ai),
        QueltoStreamInputRealTimeData(h, data, sizeof(data), &ri),
        QueltoStreamInputFlowData(h, data, sizeof(data)),
        QueltoStreamRegDataOutCallback(h, &out),
        QueltoStreamGetAudioData(h, data, &len, &ao, &ai),
        QueltoStreamRequestVideoFir(h),
        QueltoStreamRegEventsCallback(h, &ev),
        QueltoStreamGetSendStats(h, &ss),
        QueltoStreamGetRecvStats(h, &rs),
    };
    for (int32_t v : r) {
        if (v != 0 && v != -1) {
            return false;
        }
    }
    return true;
}

}  // namespace

// One thread deletes and re-creates streams while three call every stream
// function with the handles it made, old ones included: the handle is only
// ever looked up, so a stale one reads as not valid.
TEST(TARN_SUITE(ConnThreads), StreamFunctionsOnHandlesBeingDeleted)
{
    TestAdapterScope scope;
    QueltoInitParams p = conntest::MakeInit(&Sink::Write2);
    QueltoConnHandle* c = QueltoConnCreate(3, &p);
    ASSERT_NE(nullptr, c);
    constexpr size_t kSlots = 8;
    std::atomic<QueltoStreamHandle*> live[kSlots];
    for (auto& l : live) {
        l.store(nullptr);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> calls{0};
    {
        Watchdog dog(std::chrono::seconds(60));
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([&, t] {
                std::mt19937 rng(static_cast<uint32_t>(t));
                while (!stop.load()) {
                    QueltoStreamHandle* h = live[rng() % kSlots].load();
                    if (h != nullptr && !OnlyZeroOrMinusOne(h)) {
                        bad.fetch_add(1);
                    }
                    calls.fetch_add(1);
                }
            });
        }
        std::mt19937 rng(99);
        for (uint32_t i = 0; i < 400; ++i) {
            const size_t k = rng() % kSlots;
            QueltoStreamAttrParams attr{i % 3, 10, 0x100 + i, 0x500 + i, 1 + i % 2};
            QueltoStreamHandle* fresh = QueltoStreamCreate(c, static_cast<int>(i), &attr);
            QueltoStreamHandle* old = live[k].exchange(fresh);
            if (old != nullptr) {
                // Callers may still hold the address: it is never read through.
                EXPECT_EQ(0, QueltoStreamDelete(c, old));
            }
        }
        stop.store(true);
        for (std::thread& t : callers) {
            t.join();
        }
        for (auto& l : live) {
            QueltoStreamHandle* h = l.exchange(nullptr);
            if (h != nullptr) {
                EXPECT_EQ(0, QueltoStreamDelete(c, h));
            }
        }
    }
    EXPECT_EQ(0u, bad.load());
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(0, QueltoConnDelete(c));
}

// A caller thread changes the header extension, loss recovery and
// jitter-buffer settings of send and receive streams while the driving thread
// runs the connection's turns over them. Every change either replaces a
// component the turn uses (the FEC encoder and receiver) or writes a value the
// turn reads (sequence numbers, the FEC type, the output policy); under
// ThreadSanitizer each of them is a reported race unless the turn and the
// setter agree on a lock.
TEST(TARN_SUITE(ConnThreads), StreamSettingsWhileTheTurnRuns)
{
    TestAdapterScope scope;
    QueltoInitParams p = conntest::MakeInit(&Sink::Write2);
    QueltoConnHandle* c = QueltoConnCreate(4, &p);
    ASSERT_NE(nullptr, c);
    // Audio and real-time data in both directions (stream type, priority,
    // local and remote SSRC, direction).
    QueltoStreamAttrParams attrs[] = {
        {1, 10, 0x210, 0x610, 1}, {2, 10, 0x220, 0x620, 1},
        {1, 10, 0x230, 0x630, 2}, {2, 10, 0x240, 0x640, 2},
    };
    std::vector<QueltoStreamHandle*> streams;
    for (QueltoStreamAttrParams& a : attrs) {
        QueltoStreamHandle* h = QueltoStreamCreate(c, static_cast<int>(streams.size()), &a);
        ASSERT_NE(nullptr, h);
        streams.push_back(h);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> accepted{0};
    {
        Watchdog dog(std::chrono::seconds(60));
        std::thread turns([&] {
            while (!stop.load()) {
                uint32_t idle = 0;
                QueltoConnProcess(c, nullptr, 7, &idle);
            }
        });
        std::thread settings([&] {
            const uint32_t fecTypes[] = {1, 0, 2, 0};
            for (uint32_t i = 0; !stop.load(); ++i) {
                for (QueltoStreamHandle* h : streams) {
                    QueltoRTPExtHeadParams ext{static_cast<uint8_t>(i % 2), 0, 0, 0};
                    (void)QueltoStreamSetParams(h, 3, &ext);
                    QueltoErrorCorrectionParams ec{fecTypes[i % 4], i % 2};
                    if (QueltoStreamSetParams(h, 2, &ec) == 0) {
                        accepted.fetch_add(1);
                    }
                    QueltoJitterBufferParams jb{};
                    jb.policy = 3;
                    jb.minDepth = 20;
                    jb.maxDepth = 200 + i % 50;
                    jb.sampleFreq = 48000;
                    jb.rtpSampleFreq = 48000;
                    jb.channelCount = 1;
                    jb.packTime = 20;
                    jb.outputFrameInterval = 10 + 10 * (i % 2);
                    (void)QueltoStreamSetParams(h, 4, &jb);
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        stop.store(true);
        settings.join();
        turns.join();
    }
    EXPECT_GT(accepted.load(), 0u);
    for (QueltoStreamHandle* h : streams) {
        EXPECT_EQ(0, QueltoStreamDelete(c, h));
    }
    EXPECT_EQ(0, QueltoConnDelete(c));
}

namespace {
std::atomic<uint64_t> g_bitrateNotices{0};
void CountBitrate(uint32_t, uint32_t, uint32_t)
{
    g_bitrateNotices.fetch_add(1);
}
}  // namespace

// The QUIC side's QoS reports (made inside the turn, under the adapter's
// lock) while a caller changes the send streams' bitrate bounds, registers
// their event functions anew and reads their send statistics: the report
// writes the network status that the caller's bandwidth share and statistics
// read, and its share tells the bitrate through the event adapter that a
// registration replaces. Under ThreadSanitizer each is a reported race unless
// both sides agree on a lock or the turn keeps its own copy of the adapter.
TEST(TARN_SUITE(ConnThreads), QosReportsBesideBitrateSettingsEventsAndStatistics)
{
    TestAdapterScope scope;
    QueltoInitParams p = conntest::MakeInit(&Sink::Write2);
    QueltoConnHandle* c = QueltoConnCreate(5, &p);
    ASSERT_NE(nullptr, c);
    conntest::TestAdapter* ad = scope.Last();
    QueltoStreamAttrParams attrs[] = {{1, 10, 0x250, 0x650, 1}, {0, 20, 0x260, 0x660, 1}};
    std::vector<QueltoStreamHandle*> streams;
    for (QueltoStreamAttrParams& a : attrs) {
        QueltoStreamHandle* h = QueltoStreamCreate(c, static_cast<int>(streams.size()), &a);
        ASSERT_NE(nullptr, h);
        streams.push_back(h);
    }
    ad->ReportBandwidth(2000, 2500);  // an estimate for the shares
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    {
        Watchdog dog(std::chrono::seconds(60));
        std::thread quic([&] {
            for (uint32_t i = 0; !stop.load(); ++i) {
                ad->ReportQos(static_cast<float>(i % 5), 20 + i % 40);
            }
        });
        std::thread caller([&] {
            for (uint32_t i = 0; !stop.load(); ++i) {
                for (QueltoStreamHandle* h : streams) {
                    QueltoStreamBitrateParams b{30 + i % 20, 800 + i % 200};
                    (void)QueltoStreamSetParams(h, 0, &b);
                    QueltoStreamEvents ev{};
                    ev.onBitrate = &CountBitrate;
                    (void)QueltoStreamRegEventsCallback(h, &ev);
                    QueltoStreamSendStats ss;
                    if (QueltoStreamGetSendStats(h, &ss) == 0) {
                        reads.fetch_add(1);
                    }
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop.store(true);
        caller.join();
        quic.join();
    }
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(g_bitrateNotices.load(), 0u);  // the shares reached the adapters
    for (QueltoStreamHandle* h : streams) {
        EXPECT_EQ(0, QueltoStreamDelete(c, h));
    }
    EXPECT_EQ(0, QueltoConnDelete(c));
}
