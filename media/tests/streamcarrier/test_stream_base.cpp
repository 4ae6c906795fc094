// The stream base on two real engine connections: result mapping, refusal
// after deletion, the handle lock against a running engine call, the stream
// table's filters, pending notices, the jitter-buffer policy and a refused
// engine stream.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "engine_pair.h"
#include "frame_test_support.h"
#include "queltoAdapter/ThreadSafeStreamMap.h"
#include "sc_test_support.h"

using streamCarrier::QUELTO_STREAM_DIRECTION_DOWN;
using streamCarrier::QUELTO_STREAM_DIRECTION_UP;
using streamCarrier::QueltoContext;
using sctest::MakeStream;
using sctest::TestStream;

namespace {

// What the recording entries saw, in order.
std::mutex g_callsMu;
// Guarded by g_callsMu, because the recorded entries can run on several threads at once: in the
// delete test the sender and the deleter both append here.
std::vector<std::string> g_calls;
// The replacement entries are lambdas without captures, so the tests steer them through these
// globals. Zero lets the engine's own result through; any other value replaces it.
std::atomic<int32_t> g_rtdResult{0};
// These three flags form a gate inside StreamInputRealTimeData: hold arms it, entered tells the
// test that a call has arrived, and release lets that call go on.
std::atomic<bool> g_holdRtd{false};
std::atomic<bool> g_rtdEntered{false};
std::atomic<bool> g_rtdRelease{false};

void Record(const std::string& call)
{
    std::lock_guard<std::mutex> lk(g_callsMu);
    g_calls.push_back(call);
}
// Returns a copy made under the lock, so a test can compare the list while other threads go on
// recording.
std::vector<std::string> Calls()
{
    std::lock_guard<std::mutex> lk(g_callsMu);
    return g_calls;
}
void ClearCalls()
{
    std::lock_guard<std::mutex> lk(g_callsMu);
    g_calls.clear();
}

// Every stream-level entry the adaptors use, recorded and then passed on.
void InstallRecording(sctest::ScopedApiTable& t)
{
    // The payload is untyped, so it is read as error-correction parameters only for key 2 and only
    // when not null. Any other key is logged by number alone, for example "StreamSetParams key=1",
    // since the cast would misread its data.
    t.table.StreamSetParams = [](const QueltoStreamHandle* s, uint32_t key, const void* v) -> int32_t {
        std::string call = "StreamSetParams key=" + std::to_string(key);
        if (key == 2 && v != nullptr) {
            const auto* ec = static_cast<const QueltoErrorCorrectionParams*>(v);
            call += " fec=" + std::to_string(ec->fecType) + " arq=" + std::to_string(ec->enableArq);
        }
        Record(call);
        return QueltoEngineApiTable().StreamSetParams(s, key, v);
    };
    t.table.StreamRequestVideoFir = [](const QueltoStreamHandle* s) -> int32_t {
        Record("StreamRequestVideoFir");
        return QueltoEngineApiTable().StreamRequestVideoFir(s);
    };
    t.table.StreamRegEventsCallback = [](const QueltoStreamHandle* s, const QueltoStreamEvents* e) -> int32_t {
        Record("StreamRegEventsCallback");
        return QueltoEngineApiTable().StreamRegEventsCallback(s, e);
    };
    t.table.StreamRegDataOutCallback = [](const QueltoStreamHandle* s, const QueltoStreamDataOutCallback* c) -> int32_t {
        Record("StreamRegDataOutCallback");
        return QueltoEngineApiTable().StreamRegDataOutCallback(s, c);
    };
    t.table.StreamInputVideoData = [](const QueltoStreamHandle* s, uint8_t* d, uint32_t n,
                                      const QueltoVideoDataInfo* i) -> int32_t {
        Record("StreamInputVideoData");
        return QueltoEngineApiTable().StreamInputVideoData(s, d, n, i);
    };
    t.table.StreamInputAudioData = [](const QueltoStreamHandle* s, uint8_t* d, uint32_t n,
                                      const QueltoAudioDataInfo* i) -> int32_t {
        Record("StreamInputAudioData");
        return QueltoEngineApiTable().StreamInputAudioData(s, d, n, i);
    };
    t.table.StreamGetAudioData = [](const QueltoStreamHandle* s, uint8_t* d, uint32_t* n,
                                    const QueltoAudioOutParams* o, QueltoAudioDataInfo* i) -> int32_t {
        Record("StreamGetAudioData");
        return QueltoEngineApiTable().StreamGetAudioData(s, d, n, o, i);
    };
    t.table.StreamInputRealTimeData = [](const QueltoStreamHandle* s, uint8_t* d, uint32_t n,
                                         const QueltoRealTimeDataInfo* i) -> int32_t {
        // The gate stands before both the record and the engine call. A held call is therefore
        // missing from the list until it is released, which is what gives the order check in the
        // delete test its meaning.
        if (g_holdRtd.load()) {
            g_rtdEntered.store(true);
            while (!g_rtdRelease.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        Record("StreamInputRealTimeData");
        // The engine is called even when a result is injected, so only the return value changes.
        // With -2 injected the caller sees -2 whatever the engine answered.
        const int32_t engine = QueltoEngineApiTable().StreamInputRealTimeData(s, d, n, i);
        const int32_t injected = g_rtdResult.load();
        return injected != 0 ? injected : engine;
    };
    t.table.StreamGetSendStats = [](const QueltoStreamHandle* s, QueltoStreamSendStats* st) -> int32_t {
        Record("StreamGetSendStats");
        return QueltoEngineApiTable().StreamGetSendStats(s, st);
    };
    t.table.StreamGetRecvStats = [](const QueltoStreamHandle* s, QueltoStreamRecvStats* st) -> int32_t {
        Record("StreamGetRecvStats");
        return QueltoEngineApiTable().StreamGetRecvStats(s, st);
    };
    t.table.ConnGetStatistics = [](QueltoConnHandle* c, QueltoConnStatistic* st) -> int32_t {
        Record("ConnGetStatistics");
        return QueltoEngineApiTable().ConnGetStatistics(c, st);
    };
    t.table.ConnProcess = [](QueltoConnHandle* c, const QueltoStreamHandle* s, uint32_t m, uint32_t* o) -> int32_t {
        // Calls without a stream are passed on unrecorded, so that processing of the whole
        // connection doesn't appear in the exact lists the tests compare.
        if (s != nullptr) {
            Record("ConnProcess(stream)");
        }
        return QueltoEngineApiTable().ConnProcess(c, s, m, o);
    };
    t.table.StreamDelete = [](QueltoConnHandle* c, QueltoStreamHandle* s) -> int32_t {
        Record("StreamDelete");
        return QueltoEngineApiTable().StreamDelete(c, s);
    };
    t.Install();
}

// Runs each test on a fresh engine pair behind the recording table. Streams made through Up()
// belong to the fixture as well as to the test, so TearDown drops them even when an assertion ends
// the test early.
class StreamBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recorder's state is global and survives from one test to the next. A release flag
        // left set, for instance, would let the next held call straight through.
        ClearCalls();
        g_rtdResult.store(0);
        g_holdRtd.store(false);
        g_rtdEntered.store(false);
        g_rtdRelease.store(false);
        // The table goes in before the pair starts, so the pair never runs without the recording
        // entries. If Start fails, the fatal assertion keeps the test body from running.
        InstallRecording(api);
        ASSERT_TRUE(pair.Start());
    }
    void TearDown() override
    {
        // Streams go before the pair stops, because they were made on one of its connections.
        for (auto& s : streams) {
            sctest::DropStream(s);
        }
        streams.clear();
        pair.Stop();
    }
    // Makes a sending stream on side 0 of the pair. When rc is given, it receives the result of
    // the creation, which lets a test tell a refused creation from a stream that turned invalid
    // later.
    std::shared_ptr<TestStream> Up(uint32_t ssrc, QueltoStreamType type = 2, int32_t* rc = nullptr)
    {
        streams.push_back(MakeStream(pair.Conn(0), pair.ConnId(0), ssrc, ssrc + 1, QUELTO_STREAM_DIRECTION_UP, type, rc));
        return streams.back();
    }

    // Members are destroyed in reverse order of declaration: streams, then pair, then this table.
    // Moving this line below the pair would take the table away first.
    sctest::ScopedApiTable api;  // outlives the pair
    sctest::EnginePair pair;
    std::vector<std::shared_ptr<TestStream>> streams;
};

TEST_F(StreamBaseTest, EngineResultsBecomeCarrierCodes)
{
    // Starts at a value that is neither success nor the usual -1, so the 0 checked below must have
    // been written by the creation.
    int32_t rc = -5;
    auto s = Up(0x3000, 2, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(s->IsValid());
    // Creation set retransmission on, once, with its values.
    EXPECT_EQ(Calls(), std::vector<std::string>{"StreamSetParams key=2 fec=0 arq=1"});

    sctest::LogCapture log;
    QueltoStreamBitrateParams rate{100, 2000};
    EXPECT_EQ(s->QueltoStreamSetParamsAdaptor("f", 1, 1, &rate), 0);
    EXPECT_EQ(s->QueltoStreamSetParamsAdaptor("f", 1, 9999, &rate), -1);  // the engine refuses the key
    uint8_t msg[16] = {1, 2, 3};
    QueltoRealTimeDataInfo info{4242, 0, 0, 0};
    // Each row gives the injected engine result, the code the adaptor must return and the log line
    // it must write. Only -2 has its own code, -10; other nonzero results, positive 3 included,
    // become -1.
    const struct {
        int32_t engine;
        int32_t expected;
        const char* line;
    } rtd[] = {{0, 0, nullptr},
               {-2, -10, "#Quick-cmd FAILED, The accumulated data sent exceeds the limit. timeStamp:4242"},
               {-7, -1, "#Quick-cmd FAILED, timeStamp:4242"},
               {3, -1, "#Quick-cmd FAILED, timeStamp:4242"}};
    for (const auto& c : rtd) {
        SCOPED_TRACE(c.engine);
        // The last two rows expect the same text, so without clearing the log the final row would
        // count 2 lines instead of 1.
        log.Clear();
        g_rtdResult.store(c.engine);
        EXPECT_EQ(s->QueltoStreamInputRealTimeDataAdaptor(msg, sizeof(msg), &info), c.expected);
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
    }
    g_rtdResult.store(0);
    QueltoConnStatistic conn;
    EXPECT_EQ(s->QueltoConnGetStatisticsAdaptor("f", 1, &conn), 0);
    QueltoStreamSendStats send;
    EXPECT_EQ(s->QueltoStreamGetSendStatsAdaptor("f", 1, &send), 0);
    // The statistics step: engine snapshot into the stream's statistics object.
    ClearCalls();
    s->UpdateStreamSendStats();
    s->UpdateStreamRecvStats();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"StreamGetSendStats", "StreamGetRecvStats"}));
    // One send update and one receive update make the count 2.
    EXPECT_EQ(s->stats.accumulated, 2);
    QueltoStreamSendStats copy;
    // The fill pattern marks untouched memory: had nothing been copied, nackDataSize would still
    // read 0xABABABAB.
    std::memset(&copy, 0xAB, sizeof(copy));
    s->GetStreamSendStats(&copy);
    EXPECT_NE(copy.nackDataSize, 0xABABABABu);  // the snapshot was copied out
    // An arbitrary round-trip time overwrites the engine's figure, so reading 77 back shows that
    // the value came through SetConnStats and GetConnStats.
    conn.rtt = 77;
    s->SetConnStats(&conn);
    QueltoConnStatistic back;
    s->GetConnStats(&back);
    EXPECT_EQ(back.rtt, 77u);
}

