// The registry and the command protocol's shared counters used from several
// threads at once (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "frame_test_support.h"
#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/RtcCmdProtocol.h"

using streamCarrier::QueltoContext;

namespace {

// Drives the registry and the command protocol from several threads and checks the totals once
// they are joined. In the registry test four workers create, look up and delete ids while a fifth
// thread keeps dispatching packets to one connection that stays registered throughout. The
// callback goes back into the registry during its call, so lookups are nested in dispatch as well.
// The protocol test has three threads draw sequence numbers from one shared object and collects
// them in a set, where duplicates would vanish.
class CountingCallback : public streamCarrier::IStreamCarrierConnectionCallback {
public:
    int OnDownStreamProcessedData(PacketData) override { return 0; }
    int OnUpStreamProcessedData(PacketData) override { return 0; }
    int NotifySendFrame() override { return 0; }
    int OnPacketOut(unsigned, QueltoPacketInfo*) override
    {
        // Re-enters the registry from inside the call.
        (void)QueltoContext::Instance().GetStream(1);
        calls.fetch_add(1);
        return 0;
    }
    int OnQuicUnPackOut(QueltoStreamPacketInfo*) override { return 0; }
    int OnBandwidthCallback(unsigned, QueltoBitrateInfo*) override { return 0; }
    int AddMeasurementLocalStream(const TransportStreamType&, unsigned, long long) override { return 0; }
    int DeleteMeasurementLocalStream(unsigned) override { return 0; }
    int AddMeasurementRemoteStream(const TransportStreamType&, unsigned) override { return 0; }
    int DeleteMeasurementRemoteStream(unsigned) override { return 0; }
    int TriggerStatistics() override { return 0; }
    int OnUnProtectSrtpFrame(MEDIA_PACK_TYPE, unsigned char*, unsigned&) override { return 0; }
    std::atomic<int> calls{0};
};

TEST(QueltoContextThreadsTest, CreateDeleteLookupAndDispatchAtOnce)
{
    QueltoContext& ctx = QueltoContext::Instance();
    // Taken before any worker starts and held to the end, so the workers' own CreateConn calls
    // cannot be given this id.
    const int32_t conn = ctx.CreateConn();
    auto cb = std::make_shared<CountingCallback>();
    ctx.AddConnCallback(static_cast<uint32_t>(conn), cb);
    std::atomic<bool> stop{false};
    // Threads only count failures; the one expectation runs on the main thread after the joins.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // The streams are released on this thread once the others are joined: the
    // compiler's shared_ptr release fast path reads both counts as one word,
    // which the thread sanitizer cannot pair with another thread's weak release.
    std::vector<std::shared_ptr<sctest::TestStream>> kept[4];
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::shared_ptr<sctest::TestStream>>& keep = kept[t];
            // A worker holds at most one stream id and one connection id at a time. That makes
            // four streams and, with the one above, five connections, far below the limit of 99,
            // so a refusal counts as an error.
            for (int i = 0; i < 300; ++i) {
                auto s = std::make_shared<sctest::TestStream>(nullptr, static_cast<uint32_t>(t * 1000 + i), 0,
                                                              streamCarrier::QUELTO_STREAM_DIRECTION_UP);
                const int32_t id = ctx.CreateStream(s->GetSSRC(), s);
                // Until the DeleteStream below the id belongs to this thread, so finding another
                // stream under it means that two threads were given the same id.
                if (id < 1 || ctx.GetStream(id) != s) {
                    bad.fetch_add(1);
                }
                ctx.DeleteStream(id);
                // Each worker appends only to its own element of kept, so the vectors need no
                // lock.
                keep.push_back(s);
                const int32_t c = ctx.CreateConn();
                ctx.DeleteConn(c);
            }
        });
    }
    threads.emplace_back([&] {
        uint8_t d[4] = {};
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = d;
        p.length = 4;
        while (!stop.load()) {
            // The callback returns 0 and the connection stays live during the loop, so any other
            // result is a failed dispatch.
            if (streamCarrier::OnQueltoPacketOutCallback(static_cast<uint32_t>(conn), &p) != 0) {
                bad.fetch_add(1);
            }
            (void)ctx.GetStream(2);
        }
    });
    // The workers are joined before stop is set, which keeps the dispatcher running for as long as
    // ids are being changed. It was added last, hence back() below.
    for (int t = 0; t < 4; ++t) {
        threads[static_cast<size_t>(t)].join();
    }
    stop.store(true);
    threads.back().join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(cb->calls.load(), 0);
    ctx.DeleteConn(conn);
}

TEST(CmdProtocolThreadsTest, SharedNotifySequenceStaysUnique)
{
    streamCarrier::RtcCmdProtocol proto;
    proto.Init(9);
    std::mutex mu;
    std::set<uint64_t> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                uint8_t buf[128];
                const int n = proto.BuildInternalBitrateNotify(buf, sizeof(buf), 1, 2, 3);
                streamCarrier::CmdMsgInfo m;
                // Only a message that was built, parsed and holds three entries counts; the
                // sequence number is read from the second one.
                if (n > 0 && proto.Parse(buf, static_cast<unsigned>(n), m) == 0 && m.entries.size() == 3) {
                    // The lock covers just the set. Building and parsing stay outside it, so the
                    // threads really meet in the shared counter.
                    std::lock_guard<std::mutex> lk(mu);
                    seen.insert(static_cast<uint64_t>(std::next(m.entries.begin())->value.u64.value));
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Three threads with 100 messages each: a repeated number or a failed message would leave
    // fewer than 300.
    EXPECT_EQ(seen.size(), 300u);
    // 300 different unsigned values with 299 as the highest can only be 0 to 299, so there is no
    // gap either.
    EXPECT_EQ(*seen.rbegin(), 299u);
}

}  // namespace
