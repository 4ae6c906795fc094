// The Quelto connection on the real engine: its set-up as the adapter's table
// sees it, its two processing threads, the stream table, the receive entry,
// the host's updates, the bitrate and status notices and the bandwidth probes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "conn_test_support.h"
#include "frame_conn_fixture.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "queltoAdapter/QueltoConnection.h"
#include "queltoAdapter/QueltoVideoStream.h"
#include "sc_test_support.h"

namespace {

using streamCarrier::QueltoConnection;
using sctest::ConnRecorder;

// Runs frame connections on the real engine and judges them by what a recorder saw on the engine
// side: parameters, creations, ticks, received bytes and commands. The fixture holds one side and
// hands out streams with preset parameters; tests act through that side or through the Quelto
// connection inside it. The recorder also sees other sides a test builds, so it is cleared before
// a part that is measured alone. Thread tests compare recorded tick times, while the probe test
// stops the send thread and moves a fake clock.
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Keeps copies of the records rather than the pointers, so a test can read them after the callback
// has returned. The type number decides the cast: 2 is a status record and anything else is taken
// as a remaining-bitrate record. Readers lock mu as well, because the callback may run on another
// thread.
class EventRecorder : public streamCarrier::IStreamCarrierConnectionEventCallback {
public:
    void OnConnectionEvent(int32_t type, void* record) override
    {
        std::lock_guard<std::mutex> lk(mu);
        if (type == 2) {
            status.push_back(*static_cast<streamCarrier::ConnStreamStatusEvent*>(record));
        } else {
            remain.emplace_back(type, *static_cast<streamCarrier::ConnRemainBitrateEvent*>(record));
        }
    }
    std::mutex mu;
    std::vector<streamCarrier::ConnStreamStatusEvent> status;
    std::vector<std::pair<int, streamCarrier::ConnRemainBitrateEvent>> remain;
};

class CmdSink : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t*, uint32_t) override {}
    void OnInternalCmd(const uint8_t*, uint32_t) override {}
};

class VideoSink : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo*) override { return 0; }
    int32_t OnFirstPacket(uint32_t, uint32_t) override { return 0; }
};

class AudioSink : public streamCarrier::IStreamCarrierAudioDownStreamCallback {
public:
    int32_t OnAudioFrame(uint32_t, uint8_t*, uint32_t) override { return 0; }
    int32_t OnAudioDecode(uint32_t, AudioJbDecStru*) override { return -1; }
    void OnFirstAudioPacket(uint32_t, uint32_t) override {}
    void OnAudioPacket() override {}
};

// One frame connection on the real engine and a socket nobody answers.
class QueltoConnectionTest : public ::testing::Test {
protected:
    // Returns the result of Setup unchanged, so a refusal test can expect -1 where the others
    // assert 0. SRTP is switched on here; a test that needs it off builds its own FrameSide.
    int Start(TransportScene scene = 0, StreamCarrierInitFrameParam frame = sctest::FramePair::DefaultFrame(),
              bool quicCrypto = true, TransportCrypto local = sctest::FrameCrypto(1),
              TransportCrypto remote = sctest::FrameCrypto(2))
    {
        return side.Setup(local, remote, true, quicCrypto, scene, frame);
    }
    std::shared_ptr<QueltoConnection> Q() { return side.Conn().GetQueltoConnection(); }

    // The default range of 100 to 900 comes back in the bitrate notices, where a command send
    // stream made through CmdUp is listed with its own range.
    streamCarrier::TransportStreamUpParam Up(uint32_t ssrc, uint32_t min = 100, uint32_t max = 900)
    {
        streamCarrier::TransportStreamUpParam p;
        p.ssrc = ssrc;
        p.minBitrate = min;
        p.maxBitrate = max;
        return p;
    }
    streamCarrier::TransportStreamDownParam Down(uint32_t ssrc)
    {
        streamCarrier::TransportStreamDownParam p;
        p.ssrc = ssrc;
        return p;
    }
    std::shared_ptr<streamCarrier::IStreamCarrierCmdUpStream> CmdUp(uint32_t ssrc, uint32_t deliveryMode,
                                                                    uint32_t inOutType)
    {
        streamCarrier::TransportCmdUpParam c;
        c.deliveryMode = deliveryMode;
        c.inOutType = inOutType;
        return side.Conn().CreateCmdUpStream(Up(ssrc), nullptr, c);
    }
    std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> AudioDown(uint32_t ssrc)
    {
        AudioParameters ap;
        return side.Conn().CreateAudioDownStream(Down(ssrc), audioSink, ap);
    }
    std::shared_ptr<streamCarrier::IStreamCarrierVideoDownStream> VideoDown(uint32_t ssrc)
    {
        return side.Conn().CreateVideoDownStream(Down(ssrc), videoSink, streamCarrier::TransportVideoDownParam());
    }

    sctest::LogCapture logs;
    ConnRecorder recorder;
    // Members are destroyed in reverse order, so the side goes before the recorder and the log
    // capture that watch it.
    sctest::FrameSide side{7};
    std::shared_ptr<CmdSink> cmdSink = std::make_shared<CmdSink>();
    std::shared_ptr<VideoSink> videoSink = std::make_shared<VideoSink>();
    std::shared_ptr<AudioSink> audioSink = std::make_shared<AudioSink>();
};

// ---- set-up ----

