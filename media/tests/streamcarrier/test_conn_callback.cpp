// The connection callback: packet out, the per-frame send-time check, the
// bandwidth relay, and the adaptive engine's packets with their captures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>

#include "conn_test_support.h"
#include "frame_conn_fixture.h"
#include "sc_test_support.h"
#include "srtp_peer.h"
#include "pcap_util.h"
#include "queltoAdapter/QueltoAdapter.h"
#include "queltoAdapter/QueltoVideoStream.h"
#include "RtpDump.h"
#include "audio_test_support.h"
#include "capture_files.h"
#include "utils/RtcTimerMgr.h"

namespace {

using sctest::FBytes;
using streamCarrier::TransportConnCallback;

// One video payload whose RTP header says sequence, timestamp and marker.
struct Payload {
    uint8_t rtp[12] = {0x80, 0x7A};
    QueltoPacketInfo info{};
    Payload(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker, uint32_t length = 1000, uint32_t type = 0,
            bool header = true)
    {
        rtp[1] = static_cast<uint8_t>(0x7A | (marker ? 0x80 : 0));
        rtp[2] = static_cast<uint8_t>(seq >> 8);
        rtp[3] = static_cast<uint8_t>(seq);
        rtp[4] = static_cast<uint8_t>(ts >> 24);
        rtp[5] = static_cast<uint8_t>(ts >> 16);
        rtp[6] = static_cast<uint8_t>(ts >> 8);
        rtp[7] = static_cast<uint8_t>(ts);
        info.data = rtp;
        info.length = length;
        info.ssrc = ssrc;
        info.streamType = type;
        info.rtpPacket = header ? rtp : nullptr;
    }
};

class ConnCallbackTest : public ::testing::Test {
public:
    std::unique_ptr<TransportConnCallback> Make(bool check = true)
    {
        return std::unique_ptr<TransportConnCallback>(
            new TransportConnCallback(side, side.Conn(), check, ExtLogInfo()));
    }
    void Send(TransportConnCallback& cb, uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker, uint32_t now)
    {
        Payload p(ssrc, seq, ts, marker);
        cb.TimeRequiredForSendingEachFrame(&p.info, now);
    }

