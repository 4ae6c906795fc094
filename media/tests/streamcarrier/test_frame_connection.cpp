// The frame-mode connection: heartbeats and their protection, heartbeat
// parsing for the component, the statistics merge, re-creation and the
// restart guard on stream creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "audio_test_support.h"
#include "conn_test_support.h"
#include "frame_conn_fixture.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "sc_test_support.h"
#include "srtp_peer.h"

namespace {

using sctest::FBytes;

class FrameConnectionTest : public ::testing::Test {
protected:
    int Start(bool srtp = true, TransportCrypto local = sctest::FrameCrypto(1),
              StreamCarrierInitFrameParam frame = sctest::FramePair::DefaultFrame())
    {
        return side.Setup(local, sctest::FrameCrypto(2), srtp, true, 0, frame);
    }
    std::vector<FBytes> Heartbeats()
    {
        std::vector<FBytes> out;
        for (const auto& r : side.Raw()) {
            if (r.first == TRANSPORT_SOCK_HEARTBEAT) {
                out.push_back(r.second);
            }
        }
        return out;
    }
    static uint16_t Seq(const FBytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
    static uint32_t Ssrc(const FBytes& p)
    {
        return static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
               static_cast<uint32_t>(p[10]) << 8 | p[11];
    }

    sctest::LogCapture logs;
    sctest::FrameSide side{21};
};

TEST_F(FrameConnectionTest, HeartbeatSequenceNumbers)
{
    ASSERT_EQ(Start(), 0);
    const TransportStreamType audio = TRANSPORT_STREAM_AUDIO;
    const TransportStreamType video = TRANSPORT_STREAM_VIDEO;
    ASSERT_EQ(side.Conn().SendEmptyPacket(audio, false), 0);
    side.failSends = true;
    EXPECT_EQ(side.Conn().SendEmptyPacket(audio, false), -1);
    EXPECT_EQ(logs.Count("failed send rtp data"), 1u);
    side.failSends = false;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(side.Conn().SendEmptyPacket(audio, i % 100 == 0), 0);
    }
    ASSERT_EQ(side.Conn().SendEmptyPacket(video, true), 0);
    // Read as an outside peer with the sending key reads them.
    sctest::SrtpPeer peer(sctest::FrameCrypto(1).key, false);
    ASSERT_TRUE(peer.Ok());
    std::vector<uint16_t> audioSeqs;
    std::vector<FBytes> beats = Heartbeats();
    ASSERT_EQ(beats.size(), 1002u);
    for (FBytes& b : beats) {
        // Every heartbeat carries the 10-byte tag.
        EXPECT_TRUE(b.size() == 43 + 10 || b.size() == 59 + 10) << b.size();
        if (Ssrc(b) == sctest::FrameRanges().audioSendSsrcBegin) {
            audioSeqs.push_back(Seq(b));
        } else {
            EXPECT_EQ(Ssrc(b), sctest::FrameRanges().videoSendSsrcBegin);
            EXPECT_EQ(Seq(b), 0u);
        }
    }
    // 0, 1 spent by the failed send, then on past 999 without a break: the
    // peer's libsrtp session takes every one (no index is used twice).
    ASSERT_EQ(audioSeqs.size(), 1001u);
    for (size_t i = 0; i < audioSeqs.size(); ++i) {
        EXPECT_EQ(audioSeqs[i], i == 0 ? 0u : i + 1) << i;
    }
    EXPECT_EQ(logs.Count("send empty packet"), 1u);
    size_t refused = 0;
    for (size_t i = 1; i < beats.size(); ++i) {
        FBytes b = beats[i];
        refused += peer.Unprotect(b) != 0 ? 1 : 0;
    }
    EXPECT_EQ(refused, 0u);
    FBytes first = beats[0];
    ASSERT_EQ(peer.Unprotect(first), 0);
    EXPECT_EQ(first.size(), 43u);
}

TEST_F(FrameConnectionTest, SrtpOnWithoutSessionsRefusesInsteadOfSendingInClear)
{
    // A 29-byte key cannot make a session.
    EXPECT_EQ(Start(true, sctest::FrameCrypto(1, 29)), -1);
    EXPECT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), -1);
    EXPECT_TRUE(Heartbeats().empty());
    uint8_t packet[43] = {0x80, 96};
    unsigned len = sizeof(packet);
    EXPECT_FALSE(side.Conn().ParseHeartBeatPacket(packet, len));
    // The adaptive engine's packets are refused both ways (the 29-byte key fails the engine start too).
    EXPECT_EQ(side.Conn().Start(side.Frame()), -1);
    auto cb = side.Conn().GetConnCallback();
    ASSERT_NE(cb, nullptr);
    PacketData pd{packet, sizeof(packet), 0};
    EXPECT_EQ(cb->OnUpStreamProcessedData(pd), -1);
    EXPECT_EQ(cb->OnUnProtectSrtpFrame(MEDIA_PACK_RTP, packet, len), -1);
    EXPECT_TRUE(side.Raw().empty());
}

TEST_F(FrameConnectionTest, SrtpOffSendsInClearWithAnErrorLine)
{
    ASSERT_EQ(Start(false), 0);
    ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false), 0);
    const auto beats = Heartbeats();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].size(), 43u);
    EXPECT_EQ(beats[0][1], 96);
    EXPECT_EQ(logs.Count("heartbeat packet not use srtp ,must check it ,m_enableSrtp:false"), 1u);
    // Adaptive-engine packets are never sent in clear.
    auto cb = side.Conn().GetConnCallback();
    uint8_t packet[20] = {0x80, 0x6F};
    unsigned len = sizeof(packet);
    PacketData pd{packet, sizeof(packet), 0};
    EXPECT_EQ(cb->OnUpStreamProcessedData(pd), -1);
    EXPECT_EQ(cb->OnUnProtectSrtpFrame(MEDIA_PACK_RTP, packet, len), -1);
    EXPECT_EQ(logs.Count("zidiri packet not use srtp ,must check it"), 2u);
}

TEST_F(FrameConnectionTest, HeartbeatParsing)
{
    ASSERT_EQ(Start(false), 0);
    struct Case {
        unsigned length;
        bool ok;
    };
    std::vector<uint8_t> buf(2100, 0);
    buf[0] = 0x80;
    buf[1] = 96;
    // With SRTP off only the heartbeat's own form passes.
    char beat[RTC_HEARTBEAT_SCRATCH_LEN];
    int beatLen = 0;
    unsigned short seq = 3;
    ASSERT_EQ(side.Conn().GetHeartBeartRTPPacket(0x10000000, seq, beat, sizeof(beat), beatLen, true), 59);
    std::memcpy(buf.data() + 100, beat, 59);
    for (const Case& c : {Case{11, false}, Case{12, false}, Case{43, false}, Case{2000, false}, Case{2001, false}}) {
        unsigned len = c.length;
        EXPECT_EQ(side.Conn().ParseHeartBeatPacket(buf.data(), len), c.ok) << c.length;
        EXPECT_EQ(len, c.length);
    }
    unsigned len = 59;
    EXPECT_TRUE(side.Conn().ParseHeartBeatPacket(buf.data() + 100, len));
    EXPECT_EQ(logs.Count("dataLen = 11"), 1u);
    EXPECT_EQ(logs.Count("dataLen = 2001"), 1u);
    for (const auto& c : std::vector<std::pair<uint32_t, TransportStreamType>>{
             {sctest::FrameRanges().audioSendSsrcBegin, TRANSPORT_STREAM_AUDIO},
             {sctest::FrameRanges().videoSendSsrcBegin, TRANSPORT_STREAM_VIDEO},
             {sctest::FrameRanges().cmdSendSsrcBegin, TRANSPORT_STREAM_OTHER},
         }) {
        buf[8] = static_cast<uint8_t>(c.first >> 24);
        buf[9] = static_cast<uint8_t>(c.first >> 16);
        buf[10] = static_cast<uint8_t>(c.first >> 8);
        buf[11] = static_cast<uint8_t>(c.first);
        EXPECT_EQ(side.Conn().GetStreamTypeFromHeartbeatPacket(buf.data(), 43), c.second) << c.first;
    }
}