TEST_F(QueltoConnectionTest, InitSetsTheConnectionKeysInOrder)
{
    struct Case {
        TransportScene scene;
        uint32_t logLevel;
        uint32_t engineLevel;
        uint32_t engineScene;
    };
    // The host's log level runs the other way from the engine's: 0, 1 and 3 become 4, 3 and 1. The
    // out-of-range 9 ends up as 2. Scenes do not map one to one either, since 0 and 2 both give
    // engine scene 0.
    const Case cases[] = {{0, 0, 4, 0}, {1, 1, 3, 2}, {2, 3, 1, 0}, {3, 9, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        recorder.Clear();
        StreamCarrierInitFrameParam f = sctest::FramePair::DefaultFrame();
        f.logLevel = c.logLevel;
        sctest::FrameSide s(8);
        ASSERT_EQ(s.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, c.scene, f), 0);
        const auto params = recorder.Params();
        // At least six, because more parameters may follow; only the first six and their order are
        // fixed. The checks below index by position, so params[3] is the value of key 1 and
        // params[5] that of key 8.
        ASSERT_GE(params.size(), 6u);
        std::vector<uint32_t> keys;
        for (size_t i = 0; i < 6; ++i) {
            keys.push_back(params[i].key);
        }
        EXPECT_EQ(keys, (std::vector<uint32_t>{0, 5, 4, 1, 2, 8}));
        EXPECT_EQ(sctest::U32(params[0].value), c.engineLevel);
        EXPECT_EQ(sctest::U32(params[1].value), 1u);
        EXPECT_EQ(sctest::U32(params[2].value), 1u);
        QueltoCcParams cc;
        // The recorded value is raw bytes, so it is copied into a real struct; reading it through
        // a cast pointer could break alignment and aliasing rules.
        std::memcpy(&cc, params[3].value.data(), sizeof(cc));
        EXPECT_EQ(cc.curBandwidth, f.curBandwidth);
        EXPECT_EQ(cc.maxBandwidth, f.maxBandwidth);
        EXPECT_EQ(cc.minBandwidth, f.minBandwidth);
        EXPECT_EQ(cc.ccType, 4u);
        EXPECT_EQ(cc.enablePacing, 1u);
        EXPECT_EQ(sctest::U32(params[4].value), 1250u);
        EXPECT_EQ(sctest::U32(params[5].value), c.engineScene);
        // The keys reach the engine as set; only lengths and types are logged.
        const auto creates = recorder.Creates();
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].localKeyLen, 30u);
        EXPECT_EQ(creates[0].suite, "AES128-80");
        EXPECT_EQ(0, std::memcmp(creates[0].localKey.data(), sctest::FrameCrypto(1).key, 30));
    }
}

TEST_F(QueltoConnectionTest, QuicModeOneIsRefusedAndTheStartFails)
{
    StreamCarrierInitFrameParam f = sctest::FramePair::DefaultFrame();
    f.quicMode = 1;
    EXPECT_EQ(Start(0, f), -1);
    EXPECT_FALSE(Q()->Inited());
    EXPECT_EQ(Q()->ConnId(), 0);
    EXPECT_EQ(logs.Count("QueltoConnCreate error, m_connection is nullptr"), 1u);
    // A connection whose start failed must refuse streams by returning null and logging the
    // reason, not by touching an engine connection that does not exist.
    EXPECT_EQ(side.Conn().CreateCmdDownStream(Down(0x30000001), cmdSink), nullptr);
    EXPECT_EQ(logs.Count("QueltoConnection isn't inited"), 1u);
    EXPECT_EQ(side.engineSent.load(), 0u);
    // The same connection object starts once the mode is one the engine takes.
    f.quicMode = 0;
    // Start is called directly on the connection, without a second Setup, so the crypto given the
    // first time must have survived the failed attempt.
    EXPECT_EQ(side.Conn().Start(f), 0);
}

TEST_F(QueltoConnectionTest, FailedInitsGiveTheirIdsBack)
{
    auto cb = std::make_shared<sctest::FrameSide>(9);
    QueltoConnection q;
    q.SetQueltoLocalCrypto(sctest::FrameCrypto(1));
    q.SetQueltoRemoteCrypto(sctest::FrameCrypto(2));
    StreamCarrierInitFrameParam f = sctest::FramePair::DefaultFrame();
    f.quicMode = 1;
    auto conn = cb->Conn().GetQueltoConnection();  // a connection callback owner
    // If a failed Init kept its id, 99 of them would be taken by the time the last Init asks for
    // one. The same refused mode gives -2 here, while the Start of a whole side reports it as -1.
    for (int i = 0; i < 99; ++i) {
        ASSERT_EQ(q.Init(0, true, f, nullptr, nullptr), -2) << i;
    }
    f.quicMode = 0;
    ASSERT_EQ(q.Init(0, true, f, nullptr, nullptr), 0);
    EXPECT_GT(q.ConnId(), 0);
    // This connection was built directly and has no side that would stop it, so the test has to
    // undo the successful Init itself.
    q.UnInit();
}