    sctest::LogCapture logs;
    sctest::FrameSide side{31};
};

TEST_F(ConnCallbackTest, PacketOutCountsAndRunsTheCheckOnAcceptedPayloads)
{
    auto cb = Make();
    EXPECT_EQ(cb->OnPacketOut(1, nullptr), -1);
    EXPECT_EQ(logs.Count("send data is nullptr"), 1u);
    Payload p(0x20000001, 10, 900, false, 700);
    EXPECT_EQ(cb->OnPacketOut(1, &p.info), 0);
    EXPECT_EQ(cb->FramesInFlight(), 1u);
    side.failSends = true;
    Payload q(0x20000001, 11, 930, false, 300);
    EXPECT_EQ(cb->OnPacketOut(1, &q.info), -1);
    EXPECT_EQ(cb->FramesInFlight(), 1u);  // only accepted payloads are recorded
    EXPECT_EQ(cb->SentPackets(), 2u);
    EXPECT_EQ(cb->SentBytes(), 1000u);
    EXPECT_EQ(cb->FailedSends(), 1u);
    EXPECT_EQ(side.engineSent.load(), 1u);
    auto off = Make(false);
    side.failSends = false;
    EXPECT_EQ(off->OnPacketOut(1, &p.info), 0);
    EXPECT_EQ(off->FramesInFlight(), 0u);
}

TEST_F(ConnCallbackTest, SendTimeCheckCases)
{
    struct Case {
        const char* name;
        std::function<void(ConnCallbackTest&, TransportConnCallback&)> run;
        const char* line;  // the warning expected, or nullptr for none
        const char* detail;
    };
    const uint32_t s = 0x20000001;
    const Case cases[] = {
        {"600 ms gap", [s](ConnCallbackTest& t, TransportConnCallback& cb) {
             t.Send(cb, s, 1, 1000, true, 100000);
             t.Send(cb, s, 2, 2000, true, 100600);
         }, nullptr, nullptr},
        {"601 ms gap", [s](ConnCallbackTest& t, TransportConnCallback& cb) {
             t.Send(cb, s, 1, 1000, true, 100000);
             t.Send(cb, s, 2, 2000, true, 100601);
         }, "send time interval is bigger than 600", " interval:601"},
        {"marker after 150 ms", [s](ConnCallbackTest& t, TransportConnCallback& cb) {
             t.Send(cb, s, 1, 1000, true, 100000);   // the SSRC's first frame
             t.Send(cb, s, 2, 2000, false, 100010);
             t.Send(cb, s, 3, 2000, true, 100160);
             t.Send(cb, s, 4, 3000, true, 110000);   // purges both
         }, nullptr, nullptr},
        {"marker after 151 ms", [s](ConnCallbackTest& t, TransportConnCallback& cb) {
             t.Send(cb, s, 1, 1000, true, 100000);
             t.Send(cb, s, 2, 2000, false, 100010);
             t.Send(cb, s, 3, 2000, true, 100161);
             t.Send(cb, s, 4, 3000, true, 110000);
         }, "send frame timeout", " ts:2000 first:false"},
        {"five packets across the sequence wrap", [s](ConnCallbackTest& t, TransportConnCallback& cb) {
             t.Send(cb, s, 1, 500, true, 99000);
             for (uint16_t seq : {65534, 65535, 0, 1, 2}) {
                 t.Send(cb, s, seq, 2000, seq == 2, seq == 2 ? 100300 : 100000);
             }
             t.Send(cb, s, 3, 3000, true, 110000);
         }, "send frame timeout", " minSn:65534 maxSn:2 totalLen:5000 frameLen:5000 pktCnt:5 sendCnt:5"},
        {"audio and header-less payloads", [s](ConnCallbackTest&, TransportConnCallback& cb) {
             Payload audio(s, 1, 1000, true, 100, 1);
             Payload bare(s, 1, 1000, true, 100, 0, false);
             cb.TimeRequiredForSendingEachFrame(&audio.info, 100000);
             cb.TimeRequiredForSendingEachFrame(&bare.info, 100000);
             EXPECT_EQ(cb.FramesInFlight(), 0u);
         }, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cb = Make();
        c.run(*this, *cb);
        cb.reset();
        // Gap lines: the 601 ms case only (the purging packets come with gaps of their own).
        const bool gapCase = std::string(c.name).find("ms gap") != std::string::npos;
        if (gapCase) {
            EXPECT_EQ(logs.Count("send time interval is bigger than 600"), c.line != nullptr ? 1u : 0u);
        }
        // Frame reports other than those of an SSRC's first frame.
        std::vector<std::string> reports;
        for (const auto& l : logs.Matching("send frame timeout")) {
            if (l.find("first:true") == std::string::npos) {
                reports.push_back(l);
            }
        }
        const bool reportCase = c.line != nullptr && !gapCase;
        ASSERT_EQ(reports.size(), reportCase ? 1u : 0u);
        if (c.detail != nullptr) {
            const std::string line = gapCase ? logs.Matching(c.line).at(0) : reports.at(0);
            EXPECT_NE(line.find(c.detail), std::string::npos) << line;
        }
        logs.Clear();
    }
}

TEST_F(ConnCallbackTest, TheDestructorReportsWhatIsLeft)
{
    {
        auto cb = Make();
        Send(*cb, 0x20000001, 7, 1000, false, streamCarrier::GetVideoTimestamp());
        EXPECT_EQ(cb->FramesInFlight(), 1u);
    }
    const auto lines = logs.Matching("send frame timeout");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" first:true"), std::string::npos);
    EXPECT_EQ(logs.Count("~TransportConnCallback"), 1u);
}

class RemainEvents : public streamCarrier::IStreamCarrierConnectionEventCallback {
public:
    void OnConnectionEvent(int32_t type, void* record) override
    {
        if (type == 1) {
            remain.push_back(static_cast<streamCarrier::ConnRemainBitrateEvent*>(record)->remainBitrate);
        }
    }
    std::vector<uint32_t> remain;
};