TEST_F(FrameConnectionTest, ProtectedHeartbeatsParseAndForgeriesDoNot)
{
    ASSERT_EQ(Start(), 0);
    // What the peer sends: protected with the key this side receives with.
    sctest::SrtpPeer peer(sctest::FrameCrypto(2).key, true);
    ASSERT_TRUE(peer.Ok());
    FBytes hb(43, 0);
    hb[0] = 0x80;
    hb[1] = 96;
    hb[3] = 5;
    hb[11] = 0x42;
    FBytes prot = hb;
    ASSERT_EQ(peer.Protect(prot), 0);
    FBytes forged = prot;
    forged[20] ^= 1;
    unsigned len = static_cast<unsigned>(forged.size());
    EXPECT_FALSE(side.Conn().ParseHeartBeatPacket(forged.data(), len));
    EXPECT_EQ(logs.Count("#Quick-heart:unprotect rtp faild! ret "), 1u);
    len = static_cast<unsigned>(prot.size());
    ASSERT_TRUE(side.Conn().ParseHeartBeatPacket(prot.data(), len));
    EXPECT_EQ(len, 43u);
    EXPECT_EQ(FBytes(prot.begin(), prot.begin() + 43), hb);
}

TEST_F(FrameConnectionTest, StatisticsTakeTheSocketCounters)
{
    streamCarrier::TransportSendConnectionStatistics up;
    EXPECT_EQ(side.Conn().GetUpStatistics(up), 0);  // an idle connection
    ASSERT_EQ(Start(), 0);
    side.socketUp = {11, 12, 13, 14, 15, 16, 17};
    side.socketDown.recvTotal = 21;
    side.socketDown.quic = 22;
    side.socketDown.etp = 23;
    side.socketDown.aHeart = 24;
    side.socketDown.vHeart = 25;
    side.socketDown.bytes = 26;
    side.socketDown.kbps = 27;
    side.socketDown.recvPTOCnt = 28;
    side.socketDown.recvPTOMax = 29;
    up = {};
    ASSERT_EQ(side.Conn().GetUpStatistics(up), 0);
    EXPECT_EQ(up.socketTotalPackets, 11u);
    EXPECT_EQ(up.socketQuicPackets, 12u);
    EXPECT_EQ(up.measurementPackets, 13u);
    EXPECT_EQ(up.audioHeartPackets, 14u);
    EXPECT_EQ(up.videoHeartPackets, 15u);
    EXPECT_EQ(up.sendBitrate, 17u);
    EXPECT_EQ(up.totalRecvBytes, 0u);  // the socket byte count is not copied
    streamCarrier::TransportRecvConnectionStatistics down;
    ASSERT_EQ(side.Conn().GetDownStatistics(down), 0);
    EXPECT_EQ(down.socketTotalPackets, 21u);
    EXPECT_EQ(down.socketQuicPackets, 22u);
    EXPECT_EQ(down.measurementPackets, 23u);
    EXPECT_EQ(down.audioHeartPackets, 24u);
    EXPECT_EQ(down.videoHeartPackets, 25u);
    EXPECT_EQ(down.recvBitrate, 27u);
    EXPECT_EQ(down.ptoCount, 28u);
    EXPECT_EQ(down.ptoMax, 29u);
    side.Conn().UnInit();
    EXPECT_EQ(side.Conn().GetUpStatistics(up), -1);
    EXPECT_EQ(side.Conn().GetDownStatistics(down), -1);
}

class Events : public streamCarrier::IStreamCarrierConnectionEventCallback {
public:
    void OnConnectionEvent(int32_t type, void* record) override
    {
        if (type == 1) {
            last.store(static_cast<streamCarrier::ConnRemainBitrateEvent*>(record)->remainBitrate);
        }
    }
    std::atomic<uint32_t> last{0};
};

class NoCmd : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t*, uint32_t) override {}
    void OnInternalCmd(const uint8_t*, uint32_t) override {}
};

TEST_F(FrameConnectionTest, ReCreateKeepsHistoryAndCallbackAndTakesNewKeys)
{
    sctest::ConnRecorder recorder;
    ASSERT_EQ(Start(), 0);
    auto events = std::make_shared<Events>();
    std::shared_ptr<streamCarrier::IStreamCarrierConnectionEventCallback> cb = events;
    side.Conn().RegisterConnectionEventCallback(cb);
    // A command stream that sent something, then deleted: its totals are history.
    streamCarrier::TransportStreamUpParam p;
    p.ssrc = 0x30000001;
    streamCarrier::TransportCmdUpParam c;
    c.deliveryMode = 1;
    auto cmd = side.Conn().CreateCmdUpStream(p, nullptr, c);
    ASSERT_NE(cmd, nullptr);
    uint8_t body[100] = {1, 2, 3};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(cmd->SendExternalCmd(true, 0, body, sizeof(body)), 0);
    }
    streamCarrier::TransportSendConnectionStatistics before;
    ASSERT_EQ(side.Conn().GetUpStatistics(before), 0);
    ASSERT_GT(before.cmd.totalBytes, 0u);
    cmd.reset();
    side.Conn().DeleteCmdStream(0x30000001);
    const int32_t oldId = side.Conn().GetQueltoConnection()->ConnId();

    recorder.Clear();
    StreamCarrierInitCommonParam common = side.Common();
    common.localCrypto = sctest::FrameCrypto(77);
    StreamCarrierInitFrameParam frame = side.Frame();
    ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
    auto q = side.Conn().GetQueltoConnection();
    EXPECT_TRUE(q->Inited());
    EXPECT_NE(q->ConnId(), 0);
    (void)oldId;
    streamCarrier::TransportSendConnectionStatistics after;
    ASSERT_EQ(side.Conn().GetUpStatistics(after), 0);
    EXPECT_EQ(after.cmd.totalBytes, before.cmd.totalBytes);
    EXPECT_EQ(after.cmd.totalPackets, before.cmd.totalPackets);
    side.Conn().NotifyConnectionRemainBitrate(4321);
    EXPECT_EQ(events->last.load(), 4321u);
    const auto creates = recorder.Creates();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(0, std::memcmp(creates[0].localKey.data(), sctest::FrameCrypto(77).key, 30));
    // Heartbeats start over from 0.
    ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
    EXPECT_EQ(Seq(Heartbeats().back()), 0u);

    // A failed re-creation: -1, and creation stays refused.
    frame.quicMode = 1;
    EXPECT_EQ(side.Conn().ReCreate(common, frame), -1);
    EXPECT_EQ(side.Conn().CreateCmdDownStream(streamCarrier::TransportStreamDownParam{0x30000005}, std::make_shared<NoCmd>()),
              nullptr);
    EXPECT_EQ(logs.Count("connection is restarting, forbidden create cmd down stream"), 1u);
}