TEST_F(QueltoConnectionTest, QuicKeysThatAreShortOrZeroAreRefused)
{
    TransportCrypto zero;
    zero.keyLength = 30;
    struct Case {
        const char* name;
        TransportCrypto local;
        bool quicCrypto;
        int result;
    };
    // Both 29 and 31 bytes are refused, so the length has to match exactly and a longer key is not
    // cut down. The last two cases share one key and differ only in the protection flag, which
    // shows that the key check applies only while protection is on.
    const Case cases[] = {
        {"29 bytes", sctest::FrameCrypto(1, 29), true, -1},
        {"31 bytes", sctest::FrameCrypto(1, 31), true, -1},
        {"all zero", zero, true, -1},
        {"all zero, protection off", zero, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        recorder.Clear();
        sctest::FrameSide s(10);
        // SRTP off: only the QUIC side judges the keys here.
        EXPECT_EQ(s.Setup(c.local, sctest::FrameCrypto(2), false, c.quicCrypto, 0, sctest::FramePair::DefaultFrame()),
                  c.result);
        // A refused key must stop the set-up before the engine is asked to create anything, so a
        // refusal leaves no creation behind.
        EXPECT_EQ(recorder.Creates().size(), c.result == 0 ? 1u : 0u);
        for (const auto& l : logs.Lines()) {
            EXPECT_EQ(l.text.find("\x04\x0f"), std::string::npos);  // no key bytes in any line
        }
        // Leaves time for a stray packet to go out. The count must stay zero for the accepted case
        // too: a new connection sends nothing by itself within these 20 ms.
        SleepMs(20);
        EXPECT_EQ(s.engineSent.load(), 0u);
    }
}

// ---- processing threads ----

TEST_F(QueltoConnectionTest, SendThreadTicksByTheIdleReport)
{
    ASSERT_EQ(Start(), 0);
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        recorder.busy = busy;
        // Lets the thread finish the wait it had begun under the previous setting; without this
        // pause, the first gaps after the Clear could still belong to the other mode.
        SleepMs(30);
        recorder.Clear();
        SleepMs(300);
        std::vector<int64_t> at;
        for (const auto& t : recorder.Ticks()) {
            // A tick without a stream is one of the whole connection and comes from the send
            // thread with mask 1. Stream ticks belong to the receive thread and are left out of
            // the gaps.
            if (t.stream == nullptr) {
                EXPECT_EQ(t.mask, 1u);
                at.push_back(t.ms);
            }
        }
        // At one tick every 5 ms, 300 ms give about 60, so asking for more than 20 leaves room for
        // a slow machine and still proves that the thread runs.
        ASSERT_GT(at.size(), 20u);
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < at.size(); ++i) {
            gaps.push_back(at[i] - at[i - 1]);
        }
        std::sort(gaps.begin(), gaps.end());
        if (busy) {
            // About 1 ms apart, not five.
            EXPECT_LE(gaps[gaps.size() / 2], 2);
        } else {
            // Stamped after each tick: a millisecond of slack.
            EXPECT_GE(gaps.front(), 4);
            // With about 59 gaps the index is 59 / 10 = 5, so the five smallest may fall below 5
            // ms, but even the smallest must pass the check for 4.
            EXPECT_GE(gaps[gaps.size() / 10], 5);
        }
    }
}

TEST_F(QueltoConnectionTest, ReceiveThreadStartsOnceWithTheFirstMediaReceiveStream)
{
    ASSERT_EQ(Start(), 0);
    EXPECT_TRUE(Q()->UpThreadStarted());
    EXPECT_FALSE(Q()->DownThreadStarted());
    ASSERT_NE(side.Conn().CreateCmdDownStream(Down(0x30000001), cmdSink), nullptr);
    EXPECT_FALSE(Q()->DownThreadStarted());
    // Taken after the command stream and right before the first audio stream, so the difference of
    // one below can only be the receive thread. The second audio stream must leave the count where
    // it is.
    const int before = sctest::ThreadCount();
    ASSERT_NE(AudioDown(0x10000001), nullptr);
    EXPECT_TRUE(Q()->DownThreadStarted());
    EXPECT_EQ(sctest::ThreadCount(), before + 1);
    ASSERT_NE(AudioDown(0x10000002), nullptr);
    EXPECT_EQ(sctest::ThreadCount(), before + 1);
    SleepMs(30);
    bool mask6 = false;
    for (const auto& t : recorder.Ticks()) {
        if (t.stream != nullptr) {
            // Stream ticks carry mask 6 and connection ticks mask 1, so the two threads never ask
            // the engine for the same kind of work.
            EXPECT_EQ(t.mask, 6u);
            mask6 = true;
        }
    }
    EXPECT_TRUE(mask6);
}

TEST_F(QueltoConnectionTest, StartDownThreadRunsTheReceiveThreadFromInit)
{
    StreamCarrierInitFrameParam f = sctest::FramePair::DefaultFrame();
    f.startDownThread = 1;
    ASSERT_EQ(Start(0, f), 0);
    EXPECT_TRUE(Q()->DownThreadStarted());
    EXPECT_EQ(logs.Count("init QueltoDownProcThread"), 1u);
    // The thread already runs, so creating the stream has to notice that and log it instead of
    // starting a second one.
    ASSERT_NE(AudioDown(0x10000001), nullptr);
    EXPECT_EQ(logs.Count("QueltoDownProcThread has started"), 1u);
}

TEST_F(QueltoConnectionTest, VideoReceiveStreamsAreTickedByTheScenePeriod)
{
    struct Case {
        TransportScene scene;
        int64_t minGap;
        int64_t maxMedian;
    };
    // Scene 2 ticks every millisecond, scene 0 every 5: a busy machine can
    // stretch the 1 ms median by one, which still tells the two apart.
    for (const Case& c : {Case{2, 1, 3}, Case{0, 5, 8}}) {
        SCOPED_TRACE(c.scene);
        sctest::FrameSide s(11);
        ASSERT_EQ(s.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, c.scene,
                          sctest::FramePair::DefaultFrame()),
                  0);
        ASSERT_NE(s.Conn().CreateVideoDownStream(Down(0x20000001), videoSink, streamCarrier::TransportVideoDownParam()),
                  nullptr);
        SleepMs(30);
        recorder.Clear();
        SleepMs(300);
        std::vector<int64_t> at;
        for (const auto& t : recorder.Ticks()) {
            // The side has a single receive stream, so the times kept here are successive ticks of
            // that stream and their differences are the period.
            if (t.stream != nullptr) {
                at.push_back(t.ms);
            }
        }
        ASSERT_GT(at.size(), 20u);
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < at.size(); ++i) {
            gaps.push_back(at[i] - at[i - 1]);
        }
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps[gaps.size() / 10], c.minGap);
        EXPECT_LE(gaps[gaps.size() / 2], c.maxMedian);
        // Stops this side before the next scene starts, because both report to the same recorder
        // and leftover ticks would shorten the measured gaps.
        s.Stop();
    }
}

