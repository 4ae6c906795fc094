// The id registry: allocation order, weak references, dispatch of the
// engine's connection callbacks, re-entry, and the log sink.
#include <gtest/gtest.h>

#include <vector>

#include "frame_test_support.h"
#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "sc_test_support.h"

using streamCarrier::QueltoContext;

namespace {

// Exercises the process-wide connection and stream registry through its singleton, then the
// engine's log sink and memory hooks. Every test works on the same instance, so each one gives
// back the ids it takes; a leftover id would break a later test that expects id 1. The registry
// holds callbacks and streams weakly, so the shared_ptr in the test body decides how long they
// live. Dispatch is checked by calling the engine's free functions with an id and reading what the
// recording callback stored or what the log capture saw.
class RecordingConnCallback : public streamCarrier::IStreamCarrierConnectionCallback {
public:
    int OnDownStreamProcessedData(PacketData) override { return 0; }
    int OnUpStreamProcessedData(PacketData) override { return 0; }
    int NotifySendFrame() override { return 0; }
    int OnPacketOut(unsigned connectionId, QueltoPacketInfo* packet) override
    {
        lastConn = connectionId;
        lastLength = packet != nullptr ? packet->length : 0;
        // Re-entry is optional, so one class serves both the plain and the nested dispatch. Were a
        // non-recursive registry lock held while the callback runs, these calls would hang.
        if (reenter) {
            // From inside the call: the registry is free to use.
            auto self = QueltoContext::Instance().GetConnCallback(static_cast<int32_t>(connectionId));
            const int32_t other = QueltoContext::Instance().CreateConn();
            QueltoContext::Instance().DeleteConn(other);
            // Both halves matter: the lookup must lead back to this very object, and a new id must
            // have been available in the middle of a dispatch.
            reentered = self.get() == this && other > 0;
        }
        // Refused dispatches give -1 and the other callbacks here give 0, so a 7 at the caller
        // proves that this return value was passed through.
        return 7;
    }
    int OnQuicUnPackOut(QueltoStreamPacketInfo*) override { return 0; }
    int OnBandwidthCallback(unsigned connectionId, QueltoBitrateInfo* info) override
    {
        lastConn = connectionId;
        lastBitrate = info != nullptr ? info->ccTotalBW : 0;
        return 0;
    }
    int AddMeasurementLocalStream(const TransportStreamType&, unsigned, long long) override { return 0; }
    int DeleteMeasurementLocalStream(unsigned) override { return 0; }
    int AddMeasurementRemoteStream(const TransportStreamType&, unsigned) override { return 0; }
    int DeleteMeasurementRemoteStream(unsigned) override { return 0; }
    int TriggerStatistics() override { return 0; }
    int OnUnProtectSrtpFrame(MEDIA_PACK_TYPE, unsigned char*, unsigned&) override { return 0; }