// Heartbeats of both kinds past their 16-bit wrap each way, then a
// re-creation with the same keys and one with new keys: every heartbeat the
// connection sends verifies at a libsrtp2 receiver and every peer heartbeat
// it is given is taken, so no index under a key went back on either side.
TEST_F(FrameConnectionTest, IndexLinesGoOnPastTheWrapAcrossReCreate)
{
    ASSERT_EQ(Start(), 0);
    const TransportSsrcRanges r = sctest::FrameRanges();
    std::mutex mu;
    std::unique_ptr<sctest::SrtpPeer> judge(new sctest::SrtpPeer(sctest::FrameCrypto(1).key, false));
    std::map<uint32_t, uint64_t> verified;
    uint64_t refused = 0;
    side.onSend = [&](const uint8_t* d, size_t n, bool engine) {
        if (engine) {
            return;
        }
        FBytes b(d, d + n);
        std::lock_guard<std::mutex> lk(mu);
        if (judge->Unprotect(b) == 0) {
            ++verified[Ssrc(b)];
        } else {
            ++refused;
        }
    };
    // The peer: its own numbers per SSRC under its key.
    std::unique_ptr<sctest::SrtpPeer> peer(new sctest::SrtpPeer(sctest::FrameCrypto(2).key, true));
    std::map<uint32_t, uint16_t> peerSeq;
    uint64_t taken = 0;
    uint64_t offered = 0;
    // Every 1000th number goes on the wire; the 999 between are spent as a
    // send spends them (taken and protected), so the lines pass their wrap
    // in a moment and the receivers, seeing every 1000th, keep up.
    auto peerHeartbeat = [&](uint32_t ssrc) {
        FBytes hb(43, 0);
        hb[0] = 0x80;
        hb[1] = 96;
        uint16_t& next = peerSeq[ssrc];
        next = static_cast<uint16_t>(next + 999);
        const uint16_t seq = next++;
        hb[2] = static_cast<uint8_t>(seq >> 8);
        hb[3] = static_cast<uint8_t>(seq);
        for (int k = 0; k < 4; ++k) {
            hb[8 + k] = static_cast<uint8_t>(ssrc >> (24 - 8 * k));
        }
        hb[12] = 30;
        std::memcpy(hb.data() + 13, g_clientID, 30);
        ASSERT_EQ(peer->Protect(hb), 0);
        unsigned len = static_cast<unsigned>(hb.size());
        ++offered;
        taken += side.Conn().ParseHeartBeatPacket(hb.data(), len) ? 1 : 0;
    };
    auto ownHeartbeat = [&](uint32_t ssrc, TransportStreamType kind) {
        std::shared_ptr<MediaSrtp> srtp = side.Conn().EmptyPacketSrtp();
        ASSERT_NE(srtp, nullptr);
        alignas(4) uint8_t buf[RTC_HEARTBEAT_LEN + RTC_SRTP_BUFFER_ROOM] = {0x80, 96};
        for (int k = 0; k < 4; ++k) {
            buf[8 + k] = static_cast<uint8_t>(ssrc >> (24 - 8 * k));
        }
        for (int i = 0; i < 999; ++i) {
            const uint16_t seq = side.Conn().TakeSendSequence(ssrc);
            buf[2] = static_cast<uint8_t>(seq >> 8);
            buf[3] = static_cast<uint8_t>(seq);
            int32_t protectedLen = RTC_HEARTBEAT_LEN;
            ASSERT_EQ(srtp->Protect(MEDIA_PACK_RTP, buf, &protectedLen), 0);
        }
        ASSERT_EQ(side.Conn().SendEmptyPacket(kind, false), 0);
    };
    auto both = [&](int thousands) {
        for (int i = 0; i < thousands; ++i) {
            ownHeartbeat(r.audioSendSsrcBegin, TRANSPORT_STREAM_AUDIO);
            ownHeartbeat(r.videoSendSsrcBegin, TRANSPORT_STREAM_VIDEO);
            peerHeartbeat(r.audioRecvSsrcBegin);
            peerHeartbeat(r.videoRecvSsrcBegin);
        }
        side.ClearRecords();
        logs.Clear();
    };
    both(70);  // 70,000 numbers of each kind each way: past 65,536
    ASSERT_EQ(side.Conn().PeekSendSequence(r.audioSendSsrcBegin), 70000u - 65536u);  // wrapped once
    StreamCarrierInitCommonParam common = side.Common();
    StreamCarrierInitFrameParam frame = side.Frame();
    ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
    both(5);
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(verified[r.audioSendSsrcBegin], 75u);
        EXPECT_EQ(verified[r.videoSendSsrcBegin], 75u);
    }
    EXPECT_EQ(taken, offered);

    // New keys on both sides: new lines, taken from the start.
    common.localCrypto = sctest::FrameCrypto(77);
    common.remoteCrypto = sctest::FrameCrypto(78);
    {
        std::lock_guard<std::mutex> lk(mu);
        judge.reset(new sctest::SrtpPeer(sctest::FrameCrypto(77).key, false));
        verified.clear();
    }
    peer.reset(new sctest::SrtpPeer(sctest::FrameCrypto(78).key, true));
    peerSeq.clear();
    ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
    ASSERT_EQ(side.Conn().PeekSendSequence(r.audioSendSsrcBegin), 0u);
    both(5);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(verified[r.audioSendSsrcBegin], 5u);
    EXPECT_EQ(verified[r.videoSendSsrcBegin], 5u);
    EXPECT_EQ(taken, offered);
}

// The adaptive packets' session across re-creations that switch between
// encryption and authentication only under keys that stay: each mode's
// index line goes on where it was (the first past its wrap), so a libsrtp2
// receiver per mode takes every packet and none is numbered from 0 again.
TEST_F(FrameConnectionTest, PacketIndexLinesGoOnAcrossModeSwitches)
{
    ASSERT_EQ(Start(), 0);
    const uint32_t ssrc = 0x51a0c0de;
    std::map<uint32_t, std::unique_ptr<sctest::SrtpPeer>> judges;  // by key type
    uint32_t next = 0;
    // Every 100th number goes to the judge of the current mode; the 99
    // between are protected and dropped, as packets lost on the way.
    auto send = [&](uint32_t type, int hundreds, int& verified) {
        std::unique_ptr<sctest::SrtpPeer>& judge = judges[type];
        if (judge == nullptr) {
            judge.reset(new sctest::SrtpPeer(sctest::FrameCrypto(1).key, false));
        }
        for (int i = 0; i < hundreds * 100; ++i) {
            std::shared_ptr<MediaSrtp> srtp = side.Conn().PacketSrtp();
            ASSERT_NE(srtp, nullptr);
            FBytes pkt(12 + 20 + SRTP_MAX_TRAILER_LEN, 0x5a);
            pkt[0] = 0x80;
            pkt[1] = 111;
            const uint16_t seq = static_cast<uint16_t>(next++);
            pkt[2] = static_cast<uint8_t>(seq >> 8);
            pkt[3] = static_cast<uint8_t>(seq);
            for (int k = 0; k < 4; ++k) {
                pkt[8 + k] = static_cast<uint8_t>(ssrc >> (24 - 8 * k));
            }
            int32_t len = 32;
            ASSERT_EQ(srtp->Protect(MEDIA_PACK_RTP, pkt.data(), &len), 0);
            if (i % 100 == 99) {
                pkt.resize(static_cast<size_t>(len));
                verified += judge->Unprotect(pkt) == 0 ? 1 : 0;
            }
        }
    };
    const struct {
        uint32_t type;  // 1 encryption and authentication, 0 authentication only
        int hundreds;
    } steps[] = {{1, 700}, {0, 30}, {1, 30}, {0, 30}, {1, 30}, {1, 30}};
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "type " << step.type << " from " << next);
        StreamCarrierInitCommonParam common = side.Common();
        StreamCarrierInitFrameParam frame = side.Frame();
        common.localCrypto.type = step.type;
        ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
        int verified = 0;
        send(step.type, step.hundreds, verified);
        EXPECT_EQ(verified, step.hundreds);
    }
}