TEST_F(QueltoConnectionTest, DeletingAReceiveStreamWaitsForTheReceiveTurn)
{
    ASSERT_EQ(Start(), 0);
    ASSERT_NE(AudioDown(0x10000001), nullptr);
    ASSERT_NE(side.Conn().CreateCmdDownStream(Down(0x30000001), cmdSink), nullptr);
    // A stream that stays: the turn the delete waits for is in its tick, not
    // in the deleted stream's own.
    ASSERT_NE(side.Conn().CreateCmdDownStream(Down(0x30000002), cmdSink), nullptr);
    recorder.slowStreamTickMs = 15;  // every stream tick of a turn takes 15 ms
    for (uint32_t ssrc : {0x10000001u, 0x30000001u}) {
        SCOPED_TRACE(ssrc);
        // The delete is called while a receive turn is inside another stream's tick.
        recorder.HoldNextStreamTick(ssrc);
        const bool held = recorder.WaitStreamTickHeld(std::chrono::seconds(20));
        // Marks are increasing numbers that order events across threads. This one is taken while
        // the tick is held, so that tick must have begun before it and can only end after it.
        const uint64_t called = recorder.Mark();
        // The release comes before the assertion, so a failed wait does not leave the test with a
        // tick still held.
        recorder.Release();
        ASSERT_TRUE(held) << "no receive turn ticked a stream";
        if (ssrc == 0x10000001u) {
            side.Conn().DeleteAudioStream(ssrc);
        } else {
            side.Conn().DeleteCmdStream(ssrc);
        }
        const uint64_t returned = recorder.Mark();
        // Gives the thread time for further turns, so that a stream still in its list after the
        // delete would be ticked and caught below. At 15 ms a tick this is room for about four.
        SleepMs(60);
        bool spanned = false;
        for (const auto& t : recorder.Ticks()) {
            if (t.stream == nullptr) {
                continue;
            }
            // What the turn had begun when the delete was called ended before it returned.
            if (t.begin < called) {
                // A delete that did not wait could return while the held tick is still running,
                // and the end mark of that tick would then be larger than returned.
                EXPECT_LT(t.end, returned) << "a tick begun before the delete ended after it returned";
                spanned = spanned || t.end > called;
            }
            // Once the delete returned, no turn touches the deleted stream.
            if (t.begin > returned) {
                EXPECT_NE(recorder.SsrcOf(t.stream), ssrc);
            }
        }
        // Guards against a hollow pass: without a tick that was open across the delete call, the
        // ordering check above would have compared nothing of interest.
        EXPECT_TRUE(spanned) << "the held tick was not recorded before the delete returned";
    }
    recorder.slowStreamTickMs = 0;
}

// ---- stream table ----

TEST_F(QueltoConnectionTest, CreationRefusals)
{
    // Before Init: every creator refuses.
    EXPECT_EQ(CmdUp(0x30000001, 1, 0), nullptr);
    EXPECT_EQ(logs.Count("QueltoConnection isn't inited"), 1u);
    ASSERT_EQ(Start(), 0);
    AudioParameters ap;
    EXPECT_EQ(side.Conn().CreateVideoUpStream(Up(0), nullptr, streamCarrier::TransportVideoUpParam()), nullptr);
    EXPECT_EQ(side.Conn().CreateVideoDownStream(Down(0), videoSink, streamCarrier::TransportVideoDownParam()),
              nullptr);
    EXPECT_EQ(side.Conn().CreateAudioUpStream(Up(0), nullptr, ap), nullptr);
    EXPECT_EQ(side.Conn().CreateAudioDownStream(Down(0), audioSink, ap), nullptr);
    EXPECT_EQ(CmdUp(0, 1, 0), nullptr);
    EXPECT_EQ(side.Conn().CreateCmdDownStream(Down(0), cmdSink), nullptr);
    // Each creator must refuse SSRC 0 once and name its own kind in the log, so a message copied
    // from another creator would fail both counts.
    for (const char* kind : {"video up", "video down", "audio up", "audio down", "cmd up", "cmd down"}) {
        EXPECT_EQ(logs.Count(std::string("create ") + kind + " stream failed, ssrc: 0"), 1u) << kind;
    }
    // An engine refusal frees the registry id it took.
    auto probe = std::make_shared<sctest::TestStream>(nullptr, 1, 1, streamCarrier::QUELTO_STREAM_DIRECTION_UP);
    // Takes an id from the registry, gives it straight back and returns its number. If a refused
    // creation kept an id, the number seen before would be in use and the second probe would get a
    // different one.
    auto lowestFree = [&] {
        const int32_t id = streamCarrier::QueltoContext::Instance().CreateStream(1, probe);
        streamCarrier::QueltoContext::Instance().DeleteStream(id);
        return id;
    };
    const int32_t before = lowestFree();
    recorder.refuseStreams = true;
    EXPECT_EQ(side.Conn().CreateVideoUpStream(Up(0x20000003), nullptr, streamCarrier::TransportVideoUpParam()),
              nullptr);
    EXPECT_EQ(side.Conn().CreateVideoDownStream(Down(0x20000002), videoSink, streamCarrier::TransportVideoDownParam()),
              nullptr);
    recorder.refuseStreams = false;
    EXPECT_GE(logs.Count("CreateVideoUpStream failed"), 1u);
    EXPECT_GE(logs.Count("CreateVideoDownStream failed"), 1u);
    EXPECT_EQ(lowestFree(), before);
    // The refused video receive stream must not have started the receive thread; it starts only
    // once a media receive stream exists.
    EXPECT_FALSE(Q()->DownThreadStarted());
    // After the refusals, the connection still has to accept a valid stream.
    EXPECT_NE(CmdUp(0x30000002, 1, 0), nullptr);
}