TEST_F(StreamBaseTest, EveryAdaptorRefusesAfterTheDelete)
{
    auto s = Up(0x3100);
    ASSERT_TRUE(s->IsValid());
    s->UnInit();
    EXPECT_FALSE(s->IsValid());
    // UnInit itself reaches the recorded StreamDelete, so the list is emptied after it. From here
    // on, any entry would be a call made with the deleted stream.
    ClearCalls();
    sctest::LogCapture log;
    uint8_t buf[64] = {};
    uint32_t len = sizeof(buf);
    QueltoVideoDataInfo video;
    std::memset(&video, 0, sizeof(video));
    QueltoAudioDataInfo audio;
    std::memset(&audio, 0, sizeof(audio));
    QueltoAudioOutParams out{20, 64};
    QueltoRealTimeDataInfo rtd{1, 0, 0, 0};
    QueltoStreamEvents events;
    std::memset(&events, 0, sizeof(events));
    QueltoStreamDataOutCallback dataOut;
    std::memset(&dataOut, 0, sizeof(dataOut));
    QueltoStreamSendStats send;
    QueltoStreamRecvStats recv;
    QueltoConnStatistic conn;
    QueltoErrorCorrectionParams ec{0, 1};
    // The calls run while this list is built, in the order written, and the results are checked
    // afterwards. The arguments are well formed, so that the -1 comes from the missing stream and
    // not from a bad parameter.
    const std::vector<std::pair<const char*, int32_t>> results = {
        {"SetParams", s->QueltoStreamSetParamsAdaptor("f", 1, 2, &ec)},
        {"RequestVideoFir", s->QueltoStreamRequestVideoFirAdaptor()},
        {"RegEventsCallback", s->QueltoStreamRegEventsCallbackAdaptor("f", 1, &events)},
        {"RegDataOutCallback", s->QueltoStreamRegDataOutCallbackAdaptor("f", 1, &dataOut)},
        {"InputVideoData", s->QueltoStreamInputVideoDataAdaptor(buf, 8, &video)},
        {"InputAudioData", s->QueltoStreamInputAudioDataAdaptor(buf, 8, &audio)},
        {"GetAudioData", s->QueltoStreamGetAudioDataAdaptor(buf, &len, &out, &audio)},
        {"InputRealTimeData", s->QueltoStreamInputRealTimeDataAdaptor(buf, 8, &rtd)},
        {"GetSendStats", s->QueltoStreamGetSendStatsAdaptor("f", 1, &send)},
        {"GetRecvStats", s->QueltoStreamGetRecvStatsAdaptor("f", 1, &recv)},
        {"ConnGetStatistics", s->QueltoConnGetStatisticsAdaptor("f", 1, &conn)},
        {"Delete", s->QueltoStreamDeleteAdaptor("f", 1)},
    };
    for (const auto& r : results) {
        EXPECT_EQ(r.second, -1) << r.first;
    }
    // This adaptor's result isn't looked at here; it is covered by the empty call list and the log
    // counts below.
    uint32_t idle = 0;
    s->QueltoConnProcessAdaptor("f", 1, 6, &idle);
    EXPECT_TRUE(Calls().empty());  // no engine call with a stale handle
    // With 12 entries in the list, the longer line must appear 11 times and the shorter text 12
    // times. Both figures follow the list's size, so adding or removing an adaptor above moves
    // them.
    EXPECT_EQ(log.Count("#_queltoStream == nullptr || m_queltoConn == nullptr"), results.size() - 1);
    EXPECT_EQ(log.Count("m_queltoConn == nullptr"), results.size());
}