// An adaptive audio send stream is refused on either heartbeat SSRC (its
// packets and the heartbeats would number one SSRC under one key twice),
// also on one heartbeats used before a ReInit that kept the key, and made
// on any other.
TEST_F(FrameConnectionTest, AdaptiveAudioOnAHeartbeatSsrcIsRefused)
{
    ASSERT_EQ(Start(), 0);
    const TransportSsrcRanges r = sctest::FrameRanges();
    // Moved rows: after a ReInit that kept the keys and moved the heartbeat
    // SSRCs by 0x100, the SSRCs heartbeats numbered before are still theirs.
    const struct {
        uint32_t ssrc;
        uint32_t transportMode;
        bool moved;
        bool made;
    } cases[] = {
        {r.audioSendSsrcBegin, 1, false, false},
        {r.videoSendSsrcBegin, 1, false, false},
        {r.audioSendSsrcBegin + 1, 1, false, true},
        {r.audioSendSsrcBegin, 0, false, true},  // carried inside the engine's own protection
        {r.audioSendSsrcBegin, 1, true, false},
        {r.videoSendSsrcBegin, 1, true, false},
        {r.audioSendSsrcBegin + 0x100, 1, true, false},
        {r.audioSendSsrcBegin + 1, 1, true, true},
    };
    bool moved = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ssrc << " mode " << c.transportMode << " moved " << c.moved);
        if (c.moved && !moved) {
            moved = true;
            ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
            ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false), 0);
            StreamCarrierInitCommonParam common = side.Common();
            StreamCarrierInitFrameParam frame = side.Frame();
            for (uint32_t* v : {&common.ssrcRanges.audioSendSsrcBegin, &common.ssrcRanges.audioSendSsrcEnd,
                                &common.ssrcRanges.videoSendSsrcBegin, &common.ssrcRanges.videoSendSsrcEnd}) {
                *v += 0x100;
            }
            ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
        }
        logs.Clear();
        streamCarrier::TransportStreamUpParam p;
        p.ssrc = c.ssrc;
        p.streamUid = c.ssrc;
        AudioParameters ap;
        ap.sampleRate = 48000;
        ap.transportMode = c.transportMode;
        auto up = side.Conn().CreateAudioUpStream(p, nullptr, ap);
        EXPECT_EQ(up != nullptr, c.made);
        EXPECT_EQ(logs.Count("RTC_STREAM_SSRC_OF_HEARTBEAT"), c.made ? 0u : 1u);
        EXPECT_EQ(side.Conn().CheckAdaptiveAudioSsrc(c.ssrc, c.transportMode),
                  c.made ? 0 : streamCarrier::RTC_STREAM_SSRC_OF_HEARTBEAT);
        up.reset();
        side.Conn().DeleteAudioStream(c.ssrc);
    }
}

// The mirror: a ReInit that keeps the local key and moves a heartbeat onto
// an SSRC adaptive audio numbered under it is refused by name with one line
// and changes nothing; with a new key it is made. Adaptive lines short of and
// past their wrap, after a ReInit that kept them, for either heartbeat. A
// libsrtp2 receiver with the sending key judges every datagram that left:
// none is refused, so no index under the key came twice.
TEST(FrameConnectionReInit, HeartbeatsOnAnAdaptiveSsrcUnderTheSameKeyAreRefused)
{
    const TransportSsrcRanges base = sctest::FrameRanges();
    const struct {
        bool video;          // the heartbeat moved
        uint16_t firstSeq;   // of the adaptive packets
        int packets;
        bool reInitBefore;   // a ReInit that kept the key and the heartbeats
    } rows[] = {
        {false, 1000, 100, false},
        {true, 1000, 100, false},
        {false, 65000, 1000, false},  // its line past 65,535
        {true, 65000, 1000, true},
    };
    uint32_t instance = 40;
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "video " << row.video << " from " << row.firstSeq << " reinit "
                                        << row.reInitBefore);
        sctest::LogCapture logs;
        sctest::FrameSide side{instance++};
        ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                             sctest::FramePair::DefaultFrame()),
                  0);
        std::mutex mu;
        std::unique_ptr<sctest::SrtpPeer> judge(new sctest::SrtpPeer(sctest::FrameCrypto(1).key, false));
        uint64_t verified = 0;
        uint64_t refused = 0;
        std::vector<uint32_t> heartbeatSsrcs;
        side.onSend = [&](const uint8_t* d, size_t n, bool engine) {
            if (engine) {
                return;
            }
            FBytes b(d, d + n);
            std::lock_guard<std::mutex> lk(mu);
            if (judge->Unprotect(b) != 0) {
                ++refused;
                return;
            }
            ++verified;
            if (b[1] == 96) {
                heartbeatSsrcs.push_back(static_cast<uint32_t>(b[8]) << 24 | static_cast<uint32_t>(b[9]) << 16 |
                                         static_cast<uint32_t>(b[10]) << 8 | b[11]);
            }
        };
        const uint32_t moved = (row.video ? base.videoSendSsrcBegin : base.audioSendSsrcBegin) + 0x100;
        auto cb = side.Conn().GetConnCallback();
        ASSERT_NE(cb, nullptr);
        uint16_t seq = row.firstSeq;
        auto adaptive = [&](int count) {
            for (int i = 0; i < count; ++i) {
                FBytes rtp(40, 0x5a);
                rtp[0] = 0x80;
                rtp[1] = 111;
                rtp[2] = static_cast<uint8_t>(seq >> 8);
                rtp[3] = static_cast<uint8_t>(seq);
                ++seq;
                for (int k = 0; k < 4; ++k) {
                    rtp[8 + k] = static_cast<uint8_t>(moved >> (24 - 8 * k));
                }
                PacketData pd{rtp.data(), static_cast<uint32_t>(rtp.size()), 0};
                ASSERT_GT(cb->OnUpStreamProcessedData(pd), 40);
            }
        };
        adaptive(row.packets);
        StreamCarrierInitCommonParam common = side.Common();
        StreamCarrierInitFrameParam frame = side.Frame();
        if (row.reInitBefore) {
            ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
            adaptive(10);
        }
        ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
        ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false), 0);

        StreamCarrierInitCommonParam movedCommon = common;
        uint32_t* begin = row.video ? &movedCommon.ssrcRanges.videoSendSsrcBegin : &movedCommon.ssrcRanges.audioSendSsrcBegin;
        uint32_t* end = row.video ? &movedCommon.ssrcRanges.videoSendSsrcEnd : &movedCommon.ssrcRanges.audioSendSsrcEnd;
        *begin = moved;
        *end = moved + 0xFF;
        uint32_t named = 0;
        EXPECT_EQ(side.Conn().CheckReInit(movedCommon, named), streamCarrier::RTC_HEARTBEAT_SSRC_OF_ADAPTIVE);
        EXPECT_EQ(named, moved);
        logs.Clear();
        EXPECT_EQ(side.Conn().ReCreate(movedCommon, frame), streamCarrier::RTC_HEARTBEAT_SSRC_OF_ADAPTIVE);
        EXPECT_EQ(logs.Count("RTC_HEARTBEAT_SSRC_OF_ADAPTIVE"), 1u);
        EXPECT_EQ(logs.Count("heartbeat ssrc " + std::to_string(moved)), 1u);
        // Nothing changed: the heartbeats stay where they were, the
        // adaptive line goes on, streams may still be made.
        ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
        ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false), 0);
        adaptive(10);
        EXPECT_FALSE(side.Conn().IsRestarting());
        {
            std::lock_guard<std::mutex> lk(mu);
            EXPECT_EQ(refused, 0u);
            EXPECT_EQ(verified, static_cast<uint64_t>(row.packets + (row.reInitBefore ? 10 : 0) + 10 + 4));
            EXPECT_EQ(heartbeatSsrcs, (std::vector<uint32_t>{base.audioSendSsrcBegin, base.videoSendSsrcBegin,
                                                             base.audioSendSsrcBegin, base.videoSendSsrcBegin}));
        }
        // A new key starts every line again: the move is made and its
        // heartbeats verify under that key.
        movedCommon.localCrypto = sctest::FrameCrypto(9);
        {
            std::lock_guard<std::mutex> lk(mu);
            judge.reset(new sctest::SrtpPeer(sctest::FrameCrypto(9).key, false));
            heartbeatSsrcs.clear();
            verified = 0;
        }
        ASSERT_EQ(side.Conn().ReCreate(movedCommon, frame), 0);
        ASSERT_EQ(side.Conn().SendEmptyPacket(row.video ? TRANSPORT_STREAM_VIDEO : TRANSPORT_STREAM_AUDIO, false), 0);
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(heartbeatSsrcs, std::vector<uint32_t>{moved});
    }
}