TEST_F(QueltoConnectionTest, TheSameSsrcReturnsTheStreamOfItsDirection)
{
    ASSERT_EQ(Start(), 0);
    auto up = CmdUp(0x30000001, 1, 0);
    ASSERT_NE(up, nullptr);
    // The second call asks for another delivery mode and type but gets the existing stream back,
    // so new parameters under a known SSRC do not create a second one.
    EXPECT_EQ(CmdUp(0x30000001, 0, 1), up);
    auto down = side.Conn().CreateCmdDownStream(Down(0x30000001), cmdSink);
    ASSERT_NE(down, nullptr);
    EXPECT_NE(static_cast<void*>(std::dynamic_pointer_cast<streamCarrier::QueltoCmdStream>(down).get()),
              static_cast<void*>(std::dynamic_pointer_cast<streamCarrier::QueltoCmdStream>(up).get()));
    // A send stream of another kind under the same SSRC: not that interface.
    AudioParameters ap;
    EXPECT_EQ(side.Conn().CreateAudioUpStream(Up(0x30000001), nullptr, ap), nullptr);
    // The SSRC names two streams, one per direction, and a delete removes one of them. The first
    // two calls therefore find something and only the third logs that nothing was found.
    side.Conn().DeleteCmdStream(0x30000001);
    side.Conn().DeleteCmdStream(0x30000001);
    side.Conn().DeleteCmdStream(0x30000001);
    EXPECT_EQ(logs.Count("QUELTO: stream not found, ssrc = " + std::to_string(0x30000001)), 1u);
}

// ---- receive entry ----

TEST_F(QueltoConnectionTest, ReceivedPacketsGoToTheEngineOrTheAdaptivePath)
{
    ASSERT_EQ(Start(), 0);
    // The first byte separates the two: 0x80 is an RTP header of version 2, 0x45 is not RTP. Bytes
    // 8 to 11 of the RTP packet hold its SSRC, 0x10000021, which is the stream created further
    // down.
    uint8_t quic[40] = {0x45};
    uint8_t rtp[40] = {0x80, 0x6F, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0x21};
    (void)side.Conn().OnRecvPacket(quic, sizeof(quic), nullptr, 0);
    (void)side.Conn().OnRecvPacket(rtp, sizeof(rtp), nullptr, 0);
    EXPECT_EQ(recorder.FirstBytes(), (std::vector<uint8_t>{0x45, 0x80}));
    // An audio receive stream on the adaptive engine takes its SSRC's packets.
    AudioParameters ap;
    ap.transportMode = 1;
    ASSERT_NE(side.Conn().CreateAudioDownStream(Down(0x10000021), audioSink, ap), nullptr);
    recorder.Clear();
    EXPECT_EQ(side.Conn().OnRecvPacket(rtp, sizeof(rtp), nullptr, 0), 0);
    uint8_t other[40] = {0x80, 0x6F, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0x22};
    (void)side.Conn().OnRecvPacket(other, sizeof(other), nullptr, 0);
    // Only the packet with SSRC 0x10000022 reaches the engine. The one for 0x10000021 was taken by
    // its adaptive stream, so a single 0x80 is left since the Clear.
    EXPECT_EQ(recorder.FirstBytes(), (std::vector<uint8_t>{0x80}));
    // Counted either way.
    streamCarrier::TransportSendConnectionStatistics st;
    ASSERT_EQ(Q()->GetUpStatistics(st), 0);
    // Two packets before the adaptive stream and two after it, 40 bytes each, make 4 and 160. The
    // packet that never reached the engine is counted too.
    EXPECT_EQ(st.totalRecvPackets, 4u);
    EXPECT_EQ(st.totalRecvBytes, 160u);
}

// ---- host updates and notices ----

// The bitrate entries of the internal commands the engine was given, with the SSRC of the carrying stream.
std::vector<std::pair<uint32_t, std::vector<streamCarrier::InternalCmdNotifyBitrate>>> Notices(ConnRecorder& r)
{
    std::vector<std::pair<uint32_t, std::vector<streamCarrier::InternalCmdNotifyBitrate>>> out;
    streamCarrier::RtcCmdProtocol proto;
    for (auto& in : r.RealTimeInputs()) {
        streamCarrier::CmdMsgInfo msg;
        // Input that does not parse or is not an internal command is passed over, so external
        // commands on the same streams do not disturb the result.
        if (proto.Parse(in.second.data(), static_cast<unsigned>(in.second.size()), msg) != 0 ||
            msg.kind != streamCarrier::CMD_KIND_INTERNAL) {
            continue;
        }
        std::vector<streamCarrier::InternalCmdNotifyBitrate> entries;
        for (const auto& e : msg.entries) {
            if (e.type == 3) {
                entries.push_back({e.value.bitrateNotify.ssrc, e.value.bitrateNotify.minBitrate,
                                   e.value.bitrateNotify.maxBitrate});
            }
        }
        // An internal command without bitrate entries still adds a pair, with an empty list, so
        // the size of the result counts internal commands and not ranges.
        out.emplace_back(r.SsrcOf(in.first), entries);
    }
    return out;
}