TEST_F(StreamBaseTest, DeleteWaitsForARunningEngineCall)
{
    auto s = Up(0x3200);
    ASSERT_TRUE(s->IsValid());
    ClearCalls();
    // Armed before the sender starts; otherwise its call could pass the gate before the deleter
    // exists.
    g_holdRtd.store(true);
    uint8_t msg[8] = {9};
    QueltoRealTimeDataInfo info{1, 0, 0, 0};
    // Neither success nor a failure code, so the 0 expected at the end must come from the sender's
    // call.
    std::atomic<int32_t> sendResult{99};
    std::thread sender([&] { sendResult.store(s->QueltoStreamInputRealTimeDataAdaptor(msg, sizeof(msg), &info)); });
    // Waits until the call is really inside the engine entry. Without this the deleter might run
    // first, and there would be no running call for it to wait on.
    while (!g_rtdEntered.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        s->UnInit();
        deleted.store(true);
    });
    // Gives the deleter time to get past the lock if nothing held it. A slow machine can't make
    // the next check fail, since a late deleter also leaves the flag false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(deleted.load());  // held off by the call in the engine
    g_rtdRelease.store(true);
    sender.join();
    deleter.join();
    EXPECT_EQ(sendResult.load(), 0);
    // The send is recorded only after the release, so a delete that had overtaken it would stand
    // first in this list.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"StreamInputRealTimeData", "StreamDelete"}));
    EXPECT_FALSE(s->IsValid());
}