// An adaptive audio send stream made again on its SSRC under the same key
// (after a ReInit that kept it, a second one, or only a delete) goes on
// after the highest number its session spent there, also past the line's
// wrap; under a new key it starts where its engine likes. A libsrtp2
// receiver kept across them, as the peer's session is, takes every packet
// that left from the first one, so none was refused by the carried session
// and no index under the key came twice.
TEST(FrameConnectionAdaptive, ReCreatedStreamsGoOnAfterTheNumbersSpent)
{
    sctest::FrameSide side{31};
    ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                         sctest::FramePair::DefaultFrame()),
              0);
    const uint32_t ssrc = sctest::FrameRanges().audioSendSsrcBegin + 7;
    std::mutex mu;
    std::unique_ptr<sctest::SrtpPeer> judge(new sctest::SrtpPeer(sctest::FrameCrypto(1).key, false));
    std::vector<uint16_t> seqs;  // of the stream's RTP packets that left, in order
    uint64_t refused = 0;
    side.onSend = [&](const uint8_t* d, size_t n, bool engine) {
        if (engine || n < 12 || (d[1] & 0x7F) == 96 || (d[1] >= 200 && d[1] <= 204)) {
            return;  // heartbeats, RTCP and the engine's own packets are not this line
        }
        FBytes b(d, d + n);
        std::lock_guard<std::mutex> lk(mu);
        if (judge->Unprotect(b) != 0) {
            ++refused;
            return;
        }
        seqs.push_back(static_cast<uint16_t>(b[2] << 8 | b[3]));
    };
    const std::vector<sctest::Bytes> opus = sctest::OpusTone(20);
    auto count = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return seqs.size() + refused;
    };
    // A stream on ssrc sends the tone, then is deleted.
    auto stream = [&]() {
        streamCarrier::TransportStreamUpParam p;
        p.ssrc = ssrc;
        p.streamUid = ssrc;
        p.minBitrate = 30;
        p.maxBitrate = 256;
        AudioParameters ap;
        ap.transportMode = 1;
        auto up = side.Conn().CreateAudioUpStream(p, std::make_shared<sctest::UpHost>(), ap);
        EXPECT_NE(up, nullptr);
        if (up == nullptr) {
            return;
        }
        // Frame by frame, each once the one before left: the engine's
        // packet pool stays small.
        for (const auto& frame : opus) {
            const size_t before = count();
            sctest::Bytes a = frame;
            streamCarrier::TransportAudioUpFrameInfo f;
            f.data = a.data();
            f.dataSize = static_cast<uint32_t>(a.size());
            f.zidiriNewSequence = 1;
            EXPECT_EQ(up->SendAudioFrame(f), 0);
            for (int i = 0; i < 1000 && count() == before; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_GT(count(), before);
        }
        up.reset();
        side.Conn().DeleteAudioStream(ssrc);
    };
    // The line driven past its wrap in a burst, as a long-lived stream
    // would: the engine's packet path with numbers from 65,000.
    auto burst = [&](uint16_t from, int packets) {
        auto cb = side.Conn().GetConnCallback();
        ASSERT_NE(cb, nullptr);
        for (int i = 0; i < packets; ++i) {
            FBytes rtp(40, 0x5a);
            rtp[0] = 0x80;
            rtp[1] = 112;
            const uint16_t seq = static_cast<uint16_t>(from + i);
            rtp[2] = static_cast<uint8_t>(seq >> 8);
            rtp[3] = static_cast<uint8_t>(seq);
            for (int k = 0; k < 4; ++k) {
                rtp[8 + k] = static_cast<uint8_t>(ssrc >> (24 - 8 * k));
            }
            PacketData pd{rtp.data(), static_cast<uint32_t>(rtp.size()), 0};
            ASSERT_GT(cb->OnUpStreamProcessedData(pd), 40);
        }
    };
    StreamCarrierInitCommonParam common = side.Common();
    StreamCarrierInitFrameParam frame = side.Frame();
    const struct {
        const char* step;
        int reCreates;  // same-key ReInits before the stream is made again
    } steps[] = {{"first", 0}, {"after a ReInit", 1}, {"after two", 2}, {"after a delete only", 0}};
    size_t at = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        for (int i = 0; i < step.reCreates; ++i) {
            ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
        }
        stream();
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(refused, 0u);
        ASSERT_GT(seqs.size(), at);
        if (at > 0) {
            EXPECT_EQ(seqs[at], static_cast<uint16_t>(seqs[at - 1] + 1)) << "first number after " << seqs[at - 1];
        }
        at = seqs.size();
    }
    {
        SCOPED_TRACE("past the wrap");
        burst(65000, 1000);
        ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
        stream();
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(refused, 0u);
        ASSERT_GT(seqs.size(), at + 1000);
        EXPECT_EQ(seqs[at + 1000], static_cast<uint16_t>(65000 + 1000));
        at = seqs.size();
    }
    // A new key: a new line, judged under that key.
    common.localCrypto = sctest::FrameCrypto(9);
    {
        std::lock_guard<std::mutex> lk(mu);
        judge.reset(new sctest::SrtpPeer(sctest::FrameCrypto(9).key, false));
    }
    ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
    uint16_t next = 0;
    EXPECT_FALSE(side.Conn().NextAdaptiveSequence(ssrc, next));
    stream();
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(refused, 0u);
    EXPECT_GT(seqs.size(), at);
}

