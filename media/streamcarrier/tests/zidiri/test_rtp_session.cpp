// The engine's RTP session: sources, sequence tracking, RTCP timing and statistics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "osbase/ZNA_Socket_linux.h"
#include "rtp_test_util.h"
#include "zidiri/AdaptZidIRI.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

namespace {

const uint32_t kLocal = 0xA0A0A0A0;
// Four equal bytes, so tests can write this SSRC as raw bytes in any order.
const uint32_t kPeer = 0x0B0B0B0B;

class RtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter is shared by the sessions and moves with each interval estimate, so it is
        // set again for each test to keep the expected intervals exact.
        s_rtcpRandom = 2000000000;
    }
    VirtualClock clock{1000000};
    LogCapture log;
};

// Eight sessions with the same SSRC each send one packet of 12 header and 20 payload bytes. Asking
// for more than four distinct values, not eight, leaves room for a chance repeat.
TEST_F(RtpSessionTest, BaseSequenceAndTimestampAreRandom)
{
    std::set<uint32_t> seqs;
    std::set<uint32_t> stamps;
    for (int i = 0; i < 8; ++i) {
        Session a(kLocal);
        Bytes b = a.Pack(0);
        ASSERT_EQ(32u, b.size());
        uint16_t seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
        // The base stays in the lowest quarter of the 16-bit range, so a new stream does not wrap
        // soon after it starts.
        EXPECT_LT(seq, 16384);
        seqs.insert(seq);
        stamps.insert((uint32_t(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7]);
        EXPECT_TRUE(log.Contains("First RTP Packet Prepare to Send sn"));
    }
    // Same SSRC every time: the values come from the random source.
    EXPECT_GT(seqs.size(), 4u);
    EXPECT_GT(stamps.size(), 4u);
}

// Pack takes an offset from the session's random timestamp base. The sequence number moves on with
// each call, also when the timestamp repeats, and ulBytes counts payload only: 3 x 20 = 60.
TEST_F(RtpSessionTest, PackAdvancesSequenceAndTimestamp)
{
    Session a(kLocal);
    Bytes first = a.Pack(0);
    Bytes second = a.Pack(160);
    Bytes repeat = a.Pack(30);  // 30 stands for the previous offset
    auto seq = [](const Bytes& b) { return (b[2] << 8) | b[3]; };
    auto ts = [](const Bytes& b) { return (uint32_t(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7]; };
    EXPECT_EQ((seq(first) + 1) & 0xFFFF, seq(second));
    // Unsigned 32-bit arithmetic, so this holds even if the random base lies just below the wrap.
    EXPECT_EQ(ts(first) + 160, ts(second));
    EXPECT_EQ(ts(second), ts(repeat));
    EXPECT_EQ(a->ulLastSentTs, ts(repeat));
    EXPECT_EQ(3u, a->pstLocal->ulPackets);
    EXPECT_EQ(60u, a->pstLocal->ulBytes);
}

// A lone packet far off the current sequence is accepted without error but not counted; the stream
// restarts only when its direct successor follows.
TEST_F(RtpSessionTest, SequenceJumpNeedsTwoPacketsToRestart)
{
    Session b(kLocal);
    for (uint16_t s : {100, 101, 102}) {
        ASSERT_EQ(0u, b.ParseRtp(Rtp(s, s * 160u, kPeer)));
        clock.Advance(20);
    }
    ZNA_RTP_SOURCE_STRU* src = LookupSource(b.s, kPeer);
    ASSERT_NE(nullptr, src);
    EXPECT_EQ(3u, src->ulPackets);
    EXPECT_EQ(100, src->usBaseSeq);
    EXPECT_EQ(0.0f, src->fJitter);  // on time

    // The jump from 102 to 5000 puts the source on hold: count and highest number keep their old
    // values.
    EXPECT_EQ(0u, b.ParseRtp(Rtp(5000, 5000 * 160u, kPeer)));
    EXPECT_EQ(3u, src->ulPackets);
    EXPECT_EQ(102, src->usMaxSeq);
    clock.Advance(20);
    // 5001 confirms the jump. The same record is reset in place, with the second packet as the new
    // base, so 5000 itself is never counted.
    EXPECT_EQ(0u, b.ParseRtp(Rtp(5001, 5001 * 160u, kPeer)));
    EXPECT_EQ(1u, src->ulPackets);
    EXPECT_EQ(5001, src->usBaseSeq);
    EXPECT_EQ(5001, src->usMaxSeq);

    // Packets across the wrap add a cycle; a late one is counted without moving on.
    Session c(kLocal);
    // Going from 65535 to 0 adds 65536 to ulCycles, which makes the extended highest number 65537.
    // The late 65533 belongs before the wrap and must not be taken for another cycle.
    for (uint16_t s : {65534, 65535, 0, 1, 65533}) {
        c.ParseRtp(Rtp(s, 0, kPeer));
    }
    ZNA_RTP_SOURCE_STRU* w = LookupSource(c.s, kPeer);
    EXPECT_EQ(65536u, w->ulCycles);
    EXPECT_EQ(1, w->usMaxSeq);
    EXPECT_EQ(5u, w->ulPackets);
}

// RTCP is on by default and 5 s is well past the first interval, so the result 1 comes from having
// no stream to report on. A null session is told apart by 2.
TEST_F(RtpSessionTest, NoReportWhileTheStreamIsUnknown)
{
    Session b(kLocal);
    Packet out;
    uint8_t on = 0;
    ZNA_RtpRtcp_GetRTCPStatus(b.s, &on);
    EXPECT_EQ(1, on);
    clock.Advance(5000);
    EXPECT_EQ(1u, ZNA_RtpRtcp_RTCPCtrl(b.s, out.get()));
    EXPECT_EQ(2u, ZNA_RtpRtcp_RTCPCtrl(nullptr, out.get()));
}

// Runs a receiver on the virtual clock and notes when reports leave. With the counter at about
// 2000000000 the random factor is 0.931 + 0.5 = 1.431, which divided by 1.21828 gives 1.175 times
// the base interval.
TEST_F(RtpSessionTest, ReportTimingAfterCreationAndAfterTheFirstReport)
{
    Session b(kLocal);
    const uint32_t start = clock.Get();
    std::vector<uint32_t> reports;
    uint16_t seq = 1;
    Packet out;
    // Three reports need about 1175 + 2 x 1762 = 4699 ms; the 10 s limit ends the loop if they
    // fail to come.
    while (reports.size() < 3 && clock.Get() - start < 10000) {
        clock.Advance(10);
        // The clock starts at a multiple of 20, so every second step of 10 ms brings a packet.
        if (clock.Get() % 20 == 0) {
            b.ParseRtp(Rtp(seq, seq * 160u, kPeer));
            ++seq;
        }
        if (ZNA_RtpRtcp_RTCPCtrl(b.s, out.get()) == 0) {
            reports.push_back(clock.Get() - start);
            EXPECT_EQ(201, out->aucData[1]);  // a receiver: RR
            if (reports.size() == 1) {
                // 1000 ms x (2000000001 / 2147483647 + 0.5) / 1.21828
                EXPECT_NEAR(1175, static_cast<int>(b->pstLocal->ulTn - b->pstLocal->ulTp), 3);
            }
        }
    }
    ASSERT_EQ(3u, reports.size());
    // The tolerance has to cover the 10 ms polling step, since a report can leave only when the
    // loop asks.
    EXPECT_NEAR(1175, static_cast<int>(reports[0]), 15);
    // Once a report was sent the interval is 1500 ms before randomising.
    EXPECT_NEAR(1762, static_cast<int>(reports[1] - reports[0]), 20);
    EXPECT_NEAR(1762, static_cast<int>(reports[2] - reports[1]), 20);

    // Near the top of the counter the factor approaches 1.5.
    s_rtcpRandom = 2147483640;
    // Clearing the flag brings back the 1000 ms base: 1000 x 1.5 / 1.21828 = 1231.
    b->pstLocal->ucHasSentReport = 0;
    EXPECT_NEAR(1231, static_cast<int>(ZNA_RtpRtcp_EstimateRTCPInterval(b.s)), 1);
    // At the largest signed 32-bit value the counter starts over at 2000000000 instead of stepping
    // past it.
    s_rtcpRandom = 2147483647;
    ZNA_RtpRtcp_EstimateRTCPInterval(b.s);
    EXPECT_EQ(2000000000, s_rtcpRandom);
}

// A silent source first loses its sender status after two intervals, 2 x 1500 = 3000 ms, and its
// record after five, 7500 ms. The checks sit just before and just after each limit.
TEST_F(RtpSessionTest, SilentSourcesStopSendingThenGo)
{
    Session b(kLocal);
    b->pstLocal->ucHasSentReport = 1;  // D = 1500
    b.ParseRtp(Rtp(1, 160, kPeer));
    ZNA_RTP_SOURCE_STRU* src = LookupSource(b.s, kPeer);
    ASSERT_NE(nullptr, src);
    EXPECT_EQ(1, src->ucSender);
    const uint32_t heard = clock.Get();
    // Upkeep runs at most once a second: each step starts a fresh one.
    auto upkeep = [&](uint32_t at) {
        // Puts the last upkeep 1001 ms before the time passed in. Without this, calls less than a
        // second apart, such as 2999 and 3100, would do nothing. The virtual clock itself stays
        // where it is.
        b->ulLastUpdate = heard + at - 1001;
        ZNA_RtpRtcp_RTCPUpdate(b.s, heard + at);
    };
    upkeep(2999);
    EXPECT_EQ(1, src->ucSender);
    upkeep(3100);
    EXPECT_EQ(0, src->ucSender);
    EXPECT_EQ(0, b->lSenders);
    upkeep(7400);
    EXPECT_NE(nullptr, LookupSource(b.s, kPeer));
    // Read before the removal, so the check shows that exactly one member was taken off the count.
    int32_t members = b->lMembers;
    upkeep(7600);
    EXPECT_EQ(nullptr, LookupSource(b.s, kPeer));
    EXPECT_EQ(members - 1, b->lMembers);
    // The local SSRC's own record never times out.
    EXPECT_NE(nullptr, LookupSource(b.s, kLocal));
}

// BYE only marks the source as leaving. The record is kept for two more seconds, so packets still
// under way find it, and a later upkeep removes it.
TEST_F(RtpSessionTest, ByeThenTwoSecondsOfSilenceDeletes)
{
    Session b(kLocal);
    b.ParseRtp(Rtp(1, 160, kPeer));
    ASSERT_EQ(0u, b.ParseRtcp(Bye({kPeer})));
    ZNA_RTP_SOURCE_STRU* src = LookupSource(b.s, kPeer);
    ASSERT_NE(nullptr, src);
    EXPECT_EQ(1, src->ucLeaving);
    const uint32_t t = clock.Get();
    ZNA_RtpRtcp_RTCPUpdate(b.s, t + 1900);
    EXPECT_NE(nullptr, LookupSource(b.s, kPeer));
    ZNA_RtpRtcp_RTCPUpdate(b.s, t + 2950);  // a second after the last upkeep
    EXPECT_EQ(nullptr, LookupSource(b.s, kPeer));
}

// Each call to BuildReportBlocks closes one statistics interval and starts the next. If the
// statistics object saw no packet in between, the fraction is reported as 255, even though the
// session itself still knows the stream.
TEST_F(RtpSessionTest, SilentStatisticsIntervalReportsFraction255)
{
    Session b(kLocal);
    ZNA_NETSTAT_STRU stats;
    memset(&stats, 0, sizeof(stats));
    ZNA_RtpRtcp_SetNetStat(b.s, &stats);
    // The engine object counts the first interval; the second never reaches it.
    for (uint16_t s = 1; s <= 5; ++s) {
        Packet pk(Rtp(s, s * 160u, kPeer));
        // The statistics object takes the arrival time from the packet, so it must be set before
        // the update.
        pk->ulTime = clock.Get();
        ZNA_NetStat_Update_Statistics(&stats, pk.get());
        ZNA_RtpRtcp_ParseRtpPacket(b.s, pk.get(), &pk->unParse.stRtp);
        clock.Advance(20);
    }
    ZNA_RTCP_REPORT_BLOCK_STRU blocks[ZNA_RTCP_MAX_REPORTS];
    ASSERT_EQ(1u, BuildReportBlocks(b.s, blocks, clock.Get()));
    EXPECT_EQ(0u, blocks[0].ulFractionLost);
    EXPECT_EQ(5u, blocks[0].ulExtHighestSeq);
    // Packet 6 goes to the session only; the statistics object is bypassed, which makes its second
    // interval a silent one.
    b.ParseRtp(Rtp(6, 960, kPeer));
    ASSERT_EQ(1u, BuildReportBlocks(b.s, blocks, clock.Get()));
    EXPECT_EQ(255u, blocks[0].ulFractionLost);
}

// The default CNAME is 16 random characters that differ between sessions of the same SSRC and show
// neither user name nor host name. The second half checks that a session will not take over the
// name its peer announced.
TEST_F(RtpSessionTest, CnameIsRandomAndTheRefusalOfThePeersCname)
{
    Session a(kLocal);
    Session a2(kLocal);
    ZNA_RTCP_CHANNEL_INFO_STRU info;
    memset(&info, 0, sizeof(info));
    info.ulFlags = ZNA_RTCP_INFO_CNAME | ZNA_RTCP_INFO_SSRC;
    ASSERT_EQ(0u, ZNA_RtcpGetChannelInfo(a.s, &info));
    std::string cname = info.aszText[0];
    EXPECT_EQ(16u, cname.size());
    EXPECT_EQ(kLocal, info.ulSSRC);
    EXPECT_NE(cname, std::string(a2->pstLocal->aszSdes[0]));
    char user[256];
    uint32_t size = sizeof(user);
    if (ZidIRI_OS_GetUserName(user, &size) == 1) {
        EXPECT_EQ(std::string::npos, cname.find(user));
    }
    char host[256] = {0};
    gethostname(host, sizeof(host));
    EXPECT_EQ(std::string::npos, cname.find(host));
    EXPECT_EQ(std::string::npos, cname.find('@'));

    // The peer announces its CNAME; taking the same one is refused.
    a.ParseRtp(Rtp(1, 0, kPeer));
    ASSERT_EQ(0u, a.ParseRtcp(Sdes(kPeer, {{1, "peer-cname"}})));
    ZNA_RTCP_CHANNEL_INFO_STRU set;
    memset(&set, 0, sizeof(set));
    set.ulFlags = ZNA_RTCP_INFO_CNAME | ZNA_RTCP_INFO_NAME;
    strcpy(set.aszText[0], "peer-cname");
    strcpy(set.aszText[1], "name");
    // The call reports success although it refuses the CNAME, and NAME from the same request is
    // still applied. Only the log line tells the caller's side of the refusal.
    EXPECT_EQ(0u, ZNA_RtcpSetChannelInfo(a.s, &set));
    EXPECT_TRUE(log.Contains("Cannot Set same cname with remote peer!"));
    EXPECT_EQ(cname, std::string(a->pstLocal->aszSdes[0]));
    EXPECT_STREQ("name", a->pstLocal->aszSdes[1]);
    // The flags are unchanged, so this repeats the request with a CNAME that does not collide.
    strcpy(set.aszText[0], "mine");
    ZNA_RtcpSetChannelInfo(a.s, &set);
    EXPECT_STREQ("mine", a->pstLocal->aszSdes[0]);
}

// A real engine handle, deleted with the test.
struct Engine {
    void* h = nullptr;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // creation is recorded here and the test runs on. The destructor deletes the handle, so an
    // Engine must not be copied.
    Engine() { EXPECT_EQ(0u, ZNA_AdaptZidIRI_Create(&h)); }
    ~Engine() { ZNA_AdaptZidIRI_Delete(h); }
    ZNA_ZIDIRI_CTX_STRU* ctx() const { return static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(h)->pCtx; }
    // Feeds a packet straight into the engine, past any session. Timestamps step by 320 per
    // packet, the packet size that Opus16k reports.
    void Receive(uint16_t seq)
    {
        Bytes b = Rtp(seq, seq * 320u, kPeer);
        _ZNA_RTPPACKET_STRU p;
        memcpy(p.aucData, b.data(), b.size());
        p.ulPacketLen = static_cast<uint32_t>(b.size());
        p.ulTime = 0;
        ASSERT_EQ(0u, ZNA_AdaptZidIRI_Parse(h, &p));
    }
};

// Codec callback for the engine: describes a fixed mono Opus setup at 16 kHz. Clearing the struct
// first leaves the fields not set here at zero.
int32_t Opus16k(void*, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* c)
{
    memset(c, 0, sizeof(*c));
    strcpy(c->name, "opus");
    c->sampleRate = 16000;
    c->bitRate = 30000;
    c->packetSize = 320;
    c->channels = 1;
    c->payloadType = 111;
    return 0;
}

// Takes whatever codec settings it is handed and reports success without acting on them.
int32_t Accept(void*, _ZNA_ZIDIRI_CODEC_PARAMS_STRU*)
{
    return 0;
}

// Checks that RTCPCtrl sends an engine report as soon as a window has been measured, without
// waiting for the regular interval, and that it wraps application data in the same kind of
// compound.
TEST_F(RtpSessionTest, EngineAppReportAndApplicationData)
{
    Session a(kLocal);
    Engine engine;
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_SetDownParams(engine.h, 1));  // the engine reports
    ZNA_RtpRtcp_SetEngine(a.s, engine.h);
    // Makes the stream known. Otherwise the result 1 below could just as well mean that there is
    // nothing to report on.
    a.ParseRtp(Rtp(1, 0, kPeer));
    Packet out;
    // No window measured yet and no report due.
    EXPECT_EQ(1u, ZNA_RtpRtcp_RTCPCtrl(a.s, out.get()));

    engine.Receive(950);  // starts the stream: the first window is 1000..1049
    // Runs one packet past the window, to 1050, so the window is complete when RTCPCtrl asks for
    // it.
    for (uint16_t s = 1000; s <= 1050; ++s) {
        engine.Receive(s);
    }
    // The clock has not moved since the session was created, so this packet is sent for the
    // engine's sake, not because a report is due.
    EXPECT_EQ(8u, ZNA_RtpRtcp_RTCPCtrl(a.s, out.get()));
    Bytes c = out.bytes();
    // RR, SDES CNAME, then the engine's short report (one receive-run word and the sequence word).
    ASSERT_EQ(8u + 12u + 16u + 12u + 8u, c.size());
    EXPECT_EQ(201, c[1]);
    EXPECT_EQ(0x80, c[0]);
    EXPECT_EQ(202, c[9]);
    EXPECT_EQ(1, c[16]);   // CNAME item
    EXPECT_EQ(16, c[17]);
    EXPECT_EQ(0x80 | 26, c[36]);  // no peer version known yet: subtype 26
    EXPECT_EQ(204, c[37]);
    // The APP packet carries the SSRC of the stream it reports on, not that of its sender.
    EXPECT_EQ(kPeer, (uint32_t(c[40]) << 24) | (uint32_t(c[41]) << 16) | (uint32_t(c[42]) << 8) | c[43]);
    EXPECT_EQ('S', c[44]);
    EXPECT_TRUE(log.Contains("send first zidiri app rtcp ssrc"));

    // Pending application data goes first, wrapped the same way.
    ZNA_RTCP_APP_DATA_STRU app = {3, {'T', 'E', 'S', 'T'}, 5, reinterpret_cast<const uint8_t*>("hello")};
    ASSERT_EQ(0u, ZNA_RtpRtcp_SendAPPData(a.s, &app));
    // There is room for one pending item. A second is turned down with 1 until RTCPCtrl has sent
    // the first.
    EXPECT_EQ(1u, ZNA_RtpRtcp_SendAPPData(a.s, &app));
    EXPECT_EQ(8u, ZNA_RtpRtcp_RTCPCtrl(a.s, out.get()));
    c = out.bytes();
    // The five bytes of hello are padded with zeros to eight, so the APP part is 12 + 8 = 20
    // bytes.
    ASSERT_EQ(36u + 20u, c.size());
    // Version 2 in the top bits and the subtype 3 from the request in the low five.
    EXPECT_EQ(0x83, c[36]);
    EXPECT_EQ(0, memcmp(c.data() + 44, "TESThello\0\0\0", 12));
}

// The session offers a received APP packet to the engine by its name field. What the engine takes
// is kept from the callback, also when the engine then fails on it; other names go to the
// callback.
TEST_F(RtpSessionTest, ReceivedAppGoesToTheEngineOrTheCallback)
{
    Session a(kLocal);
    Engine engine;
    ZNA_RtpRtcp_SetEngine(a.s, engine.h);
    struct Seen {
        int calls = 0;
        uint32_t length = 0;
        uint8_t subtype = 0;
    } seen;
    ZNA_RtpRtcp_RegAPPDataCallBack(
        a.s,
        [](const ZNA_RTCP_APP_DATA_STRU* d, void* user) {
            auto* s = static_cast<Seen*>(user);
            s->calls++;
            s->length = d->ulLength;
            s->subtype = d->ucSubtype;
        },
        &seen);
    // A long engine report: the engine takes it and learns the peer version.
    Bytes words = {0x00, 0x40, 0x00, 0x00, 0x80, 0x31, 0x00, 0x85};  // loss word, sequence word (LE)
    ASSERT_EQ(0u, a.ParseRtcp(App(kPeer, "L\0\0\0", words, 28)));
    EXPECT_EQ(0, seen.calls);
    // The subtype of an engine report is the sender's version, here 28.
    EXPECT_EQ(28, engine.ctx()->ucPeerVersion);

    // Someone else's APP goes to the callback.
    ASSERT_EQ(0u, a.ParseRtcp(App(kPeer, "TEST", Bytes(8, 2), 3)));
    EXPECT_EQ(1, seen.calls);
    // The length covers the data only, without the packet header and the name.
    EXPECT_EQ(8u, seen.length);
    EXPECT_EQ(3, seen.subtype);

    // A short report the engine takes but cannot act on (no send measurement
    // at its checkpoint): the session logs the code and goes on.
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_RegisterCallback(engine.h, &Accept, &Opus16k, nullptr));
    ZidIRIParam p = {1, 30000, 10000, 120000, 640, 320, 2, 10, 950, 50};
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_SetParams(engine.h, &p));
    const uint32_t seqWord = (2u << 30) | (20u << 22) | (199u << 6);
    // The word is written low byte first, as the engine reads it, not in network order.
    Bytes shortWords = {static_cast<uint8_t>(seqWord), static_cast<uint8_t>(seqWord >> 8),
                        static_cast<uint8_t>(seqWord >> 16), static_cast<uint8_t>(seqWord >> 24)};
    // The engine's error does not become the result of the parse: the session still returns 0, and
    // the callback count stays at 1.
    ASSERT_EQ(0u, a.ParseRtcp(App(kPeer, "S\0\0\0", shortWords, 28)));
    EXPECT_TRUE(log.Contains("ZNA_AdaptZidIRI_PutRtcpForIdentify error 0x5506"));
    EXPECT_EQ(1, seen.calls);
}

