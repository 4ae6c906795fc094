// Frame-mode command streams: the receive side's ordering and dispatch fed
// with messages of our own builder, and the send side over two real engine
// connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "engine_pair.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "queltoAdapter/QueltoContext.h"
#include "stream_test_support.h"

using streamCarrier::QueltoCmdStream;
using streamCarrier::QueltoContext;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a copy of each body, since the data pointer belongs to the caller. External() returns a
// copy taken under the lock, so a test can poll while engine callbacks still append.
class CmdHost : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lk(mu);
        external.emplace_back(data, data + length);
    }
    void OnInternalCmd(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lk(mu);
        internal.emplace_back(data, data + length);
    }
    std::vector<Bytes> External()
    {
        std::lock_guard<std::mutex> lk(mu);
        return external;
    }
    std::mutex mu;
    std::vector<Bytes> external;
    std::vector<Bytes> internal;
};

// Stands in for the connection and records what the stream takes out of internal commands. Each
// peer entry is an (ssrc, bitrate) pair.
class ConnRecorder : public streamCarrier::IInternalCmdStreamCallback {
public:
    void OnPeerBandwidthReport(uint32_t ssrc, uint16_t bitrate) override { peer.emplace_back(ssrc, bitrate); }
    void OnRemoteReportUserBitrate(uint64_t uid, uint32_t ssrc, uint32_t bitrate) override
    {
        user.push_back({uid, ssrc, bitrate});
    }
    std::vector<std::pair<uint32_t, uint16_t>> peer;
    struct User {
        uint64_t uid;
        uint32_t ssrc, bitrate;
    };
    std::vector<User> user;
};

// An external command whose body names its sequence number.
Bytes External(streamCarrier::RtcCmdProtocol& proto, uint16_t seq)
{
    // High byte first: sequence 258 gives the body 01 02, which SeqOf turns back into 258.
    uint8_t body[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    streamCarrier::CmdMsgInfo m;
    m.payload = body;
    m.payloadLen = 2;
    uint8_t buf[256];
    const int n = proto.BuildExternalUserCmd(buf, sizeof(buf), 42, m, seq);
    // A failed build returns a negative number; taking at least 0 gives an empty message instead
    // of an inverted range.
    return Bytes(buf, buf + std::max(n, 0));
}

uint16_t SeqOf(const Bytes& body) { return static_cast<uint16_t>(body[0] << 8 | body[1]); }

// A receiving stream without an engine: the connection is null and messages go straight into the
// data callback. The stream is declared last because its constructor uses proto, host and conn,
// and because it must be destroyed before them.
struct ReceiveSide {
    ReceiveSide()
        : stream(nullptr, 0x7000, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, host, &conn, ExtLogInfo(), proto)
    {
        proto.Init(0x7000);
    }
    void Feed(uint16_t seq, bool droppable = false)
    {
        const Bytes m = External(proto, seq);
        // 115 and 10 are the payload type and rtm type that the sending side hands the engine. The
        // second field marks the message as droppable.
        QueltoRealTimeDataInfo info{0, droppable ? 1u : 0u, 115, 10};
        (void)stream.NotifyCmdDataOutCallback(m.data(), static_cast<uint32_t>(m.size()), &info);
    }
    std::vector<uint16_t> Delivered()
    {
        std::vector<uint16_t> out;
        for (const Bytes& b : host->External()) {
            out.push_back(SeqOf(b));
        }
        return out;
    }
    streamCarrier::RtcCmdProtocol proto;
    std::shared_ptr<CmdHost> host = std::make_shared<CmdHost>();
    ConnRecorder conn;
    QueltoCmdStream stream;
};

TEST(CmdStreamOrder, CasesAsATable)
{
    // Arrivals are fed one by one; delivered lists what the host must have received once the last
    // one is in, so a command still held back is absent from it.
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, bool>> arrivals;  // seq, droppable
        std::vector<uint16_t> delivered;
    };
    // In "5 waits for 4" the 5 stays held because 4 never came, and the next case supplies it.
    // Droppable commands skip the ordering: 9 passes at once and 4 is still delivered after it.
    // The first arrival sets the starting point, so 65535 may come first.
    std::vector<Case> cases = {
        {"1 3 2", {{1, false}, {3, false}, {2, false}}, {1, 2, 3}},
        {"5 waits for 4", {{1, false}, {3, false}, {2, false}, {5, false}}, {1, 2, 3}},
        {"4 releases 5", {{1, false}, {3, false}, {2, false}, {5, false}, {4, false}}, {1, 2, 3, 4, 5}},
        {"65535 then 0", {{65535, false}, {0, false}, {1, false}}, {65535, 0, 1}},
        {"repeat dropped", {{1, false}, {2, false}, {2, false}, {1, false}, {3, false}}, {1, 2, 3}},
        {"droppable never held", {{1, false}, {9, true}, {4, true}}, {1, 9, 4}},
    };
    // 21 held commands across the wrap flush in wrap-aware order.
    Case overflow{"overflow across the wrap", {{65530, false}}, {65530}};
    for (int i = 0; i < 21; ++i) {
        // Runs from 65552, which wraps to 16, down to 65532. The oldest arrives last yet is
        // expected first, so the flush must not happen before the 21st held command. A plain
        // numeric sort would wrongly put 0 to 16 ahead of 65532 to 65535.
        const uint16_t seq = static_cast<uint16_t>(65532 + 20 - i);  // arrives newest first
        overflow.arrivals.emplace_back(seq, false);
    }
    for (int i = 0; i < 21; ++i) {
        overflow.delivered.push_back(static_cast<uint16_t>(65532 + i));
    }
    cases.push_back(overflow);
    for (const Case& c : cases) {
        // A new receiver for each case, because the expected next sequence carries over between
        // feeds.
        ReceiveSide side;
        for (const auto& a : c.arrivals) {
            side.Feed(a.first, a.second);
        }
        EXPECT_EQ(side.Delivered(), c.delivered) << c.name;
    }
}

