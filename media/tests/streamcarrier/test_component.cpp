// The transport component's lifecycle, receive classification and send paths
// on loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <regex>
#include <thread>

#include "common/RtcConnectionBase.h"
#include "component_support.h"
#include "packet_fixture.h"
#include "sc_test_support.h"
#include "srtp_peer.h"

using namespace sctest;
using streamCarrier::RtcTransportComponent;

namespace {

// The stamp must have a fixed shape: month, day, year and time take 3 + 2 + 4 + 8 characters, and
// three separating spaces make 20. A one-digit day is padded with a space, which is why the
// pattern allows a space as the first character of the day.
TEST(ComponentInfoTest, VersionAndTwentyCharacterStamp)
{
    streamCarrier::StreamCarrierInfo info;
    // Filling the record with a non-zero byte shows what the call really writes: a missing
    // terminator or an untouched reserved field would keep 0x7E and fail the checks below.
    std::memset(&info, 0x7E, sizeof(info));
    GetStreamCarrierInfo(info);
    EXPECT_STREQ(info.version, "3.0.1.300");
    ASSERT_EQ(std::strlen(info.buildTime), 20u);
    EXPECT_TRUE(std::regex_match(info.buildTime,
                                 std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << info.buildTime;
    EXPECT_EQ(info.reserved, 0u);
}

TEST(ComponentLifecycleTest, CreateRecordsAreClamped)
{
    // Scenes 4 and 7 fall back to 1, while 1, 2 and 3 stay. The service flag survives only
    // together with scene 2: {4, 1} loses both its scene and its flag, {1, 1} loses just the flag.
    struct Case {
        uint32_t scene;
        uint8_t service;
        uint32_t wantScene;
        uint8_t wantService;
    } cases[] = {{7, 0, 1, 0}, {4, 1, 1, 0}, {1, 1, 1, 0}, {2, 1, 2, 1}, {3, 0, 3, 0}};
    for (const Case& k : cases) {
        Carrier car;
        StreamCarrierCreateParam p;
        p.scene = k.scene;
        p.enableService = k.service;
        EXPECT_EQ(car.iface->InitStreamCarrier(p), 0);
        EXPECT_EQ(Access::Create(car.c).scene, k.wantScene) << k.scene;
        EXPECT_EQ(Access::Create(car.c).enableService, k.wantService) << k.scene;
        // The transport environment must carry the clamped flag, not the one the caller asked for.
        EXPECT_EQ(car.c.GetTransportEnvironment().enableService, k.wantService != 0);
    }
    // A maximum of 500000 is cut to 307200, but 1023 is replaced by 4096 while 1024 is kept. The
    // current value is then held to the resulting maximum: 5000 with a maximum of 1023 ends at
    // 4096, and 8000 with 2000 ends at 2000. A current value of 0 becomes 4096, and minimums of 0
    // and 100 rise to 256.
    struct Bw {
        uint32_t cur, max, min, wantCur, wantMax, wantMin;
    } bws[] = {{0, 500000, 100, 4096, 307200, 256},
               {8000, 2000, 300, 2000, 2000, 300},
               {1024, 1024, 256, 1024, 1024, 256},
               {5000, 1023, 0, 4096, 4096, 256}};
    Carrier car;
    for (const Bw& b : bws) {
        StreamCarrierInitFrameParam f;
        f.curBandwidth = b.cur;
        f.maxBandwidth = b.max;
        f.minBandwidth = b.min;
        StreamCarrierInitFrameParam out = Access::ClampFrame(car.c, f);
        EXPECT_EQ(out.curBandwidth, b.wantCur) << b.cur << "/" << b.max;
        EXPECT_EQ(out.maxBandwidth, b.wantMax) << b.cur << "/" << b.max;
        EXPECT_EQ(out.minBandwidth, b.wantMin) << b.min;
    }
}

TEST(ComponentLifecycleTest, StartsOutOfOrderAreRefusedAndChangeNothing)
{
    LogCapture log;
    Carrier car;
    car.iface->InitStreamCarrier(car.create);
    // No connection yet, and a frame-mode start with the packet relay mode.
    EXPECT_EQ(car.iface->InitAndStartPacket(car.socketCb, car.common), -1);
    StreamCarrierInitFrameParam frame;
    EXPECT_EQ(car.iface->InitAndStartFrame(car.socketCb, car.common, frame), -1);
    auto first = car.iface->CreatePacketTransport();
    auto second = car.iface->CreatePacketTransport();
    // Creating the packet connection again hands back the existing one, and the single log line
    // proves that no second one was built.
    EXPECT_EQ(first, second);
    EXPECT_EQ(log.Count("packet connection is created"), 1u);
    // The connection exists from here on, so the relay mode is the only thing left for the start
    // to refuse.
    StreamCarrierInitCommonParam wrongMode = car.common;
    wrongMode.relayMode = TRANSPORT_RELAY_MODE_FRAME;
    EXPECT_EQ(car.iface->InitAndStartPacket(car.socketCb, wrongMode), -1);
    // A refused start must not keep the socket callback, create the watch timer or start the
    // receive thread; otherwise a later correct start would meet leftovers.
    EXPECT_EQ(car.c.GetStreamCarrierSocketCb(), nullptr);
    EXPECT_FALSE(Access::HasWatch(car.c));
    EXPECT_FALSE(Access::Sockets(car.c).RecvThreadRunning());
    // Packet mode has neither re-initialisation nor a quick heartbeat.
    EXPECT_EQ(car.iface->ReInit(StreamCarrierReInitParam()), -1);
    car.iface->QuickSendHeartBeat();
    // The count spans the whole test, so exactly one line of this text may come from all the calls
    // above.
    EXPECT_EQ(log.Count("frame transport is nullptr"), 1u);
}

TEST(ComponentLifecycleTest, ExitAllThreadTwiceAndUnInitDropsTheEventCallback)
{
    LogCapture log;
    Carrier car;
    ASSERT_EQ(car.StartPacket(), 0);
    EXPECT_TRUE(Access::HasWatch(car.c));
    EXPECT_TRUE(Access::Sockets(car.c).RecvThreadRunning());
    car.iface->ExitAllThread();
    EXPECT_FALSE(Access::HasWatch(car.c));
    EXPECT_FALSE(Access::Sockets(car.c).RecvThreadRunning());
    // The first exit does real work and so does not log this line; the second finds nothing to
    // stop and logs it once.
    EXPECT_EQ(log.Count("Threads Already exited."), 0u);
    car.iface->ExitAllThread();
    EXPECT_EQ(log.Count("Threads Already exited."), 1u);
    // Initialising again resets the exited state, so the exit that follows is not reported as a
    // repeat and the count stays at 1.
    car.iface->InitStreamCarrier(car.create);
    car.iface->ExitAllThread();
    EXPECT_EQ(log.Count("Threads Already exited."), 1u);

    // The event callback outlives ExitAllThread and a new InitStreamCarrier; UnInit is what drops
    // it.
    EXPECT_NE(Access::EventCb(car.c), nullptr);
    car.iface->UnInit();
    EXPECT_EQ(Access::EventCb(car.c), nullptr);
    // A second UnInit (and the destructor's) releases nothing twice.
    car.iface->UnInit();
}

TEST(ComponentLifecycleTest, MeasurementOnlyForExactlyOn)
{
    // The comparison is exact: capitals and a trailing space both leave measurement off. The start
    // itself must succeed for each text.
    for (const char* text : {"On", "on ", "", "on"}) {
        Carrier car;
        car.common.measurementConfig.enable = text;
        ASSERT_EQ(car.StartPacket(), 0);
        EXPECT_EQ(Access::HasMeasurement(car.c), std::string(text) == "on") << '"' << text << '"';
    }
}

TEST(ComponentLifecycleTest, HeartbeatsOffRunNoWatchTimer)
{
    Carrier car;
    car.create.heartbeat = 0;
    ASSERT_EQ(car.StartPacket(), 0);
    EXPECT_FALSE(Access::HasWatch(car.c));
    // No heartbeat may go out during the start either, while the receive thread checked below
    // still has to run.
    EXPECT_EQ(Access::Audio(car.c).GetSendCount(), 0u);
    EXPECT_TRUE(Access::Sockets(car.c).RecvThreadRunning());
}

// A port already taken and keys the connection refuses: the start fails and
// nothing runs.
TEST(ComponentLifecycleTest, RefusedStartsLeaveNothingRunning)
{
    uint16_t taken = 0;
    // The bind fills in the port number, and the descriptor stays open until after the block so
    // that the port is still occupied when the component tries it.
    const int fd = BindLoopbackUdp(taken);
    ASSERT_GE(fd, 0);
    {
        Carrier car;  // the service's fixed local port
        // Scene 2 is needed here because the service flag would be clamped to 0 with another
        // scene.
        car.create.scene = 2;
        car.create.enableService = 1;
        car.common.localAddress = Loopback(taken);
        EXPECT_EQ(car.StartPacket(), -1);
        EXPECT_FALSE(Access::HasWatch(car.c));
        EXPECT_FALSE(Access::Sockets(car.c).RecvThreadRunning());
        EXPECT_EQ(Access::Audio(car.c).GetSendCount(), 0u);
    }
    close(fd);
    // The length must be 30, the 16-byte master key plus the 14-byte salt of the AES-128 SRTP
    // suites, so 16 is a key without its salt. The last case has the right length but cleared
    // bytes.
    struct KeyCase {
        uint32_t length;
        bool zero;
    } keys[] = {{0, false}, {16, false}, {30, true}};
    for (const KeyCase& k : keys) {
        Carrier car;
        car.common.localCrypto.keyLength = k.length;
        if (k.zero) {
            std::memset(car.common.localCrypto.key, 0, sizeof(car.common.localCrypto.key));
        }
        EXPECT_EQ(car.StartPacket(), -1) << k.length;
        EXPECT_FALSE(Access::HasWatch(car.c));
        EXPECT_FALSE(Access::Sockets(car.c).RecvThreadRunning());
    }
}

// ---- classification through the packet sink ----

struct Seen {
    // The counters are cumulative, so a test takes one snapshot before a datagram and one after it
    // and compares the difference.
    uint64_t audioHeartbeats, videoHeartbeats, connection, invalidMeasurement, parse, unprotect;
    // This one is counted from log lines, so it depends on the LogCapture not being cleared
    // between two snapshots.
    size_t noFrameConn;
};

// Collects every trace a datagram can leave. The connection figure adds the drops of all reasons
// to the undecoded packets, so it shows that a datagram was handed to the connection, whatever
// became of it there.
Seen Observe(Carrier& car, LogCapture& log)
{
    auto conn = Access::Packet(car.c);
    uint64_t dropped = 0;
    for (int r = 0; r < RTC_DROP_REASONS; ++r) {
        dropped += conn->DroppedPackets(static_cast<RtcPacketDropReason>(r));
    }
    // The values fill Seen by position, so their order must follow the order of its fields.
    return {Access::Audio(car.c).GetRecvCount(),
            Access::Video(car.c).GetRecvCount(),
            dropped + conn->UndecodedPackets(),
            Access::InvalidMeasurement(car.c),
            car.c.Refused(streamCarrier::RTC_REFUSE_PARSE),
            car.c.Refused(streamCarrier::RTC_REFUSE_UNPROTECT),
            log.Count("frameTransport is null")};
}

TEST(ComponentDispatchTest, EveryDatagramClassOfBothModes)
{
    LogCapture log;
    Carrier car;
    ASSERT_EQ(car.StartPacket(), 0);
    // The peer is silent: every datagram here comes from the test, which
    // protects the heartbeats that should count with the peer's key.
    SrtpPeer peer(Key(2).key, true);
    ASSERT_TRUE(peer.Ok());
    // Runs on through both modes, because the component and its SRTP state are shared: a sequence
    // number used twice would be refused as a replay instead of counted as a heartbeat.
    uint16_t seq = 100;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t audio = 0x10000001, video = 0x20000001, cmd = 0x30000000, none = 0x77777777;
    enum Kind { AUDIO_HB, VIDEO_HB, CONN, MEAS, PARSE, UNPROTECT, NO_FRAME };
    // Each row names the one counter that must move in either mode. Length comes first: packet
    // mode takes 12 to 1500 bytes and frame mode 12 to 2000, so 1501 bytes are a parse refusal in
    // one and reach the missing frame transport in the other. 0xE0 is type 0x60 with the marker
    // bit set, and still a heartbeat. Behind a first byte of 0xFF, the second byte decides between
    // measurement and media.
    struct Case {
        std::vector<uint8_t> data;
        bool protect;
        Kind packetKind;  // relay mode 1
        Kind frameKind;   // relay mode 0
        const char* what;
    } cases[] = {
        {Rtp(0x80, 0x60, audio, 11), false, PARSE, PARSE, "11 bytes"},
        {Rtp(0x80, 100, none, 12), false, CONN, NO_FRAME, "12 bytes"},
        {Rtp(0x80, 100, none, 1500), false, CONN, NO_FRAME, "1500 bytes"},
        {Rtp(0x80, 100, none, 1501), false, PARSE, NO_FRAME, "1501 bytes"},
        {Rtp(0x80, 100, none, 2000), false, PARSE, NO_FRAME, "2000 bytes"},
        {Rtp(0x80, 100, none, 2001), false, PARSE, PARSE, "2001 bytes"},
        {{}, false, PARSE, PARSE, "0 bytes"},
        {Rtp(0x80, 0xE0, audio, 43), true, AUDIO_HB, AUDIO_HB, "heartbeat with marker"},
        {Rtp(0x80, 0x60, video, 43), true, VIDEO_HB, VIDEO_HB, "video heartbeat"},
        {Rtp(0x80, 0x60, video, 53), false, UNPROTECT, UNPROTECT, "heartbeat not of the peer"},
        {Rtp(0xFF, 0x60, audio, 43), false, CONN, NO_FRAME, "0xFF 0x60 is media"},
        {Rtp(0xFF, 0xAB, audio, 60), false, MEAS, MEAS, "sampled media, no module"},
        {Rtp(0xFF, 0xAC, audio, 60), false, MEAS, MEAS, "ETP"},
        {Rtp(0xFF, 0xEF, audio, 60), false, MEAS, MEAS, "time sync"},
        {Rtp(0xFF, 0xFE, audio, 60), false, MEAS, MEAS, "time sync answer"},
        {Rtp(0xFF, 0x01, audio, 60), false, CONN, NO_FRAME, "0xFF 0x01 is media"},
        {Rtp(0x80, 0x60, cmd, 43), true, PARSE, PARSE, "command heartbeat"},
        {Rtp(0x80, 0x60, none, 43), true, PARSE, PARSE, "heartbeat of no range"},
    };
    // Compared as an absolute value and not reset between the modes: four measurement rows in two
    // modes take it from 1 to 9.
    uint32_t expectInvalid = 1;
    for (uint32_t mode : {TRANSPORT_RELAY_MODE_PACKET, TRANSPORT_RELAY_MODE_FRAME}) {
        // Only the mode is switched on the running component. No frame transport was created, so
        // media in frame mode shows up as the "frameTransport is null" line.
        Access::SetRelayMode(car.c, mode);
        for (const Case& k : cases) {
            const Kind kind = mode == TRANSPORT_RELAY_MODE_PACKET ? k.packetKind : k.frameKind;
            const Seen before = Observe(car, log);
            // Protecting changes and lengthens the buffer, and the same row is used again in the
            // second mode, so the work is done on a copy.
            std::vector<uint8_t> copy = k.data;
            if (k.protect) {
                // The sequence number goes in high byte first, 100 becoming 0x00 0x64, and before
                // Protect, since SRTP authenticates the header.
                copy[2] = static_cast<uint8_t>(seq >> 8);
                copy[3] = static_cast<uint8_t>(seq++);
                ASSERT_EQ(peer.Protect(copy), 0);
            }
            // Gives even the empty datagram allocated storage, so the 0-byte case passes a
            // non-null pointer and tests the length alone.
            copy.reserve(copy.size() + 1);
            car.c.ProcessPacket(reinterpret_cast<const char*>(copy.data()), static_cast<uint32_t>(copy.size()));
            const Seen after = Observe(car, log);
            const std::string what = std::string(k.what) + (mode == 1 ? " (packet)" : " (frame)");
            // These checks together demand that the expected counter moves by exactly one and that
            // the others stand still.
            EXPECT_EQ(after.audioHeartbeats - before.audioHeartbeats, kind == AUDIO_HB ? 1u : 0u) << what;
            EXPECT_EQ(after.videoHeartbeats - before.videoHeartbeats, kind == VIDEO_HB ? 1u : 0u) << what;
            EXPECT_EQ(after.connection - before.connection, kind == CONN ? 1u : 0u) << what;
            expectInvalid += kind == MEAS ? 1 : 0;
            EXPECT_EQ(after.invalidMeasurement, expectInvalid) << what;
            EXPECT_EQ(after.parse - before.parse, kind == PARSE ? 1u : 0u) << what;
            EXPECT_EQ(after.unprotect - before.unprotect, kind == UNPROTECT ? 1u : 0u) << what;
            EXPECT_EQ(after.noFrameConn - before.noFrameConn, kind == NO_FRAME ? 1u : 0u) << what;
        }
    }
    // The invalid-measurement counter starts at 1: its first line says 2.
    EXPECT_FALSE(log.Matching("Must check packet , invaild data num:2").empty());
    EXPECT_TRUE(log.Matching("Must check packet , invaild data num:1").empty());
    // Refusals are logged at most once a second per reason, with their count.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // The elapsed time is cut to whole seconds. A run of 0.4 s allows one line and a run of 1.9 s
    // allows two, at the start and one second later.
    EXPECT_LE(log.Count("refused (parse): "), static_cast<size_t>(seconds) + 1);
    // Goes back to the mode the component was started in before it is torn down.
    Access::SetRelayMode(car.c, TRANSPORT_RELAY_MODE_PACKET);
}

// Random bytes straight into the sink reach no host callback.
TEST(ComponentDispatchTest, GarbageReachesNoHostCallback)
{
    Carrier car;
    ASSERT_EQ(car.StartPacket(), 0);
    PayloadSink sink;
    auto conn = car.iface->CreatePacketTransport();
    streamCarrier::TransportStreamUpParam up;
    streamCarrier::TransportStreamDownParam down;
    // The stream listens on the SSRC that is written into the shaped packets below, so they get
    // past the SSRC and would reach the sink if their content were accepted.
    up.ssrc = down.ssrc = 0x10000010;
    auto rx = conn->CreateAudioStream(up, down, false);
    rx->RegisterAudioDataCallBack(&sink);
    // A fixed seed makes every run feed the same bytes, so a failure can be repeated. The
    // generator relies on unsigned arithmetic wrapping at 32 bits.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    std::vector<uint8_t> buf(2100);
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 2100, which covers datagrams too short for an RTP header and ones
        // above the limits of both modes, and never exceeds the buffer.
        const size_t len = next() % 2101;
        for (size_t j = 0; j < len; ++j) {
            // Takes bits from the upper half, because the low bits of this kind of generator
            // repeat after very few steps.
            buf[j] = static_cast<uint8_t>(next() >> 16);
        }
        // The length check keeps the SSRC bytes, 8 to 11, inside the datagram. The second byte
        // stays random, so the payload type and marker still vary.
        if (len >= 12 && i % 3 == 0) {  // RTP-shaped, of the receiving SSRC
            buf[0] = 0x80;
            buf[8] = 0x10;
            buf[9] = 0;
            buf[10] = 0;
            buf[11] = 0x10;
        }
        car.c.ProcessPacket(reinterpret_cast<const char*>(buf.data()), static_cast<uint32_t>(len));
    }
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_TRUE(car.host->Get(&FakeHost::versions).empty());
    EXPECT_TRUE(car.host->Get(&FakeHost::addrChanges).empty());
}

// ---- sends ----

TEST(ComponentSendTest, RawKindsAndTheSamplingHeader)
{
    uint16_t peerPort = 0;
    const int peer = BindLoopbackUdp(peerPort);
    ASSERT_GE(peer, 0);
    Carrier car(peerPort);
    car.create.heartbeat = 0;  // only the test's datagrams on the wire
    car.common.measurementConfig.enable = "on";
    car.common.measurementConfig.samplingMethod = 1;
    car.common.measurementConfig.samplingRate = 100;
    ASSERT_EQ(car.StartPacket(), 0);
    std::vector<uint8_t> hb = Rtp(0x80, 96, 0x10000000, 43);
    // 6 is not an accepted socket kind: the call must return false, and the short wait below
    // confirms that nothing went out.
    EXPECT_FALSE(car.c.SendRawData(static_cast<TransportSockType>(6), hb.data(), 43));
    EXPECT_TRUE(RecvOne(peer, 200).empty());
    EXPECT_TRUE(car.c.SendRawData(TRANSPORT_SOCK_HEARTBEAT, hb.data(), 43));
    // The bytes arrive exactly as given, so SendRawData adds no protection of its own.
    EXPECT_EQ(RecvOne(peer, 2000), hb);

    const uint32_t ssrc = 0x20000005;
    // Registers the SSRC that the packets below carry as a local video stream.
    car.c.AddMeasurementLocalStream(TRANSPORT_STREAM_VIDEO, ssrc, 77);
    uint8_t out[1500];
    for (uint8_t pt : {96, 99, 100, 101, 112, 122, 125, 127}) {
        bool sampled = false;
        // One sampled packet in 50 attempts is enough for a type that is sampled, whereas the
        // other types must miss all 50.
        for (int i = 0; i < 50 && !sampled; ++i) {
            std::vector<uint8_t> p = Rtp(0x80, pt, ssrc, 200);
            // Byte 4 is the top byte of the RTP timestamp, so each attempt looks like a packet of
            // another moment.
            p[4] = static_cast<uint8_t>(i);
            // The result is the length of the header written to the buffer. The packet follows it
            // unchanged at offset 28, filling 228 bytes here.
            sampled = car.c.SendMeasurement(out, sizeof(out), p.data(), 200, nullptr) == 28;
            if (sampled) {
                EXPECT_EQ(std::memcmp(out + 28, p.data(), 200), 0);
            }
        }
        const bool want = pt == 100 || pt == 112 || pt == 122 || pt == 125 || pt == 127;
        EXPECT_EQ(sampled, want) << int(pt);
    }
    // A packet that would not fit 1500 bytes with its header goes without one.
    for (int i = 0; i < 50; ++i) {
        // 1473 + 28 = 1501, one byte too many, so the result must be 0 in all 50 attempts.
        std::vector<uint8_t> p = Rtp(0x80, 100, ssrc, 1473);
        p[4] = static_cast<uint8_t>(i);
        EXPECT_EQ(car.c.SendMeasurement(out, sizeof(out), p.data(), 1473, nullptr), 0u);
    }
    close(peer);
}

// A heartbeat with the transport-version block carrying the text.
std::vector<uint8_t> HeartbeatWithVersion(const std::string& version)
{
    // 0x90 is RTP version 2 with the extension bit set, and the block is appended after the plain
    // 12-byte header.
    std::vector<uint8_t> p = Rtp(0x90, 96, 0x10000000, 12);
    const unsigned words = static_cast<unsigned>((2 + version.size() + 3) / 4);
    p.insert(p.end(), {0x01, 0x00, 0x00, static_cast<uint8_t>(words)});
    p.push_back(1);
    p.push_back(static_cast<uint8_t>(version.size()));
    p.insert(p.end(), version.begin(), version.end());
    p.resize(16 + 4 * words, 0);
    return p;
}

TEST(ComponentSendTest, VersionMismatchIsReportedOnce)
{
    Carrier car;
    ASSERT_EQ(car.StartPacket(), 0);
    // The result tells whether a version block was found, not whether it matches, so all three
    // rows return true. The first equals the component's own version, the second is the first
    // mismatch, and the third is a further mismatch that must stay unreported.
    struct Case {
        std::string version;
        bool found;
    } cases[] = {{"3.0.1.300", true}, {"3.0.1.299", true}, {"4.0", true}};
    for (const Case& k : cases) {
        std::vector<uint8_t> p = HeartbeatWithVersion(k.version);
        EXPECT_EQ(car.c.CheckingTheVersionNumber(p.data(), static_cast<uint32_t>(p.size())), k.found);
    }
    std::vector<uint8_t> plain = Rtp(0x80, 96, 0x10000000, 43);
    EXPECT_FALSE(car.c.CheckingTheVersionNumber(plain.data(), 43));
    auto versions = car.host->Get(&FakeHost::versions);
    ASSERT_EQ(versions.size(), 1u);
    // The pair holds the peer's version first and the component's own second.
    EXPECT_EQ(versions[0].first, "3.0.1.299");
    EXPECT_EQ(versions[0].second, "3.0.1.300");
}

// ---- overlay glue ----

void CallLog(int level, const char* format, ...)
{
    // LogOutPut takes a va_list, so this wrapper turns an ordinary variadic call into one.
    va_list args;
    va_start(args, format);
    streamCarrier::LogOutPut(level, format, args);
    va_end(args);
}

TEST(ComponentOverlayTest, SdkLevelsMapOrDrop)
{
    LogCapture log;
    // Levels 1 and 2 both become debug, 5 and 6 both become error, and 0 and 7 on either side of
    // the range are dropped. The wanted level is not read for dropped rows.
    struct Case {
        int level;
        bool kept;
        TransportLogLevel want;
    } cases[] = {{0, false, TRANS_LOG_DEBUG}, {1, true, TRANS_LOG_DEBUG}, {2, true, TRANS_LOG_DEBUG},
                 {3, true, TRANS_LOG_INFO},   {4, true, TRANS_LOG_WARN},  {5, true, TRANS_LOG_ERROR},
                 {6, true, TRANS_LOG_ERROR},  {7, false, TRANS_LOG_DEBUG}};
    for (const Case& k : cases) {
        log.Clear();
        CallLog(k.level, "sdk line %d/%s", k.level, "x");
        const auto lines = log.Lines();
        const std::string text = "sdk line " + std::to_string(k.level) + "/x";
        // Has to be an ASSERT, because the checks below index the first line.
        ASSERT_EQ(lines.size(), k.kept ? 1u : 0u) << k.level;
        if (k.kept) {
            EXPECT_EQ(lines[0].level, k.want) << k.level;
            EXPECT_NE(lines[0].text.find(text), std::string::npos);
            EXPECT_EQ(lines[0].text.find("[ID:"), std::string::npos);  // no instance
        }
    }
    log.Clear();
    // 3000 characters are more than the formatter takes, and the failure must leave one line of
    // its own.
    std::string longText(3000, 'y');
    CallLog(3, "%s", longText.c_str());
    EXPECT_EQ(log.Count("vsprintf_s failed"), 1u);
}

TEST(ComponentOverlayTest, InstanceIdsHealthReportAndTcp)
{
    LogCapture log;
    struct Case {
        std::string id;
        bool fails;
    } cases[] = {{"00112233445566778899aabbccddeeff", false}, {"a1b2", false}, {"", true}};
    for (const Case& k : cases) {
        log.Clear();
        Carrier car;
        car.create.enableQln = 1;
        car.common.instanceId = k.id;
        ASSERT_EQ(car.StartPacket(), 0);
        // An id that cannot be parsed does not stop the start: this line is expected for every
        // row, and just the callback registration is skipped.
        EXPECT_EQ(log.Count("QLN create, enable:1 started:true"), 1u) << k.id;
        EXPECT_EQ(log.Count("StartQln sscanf fail"), k.fails ? 1u : 0u) << k.id;
        EXPECT_EQ(log.Count("qln_set_ha_callback_func ret:"), k.fails ? 0u : 1u) << k.id;
        if (!k.fails) {
            char a[] = "a", b[] = "b", v1[] = "1", v2[] = "2", v3[] = "3";
            // The key "a" appears twice, with the values 1 and 3. The report is a map in which the
            // later value wins, giving a = 3 and b = 2.
            char* keys[] = {a, b, a};
            char* values[] = {v1, v2, v3};
            // The SDK may report on its own too: look for ours.
            RtcTransportComponent::QlnHaCallbackFunc(keys, values, 3);
            // A report without entries is still delivered, as an empty map.
            RtcTransportComponent::QlnHaCallbackFunc(nullptr, nullptr, 0);
            auto reports = car.host->Get(&FakeHost::haReports);
            const std::map<std::string, std::string> want{{"a", "3"}, {"b", "2"}};
            EXPECT_EQ(std::count(reports.begin(), reports.end(), want), 1);
            EXPECT_GE(std::count(reports.begin(), reports.end(), std::map<std::string, std::string>()), 1);
        }
    }
    log.Clear();
    Carrier tcp;
    // Asks for QLN together with connection type 1, which must switch it off again: neither
    // outcome of its initialisation may be logged, and the stored create record ends with
    // enableQln 0.
    tcp.create.enableQln = 1;
    tcp.common.connectType = 1;
    tcp.common.tcpConnectPort = FreeUdpPort();
    tcp.c.RegisterCb(*tcp.host);
    tcp.iface->InitStreamCarrier(tcp.create);
    tcp.iface->CreatePacketTransport();
    // The result is left unchecked because nothing was set up to listen on the TCP port; only the
    // QLN decision matters here.
    tcp.iface->InitAndStartPacket(tcp.socketCb, tcp.common);
    EXPECT_EQ(log.Count("StartQln qln init success") + log.Count("qln_init fail"), 0u);
    EXPECT_EQ(log.Count("QLN create, enable:0 started:false"), 1u);
    EXPECT_EQ(Access::Create(tcp.c).enableQln, 0);
}

// A health report while components come and go: no report after (or
// during) a component's destruction uses it.
TEST(ComponentOverlayTest, HealthReportsDuringDestruction)
{
    // Atomic because the reporter thread reads it while this thread writes it.
    std::atomic<bool> stop{false};
    // Calls the static entry point without pause and holds no component, so reports fall before,
    // during and after each destruction.
    std::thread reporter([&stop] {
        char k[] = "k", v[] = "v";
        char* keys[] = {k};
        char* values[] = {v};
        while (!stop) {
            RtcTransportComponent::QlnHaCallbackFunc(keys, values, 1);
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto older = std::make_unique<Carrier>();
        ASSERT_EQ(older->StartPacket(), 0);
        auto newer = std::make_unique<Carrier>();
        ASSERT_EQ(newer->StartPacket(), 0);
        older.reset();  // must not clear the newer one
        // Waits until the newer component's host holds a report, which shows that reports get
        // through to it while two components overlap.
        EXPECT_TRUE(WaitFor([&] { return !newer->host->Get(&FakeHost::haReports).empty(); }));
        // Destroys the last component while the reporter is still calling, leaving no component to
        // take the report until the next round.
        newer.reset();
    }
    // The thread uses this local flag by reference, so it must be stopped and joined before the
    // test returns.
    stop = true;
    reporter.join();
}

}  // namespace