TEST_F(ConnCallbackTest, BandwidthRelay)
{
    sctest::FakeClock clock;
    // Before the Quelto side is started the relay only logs.
    ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0, sctest::FramePair::DefaultFrame()),
              0);
    auto q = side.Conn().GetQueltoConnection();
    q->UninitQueltoProcThread();  // only this test's notices
    auto events = std::make_shared<RemainEvents>();
    std::shared_ptr<streamCarrier::IStreamCarrierConnectionEventCallback> cb = events;
    side.Conn().RegisterConnectionEventCallback(cb);
    auto relay = side.Conn().GetConnCallback();
    QueltoBitrateInfo used{3000, 0, 500, 300, 900};
    QueltoBitrateInfo spare{3000, 0, 300, 500, 900};
    EXPECT_EQ(relay->OnBandwidthCallback(1, &used), 0);
    clock.AdvanceMs(2999);
    EXPECT_EQ(relay->OnBandwidthCallback(1, &spare), 0);
    clock.AdvanceMs(1);
    EXPECT_EQ(relay->OnBandwidthCallback(1, &spare), 0);
    EXPECT_EQ(events->remain, (std::vector<uint32_t>{0, 200, 200}));
    // Lines at most once every 3000 ms.
    EXPECT_EQ(logs.Count("#QUICK-conn-notify:bitrate remain:"), 2u);
    side.Conn().UnInit();
    EXPECT_EQ(relay->OnBandwidthCallback(1, &spare), 0);
    EXPECT_EQ(logs.Count("quelto connection is nullptr"), 2u);
}

TEST_F(ConnCallbackTest, AdaptiveEnginePacketsAreProtectedBothWays)
{
    ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0, sctest::FramePair::DefaultFrame()),
              0);
    auto cb = side.Conn().GetConnCallback();
    FBytes rtp(60, 0x33);
    rtp[0] = 0x80;
    rtp[1] = 0x6F;
    rtp[11] = 0x21;
    PacketData pd{rtp.data(), static_cast<uint32_t>(rtp.size()), 0};
    const int sent = cb->OnUpStreamProcessedData(pd);
    EXPECT_EQ(sent, 70);
    const auto raw = side.Raw();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].first, TRANSPORT_SOCK_AUDIO_RTP);
    // An independent session with the sending key reads it.
    sctest::SrtpPeer reader(sctest::FrameCrypto(1).key, false);
    FBytes wire = raw[0].second;
    ASSERT_EQ(reader.Unprotect(wire), 0);
    EXPECT_EQ(wire, rtp);
    // And one with the receiving key writes what this side unprotects.
    sctest::SrtpPeer writer(sctest::FrameCrypto(2).key, true);
    FBytes in = rtp;
    ASSERT_EQ(writer.Protect(in), 0);
    unsigned len = static_cast<unsigned>(in.size());
    ASSERT_EQ(cb->OnUnProtectSrtpFrame(MEDIA_PACK_RTP, in.data(), len), 0);
    EXPECT_EQ(FBytes(in.begin(), in.begin() + len), rtp);
    in[len - 1] ^= 1;  // already used and now forged
    len = static_cast<unsigned>(in.size());
    EXPECT_EQ(cb->OnUnProtectSrtpFrame(MEDIA_PACK_RTP, in.data(), len), -1);
    EXPECT_EQ(logs.Count("zidiri failed unprotect type 0 ret "), 1u);
}