// Sends 50 packets from a to b with some lost, exchanges one SR and one RR by hand, and checks the
// figures on both sides. The expected values follow from the clock steps, so a changed delay
// changes the checks further down.
TEST_F(RtpSessionTest, SenderReportAndStatisticsRecord)
{
    Session a(kLocal);
    Session b(kPeer);
    ZNA_NETSTAT_STRU sendStats;
    ZNA_NETSTAT_STRU recvStats;
    memset(&sendStats, 0, sizeof(sendStats));
    memset(&recvStats, 0, sizeof(recvStats));
    ZNA_RtpRtcp_SetNetStat(a.s, &sendStats);
    ZNA_RtpRtcp_SetNetStat(b.s, &recvStats);
    for (int i = 0; i < 50; ++i) {
        Bytes pkt = a.Pack(160u * i, 40);
        Packet sent(pkt);
        ZNA_NetStat_UpdateSendStatistics(&sendStats, sent.get());
        // Drops packets 5, 15, 25, 35 and 45: five losses, never two in a row, with the first and
        // last packet kept.
        if (i % 10 != 5) {  // every tenth lost
            Packet got(pkt);
            got->ulTime = clock.Get() + 30;
            ZNA_NetStat_Update_Statistics(&recvStats, got.get());
            // The receiver handles the packet 30 ms after it was sent. The clock is then set back
            // so that the sender keeps its steps of 20 ms. As the delay is constant, jitter comes
            // out as 0.
            clock.Advance(30);
            ZNA_RtpRtcp_ParseRtpPacket(b.s, got.get(), &got->unParse.stRtp);
            clock.Advance(-30);
        }
        clock.Advance(20);
    }
    // The sender's report reaches the receiver, whose RR comes back.
    Packet sr;
    // Builds the report directly, without the interval timing in RTCPCtrl. With no report blocks
    // the SR is 28 bytes long, so the SDES type is found at offset 29.
    ASSERT_EQ(0u, ZNA_RtpRtcp_PackRtcpPacket(a.s, sr.get(), clock.Get()));
    Bytes srBytes = sr.bytes();
    EXPECT_EQ(200, srBytes[1]);
    EXPECT_EQ(202, srBytes[29]);  // SDES follows
    EXPECT_EQ(50u, a->pstLocal->ulSrPktCount);
    // Counts payload only: 50 x 40 bytes.
    EXPECT_EQ(2000u, a->pstLocal->ulSrOctetCount);
    clock.Advance(40);
    ASSERT_EQ(0u, b.ParseRtcp(srBytes));
    // The receiver holds the SR for 100 ms. This wait is sent back in the RR and taken off: 180 ms
    // in all less 100 leaves 80.
    clock.Advance(100);
    Packet rr;
    ASSERT_EQ(0u, ZNA_RtpRtcp_PackRtcpPacket(b.s, rr.get(), clock.Get()));
    EXPECT_EQ(201, rr->aucData[1]);
    clock.Advance(40);
    ASSERT_EQ(0u, a.ParseRtcp(rr.bytes()));
    ZNA_RTP_SOURCE_STRU* peerOfA = LookupSource(a.s, kLocal);  // RR names the reported stream
    ASSERT_NE(nullptr, peerOfA);
    EXPECT_EQ(80u, peerOfA->ulRptNetDelay);  // 40 there, 40 back
    EXPECT_EQ(5u, peerOfA->ulRptCumLost);

    _ZNA_ZIDIRI_STATISTICS_STRU st;
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(0u, ZNA_RtpRtcpGetStats(b.s, &st));
    EXPECT_EQ(45u, st.ulPktRecv);
    // Each packet counts as its 52 bytes of RTP plus a fixed 42. The sending side below arrives at
    // the same 94 per packet as 54 plus 40 of payload.
    EXPECT_EQ(45u * (52 + 42), st.ulByteRecv);
    EXPECT_EQ(5u, st.ulNetPktLos);
    EXPECT_EQ(5u, st.aulPktLos[0]);
    EXPECT_EQ(1u, st.ul5sMaxCtnuLos);
    EXPECT_EQ(0u, st.ulJitr);
    // 1150 ms: the clock stands 1180 ms after the start, and the first packet arrived at 30.
    EXPECT_EQ(50u * 20 + 180 - 30, st.ulActTime);  // since the first arrival
    memset(&st, 0, sizeof(st));
    ZNA_RtpRtcpGetStats(a.s, &st);
    EXPECT_EQ(50u, st.ulPktSnt);
    EXPECT_EQ(50u * 54 + 2000, st.ulByteSnt);

    ZNA_RTCP_LOCAL_REPORT_STRU local;
    ZNA_RTCP_REMOTE_SR_STRU remoteSR;
    ZNA_RTCP_REMOTE_REPORT_STRU remote;
    memset(&remoteSR, 0, sizeof(remoteSR));
    ASSERT_EQ(0u, ZNA_RtcpGetParticipantReports(b.s, &local, &remoteSR, &remote));
    EXPECT_EQ(50u, remoteSR.ulPacketCount);
}

