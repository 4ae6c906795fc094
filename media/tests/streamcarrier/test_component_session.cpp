// Two transport components in frame mode, one process, through a lossy and
// jittering relay on 127.0.0.1: what each host gets is what the other sent,
// judged byte by byte and by ffmpeg's framemd5; and the client's datagrams as
// tshark dissects them.
#include <gtest/gtest.h>

#include <set>

#include "component_session.h"
#include "pcap_util.h"
#include "sc_test_support.h"

using namespace sctest;

namespace {

// Each pass of the loop takes one side as the receiver and holds what its sinks collected against
// what the other side recorded as sent, so a single run judges both directions.
TEST(ComponentSession, FramesAudioAndCommandsBothWaysThroughALossyRelay)
{
    LogCapture logs;
    CarrierSession::Options o;
    // Delay and jitter are in microseconds, 10 ms each, and loss is a fraction: about 2 datagrams
    // in 100 are dropped.
    o.link.delay_us = 10000;
    o.link.jitter_us = 10000;
    o.link.loss = 0.02;
    CarrierSession s(o);
    ASSERT_TRUE(s.Start());
    s.Run();

    for (int at = 0; at < 2; ++at) {
        SCOPED_TRACE(at == 1 ? "H.264 towards the service" : "HEVC towards the client");
        const CarrierSession::SideState& from = s.Side(1 - at);
        CarrierSession::SideState& to = s.Side(at);
        const std::vector<Received> got = to.video->Wait(from.frames.size(), 0);
        // Must stop the test on a mismatch: the loop below uses one index for both lists.
        ASSERT_EQ(got.size(), from.frames.size());
        fatest::Bytes joined;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].data, from.frames[i]) << "frame " << i;
            joined.insert(joined.end(), got[i].data.begin(), got[i].data.end());
        }
        // The codec flag on both sides of the comparison is the sender's, because the two
        // directions carry different codecs.
        EXPECT_EQ(FrameMd5(joined, from.h265), FrameMd5(from.stream, from.h265));

        const std::vector<Bytes> cmds = to.cmds->Got();
        ASSERT_EQ(cmds.size(), from.sentCmds);
        for (uint32_t i = 0; i < from.sentCmds; ++i) {
            // The expected command is rebuilt from the sender's side number and its position, so a
            // lost, repeated or swapped command shows at the first place that differs.
            ASSERT_EQ(cmds[i], SessionCommand(1 - at, i)) << "command " << i;
        }

        // Audio: redundancy carries what the link lost; nothing twice, nothing out of order.
        const std::vector<Bytes> audio = to.audio->Inputs();
        const std::vector<long> idx = MatchInOrder(audio, s.Audio());
        for (size_t i = 0; i < idx.size(); ++i) {
            ASSERT_GE(idx[i], 0) << "audio input " << i << " was not sent, or not in this order";
        }
        // Integer arithmetic rounds the bound down: with 150 sent, 150 * 95 / 100 asks for 142
        // inputs.
        EXPECT_GE(audio.size(), from.sentAudio * 95 / 100);

        // Protected heartbeats of both kinds were answered.
        EXPECT_GT(Access::Audio(to.car->c).GetRecvCount(), 0u);
        EXPECT_GT(Access::Video(to.car->c).GetRecvCount(), 0u);
        EXPECT_TRUE(to.car->host->Get(&FakeHost::versions).empty());
        // Without a real loss on the link, the exact results above would say nothing about
        // recovery.
        EXPECT_GT(s.RelayStats(at).lost, 0u);
    }
}