TEST_F(StreamBaseTest, StreamTableFilters)
{
    auto video = Up(0x3300, 0);
    auto cmd = Up(0x3400, 2);
    // Has a connection but is never initialised, so it holds no engine stream and must drop out of
    // the valid lists.
    auto noHandles = std::make_shared<TestStream>(pair.Conn(0), 0x3500, 0, QUELTO_STREAM_DIRECTION_UP, 1);
    auto zidiri = std::make_shared<TestStream>(nullptr, 0x3600, 0, QUELTO_STREAM_DIRECTION_DOWN, 1);
    // This stream has neither a connection nor an engine stream, yet in this mode the table must
    // still count it as valid.
    zidiri->SetZidiriModeForTest(1);
    ASSERT_TRUE(video->IsValid());
    ASSERT_TRUE(cmd->IsValid());

    streamCarrier::ThreadSafeStreamMap map;
    // Inserted from the highest key to the lowest, while the lists below are expected in ascending
    // order. That shows the table orders by key and not by insertion.
    map.Insert(0x3600, zidiri);
    map.Insert(0x3500, noHandles);
    map.Insert(0x3400, cmd);
    map.Insert(0x3300, video);
    using List = std::vector<std::shared_ptr<streamCarrier::QueltoStreamBase>>;
    EXPECT_EQ(map.GetAll(), (List{video, cmd, noHandles, zidiri}));
    EXPECT_EQ(map.GetAllValid(), (List{video, cmd, zidiri}));
    // Stream type 0 counts as video here. Types 1 and 2 fall into the other list, and the
    // uninitialised stream is in neither.
    EXPECT_EQ(map.GetAllVideoValid(), (List{video}));
    EXPECT_EQ(map.GetAllNotVideoValid(), (List{cmd, zidiri}));
    // A known key gives its stream's direction, 2 for down; an unknown key gives 0 and not an
    // error.
    EXPECT_EQ(map.GetStreamDirection(0x3600), 2u);
    EXPECT_EQ(map.GetStreamDirection(0x9999), 0u);

    // Never inserted, so deleting it by pointer must leave all four entries in place.
    auto stranger = std::make_shared<TestStream>(nullptr, 0x3700, 0, QUELTO_STREAM_DIRECTION_UP, 2);
    map.Delete(stranger);
    EXPECT_EQ(map.Size(), 4u);
    map.Delete(noHandles);
    EXPECT_EQ(map.GetValueIfExist(0x3500), nullptr);
    // Popping hands the stream out and removes its entry, so the second pop of the same key finds
    // nothing.
    EXPECT_EQ(map.PopValue(0x3600), zidiri);
    EXPECT_EQ(map.PopValue(0x3600), nullptr);
    map.Delete(0x3300u);
    // Three of the four are gone by now: one deleted by pointer, one popped and one deleted by
    // key.
    EXPECT_EQ(map.GetAll(), (List{cmd}));
    map.Clear();
    EXPECT_EQ(map.Size(), 0u);
}