TEST(CmdStreamOrder, TenThousandReorderedCommandsEachOnceInOrder)
{
    ReceiveSide side;
    std::vector<uint16_t> order;
    for (uint32_t i = 0; i < 10000; ++i) {
        // The wrap falls at i = 5536, since 60000 + 5536 = 65536.
        order.push_back(static_cast<uint16_t>(60000 + i));  // crosses the wrap
    }
    std::mt19937 rng(7);
    // Shuffle inside windows of 8; the first command is in place, so that the
    // order check starts from it.
    for (size_t w = 1; w + 8 <= order.size(); w += 8) {
        std::shuffle(order.begin() + static_cast<long>(w), order.begin() + static_cast<long>(w + 8), rng);
    }
    std::vector<uint16_t> arrivals;
    for (size_t i = 0; i < order.size(); ++i) {
        arrivals.push_back(order[i]);
        // About one arrival in a hundred is followed by a repeat of its predecessor. That one may
        // already be delivered or may still be held, so both ways of recognising a duplicate are
        // exercised.
        if (i > 0 && rng() % 100 == 0) {
            arrivals.push_back(order[i - 1]);  // a repeat
        }
    }
    for (uint16_t seq : arrivals) {
        side.Feed(seq);
    }
    // Rebuilt from the formula because order has been shuffled.
    std::vector<uint16_t> want;
    for (uint32_t i = 0; i < 10000; ++i) {
        want.push_back(static_cast<uint16_t>(60000 + i));
    }
    EXPECT_EQ(side.Delivered(), want);
}