TEST_F(QueltoConnectionTest, UpdateAllStreamTypes)
{
    ASSERT_EQ(Start(), 0);
    streamCarrier::TransportUpdateMsg msg;
    for (uint32_t bad : {0u, 5u, 99u}) {
        EXPECT_EQ(side.Conn().UpdateAllStream(static_cast<streamCarrier::TransportUpdateType>(bad), msg), -1) << bad;
    }
    EXPECT_EQ(logs.Count("#Quick-cmd:is only support RevorEridere"), 3u);
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_ALL_STREAM_BITRATE, msg), -1);
    EXPECT_EQ(logs.Count("no stream updata minBitrate and maxBitrate"), 1u);
    msg.value = 2000;
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_EXPECT_BANDWIDTH, msg), 0);
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_FAST_EXPECT_BANDWIDTH, msg), 0);

    AudioParameters ap;
    ASSERT_NE(side.Conn().CreateAudioUpStream(Up(0x10000001, 30, 64), nullptr, ap), nullptr);
    // There is now a range to report but no command send stream to carry it, so the call fails for
    // a different reason than the one above, which had no streams at all.
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_ALL_STREAM_BITRATE, msg), -1);
    EXPECT_EQ(logs.Count("#Quick-cmd:is not internal cmd stream"), 1u);
    ASSERT_NE(CmdUp(0x30000001, 0, 0), nullptr);
    recorder.Clear();
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_ALL_STREAM_BITRATE, msg), 0);
    // Type 4: a range from the message is used and remembered.
    msg.count = 1;
    // Replaces the audio stream's 30 to 64 with 40 to 80. The next call has count 0 and brings no
    // range, so the third notice shows 40 to 80 only if the second call stored it.
    msg.entries[0] = {0x10000001, 40, 80};
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_STREAM_BITRATE, msg), 0);
    msg.count = 0;
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_STREAM_BITRATE, msg), 0);
    const auto notices = Notices(recorder);
    ASSERT_EQ(notices.size(), 3u);
    using N = streamCarrier::InternalCmdNotifyBitrate;
    // Compares field by field and in order, so the audio stream, created first, has to come before
    // the command stream in the notice.
    auto same = [](const std::vector<N>& a, const std::vector<N>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].ssrc != b[i].ssrc || a[i].minBitrate != b[i].minBitrate || a[i].maxBitrate != b[i].maxBitrate) {
                return false;
            }
        }
        return true;
    };
    for (const auto& n : notices) {
        EXPECT_EQ(n.first, 0x30000001u);
    }
    // The command stream that carries the notice is listed as well, with the default range of 100
    // to 900 from Up.
    EXPECT_TRUE(same(notices[0].second, {{0x10000001, 30, 64}, {0x30000001, 100, 900}}));
    EXPECT_TRUE(same(notices[1].second, {{0x10000001, 40, 80}, {0x30000001, 100, 900}}));
    EXPECT_TRUE(same(notices[2].second, {{0x10000001, 40, 80}, {0x30000001, 100, 900}}));
}

TEST_F(QueltoConnectionTest, SingleStreamNoticesOnlyInSceneZeroOnTheRightCommandStream)
{
    ASSERT_EQ(Start(), 0);
    // Class 0 (ordered, in-out 0) on the lower SSRC, class 1 (droppable) on the higher.
    ASSERT_NE(CmdUp(0x30000001, 1, 0), nullptr);
    recorder.Clear();
    // With only the ordered stream present, the notice falls back to it. Once the droppable one
    // exists, the same call moves to that, although its SSRC is higher and it was created later.
    EXPECT_EQ(Q()->SendInternalBitrateNotify(0x20000001, 100, 200), 0);
    ASSERT_NE(CmdUp(0x30000009, 0, 0), nullptr);
    EXPECT_EQ(Q()->SendInternalBitrateNotify(0x20000001, 100, 200), 0);
    auto notices = Notices(recorder);
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices[0].first, 0x30000001u);
    EXPECT_EQ(notices.back().first, 0x30000009u);
    // A video send stream's range goes out when it is created.
    recorder.Clear();
    ASSERT_NE(side.Conn().CreateVideoUpStream(Up(0x20000002, 300, 3000), nullptr, streamCarrier::TransportVideoUpParam()),
              nullptr);
    // Creating the video stream sends one notice with just that stream's range; the two command
    // streams are not listed as they would be in an update of all streams.
    notices = Notices(recorder);
    ASSERT_EQ(notices.size(), 1u);
    ASSERT_EQ(notices[0].second.size(), 1u);
    EXPECT_EQ(notices[0].second[0].ssrc, 0x20000002u);
    EXPECT_EQ(notices[0].second[0].maxBitrate, 3000u);

    sctest::FrameSide meeting(12);
    ASSERT_EQ(meeting.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 1,
                            sctest::FramePair::DefaultFrame()),
              0);
    streamCarrier::TransportCmdUpParam c;
    ASSERT_NE(meeting.Conn().CreateCmdUpStream(Up(0x30000001), nullptr, c), nullptr);
    // The side does have a command send stream, so the -1 comes from scene 1 and not from a
    // missing carrier.
    EXPECT_EQ(meeting.Conn().GetQueltoConnection()->SendInternalBitrateNotify(0x20000001, 100, 200), -1);
    EXPECT_GE(logs.Count("meeting is not support send min max bitrate"), 1u);
}