TEST_F(StreamBaseTest, RefusedEngineStreamFailsTheCreation)
{
    // SetUp has already installed the table, so the entry is replaced in place, before Up() asks
    // for a stream. Connections are unaffected, as the pair is already running.
    api.table.StreamCreate = [](QueltoConnHandle*, int, QueltoStreamAttrParams*) -> QueltoStreamHandle* {
        return nullptr;
    };
    // Starts as success, so the -1 below has to be written by the failed creation.
    int32_t rc = 0;
    auto s = Up(0x3800, 2, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(s->IsValid());
    EXPECT_TRUE(s->IsInitValid());  // nothing stored
    EXPECT_TRUE(Calls().empty());   // and nothing asked of a stream that does not exist
    uint8_t msg[4] = {};
    QueltoRealTimeDataInfo info{1, 0, 0, 0};
    EXPECT_EQ(s->QueltoStreamInputRealTimeDataAdaptor(msg, 4, &info), -1);
    // Neither up nor down: no engine stream at all.
    auto odd = std::make_shared<TestStream>(pair.Conn(0), 0x3900, 0, static_cast<streamCarrier::QueltoStreamDirection>(3));
    // StreamCreate still returns null here, yet Init reports 0: an unknown direction isn't an
    // error, it just leaves the stream without a handle and so not valid.
    EXPECT_EQ(odd->Init(pair.ConnId(0), 50), 0);
    EXPECT_FALSE(odd->IsValid());
}

TEST(StreamBaseUnitTest, FourthNoticeLeavesOnlyItself)
{
    // Notices are kept in the stream object itself, so a null connection is enough and no engine
    // pair is started.
    TestStream s(nullptr, 1, 0, QUELTO_STREAM_DIRECTION_UP);
    for (uint32_t b : {100u, 200u, 300u}) {
        s.UpdateNotifyBitrateEvent(b);
    }
    EXPECT_EQ(s.GetNotifyBitrateEvents(), (std::list<uint32_t>{100, 200, 300}));
    // Reading takes the notices away: the second read finds the list empty, which also gives the
    // next round a clean start.
    EXPECT_TRUE(s.GetNotifyBitrateEvents().empty());
    for (uint32_t b : {1u, 2u, 3u, 4u}) {
        s.UpdateNotifyBitrateEvent(b);
    }
    // At most three notices wait. The fourth discards all of them and not just the oldest, so the
    // result is {4} and not {2, 3, 4}.
    EXPECT_EQ(s.GetNotifyBitrateEvents(), (std::list<uint32_t>{4}));
}

TEST(StreamBaseUnitTest, JitterBufferPolicyMapping)
{
    // Pairs of carrier policy and expected engine policy. Only 3 keeps its value; 0, 1, 2 and the
    // out-of-range 4 all become 0.
    for (const auto& c : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {2, 0}, {3, 3}, {4, 0}}) {
        streamCarrier::TransportJbDelayParams in;
        in.policy = c.first;
        in.minDelay = 40;
        in.maxDelay = 900;
        QueltoJitterBufferParams out;
        std::memset(&out, 0, sizeof(out));
        // Set before the conversion to show that it fills in only the policy and the two depths:
        // 40 and 900 arrive as minDepth and maxDepth, and this field keeps its value.
        out.sampleFreq = 48000;
        streamCarrier::ConvertJitterBufferPolicy(in, out);
        EXPECT_EQ(out.policy, c.second) << c.first;
        EXPECT_EQ(out.minDepth, 40u);
        EXPECT_EQ(out.maxDepth, 900u);
        EXPECT_EQ(out.sampleFreq, 48000u);  // left as the caller set it
    }
}

}  // namespace