TEST(CmdStreamDispatch, InternalElementsAndBadMessages)
{
    ReceiveSide side;
    streamCarrier::RtcCmdProtocol& proto = side.proto;
    // Type 2 (peer bandwidth) and type 9 (user bitrate) in one internal message.
    streamCarrier::CmdMsgInfo m;
    m.kind = streamCarrier::CMD_KIND_INTERNAL;
    streamCarrier::QueltoCmdTlv bw;
    bw.type = 2;
    bw.length = 6;
    bw.value.bitrateReport.bitrate = 500;
    bw.value.bitrateReport.ssrc = 7;
    streamCarrier::QueltoCmdTlv ub;
    ub.type = 9;
    ub.length = 16;
    ub.value.userBitrateReport.bitrate = 900;
    ub.value.userBitrateReport.ssrc = 8;
    ub.value.userBitrateReport.userId = 0x1122334455667788ULL;
    // Both elements travel in one message, so the stream must go on to the second after
    // dispatching the first.
    m.entries = {bw, ub};
    uint8_t buf[512];
    int n = proto.Build(buf, sizeof(buf), m);
    ASSERT_GT(n, 0);
    QueltoRealTimeDataInfo info{0, 0, 115, 10};
    (void)side.stream.NotifyCmdDataOutCallback(buf, static_cast<uint32_t>(n), &info);
    // Checked without waiting: the callback dispatches before it returns.
    ASSERT_EQ(side.conn.peer.size(), 1u);
    EXPECT_EQ(side.conn.peer[0], (std::pair<uint32_t, uint16_t>(7, 500)));
    ASSERT_EQ(side.conn.user.size(), 1u);
    EXPECT_EQ(side.conn.user[0].uid, 0x1122334455667788ULL);
    EXPECT_EQ(side.conn.user[0].ssrc, 8u);
    EXPECT_EQ(side.conn.user[0].bitrate, 900u);

    // Type 8: an internal user command reaches the host with its body.
    const Bytes body = {9, 8, 7, 6, 5};
    streamCarrier::CmdMsgInfo u;
    // The message type takes a non-const pointer even though building only needs to read the body.
    u.payload = const_cast<uint8_t*>(body.data());
    u.payloadLen = static_cast<uint32_t>(body.size());
    n = proto.BuildInternalUserCmd(buf, sizeof(buf), 77, u);
    ASSERT_GT(n, 0);
    (void)side.stream.NotifyCmdDataOutCallback(buf, static_cast<uint32_t>(n), &info);
    ASSERT_EQ(side.host->internal.size(), 1u);
    EXPECT_EQ(side.host->internal[0], body);

    // A short header is dropped; a fault after the first element dispatches
    // only that element, and nothing is read past the message.
    (void)side.stream.NotifyCmdDataOutCallback(buf, 11, &info);
    m.entries = {bw};
    n = proto.Build(buf, sizeof(buf), m);
    ASSERT_GT(n, 0);
    // Bytes 14 and 15 are the extension length in words. The type 2 entry takes 2 + 6 = 8 bytes,
    // so this is 2.
    const uint32_t extWords = static_cast<uint32_t>(buf[14] << 8 | buf[15]);
    // The 16 bytes of headers and the extension, copied to an exact-size buffer that can then be
    // altered.
    Bytes bad(buf, buf + 16 + 4 * extWords);
    // The count goes from 2 to 3 to cover the 4 bytes appended next. Changing the low byte is
    // enough for so small a number.
    bad[15] = static_cast<uint8_t>(extWords + 1);  // a second word...
    bad.insert(bad.end(), {3, 200, 0, 0});          // ...whose entry claims more than it holds
    (void)side.stream.NotifyCmdDataOutCallback(bad.data(), static_cast<uint32_t>(bad.size()), &info);
    // One more than before: the intact type 2 element was dispatched again, and the broken one
    // after it added nothing.
    EXPECT_EQ(side.conn.peer.size(), 2u);
    EXPECT_TRUE(side.host->External().empty());
    EXPECT_EQ(side.host->internal.size(), 1u);
}

// The difference is taken modulo 65536 and read as signed, so 1 comes 2 after 65535 although it is
// the smaller number. A negative result means that the first argument is the older one.
TEST(CmdStream, SeqU16Diff)
{
    EXPECT_EQ(streamCarrier::SeqU16Diff(1, 65535), 2);
    EXPECT_EQ(streamCarrier::SeqU16Diff(65535, 1), -2);
    EXPECT_EQ(streamCarrier::SeqU16Diff(5, 5), 0);
    EXPECT_EQ(streamCarrier::SeqU16Diff(100, 50), 50);
}