// Returns tshark's output split into lines. The -d option forces the protocol, since the port
// alone would not tell tshark what to dissect. HOME points at the test's directory to keep a
// user's tshark settings out of the result. Errors are discarded, so a failed run shows only as
// rows missing from the callers' counts.
std::vector<std::string> Fields(const std::string& pcap, uint16_t port, const std::string& proto,
                                const std::string& fields, const std::string& dir)
{
    // Fields apart by '|': tshark lists the words of one field with commas.
    const std::string cmd = "HOME='" + dir + "' tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(port) +
                            "," + proto + " -T fields -E 'separator=|' " + fields + " 2>/dev/null";
    return tarntest::Split(tarntest::RunCommand(cmd), '\n');
}

TEST(ComponentSession, ClientDatagramsDissectAsHeartbeatsAndQuicShortHeaders)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark missing (scripts/install-deps)";
    }
    LogCapture logs;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> heartbeats;
    std::vector<std::vector<uint8_t>> engine;
    std::vector<std::vector<uint8_t>> other;
    CarrierSession::Options o;
    o.frames = 45;
    o.clientScene = 2;
    o.hevc = false;
    // Runs while the session is sending, hence the lock. Heartbeats are known by RTP version 2 in
    // the top two bits and payload type 96 with the marker bit masked off: 0x90 0xE0 gives 0x80
    // and 96. The length of 12 is the fixed RTP header.
    o.onClientDatagram = [&](const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lk(mu);
        if (n >= 12 && (d[0] & 0xC0) == 0x80 && (d[1] & 0x7F) == 96) {
            // Top bits 01 are a QUIC short header: header form 0, fixed bit 1. First bytes 0x40 to
            // 0x7F land here, and an empty datagram falls through to the last branch.
            heartbeats.emplace_back(d, d + n);
        } else if (n > 0 && (d[0] & 0xC0) == 0x40) {
            engine.emplace_back(d, d + n);
        } else {
            other.emplace_back(d, d + n);
        }
    };
    // Declared after the vectors and the mutex its callback refers to, so it is destroyed before
    // them.
    CarrierSession s(o);
    ASSERT_TRUE(s.Start());
    s.Run();
    ASSERT_EQ(s.Side(1).video->Wait(0, 0).size(), 45u);
    // Comes before the lock is taken for the rest of the test, because a callback still running
    // would need the same mutex to finish.
    s.Stop();

    char tmpl[] = "/tmp/sc_component_wire.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::lock_guard<std::mutex> lk(mu);
    // Everything the client sends is one of the two.
    EXPECT_TRUE(other.empty()) << other.size() << " datagrams neither heartbeat nor engine packet, first byte "
                               << (other.empty() || other[0].empty() ? -1 : other[0][0]);
    ASSERT_GT(heartbeats.size(), 2u);
    tarntest::WritePcap(dir + "/hb.pcap", heartbeats, 40020);
    const std::string versionHex = "332e302e312e333030";  // "3.0.1.300"
    size_t beats = 0;
    size_t versioned = 0;
    for (const std::string& r : Fields(dir + "/hb.pcap", 40020, "rtp",
                                       "-e rtp.p_type -e rtp.ext.profile -e rtp.hdr_ext", dir)) {
        const auto f = tarntest::Split(r, '|');
        // Rows that tshark did not dissect as RTP have an empty first field and are skipped here;
        // the comparison of beats with the number of heartbeats then catches them.
        if (f.empty() || f[0].empty()) {
            continue;
        }
        EXPECT_EQ(f[0], "96") << r;
        ++beats;
        // The extension profile is 256, accepted in each of the forms tshark may print it in.
        const bool profile = f.size() > 1 && (f[1] == "0x0100" || f[1] == "0x00000100" || f[1] == "256");
        std::string ext = f.size() > 2 ? f[2] : "";
        for (const char* junk : {"0x", ",", ":"}) {
            // Strips prefixes and separators so that the version can be found across word borders:
            // "0x332e302e,0x312e3330,0x30000000" becomes "332e302e312e333030000000", which
            // contains the nine bytes looked for.
            for (size_t at; (at = ext.find(junk)) != std::string::npos;) {
                ext.erase(at, std::strlen(junk));
            }
        }
        versioned += profile && ext.find(versionHex) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(beats, heartbeats.size());
    // One heartbeat with the version is enough; they need not all carry it.
    EXPECT_GT(versioned, 0u);

    // tshark needs the 16-byte sample behind the packet number.
    std::vector<std::vector<uint8_t>> sampled;
    for (const auto& d : engine) {
        // The sum is 25 bytes: a datagram of 25 is kept, one of 24 is left out of the capture.
        // QUIC takes the sample 4 bytes after the start of the packet number, whatever that
        // number's real length.
        if (d.size() >= 1 + 4 + 4 + 16) {
            sampled.push_back(d);
        }
    }
    ASSERT_GT(sampled.size(), 45u);
    tarntest::WritePcap(dir + "/quic.pcap", sampled, 40022);
    size_t shortHeaders = 0;
    for (const std::string& r : Fields(dir + "/quic.pcap", 40022, "quic", "-e quic.header_form", dir)) {
        if (!r.empty()) {
            // Header form 0 is the short header. Only the first character is compared, since a row
            // may list more than one value.
            EXPECT_EQ(r.substr(0, 1), "0") << r;
            ++shortHeaders;
        }
    }
    EXPECT_EQ(shortHeaders, sampled.size());
    // Setting SC_KEEP_WIRE keeps the captures for inspection. A failed assertion above returns
    // before this point and leaves them too.
    if (std::getenv("SC_KEEP_WIRE") == nullptr) {
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
}

}  // namespace