// Both SR and RR can carry a block about our stream. RR blocks are used until an SR has brought
// one; from then on only the SR figures count.
TEST_F(RtpSessionTest, ReceiverReportsYieldToTheLastSendersBlocks)
{
    // A fresh session takes the figures from an RR.
    Session a(kLocal);
    ASSERT_EQ(0u, a.ParseRtcp(Rtcp(1, 201, Cat({{0x0B, 0x0B, 0x0B, 0x0B}, Block(kLocal, 40, 3, 0, 0, 0, 0)}))));
    ZNA_RTP_SOURCE_STRU* src = LookupSource(a.s, kPeer);
    ASSERT_NE(nullptr, src);
    // No RTP has arrived, so the session takes the peer's SSRC from the RR itself.
    EXPECT_EQ(kPeer, a->ulStreamSSRC);
    EXPECT_EQ(40u, src->ulRptFraction);
    EXPECT_EQ(3u, src->ulRptCumLost);
    // Once an SR carried a block about us, RR blocks leave the figures alone.
    ASSERT_EQ(0u, a.ParseRtcp(Sr(kPeer, {Block(kLocal, 10, 5, 0, 0, 0, 0)})));
    EXPECT_EQ(10u, src->ulRptFraction);
    // The maximum keeps the earlier 40 although the current fraction has fallen to 10.
    EXPECT_EQ(40u, src->ulRptMaxFraction);
    ASSERT_EQ(0u, a.ParseRtcp(Rtcp(1, 201, Cat({{0x0B, 0x0B, 0x0B, 0x0B}, Block(kLocal, 99, 9, 0, 0, 0, 0)}))));
    EXPECT_EQ(10u, src->ulRptFraction);
    EXPECT_EQ(5u, src->ulRptCumLost);
}