TEST(CmdStream, StreamTypeTable)
{
    streamCarrier::RtcCmdProtocol proto;
    struct Case {
        uint32_t mode, type;
        // Each row is mode, type, expected stream type. Only modes 0 and 1 look at the type; the
        // unlisted combinations tried here, such as {1, 5} and {7, 0}, fall back to 1.
        int32_t want;
    } cases[] = {{1, 1, 2}, {1, 0, 0}, {1, 5, 1}, {0, 1, 3}, {0, 0, 1}, {2, 1, 1}, {7, 0, 1}};
    for (const Case& c : cases) {
        // No connection or host is needed, because the stream type follows from the parameters
        // alone.
        QueltoCmdStream s(nullptr, 1, streamCarrier::QUELTO_STREAM_DIRECTION_UP, nullptr, nullptr, ExtLogInfo(), proto);
        streamCarrier::TransportCmdUpParam p;
        p.deliveryMode = c.mode;
        p.inOutType = c.type;
        s.SetParams(p);
        EXPECT_EQ(s.GetStreamType(), c.want) << c.mode << "/" << c.type;
    }
}

// Two connected engines and the streams made on them. Both sides report to the same host, but each
// has its own protocol object, because that holds the running timestamp and notice counter.
class CmdPairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.Start());
        upProto.Init(0x7100);
        downProto.Init(0x7100);
    }
    void TearDown() override
    {
        // Streams are shut down and removed from the context before the engines stop.
        for (auto& s : streams) {
            s->UnInit();
            QueltoContext::Instance().DeleteStream(s->GetStreamId());
        }
        streams.clear();
        pair.Stop();
    }
    // The stream is registered before Init, which takes the resulting id, and is kept in streams
    // so that TearDown closes it.
    std::shared_ptr<QueltoCmdStream> Make(int side, streamCarrier::QueltoStreamDirection dir, uint32_t mode)
    {
        auto s = std::make_shared<QueltoCmdStream>(pair.Conn(side), 0x7100, dir, host, &conn, ExtLogInfo(),
                                                   side == 0 ? upProto : downProto);
        streamCarrier::TransportCmdUpParam p;
        p.deliveryMode = mode;
        s->SetParams(p);
        streamCarrier::TransportStreamUpParam up;
        up.ssrc = 0x7100;
        up.priority = 12;
        up.minBitrate = 30;
        up.maxBitrate = 5000;
        s->SetStreamUpParam(up);
        const int32_t id = QueltoContext::Instance().CreateStream(0x7100, s);
        EXPECT_EQ(s->Init(pair.ConnId(side), id), 0);
        streams.push_back(s);
        return s;
    }
    // Returns as soon as the count is reached. The count is read once more after the loop, so a
    // command that arrives right at the deadline still passes.
    bool WaitExternal(size_t count, int seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (host->External().size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return host->External().size() >= count;
    }

    sctest::EnginePair pair;
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    std::shared_ptr<CmdHost> host = std::make_shared<CmdHost>();
    ConnRecorder conn;
    std::vector<std::shared_ptr<QueltoCmdStream>> streams;
};