TEST_F(QueltoConnectionTest, RemainBitrateEventsCarryAtMostEightStreams)
{
    // No connection callback: the engine's own notices do not reach this connection.
    QueltoConnection q;
    q.SetQueltoLocalCrypto(sctest::FrameCrypto(1));
    q.SetQueltoRemoteCrypto(sctest::FrameCrypto(2));
    StreamCarrierInitFrameParam f = sctest::FramePair::DefaultFrame();
    ASSERT_EQ(q.Init(0, true, f, nullptr, nullptr), 0);
    auto events = std::make_shared<EventRecorder>();
    std::shared_ptr<streamCarrier::IStreamCarrierConnectionEventCallback> cb = events;
    q.RegisterConnectionEventCallback(cb);
    // Nine streams are one more than a record can hold, so the last, 0x20000009, must be left out
    // and logged.
    for (uint32_t i = 0; i < 9; ++i) {
        auto v = q.CreateVideoUpStream(Up(0x20000001 + i), nullptr, streamCarrier::TransportVideoUpParam());
        ASSERT_NE(v, nullptr);
        auto base = std::dynamic_pointer_cast<streamCarrier::QueltoVideoStream>(v);
        (void)base->GetNotifyBitrateEvents();  // what the engine noted at creation
        base->UpdateNotifyBitrateEvent(100 + i);
        // The later of the two values is the one reported: the first stream had 100 and then 200,
        // so its entry must read 200, and the eighth reads 207.
        base->UpdateNotifyBitrateEvent(200 + i);
    }
    q.NotifyConnectionRemainBitrate(777);
    {
        // The inner block frees the lock before UnInit, so a callback arriving during the shutdown
        // would not be stuck waiting for mu.
        std::lock_guard<std::mutex> lk(events->mu);
        // One call produces two events: type 1 with the total and no streams, then type 3 with the
        // same total and the list of streams.
        ASSERT_EQ(events->remain.size(), 2u);
        EXPECT_EQ(events->remain[0].first, 1);
        EXPECT_EQ(events->remain[0].second.remainBitrate, 777u);
        EXPECT_EQ(events->remain[0].second.count, 0u);
        const auto& r = events->remain[1].second;
        EXPECT_EQ(events->remain[1].first, 3);
        EXPECT_EQ(r.remainBitrate, 777u);
        ASSERT_EQ(r.count, 8u);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(r.ssrc[i], 0x20000001 + i);
            EXPECT_EQ(r.bitrate[i], 200 + i);
        }
    }
    EXPECT_EQ(logs.Count("stream num more than index: 9"), 1u);
    q.UnInit();
}

TEST_F(QueltoConnectionTest, StreamStatusFromAPeerCommand)
{
    ASSERT_EQ(Start(), 0);
    auto events = std::make_shared<EventRecorder>();
    std::shared_ptr<streamCarrier::IStreamCarrierConnectionEventCallback> cb = events;
    side.Conn().RegisterConnectionEventCallback(cb);
    auto cmdDown = side.Conn().CreateCmdDownStream(Down(0x30000001), cmdSink);
    ASSERT_NE(VideoDown(0x20000001), nullptr);
    ASSERT_NE(AudioDown(0x10000001), nullptr);
    // Builds a real command in wire form and feeds it to the receive stream as if the engine had
    // delivered it, so parsing and status handling run without a peer.
    auto deliver = [&](std::vector<uint32_t> pause, std::vector<uint32_t> resume) {
        streamCarrier::QueltoCmdTlv e;
        e.type = 10;
        e.value.startStop.pauseLen = static_cast<uint8_t>(pause.size());
        e.value.startStop.resumeLen = static_cast<uint8_t>(resume.size());
        for (size_t i = 0; i < pause.size(); ++i) {
            e.value.startStop.pauseSsrc[i] = pause[i];
        }
        for (size_t i = 0; i < resume.size(); ++i) {
            e.value.startStop.resumeSsrc[i] = resume[i];
        }
        streamCarrier::CmdMsgInfo msg;
        msg.kind = streamCarrier::CMD_KIND_INTERNAL;
        msg.entries.push_back(e);
        streamCarrier::RtcCmdProtocol proto;
        std::vector<uint8_t> buf(2048);
        const int n = proto.Build(buf.data(), static_cast<unsigned>(buf.size()), msg);
        // Inside the lambda, a failed assertion leaves only the lambda. The test would go on, and
        // the missing event would then show in the count of three.
        ASSERT_GT(n, 0);
        QueltoRealTimeDataInfo info{};
        (void)std::dynamic_pointer_cast<streamCarrier::QueltoCmdStream>(cmdDown)->NotifyCmdDataOutCallback(
            buf.data(), static_cast<uint32_t>(n), &info);
    };
    deliver({0x20000001, 0x10000001, 0x7777}, {});  // the unknown SSRC adds nothing
    deliver({0x20000001}, {0x30000099});             // already paused; never paused
    deliver({}, {0x10000001});
    std::lock_guard<std::mutex> lk(events->mu);
    // Each delivery gives exactly one event, even the second, which changes nothing: a stream
    // already paused is not reported again and an SSRC that was never paused cannot resume.
    ASSERT_EQ(events->status.size(), 3u);
    const auto& a = events->status[0].entries;
    EXPECT_EQ(a[0].ssrc, 0x20000001u);
    EXPECT_EQ(a[0].streamType, 1u);
    EXPECT_EQ(a[0].paused, 1u);
    EXPECT_EQ(a[1].ssrc, 0x10000001u);
    EXPECT_EQ(a[1].streamType, 0u);
    // The unknown SSRC leaves no entry, so the slot after the two known streams stays zero.
    // Readers can tell unused slots by SSRC 0.
    EXPECT_EQ(a[2].ssrc, 0u);
    EXPECT_EQ(events->status[1].entries[0].ssrc, 0u);  // sent, with every entry zero
    EXPECT_EQ(events->status[2].entries[0].ssrc, 0x10000001u);
    EXPECT_EQ(events->status[2].entries[0].paused, 0u);
}