// Resetting the send side clears the counters but continues the numbering, so the receiver sees
// one unbroken stream. Resetting the receive side removes the remote source and moves the report
// times.
TEST_F(RtpSessionTest, ResetsAndTheReportAfterAMemberLeaves)
{
    Session a(kLocal);
    Bytes first = a.Pack(0);
    Bytes second = a.Pack(160);
    const uint32_t lastTs = a->ulLastSentTs;
    const uint16_t lastSeq = static_cast<uint16_t>((second[2] << 8) | second[3]);
    ASSERT_EQ(0u, ZNA_RtpRtcp_ResetSendStatistics(a.s, 320));
    Bytes after = a.Pack(0);
    EXPECT_EQ(static_cast<uint16_t>(lastSeq + 1), (after[2] << 8) | after[3]);
    // Offset 0 now stands for the last timestamp sent plus the 320 given to the reset, not for the
    // original base.
    EXPECT_EQ(lastTs + 320, (uint32_t(after[4]) << 24) | (after[5] << 16) | (after[6] << 8) | after[7]);
    EXPECT_EQ(1u, a->pstLocal->ulPackets);

    a.ParseRtp(Rtp(1, 0, kPeer));
    const int32_t members = a->lMembers;
    // Makes the removal count as a fall in membership, which is what brings the report times
    // forward.
    a->lPrevMembers = members;
    // Moves the clock away from the creation time, so the values checked below can only have been
    // set by the reset.
    clock.Advance(500);
    ASSERT_EQ(0u, ZNA_RtpRtcp_ResetRecvStatistics(a.s));
    EXPECT_EQ(nullptr, LookupSource(a.s, kPeer));
    EXPECT_EQ(members - 1, a->lMembers);
    // Fewer members: the next report is one interval from now.
    EXPECT_EQ(clock.Get(), a->pstLocal->ulTp);
    EXPECT_EQ(clock.Get(), a->pstLocal->ulTn);
}

}  // namespace