// Under SRTP each sequence number of the adaptive stream protects one
// packet. A frame that would reuse the last number (no new number asked)
// with another payload takes the next one; an identical repeat goes out as
// the same bytes under the same number, a resend the receiver takes only if
// the first was lost. A libsrtp2 receiver judges the wire: every index
// verifies once, a second packet under an index is byte for byte the first,
// and every distinct frame reaches it under its own index. Rows run frame
// by frame (each one out before the next) and as bursts queued together.
TEST(FrameConnectionAdaptive, EachIndexCarriesOnePayload)
{
    struct Step {
        int frame;      // which tone frame; -1 the one before with the marker set
        uint32_t next;  // zidiriNewSequence
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        size_t indexes;  // distinct numbers the steps put on the wire
        int warmUp;      // frames before them, so the redundant copies are in every packet
    } rows[] = {
        {"different frames without a new number",
         {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0},
          {13, 0}, {14, 0}},
         15, 12},
        {"identical repeats", {{0, 1}, {0, 0}, {0, 0}, {1, 1}, {1, 0}}, 2, 12},
        {"a repeat, then another frame on the number", {{0, 1}, {0, 0}, {1, 0}, {1, 0}, {2, 0}}, 3, 12},
        {"a new stream's first frames without a new number", {{0, 0}, {0, 0}, {1, 0}, {1, 1}}, 3, 0},
        {"the same payload with another header", {{0, 1}, {-1, 0}, {-1, 0}}, 2, 12},
    };
    const std::vector<sctest::Bytes> opus = sctest::OpusTone(40);
    int which = 0;
    for (const bool burst : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (burst ? ", in a burst" : ", frame by frame"));
            sctest::FrameSide side{static_cast<uint32_t>(40 + which)};
            ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                                 sctest::FramePair::DefaultFrame()),
                      0);
            const uint32_t ssrc = sctest::FrameRanges().audioSendSsrcBegin + 9 + static_cast<uint32_t>(which++);
            sctest::SrtpPeer judge(sctest::FrameCrypto(1).key, false);
            ASSERT_TRUE(judge.Ok());
            std::mutex mu;
            std::map<uint16_t, FBytes> wire;         // first packet under each number, as it left
            std::map<uint16_t, FBytes> plain;        // as the judge opened it
            size_t packets = 0, sameAgain = 0, otherAgain = 0, replays = 0, refused = 0;
            side.onSend = [&](const uint8_t* d, size_t n, bool engine) {
                if (engine || n < 12 || (d[1] & 0x7F) == 96 || (d[1] >= 200 && d[1] <= 204)) {
                    return;
                }
                FBytes b(d, d + n);
                const uint16_t seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
                std::lock_guard<std::mutex> lk(mu);
                ++packets;
                auto it = wire.find(seq);
                if (it != wire.end()) {
                    ++(it->second == b ? sameAgain : otherAgain);
                } else {
                    wire.emplace(seq, b);
                }
                const int ret = judge.Unprotect(b);
                if (ret == srtp_err_status_replay_fail) {
                    ++replays;
                } else if (ret != 0) {
                    ++refused;
                } else {
                    plain.emplace(seq, b);
                }
            };
            streamCarrier::TransportStreamUpParam p;
            p.ssrc = ssrc;
            p.streamUid = ssrc;
            p.minBitrate = 30;
            p.maxBitrate = 256;
            AudioParameters ap;
            ap.transportMode = 1;
            auto up = side.Conn().CreateAudioUpStream(p, std::make_shared<sctest::UpHost>(), ap);
            ASSERT_NE(up, nullptr);
            auto waitFor = [&](size_t want) {
                for (int i = 0; i < 2000; ++i) {
                    {
                        std::lock_guard<std::mutex> lk(mu);
                        if (packets >= want) {
                            return true;
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return false;
            };
            uint32_t ts = 0;
            size_t sent = 0;
            auto send = [&](int frame, uint8_t marker, uint32_t next, uint32_t stamp) {
                sctest::Bytes a = opus[static_cast<size_t>(frame)];
                streamCarrier::TransportAudioUpFrameInfo f;
                f.data = a.data();
                f.dataSize = static_cast<uint32_t>(a.size());
                f.zidiriNewSequence = next;
                f.zidiriMarker = marker;
                f.zidiriTimestamp = stamp;
                EXPECT_EQ(up->SendAudioFrame(f), 0);
                ++sent;
                if (!burst) {
                    EXPECT_TRUE(waitFor(sent));
                }
            };
            for (int i = 0; i < row.warmUp; ++i, ts += 320) {
                send(20 + i, 0, 1, ts);
            }
            ASSERT_TRUE(waitFor(sent));
            int last = 0;
            for (const Step& s : row.steps) {
                if (s.frame >= 0 && (s.next != 0 || s.frame != last)) {
                    ts += 320;
                }
                send(s.frame >= 0 ? s.frame : last, s.frame < 0 ? 1 : 0, s.next, ts);
                last = s.frame >= 0 ? s.frame : last;
            }
            ASSERT_TRUE(waitFor(sent));
            up.reset();
            side.Conn().DeleteAudioStream(ssrc);
            std::lock_guard<std::mutex> lk(mu);
            EXPECT_EQ(packets, sent);
            EXPECT_EQ(otherAgain, 0u) << "packets with another payload under a spent index";
            EXPECT_EQ(refused, 0u);
            EXPECT_EQ(wire.size(), static_cast<size_t>(row.warmUp) + row.indexes);
            EXPECT_EQ(replays, sameAgain);
            EXPECT_EQ(plain.size(), wire.size());
            // Each distinct frame of the row, primary block last, under its own number.
            std::vector<int> delivered;
            for (const auto& kv : plain) {
                for (const Step& s : row.steps) {
                    const sctest::Bytes& want = opus[static_cast<size_t>(s.frame >= 0 ? s.frame : 0)];
                    if (kv.second.size() >= want.size() &&
                        std::equal(want.begin(), want.end(), kv.second.end() - static_cast<long>(want.size()))) {
                        delivered.push_back(s.frame >= 0 ? s.frame : 0);
                        break;
                    }
                }
            }
            EXPECT_EQ(delivered.size(), row.indexes);
        }
    }
}

// A local key changed and then changed back within the session: each line
// under the old key (heartbeats of each kind, adaptive audio) goes on where
// it stopped, so a libsrtp2 receiver that kept its session under that key
// (one judge a key, kept across) verifies every packet and none is refused
// as a replay or under a roll-over counter gone back. Where the adaptive
// line were lost, a new stream would start at its engine's random number;
// the worst case, the old line's own start, stands in for it.
TEST(FrameConnectionReInit, AKeyChangedBackResumesItsLines)
{
    const struct {
        const char* name;
        std::vector<uint8_t> keys;  // the keys after the first, key 1
        uint16_t adaptiveFrom;
        int adaptive;  // packets of each run
    } rows[] = {
        {"back after one other key", {2, 1}, 100, 50},
        {"back after two", {2, 3, 1}, 100, 50},
        {"back with the adaptive line past its wrap", {2, 1}, 65500, 100},
        {"back and forth twice", {2, 1, 2, 1}, 7, 20},
    };
    int which = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sctest::FrameSide side{static_cast<uint32_t>(60 + which++)};
        ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                             sctest::FramePair::DefaultFrame()),
                  0);
        const uint32_t ssrc = sctest::FrameRanges().audioSendSsrcBegin + 0x40;
        std::mutex mu;
        std::map<uint8_t, std::unique_ptr<sctest::SrtpPeer>> judges;
        uint8_t current = 1;
        judges[1].reset(new sctest::SrtpPeer(sctest::FrameCrypto(1).key, false));
        std::map<uint8_t, uint64_t> verified;
        std::map<uint8_t, uint64_t> refused;
        side.onSend = [&](const uint8_t* d, size_t n, bool engine) {
            if (engine || n < 12 || (d[1] >= 200 && d[1] <= 204)) {
                return;
            }
            FBytes b(d, d + n);
            std::lock_guard<std::mutex> lk(mu);
            if (judges[current]->Unprotect(b) != 0) {
                ++refused[current];
            } else {
                ++verified[current];
            }
        };
        auto cb = side.Conn().GetConnCallback();
        ASSERT_NE(cb, nullptr);
        auto adaptive = [&](uint16_t from, int packets) {
            for (int i = 0; i < packets; ++i) {
                FBytes rtp(40, static_cast<uint8_t>(i + current));
                rtp[0] = 0x80;
                rtp[1] = 112;
                const uint16_t seq = static_cast<uint16_t>(from + i);
                rtp[2] = static_cast<uint8_t>(seq >> 8);
                rtp[3] = static_cast<uint8_t>(seq);
                for (int k = 0; k < 4; ++k) {
                    rtp[8 + k] = static_cast<uint8_t>(ssrc >> (24 - 8 * k));
                }
                PacketData pd{rtp.data(), static_cast<uint32_t>(rtp.size()), 0};
                ASSERT_GT(cb->OnUpStreamProcessedData(pd), 40);
            }
        };
        auto run = [&] {
            uint16_t next = row.adaptiveFrom;
            (void)side.Conn().NextAdaptiveSequence(ssrc, next);
            adaptive(next, row.adaptive);
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
                ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false), 0);
            }
        };
        run();
        StreamCarrierInitCommonParam common = side.Common();
        StreamCarrierInitFrameParam frame = side.Frame();
        for (const uint8_t key : row.keys) {
            common.localCrypto = sctest::FrameCrypto(key);
            {
                std::lock_guard<std::mutex> lk(mu);
                current = key;
                if (judges.count(key) == 0) {
                    judges[key].reset(new sctest::SrtpPeer(sctest::FrameCrypto(key).key, false));
                }
            }
            ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
            run();
        }
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& kv : judges) {
            SCOPED_TRACE("key " + std::to_string(kv.first));
            EXPECT_EQ(refused[kv.first], 0u);
            EXPECT_GT(verified[kv.first], 0u);
        }
    }
}