    unsigned lastConn = 0;
    uint32_t lastLength = 0;
    uint32_t lastBitrate = 0;
    bool reenter = false;
    bool reentered = false;
};

// The returned pointer is the owner; the caller must hold it while the stream is to be found.
// Types 0, 1 and 2 appear as video, audio and cmd in the registry's log lines.
std::shared_ptr<sctest::TestStream> NewStream(uint32_t ssrc, streamCarrier::QueltoStreamDirection dir, QueltoStreamType type)
{
    return std::make_shared<sctest::TestStream>(nullptr, ssrc, 0, dir, type);
}

TEST(QueltoContextTest, LowestFreeIdFirstAndReused)
{
    QueltoContext& ctx = QueltoContext::Instance();
    const int32_t a = ctx.CreateConn();
    const int32_t b = ctx.CreateConn();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // With 1 freed and 2 still taken, the next id has to be 1 and not 3.
    ctx.DeleteConn(a);
    EXPECT_EQ(ctx.CreateConn(), 1);
    ctx.DeleteConn(1);
    ctx.DeleteConn(2);

    auto s1 = NewStream(11, streamCarrier::QUELTO_STREAM_DIRECTION_UP, 0);
    auto s2 = NewStream(22, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, 1);
    sctest::LogCapture log;
    EXPECT_EQ(ctx.CreateStream(11, s1), 1);
    EXPECT_EQ(ctx.CreateStream(22, s2), 2);
    EXPECT_EQ(log.Count("#context: CreateStream: video:up ssrc:11 streamId:1"), 1u);
    EXPECT_EQ(log.Count("#context: CreateStream: audio:down ssrc:22 streamId:2"), 1u);
    ctx.DeleteStream(1);
    EXPECT_EQ(log.Count("#context: DeleteStream: video:up ssrc:11 streamId:1"), 1u);
    // Id 1 is free again although s1 is still alive: deleting the id is what frees it, not the end
    // of the object.
    EXPECT_EQ(ctx.CreateStream(33, s1), 1);
    ctx.DeleteStream(1);
    ctx.DeleteStream(2);
}

TEST(QueltoContextTest, AllIdsInUseRefusesAndLogs)
{
    QueltoContext& ctx = QueltoContext::Instance();
    sctest::LogCapture log;
    std::vector<int32_t> conns;
    std::vector<std::shared_ptr<sctest::TestStream>> streams;
    // Connections and streams are numbered apart, so both kinds reach 99 in the same loop. The
    // vector owns the streams, as the registry would not keep them.
    for (int i = 0; i < 99; ++i) {
        conns.push_back(ctx.CreateConn());
        streams.push_back(NewStream(static_cast<uint32_t>(i + 1), streamCarrier::QUELTO_STREAM_DIRECTION_UP, 2));
        ASSERT_EQ(ctx.CreateStream(static_cast<uint32_t>(i + 1), streams.back()), i + 1);
    }
    EXPECT_EQ(conns.back(), 99);
    // The hundredth request is refused with -1, and the refusal is logged with that same value as
    // the id.
    EXPECT_EQ(ctx.CreateConn(), -1);
    auto extra = NewStream(500, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, 2);
    EXPECT_EQ(ctx.CreateStream(500, extra), -1);
    EXPECT_EQ(log.Count("#context: CreateConn, connId:-1"), 1u);
    EXPECT_EQ(log.Count("#context: CreateStream: cmd:down ssrc:500 streamId:-1"), 1u);
    for (int i = 1; i <= 99; ++i) {
        ctx.DeleteConn(i);
        ctx.DeleteStream(i);
    }
    // Being full is not a lasting state: after the release the search starts at 1 again.
    EXPECT_EQ(ctx.CreateConn(), 1);
    ctx.DeleteConn(1);
}

TEST(QueltoContextTest, WeakReferencesFollowTheObject)
{
    QueltoContext& ctx = QueltoContext::Instance();
    auto s = NewStream(7, streamCarrier::QUELTO_STREAM_DIRECTION_UP, 2);
    const int32_t id = ctx.CreateStream(7, s);
    ASSERT_GT(id, 0);
    EXPECT_EQ(ctx.GetStream(id), s);
    ctx.DeleteStream(id);
    // Freed, but still held elsewhere: the slot still names it.
    EXPECT_EQ(ctx.GetStream(id), s);
    // This was the last strong reference, so the slot's weak one can no longer be turned into a
    // stream.
    s.reset();
    EXPECT_EQ(ctx.GetStream(id), nullptr);
    sctest::LogCapture log;
    // Deleting the id a second time is harmless. With the object gone there is nothing to
    // describe, so the line carries no kind, direction or ssrc.
    ctx.DeleteStream(id);
    EXPECT_EQ(log.Count("#context: DeleteStream,  streamId:"), 1u);
    // The context keeps nothing alive.
    auto cb = std::make_shared<RecordingConnCallback>();
    // A weak reference of the test's own: it expires on the reset below only if the registry took
    // no strong one.
    std::weak_ptr<RecordingConnCallback> watch = cb;
    const int32_t conn = ctx.CreateConn();
    ctx.AddConnCallback(static_cast<uint32_t>(conn), cb);
    EXPECT_EQ(ctx.GetConnCallback(conn), cb);
    cb.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ctx.GetConnCallback(conn), nullptr);
    ctx.DeleteConn(conn);
}