TEST_F(QueltoConnectionTest, StatusEventsHoldAtMostThirtyEntries)
{
    ASSERT_EQ(Start(), 0);
    auto events = std::make_shared<EventRecorder>();
    std::shared_ptr<streamCarrier::IStreamCarrierConnectionEventCallback> cb = events;
    side.Conn().RegisterConnectionEventCallback(cb);
    streamCarrier::StreamStatusData data;
    // One stream more than the record holds. Entry 29 is the last slot and must contain the
    // thirtieth stream; the thirty-first is dropped with a log line.
    for (uint32_t i = 0; i < 31; ++i) {
        ASSERT_NE(side.Conn().CreateCmdDownStream(Down(0x30000001 + i), cmdSink), nullptr);
        data.pauseSsrcs.push_back(0x30000001 + i);
    }
    Q()->NotifyStreamStatus(data);
    std::lock_guard<std::mutex> lk(events->mu);
    ASSERT_EQ(events->status.size(), 1u);
    EXPECT_EQ(events->status[0].entries[29].ssrc, 0x30000001u + 29);
    EXPECT_EQ(events->status[0].entries[29].streamType, 3u);
    EXPECT_EQ(logs.Count("streams is more"), 1u);
}

// ---- bandwidth probes ----

TEST(QueltoConnectionDetect, ProbeCases)
{
    sctest::LogCapture logs;
    ConnRecorder recorder;
    // Declared before the side, so the fake clock exists when the connection is set up and
    // outlives it.
    sctest::FakeClock clock;
    struct Step {
        const char* name;
        uint32_t expect;     // update type 2 (0: leave)
        uint32_t fast;       // update type 3 (0: none)
        uint32_t total;      // engine's total
        uint32_t usable;     // usable encoder rate
        int64_t advanceMs;   // before the detection runs
        uint32_t probe;      // target set, 0 none
    };
    // The clock adds up over the steps, so their order matters: the detection runs at 6000, 7000,
    // 7999, 8000, 9000, 13000, 18000, 23000 and 24000 ms, and probes go out at 7000, 8000, 13000
    // and 24000. The expected targets fit the smaller of twice the total and 1.4 times the cap: 2
    // x 500 = 1000, then 3572 x 1.4 = 5000.8 cut to 5000, and for the fast step 2000 x 1.4 = 2800.
    const Step steps[] = {
        {"cap 0 never probes", 0, 0, 800, 0, 6000, 0},
        {"500 to 1000", 3572, 0, 500, 0, 1000, 1000},
        {"within 1000 ms of the last", 0, 0, 3000, 0, 999, 0},
        {"3000 to 5000", 0, 0, 3000, 0, 1, 5000},
        {"unchanged target waits 5000 ms", 0, 0, 3000, 0, 1000, 0},
        {"after 5000 ms", 0, 0, 3000, 0, 4000, 5000},
        {"usable reaches the target", 0, 0, 1000, 2000, 5000, 0},
        {"the engine sends above total / 1.2", 0, 0, 0, 0, 5000, 0},
        {"fast detection", 0, 2000, 3000, 0, 1000, 2800},
    };
    sctest::FrameSide side(13);
    StreamCarrierInitFrameParam f = sctest::FramePair::DefaultFrame();
    f.maxBandwidth = 20000;
    ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0, f), 0);
    auto q = side.Conn().GetQueltoConnection();
    // The send thread would run the detection too: here only the test does.
    q->UninitQueltoProcThread();
    size_t seen = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        streamCarrier::TransportUpdateMsg msg;
        // A zero skips the update, so the 3572 set in the second step stays in force for the steps
        // after it.
        if (s.expect != 0) {
            msg.value = s.expect;
            ASSERT_EQ(q->UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_EXPECT_BANDWIDTH, msg), 0);
        }
        if (s.fast != 0) {
            msg.value = s.fast;
            ASSERT_EQ(q->UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_FAST_EXPECT_BANDWIDTH, msg), 0);
        }
        QueltoBitrateInfo info{s.total, 0, 0, s.usable, 0};
        q->SetQueltoBitrateInfo(&info);
        clock.AdvanceMs(s.advanceMs);
        q->HandleQueltoActiveDetect();
        std::vector<uint32_t> probes;
        // Parameters pile up over the whole test, so the probes, key 9, are counted against the
        // number seen after the previous step and not against zero.
        for (const auto& p : recorder.Params()) {
            if (p.key == 9) {
                probes.push_back(sctest::U32(p.value));
            }
        }
        ASSERT_GE(probes.size(), seen);
        if (s.probe == 0) {
            EXPECT_EQ(probes.size(), seen);
        } else {
            ASSERT_EQ(probes.size(), seen + 1);
            EXPECT_EQ(probes.back(), s.probe);
        }
        seen = probes.size();
    }
    side.Stop();
}

}  // namespace