// Heartbeats moved, by a ReInit that gives an earlier key back, onto an SSRC
// adaptive audio numbered under that key would start a line over the one
// the key takes on: refused by name as under a key kept, and nothing
// changes; the same move under a key never used is made.
TEST(FrameConnectionReInit, HeartbeatsOntoTheAdaptiveSsrcOfAKeyGivenBackAreRefused)
{
    sctest::LogCapture logs;
    sctest::FrameSide side{71};
    ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                         sctest::FramePair::DefaultFrame()),
              0);
    const TransportSsrcRanges base = sctest::FrameRanges();
    const uint32_t moved = base.audioSendSsrcBegin + 0x100;
    auto cb = side.Conn().GetConnCallback();
    ASSERT_NE(cb, nullptr);
    for (int i = 0; i < 10; ++i) {
        FBytes rtp(40, 0x5a);
        rtp[0] = 0x80;
        rtp[1] = 111;
        rtp[3] = static_cast<uint8_t>(i);
        for (int k = 0; k < 4; ++k) {
            rtp[8 + k] = static_cast<uint8_t>(moved >> (24 - 8 * k));
        }
        PacketData pd{rtp.data(), static_cast<uint32_t>(rtp.size()), 0};
        ASSERT_GT(cb->OnUpStreamProcessedData(pd), 40);
    }
    StreamCarrierInitCommonParam common = side.Common();
    StreamCarrierInitFrameParam frame = side.Frame();
    common.localCrypto = sctest::FrameCrypto(3);
    ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
    StreamCarrierInitCommonParam back = common;
    back.localCrypto = sctest::FrameCrypto(1);
    back.ssrcRanges.audioSendSsrcBegin = moved;
    back.ssrcRanges.audioSendSsrcEnd = moved + 0xFF;
    uint32_t named = 0;
    EXPECT_EQ(side.Conn().CheckReInit(back, named), streamCarrier::RTC_HEARTBEAT_SSRC_OF_ADAPTIVE);
    EXPECT_EQ(named, moved);
    logs.Clear();
    EXPECT_EQ(side.Conn().ReCreate(back, frame), streamCarrier::RTC_HEARTBEAT_SSRC_OF_ADAPTIVE);
    EXPECT_EQ(logs.Count("RTC_HEARTBEAT_SSRC_OF_ADAPTIVE"), 1u);
    EXPECT_TRUE(side.Conn().LocalKeyIs(sctest::FrameCrypto(3)));
    EXPECT_FALSE(side.Conn().IsRestarting());
    // Under a key the connection never had, the move is made.
    back.localCrypto = sctest::FrameCrypto(4);
    EXPECT_EQ(side.Conn().CheckReInit(back, named), 0);
    EXPECT_EQ(side.Conn().ReCreate(back, frame), 0);
}

// The peer's heartbeats under each of its keys, one libsrtp2 sender a key,
// numbered on from `first` under each.
struct RemoteHeartbeats {
    explicit RemoteHeartbeats(uint16_t first) : m_first(first) {}
    FBytes Next(uint8_t key)
    {
        if (m_peers.count(key) == 0) {
            m_peers[key].reset(new sctest::SrtpPeer(sctest::FrameCrypto(key).key, true));
            m_seqs[key] = m_first;
        }
        FBytes hb(43, 0);
        hb[0] = 0x80;
        hb[1] = 96;
        const uint16_t seq = m_seqs[key]++;
        hb[2] = static_cast<uint8_t>(seq >> 8);
        hb[3] = static_cast<uint8_t>(seq);
        hb[11] = 0x42;
        EXPECT_EQ(m_peers[key]->Protect(hb), 0);
        return hb;
    }

private:
    uint16_t m_first;
    std::map<uint8_t, std::unique_ptr<sctest::SrtpPeer>> m_peers;
    std::map<uint8_t, uint16_t> m_seqs;
};

// A remote key given back: the receive line under it goes on where it
// stopped (its roll-over counter and replay state), so the peer's next
// heartbeats past the 16-bit wrap verify and an old one played again is
// refused. Rows: back after one other remote key, after two.
TEST(FrameConnectionReInit, ARemoteKeyGivenBackKeepsItsReceiveLine)
{
    for (const std::vector<uint8_t>& others : {std::vector<uint8_t>{3}, std::vector<uint8_t>{3, 4}}) {
        SCOPED_TRACE(others.size());
        sctest::FrameSide side{static_cast<uint32_t>(80 + others.size())};
        ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                             sctest::FramePair::DefaultFrame()),
                  0);
        RemoteHeartbeats remote(65530);
        auto heartbeat = [&](uint8_t key) { return remote.Next(key); };
        auto parses = [&](FBytes p) {
            unsigned len = static_cast<unsigned>(p.size());
            return side.Conn().ParseHeartBeatPacket(p.data(), len);
        };
        FBytes old;
        for (int i = 0; i < 10; ++i) {
            old = heartbeat(2);
            EXPECT_TRUE(parses(old)) << i;  // through the wrap
        }
        StreamCarrierInitCommonParam common = side.Common();
        StreamCarrierInitFrameParam frame = side.Frame();
        for (uint8_t key : others) {
            common.remoteCrypto = sctest::FrameCrypto(key);
            ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
            EXPECT_TRUE(parses(heartbeat(key)));
        }
        common.remoteCrypto = sctest::FrameCrypto(2);
        ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(parses(heartbeat(2))) << "after the key came back, " << i;
        }
        EXPECT_FALSE(parses(old)) << "an old heartbeat played again";
    }
}

// The peer's heartbeats under its old key still on their way when this side
// moved to the new one: refused while the new key holds (without hurting the
// new line), taken once that key is given back since they were never taken
// before, and refused when played again after that.
TEST(FrameConnectionReInit, PeerPacketsUnderALeftRemoteKeyInFlight)
{
    sctest::FrameSide side{140};
    ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                         sctest::FramePair::DefaultFrame()),
              0);
    RemoteHeartbeats remote(100);
    auto heartbeat = [&](uint8_t key) { return remote.Next(key); };
    auto parses = [&](FBytes p) {
        unsigned len = static_cast<unsigned>(p.size());
        return side.Conn().ParseHeartBeatPacket(p.data(), len);
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(parses(heartbeat(2)));
    }
    std::vector<FBytes> inFlight;
    for (int i = 0; i < 5; ++i) {
        inFlight.push_back(heartbeat(2));
    }
    StreamCarrierInitCommonParam common = side.Common();
    StreamCarrierInitFrameParam frame = side.Frame();
    common.remoteCrypto = sctest::FrameCrypto(3);
    ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
    EXPECT_TRUE(parses(heartbeat(3)));
    for (const FBytes& p : inFlight) {
        EXPECT_FALSE(parses(p)) << "taken under the new key";
    }
    EXPECT_TRUE(parses(heartbeat(3))) << "the new line after the refusals";
    common.remoteCrypto = sctest::FrameCrypto(2);
    ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
    for (const FBytes& p : inFlight) {
        EXPECT_TRUE(parses(p)) << "late but never taken";
    }
    for (const FBytes& p : inFlight) {
        EXPECT_FALSE(parses(p)) << "played again";
    }
    EXPECT_TRUE(parses(heartbeat(2)));
}