TEST(QueltoContextTest, EngineCallbacksReachOnlyLiveConnections)
{
    QueltoContext& ctx = QueltoContext::Instance();
    auto cb = std::make_shared<RecordingConnCallback>();
    const int32_t id = ctx.CreateConn();
    ctx.AddConnCallback(static_cast<uint32_t>(id), cb);
    uint8_t data[3] = {1, 2, 3};
    QueltoPacketInfo packet;
    // Clears the fields the test does not set, so no indeterminate values are passed on.
    std::memset(&packet, 0, sizeof(packet));
    packet.data = data;
    packet.length = 3;
    QueltoBitrateInfo rate{900, 0, 0, 0, 0};
    EXPECT_EQ(streamCarrier::OnQueltoPacketOutCallback(static_cast<uint32_t>(id), &packet), 7);
    EXPECT_EQ(cb->lastLength, 3u);
    EXPECT_EQ(streamCarrier::OnQueltoConnBitrateCallback(static_cast<uint32_t>(id), &rate), 0);
    EXPECT_EQ(cb->lastBitrate, 900u);

    // A callback that uses the registry from inside its call.
    cb->reenter = true;
    EXPECT_EQ(streamCarrier::OnQueltoPacketOutCallback(static_cast<uint32_t>(id), &packet), 7);
    EXPECT_TRUE(cb->reentered);
    cb->reenter = false;

    auto gone = std::make_shared<RecordingConnCallback>();
    const int32_t goneId = ctx.CreateConn();
    ctx.AddConnCallback(static_cast<uint32_t>(goneId), gone);
    // The id stays allocated while its object is gone, the reverse of the freed id below, whose
    // object lives on. Dispatch has to refuse both.
    gone.reset();
    sctest::LogCapture log;
    struct Dead {
        const char* name;
        uint32_t id;
    };
    ctx.DeleteConn(id);  // freed while its callback object lives on
    // Ids run from 1 to 99, so 98 is in range but not in use and 100 is the first one past the
    // end. 0xFFFFFFFF becomes -1 if it is narrowed to a signed 32-bit id.
    const Dead dead[] = {{"freed", static_cast<uint32_t>(id)}, {"object gone", static_cast<uint32_t>(goneId)},
                         {"never given out", 98}, {"out of range", 100}, {"far out", 0xFFFFFFFFu}};
    // Earlier calls left 3 here; after the reset, a 0 at the end shows that no refused packet
    // reached the object.
    cb->lastLength = 0;
    for (const Dead& d : dead) {
        SCOPED_TRACE(d.name);
        log.Clear();
        EXPECT_EQ(streamCarrier::OnQueltoPacketOutCallback(d.id, &packet), -1);
        EXPECT_EQ(streamCarrier::OnQueltoConnBitrateCallback(d.id, &rate), -1);
        // One line for each of the two refused calls.
        EXPECT_EQ(log.Lines().size(), 2u);
    }
    EXPECT_EQ(cb->lastLength, 0u);
    ctx.DeleteConn(goneId);
}

TEST(QueltoContextTest, IdsOutOfRangeAreIgnored)
{
    QueltoContext& ctx = QueltoContext::Instance();
    auto s = NewStream(5, streamCarrier::QUELTO_STREAM_DIRECTION_UP, 2);
    const int32_t id = ctx.CreateStream(5, s);
    // Starts after CreateStream, whose own log line would otherwise spoil the check for an empty
    // log.
    sctest::LogCapture log;
    ctx.DeleteStream(100);
    ctx.DeleteStream(-1);
    ctx.DeleteConn(100);
    ctx.AddConnCallback(100, std::make_shared<RecordingConnCallback>());
    EXPECT_EQ(ctx.GetStream(-1), nullptr);
    EXPECT_EQ(ctx.GetStream(100), nullptr);
    EXPECT_EQ(ctx.GetConnCallback(100), nullptr);
    EXPECT_EQ(ctx.GetConnCallback(-5), nullptr);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(ctx.GetStream(id), s);  // untouched
    ctx.DeleteStream(id);
}

class LineSink : public streamCarrier::IQueltoLogCallback {
public:
    // Builds the string from the given length, so the text is not read up to a terminator.
    void OnTransportLog(const char* text, uint32_t length) override { lines.emplace_back(text, length); }
    std::vector<std::string> lines;
};

TEST(QueltoContextTest, EngineLogLinesGoToTheLastSink)
{
    streamCarrier::OnQueltoLogCallback("dropped", 7);  // no sink yet
    auto first = std::make_shared<LineSink>();
    auto second = std::make_shared<LineSink>();
    // The sink is a global shared_ptr that is swapped atomically. The explicit base type is needed
    // because atomic_store must deduce one pointer type from both arguments.
    std::atomic_store(&streamCarrier::g_logCallback, std::shared_ptr<streamCarrier::IQueltoLogCallback>(first));
    // Length 3 cuts "one line" down to "one", which is what the sink must hold.
    streamCarrier::OnQueltoLogCallback("one line", 3);
    std::atomic_store(&streamCarrier::g_logCallback, std::shared_ptr<streamCarrier::IQueltoLogCallback>(second));
    streamCarrier::OnQueltoLogCallback("two", 3);
    // The global owns its sink, so without this the second one would outlive the test and go on
    // collecting lines.
    std::atomic_store(&streamCarrier::g_logCallback, std::shared_ptr<streamCarrier::IQueltoLogCallback>());
    EXPECT_EQ(first->lines, std::vector<std::string>{"one"});
    EXPECT_EQ(second->lines, std::vector<std::string>{"two"});
    void* p = streamCarrier::MallocCallback(64);
    ASSERT_NE(p, nullptr);
    // Writes the whole block, so a shorter allocation could show up under a memory checker.
    std::memset(p, 1, 64);
    streamCarrier::FreeCallback(p);
}

}  // namespace