namespace {

// Both components with the overlay SDK: every datagram on the wire carries
// its framing, and the media still arrives exactly.
TEST(ComponentSession, MediaThroughTheOverlaySdk)
{
    LogCapture logs;
    std::mutex mu;
    std::vector<Bytes> wire;
    CarrierSession::Options o;
    o.frames = 45;
    o.hevc = false;
    o.enableQln = 1;
    o.onClientDatagram = [&](const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lk(mu);
        wire.emplace_back(d, d + n);
    };
    CarrierSession s(o);
    ASSERT_TRUE(s.Start());
    s.Run();
    // Both components log into the one capture, so exactly two lines mean that each started the
    // overlay once.
    EXPECT_EQ(logs.Count("QLN create, enable:1 started:true"), 2u);
    EXPECT_GE(logs.Count("use qln mode"), 2u);
    const std::vector<Received> got = s.Side(1).video->Wait(0, 0);
    ASSERT_EQ(got.size(), s.Side(0).frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].data, s.Side(0).frames[i]) << "frame " << i;
    }
    for (int at = 0; at < 2; ++at) {
        const std::vector<Bytes> cmds = s.Side(at).cmds->Got();
        ASSERT_EQ(cmds.size(), s.Side(1 - at).sentCmds) << at;
        for (size_t i = 0; i < cmds.size(); ++i) {
            ASSERT_EQ(cmds[i], SessionCommand(1 - at, static_cast<uint32_t>(i))) << at << " " << i;
        }
        EXPECT_GT(Access::Audio(s.Car(at).c).GetRecvCount(), 0u);
    }
    s.Stop();
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_FALSE(wire.empty());
    // None of them is a bare heartbeat or engine packet.
    size_t plain = 0;
    for (const Bytes& d : wire) {
        // Counts first bytes 0x40 to 0xBF, the top bits 01 and 10 by which the previous test knows
        // engine packets and heartbeats. A byte such as 0xC1 masks to 0xC0 and is not counted.
        plain += !d.empty() && ((d[0] & 0xC0) == 0x80 || (d[0] & 0xC0) == 0x40) ? 1 : 0;
    }
    EXPECT_EQ(plain, 0u) << "of " << wire.size();
    // Keeps the check above from passing on a handful of datagrams: more must have been seen than
    // the 45 frames sent.
    EXPECT_GT(wire.size(), 45u);
}

}  // namespace