// A key given back after more keys than the connection keeps the lines of:
// its heartbeat numbers and sessions are gone, and from 0 again they would
// spend indexes under that key twice. Such a ReInit is refused by name and
// changes nothing; one key fewer is still taken back with its lines. The
// judge of each local key keeps its session across, as the peer would.
TEST(FrameConnectionReInit, AKeyGivenBackPastTheBoundIsRefused)
{
    const struct {
        const char* name;
        bool local;       // the local key goes round, else the remote one
        uint8_t others;   // keys between the first and its return
        int expect;
    } rows[] = {
        {"local back after 8 others, the bound", true, 8, 0},
        {"local back after 9 others", true, 9, streamCarrier::RTC_KEY_LINES_FORGOTTEN},
        {"remote back after 8 others, the bound", false, 8, 0},
        {"remote back after 9 others", false, 9, streamCarrier::RTC_KEY_LINES_FORGOTTEN},
    };
    int which = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sctest::FrameSide side{static_cast<uint32_t>(110 + which++)};
        ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(100), true, true, 0,
                             sctest::FramePair::DefaultFrame()),
                  0);
        std::mutex mu;
        std::map<uint8_t, std::unique_ptr<sctest::SrtpPeer>> judges;
        uint8_t current = 1;
        judges[1].reset(new sctest::SrtpPeer(sctest::FrameCrypto(1).key, false));
        std::map<uint8_t, int> verified;
        std::map<uint8_t, int> refused;
        side.onSend = [&](const uint8_t* d, size_t n, bool engine) {
            if (engine || n < 12 || (d[1] >= 200 && d[1] <= 204)) {
                return;
            }
            FBytes b(d, d + n);
            std::lock_guard<std::mutex> lk(mu);
            if (judges[current]->Unprotect(b) != 0) {
                ++refused[current];
            } else {
                ++verified[current];
            }
        };
        auto beat = [&] {
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
                ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false), 0);
            }
        };
        beat();
        // A heartbeat of the peer under the first remote key, taken once.
        sctest::SrtpPeer peer(sctest::FrameCrypto(100).key, true);
        FBytes old(43, 0);
        old[0] = 0x80;
        old[1] = 96;
        old[3] = 5;
        old[11] = 0x42;
        ASSERT_EQ(peer.Protect(old), 0);
        auto parses = [&](FBytes p) {
            unsigned len = static_cast<unsigned>(p.size());
            return side.Conn().ParseHeartBeatPacket(p.data(), len);
        };
        ASSERT_TRUE(parses(old));
        StreamCarrierInitCommonParam common = side.Common();
        StreamCarrierInitFrameParam frame = side.Frame();
        auto change = [&](uint8_t key) {
            if (row.local) {
                common.localCrypto = sctest::FrameCrypto(key);
                std::lock_guard<std::mutex> lk(mu);
                if (judges.count(key) == 0) {
                    judges[key].reset(new sctest::SrtpPeer(sctest::FrameCrypto(key).key, false));
                }
            } else {
                common.remoteCrypto = sctest::FrameCrypto(static_cast<uint8_t>(99 + key));
            }
        };
        for (uint8_t k = 2; k < 2 + row.others; ++k) {
            change(k);
            if (row.local) {
                std::lock_guard<std::mutex> lk(mu);
                current = k;
            }
            ASSERT_EQ(side.Conn().ReCreate(common, frame), 0);
            beat();
        }
        const uint8_t last = row.local ? current : 1;
        change(1);
        const int ret = side.Conn().ReCreate(common, frame);
        EXPECT_EQ(ret, row.expect);
        EXPECT_FALSE(parses(old)) << "the peer's old heartbeat played again";
        if (ret == 0 && row.local) {
            std::lock_guard<std::mutex> lk(mu);
            current = 1;
        }
        beat();
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& kv : judges) {
            SCOPED_TRACE("key " + std::to_string(kv.first));
            EXPECT_EQ(refused[kv.first], 0);
        }
        EXPECT_GT(verified[row.expect == 0 && row.local ? 1 : last], 0);
    }
}

// Init, UnInit and Init again in one connection with the same local key:
// the heartbeat lines go on, so the peer's session under that key (kept
// across) verifies each one and takes none for a replay.
TEST(FrameConnectionReInit, InitAgainAfterUnInitGoesOnUnderTheSameKey)
{
    sctest::FrameSide side{130};
    ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                         sctest::FramePair::DefaultFrame()),
              0);
    std::mutex mu;
    sctest::SrtpPeer judge(sctest::FrameCrypto(1).key, false);
    int verified = 0;
    int refused = 0;
    side.onSend = [&](const uint8_t* d, size_t n, bool engine) {
        if (engine || n < 12 || (d[1] >= 200 && d[1] <= 204)) {
            return;
        }
        FBytes b(d, d + n);
        std::lock_guard<std::mutex> lk(mu);
        ++(judge.Unprotect(b) == 0 ? verified : refused);
    };
    StreamCarrierInitCommonParam common = side.Common();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
            ASSERT_EQ(side.Conn().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false), 0);
        }
        side.Conn().UnInit();
        side.Conn().SetLocalCryptoEnypty(common.localCrypto);
        side.Conn().SetRemoteCryptoEnypty(common.remoteCrypto);
        ASSERT_EQ(side.Conn().Init(common), 0);
    }
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(verified, 18);
}

// A ReInit that meets an UnInit on another thread: whichever comes first,
// once both returned nothing of the connection runs any more and stream
// creation stays refused. The ReInit is started at a few points of the
// UnInit (before it, with it, just after it began).
TEST(FrameConnectionReInit, AReInitMeetingUnInitLeavesNothingRunning)
{
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        sctest::FrameSide side{static_cast<uint32_t>(90 + round)};
        ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                             sctest::FramePair::DefaultFrame()),
                  0);
        StreamCarrierInitCommonParam common = side.Common();
        StreamCarrierInitFrameParam frame = side.Frame();
        std::atomic<int> go{0};
        std::thread reInit([&] {
            while (go.load() == 0) {
            }
            for (int i = 0; i < (round % 3) * 200; ++i) {
                std::this_thread::yield();
            }
            (void)side.Conn().ReCreate(common, frame);
        });
        go.store(1);
        for (int i = 0; i < (round / 3) * 300; ++i) {
            std::this_thread::yield();
        }
        side.Conn().UnInit();
        reInit.join();
        auto q = side.Conn().GetQueltoConnection();
        EXPECT_TRUE(q == nullptr || !q->Inited()) << "an engine connection runs after UnInit";
        EXPECT_TRUE(side.Conn().IsRestarting()) << "streams may be made after UnInit";
    }
}

TEST_F(FrameConnectionTest, CreatorsRefuseAfterUnInitAndDeletersStillForward)
{
    ASSERT_EQ(Start(), 0);
    side.Conn().UnInit();
    streamCarrier::TransportStreamUpParam p;
    p.ssrc = 0x20000001;
    streamCarrier::TransportStreamDownParam d;
    d.ssrc = 0x20000001;
    AudioParameters ap;
    EXPECT_EQ(side.Conn().CreateVideoUpStream(p, nullptr, streamCarrier::TransportVideoUpParam()), nullptr);
    EXPECT_EQ(side.Conn().CreateVideoDownStream(d, nullptr, streamCarrier::TransportVideoDownParam()), nullptr);
    EXPECT_EQ(side.Conn().CreateAudioUpStream(p, nullptr, ap), nullptr);
    EXPECT_EQ(side.Conn().CreateAudioDownStream(d, nullptr, ap), nullptr);
    EXPECT_EQ(side.Conn().CreateCmdUpStream(p, nullptr, streamCarrier::TransportCmdUpParam()), nullptr);
    EXPECT_EQ(side.Conn().CreateCmdDownStream(d, nullptr), nullptr);
    for (const char* what : {"video up", "video down", "audio up", "audio down", "cmd up", "cmd down"}) {
        EXPECT_EQ(logs.Count(std::string("connection is restarting, forbidden create ") + what + " stream"), 1u)
            << what;
    }
    side.Conn().DeleteVideoStream(0x20000001);
    side.Conn().DeleteAudioStream(0x20000001);
    side.Conn().DeleteCmdStream(0x20000001);
    EXPECT_EQ(side.Conn().UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_EXPECT_BANDWIDTH,
                                          *std::make_unique<streamCarrier::TransportUpdateMsg>()),
              -1);
    EXPECT_EQ(side.Conn().GetAllStreamBitrate(), 0u);
    EXPECT_EQ(logs.Count("GetAllStreamBitrate: quelto connection is nullptr"), 1u);
}

}  // namespace