// A QUIC datagram the receive thread hands in while the host re-creates the
// connection reaches either the old engine connection, still whole, or the
// new one: UnInit waits for a packet on its way in before it deletes the
// engine under it. The sanitizer build saw the deleted engine read here.
TEST(ConnRecvDuringReCreate, PacketsNeverReachADeletedEngine)
{
    sctest::FramePair pair;
    ASSERT_TRUE(pair.Start());
    std::mutex mu;
    FBytes quic;
    pair.Side(0).onSend = [&](const uint8_t* d, size_t n, bool engine) {
        std::lock_guard<std::mutex> lk(mu);
        if (engine && quic.empty()) {
            quic.assign(d, d + n);
        }
    };
    auto have = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return !quic.empty();
    };
    streamCarrier::TransportStreamUpParam au;
    au.ssrc = 0x10000031;
    au.minBitrate = 30;
    au.maxBitrate = 256;
    AudioParameters ap;
    auto up = pair.Conn(0).CreateAudioUpStream(au, std::make_shared<sctest::UpHost>(), ap);
    ASSERT_NE(up, nullptr);
    const std::vector<sctest::Bytes> opus = sctest::OpusTone(50);
    for (size_t i = 0; i < opus.size() && !have(); ++i) {
        sctest::Bytes a = opus[i];
        streamCarrier::TransportAudioUpFrameInfo f;
        f.data = a.data();
        f.dataSize = static_cast<uint32_t>(a.size());
        (void)up->SendAudioFrame(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(have());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> handed{0};
    std::thread receiver([&] {
        alignas(4) uint8_t buf[2048];
        while (!stop.load()) {
            std::memcpy(buf, quic.data(), quic.size());
            (void)pair.Conn(1).OnRecvPacket(buf, static_cast<unsigned>(quic.size()), nullptr, 0);
            handed.fetch_add(1);
        }
    });
    StreamCarrierInitCommonParam common = pair.Side(1).Common();
    StreamCarrierInitFrameParam frame = pair.Side(1).Frame();
    for (int i = 0; i < 30; ++i) {
        const uint64_t before = handed.load();
        EXPECT_EQ(pair.Conn(1).ReCreate(common, frame), 0);
        while (handed.load() < before + 50) {
            std::this_thread::yield();
        }
    }
    stop = true;
    receiver.join();
    up.reset();
    pair.Stop();
}

// The independent QUIC packet protection (RFC 9001, Python's cryptography)
// on its standard input; its lines.
std::vector<std::string> RunAeadCheck(const std::string& input)
{
    tarntest::TmpDir dir;
    const std::string in = dir.Path() + "/in";
    const std::string out = dir.Path() + "/out";
    std::ofstream(in) << input;
    const std::string cmd = std::string("python3 '") + AEAD_CHECK_PY + "' <'" + in + "' >'" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "python checker failed";
    std::vector<std::string> lines;
    std::ifstream o(out);
    for (std::string l; std::getline(o, l);) {
        lines.push_back(l);
    }
    return lines;
}

std::string Hex(const uint8_t* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Re-created under the same keys (once, then again), the engine connection
// goes on after its predecessor's QUIC packet numbers: an independent AEAD
// with the send secret opens every datagram that left, and no packet number
// (so no nonce under that key) comes twice. Under a new key numbering may
// start again, judged under that key.
TEST(ConnQuicNumbers, ReCreatedUnderTheSameKeysGoOnAfterThePacketNumbersSpent)
{
    sctest::FramePair pair;
    ASSERT_TRUE(pair.Start());
    std::mutex mu;
    std::vector<FBytes> sent;  // side 0's QUIC datagrams
    pair.Side(0).onSend = [&](const uint8_t* d, size_t n, bool engine) {
        if (engine && n > 0 && (d[0] & 0xC0) == 0x40) {
            std::lock_guard<std::mutex> lk(mu);
            sent.emplace_back(d, d + n);
        }
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return sent.size();
    };
    const std::vector<sctest::Bytes> opus = sctest::OpusTone(10);
    // An audio stream sends frames until at least want datagrams left.
    auto traffic = [&](size_t want) {
        streamCarrier::TransportStreamUpParam au;
        au.ssrc = 0x10000041;
        au.minBitrate = 30;
        au.maxBitrate = 256;
        AudioParameters ap;
        auto up = pair.Conn(0).CreateAudioUpStream(au, std::make_shared<sctest::UpHost>(), ap);
        ASSERT_NE(up, nullptr);
        const size_t before = count();
        // Frame by frame until they left: a bound for a busy machine only.
        for (size_t i = 0; i < 750 && count() < before + want; ++i) {
            sctest::Bytes a = opus[i % opus.size()];
            streamCarrier::TransportAudioUpFrameInfo f;
            f.data = a.data();
            f.dataSize = static_cast<uint32_t>(a.size());
            (void)up->SendAudioFrame(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(count(), before + want) << "datagrams before: " << before;
        up.reset();
        pair.Conn(0).DeleteAudioStream(au.ssrc);
    };
    // The checker's view of the datagrams under key: the packet numbers of
    // those it opened, and the ones it could not open.
    auto judge = [&](const TransportCrypto& key, const std::vector<FBytes>& packets, std::vector<uint64_t>& opened,
                     std::vector<FBytes>& others) {
        std::string input = "open " + Hex(key.key, key.keyLength) + " 4\n";
        for (const FBytes& p : packets) {
            input += Hex(p.data(), p.size()) + "\n";
        }
        const std::vector<std::string> lines = RunAeadCheck(input);
        ASSERT_EQ(lines.size(), packets.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("ok ", 0) == 0) {
                opened.push_back(std::strtoull(lines[i].c_str() + 3, nullptr, 10));
            } else {
                others.push_back(packets[i]);
            }
        }
    };
    // The peer kept its engine connection: it takes the new numbers, as
    // packets it has not seen.
    auto peerAccepted = [&] {
        uint64_t n = 0;
        auto q = pair.Conn(1).GetQueltoConnection();
        return q != nullptr && QueltoAdapter::ConnGetAcceptedPackets(q->Handle(), &n) == 0 ? n : 0;
    };
    auto peerTakes = [&](uint64_t before) {
        for (int i = 0; i < 500 && peerAccepted() <= before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return peerAccepted() > before;
    };
    StreamCarrierInitCommonParam common = pair.Side(0).Common();
    StreamCarrierInitFrameParam frame = pair.Side(0).Frame();
    traffic(5);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pair.Conn(0).ReCreate(common, frame), 0);
        const uint64_t before = peerAccepted();
        traffic(5);
        EXPECT_TRUE(peerTakes(before)) << "after re-creation " << i + 1;
    }
    // A new send key, which the peer does not know: a line of its own.
    const TransportCrypto first = common.localCrypto;
    const TransportCrypto second = sctest::FrameCrypto(0x77);
    common.localCrypto = second;
    ASSERT_EQ(pair.Conn(0).ReCreate(common, frame), 0);
    traffic(1);
    // The first key given back: its line goes on after the numbers spent
    // under it, and the peer, which kept its connection, takes them.
    common.localCrypto = first;
    ASSERT_EQ(pair.Conn(0).ReCreate(common, frame), 0);
    {
        const uint64_t before = peerAccepted();
        traffic(5);
        EXPECT_TRUE(peerTakes(before)) << "after the first key came back";
    }
    std::vector<FBytes> all;
    {
        std::lock_guard<std::mutex> lk(mu);
        all = sent;
    }
    // Every datagram opens under the key it was sealed with, the first key's
    // (four engine connections) each packet number once.
    std::vector<uint64_t> underFirst;
    std::vector<uint64_t> underSecond;
    std::vector<FBytes> notFirst;
    std::vector<FBytes> neither;
    judge(first, all, underFirst, notFirst);
    judge(second, notFirst, underSecond, neither);
    EXPECT_TRUE(neither.empty()) << neither.size() << " datagrams open under neither key";
    EXPECT_GE(underFirst.size(), 20u);
    EXPECT_GE(underSecond.size(), 1u);
    std::set<uint64_t> seen;
    for (uint64_t pn : underFirst) {
        EXPECT_TRUE(seen.insert(pn).second) << "packet number " << pn << " twice under one key";
    }
    pair.Stop();
}

// Capture files: the switch is read once per process, so the writing half runs
// in a child process of this program with the switch on.
TEST_F(ConnCallbackTest, CapturesWriteOnlyWhenSwitchedOn)
{
    const char* child = std::getenv("SC_CAPTURE_CHILD_DIR");
    if (child != nullptr) {
        RtpDump::RtpDumpSetPath(child);
        ASSERT_EQ(side.Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                             sctest::FramePair::DefaultFrame()),
                  0);
        auto cb = side.Conn().GetConnCallback();
        FBytes rtp(40, 0x44);
        rtp[0] = 0x80;
        PacketData pd{rtp.data(), 40, 0};
        ASSERT_EQ(cb->OnUpStreamProcessedData(pd), 50);
        FBytes rtcp(28, 0);
        rtcp[0] = 0x80;
        rtcp[1] = 200;
        PacketData pc{rtcp.data(), 28, 1};
        ASSERT_GT(cb->OnUpStreamProcessedData(pc), 28);
        side.Stop();
        return;
    }
    tarntest::TmpDir off;
    tarntest::TmpDir on;
    ASSERT_FALSE(off.Path().empty());
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string filter = " --gtest_filter=ConnCallbackTest.CapturesWriteOnlyWhenSwitchedOn >/dev/null 2>&1";
    ASSERT_EQ(std::system(("SC_CAPTURE_CHILD_DIR='" + off.Path() + "' STREAMCARRIER_RTPDUMP=0 " + self + filter).c_str()),
              0);
    ASSERT_EQ(std::system(("SC_CAPTURE_CHILD_DIR='" + on.Path() + "' STREAMCARRIER_RTPDUMP=1 " + self + filter).c_str()),
              0);
    EXPECT_TRUE(sctest::CaptureLabels(off.Path(), "zidiri_audio_send").empty());
    // The adaptive engine's packets in a file of their own, which the media
    // engine's "audio_send" capture does not truncate.
    const std::set<std::string> labels = sctest::CaptureLabels(on.Path(), "zidiri_audio_send");
    ASSERT_EQ(labels.size(), 1u);
    std::ifstream f(sctest::CapturePath(on.Path(), *labels.begin(), "zidiri_audio_send"), std::ios::binary);
    ASSERT_TRUE(f.good());
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(data.rfind("#!rtpplay1.0 ", 0), 0u);
    // Header line, 16-byte file header, then records of 8 + packet bytes: 50 (RTP) and the RTCP one.
    const size_t header = data.find('\n') + 1 + 16;
    ASSERT_GT(data.size(), header + 8);
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ((d[header] << 8 | d[header + 1]), 58);     // record length
    EXPECT_EQ((d[header + 2] << 8 | d[header + 3]), 50);  // RTP packet length
    const size_t second = header + 58;
    ASSERT_GT(data.size(), second + 4);
    EXPECT_EQ((d[second + 2] << 8 | d[second + 3]), 0);  // RTCP records carry length 0
    EXPECT_EQ(data.size(), second + (d[second] << 8 | d[second + 1]));
    std::ifstream recv(sctest::CapturePath(on.Path(), *labels.begin(), "zidiri_audio_recv"));
    EXPECT_TRUE(recv.good());
}

// Two connections of one process capture into one folder: each writes a file
// set of its own, every file parses as rtpdump and each audio file holds the
// one stream it carries. A re-created connection continues its files.
TEST(ConnCaptures, TwoConnectionsWriteFileSetsOfTheirOwn)
{
    constexpr uint32_t kAudio01 = 0x10000011;
    constexpr uint32_t kAudio10 = 0x10000022;
    const char* child = std::getenv("SC_CAPTURE_PAIR_DIR");
    if (child != nullptr) {
        RtpDump::RtpDumpSetPath(child);
        RtcTimerMgr::GetInst()->Init();
        sctest::FramePair pair;
        ASSERT_TRUE(pair.Start());
        const std::vector<sctest::Bytes> opus = sctest::OpusTone(100);
        AudioParameters ap;
        std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStream> up[2];
        std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> down[2];
        auto upHost = std::make_shared<sctest::UpHost>();
        auto downHost = std::make_shared<sctest::DownHost>();
        for (int from = 0; from < 2; ++from) {
            const uint32_t ssrc = from == 0 ? kAudio01 : kAudio10;
            streamCarrier::TransportStreamDownParam ad;
            ad.ssrc = ssrc;
            down[from] = pair.Conn(1 - from).CreateAudioDownStream(ad, downHost, ap);
            streamCarrier::TransportStreamUpParam au;
            au.ssrc = ssrc;
            au.minBitrate = 30;
            au.maxBitrate = 256;
            up[from] = pair.Conn(from).CreateAudioUpStream(au, upHost, ap);
            ASSERT_NE(down[from], nullptr);
            ASSERT_NE(up[from], nullptr);
        }
        for (const auto& frame : opus) {
            for (int from = 0; from < 2; ++from) {
                sctest::Bytes a = frame;
                streamCarrier::TransportAudioUpFrameInfo f;
                f.data = a.data();
                f.dataSize = static_cast<uint32_t>(a.size());
                ASSERT_EQ(up[from]->SendAudioFrame(f), 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Both receive captures saw packets before the connections go.
        auto received = [&](int side) {
            return sctest::ReadRtpdumpFile(sctest::CapturePath(child, pair.Conn(side).CaptureLabel(), "audio_recv"))
                       .rtp >= 50;
        };
        for (int i = 0; i < 1000 && !(received(0) && received(1)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(received(0) && received(1))
            << "received rtp " << sctest::ReadRtpdumpFile(sctest::CapturePath(child, pair.Conn(0).CaptureLabel(),
                                                                              "audio_recv")).rtp
            << " and " << sctest::ReadRtpdumpFile(sctest::CapturePath(child, pair.Conn(1).CaptureLabel(),
                                                                      "audio_recv")).rtp;
        for (auto& s : up) {
            s.reset();
        }
        for (auto& s : down) {
            s.reset();
        }
        pair.Conn(0).DeleteAudioStream(kAudio01);
        pair.Conn(1).DeleteAudioStream(kAudio10);
        // Re-created with its keys: its engine starts its captures again.
        StreamCarrierInitCommonParam common = pair.Side(0).Common();
        StreamCarrierInitFrameParam frame = pair.Side(0).Frame();
        ASSERT_EQ(pair.Conn(0).ReCreate(common, frame), 0);
        std::ofstream(std::string(child) + "/labels") << pair.Conn(0).CaptureLabel() << "\n"
                                                      << pair.Conn(1).CaptureLabel() << "\n";
        pair.Stop();
        return;
    }
    tarntest::TmpDir dir;
    tarntest::TmpDir logDir;  // apart from the captures, which the checks below list
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_FALSE(logDir.Path().empty());
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string childLog = logDir.Path() + "/child.log";
    const int status = std::system(("SC_CAPTURE_PAIR_DIR='" + dir.Path() + "' STREAMCARRIER_RTPDUMP=1 " + self +
                                    " --gtest_filter=ConnCaptures.TwoConnectionsWriteFileSetsOfTheirOwn >'" +
                                    childLog + "' 2>&1")
                                       .c_str());
    if (status != 0) {
        // The child's own words say why; its tail is enough.
        std::ifstream in(childLog);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        constexpr size_t kTail = 16000;
        FAIL() << "child exited with " << status << "; its output ends:\n"
               << (all.size() > kTail ? all.substr(all.size() - kTail) : all);
    }
    std::ifstream labelFile(dir.Path() + "/labels");
    std::string label[2];
    ASSERT_TRUE(static_cast<bool>(labelFile >> label[0] >> label[1]));
    ASSERT_NE(label[0], label[1]);
    for (const char* stem : {"audio_send", "audio_recv", "video_send", "video_recv", "zidiri_audio_send",
                             "zidiri_audio_recv"}) {
        EXPECT_EQ(sctest::CaptureLabels(dir.Path(), stem), (std::set<std::string>{label[0], label[1]})) << stem;
        for (const auto& l : label) {
            EXPECT_TRUE(sctest::ReadRtpdumpFile(sctest::CapturePath(dir.Path(), l, stem)).ok) << l << " " << stem;
        }
    }
    // Each audio file holds its one stream; side 0's kept what it had before
    // its re-creation, under one header.
    const struct {
        int side;
        const char* stem;
        uint32_t ssrc;
    } files[] = {{0, "audio_send", kAudio01}, {0, "audio_recv", kAudio10},
                 {1, "audio_send", kAudio10}, {1, "audio_recv", kAudio01}};
    for (const auto& c : files) {
        const sctest::RtpdumpFile f = sctest::ReadRtpdumpFile(sctest::CapturePath(dir.Path(), label[c.side], c.stem));
        SCOPED_TRACE(label[c.side] + " " + c.stem);
        EXPECT_TRUE(f.ok);
        EXPECT_GT(f.rtp, 20u);
        EXPECT_EQ(f.rtpSsrcs, (std::set<uint32_t>{c.ssrc}));
    }
}

}  // namespace

// A host that calls UnInit from its event callback, which the engine's own
// thread runs: alone, and while a ReInit on the host's thread waits for that
// very thread. Neither may abort (a thread joining itself) nor hang (each
// waiting for the other); once both returned, nothing of the engine runs and
// stream creation and ReInit stay refused until the host's own UnInit.
class EngineThreadEvents : public streamCarrier::IStreamCarrierConnectionEventCallback {
public:
    void OnConnectionEvent(int32_t, void*) override
    {
        if (std::this_thread::get_id() != m_host && hook && !hooked.exchange(true)) {
            hook();
            done.store(true);
        }
    }
    std::function<void()> hook;
    std::atomic<bool> hooked{false};
    std::atomic<bool> done{false};

private:
    std::thread::id m_host = std::this_thread::get_id();
};

TEST(ConnLifeFromCallbacks, UnInitFromTheEngineThreadNeitherAbortsNorHangs)
{
    for (const bool withReInit : {false, true}) {
        SCOPED_TRACE(withReInit ? "with a ReInit on the host's thread" : "alone");
        sctest::FramePair pair;
        ASSERT_TRUE(pair.Start());
        auto events = std::make_shared<EngineThreadEvents>();
        events->hook = [&] {
            if (withReInit) {
                // Long enough for the ReInit to be inside, joining this thread.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            pair.Conn(0).UnInit();
        };
        std::shared_ptr<streamCarrier::IStreamCarrierConnectionEventCallback> cb = events;
        pair.Conn(0).RegisterConnectionEventCallback(cb);
        std::atomic<int> reInitRet{1};
        std::thread reInit;
        if (withReInit) {
            reInit = std::thread([&] {
                while (!events->hooked.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                StreamCarrierInitCommonParam common = pair.Side(0).Common();
                StreamCarrierInitFrameParam frame = pair.Side(0).Frame();
                reInitRet.store(pair.Conn(0).ReCreate(common, frame));
            });
        }
        streamCarrier::TransportStreamUpParam au;
        au.ssrc = 0x10000031;
        au.minBitrate = 30;
        au.maxBitrate = 256;
        AudioParameters ap;
        auto up = pair.Conn(0).CreateAudioUpStream(au, std::make_shared<sctest::UpHost>(), ap);
        ASSERT_NE(up, nullptr);
        const std::vector<sctest::Bytes> opus = sctest::OpusTone(50);
        // Traffic until the engine's thread made an event (bounded for a busy machine).
        for (int i = 0; i < 500 && !events->done.load(); ++i) {
            sctest::Bytes a = opus[static_cast<size_t>(i) % opus.size()];
            streamCarrier::TransportAudioUpFrameInfo f;
            f.data = a.data();
            f.dataSize = static_cast<uint32_t>(a.size());
            (void)up->SendAudioFrame(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (reInit.joinable()) {
            reInit.join();
            EXPECT_EQ(reInitRet.load(), -1) << "the UnInit asked meanwhile wins";
        }
        ASSERT_TRUE(events->done.load()) << "no event on the engine's thread";
        EXPECT_TRUE(pair.Conn(0).IsRestarting());
        StreamCarrierInitCommonParam common = pair.Side(0).Common();
        StreamCarrierInitFrameParam frame = pair.Side(0).Frame();
        EXPECT_EQ(pair.Conn(0).ReCreate(common, frame), -1);
        pair.Conn(0).UnInit();
        auto q = pair.Conn(0).GetQueltoConnection();
        EXPECT_TRUE(q == nullptr || !q->Inited()) << "an engine connection runs after UnInit";
    }
}