// What each send operation hands the engine under each delivery mode.
TEST_F(CmdPairTest, DeliveryModesDestinationAndRefusal)
{
    sctest::EngineRecorder rec;
    uint8_t body[4] = {1, 2, 3, 4};
    struct Case {
        uint32_t mode;
        uint32_t externalDrop, dataDrop, notifyDrop;  // dataDrop with the caller's isOrdered = true
    } cases[] = {{0, 1, 1, 1}, {1, 0, 0, 0}, {2, 1, 0, 0}};
    // Mode 0 marks everything droppable even though the caller asks for ordered data, and mode 1
    // marks nothing. Mode 2 splits them: the external command is droppable, while the ordered data
    // and the notice are not.
    for (const Case& c : cases) {
        auto s = Make(0, streamCarrier::QUELTO_STREAM_DIRECTION_UP, c.mode);
        // The recorder keeps the sends of earlier cases, so this case's three start at this index.
        const size_t at = rec.RealTime().size();
        // The id is passed on purpose together with noDstUid = true: it must not reach the packet.
        ASSERT_EQ(s->SendExternalCmd(true, 0xABCDEF, body, 4), 0);
        streamCarrier::TransportCmdDataInfo info;
        info.isOrdered = true;
        info.data = body;
        info.length = 4;
        ASSERT_EQ(s->SendData(info), 0);
        ASSERT_EQ(s->SendInternalBitrateNotify(0x7100, 40, 90), 0);
        const auto sent = rec.RealTime();
        ASSERT_EQ(sent.size(), at + 3);
        EXPECT_EQ(sent[at].second.enableDrop, c.externalDrop) << "mode " << c.mode;
        EXPECT_EQ(sent[at + 1].second.enableDrop, c.dataDrop) << "mode " << c.mode;
        EXPECT_EQ(sent[at + 2].second.enableDrop, c.notifyDrop) << "mode " << c.mode;
        EXPECT_EQ(sent[at].second.payloadType, 115);
        EXPECT_EQ(sent[at].second.rtmType, 10);
        // noDstUid: the destination element carries 0.
        streamCarrier::CmdMsgInfo parsed;
        Bytes m = sent[at].first;
        ASSERT_EQ(upProto.Parse(m.data(), static_cast<uint32_t>(m.size()), parsed), 0);
        bool sawDst = false;
        for (const auto& e : parsed.entries) {
            if (e.type == 21) {
                sawDst = true;
                const uint64_t dst = e.value.u64.value;  // packed: read by copy
                EXPECT_EQ(dst, 0u);
            }
        }
        EXPECT_TRUE(sawDst);
        s->UnInit();
        QueltoContext::Instance().DeleteStream(s->GetStreamId());
        // The stream is already closed here, so it is taken off the list to keep TearDown from
        // closing it a second time.
        streams.clear();
    }
    // The engine's backlog refusal becomes -10 and keeps the sequence number.
    auto s = Make(0, streamCarrier::QUELTO_STREAM_DIRECTION_UP, 1);
    ASSERT_EQ(s->SendExternalCmd(false, 5, body, 4), 0);
    // Replaces the engine's answer with its backlog code, -2, for the next send.
    rec.realTimeOverride = [](const uint8_t*, uint32_t, const QueltoRealTimeDataInfo*) { return -2; };
    EXPECT_EQ(s->SendExternalCmd(false, 5, body, 4), -10);
    rec.realTimeOverride = nullptr;
    ASSERT_EQ(s->SendExternalCmd(false, 5, body, 4), 0);
    // The refused attempt is recorded too, so the last three sends carry the sequence numbers 0, 1
    // and 1. A number used up by a refusal would leave a gap that the receiver waits on.
    const auto sent = rec.RealTime();
    ASSERT_GE(sent.size(), 3u);
    auto seqOf = [](const Bytes& m) { return static_cast<uint16_t>(m[2] << 8 | m[3]); };
    EXPECT_EQ(seqOf(sent[sent.size() - 3].first), 0);
    EXPECT_EQ(seqOf(sent[sent.size() - 2].first), 1);
    EXPECT_EQ(seqOf(sent[sent.size() - 1].first), 1);
    // Bodies of 0 and 131073 bytes never reach the engine.
    Bytes big(131073, 1);
    // 131073 is 2^17 + 1. These refusals return -1, not -10, so a caller that retries on -10 does
    // not repeat them.
    EXPECT_EQ(s->SendExternalCmd(false, 5, big.data(), 131073), -1);
    EXPECT_EQ(s->SendExternalCmd(false, 5, big.data(), 0), -1);
    EXPECT_EQ(s->SendExternalCmd(false, 5, nullptr, 4), -1);
    // The same number of recorded sends as before the three bad calls.
    EXPECT_EQ(rec.RealTime().size(), sent.size());
}

// A body of the largest size crosses the engine pair byte for byte.
TEST_F(CmdPairTest, LargestBodyArrivesByteIdentical)
{
    auto down = Make(1, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, 1);
    auto up = Make(0, streamCarrier::QUELTO_STREAM_DIRECTION_UP, 1);
    Bytes body(QueltoCmdStream::kMaxBody);
    std::mt19937 rng(3);
    for (auto& b : body) {
        // Random content, so that a missing, repeated or misplaced piece of the large body changes
        // the comparison.
        b = static_cast<uint8_t>(rng());
    }
    int32_t r = -10;
    // Retries on a full backlog only, for about one second in total (200 tries of 5 ms).
    for (int tries = 0; tries < 200 && r == -10; ++tries) {
        r = up->SendExternalCmd(false, 1, body.data(), static_cast<uint32_t>(body.size()));
        if (r == -10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(WaitExternal(1, 10));
    EXPECT_EQ(host->External()[0], body);
}

}  // namespace
